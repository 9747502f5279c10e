// The scope's controller on the manager's API bus.
#include "scope-bus.h"

#include <errno.h>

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
