/* The message bus library: connections, messages with typed append and read, names and their
 * validity, with the error and credential parts. */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus-error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_bus vx_bus;
typedef struct vx_bus_message vx_bus_message;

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
/* The default timeout of method calls: the setting, else $VEXMORA_BUS_TIMEOUT, else 25 s. */
int vx_bus_get_method_call_timeout(vx_bus *bus, uint64_t *ret);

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
