// The Service interface of service units.
#include "service-bus.h"

const vx_bus_vtable bus_service_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
