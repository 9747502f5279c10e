// The Automount interface of automount units and the settings a transient automount takes.
#pragma once

#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Properties only, read from the Automount; registered on every unit object of the type.
extern const vx_bus_vtable bus_automount_vtable[];

// The type's set-bus-property operation (flags: UnitWriteFlags): Where, ExtraOptions, TimeoutIdleUSec
// and DirectoryMode, only while a transient automount is being created. 1 when taken, 0 when not (the
// message left unread), or -errno with error set.
int bus_automount_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
