// The Automount interface of automount units.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

// Its members come with the interface itself; registered on every unit object of the type.
extern const vx_bus_vtable bus_automount_vtable[];

} // extern "C"
