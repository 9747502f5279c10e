// The execution-context members of unit objects, read from the unit's exec context.
#pragma once

#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Its members come with the interface itself; found relative to the context, not the unit.
extern const vx_bus_vtable bus_exec_vtable[];

// The ExecOutput name of the int at userdata, "" for a value without one.
int bus_property_get_exec_output(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error);

} // extern "C"
