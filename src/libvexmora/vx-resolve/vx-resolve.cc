// The asynchronous resolver, the caller's side: the resolver and its queries, requests sent to the workers
// and their answers completing queries in the caller's thread.
#include "vexmora/vx-resolve.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "macro.h"
#include "process-util.h"
#include "resolve-internal.h"
#include "resolve-private.h"
#include "socket-util.h"
#include "time-util.h"

using namespace vxresolve;

namespace {

// Lets a caller start lookups that complete later through a handler. A request creates a query,
// starts workers as needed and sends a datagram; vx_resolve_process, called directly, by
// vx_resolve_wait or from the event loop, receives one answer, finds the query by its id and runs
// the handler. A query owned by the caller holds a reference on the resolver, while a floating one
// is owned by the resolver and released after its handler. Counters, list and reference counts
// have no lock, so a resolver and its queries must not be used from several threads at once.
thread_local vx_resolve *default_resolve = nullptr;

// Detects use in a forked child, which inherits this memory but not the worker threads. The public
// calls turn a true result into -ECHILD, NULL or a silent return.
bool resolve_pid_changed(const vx_resolve *r) {
        return r->original_pid != getpid_cached();
}

// A query that left its resolver is no longer tied to the process that made it.
bool query_pid_changed(const vx_resolve_query *q) {
        return q->resolve && resolve_pid_changed(q->resolve);
}

// Starts workers up to one per outstanding request and one more, all with every signal blocked.
int start_threads(vx_resolve *resolve, unsigned extra) {
        sigset_t ss, saved;
        // A new thread inherits the signal mask of its creator, so the mask is filled before
        // pthread_create() and restored after the loop. Otherwise a signal meant for the program
        // could be delivered to a worker.
        assert_se(sigfillset(&ss) >= 0);
        if (int r = pthread_sigmask(SIG_BLOCK, &ss, &saved); r > 0)
                return -r;

        // The count only grows, up to the cap: with 3 requests outstanding and extra 1 the target
        // is 4 workers, with 20 outstanding it is 16.
        unsigned n = std::min(resolve->n_outstanding + extra, WORKERS_MAX);
        int r = 0;
        while (resolve->n_valid_workers < n) {
                pthread_t *t = &resolve->workers[resolve->n_valid_workers];
                r = pthread_create(t, nullptr, worker_main, resolve);
                if (r > 0) {
                        // pthread_create() returns a positive error number instead of setting
                        // errno, so the sign is turned here. The failed slot is not counted, and
                        // resolve_free joins just the threads that n_valid_workers covers.
                        r = -r;
                        break;
                }
                // Named here rather than by itself, so that it carries the name from its first moment.
                (void) pthread_setname_np(*t, "vx-resolve");
                resolve->n_valid_workers++;
        }

        (void) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return r;
}

// Frees lists built by unpack_addrinfo, where node, address and name are separate allocations.
// They must not go to freeaddrinfo(), which expects the C library's own layout.
void free_addrinfo_list(struct addrinfo *ai) {
        while (ai) {
                struct addrinfo *next = ai->ai_next;
                free(ai->ai_addr);
                free(ai->ai_canonname);
                free(ai);
                ai = next;
        }
}

// Takes the query out of the slot table, the list and the counters. Clearing q->resolve makes a
// second call a no-op, so complete_query and resolve_free can disconnect a query that
// resolve_query_free later visits again.
void resolve_query_disconnect(vx_resolve_query *q) {
        vx_resolve *resolve = q->resolve;
        if (!resolve)
                return;

        if (q->done) {
                assert_se(resolve->n_done > 0);
                resolve->n_done--;
        }
        // An answer still under way will find this slot empty, or taken by a query with another
        // id, and handle_response then drops it. n_outstanding stays as it is until that answer
        // arrives.
        resolve->query_array[q->id % QUERIES_MAX] = nullptr;

        if (q->prev)
                q->prev->next = q->next;
        else
                resolve->queries = q->next;
        if (q->next)
                q->next->prev = q->prev;
        q->prev = q->next = nullptr;

        assert_se(resolve->n_queries > 0);
        resolve->n_queries--;
        q->resolve = nullptr;
        // This comes last because it may free the resolver. A floating query never held a
        // reference, so it has none to give back.
        if (!q->floating)
                vx_resolve_unref(resolve);
}

void resolve_query_free(vx_resolve_query *q) {
        // Once disconnected, the query can no longer be reached through the resolver when the
        // destroy callback runs. The callback gets the userdata as it is now, including a value
        // set after the request.
        resolve_query_disconnect(q);
        if (q->destroy_callback)
                q->destroy_callback(q->userdata);
        free_addrinfo_list(q->addrinfo);
        free(q->host);
        free(q->serv);
        free(q);
}

void resolve_free(vx_resolve *resolve) {
        PROTECT_ERRNO;

        while (vx_resolve_query *q = resolve->queries) {
                // A query that is not floating holds a reference, so the count could not have
                // reached zero with one of those still listed.
                assert_se(q->floating);
                // Someone else may hold a reference to this query, and then the unref below does
                // not free it. Disconnecting first leaves such a survivor with a NULL resolver
                // instead of a dangling one.
                resolve_query_disconnect(q);
                vx_resolve_query_unref(q);
        }

        if (resolve->default_resolve_ptr && *resolve->default_resolve_ptr == resolve)
                *resolve->default_resolve_ptr = nullptr;

        // The flag is set before the exit messages, so a worker that finishes a lookup stops at
        // its next check even if other requests are queued ahead of those messages.
        resolve->dead = true;
        vx_resolve_detach_event(resolve);

        if (resolve->fds[REQUEST_SEND] >= 0) {
                RHeader req = {.type = REQUEST_EXIT, .id = 0, .length = sizeof req};
                struct iovec iov = {&req, sizeof req};
                // One for each worker; a worker that sees the flag first leaves its message unread.
                for (unsigned i = 0; i < resolve->n_valid_workers; i++)
                        (void) send_message(resolve->fds[REQUEST_SEND], &iov, 1);
        }
        // The workers use the sockets and the record itself until they return, so the join has to
        // come before both are released. A lookup in progress is waited for.
        for (unsigned i = 0; i < resolve->n_valid_workers; i++)
                (void) pthread_join(resolve->workers[i], nullptr);

        close_many(resolve->fds, _FD_MAX);
        // The record was allocated with calloc() and constructed in place by vx_resolve_new, so it
        // is destroyed and freed in two steps rather than with delete.
        resolve->~vx_resolve();
        free(resolve);
}

int alloc_query(vx_resolve *resolve, bool floating, vx_resolve_query **ret) {
        // Completed queries count too until they are released. With fewer than 256 queries the
        // table has a free slot, which guarantees that the search below ends.
        if (resolve->n_queries >= QUERIES_MAX)
                return -ENOBUFS;
        // The new request is not yet in n_outstanding, hence the extra 1. Without a running worker
        // nobody would read it.
        if (int r = start_threads(resolve, 1); r < 0)
                return r;

        // Skips ids whose slot is held by a long-lived query: if current_id is 256 and query 0
        // still exists, slot 0 is taken and the new query gets id 257. The id may wrap around, as
        // 256 divides the range of unsigned.
        while (resolve->query_array[resolve->current_id % QUERIES_MAX])
                resolve->current_id++;

        auto *q = static_cast<vx_resolve_query *>(calloc(1, sizeof(vx_resolve_query)));
        if (!q)
                return -ENOMEM;
        // This single reference belongs to the caller or, for a floating query, to the resolver,
        // which drops it in complete_query or resolve_free.
        q->n_ref = 1;
        q->resolve = resolve;
        q->floating = floating;
        q->id = resolve->current_id++;
        resolve->query_array[q->id % QUERIES_MAX] = q;
        resolve->n_queries++;

        q->next = resolve->queries;
        if (q->next)
                q->next->prev = q;
        resolve->queries = q;

        if (!floating)
                vx_resolve_ref(resolve);
        *ret = q;
        return 0;
}

// Sends the request of a new query and hands the query out, or releases it.
int send_query(vx_resolve *resolve, vx_resolve_query **ret, vx_resolve_query *q, const struct iovec *iov, size_t n,
               vx_resolve_destroy_t destroy_callback) {
        // On failure the query is released before the destroy callback is stored, so the caller
        // keeps the responsibility for userdata.
        if (int r = send_message(resolve->fds[REQUEST_SEND], iov, n); r < 0) {
                vx_resolve_query_unref(q);
                return r;
        }
        // Counts requests sent and not yet answered, whether or not their query still exists;
        // start_threads sizes the pool by it.
        resolve->n_outstanding++;
        q->destroy_callback = destroy_callback;
        if (ret)
                *ret = q;
        return 0;
}

// Rebuilds the linked list from the packed records that serialize_addrinfo wrote. The output is
// set only on success, and an empty input gives a NULL list.
int unpack_addrinfo(const uint8_t *p, size_t length, struct addrinfo **ret) {
        struct addrinfo *first = nullptr, **tail = &first;
        ScopeGuard undo{[&] { free_addrinfo_list(first); }};

        while (length > 0) {
                AddrInfoSerialization s;
                if (length < sizeof s)
                        return -EBADMSG;
                // The record may start at any address, since the address and name before it have
                // arbitrary lengths; it is copied out before its fields are read.
                memcpy(&s, p, sizeof s);
                p += sizeof s;
                length -= sizeof s;
                // The second test subtracts rather than adds, so huge lengths cannot wrap. With 20
                // bytes left, an address of 16 and a name of 5 fail, because 5 > 20 - 16.
                if (s.ai_addrlen > length || s.canonname_len > length - s.ai_addrlen)
                        return -EBADMSG;

                auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
                if (!ai)
                        return -ENOMEM;
                *tail = ai;
                // The node is linked before its address and name are copied, so the guard frees it
                // as well if one of those copies fails.
                tail = &ai->ai_next;

                ai->ai_flags = s.ai_flags;
                ai->ai_family = s.ai_family;
                ai->ai_socktype = s.ai_socktype;
                ai->ai_protocol = s.ai_protocol;
                ai->ai_addrlen = static_cast<socklen_t>(s.ai_addrlen);
                if (s.ai_addrlen > 0 && !(ai->ai_addr = static_cast<struct sockaddr *>(memdup(p, s.ai_addrlen))))
                        return -ENOMEM;
                // The transmitted length counts the NUL and strndup() adds its own, so one is
                // subtracted.
                if (s.canonname_len > 0 &&
                    !(ai->ai_canonname =
                              strndup(reinterpret_cast<const char *>(p + s.ai_addrlen), s.canonname_len - 1)))
                        return -ENOMEM;
                p += s.ai_addrlen + s.canonname_len;
                length -= s.ai_addrlen + s.canonname_len;
        }

        undo.disarm();
        *ret = first;
        return 0;
}

int complete_query(vx_resolve *resolve, vx_resolve_query *q) {
        // Done and n_done change together and before the handler runs; resolve_query_disconnect
        // relies on this when it takes the query out of n_done.
        q->done = true;
        resolve->n_done++;
        // The extra reference keeps q alive if the handler drops the last one of its owner. A set
        // current also makes vx_resolve_process refuse to run inside the handler.
        resolve->current = vx_resolve_query_ref(q);

        // Restores the worker's error values in this thread, so that a handler given EAI_SYSTEM
        // can read errno as after a direct getaddrinfo() call.
        errno = q->_errno;
        h_errno = q->_h_errno;
        int r = q->type == REQUEST_ADDRINFO ? q->getaddrinfo_handler(q, q->ret, q->addrinfo, q->userdata)
                                            : q->getnameinfo_handler(q, q->ret, q->host, q->serv, q->userdata);

        resolve->current = nullptr;
        // The flag is read after the handler, which may have changed it with
        // vx_resolve_query_set_floating. For a floating query the first unref gives up the
        // resolver's reference and the one below that of current.
        if (q->floating) {
                resolve_query_disconnect(q);
                vx_resolve_query_unref(q);
        }
        vx_resolve_query_unref(q);
        return r < 0 ? r : 1;
}

int handle_addrinfo_response(vx_resolve_query *q, const Packet *packet, size_t length) {
        const AddrInfoResponse *resp = &packet->addrinfo_response;
        if (length < sizeof *resp || q->type != REQUEST_ADDRINFO)
                return -EBADMSG;

        q->ret = resp->ret;
        q->_errno = abs(resp->_errno);
        q->_h_errno = resp->_h_errno;

        int r = unpack_addrinfo(packet->bytes + sizeof *resp, length - sizeof *resp, &q->addrinfo);
        // An answer that cannot be unpacked still completes the query, as a system error with a
        // NULL list. Returning the error instead would leave the handler uncalled.
        if (r < 0) {
                q->ret = EAI_SYSTEM;
                q->_errno = -r;
                q->_h_errno = 0;
        }
        return 0;
}

int handle_nameinfo_response(vx_resolve_query *q, const Packet *packet, size_t length) {
        const NameInfoResponse *resp = &packet->nameinfo_response;
        if (length < sizeof *resp || q->type != REQUEST_NAMEINFO)
                return -EBADMSG;

        // Both lengths are capped before they are added, so the sum stays at or below 48 + 253 +
        // 253 = 554 and cannot wrap. As the NUL is counted, the longest accepted name has 252
        // characters.
        if (resp->hostlen > ANSWER_NAME_MAX || resp->servlen > ANSWER_NAME_MAX ||
            length < sizeof *resp + resp->hostlen + resp->servlen) {
                q->ret = EAI_SYSTEM;
                q->_errno = EIO;
                q->_h_errno = 0;
                return 0;
        }

        q->ret = resp->ret;
        q->_errno = abs(resp->_errno);
        q->_h_errno = resp->_h_errno;

        const char *p = reinterpret_cast<const char *>(packet->bytes + sizeof *resp);
        // Absent strings stay NULL. If the second copy fails, the host already stored stays with
        // the query and is freed along with it.
        if ((resp->hostlen > 0 && !(q->host = strndup(p, resp->hostlen - 1))) ||
            (resp->servlen > 0 && !(q->serv = strndup(p + resp->hostlen, resp->servlen - 1)))) {
                q->ret = EAI_MEMORY;
                q->_errno = ENOMEM;
                q->_h_errno = 0;
        }
        return 0;
}

int handle_response(vx_resolve *resolve, const Packet *packet, size_t length) {
        const RHeader *resp = &packet->header;
        // The datagram size and the length in the header have to agree before anything behind the
        // header is read.
        if (length < sizeof *resp || resp->length != length)
                return -EIO;

        // The notice of a finished worker answers no request, so it is handled before
        // n_outstanding is lowered. It also makes the other workers stop at their next check.
        if (resp->type == RESPONSE_EXITED) {
                resolve->dead = true;
                return 1;
        }

        assert_se(resolve->n_outstanding > 0);
        resolve->n_outstanding--;

        // The slot alone does not identify a query. If query 5 was released and query 261 took
        // slot 5 (261 % 256), a late answer with id 5 is dropped because the ids differ.
        vx_resolve_query *q = resolve->query_array[resp->id % QUERIES_MAX];
        if (!q || q->id != resp->id)
                return 1; // released meanwhile

        int r;
        switch (resp->type) {
        case RESPONSE_ADDRINFO:
                r = handle_addrinfo_response(q, packet, length);
                break;
        case RESPONSE_NAMEINFO:
                r = handle_nameinfo_response(q, packet, length);
                break;
        default:
                return 1;
        }
        if (r < 0)
                return r;
        return complete_query(resolve, q);
}

int io_callback(vx_event_source *, int, uint32_t, void *userdata) {
        // Passes on errors, including a negative result of a query's handler, and turns the other
        // results into 1.
        int r = vx_resolve_process(static_cast<vx_resolve *>(userdata));
        return r < 0 ? r : 1;
}

// Datagram sockets keep message boundaries, so a recv() yields one whole message and several
// workers can read from the same socket without mixing requests.
int make_socket_pair(int *recv_fd, int *send_fd) {
        int p[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p) < 0)
                return -errno;
        *recv_fd = fd_move_above_stdio(p[0]);
        *send_fd = fd_move_above_stdio(p[1]);
        for (int fd : p) {
                (void) fd_set_sndbuf(fd, SOCKET_BUFFER, true);
                (void) fd_set_rcvbuf(fd, SOCKET_BUFFER, true);
        }
        return 0;
}

} // namespace

int vx_resolve_new(vx_resolve **ret) {
        assert_return(ret, -EINVAL);

        auto *mem = static_cast<vx_resolve *>(calloc(1, sizeof(vx_resolve)));
        if (!mem)
                return -ENOMEM;
        OwnedResolve resolve{new (mem) vx_resolve{}};
        // The count, the pid and the descriptors are set before the first step that can fail;
        // resolve_free tests the request descriptor for a negative value to tell whether there is
        // anything to send to.
        resolve->n_ref = 1;
        resolve->original_pid = getpid_cached();
        std::fill_n(resolve->fds, _FD_MAX, -EBADF);

        if (int r = make_socket_pair(&resolve->fds[REQUEST_RECV], &resolve->fds[REQUEST_SEND]); r < 0)
                return r;
        if (int r = make_socket_pair(&resolve->fds[RESPONSE_RECV], &resolve->fds[RESPONSE_SEND]); r < 0)
                return r;
        // The answer side must not block, since vx_resolve_process may be called with nothing
        // waiting. The request side stays blocking, so that idle workers sleep in recv().
        if (int r = fd_nonblock(resolve->fds[RESPONSE_RECV], true); r < 0)
                return r;

        *ret = TAKE_PTR(resolve);
        return 0;
}

int vx_resolve_default(vx_resolve **ret) {
        // Without an output pointer this is a plain query: 1 if the thread has a default resolver,
        // 0 if not, and nothing is created.
        if (!ret)
                return !!default_resolve;
        if (default_resolve) {
                *ret = vx_resolve_ref(default_resolve);
                return 0;
        }

        vx_resolve *resolve;
        if (int r = vx_resolve_new(&resolve); r < 0)
                return r;
        // The thread's pointer holds no reference. The resolver remembers where that pointer
        // lives, and resolve_free clears it when the last user lets go, so the next call makes a
        // new one.
        resolve->default_resolve_ptr = &default_resolve;
        resolve->tid = gettid();
        default_resolve = resolve;
        *ret = resolve;
        return 1;
}

vx_resolve *vx_resolve_ref(vx_resolve *resolve) {
        if (!resolve)
                return nullptr;
        assert_se(resolve->n_ref > 0 && resolve->n_ref < UINT_MAX);
        resolve->n_ref++;
        return resolve;
}

vx_resolve *vx_resolve_unref(vx_resolve *resolve) {
        // A forked child must neither stop nor wait for workers that run only in its parent.
        if (!resolve || resolve_pid_changed(resolve))
                return nullptr;
        assert_se(resolve->n_ref > 0);
        if (--resolve->n_ref == 0)
                resolve_free(resolve);
        return nullptr;
}

int vx_resolve_get_tid(vx_resolve *resolve, pid_t *ret) {
        assert_return(resolve, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);

        // The thread id is stored just for default resolvers; others answer through their event
        // loop, or with -ENXIO when none is attached.
        if (resolve->tid != 0) {
                *ret = resolve->tid;
                return 0;
        }
        if (resolve->event)
                return vx_event_get_tid(resolve->event, ret);
        return -ENXIO;
}

int vx_resolve_get_fd(vx_resolve *resolve) {
        assert_return(resolve, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);
        return resolve->fds[RESPONSE_RECV];
}

int vx_resolve_get_events(vx_resolve *resolve) {
        assert_return(resolve, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);
        // Done queries that the caller still holds need no more input: with 3 queries of which 3
        // are done the result is 0, with 2 done it is POLLIN.
        return resolve->n_queries > resolve->n_done ? POLLIN : 0;
}

int vx_resolve_get_timeout(vx_resolve *resolve, uint64_t *ret) {
        assert_return(resolve, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);
        *ret = USEC_INFINITY;
        return 0;
}

// Handles at most one message per call: 0 means nothing was waiting, 1 that a message was taken,
// and a negative value is an error of the transport or of the handler.
int vx_resolve_process(vx_resolve *resolve) {
        assert_return(resolve, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);
        if (resolve->current)
                return -EBUSY; // called from a handler

        // A handler may drop the caller's last reference.
        OwnedResolve hold{vx_resolve_ref(resolve)};

        Packet packet;
        ssize_t l = recv(resolve->fds[RESPONSE_RECV], &packet, sizeof packet, 0);
        if (l < 0)
                return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;
        if (l == 0)
                return -ECONNREFUSED;
        return handle_response(resolve, &packet, static_cast<size_t>(l));
}

int vx_resolve_wait(vx_resolve *resolve, uint64_t timeout_usec) {
        assert_return(resolve, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);

        // With no unfinished query no answer is awaited, so the call returns at once instead of
        // sleeping until the timeout.
        if (resolve->n_done >= resolve->n_queries)
                return 0;

        int r;
        do
                r = fd_wait_for_event(resolve->fds[RESPONSE_RECV], POLLIN, timeout_usec);
        while (r == -EINTR);
        if (r < 0)
                return r;
        if (r == 0)
                return -ETIMEDOUT;
        return vx_resolve_process(resolve);
}

int vx_resolve_attach_event(vx_resolve *resolve, vx_event *e, int64_t priority) {
        assert_return(resolve, -EINVAL);
        assert_return(!resolve->event, -EBUSY);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);

        // Until disarmed, the guard undoes a partial attachment on each early return, so a failed
        // call leaves the resolver ready for another attempt.
        ScopeGuard detach{[&] { vx_resolve_detach_event(resolve); }};
        if (e)
                resolve->event = vx_event_ref(e);
        else if (int r = vx_event_default(&resolve->event); r < 0)
                return r;

        if (int r = vx_event_add_io(resolve->event, &resolve->event_source, resolve->fds[RESPONSE_RECV], POLLIN,
                                    io_callback, resolve);
            r < 0)
                return r;
        if (int r = vx_event_source_set_priority(resolve->event_source, priority); r < 0)
                return r;

        detach.disarm();
        return 0;
}

int vx_resolve_detach_event(vx_resolve *resolve) {
        assert_return(resolve, -EINVAL);

        if (!resolve->event)
                return 0;
        // The source is given up before the event it was added to. Workers and queries are
        // untouched, and the caller can go on with vx_resolve_process or vx_resolve_wait.
        resolve->event_source = vx_event_source_disable_unref(resolve->event_source);
        resolve->event = vx_event_unref(resolve->event);
        return 1;
}

vx_event *vx_resolve_get_event(vx_resolve *resolve) {
        assert_return(resolve, nullptr);
        return resolve->event;
}

int resolve_getaddrinfo_with_destroy_callback(vx_resolve *resolve, vx_resolve_query **ret, const char *node,
                                              const char *service, const struct addrinfo *hints,
                                              vx_resolve_getaddrinfo_handler_t callback,
                                              vx_resolve_destroy_t destroy_callback, void *userdata) {
        assert_return(resolve, -EINVAL);
        assert_return(node || service, -EINVAL);
        assert_return(callback, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);

        // Lengths include the NUL, and 0 marks an absent string, so an empty string (length 1)
        // stays distinct from NULL. The two together may take 10240 - 56 = 10184 bytes.
        size_t node_len = node ? strlen(node) + 1 : 0, service_len = service ? strlen(service) + 1 : 0;
        // A worker could not take it in one piece.
        if (node_len + service_len > BUFSIZE - sizeof(AddrInfoRequest))
                return -EMSGSIZE;

        vx_resolve_query *q;
        // Without an output pointer the caller could never release the query, so it is made
        // floating and the resolver owns it.
        if (int r = alloc_query(resolve, !ret, &q); r < 0)
                return r;
        q->type = REQUEST_ADDRINFO;
        q->getaddrinfo_handler = callback;
        q->userdata = userdata;

        AddrInfoRequest req = {
                .header = {.type = REQUEST_ADDRINFO,
                           .id = q->id,
                           .length = sizeof(AddrInfoRequest) + node_len + service_len},
                .hints_valid = hints != nullptr,
                .ai_flags = hints ? hints->ai_flags : 0,
                .ai_family = hints ? hints->ai_family : 0,
                .ai_socktype = hints ? hints->ai_socktype : 0,
                .ai_protocol = hints ? hints->ai_protocol : 0,
                .node_len = node_len,
                .service_len = service_len,
        };
        struct iovec iov[3] = {
                {&req, sizeof req},
                {const_cast<char *>(node), node_len},
                {const_cast<char *>(service), service_len},
        };
        return send_query(resolve, ret, q, iov, ELEMENTSOF(iov), destroy_callback);
}

int vx_resolve_getaddrinfo(vx_resolve *resolve, vx_resolve_query **ret, const char *node, const char *service,
                           const struct addrinfo *hints, vx_resolve_getaddrinfo_handler_t callback, void *userdata) {
        return resolve_getaddrinfo_with_destroy_callback(resolve, ret, node, service, hints, callback, nullptr,
                                                         userdata);
}

int resolve_getnameinfo_with_destroy_callback(vx_resolve *resolve, vx_resolve_query **ret, const struct sockaddr *sa,
                                              socklen_t salen, int flags, uint64_t get,
                                              vx_resolve_getnameinfo_handler_t callback,
                                              vx_resolve_destroy_t destroy_callback, void *userdata) {
        assert_return(resolve, -EINVAL);
        assert_return(sa, -EINVAL);
        // The upper bound matches the check in handle_nameinfo_request, which would otherwise
        // reject the request and end its worker.
        assert_return(salen >= sizeof(struct sockaddr) && salen <= sizeof(union sockaddr_union), -EINVAL);
        assert_return((get & ~static_cast<uint64_t>(VX_RESOLVE_GET_BOTH)) == 0, -EINVAL);
        assert_return(callback, -EINVAL);
        assert_return(!resolve_pid_changed(resolve), -ECHILD);

        vx_resolve_query *q;
        if (int r = alloc_query(resolve, !ret, &q); r < 0)
                return r;
        q->type = REQUEST_NAMEINFO;
        q->getnameinfo_handler = callback;
        q->userdata = userdata;

        // The public flags are mapped one by one onto the protocol's own bits, so the message
        // format does not depend on their values.
        NameInfoRequest req = {
                .header = {.type = REQUEST_NAMEINFO, .id = q->id, .length = sizeof(NameInfoRequest) + salen},
                .flags = flags,
                .sockaddr_len = salen,
                .get = static_cast<uint8_t>(((get & VX_RESOLVE_GET_HOST_NAME) ? NAMEINFO_GET_HOST : 0) |
                                            ((get & VX_RESOLVE_GET_SERVICE_NAME) ? NAMEINFO_GET_SERVICE : 0)),
        };
        struct iovec iov[2] = {{&req, sizeof req}, {const_cast<struct sockaddr *>(sa), salen}};
        return send_query(resolve, ret, q, iov, ELEMENTSOF(iov), destroy_callback);
}

int vx_resolve_getnameinfo(vx_resolve *resolve, vx_resolve_query **ret, const struct sockaddr *sa, socklen_t salen,
                           int flags, uint64_t get, vx_resolve_getnameinfo_handler_t callback, void *userdata) {
        return resolve_getnameinfo_with_destroy_callback(resolve, ret, sa, salen, flags, get, callback, nullptr,
                                                         userdata);
}

vx_resolve_query *vx_resolve_query_ref(vx_resolve_query *q) {
        if (!q)
                return nullptr;
        assert_se(q->n_ref > 0 && q->n_ref < UINT_MAX);
        q->n_ref++;
        return q;
}

// Dropping the last reference before the answer arrives cancels the query in effect: its handler
// is not called, though the worker still finishes the lookup.
vx_resolve_query *vx_resolve_query_unref(vx_resolve_query *q) {
        if (!q)
                return nullptr;
        assert_se(q->n_ref > 0);
        if (--q->n_ref == 0)
                resolve_query_free(q);
        return nullptr;
}

int vx_resolve_query_is_done(vx_resolve_query *q) {
        assert_return(q, -EINVAL);
        assert_return(!query_pid_changed(q), -ECHILD);
        return q->done;
}

void *vx_resolve_query_get_userdata(vx_resolve_query *q) {
        assert_return(q, nullptr);
        assert_return(!query_pid_changed(q), nullptr);
        return q->userdata;
}

void *vx_resolve_query_set_userdata(vx_resolve_query *q, void *userdata) {
        assert_return(q, nullptr);
        assert_return(!query_pid_changed(q), nullptr);
        void *old = q->userdata;
        q->userdata = userdata;
        return old;
}

int vx_resolve_query_get_destroy_callback(vx_resolve_query *q, vx_resolve_destroy_t *ret) {
        assert_return(q, -EINVAL);
        assert_return(!query_pid_changed(q), -ECHILD);
        if (ret)
                *ret = q->destroy_callback;
        return !!q->destroy_callback;
}

int vx_resolve_query_set_destroy_callback(vx_resolve_query *q, vx_resolve_destroy_t destroy_callback) {
        assert_return(q, -EINVAL);
        assert_return(!query_pid_changed(q), -ECHILD);
        q->destroy_callback = destroy_callback;
        return 0;
}

int vx_resolve_query_get_floating(vx_resolve_query *q) {
        assert_return(q, -EINVAL);
        assert_return(!query_pid_changed(q), -ECHILD);
        return q->floating;
}

int vx_resolve_query_set_floating(vx_resolve_query *q, int b) {
        assert_return(q, -EINVAL);
        assert_return(!query_pid_changed(q), -ECHILD);

        // The negations reduce b to 0 or 1, so an argument such as 2 compares equal to a set flag
        // and changes nothing.
        if (q->floating == !!b)
                return 0;
        if (!q->resolve)
                return -ESTALE;

        // The flag changes before the references do, because both paths below may free something:
        // resolve_free asserts that its queries float, and resolve_query_disconnect reads the flag
        // to decide whether to drop a resolver reference.
        q->floating = b;
        if (b) {
                // The resolver's reference on the query is taken first. The unref after it may
                // free the resolver, which then disconnects this query and drops that same
                // reference, leaving the caller's own intact.
                vx_resolve_query_ref(q);
                vx_resolve_unref(q->resolve);
        } else {
                // The reverse trade: the query gets its resolver reference before the resolver
                // gives up the query. If that was the last reference, freeing the query returns
                // the one just taken.
                vx_resolve_ref(q->resolve);
                vx_resolve_query_unref(q);
        }
        return 1;
}

vx_resolve *vx_resolve_query_get_resolve(vx_resolve_query *q) {
        assert_return(q, nullptr);
        assert_return(!query_pid_changed(q), nullptr);
        // No reference is added for the caller. The result is NULL once the query was
        // disconnected, as happens to a floating query after its handler.
        return q->resolve;
}
