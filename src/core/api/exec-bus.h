// The execution-context members of unit objects, read from the unit's exec context, the getters other
// interfaces publish commands and stream settings with, and the transient setter of the context.
#pragma once

#include "exec-context.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Its members come with the interface itself; found relative to the context, not the unit.
extern const vx_bus_vtable bus_exec_vtable[];

// The ExecOutput or ExecPreserveMode name of the int at userdata.
int bus_property_get_exec_output(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error);
int bus_property_get_exec_preserve_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error);
// "a(sasbttttuii)" of the one ExecCommand at userdata (empty when it has no path).
int bus_property_get_exec_command(vx_bus *bus, const char *path, const char *interface, const char *property,
                                  vx_bus_message *reply, void *userdata, vx_bus_error *error);
// "a(sasbttttuii)" of the list whose head pointer is at userdata; commands without a path are skipped.
int bus_property_get_exec_command_list(vx_bus *bus, const char *path, const char *interface, const char *property,
                                       vx_bus_message *reply, void *userdata, vx_bus_error *error);
// "a(sasasttttuii)": the same with the flag names; -EINVAL for a flag bit without a name.
int bus_property_get_exec_ex_command_list(vx_bus *bus, const char *path, const char *interface, const char *property,
                                          vx_bus_message *reply, void *userdata, vx_bus_error *error);

// The setter other contexts share, over the field at p: a capability mask ("t", written by name).
int bus_set_transient_capability(Unit *u, const char *name, uint64_t *p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error);

// A command-line property ("a(sasb)", or "a(sasas)" with flag names for a name ending in "Ex"): the
// commands appended to the list at exec_command (an empty array empties it), and the whole list written
// after a reset line. 1, or -errno (-EINVAL without error text for an unknown flag name).
int bus_set_transient_exec_command(Unit *u, const char *name, ExecCommand **exec_command, vx_bus_message *message,
                                   UnitWriteFlags flags, vx_bus_error *error);

// Sets one execution-context property of a transient unit being created: 1 when the name is taken, 0
// when it is no execution-context property (the message left unread), or -errno (with error set for
// an invalid value). Flags without UNIT_RUNTIME or UNIT_PERSISTENT only check the value.
int bus_exec_context_set_transient_property(Unit *u, ExecContext *c, const char *name, vx_bus_message *message,
                                            UnitWriteFlags flags, vx_bus_error *error);

} // extern "C"
