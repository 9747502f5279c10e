// The Swap interface of swap units and the settings a swap takes over the bus.
#pragma once

#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Properties only, read from the Swap; registered on every unit object of the type.
extern const vx_bus_vtable bus_swap_vtable[];

// The type's set-bus-property operation (flags: UnitWriteFlags): resource-control settings only, as a
// swap is never transient. 1 when taken, 0 for any other name (the message left unread), or -errno with
// error set.
int bus_swap_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
