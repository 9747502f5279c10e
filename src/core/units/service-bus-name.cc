// BusName=: for Type=dbus the name's owner is the readiness signal; for other types the owner may name
// the main process, asked of the bus once the name appears.
#include <errno.h>

#include "pidref.h"
#include "service.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// The bus may name a main process only while none is set and the service is between start and
// mounting. The question is asked twice, before the query is sent and again when the reply
// arrives, because the state can change or another source can set the main process in between.
bool may_take_bus_main_pid(const Service *s) {
        return !pidref_is_set(&s->main_pid) &&
               IN_SET(s->state, SERVICE_START, SERVICE_START_POST, SERVICE_RUNNING, SERVICE_RELOAD,
                      SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING);
}

} // namespace

extern "C" {

int bus_name_pid_lookup_callback(vx_bus_message *reply, void *userdata, vx_bus_error *) {
        Service *s = static_cast<Service *>(userdata);
        Unit *u = &s->meta;
        // Dropped before any early return, so a finished query leaves no slot behind whatever the
        // reply holds.
        s->bus_name_pid_lookup_slot = vx_bus_slot_unref(s->bus_name_pid_lookup_slot);

        if (!s->bus_name || !may_take_bus_main_pid(s))
                return 1;

        // An error reply carries no PID to read, so it is sorted out first. Like the other
        // failures here it is logged and answered with 1, leaving the service without a main
        // process but otherwise unharmed.
        if (const vx_bus_error *e = vx_bus_message_get_error(reply)) {
                log_unit_warning(u, "GetConnectionUnixProcessID() failed: %s", strna(e->message));
                return 1;
        }

        uint32_t pid;
        int r = vx_bus_message_read(reply, "u", &pid);
        if (r < 0) {
                log_unit_error_errno(u, r, "Failed to parse bus message: %m");
                return 1;
        }
        PidRef pidref = PIDREF_NULL;
        r = pidref_set_pid(&pidref, pid_t(pid));
        if (r < 0) {
                log_unit_debug_errno(u, r, "GetConnectionUnixProcessID() returned invalid PID: %m");
                return 1;
        }

        log_unit_debug(u, "D-Bus name %s is now owned by process %i", s->bus_name, pidref.pid);
        // No start timestamp is passed, since the process is merely learned of here and was not
        // spawned for this call. The watch is placed on the service's own reference, and only once
        // that was set.
        if (service_set_main_pidref(s, pidref, /* start_timestamp= */ nullptr) >= 0)
                (void) unit_watch_pidref(u, &s->main_pid, /* exclusive= */ false);
        return 1;
}

void service_bus_name_owner_change(Unit *u, const char *new_owner) {
        Service *s = SERVICE(u);
        assert(s->bus_name);

        if (new_owner)
                log_unit_debug(u, "D-Bus name %s now owned by %s", s->bus_name, new_owner);
        else
                log_unit_debug(u, "D-Bus name %s now not owned by anyone.", s->bus_name);
        // Stored before the type is looked at, so the state steps called below already see the new
        // ownership. A null owner means the name was lost.
        s->bus_name_good = new_owner;

        if (s->type == SERVICE_DBUS) {
                // Running decides what a name lost or regained means; in start the name is readiness.
                if (s->state == SERVICE_RUNNING)
                        service_enter_running(s, SERVICE_SUCCESS);
                else if (s->state == SERVICE_START && new_owner)
                        service_enter_start_post(s);
                return;
        }

        if (!new_owner || !may_take_bus_main_pid(s))
                return;
        // A query left from an earlier owner is dropped before its slot is used again for the new
        // one.
        s->bus_name_pid_lookup_slot = vx_bus_slot_unref(s->bus_name_pid_lookup_slot);
        // A missing bus connection becomes -ENOTCONN and shares the log line of a failed call.
        int r = !u->manager->api_bus ? -ENOTCONN
                                     : vx_bus_call_method_async(u->manager->api_bus, &s->bus_name_pid_lookup_slot,
                                                                "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                                bus_name_pid_lookup_callback, s, "s", s->bus_name);
        if (r < 0)
                log_unit_debug_errno(u, r, "Failed to request owner PID of service name, ignoring: %m");
}

} // extern "C"
