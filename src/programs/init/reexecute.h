// Handing the manager's state to a new instance of this program: for a re-execution, after a root switch,
// and for a soft reboot, where the instance starts user space afresh on the state of the old one.
#pragma once

#include "manager.h"

namespace init {

// Writes the state and executes the next instance with exactly the stream and the state's descriptors
// open: self again, or after a switch of the root to the manager's switch_root_path (default
// "/sysroot", and for a soft reboot only when one is set) its switch_root_init_path when one is set.
// Returns only when the manager is still intact (nothing was closed yet), with the error; once
// descriptors are closed a failure is final: PID 1 freezes, anything else exits.
int reexecute(Manager *m, ManagerObjective objective, const char *self);

} // namespace init
