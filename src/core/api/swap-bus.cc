// The Swap interface of swap units.
#include "swap-bus.h"

const vx_bus_vtable bus_swap_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
