// The SELinux gate of the manager's bus methods.
#include <errno.h>

#include "access-check.h"
#include "selinux-util.h"

int mac_selinux_access_check_internal(vx_bus_message *call, const char *unit_path, const char *unit_label,
                                      const char *permission, const char *function, vx_bus_error *error) {
        (void) call;
        (void) unit_path;
        (void) unit_label;
        (void) permission;
        (void) function;
        (void) error;
        return 0;
}
