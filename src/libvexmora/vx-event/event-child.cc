// Child sources: state changes of the caller's children, learnt through a pidfd in epoll or by
// polling with waitid() after SIGCHLD; an owned process is killed and reaped with its source.
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "env-util.h"
#include "errno-util.h"
#include "event-source.h"
#include "fd-util.h"
#include "log.h"
#include "pidref.h"
#include "signal-util.h"

namespace {

constexpr int CHILD_OPTIONS = WEXITED | WSTOPPED | WCONTINUED;

bool siginfo_code_is_dead(int code) {
        return IN_SET(code, CLD_EXITED, CLD_KILLED, CLD_DUMPED);
}

// A pidfd becomes readable only when its process ends: stops and continues need SIGCHLD.
bool child_watched_by_pidfd(const vx_event_source *s) {
        return s->child.pidfd >= 0 && s->child.options == WEXITED;
}

int source_child_pidfd_register(vx_event_source *s, int enabled) {
        if (!child_watched_by_pidfd(s))
                return 0;

        struct epoll_event ev = {
                .events = EPOLLIN | (enabled == VX_EVENT_ONESHOT ? static_cast<uint32_t>(EPOLLONESHOT) : 0u),
                .data = {.ptr = s},
        };
        if (epoll_ctl(s->event->epoll_fd, s->child.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->child.pidfd, &ev) < 0)
                return -errno;
        s->child.registered = true;
        return 0;
}

void source_child_pidfd_unregister(vx_event_source *s) {
        // A forked child shares the epoll instance with its parent: it must not change it.
        if (event_origin_changed(s->event) || !s->child.registered)
                return;
        if (child_watched_by_pidfd(s) && epoll_ctl(s->event->epoll_fd, EPOLL_CTL_DEL, s->child.pidfd, nullptr) < 0)
                log_debug_errno(errno, "Failed to remove source %s (type %s) from epoll, ignoring: %m",
                                event_source_description_or_na(s), event_source_type_to_string(s->type));
        s->child.registered = false;
}

// Watches the child the way it is watched: its pidfd in epoll, or SIGCHLD.
int child_watch(vx_event_source *s, int enabled) {
        if (child_watched_by_pidfd(s))
                return source_child_pidfd_register(s, enabled);
        int r = event_make_signal_data(s->event, SIGCHLD);
        if (r < 0)
                event_gc_signal_data(s->event, &s->priority, SIGCHLD);
        return r;
}

void child_unwatch(vx_event_source *s) {
        if (child_watched_by_pidfd(s))
                source_child_pidfd_unregister(s);
        else
                event_gc_signal_data(s->event, &s->priority, SIGCHLD);
}

int child_online(vx_event_source *s, int enabled, bool was_online) {
        if (int r = child_watch(s, enabled); r < 0)
                return r;
        if (!was_online)
                s->event->n_online_child_sources++;
        return 0;
}

void child_offline(vx_event_source *s, bool was_online) {
        if (was_online)
                s->event->n_online_child_sources--;
        child_unwatch(s);
}

int child_dispatch(vx_event_source *s) {
        // The callback sees an ended child as a zombie; it is reaped after the callback.
        bool zombie = siginfo_code_is_dead(s->child.siginfo.si_code);
        int r = s->child.callback(s, &s->child.siginfo, s->userdata);
        if (zombie) {
                (void) waitid(P_PID, s->child.pid, &s->child.siginfo, WEXITED | WNOHANG);
                s->child.waited = true;
        }
        return r;
}

// A readable pidfd: the process ended. Peeked at only, so that it stays a zombie till dispatch.
int child_process_wakeup(vx_event_source *s, uint32_t) {
        if (s->pending || event_source_is_offline(s) || !child_watched_by_pidfd(s))
                return 0;
        // Reaped already: the pidfd stays readable for good, and waitid() would fail. Nothing more
        // can come of it, so stop waking up for it.
        if (s->child.waited) {
                source_child_pidfd_unregister(s);
                return 0;
        }

        s->child.siginfo = {};
        if (waitid(P_PID, s->child.pid, &s->child.siginfo, WEXITED | WNOHANG | WNOWAIT) < 0)
                return -errno;
        if (s->child.siginfo.si_pid == 0)
                return 0;
        if (siginfo_code_is_dead(s->child.siginfo.si_code))
                s->child.exited = true;
        return source_set_pending(s, true);
}

// Asks each polled child for news, one PID at a time: changes of processes that have no source stay
// queued in the kernel for whoever waits for them.
int child_loop_poll(vx_event *e, int64_t threshold, int64_t *min_priority) {
        e->need_process_child = false;

        bool news = false;
        for (vx_event_source *s : hashmap_values<vx_event_source *>(e->children_by_pid)) {
                if (s->priority > threshold || s->pending || event_source_is_offline(s) || s->child.exited ||
                    child_watched_by_pidfd(s))
                        continue;

                // An end is only peeked at, so that the callback still sees the zombie.
                int options = s->child.options;
                s->child.siginfo = {};
                if (waitid(P_PID, s->child.pid, &s->child.siginfo,
                           WNOHANG | options | (options & WEXITED ? WNOWAIT : 0)) < 0)
                        return -errno;
                if (s->child.siginfo.si_pid == 0)
                        continue;

                if (siginfo_code_is_dead(s->child.siginfo.si_code))
                        s->child.exited = true;
                else if (options & WEXITED) {
                        // A stop or continue report that WNOWAIT left queued: take it out now.
                        siginfo_t dummy = {};
                        (void) waitid(P_PID, s->child.pid, &dummy, WNOHANG | (options & (WSTOPPED | WCONTINUED)));
                }

                int r = source_set_pending(s, true);
                if (r < 0)
                        return r;
                if (r > 0) {
                        news = true;
                        if (s->priority < *min_priority)
                                *min_priority = s->priority;
                }
        }
        return news;
}

void child_disconnect(vx_event_source *s) {
        vx_event *e = s->event;

        // The parent still owns the process.
        if (event_origin_changed(e))
                s->child.process_owned = false;

        if (s->child.pid > 0) {
                if (event_source_is_online(s)) {
                        assert_se(e->n_online_child_sources > 0);
                        e->n_online_child_sources--;
                }
                hashmap_remove(e->children_by_pid, INT_TO_PTR(s->child.pid));
        }
        child_unwatch(s);
}

void child_kill(vx_event_source *s) {
        pid_t pid = s->child.pid;
        bool sent = false;
        if (s->child.pidfd >= 0) {
                if (pidfd_send_signal(s->child.pidfd, SIGKILL, nullptr, 0) >= 0 || errno == ESRCH)
                        sent = true;
                else if (!ERRNO_IS_NOT_SUPPORTED(errno))
                        log_debug_errno(errno,
                                        "Failed to kill process %i via pidfd_send_signal(), re-trying via kill(): %m",
                                        pid);
        }
        if (!sent && kill(pid, SIGKILL) < 0 && errno != ESRCH)
                log_debug_errno(errno, "Failed to kill process %i via kill(), ignoring: %m", pid);
}

void child_free(vx_event_source *s) {
        if (s->child.process_owned && s->child.pid > 0) {
                // Once it was seen ending its PID may name another process: no signal then.
                if (!s->child.exited)
                        child_kill(s);
                if (!s->child.waited) {
                        siginfo_t si = {};
                        while (waitid(P_PID, s->child.pid, &si, WEXITED) < 0 && errno == EINTR)
                                ;
                }
        }
        if (s->child.pidfd_owned)
                s->child.pidfd = safe_close(s->child.pidfd);
}

int child_exit_callback(vx_event_source *s, const siginfo_t *, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

// Without SIGCHLD blocked the kernel would not queue it for the signalfd. Checked with the first
// child source. Returns 0, -EBUSY, or -errno.
int child_check_sigchld_blocked(vx_event *e) {
        if (e->n_online_child_sources > 0)
                return 0;
        int r = signal_is_blocked(SIGCHLD);
        if (r < 0)
                return r;
        return r > 0 ? 0 : -EBUSY;
}

// The source every way of adding one shares; the caller fills in the process.
int child_source_new(vx_event *e, bool floating, int options, vx_event_child_handler_t callback, void *userdata,
                     vx_event_source **ret) {
        vx_event_source *s = source_new(e, floating, SOURCE_CHILD);
        if (!s)
                return -ENOMEM;
        s->wakeup = WAKEUP_EVENT_SOURCE;
        s->child.callback = callback ?: child_exit_callback;
        s->child.options = options;
        s->child.pidfd = -EBADF;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ONESHOT;
        *ret = s;
        return 0;
}

// Enters s under pid; the source counts as online from here on.
int child_source_enter(vx_event_source *s, pid_t pid) {
        vx_event *e = s->event;
        if (int r = hashmap_ensure_put(&e->children_by_pid, &trivial_hash_ops, INT_TO_PTR(pid), s); r < 0)
                return r;
        s->child.pid = pid;
        e->n_online_child_sources++;
        return 0;
}

// The first look at a polled child happens in the next iteration, so a SIGCHLD that came before
// the source is not missed.
int child_source_watch_new(vx_event_source *s) {
        if (int r = child_watch(s, s->enabled); r < 0)
                return r;
        if (!child_watched_by_pidfd(s))
                s->event->need_process_child = true;
        return 0;
}

} // namespace

const EventSourceOps event_kind::child_ops = {
        .online = child_online,
        .offline = child_offline,
        .dispatch = child_dispatch,
        .process_wakeup = child_process_wakeup,
        .disconnect = child_disconnect,
        .free = child_free,
        .loop_poll = child_loop_poll,
};

int vx_event_add_child(vx_event *e, vx_event_source **ret, pid_t pid, int options, vx_event_child_handler_t callback,
                       void *userdata) {
        assert_return_event(e);
        assert_return(pid > 1, -EINVAL);
        assert_return((options & ~CHILD_OPTIONS) == 0, -EINVAL);
        assert_return(options != 0, -EINVAL);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        if (int r = child_check_sigchld_blocked(e); r < 0)
                return r;
        if (hashmap_contains(e->children_by_pid, INT_TO_PTR(pid)))
                return -EBUSY;

        OwnedEventSource s;
        if (int r = child_source_new(e, !ret, options, callback, userdata, s.put()); r < 0)
                return r;

        // The plain way, by PID and SIGCHLD, when asked for: for testing, and for kernels whose
        // pidfds misbehave.
        if (secure_getenv_bool("VEXMORA_PIDFD") != 0) {
                s->child.pidfd = pidfd_open(pid, 0);
                if (s->child.pidfd < 0) {
                        s->child.pidfd = -EBADF;
                        if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno))
                                return -errno;
                } else
                        s->child.pidfd_owned = true;
        }

        if (int r = child_source_watch_new(s.get()); r < 0)
                return r;
        if (int r = child_source_enter(s.get(), pid); r < 0)
                return r;

        // A floating source belongs to the loop.
        vx_event_source *added = TAKE_PTR(s);
        if (ret)
                *ret = added;
        return 0;
}

int vx_event_add_child_pidfd(vx_event *e, vx_event_source **ret, int pidfd, int options,
                             vx_event_child_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return(pidfd >= 0, -EBADF);
        assert_return((options & ~CHILD_OPTIONS) == 0, -EINVAL);
        assert_return(options != 0, -EINVAL);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        if (int r = child_check_sigchld_blocked(e); r < 0)
                return r;
        pid_t pid;
        if (int r = pidfd_get_pid(pidfd, &pid); r < 0)
                return r;
        if (hashmap_contains(e->children_by_pid, INT_TO_PTR(pid)))
                return -EBUSY;

        OwnedEventSource s;
        if (int r = child_source_new(e, !ret, options, callback, userdata, s.put()); r < 0)
                return r;
        s->child.pidfd = pidfd;

        if (int r = child_source_enter(s.get(), pid); r < 0)
                return r;
        if (int r = child_source_watch_new(s.get()); r < 0)
                return r;

        // A floating source belongs to the loop.
        vx_event_source *added = TAKE_PTR(s);
        if (ret)
                *ret = added;
        return 0;
}

#define assert_return_child_source(s)                                                                                  \
        do {                                                                                                           \
                assert_return(s, -EINVAL);                                                                             \
                assert_return((s)->type == SOURCE_CHILD, -EDOM);                                                       \
                assert_return((s)->event && !event_origin_changed((s)->event), -ECHILD);                               \
        } while (false)

int vx_event_source_get_child_pid(vx_event_source *s, pid_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return_child_source(s);
        *ret = s->child.pid;
        return 0;
}

int vx_event_source_get_child_pidfd(vx_event_source *s) {
        assert_return_child_source(s);
        if (s->child.pidfd < 0)
                return -EOPNOTSUPP;
        return s->child.pidfd;
}

int vx_event_source_get_child_pidfd_own(vx_event_source *s) {
        assert_return_child_source(s);
        if (s->child.pidfd < 0)
                return -EOPNOTSUPP;
        return s->child.pidfd_owned;
}

int vx_event_source_set_child_pidfd_own(vx_event_source *s, int own) {
        assert_return_child_source(s);
        if (s->child.pidfd < 0)
                return -EOPNOTSUPP;
        s->child.pidfd_owned = own;
        return 0;
}

int vx_event_source_get_child_process_own(vx_event_source *s) {
        assert_return_child_source(s);
        return s->child.process_owned;
}

int vx_event_source_set_child_process_own(vx_event_source *s, int own) {
        assert_return_child_source(s);
        s->child.process_owned = own;
        return 0;
}

int vx_event_source_send_child_signal(vx_event_source *s, int sig, const siginfo_t *si, unsigned flags) {
        assert_return_child_source(s);
        assert_return(SIGNAL_VALID(sig), -EINVAL);

        // Once it was seen ending, the PID may already name another process.
        if (s->child.exited)
                return -ESRCH;

        // The kernel may write to the information it is handed: give it a copy.
        siginfo_t copy;
        if (si)
                copy = *si;

        if (s->child.pidfd >= 0) {
                // The flags go to the kernel: dropped, a request for more than the process would be
                // answered with success.
                if (pidfd_send_signal(s->child.pidfd, sig, si ? &copy : nullptr, flags) >= 0)
                        return 0;
                if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno))
                        return -errno;
        }

        // Without a pidfd there is nothing to pass flags to.
        if (flags != 0)
                return -EOPNOTSUPP;
        if (si)
                return syscall(SYS_rt_sigqueueinfo, s->child.pid, sig, &copy) < 0 ? -errno : 0;
        return kill(s->child.pid, sig) < 0 ? -errno : 0;
}
