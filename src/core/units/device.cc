// Device units: kernel devices as the device manager announces them.
#include "device.h"

const UnitVTable device_vtable = {
        .object_size = sizeof(Device),
        .sections = "Unit\0"
                    "Device\0"
                    "Install\0",
        // Off until devices are followed from the device manager's announcements: a device unit
        // nobody can see appear would hold every unit that needs it forever.
        .supported = [] { return false; },
        .gc_jobs = true,
        .may_alias = true,
};
