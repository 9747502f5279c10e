// Mount units: file systems mounted at a path.
#include "mount.h"

const UnitVTable mount_vtable = {
        .object_size = sizeof(Mount),
        .exec_context_offset = offsetof(Mount, exec_context),
        .cgroup_context_offset = offsetof(Mount, cgroup_context),
        .kill_context_offset = offsetof(Mount, kill_context),
        .exec_runtime_offset = offsetof(Mount, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Mount",
        .sections = "Unit\0"
                    "Mount\0"
                    "Install\0",
        .can_transient = true,
        .can_fail = true,
        .exclude_from_switch_root_serialization = true,
        .notify_plymouth = true,
};
