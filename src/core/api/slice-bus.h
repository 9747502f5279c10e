// The Slice interface of slice units and the settings a slice takes over the bus.
#pragma once

#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// No members of its own: a slice shows its cgroup and resource-control members on the same interface.
extern const vx_bus_vtable bus_slice_vtable[];

// The type's set-bus-property operation (flags: UnitWriteFlags): resource-control settings only. 1 when
// taken, 0 for any other name (the message left unread), or -errno with error set.
int bus_slice_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
