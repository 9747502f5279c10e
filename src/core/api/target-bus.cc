// The Target interface of target units.
#include "target-bus.h"

const vx_bus_vtable bus_target_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
