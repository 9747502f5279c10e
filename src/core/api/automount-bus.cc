// The Automount interface of automount units.
#include "automount-bus.h"

const vx_bus_vtable bus_automount_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
