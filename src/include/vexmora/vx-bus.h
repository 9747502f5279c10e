/* The message bus library: connections, messages with typed append and read, names and their
 * validity, with the error and credential parts. */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus-error.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_bus vx_bus;
typedef struct vx_bus_message vx_bus_message;
typedef struct vx_bus_slot vx_bus_slot;

/* A handler of received messages: negative errno, 0 when it left the message alone, > 0 handled. */
typedef int (*vx_bus_message_handler_t)(vx_bus_message *m, void *userdata, vx_bus_error *ret_error);

/* Stand-ins for the calling thread's default connections wherever a connection is taken. */
#define VX_BUS_DEFAULT ((vx_bus *) 1)
#define VX_BUS_DEFAULT_USER ((vx_bus *) 2)
#define VX_BUS_DEFAULT_SYSTEM ((vx_bus *) 3)

enum {
        VX_BUS_MESSAGE_METHOD_CALL = 1,
        VX_BUS_MESSAGE_METHOD_RETURN = 2,
        VX_BUS_MESSAGE_METHOD_ERROR = 3,
        VX_BUS_MESSAGE_SIGNAL = 4,
        _VX_BUS_MESSAGE_TYPE_MAX = 5
};

/* Each returns 1 when the name is valid, 0 when not, -EINVAL for NULL. */
int vx_bus_object_path_is_valid(const char *p);
int vx_bus_interface_name_is_valid(const char *p);
int vx_bus_member_name_is_valid(const char *p);
/* Unique (":1.42") and well-known ("org.example") bus names. */
int vx_bus_service_name_is_valid(const char *p);

/* A new, unstarted connection. Returns 0, -EINVAL for a NULL ret, -ENOMEM. */
int vx_bus_new(vx_bus **ret);
/* NULL and connections made by another process (after fork) give NULL; unref always returns NULL. */
vx_bus *vx_bus_ref(vx_bus *bus);
vx_bus *vx_bus_unref(vx_bus *bus);
/* Closing drops the queued messages and the transport; registrations stay until the last unref. */
void vx_bus_close(vx_bus *bus);
vx_bus *vx_bus_close_unref(vx_bus *bus);
/* Always -EOPNOTSUPP once the connection checks passed. */
int vx_bus_try_close(vx_bus *bus);

/* Connections opened and started in one step. Each returns 0, or the failure after freeing the
 * half-built connection: -ENOMEDIUM for a user bus without $DBUS_SESSION_BUS_ADDRESS and
 * $XDG_RUNTIME_DIR, the errors of parsing the address and of connecting. */
int vx_bus_open(vx_bus **ret);
int vx_bus_open_with_description(vx_bus **ret, const char *description);
int vx_bus_open_system(vx_bus **ret);
int vx_bus_open_system_with_description(vx_bus **ret, const char *description);
int vx_bus_open_user(vx_bus **ret);
int vx_bus_open_user_with_description(vx_bus **ret, const char *description);
/* host: "[user@]host[:port][/machine]", reached through ssh. */
int vx_bus_open_system_remote(vx_bus **ret, const char *host);
/* user_and_machine: "[user@]machine"; naming the caller on this machine opens the local bus. */
int vx_bus_open_system_machine(vx_bus **ret, const char *user_and_machine);
int vx_bus_open_user_machine(vx_bus **ret, const char *user_and_machine);

/* The calling thread's default connections, opened on first use. With ret NULL: 1 when it exists,
 * else 0. Otherwise 1 when it was opened now, 0 when it existed (a new reference either way). */
int vx_bus_default(vx_bus **ret);
int vx_bus_default_system(vx_bus **ret);
int vx_bus_default_user(vx_bus **ret);

/* Settings of an unstarted connection: -EPERM once started, -ECHILD in a forked child. String
 * settings return 1 when changed, 0 when equal; flag settings 0. */
int vx_bus_set_address(vx_bus *bus, const char *address);
/* The connection owns both descriptors from now on; -EBADF for a negative one. */
int vx_bus_set_fd(vx_bus *bus, int input_fd, int output_fd);
int vx_bus_set_exec(vx_bus *bus, const char *path, char *const *argv);
int vx_bus_set_bus_client(vx_bus *bus, int b);
int vx_bus_set_monitor(vx_bus *bus, int b);
int vx_bus_negotiate_fds(vx_bus *bus, int b);
int vx_bus_negotiate_timestamp(vx_bus *bus, int b);
/* mask: VX_BUS_CREDS_* bits (-EINVAL beyond them); the unique and well-known names always stay. */
int vx_bus_negotiate_creds(vx_bus *bus, int b, uint64_t mask);
int vx_bus_set_server(vx_bus *bus, int b, vx_id128_t server_id);
int vx_bus_set_anonymous(vx_bus *bus, int b);
int vx_bus_set_trusted(vx_bus *bus, int b);
int vx_bus_set_description(vx_bus *bus, const char *description);
/* The sender stamped on outgoing messages of a direct connection (-EPERM on a bus client). */
int vx_bus_set_sender(vx_bus *bus, const char *sender);
int vx_bus_set_allow_interactive_authorization(vx_bus *bus, int b);
/* Wait for a missing socket to appear instead of failing. */
int vx_bus_set_watch_bind(vx_bus *bus, int b);
int vx_bus_set_connected_signal(vx_bus *bus, int b);
int vx_bus_set_exit_on_disconnect(vx_bus *bus, int b);
int vx_bus_set_close_on_exit(vx_bus *bus, int b);
/* 0 restores the default. */
int vx_bus_set_method_call_timeout(vx_bus *bus, uint64_t usec);

/* Queries. Results are borrowed; -ENODATA or -ENXIO when the value is missing. */
int vx_bus_get_address(vx_bus *bus, const char **ret);
int vx_bus_get_creds_mask(vx_bus *bus, uint64_t *ret);
/* The description, else the scope's name ("system", "user"), else -ENXIO. */
int vx_bus_get_description(vx_bus *bus, const char **ret);
int vx_bus_get_scope(vx_bus *bus, const char **ret);
int vx_bus_get_tid(vx_bus *bus, pid_t *ret);
int vx_bus_get_sender(vx_bus *bus, const char **ret);
/* The default timeout of method calls: the setting, else $VEXMORA_BUS_TIMEOUT, else 25 s. */
int vx_bus_get_method_call_timeout(vx_bus *bus, uint64_t *ret);
int vx_bus_get_n_queued_read(vx_bus *bus, uint64_t *ret);
int vx_bus_get_n_queued_write(vx_bus *bus, uint64_t *ret);
vx_event *vx_bus_get_event(vx_bus *bus);
vx_bus_message *vx_bus_get_current_message(vx_bus *bus);
vx_bus_slot *vx_bus_get_current_slot(vx_bus *bus);
vx_bus_message_handler_t vx_bus_get_current_handler(vx_bus *bus);
void *vx_bus_get_current_userdata(vx_bus *bus);
int vx_bus_is_open(vx_bus *bus);
int vx_bus_is_ready(vx_bus *bus);
int vx_bus_is_bus_client(vx_bus *bus);
int vx_bus_is_server(vx_bus *bus);
int vx_bus_is_anonymous(vx_bus *bus);
int vx_bus_is_trusted(vx_bus *bus);
int vx_bus_is_monitor(vx_bus *bus);
int vx_bus_get_exit_on_disconnect(vx_bus *bus);
int vx_bus_get_close_on_exit(vx_bus *bus);
int vx_bus_get_watch_bind(vx_bus *bus);
int vx_bus_get_connected_signal(vx_bus *bus);
int vx_bus_get_allow_interactive_authorization(vx_bus *bus);
/* The descriptor to poll: the inotify one while waiting for the socket. -EPERM when input and
 * output differ, -ENOTCONN when closed or not connected. */
int vx_bus_get_fd(vx_bus *bus);

/* Starts an unstarted connection: on its descriptors, else on its address. */
int vx_bus_start(vx_bus *bus);
/* Releases the attached event loop: 1, or 0 when none was attached. */
int vx_bus_detach_event(vx_bus *bus);

/* Constructors store a new message with one reference; they fail with -ENOTCONN on a connection
 * that was never started, -ENOPKG for a default connection that does not exist, -EINVAL for bad
 * names, -ENOMEM. Replies need a sealed method call (-EPERM, -EINVAL) with a cookie (-EOPNOTSUPP). */
int vx_bus_message_new(vx_bus *bus, vx_bus_message **m, uint8_t type);
int vx_bus_message_new_method_call(vx_bus *bus, vx_bus_message **m, const char *destination, const char *path,
                                   const char *interface, const char *member);
int vx_bus_message_new_signal(vx_bus *bus, vx_bus_message **m, const char *path, const char *interface,
                              const char *member);
int vx_bus_message_new_signal_to(vx_bus *bus, vx_bus_message **m, const char *destination, const char *path,
                                 const char *interface, const char *member);
int vx_bus_message_new_method_return(vx_bus_message *call, vx_bus_message **m);
int vx_bus_message_new_method_error(vx_bus_message *call, vx_bus_message **m, const vx_bus_error *e);
int vx_bus_message_new_method_errorf(vx_bus_message *call, vx_bus_message **m, const char *name, const char *format,
                                     ...) __attribute__((format(printf, 4, 5)));
int vx_bus_message_new_method_errno(vx_bus_message *call, vx_bus_message **m, int error, const vx_bus_error *e);
int vx_bus_message_new_method_errnof(vx_bus_message *call, vx_bus_message **m, int error, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

vx_bus_message *vx_bus_message_ref(vx_bus_message *m);
vx_bus_message *vx_bus_message_unref(vx_bus_message *m);

/* Completes the message: cookie at most 0xFFFFFFFF (-EOPNOTSUPP), once (-EPERM), with every
 * container closed (-EBADMSG) and not poisoned by a failed append (-ESTALE). */
int vx_bus_message_seal(vx_bus_message *m, uint64_t cookie, uint64_t timeout_usec);

/* Setters refuse a sealed message with -EPERM (vx_bus_message_sensitive excepted). */
int vx_bus_message_set_destination(vx_bus_message *m, const char *destination);
int vx_bus_message_set_sender(vx_bus_message *m, const char *sender);
int vx_bus_message_set_expect_reply(vx_bus_message *m, int b);
int vx_bus_message_set_auto_start(vx_bus_message *m, int b);
int vx_bus_message_set_allow_interactive_authorization(vx_bus_message *m, int b);
int vx_bus_message_set_priority(vx_bus_message *m, int64_t priority);
/* The body is erased from memory when the message is released. */
int vx_bus_message_sensitive(vx_bus_message *m);

int vx_bus_message_get_type(vx_bus_message *m, uint8_t *type);
/* -ENODATA when there is none (an unsealed message has no cookie yet). */
int vx_bus_message_get_cookie(vx_bus_message *m, uint64_t *cookie);
int vx_bus_message_get_reply_cookie(vx_bus_message *m, uint64_t *cookie);
int vx_bus_message_get_priority(vx_bus_message *m, int64_t *priority);
int vx_bus_message_get_expect_reply(vx_bus_message *m);
int vx_bus_message_get_auto_start(vx_bus_message *m);
int vx_bus_message_get_allow_interactive_authorization(vx_bus_message *m);
const char *vx_bus_message_get_signature(vx_bus_message *m, int complete);
const char *vx_bus_message_get_path(vx_bus_message *m);
const char *vx_bus_message_get_interface(vx_bus_message *m);
const char *vx_bus_message_get_member(vx_bus_message *m);
const char *vx_bus_message_get_destination(vx_bus_message *m);
const char *vx_bus_message_get_sender(vx_bus_message *m);
const vx_bus_error *vx_bus_message_get_error(vx_bus_message *m);
int vx_bus_message_get_errno(vx_bus_message *m);
int vx_bus_message_get_monotonic_usec(vx_bus_message *m, uint64_t *usec);
int vx_bus_message_get_realtime_usec(vx_bus_message *m, uint64_t *usec);
int vx_bus_message_get_seqnum(vx_bus_message *m, uint64_t *seqnum);
vx_bus *vx_bus_message_get_bus(vx_bus_message *m);
vx_bus_creds *vx_bus_message_get_creds(vx_bus_message *m);
int vx_bus_message_is_signal(vx_bus_message *m, const char *interface, const char *member);
int vx_bus_message_is_method_call(vx_bus_message *m, const char *interface, const char *member);
int vx_bus_message_is_method_error(vx_bus_message *m, const char *name);
int vx_bus_message_is_empty(vx_bus_message *m);
int vx_bus_message_has_signature(vx_bus_message *m, const char *signature);

/* Appending: an unsealed (-EPERM), unpoisoned (-ESTALE) message; a value that does not fit the
 * signature of the open container gives -ENXIO, exhausted memory -ENOMEM (and poisons). */
int vx_bus_message_append(vx_bus_message *m, const char *types, ...);
int vx_bus_message_appendv(vx_bus_message *m, const char *types, va_list ap);
int vx_bus_message_append_basic(vx_bus_message *m, char type, const void *p);
int vx_bus_message_append_array(vx_bus_message *m, char type, const void *ptr, size_t size);
int vx_bus_message_append_array_space(vx_bus_message *m, char type, size_t size, void **ptr);
int vx_bus_message_append_array_iovec(vx_bus_message *m, char type, const struct iovec *iov, unsigned n);
int vx_bus_message_append_array_memfd(vx_bus_message *m, char type, int memfd, uint64_t offset, uint64_t size);
int vx_bus_message_append_string_space(vx_bus_message *m, size_t size, char **s);
int vx_bus_message_append_string_iovec(vx_bus_message *m, const struct iovec *iov, unsigned n);
int vx_bus_message_append_string_memfd(vx_bus_message *m, int memfd, uint64_t offset, uint64_t size);
int vx_bus_message_append_strv(vx_bus_message *m, char **l);
int vx_bus_message_open_container(vx_bus_message *m, char type, const char *contents);
int vx_bus_message_close_container(vx_bus_message *m);
/* Appends the values of the sealed source from its read position: one, or all up to the end of
 * its current container. 1 copied, 0 nothing left. */
int vx_bus_message_copy(vx_bus_message *m, vx_bus_message *source, int all);

/* Reading: a sealed message (-EPERM). 1 read, 0 at the end of an array, -ENXIO when the signature
 * ends or says otherwise, -EBADMSG for malformed data. Results are borrowed from the message. */
int vx_bus_message_read(vx_bus_message *m, const char *types, ...);
int vx_bus_message_readv(vx_bus_message *m, const char *types, va_list ap);
int vx_bus_message_read_basic(vx_bus_message *m, char type, void *p);
int vx_bus_message_read_array(vx_bus_message *m, char type, const void **ptr, size_t *size);
int vx_bus_message_read_strv(vx_bus_message *m, char ***l);
int vx_bus_message_read_strv_extend(vx_bus_message *m, char ***l);
int vx_bus_message_skip(vx_bus_message *m, const char *types);
int vx_bus_message_enter_container(vx_bus_message *m, char type, const char *contents);
int vx_bus_message_exit_container(vx_bus_message *m);
int vx_bus_message_peek_type(vx_bus_message *m, char *type, const char **contents);
int vx_bus_message_verify_type(vx_bus_message *m, char type, const char *contents);
int vx_bus_message_at_end(vx_bus_message *m, int complete);
int vx_bus_message_rewind(vx_bus_message *m, int complete);

#ifdef __cplusplus
}
#endif
