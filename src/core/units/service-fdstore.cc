// Descriptors a service holds in the manager: the store its processes fill, the connection of a
// per-connection instance, and the standard and extra descriptors it was created with.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "alloc-util.h"
#include "async.h"
#include "fd-util.h"
#include "fdset.h"
#include "list.h"
#include "service.h"
#include "socket-util.h"
#include "socket.h"
#include "stat-util.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

// 1 when the store holds fd (or another descriptor of the same file) already, 0 when not, or -errno.
int fd_store_holds(Service *s, int fd) {
        // The walk stops at the first match or the first failed comparison, so an error from one
        // entry hides a match further down the list. Both callers take a nonzero result as a
        // reason not to store fd.
        for (ServiceFDStore *i = s->fd_store; i; i = i->next)
                if (int r = same_fd(i->fd, fd); r != 0)
                        return r;
        return 0;
}

} // namespace

extern "C" {

// Prepends, so the newest descriptor stands at the head of the list. Ownership of fd passes to the
// callee whatever the result.
int service_add_fd_store(Service *s, int fd, const char *name, bool do_poll) {
        return service_add_fd_store_full(s, fd, name, do_poll, /* append= */ false);
}

// Takes ownership of fd_in whatever the outcome: the guard holds it first and the record takes it
// over later, so the caller must not use or close it afterwards. Returns 1 when the descriptor was
// stored, 0 when the store had it already and a negative errno on failure. The list and the count
// change only at the end, after the last step that can fail.
int service_add_fd_store_full(Service *s, int fd_in, const char *name, bool do_poll, bool append) {
        assert(s && fd_in >= 0);
        Unit *u = &s->meta;
        OwnedAsyncFd fd{fd_in};

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        log_unit_debug(u, "Trying to stash fd for dev=%u:%u/inode=%lu", major(st.st_dev), minor(st.st_dev),
                       static_cast<unsigned long>(st.st_ino));

        // The limit is tested before the duplicate check, so a full store answers -EXFULL even for
        // a descriptor it holds already.
        if (s->n_fd_store >= s->n_fd_store_max)
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EXFULL), "Hit fd store limit.");

        if (int r = fd_store_holds(s, fd.get()); r != 0) {
                if (r > 0)
                        log_unit_debug(u, "Suppressing duplicate fd %i in fd store.", fd.get());
                // A duplicate is no error: the positive result becomes 0, which tells the caller
                // that the count did not grow. The guard still owns fd at this point.
                return r < 0 ? r : 0;
        }

        // Not linked yet, the record's release frees only what it holds.
        OwnedServiceFDStore fs{static_cast<ServiceFDStore *>(calloc(1, sizeof(ServiceFDStore)))};
        if (!fs)
                return -ENOMEM;
        // From here the record owns the descriptor and the guard is empty, so the error returns
        // below must leave it to the record's release.
        fs->fd = fd.release();
        fs->fdname = strdup(name ?: "stored");
        if (!fs->fdname)
                return -ENOMEM;
        fs->do_poll = do_poll;

        if (do_poll) {
                // An empty mask: only hang-up and error wake the source.
                int r = vx_event_add_io(u->manager->event_loop, &fs->event_source, fs->fd, 0, on_fd_store_io, fs.get());
                // epoll refuses descriptors that cannot be polled, such as regular files, with
                // EPERM. Those are stored all the same, without a source and so without removal on
                // hang-up. Other errors give the record up.
                if (r < 0 && r != -EPERM)
                        return r;
                if (r >= 0)
                        (void) vx_event_source_set_description(fs->event_source, "service-fd-store");
        }

        log_unit_debug(u, "Added fd %i (%s) to fd store.", fs->fd, fs->fdname);
        ServiceFDStore *stored = fs.release();
        // service_fd_store_unlink takes a record off the list and lowers the count only when
        // service is set, so pointer, link and count have to change together.
        stored->service = s;
        if (append)
                list_append(&s->fd_store, stored);
        else
                list_prepend(&s->fd_store, stored);
        s->n_fd_store++;
        return 1;
}

// Moves descriptors from fds into the store one at a time. With a limit of 3, 2 stored and 2 new
// ones in fds, the first brings the count to 3 and the next pass returns -EXFULL with the other
// still in fds.
int service_add_fd_store_set(Service *s, FDSet *fds, const char *name, bool do_poll) {
        assert(s);
        // What the store does not take (beyond its limit, a descriptor it holds already) stays in fds, whose
        // owner closes it with the rest of the message's in one batch: a closer for each would make a flood
        // of refused messages a flood of processes.
        OwnedFDSet duplicates;
        // Declared after duplicates, so it is destroyed first and finds that set still alive.
        // Duplicates go back only on return: put into fds at once, the same descriptor could be
        // stolen again and again and the loop would not end.
        ScopeGuard give_back{[&] {
                for (int fd; duplicates && (fd = fdset_steal_first(duplicates.get())) >= 0;)
                        if (fdset_put(fds, fd) < 0)
                                (void) asynchronous_close(fd);
        }};
        for (;;) {
                // Emptiness is checked before the limit, so a set that exactly fills the store
                // gives 0 and no warning.
                if (fdset_isempty(fds))
                        return 0;
                if (s->n_fd_store >= s->n_fd_store_max)
                        return log_unit_warning_errno(
                                &s->meta, SYNTHETIC_ERRNO(EXFULL),
                                "Cannot store more fds than FileDescriptorStoreMax=%u, closing remaining.",
                                s->n_fd_store_max);
                int fd = fdset_steal_first(fds);
                if (int r = fd_store_holds(s, fd); r != 0) {
                        if (r > 0)
                                log_unit_debug(&s->meta, "Suppressing duplicate fd %i in fd store.", fd);
                        // The holding set is created at the first duplicate. A descriptor whose
                        // comparison failed is set aside in the same way. If the set cannot be
                        // made or cannot take fd, nobody owns fd any more and it is closed here.
                        if ((duplicates || (duplicates = OwnedFDSet{fdset_new()})) &&
                            fdset_put(duplicates.get(), fd) >= 0)
                                continue;
                        (void) asynchronous_close(fd);
                        continue;
                }
                // fd has left the set and the callee consumes it even on failure, so it must not
                // be closed here. Descriptors not yet reached stay in fds.
                if (int r = service_add_fd_store(s, fd, name, do_poll); r < 0)
                        return log_unit_error_errno(&s->meta, r, "Failed to add fd to store: %m");
        }
}

// The unlink frees fs and drops its event source, so nothing may read fs after it. An event with
// both bits set is logged as EPOLLERR.
int on_fd_store_io(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto fs = static_cast<ServiceFDStore *>(userdata);
        assert(fs);
        const char *what = FLAGS_SET(revents, EPOLLERR) ? "EPOLLERR" : "EPOLLHUP";
        if (fs->service)
                log_unit_debug(&fs->service->meta, "Received %s on stored fd %d (%s), closing.", what, fs->fd,
                               strna(fs->fdname));
        else
                log_debug("Received %s on stored fd %d (%s), closing.", what, fs->fd, strna(fs->fdname));
        service_fd_store_unlink(fs);
        return 0;
}

// Accepts null. The record is freed, so a caller walking the list has to read next beforehand, as
// apply_fd_store does.
void service_fd_store_unlink(ServiceFDStore *fs) {
        if (!fs)
                return;
        if (Service *s = fs->service) {
                assert(s->n_fd_store > 0);
                list_remove(&s->fd_store, fs);
                s->n_fd_store--;
        }
        // The source goes before the descriptor is closed, so the event loop no longer refers to a
        // number the kernel may hand out again.
        vx_event_source_disable_unref(fs->event_source);
        free(fs->fdname);
        asynchronous_close(fs->fd);
        free(fs);
}

void service_release_fd_store(Service *s) {
        assert(s);
        if (!s->fd_store)
                return;
        log_unit_debug(&s->meta, "Releasing all stored fds.");
        // Unlinking the head moves fd_store on to the next record, which ends the loop. The
        // assertion then checks that count and list agreed.
        while (s->fd_store)
                service_fd_store_unlink(s->fd_store);
        assert(s->n_fd_store == 0);
}

// Writes one line to f, or nothing but a debug message when fstat or F_GETFL fails. The path is
// optional: a failed lookup leaves it null and strna fills the gap.
void service_dump_fd(int fd, const char *fdname, const char *header, FILE *f, const char *prefix) {
        assert(fd >= 0 && header && f);
        struct stat st;
        if (fstat(fd, &st) < 0) {
                log_debug_errno(errno, "Failed to stat service fd: %m");
                return;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
                log_debug_errno(errno, "Failed to get service fd flags: %m");
                return;
        }
        OwnedStr path;
        (void) fd_get_path(fd, path.put());
        fprintf(f, "%s%s '%s' (type=%s; dev=%u:%u; inode=%lu; rdev=%u:%u; path=%s; access=%s)\n", strempty(prefix),
                header, strna(fdname), strna(inode_type_to_string(st.st_mode)), major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino), major(st.st_rdev), minor(st.st_rdev), strna(path.get()),
                strna(accmode_to_string(flags)));
}

// Needs a loaded, dead unit without a connection. s->socket_fd is assigned after the last step
// that can fail, so on an error return the service has not taken fd.
int service_set_socket_fd(Service *s, int fd, Socket *sock, SocketPeer *peer, bool selinux_context_net) {
        assert(s && fd >= 0 && sock);
        Unit *u = &s->meta;

        if (u->load_state != UNIT_LOADED)
                return -EINVAL;
        if (s->socket_fd >= 0)
                return -EBUSY;
        if (!IN_SET(s->state, SERVICE_DEAD, SERVICE_DEAD_RESOURCES_PINNED))
                return -EAGAIN;

        OwnedStr peer_text;
        // A peer that cannot be named is no error and leaves the description alone. Otherwise
        // "Echo" with peer text "p:7" becomes "Echo (p:7)", and a unit without a description gets
        // "p:7" alone.
        if (getpeername_pretty(fd, /* include_port= */ true, peer_text.put()) >= 0) {
                int r;
                if (u->description) {
                        OwnedStr a{strjoin(u->description, " (", peer_text.get(), ")")};
                        if (!a)
                                return -ENOMEM;
                        r = unit_set_description(u, a.get());
                } else
                        r = unit_set_description(u, peer_text.get());
                if (r < 0)
                        return r;
        }

        int r = unit_add_two_dependencies(u, UNIT_AFTER, UNIT_TRIGGERED_BY, &sock->meta, /* add_reference= */ false,
                                          UNIT_DEPENDENCY_IMPLICIT);
        if (r < 0)
                return log_unit_debug_errno(u, r, "Failed to add After=/TriggeredBy= dependencies on socket unit: %m");

        s->socket_fd = fd;
        s->socket_peer = peer;
        s->socket_fd_selinux_context_net = selinux_context_net;
        // This reference also marks a connection to give back: service_release_socket_fd calls
        // socket_connection_unref only when its target is set.
        unit_ref_set(&s->accept_socket, u, &sock->meta);
        return 0;
}

void service_release_socket_fd(Service *s) {
        assert(s);
        if (s->socket_fd < 0 && !s->accept_socket.target && !s->socket_peer)
                return;
        log_unit_debug(&s->meta, "Closing connection socket.");
        s->socket_fd = asynchronous_close(s->socket_fd);
        if (s->accept_socket.target) {
                // The socket's connection is given back first, because the target is needed to
                // find the socket and unit_ref_unset drops it.
                socket_connection_unref(SOCKET(s->accept_socket.target));
                unit_ref_unset(&s->accept_socket);
        }
        s->socket_peer = socket_peer_unref(s->socket_peer);
}

void service_release_stdio_fd(Service *s) {
        assert(s);
        if (s->stdin_fd < 0 && s->stdout_fd < 0 && s->stderr_fd < 0)
                return;
        log_unit_debug(&s->meta, "Releasing stdin/stdout/stderr file descriptors.");
        s->stdin_fd = asynchronous_close(s->stdin_fd);
        s->stdout_fd = asynchronous_close(s->stdout_fd);
        s->stderr_fd = asynchronous_close(s->stderr_fd);
}

void service_release_extra_fds(Service *s) {
        assert(s);
        if (!s->extra_fds)
                return;
        log_unit_debug(&s->meta, "Releasing extra file descriptors.");
        // Descriptors and names are released one by one before the array that holds them, and the
        // count is zeroed so that it does not outlive the array.
        for (size_t i = 0; i < s->n_extra_fds; i++) {
                asynchronous_close(s->extra_fds[i].fd);
                free(s->extra_fds[i].fdname);
        }
        free_and_clear(s->extra_fds);
        s->n_extra_fds = 0;
}

// Does nothing unless the service is in one of the three resting states. The descriptor store
// survives only with EXEC_PRESERVE_YES.
void service_release_resources(Unit *u) {
        Service *s = SERVICE(u);
        if (!IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED, SERVICE_DEAD_RESOURCES_PINNED))
                return;
        log_unit_debug(u, "Releasing resources...");
        service_release_socket_fd(s);
        service_release_stdio_fd(s);
        service_release_extra_fds(s);
        if (s->fd_store_preserve_mode != EXEC_PRESERVE_YES)
                service_release_fd_store(s);
        // The pinned state exists for the sake of the store, so it gives way to SERVICE_DEAD once
        // the store is empty.
        if (s->state == SERVICE_DEAD_RESOURCES_PINNED && !s->fd_store)
                service_set_state(s, SERVICE_DEAD);
}

} // extern "C"
