// The execution-context members of unit objects, read from the unit's exec context.
#include "exec-bus.h"

#include "bus-get-properties.h"
#include "exec-context.h"

const vx_bus_vtable bus_exec_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

int bus_property_get_exec_output(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<ExecOutput, exec_output_to_string>(bus, path, interface, property, reply,
                                                                             userdata, error);
}
