// The resource-control members of unit objects, read from the unit's cgroup context.
#include "cgroup-bus.h"

const vx_bus_vtable bus_cgroup_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
