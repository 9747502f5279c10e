// The varlink connection record, its states and the operations its parts share.
#pragma once

#include <sys/socket.h>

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

#define varlink_log_errno(v, error, fmt, ...) log_debug_errno(error, "%s: " fmt, varlink_description(v), ##__VA_ARGS__)
#define varlink_log(v, fmt, ...) log_debug("%s: " fmt, varlink_description(v), ##__VA_ARGS__)

static inline const char *varlink_description(const vx_varlink *v) {
        return v && v->description ? v->description : "varlink";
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
}

// Shared by the processing pass and the waits of this component.
void varlink_handle_revents(vx_varlink *v, uint32_t revents);
// Remembers the method of a call whose reply is due; forgets the oldest one.
int varlink_push_pending_method(vx_varlink *v, const char *method);
void varlink_pop_pending_method(vx_varlink *v);
