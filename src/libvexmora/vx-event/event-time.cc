// The timer machinery of each clock: one timerfd per clock, the two queues of sources that wait on
// it (by earliest and by latest time), arming with coalesced wake-ups, and marking due sources
// pending. Timer sources wait on their own clock; rate-limited sources of every kind on
// CLOCK_MONOTONIC.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <initializer_list>

#include "event-source.h"
#include "fd-util.h"
#include "log.h"
#include "sort-util.h"
#include "vexmora/vx-id128.h"

namespace {

// Sort key of the earliest queue. While a source is rate-limited its own time does not count: this
// and time_event_source_latest() both give the end of the limit, so the wake-up has no slack to be
// shifted in. USEC_INFINITY means there is no time to wait for.
usec_t time_event_source_next(const vx_event_source *s) {
        if (s->ratelimited)
                return ratelimit_end(&s->rate_limit);
        if (EVENT_SOURCE_IS_TIME(s->type))
                if (const EventSourceOps *ops = event_source_ops(s->type); ops && ops->time_next)
                        return ops->time_next(s);
        return USEC_INFINITY;
}

usec_t time_event_source_latest(const vx_event_source *s) {
        if (s->ratelimited)
                return ratelimit_end(&s->rate_limit);
        if (EVENT_SOURCE_IS_TIME(s->type))
                if (const EventSourceOps *ops = event_source_ops(s->type); ops && ops->time_latest)
                        return ops->time_latest(s);
        return USEC_INFINITY;
}

// Enabled sources first, then those that may still fire (not pending, or waiting for their rate
// limit to end), then by time.
int time_prioq_compare(const vx_event_source *x, const vx_event_source *y, usec_t (*key)(const vx_event_source *)) {
        // A source that is off compares as 1 against 0 and so sorts behind. When the head of a
        // queue is off, the whole queue is, which event_arm_timer() and process_timer() rely on.
        if (int r = CMP(x->enabled == VX_EVENT_OFF, y->enabled == VX_EVENT_OFF); r != 0)
                return r;
        bool cx = !x->pending || x->ratelimited, cy = !y->pending || y->ratelimited;
        if (int r = CMP(!cx, !cy); r != 0)
                return r;
        return CMP(key(x), key(y));
}

int earliest_time_prioq_compare(const vx_event_source *x, const vx_event_source *y) {
        return time_prioq_compare(x, y, time_event_source_next);
}

int latest_time_prioq_compare(const vx_event_source *x, const vx_event_source *y) {
        return time_prioq_compare(x, y, time_event_source_latest);
}

// Where a source waits for time: rate-limited ones on CLOCK_MONOTONIC, timers on their own clock.
ClockData *event_source_time_clock_data(vx_event_source *s) {
        // The answer has to name the queues the source is in at this moment, so the ratelimited
        // flag and the move between queues must change together.
        if (s->ratelimited)
                return &s->event->monotonic;
        if (EVENT_SOURCE_IS_TIME(s->type))
                return event_get_clock_data(s->event, s->type);
        return nullptr;
}

// The per-boot offset within a minute on which wake-ups of every loop of this boot fall together.
usec_t event_perturb(vx_event *e) {
        // USEC_INFINITY marks the offset as not computed yet. A computed one is below a minute and
        // cannot be mistaken for it.
        if (e->perturb != USEC_INFINITY)
                return e->perturb;

        vx_id128_t id = VX_ID128_NULL;
        if (vx_id128_get_boot(&id) < 0 && vx_id128_get_machine(&id) < 0)
                id = VX_ID128_NULL;
        uint64_t a, b;
        memcpy(&a, id.bytes, sizeof a);
        memcpy(&b, id.bytes + sizeof a, sizeof b);
        e->perturb = (a ^ b) % USEC_PER_MINUTE;
        return e->perturb;
}

// Brings the timerfd in line with the queue heads. The kernel is called only when the wanted
// expiry differs from d->next, the one last armed.
int event_arm_timer(vx_event *e, ClockData *d) {
        if (!d->needs_rearm)
                return 0;
        d->needs_rearm = false;

        vx_event_source *a = prioq_peek<vx_event_source>(d->earliest);
        usec_t t_a = a ? time_event_source_next(a) : USEC_INFINITY;
        if (!a || a->enabled == VX_EVENT_OFF || t_a == USEC_INFINITY) {
                // USEC_INFINITY in d->next means nothing is armed, so there is nothing to disarm.
                if (d->fd < 0 || d->next == USEC_INFINITY)
                        return 0;
                if (int r = timerfd_set_absolute(d->fd, USEC_INFINITY); r < 0)
                        return r;
                d->next = USEC_INFINITY;
                return 0;
        }

        // The head of this queue has the nearest deadline of all waiting sources, often another
        // source than a. Both queues hold the same sources, so one with an enabled head cannot
        // face one without.
        vx_event_source *b = prioq_peek<vx_event_source>(d->latest);
        assert_se(b && b->enabled != VX_EVENT_OFF);
        // The wake-up must lie between the first time something is due and the first deadline. A
        // time of 0 skips the search for a shared moment and fires at once.
        usec_t t = t_a == 0 ? 0 : sleep_between(e, t_a, time_event_source_latest(b));
        if (d->next == t)
                return 0;
        if (int r = timerfd_set_absolute(d->fd, t); r < 0)
                return r;
        d->next = t;
        return 0;
}

// Handles due sources from the head on. Each round must move the head back or out, or the loop
// would stop early or spin. With timers at 5 and 7 and n at 6, the first is marked and the second
// ends the loop. Returns above 0 if an expiry callback ran.
int process_timer(usec_t n, ClockData *d) {
        bool callback_invoked = false;
        for (;;) {
                vx_event_source *s = prioq_peek<vx_event_source>(d->earliest);
                if (!s || n < time_event_source_next(s))
                        break;

                if (s->ratelimited) {
                        // The window ended: back online, with the expiry callback in place of a dispatch.
                        int r = event_source_leave_ratelimit(s, true);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                callback_invoked = true;
                        continue;
                }

                // Sources that are off or already pending sort last, so nothing behind this one
                // can still need marking.
                if (s->enabled == VX_EVENT_OFF || s->pending)
                        break;
                if (int r = source_set_pending(s, true); r < 0)
                        return r;
        }
        return callback_invoked;
}

} // namespace

int timerfd_set_absolute(int fd, usec_t t) {
        // The zeroed interval makes the timer fire once, and a value left at zero for
        // USEC_INFINITY disarms it.
        struct itimerspec its = {};
        if (t != USEC_INFINITY) {
                timespec_store(&its.it_value, t);
                // An all-zero expiry would disarm the timer instead.
                if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
                        its.it_value.tv_nsec = 1;
        }
        if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr) < 0)
                return -errno;
        return 0;
}

// Picks a moment from a to b on the coarsest grid that has one, so that loops with the same offset
// wake together. With a at 100 s, b at 130 s and an offset of 17.3 s, the minute grid gives 137.3,
// then 77.3, which is too early; the 10 s grid gives 137.3, then 127.3, which is taken.
usec_t sleep_between(vx_event *e, usec_t a, usec_t b) {
        // The test for USEC_INFINITY comes first because a + 1 would wrap to 0.
        if (a == USEC_INFINITY || b <= a + 1)
                return a;

        usec_t perturb = event_perturb(e);
        for (usec_t step : {USEC_PER_MINUTE, 10 * USEC_PER_SEC, USEC_PER_SEC, USEC_PER_SEC / 4}) {
                usec_t c = b / step * step + perturb % step;
                if (c >= b) {
                        // Stepping back would wrap below zero. With b at 12 s and an offset of
                        // 17.3 s, the minute grid has no earlier point, so the deadline itself is
                        // used.
                        if (c < step)
                                return b;
                        c -= step;
                }
                if (c >= a)
                        return c;
        }
        // No grid point lies in the window, as can happen when it is shorter than 250 ms; waiting
        // until the deadline leaves the most room for others to become due.
        return b;
}

ClockData *event_get_clock_data(vx_event *e, EventSourceType t) {
        switch (t) {
        case SOURCE_TIME_REALTIME:
                return &e->realtime;
        case SOURCE_TIME_BOOTTIME:
                return &e->boottime;
        case SOURCE_TIME_MONOTONIC:
                return &e->monotonic;
        case SOURCE_TIME_REALTIME_ALARM:
                return &e->realtime_alarm;
        case SOURCE_TIME_BOOTTIME_ALARM:
                return &e->boottime_alarm;
        default:
                return nullptr;
        }
}

// Can be called for each new source: the descriptor is created only once, and whatever an earlier
// failed call did set up is kept and used.
int setup_clock_data(vx_event *e, ClockData *d, clockid_t clock) {
        if (d->fd < 0) {
                int fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
                if (fd < 0)
                        return -errno;
                // Done before the epoll registration, which is tied to the descriptor number in
                // use at that time.
                fd = fd_move_above_stdio(fd);

                // The event carries the address of the clock data, so d must stay in place as long
                // as the descriptor is registered.
                struct epoll_event ev = {.events = EPOLLIN, .data = {.ptr = d}};
                if (epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
                        // Saved first, since closing may overwrite errno.
                        int r = -errno;
                        safe_close(fd);
                        return r;
                }
                // Stored only after registration succeeded: a descriptor in d->fd is one that
                // epoll watches.
                d->fd = fd;
        }

        if (int r = prioq_ensure_allocated(&d->earliest, typed_compare<earliest_time_prioq_compare>); r < 0)
                return r;
        // The earliest queue alone already asks for processing, as event_process_timers() tests it.
        e->has_time_queues = true;
        return prioq_ensure_allocated(&d->latest, typed_compare<latest_time_prioq_compare>);
}

// Puts the source in both queues or in neither. The comparison reads its enabled and pending state
// and its times, so these must be set before.
int event_source_time_prioq_put(vx_event_source *s, ClockData *d) {
        if (int r = prioq_put(d->earliest, s, &s->earliest_index); r < 0)
                return r;
        if (int r = prioq_put(d->latest, s, &s->latest_index); r < 0) {
                assert_se(prioq_remove(d->earliest, s, &s->earliest_index) > 0);
                s->earliest_index = PRIOQ_IDX_NULL;
                return r;
        }
        // Only notes the change. The timerfd is set later by event_arm_timers(), so many changes
        // in a row cost one update.
        d->needs_rearm = true;
        return 0;
}

void event_source_time_prioq_remove(vx_event_source *s, ClockData *d) {
        prioq_remove(d->earliest, s, &s->earliest_index);
        prioq_remove(d->latest, s, &s->latest_index);
        s->earliest_index = s->latest_index = PRIOQ_IDX_NULL;
        d->needs_rearm = true;
}

// Needed after any change to a key: enabled, pending, time or accuracy. Sources that wait on no
// clock are left alone, so callers need not check the kind.
void event_source_time_prioq_reshuffle(vx_event_source *s) {
        ClockData *d = event_source_time_clock_data(s);
        if (!d)
                return;
        prioq_reshuffle(d->earliest, s, &s->earliest_index);
        prioq_reshuffle(d->latest, s, &s->latest_index);
        d->needs_rearm = true;
}

// Stops at the first failure; clocks after the failing one keep their needs_rearm mark for the
// next call.
int event_arm_timers(vx_event *e) {
        static constexpr ClockData vx_event::*clocks[] = {&vx_event::realtime, &vx_event::boottime,
                                                          &vx_event::monotonic, &vx_event::realtime_alarm,
                                                          &vx_event::boottime_alarm};
        for (ClockData vx_event::*m : clocks)
                if ((e->*m).needs_rearm)
                        if (int r = event_arm_timer(e, &(e->*m)); r < 0)
                                return r;
        return 0;
}

int flush_timer(vx_event *, ClockData *d, uint32_t events) {
        if (events != EPOLLIN)
                return -EIO;

        uint64_t x;
        // Reading takes the expiry count and makes the descriptor unreadable again, or epoll would
        // keep reporting it. The count is not used, as process_timer() finds due sources by
        // comparing times.
        ssize_t n = read(d->fd, &x, sizeof x);
        if (n < 0) {
                // With a non-blocking descriptor, EAGAIN means there is no expiry to read, for
                // instance because the timer was set anew in between.
                if (!IN_SET(errno, EAGAIN, EINTR))
                        return -errno;
        } else if (n != sizeof x)
                return -EIO;

        // The armed time is spent. If d->next kept it, event_arm_timer() would take an equal new
        // time for already armed and skip it.
        d->next = USEC_INFINITY;
        return 0;
}

int event_process_timers(vx_event *e) {
        // Each against the iteration's time of its clock; a clock's queues exist once it had a source.
        static constexpr struct {
                ClockData vx_event::*clock;
                // The alarm clocks show the same time as their plain counterparts and differ in
                // waking the system, so the plain ids serve for the comparison.
                clockid_t id;
        } clocks[] = {
                {&vx_event::realtime, CLOCK_REALTIME},
                {&vx_event::boottime, CLOCK_BOOTTIME},
                {&vx_event::realtime_alarm, CLOCK_REALTIME},
                {&vx_event::boottime_alarm, CLOCK_BOOTTIME},
        };
        for (auto c : clocks)
                if ((e->*c.clock).earliest)
                        if (int r = process_timer(event_iteration_time(e, c.id), &(e->*c.clock)); r < 0)
                                return r;

        // Rate-limit windows end only here.
        if (!e->monotonic.earliest)
                return 0;
        // Only this result can be above 0, because rate-limited sources wait on no other clock;
        // the loop above can therefore drop everything but errors.
        return process_timer(event_iteration_time(e, CLOCK_MONOTONIC), &e->monotonic);
}

// Closing the descriptor also ends its epoll registration, provided no duplicate is open. The
// queues hold plain pointers, and the sources are not released here.
void event_free_clock_data(ClockData *d) {
        d->fd = safe_close(d->fd);
        d->earliest = prioq_free(d->earliest);
        d->latest = prioq_free(d->latest);
}
