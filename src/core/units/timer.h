// The timer unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "unit.h"

typedef struct Timer {
        Unit meta;
} Timer;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Timer>);
static_assert(offsetof(Timer, meta) == 0);
static_assert(std::is_aggregate_v<Timer> && std::is_trivially_destructible_v<Timer>);

extern "C" {

extern const UnitVTable timer_vtable;

} // extern "C"
