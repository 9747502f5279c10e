// Which units watch a process or a bus name: each unit's set of watched processes (heap copies it owns),
// the manager's two process tables keyed by those copies, the tidying of stale watches on cgroup v1,
// the main and control process, whether a process may join a unit, and the NameOwnerChanged match and
// GetNameOwner query of a unit's bus name.
#include <errno.h>
#include <stdlib.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "hashmap.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vx-bus-private.h"

namespace {

size_t units_in(Unit *const *array) {
        size_t n = 0;
        while (array && array[n])
                n++;
        return n;
}

// Appends u to the other watchers of copy's PID. The entry keeps its key object when it has one, else
// u's copy keys it; the old array goes only once the new one is in place.
int watch_more(Manager *m, Unit *u, PidRef *copy) {
        void *key = nullptr;
        auto *old = static_cast<Unit **>(hashmap_get2(m->watch_pids_more, copy, &key));
        size_t n = units_in(old);
        Owned<Unit *, free> array{malloc_array<Unit *>(n + 2)};
        if (!array)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++)
                array.get()[i] = old[i];
        array.get()[n] = u;
        array.get()[n + 1] = nullptr;
        int r = old ? hashmap_replace(m->watch_pids_more, key, array.get())
                    : hashmap_ensure_put(&m->watch_pids_more, &pidref_hash_ops, copy, array.get());
        if (r < 0)
                return r;
        (void) array.release();
        free(old);
        return 0;
}

// Drops u from the other watchers of pid. Whatever remains is re-keyed on the first remaining unit's
// copy, since the key may be u's, which its caller frees next.
void unwatch_more(Manager *m, Unit *u, const PidRef *pid) {
        auto *array = static_cast<Unit **>(hashmap_get(m->watch_pids_more, pid));
        if (!array)
                return;
        size_t n = 0, j = 0;
        for (; array[n]; n++)
                if (array[n] != u)
                        array[j++] = array[n];
        array[j] = nullptr;
        if (j == n)
                return;
        if (j == 0) {
                assert_se(hashmap_remove(m->watch_pids_more, pid) == array);
                free(array);
                return;
        }
        PidRef *key = static_cast<PidRef *>(set_get(array[0]->pids, pid));
        assert(key);
        // The entry is present: its key and value change in place, with nothing to allocate.
        assert_se(hashmap_replace(m->watch_pids_more, key, array) == 0);
}

int on_rewatch_pids_event(vx_event_source *, void *userdata) {
        Unit *u = static_cast<Unit *>(userdata);
        PidRef *main_pid = unit_main_pid_full(u, nullptr), *control_pid = unit_control_pid(u);

        // Unwatching changes the set, so look at a snapshot of it.
        size_t n = set_size(u->pids), i = 0;
        Owned<PidRef *, free> snapshot{malloc_array<PidRef *>(n)};
        if (!snapshot)
                return log_oom();
        for (PidRef *p : set_items<PidRef *>(u->pids))
                snapshot.get()[i++] = p;
        for (i = 0; i < n; i++) {
                PidRef *p = snapshot.get()[i];
                if (pidref_equal(p, main_pid) || pidref_equal(p, control_pid) || pidref_is_unwaited(p) > 0)
                        continue;
                unit_unwatch_pidref(u, p);
        }

        (void) unit_watch_all_pids(u);
        (void) unit_synthesize_cgroup_empty_event(u);
        return 0;
}

// The owner the type hears of; an empty one means none.
void owner_changed(Unit *u, const char *new_owner) {
        if (UNIT_VTABLE(u)->bus_name_owner_change)
                UNIT_VTABLE(u)->bus_name_owner_change(u, isempty(new_owner) ? nullptr : new_owner);
}

int signal_name_owner_changed(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Unit *u = static_cast<Unit *>(userdata);
        const char *name, *old_owner, *new_owner;
        if (int r = vx_bus_message_read(message, "sss", &name, &old_owner, &new_owner); r < 0) {
                (void) log_unit_error_errno(u, r, "Failed to parse bus message: %m");
                return 0;
        }
        owner_changed(u, new_owner);
        return 0;
}

int get_name_owner_handler(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Unit *u = static_cast<Unit *>(userdata);
        u->get_name_owner_slot = vx_bus_slot_unref(u->get_name_owner_slot);

        const char *new_owner = nullptr;
        if (const vx_bus_error *e = vx_bus_message_get_error(message)) {
                if (!vx_bus_error_has_name(e, BUS_ERROR_NAME_HAS_NO_OWNER))
                        log_unit_error(u, "Unexpected error response from GetNameOwner(): %s", e->message ?: e->name);
        } else {
                if (int r = vx_bus_message_read(message, "s", &new_owner); r < 0)
                        return log_unit_error_errno(u, r, "Failed to parse bus message: %m");
                assert(!isempty(new_owner));
        }
        owner_changed(u, new_owner);
        return 0;
}

} // namespace

int unit_watch_pidref(Unit *u, const PidRef *pid, bool exclusive) {
        assert(u);
        assert(pidref_is_set(pid));
        Manager *m = u->manager;

        // The caller knows the process is this unit's alone; this also drops stale watches of processes
        // that were never our children.
        if (exclusive)
                manager_unwatch_pidref(m, pid);
        if (set_get(u->pids, pid))
                return 0;

        PidRef *copy = nullptr;
        if (int r = pidref_dup(pid, &copy); r < 0)
                return r;
        if (int r = set_ensure_consume(&u->pids, &pidref_hash_ops_free, copy); r < 0)
                return r;

        int r = hashmap_ensure_put(&m->watch_pids, &pidref_hash_ops, copy, u);
        if (r == -EEXIST)
                r = watch_more(m, u, copy);
        if (r < 0)
                // Keep the set and the tables in step: nothing may hold a copy the tables do not know.
                pidref_free(static_cast<PidRef *>(set_remove(u->pids, copy)));
        return r;
}

int unit_watch_pid(Unit *u, pid_t pid, bool exclusive) {
        assert(u);
        assert(pid >= 1);
        PidRef p = PIDREF_NULL;
        PidRefGuard guard{&p};
        if (int r = pidref_set_pid(&p, pid); r < 0)
                return r;
        return unit_watch_pidref(u, &p, exclusive);
}

void unit_unwatch_pidref(Unit *u, const PidRef *pid) {
        assert(u);
        assert(pidref_is_set(pid));
        Manager *m = u->manager;

        // Ours until the end: it may key an entry that is changed below.
        OwnedPidRef copy{static_cast<PidRef *>(set_remove(u->pids, pid))};
        if (!copy)
                return;

        void *key = nullptr;
        Unit *first = static_cast<Unit *>(hashmap_get2(m->watch_pids, pid, &key));
        assert((first == u) == (key == copy.get()));
        if (first == u)
                // Any other watchers stay where they are, and a child's exit still finds them there.
                assert_se(hashmap_remove(m->watch_pids, pid) == u);
        else
                unwatch_more(m, u, pid);
}

void unit_unwatch_pid(Unit *u, pid_t pid) {
        PidRef p = {.pid = pid, .fd = -EBADF, .pidfd_id = 0};
        unit_unwatch_pidref(u, &p);
}

void unit_unwatch_all_pids(Unit *u) {
        assert(u);
        while (PidRef *p = static_cast<PidRef *>(set_first(u->pids)))
                unit_unwatch_pidref(u, p);
        u->pids = set_free(u->pids);
}

void unit_unwatch_pidref_done(Unit *u, PidRef *pid) {
        assert(u);
        if (!pidref_is_set(pid))
                return;
        unit_unwatch_pidref(u, pid);
        pidref_done(pid);
}

int unit_enqueue_rewatch_pids(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return -ENOENT;
        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return r;
        if (r > 0) // the kernel reports emptiness itself
                return 0;

        if (!u->rewatch_pids_event_source) {
                OwnedEventSource s;
                r = vx_event_add_defer(u->manager->event_loop, s.put(), on_rewatch_pids_event, u);
                if (r < 0)
                        return log_unit_error_errno(u, r,
                                                    "Failed to allocate event source for tidying watched PIDs: %m");
                r = vx_event_source_set_priority(s.get(), 100);
                if (r < 0)
                        return log_unit_error_errno(
                                u, r, "Failed to adjust priority of event source for tidying watched PIDs: %m");
                (void) vx_event_source_set_description(s.get(), "tidy-watch-pids");
                u->rewatch_pids_event_source = s.release();
        }
        r = vx_event_source_set_enabled(u->rewatch_pids_event_source, VX_EVENT_ONESHOT);
        if (r < 0)
                return log_unit_error_errno(u, r, "Failed to enable event source for tidying watched PIDs: %m");
        return 0;
}

void unit_dequeue_rewatch_pids(Unit *u) {
        assert(u);
        u->rewatch_pids_event_source = vx_event_source_disable_unref(u->rewatch_pids_event_source);
}

PidRef *unit_main_pid_full(Unit *u, bool *ret_is_alien) {
        assert(u);
        if (UNIT_VTABLE(u)->main_pid)
                return UNIT_VTABLE(u)->main_pid(u, ret_is_alien);
        if (ret_is_alien)
                *ret_is_alien = false;
        return nullptr;
}

PidRef *unit_control_pid(Unit *u) {
        assert(u);
        return UNIT_VTABLE(u)->control_pid ? UNIT_VTABLE(u)->control_pid(u) : nullptr;
}

int unit_pid_set(Unit *u, Set **pid_set) {
        assert(u);
        assert(pid_set);
        set_clear(*pid_set);
        for (PidRef *p : {unit_main_pid_full(u, nullptr), unit_control_pid(u)})
                if (pidref_is_set(p))
                        if (int r = set_ensure_put(pid_set, nullptr, INT_TO_PTR(p->pid)); r < 0)
                                return r;
        return 0;
}

int unit_pid_attachable([[maybe_unused]] Unit *u, const PidRef *pid, vx_bus_error *error) {
        if (!pidref_is_set(pid))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Process identifier is not valid.");
        // The manager's own processes stay where they are.
        if (pid->pid == 1 || pidref_is_self(pid))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Process %i is a manager process, refusing.",
                                         pid->pid);
        int r = pidref_is_kernel_thread(pid);
        if (r == -ESRCH)
                return vx_bus_error_setf(error, BUS_ERROR_UNIX_PROCESS_ID_UNKNOWN, "Process with ID %i does not exist.",
                                         pid->pid);
        if (r < 0)
                return vx_bus_error_set_errnof(
                        error, r, "Failed to determine whether process %i is a kernel thread: %m", pid->pid);
        if (r > 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Process %i is a kernel thread, refusing.",
                                         pid->pid);
        return 0;
}

int unit_install_bus_match(Unit *u, vx_bus *bus, const char *name) {
        assert(u);
        assert(bus);
        assert(name);
        if (u->match_bus_slot || u->get_name_owner_slot)
                return -EBUSY;

        usec_t timeout = UNIT_VTABLE(u)->get_timeout_start_usec ? UNIT_VTABLE(u)->get_timeout_start_usec(u) : 0;

        OwnedStr match{strjoin("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='",
                               name, "'")};
        if (!match)
                return -ENOMEM;
        Owned<vx_bus_slot, vx_bus_slot_unref> match_slot;
        int r = bus_add_match_full(bus, match_slot.put(), /* asynchronous= */ true, match.get(),
                                   signal_name_owner_changed, nullptr, u, timeout);
        if (r < 0)
                return r;

        Owned<vx_bus_message, vx_bus_message_unref> query;
        r = vx_bus_message_new_method_call(bus, query.put(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner");
        if (r >= 0)
                r = vx_bus_message_append(query.get(), "s", name);
        if (r >= 0)
                r = vx_bus_call_async(bus, &u->get_name_owner_slot, query.get(), get_name_owner_handler, u, timeout);
        if (r < 0)
                return r;
        u->match_bus_slot = match_slot.release();

        log_unit_debug(u, "Watching D-Bus name '%s'.", name);
        return 0;
}

int unit_watch_bus_name(Unit *u, const char *name) {
        assert(u);
        assert(name);
        Manager *m = u->manager;

        // Without the API bus yet, its set-up installs the matches of every name in the table.
        if (m->api_bus)
                if (int r = unit_install_bus_match(u, m->api_bus, name); r < 0)
                        return log_unit_warning_errno(
                                u, r, "Failed to subscribe to NameOwnerChanged signal for '%s': %m", name);

        if (int r = hashmap_ensure_put(&m->watch_bus, &string_hash_ops, name, u); r < 0) {
                u->match_bus_slot = vx_bus_slot_unref(u->match_bus_slot);
                u->get_name_owner_slot = vx_bus_slot_unref(u->get_name_owner_slot);
                return log_unit_warning_errno(u, r, "Failed to put bus name to hashmap: %m");
        }
        return 0;
}

void unit_unwatch_bus_name(Unit *u, const char *name) {
        assert(u);
        assert(name);
        Manager *m = u->manager;
        if (hashmap_get(m->watch_bus, name) == u)
                hashmap_remove(m->watch_bus, name);
        u->match_bus_slot = vx_bus_slot_unref(u->match_bus_slot);
        u->get_name_owner_slot = vx_bus_slot_unref(u->get_name_owner_slot);
}
