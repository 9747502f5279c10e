// The swap unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-context.h"
#include "kill.h"
#include "unit.h"

typedef struct Swap {
        Unit meta;
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;
} Swap;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Swap>);
static_assert(offsetof(Swap, meta) == 0);
static_assert(std::is_aggregate_v<Swap> && std::is_trivially_destructible_v<Swap>);

extern "C" {

extern const UnitVTable swap_vtable;

} // extern "C"
