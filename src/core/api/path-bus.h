// The Path interface of path units.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

// Its members come with the interface itself; registered on every unit object of the type.
extern const vx_bus_vtable bus_path_vtable[];

} // extern "C"
