// The resource-control members of unit objects, read from the unit's cgroup context.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

// Its members come with the interface itself; found relative to the context, not the unit.
extern const vx_bus_vtable bus_cgroup_vtable[];

} // extern "C"
