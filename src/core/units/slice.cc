// Slice units: the nodes of the cgroup tree that group other units' resources.
#include "slice.h"

const UnitVTable slice_vtable = {
        .object_size = sizeof(Slice),
        .cgroup_context_offset = offsetof(Slice, cgroup_context),
        .has_cgroup_runtime = true,
        .private_section = "Slice",
        .sections = "Unit\0"
                    "Slice\0"
                    "Install\0",
        .can_transient = true,
        .can_set_managed_oom = true,
};
