// The manager's object tree: which objects live at which paths, and how a path finds its unit, job or
// context.
#pragma once

#include "bus-object.h"
#include "manager.h"
#include "vexmora/vx-bus.h"

extern "C" {

extern const BusObjectImplementation manager_object;
extern const BusObjectImplementation manager_log_control_object;
// The two top-level records, NULL-terminated, for introspection without a connection.
extern const BusObjectImplementation *const manager_bus_objects[];

// The SELinux filter and the whole tree on bus (the API bus or a private connection), userdata m: 0, or
// the first failure (logged).
int bus_setup_api_vtables(Manager *m, vx_bus *bus);
// Each half alone: the filter, run by each connection for its own messages; the tree, which connections
// may share (bus_share_objects()).
int bus_setup_api_filter(Manager *m, vx_bus *bus);
int bus_setup_api_objects(Manager *m, vx_bus *bus);

} // extern "C"
