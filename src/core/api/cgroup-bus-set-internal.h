// What the resource-control settings' setter files share among themselves.
#pragma once

#include <errno.h>

#include <type_traits>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup.h"
#include "string-util.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace cgroup_bus_set {

inline int out_of_range(vx_bus_error *error, const char *name) {
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Value specified in %s is out of range", name);
}

// The lines go into the type's own section.
inline void write_line(Unit *u, UnitWriteFlags flags, const char *name, const char *line) {
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s", line);
}

// Appends the line key=parts… to text. When memory runs out the text is dropped, so that write_lines()
// fails instead of writing a list with lines missing.
template <class... Parts>
void add_line(OwnedStr &text, const char *key, Parts... parts) {
        if (text && !strextend(inout(text), key, "=", parts..., "\n"))
                text.reset();
}

// Writes the lines a list writer built with add_line(). Returns 1, or -ENOMEM when a line was lost.
inline int write_lines(Unit *u, UnitWriteFlags flags, const char *name, const OwnedStr &text) {
        if (!text)
                return -ENOMEM;
        write_line(u, flags, name, text.get());
        return 1;
}

// The loader expands specifiers in the paths of these lists: "%" is written doubled so that it reads back.
inline UnitWriteFlags with_paths(UnitWriteFlags flags) {
        return static_cast<UnitWriteFlags>(flags | UNIT_ESCAPE_SPECIFIERS);
}

// A name of an enumeration's table, written as it came; an unknown one is -EINVAL alone. Mask, when
// given, is invalidated with the change.
template <auto Member, auto FromString, CGroupMask Mask = CGroupMask(0)>
int set_enum(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        auto v = FromString(s);
        if (v < 0)
                return -EINVAL;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        unit_get_cgroup_context(u)->*Member = v;
        if constexpr (Mask != 0)
                unit_invalidate_cgroup(u, Mask);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name, s);
        return 1;
}

// A boolean, written yes or no. Check, when given, refuses the unit first; Store puts the value into the
// context and marks what it changes for the next realization.
template <auto Store, auto Check = nullptr>
int set_bool(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        if constexpr (!std::is_null_pointer_v<decltype(Check)>)
                if (int r = Check(u, error); r < 0)
                        return r;
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        Store(u, b);
        bus_setter_write_settingf(u, static_cast<UnitWriteFlags>(flags | UNIT_PRIVATE), name, "%s=%s", name, yes_no(b));
        return 1;
}

// The rows of each concept, offered in turn.
extern const BusPropertySetterTable resources_setters, devices_setters, network_setters, network_creation_setters;

} // namespace cgroup_bus_set
