// The Mount interface of mount units.
#include "mount-bus.h"

const vx_bus_vtable bus_mount_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
