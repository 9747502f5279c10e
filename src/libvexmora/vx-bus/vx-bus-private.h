// The connection record and the library-internal operations on it.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "bus-match.h"
#include "hashmap.h"
#include "owned.h"
#include "prioq.h"
#include "socket-util.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

typedef enum BusState
    : int { BUS_UNSET,
            BUS_WATCH_BIND,
            BUS_OPENING,
            BUS_AUTHENTICATING,
            BUS_HELLO,
            BUS_RUNNING,
            BUS_CLOSING,
            BUS_CLOSED,
            _BUS_STATE_MAX,
            _BUS_STATE_INVALID = -EINVAL,
    } BusState;

typedef enum BusAuthMechanism
    : int { BUS_AUTH_MECHANISM_NONE,
            BUS_AUTH_MECHANISM_EXTERNAL,
            BUS_AUTH_MECHANISM_ANONYMOUS,
    } BusAuthMechanism;

#define BUS_DEFAULT_TIMEOUT_USEC (25 * UINT64_C(1000000))
#define BUS_AUTH_TIMEOUT_USEC (90 * UINT64_C(1000000))

// The read queue refuses a message once this many wait.
#define BUS_RQUEUE_MAX (384U * 1024U)
// Reads of the transport one vx_bus_process() makes at most while no message is complete.
#define BUS_READS_PER_PROCESS 8U
// Once this many bytes of messages (with their records) wait for a peer that does not read them, the next
// message closes the connection: its memory is given back, and the peer learns it by the end of the stream
// rather than by replies that never come.
#define BUS_WQUEUE_BYTES_MAX (64U * 1024U * 1024U)

// A message of this size or more is refused before anything of it is read.
#define BUS_MESSAGE_READ_MAX (128U * 1024U * 1024U)
// Descriptors one read accepts in its control data.
#define BUS_FDS_PER_READ 1024U
#define BUS_MEMFD_CACHE_MAX 32U

// What a connection always asks of its peers: their unique and well-known names.
#define BUS_CREDS_MASK_ALWAYS (VX_BUS_CREDS_UNIQUE_NAME | VX_BUS_CREDS_WELL_KNOWN_NAMES)
#define BUS_CREDS_MASK_ALL UINT64_C(0x7ffffffff)

struct BusMemfdCacheEntry {
        int fd;
        void *address;
        size_t mapped;
        size_t allocated;
};

// The transport, authentication, queues, registrations and event-loop sources of one connection.
struct vx_bus {
        unsigned n_ref;
        BusState state;

        int input_fd, output_fd;
        int inotify_fd;

        int protocol_version; // written into new messages; 0 = any
        int byte_order;       // 'l' or 'B' that outgoing messages must carry; 0 = any

        bool fds_negotiated;
        bool bus_client;
        bool ucred_valid;
        bool server_side;
        bool anonymous;
        bool use_readv;
        bool use_writev;
        bool matches_changed;
        bool filters_changed;
        bool nodes_changed;
        bool trusted;
        bool allow_interactive_authorization;
        bool exit_on_disconnect;
        bool exit_done;
        bool exit_pending;
        bool local_transport;
        bool watch_bind;
        bool monitor;
        bool accept_fds;
        bool attach_timestamps;
        bool connected_signal;
        bool close_on_exit;

        int scope; // 0 system, 1 user, -EINVAL unset

        void *read_buffer;
        size_t rbuffer_size;

        vx_bus_message **rqueue;
        size_t rqueue_size;      // capacity: the allocation's usable size
        vx_bus_message **wqueue; // the queued messages are wqueue[wqueue_first …], wqueue_size of them
        size_t wqueue_first;
        size_t wqueue_size;
        size_t wqueue_offset;  // bytes of the first one written
        uint64_t wqueue_bytes; // what the queued messages hold, as BUS_WQUEUE_BYTES_MAX counts it

        uint64_t last_cookie;
        uint64_t read_seq;
        char *unique_name;

        BusMatchNode match_callbacks;
        Hashmap *name_owners;            // well-known name a rule's sender names → BusNameOwner
        Prioq *reply_callbacks_prioq;    // reply slots with a timeout, earliest first
        OrderedHashmap *reply_callbacks; // cookie → reply slot of a waiting call
        vx_bus_slot *filters;            // newest first
        vx_bus *objects_owner;           // whose object tree this connection serves (a reference); NULL: its own
        Hashmap *nodes;                  // path → object-tree node
        Hashmap *vtable_methods;         // (path, interface, member) → BusVtableMember
        Hashmap *vtable_properties;

        union sockaddr_union sockaddr;
        socklen_t sockaddr_size;
        pid_t nspid;
        char *machine;
        vx_id128_t server_id;

        char *address;
        unsigned address_pos;

        uid_t connect_uid;
        gid_t connect_gid;
        int connect_error; // positive errno of the last failed attempt

        // Authentication: output still to write, in order; a written segment is (NULL, 0).
        struct iovec auth_output[3];
        unsigned auth_index;
        char *auth_output_buffer;
        BusAuthMechanism auth_mechanism;
        size_t auth_read_offset;
        uint64_t auth_deadline;

        struct ucred peer_ucred;
        char *label;
        gid_t *peer_groups;
        size_t n_groups; // SIZE_MAX: not read yet
        union sockaddr_union sockaddr_peer;
        socklen_t sockaddr_size_peer;
        int peer_pidfd;

        uint64_t creds_mask;

        int *pending_fds;
        size_t n_pending_fds;

        char *exec_path;
        char **exec_argv;

        pthread_mutex_t memfd_cache_mutex;
        BusMemfdCacheEntry memfd_cache[BUS_MEMFD_CACHE_MAX];
        unsigned n_memfd_cache;

        uint64_t origin_id;
        pid_t busexec_pid;
        unsigned dispatch_serial;

        // The events and the time the loop waits for are worked out again only when something they depend
        // on changed (bus_events_changed()), so that an idle connection costs the loop nothing.
        bool prepare_armed;
        vx_event_source *input_io_event_source;
        vx_event_source *output_io_event_source;
        vx_event_source *time_event_source;
        vx_event_source *quit_event_source;
        vx_event_source *inotify_event_source;
        vx_event *event;
        int event_priority;
        pid_t tid;

        vx_bus_message *current_message;
        vx_bus_slot *current_slot;
        vx_bus_message_handler_t current_handler;
        void *current_userdata;

        vx_bus **default_slot; // the thread's default-bus variable that points here, cleared on free

        char *description;
        char *patch_sender;

        vx_bus_slot *slots; // every slot of the connection, newest first

        vx_bus_track *track_queue; // trackers whose handler is due
        vx_bus_track *tracks;      // every open tracker, newest first

        // The broker's answer for the UID of the last few unique names that sent a call asked about,
        // oldest overwritten first: a connection's UID is fixed when it connects and a unique name is
        // never given twice, so the answer holds for every call the name sends.
        struct {
                char *name;
                uid_t euid;
        } peer_uids[8];
        unsigned peer_uids_next;

        // The owner-change matches of unique names that no tracker holds any more, oldest dropped
        // first: kept while the name lives, they spare the broker an AddMatch and a RemoveMatch when
        // the name is tracked again, as a caller's every call is.
        struct {
                char *name;
                vx_bus_slot *slot; // floating
        } idle_track_matches[16];
        unsigned idle_track_matches_next;

        int *inotify_wds;
        size_t n_inotify_wds;

        uint64_t method_call_timeout; // 0: not resolved yet
};

using OwnedBus = Owned<vx_bus, vx_bus_unref>;
// A connection of one's own that is closed as well when it goes.
using OwnedBusClose = Owned<vx_bus, vx_bus_close_unref>;

// Who owns a well-known name that the sender of a rule names, kept current by the driver's
// NameOwnerChanged signals, so that only that owner passes for the name. Shared by every rule of
// the connection that names it.
struct BusNameOwner {
        unsigned n_ref; // the rules naming it
        vx_bus *bus;
        char *name;
        char *owner;             // unique name; NULL while the name has none or is not known yet
        uint64_t known_seq;      // owner changes read up to here are older than what is known
        vx_bus_slot *match_slot; // the NameOwnerChanged rule, floating, with a reference of ours
        vx_bus_slot *lookup;     // GetNameOwner while it waits for its answer, likewise
};

// Drops one rule's hold on owner: the last one ends its rule and lookup. NULL is ignored.
void bus_name_owner_unref(BusNameOwner *owner);

// The connection whose object tree serves bus: bus itself unless it shares another's.
static inline vx_bus *bus_objects_of(vx_bus *bus) {
        return bus->objects_owner ?: bus;
}

static inline bool bus_state_is_open(BusState s) {
        return s > BUS_UNSET && s < BUS_CLOSING;
}

#ifdef __cplusplus
extern "C" {
#endif

const char *bus_state_to_string(BusState s) _const_;

// The connection a caller's handle stands for: the thread's default for the reserved values,
// the handle itself otherwise. May be NULL.
// Which connection a plain default or open means: the starter's settings, else the user's when the
// caller's cgroup has an owner, else the system's.
typedef enum BusKind { BUS_KIND_SYSTEM, BUS_KIND_USER, BUS_KIND_STARTER } BusKind;
BusKind bus_pick_default_kind(void);
vx_bus *bus_resolve(vx_bus *bus);
// True in a process forked after the connection was made.
bool bus_origin_changed(vx_bus *bus);
// The first check of every call on a connection: a handle that resolves, put in place of bus.
#define BUS_CHECK(bus)                                                                                                 \
        assert_return(bus, -EINVAL);                                                                                   \
        assert_return(bus = bus_resolve(bus), -ENOPKG)
void bus_free(vx_bus *bus);
void bus_close_io_fds(vx_bus *bus);
void bus_close_inotify_fd(vx_bus *bus);
void bus_flush_memfd(vx_bus *bus);
// Unmaps size bytes (rounded up to pages) at address unless size is 0, then closes fd.
void close_and_munmap(int fd, void *address, size_t size);

// The state machine's entry points the transport calls.
void bus_set_state(vx_bus *bus, BusState state);
// Authentication is complete: a bus client awaits its Hello reply, a direct connection runs.
// Returns 1, or the error of queueing the Connected signal.
int bus_start_running(vx_bus *bus);
void bus_enter_closing(vx_bus *bus);
// Room for one more received message: -ENOBUFS when the read queue is full, -ENOMEM.
int bus_rqueue_make_room(vx_bus *bus);
void bus_reset_queues(vx_bus *bus);
// Releases every message of the write queue, written or not; the array stays.
void bus_drop_wqueue(vx_bus *bus);
// Logs at warning level why the connection is given up (naming the limit it broke), with its description
// and its peer's PID: whoever runs the process learns why a client was dropped.
void bus_log_closing(vx_bus *bus, const char *format, ...) _printf_(2, 3);
// Whether nothing is going on on the connection: in its handshake with nothing received yet, or running
// with nothing queued either way, nothing half read, no call awaiting its reply and no tracker of a name.
bool bus_is_idle(vx_bus *bus);
// Waits until RUNNING: 1, or the error of processing; -ENOTCONN when not open.
int bus_ensure_running(vx_bus *bus);
// Seals m with the next cookie (timeout 0: the connection's default). 0, -EBUSY when no cookie is free.
int bus_seal_message(vx_bus *bus, vx_bus_message *m, uint64_t timeout_usec);
int bus_seal_synthetic_message(vx_bus *bus, vx_bus_message *m);
int bus_remarshal_message(vx_bus *bus, vx_bus_message **m);
// Polls the connection's descriptors: 1 ready, 0 timeout, -errno.
int bus_poll(vx_bus *bus, bool need_more, uint64_t timeout_usec);
void bus_exit_now(vx_bus *bus, vx_event *event);

// Registers a match rule and, on a client of a broker, installs it there: asynchronously (the
// rule runs once the broker answered; install_callback gets that answer) or before returning.
// 0, or -EINVAL for a malformed rule, the errors of installing it, -ENOMEM.
int bus_add_match_full(vx_bus *bus, vx_bus_slot **slot, bool asynchronous, const char *match,
                       vx_bus_message_handler_t callback, vx_bus_message_handler_t install_callback, void *userdata,
                       uint64_t timeout_usec);

// Has bus serve the object tree of owner (which must have its own) in place of one of its own: a server
// that gives many connections the same objects registers them once. bus keeps a reference to owner, and
// refuses registrations of its own (-EBUSY) from then on. 0, or -EBUSY when bus has registrations already
// or shares a tree, -EINVAL when owner shares one itself.
int bus_share_objects(vx_bus *bus, vx_bus *owner);

// Event-loop sources for the current descriptors; nothing without a loop.
int bus_attach_io_events(vx_bus *bus);
// What the connection waits for (its state, queues, buffered input, reply time-outs) may have changed: the
// loop works it out again before it next waits.
void bus_arm_prepare(vx_bus *bus);
static inline void bus_events_changed(vx_bus *bus) {
        if (!bus->prepare_armed && bus->input_io_event_source)
                bus_arm_prepare(bus);
}
int bus_attach_inotify_event(vx_bus *bus);

// Addresses: parsing the list, the standard ones, and the walk over it.
int bus_set_address_system(vx_bus *bus);
int bus_set_address_user(vx_bus *bus);
int bus_set_address_system_remote(vx_bus *bus, const char *host);
int bus_set_address_machine(vx_bus *bus, int scope, const char *machine);
// Connects to the first entry of the list that works. Returns what connecting returned (1 while a
// connect is in progress or waits for the socket), or the last connect error, -ECONNREFUSED when
// nothing could be tried, or the first parse error.
int bus_start_address(vx_bus *bus);
// Gives up the current entry and tries the ones after it.
int bus_next_address(vx_bus *bus);
void bus_reset_parsed_address(vx_bus *bus);
// Parses the next recognized entry of the list into the connection: 1, 0 when none is left, or
// the parse error.
int bus_parse_next_address(vx_bus *bus);
// The value of key at *p (any value when key is NULL) into *value, "%xx" decoded. 1 taken, 0 when
// *p holds another key, -EINVAL when *value already has one, -ENOMEM.
int parse_address_key(const char **p, const char *key, char **value);
void skip_address_key(const char **p);

// Whether "[user@]machine" names the caller on this machine. 1, 0, -ENOMEM.
int user_and_machine_equivalent(const char *user_and_machine);
// 1 when "[user@]machine" is well-formed, 0 when not, -ENOMEM.
int user_and_machine_valid(const char *user_and_machine);

#ifdef __cplusplus
}
#endif
