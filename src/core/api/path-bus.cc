// The Path interface of path units and the settings a transient path unit takes at creation.
#include "path-bus.h"

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "list.h"
#include "path-util.h"
#include "string-util.h"
#include "unit-bus.h"
#include "unit-set-properties.h"

namespace {

// Binds the getter to PathResult and its to-string function at compile time, so Result goes out as
// a name while the unit keeps the enum value.
constexpr auto property_get_result = bus_property_get_enum_name<PathResult, path_result_to_string>;

} // namespace

int property_get_paths(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                       vx_bus_error *) {
        // The vtable registers this getter at offset 0, so userdata is the Path itself and not one
        // of its members. A path without specs still opens and closes the container, which makes
        // the reply an empty array.
        const Path *p = static_cast<const Path *>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (const PathSpec *s = p->specs; s; s = s->next)
                if (int r = vx_bus_message_append(reply, "(ss)", path_type_to_string(s->type), s->path); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// The offset is that of the reported member. Where no getter is given, the member itself is the
// value, so its C type has to fit the signature.
#define PATH_PROP(name, sig, get, field, flags) vx_bus_vtable_property(name, sig, get, offsetof(Path, field), flags)

// Result is the only entry flagged as announcing its changes. The rest are flagged constant, which
// fits bus_path_set_property() taking these settings only while the unit is being created.
const vx_bus_vtable bus_path_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Unit", "s", bus_property_get_triggered_unit, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Paths", "a(ss)", property_get_paths, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        PATH_PROP("MakeDirectory", "b", bus_property_get_bool, make_directory, VX_BUS_VTABLE_PROPERTY_CONST),
        PATH_PROP("DirectoryMode", "u", nullptr, directory_mode, VX_BUS_VTABLE_PROPERTY_CONST),
        PATH_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        PATH_PROP("TriggerLimitIntervalUSec", "t", nullptr, trigger_limit.interval, VX_BUS_VTABLE_PROPERTY_CONST),
        PATH_PROP("TriggerLimitBurst", "u", nullptr, trigger_limit.burst, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

namespace {

// Adds the watched path at the head of the list; it is not watched until the unit starts.
int add_spec(Path *p, PathType type, const char *path) {
        // Simplifying rewrites the string in place, so it works on a copy and leaves the caller's
        // text alone. The owner frees the copy if the allocation below fails.
        OwnedStr simplified{strdup(path)};
        if (!simplified)
                return -ENOMEM;
        path_simplify_full(simplified.get(), PathSimplifyFlags(0));

        auto *s = static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)));
        if (!s)
                return -ENOMEM;
        s->unit = &p->meta;
        // The spec takes over the copy only after the last step that can fail.
        s->path = simplified.release();
        s->type = type;
        // calloc() left 0 here, which is a valid descriptor number; a negative value says that no
        // inotify descriptor is open.
        s->inotify_fd = -EBADF;
        list_prepend(&p->specs, s);
        return 0;
}

// Each entry passes all checks before it is applied, and a check-only call runs the same loop
// without touching the unit. Given /run/a and then /run/b, the lines are written in that order,
// but the list reads /run/b, /run/a, because add_spec() inserts at the head.
int set_paths(Path *p, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool any = false;
        const char *type_name, *path;
        int r;
        // A positive result is one more entry, 0 the end of the array, a negative value a read
        // error. r is declared outside the loop so that the last two can be told apart after it.
        while ((r = vx_bus_message_read(message, "(ss)", &type_name, &path)) > 0) {
                PathType type = path_type_from_string(type_name);
                if (type < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown path type: %s", type_name);
                if (isempty(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path in %s is empty", type_name);
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path in %s is not absolute: %s",
                                                 type_name, path);
                // The path is written as received, so it must not be able to end its line.
                if (r = bus_setter_check_text(name, path, flags, error); r < 0)
                        return r;
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                if (r = add_spec(p, type, path); r < 0)
                        return r;
                // The reader simplifies the path as it was stored.
                bus_setter_write_settingf(&p->meta, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s",
                                          type_name, path);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;

        // An empty array is a request to clear: the specs held so far are dropped and an empty
        // assignment is recorded. An array with entries adds to the list instead.
        if (!any && unit_write_flags_is_applying(flags)) {
                path_free_specs(p);
                bus_setter_write_settingf(&p->meta, flags, name, "PathExists=");
        }
        return 1;
}

} // namespace

int bus_path_set_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        Path *p = PATH(u);
        assert(name);
        assert(message);

        // Returns before the message is read, so 0 leaves the value in place for another setter.
        if (!unit_is_being_created(u))
                return 0;
        // Sends the written lines to the path unit's own section instead of [Unit]. It is set
        // before the names are compared so that every setter below gets it.
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        if (streq(name, "MakeDirectory"))
                return bus_set_transient_bool(u, name, &p->make_directory, message, flags, error);
        if (streq(name, "DirectoryMode"))
                return bus_set_transient_mode_t(u, name, &p->directory_mode, message, flags, error);
        if (streq(name, "Paths"))
                return set_paths(p, name, message, flags, error);
        if (streq(name, "TriggerLimitBurst"))
                return bus_set_transient_unsigned(u, name, &p->trigger_limit.burst, message, flags, error);
        if (streq(name, "TriggerLimitIntervalUSec"))
                return bus_set_transient_usec_internal(u, name, &p->trigger_limit.interval, false, message, flags,
                                                       error);
        return 0;
}
