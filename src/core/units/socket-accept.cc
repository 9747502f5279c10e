// Traffic on a socket unit's ports: starting the triggered service, or accepting each connection and
// starting a service instance for it within the connection limits; and following the service's state.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "bus-error.h"
#include "errno-list.h"
#include "errno-util.h"
#include "fd-util.h"
#include "job.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "process-util.h"
#include "ratelimit.h"
#include "service.h"
#include "set.h"
#include "socket-port.h"
#include "socket-util.h"
#include "socket.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "user-util.h"

// The name starts with nr, so two connections between the same ends still differ while nr does,
// and the local end comes before the remote one. Connection 7 from a local process with pid 812
// and uid 1000 gives "7-812-1000"; over vsock, local 2:1024 and remote 3:5000 give
// "7-2:1024-3:5000". On success the caller owns *ret; on error it is not written. A peer that has
// already gone shows up as the error of getpeername().
int instance_from_socket(int fd, unsigned nr, char **ret) {
        assert(fd >= 0);
        assert(ret);
        union sockaddr_union local {
        }, remote{};
        socklen_t l = sizeof(local);
        if (getsockname(fd, &local.sa, &l) < 0)
                return -errno;
        l = sizeof(remote);
        if (getpeername(fd, &remote.sa, &l) < 0)
                return -errno;

        char *r = nullptr;
        int n;
        // The ports arrive in network byte order and are converted here, so callers pass them as
        // they stand in the address.
        auto ipv4 = [&](const uint8_t *a, uint16_t ap, const uint8_t *b, uint16_t bp) {
                return asprintf(&r, "%u-%u.%u.%u.%u:%u-%u.%u.%u.%u:%u", nr, a[0], a[1], a[2], a[3], be16toh(ap), b[0],
                                b[1], b[2], b[3], be16toh(bp));
        };
        switch (local.sa.sa_family) {
        case AF_INET:
                n = ipv4(reinterpret_cast<const uint8_t *>(&local.in.sin_addr), local.in.sin_port,
                         reinterpret_cast<const uint8_t *>(&remote.in.sin_addr), remote.in.sin_port);
                break;
        case AF_INET6:
                // Both ends must be mapped IPv4 addresses for the short form. The IPv4 part is the
                // last four of the sixteen bytes, hence the offset of 12.
                if (IN6_IS_ADDR_V4MAPPED(&local.in6.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&remote.in6.sin6_addr)) {
                        n = ipv4(local.in6.sin6_addr.s6_addr + 12, local.in6.sin6_port,
                                 remote.in6.sin6_addr.s6_addr + 12, remote.in6.sin6_port);
                        break;
                }
                {
                        char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
                        n = asprintf(&r, "%u-%s:%u-%s:%u", nr, inet_ntop(AF_INET6, &local.in6.sin6_addr, a, sizeof(a)),
                                     be16toh(local.in6.sin6_port),
                                     inet_ntop(AF_INET6, &remote.in6.sin6_addr, b, sizeof(b)),
                                     be16toh(remote.in6.sin6_port));
                }
                break;
        case AF_UNIX: {
                struct ucred ucred;
                // Missing credentials are no failure: the connection is named with its number and
                // "unknown". Any other error is passed on before anything was allocated.
                int k = getpeercred(fd, &ucred);
                if (k == -ENODATA)
                        n = asprintf(&r, "%u-unknown", nr);
                else if (k < 0)
                        return k;
                else
                        n = asprintf(&r, "%u-%i-%u", nr, ucred.pid, ucred.uid);
                break;
        }
        case AF_VSOCK:
                n = asprintf(&r, "%u-%u:%u-%u:%u", nr, local.vm.svm_cid, local.vm.svm_port, remote.vm.svm_cid,
                             remote.vm.svm_port);
                break;
        default:
                assert_not_reached();
        }
        // Checked before r is used, because asprintf() does not promise a usable pointer when it
        // fails.
        if (n < 0)
                return -ENOMEM;
        *ret = r;
        return 0;
}

// Finds the service that traffic on this socket belongs to. A negative cfd asks without a
// connection, as the SELinux label lookup does when the ports are opened. A socket with neither a
// fixed service nor Accept= yields -ENODATA, which that lookup takes to mean "no label".
int socket_load_service_unit(Socket *s, int cfd, Unit **ret) {
        assert(s);
        assert(ret);
        Unit *u = &s->meta;
        // A fixed service wins over everything else, so no instance name is built for it, whatever
        // cfd is.
        if (s->service.target) {
                *ret = s->service.target;
                return 0;
        }
        if (!s->accept)
                return -ENODATA;

        OwnedStr prefix, instance, name;
        if (int r = unit_name_to_prefix(u->id, prefix.put()); r < 0)
                return r;
        // Without a connection there are no ends to name. A constant instance stands in, so that
        // the template's settings can still be loaded and looked at.
        if (cfd < 0) {
                instance.reset(strdup("internal"));
                if (!instance)
                        return -ENOMEM;
        } else if (int r = instance_from_socket(cfd, s->n_accepted, instance.put()); r < 0) {
                // The peer hung up between the accept and the name lookup. This is logged at debug
                // level only, and socket_enter_running() recognizes the same errno and drops the
                // connection without stopping the socket.
                if (ERRNO_IS_DISCONNECT(r))
                        log_unit_debug(u, "Got %s on incoming socket, assuming aborted connection attempt, ignoring.",
                                       errno_to_name(r));
                return r;
        }
        // The service shares the socket's name up to the suffix, with the connection as its
        // instance.
        if (int r = unit_name_build(prefix.get(), instance.get(), ".service", name.put()); r < 0)
                return r;
        return manager_load_unit(u->manager, name.get(), nullptr, nullptr, ret);
}

// Callers have to tell three results apart: a descriptor they own, -EAGAIN for "nothing to handle,
// keep listening", and any other negative errno for a real fault of the listening socket.
int socket_accept_do(Socket *s, int fd) {
        (void) s; // the operation takes the socket; accepting needs only its descriptor
        assert(fd >= 0);

        // An accepted socket does not inherit these flags from the listening one on Linux. Setting
        // close-on-exec in the same call leaves no moment in which a forked child could carry the
        // connection into another program.
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
                int r = -errno;
                // A client that gave up, or nothing queued after all, is no fault of the socket.
                if (IN_SET(r, -EAGAIN, -EINTR, -EOPNOTSUPP) || ERRNO_IS_DISCONNECT(r))
                        return -EAGAIN;
                return r;
        }
        return cfd;
}

namespace {

// Runs in the forked child and leaves through _exit() on every path, so none of the manager's exit
// handlers run and no manager code continues in the copy. With nothing to accept it exits
// successfully without sending, which the parent notices as a missing descriptor.
[[noreturn]] void accept_helper(Socket *s, int fd, int transport) {
        int cfd = socket_accept_do(s, fd);
        if (cfd == -EAGAIN)
                _exit(EXIT_SUCCESS);
        if (cfd < 0) {
                log_unit_error_errno(&s->meta, cfd, "Failed to accept connection socket: %m");
                _exit(EXIT_FAILURE);
        }
        if (int r = send_one_fd(transport, cfd, 0); r < 0) {
                log_unit_error_errno(&s->meta, r, "Failed to send connection socket to parent: %m");
                _exit(EXIT_FAILURE);
        }
        _exit(EXIT_SUCCESS);
}

} // namespace

// Returns a connection owned by the caller, -EAGAIN when there is nothing to do, or another error.
// The direct path is used for every family but IPv4 and IPv6, and for those two when the firewall
// is not supported; otherwise a child in the unit's cgroup accepts and hands the descriptor back.
int socket_accept_in_cgroup(Socket *s, SocketPort *p, int fd) {
        assert(s);
        assert(p);
        assert(fd >= 0);

        // With a firewall on the cgroup the connection must be accepted from inside it to be accounted.
        int r = 0;
        // r stays 0 for the other families and so selects the direct path below. A failure to find
        // out about the firewall ends the attempt, rather than accepting outside the cgroup.
        if (IN_SET(p->address.sockaddr.sa.sa_family, AF_INET, AF_INET6)) {
                r = bpf_firewall_supported();
                if (r < 0)
                        return r;
        }
        if (r == 0) {
                int cfd = socket_accept_do(s, fd);
                // Passed on without a log line, since a client that gave up is ordinary.
                if (cfd == -EAGAIN)
                        return cfd;
                if (cfd < 0)
                        return log_unit_error_errno(&s->meta, cfd, "Failed to accept connection socket: %m");
                return cfd;
        }

        // The pair carries the accepted descriptor from the child to the manager. Being
        // close-on-exec, neither end leaks into programs started later.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
                return log_unit_error_errno(&s->meta, errno, "Failed to create communication channel: %m");
        OwnedFd ours{pair[0]}, theirs{pair[1]};

        PidRef helper = PIDREF_NULL;
        PidRefGuard helper_guard{&helper};
        r = unit_fork_helper_process(&s->meta, "(vx-accept)", /* into_cgroup= */ true, &helper);
        if (r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed to fork off accept stub process: %m");
        // This is the child. It needs only its own end, and accept_helper() does not return, so
        // the code below runs in the manager alone.
        if (r == 0) {
                ours.reset();
                accept_helper(s, fd, theirs.get());
        }

        // The manager's copy of the child's end has to go before receiving. While it stayed open,
        // a child that exits without sending would not produce an end of file, and the receive
        // would wait for good.
        theirs.reset();
        OwnedFd cfd{receive_one_fd(ours.get(), 0)};
        // The child is reaped after the receive, which also covers the case where nothing was
        // sent. If waiting fails, a descriptor already received is closed by its owner on return.
        if (r = wait_for_terminate_and_check("(vx-accept)", helper.pid, WAIT_LOG_ABNORMAL); r < 0)
                return r;
        // Nothing sent: the helper found nothing to accept, or failed and said so itself.
        if (cfd.get() == -EIO)
                return -EAGAIN;
        if (cfd.get() < 0)
                return log_unit_error_errno(&s->meta, cfd.get(), "Failed to receive connection socket: %m");
        return cfd.release();
}

// Returns 1 with a reference the caller must drop or hand on, 0 with a null peer for families that
// are not counted per source, or a logged error. All connections of one source share one entry in
// peers_by_address, so its n_ref tells how many hold it.
int socket_acquire_peer(Socket *s, int fd, SocketPeer **ret) {
        assert(s);
        assert(fd >= 0);
        assert(ret);

        SocketPeer key{};
        key.peer_salen = sizeof(key.peer);
        if (getpeername(fd, &key.peer.sa, &key.peer_salen) < 0)
                return log_unit_error_errno(&s->meta, errno, "getpeername() failed: %m");

        // Address families without credentials get fixed placeholder values, so the key never
        // holds leftover data. Only local sockets replace them.
        key.peer_cred = {.pid = 0, .uid = UID_INVALID, .gid = GID_INVALID};
        switch (key.peer.sa.sa_family) {
        case AF_UNIX:
                if (int r = getpeercred(fd, &key.peer_cred); r < 0)
                        return log_unit_error_errno(&s->meta, r, "Failed to get peer credentials of socket: %m");
                break;
        case AF_INET:
        case AF_INET6:
        case AF_VSOCK:
                break;
        default:
                *ret = nullptr;
                return 0;
        }

        // The key lives on the stack and serves for the lookup. A match costs just one more
        // reference.
        if (auto found = static_cast<SocketPeer *>(set_get(s->peers_by_address, &key))) {
                *ret = socket_peer_ref(found);
                return 1;
        }

        // The set stores the pointer, so the new entry needs memory of its own that outlives this
        // call.
        auto p = static_cast<SocketPeer *>(malloc(sizeof(SocketPeer)));
        if (!p)
                return log_oom();
        *p = key;
        p->n_ref = 1;
        // Until the insertion succeeds no one else knows the entry, and a plain free() is enough
        // to undo it.
        if (int r = set_ensure_put(&s->peers_by_address, &peer_address_hash_ops, p); r < 0) {
                free(p);
                if (r == -ENOMEM)
                        return log_oom();
                return log_unit_error_errno(&s->meta, r, "Failed to insert peer info into hash table: %m");
        }
        p->socket = s;
        *ret = p;
        return 1;
}

namespace {

// The peer's source as the refusal names it: a local peer by its uid, another by its address alone.
OwnedStr peer_source(const SocketPeer *p) {
        OwnedStr t;
        if (p->peer.sa.sa_family == AF_UNIX) {
                if (asprintf(t.put(), "UID %u", p->peer_cred.uid) < 0)
                        t.reset();
        } else if (sockaddr_pretty(&p->peer.sa, p->peer_salen, /* translate_ipv6= */ true, /* include_port= */ false,
                                   t.put()) < 0)
                t.reset();
        return t;
}

// Both ways of activating a service end here when the job cannot be queued. The socket is stopped
// with a resource failure, as leaving it listening would raise the same failure again with the
// next traffic.
void job_queue_failed(Socket *s, const vx_bus_error *error, int r) {
        log_unit_warning(&s->meta, "Failed to queue service startup job%s: %s", "", bus_error_message(error, r));
        socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
}

// The walk ends at the first service that is active or about to be.
bool any_triggered_active_or_pending(Socket *s) {
        bool found = false;
        unit_foreach_dependency_plain(&s->meta, UNIT_ATOM_TRIGGERS, [&](Unit *other) {
                found = unit_active_or_pending(other);
                return !found;
        });
        return found;
}

} // namespace

// Takes over cfd_in in every case: each early return closes the connection through its owner, and
// only the handover to the service releases it. A negative cfd_in means traffic on ports that are
// passed to the service as a whole. The checks run from cheap to costly: pending stop, trigger
// limit, then for a connection the total and the per-source limit, and only then is a service
// loaded.
void socket_enter_running(Socket *s, int cfd_in) {
        assert(s);
        OwnedFd cfd{cfd_in};
        Unit *u = &s->meta;

        // A connection is refused by closing it. Without one, the waiting traffic is discarded
        // instead, as it would otherwise keep the ports readable and wake the manager again.
        if (unit_stop_pending(u)) {
                log_unit_debug(u, "Suppressing connection request since unit stop is scheduled.");
                if (cfd.get() >= 0)
                        s->n_refused++;
                else
                        flush_ports(s);
                return;
        }

        // Each activation counts against this limit, with or without a connection. Going over it
        // stops the socket, not just this one request.
        if (!ratelimit_below(&s->trigger_limit)) {
                log_unit_warning(u, "Trigger limit hit, refusing further activation.");
                socket_enter_stop_pre(s, SOCKET_FAILURE_TRIGGER_LIMIT_HIT);
                s->n_refused++;
                return;
        }

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (cfd.get() < 0) {
                // If a triggered service is already up or has a start queued, no second job is
                // needed, and only the socket's state is brought up to date.
                if (!any_triggered_active_or_pending(s)) {
                        if (!s->service.target) {
                                log_unit_warning(u, "Service to activate vanished, refusing activation.");
                                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
                        }
                        int r = manager_add_job_full(u->manager, JOB_START, s->service.target, JOB_REPLACE,
                                                     TransactionAddFlags(0), nullptr, &error, nullptr);
                        if (r < 0)
                                return job_queue_failed(s, &error, r);
                }
                // Leaving the listening state makes socket_dispatch_io() ignore further events,
                // since the service now deals with the ports itself.
                return socket_set_state(s, SOCKET_RUNNING);
        }

        // n_connections holds the connections already handed over, without this one. With a
        // maximum of 64, the 65th arrives while the count is 64 and is dropped. The socket itself
        // goes on listening.
        if (s->n_connections >= s->max_connections) {
                log_unit_warning(u, "Too many incoming connections (%u), dropping connection.", s->n_connections);
                s->n_refused++;
                return;
        }

        SocketPeer *peer = nullptr;
        if (s->max_connections_per_source > 0) {
                int r = socket_acquire_peer(s, cfd.get(), &peer);
                // The client left before it could be counted. That is neither a refusal nor a
                // failure, so no counter moves.
                if (ERRNO_IS_DISCONNECT(r))
                        return;
                if (r < 0)
                        return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
                // The reference just taken is already in n_ref. With a limit of 2, the third
                // connection from a source raises it to 3 and is refused, and dropping the
                // reference brings it back to 2. Families without a peer entry are not limited
                // here.
                if (peer && peer->n_ref > s->max_connections_per_source) {
                        OwnedStr source = peer_source(peer);
                        log_unit_warning(u, "Too many incoming connections (%u) from source %s, dropping connection.",
                                         peer->n_ref, source ? source.get() : "(null)");
                        socket_peer_unref(peer);
                        s->n_refused++;
                        return;
                }
        }
        // Until the service takes it over, the peer reference is dropped on every way out.
        auto drop_peer = [&] { peer = socket_peer_unref(peer); };

        Unit *service = nullptr;
        int r = socket_load_service_unit(s, cfd.get(), &service);
        if (ERRNO_IS_DISCONNECT(r))
                return drop_peer();
        // Loading can succeed as a call while the unit itself is unusable, so its stored error is
        // brought into r and handled like a failed call.
        if (r >= 0 && IN_SET(service->load_state, UNIT_NOT_FOUND, UNIT_BAD_SETTING, UNIT_ERROR))
                r = service->load_error;
        if (r < 0) {
                drop_peer();
                log_unit_warning_errno(u, r, "Failed to load connection service unit: %m");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }
        // Masking is not among the states tested above and gets a message of its own. It stops the
        // socket as well, because the next connection would meet the same mask.
        if (service->load_state == UNIT_MASKED) {
                drop_peer();
                log_unit_warning(u, "Connection service unit is masked, refusing.");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }

        // Counted after the instance name was built from the old value, so the first connection
        // carries the number 0 and the next one 1. The name thus stays unique even if the handover
        // below fails.
        s->n_accepted++;

        Service *svc = SERVICE(service);
        // Up to this call's success, the descriptor and the peer reference belong to this
        // function, and the two failure paths give both back.
        r = service_set_socket_fd(svc, cfd.get(), s, peer, s->selinux_context_from_net);
        if (ERRNO_IS_DISCONNECT(r))
                return drop_peer();
        if (r < 0) {
                drop_peer();
                log_unit_warning_errno(u, r, "Failed to set socket on service: %m");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }
        (void) cfd.release();
        // From here the service holds the peer reference and the descriptor. Forgetting both keeps
        // them from being dropped twice.
        peer = nullptr;
        s->n_connections++;

        r = manager_add_job_full(u->manager, JOB_START, service, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                 nullptr);
        if (r < 0) {
                // The service exists and already holds the connection, but will not start. It has
                // to let go of the connection itself, since this function no longer owns it.
                service_release_socket_fd(svc);
                return job_queue_failed(s, &error, r);
        }

        unit_add_to_dbus_queue(u);
}

// Event callback for the ports, registered by socket_watch_fds() with the port as userdata.
// Failures show as a change of the unit's state; the return value is 0 on all paths.
int socket_dispatch_io(vx_event_source *, int fd, uint32_t revents, void *userdata) {
        SocketPort *p = static_cast<SocketPort *>(userdata);
        assert(p);
        assert(fd >= 0);
        Socket *s = p->socket;

        // An event may still arrive for a port after the unit has left the listening state, and is
        // then dropped.
        if (s->state != SOCKET_LISTENING)
                return 0;
        log_unit_debug(&s->meta, "Incoming traffic");

        // The comparison is exact on purpose: EPOLLIN together with a hangup or error bit is a
        // failure too. The socket is stopped, because such a condition would be reported again and
        // again.
        if (revents != EPOLLIN) {
                if (revents & EPOLLHUP)
                        log_unit_error(&s->meta, "Got POLLHUP on a listening socket. The service probably invoked "
                                                 "shutdown() on it, and should better not do that.");
                else
                        log_unit_error(&s->meta, "Got unexpected poll event (0x%x) on socket.", revents);
                socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
                return 0;
        }

        // All three must hold before a connection is accepted here: the unit asks for it, the port
        // is a socket, and its address type has connections. Otherwise the port itself is what the
        // service receives.
        if (s->accept && p->type == SOCKET_SOCKET && socket_address_can_accept(&p->address)) {
                int cfd = socket_accept_in_cgroup(s, p, fd);
                // The state is untouched, so the port goes on listening for the next event.
                if (cfd == -EAGAIN)
                        return 0;
                if (cfd < 0) {
                        socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
                        return 0;
                }
                // The options go onto the connection before the handover, while the manager still
                // owns the descriptor.
                socket_apply_socket_options(s, p, cfd);
                socket_enter_running(s, cfd);
                return 0;
        }

        // A negative descriptor tells socket_enter_running() that there is no connection to hand
        // over.
        socket_enter_running(s, -EBADF);
        return 0;
}

// Lets the socket follow the one service it triggers: back to listening once the service is gone,
// to running while it runs. Service states not named below, such as those during startup, change
// nothing.
void socket_trigger_notify(Unit *u, Unit *other) {
        Socket *s = SOCKET(u);
        assert(other);
        // The triggered unit is always a loaded service of its own.
        assert(other->load_state != UNIT_STUB && other->load_state != UNIT_MERGED);
        assert(other->type == UNIT_SERVICE);

        // A socket that is stopping or stopped must not be brought back by its service. With
        // Accept= there are many instances, and no single one speaks for the socket.
        if (!IN_SET(s->state, SOCKET_LISTENING, SOCKET_RUNNING) || s->accept)
                return;

        // Tested before the job check, so a pending job does not hide it. If the socket went on
        // listening, the next traffic would ask again for a service that refuses to start.
        if (other->start_limit_hit) {
                socket_enter_stop_pre(s, SOCKET_FAILURE_SERVICE_START_LIMIT_HIT);
                return;
        }
        // A queued job means the service's state is about to change, so acting on the present one
        // would be premature.
        if (other->job)
                return;

        Service *service = SERVICE(other);
        // In all these states the service no longer serves the ports. Those waiting for an
        // automatic restart count as well, so the socket listens in the meantime.
        if (inactive_or_failed(unit_active_state(other)) ||
            IN_SET(service->state, SERVICE_AUTO_RESTART, SERVICE_AUTO_RESTART_QUEUED, SERVICE_FINAL_SIGTERM,
                   SERVICE_FINAL_SIGKILL, SERVICE_CLEANING))
                socket_enter_listening(s);
        else if (service->state == SERVICE_RUNNING)
                socket_set_state(s, SOCKET_RUNNING);
}
