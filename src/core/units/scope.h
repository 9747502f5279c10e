// The scope unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "kill.h"
#include "unit.h"

typedef struct Scope {
        Unit meta;
        KillContext kill_context;
        CGroupContext cgroup_context;
} Scope;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Scope>);
static_assert(offsetof(Scope, meta) == 0);
static_assert(std::is_aggregate_v<Scope> && std::is_trivially_destructible_v<Scope>);

extern "C" {

extern const UnitVTable scope_vtable;

} // extern "C"
