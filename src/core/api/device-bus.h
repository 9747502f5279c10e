// The Device interface of device units.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

// SysFSPath, read from the Device; registered on every unit object of the type.
extern const vx_bus_vtable bus_device_vtable[];

} // extern "C"
