// The scope's side of the bus: its properties, its controller on the manager's API bus, Abandon, and the
// settings of a scope being created.
#include "scope-bus.h"

#include <assert.h>
#include <errno.h>
#include <stddef.h>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "bus-util.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "kill-bus.h"
#include "manager-object.h"
#include "manager.h"
#include "pidref.h"
#include "string-util.h"
#include "unit-set-properties.h"

namespace {

// Result is sent by name; the getter is bound to the enum's to-string function at compile time.
constexpr auto property_get_result = bus_property_get_enum_name<ScopeResult, scope_result_to_string>;

// Gives the vtable's untyped userdata its type, so that the exported method can take a Scope.
int method_abandon(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_scope_method_abandon(message, static_cast<Scope *>(userdata), error);
}

} // namespace

#define SCOPE_PROP(name, sig, get, field, flags) vx_bus_vtable_property(name, sig, get, offsetof(Scope, field), flags)

// Abandon is open to unprivileged callers, so the access decision rests on the checks
// bus_scope_method_abandon() makes itself. Controller and Result are the two properties flagged as
// announcing changes; on_controller_gone() queues the unit when the first is cleared.
const vx_bus_vtable bus_scope_vtable[] = {
        vx_bus_vtable_start(0),
        SCOPE_PROP("Controller", "s", nullptr, controller, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SCOPE_PROP("TimeoutStopUSec", "t", nullptr, timeout_stop_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        SCOPE_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SCOPE_PROP("RuntimeMaxUSec", "t", nullptr, runtime_max_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        SCOPE_PROP("RuntimeRandomizedExtraUSec", "t", nullptr, runtime_rand_extra_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        SCOPE_PROP("OOMPolicy", "s", bus_property_get_oom_policy, oom_policy, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_signal("RequestStop", "", 0),
        vx_bus_vtable_method("Abandon", "", "", method_abandon, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_end(),
};

namespace {

// The scope lives on without its controller: from here on bus_scope_send_request_stop() finds no
// name and returns 0 without sending anything.
int on_controller_gone(vx_bus_track *track, void *userdata) {
        (void) track;
        Scope *s = static_cast<Scope *>(userdata);
        if (s->controller) {
                // The name is logged before it is freed below, and the unit is queued because its
                // Controller property is about to change.
                log_unit_debug(&s->meta, "Controller %s disappeared from bus.", s->controller);
                unit_add_to_dbus_queue(&s->meta);
                free_and_clear(s->controller);
        }
        // The field has to be cleared along with the reference, since bus_scope_track_controller()
        // returns early while it is set and a new controller would go unwatched.
        s->controller_track = vx_bus_track_unref(s->controller_track);
        return 1; // done with the track: it is not to run again
}

// PIDs ("au", 0 for the caller) or PIDFDs ("ah"): every process must be attachable; a real call watches
// it, and the scope moves it into its cgroup when it starts.
int set_processes(Unit *u, const char *name, bool pidfds, vx_bus_message *message, UnitWriteFlags flags,
                  vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', pidfds ? "h" : "u"); r < 0)
                return r;
        // Declared outside the loop so that one lookup serves the whole array; the guard releases
        // it on every way out, errors included.
        PidRef caller = PIDREF_NULL;
        PidRefGuard caller_guard{&caller};
        unsigned n = 0;
        for (;;) {
                // Each round has its own reference, released when the round ends. p only points at
                // the one to use, this entry or the shared caller, and owns nothing.
                PidRef pid = PIDREF_NULL;
                PidRefGuard pid_guard{&pid};
                const PidRef *p = &pid;
                if (pidfds) {
                        int fd;
                        int r = vx_bus_message_read(message, "h", &fd);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;
                        if (r = pidref_set_pidfd(&pid, fd); r < 0)
                                return r;
                } else {
                        uint32_t upid;
                        int r = vx_bus_message_read(message, "u", &upid);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;
                        // Zero stands for the sender. For the array 0, 412, 0 the first entry
                        // queries the caller, 412 gets a reference of its own, and the last entry
                        // reuses the first answer.
                        if (upid == 0) {
                                // One query of the caller for all its zeros.
                                if (!pidref_is_set(&caller))
                                        if (r = bus_query_sender_pidref(message, &caller); r < 0)
                                                return r;
                                p = &caller;
                        } else if (r = pidref_set_pid(&pid, static_cast<pid_t>(upid)); r < 0)
                                return r;
                }
                // Runs in a check-only call too, so a process that cannot be attached is reported
                // before a real call watches it.
                if (int r = unit_pid_attachable(u, p, error); r < 0)
                        return r;
                // The watch is not exclusive, and -EEXIST counts as success, so a process that is
                // watched already does not fail the request.
                if (unit_write_flags_is_applying(flags))
                        if (int r = unit_watch_pidref(u, p, /* exclusive= */ false); r < 0 && r != -EEXIST)
                                return r;
                n++;
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        (void) name;
        // n counts entries, not distinct processes. An empty array is an error here, while an
        // empty Controller is a valid value.
        return n == 0 ? -EINVAL : 1;
}

// Nothing is stored until every check has passed. The name is kept in the Scope alone and is not
// written out as a unit setting.
int set_controller(Scope *s, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        (void) name;
        const char *controller;
        if (int r = vx_bus_message_read(message, "s", &controller); r < 0)
                return r;
        // A direct connection has no bus names, and nothing would see the name leave.
        if (vx_bus_message_get_bus(message) != s->meta.manager->api_bus)
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED,
                                        "Sorry, Controller= logic only supported via the bus.");
        if (!isempty(controller) && !vx_bus_service_name_is_valid(controller))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Controller '%s' is not a valid bus name.",
                                         controller);
        // A check-only call ends here, with the value judged and the stored name unchanged.
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // An empty string clears the controller. It is stored as NULL because the other functions
        // test only the pointer: an empty name kept as a string would count as a controller and be
        // tracked and signalled.
        if (int r = free_and_strdup(&s->controller, isempty(controller) ? nullptr : controller); r < 0)
                return r;
        return 1;
}

} // namespace

int bus_scope_send_request_stop(Scope *s) {
        if (!s->controller)
                return 0;
        vx_bus *bus = s->meta.manager->api_bus;
        // A controller that cannot be reached is an error, whereas having no controller is a
        // normal 0.
        if (!bus)
                return -ENOTCONN;
        // The signal is sent from the scope's own object path, which lets a controller of several
        // scopes tell which one is meant.
        OwnedStr path{unit_dbus_path(&s->meta)};
        if (!path)
                return -ENOMEM;
        return vx_bus_emit_signal_to(bus, s->controller, path.get(), "org.freedesktop.vexmora1.Scope", "RequestStop",
                                     nullptr);
}

int bus_scope_track_controller(Scope *s) {
        // Calling again with a track in place changes nothing, so callers need not remember
        // whether the name is being watched.
        if (!s->controller || s->controller_track)
                return 0;
        vx_bus *bus = s->meta.manager->api_bus;
        if (!bus)
                return -ENOTCONN;
        // A local owner holds the track until the name has been added. If either step fails the
        // track is released and s->controller_track stays NULL, so that a later call can try
        // again.
        Owned<vx_bus_track, vx_bus_track_unref> track;
        if (int r = vx_bus_track_new(bus, track.put(), on_controller_gone, s); r < 0)
                return r;
        if (int r = vx_bus_track_add_name(track.get(), s->controller); r < 0)
                return r;
        s->controller_track = track.release();
        return 0;
}

int bus_scope_method_abandon(vx_bus_message *message, Scope *s, vx_bus_error *error) {
        Unit *u = &s->meta;
        // Abandoning needs the same SELinux permission as stopping. A refusal ends the call before
        // polkit is asked. The method runs from the top again once polkit has answered, so this
        // check is repeated, and nothing ahead of scope_abandon() may change the scope.
        if (int r = mac_selinux_unit_check(message, u, "stop", __func__, error); r < 0)
                return r;
        // No unit, verb or message is given, so polkit gets the action without details.
        int r = bus_verify_manage_units_async_impl(u->manager, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1; // polkit is asked; the call comes again with the answer
        r = scope_abandon(s);
        // A scope that is not running gets a bus error of its own, so that clients can tell this
        // case from other failures, which are returned as they are.
        if (r == -ESTALE)
                return vx_bus_error_setf(error, BUS_ERROR_SCOPE_NOT_RUNNING, "Scope %s is not running, cannot abandon.",
                                         u->id);
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// The setters are tried in turn. 0 means that the name is not theirs and the message is still
// unread, so the next one may look at it; 1 or an error ends the search.
int bus_scope_set_property(Unit *u, const char *name, vx_bus_message *message, int flags_in, vx_bus_error *error) {
        assert(u && u->type == UNIT_SCOPE);
        assert(name);
        assert(message);
        // The cast relies on the Unit sitting at the very start of Scope.
        Scope *s = reinterpret_cast<Scope *>(u);
        UnitWriteFlags flags = UnitWriteFlags(flags_in);

        // Comes ahead of the load-state test because these settings may change on any scope; below
        // it they would be turned away once the scope is loaded.
        if (int r = bus_cgroup_set_property(u, &s->cgroup_context, name, message, flags, error); r != 0)
                return r;
        // A scope is only ever made over the bus, so the load state alone tells it is being created.
        if (u->load_state != UNIT_STUB)
                return 0;

        // Kept apart from flags because the resource-control and kill setters get the caller's
        // flags as they came, while the settings that use this copy are written to the scope's
        // section.
        UnitWriteFlags private_flags = UnitWriteFlags(flags | UNIT_PRIVATE);
        if (streq(name, "TimeoutStopUSec"))
                return bus_set_transient_usec_internal(u, name, &s->timeout_stop_usec, false, message, private_flags,
                                                       error);
        if (streq(name, "RuntimeMaxUSec"))
                return bus_set_transient_usec_internal(u, name, &s->runtime_max_usec, false, message, private_flags,
                                                       error);
        if (streq(name, "RuntimeRandomizedExtraUSec"))
                return bus_set_transient_usec_internal(u, name, &s->runtime_rand_extra_usec, false, message,
                                                       private_flags, error);
        if (streq(name, "OOMPolicy"))
                return bus_set_transient_enum<oom_policy_from_string>(&s->meta, name, &s->oom_policy, message,
                                                                      private_flags, error);
        // Both names share one reader; the boolean picks numeric PIDs or descriptors.
        if (streq(name, "PIDs"))
                return set_processes(u, name, false, message, flags, error);
        if (streq(name, "PIDFDs"))
                return set_processes(u, name, true, message, flags, error);
        if (streq(name, "Controller"))
                return set_controller(s, name, message, flags, error);

        if (int r = bus_kill_context_set_transient_property(u, &s->kill_context, name, message, flags, error); r != 0)
                return r;

        // The scope's own section: in [Unit] the line would be an unknown key.
        if (streq(name, "User"))
                return bus_set_transient_user_relaxed(u, name, &s->user, message, private_flags, error);
        if (streq(name, "Group"))
                return bus_set_transient_user_relaxed(u, name, &s->group, message, private_flags, error);
        // The name matched nothing, and the message has not been read.
        return 0;
}
