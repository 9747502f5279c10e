// What a loop offers on top of its iterations: keeping the service manager's watchdog satisfied, ending on
// SIGINT and SIGTERM, and a histogram of the gaps between iterations.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <bit>
#include <utility>

#include "event-source.h"
#include "fd-util.h"
#include "log.h"
#include "vexmora/vx-daemon.h"

namespace {

// last + period × num / den, saturating.
usec_t watchdog_point(usec_t last, usec_t period, unsigned num, unsigned den) {
        unsigned __int128 d = static_cast<unsigned __int128>(period) * num / den;
        if (d >= USEC_INFINITY)
                return USEC_INFINITY;
        return usec_add(last, static_cast<usec_t>(d));
}

// An idle loop wakes between a half and three quarters of the period after the last keep-alive, at a
// point shared with other timers where possible.
int arm_watchdog(vx_event *e) {
        usec_t a = watchdog_point(e->watchdog_last, e->watchdog_period, 1, 2);
        usec_t b = watchdog_point(e->watchdog_last, e->watchdog_period, 3, 4);
        usec_t t = a == 0 ? 0 : sleep_between(e, a, b);
        // timerfd_set_absolute() turns 0 into the earliest time it can arm.
        return timerfd_set_absolute(e->watchdog_fd, t);
}

int process_watchdog(vx_event *e) {
        if (!e->watchdog)
                return 0;
        // A busy loop pings at most every quarter period.
        usec_t t = event_iteration_time(e, CLOCK_MONOTONIC);
        if (t < usec_add(e->watchdog_last, e->watchdog_period / 4))
                return 0;
        (void) vx_notify(false, "WATCHDOG=1");
        e->watchdog_last = t;
        return arm_watchdog(e);
}

int watchdog_on(vx_event *e) {
        int r = vx_watchdog_enabled(false, &e->watchdog_period);
        if (r <= 0)
                return r;

        (void) vx_notify(false, "WATCHDOG=1");
        e->watchdog_last = now(CLOCK_MONOTONIC);

        OwnedFd fd{timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
        if (fd.get() < 0)
                return -errno;
        e->watchdog_fd = fd_move_above_stdio(fd.release());
        if (r = arm_watchdog(e); r < 0) {
                e->watchdog_fd = safe_close(e->watchdog_fd);
                return r;
        }
        struct epoll_event ev = {.events = EPOLLIN, .data = {.u64 = SOURCE_WATCHDOG}};
        if (epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, e->watchdog_fd, &ev) < 0) {
                r = -errno;
                e->watchdog_fd = safe_close(e->watchdog_fd);
                return r;
        }
        return 1;
}

// The sources in the slots are floating: the loop's reference is the only one.
void release_exit_source(vx_event_source **slot) {
        vx_event_source *s = std::exchange(*slot, nullptr);
        if (!s)
                return;
        vx_event_source_ref(s);
        assert_se(vx_event_source_set_floating(s, false) >= 0);
        vx_event_source_unref(s);
}

int add_exit_signal(vx_event *e, vx_event_source **slot, int sig) {
        if (*slot)
                return 0;
        vx_event_source *s;
        if (int r = vx_event_add_signal(e, &s, sig | VX_EVENT_SIGNAL_BLOCK, nullptr, nullptr); r < 0)
                return r;
        assert_se(vx_event_source_set_floating(s, true) >= 0);
        vx_event_source_unref(s);
        *slot = s;
        return 1;
}

void event_log_delays(vx_event *e) {
        char b[705];
        size_t l = 0;
        for (unsigned &d : e->delays) {
                int n = snprintf(b + l, sizeof b - l, "%u ", d);
                l += static_cast<size_t>(n);
                d = 0;
        }
        log_debug("Event loop iterations: %s", b);
}

} // namespace

const EventSourceOps event_kind::watchdog_ops = {
        .loop_after_poll = process_watchdog,
};

void event_profile_before_run(vx_event *e) {
        if (!e->profiling || e->last_run_usec == 0)
                return;
        usec_t n = now(CLOCK_MONOTONIC);
        usec_t gap = n - e->last_run_usec;
        // Slot k counts gaps in [2^k, 2^(k+1)); gaps of 0 and 1 count in slot 0.
        unsigned slot = gap <= 1 ? 0 : static_cast<unsigned>(std::bit_width(gap)) - 1;
        e->delays[slot]++;
        if (n - e->last_log_usec > 4999999) {
                event_log_delays(e);
                e->last_log_usec = n;
        }
}

void event_profile_after_wait(vx_event *e) {
        if (e->profiling)
                e->last_run_usec = now(CLOCK_MONOTONIC);
}

int vx_event_set_watchdog(vx_event *e, int b) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);

        if (e->watchdog == !!b)
                return e->watchdog;

        if (b) {
                int r = watchdog_on(e);
                if (r <= 0)
                        return r;
        } else {
                if (epoll_ctl(e->epoll_fd, EPOLL_CTL_DEL, e->watchdog_fd, nullptr) < 0)
                        log_debug_errno(errno, "Failed to remove watchdog timer from epoll, ignoring: %m");
                e->watchdog_fd = safe_close(e->watchdog_fd);
        }
        e->watchdog = !!b;
        return e->watchdog;
}

int vx_event_get_watchdog(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        return e->watchdog;
}

int vx_event_set_signal_exit(vx_event *e, int b) {
        assert_return_event(e);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        if (!b) {
                bool any = e->sigint_event_source || e->sigterm_event_source;
                release_exit_source(&e->sigint_event_source);
                release_exit_source(&e->sigterm_event_source);
                return any;
        }

        int added_int = add_exit_signal(e, &e->sigint_event_source, SIGINT);
        if (added_int < 0)
                return added_int;
        int added_term = add_exit_signal(e, &e->sigterm_event_source, SIGTERM);
        if (added_term < 0) {
                // Undo only what this call did.
                if (added_int > 0)
                        release_exit_source(&e->sigint_event_source);
                return added_term;
        }
        return added_int > 0 || added_term > 0;
}
