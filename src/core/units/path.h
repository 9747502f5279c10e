// The path unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "unit.h"

typedef struct Path {
        Unit meta;
} Path;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Path>);
static_assert(offsetof(Path, meta) == 0);
static_assert(std::is_aggregate_v<Path> && std::is_trivially_destructible_v<Path>);

extern "C" {

extern const UnitVTable path_vtable;

} // extern "C"
