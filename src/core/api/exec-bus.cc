// The execution-context members of unit objects, read from the unit's exec context.
#include "exec-bus.h"

const vx_bus_vtable bus_exec_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
