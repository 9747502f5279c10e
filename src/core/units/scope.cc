// Scope units: processes started elsewhere and handed to the manager.
#include "scope.h"

const UnitVTable scope_vtable = {
        .object_size = sizeof(Scope),
        .cgroup_context_offset = offsetof(Scope, cgroup_context),
        .kill_context_offset = offsetof(Scope, kill_context),
        .has_cgroup_runtime = true,
        .private_section = "Scope",
        .sections = "Unit\0"
                    "Scope\0"
                    "Install\0",
        .can_transient = true,
        .can_delegate = true,
        .can_fail = true,
        .once_only = true,
        .can_set_managed_oom = true,
};
