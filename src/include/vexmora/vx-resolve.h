/* Asynchronous name resolution: the C library's getaddrinfo() and getnameinfo() run on worker threads,
 * and their answers complete queries through a descriptor that an event loop can watch. */
#pragma once

#include <inttypes.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "vexmora/vx-event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_resolve vx_resolve;
typedef struct vx_resolve_query vx_resolve_query;

/* errno and h_errno hold what the worker saw when a handler runs. The address list and the names
 * belong to the query. A negative return is passed on by vx_resolve_process(). */
typedef int (*vx_resolve_getaddrinfo_handler_t)(vx_resolve_query *q, int ret, const struct addrinfo *ai,
                                                void *userdata);
typedef int (*vx_resolve_getnameinfo_handler_t)(vx_resolve_query *q, int ret, const char *host, const char *serv,
                                                void *userdata);
typedef void (*vx_resolve_destroy_t)(void *userdata);

/* What vx_resolve_getnameinfo() asks for. */
enum {
        VX_RESOLVE_GET_HOST_NAME = 1 << 0,
        VX_RESOLVE_GET_SERVICE_NAME = 1 << 1,
        VX_RESOLVE_GET_BOTH = VX_RESOLVE_GET_HOST_NAME | VX_RESOLVE_GET_SERVICE_NAME,
};

/* Every call below that takes a resolver or query answers -EINVAL for NULL and, but for reference
 * counting, -ECHILD in a process forked from the one that made the resolver. */

/* A new resolver. Returns 0, -ENOMEM or the error of making its sockets. */
int vx_resolve_new(vx_resolve **ret);
/* The calling thread's resolver. With ret NULL: 1 when the thread has one, else 0. Otherwise 0 and a
 * new reference to it, or 1 and a newly made one; -ENOMEM or a socket error. */
int vx_resolve_default(vx_resolve **ret);
vx_resolve *vx_resolve_ref(vx_resolve *resolve);
/* Frees the resolver with its last reference, when only floating queries are left; keeps errno.
 * Does nothing in a forked child, whose copy shares its parent's workers. Returns NULL. */
vx_resolve *vx_resolve_unref(vx_resolve *resolve);

/* The thread of a default resolver, else the thread of the attached default event loop; -ENXIO
 * for none. */
int vx_resolve_get_tid(vx_resolve *resolve, pid_t *ret);
/* The descriptor that becomes readable when an answer waits. */
int vx_resolve_get_fd(vx_resolve *resolve);
/* POLLIN while a query waits for its answer, else 0. */
int vx_resolve_get_events(vx_resolve *resolve);
/* Always USEC_INFINITY: the workers have no time limits. Returns 0. */
int vx_resolve_get_timeout(vx_resolve *resolve, uint64_t *ret);
/* Handles at most one waiting message, calling the handler of the query it answers. Returns 1 when
 * one was handled, 0 when none waited, the handler's negative return, -EBUSY when called from a
 * handler, -EIO or -EBADMSG for a malformed message, -ECONNREFUSED or -errno when reading fails. */
int vx_resolve_process(vx_resolve *resolve);
/* Returns 0 at once when no query waits; else waits up to timeout for a message (-ETIMEDOUT) and
 * handles it as vx_resolve_process(). */
int vx_resolve_wait(vx_resolve *resolve, uint64_t timeout_usec);

/* Lets the loop (NULL: the thread's default loop) handle answers with the given priority. Returns 0,
 * -EBUSY when already attached, or the loop's error (then detached again). */
int vx_resolve_attach_event(vx_resolve *resolve, vx_event *e, int64_t priority);
/* Returns 1 when a loop was detached, 0 when none was attached. */
int vx_resolve_detach_event(vx_resolve *resolve);
/* The attached loop, borrowed, or NULL. */
vx_event *vx_resolve_get_event(vx_resolve *resolve);

/* Sends a request to the workers. With q NULL the query is floating: the resolver owns it and
 * releases it once its handler ran. Return 0; -EINVAL for bad arguments (node and service both NULL,
 * an address length outside 16..128, get flags beyond VX_RESOLVE_GET_BOTH); -EMSGSIZE for names too
 * long for one request; -ENOBUFS while 256 queries exist; -ENOMEM; the error of starting a worker or
 * of sending. */
int vx_resolve_getaddrinfo(vx_resolve *resolve, vx_resolve_query **q, const char *node, const char *service,
                           const struct addrinfo *hints, vx_resolve_getaddrinfo_handler_t callback, void *userdata);
int vx_resolve_getnameinfo(vx_resolve *resolve, vx_resolve_query **q, const struct sockaddr *sa, socklen_t salen,
                           int flags, uint64_t get, vx_resolve_getnameinfo_handler_t callback, void *userdata);

vx_resolve_query *vx_resolve_query_ref(vx_resolve_query *q);
/* With the last reference the query leaves its resolver (a later answer is dropped), its destroy
 * callback runs and it is freed. Returns NULL. */
vx_resolve_query *vx_resolve_query_unref(vx_resolve_query *q);
int vx_resolve_query_is_done(vx_resolve_query *q);
void *vx_resolve_query_get_userdata(vx_resolve_query *q);
/* Returns the previous userdata. */
void *vx_resolve_query_set_userdata(vx_resolve_query *q, void *userdata);
/* 1 and the callback when one is set, else 0. ret may be NULL. */
int vx_resolve_query_get_destroy_callback(vx_resolve_query *q, vx_resolve_destroy_t *ret);
int vx_resolve_query_set_destroy_callback(vx_resolve_query *q, vx_resolve_destroy_t destroy_callback);
int vx_resolve_query_get_floating(vx_resolve_query *q);
/* A floating query is owned by its resolver and holds no reference on it. Returns 1 when changed,
 * 0 when it already was so, -ESTALE for a query that left its resolver. */
int vx_resolve_query_set_floating(vx_resolve_query *q, int b);
/* The resolver, or NULL once the query left it. */
vx_resolve *vx_resolve_query_get_resolve(vx_resolve_query *q);

#ifdef __cplusplus
}

#if __has_include("owned.h")
#include "owned.h"
using OwnedResolve = Owned<vx_resolve, vx_resolve_unref>;
using OwnedResolveQuery = Owned<vx_resolve_query, vx_resolve_query_unref>;
#endif
#endif
