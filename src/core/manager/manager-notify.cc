// What the manager hears from the processes it started: readiness and status datagrams on the
// notification socket, and child exits collected one at a time after SIGCHLD.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>

#include "alloc-util.h"
#include "async.h"
#include "cgroup.h"
#include "escape.h"
#include "exit-status.h"
#include "fd-util.h"
#include "fdset.h"
#include "io-util.h"
#include "log.h"
#include "manager-internal.h"
#include "manager.h"
#include "mkdir.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "selinux-util.h"
#include "signal-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"

namespace {

constexpr size_t NOTIFY_BUFFER_MAX = 4096;
constexpr size_t NOTIFY_FD_MAX = 768;
constexpr size_t NOTIFY_RCVBUF_SIZE = 8 * 1024 * 1024;
// Room for the credentials, one pidfd and NOTIFY_FD_MAX descriptors: 3144 bytes.
constexpr size_t NOTIFY_CONTROL_SIZE =
        CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * NOTIFY_FD_MAX);
static_assert(NOTIFY_CONTROL_SIZE == 3144);

// Arms the one-shot timer *s (made on first use, of priority) for the monotonic time when.
int arm_timer(Manager *m, vx_event_source **s, usec_t when, int64_t priority, vx_event_time_handler_t callback,
              const char *description) {
        if (!*s) {
                if (int r = vx_event_add_time(m->event_loop, s, CLOCK_MONOTONIC, when, 1, callback, m); r < 0)
                        return r;
                if (int r = vx_event_source_set_priority(*s, priority); r < 0) {
                        *s = vx_event_source_disable_unref(*s);
                        return r;
                }
                (void) vx_event_source_set_description(*s, description);
        } else if (int r = vx_event_source_set_time(*s, when); r < 0)
                return r;
        return vx_event_source_set_enabled(*s, VX_EVENT_ONESHOT);
}

// A service may send messages faster than the manager reads them, and the socket's priority is above
// SIGCHLD's and the bus clients': after reading back to back for this long it rests for a moment, so
// that they get their turn. The messages wait in the socket meanwhile.
constexpr usec_t NOTIFY_RUN_MAX = 10 * USEC_PER_MSEC;
constexpr usec_t NOTIFY_REST = USEC_PER_MSEC;

int on_notify_rest_end(vx_event_source *, uint64_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        m->notify_run_start = 0;
        // A full batch of refused descriptors keeps it waiting for the closer.
        if (m->notify_event_source && !m->notify_close_full)
                if (int r = vx_event_source_set_enabled(m->notify_event_source, VX_EVENT_ON); r < 0)
                        return log_error_errno(r, "Failed to enable notify event source: %m");
        return 0;
}

// True when the socket is to rest now, which it then does: the message stays for later.
bool notify_rest(Manager *m, usec_t t) {
        if (m->notify_run_start == 0 || t - m->notify_run_end > NOTIFY_REST)
                m->notify_run_start = t;
        if (t - m->notify_run_start < NOTIFY_RUN_MAX)
                return false;
        // The rest ends as soon as it is due: its timer ranks with the socket.
        int r = arm_timer(m, &m->notify_rest_event_source, t + NOTIFY_REST, -5, on_notify_rest_end,
                          "manager-notify-rest");
        if (r >= 0)
                r = vx_event_source_set_enabled(m->notify_event_source, VX_EVENT_OFF);
        if (r < 0) {
                // Without a rest the messages are read on.
                log_debug_errno(r, "Failed to let the notify socket rest, reading on: %m");
                m->notify_run_start = t;
                return false;
        }
        return true;
}

// The descriptors of refused messages are closed by one closer at a time, at most one every
// NOTIFY_CLOSE_DELAY, after the bus clients: those of messages that come sooner wait for it in a batch.
// A full batch (a quarter of the descriptor limit at most) lets the socket wait for the closer. So a flood
// of messages makes a few closers a second, not one per message.
constexpr size_t NOTIFY_CLOSE_BATCH = 8192;
constexpr usec_t NOTIFY_CLOSE_DELAY = 20 * USEC_PER_MSEC;

size_t notify_close_batch() {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
                return NOTIFY_CLOSE_BATCH;
        return std::clamp(static_cast<size_t>(rl.rlim_cur / 4), size_t{1}, NOTIFY_CLOSE_BATCH);
}

void notify_close_batch_now(Manager *m) {
        m->notify_close_fds = fdset_free_async(m->notify_close_fds);
        m->notify_close_last = now(CLOCK_MONOTONIC);
        if (m->notify_close_full) {
                m->notify_close_full = false;
                if (m->notify_event_source)
                        (void) vx_event_source_set_enabled(m->notify_event_source, VX_EVENT_ON);
        }
}

int on_notify_close(vx_event_source *, uint64_t, void *userdata) {
        notify_close_batch_now(static_cast<Manager *>(userdata));
        return 0;
}

// Moves what is left in fds to the batch; what the batch cannot take fds closes itself when freed.
void notify_close_later(Manager *m, FDSet *fds) {
        if (fdset_isempty(fds))
                return;
        if (!m->notify_close_fds && !(m->notify_close_fds = fdset_new()))
                return;
        for (int fd; (fd = fdset_steal_first(fds)) >= 0;)
                if (fdset_put(m->notify_close_fds, fd) < 0)
                        (void) asynchronous_close(fd);
        usec_t when = std::max(now(CLOCK_MONOTONIC), m->notify_close_last + NOTIFY_CLOSE_DELAY);
        if (fdset_size(m->notify_close_fds) >= notify_close_batch() && m->notify_event_source &&
            vx_event_source_set_enabled(m->notify_event_source, VX_EVENT_OFF) >= 0) {
                m->notify_close_full = true;
                when = now(CLOCK_MONOTONIC);
        } else if (vx_event_source_get_enabled(m->notify_close_event_source, nullptr) > 0)
                return; // the closer is due already
        // Starting a closer takes a while (copying the manager's page tables): after the bus clients.
        if (int r = arm_timer(m, &m->notify_close_event_source, when, 1, on_notify_close, "manager-notify-close");
            r < 0) {
                log_debug_errno(r, "Failed to defer closing refused descriptors, closing them now: %m");
                notify_close_batch_now(m);
        }
}

void close_array(int *fds, size_t n) {
        for (size_t i = 0; i < n; i++)
                safe_close(fds[i]);
}

// The barrier check: 1 when the message is a barrier (never for a unit), 0 otherwise.
int notify_check_barrier(char *const *tags, size_t n_fds, pid_t pid) {
        if (!strv_contains(tags, "BARRIER=1"))
                return 0;
        if (strv_length(tags) == 1) {
                if (n_fds != 1)
                        log_warning("Got incorrect number of fds with BARRIER=1, closing them.");
        } else
                log_warning("Extra notification messages sent with BARRIER=1, ignoring everything.");
        log_debug("Received barrier notification message from PID %i.", pid);
        return 1;
}

void notify_unit(Unit *u, PidRef *pid, const struct ucred *ucred, char *const *tags, FDSet *fds) {
        if (UNIT_VTABLE(u)->notify_message) {
                UNIT_VTABLE(u)->notify_message(u, pid, ucred, tags, fds);
                return;
        }
        if (log_get_max_level() < LOG_DEBUG)
                return;
        OwnedStr joined{strv_join(tags, ", ")};
        char buf[64];
        log_unit_debug(u, "Got notification message from unexpected unit type, ignoring: %s",
                       joined ? cellescape(buf, sizeof buf, joined.get()) : "(null)");
}

// gone_owner: the unit of a sender that is gone, found by the cgroup it ended in, which has no cgroup or
// watch to look it up by any more.
void dispatch_message(Manager *m, PidRef *pid, const struct ucred *ucred, char *const *tags, FDSet *fds,
                      Unit *gone_owner) {
        m->notify_generation++;
        Unit **raw = nullptr;
        int n = gone_owner ? 1 : manager_get_units_for_pidref(m, pid, &raw);
        Owned<Unit *, free> units{raw};
        if (n < 0) {
                log_warning_errno(n, "Failed to determine units for PID %i, ignoring: %m", ucred->pid);
                return;
        }
        if (n == 0) {
                log_debug("Cannot find unit for notify message of PID %i, ignoring.", ucred->pid);
                return;
        }
        for (int i = 0; i < n; i++) {
                Unit *u = gone_owner ?: units.get()[i];
                if (u->notify_generation == m->notify_generation)
                        continue;
                u->notify_generation = m->notify_generation;
                notify_unit(u, pid, ucred, tags, fds);
        }
        if (!fdset_isempty(fds))
                log_warning("Got extra auxiliary fds with notification message, closing them.");
}

// The unit whose cgroup a sender that is gone (reaped by its parent, or by us) ended in: its pidfd still
// names that cgroup where the kernel keeps it. nullptr where it keeps none, the cgroup went too or is no
// unit's.
Unit *unit_of_gone_sender(Manager *m, int pidfd) {
        uint64_t id;
        if (pidfd_get_exit_cgroupid(pidfd, &id) < 0 || cg_all_unified() <= 0)
                return nullptr;
        OwnedFd cgroup{cg_cgroupid_open(-EBADF, id)};
        OwnedStr path;
        if (cgroup.get() < 0 || fd_get_path(cgroup.get(), path.put()) < 0)
                return nullptr;
        const char *rest = path_startswith(path.get(), "/sys/fs/cgroup");
        OwnedStr relative{rest ? strjoin("/", rest) : nullptr};
        return relative ? manager_get_unit_by_cgroup(m, relative.get()) : nullptr;
}

// What a unit's process sent before it ended may still wait on the socket behind the messages of others
// (while the socket rests, say): it is read before the process's end is told and it is reaped, while its
// PID still names it. At most this many at a time, so that a flood keeps no exit waiting.
constexpr unsigned NOTIFY_READ_BEFORE_EXIT_MAX = 1024;

int receive_notify(Manager *m);

} // namespace

int manager_setup_notify(Manager *m) {
        assert(m);

        if (MANAGER_IS_TEST_RUN(m))
                return 0;

        if (m->notify_fd < 0) {
                free(m->notify_socket);
                m->notify_socket = nullptr;
                m->notify_event_source = vx_event_source_disable_unref(m->notify_event_source);

                OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                if (fd.get() < 0)
                        return log_error_errno(errno, "Failed to allocate notification socket: %m");

                (void) fd_set_rcvbuf(fd.get(), NOTIFY_RCVBUF_SIZE, /* increase= */ true);

                m->notify_socket = path_join(m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], "vexmora/notify");
                if (!m->notify_socket)
                        return log_oom();

                struct sockaddr_un sa;
                int salen = sockaddr_un_set_path(&sa, m->notify_socket);
                if (salen < 0)
                        return log_error_errno(salen,
                                               "Notify socket '%s' not valid for AF_UNIX socket address, refusing.",
                                               m->notify_socket);

                (void) mkdirat_parents_label(AT_FDCWD, m->notify_socket, 0755);
                (void) sockaddr_un_unlink(&sa);
                // Every process may send: services that dropped root too. Who sent what is told by the
                // sender's credentials, and a sender in no unit is not heard.
                mode_t old_umask = umask(0);
                int b = mac_selinux_bind(fd.get(), reinterpret_cast<const struct sockaddr *>(&sa),
                                         static_cast<socklen_t>(salen));
                umask(old_umask);
                if (b < 0)
                        return log_error_errno(b, "Failed to bind notify fd to '%s': %m", m->notify_socket);

                if (int r = enable_option(fd.get(), SO_PASSCRED); r < 0)
                        return log_error_errno(r, "Failed to enable SO_PASSCRED for notify socket: %m");

                if (int r = enable_option(fd.get(), SO_PASSPIDFD); r < 0 && r != -ENOPROTOOPT)
                        log_warning_errno(r, "Failed to enable SO_PASSPIDFD for notify socket, ignoring: %m");

                m->notify_fd = fd.release();
                log_debug("Using notification socket %s", m->notify_socket);
        }

        if (!m->notify_event_source) {
                if (int r = vx_event_add_io(m->event_loop, &m->notify_event_source, m->notify_fd, EPOLLIN,
                                            manager_dispatch_notify_fd, m);
                    r < 0)
                        return log_error_errno(r, "Failed to allocate notify event source: %m");
                // Before child exits (-4): a message sent just before exiting is seen first.
                if (int r = vx_event_source_set_priority(m->notify_event_source, -5); r < 0)
                        return log_error_errno(r, "Failed to set priority of notify event source: %m");
                (void) vx_event_source_set_description(m->notify_event_source, "manager-notify");
        }
        return 0;
}

ssize_t manager_recv_datagram(int fd, struct msghdr *mh, int flags, const char *what, bool takes_fds) {
        ssize_t n = recvmsg_safe(fd, mh, flags);
        if (n == -ECHRNG) {
                log_warning("Got message with truncated control data (%s fds sent?), ignoring.",
                            takes_fds ? "too many" : "unexpected");
                return -EAGAIN;
        }
        if (n == -EXFULL) {
                log_warning("Got message with truncated payload data, ignoring.");
                return -EAGAIN;
        }
        if (n == -EINTR)
                return -EAGAIN;
        if (n < 0 && n != -EAGAIN)
                return log_error_errno(static_cast<int>(n), "Failed to receive %s message: %m", what);
        return n;
}

int manager_dispatch_notify_fd(vx_event_source *, [[maybe_unused]] int fd, uint32_t revents, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        assert(m->notify_fd == fd);

        if (revents != EPOLLIN) {
                log_warning("Got unexpected poll event for notify fd.");
                return 0;
        }
        if (notify_rest(m, now(CLOCK_MONOTONIC)))
                return 0;
        ScopeGuard run_end{[m] { m->notify_run_end = now(CLOCK_MONOTONIC); }};
        return receive_notify(m);
}

namespace {

// Reads one datagram and hands it to the units it is for. Returns 0, or the receive error that ends the
// source.
int receive_notify(Manager *m) {
        char buf[NOTIFY_BUFFER_MAX + 1];
        struct iovec iov = {.iov_base = buf, .iov_len = NOTIFY_BUFFER_MAX};
        alignas(struct cmsghdr) uint8_t control[NOTIFY_CONTROL_SIZE];
        struct msghdr msghdr = {
                .msg_iov = &iov,
                .msg_iovlen = 1,
                .msg_control = control,
                .msg_controllen = sizeof control,
        };

        ssize_t n = manager_recv_datagram(m->notify_fd, &msghdr, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, "notification",
                                          /* takes_fds= */ true);
        if (n == -EAGAIN)
                return 0;
        if (n < 0)
                return static_cast<int>(n);

        int *fd_array = nullptr;
        size_t n_fds = 0;
        struct ucred *ucred = nullptr;
        int pidfd = -EBADF;
        if (msghdr.msg_controllen >= sizeof(struct cmsghdr))
                for (struct cmsghdr *c = CMSG_FIRSTHDR(&msghdr); c; c = CMSG_NXTHDR(&msghdr, c)) {
                        if (c->cmsg_level != SOL_SOCKET)
                                continue;
                        if (c->cmsg_type == SCM_RIGHTS) {
                                fd_array = reinterpret_cast<int *>(CMSG_DATA(c));
                                n_fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
                                ucred = reinterpret_cast<struct ucred *>(CMSG_DATA(c));
                        else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int)))
                                memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
                }
        // Whatever path the message takes from here, the pidfd is closed unless a reference took it.
        OwnedFd pidfd_guard{pidfd};

        FDSet *raw_fds = nullptr;
        if (n_fds > 0 && fdset_new_array(&raw_fds, fd_array, n_fds) < 0) {
                close_array(fd_array, n_fds);
                (void) log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                return 0;
        }
        Owned<FDSet, fdset_free_async> fds{raw_fds};
        // Whatever no unit took goes to the batch, on every path.
        ScopeGuard close_later{[&] { notify_close_later(m, fds.get()); }};

        if (!ucred || ucred->pid <= 0) {
                log_warning("Received notify message without valid credentials. Ignoring.");
                return 0;
        }

        PidRef pidref = PIDREF_NULL;
        int r = pidfd_guard.get() >= 0 ? pidref_set_pidfd_take(&pidref, pidfd_guard.get())
                                       : pidref_set_pid(&pidref, ucred->pid);
        Unit *gone_owner = r == -ESRCH && pidfd_guard.get() >= 0 ? unit_of_gone_sender(m, pidfd_guard.get()) : nullptr;
        if (gone_owner) {
                // The reference names the gone process by its pidfd, which no other process can take.
                pidref = PidRef{.pid = ucred->pid, .fd = pidfd_guard.get(), .pidfd_id = 0};
                (void) pidref_acquire_pidfd_id(&pidref);
                log_debug("Notify sender %i is gone, the message is of the cgroup it ended in.", ucred->pid);
                r = 0;
        }
        if (r == -ESRCH) {
                log_debug("Notify sender died before message is processed. Ignoring.");
                return 0;
        }
        if (r < 0) {
                log_warning_errno(r, "Failed to pin notify sender, ignoring message: %m");
                return 0;
        }
        if (pidfd_guard.get() >= 0)
                (void) pidfd_guard.release();
        PidRefGuard pin{&pidref};

        if (pidref.pid != ucred->pid) {
                log_warning("Got SCM_PIDFD for process %i but SCM_CREDENTIALS for process %i. Ignoring.", pidref.pid,
                            ucred->pid);
                return 0;
        }

        if (n > 1 && memchr(buf, 0, static_cast<size_t>(n) - 1)) {
                log_warning("Received notify message with embedded NUL bytes. Ignoring.");
                return 0;
        }
        buf[n] = '\0';

        char **lines = nullptr;
        if (strv_split_newlines_full(&lines, buf, ExtractFlags(0)) < 0) {
                (void) log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                return 0;
        }
        Owned<char *, strv_free> tags{lines};

        if (notify_check_barrier(tags.get(), n_fds, ucred->pid))
                return 0;

        dispatch_message(m, &pidref, ucred, tags.get(), fds.get(), gone_owner);
        return 0;
}

} // namespace

int manager_dispatch_sigchld(vx_event_source *source, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(source);
        assert(m);

        siginfo_t si = {};
        // Peek only: the zombie keeps its PID (no reuse) while the units look at it.
        if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
                if (errno != ECHILD)
                        log_error_errno(errno, "Failed to peek for child with waitid(), ignoring: %m");
        } else if (si.si_pid > 0) {
                if (IN_SET(si.si_code, CLD_EXITED, CLD_KILLED, CLD_DUMPED)) {
                        // The name is read from /proc only for a message that is written.
                        if (log_get_max_level() >= LOG_DEBUG) {
                                OwnedStr comm;
                                (void) pid_get_comm(si.si_pid, comm.put());
                                const char *status_name =
                                        si.si_code == CLD_EXITED
                                                ? exit_status_to_string(si.si_status, ExitStatusClass(~0u))
                                                : signal_to_string(si.si_status);
                                log_debug("Child %i (%s) died (code=%s, status=%i/%s)", si.si_pid,
                                          (comm.get() ?: "n/a"), (sigchld_code_to_string(si.si_code) ?: "n/a"),
                                          si.si_status, (status_name ?: "n/a"));
                        }

                        PidRef p = {.pid = si.si_pid, .fd = -EBADF, .pidfd_id = 0};
                        // Only for a process a unit watches (a main or control process), not for our own
                        // helpers; not while refused descriptors wait for their closer: their batch is full.
                        if (manager_get_unit_by_pidref_watching(m, &p))
                                for (unsigned i = 0;
                                     i < NOTIFY_READ_BEFORE_EXIT_MAX && m->notify_fd >= 0 && !m->notify_close_full &&
                                     fd_wait_for_event(m->notify_fd, POLLIN, 0) > 0;
                                     i++)
                                        if (receive_notify(m) < 0)
                                                break;

                        m->sigchld_generation++;
                        Unit **raw = nullptr;
                        int n = manager_get_units_for_pidref(m, &p, &raw);
                        Owned<Unit *, free> units{raw};
                        if (n < 0)
                                log_warning_errno(n, "Failed to get units for process %i, ignoring: %m", si.si_pid);
                        else if (n == 0)
                                log_debug("Got SIGCHLD for process %i we weren't interested in, ignoring.", si.si_pid);
                        else {
                                // The exit may be an OOM kill: the first unit hears of that before the exit.
                                (void) unit_check_oom(units.get()[0]);
                                (void) unit_check_memwardd_kill(units.get()[0]);
                                for (int i = 0; i < n; i++) {
                                        Unit *u = units.get()[i];
                                        if (u->sigchld_generation == m->sigchld_generation)
                                                continue;
                                        u->sigchld_generation = m->sigchld_generation;
                                        log_unit_debug(u, "Child %i belongs to %s.", si.si_pid, u->id);
                                        unit_unwatch_pid(u, si.si_pid);
                                        if (UNIT_VTABLE(u)->sigchld_event)
                                                UNIT_VTABLE(u)->sigchld_event(u, si.si_pid, si.si_code, si.si_status);
                                }
                        }
                }

                siginfo_t reaped = {};
                if (waitid(P_PID, static_cast<id_t>(si.si_pid), &reaped, WEXITED) < 0)
                        log_error_errno(errno, "Failed to dequeue child, ignoring: %m");
                return 0;
        }

        if (int r = vx_event_source_set_enabled(source, VX_EVENT_OFF); r < 0)
                return log_error_errno(r, "Failed to disable SIGCHLD event source: %m");
        return 0;
}

int manager_get_units_for_pidref(Manager *m, const PidRef *pid, Unit ***ret) {
        assert(m);
        assert(pidref_is_set(pid));

        Unit *owner = manager_get_unit_by_pidref_cgroup(m, pid);
        Unit *watcher = static_cast<Unit *>(hashmap_get(m->watch_pids, pid));
        auto *more = static_cast<Unit **>(hashmap_get(m->watch_pids_more, pid));
        size_t n_more = 0;
        while (more && more[n_more])
                n_more++;

        size_t n = !!owner + !!watcher + n_more;
        assert(n <= INT_MAX);
        if (!ret)
                return static_cast<int>(n);
        if (n == 0) {
                *ret = nullptr;
                return 0;
        }
        Unit **array = malloc_array<Unit *>(n + 1);
        if (!array)
                return -ENOMEM;
        size_t i = 0;
        if (owner)
                array[i++] = owner;
        if (watcher)
                array[i++] = watcher;
        for (size_t j = 0; j < n_more; j++)
                array[i++] = more[j];
        array[i] = nullptr;
        *ret = array;
        return static_cast<int>(n);
}

void manager_unwatch_pidref(Manager *m, const PidRef *pid) {
        assert(m);
        while (Unit *u = manager_get_unit_by_pidref_watching(m, pid))
                unit_unwatch_pidref(u, pid);
}
