// Unit settings set over the bus as "a(sv)" pairs: the two-pass applier, the setter contract with its
// dispatch-table form, and the generic setters every type and context builds its own from.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <span>
#include <tuple>
#include <type_traits>

#include "condition.h"
#include "exit-status.h"
#include "service.h"
#include "time-util.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

// A setter handles one property whose value the message holds (positioned inside the variant): 1 when
// it handled it, 0 when the name is not its own, or -errno with error set. Flags without
// UNIT_RUNTIME or UNIT_PERSISTENT make a checking call: the value is read and validated, nothing changes.
typedef int (*BusPropertySetHandler)(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                                     vx_bus_error *error);

// One row of a setter dispatch table.
struct BusPropertySetter {
        const char *name;
        BusPropertySetHandler handler;
};

// A setter dispatch table. A creation-only table is offered only while the unit is a transient unit being
// created.
struct BusPropertySetterTable {
        std::span<const BusPropertySetter> rows;
        bool creation_only;
};

// Far more settings than any client sends in one call: each costs a pass over what it changes.
#define UNIT_PROPERTIES_MAX 4096U

extern "C" {

// Applies the "a(sv)" array the message is positioned before, and leaves the message after it. A
// checking pass over every pair comes first, so a bad value is reported before anything changes.
// Returns the number of pairs applied (0 for a checking call), or -errno with error set.
// At most UNIT_PROPERTIES_MAX pairs, else org.freedesktop.DBus.Error.LimitsExceeded before anything changes.
int bus_unit_set_properties(Unit *u, vx_bus_message *message, UnitWriteFlags flags, bool commit, vx_bus_error *error);
// The applying pass of bus_unit_set_properties() running on this thread (nonzero, new for each call), or 0:
// while it runs only the setters of its pairs change the unit, so a setter may keep an index of a list it
// fills from pair to pair.
uint64_t bus_unit_set_properties_run(void);

// Whether the unit is a transient unit still being created (unloaded stub).
bool unit_is_being_created(const Unit *u) _pure_;

// Every text a setter writes without C escaping passes this check first: a control character would let
// the value end its line and turn the rest into directives when the file is read back. 0, or -EINVAL
// with InvalidArgs "Invalid %s setting: control character in value" (name).
int bus_setter_check_text(const char *name, const char *text, UnitWriteFlags flags, vx_bus_error *error);

// The generic setters: the contract above, with the field to set as p.
int bus_set_transient_mode_t(Unit *u, const char *name, mode_t *p, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error);
int bus_set_transient_unsigned(Unit *u, const char *name, unsigned *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error);
int bus_set_transient_user_relaxed(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                                   vx_bus_error *error);
int bus_set_transient_path(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error);
int bus_set_transient_reboot_parameter(Unit *u, const char *name, char **p, vx_bus_message *message,
                                       UnitWriteFlags flags, vx_bus_error *error);
int bus_set_transient_string(Unit *u, const char *name, char **p, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error);
int bus_set_transient_bool(Unit *u, const char *name, bool *p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error);
int bus_set_transient_tristate(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error);
// A time span ("t"), written under the name without its "USec" ending plus "Sec" to the microsecond;
// with fix_0 a 0 is stored as infinity.
int bus_set_transient_usec_internal(Unit *u, const char *name, usec_t *p, bool fix_0, vx_bus_message *message,
                                    UnitWriteFlags flags, vx_bus_error *error);
int bus_set_transient_usec(Unit *u, const char *name, usec_t *p, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error);
int bus_set_transient_usec_fix_0(Unit *u, const char *name, usec_t *p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error);

// The setters the unit-level, service and socket dispatchers share. p points at a JobMode,
// an EmergencyAction, an exit status (-1 unset), a service timeout failure mode, a descriptor and a size.
int bus_set_transient_job_mode(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error);
int bus_set_transient_emergency_action(Unit *u, const char *name, EmergencyAction *p, vx_bus_message *message,
                                       UnitWriteFlags flags, vx_bus_error *error);
int bus_set_transient_exit_status(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags,
                                  vx_bus_error *error);
int bus_set_transient_timeout_failure_mode(Unit *u, const char *name, ServiceTimeoutFailureMode *p,
                                           vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error);
// The descriptor is duplicated (3 or higher, close-on-exec); *fds_supplied records that one was given.
int bus_set_transient_std_fd(Unit *u, const char *name, int *p, bool *fds_supplied, vx_bus_message *message,
                             UnitWriteFlags flags, vx_bus_error *error);
int bus_set_transient_size_t_check_truncation(Unit *u, const char *name, size_t *p, vx_bus_message *message,
                                              UnitWriteFlags flags, vx_bus_error *error);

// The condition (is_condition) or assert list from "a(sbbs)"; an empty array empties it.
int bus_set_transient_conditions(Unit *u, const char *name, Condition **list, bool is_condition,
                                 vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error);

// The service form of bus_set_transient_exit_status, over an exit-status set, from "(aiai)": status
// codes 0..255, then signals 1..64.
int bus_set_transient_exit_status_set(Unit *u, const char *name, ExitStatusSet *p, vx_bus_message *message,
                                      UnitWriteFlags flags, vx_bus_error *error);

// unit_write_settingf() for setters: the change in memory stands whatever the write gives, so a failed
// write is only logged, at warning.
void bus_setter_write_settingf(Unit *u, UnitWriteFlags flags, const char *name, const char *format, ...) _printf_(4, 5);

} // extern "C"

inline int bus_set_transient_exit_status(Unit *u, const char *name, ExitStatusSet *p, vx_bus_message *message,
                                         UnitWriteFlags flags, vx_bus_error *error) {
        return bus_set_transient_exit_status_set(u, name, p, message, flags, error);
}

// Offers the property to the first row of the table with its name: the handler's result, or 0 when no row
// has the name or the table is creation-only and the unit is not being created.
int bus_property_setter_dispatch(const BusPropertySetterTable &table, Unit *u, const char *name,
                                 vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error);

// The end of an array a setter read entry by entry, r the last entry's result: r when it failed, else
// the result of leaving the array.
inline int bus_setter_end_array(vx_bus_message *message, int r) {
        return r < 0 ? r : vx_bus_message_exit_container(message);
}

// Reads an array of Element (a basic type, or a struct of them such as "(ss)") entry by entry into Fields, and
// hands each entry to each(fields…), which checks it and, when the call applies, adds it: 0, or -errno with error
// set. Returns 1 when the array held an entry, 0 when it was empty, or the first error.
template <class... Fields, class Each>
int bus_setter_read_each(vx_bus_message *message, const char *element, Each each) {
        if (int r = vx_bus_message_enter_container(message, 'a', element); r < 0)
                return r;
        std::tuple<Fields...> fields{};
        auto read = [&](Fields &...f) { return vx_bus_message_read(message, element, &f...); };
        bool any = false;
        int r;
        while ((r = std::apply(read, fields)) > 0) {
                if (r = std::apply(each, fields); r < 0)
                        return r;
                any = true;
        }
        if (r = bus_setter_end_array(message, r); r < 0)
                return r;
        return any;
}

// A "(bas)" argument: a flag (allow list, or deny list when false) and its names.
int bus_read_flagged_strv(vx_bus_message *message, bool *allow, char ***ret);

// The error of a value that names nothing of the setting's table.
int bus_setter_invalid_setting(vx_bus_error *error, const char *name, const char *value);

// A name of an enumeration's table. The line carries the table's own name for the value, or, without
// ToString, the value as it came, which the loader's parser of the same table reads; its key is Key, or
// without it the property's name.
template <auto FromString, auto ToString = nullptr, const char *Key = nullptr>
int bus_set_transient_enum(Unit *u, const char *name, decltype(FromString("")) *p, vx_bus_message *message,
                           UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        auto v = FromString(s);
        if (static_cast<int>(v) < 0)
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        const char *key = name;
        if constexpr (Key != nullptr)
                key = Key;
        if constexpr (std::is_null_pointer_v<decltype(ToString)>)
                bus_setter_write_settingf(u, flags, name, "%s=%s", key, s);
        else
                bus_setter_write_settingf(u, flags, name, "%s=%s", key, ToString(v));
        return 1;
}

// The record a member pointer of a setter row belongs to, found from the unit. Each context or type
// whose fields are set through bus_set_transient_member specializes it next to its own setters.
template <class Owner>
Owner *bus_setter_owner(Unit *u);
template <>
inline Unit *bus_setter_owner<Unit>(Unit *u) {
        return u;
}

template <class T>
struct BusSetterMember;
template <class Owner, class Field>
struct BusSetterMember<Field Owner::*> {
        using owner = Owner;
};

// A dispatch-table handler that runs a generic setter on one field:
//   {"AllowIsolate", bus_set_transient_member<&Unit::allow_isolate, bus_set_transient_bool>}
template <auto Member, auto Setter>
int bus_set_transient_member(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        using Owner = typename BusSetterMember<decltype(Member)>::owner;
        return Setter(u, name, &(bus_setter_owner<Owner>(u)->*Member), message, flags, error);
}
