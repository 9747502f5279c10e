// The Automount interface of automount units and the settings a transient automount takes.
#include "automount-bus.h"

#include <assert.h>
#include <stddef.h>

#include "automount.h"
#include "bus-get-properties.h"
#include "string-util.h"
#include "unit-set-properties.h"

namespace {

constexpr auto property_get_result = bus_property_get_enum_name<AutomountResult, automount_result_to_string>;

} // namespace

#define AUTOMOUNT_PROP(name, sig, get, field, flags)                                                                   \
        vx_bus_vtable_property(name, sig, get, offsetof(Automount, field), flags)

const vx_bus_vtable bus_automount_vtable[] = {
        vx_bus_vtable_start(0),
        AUTOMOUNT_PROP("Where", "s", nullptr, where, VX_BUS_VTABLE_PROPERTY_CONST),
        AUTOMOUNT_PROP("ExtraOptions", "s", nullptr, extra_options, VX_BUS_VTABLE_PROPERTY_CONST),
        AUTOMOUNT_PROP("DirectoryMode", "u", nullptr, directory_mode, VX_BUS_VTABLE_PROPERTY_CONST),
        AUTOMOUNT_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        AUTOMOUNT_PROP("TimeoutIdleUSec", "t", nullptr, timeout_idle_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

int bus_automount_set_property(Unit *u, const char *name, vx_bus_message *message, int flags_in, vx_bus_error *error) {
        assert(u && u->type == UNIT_AUTOMOUNT);
        assert(name);
        assert(message);
        if (!unit_is_being_created(u))
                return 0;
        Automount *a = AUTOMOUNT(u);
        UnitWriteFlags flags = UnitWriteFlags(flags_in | UNIT_PRIVATE);
        if (streq(name, "Where"))
                return bus_set_transient_path(u, name, &a->where, message, flags, error);
        if (streq(name, "ExtraOptions"))
                return bus_set_transient_string(u, name, &a->extra_options, message, flags, error);
        if (streq(name, "TimeoutIdleUSec"))
                return bus_set_transient_usec_internal(u, name, &a->timeout_idle_usec, true, message, flags, error);
        if (streq(name, "DirectoryMode"))
                return bus_set_transient_mode_t(u, name, &a->directory_mode, message, flags, error);
        return 0;
}
