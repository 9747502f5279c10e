// The manager's varlink services and its connection to the userspace OOM killer.
#include "manager-varlink.h"

int manager_varlink_send_managed_oom_update(Unit *u) {
        (void) u; // no connection to memwardd is made yet: there is nobody to tell
        return 0;
}
