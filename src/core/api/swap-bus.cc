// The Swap interface of swap units and the settings a swap takes over the bus.
#include "swap-bus.h"

#include <assert.h>
#include <stddef.h>

#include "bus-get-properties.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "exec-bus.h"
#include "swap.h"

namespace {

// Publishes a swap unit's state on the bus and hands the settings it accepts to the cgroup code.
// Reads go through the property table, which names for each value either a field of the Swap,
// found by its offset, or a getter that is given the whole object because the value must be worked
// out. Writes enter at bus_swap_set_property, which keeps no settings of its own. The two paths
// share nothing but the Swap object.
int property_get_priority(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        assert(reply);
        assert(userdata);
        int p = swap_get_priority(static_cast<const Swap *>(userdata));
        return vx_bus_message_append_basic(reply, 'i', &p);
}

int property_get_options(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        assert(reply);
        assert(userdata);
        // The options may be null, but a bus string cannot be, so a null is sent as the empty
        // string.
        const char *o = swap_get_options(static_cast<const Swap *>(userdata));
        return vx_bus_message_append_basic(reply, 's', o ? o : "");
}

constexpr auto property_get_result = bus_property_get_enum_name<SwapResult, swap_result_to_string>;

} // namespace

#define SWAP_PROP(name, sig, get, field, flags) vx_bus_vtable_property(name, sig, get, offsetof(Swap, field), flags)

// An offset of 0 hands the getter the Swap itself, as Priority and Options need. The two command
// lists announce just that they changed, so a client has to read them again, while the entries
// marked as emitting a change send the new value along.
const vx_bus_vtable bus_swap_vtable[] = {
        vx_bus_vtable_start(0),
        SWAP_PROP("What", "s", nullptr, what, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Priority", "i", property_get_priority, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Options", "s", property_get_options, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SWAP_PROP("TimeoutUSec", "t", nullptr, timeout_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        SWAP_PROP("ControlPID", "u", bus_property_get_pidref, control_pid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SWAP_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SWAP_PROP("UID", "u", nullptr, meta.ref_uid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SWAP_PROP("GID", "u", nullptr, meta.ref_gid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SWAP_PROP("ExecActivate", "a(sasbttttuii)", bus_property_get_exec_command, exec_command[SWAP_EXEC_ACTIVATE],
                  VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        SWAP_PROP("ExecDeactivate", "a(sasbttttuii)", bus_property_get_exec_command, exec_command[SWAP_EXEC_DEACTIVATE],
                  VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_end(),
};

int bus_swap_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error) {
        assert(u && u->type == UNIT_SWAP);
        assert(name);
        assert(message);
        // The cast needs the Unit to lie at the very start of the Swap, and the type assertion
        // above guarantees that this Unit is part of one.
        return bus_cgroup_set_property(u, &reinterpret_cast<Swap *>(u)->cgroup_context, name, message,
                                       UnitWriteFlags(flags), error);
}
