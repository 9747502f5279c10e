// The manager object's own interface and its log-control object.
#include "manager-object.h"

const vx_bus_vtable bus_manager_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

const vx_bus_vtable bus_manager_log_control_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
