// The manager's connections: the API bus and its name, the system bus, the private socket and its direct
// connections, their tear-down, and the fan-out of signals to them.
#include "manager-bus.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fdset.h"
#include "format-util.h"
#include "hashmap.h"
#include "job.h"
#include "log.h"
#include "manager-object.h"
#include "manager.h"
#include "mkdir.h"
#include "object-tree.h"
#include "ordered-set.h"
#include "path-util.h"
#include "process-util.h"
#include "serialize.h"
#include "set.h"
#include "socket-util.h"
#include "special.h"
#include "strv.h"
#include "unit-queue.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-varlink.h"
#include "vx-bus-private.h"

// Sends the manager's and its units' signals to clients, and opens, accepts and tears down the
// connections that carry them. Each fan-out goes through bus_foreach_bus, which reaches the
// private connections that are ready, and the API bus when somebody there is subscribed. The
// bus_init functions fill the connection members of Manager, and destroy_bus first strips units,
// jobs and waiting replies of whatever belongs to a connection, then closes it. In a system
// manager the API bus and the system bus are one connection with two references, so code that
// visits both must expect the same pointer twice. Subscribers outlive a lost API bus as a list of
// names, which the next bus_init_api restores if the broker is the same.
bool manager_has_bus_listeners(Manager *m) {
        assert(m);
        return !ordered_set_isempty(m->private_bus_connections) || vx_bus_track_count(m->subscribed) > 0;
}

// Adds up the messages still waiting to be written: private connections with 3 and 2 queued and an
// API bus with 5 give 10. A connection that can't be queried is logged and counts as nothing, so
// the sum may be too low but the call never fails. The system bus is not counted; where it is the
// API bus as well, adding it would count the same queue twice.
uint64_t manager_bus_n_queued_write(Manager *m) {
        assert(m);
        uint64_t sum = 0, n;
        for (vx_bus *b : ordered_set_items<vx_bus *>(m->private_bus_connections)) {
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

// The unit's own senders; the manager's signals have theirs below.
namespace {
namespace unit_signals {

// Shared by UnitNew and UnitRemoved, which carry the same arguments: the id as a string and the
// object path. The id is passed on unchecked, so callers must have made sure that it is set, as
// both public senders do before their fan-out. The path is built anew for each connection and
// freed on return.
int send_unit_signal(vx_bus *bus, Unit *u, const char *member) {
        OwnedStr p{unit_dbus_path(u)};
        if (!p)
                return -ENOMEM;
        return vx_bus_emit_signal(bus, "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", member, "so",
                                  u->id, p.get());
}

// The senders take the bus and an untyped pointer because that is the callback shape
// bus_foreach_bus calls; the pointer must be the Unit given to it.
int send_new_signal(vx_bus *bus, void *userdata) {
        return send_unit_signal(bus, static_cast<Unit *>(userdata), "UnitNew");
}

int send_changed_signal(vx_bus *bus, void *userdata) {
        Unit *u = static_cast<Unit *>(userdata);
        OwnedStr p{unit_dbus_path(u)};
        if (!p)
                return -ENOMEM;
        // The type's interface first; the generic one only when that went out.
        if (int r = vx_bus_emit_properties_changed_strv(bus, p.get(), unit_dbus_interface_from_type(u->type), nullptr);
            r < 0)
                return r;
        return vx_bus_emit_properties_changed_strv(bus, p.get(), "org.freedesktop.vexmora1.Unit", nullptr);
}

int send_removed_signal(vx_bus *bus, void *userdata) {
        return send_unit_signal(bus, static_cast<Unit *>(userdata), "UnitRemoved");
}

} // namespace unit_signals
} // namespace

// Announces the unit as UnitNew the first time and as PropertiesChanged from then on, with
// sent_dbus_new_signal as the memory of which is due. Can be called for a unit that isn't queued:
// the signal then goes out at once. May make the unit eligible for collection, through the gc
// queue.
void bus_unit_send_change_signal(Unit *u) {
        assert(u);
        // Leaving the queue comes before the id check, so even a unit without an id doesn't stay
        // queued.
        if (u->in_dbus_queue) {
                (void) unit_queue_remove<UnitQueue::Dbus>(u);
                // The queued signal held the unit; now collection may have it.
                unit_add_to_gc_queue(u);
        }
        // Returning here leaves sent_dbus_new_signal as it was, so a unit that gets its id later
        // is still announced with UnitNew.
        if (!u->id)
                return;
        // The unit's own bus_track is the extra audience: clients tracking just this unit get its
        // signals on the API bus even if nobody is subscribed to the manager as a whole.
        if (int r = bus_foreach_bus(
                    u->manager, u->bus_track,
                    u->sent_dbus_new_signal ? unit_signals::send_changed_signal : unit_signals::send_new_signal, u);
            r < 0)
                log_unit_debug_errno(u, r, "Failed to send unit change signal for %s: %m", u->id);
        // Set even after a failure: a client that missed UnitNew sees PropertiesChanged next.
        u->sent_dbus_new_signal = true;
}

// Sends a queued change now rather than when the queue is next worked off. Does nothing if no
// change is queued, if the unit was never announced and the caller didn't ask for new ones, or
// during a reload; in each case the unit keeps its place in the queue.
void bus_unit_send_pending_change_signal(Unit *u, bool including_new) {
        assert(u);
        if (!u->in_dbus_queue || (!u->sent_dbus_new_signal && !including_new) || MANAGER_IS_RELOADING(u->manager))
                return;
        bus_unit_send_change_signal(u);
}

// Puts out what clients must have seen before the removal. A unit never announced gets UnitNew,
// then UnitRemoved; an announced one with a queued change gets PropertiesChanged, then
// UnitRemoved; an announced one with nothing queued gets UnitRemoved alone.
void bus_unit_send_removed_signal(Unit *u) {
        assert(u);
        // Every UnitRemoved follows a UnitNew and the unit's last state.
        if (!u->sent_dbus_new_signal || u->in_dbus_queue)
                bus_unit_send_change_signal(u);
        // The change signal skips a unit without an id in the same way, so such a unit leaves no
        // trace on the bus.
        if (!u->id)
                return;
        if (int r = bus_foreach_bus(u->manager, u->bus_track, unit_signals::send_removed_signal, u); r < 0)
                log_unit_debug_errno(u, r, "Failed to send unit remove signal for %s: %m", u->id);
}

namespace {

constexpr char manager_path[] = "/org/freedesktop/vexmora1";
constexpr char manager_interface[] = "org.freedesktop.vexmora1.Manager";

// Bundles the six values so that they fit through the single userdata pointer of bus_foreach_bus.
// The order of the fields is also the order of the signal's arguments, and each goes out as a
// 64-bit "t", so a field of another width would break the variadic call.
struct StartupTimes {
        usec_t firmware, loader, kernel, initrd, userspace, total;
};

int send_finished(vx_bus *bus, void *userdata) {
        const StartupTimes *t = static_cast<const StartupTimes *>(userdata);
        return vx_bus_emit_signal(bus, manager_path, manager_interface, "StartupFinished", "tttttt", t->firmware,
                                  t->loader, t->kernel, t->initrd, t->userspace, t->total);
}

// A D-Bus boolean is read from the variadic arguments as an int, hence the widening from the bool
// that userdata points to.
int send_reloading(vx_bus *bus, void *userdata) {
        int active = *static_cast<const bool *>(userdata);
        return vx_bus_emit_signal(bus, manager_path, manager_interface, "Reloading", "b", active);
}

int send_unit_files_changed(vx_bus *bus, void *) {
        return vx_bus_emit_signal(bus, manager_path, manager_interface, "UnitFilesChanged", nullptr);
}

// Has the same name as the unit's sender but lives outside unit_signals, so the unqualified name
// in the manager's code means this one.
int send_changed_signal(vx_bus *bus, void *) {
        return vx_bus_emit_properties_changed_strv(bus, manager_path, manager_interface, nullptr);
}

} // namespace

// With no extra tracker, the API bus gets this signal only if the manager itself has subscribers;
// clients tracking a single unit don't count.
void bus_manager_send_change_signal(Manager *m) {
        assert(m);
        if (int r = bus_foreach_bus(m, nullptr, send_changed_signal, nullptr); r < 0)
                log_debug_errno(r, "Failed to send manager change signal: %m");
}

void bus_manager_send_finished(Manager *m, usec_t firmware, usec_t loader, usec_t kernel, usec_t initrd,
                               usec_t userspace, usec_t total) {
        assert(m);
        // May live on the stack: bus_foreach_bus calls every sender before it returns and keeps no
        // pointer to it.
        StartupTimes t = {firmware, loader, kernel, initrd, userspace, total};
        if (int r = bus_foreach_bus(m, nullptr, send_finished, &t); r < 0)
                log_debug_errno(r, "Failed to send finished signal: %m");
}

void bus_manager_send_reloading(Manager *m, bool active) {
        assert(m);
        if (int r = bus_foreach_bus(m, nullptr, send_reloading, &active); r < 0)
                log_debug_errno(r, "Failed to send reloading signal: %m");
}

// Reacts only when a symlink was made or removed, and the loop stops at the first such change. An
// empty list, or one with other kinds of change alone, returns with neither the flag set nor a
// signal sent.
void manager_unit_files_changed(Manager *m, const InstallChange *changes, size_t n_changes) {
        assert(m);
        assert(changes || n_changes == 0);
        bool linked = false;
        for (size_t i = 0; i < n_changes && !linked; i++)
                linked = IN_SET(changes[i].type, INSTALL_CHANGE_SYMLINK, INSTALL_CHANGE_UNLINK);
        if (!linked)
                return;
        // Set before the signal and whatever its outcome, so the manager knows its cached state is
        // stale even when nobody is listening.
        m->unit_file_state_outdated = true;
        if (int r = bus_foreach_bus(m, nullptr, send_unit_files_changed, nullptr); r < 0)
                log_debug_errno(r, "Failed to send UnitFilesChanged signal, ignoring: %m");
}

namespace {

// Takes over the caller's reference and drops it whether or not the send worked, so the caller
// must not touch the reply afterwards. The connection comes from the message itself, since replies
// waiting together may belong to different ones.
void send_reload_reply(vx_bus_message *reply) {
        if (int r = vx_bus_send(vx_bus_message_get_bus(reply), reply, nullptr); r < 0)
                log_warning_errno(r, "Failed to send queued reload message, ignoring: %m");
        vx_bus_message_unref(reply);
}

// Drops the waiting Reload replies that belong to bus, or every one with a null bus.
void drop_reload_replies(Manager *m, vx_bus *bus) {
        // Taken out in order and put back unless dropped, so the set is never changed under a walk.
        for (unsigned n = ordered_set_size(m->pending_reload_earlier); n > 0; n--) {
                // Example with replies A and C on the given bus and B on another, queued A, B, C:
                // A is dropped, B goes to the back, C is dropped, and B is left. The count is
                // fixed before the loop starts, so B isn't visited a second time. Each reply that
                // stays is rotated exactly once, which keeps their order.
                auto *reply = static_cast<vx_bus_message *>(ordered_set_steal_first(m->pending_reload_earlier));
                // The put comes last in the condition on purpose: it runs only for a reply that is
                // to be kept. If it fails, the set no longer holds the reply, so the reference is
                // dropped here instead of leaking.
                if (!bus || vx_bus_message_get_bus(reply) == bus ||
                    ordered_set_put(m->pending_reload_earlier, reply) < 0)
                        vx_bus_message_unref(reply);
        }
        if (m->pending_reload_message && (!bus || vx_bus_message_get_bus(m->pending_reload_message) == bus))
                m->pending_reload_message = vx_bus_message_unref(m->pending_reload_message);
        // The main loop sends the earlier replies with the latest: the newest one left takes its place.
        if (!m->pending_reload_message)
                for (unsigned n = ordered_set_size(m->pending_reload_earlier); n > 0; n--) {
                        // With X, Y, Z waiting, X and Y are moved to the back and Z, met when n is
                        // 1, becomes the pending message; the set is left as X, Y, still oldest
                        // first. With an empty set the loop doesn't run and no message is pending.
                        auto *reply = static_cast<vx_bus_message *>(ordered_set_steal_first(m->pending_reload_earlier));
                        if (n == 1)
                                m->pending_reload_message = reply;
                        else if (ordered_set_put(m->pending_reload_earlier, reply) < 0)
                                vx_bus_message_unref(reply);
                }
}

} // namespace

// Answers the earlier callers first and the latest one last. Afterwards both members are empty, so
// a later tear-down finds no reply to drop and no caller is answered twice.
void bus_send_pending_reload_message(Manager *m) {
        assert(m);
        // Oldest first: each caller learns that the reload it asked for is done.
        while (auto *reply = static_cast<vx_bus_message *>(ordered_set_steal_first(m->pending_reload_earlier)))
                send_reload_reply(reply);
        m->pending_reload_earlier = ordered_set_free(m->pending_reload_earlier);
        if (vx_bus_message *reply = TAKE_PTR(m->pending_reload_message))
                send_reload_reply(reply);
}

// Answers a waiting freeze or thaw call once, with an error if it was cancelled and an empty reply
// otherwise. The message is released and the member cleared even if the reply couldn't be sent, so
// there is no second try. The result is 0 in every case, also when nothing was waiting.
int bus_unit_send_pending_freezer_message(Unit *u, bool cancelled) {
        assert(u);
        if (!u->pending_freezer_invocation)
                return 0;
        int r = cancelled ? vx_bus_reply_method_errorf(u->pending_freezer_invocation, BUS_ERROR_FREEZE_CANCELLED,
                                                       "Freeze operation aborted")
                          : vx_bus_reply_method_return(u->pending_freezer_invocation, nullptr);
        if (r < 0)
                log_warning_errno(r, "Failed to send queued message, ignoring: %m");
        u->pending_freezer_invocation = vx_bus_message_unref(u->pending_freezer_invocation);
        return 0;
}

// Turns the load state into a bus error, so that a caller can go on only with a loaded unit. For
// UNIT_ERROR the unit's own errno is passed on: a load_error of -EACCES is reported as that, and 0
// falls back to -EIO so that the failure never looks like success.
int bus_unit_validate_load_state(Unit *u, vx_bus_error *error) {
        assert(u);
        switch (u->load_state) {
        case UNIT_LOADED:
                return 0;
        case UNIT_NOT_FOUND:
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unit %s not found.", u->id);
        case UNIT_BAD_SETTING:
                return vx_bus_error_setf(error, BUS_ERROR_BAD_UNIT_SETTING, "Unit %s has a bad unit file setting.",
                                         u->id);
        case UNIT_ERROR:
                // The load error is kept as a negative errno; a unit in this state always has one.
                return vx_bus_error_set_errnof(error, u->load_error != 0 ? u->load_error : -EIO,
                                               "Unit %s failed to load properly, please adjust/correct and reload "
                                               "service manager: %m",
                                               u->id);
        case UNIT_MASKED:
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_MASKED, "Unit %s is masked.", u->id);
        // States not named above are refused too, under the same error as a missing unit; a new
        // load state is therefore rejected until it gets a case of its own.
        default:
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unexpected load state of unit %s", u->id);
        }
}

// For callers with no bus error to fill in: the text goes to the log and only the code is
// returned. The guard frees the error's strings on return, so the message is used before that.
int verify_run_space_and_log(const char *message) {
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = verify_run_space(message, &error);
        if (r < 0)
                log_error_errno(r, "%s", error.message);
        return r;
}

// Puts duplicates of the connections' fds into the set, so the set and the connections each close
// their own. Stops at the first failure; the duplicates added up to then stay in the set, for its
// owner to release.
int bus_fdset_add_all(Manager *m, FDSet *fds) {
        assert(m);
        assert(fds);
        auto add = [fds](vx_bus *b) {
                int fd = vx_bus_get_fd(b);
                // A connection that has no fd to give is skipped and counts as success.
                return fd < 0 ? 0 : fdset_put_dup(fds, fd);
        };
        if (m->api_bus)
                if (int r = add(m->api_bus); r < 0)
                        return r;
        // A system manager usually has one connection behind both pointers; without the comparison
        // its fd would be duplicated twice.
        if (m->system_bus && m->system_bus != m->api_bus)
                if (int r = add(m->system_bus); r < 0)
                        return r;
        for (vx_bus *b : ordered_set_items<vx_bus *>(m->private_bus_connections))
                if (int r = add(b); r < 0)
                        return r;
        return 0;
}

// Writes one item per reference, not per name: a client that subscribed twice appears on two lines
// under the same key. Reading the lines back thus restores the count, and one unsubscribe doesn't
// end both subscriptions.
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

// Passes the release of a cgroup on to user managers, which match this path, interface and member
// in bus_init_system and handle it in signal_agent_released. Returns 1 if the signal went out, 0
// if this is no system manager or it has no system bus, and a negative errno on failure.
int bus_forward_agent_released(Manager *m, const char *path) {
        assert(m);
        assert(path);

        if (!MANAGER_IS_SYSTEM(m) || !m->system_bus)
                return 0;
        int r = vx_bus_emit_signal(m->system_bus, "/org/freedesktop/vexmora1/agent", "org.freedesktop.vexmora1.Agent",
                                   "Released", "s", path);
        if (r < 0)
                return log_debug_errno(r, "Failed to propagate agent release message: %m");
        return 1;
}

// Calls send for each connection that should hear the signal. One failure doesn't stop the rest;
// the first error is what the caller gets. If the first connection gives -ENOMEM, the second
// succeeds and the third gives -ENOTCONN, the result is -ENOMEM. The set of private connections is
// being walked, so send must not add or remove any.
int bus_foreach_bus(Manager *m, vx_bus_track *extra, int (*send)(vx_bus *bus, void *userdata), void *userdata) {
        assert(m);
        assert(send);
        int ret = 0;
        for (vx_bus *b : ordered_set_items<vx_bus *>(m->private_bus_connections)) {
                // One still in its handshake gets nothing: it could not take a message yet.
                if (vx_bus_is_ready(b) <= 0)
                        continue;
                if (int r = send(b, userdata); r < 0 && ret == 0)
                        ret = r;
        }
        // A private connection needs no subscription, but on the API bus a signal is sent only if
        // the manager or the extra tracker counts at least one client. The system bus isn't served
        // for its own sake, only where it is the API bus.
        if (m->api_bus && (vx_bus_track_count(m->subscribed) > 0 || vx_bus_track_count(extra) > 0))
                if (int r = send(m->api_bus, userdata); r < 0 && ret == 0)
                        ret = r;
        return ret;
}

namespace {

// Takes the address of the pointer and leaves it null; an already null one is left alone, so
// tearing down twice does no harm. On a connection that API and system bus share, the first call
// strips everything tied to it, and the other member keeps its own reference until its own call.
void destroy_bus(Manager *m, vx_bus **bus) {
        assert(m);
        assert(bus);
        vx_bus *b = *bus;
        if (!b)
                return;
        // Slots are compared by connection, since only those on the dying one may go. The units
        // stay in watch_bus, from which bus_setup_api installs the matches again on the next
        // connection.
        for (Unit *u : hashmap_values<Unit *>(m->watch_bus)) {
                if (u->match_bus_slot && vx_bus_slot_get_bus(u->match_bus_slot) == b)
                        u->match_bus_slot = vx_bus_slot_unref(u->match_bus_slot);
                if (u->get_name_owner_slot && vx_bus_slot_get_bus(u->get_name_owner_slot) == b)
                        u->get_name_owner_slot = vx_bus_slot_unref(u->get_name_owner_slot);
        }
        if (m->subscribed && vx_bus_track_get_bus(m->subscribed) == b) {
                // Kept as names, one per reference, for the next connection to the same broker.
                char **names = nullptr;
                // On failure names stays null, so the older list is replaced by an empty one: the
                // subscribers are lost, but the tear-down goes on.
                if (int r = bus_track_to_strv(m->subscribed, &names); r < 0)
                        log_warning_errno(r, "Failed to serialize api subscribers, ignoring: %m");
                strv_free(m->subscribed_from_serialization);
                m->subscribed_from_serialization = names;
                // The broker's id moves along with the names; bus_track_coldplug compares it with
                // that of the next connection to see whether the names still mean the same
                // clients.
                m->previous_api_bus_id = m->api_bus_id;
                m->api_bus_id = VX_ID128_NULL;
                m->subscribed = vx_bus_track_unref(m->subscribed);
        }
        for (Job *j : hashmap_values<Job *>(m->jobs))
                if (j->bus_track && vx_bus_track_get_bus(j->bus_track) == b)
                        j->bus_track = vx_bus_track_unref(j->bus_track);
        // Walks all units, not just those in watch_bus, because any of them may be tracked by
        // clients or have a freeze call waiting. That call is dropped without an answer, as the
        // connection to its caller is going away.
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                if (u->bus_track && vx_bus_track_get_bus(u->bus_track) == b)
                        u->bus_track = vx_bus_track_unref(u->bus_track);
                if (u->pending_freezer_invocation && vx_bus_message_get_bus(u->pending_freezer_invocation) == b)
                        u->pending_freezer_invocation = vx_bus_message_unref(u->pending_freezer_invocation);
        }
        drop_reload_replies(m, b);
        // The system manager must not block on a client that reads nothing; nor does a user manager wait for
        // a client to finish its handshake (up to its time-out) only to find nothing to flush.
        if (MANAGER_IS_USER(m) && vx_bus_is_ready(b) > 0)
                (void) vx_bus_flush(b);
        *bus = vx_bus_close_unref(b);
}

// One handler serves all kinds of connection, told apart by comparing pointers. The checks are
// separate ifs, not alternatives: in a system manager the lost connection may be both the API and
// the system bus, and each member has to let go of its reference.
int signal_disconnected(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Manager *m = static_cast<Manager *>(userdata);
        vx_bus *bus = vx_bus_message_get_bus(message);
        assert(bus);
        if (bus == m->api_bus) {
                log_notice("Got disconnect on API bus.");
                bus_done_api(m);
        }
        if (bus == m->system_bus) {
                // The system manager's is the same connection, told of already.
                if (MANAGER_IS_USER(m))
                        log_notice("Got disconnect on system bus.");
                bus_done_system(m);
        }
        // Taken out of the set before it is destroyed, so the set never lists a closed connection.
        // Removal finds nothing for a bus that isn't private. destroy_bus then clears the local
        // pointer only.
        if (ordered_set_remove(m->private_bus_connections, bus)) {
                log_debug("Got disconnect on private connection.");
                destroy_bus(m, &bus);
        }
        return 0;
}

// Logs its own failure, so callers just return. Without this match a lost connection would stay in
// the manager's members, as signal_disconnected is what clears them.
int bus_setup_disconnected_match(Manager *m, vx_bus *bus) {
        if (int r = bus_match_disconnected_async(bus, nullptr, signal_disconnected, m); r < 0)
                return log_error_errno(r, "Failed to request match for Disconnected message: %m");
        return 0;
}

// Tells the broker that the activation it asked for failed, so that it need not wait for the name.
// A message that can't be built is logged and reported as 0; only a failed send gives a negative
// result. The error must have its name and message set, since both go into the signal.
int send_activation_failure(vx_bus *bus, const char *name, const vx_bus_error *error) {
        log_debug("D-Bus activation failed for %s: %s", name, error->message);
        vx_bus_message *raw = nullptr;
        if (int r = vx_bus_message_new_signal_to(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/vexmora1",
                                                 "org.freedesktop.vexmora1.Activator", "ActivationFailure");
            r < 0) {
                log_error_errno(r, "Failed to create bus message: %m");
                return 0;
        }
        // Owns the message from here on, so each return below releases it.
        OwnedBusMessage reply{raw};
        if (int r = vx_bus_message_append(reply.get(), "sss", name, error->name, error->message); r < 0) {
                log_error_errno(r, "Failed to create bus message: %m");
                return 0;
        }
        if (int r = vx_bus_send(bus, reply.get(), nullptr); r < 0)
                return log_error_errno(r, "Failed to respond with to bus activation request: %m");
        return 0;
}

// Starts the unit that the broker asks for by name. Success sends nothing back. Refusals and
// failures of all kinds meet at the end, where a single ActivationFailure carries the reason.
int signal_activation_request(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Manager *m = static_cast<Manager *>(userdata);
        const char *name;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0) {
                log_error_errno(r, "Failed to parse bus message: %m");
                return 0;
        }
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r;
        Unit *u = nullptr;
        // Checked before anything is loaded: with the broker's own socket or service down or on
        // its way there, a new start job would work against the shutdown.
        if (manager_unit_inactive_or_pending(m, SPECIAL_DBUS_SOCKET) ||
            manager_unit_inactive_or_pending(m, SPECIAL_DBUS_SERVICE))
                r = vx_bus_error_set(&error, BUS_ERROR_SHUTTING_DOWN, "Refusing activation, D-Bus is shutting down.");
        else if (r = manager_load_unit(m, name, nullptr, &error, &u); r >= 0) {
                // Activation counts as a manual start, so a unit that may start only as a
                // dependency is refused here as well.
                if (u->refuse_manual_start)
                        r = vx_bus_error_setf(&error, BUS_ERROR_ONLY_BY_DEPENDENCY,
                                              "Operation refused, %s may be requested by dependency only (it is "
                                              "configured to refuse manual start/stop).",
                                              u->id);
                else
                        r = manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags{}, nullptr, &error,
                                                 nullptr);
        }
        if (r >= 0)
                return 0;
        // A call may have failed with just a code. The error is then filled in from it, so that
        // the signal has a name and a text.
        if (!vx_bus_error_is_set(&error))
                vx_bus_error_set_errno(&error, r);
        int k = send_activation_failure(vx_bus_message_get_bus(message), name, &error);
        return k;
}

// The receiving end of bus_forward_agent_released, registered by user managers only. The sender is
// checked before the message is read, and signals from anyone but root are ignored without a log
// entry.
int signal_agent_released(vx_bus_message *message, void *userdata, vx_bus_error *) {
        Manager *m = static_cast<Manager *>(userdata);
        uid_t uid;
        if (int r = bus_query_sender_euid(message, &uid); r < 0)
                return r;
        // Only root's cgroup agent speaks for the kernel.
        if (uid != 0)
                return 0;
        const char *cgroup;
        if (int r = vx_bus_message_read(message, "s", &cgroup); r < 0) {
                log_error_errno(r, "Failed to parse bus message: %m");
                return 0;
        }
        (void) manager_notify_cgroup_empty(m, cgroup);
        return 0;
}

// Private connections at once: at the cap a new one takes the place of the oldest idle one, so that the
// administrator gets in while one client holds many open.
constexpr unsigned PRIVATE_CONNECTIONS_MAX = 4096;

// What is asked about each sender on API and private connections alike; bus_on_connection adds two
// more for its own.
constexpr uint64_t api_creds = VX_BUS_CREDS_PID | VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS |
                               VX_BUS_CREDS_SELINUX_CONTEXT;

// Prepares a connection to act as API bus. Failing to register the objects or to request the name
// is fatal, as clients would find nothing to call; the credentials, the matches and the malloc
// status are only logged, and the bus is used without them.
int bus_setup_api(Manager *m, vx_bus *bus) {
        if (int r = vx_bus_negotiate_creds(bus, 1, api_creds); r < 0)
                log_warning_errno(r, "Failed to enable credential passing, ignoring: %m");
        if (int r = bus_setup_api_vtables(m, bus); r < 0)
                return r;
        // Units may have begun watching names before this connection existed, or lost their slots
        // with the previous one, so each match is installed anew. A failure affects that one unit
        // alone.
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->watch_bus))
                if (int r = unit_install_bus_match(u, bus, name); r < 0)
                        log_error_errno(r, "Failed to subscribe to NameOwnerChanged signal for '%s': %m", name);
        if (int r = vx_bus_match_signal_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.vexmora1.Activator", "ActivationRequest",
                                              signal_activation_request, nullptr, m);
            r < 0)
                log_warning_errno(r, "Failed to subscribe to activation signal: %m");
        // Requested after the objects are registered, so that a client which sees the name can
        // already call them.
        if (int r = vx_bus_request_name_async(bus, nullptr, "org.freedesktop.vexmora1",
                                              VX_BUS_NAME_REPLACE_EXISTING | VX_BUS_NAME_ALLOW_REPLACEMENT, nullptr,
                                              nullptr);
            r < 0)
                return log_error_errno(r, "Failed to request name: %m");
        if (int r = bus_register_malloc_status(bus, "org.freedesktop.vexmora1"); r < 0)
                log_warning_errno(r, "Failed to register MemoryAllocation1, ignoring: %m");
        log_debug("Successfully connected to API bus.");
        return 0;
}

// Turns the kept names back into live subscriptions. The ids decide: with previous id A and a
// current id of B the names belong to another broker's clients and are ignored; with A and A they
// are restored. A null previous id says nothing against the names, so they are taken.
void bus_track_coldplug(Manager *m, vx_bus *bus) {
        if (!vx_id128_is_null(m->previous_api_bus_id) && !vx_id128_equal(m->previous_api_bus_id, m->api_bus_id))
                return;
        if (strv_isempty(m->subscribed_from_serialization))
                return;
        // Counted per reference, so that a client subscribed twice stays so.
        if (!m->subscribed && (vx_bus_track_new(bus, &m->subscribed, nullptr, nullptr) < 0 ||
                               vx_bus_track_set_recursive(m->subscribed, true) < 0)) {
                // A tracker that isn't recursive would lose the count, so a half-prepared one is
                // dropped rather than used.
                m->subscribed = vx_bus_track_unref(m->subscribed);
                return;
        }
        (void) bus_track_add_name_many(m->subscribed, m->subscribed_from_serialization);
}

// Declared early because bus_init_private hands it to the event loop, while its definition needs
// helpers that come further down.
int bus_on_connection(vx_event_source *, int fd, uint32_t, void *userdata);

} // namespace

// Does nothing if the API bus is already up. The member is set as the last step, so after a
// failure it is still null and a later call starts afresh.
int bus_init_api(Manager *m) {
        assert(m);
        if (m->api_bus)
                return 0;
        OwnedBusClose bus;
        if (MANAGER_IS_SYSTEM(m) && m->system_bus)
                bus.reset(vx_bus_ref(m->system_bus));
        else {
                // Only a newly opened connection is attached to the event loop and given the
                // disconnect match; one shared with the system bus had both done when it was
                // opened.
                int r = MANAGER_IS_USER(m) ? vx_bus_open_user_with_description(bus.put(), "bus-api-user")
                                           : vx_bus_open_system_with_description(bus.put(), "bus-api-system");
                if (r < 0)
                        return log_error_errno(r, "Failed to connect to API bus: %m");
                if (r = vx_bus_attach_event(bus.get(), m->event_loop, 0); r < 0)
                        return log_error_errno(r, "Failed to attach API bus to event loop: %m");
                if (r = bus_setup_disconnected_match(m, bus.get()); r < 0)
                        return r;
        }
        if (int r = bus_setup_api(m, bus.get()); r < 0)
                return log_error_errno(r, "Failed to set up API bus: %m");
        // Must come before bus_track_coldplug, which compares this id with the previous one. If
        // the id can't be had, the subscriptions aren't restored, because nothing shows that the
        // broker is the same.
        if (int r = bus_get_instance_id(bus.get(), &m->api_bus_id); r < 0)
                log_warning_errno(r, "Failed to query API bus instance ID, not deserializing subscriptions: %m");
        else
                bus_track_coldplug(m, bus.get());
        // Used up whether or not they were restored: names kept any longer might be applied to a
        // later, different broker.
        m->subscribed_from_serialization = strv_free(m->subscribed_from_serialization);
        m->previous_api_bus_id = VX_ID128_NULL;
        m->api_bus = bus.release();
        return 0;
}

// The counterpart of bus_init_api: whichever of the two runs first in a system manager opens the
// connection, and the other takes a reference to it. A user manager gets a connection of its own
// for each.
int bus_init_system(Manager *m) {
        assert(m);
        if (m->system_bus)
                return 0;
        OwnedBusClose bus;
        if (MANAGER_IS_SYSTEM(m) && m->api_bus)
                bus.reset(vx_bus_ref(m->api_bus));
        else {
                if (int r = vx_bus_open_system_with_description(bus.put(), "bus-system"); r < 0)
                        return log_error_errno(r, "Failed to connect to system bus: %m");
                if (int r = vx_bus_attach_event(bus.get(), m->event_loop, 0); r < 0)
                        return log_error_errno(r, "Failed to attach system bus to event loop: %m");
                if (int r = bus_setup_disconnected_match(m, bus.get()); r < 0)
                        return r;
        }
        // Just for user managers, since the system manager is the one that sends this signal.
        if (MANAGER_IS_USER(m))
                if (int r = vx_bus_match_signal_async(bus.get(), nullptr, nullptr, "/org/freedesktop/vexmora1/agent",
                                                      "org.freedesktop.vexmora1.Agent", "Released",
                                                      signal_agent_released, nullptr, m);
                    r < 0)
                        log_warning_errno(r, "Failed to request Released match on system bus: %m");
        log_debug("Successfully connected to system bus.");
        m->system_bus = bus.release();
        return 0;
}

// Opens the socket for direct connections, which work without a broker. Returns 0 without a socket
// if one is already open, or if a system manager isn't PID 1. The members are set only when all
// steps have succeeded.
int bus_init_private(Manager *m) {
        assert(m);
        if (m->private_listen_fd >= 0)
                return 0;
        OwnedStr path;
        if (MANAGER_IS_USER(m)) {
                path.reset(path_join(m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], "vexmora/private"));
                if (!path)
                        return log_oom();
        } else {
                // Only the machine's own manager answers there.
                if (getpid_cached() != 1)
                        return 0;
                path.reset(strdup("/run/vexmora/private"));
                if (!path)
                        return log_oom();
        }
        struct sockaddr_un sa;
        // Checked before the old socket file is removed, so a path that can't be used costs
        // nothing that exists.
        int salen = sockaddr_un_set_path(&sa, path.get());
        if (salen < 0)
                return log_error_errno(salen, "Failed set socket path for private bus: %m");
        (void) mkdirat_parents_label(AT_FDCWD, path.get(), 0755);
        (void) unlink(path.get());
        // The unlink just before is needed because bind fails on a path that exists, such as a
        // socket file left from an earlier run. Non-blocking, so that an accept with no client
        // left waiting returns instead of halting the event loop.
        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (fd.get() < 0)
                return log_error_errno(errno, "Failed to allocate private socket: %m");
        // Group and others get no access to the socket file. Safe only as the manager has one thread.
        mode_t old = umask(0077);
        // The errno is saved first and the umask restored on success and failure alike; otherwise
        // files created later by the manager would get the narrow mode.
        int r = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), salen) < 0 ? -errno : 0;
        umask(old);
        if (r < 0)
                return log_error_errno(r, "Failed to bind private socket: %m");
        // Asks for the longest backlog there is; the kernel cuts the value down to its own limit.
        if (listen(fd.get(), INT_MAX) < 0)
                return log_error_errno(errno, "Failed to make private socket listening: %m");
        // Watchers of the path notice the new socket.
        (void) utimensat(AT_FDCWD, path.get(), nullptr, 0);
        OwnedEventSource s;
        if (r = vx_event_add_io(m->event_loop, s.put(), fd.get(), EPOLLIN, bus_on_connection, m); r < 0)
                return log_error_errno(r, "Failed to allocate event source: %m");
        (void) vx_event_source_set_description(s.get(), "bus-connection");
        // Both are handed over together: a listening fd without its event source would make the
        // next call return early with nobody accepting.
        m->private_listen_fd = fd.release();
        m->private_listen_event_source = s.release();
        log_debug("Successfully created private D-Bus server.");
        return 0;
}

namespace {

// Makes room for a new private connection at the cap by closing the oldest idle one: false when every one
// is busy. Looked for only at the cap, so that no connection costs anything before.
bool close_oldest_idle_connection(Manager *m) {
        // New connections are added at the end of the ordered set, so the first idle one met is
        // the oldest. Busy ones are passed over, however old.
        for (vx_bus *b : ordered_set_items<vx_bus *>(m->private_bus_connections)) {
                if (!bus_is_idle(b))
                        continue;
                log_warning("Too many concurrent connections (%u), closing the oldest idle one (PID %i).",
                            ordered_set_size(m->private_bus_connections),
                            b->ucred_valid ? static_cast<int>(b->peer_ucred.pid) : 0);
                // Removed first, then destroyed, and the function returns at once: the set has
                // changed, so the walk must not go on.
                assert_se(ordered_set_remove(m->private_bus_connections, b) == b);
                destroy_bus(m, &b);
                return true;
        }
        return false;
}

// The objects every private connection serves, registered once on a connection of their own that never
// connects: a registration of the whole tree costs some 190 KB a connection.
int private_bus_objects(Manager *m, vx_bus **ret) {
        // Built when the first private connection arrives and then reused until bus_done_private.
        // The member is set only after full registration, so a failure leaves it null and the next
        // connection tries again. The caller borrows the pointer and must not release it.
        if (!m->private_bus_objects) {
                OwnedBus objects;
                if (int r = vx_bus_new(objects.put()); r < 0)
                        return r;
                (void) vx_bus_set_description(objects.get(), "private-bus-objects");
                if (int r = bus_setup_api_objects(m, objects.get()); r < 0)
                        return r;
                m->private_bus_objects = objects.release();
        }
        *ret = m->private_bus_objects;
        return 0;
}

// Accepts one client and takes it through each step in turn; 0 is returned on every path, so
// trouble with one client isn't reported to the event loop as a failure of the listener. Until the
// end the local owners hold the fd and the connection, so an early return closes them.
int bus_on_connection(vx_event_source *, int fd, uint32_t, void *userdata) {
        Manager *m = static_cast<Manager *>(userdata);
        OwnedFd nfd{accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (nfd.get() < 0) {
                int e = errno;
                // Cases where the client has gone or there is nothing to accept after all; they
                // are expected and not worth a warning.
                if (e == EAGAIN || e == EINTR || e == EOPNOTSUPP || ERRNO_IS_DISCONNECT(e))
                        return 0;
                log_warning_errno(e, "Failed to accept private connection, ignoring: %m");
                return 0;
        }
        // With 4096 connections open, closing one leaves 4095 and the newcomer makes it 4096
        // again. If all are busy, the return closes the new fd and the client sees its connection
        // end.
        if (ordered_set_size(m->private_bus_connections) >= PRIVATE_CONNECTIONS_MAX &&
            !close_oldest_idle_connection(m)) {
                log_warning("Too many concurrent connections, refusing");
                return 0;
        }
        OwnedBusClose bus;
        if (int r = vx_bus_new(bus.put()); r < 0) {
                log_warning_errno(r, "Failed to allocate new private connection bus: %m");
                return 0;
        }
        (void) vx_bus_set_description(bus.get(), "private-bus-connection");
        // The same fd serves for reading and writing. Ownership passes only on success: released
        // before the call, the fd would leak on failure; not released after it, it would be closed
        // twice.
        if (int r = vx_bus_set_fd(bus.get(), nfd.get(), nfd.get()); r < 0) {
                log_warning_errno(r, "Failed to set fd on new connection bus: %m");
                return 0;
        }
        (void) nfd.release(); // the connection owns it now
        // Comes before the server side is started and any object is attached, so a refused client
        // never gets to make a call.
        if (int r = bus_check_peercred(bus.get()); r < 0) {
                log_warning_errno(r, "Incoming private connection from unprivileged client, refusing: %m");
                return 0;
        }
        // Each connection acts as a small server of its own and gets a fresh random id. The second
        // call in the condition runs only if the first one succeeded.
        vx_id128_t id;
        if (int r = vx_id128_randomize(&id); r < 0 || (r = vx_bus_set_server(bus.get(), 1, id)) < 0) {
                log_warning_errno(r, "Failed to enable server support for new connection bus: %m");
                return 0;
        }
        if (int r = vx_bus_negotiate_creds(bus.get(), 1, api_creds | VX_BUS_CREDS_COMM | VX_BUS_CREDS_DESCRIPTION);
            r < 0) {
                log_warning_errno(r, "Failed to enable credentials for new connection: %m");
                return 0;
        }
        // No broker fills in the sender on a direct connection, so it is set here, to the name
        // clients know from the API bus.
        if (int r = vx_bus_set_sender(bus.get(), "org.freedesktop.vexmora1"); r < 0) {
                log_warning_errno(r, "Failed to set direct connection sender: %m");
                return 0;
        }
        if (int r = vx_bus_start(bus.get()); r < 0) {
                log_warning_errno(r, "Failed to start new connection bus: %m");
                return 0;
        }
        if (int r = vx_bus_attach_event(bus.get(), m->event_loop, 0); r < 0) {
                log_warning_errno(r, "Failed to attach new connection bus to event loop: %m");
                return 0;
        }
        if (bus_setup_disconnected_match(m, bus.get()) < 0)
                return 0;
        // The filter is set up for each connection, while the object tree is shared from
        // private_bus_objects. The chain stops at the first failure and leaves its code in r for
        // the log.
        vx_bus *objects;
        if (int r = bus_setup_api_filter(m, bus.get());
            r < 0 || (r = private_bus_objects(m, &objects)) < 0 || (r = bus_share_objects(bus.get(), objects)) < 0) {
                log_warning_errno(r, "Failed to set up API vtables on new connection bus: %m");
                return 0;
        }
        if (int r = bus_register_malloc_status(bus.get(), "org.freedesktop.vexmora1"); r < 0)
                log_warning_errno(r, "Failed to register MemoryAllocation1, ignoring: %m");
        // Joins the set last, so bus_foreach_bus and the count against the cap see only
        // connections that are fully set up. The set is created on first use. The local owner lets
        // go only after the put has succeeded; on failure it closes the connection.
        if (int r = ordered_set_ensure_put(&m->private_bus_connections, nullptr, bus.get()); r < 0) {
                if (r == -ENOMEM)
                        log_oom();
                else
                        log_warning_errno(r, "Failed to add new connection bus to set: %m");
                return 0;
        }
        (void) bus.release();
        log_debug("Accepted new private connection.");
        return 0;
}

} // namespace

// Keeps the subscribers' names for the next bus_init_api. In a system manager the system bus
// member still holds its reference to the connection afterwards.
void bus_done_api(Manager *m) {
        assert(m);
        destroy_bus(m, &m->api_bus);
}

void bus_done_system(Manager *m) {
        assert(m);
        destroy_bus(m, &m->system_bus);
}

// Each connection leaves the set before it is destroyed. The shared objects go after the
// connections that use them, and the event source goes before the fd it watches.
void bus_done_private(Manager *m) {
        assert(m);
        while (auto *b = static_cast<vx_bus *>(ordered_set_steal_first(m->private_bus_connections)))
                destroy_bus(m, &b);
        m->private_bus_connections = ordered_set_free(m->private_bus_connections);
        m->private_bus_objects = vx_bus_unref(m->private_bus_objects);
        m->private_listen_event_source = vx_event_source_disable_unref(m->private_listen_event_source);
        m->private_listen_fd = safe_close(m->private_listen_fd);
}

void bus_done(Manager *m) {
        assert(m);
        bus_done_api(m);
        bus_done_system(m);
        bus_done_private(m);
        // The tracker is created on the API bus, so bus_done_api has already turned it into names
        // and released it.
        assert(!m->subscribed);
        // A reply on a connection the manager does not hold has nowhere to go now.
        drop_reload_replies(m, nullptr);
        m->pending_reload_earlier = ordered_set_free(m->pending_reload_earlier);
        m->polkit_registry = hashmap_free(m->polkit_registry);
}
