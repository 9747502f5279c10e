// The scope's controller on the manager's API bus.
#include "scope-bus.h"

#include <errno.h>

#include "access-check.h"
#include "alloc-util.h"
#include "manager.h"

const vx_bus_vtable bus_scope_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

namespace {

int controller_gone(vx_bus_track *track, void *userdata) {
        (void) track;
        Scope *s = static_cast<Scope *>(userdata);
        log_unit_debug(&s->meta, "Controller %s disappeared from bus.", s->controller);
        free_and_clear(s->controller);
        s->controller_track = vx_bus_track_unref(s->controller_track);
        unit_add_to_dbus_queue(&s->meta);
        return 1; // done with the track: it is not to run again
}

} // namespace

int bus_scope_send_request_stop(Scope *s) {
        if (!s->controller)
                return 0;
        vx_bus *bus = s->meta.manager->api_bus;
        if (!bus)
                return -ENOTCONN;
        OwnedStr path{unit_dbus_path(&s->meta)};
        if (!path)
                return -ENOMEM;
        return vx_bus_emit_signal_to(bus, s->controller, path.get(), "org.freedesktop.vexmora1.Scope", "RequestStop",
                                     nullptr);
}

int bus_scope_track_controller(Scope *s) {
        if (!s->controller || s->controller_track)
                return 0;
        vx_bus *bus = s->meta.manager->api_bus;
        if (!bus)
                return -ENOTCONN;
        int r = vx_bus_track_new(bus, &s->controller_track, controller_gone, s);
        if (r < 0)
                return r;
        r = vx_bus_track_add_name(s->controller_track, s->controller);
        if (r < 0) {
                s->controller_track = vx_bus_track_unref(s->controller_track);
                return r;
        }
        return 0;
}

int bus_scope_method_abandon(vx_bus_message *message, Scope *s, vx_bus_error *error) {
        Unit *u = &s->meta;
        if (int r = mac_selinux_access_check_internal(message, u->fragment_path, u->access_selinux_context, "stop",
                                                      __func__, error);
            r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(u->manager, nullptr, nullptr, nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1; // polkit is asked; the call comes again with the answer
        r = scope_abandon(s);
        if (r == -ESTALE)
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.ScopeNotRunning",
                                         "Scope %s is not running, cannot abandon.", u->id);
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}
