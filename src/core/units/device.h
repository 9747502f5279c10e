// The device unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "unit.h"

typedef struct Device {
        Unit meta;
} Device;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Device>);
static_assert(offsetof(Device, meta) == 0);
static_assert(std::is_aggregate_v<Device> && std::is_trivially_destructible_v<Device>);

extern "C" {

extern const UnitVTable device_vtable;

} // extern "C"
