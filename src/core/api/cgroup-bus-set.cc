// The resource-control settings of a unit set over the bus: checked, stored in the unit's cgroup
// context, its controllers marked for the next realization and written as the lines the loader reads.
#include <errno.h>

#include "cgroup-bus.h"
#include "time-format.h"

#include "cgroup-bus-set-internal.h"

namespace cgroup_bus_set {

namespace {

// Refuses unit types whose vtable has no can_delegate before anything of the message is used. It
// serves the two delegation setters below directly and the boolean rows of the creation table as
// their check.
int check_delegation(Unit *u, vx_bus_error *error) {
        if (!UNIT_VTABLE(u)->can_delegate)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Delegation not available for unit type");
        return 0;
}

// Storing the boolean replaces the controller set as well: true selects all of CGROUP_MASK_V2,
// false empties it, so no earlier selection survives either value.
void store_delegate(Unit *u, bool b) {
        CGroupContext *c = unit_get_cgroup_context(u);
        c->delegate = b;
        c->delegate_controllers = b ? CGroupMask(CGROUP_MASK_V2) : CGroupMask(0);
}

// An empty name is valid and clears the setting; a name that would need escaping as a cgroup name
// is refused. Every check runs before the flags are looked at, so a call that does not apply still
// reports bad input.
int set_delegate_subgroup(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && cg_needs_escape(s))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid control group name: %s", s);
        // Returning 1 says the property was recognised and its value is acceptable, although
        // nothing was stored or written.
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // The context holds null rather than an empty string for an unset subgroup. The copy comes
        // before the write, so running out of memory leaves no line behind.
        if (free_and_strdup(&c->delegate_subgroup, isempty(s) ? nullptr : s) < 0)
                return log_oom();
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "DelegateSubgroup=%s", s);
        return 1;
}

// Collects an array of controller names into a bit mask. Duplicates collapse into one bit, an
// empty array gives 0, and *ret is assigned only after the whole array has been read, so the
// caller's mask stays unset on any error.
int read_controllers(vx_bus_message *message, CGroupMask *ret, vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "s"); r < 0)
                return r;
        CGroupMask mask = static_cast<CGroupMask>(0);
        for (;;) {
                const char *s;
                int r = vx_bus_message_read(message, "s", &s);
                if (r < 0)
                        return r;
                // Zero from the read means the end of the array, not a failure.
                if (r == 0)
                        break;
                CGroupController cc = cgroup_controller_from_string(s);
                if (cc < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown cgroup controller '%s'", s);
                mask = static_cast<CGroupMask>(mask | CGROUP_CONTROLLER_TO_MASK(cc));
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        *ret = mask;
        return 0;
}

// Naming controllers also turns delegation on, even with an empty list, so the unit type has to
// pass the same check as for the boolean.
int set_delegate_controllers(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (int r = check_delegation(u, error); r < 0)
                return r;
        CGroupMask mask;
        if (int r = read_controllers(message, &mask, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // The names are built before the context is touched, so a failed conversion changes
        // nothing.
        OwnedStr names;
        if (int r = cg_mask_to_string(mask, names.put()); r < 0)
                return r;
        c->delegate = true;
        c->delegate_controllers =
                mask ? static_cast<CGroupMask>(c->delegate_controllers | mask) : static_cast<CGroupMask>(0);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), "Delegate", "Delegate=%s",
                                  strempty(names.get()));
        return 1;
}

// The line carries the whole resulting set: a drop-in replaces its predecessor, so the given names alone
// would lose the earlier ones at the next reload.
int set_disable_controllers(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        // No delegation check here: this setting is open to every unit type that reaches the
        // setter.
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupMask mask;
        if (int r = read_controllers(message, &mask, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Names add to what is already disabled, while an empty list resets it. With cpu stored, a
        // request for memory gives cpu and memory; a request for no names gives 0 and writes an
        // empty value.
        CGroupMask disabled =
                mask ? static_cast<CGroupMask>(c->disable_controllers | mask) : static_cast<CGroupMask>(0);
        OwnedStr names;
        if (int r = cg_mask_to_string(disabled, names.put()); r < 0)
                return r;
        // Stored only once the text for the line exists, so context and line are both built from
        // the same mask.
        c->disable_controllers = disabled;
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name,
                                  strempty(names.get()));
        return 1;
}

// Takes the watch mode by name. An unknown name fails with a plain -EINVAL and leaves the bus
// error unfilled.
int set_memory_pressure_watch(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                              vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        // The invalid value doubles as "not set": an empty string skips the lookup, stores this
        // value and is written as an empty assignment.
        CGroupPressureWatch p = _CGROUP_PRESSURE_WATCH_INVALID;
        if (!isempty(s)) {
                p = cgroup_pressure_watch_from_string(s);
                if (p < 0)
                        return -EINVAL;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->memory_pressure_watch = p;
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "MemoryPressureWatch=%s",
                                  p < 0 ? "" : cgroup_pressure_watch_to_string(p));
        return 1;
}

// The bus carries a plain number of microseconds, while the setting is a time span under a name
// ending in Sec, so the key and the line use that name instead of the property's. Any 64-bit value
// is accepted.
int set_memory_pressure_threshold(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags,
                                  vx_bus_error *) {
        CGroupContext *c = unit_get_cgroup_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->memory_pressure_threshold_usec = v;
        char ts[FORMAT_TIMESPAN_MAX];
        // The last argument is the accuracy in microseconds; 1 keeps the text from being rounded
        // to a coarser unit.
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), "MemoryPressureThresholdSec",
                                  "MemoryPressureThresholdSec=%s", format_timespan(ts, sizeof ts, v, 1));
        return 1;
}

void store_coredump_receive(Unit *u, bool b) {
        unit_get_cgroup_context(u)->coredump_receive = b;
}

// The controllers a unit turns off for its subtree, taken at any time.
const BusPropertySetter cgroup_rows[] = {
        {"DisableControllers", set_disable_controllers},
};

// Delegation, the pressure watch and core dumps: only while a transient unit is being created.
const BusPropertySetter cgroup_creation_rows[] = {
        {"Delegate", set_bool<store_delegate, check_delegation>},
        {"DelegateSubgroup", set_delegate_subgroup},
        {"DelegateControllers", set_delegate_controllers},
        {"MemoryPressureWatch", set_memory_pressure_watch},
        {"MemoryPressureThresholdUSec", set_memory_pressure_threshold},
        {"CoredumpReceive", set_bool<store_coredump_receive, check_delegation>},
};

// The second member separates the tables: false for rows taken at any time, true for those limited
// to the creation of a transient unit.
const BusPropertySetterTable cgroup_setters{cgroup_rows, false}, cgroup_creation_setters{cgroup_creation_rows, true};

} // namespace

} // namespace cgroup_bus_set

// Entry point for one property. Returns a negative error, a positive value once a setter has
// handled the name, or 0 when no table knows it, which leaves the caller free to try elsewhere.
int bus_cgroup_set_property(Unit *u, [[maybe_unused]] CGroupContext *c, const char *name, vx_bus_message *message,
                            UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        // The parameter is only compared here, since the setters fetch the context from the unit
        // themselves; with asserts compiled out it is unused, hence the attribute.
        assert(c == unit_get_cgroup_context(u));
        assert(name);
        assert(message);

        using namespace cgroup_bus_set;
        // The first non-zero result ends the search, errors included. A setter must therefore not
        // return 0 after consuming the message, or the next table would be tried with a message
        // already read.
        for (const BusPropertySetterTable &table : {resources_setters, devices_setters, network_setters, cgroup_setters,
                                                    network_creation_setters, cgroup_creation_setters})
                if (int r = bus_property_setter_dispatch(table, u, name, message, flags, error); r != 0)
                        return r;
        return 0;
}
