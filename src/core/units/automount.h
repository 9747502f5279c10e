// The automount unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "unit.h"

typedef struct Automount {
        Unit meta;
} Automount;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Automount>);
static_assert(offsetof(Automount, meta) == 0);
static_assert(std::is_aggregate_v<Automount> && std::is_trivially_destructible_v<Automount>);

extern "C" {

extern const UnitVTable automount_vtable;

} // extern "C"
