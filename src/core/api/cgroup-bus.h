// The resource-control members of unit objects, read from the unit's cgroup context.
#pragma once

#include "cgroup-context.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Its members come with the interface itself; found relative to the context, not the unit.
extern const vx_bus_vtable bus_cgroup_vtable[];

// TasksMax= resolved to an absolute number, from the CGroupTasksMax at userdata.
int bus_property_get_tasks_max(vx_bus *bus, const char *path, const char *interface, const char *property,
                               vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The CGroupPressureWatch name of the int at userdata.
int bus_property_get_cgroup_pressure_watch(vx_bus *bus, const char *path, const char *interface, const char *property,
                                           vx_bus_message *reply, void *userdata, vx_bus_error *error);

// The resource-control settings of a unit set over the bus: 1 when name is one of them and the value was
// taken (a checking call included), 0 when it is not (the caller tries its next setter), or -errno with
// error set. The creation-time ones are offered only while a transient unit is being created.
int bus_cgroup_set_property(Unit *u, CGroupContext *c, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error);
// The types' commit step: realizes the unit's cgroup once its settings are in; returns 0.
int bus_cgroup_commit_properties(Unit *u);

} // extern "C"
