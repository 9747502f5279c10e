// The Device interface of device units.
#include "device-bus.h"

const vx_bus_vtable bus_device_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
