// Audit records of units starting and stopping, written by the system manager.
#include <errno.h>
#include <libaudit.h>

#include "audit-fd.h"
#include "log.h"
#include "manager.h"
#include "alloc-util.h"
#include "string-util.h"
#include "unit-name.h"

void manager_send_unit_audit(Manager *m, Unit *u, int type, bool success) {
        assert(m);
        assert(u);
        // A reload starts and stops nothing: its state changes are only read back.
        if (!MANAGER_IS_SYSTEM(m) || m->n_reloading > 0)
                return;
        int fd = get_audit_fd();
        if (fd < 0)
                return;

        OwnedStr p;
        if (int r = unit_name_to_prefix_and_instance(u->id, p.put()); r < 0) {
                log_warning_errno(r, "Failed to extract prefix and instance of unit name, ignoring: %m");
                return;
        }
        OwnedStr msg{strjoin("unit=", p.get())};
        if (!msg) {
                log_oom_debug();
                return;
        }
        errno = 0;
        int r = audit_log_user_comm_message(fd, type, msg.get(), "vexmora", nullptr, nullptr, nullptr, success);
        if (r >= 0)
                return;
        // The library returns -errno, or -1 with errno set; a bare -1 is -EPERM.
        int e = r < -1 || errno <= 0 ? -r : errno;
        if (e == EPERM || e == EACCES) {
                log_debug_errno(e, "Failed to send audit message, closing audit socket: %m");
                close_audit_fd();
        } else
                log_warning_errno(e, "Failed to send audit message, ignoring: %m");
}
