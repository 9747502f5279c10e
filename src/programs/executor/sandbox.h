// Confinement: the unit's file-system restriction, and the privilege and kernel-interface restrictions
// installed right before the exec.
#pragma once

#include "command.h"
#include "invocation.h"

namespace executor {

// Fills the unit's entry of the manager's file-system map, before the command can open anything.
int apply_restrict_filesystems(const Invocation &inv);
// Privilege and kernel-interface restrictions, after the identity switch; the system call filters are
// the last step before the exec, so that nothing of our own set-up runs into them.
int apply_restrictions(const Invocation &inv);

} // namespace executor
