// The scope's side of the bus: its properties, its controller (the client that created it and may stop it
// itself), Abandon, and the settings of a scope being created.
#pragma once

#include "scope.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// The Scope interface: Controller, the timeouts, Result, OOMPolicy, the RequestStop signal and Abandon.
extern const vx_bus_vtable bus_scope_vtable[];

// Asks the controller, and nobody else, to stop the scope: the send's result (> 0 when sent), 0 without
// a controller, or a negative errno (-ENOTCONN without the API bus).
int bus_scope_send_request_stop(Scope *s);
// Watches the controller's name on the API bus, once: when it goes, the scope forgets it. 0 (also with
// no controller or one tracked already), or a negative errno with no track kept.
int bus_scope_track_controller(Scope *s);

// Abandon: the scope's processes stay but its controller lets go of them. The send's result, 1 while
// polkit is asked, or a negative errno with error set.
int bus_scope_method_abandon(vx_bus_message *message, Scope *s, vx_bus_error *error);

// The type's set-bus-property operation (flags: UnitWriteFlags): the resource-control settings on any
// scope; the scope's own (PIDs, PIDFDs, Controller, timeouts, OOMPolicy), kill, User and Group settings
// only while it is being created. 1 when taken, 0 when not (the message left unread), or -errno with
// error set.
int bus_scope_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
