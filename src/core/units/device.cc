// Device units: kernel devices as the device manager announces them.
#include "device.h"

const UnitVTable device_vtable = {
        .object_size = sizeof(Device),
        .sections = "Unit\0"
                    "Device\0"
                    "Install\0",
        .gc_jobs = true,
        .may_alias = true,
};
