// The Slice interface of slice units and the settings a slice takes over the bus.
#include "slice-bus.h"

#include <assert.h>

#include "cgroup-bus.h"
#include "cgroup.h"
#include "slice.h"

const vx_bus_vtable bus_slice_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

int bus_slice_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error) {
        assert(u && u->type == UNIT_SLICE);
        assert(name);
        assert(message);
        return bus_cgroup_set_property(u, unit_get_cgroup_context(u), name, message, UnitWriteFlags(flags), error);
}
