// The connection object: creation, reference counting, fork detection, closing, settings,
// queries, the thread's default connections and the first steps of its state machine.
#include "vx-bus-private.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "bus-socket.h"
#include "cgroup-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "log.h"
#include "memory-util.h"
#include "process-util.h"
#include "random-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"

// These pointers hold no reference of their own. Whoever received the connection from bus_default
// owns it, and bus_free clears the variable through default_slot, so a stale pointer is not left
// behind. Being thread-local, the same call in two threads opens two connections.
static thread_local vx_bus *default_system_bus = nullptr;
static thread_local vx_bus *default_user_bus = nullptr;
static thread_local vx_bus *default_starter_bus = nullptr;

// Filled once per process by origin_id_initialize and inherited across fork, so after a fork only
// the PID half of the origin id differs.
static uint64_t origin_random;
static pthread_once_t origin_once = PTHREAD_ONCE_INIT;

// Indexed by BusState, so a new state needs an entry here before bus_set_state can log it by name.
static const char *const bus_state_table[_BUS_STATE_MAX] = {
        [BUS_UNSET] = "UNSET",     [BUS_WATCH_BIND] = "WATCH_BIND",
        [BUS_OPENING] = "OPENING", [BUS_AUTHENTICATING] = "AUTHENTICATING",
        [BUS_HELLO] = "HELLO",     [BUS_RUNNING] = "RUNNING",
        [BUS_CLOSING] = "CLOSING", [BUS_CLOSED] = "CLOSED",
};

const char *bus_state_to_string(BusState s) {
        return string_table_name(bus_state_table, s);
}

// Indexed by the scope field of a connection: 0 is "system", 1 is "user". A negative scope means
// none was set and must be ruled out before the lookup.
static const char *const scope_table[] = {"system", "user"};

static void origin_id_initialize(void) {
        random_bytes(&origin_random, sizeof(origin_random));
}

// Since XOR with a fixed value maps different PIDs to different results, a child never matches its
// parent's id. With a random part of 0xF0, PID 0x12 gives 0xE2 and PID 0x13 gives 0xE3.
static uint64_t origin_id_query(void) {
        assert_se(pthread_once(&origin_once, origin_id_initialize) == 0);
        return static_cast<uint64_t>(getpid_cached()) ^ origin_random;
}

// True in a forked child that still holds its parent's connection. Parent and child share the same
// socket there, so the public calls that test this refuse to work or quietly do nothing.
bool bus_origin_changed(vx_bus *bus) {
        return bus->origin_id != origin_id_query();
}

int vx_bus_new(vx_bus **ret) {
        assert_return(ret, -EINVAL);

        // Zeroed memory is the starting value for whatever is not assigned below: null pointers,
        // empty queues and cleared flags.
        auto b = static_cast<vx_bus *>(calloc(1, sizeof(vx_bus)));
        if (!b)
                return -ENOMEM;
        // The write queue starts with room for one message, allocated up front. If that fails, b
        // holds nothing else yet, so a plain free is enough and bus_free is not needed.
        b->wqueue = static_cast<vx_bus_message **>(calloc(1, sizeof(vx_bus_message *)));
        if (!b->wqueue) {
                free(b);
                return -ENOMEM;
        }
        b->n_ref = 1;
        b->state = BUS_UNSET;
        b->match_callbacks.type = BUS_MATCH_ROOT;
        // Zero is a valid descriptor, so the zeroed memory would not do here: the close functions
        // and the checks for >= 0 rely on a negative value for "none".
        b->input_fd = b->output_fd = b->inotify_fd = b->peer_pidfd = -EBADF;
        b->protocol_version = 1;
        b->accept_fds = true;
        b->close_on_exit = true;
        // Negative marks "no scope", because 0 already stands for "system".
        b->scope = -EINVAL;
        b->connect_uid = static_cast<uid_t>(-1);
        b->connect_gid = static_cast<gid_t>(-1);
        b->peer_ucred = {.pid = 0, .uid = static_cast<uid_t>(-1), .gid = static_cast<gid_t>(-1)};
        b->n_groups = SIZE_MAX;
        b->creds_mask = BUS_CREDS_MASK_ALWAYS;
        // Binds the connection to the creating process. bus_origin_changed compares against this
        // value from now on.
        b->origin_id = origin_id_query();
        assert_se(pthread_mutex_init(&b->memfd_cache_mutex, nullptr) == 0);
        *ret = b;
        return 0;
}

// The checks go from the most to the least specific. A type variable with an unknown value is
// ignored, so "foo" together with a starter address gives BUS_KIND_STARTER. With neither variable
// usable, a process whose control group belongs to a user gets the user bus and any other the
// system bus.
BusKind bus_pick_default_kind(void) {
        const char *e = secure_getenv("DBUS_STARTER_BUS_TYPE");
        if (e && streq(e, "system"))
                return BUS_KIND_SYSTEM;
        if (e && (streq(e, "user") || streq(e, "session")))
                return BUS_KIND_USER;
        if (secure_getenv("DBUS_STARTER_ADDRESS"))
                return BUS_KIND_STARTER;
        return cg_pid_get_owner_uid(0, nullptr) >= 0 ? BUS_KIND_USER : BUS_KIND_SYSTEM;
}

// The thread's default-bus variable that VX_BUS_DEFAULT stands for, with the function that opens it.
static vx_bus **bus_choose_default(int (**bus_open)(vx_bus **)) {
        int (*open)(vx_bus **);
        vx_bus **v;
        switch (bus_pick_default_kind()) {
        case BUS_KIND_SYSTEM:
                open = vx_bus_open_system, v = &default_system_bus;
                break;
        case BUS_KIND_USER:
                open = vx_bus_open_user, v = &default_user_bus;
                break;
        default:
                open = vx_bus_open, v = &default_starter_bus;
                break;
        }
        // bus_resolve passes null, since it only looks the variable up and never opens a
        // connection.
        if (bus_open)
                *bus_open = open;
        return v;
}

// Turns the VX_BUS_DEFAULT placeholders into this thread's connection; they are only compared,
// never dereferenced. The result is null when the thread has not opened that default yet, so
// callers must check it. No reference is taken.
vx_bus *bus_resolve(vx_bus *bus) {
        if (bus == VX_BUS_DEFAULT)
                return *bus_choose_default(nullptr);
        if (bus == VX_BUS_DEFAULT_USER)
                return default_user_bus;
        if (bus == VX_BUS_DEFAULT_SYSTEM)
                return default_system_bus;
        return bus;
}

// With a null ret this only reports whether the default exists, as 1 or 0, and opens nothing.
// Otherwise 1 means newly opened and 0 means an existing one was shared: the first call returns 1
// with one reference, a second call returns 0 and raises the count to 2.
static int bus_default(int (*bus_open)(vx_bus **), vx_bus **default_bus, vx_bus **ret) {
        if (!ret)
                return !!*default_bus;
        if (*default_bus) {
                *ret = vx_bus_ref(*default_bus);
                return 0;
        }

        vx_bus *b = nullptr;
        if (int r = bus_open(&b); r < 0)
                return r;
        // Only set after a successful open, so a failed attempt leaves the variable null and the
        // next call tries again. Through this back pointer bus_free resets the variable.
        b->default_slot = default_bus;
        // A default connection belongs to the thread that opened it; vx_bus_get_tid reports this
        // id in preference to that of the event loop.
        b->tid = gettid();
        *default_bus = b;
        *ret = b;
        return 1;
}

int vx_bus_default(vx_bus **ret) {
        int (*bus_open)(vx_bus **) = nullptr;
        vx_bus **v = bus_choose_default(&bus_open);
        return bus_default(bus_open, v, ret);
}

int vx_bus_default_system(vx_bus **ret) {
        return bus_default(vx_bus_open_system, &default_system_bus, ret);
}

int vx_bus_default_user(vx_bus **ret) {
        return bus_default(vx_bus_open_user, &default_user_bus, ret);
}

// Returns null for a null argument and, without touching the count, in a forked child. A caller
// that may run after a fork cannot assume it gets its argument back.
vx_bus *vx_bus_ref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        assert_se(bus->n_ref > 0);
        bus->n_ref++;
        return bus;
}

// The result is null in every case, so a caller can drop and clear its pointer in one assignment.
// In a forked child the count stays as it is and nothing is freed.
vx_bus *vx_bus_unref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        assert_se(bus->n_ref > 0);
        if (--bus->n_ref == 0)
                bus_free(bus);
        return nullptr;
}

// The event sources go before the descriptors they watch, so that the loop is not left polling a
// closed or reused number. May be called again: the fields are reset to a negative value at the
// end.
void bus_close_io_fds(vx_bus *bus) {
        bus->input_io_event_source = vx_event_source_disable_unref(bus->input_io_event_source);
        bus->output_io_event_source = vx_event_source_disable_unref(bus->output_io_event_source);
        // Both directions often share one descriptor, which must be closed once only. With 5 and 5
        // just the input is closed below; with 5 and 6 both are.
        if (bus->output_fd != bus->input_fd)
                safe_close(bus->output_fd);
        safe_close(bus->input_fd);
        bus->input_fd = bus->output_fd = -EBADF;
}

void bus_close_inotify_fd(vx_bus *bus) {
        bus->inotify_event_source = vx_event_source_disable_unref(bus->inotify_event_source);
        bus->inotify_fd = safe_close(bus->inotify_fd);
        free(bus->inotify_wds);
        bus->inotify_wds = nullptr;
        bus->n_inotify_wds = 0;
}

// Releases the references held by both queues and then the arrays themselves. bus_free calls it
// again after vx_bus_close, which works because the pointers are nulled and the read queue size
// has reached 0.
void bus_reset_queues(vx_bus *bus) {
        while (bus->rqueue_size > 0)
                bus_message_unref_queued(bus->rqueue[--bus->rqueue_size], bus);
        free(bus->rqueue);
        bus->rqueue = nullptr;
        bus_drop_wqueue(bus);
        free(bus->wqueue);
        bus->wqueue = nullptr;
}

static void bus_kill_exec(vx_bus *bus) {
        if (bus->busexec_pid > 0) {
                pid_t pid = bus->busexec_pid;
                // Cleared before the wait, so that later calls do nothing. One teardown can come
                // here three times, through vx_bus_flush_close_unref, vx_bus_close and bus_free,
                // and a reaped PID may already belong to another process.
                bus->busexec_pid = 0;
                (void) sigterm_wait(pid);
        }
}

// Drops the transport and the queued messages but no reference: the object stays valid for its
// holders until the last unref. Messages still waiting to be written are lost, so use
// vx_bus_flush_close_unref where they matter. Closing twice is harmless because of the state
// check.
void vx_bus_close(vx_bus *bus) {
        if (!bus || bus->state == BUS_CLOSED || bus_origin_changed(bus))
                return;

        bus_kill_exec(bus);
        // The state changes before the resources go, so code reached during the rest of the
        // teardown already sees a closed connection, and a nested vx_bus_close returns at once.
        bus_set_state(bus, BUS_CLOSED);
        (void) vx_bus_detach_event(bus);
        bus_reset_queues(bus);
        bus_close_io_fds(bus);
        bus_close_inotify_fd(bus);
        bus->peer_pidfd = safe_close(bus->peer_pidfd);
}

vx_bus *vx_bus_close_unref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        vx_bus_close(bus);
        return vx_bus_unref(bus);
}

// The order is fixed: flushing needs an open connection, and vx_bus_close throws away whatever is
// still queued. A failed flush is ignored and the connection is closed all the same.
vx_bus *vx_bus_flush_close_unref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        // A transport program that is gone cannot take the queued messages any more.
        bus_kill_exec(bus);
        (void) vx_bus_flush(bus);
        return vx_bus_close_unref(bus);
}

void vx_bus_default_flush_close(void) {
        // vx_bus_flush_close_unref uses up one reference, so each connection gets an extra one
        // first. The owner's own reference stays valid, and the variable keeps pointing to the
        // closed connection until that one is dropped.
        for (vx_bus *b : {default_starter_bus, default_user_bus, default_system_bus})
                if (b)
                        vx_bus_flush_close_unref(vx_bus_ref(b));
}

// After the usual checks the answer is -EOPNOTSUPP whatever the state of the connection; nothing
// is closed.
int vx_bus_try_close(vx_bus *bus) {
        BUS_CHECK(bus);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        return -EOPNOTSUPP;
}

void bus_flush_memfd(vx_bus *bus) {
        for (unsigned i = 0; i < bus->n_memfd_cache; i++)
                close_and_munmap(bus->memfd_cache[i].fd, bus->memfd_cache[i].address, bus->memfd_cache[i].mapped);
        bus->n_memfd_cache = 0;
}

// Runs when vx_bus_unref takes the count to zero. It also has to cope with a connection that was
// closed before, so the steps shared with vx_bus_close leave fields that can be released a second
// time.
void bus_free(vx_bus *bus) {
        // Assigned directly and not through bus_set_state, which would log and call
        // bus_events_changed for an object that is going away.
        bus->state = BUS_CLOSED;
        (void) vx_bus_detach_event(bus);

        // Only floating slots are left: a held one keeps its connection alive.
        while (vx_bus_slot *s = bus->slots) {
                assert_se(s->floating);
                bus_slot_disconnect(s, true);
        }
        if (bus->default_slot)
                *bus->default_slot = nullptr;

        bus_close_io_fds(bus);
        bus_close_inotify_fd(bus);
        safe_close(bus->peer_pidfd);
        bus_kill_exec(bus);

        free(bus->label);
        free(bus->peer_groups);
        free(bus->read_buffer);
        free(bus->unique_name);
        for (auto &e : bus->peer_uids)
                free(e.name);
        for (auto &e : bus->idle_track_matches) // their floating slots went with the others above
                free(e.name);
        free(bus->auth_output_buffer);
        free(bus->address);
        free(bus->machine);
        free(bus->description);
        free(bus->patch_sender);
        free(bus->exec_path);
        strv_free(bus->exec_argv);
        close_many_and_free(bus->pending_fds, bus->n_pending_fds);
        bus_reset_queues(bus);
        ordered_hashmap_free(bus->reply_callbacks);
        prioq_free(bus->reply_callbacks_prioq);
        bus_match_free(&bus->match_callbacks);
        // The rules that named these went with their slots.
        assert_se(hashmap_isempty(bus->name_owners));
        hashmap_free(bus->name_owners);
        assert_se(hashmap_isempty(bus->nodes));
        hashmap_free(bus->nodes);
        // The reference this connection holds on another one. If it is the last, bus_free runs for
        // that connection too, nested in this call.
        vx_bus_unref(bus->objects_owner);
        hashmap_free(bus->vtable_methods);
        hashmap_free(bus->vtable_properties);

        bus_flush_memfd(bus);
        assert_se(pthread_mutex_destroy(&bus->memfd_cache_mutex) == 0);
        free(bus);
}

// Settings.

#define BUS_SETTING_CHECK(bus)                                                                                         \
        BUS_CHECK(bus);                                                                                                \
        assert_return(bus->state == BUS_UNSET, -EPERM)

// Used wherever a call must fail with -ECHILD in a forked child. vx_bus_ref, vx_bus_unref and the
// close functions test bus_origin_changed themselves, because they must return quietly instead.
#define BUS_FORK_CHECK(bus) assert_return(!bus_origin_changed(bus), -ECHILD)

int vx_bus_set_address(vx_bus *bus, const char *address) {
        BUS_SETTING_CHECK(bus);
        assert_return(address, -EINVAL);
        BUS_FORK_CHECK(bus);
        return free_and_strdup(&bus->address, address);
}

// The descriptors are stored as they are, without duplicating them, and bus_close_io_fds closes
// them later. On success they therefore belong to the connection; after an error they are still
// the caller's. Both arguments may be the same number.
int vx_bus_set_fd(vx_bus *bus, int input_fd, int output_fd) {
        BUS_SETTING_CHECK(bus);
        assert_return(input_fd >= 0, -EBADF);
        assert_return(output_fd >= 0, -EBADF);
        BUS_FORK_CHECK(bus);
        bus->input_fd = input_fd;
        bus->output_fd = output_fd;
        return 0;
}

int vx_bus_set_exec(vx_bus *bus, const char *path, char *const *argv) {
        BUS_SETTING_CHECK(bus);
        assert_return(path, -EINVAL);
        assert_return(!strv_isempty(argv), -EINVAL);
        BUS_FORK_CHECK(bus);

        // Both copies are made before either field is touched, so running out of memory leaves the
        // earlier path and arguments in place as a matching pair.
        OwnedStrv a{strv_copy(argv)};
        if (!a)
                return -ENOMEM;
        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;
        free(bus->exec_path);
        bus->exec_path = TAKE_PTR(p);
        strv_free(bus->exec_argv);
        bus->exec_argv = TAKE_PTR(a);
        return 0;
}

int vx_bus_set_bus_client(vx_bus *bus, int b) {
        BUS_SETTING_CHECK(bus);
        // A bus client and a patched sender exclude each other. vx_bus_set_sender tests the
        // opposite direction, so whichever is set first wins.
        assert_return(!bus->patch_sender, -EPERM);
        BUS_FORK_CHECK(bus);
        bus->bus_client = !!b;
        return 0;
}

// Setters for flags that must be settled before vx_bus_start; after that they return -EPERM. Any
// nonzero argument is stored as 1.
#define DEFINE_UNSET_FLAG_SETTER(name, field)                                                                          \
        int name(vx_bus *bus, int b) {                                                                                 \
                BUS_SETTING_CHECK(bus);                                                                                \
                BUS_FORK_CHECK(bus);                                                                                   \
                bus->field = !!b;                                                                                      \
                return 0;                                                                                              \
        }

DEFINE_UNSET_FLAG_SETTER(vx_bus_set_monitor, monitor)
DEFINE_UNSET_FLAG_SETTER(vx_bus_negotiate_fds, accept_fds)
DEFINE_UNSET_FLAG_SETTER(vx_bus_set_anonymous, anonymous)
DEFINE_UNSET_FLAG_SETTER(vx_bus_set_trusted, trusted)
DEFINE_UNSET_FLAG_SETTER(vx_bus_set_watch_bind, watch_bind)
DEFINE_UNSET_FLAG_SETTER(vx_bus_set_connected_signal, connected_signal)

int vx_bus_negotiate_timestamp(vx_bus *bus, int b) {
        BUS_CHECK(bus);
        // Unlike the settings above, this may still change on a running connection and is refused
        // only once it is closing or closed.
        assert_return(!IN_SET(bus->state, BUS_CLOSING, BUS_CLOSED), -EPERM);
        BUS_FORK_CHECK(bus);
        bus->attach_timestamps = !!b;
        return 0;
}

// Adds the bits of mask to the current set, or removes them, and leaves the other bits alone.
// Starting from ALWAYS plus bits 0x3, a call with b set to 0 and mask 0x1 leaves ALWAYS plus 0x2.
int vx_bus_negotiate_creds(vx_bus *bus, int b, uint64_t mask) {
        BUS_CHECK(bus);
        assert_return(mask <= BUS_CREDS_MASK_ALL, -EINVAL);
        assert_return(!IN_SET(bus->state, BUS_CLOSING, BUS_CLOSED), -EPERM);
        BUS_FORK_CHECK(bus);
        if (b)
                bus->creds_mask |= mask;
        else
                bus->creds_mask &= ~mask;
        // Puts back the bits that may never be missing, in case the caller's mask just removed
        // them.
        bus->creds_mask |= BUS_CREDS_MASK_ALWAYS;
        return 0;
}

int vx_bus_set_server(vx_bus *bus, int b, vx_id128_t server_id) {
        BUS_CHECK(bus);
        // A server id makes sense only in server mode, so switching the mode off requires a null
        // id.
        assert_return(b || vx_id128_is_null(server_id), -EINVAL);
        assert_return(bus->state == BUS_UNSET, -EPERM);
        BUS_FORK_CHECK(bus);
        bus->server_side = !!b;
        bus->server_id = server_id;
        return 0;
}

int vx_bus_set_description(vx_bus *bus, const char *description) {
        BUS_SETTING_CHECK(bus);
        BUS_FORK_CHECK(bus);
        return free_and_strdup(&bus->description, description);
}

int vx_bus_set_sender(vx_bus *bus, const char *sender) {
        BUS_CHECK(bus);
        assert_return(!bus->bus_client, -EPERM);
        assert_return(!sender || service_name_is_valid(sender), -EINVAL);
        return free_and_strdup(&bus->patch_sender, sender);
}

int vx_bus_set_allow_interactive_authorization(vx_bus *bus, int b) {
        BUS_CHECK(bus);
        BUS_FORK_CHECK(bus);
        bus->allow_interactive_authorization = !!b;
        return 0;
}

// Asks the given event loop to stop with code 1, or else the one the connection is attached to.
// Without any loop the whole process exits here and the call does not return.
void bus_exit_now(vx_bus *bus, vx_event *event) {
        // Marked first, so that vx_bus_set_exit_on_disconnect does not ask for the exit a second
        // time.
        bus->exit_done = true;
        log_debug("Bus connection disconnected, exiting.");
        if (!event)
                event = bus->event;
        if (event) {
                (void) vx_event_exit(event, 1);
                return;
        }
        exit(EXIT_FAILURE);
}

int vx_bus_set_exit_on_disconnect(vx_bus *bus, int b) {
        BUS_CHECK(bus);
        bus->exit_on_disconnect = !!b;
        // When an exit is already pending, switching the option on acts on it immediately. With no
        // event loop attached this setter then ends the process.
        if (bus->exit_on_disconnect && bus->exit_pending && !bus->exit_done)
                bus_exit_now(bus, nullptr);
        return 0;
}

int vx_bus_set_close_on_exit(vx_bus *bus, int b) {
        BUS_CHECK(bus);
        bus->close_on_exit = !!b;
        return 0;
}

// Storing 0 means "not set": the next vx_bus_get_method_call_timeout works out the default again.
int vx_bus_set_method_call_timeout(vx_bus *bus, uint64_t usec) {
        BUS_CHECK(bus);
        bus->method_call_timeout = usec;
        return 0;
}

// Queries.

int vx_bus_get_address(vx_bus *bus, const char **ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);
        BUS_FORK_CHECK(bus);
        if (!bus->address)
                return -ENODATA;
        *ret = bus->address;
        return 0;
}

int vx_bus_get_creds_mask(vx_bus *bus, uint64_t *ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);
        BUS_FORK_CHECK(bus);
        *ret = bus->creds_mask;
        return 0;
}

// Falls back to the scope name when no description was set, so a scope of 1 gives "user". Fails
// with -ENXIO if there is neither. The string is not a copy and must not be freed by the caller.
int vx_bus_get_description(vx_bus *bus, const char **ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);
        const char *d = bus->description;
        if (!d && bus->scope >= 0)
                d = string_table_name(scope_table, bus->scope);
        if (!d)
                return -ENXIO;
        *ret = d;
        return 0;
}

int vx_bus_get_scope(vx_bus *bus, const char **ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);
        BUS_FORK_CHECK(bus);
        if (bus->scope < 0)
                return -ENODATA;
        *ret = string_table_name(scope_table, bus->scope);
        return 0;
}

// The thread recorded by bus_default comes first, then that of the attached event loop. A
// connection with neither is tied to no thread and gives -ENXIO.
int vx_bus_get_tid(vx_bus *bus, pid_t *ret) {
        assert_return(bus, -EINVAL);
        assert_return(ret, -EINVAL);
        BUS_FORK_CHECK(bus);
        if (bus->tid > 0) {
                *ret = bus->tid;
                return 0;
        }
        if (bus->event)
                return vx_event_get_tid(bus->event, ret);
        return -ENXIO;
}

int vx_bus_get_sender(vx_bus *bus, const char **ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);
        if (!bus->patch_sender)
                return -ENODATA;
        *ret = bus->patch_sender;
        return 0;
}

int vx_bus_get_method_call_timeout(vx_bus *bus, uint64_t *ret) {
        BUS_CHECK(bus);
        assert_return(ret, -EINVAL);

        // Zero means not decided yet. The environment is consulted on first use and the result is
        // stored, so later changes to the variable have no effect. An absent, unparsable or zero
        // value selects the built-in default, which keeps a zero from being stored as the answer.
        if (bus->method_call_timeout == 0) {
                usec_t t = 0;
                const char *e = secure_getenv("VEXMORA_BUS_TIMEOUT");
                if (!e || parse_sec(e, &t) < 0 || t == 0)
                        t = BUS_DEFAULT_TIMEOUT_USEC;
                bus->method_call_timeout = t;
        }
        *ret = bus->method_call_timeout;
        return 0;
}

int vx_bus_get_n_queued_read(vx_bus *bus, uint64_t *ret) {
        BUS_CHECK(bus);
        BUS_FORK_CHECK(bus);
        assert_return(ret, -EINVAL);
        *ret = bus->rqueue_size;
        return 0;
}

int vx_bus_get_n_queued_write(vx_bus *bus, uint64_t *ret) {
        BUS_CHECK(bus);
        BUS_FORK_CHECK(bus);
        assert_return(ret, -EINVAL);
        *ret = bus->wqueue_size;
        return 0;
}

vx_event *vx_bus_get_event(vx_bus *bus) {
        assert_return(bus, nullptr);
        assert_return(bus = bus_resolve(bus), nullptr);
        return bus->event;
}

#define DEFINE_CURRENT_GETTER(type, name, field)                                                                       \
        type name(vx_bus *bus) {                                                                                       \
                assert_return(bus, nullptr);                                                                           \
                assert_return(bus = bus_resolve(bus), nullptr);                                                        \
                return bus->field;                                                                                     \
        }

DEFINE_CURRENT_GETTER(vx_bus_message *, vx_bus_get_current_message, current_message)
DEFINE_CURRENT_GETTER(vx_bus_slot *, vx_bus_get_current_slot, current_slot)
DEFINE_CURRENT_GETTER(vx_bus_message_handler_t, vx_bus_get_current_handler, current_handler)
DEFINE_CURRENT_GETTER(void *, vx_bus_get_current_userdata, current_userdata)

int vx_bus_is_open(vx_bus *bus) {
        // Null is an ordinary "no" here, not an error. A default placeholder for which this thread
        // has no connection gives -ENOPKG instead, so test the result for > 0 and not just for
        // nonzero.
        if (!bus)
                return 0;
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        BUS_FORK_CHECK(bus);
        return bus_state_is_open(bus->state);
}

int vx_bus_is_ready(vx_bus *bus) {
        if (!bus)
                return 0;
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        BUS_FORK_CHECK(bus);
        return bus->state == BUS_RUNNING;
}

// fork_check is false for the two options whose setters do not test for a fork either; the others
// fail with -ECHILD in a child.
#define DEFINE_FLAG_GETTER(name, field, fork_check)                                                                    \
        int name(vx_bus *bus) {                                                                                        \
                BUS_CHECK(bus);                                                                                        \
                if (fork_check)                                                                                        \
                        BUS_FORK_CHECK(bus);                                                                           \
                return bus->field;                                                                                     \
        }

DEFINE_FLAG_GETTER(vx_bus_is_bus_client, bus_client, true)
DEFINE_FLAG_GETTER(vx_bus_is_server, server_side, true)
DEFINE_FLAG_GETTER(vx_bus_is_anonymous, anonymous, true)
DEFINE_FLAG_GETTER(vx_bus_is_trusted, trusted, true)
DEFINE_FLAG_GETTER(vx_bus_is_monitor, monitor, true)
DEFINE_FLAG_GETTER(vx_bus_get_exit_on_disconnect, exit_on_disconnect, false)
DEFINE_FLAG_GETTER(vx_bus_get_close_on_exit, close_on_exit, false)
DEFINE_FLAG_GETTER(vx_bus_get_watch_bind, watch_bind, true)
DEFINE_FLAG_GETTER(vx_bus_get_connected_signal, connected_signal, true)
DEFINE_FLAG_GETTER(vx_bus_get_allow_interactive_authorization, allow_interactive_authorization, true)

int vx_bus_get_fd(vx_bus *bus) {
        BUS_CHECK(bus);
        // One number cannot stand for two descriptors, so separate ones are refused. A connection
        // without any passes this test, since both fields then hold the same negative value, and
        // ends at -ENOTCONN below.
        assert_return(bus->input_fd == bus->output_fd, -EPERM);
        BUS_FORK_CHECK(bus);
        if (bus->state == BUS_CLOSED)
                return -ENOTCONN;
        // While an inotify descriptor is open, that is the one to poll. The answer can therefore
        // change as the connection comes up, and callers should not keep it for good.
        if (bus->inotify_fd >= 0)
                return bus->inotify_fd;
        if (bus->input_fd >= 0)
                return bus->input_fd;
        return -ENOTCONN;
}

// A size of 0 means that nothing is mapped. Otherwise the length is rounded up to whole pages:
// with 4096-byte pages, 5000 bytes are unmapped as 8192.
void close_and_munmap(int fd, void *address, size_t size) {
        if (size > 0)
                assert_se(munmap(address, ALIGN_TO(size, page_size())) >= 0);
        safe_close(fd);
}

// The state machine: what the transport calls as the connection comes up.

void bus_set_state(vx_bus *bus, BusState state) {
        assert_se(state >= 0 && state < _BUS_STATE_MAX);
        // Setting the current state again is not a change: it neither logs nor calls
        // bus_events_changed.
        if (state == bus->state)
                return;
        log_debug("Bus %s: changing state %s %s %s", bus->description ?: "n/a", bus_state_to_string(bus->state),
                  special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), bus_state_to_string(state));
        // Stored before the notification, so that bus_events_changed sees the new state.
        bus->state = state;
        bus_events_changed(bus);
}

void bus_log_closing(vx_bus *bus, const char *format, ...) {
        // Large enough for the longest text: 8 characters before the number, up to 11 for a 32-bit
        // PID with sign, and the terminator make 20.
        char peer[32] = "";
        if (bus->ucred_valid)
                (void) snprintf(peer, sizeof peer, " of PID %i", static_cast<int>(bus->peer_ucred.pid));
        OwnedStr why;
        va_list ap;
        va_start(ap, format);
        int r = vasprintf(why.put(), format, ap);
        va_end(ap);
        log_warning("Bus connection %s%s: %s, closing the connection.", bus->description ?: "n/a", peer,
                    r < 0 ? "out of memory" : why.get());
}

// Idle means that no work is under way or expected. Unparsed input or a message being handled
// rules it out at once. During authentication only unsent output counts; on a running connection
// queued messages, calls awaiting a reply and tracks all do. Every other state counts as busy.
bool bus_is_idle(vx_bus *bus) {
        if (bus->rbuffer_size > 0 || bus->current_message)
                return false;
        if (bus->state == BUS_AUTHENTICATING)
                return !bus_socket_auth_needs_write(bus);
        return bus->state == BUS_RUNNING && bus->rqueue_size == 0 && bus->wqueue_size == 0 &&
               ordered_hashmap_isempty(bus->reply_callbacks) && !bus->tracks;
}

void bus_enter_closing(vx_bus *bus) {
        // Without the check, a connection that is already closed would fall back to BUS_CLOSING.
        if (bus_state_is_open(bus->state))
                bus_set_state(bus, BUS_CLOSING);
}

// Guarantees space for one more entry but does not count it: the caller stores the message and
// raises rqueue_size itself. A full queue gives -ENOBUFS.
int bus_rqueue_make_room(vx_bus *bus) {
        bus_events_changed(bus); // a message goes in
        if (bus->rqueue_size >= BUS_RQUEUE_MAX)
                return -ENOBUFS;
        if (!GREEDY_REALLOC(&bus->rqueue, bus->rqueue_size + 1))
                return -ENOMEM;
        return 0;
}

// The Connected signal goes first into the read queue, ahead of anything already read.
static int synthesize_connected_signal(vx_bus *bus) {
        if (!bus->connected_signal)
                return 0;

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_signal(bus, m.put(), BUS_LOCAL_PATH, BUS_LOCAL_INTERFACE, "Connected"); r < 0)
                return r;
        if (int r = bus_message_set_sender_local(bus, m.get()); r < 0)
                return r;
        // Takes the next number from the connection's own counter, as the signal never passes
        // through the socket.
        m.get()->read_seq = ++bus->read_seq;
        if (bus->attach_timestamps) {
                m.get()->realtime_usec = now(CLOCK_REALTIME);
                m.get()->monotonic_usec = now(CLOCK_MONOTONIC);
        }
        if (int r = vx_bus_message_seal(m.get(), UINT32_MAX, 0); r < 0)
                return r;
        if (int r = bus_rqueue_make_room(bus); r < 0)
                return r;

        // Shifts the waiting messages up by one, so a queue of A, B becomes signal, A, B. It
        // relies on the room made just above, and the regions overlap, hence memmove.
        memmove(bus->rqueue + 1, bus->rqueue, sizeof(vx_bus_message *) * bus->rqueue_size);
        // The queue takes its own reference; the one held by m is dropped on return.
        bus->rqueue[0] = bus_message_ref_queued(m.get(), bus);
        bus->rqueue_size++;
        return 0;
}

// Ends the setup phase. A bus client goes to BUS_HELLO and waits for hello_callback to finish the
// job; a direct peer connection has no such exchange and runs immediately.
int bus_start_running(vx_bus *bus) {
        // Must run only once per connection, as a second pass would add the current time to
        // deadlines that are already absolute.
        assert_se(bus->state < BUS_HELLO);

        // Timeouts of calls made before the connection was up count from now.
        usec_t n = now(CLOCK_MONOTONIC);
        for (vx_bus_slot *s : hashmap_values<vx_bus_slot *>(bus->reply_callbacks))
                if (s->reply_callback.timeout_usec != 0) {
                        // Until now the field held a duration. With the clock at 100 s, a 25 s
                        // timeout becomes a deadline of 125 s. Zero stands for no timeout and is
                        // skipped above.
                        s->reply_callback.timeout_usec = usec_add(n, s->reply_callback.timeout_usec);
                        // The key has just changed, so the entry has to be moved before the queue
                        // is used again.
                        prioq_reshuffle(bus->reply_callbacks_prioq, s, &s->reply_callback.prioq_idx);
                }

        if (bus->bus_client) {
                bus_set_state(bus, BUS_HELLO);
                return 1;
        }
        bus_set_state(bus, BUS_RUNNING);
        if (int r = synthesize_connected_signal(bus); r < 0)
                return r;
        return 1;
}

static int hello_callback(vx_bus_message *reply, void *userdata, vx_bus_error *) {
        auto bus = static_cast<vx_bus *>(userdata);
        // The reply can still arrive after closing has begun. The name is then stored, but the
        // connection does not go back to running.
        assert_se(IN_SET(bus->state, BUS_HELLO, BUS_CLOSING));

        int r = vx_bus_message_get_errno(reply);
        if (r > 0)
                r = -r;
        else {
                const char *s;
                r = vx_bus_message_read(reply, "s", &s);
                // The bus must assign a unique name, which starts with a colon: ":1.42" is
                // accepted, "org.example.Foo" is valid as a name but still gives -EBADMSG.
                if (r >= 0 && (!service_name_is_valid(s) || s[0] != ':'))
                        r = -EBADMSG;
                if (r >= 0)
                        r = free_and_strdup(&bus->unique_name, s);
        }
        if (r >= 0 && bus->state == BUS_HELLO) {
                bus_set_state(bus, BUS_RUNNING);
                r = synthesize_connected_signal(bus);
        }
        if (r < 0) {
                // An error reply, a malformed name or a failure to queue the signal all end here:
                // without a completed Hello the connection is of no use.
                bus_set_state(bus, BUS_CLOSING);
                return r;
        }
        return 1;
}

// The first message sealed on a bus client, so it gets cookie 1 and waits in the write queue until
// authentication is done.
static int bus_send_hello(vx_bus *bus) {
        // Only a message bus expects Hello; for a direct connection vx_bus_start returns 0 here.
        if (!bus->bus_client)
                return 0;
        OwnedBusMessage m;
        if (int r = vx_bus_message_new_method_call(bus, m.put(), BUS_DRIVER_NAME, "/org/freedesktop/DBus",
                                                   BUS_DRIVER_NAME, "Hello");
            r < 0)
                return r;
        return vx_bus_call_async(bus, nullptr, m.get(), hello_callback, bus, 0);
}

static int bus_start_fd(vx_bus *bus) {
        OwnedStr pi, po;
        (void) fd_get_path(bus->input_fd, pi.put());
        if (bus->output_fd != bus->input_fd)
                (void) fd_get_path(bus->output_fd, po.put());
        log_debug("vx-bus: starting bus%s%s on fds %d/%d (%s, %s)...", bus->description ? " " : "",
                  strempty(bus->description), bus->input_fd, bus->output_fd, pi.get() ?: "???",
                  bus->output_fd != bus->input_fd ? (po.get() ?: "???") : (pi.get() ?: "???"));

        // Reads and writes must not stall the thread, and the close-on-exec flag below keeps
        // programs started later from inheriting the connection. Separate descriptors each need
        // both settings.
        if (int r = fd_nonblock(bus->input_fd, true); r < 0)
                return r;
        if (int r = fd_cloexec(bus->input_fd, true); r < 0)
                return r;
        if (bus->output_fd != bus->input_fd) {
                if (int r = fd_nonblock(bus->output_fd, true); r < 0)
                        return r;
                if (int r = fd_cloexec(bus->output_fd, true); r < 0)
                        return r;
        }
        struct stat st;
        if (fstat(bus->input_fd, &st) < 0)
                return -errno;
        return bus_socket_take_fd(bus);
}

int vx_bus_start(vx_bus *bus) {
        BUS_CHECK(bus);
        assert_return(bus->state == BUS_UNSET, -EPERM);
        BUS_FORK_CHECK(bus);

        // Leaving BUS_UNSET freezes the settings that demand that state and makes a second start
        // fail with -EPERM.
        bus_set_state(bus, BUS_OPENING);
        if (bus->server_side && bus->bus_client)
                return -EINVAL;

        int r;
        // Descriptors from vx_bus_set_fd win over any address, program or machine that is also
        // set. With none of them there is nothing to connect to.
        if (bus->input_fd >= 0)
                r = bus_start_fd(bus);
        else if (bus->address || bus->sockaddr.sa.sa_family != AF_UNSPEC || bus->exec_path || bus->machine)
                r = bus_start_address(bus);
        else
                return -EINVAL;
        if (r < 0) {
                // Releases what a half-finished start acquired. The caller keeps its reference and
                // still has to drop it.
                vx_bus_close(bus);
                return r;
        }
        return bus_send_hello(bus);
}
