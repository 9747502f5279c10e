// The event loop object: creation and release, the per-thread default loop, fork detection, and one
// iteration in its three steps (prepare, wait, dispatch).
#include "vexmora/vx-event.h"

#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "alloc-util.h"
#include "errno-util.h"
#include "event-source.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "log.h"
#include "process-util.h"
#include "random-util.h"
#include "sort-util.h"

namespace {

// The calling thread's default loop; the loop itself clears the slot when it is freed.
thread_local vx_event *default_event = nullptr;

// Set once epoll_pwait2 turned out to be unavailable; a race only repeats the same fallback.
bool epoll_pwait2_absent = false;

uint64_t origin_random(void) {
        // Mixed with the PID, so that a child forked from the loop's creator sees another value.
        static const uint64_t value = [] {
                uint64_t v;
                random_bytes(&v, sizeof v);
                return v;
        }();
        return value;
}

_always_inline_ uint64_t origin_id_now(void) {
        return origin_random() ^ static_cast<uint64_t>(getpid_cached());
}

// The thread's default loop, unless it is a copy inherited through fork.
vx_event *default_event_of_this_process(void) {
        return default_event && !event_origin_changed(default_event) ? default_event : nullptr;
}

constexpr ClockData clock_data_init(void) {
        return ClockData{.wakeup = WAKEUP_CLOCK_DATA, .fd = -EBADF, .next = USEC_INFINITY};
}

} // namespace

void event_free(vx_event *e) {
        assert_se(e->n_ref == 0);

        // The loop owns the exit-signal sources; they are floating like every source still attached.
        for (vx_event_source **p : {&e->sigterm_event_source, &e->sigint_event_source})
                if (vx_event_source *s = std::exchange(*p, nullptr)) {
                        source_disconnect(s);
                        vx_event_source_unref(s);
                }

        while (vx_event_source *s = e->sources) {
                bool floating = s->floating;
                source_disconnect(s);
                if (floating)
                        vx_event_source_unref(s);
        }
        assert_se(e->n_sources == 0);

        if (e->default_event_ptr && *e->default_event_ptr == e)
                *e->default_event_ptr = nullptr;

        safe_close(e->epoll_fd);
        safe_close(e->watchdog_fd);
        for (ClockData *d : {&e->realtime, &e->boottime, &e->monotonic, &e->realtime_alarm, &e->boottime_alarm})
                event_free_clock_data(d);

        for (int t = 0; t < _SOURCE_EVENT_SOURCE_TYPE_MAX; t++)
                if (const EventSourceOps *ops = event_source_ops(static_cast<EventSourceType>(t));
                    ops && ops->loop_free)
                        ops->loop_free(e);

        pending_queue_free(e);
        free(e->priorities);
        prioq_free(e->prepare);
        prioq_free(e->exit);
        free(e->signal_sources);
        hashmap_free(e->signal_data);
        hashmap_free(e->inotify_data);
        hashmap_free(e->children_by_pid);
        set_free(e->post_sources);
        free(e->event_queue);
        free(e);
}

namespace {

// The top of the pending queue if it may be dispatched now.
_always_inline_ vx_event_source *event_next_pending(vx_event *e) {
        return pending_queue_first_online(e);
}

// A loop-level operation of a kind, or NULL while the kind has none.
template <auto Member>
auto kind_hook(EventSourceType t) {
        const EventSourceOps *ops = event_source_ops(t);
        using Hook = std::remove_cvref_t<decltype(ops->*Member)>;
        return ops ? ops->*Member : Hook{};
}

void event_run_prepare_callbacks(vx_event *e) {
        for (;;) {
                vx_event_source *s = prioq_peek<vx_event_source>(e->prepare);
                if (!s || s->prepare_iteration == e->iteration || event_source_is_offline(s))
                        return;

                // Behind every source not yet prepared in this iteration, so each runs once.
                s->prepare_iteration = e->iteration;
                prioq_reshuffle(e->prepare, s, &s->prepare_index);
                source_prepare(s);
        }
}

// Grows the receive buffer to hold at least n records. Returns its capacity or -ENOMEM.
_always_inline_ ssize_t event_queue_reserve(vx_event *e, size_t n) {
        if (e->event_queue_allocated < n) {
                if (!GREEDY_REALLOC(&e->event_queue, n))
                        return -ENOMEM;
                e->event_queue_allocated = malloc_usable_size(e->event_queue) / sizeof(struct epoll_event);
        }
        return static_cast<ssize_t>(e->event_queue_allocated);
}

// A new iteration's time: its clocks are read as it asks for them.
_always_inline_ void event_new_iteration_time(vx_event *e) {
        e->iteration_time_read = 0;
        e->waited = true;
}

// Reads the expiry count of the watchdog timerfd, so that it stops being readable.
int flush_watchdog(vx_event *e) {
        uint64_t x;
        if (read(e->watchdog_fd, &x, sizeof x) < 0 && !IN_SET(errno, EAGAIN, EINTR))
                return -errno;
        return 0;
}

bool record_is_source(const struct epoll_event *ev) {
        return ev->data.u64 != SOURCE_WATCHDOG && *static_cast<const WakeupType *>(ev->data.ptr) == WAKEUP_EVENT_SOURCE;
}

// A record of s left unprocessed: what a level-triggered registration reports again at the next
// poll, others have to be told to.
void source_drop_wakeup(vx_event_source *s) {
        if (const EventSourceOps *ops = event_source_ops(s->type); ops->wakeup_dropped)
                ops->wakeup_dropped(s);
}

void event_drop_records(vx_event *e, int from, int n) {
        for (int i = from; i < n; i++)
                if (const struct epoll_event *ev = e->event_queue + i; record_is_source(ev))
                        source_drop_wakeup(static_cast<vx_event_source *>(ev->data.ptr));
}

// Handles the records of one epoll wait whose priority is not above threshold. Returns 1 when a
// source became pending, 0 when none did, or the first error.
_always_inline_ int event_process_records(vx_event *e, int n, int64_t threshold, int64_t *min_priority) {
        bool news = false;
        for (int i = 0; i < n; i++) {
                const struct epoll_event *ev = e->event_queue + i;
                int r = 0;

                if (ev->data.u64 == SOURCE_WATCHDOG) {
                        r = flush_watchdog(e);
                        if (r < 0) {
                                event_drop_records(e, i + 1, n);
                                return r;
                        }
                        continue;
                }

                switch (*static_cast<const WakeupType *>(ev->data.ptr)) {
                case WAKEUP_EVENT_SOURCE: {
                        vx_event_source *s = static_cast<vx_event_source *>(ev->data.ptr);
                        if (s->priority > threshold) {
                                source_drop_wakeup(s);
                                continue;
                        }
                        *min_priority = std::min(*min_priority, s->priority);
                        r = event_source_ops(s->type)->process_wakeup(s, ev->events);
                        break;
                }
                case WAKEUP_CLOCK_DATA:
                        r = flush_timer(e, static_cast<ClockData *>(ev->data.ptr), ev->events);
                        break;
                case WAKEUP_SIGNAL_DATA:
                        r = kind_hook<&EventSourceOps::loop_wakeup>(SOURCE_SIGNAL)(e, ev->data.ptr, ev->events,
                                                                                   threshold, min_priority);
                        break;
                case WAKEUP_INOTIFY_DATA:
                        r = kind_hook<&EventSourceOps::loop_wakeup>(SOURCE_INOTIFY)(e, ev->data.ptr, ev->events,
                                                                                    threshold, min_priority);
                        break;
                default:
                        assert_not_reached();
                }
                if (r < 0) {
                        event_drop_records(e, i + 1, n);
                        return r;
                }
                if (r > 0)
                        news = true;
        }
        return news;
}

// One wait on the epoll instance into the receive buffer. Returns the number of records, -EINTR, or
// another error.
_always_inline_ int event_epoll_wait(vx_event *e, usec_t timeout) {
        size_t want = std::max<size_t>(e->n_sources, 1);
        ssize_t capacity = event_queue_reserve(e, want);
        if (capacity < 0)
                return static_cast<int>(capacity);

        int n = epoll_wait_usec(e->epoll_fd, e->event_queue, static_cast<int>(std::min<ssize_t>(capacity, INT_MAX)),
                                timeout);
        // A full buffer may have left ready descriptors behind: grow it, within bounds, and add what a
        // second look finds. The records already taken stay: an edge-triggered one is not reported twice.
        while (n == capacity && static_cast<size_t>(capacity) < 10 * want) {
                capacity = event_queue_reserve(e, static_cast<size_t>(capacity) + want);
                int more = capacity < 0
                                   ? static_cast<int>(capacity)
                                   : epoll_wait_usec(e->epoll_fd, e->event_queue + n,
                                                     static_cast<int>(std::min<ssize_t>(capacity - n, INT_MAX)), 0);
                if (more < 0) {
                        event_drop_records(e, 0, n);
                        return more;
                }
                n += more;
        }
        return n;
}

// The poll phase of a wait. Returns 0, 1 for an interrupted wait, or an error.
_always_inline_ int event_poll(vx_event *e, usec_t timeout) {
        int64_t threshold = INT64_MAX, min_priority = INT64_MAX;
        for (;;) {
                if (e->buffered_inotify_data_list)
                        timeout = 0;
                int n = event_epoll_wait(e, timeout);
                if (n == -EINTR)
                        return 1;
                if (n < 0)
                        return n;

                if (threshold == INT64_MAX)
                        event_new_iteration_time(e);

                int r = event_process_records(e, n, threshold, &min_priority);
                if (r < 0)
                        return r;
                if (r == 0 && threshold < INT64_MAX)
                        return 0;
                if (!e->need_process_child)
                        return 0;

                r = kind_hook<&EventSourceOps::loop_poll>(SOURCE_CHILD)(e, threshold, &min_priority);
                if (r <= 0)
                        return r;

                // Another round collects only what outranks everything found so far.
                if (min_priority == INT64_MIN)
                        return 0;
                threshold = min_priority - 1;
                timeout = 0;
        }
}

int event_dispatch_exit(vx_event *e) {
        vx_event_source *p = prioq_peek<vx_event_source>(e->exit);
        if (!p || event_source_is_offline(p)) {
                e->state = VX_EVENT_FINISHED;
                return 0;
        }

        EventRef ref{e};
        e->iteration++;
        e->state = VX_EVENT_EXITING;
        int r = source_dispatch(p);
        e->state = VX_EVENT_INITIAL;
        return r;
}

// ret_next, when given, receives the source the dispatch that follows takes (NULL when there is none or
// the wait ended without looking).
_always_inline_ int event_wait(vx_event *e, uint64_t timeout, vx_event_source **ret_next = nullptr) {
        if (e->exit_requested) {
                e->state = VX_EVENT_PENDING;
                return 1;
        }

        int r = event_poll(e, timeout);
        if (r > 0) {
                e->state = VX_EVENT_PENDING;
                return 1;
        }
        if (r == 0 && e->watchdog)
                if (auto hook = kind_hook<&EventSourceOps::loop_after_poll>(SOURCE_WATCHDOG))
                        r = hook(e);
        if (r == 0 && e->buffered_inotify_data_list)
                if (auto hook = kind_hook<&EventSourceOps::loop_after_poll>(SOURCE_INOTIFY))
                        r = hook(e);
        if (r == 0) {
                // A rate-limit expiry callback counts as this iteration's work; what it changed is
                // looked at in the next one.
                r = event_has_timers(e) ? event_process_timers(e) : 0;
                if (r > 0)
                        r = 0;
                else if (r == 0)
                        if (vx_event_source *next = event_next_pending(e)) {
                                if (ret_next)
                                        *ret_next = next;
                                e->state = VX_EVENT_PENDING;
                                return 1;
                        }
        }

        e->state = VX_EVENT_INITIAL;
        return r;
}

// The callers hold a reference on the loop for the whole step, as for event_dispatch(). ret_next as for
// event_wait().
_always_inline_ int event_prepare(vx_event *e, vx_event_source **ret_next = nullptr) {
        if (!e->exit_requested) {
                e->iteration++;
                if (e->prepare) {
                        e->state = VX_EVENT_PREPARING;
                        event_run_prepare_callbacks(e);
                }
                e->state = VX_EVENT_INITIAL;

                // The kinds' work of each iteration, asked for only when there is some.
                if (e->memory_pressure_write_list)
                        if (int r = kind_hook<&EventSourceOps::loop_prepare_early>(SOURCE_MEMORY_PRESSURE)(e); r < 0)
                                return r;
                if (event_timers_need_arming(e))
                        if (int r = event_arm_timers(e); r < 0)
                                return r;
                if (e->inode_data_to_close_list)
                        kind_hook<&EventSourceOps::loop_prepare_late>(SOURCE_INOTIFY)(e);

                vx_event_source *p = event_next_pending(e);
                if (!p && !e->need_process_child && !e->buffered_inotify_data_list) {
                        e->state = VX_EVENT_ARMED;
                        return 0;
                }
                // Nothing the kernel, the clocks or the children may report could go before p: a look
                // would only mark pending what comes after it, at a system call's price. Rate-limit
                // windows and the watchdog keep their time: they end in the wait whatever is due.
                if (p && p->priority <= event_best_priority(e) && e->n_ratelimited == 0 && !e->watchdog &&
                    !e->need_process_child && !e->buffered_inotify_data_list) {
                        event_new_iteration_time(e);
                        e->state = VX_EVENT_PENDING;
                        if (ret_next)
                                *ret_next = p;
                        return 1;
                }
        }

        // Something is due already: look only for what may outrank it, without sleeping.
        e->state = VX_EVENT_ARMED;
        int r = event_wait(e, 0, ret_next);
        if (r == 0)
                e->state = VX_EVENT_ARMED;
        return r;
}

// p: the source the wait found, or NULL to look for one.
_always_inline_ int event_dispatch(vx_event *e, vx_event_source *p = nullptr) {
        if (e->exit_requested)
                return event_dispatch_exit(e);

        if (!p)
                p = event_next_pending(e);
        if (!p) {
                e->state = VX_EVENT_INITIAL;
                return 1;
        }

        e->state = VX_EVENT_RUNNING;
        int r = source_dispatch(p);
        e->state = VX_EVENT_INITIAL;
        return r;
}

int event_run(vx_event *e, uint64_t timeout) {
        EventRef ref{e};
        if (e->profiling)
                event_profile_before_run(e);

        // What the wait found to dispatch is what the dispatch would look up again.
        vx_event_source *next = nullptr;
        int r = event_prepare(e, &next);
        if (r == 0)
                r = event_wait(e, timeout, &next);
        if (e->profiling)
                event_profile_after_wait(e);
        if (r <= 0)
                return r;

        r = event_dispatch(e, next);
        return r < 0 ? r : 1;
}

} // namespace

usec_t event_iteration_time(vx_event *e, clockid_t clock) {
        struct Clock {
                clockid_t id;
                unsigned bit;
                usec_t TripleTimestamp::*time;
        };
        static constexpr Clock realtime = {CLOCK_REALTIME, ITERATION_REALTIME, &TripleTimestamp::realtime},
                               monotonic = {CLOCK_MONOTONIC, ITERATION_MONOTONIC, &TripleTimestamp::monotonic},
                               boottime = {CLOCK_BOOTTIME, ITERATION_BOOTTIME, &TripleTimestamp::boottime};
        const Clock &c = IN_SET(clock, CLOCK_REALTIME, CLOCK_REALTIME_ALARM) ? realtime
                         : clock == CLOCK_MONOTONIC                          ? monotonic
                                                                             : boottime;
        if (!(e->iteration_time_read & c.bit)) {
                e->iteration_time.*c.time = now(c.id);
                e->iteration_time_read |= c.bit;
        }
        return e->iteration_time.*c.time;
}

vx_event *event_resolve(vx_event *e) {
        return e == reinterpret_cast<vx_event *>(1) ? default_event : e;
}

bool event_origin_changed(const vx_event *e) {
        return e->origin_id != origin_id_now();
}

int event_fd_set_muted(vx_event *e, int fd, void *ptr, bool *muted, bool b) {
        if (*muted == b)
                return 0;
        // A forked child shares the epoll instance with its parent.
        if (event_origin_changed(e))
                return 0;
        struct epoll_event ev = {.events = b ? 0u : EPOLLIN, .data = {.ptr = ptr}};
        if (epoll_ctl(e->epoll_fd, EPOLL_CTL_MOD, fd, &ev) < 0)
                return -errno;
        *muted = b;
        return 0;
}

int epoll_wait_usec(int fd, struct epoll_event *events, int maxevents, usec_t timeout) {
        // A zero timeout needs no finer unit, and the plain call is the cheaper one: the look of every
        // dispatch for what may outrank it.
        if (timeout == 0) {
                int r = epoll_wait(fd, events, maxevents, 0);
                return r < 0 ? -errno : r;
        }
        if (!epoll_pwait2_absent && timeout != USEC_INFINITY) {
                struct timespec ts;
                int r = epoll_pwait2(fd, events, maxevents, timespec_store(&ts, timeout), nullptr);
                if (r >= 0)
                        return r;
                if (!ERRNO_IS_NOT_SUPPORTED(errno) && !ERRNO_IS_PRIVILEGE(errno))
                        return -errno;
                epoll_pwait2_absent = true;
        }

        int msec = -1;
        if (timeout != USEC_INFINITY) {
                usec_t m = timeout / USEC_PER_MSEC + (timeout % USEC_PER_MSEC > 0);
                msec = static_cast<int>(std::min<usec_t>(m, INT_MAX));
        }
        int r = epoll_wait(fd, events, maxevents, msec);
        return r < 0 ? -errno : r;
}

int vx_event_new(vx_event **ret) {
        assert_return(ret, -EINVAL);

        // Counted only once complete: a partial loop is freed with nothing referring to it.
        Owned<vx_event, event_free> e{static_cast<vx_event *>(calloc(1, sizeof(vx_event)))};
        if (!e)
                return -ENOMEM;
        e->epoll_fd = e->watchdog_fd = -EBADF;
        e->realtime = e->boottime = e->monotonic = e->realtime_alarm = e->boottime_alarm = clock_data_init();
        e->perturb = USEC_INFINITY;
        e->origin_id = origin_id_now();

        int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0)
                return -errno;
        e->epoll_fd = fd_move_above_stdio(fd);

        if (secure_getenv("VX_EVENT_PROFILE_DELAYS")) {
                e->profiling = true;
                log_debug("Event loop profiling enabled. Logarithmic histogram of event loop iterations in the range "
                          "2^0 %s 2^63 us will be logged every 5s.",
                          special_glyph(SPECIAL_GLYPH_ELLIPSIS));
        }

        e->n_ref = 1;
        *ret = TAKE_PTR(e);
        return 0;
}

int vx_event_default(vx_event **ret) {
        vx_event *d = default_event_of_this_process();
        if (!ret)
                return !!d;
        if (d) {
                *ret = vx_event_ref(d);
                return 0;
        }

        vx_event *e;
        if (int r = vx_event_new(&e); r < 0)
                return r;
        e->default_event_ptr = &default_event;
        e->tid = gettid();
        default_event = e;
        *ret = e;
        return 1;
}

vx_event *vx_event_ref(vx_event *e) {
        if (!e || event_origin_changed(e))
                return nullptr;
        assert_se(e->n_ref > 0 && e->n_ref < UINT_MAX);
        e->n_ref++;
        return e;
}

vx_event *vx_event_unref(vx_event *e) {
        // A forked child never frees what its parent still uses.
        if (!e || event_origin_changed(e))
                return nullptr;
        assert_se(e->n_ref > 0);
        if (--e->n_ref == 0)
                event_free(e);
        return nullptr;
}

int vx_event_get_fd(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        return e->epoll_fd;
}

int vx_event_get_state(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        return e->state;
}

int vx_event_get_exit_code(vx_event *e, int *ret) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        if (!e->exit_requested)
                return -ENODATA;
        if (ret)
                *ret = e->exit_code;
        return 0;
}

int vx_event_exit(vx_event *e, int code) {
        assert_return_event(e);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);
        e->exit_requested = true;
        e->exit_code = code;
        return 0;
}

int vx_event_now(vx_event *e, clockid_t clock, uint64_t *ret) {
        assert_return_event(e);
        assert_return(ret, -EINVAL);
        assert_return(!event_origin_changed(e), -ECHILD);
        if (!IN_SET(clock, CLOCK_REALTIME, CLOCK_REALTIME_ALARM, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM))
                return -EOPNOTSUPP;

        if (!e->waited) {
                *ret = now(clock);
                return 1;
        }
        *ret = event_iteration_time(e, clock);
        return 0;
}

int vx_event_get_tid(vx_event *e, pid_t *ret) {
        assert_return_event(e);
        assert_return(ret, -EINVAL);
        assert_return(!event_origin_changed(e), -ECHILD);
        if (e->tid == 0)
                return -ENXIO;
        *ret = e->tid;
        return 0;
}

int vx_event_get_iteration(vx_event *e, uint64_t *ret) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(ret, -EINVAL);
        *ret = e->iteration;
        return 0;
}

int vx_event_prepare(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(e->state == VX_EVENT_INITIAL, -EBUSY);
        assert_return(!e->default_event_ptr || e->tid == gettid(), -EREMOTEIO);

        EventRef ref{e};
        return event_prepare(e);
}

int vx_event_wait(vx_event *e, uint64_t timeout) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(e->state == VX_EVENT_ARMED, -EBUSY);

        // Rate-limit expiry callbacks run in here.
        EventRef ref{e};
        return event_wait(e, timeout);
}

int vx_event_dispatch(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(e->state == VX_EVENT_PENDING, -EBUSY);

        EventRef ref{e};
        return event_dispatch(e);
}

int vx_event_run(vx_event *e, uint64_t timeout) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(e->state == VX_EVENT_INITIAL, -EBUSY);
        assert_return(!e->default_event_ptr || e->tid == gettid(), -EREMOTEIO);
        return event_run(e, timeout);
}

int vx_event_loop(vx_event *e) {
        assert_return_event(e);
        assert_return(!event_origin_changed(e), -ECHILD);
        assert_return(e->state == VX_EVENT_INITIAL, -EBUSY);
        assert_return(!e->default_event_ptr || e->tid == gettid(), -EREMOTEIO);

        EventRef ref{e};
        while (e->state != VX_EVENT_FINISHED)
                if (int r = event_run(e, UINT64_MAX); r < 0)
                        return r;
        return e->exit_code;
}
