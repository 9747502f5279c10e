/* Varlink: connections that carry NUL-terminated JSON messages, the client calls made over them, the
 * ways of connecting, and the flags that calls and replies carry. */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#include "vexmora/vx-event.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink-idl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ucred;

/* One end of a connection; reference-counted, used by one thread. */
typedef struct vx_varlink vx_varlink;
typedef struct vx_varlink_server vx_varlink_server;

/* Bits of a method call. */
typedef unsigned vx_varlink_method_flags;
enum {
        VX_VARLINK_METHOD_ONEWAY = 1u << 0, /* no reply wanted */
        VX_VARLINK_METHOD_MORE = 1u << 1,   /* replies may continue */
};

/* Bits of a reply. */
typedef unsigned vx_varlink_reply_flags;
enum {
        VX_VARLINK_REPLY_ERROR = 1u << 0,     /* the reply is an error */
        VX_VARLINK_REPLY_CONTINUES = 1u << 1, /* more replies follow */
        VX_VARLINK_REPLY_LOCAL = 1u << 2,     /* the error was made here, not received */
};

typedef int (*vx_varlink_method_callback)(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags flags,
                                          void *userdata);
/* parameters is NULL for the errors the connection makes itself; a negative result is logged only. */
typedef int (*vx_varlink_reply_callback)(vx_varlink *link, vx_json_variant *parameters, const char *error_id,
                                         vx_varlink_reply_flags flags, void *userdata);

/* Every function below returns -EINVAL for a NULL connection and -ENOTCONN once it is closed. */

/* Connecting. Each stores a new connection, waiting to send its first call, in *ret. */
int vx_varlink_connect_address(vx_varlink **ret, const char *address);
/* The connection owns both descriptors on success only. -EBADF for a negative one. */
int vx_varlink_connect_fd_pair(vx_varlink **ret, int input_fd, int output_fd, const struct ucred *override_ucred);
int vx_varlink_connect_fd(vx_varlink **ret, int fd);
/* Starts command with a socket on descriptor 3; argv NULL or empty: command alone. */
int vx_varlink_connect_exec(vx_varlink **ret, const char *command, char **argv);
/* "unix:", "exec:", "ssh:" / "ssh-unix:" (host:path), "ssh-exec:" (host:command line).
 * -EPROTONOSUPPORT for another scheme or ";", "?", "#"; -EINVAL for a relative or unnormalized path,
 * a missing host or command, or a host that starts with "-". */
int vx_varlink_connect_url(vx_varlink **ret, const char *url);

vx_varlink *vx_varlink_ref(vx_varlink *v);
vx_varlink *vx_varlink_unref(vx_varlink *v);
/* 1 when it closed the connection, 0 when it was closed already. */
int vx_varlink_close(vx_varlink *v);
vx_varlink *vx_varlink_close_unref(vx_varlink *v);
vx_varlink *vx_varlink_flush_close_unref(vx_varlink *v);
int vx_varlink_is_idle(vx_varlink *v);

/* One step of work: 1 when something was done, 0 when there is nothing to do. */
int vx_varlink_process(vx_varlink *v);
/* 1 when the descriptors became ready (or the wait was interrupted), 0 on timeout. */
int vx_varlink_wait(vx_varlink *v, uint64_t timeout);
/* -EBADF for a connection over two descriptors. */
int vx_varlink_get_fd(vx_varlink *v);
int vx_varlink_get_events(vx_varlink *v);
/* 1 with the CLOCK_MONOTONIC deadline of the call awaited, 0 with USEC_INFINITY. */
int vx_varlink_get_timeout(vx_varlink *v, uint64_t *ret);
/* Writes everything queued: 1 when it wrote, 0 when there was nothing, -ECONNRESET. */
int vx_varlink_flush(vx_varlink *v);

void *vx_varlink_set_userdata(vx_varlink *v, void *userdata);
void *vx_varlink_get_userdata(vx_varlink *v);
int vx_varlink_set_description(vx_varlink *v, const char *description);
const char *vx_varlink_get_description(vx_varlink *v);
vx_varlink_server *vx_varlink_get_server(vx_varlink *v);
/* usec > 0; UINT64_MAX waits forever. */
int vx_varlink_set_relative_timeout(vx_varlink *v, uint64_t usec);
int vx_varlink_set_input_sensitive(vx_varlink *v);

/* Event loop: NULL attaches to the thread's default loop. -EBUSY when attached already. */
int vx_varlink_attach_event(vx_varlink *v, vx_event *event, int64_t priority);
vx_varlink *vx_varlink_detach_event(vx_varlink *v);
vx_event *vx_varlink_get_event(vx_varlink *v);

/* Descriptor passing, over AF_UNIX sockets only: enabling gives -ENOTSOCK for other descriptors,
 * -ENOMEDIUM for sockets of another family; 1 when switched off. */
int vx_varlink_set_allow_fd_passing_input(vx_varlink *v, int b);
int vx_varlink_set_allow_fd_passing_output(vx_varlink *v, int b);
/* Descriptors pushed go with the next message queued; the result is the index there. push_fd takes
 * fd over, push_dup_fd a copy of it. -EPERM while output passing is off. */
int vx_varlink_push_fd(vx_varlink *v, int fd);
int vx_varlink_push_dup_fd(vx_varlink *v, int fd);
/* The descriptors of the message being handled. -EPERM while input passing is off, -ENXIO for an
 * index beyond them. peek leaves the descriptor with the connection; take hands it over. */
int vx_varlink_peek_fd(vx_varlink *v, size_t index);
int vx_varlink_peek_dup_fd(vx_varlink *v, size_t index);
int vx_varlink_take_fd(vx_varlink *v, size_t index);

/* The peer's identity, cached. -EBADF for a connection over two descriptors, -ENODATA for an
 * invalid value. The pidfd stays owned by the connection. */
int vx_varlink_get_peer_uid(vx_varlink *v, uid_t *ret);
int vx_varlink_get_peer_gid(vx_varlink *v, gid_t *ret);
int vx_varlink_get_peer_pid(vx_varlink *v, pid_t *ret);
int vx_varlink_get_peer_pidfd(vx_varlink *v);

/* Calls. parameters NULL or null send an empty object; another non-object gives -EINVAL. -EBUSY
 * where the state does not allow the call. */
/* One way: no reply comes. */
int vx_varlink_send(vx_varlink *v, const char *method, vx_json_variant *parameters);
int vx_varlink_sendb(vx_varlink *v, const char *method, ...);
/* The reply goes to the bound reply callback; several calls may be outstanding. */
int vx_varlink_invoke(vx_varlink *v, const char *method, vx_json_variant *parameters);
int vx_varlink_invokeb(vx_varlink *v, const char *method, ...);
/* With "more": every reply goes to the reply callback. */
int vx_varlink_observe(vx_varlink *v, const char *method, vx_json_variant *parameters);
int vx_varlink_observeb(vx_varlink *v, const char *method, ...);
/* Synchronous: 1 with the reply's parameters and error name, borrowed until the next call; without
 * ret_error_id an error reply gives its errno. -ECONNRESET when the connection went, -ETIME on
 * timeout. */
int vx_varlink_call_full(vx_varlink *v, const char *method, vx_json_variant *parameters,
                         vx_json_variant **ret_parameters, const char **ret_error_id,
                         vx_varlink_reply_flags *ret_flags);
int vx_varlink_call(vx_varlink *v, const char *method, vx_json_variant *parameters, vx_json_variant **ret_parameters,
                    const char **ret_error_id);
int vx_varlink_callb(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                     ...);
int vx_varlink_callb_full(vx_varlink *v, const char *method, vx_json_variant **ret_parameters,
                          const char **ret_error_id, vx_varlink_reply_flags *ret_flags, ...);
int vx_varlink_callb_ap(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                        vx_varlink_reply_flags *ret_flags, va_list ap);
/* Synchronous with "more": the array of all replies, borrowed; -E2BIG beyond 1024 replies. */
int vx_varlink_collect_full(vx_varlink *v, const char *method, vx_json_variant *parameters,
                            vx_json_variant **ret_parameters, const char **ret_error_id,
                            vx_varlink_reply_flags *ret_flags);
int vx_varlink_collect(vx_varlink *v, const char *method, vx_json_variant *parameters, vx_json_variant **ret_parameters,
                       const char **ret_error_id);
int vx_varlink_collectb(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                        ...);

/* -EBUSY when a different callback is bound; NULL unbinds. */
int vx_varlink_bind_reply(vx_varlink *v, vx_varlink_reply_callback callback);

/* The errno an error name stands for: 0 for NULL, -EBADR for names it does not know. */
int vx_varlink_error_to_errno(const char *error_id, vx_json_variant *parameters);
int vx_varlink_error_is_invalid_parameter(const char *error_id, vx_json_variant *parameters, const char *name);

/* The message being handled: its "method" (borrowed) and a new reference to its "parameters";
 * -ENODATA when there is none. */
int vx_varlink_get_current_method(vx_varlink *v, const char **ret);
int vx_varlink_get_current_parameters(vx_varlink *v, vx_json_variant **ret);
/* A deferred server call is dispatched once more. -EBUSY when none is pending. */
int vx_varlink_dispatch_again(vx_varlink *v);

#ifdef __cplusplus
}

#if __has_include("owned.h")
#include "owned.h"
using OwnedVarlink = Owned<vx_varlink, vx_varlink_unref>;
#endif
#endif
