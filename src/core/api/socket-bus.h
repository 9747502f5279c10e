// The Socket interface of socket units: its properties and the transient settings of a socket.
#pragma once

#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Properties only; registered on every unit object of the type, read from the Socket. Its getters stay
// inside the file: the service and mount interfaces have getters of the same names.
extern const vx_bus_vtable bus_socket_vtable[];

// The type's set-bus-property operation (flags: UnitWriteFlags): the resource-control settings on any
// socket; the socket, execution and kill settings only while a transient socket is being created. 1 when
// taken, 0 when the name is none of these (the message left unread), or -errno with error set.
int bus_socket_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
