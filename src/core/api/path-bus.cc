// The Path interface of path units.
#include "path-bus.h"

const vx_bus_vtable bus_path_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
