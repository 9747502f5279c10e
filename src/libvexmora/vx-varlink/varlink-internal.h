// The varlink connection and server records, the connection states and the operations their parts share.
#pragma once

#include <sys/socket.h>

#include "hashmap.h"
#include "time-util.h"
#include "vexmora/vx-varlink.h"

#define VARLINK_BUFFER_MAX (16U * 1024U * 1024U)
#define VARLINK_READ_SIZE (64U * 1024U)
#define VARLINK_COLLECT_MAX 1024U
#define VARLINK_DEFAULT_TIMEOUT_USEC (45U * USEC_PER_SEC)

typedef enum VarlinkState
    : int { VARLINK_IDLE_CLIENT,
            VARLINK_AWAITING_REPLY,
            VARLINK_AWAITING_REPLY_MORE,
            VARLINK_CALLING,
            VARLINK_CALLED,
            VARLINK_COLLECTING,
            VARLINK_COLLECTING_REPLY,
            VARLINK_PROCESSING_REPLY,
            VARLINK_IDLE_SERVER,
            VARLINK_PROCESSING_METHOD,
            VARLINK_PROCESSING_METHOD_MORE,
            VARLINK_PROCESSING_METHOD_ONEWAY,
            VARLINK_PROCESSED_METHOD,
            VARLINK_PENDING_METHOD,
            VARLINK_PENDING_METHOD_MORE,
            VARLINK_PENDING_DISCONNECT,
            VARLINK_PENDING_TIMEOUT,
            VARLINK_PROCESSING_DISCONNECT,
            VARLINK_PROCESSING_TIMEOUT,
            VARLINK_PROCESSING_FAILURE,
            VARLINK_DISCONNECTED,
            _VARLINK_STATE_MAX,
            _VARLINK_STATE_INVALID = -EINVAL,
    } VarlinkState;

// States in which the peer may still send something we wait for.
static inline bool varlink_state_awaits_reply(VarlinkState s) {
        return s == VARLINK_AWAITING_REPLY || s == VARLINK_AWAITING_REPLY_MORE || s == VARLINK_CALLING ||
               s == VARLINK_COLLECTING;
}

static inline bool varlink_state_is_alive(VarlinkState s) {
        return s >= VARLINK_IDLE_CLIENT && s <= VARLINK_PENDING_METHOD_MORE;
}

static inline bool varlink_state_wants_reply(VarlinkState s) {
        return s == VARLINK_PROCESSING_METHOD || s == VARLINK_PROCESSING_METHOD_MORE;
}

typedef struct VarlinkJsonQueueItem VarlinkJsonQueueItem;
struct VarlinkJsonQueueItem {
        VarlinkJsonQueueItem *next, *previous;
        vx_json_variant *data;
        size_t n_fds;
        int fds[];
};

struct vx_varlink {
        unsigned n_ref;
        vx_varlink_server *server;
        VarlinkState state;
        bool connecting;
        unsigned n_pending;

        int input_fd;
        int output_fd;

        char *input_buffer;
        size_t input_buffer_index;
        size_t input_buffer_size;
        size_t input_buffer_unscanned;

        void *input_control_buffer;
        size_t input_control_buffer_size;

        char *output_buffer;
        size_t output_buffer_index;
        size_t output_buffer_size;

        int *input_fds;
        size_t n_input_fds;

        int *output_fds;
        size_t n_output_fds;

        VarlinkJsonQueueItem *output_queue;
        VarlinkJsonQueueItem *output_queue_tail;

        int *pushed_fds;
        size_t n_pushed_fds;

        vx_varlink_reply_callback reply_callback;

        vx_json_variant *current;
        vx_json_variant *current_collected;
        vx_varlink_reply_flags current_reply_flags;
        const vx_varlink_symbol *current_method;

        // The methods of the calls whose replies are still to come, oldest first: a reply names no
        // method, and the log needs it to know which members hold secrets.
        char **pending_methods;

        int peer_pidfd;
        struct ucred ucred;

        bool ucred_acquired : 1;
        bool write_disconnected : 1;
        bool read_disconnected : 1;
        bool prefer_read : 1;
        bool prefer_write : 1;
        bool got_pollhup : 1;
        bool allow_fd_passing_input : 1;
        bool allow_fd_passing_output : 1;
        bool output_buffer_sensitive : 1;
        bool input_sensitive : 1;

        int af;

        usec_t timestamp;
        usec_t timeout;

        void *userdata;
        char *description;

        vx_event *event;
        vx_event_source *input_event_source;
        vx_event_source *output_event_source;
        vx_event_source *time_event_source;
        vx_event_source *quit_event_source;
        vx_event_source *defer_event_source;

        pid_t exec_pid;
};

// One listening socket of a server, in the server's list (newest first).
typedef struct VarlinkServerSocket VarlinkServerSocket;
struct VarlinkServerSocket {
        vx_varlink_server *server;
        int fd;
        char *address; // NULL for passed sockets
        vx_event_source *event_source;
        VarlinkServerSocket *next, *previous;
};

struct vx_varlink_server {
        unsigned n_ref;
        vx_varlink_server_flags flags;

        VarlinkServerSocket *sockets;

        Hashmap *methods;    // qualified method name (owned) → vx_varlink_method_callback
        Hashmap *interfaces; // interface name → vx_varlink_interface, both borrowed
        Hashmap *symbols;    // "interface.symbol" (owned) → method or error symbol

        vx_varlink_connect_callback connect_handler;
        vx_varlink_disconnect_callback disconnect_handler;

        vx_event *event;
        int64_t event_priority;

        unsigned n_connections;
        Hashmap *by_uid; // uid + 1 → number of its connections

        void *userdata;
        char *description;

        char *vendor;
        char *product;
        char *version;
        char *url;

        unsigned connections_max;
        unsigned connections_per_uid_max;

        bool exit_on_idle;
};

#define varlink_log_errno(v, error, fmt, ...) log_debug_errno(error, "%s: " fmt, varlink_description(v), ##__VA_ARGS__)
#define varlink_log(v, fmt, ...) log_debug("%s: " fmt, varlink_description(v), ##__VA_ARGS__)

// Returns -ENOTCONN, logged, from the calling function once the connection is gone.
#define NOT_CONNECTED(v)                                                                                               \
        do {                                                                                                           \
                if ((v)->state == VARLINK_DISCONNECTED)                                                                \
                        return varlink_log_errno(v, SYNTHETIC_ERRNO(ENOTCONN), "Not connected.");                      \
        } while (false)

static inline const char *varlink_description(const vx_varlink *v) {
        return v && v->description ? v->description : "varlink";
}

#define varlink_server_log_errno(s, error, fmt, ...)                                                                   \
        log_debug_errno(error, "%s: " fmt, varlink_server_description(s), ##__VA_ARGS__)
#define varlink_server_log(s, fmt, ...) log_debug("%s: " fmt, varlink_server_description(s), ##__VA_ARGS__)

static inline const char *varlink_server_description(const vx_varlink_server *s) {
        return s && s->description ? s->description : "varlink";
}

extern "C" {
const char *varlink_state_to_string(VarlinkState s);

int varlink_new(vx_varlink **ret);
void varlink_set_state(vx_varlink *v, VarlinkState state);
int varlink_sanitize_parameters(vx_json_variant **p);
int varlink_enqueue_json(vx_varlink *v, vx_json_variant *m);
void varlink_clear_current(vx_varlink *v);
void varlink_dispatch_local_error(vx_varlink *v, const char *error);
void varlink_detach_event_sources(vx_varlink *v);
int verify_unix_socket(vx_varlink *v);
int ssh_path(const char **ret);
int varlink_connect_ssh_unix(vx_varlink **ret, const char *where);
int varlink_connect_ssh_exec(vx_varlink **ret, const char *where);

// Closes the connection after a protocol violation, telling the reply callback.
void varlink_fail(vx_varlink *v);
// Step 3 of the processing pass: the call held in current, on a server connection.
int varlink_dispatch_method(vx_varlink *v);
// Takes a closing connection out of its server's counts.
void varlink_detach_server(vx_varlink *v);

int varlink_server_create_listen_fd_socket(vx_varlink_server *s, int fd, VarlinkServerSocket **ret_ss);
int varlink_server_add_socket_event_source(vx_varlink_server *s, VarlinkServerSocket *ss, int64_t priority);
// Frees a record that was never added: its descriptor and event source are the caller's.
VarlinkServerSocket *varlink_server_socket_free(VarlinkServerSocket *ss);
void varlink_server_socket_freep(VarlinkServerSocket **ss);
// Takes the socket out of its server's list and closes it; the socket file stays.
void varlink_server_socket_destroy(VarlinkServerSocket *ss);
// Puts the socket first in the server's list.
void varlink_server_socket_prepend(vx_varlink_server *s, VarlinkServerSocket *ss);
}

// Shared by the processing pass and the waits of this component.
void varlink_handle_revents(vx_varlink *v, uint32_t revents);
// Remembers the method of a call whose reply is due; forgets the oldest one.
int varlink_push_pending_method(vx_varlink *v, const char *method);
void varlink_pop_pending_method(vx_varlink *v);
