// The Mount interface of mount units and the settings a mount takes over the bus.
#include "mount-bus.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "exec-bus.h"
#include "fstab-util.h"
#include "kill-bus.h"
#include "mount.h"
#include "string-util.h"
#include "unit-set-properties.h"

namespace {

Mount *mount_of(void *userdata) {
        return static_cast<Mount *>(userdata);
}

int property_get_what(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        assert(reply);
        assert(userdata);
        OwnedStr what{mount_get_what_escaped(mount_of(userdata))};
        if (!what)
                return -ENOMEM;
        return vx_bus_message_append_basic(reply, 's', what.get());
}

int property_get_options(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        assert(reply);
        assert(userdata);
        OwnedStr options{mount_get_options_escaped(mount_of(userdata))};
        if (!options)
                return -ENOMEM;
        return vx_bus_message_append_basic(reply, 's', options.get());
}

int property_get_type(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        assert(reply);
        assert(userdata);
        return vx_bus_message_append_basic(reply, 's', strempty(mount_get_fstype(mount_of(userdata))));
}

constexpr auto property_get_result = bus_property_get_enum_name<MountResult, mount_result_to_string>;

// What: a source such as "LABEL=…" is stored and written as the device node it names.
int set_what(Mount *m, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        const char *what;
        if (int r = vx_bus_message_read(message, "s", &what); r < 0)
                return r;
        OwnedStr node;
        if (!isempty(what)) {
                node.reset(fstab_node_to_hevo_node(what));
                if (!node)
                        return -ENOMEM;
                if (strlen(node.get()) > PATH_MAX - 1)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Resolved What=%s too long",
                                                 node.get());
                if (int r = bus_setter_check_text(name, node.get(), flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        free(m->file_spec.what);
        m->file_spec.what = node.release();
        bus_setter_write_settingf(&m->meta, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "What=%s",
                                  strempty(m->file_spec.what));
        return 1;
}

int set_mount_setting(Mount *m, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Unit *u = &m->meta;
        if (streq(name, "Where"))
                return bus_set_transient_path(u, name, &m->where, message, flags, error);
        if (streq(name, "What"))
                return set_what(m, name, message, flags, error);
        if (streq(name, "Options"))
                return bus_set_transient_string(u, name, &m->file_spec.options, message, flags, error);
        if (streq(name, "Type"))
                return bus_set_transient_string(u, name, &m->file_spec.fstype, message, flags, error);
        if (streq(name, "TimeoutUSec"))
                return bus_set_transient_usec_internal(u, name, &m->timeout_usec, true, message, flags, error);
        if (streq(name, "DirectoryMode"))
                return bus_set_transient_mode_t(u, name, &m->directory_mode, message, flags, error);
        bool *b = streq(name, "SloppyOptions")   ? &m->sloppy_options
                  : streq(name, "LazyUnmount")   ? &m->lazy_unmount
                  : streq(name, "ForceUnmount")  ? &m->force_unmount
                  : streq(name, "ReadWriteOnly") ? &m->read_write_only
                                                 : nullptr;
        if (b)
                return bus_set_transient_bool(u, name, b, message, flags, error);
        return 0;
}

} // namespace

#define MOUNT_PROP(name, sig, get, field, flags) vx_bus_vtable_property(name, sig, get, offsetof(Mount, field), flags)

const vx_bus_vtable bus_mount_vtable[] = {
        vx_bus_vtable_start(0),
        MOUNT_PROP("Where", "s", nullptr, where, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("What", "s", property_get_what, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Options", "s", property_get_options, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Type", "s", property_get_type, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("TimeoutUSec", "t", nullptr, timeout_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("ControlPID", "u", bus_property_get_pidref, control_pid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("DirectoryMode", "u", nullptr, directory_mode, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("SloppyOptions", "b", bus_property_get_bool, sloppy_options, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("LazyUnmount", "b", bus_property_get_bool, lazy_unmount, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("ForceUnmount", "b", bus_property_get_bool, force_unmount, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("ReadWriteOnly", "b", bus_property_get_bool, read_write_only, VX_BUS_VTABLE_PROPERTY_CONST),
        MOUNT_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("ReloadResult", "s", property_get_result, reload_result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("CleanResult", "s", property_get_result, clean_result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("UID", "u", nullptr, meta.ref_uid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("GID", "u", nullptr, meta.ref_gid, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        MOUNT_PROP("ExecMount", "a(sasbttttuii)", bus_property_get_exec_command, exec_command[MOUNT_EXEC_MOUNT],
                   VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        MOUNT_PROP("ExecUnmount", "a(sasbttttuii)", bus_property_get_exec_command, exec_command[MOUNT_EXEC_UNMOUNT],
                   VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        MOUNT_PROP("ExecRemount", "a(sasbttttuii)", bus_property_get_exec_command, exec_command[MOUNT_EXEC_REMOUNT],
                   VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_end(),
};

int bus_mount_set_property(Unit *u, const char *name, vx_bus_message *message, int flags_in, vx_bus_error *error) {
        assert(u && u->type == UNIT_MOUNT);
        assert(name);
        assert(message);
        Mount *m = reinterpret_cast<Mount *>(u);
        UnitWriteFlags flags = UnitWriteFlags(flags_in);

        if (int r = bus_cgroup_set_property(u, &m->cgroup_context, name, message, flags, error); r != 0)
                return r;
        if (!unit_is_being_created(u))
                return 0;
        if (int r = set_mount_setting(m, name, message, UnitWriteFlags(flags | UNIT_PRIVATE), error); r != 0)
                return r;
        if (int r = bus_exec_context_set_transient_property(u, &m->exec_context, name, message, flags, error); r != 0)
                return r;
        return bus_kill_context_set_transient_property(u, &m->kill_context, name, message, flags, error);
}
