// The Mount interface of mount units and the settings a mount takes over the bus.
#pragma once

#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Properties only, read from the Mount; registered on every unit object of the type.
extern const vx_bus_vtable bus_mount_vtable[];

// The type's set-bus-property operation (flags: UnitWriteFlags): the resource-control settings on any
// mount; the mount, execution and kill settings only while a transient mount is being created. 1 when
// taken, 0 when not (the message left unread), or -errno with error set.
int bus_mount_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
