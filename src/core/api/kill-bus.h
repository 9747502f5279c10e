// The kill-context members of unit objects, read from the unit's kill context, and the transient setter
// of the context.
#pragma once

#include "kill.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Its members come with the interface itself; found relative to the context, not the unit.
extern const vx_bus_vtable bus_kill_vtable[];

// The mode's name ("s"), and the restart kill signal or the kill signal while it is 0 ("i"), of the
// KillContext at userdata.
int property_get_kill_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_restart_kill_signal(vx_bus *bus, const char *path, const char *interface, const char *property,
                                     vx_bus_message *reply, void *userdata, vx_bus_error *error);

// Sets one kill-context property of a transient unit being created: 1 when the name is taken, 0 when it
// is no kill-context property (the message left unread), or -errno (with error set for an invalid
// value). Flags without UNIT_RUNTIME or UNIT_PERSISTENT only check the value.
int bus_kill_context_set_transient_property(Unit *u, KillContext *c, const char *name, vx_bus_message *message,
                                            UnitWriteFlags flags, vx_bus_error *error);

} // extern "C"
