// Swap units: swap devices and files.
#include "swap.h"

const UnitVTable swap_vtable = {
        .object_size = sizeof(Swap),
        .exec_context_offset = offsetof(Swap, exec_context),
        .cgroup_context_offset = offsetof(Swap, cgroup_context),
        .kill_context_offset = offsetof(Swap, kill_context),
        .exec_runtime_offset = offsetof(Swap, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Swap",
        .sections = "Unit\0"
                    "Swap\0"
                    "Install\0",
        .can_fail = true,
        .notify_plymouth = true,
};
