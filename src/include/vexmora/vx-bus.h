/* The message bus library: connections, messages with typed append and read, names and their
 * validity, with the error and credential parts. */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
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
/* Runs once when a slot is freed, with the userdata it holds then. */
typedef void (*vx_bus_destroy_t)(void *userdata);
typedef struct vx_bus_track vx_bus_track;
typedef int (*vx_bus_track_handler_t)(vx_bus_track *track, void *userdata);

/* Stand-ins for the calling thread's default connections wherever a connection is taken. */
#ifdef __cplusplus
/* Named casts in C++, so that callers building with -Wold-style-cast can use them. */
#define VX_BUS_DEFAULT (reinterpret_cast<vx_bus *>(1))
#define VX_BUS_DEFAULT_USER (reinterpret_cast<vx_bus *>(2))
#define VX_BUS_DEFAULT_SYSTEM (reinterpret_cast<vx_bus *>(3))
#else
#define VX_BUS_DEFAULT ((vx_bus *) 1)
#define VX_BUS_DEFAULT_USER ((vx_bus *) 2)
#define VX_BUS_DEFAULT_SYSTEM ((vx_bus *) 3)
#endif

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
/* Writes out what is queued before closing and dropping the reference. */
vx_bus *vx_bus_flush_close_unref(vx_bus *bus);
/* Flushes and closes the calling thread's starter, user and system default connections. */
void vx_bus_default_flush_close(void);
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

/* Starts an unstarted connection: on its descriptors, else on its address. A bus client greets
 * the broker with Hello, which goes out first once authentication is done. Returns 0 or 1. */
int vx_bus_start(vx_bus *bus);

/* Seals m with the next cookie and writes or queues it (bus NULL: the message's connection).
 * Returns 1; -ENOTCONN when not open, -ENOBUFS when the write queue is full, -ECONNRESET when
 * the connection broke. */
int vx_bus_send(vx_bus *bus, vx_bus_message *m, uint64_t *cookie);
/* -EEXIST when m is addressed elsewhere and no destination is given. */
int vx_bus_send_to(vx_bus *bus, vx_bus_message *m, const char *destination, uint64_t *cookie);
/* Waits for the reply of a method call (usec 0: the default timeout). 1 with the reply; on failure
 * the negative errno, also stored in error: -ETIMEDOUT, -ELOOP for a call to oneself. Messages
 * that arrive meanwhile stay queued for vx_bus_process. */
int vx_bus_call(vx_bus *bus, vx_bus_message *m, uint64_t usec, vx_bus_error *error, vx_bus_message **reply);
/* Sends a method call; callback gets the reply, or a synthetic error on timeout or disconnect.
 * Without a slot pointer the pending call belongs to the connection. Returns 1. */
int vx_bus_call_async(vx_bus *bus, vx_bus_slot **slot, vx_bus_message *m, vx_bus_message_handler_t callback,
                      void *userdata, uint64_t usec);
/* One step of work: > 0 when something was done, 0 when nothing was to do; -EBUSY from inside a
 * callback, -ECONNRESET once closed. A message nobody handled is handed out through ret. */
int vx_bus_process(vx_bus *bus, vx_bus_message **ret);
int vx_bus_process_priority(vx_bus *bus, int64_t priority, vx_bus_message **ret);
/* Blocks until the connection can make progress or timeout_usec passed (UINT64_MAX: no limit). */
int vx_bus_wait(vx_bus *bus, uint64_t timeout_usec);
/* Blocks until everything queued is written; -EUNATCH while waiting for the socket. */
int vx_bus_flush(vx_bus *bus);
/* Queues a sealed message as if it had been received; -ENOBUFS when the read queue is full. */
int vx_bus_enqueue_for_read(vx_bus *bus, vx_bus_message *m);
/* A filter sees every received message before matches and objects. Returns 0. */
int vx_bus_add_filter(vx_bus *bus, vx_bus_slot **slot, vx_bus_message_handler_t callback, void *userdata);
/* A match rule runs callback for every received message it fits; on a client of a broker it is
 * also installed there, before this returns. A rule naming a well-known sender passes messages of
 * that name's current owner only. Returns 0; -EINVAL for a malformed rule, the broker's refusal. */
int vx_bus_add_match(vx_bus *bus, vx_bus_slot **slot, const char *match, vx_bus_message_handler_t callback,
                     void *userdata);
/* The same without waiting: the rule runs once the broker accepted it, and install_callback gets the
 * broker's answer. Without one, a refusal closes the connection. */
int vx_bus_add_match_async(vx_bus *bus, vx_bus_slot **slot, const char *match, vx_bus_message_handler_t callback,
                           vx_bus_message_handler_t install_callback, void *userdata);
/* Whether values of this type can be sent: for 'h', whether descriptor passing was agreed. */
int vx_bus_can_send(vx_bus *bus, char type);
int vx_bus_get_bus_id(vx_bus *bus, vx_id128_t *id);
/* Method calls still waiting for their reply. */
int vx_bus_pending_method_calls(vx_bus *bus);

/* Event-loop attachment: the loop polls the connection, processes it and flushes and closes it on
 * exit. event NULL: the thread's default loop. -EBUSY when already attached. */
int vx_bus_attach_event(vx_bus *bus, vx_event *event, int priority);
/* Releases the attached event loop: 1, or 0 when none was attached. */
int vx_bus_detach_event(vx_bus *bus);
/* The poll events the connection waits for (POLLIN, POLLOUT); -ENOTCONN when not open. */
int vx_bus_get_events(vx_bus *bus);
/* The absolute monotonic deadline of the next step: 1 with it, 0 when there is none (UINT64_MAX). */
int vx_bus_get_timeout(vx_bus *bus, uint64_t *timeout_usec);

/* Names placed into object paths as escaped elements. Encoding returns 0; decoding returns 1 with
 * the name, 0 when the path is not below prefix (decode) or does not fit the template
 * (decode_many); -EINVAL for invalid paths or a NULL name, -ENOMEM. Each "%" of a template stands
 * for one name. */
int vx_bus_path_encode(const char *prefix, const char *external_id, char **ret_path);
int vx_bus_path_decode(const char *path, const char *prefix, char **external_id);
int vx_bus_path_encode_many(char **out, const char *path_template, ...);
int vx_bus_path_decode_many(const char *path, const char *path_template, ...);

/* Slots: dropping the last reference ends the registration and runs the destroy callback. */
vx_bus_slot *vx_bus_slot_ref(vx_bus_slot *slot);
vx_bus_slot *vx_bus_slot_unref(vx_bus_slot *slot);
vx_bus *vx_bus_slot_get_bus(vx_bus_slot *slot);
void *vx_bus_slot_get_userdata(vx_bus_slot *slot);
void *vx_bus_slot_set_userdata(vx_bus_slot *slot, void *userdata);
int vx_bus_slot_set_destroy_callback(vx_bus_slot *slot, vx_bus_destroy_t callback);
int vx_bus_slot_get_destroy_callback(vx_bus_slot *slot, vx_bus_destroy_t *callback);
/* A floating slot belongs to its connection. Setting returns 1 when changed, 0 when not; -ESTALE
 * once the registration ended. */
int vx_bus_slot_get_floating(vx_bus_slot *slot);
int vx_bus_slot_set_floating(vx_bus_slot *slot, int b);
/* -ENXIO without a description. */
int vx_bus_slot_get_description(vx_bus_slot *slot, const char **description);
int vx_bus_slot_set_description(vx_bus_slot *slot, const char *description);
/* What the connection dispatches right now, when it does so for this slot; else NULL. */
vx_bus_message *vx_bus_slot_get_current_message(vx_bus_slot *slot);
vx_bus_message_handler_t vx_bus_slot_get_current_handler(vx_bus_slot *slot);
void *vx_bus_slot_get_current_userdata(vx_bus_slot *slot);

/* Convenience calls. Those that take an error fill it whenever they fail. */
int vx_bus_message_send(vx_bus_message *m);
int vx_bus_call_method(vx_bus *bus, const char *destination, const char *path, const char *interface,
                       const char *member, vx_bus_error *error, vx_bus_message **reply, const char *types, ...);
int vx_bus_call_methodv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, vx_bus_message **reply, const char *types, va_list ap);
int vx_bus_call_method_async(vx_bus *bus, vx_bus_slot **slot, const char *destination, const char *path,
                             const char *interface, const char *member, vx_bus_message_handler_t callback,
                             void *userdata, const char *types, ...);
int vx_bus_call_method_asyncv(vx_bus *bus, vx_bus_slot **slot, const char *destination, const char *path,
                              const char *interface, const char *member, vx_bus_message_handler_t callback,
                              void *userdata, const char *types, va_list ap);
int vx_bus_emit_signal_to(vx_bus *bus, const char *destination, const char *path, const char *interface,
                          const char *member, const char *types, ...);
int vx_bus_emit_signal_tov(vx_bus *bus, const char *destination, const char *path, const char *interface,
                           const char *member, const char *types, va_list ap);
int vx_bus_emit_signal(vx_bus *bus, const char *path, const char *interface, const char *member, const char *types,
                       ...);
int vx_bus_emit_signalv(vx_bus *bus, const char *path, const char *interface, const char *member, const char *types,
                        va_list ap);
/* Replies send nothing and return 0 for a call that expects no reply. */
int vx_bus_reply_method_return(vx_bus_message *call, const char *types, ...);
int vx_bus_reply_method_returnv(vx_bus_message *call, const char *types, va_list ap);
int vx_bus_reply_method_error(vx_bus_message *call, const vx_bus_error *e);
int vx_bus_reply_method_errno(vx_bus_message *call, int error, const vx_bus_error *e);
int vx_bus_reply_method_errorf(vx_bus_message *call, const char *name, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
int vx_bus_reply_method_errorfv(vx_bus_message *call, const char *name, const char *format, va_list ap)
        __attribute__((format(printf, 3, 0)));
int vx_bus_reply_method_errnof(vx_bus_message *call, int error, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
int vx_bus_reply_method_errnofv(vx_bus_message *call, int error, const char *format, va_list ap)
        __attribute__((format(printf, 3, 0)));
/* Properties through org.freedesktop.DBus.Properties. The reply of vx_bus_get_property is handed
 * out positioned inside its variant. */
int vx_bus_get_property(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, vx_bus_message **reply, const char *type);
int vx_bus_get_property_trivial(vx_bus *bus, const char *destination, const char *path, const char *interface,
                                const char *member, vx_bus_error *error, char type, void *ptr);
int vx_bus_get_property_string(vx_bus *bus, const char *destination, const char *path, const char *interface,
                               const char *member, vx_bus_error *error, char **ret);
int vx_bus_get_property_strv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                             const char *member, vx_bus_error *error, char ***ret);
int vx_bus_set_property(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, const char *type, ...);
int vx_bus_set_propertyv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                         const char *member, vx_bus_error *error, const char *type, va_list ap);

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

/* A readable tree of the message's values, to f (NULL: standard output), with the header,
 * addressing, error, timestamps and sender credentials first when asked. SUBTREE_ONLY dumps what is
 * left of the current container and stays inside it. Control characters of texts are printed as
 * C escapes. Returns 0, -EINVAL for unknown flags, or the logged error of reading. */
enum {
        VX_BUS_MESSAGE_DUMP_WITH_HEADER = 1 << 0,
        VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY = 1 << 1,
        _VX_BUS_MESSAGE_DUMP_KNOWN_FLAGS = VX_BUS_MESSAGE_DUMP_WITH_HEADER | VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY,
};
int vx_bus_message_dump(vx_bus_message *m, FILE *f, uint64_t flags);

/* Requests to the bus driver. Names cannot be unique names nor the driver's own; connections
 * without a broker give -EINVAL, closed ones -ENOTCONN. */
enum {
        VX_BUS_NAME_REPLACE_EXISTING = 1 << 0,
        VX_BUS_NAME_ALLOW_REPLACEMENT = 1 << 1,
        VX_BUS_NAME_QUEUE = 1 << 2,
};
/* Waits for Hello's answer; the name is borrowed. */
int vx_bus_get_unique_name(vx_bus *bus, const char **unique);
/* 1 primary owner, 0 queued, -EEXIST owned by another, -EALREADY already ours, -EIO otherwise. */
int vx_bus_request_name(vx_bus *bus, const char *name, uint64_t flags);
/* Without a callback a refused name closes the connection. */
int vx_bus_request_name_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *name, uint64_t flags,
                              vx_bus_message_handler_t callback, void *userdata);
/* 0 released, -ESRCH nobody owns it, -EADDRINUSE another owns it, -EIO otherwise. */
int vx_bus_release_name(vx_bus *bus, const char *name);
int vx_bus_release_name_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *name, vx_bus_message_handler_t callback,
                              void *userdata);
/* Both vectors, or nothing when a call fails. */
int vx_bus_list_names(vx_bus *bus, char ***acquired, char ***activatable);
/* The owner of name as the broker knows it; an empty mask only checks that the name has an owner
 * and hands out NULL. */
int vx_bus_get_name_creds(vx_bus *bus, const char *name, uint64_t mask, vx_bus_creds **creds);
/* The connection's socket peer as the kernel reported it; -ENODATA when nothing is known. */
int vx_bus_get_owner_creds(vx_bus *bus, uint64_t mask, vx_bus_creds **ret);
int vx_bus_get_name_machine_id(vx_bus *bus, const char *name, vx_id128_t *machine);

/* The sender's credentials: those the call carries when they hold every item of mask, else the
 * broker's (or the socket peer's) answer. */
int vx_bus_query_sender_creds(vx_bus_message *call, uint64_t mask, vx_bus_creds **ret);
/* 1 when the sender holds capability (negative: none asked) or is this process's user or root. */
int vx_bus_query_sender_privilege(vx_bus_message *call, int capability);
/* Subscribes to the signals that fit every filter given (NULL: any), through vx_bus_add_match and
 * vx_bus_add_match_async. -EINVAL for a filter that is not a valid name or path. */
int vx_bus_match_signal(vx_bus *bus, vx_bus_slot **slot, const char *sender, const char *path, const char *interface,
                        const char *member, vx_bus_message_handler_t callback, void *userdata);
int vx_bus_match_signal_async(vx_bus *bus, vx_bus_slot **slot, const char *sender, const char *path,
                              const char *interface, const char *member, vx_bus_message_handler_t callback,
                              vx_bus_message_handler_t install_callback, void *userdata);

/* Trackers of bus names, on client connections of a broker. The handler runs from processing
 * once the set is empty, again at each step while it returns 0. */
int vx_bus_track_new(vx_bus *bus, vx_bus_track **ret, vx_bus_track_handler_t handler, void *userdata);
vx_bus_track *vx_bus_track_ref(vx_bus_track *track);
vx_bus_track *vx_bus_track_unref(vx_bus_track *track);
/* 1 newly tracked, 0 already (counted again when recursive), -EOVERFLOW, or the driver's error
 * for a name without an owner. */
int vx_bus_track_add_name(vx_bus_track *track, const char *name);
int vx_bus_track_add_sender(vx_bus_track *track, vx_bus_message *m);
/* 1 when a count or the name was removed, 0 when not tracked. */
int vx_bus_track_remove_name(vx_bus_track *track, const char *name);
int vx_bus_track_remove_sender(vx_bus_track *track, vx_bus_message *m);
unsigned vx_bus_track_count(vx_bus_track *track);
int vx_bus_track_count_name(vx_bus_track *track, const char *name);
int vx_bus_track_count_sender(vx_bus_track *track, vx_bus_message *m);
const char *vx_bus_track_contains(vx_bus_track *track, const char *name);
/* Next gives NULL once names were added or removed since first. */
const char *vx_bus_track_first(vx_bus_track *track);
const char *vx_bus_track_next(vx_bus_track *track);
/* -EBUSY while names are tracked. */
int vx_bus_track_set_recursive(vx_bus_track *track, int b);
int vx_bus_track_get_recursive(vx_bus_track *track);
vx_bus *vx_bus_track_get_bus(vx_bus_track *track);
void *vx_bus_track_get_userdata(vx_bus_track *track);
void *vx_bus_track_set_userdata(vx_bus_track *track, void *userdata);
int vx_bus_track_set_destroy_callback(vx_bus_track *track, vx_bus_destroy_t callback);
int vx_bus_track_get_destroy_callback(vx_bus_track *track, vx_bus_destroy_t *ret);

#ifdef __cplusplus
}
#endif
