// The manager's side of the bus and varlink interfaces, without connections yet.
#include "manager-bus.h"

#include "manager.h"

bool manager_has_bus_listeners(Manager *m) {
        assert(m);
        return false;
}

unsigned manager_bus_n_queued_write(Manager *m) {
        assert(m);
        return 0;
}

void bus_unit_send_change_signal(Unit *u) {
        assert(u);
        if (u->in_dbus_queue) {
                u->manager->dbus_unit_queue.remove(u);
                u->in_dbus_queue = false;
        }
        u->sent_dbus_new_signal = true;
}

void bus_manager_send_reloading(Manager *m, bool) {
        assert(m);
}

void bus_send_pending_reload_message(Manager *m) {
        assert(m);
        m->pending_reload_message = false;
}

int bus_init_api(Manager *m) {
        assert(m);
        return 0;
}

int bus_init_system(Manager *m) {
        assert(m);
        return 0;
}

int bus_init_private(Manager *m) {
        assert(m);
        return 0;
}

void bus_done_api(Manager *m) {
        assert(m);
}

void bus_done_system(Manager *m) {
        assert(m);
}

void bus_done(Manager *m) {
        bus_done_api(m);
        bus_done_system(m);
}

void manager_varlink_done(Manager *m) {
        assert(m);
}
