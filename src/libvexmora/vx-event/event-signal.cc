// Signal sources: UNIX signals read from one signalfd per priority, and the signal data that child
// sources share for SIGCHLD.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "event-source.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "signal-util.h"

namespace {

// The priority at which sig is read: that of its signal source, else 0 (where child sources read
// SIGCHLD while no signal source has it).
int64_t signal_priority(vx_event *e, int sig) {
        if (e->signal_sources && e->signal_sources[sig])
                return e->signal_sources[sig]->priority;
        return 0;
}

SignalData *signal_data_get(vx_event *e, int64_t priority) {
        return static_cast<SignalData *>(hashmap_get(e->signal_data, &priority));
}

void signal_data_free(vx_event *e, SignalData *d) {
        hashmap_remove(e->signal_data, &d->priority);
        safe_close(d->fd);
        free(d);
}

// Stops reading sig through d; a record left without signals goes away with its signalfd.
void event_unmask_signal_data(vx_event *e, SignalData *d, int sig) {
        if (sigismember(&d->sigset, sig) <= 0)
                return;
        sigdelset(&d->sigset, sig);

        if (sigisemptyset(&d->sigset)) {
                signal_data_free(e, d);
                return;
        }

        // The signalfd is shared with the process that forked us.
        if (event_origin_changed(e))
                return;
        if (signalfd(d->fd, &d->sigset, SFD_NONBLOCK | SFD_CLOEXEC) < 0)
                log_debug_errno(errno, "Failed to unset signal bit, ignoring: %m");
}

int signal_data_set_muted(vx_event *e, SignalData *d, bool b) {
        return event_fd_set_muted(e, d->fd, d, &d->muted, b);
}

// Lets d be read again; a failure leaves it for the next change.
void signal_data_unmute(vx_event *e, SignalData *d) {
        if (int r = signal_data_set_muted(e, d, false); r < 0)
                log_debug_errno(r, "Failed to watch signalfd again, ignoring: %m");
}

void signal_data_release_current(vx_event *e, SignalData *d) {
        d->current = nullptr;
        signal_data_unmute(e, d);
}

// The record no longer waits on s.
void signal_data_forget(vx_event *e, vx_event_source *s) {
        if (SignalData *d = signal_data_get(e, s->priority); d && d->current == s)
                signal_data_release_current(e, d);
}

int signal_online(vx_event_source *s, int, bool) {
        int r = event_make_signal_data(s->event, s->signal.sig);
        if (r < 0) {
                event_gc_signal_data(s->event, &s->priority, s->signal.sig);
                return r;
        }
        // Back from its rate limit, it may be the one its priority waits for.
        if (SignalData *d = signal_data_get(s->event, s->priority); d && d->current == s)
                signal_data_unmute(s->event, d);
        return 0;
}

void signal_offline(vx_event_source *s, bool) {
        event_gc_signal_data(s->event, &s->priority, s->signal.sig);
}

int signal_set_priority(vx_event_source *s, int64_t priority) {
        if (event_source_is_offline(s)) {
                s->priority = priority;
                return 0;
        }

        vx_event *e = s->event;
        SignalData *old = signal_data_get(e, s->priority);
        assert_se(old);

        int64_t saved = s->priority;
        s->priority = priority;
        if (int r = event_make_signal_data(e, s->signal.sig); r < 0) {
                s->priority = saved;
                return r;
        }

        // A signal taken already travels with the source; the old priority may read again.
        if (old->current == s)
                signal_data_release_current(e, old);
        event_unmask_signal_data(e, old, s->signal.sig);
        return 0;
}

void signal_pending_changed(vx_event_source *s) {
        // Dispatched (or dropped): the next signal of its priority may be read.
        if (!s->pending)
                signal_data_forget(s->event, s);
}

int signal_dispatch(vx_event_source *s) {
        return s->signal.callback(s, &s->signal.siginfo, s->userdata);
}

// Takes one signal out of the signalfd of d, unless one of its priority waits for dispatch.
int signal_loop_wakeup(vx_event *e, void *data, uint32_t revents, int64_t, int64_t *min_priority) {
        auto *d = static_cast<SignalData *>(data);
        if (revents != EPOLLIN)
                return -EIO;

        // Child sources learn of changes through SIGCHLD, whoever reads it.
        if (sigismember(&d->sigset, SIGCHLD) > 0)
                e->need_process_child = true;

        if (d->current) {
                // Held back by its rate limit, it leaves nothing to do here until it comes back, unless
                // child sources must still learn of SIGCHLD through this descriptor.
                bool children = sigismember(&d->sigset, SIGCHLD) > 0 && e->n_online_child_sources > 0;
                if (!event_source_is_online(d->current) && !children)
                        return signal_data_set_muted(e, d, true);
                return 0;
        }

        for (;;) {
                struct signalfd_siginfo si;
                ssize_t n = read(d->fd, &si, sizeof si);
                if (n < 0)
                        return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;
                if (static_cast<size_t>(n) != sizeof si || !SIGNAL_VALID(static_cast<int>(si.ssi_signo)))
                        return -EIO;

                // Nobody to hand it to, or its source has one pending already: consumed.
                vx_event_source *s = e->signal_sources ? e->signal_sources[si.ssi_signo] : nullptr;
                if (!s || s->pending)
                        continue;

                s->signal.siginfo = si;
                d->current = s;
                int r = source_set_pending(s, true);
                if (r < 0) {
                        d->current = nullptr;
                        return r;
                }
                if (r > 0 && s->priority <= *min_priority) {
                        *min_priority = s->priority;
                        return 1;
                }
                return 0;
        }
}

void signal_disconnect(vx_event_source *s) {
        vx_event *e = s->event;
        int sig = s->signal.sig;
        if (sig <= 0)
                return;

        if (e->signal_sources)
                e->signal_sources[sig] = nullptr;
        signal_data_forget(e, s);
        event_gc_signal_data(e, &s->priority, sig);

        if (!s->signal.unblock)
                return;
        sigset_t ss;
        if (sigemptyset(&ss) < 0)
                log_debug_errno(errno, "Failed to reset signal set, ignoring: %m");
        else if (sigaddset(&ss, sig) < 0)
                log_debug_errno(errno, "Failed to add signal %i to signal mask, ignoring: %m", sig);
        else if (int r = pthread_sigmask(SIG_UNBLOCK, &ss, nullptr); r != 0)
                log_debug_errno(r, "Failed to unblock signal %i, ignoring: %m", sig);
}

void signal_loop_free(vx_event *e) {
        // Every source released its signals before: whatever is left has no reader.
        for (SignalData *d : hashmap_values<SignalData *>(e->signal_data))
                signal_data_free(e, d);
}

int signal_exit_callback(vx_event_source *s, const struct signalfd_siginfo *, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

} // namespace

const EventSourceOps event_kind::signal_ops = {
        .can_rate_limit = true,
        .online = signal_online,
        .offline = signal_offline,
        .set_priority = signal_set_priority,
        .pending_changed = signal_pending_changed,
        .dispatch = signal_dispatch,
        .disconnect = signal_disconnect,
        .loop_wakeup = signal_loop_wakeup,
        .loop_free = signal_loop_free,
};

int event_make_signal_data(vx_event *e, int sig) {
        if (event_origin_changed(e))
                return -ECHILD;

        int64_t priority = signal_priority(e, sig);
        SignalData *d = signal_data_get(e, priority);
        bool created = false;
        if (d) {
                if (sigismember(&d->sigset, sig) > 0)
                        return 0;
        } else {
                Owned<SignalData, free> made{static_cast<SignalData *>(calloc(1, sizeof(SignalData)))};
                if (!made)
                        return -ENOMEM;
                made->wakeup = WAKEUP_SIGNAL_DATA;
                made->fd = -EBADF;
                made->priority = priority;
                sigemptyset(&made->sigset);
                if (int r = hashmap_ensure_put(&e->signal_data, &uint64_hash_ops, &made->priority, made.get()); r < 0)
                        return r;
                d = TAKE_PTR(made);
                created = true;
        }

        // A half-made record goes again with its descriptor.
        ScopeGuard drop_made{[&] {
                if (created)
                        signal_data_free(e, d);
        }};

        sigset_t ss = d->sigset;
        if (sigaddset(&ss, sig) < 0)
                return -errno;
        int fd = signalfd(d->fd >= 0 ? d->fd : -1, &ss, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd < 0)
                return -errno;
        d->sigset = ss;

        if (d->fd < 0) {
                d->fd = fd_move_above_stdio(fd);
                struct epoll_event ev = {.events = EPOLLIN, .data = {.ptr = d}};
                if (epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, d->fd, &ev) < 0)
                        return -errno;
        }
        drop_made.disarm();
        return 0;
}

void event_gc_signal_data(vx_event *e, const int64_t *priority, int sig) {
        if (sig == SIGCHLD && e->n_online_child_sources > 0)
                return;
        vx_event_source *s = e->signal_sources ? e->signal_sources[sig] : nullptr;
        if (s && event_source_is_online(s))
                return;

        // Where it may be read: at the given priority, at its source's, and at 0 (SIGCHLD for
        // child sources).
        if (priority)
                if (SignalData *d = signal_data_get(e, *priority))
                        event_unmask_signal_data(e, d, sig);
        if (s)
                if (SignalData *d = signal_data_get(e, s->priority))
                        event_unmask_signal_data(e, d, sig);
        if (SignalData *d = signal_data_get(e, 0))
                event_unmask_signal_data(e, d, sig);
}

int vx_event_add_signal(vx_event *e, vx_event_source **ret, int sig, vx_event_signal_handler_t callback,
                        void *userdata) {
        assert_return_event(e);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        bool block = sig & VX_EVENT_SIGNAL_BLOCK;
        sig &= ~VX_EVENT_SIGNAL_BLOCK;
        assert_return(SIGNAL_VALID(sig), -EINVAL);

        // A signal that is not blocked would be delivered the usual way, never to the signalfd.
        if (!block) {
                int r = signal_is_blocked(sig);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EBUSY;
        }
        if (e->signal_sources && e->signal_sources[sig])
                return -EBUSY;

        if (!e->signal_sources) {
                e->signal_sources = static_cast<vx_event_source **>(calloc(_NSIG, sizeof(vx_event_source *)));
                if (!e->signal_sources)
                        return -ENOMEM;
        }

        OwnedEventSource s{source_new(e, !ret, SOURCE_SIGNAL)};
        if (!s)
                return -ENOMEM;
        s->signal.callback = callback ?: signal_exit_callback;
        s->signal.sig = sig;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ON;
        e->signal_sources[sig] = s.get();

        if (block) {
                sigset_t ss, old;
                sigemptyset(&ss);
                sigaddset(&ss, sig);
                if (int r = pthread_sigmask(SIG_BLOCK, &ss, &old); r != 0)
                        return -r;
                // Releasing the source undoes only what it did itself.
                s->signal.unblock = !sigismember(&old, sig);
        }

        if (int r = event_make_signal_data(e, sig); r < 0)
                return r;

        (void) vx_event_source_set_description(s.get(), signal_to_string(sig));
        // A floating source belongs to the loop.
        vx_event_source *added = TAKE_PTR(s);
        if (ret)
                *ret = added;
        return 0;
}

int vx_event_source_get_signal(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_SIGNAL, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        return s->signal.sig;
}
