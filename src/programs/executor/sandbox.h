// Confinement: the unit's namespaces, its file-system restriction and the kernel-interface
// restrictions installed right before the exec.
#pragma once

#include "invocation.h"

namespace executor {

// The shared network and IPC namespaces and the mount namespace. Returns 0 or the exit status.
int setup_namespaces(Invocation &inv, const char *creds_dir);
// Fills the unit's entry of the manager's file-system map, before the command can open anything.
int apply_restrict_filesystems(const Invocation &inv);
// Privilege and kernel-interface restrictions, after the identity switch; the system call filter is
// the last step before the exec, so that nothing of our own set-up runs into it.
int apply_restrictions(const ExecContext &c);

} // namespace executor
