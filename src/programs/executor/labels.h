// The security labels the command runs under: SELinuxContext=, AppArmorProfile=, SmackProcessLabel=.
#pragma once

#include "fd-util.h"
#include "invocation.h"

namespace executor {

// The attribute files of the labels to set, open while the host's /proc is in view: the unit's root
// may have none.
struct SecurityLabels {
        OwnedFd selinux_exec, selinux_exec_read; // SELinux's context at the next exec, to set and to check
        OwnedFd apparmor_exec;                   // AppArmor's profile at the next exec
        OwnedFd smack_current;                   // SMACK's label of the process
        const char *smack_label = nullptr;
};

// Decides which labels can be set: one whose module is not active ends the start, unless the setting was
// given with "-". Opens their attribute files. Returns 0 or the exit status.
int prepare_security_labels(const Invocation &inv, SecurityLabels *ret);
// Sets them, once the unit's root is in place: the SELinux context and AppArmor profile to be taken at
// the exec, the SMACK label at once. A label the kernel refuses ends the start, unless the setting was
// given with "-". Returns 0 or the exit status.
int apply_security_labels(const Invocation &inv, SecurityLabels &labels);

} // namespace executor
