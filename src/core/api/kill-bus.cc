// The kill-context members of unit objects, read from the unit's kill context, and the transient setter
// of the context.
#include "kill-bus.h"

#include <assert.h>
#include <errno.h>
#include <stddef.h>

#include "bus-error.h"
#include "bus-get-properties.h"
#include "signal-util.h"
#include "string-util.h"
#include "unit-set-properties.h"

namespace {

int property_get_int(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        return vx_bus_message_append_basic(reply, 'i', static_cast<const int *>(userdata));
}

} // namespace

extern "C" {

int property_get_kill_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<KillMode, kill_mode_to_string>(bus, path, interface, property, reply,
                                                                         userdata, error);
}

int property_get_restart_kill_signal(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                     void *userdata, vx_bus_error *) {
        const KillContext *c = static_cast<const KillContext *>(userdata);
        int sig = c->restart_kill_signal != 0 ? c->restart_kill_signal : c->kill_signal;
        return vx_bus_message_append_basic(reply, 'i', &sig);
}

} // extern "C"

#define KILL_PROP(name, sig, get, field)                                                                               \
        vx_bus_vtable_property(name, sig, get, offsetof(KillContext, field), VX_BUS_VTABLE_PROPERTY_CONST)

const vx_bus_vtable bus_kill_vtable[] = {
        vx_bus_vtable_start(0),
        KILL_PROP("KillMode", "s", property_get_kill_mode, kill_mode),
        KILL_PROP("KillSignal", "i", property_get_int, kill_signal),
        vx_bus_vtable_property("RestartKillSignal", "i", property_get_restart_kill_signal, 0,
                               VX_BUS_VTABLE_PROPERTY_CONST),
        KILL_PROP("FinalKillSignal", "i", property_get_int, final_kill_signal),
        KILL_PROP("SendSIGKILL", "b", bus_property_get_bool, send_sigkill),
        KILL_PROP("SendSIGHUP", "b", bus_property_get_bool, send_sighup),
        KILL_PROP("WatchdogSignal", "i", property_get_int, watchdog_signal),
        vx_bus_vtable_end(),
};

namespace {

int set_signal(Unit *u, int *p, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int sig;
        if (int r = vx_bus_message_read(message, "i", &sig); r < 0)
                return r;
        if (!SIGNAL_VALID(sig))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, sig);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = sig;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, signal_to_string(sig));
        return 1;
}

} // namespace

int bus_kill_context_set_transient_property(Unit *u, KillContext *c, const char *name, vx_bus_message *message,
                                            UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        assert(c);
        assert(name);
        assert(message);
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        if (streq(name, "KillMode"))
                return bus_set_transient_enum<kill_mode_from_string>(u, name, &c->kill_mode, message, flags, error);
        if (streq(name, "SendSIGHUP"))
                return bus_set_transient_bool(u, name, &c->send_sighup, message, flags, error);
        if (streq(name, "SendSIGKILL"))
                return bus_set_transient_bool(u, name, &c->send_sigkill, message, flags, error);

        int *sig = streq(name, "KillSignal")          ? &c->kill_signal
                   : streq(name, "RestartKillSignal") ? &c->restart_kill_signal
                   : streq(name, "FinalKillSignal")   ? &c->final_kill_signal
                   : streq(name, "WatchdogSignal")    ? &c->watchdog_signal
                                                      : nullptr;
        if (sig)
                return set_signal(u, sig, name, message, flags, error);
        return 0;
}
