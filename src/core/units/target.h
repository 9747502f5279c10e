// The target unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "unit.h"

typedef struct Target {
        Unit meta;
} Target;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Target>);
static_assert(offsetof(Target, meta) == 0);
static_assert(std::is_aggregate_v<Target> && std::is_trivially_destructible_v<Target>);

extern "C" {

extern const UnitVTable target_vtable;

} // extern "C"
