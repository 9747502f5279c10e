// The four small datagram channels besides the notification socket: cgroups that ran empty on the
// legacy hierarchy, the IDs a spawned process resolved, its hand-off stamp, and further processes it
// started.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "errno-util.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-internal.h"
#include "manager.h"
#include "pidref.h"
#include "socket-util.h"
#include "unit-def.h"
#include "unit.h"
#include "user-util.h"

namespace {

constexpr size_t aux_rcvbuf_size = 8 * 1024 * 1024;
constexpr const char *cgroups_agent_path = "/run/vexmora/cgroups-agent";
constexpr size_t user_lookup_max = 8 + 256;

int add_source(Manager *m, vx_event_source **s, int fd, vx_event_io_handler_t handler, int64_t priority,
               const char *description, const char *what) {
        if (*s)
                return 0;
        if (int r = vx_event_add_io(m->event_loop, s, fd, EPOLLIN, handler, m); r < 0)
                return log_error_errno(r, "Failed to allocate %s event source: %m", what);
        if (int r = vx_event_source_set_priority(*s, priority); r < 0)
                return log_error_errno(r, "Failed to set priority of %s event source: %m", what);
        (void) vx_event_source_set_description(*s, description);
        return 0;
}

// Whether the unit is among the sender's own: its cgroup or a PID the unit watches.
bool sender_owns_unit(Manager *m, pid_t pid, Unit *u) {
        PidRef p = PIDREF_NULL;
        if (pidref_set_pid(&p, pid) < 0)
                return false;
        PidRefGuard guard{&p};
        Unit **raw = nullptr;
        int n = manager_get_units_for_pidref(m, &p, &raw);
        Owned<Unit *, free> units{raw};
        for (int i = 0; i < n; i++)
                if (units.get()[i] == u)
                        return true;
        return false;
}

} // namespace

int manager_setup_cgroups_agent(Manager *m) {
        assert(m);

        if (MANAGER_IS_TEST_RUN(m) || !MANAGER_IS_SYSTEM(m))
                return 0;

        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether unified cgroups hierarchy is used: %m");
        if (r > 0)
                return 0;

        if (m->cgroups_agent_fd < 0) {
                m->cgroups_agent_event_source = vx_event_source_disable_unref(m->cgroups_agent_event_source);

                OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                if (fd.get() < 0)
                        return log_error_errno(errno, "Failed to allocate cgroups agent socket: %m");
                (void) fd_set_rcvbuf(fd.get(), aux_rcvbuf_size, /* increase= */ true);

                (void) unlink(cgroups_agent_path);
                struct sockaddr_un sa = {.sun_family = AF_UNIX};
                strncpy(sa.sun_path, cgroups_agent_path, sizeof sa.sun_path - 1);
                socklen_t len =
                        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(cgroups_agent_path) + 1);
                mode_t old = umask(0077);
                int b = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), len);
                int saved = errno;
                umask(old & 0777);
                if (b < 0)
                        return log_error_errno(saved, "bind(%s) failed: %m", cgroups_agent_path);
                m->cgroups_agent_fd = fd.release();
        }

        return add_source(m, &m->cgroups_agent_event_source, m->cgroups_agent_fd, manager_dispatch_cgroups_agent_fd,
                          -10, "manager-cgroups-agent", "cgroups agent");
}

int manager_dispatch_cgroups_agent_fd([[maybe_unused]] vx_event_source *s, int fd, uint32_t revents, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(s);
        assert(m);
        (void) revents;

        char buf[4096 + 1];
        ssize_t n = recv(fd, buf, 4096, 0);
        if (n < 0)
                return log_error_errno(errno, "Failed to read cgroups agent message: %m");
        if (n == 0) {
                log_error("Got zero-length cgroups agent message, ignoring.");
                return 0;
        }
        if (static_cast<size_t>(n) >= 4096) {
                log_error("Got overly long cgroups agent message, ignoring.");
                return 0;
        }
        if (memchr(buf, 0, static_cast<size_t>(n))) {
                log_error("Got cgroups agent message with embedded NUL byte, ignoring.");
                return 0;
        }
        buf[n] = 0;

        (void) manager_notify_cgroup_empty(m, buf);
        (void) bus_forward_agent_released(m, buf);
        return 0;
}

int manager_setup_user_lookup_fd(Manager *m) {
        assert(m);

        if (m->user_lookup_fds[0] < 0) {
                safe_close_pair(m->user_lookup_fds);
                m->user_lookup_event_source = vx_event_source_disable_unref(m->user_lookup_event_source);
                if (int r = socketpair_dgram(m->user_lookup_fds); r < 0)
                        return log_error_errno(r, "Failed to allocate user lookup socket: %m");
                (void) fd_set_rcvbuf(m->user_lookup_fds[0], aux_rcvbuf_size, /* increase= */ true);
                // The message names its unit: only the unit's own processes may speak for it.
                if (int r = enable_option(m->user_lookup_fds[0], SO_PASSCRED); r < 0)
                        return log_error_errno(r, "SO_PASSCRED failed: %m");
        }

        return add_source(m, &m->user_lookup_event_source, m->user_lookup_fds[0], manager_dispatch_user_lookup_fd, -12,
                          "user-lookup", "user lookup");
}

int manager_dispatch_user_lookup_fd([[maybe_unused]] vx_event_source *s, int fd, uint32_t revents, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(s);
        assert(m);
        (void) revents;

        struct {
                uint32_t uid;
                uint32_t gid;
                char unit_name[user_lookup_max + 1 - 8];
        } buffer;
        struct iovec iov = {.iov_base = &buffer, .iov_len = user_lookup_max + 1};
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 4)];
        struct msghdr mh = {
                .msg_iov = &iov,
                .msg_iovlen = 1,
                .msg_control = control,
                .msg_controllen = sizeof control,
        };

        // Truncation is told by the size: a datagram longer than the buffer fills it and is too long.
        ssize_t l = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (l < 0) {
                if (errno == EAGAIN || errno == EINTR)
                        return 0;
                return log_error_errno(errno, "Failed to read from user lookup fd: %m");
        }
        cmsg_close_all(&mh);

        size_t n = static_cast<size_t>(l);
        if (n <= 8) {
                log_warning("Received too short user lookup message, ignoring.");
                return 0;
        }
        if (n > user_lookup_max) {
                log_warning("Received too long user lookup message, ignoring.");
                return 0;
        }
        if (!uid_is_valid(buffer.uid) && !uid_is_valid(buffer.gid)) {
                log_warning("Got user lookup message with invalid UID/GID pair, ignoring.");
                return 0;
        }
        size_t name_len = n - 8;
        if (memchr(buffer.unit_name, 0, name_len)) {
                log_warning("Received lookup message with embedded NUL character, ignoring.");
                return 0;
        }
        buffer.unit_name[name_len] = 0;

        Unit *u = manager_get_unit(m, buffer.unit_name);
        if (!u) {
                log_debug("Got user lookup message but unit doesn't exist, ignoring.");
                return 0;
        }

        struct cmsghdr *c = cmsg_find(&mh, SOL_SOCKET, SCM_CREDENTIALS, CMSG_LEN(sizeof(struct ucred)));
        struct ucred ucred = {};
        if (c)
                memcpy(&ucred, CMSG_DATA(c), sizeof ucred);
        if (!c || ucred.pid <= 0 || !sender_owns_unit(m, ucred.pid, u)) {
                log_warning("Got user lookup message for unit %s from a process not of that unit, ignoring.", u->id);
                return 0;
        }

        log_unit_debug(u, "User lookup succeeded: uid=%u gid=%u", buffer.uid, buffer.gid);
        (void) unit_notify_user_lookup(u, buffer.uid, buffer.gid);
        return 0;
}

int manager_setup_handoff_timestamp_fd(Manager *m) {
        assert(m);

        if (m->handoff_timestamp_fds[0] < 0) {
                m->handoff_timestamp_event_source = vx_event_source_disable_unref(m->handoff_timestamp_event_source);
                safe_close_pair(m->handoff_timestamp_fds);
                if (int r = socketpair_dgram(m->handoff_timestamp_fds); r < 0)
                        return log_error_errno(r, "Failed to allocate handoff timestamp socket: %m");
                (void) fd_set_rcvbuf(m->handoff_timestamp_fds[0], aux_rcvbuf_size, /* increase= */ true);
                if (int r = enable_option(m->handoff_timestamp_fds[0], SO_PASSCRED); r < 0)
                        return log_error_errno(r, "SO_PASSCRED failed: %m");
                if (int r = fd_nonblock(m->handoff_timestamp_fds[0], true); r < 0)
                        return log_error_errno(r, "Failed to make handoff timestamp socket O_NONBLOCK: %m");
        }

        return add_source(m, &m->handoff_timestamp_event_source, m->handoff_timestamp_fds[0],
                          manager_dispatch_handoff_timestamp_fd, -7, "handoff-timestamp", "handoff timestamp");
}

int manager_dispatch_handoff_timestamp_fd([[maybe_unused]] vx_event_source *s, int fd, uint32_t revents,
                                          void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(s);
        assert(m);
        (void) revents;

        usec_t ts[2];
        struct iovec iov = {.iov_base = ts, .iov_len = sizeof ts};
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))];
        struct msghdr mh = {
                .msg_iov = &iov,
                .msg_iovlen = 1,
                .msg_control = control,
                .msg_controllen = sizeof control,
        };

        ssize_t n = manager_recv_datagram(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, "handoff timestamp",
                                          /* takes_fds= */ false);
        if (n == -EAGAIN)
                return 0;
        if (n < 0)
                return static_cast<int>(n);

        cmsg_close_all(&mh);

        if (n != sizeof ts) {
                log_warning("Got handoff timestamp message of unexpected size %zi (expected %zu), ignoring.", n,
                            sizeof ts);
                return 0;
        }

        struct cmsghdr *c = cmsg_find(&mh, SOL_SOCKET, SCM_CREDENTIALS, CMSG_LEN(sizeof(struct ucred)));
        struct ucred ucred = {};
        if (c)
                memcpy(&ucred, CMSG_DATA(c), sizeof ucred);
        if (!c || ucred.pid <= 0) {
                log_warning("Received handoff timestamp message without valid credentials. Ignoring.");
                return 0;
        }

        log_debug("Got handoff timestamp event for PID %i.", ucred.pid);

        PidRef p = PIDREF_NULL;
        p.pid = ucred.pid; // looked up by number only: the sender may be gone already
        Unit **raw = nullptr;
        int k = manager_get_units_for_pidref(m, &p, &raw);
        Owned<Unit *, free> units{raw};
        if (k < 0) {
                log_warning_errno(k, "Unable to determine units for PID %i, ignoring: %m", ucred.pid);
                return 0;
        }
        if (k == 0) {
                log_debug("Got handoff timestamp for process %i we are not interested in, ignoring.", ucred.pid);
                return 0;
        }

        DualTimestamp dt = {.realtime = ts[0], .monotonic = ts[1]};
        for (int i = 0; i < k; i++) {
                Unit *u = units.get()[i];
                if (UNIT_VTABLE(u)->handoff_timestamp)
                        UNIT_VTABLE(u)->handoff_timestamp(u, &ucred, &dt);
        }
        return 0;
}

int manager_setup_pidref_transport_fd(Manager *m) {
        assert(m);

        if (m->pidref_transport_fds[0] < 0) {
                m->pidref_transport_event_source = vx_event_source_disable_unref(m->pidref_transport_event_source);
                safe_close_pair(m->pidref_transport_fds);
                if (int r = socketpair_dgram(m->pidref_transport_fds); r < 0)
                        return log_error_errno(r, "Failed to allocate pidref socket: %m");
                (void) fd_set_rcvbuf(m->pidref_transport_fds[0], aux_rcvbuf_size, /* increase= */ true);
                if (int r = enable_option(m->pidref_transport_fds[0], SO_PASSCRED); r < 0)
                        return log_error_errno(r, "Failed to enable SO_PASSCRED for pidref socket: %m");
                if (int r = enable_option(m->pidref_transport_fds[0], SO_PASSPIDFD); r < 0) {
                        if (ERRNO_IS_NOT_SUPPORTED(-r))
                                log_debug("SO_PASSPIDFD is not supported for pidref socket, ignoring.");
                        else
                                log_warning_errno(r, "Failed to enable SO_PASSPIDFD for pidref socket, ignoring: %m");
                }
                if (int r = fd_nonblock(m->pidref_transport_fds[0], true); r < 0)
                        return log_error_errno(r, "Failed to make pidref socket O_NONBLOCK: %m");
        }

        return add_source(m, &m->pidref_transport_event_source, m->pidref_transport_fds[0],
                          manager_dispatch_pidref_transport_fd, -8, "pidref", "pidref");
}

namespace {

// 0 with the process pinned; otherwise logged, and the message is dropped.
int pin_process(PidRef *p, int pidfd, pid_t pid) {
        int r = pidfd >= 0 ? pidref_set_pidfd_take(p, pidfd) : pidref_set_pid(p, pid);
        if (r == -ESRCH)
                log_debug("PidRef child process died before message is processed. Ignoring.");
        else if (r < 0)
                log_warning_errno(r, "Failed to pin pidref child process, ignoring message: %m");
        return r;
}

} // namespace

int manager_dispatch_pidref_transport_fd([[maybe_unused]] vx_event_source *s, int fd, uint32_t revents,
                                         void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(s);
        assert(m);
        (void) revents;

        int32_t child_pid;
        struct iovec iov = {.iov_base = &child_pid, .iov_len = sizeof child_pid};
        alignas(struct cmsghdr) uint8_t control[80];
        static_assert(sizeof control >= CMSG_SPACE(sizeof(struct ucred)) + 2 * CMSG_SPACE(sizeof(int)));
        struct msghdr mh = {
                .msg_iov = &iov,
                .msg_iovlen = 1,
                .msg_control = control,
                .msg_controllen = sizeof control,
        };

        ssize_t n = manager_recv_datagram(fd, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC, "pidref",
                                          /* takes_fds= */ false);
        if (n == -EAGAIN)
                return 0;
        if (n < 0)
                return static_cast<int>(n);

        if (n != sizeof child_pid) {
                log_warning("Got pidref message of unexpected size %zi (expected %zu), ignoring.", n, sizeof child_pid);
                cmsg_close_all(&mh);
                return 0;
        }

        struct ucred ucred = {};
        bool have_ucred = false;
        int parent_pidfd = -EBADF, child_pidfd = -EBADF;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level != SOL_SOCKET)
                        continue;
                if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
                        memcpy(&ucred, CMSG_DATA(c), sizeof ucred);
                        have_ucred = true;
                } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int)) && parent_pidfd < 0)
                        memcpy(&parent_pidfd, CMSG_DATA(c), sizeof(int));
                else if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        // The first descriptor is the child's; any further ones are closed.
                        size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                        const int *fds = reinterpret_cast<const int *>(CMSG_DATA(c));
                        if (child_pidfd < 0)
                                memcpy(&child_pidfd, fds, sizeof(int));
                        else
                                safe_close(fds[0]);
                        for (size_t i = 1; i < k; i++)
                                safe_close(fds[i]);
                }
        }
        OwnedFd parent_guard{parent_pidfd}, child_guard{child_pidfd};

        if (!have_ucred || ucred.pid <= 0) {
                log_warning("Received pidref message without valid credentials. Ignoring.");
                return 0;
        }

        PidRef parent = PIDREF_NULL, child = PIDREF_NULL;
        PidRefGuard parent_pin{&parent}, child_pin{&child};
        if (pin_process(&parent, parent_guard.get(), ucred.pid) < 0)
                return 0;
        (void) parent_guard.release();
        if (parent.pid != ucred.pid) {
                log_warning(
                        "Got SCM_PIDFD for parent process %i but got SCM_CREDENTIALS for parent process %i. Ignoring.",
                        parent.pid, ucred.pid);
                return 0;
        }

        if (child_pid <= 0) {
                log_warning("Received pidref message without valid child PID. Ignoring.");
                return 0;
        }
        if (pin_process(&child, child_guard.get(), child_pid) < 0)
                return 0;
        (void) child_guard.release();
        if (child.pid != child_pid) {
                log_warning("Got SCM_RIGHTS for child process %i but PID in IOV message is %i. Ignoring.", child.pid,
                            child_pid);
                return 0;
        }

        log_debug("Got pidref event with parent PID %i and child PID %i.", parent.pid, child.pid);
        Unit *u = manager_get_unit_by_pidref_cgroup(m, &parent);
        if (!u)
                u = manager_get_unit_by_pidref_cgroup(m, &child);
        if (!u) {
                log_debug("Got pidref for parent process %i and child process %i we are not interested in, ignoring.",
                          parent.pid, child.pid);
                return 0;
        }

        if (!UNIT_VTABLE(u)->notify_pidref) {
                log_unit_warning(u, "Received pidref event from unexpected unit type '%s'.",
                                 unit_type_to_string(u->type));
                return 0;
        }
        UNIT_VTABLE(u)->notify_pidref(u, &parent, &child);
        return 0;
}
