// One audit socket per process, decided on first use and kept until a permission error closes it.
#include "audit-fd.h"

#include <errno.h>
#include <libaudit.h>
#include <linux/capability.h>
#include <unistd.h>

#include "capability-util.h"
#include "fd-util.h"
#include "log.h"

namespace {

bool audit_fd_known = false;
int audit_fd = -EBADF;

} // namespace

// The result of the first call is kept, failures included: later calls return the same negative
// errno without trying again.
int get_audit_fd(void) {
        if (audit_fd_known)
                return audit_fd;
        if (have_effective_cap(CAP_AUDIT_WRITE) <= 0)
                audit_fd = -EPERM;
        else {
                // errno is cleared first so that a failing audit_open() that leaves it at 0 can be
                // told from one that sets it; the former is reported as -EINVAL.
                errno = 0;
                int fd = audit_open();
                if (fd >= 0)
                        audit_fd = fd;
                else {
                        int e = errno > 0 ? errno : EINVAL;
                        if (e != EAFNOSUPPORT && e != EPROTONOSUPPORT)
                                log_error_errno(e, "Failed to connect to audit log: %m");
                        audit_fd = -e;
                }
        }
        audit_fd_known = true;
        return audit_fd;
}

void close_audit_fd(void) {
        if (audit_fd_known && audit_fd >= 0)
                safe_close(audit_fd);
        // Marking the state as known, even if no socket was ever opened, keeps get_audit_fd() from
        // opening one afterwards.
        audit_fd_known = true;
        audit_fd = -ECONNRESET;
}
