// The mount unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-context.h"
#include "kill.h"
#include "unit.h"

typedef struct Mount {
        Unit meta;
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;
} Mount;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Mount>);
static_assert(offsetof(Mount, meta) == 0);
static_assert(std::is_aggregate_v<Mount> && std::is_trivially_destructible_v<Mount>);

extern "C" {

extern const UnitVTable mount_vtable;

} // extern "C"
