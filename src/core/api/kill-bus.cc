// The kill-context members of unit objects, read from the unit's kill context.
#include "kill-bus.h"

const vx_bus_vtable bus_kill_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
