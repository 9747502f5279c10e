/* Varlink: connections that carry NUL-terminated JSON messages, the client calls made over them, the
 * ways of connecting, servers that accept connections and dispatch method calls, and the flags that
 * calls and replies carry. */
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

/* ---- Servers ---- */

typedef unsigned vx_varlink_server_flags;
enum {
        VX_VARLINK_SERVER_ROOT_ONLY = 1u << 0,        /* only uid 0 may connect (with MYSELF_ONLY: or our uid) */
        VX_VARLINK_SERVER_MYSELF_ONLY = 1u << 1,      /* only our own uid may connect */
        VX_VARLINK_SERVER_ACCOUNT_UID = 1u << 2,      /* connections are counted and limited per uid */
        VX_VARLINK_SERVER_INHERIT_USERDATA = 1u << 3, /* connections start with the server's userdata */
        VX_VARLINK_SERVER_INPUT_SENSITIVE = 1u << 4,  /* accepted connections erase what they read */
};

/* What a program started as a varlink service may have been handed. */
typedef unsigned vx_varlink_invocation_flags;
enum {
        VX_VARLINK_INVOCATION_ALLOW_LISTENING = 1u << 0,
        VX_VARLINK_INVOCATION_ALLOW_CONNECTED = 1u << 1,
};

/* A negative result closes the new connection. */
typedef int (*vx_varlink_connect_callback)(vx_varlink_server *server, vx_varlink *link, void *userdata);
typedef void (*vx_varlink_disconnect_callback)(vx_varlink_server *server, vx_varlink *link, void *userdata);

/* Every server function returns -EINVAL for a NULL server. */
/* "io.vexmora" and "org.varlink.service" are registered already. -EINVAL for unknown flags. */
int vx_varlink_server_new(vx_varlink_server **ret, vx_varlink_server_flags flags);
vx_varlink_server *vx_varlink_server_ref(vx_varlink_server *s);
vx_varlink_server *vx_varlink_server_unref(vx_varlink_server *s);
/* Closes the listening sockets (their files stay); connections go on. */
int vx_varlink_server_shutdown(vx_varlink_server *s);

/* The strings GetInfo reports; NULL clears one. */
int vx_varlink_server_set_info(vx_varlink_server *s, const char *vendor, const char *product, const char *version,
                               const char *url);
int vx_varlink_server_set_description(vx_varlink_server *s, const char *description);
void *vx_varlink_server_set_userdata(vx_varlink_server *s, void *userdata);
void *vx_varlink_server_get_userdata(vx_varlink_server *s);
vx_event *vx_varlink_server_get_event(vx_varlink_server *s);
/* -EBUSY when a different callback is bound; NULL unbinds. */
int vx_varlink_server_bind_connect(vx_varlink_server *s, vx_varlink_connect_callback callback);
int vx_varlink_server_bind_disconnect(vx_varlink_server *s, vx_varlink_disconnect_callback callback);

/* Limits; with s NULL the defaults that a server made now gets. The setters need m > 0. */
unsigned vx_varlink_server_connections_max(vx_varlink_server *s);
unsigned vx_varlink_server_connections_per_uid_max(vx_varlink_server *s);
int vx_varlink_server_set_connections_max(vx_varlink_server *s, unsigned m);
int vx_varlink_server_set_connections_per_uid_max(vx_varlink_server *s, unsigned m);
unsigned vx_varlink_server_current_connections(vx_varlink_server *s);

/* Binds an interface-qualified method name. -EEXIST for a member of "io.vexmora" or
 * "org.varlink.service", or for a name bound to another callback. */
int vx_varlink_server_bind_method(vx_varlink_server *s, const char *method, vx_varlink_method_callback callback);
/* Pairs of name and callback, ended by a NULL name; stops at the first failure. */
int vx_varlink_server_bind_method_many_internal(vx_varlink_server *s, ...);
/* The interface must outlive the server. -EEXIST for a name registered already. */
int vx_varlink_server_add_interface(vx_varlink_server *s, const vx_varlink_interface *interface);
/* Interfaces ended by NULL; stops at the first failure. */
int vx_varlink_server_add_interface_many_internal(vx_varlink_server *s, ...);

/* Listens on a socket path ("@" first: abstract) created with exactly mode (permission bits only).
 * A socket left at the path is replaced; any other file there makes bind() fail. */
int vx_varlink_server_listen_address(vx_varlink_server *s, const char *address, mode_t mode);
/* Takes over a listening socket; on failure fd stays with the caller. */
int vx_varlink_server_listen_fd(vx_varlink_server *s, int fd);
/* Takes over the descriptors passed as "varlink" and $VEXMORA_VARLINK_LISTEN ("-": standard input and
 * output, else a path). Returns how many were taken over. */
int vx_varlink_server_listen_auto(vx_varlink_server *s);
/* Serves a connected socket, two descriptors or standard input and output. *ret (optional) is
 * borrowed: the server keeps the connection until it closes. -EPERM for a refused peer (access or
 * limits); on failure the caller keeps the descriptors. */
int vx_varlink_server_add_connection(vx_varlink_server *s, int fd, vx_varlink **ret);
int vx_varlink_server_add_connection_pair(vx_varlink_server *s, int input_fd, int output_fd,
                                          const struct ucred *override_ucred, vx_varlink **ret);
int vx_varlink_server_add_connection_stdio(vx_varlink_server *s, vx_varlink **ret);
/* 1 when the program was started as a varlink service, 0 when not; -ETOOMANYREFS for more than one
 * passed descriptor, -EISCONN for a socket of a kind the flags do not allow. */
int vx_varlink_invocation(vx_varlink_invocation_flags flags);

/* NULL attaches to the thread's default loop. -EBUSY when attached already. */
int vx_varlink_server_attach_event(vx_varlink_server *s, vx_event *event, int64_t priority);
int vx_varlink_server_detach_event(vx_varlink_server *s);
/* The loop exits once the last connection has gone. */
int vx_varlink_server_set_exit_on_idle(vx_varlink_server *s, int b);
/* listen_auto in a new loop that runs until idle; returns its exit code. -EBUSY when attached. */
int vx_varlink_server_loop_auto(vx_varlink_server *s);

/* Answering the call a method callback was given, then or later. -EBUSY when no answer is due. */
/* The final reply; 1. */
int vx_varlink_reply(vx_varlink *v, vx_json_variant *parameters);
int vx_varlink_replyb(vx_varlink *v, ...);
/* One of several replies to a "more" call; 1. Without "more" answers ExpectedMore (-EBADE). */
int vx_varlink_notify(vx_varlink *v, vx_json_variant *parameters);
int vx_varlink_notifyb(vx_varlink *v, ...);
/* An error reply. Returns the errno of the error (negative even when it was queued), so that a
 * callback can return it. */
int vx_varlink_error(vx_varlink *v, const char *error_id, vx_json_variant *parameters);
int vx_varlink_errorb(vx_varlink *v, const char *error_id, ...);
/* "io.vexmora.System" with the errno. */
int vx_varlink_error_errno(vx_varlink *v, int error);
/* "org.varlink.service.InvalidParameter" naming the parameter: the string, or an object's first key. */
int vx_varlink_error_invalid_parameter(vx_varlink *v, vx_json_variant *parameters);
int vx_varlink_error_invalid_parameter_name(vx_varlink *v, const char *name);
/* vx_json_dispatch_full() on the parameters; a failure naming a field is answered as InvalidParameter. */
int vx_varlink_dispatch(vx_varlink *v, vx_json_variant *parameters, const vx_json_dispatch_field table[],
                        void *userdata);

#ifdef __cplusplus
}

#if __has_include("owned.h")
#include "owned.h"
using OwnedVarlink = Owned<vx_varlink, vx_varlink_unref>;
using OwnedVarlinkServer = Owned<vx_varlink_server, vx_varlink_server_unref>;
#endif
#endif
