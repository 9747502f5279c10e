// The manager object's own interface and its log-control object.
#pragma once

#include <stdio.h>

#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

extern const vx_bus_vtable bus_manager_vtable[];
extern const vx_bus_vtable bus_manager_log_control_vtable[];

// The OomPolicy name of the int at userdata.
int bus_property_get_oom_policy(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The EmergencyAction name of the int at userdata.
int bus_property_get_emergency_action(vx_bus *bus, const char *path, const char *interface, const char *property,
                                      vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The introspection data of the manager object or the log-control object, whichever matches pattern (every
// object without one), written to f. 0, -ENOENT when nothing matches, or the error of writing.
int bus_manager_introspect_implementations(FILE *f, const char *pattern);

} // extern "C"
