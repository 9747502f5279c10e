// The manager's varlink services and its connection to the userspace OOM killer.
#pragma once

#include "unit.h"

extern "C" {

// Tells memwardd the unit's managed-OOM settings: 0, or the negative errno of sending them. 0 while there
// is no connection to memwardd.
int manager_varlink_send_managed_oom_update(Unit *u);

} // extern "C"
