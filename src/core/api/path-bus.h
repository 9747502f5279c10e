// The Path interface of path units and the settings a transient path unit takes at creation.
#pragma once

#include "path.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Registered on every unit object of the type.
extern const vx_bus_vtable bus_path_vtable[];

// The watched paths of the Path at userdata as a(ss), in list order.
int property_get_paths(vx_bus *bus, const char *path, const char *interface, const char *property,
                       vx_bus_message *reply, void *userdata, vx_bus_error *error);

// One setting of a transient path unit being created: 1 when taken, 0 when the name is not the path
// unit's or the unit is not a transient unit being created, or -errno with error set. Flags without
// UNIT_RUNTIME or UNIT_PERSISTENT only check the value.
int bus_path_set_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error);

} // extern "C"
