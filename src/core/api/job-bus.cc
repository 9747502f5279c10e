// The job objects on the bus and the signals that follow a job from installation to removal.
#include "job-bus.h"

#include <errno.h>
#include <string.h>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-message.h"
#include "bus-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "strv.h"
#include "unit-bus.h"

namespace {

int property_get_type(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        return vx_bus_message_append(reply, "s", job_type_to_string(static_cast<Job *>(userdata)->type));
}

int property_get_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                       vx_bus_error *) {
        return vx_bus_message_append(reply, "s", job_state_to_string(static_cast<Job *>(userdata)->state));
}

int property_get_unit(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        Job *j = static_cast<Job *>(userdata);
        OwnedStr p{unit_dbus_path(j->unit)};
        if (!p)
                return -ENOMEM;
        return vx_bus_message_append(reply, "(so)", j->unit->id, p.get());
}

int send_new_signal(vx_bus *bus, void *userdata) {
        Job *j = static_cast<Job *>(userdata);
        OwnedStr p{job_dbus_path(j)};
        if (!p)
                return -ENOMEM;
        return vx_bus_emit_signal(bus, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", "JobNew", "uos",
                                  j->id, p.get(), j->unit->id);
}

int send_changed_signal(vx_bus *bus, void *userdata) {
        Job *j = static_cast<Job *>(userdata);
        OwnedStr p{job_dbus_path(j)};
        if (!p)
                return -ENOMEM;
        return vx_bus_emit_properties_changed(bus, p.get(), "org.freedesktop.vexmora1.Job", "State", nullptr);
}

int send_removed_signal(vx_bus *bus, void *userdata) {
        Job *j = static_cast<Job *>(userdata);
        OwnedStr p{job_dbus_path(j)};
        if (!p)
                return -ENOMEM;
        return vx_bus_emit_signal(bus, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", "JobRemoved",
                                  "uoss", j->id, p.get(), j->unit->id, job_result_to_string(j->result));
}

int append_job(vx_bus_message *reply, Job *j) {
        OwnedStr job_path{job_dbus_path(j)}, unit_path{unit_dbus_path(j->unit)};
        if (!job_path || !unit_path)
                return -ENOMEM;
        return vx_bus_message_append(reply, "(usssoo)", j->id, j->unit->id, job_type_to_string(j->type),
                                     job_state_to_string(j->state), job_path.get(), unit_path.get());
}

} // namespace

const vx_bus_vtable bus_job_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_method("Cancel", "", "", bus_job_method_cancel, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetAfter", "", "a(usssoo)", "jobs\0", bus_job_method_get_waiting_jobs,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetBefore", "", "a(usssoo)", "jobs\0", bus_job_method_get_waiting_jobs,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_property("Id", "u", nullptr, offsetof(Job, id), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Unit", "(so)", property_get_unit, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("JobType", "s", property_get_type, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("State", "s", property_get_state, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ActivationDetails", "a(ss)", bus_property_get_activation_details,
                               offsetof(Job, activation_details), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

int bus_job_method_cancel(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Job *j = static_cast<Job *>(userdata);
        if (int r = mac_selinux_unit_check(message, j->unit, "stop", __func__, error); r < 0)
                return r;
        // The client that asked for the job may take it back without asking polkit.
        if (!vx_bus_track_contains(j->bus_track, vx_bus_message_get_sender(message))) {
                int r = bus_verify_manage_units_async_impl(j->manager, nullptr, nullptr, nullptr, message, error);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 1; // polkit is asked; the call comes again with the answer
        }
        (void) job_finish_and_invalidate(j, JOB_CANCELED, /* recursive= */ true, /* already= */ false);
        return vx_bus_reply_method_return(message, nullptr);
}

int bus_job_method_get_waiting_jobs(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Job *j = static_cast<Job *>(userdata);
        Job **list = nullptr;
        int n = strstr(vx_bus_message_get_member(message), "After") ? job_get_after(j, &list)
                                                                    : job_get_before(j, &list);
        Owned<Job *, free> owned{list};
        if (n < 0)
                return n;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(usssoo)"); r < 0)
                return r;
        for (int i = 0; i < n; i++)
                if (int r = append_job(reply.get(), list[i]); r < 0)
                        return r;
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

int bus_job_find(vx_bus *, const char *path, const char *, void *userdata, void **found, vx_bus_error *) {
        Job *j;
        if (manager_get_job_from_dbus_path(static_cast<Manager *>(userdata), path, &j) < 0)
                return 0;
        *found = j;
        return 1;
}

int bus_job_enumerate(vx_bus *, const char *, void *userdata, char ***ret_nodes, vx_bus_error *) {
        Manager *m = static_cast<Manager *>(userdata);
        size_t n = hashmap_size(m->jobs), k = 0;
        Owned<char *, strv_free> l{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!l)
                return -ENOMEM;
        for (Job *j : hashmap_values<Job *>(m->jobs)) {
                l.get()[k] = job_dbus_path(j);
                if (!l.get()[k])
                        return -ENOMEM;
                k++;
        }
        assert(k == n);
        *ret_nodes = l.release();
        return static_cast<int>(k);
}

void bus_job_send_change_signal(Job *j) {
        assert(j);
        // A client must never see a job before its unit.
        bus_unit_send_pending_change_signal(j->unit, /* including_new= */ true);
        if (j->in_dbus_queue) {
                j->manager->dbus_job_queue.remove(j);
                j->in_dbus_queue = false;
                job_add_to_gc_queue(j);
        }
        int r = bus_foreach_bus(j->manager, j->bus_track,
                                j->sent_dbus_new_signal ? send_changed_signal : send_new_signal, j);
        if (r < 0)
                log_debug_errno(r, "Failed to send job change signal for %u: %m", j->id);
        j->sent_dbus_new_signal = true;
}

void bus_job_send_pending_change_signal(Job *j, bool including_new) {
        assert(j);
        if (!j->in_dbus_queue || (!j->sent_dbus_new_signal && !including_new) || MANAGER_IS_RELOADING(j->manager))
                return;
        bus_job_send_change_signal(j);
}

void bus_job_send_removed_signal(Job *j) {
        assert(j);
        if (!j->sent_dbus_new_signal)
                bus_job_send_change_signal(j);
        bus_unit_send_pending_change_signal(j->unit, /* including_new= */ true);
        if (int r = bus_foreach_bus(j->manager, j->bus_track, send_removed_signal, j); r < 0)
                log_debug_errno(r, "Failed to send job remove signal for %u: %m", j->id);
}

int bus_job_track_handler(vx_bus_track *, void *userdata) {
        Job *j = static_cast<Job *>(userdata);
        j->bus_track = vx_bus_track_unref(j->bus_track);
        job_add_to_gc_queue(j);
        return 0;
}

int bus_job_track_sender(Job *j, vx_bus_message *message) {
        assert(j);
        assert(message);
        if (vx_bus_message_get_bus(message) != j->manager->api_bus) {
                j->ref_by_private_bus = true;
                return 0;
        }
        if (!j->bus_track)
                if (int r = vx_bus_track_new(j->manager->api_bus, &j->bus_track, bus_job_track_handler, j); r < 0)
                        return r;
        return vx_bus_track_add_sender(j->bus_track, message);
}

int bus_job_coldplug_bus_track(Job *j) {
        assert(j);
        Owned<char *, strv_free> clients{TAKE_PTR(j->deserialized_clients)};
        if (strv_isempty(clients.get()) || !j->manager->api_bus)
                return 0;
        if (!j->bus_track)
                if (int r = vx_bus_track_new(j->manager->api_bus, &j->bus_track, bus_job_track_handler, j); r < 0)
                        return r;
        return bus_track_add_name_many(j->bus_track, clients.get());
}
