// Whether this process runs in the initial RAM disk.
#include "initrd-util.h"

#include <errno.h>
#include <unistd.h>

#include "env-util.h"
#include "log.h"

namespace {

// -1 until first asked, then 0 or 1.
int saved_in_initrd = -1;

} // namespace

bool in_initrd(void) {
        if (saved_in_initrd >= 0)
                return saved_in_initrd;

        int r = secure_getenv_bool("VEXMORA_IN_INITRD");
        if (r >= 0)
                return (saved_in_initrd = r);
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_IN_INITRD, ignoring: %m");

        if (access("/etc/initrd-release", F_OK) >= 0)
                saved_in_initrd = true;
        else {
                if (errno != ENOENT)
                        log_debug_errno(errno,
                                        "Failed to check if /etc/initrd-release exists, assuming it does not: %m");
                saved_in_initrd = false;
        }
        return saved_in_initrd;
}

bool in_initrd_force(bool value) {
        saved_in_initrd = value;
        return value;
}
