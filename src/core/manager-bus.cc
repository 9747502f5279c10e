// The manager's side of the bus and varlink interfaces: its connections' write backlog and their tear-down;
// until the bus objects exist nothing is sent on them.
#include "manager-bus.h"

#include <errno.h>
#include <sys/statvfs.h>

#include "fdset.h"
#include "format-util.h"
#include "job.h"
#include "serialize.h"
#include "bus-util.h"
#include "strv.h"
#include "log.h"
#include "manager.h"
#include "set.h"
#include "unit-queue.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-varlink.h"

bool manager_has_bus_listeners(Manager *m) {
        (void) m; // no connections yet
        return false;
}

uint64_t manager_bus_n_queued_write(Manager *m) {
        assert(m);
        uint64_t sum = 0, n;
        for (vx_bus *b : set_items<vx_bus *>(m->private_bus_connections)) {
                if (int r = vx_bus_get_n_queued_write(b, &n); r < 0)
                        log_debug_errno(r, "Failed to query queued messages for private bus: %m");
                else
                        sum += n;
        }
        if (m->api_bus) {
                if (int r = vx_bus_get_n_queued_write(m->api_bus, &n); r < 0)
                        log_debug_errno(r, "Failed to query queued messages for API bus: %m");
                else
                        sum += n;
        }
        return sum;
}

void bus_unit_send_change_signal(Unit *u) {
        assert(u);
        (void) unit_queue_remove<UnitQueue::Dbus>(u);
        u->sent_dbus_new_signal = true;
}

void bus_unit_send_pending_change_signal(Unit *u, bool including_new) {
        assert(u);
        if (!u->in_dbus_queue || (!u->sent_dbus_new_signal && !including_new))
                return;
        bus_unit_send_change_signal(u);
}

void bus_unit_send_removed_signal(Unit *u) {
        assert(u);
        if (!u->sent_dbus_new_signal)
                bus_unit_send_change_signal(u);
}

void bus_job_send_change_signal(Job *j) {
        assert(j);
        if (j->in_dbus_queue) {
                j->manager->dbus_job_queue.remove(j);
                j->in_dbus_queue = false;
        }
        j->sent_dbus_new_signal = true;
}

void bus_job_send_removed_signal(Job *j) {
        assert(j);
        if (!j->sent_dbus_new_signal)
                bus_job_send_change_signal(j);
        log_debug("Sent JobRemoved for job %" PRIu32 " %s/%s.", j->id, j->unit->id, job_type_to_string(j->type));
}

void bus_manager_send_change_signal(Manager *m) {
        (void) m; // no bus objects yet
}

void bus_manager_send_finished(Manager *m, usec_t, usec_t, usec_t, usec_t, usec_t, usec_t) {
        (void) m; // no connections yet
}

void bus_manager_send_reloading(Manager *m, bool) {
        (void) m; // no connections yet
}

void bus_send_pending_reload_message(Manager *m) {
        (void) m; // no connections yet
        m->pending_reload_message = false;
}

int bus_unit_send_pending_freezer_message(Unit *u, bool cancelled) {
        assert(u);
        if (!u->pending_freezer_invocation)
                return 0;
        int r = cancelled ? vx_bus_reply_method_errorf(u->pending_freezer_invocation,
                                                       "org.freedesktop.vexmora1.FreezeCancelled",
                                                       "Freeze operation aborted")
                          : vx_bus_reply_method_return(u->pending_freezer_invocation, nullptr);
        if (r < 0)
                log_warning_errno(r, "Failed to send queued message, ignoring: %m");
        u->pending_freezer_invocation = vx_bus_message_unref(u->pending_freezer_invocation);
        return 0;
}

int bus_init_api(Manager *m) {
        (void) m; // no connections yet
        return 0;
}

int bus_init_system(Manager *m) {
        (void) m; // no connections yet
        return 0;
}

int bus_init_private(Manager *m) {
        (void) m; // no connections yet
        return 0;
}

void bus_done_api(Manager *m) {
        assert(m);
        m->api_bus = vx_bus_close_unref(m->api_bus);
}

void bus_done_system(Manager *m) {
        (void) m; // no connections yet
}

void bus_done_private(Manager *m) {
        assert(m);
        while (auto *b = static_cast<vx_bus *>(set_steal_first(m->private_bus_connections)))
                vx_bus_close_unref(b);
        m->private_bus_connections = set_free(m->private_bus_connections);
}

void bus_done(Manager *m) {
        bus_done_api(m);
        bus_done_system(m);
        bus_done_private(m);
}

int manager_varlink_init(Manager *m) {
        (void) m; // no varlink services yet
        return 0;
}

void manager_varlink_done(Manager *m) {
        m->varlink_server = vx_varlink_server_unref(m->varlink_server);
}

int manager_setup_varlink_server(Manager *m) {
        assert(m);
        if (m->varlink_server)
                return 0;
        OwnedVarlinkServer s;
        if (int r = vx_varlink_server_new(s.put(), vx_varlink_server_flags(0)); r < 0)
                return r;
        if (int r = vx_varlink_server_attach_event(s.get(), m->event_loop, 0); r < 0)
                return r;
        m->varlink_server = s.release();
        return 0;
}

int bus_unit_validate_load_state(Unit *u, vx_bus_error *error) {
        assert(u);
        switch (u->load_state) {
        case UNIT_LOADED:
                return 0;
        case UNIT_NOT_FOUND:
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.NoSuchUnit", "Unit %s not found.", u->id);
        case UNIT_BAD_SETTING:
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.BadUnitSetting",
                                         "Unit %s has a bad unit file setting.", u->id);
        case UNIT_ERROR:
                // The load error is kept as a negative errno; a unit in this state always has one.
                return vx_bus_error_set_errnof(error, u->load_error != 0 ? u->load_error : -EIO,
                                               "Unit %s failed to load properly, please adjust/correct and reload "
                                               "service manager: %m",
                                               u->id);
        case UNIT_MASKED:
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.UnitMasked", "Unit %s is masked.", u->id);
        default:
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.NoSuchUnit",
                                         "Unexpected load state of unit %s", u->id);
        }
}

int verify_run_space_and_log(const char *message) {
        constexpr uint64_t safety_buffer = UINT64_C(16) * 1024 * 1024;
        struct statvfs sv;
        if (statvfs("/run/vexmora", &sv) < 0)
                return log_error_errno(errno, "%s, failed to determine free space on /run/vexmora/: %m", message);
        uint64_t available = static_cast<uint64_t>(sv.f_bavail) * sv.f_bsize;
        if (available >= safety_buffer)
                return 0;
        char have[FORMAT_BYTES_MAX], need[FORMAT_BYTES_MAX];
        log_error("%s, not enough space available on /run/vexmora/. Currently, %s are free, but a safety buffer of %s "
                  "is enforced.",
                  message, format_bytes(have, sizeof have, available), format_bytes(need, sizeof need, safety_buffer));
        return -ENOSPC;
}

int bus_fdset_add_all(Manager *m, FDSet *fds) {
        assert(m);
        assert(fds);
        auto add = [fds](vx_bus *b) {
                int fd = vx_bus_get_fd(b);
                return fd < 0 ? 0 : fdset_put_dup(fds, fd);
        };
        if (m->api_bus)
                if (int r = add(m->api_bus); r < 0)
                        return r;
        if (m->system_bus && m->system_bus != m->api_bus)
                if (int r = add(m->system_bus); r < 0)
                        return r;
        for (vx_bus *b : set_items<vx_bus *>(m->private_bus_connections))
                if (int r = add(b); r < 0)
                        return r;
        return 0;
}

int bus_track_serialize(vx_bus_track *t, FILE *f, const char *key) {
        assert(f);
        assert(key);
        for (const char *n = vx_bus_track_first(t); n; n = vx_bus_track_next(t)) {
                int c = vx_bus_track_count_name(t, n);
                for (int i = 0; i < c; i++)
                        if (int r = serialize_item(f, key, n); r < 0)
                                return r;
        }
        return 0;
}

int bus_job_coldplug_bus_track(Job *j) {
        assert(j);
        char **clients = TAKE_PTR(j->deserialized_clients);
        Owned<char *, strv_free> owned{clients};
        if (strv_isempty(clients) || !j->manager->api_bus)
                return 0;
        if (!j->bus_track)
                if (int r = vx_bus_track_new(j->manager->api_bus, &j->bus_track, nullptr, j); r < 0)
                        return r;
        return bus_track_add_name_many(j->bus_track, clients);
}

int bus_forward_agent_released(Manager *m, const char *path) {
        assert(m);
        assert(path);

        if (!MANAGER_IS_SYSTEM(m) || !m->api_bus)
                return 0;
        int r = vx_bus_emit_signal(m->api_bus, "/org/freedesktop/vexmora1/agent", "org.freedesktop.vexmora1.Agent",
                                   "Released", "s", path);
        if (r < 0)
                return log_debug_errno(r, "Failed to propagate agent release message: %m");
        return 1;
}
