// The Target interface of target units.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

// No members: the interface only names the type; registered on every unit object of the type.
extern const vx_bus_vtable bus_target_vtable[];

} // extern "C"
