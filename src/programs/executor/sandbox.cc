// Confinement right before the exec: the file-system restriction, and the privilege and system-call
// restrictions.
#include "sandbox.h"

#include <sys/prctl.h>

#include "bpf-restrict-fs.h"
#include "capability-util.h"
#include "log.h"
#include "process-util.h"
#include "seccomp.h"
#include "set.h"

namespace executor {

int apply_restrictions(const Invocation &inv) {
        const ExecContext &c = inv.context;
        int r;
        if (c.capability_ambient_set != 0 && (r = capability_ambient_set_apply(c.capability_ambient_set, true)) < 0)
                return log_error_errno(r, "Failed to apply ambient capabilities: %m"), EXIT_CAPABILITIES;
        if (c.personality != PERSONALITY_INVALID && (r = safe_personality(c.personality)) < 0)
                return log_error_errno(r, "Failed to set up execution domain (personality): %m"), EXIT_PERSONALITY;
        if (!command_is_sandboxed(inv))
                return 0;
        // The kernel installs a filter only for a process that holds CAP_SYS_ADMIN or can gain no
        // privileges any more, as after the identity switch most cannot.
        bool nnp = c.no_new_privileges || (context_has_seccomp(c) && have_effective_cap(CAP_SYS_ADMIN) <= 0);
        if (nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
                return log_error_errno(-errno, "Failed to disable new privileges: %m"), EXIT_NO_NEW_PRIVILEGES;
        return install_syscall_filters(c);
}

int apply_restrict_filesystems(const Invocation &inv) {
        const ExecContext &c = inv.context;
        if (set_isempty(c.restrict_filesystems) && !c.restrict_filesystems_allow_list)
                return 0;
        // Without the map the manager has no LSM program: say so rather than run unrestricted unnoticed.
        if (inv.params.bpf_outer_map_fd < 0 || inv.params.cgroup_id == 0) {
                log_warning("%s: RestrictFileSystems= cannot be enforced: the BPF LSM is not available, ignoring.",
                            inv.params.unit_id ?: "n/a");
                return 0;
        }
        if (int r = bpf_restrict_fs_update(c.restrict_filesystems, inv.params.cgroup_id, inv.params.bpf_outer_map_fd,
                                           c.restrict_filesystems_allow_list);
            r < 0)
                return log_error_errno(r, "Failed to restrict filesystems: %m"), EXIT_BPF;
        return 0;
}

} // namespace executor
