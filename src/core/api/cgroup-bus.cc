// The resource-control members of unit objects, read from the unit's cgroup context.
#include "cgroup-bus.h"

#include "bus-get-properties.h"
#include "cgroup-context.h"

const vx_bus_vtable bus_cgroup_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

int bus_property_get_tasks_max(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        uint64_t n = cgroup_tasks_max_resolve(static_cast<const CGroupTasksMax *>(userdata));
        return vx_bus_message_append_basic(reply, 't', &n);
}

int bus_property_get_cgroup_pressure_watch(vx_bus *bus, const char *path, const char *interface, const char *property,
                                           vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<CGroupPressureWatch, cgroup_pressure_watch_to_string>(
                bus, path, interface, property, reply, userdata, error);
}
