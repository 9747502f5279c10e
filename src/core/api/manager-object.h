// The manager object's own interface and its log-control object.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

extern const vx_bus_vtable bus_manager_vtable[];
extern const vx_bus_vtable bus_manager_log_control_vtable[];

} // extern "C"
