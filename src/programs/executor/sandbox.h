// Confinement: the unit's file-system restriction, and the privilege and kernel-interface restrictions
// installed right before the exec.
#pragma once

#include "exec-util.h"
#include "invocation.h"

namespace executor {

// Whether the command runs confined: the "+" prefix gives it full privileges, none of the sandbox.
inline bool command_is_sandboxed(const Invocation &inv) {
        return !(inv.command.flags & EXEC_COMMAND_FULLY_PRIVILEGED);
}

// Fills the unit's entry of the manager's file-system map, before the command can open anything.
int apply_restrict_filesystems(const Invocation &inv);
// Privilege and kernel-interface restrictions, after the identity switch; the system call filters are
// the last step before the exec, so that nothing of our own set-up runs into them.
int apply_restrictions(const Invocation &inv);

} // namespace executor
