// org.freedesktop.LogControl1.
#include "bus-log-control-api.h"

#include <errno.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "log.h"
#include "syslog-util.h"

namespace {

const vx_bus_vtable log_control_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_writable_property("LogLevel", "s", bus_property_get_log_level, bus_property_set_log_level, 0, 0),
        vx_bus_vtable_writable_property("LogTarget", "s", bus_property_get_log_target, bus_property_set_log_target, 0,
                                        0),
        vx_bus_vtable_property("SyslogIdentifier", "s", bus_property_get_syslog_identifier, 0, 0),
        vx_bus_vtable_end(),
};

const vx_bus_vtable *const log_control_vtables[] = {log_control_vtable, nullptr};

} // namespace

const BusObjectImplementation log_control_object = {
        .path = "/org/freedesktop/LogControl1",
        .interface = "org.freedesktop.LogControl1",
        .vtables = log_control_vtables,
        .fallback_vtables = nullptr,
        .node_enumerator = nullptr,
        .manager = false,
        .children = nullptr,
};

int bus_property_get_log_level(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                               vx_bus_error *) {
        OwnedStr t;
        if (int r = log_level_to_string_alloc(log_get_max_level(), t.put()); r < 0)
                return r;
        return vx_bus_message_append_basic(reply, 's', t.get());
}

int bus_property_set_log_level(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *,
                               vx_bus_error *error) {
        const char *t;
        if (int r = vx_bus_message_read_basic(value, 's', &t); r < 0)
                return r;
        int level = log_level_from_string(t);
        if (level < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid log level '%s'", t);
        log_info("Setting log level to %s.", t);
        log_set_max_level(level);
        return 0;
}

int bus_property_get_log_target(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                                vx_bus_error *) {
        return vx_bus_message_append_basic(reply, 's', log_target_to_string(log_get_target()));
}

int bus_property_set_log_target(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *,
                                vx_bus_error *error) {
        const char *t;
        if (int r = vx_bus_message_read_basic(value, 's', &t); r < 0)
                return r;
        LogTarget target = log_target_from_string(t);
        if (target < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid log target '%s'", t);
        log_info("Setting log target to %s.", log_target_to_string(target));
        log_set_target_and_open(target);
        return 0;
}

int bus_property_get_syslog_identifier(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                       void *, vx_bus_error *) {
        return vx_bus_message_append_basic(reply, 's', program_invocation_short_name);
}
