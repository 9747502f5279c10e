// The Device interface of device units.
#include "device-bus.h"

#include <stddef.h>

#include "device.h"

const vx_bus_vtable bus_device_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("SysFSPath", "s", nullptr, offsetof(Device, sysfs), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_end(),
};
