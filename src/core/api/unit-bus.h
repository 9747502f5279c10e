// The generic Unit interface of every unit object, and the unit-level cgroup members of the types
// that have a cgroup.
#pragma once

#include "vexmora/vx-bus-vtable.h"

extern "C" {

extern const vx_bus_vtable bus_unit_vtable[];
extern const vx_bus_vtable bus_unit_cgroup_vtable[];

// The object paths of every loaded unit below prefix: 0 with the NULL-terminated list, or -ENOMEM.
int bus_unit_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error);

// The activation details (of a unit or job, userdata's field) as a(ss) pairs, "trigger_unit" first.
int bus_property_get_activation_details(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error);

} // extern "C"
