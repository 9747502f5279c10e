// The slice unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "unit.h"

typedef struct Slice {
        Unit meta;
        CGroupContext cgroup_context;
} Slice;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Slice>);
static_assert(offsetof(Slice, meta) == 0);
static_assert(std::is_aggregate_v<Slice> && std::is_trivially_destructible_v<Slice>);

extern "C" {

extern const UnitVTable slice_vtable;

} // extern "C"
