// Event sources: what every kind shares — the kinds table, creation and release, enabling, the
// pending and prepare queues, dispatching one source, rate limits and the small accessors.
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "alloc-util.h"
#include "event-source.h"
#include "log.h"
#include "sort-util.h"
#include "string-util.h"

namespace {

// The position of a name is its EventSourceType value, so a new kind needs its name in the enum's
// order. The assertion below catches a missing or extra name but not two names swapped.
constexpr const char *event_source_type_names[] = {
        "io",    "realtime", "boottime", "monotonic", "realtime-alarm", "boottime-alarm", "signal",
        "child", "defer",    "post",     "exit",      "watchdog",       "inotify",        "memory-pressure",
};
static_assert(ELEMENTSOF(event_source_type_names) == _SOURCE_EVENT_SOURCE_TYPE_MAX);

void source_set_enabled_or_die(vx_event_source *s, int m);

// Exit sources never become pending: they count for no priority.
bool counts_for_priority(EventSourceType t) {
        return t != SOURCE_EXIT;
}

// Room for one more priority in the counts, so that the next count_priority() cannot fail.
int reserve_priority(vx_event *e) {
        // Calling it more than once without counting in between costs nothing: one free slot
        // satisfies each call until count_priority() fills it with a new priority.
        if (e->n_priorities_allocated > e->n_priorities)
                return 0;
        if (!GREEDY_REALLOC(&e->priorities, e->n_priorities + 1))
                return -ENOMEM;
        // The allocator may hand out more than was asked for. Recording all of it, in whole
        // records, lets later calls return early instead of reallocating for each new priority.
        e->n_priorities_allocated = malloc_usable_size(e->priorities) / sizeof(PriorityCount);
        return 0;
}

// The slot of priority in the counts, or where it would go.
unsigned priority_slot(const vx_event *e, int64_t priority) {
        // A binary search for the first entry not below priority. With priorities 0 and 5 counted,
        // looking for 3 narrows [0, 2) to [0, 1) and then to 1, the place between the two. The
        // result may equal n_priorities, so callers check it before reading the slot.
        unsigned lo = 0, hi = e->n_priorities;
        while (lo < hi) {
                unsigned mid = lo + (hi - lo) / 2;
                if (e->priorities[mid].priority < priority)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return lo;
}

// One more source of priority; reserve_priority() made room.
void count_priority(vx_event *e, int64_t priority) {
        unsigned i = priority_slot(e, priority);
        if (i < e->n_priorities && e->priorities[i].priority == priority) {
                e->priorities[i].n++;
                return;
        }
        assert_se(e->n_priorities < e->n_priorities_allocated);
        // Everything from slot i on moves up by one, which keeps the array sorted and free of
        // duplicates, as the binary search needs. With 0 and 5 counted, adding 3 moves 5 to slot 2
        // and writes 3 into slot 1.
        memmove(e->priorities + i + 1, e->priorities + i, (e->n_priorities - i) * sizeof(PriorityCount));
        e->priorities[i] = PriorityCount{.priority = priority, .n = 1};
        e->n_priorities++;
}

// The priority must have been counted before, otherwise the assertion stops the process rather
// than letting the counts drift from the sources.
void uncount_priority(vx_event *e, int64_t priority) {
        unsigned i = priority_slot(e, priority);
        assert_se(i < e->n_priorities && e->priorities[i].priority == priority);
        // An entry whose count falls to zero is closed up, so n_priorities stays the number of
        // distinct priorities in use.
        if (--e->priorities[i].n > 0)
                return;
        memmove(e->priorities + i, e->priorities + i + 1, (e->n_priorities - i - 1) * sizeof(PriorityCount));
        e->n_priorities--;
}

int mark_post_sources_pending(vx_event *e) {
        // A post source that is already pending is left as it is, because source_set_pending()
        // does nothing when the mark does not change. On failure the sources marked so far stay
        // marked.
        for (vx_event_source *z : set_items<vx_event_source *>(e->post_sources)) {
                if (event_source_is_offline(z))
                        continue;
                if (int r = source_set_pending(z, true); r < 0)
                        return r;
        }
        return 0;
}

// Switches a source between off, on and oneshot. The current rate limit flag is passed through, so
// a change made during a rate limit window does not end that window.
int source_set_enabled_internal(vx_event_source *s, int m) {
        if (s->enabled == m)
                return 0;
        // Between ON and ONESHOT only the way it ends differs; the registration stays.
        if (m != VX_EVENT_OFF && s->enabled != VX_EVENT_OFF) {
                s->enabled = m;
                return 0;
        }

        int r = m == VX_EVENT_OFF ? event_source_offline(s, m, s->ratelimited)
                                  : event_source_online(s, m, s->ratelimited);
        if (r < 0)
                return r;
        // Going on or off can change the offline rank, which is the first key of both the pending
        // and the prepare queue.
        event_source_pp_prioq_reshuffle(s);
        return 0;
}

void source_set_enabled_or_die(vx_event_source *s, int m) {
        assert_se(source_set_enabled_internal(s, m) >= 0);
}

// The checks every call on a source makes of its loop: still there, and created by this process.
#define assert_return_source_usable(s)                                                                                 \
        do {                                                                                                           \
                assert_return((s)->event, -ESTALE);                                                                    \
                assert_return(!event_origin_changed((s)->event), -ECHILD);                                             \
        } while (false)
// A loop that is gone and a loop that has finished give the same error. The process check is not
// part of it, so the callers below make that check separately.
#define assert_return_source_not_finished(s)                                                                           \
        assert_return((s)->event && (s)->event->state != VX_EVENT_FINISHED, -ESTALE)

} // namespace

// An out-of-range value gives a null pointer, never a read beyond the table.
const char *event_source_type_to_string(int t) {
        if (t < 0 || t >= _SOURCE_EVENT_SOURCE_TYPE_MAX)
                return nullptr;
        return event_source_type_names[t];
}

// The kinds this build has sources of, in the order of EventSourceType; a kind added later fills in
// its own row.
const EventSourceOps *const event_kind::table[_SOURCE_EVENT_SOURCE_TYPE_MAX] = {
        &event_kind::io_ops,              // SOURCE_IO
        &event_kind::time_ops,            // SOURCE_TIME_REALTIME
        &event_kind::time_ops,            // SOURCE_TIME_BOOTTIME
        &event_kind::time_ops,            // SOURCE_TIME_MONOTONIC
        &event_kind::time_ops,            // SOURCE_TIME_REALTIME_ALARM
        &event_kind::time_ops,            // SOURCE_TIME_BOOTTIME_ALARM
        &event_kind::signal_ops,          // SOURCE_SIGNAL
        &event_kind::child_ops,           // SOURCE_CHILD
        &event_kind::defer_ops,           // SOURCE_DEFER
        &event_kind::post_ops,            // SOURCE_POST
        &event_kind::exit_ops,            // SOURCE_EXIT
        &event_kind::watchdog_ops,        // SOURCE_WATCHDOG
        &event_kind::inotify_ops,         // SOURCE_INOTIFY
        &event_kind::memory_pressure_ops, // SOURCE_MEMORY_PRESSURE
};

// Orders the prepare queue by offline rank, then iteration, then priority. Since the iteration
// outweighs the priority, a source last prepared in iteration 6 with priority 5 comes before one
// prepared in iteration 7 with priority -10.
int prepare_prioq_compare(const vx_event_source *x, const vx_event_source *y) {
        if (int r = CMP(event_source_offline_rank(x), event_source_offline_rank(y)); r != 0)
                return r;
        // Sources not prepared in this iteration yet come first.
        if (int r = CMP(x->prepare_iteration, y->prepare_iteration); r != 0)
                return r;
        return CMP(x->priority, y->priority);
}

// Disabled exit sources sort behind all enabled ones whatever their priority, so when the first
// one is disabled, no enabled one is left.
int exit_prioq_compare(const vx_event_source *x, const vx_event_source *y) {
        if (int r = CMP(x->enabled == VX_EVENT_OFF, y->enabled == VX_EVENT_OFF); r != 0)
                return r;
        return CMP(x->priority, y->priority);
}

// Makes a source with one reference, owned by the caller, and links it at the head of the loop's
// list. A null result means that memory ran out. The room for its priority is reserved before the
// source is allocated, so nothing after the allocation can fail and no half-linked source has to
// be undone.
vx_event_source *source_new(vx_event *e, bool floating, EventSourceType type) {
        if (counts_for_priority(type) && reserve_priority(e) < 0)
                return nullptr;
        auto *s = static_cast<vx_event_source *>(calloc(1, sizeof(vx_event_source)));
        if (!s)
                return nullptr;
        // Zeroed memory gives the new source priority 0, so that is where it is counted until
        // vx_event_source_set_priority() moves it.
        if (counts_for_priority(type))
                count_priority(e, 0);
        s->n_ref = 1;
        s->event = e;
        s->type = type;
        s->floating = floating;
        s->prepare_index = s->earliest_index = s->latest_index = PRIOQ_IDX_NULL;

        // An ordinary source keeps its loop alive. A floating one is released by the loop, so a
        // reference back would keep both alive for good.
        if (!floating)
                vx_event_ref(e);

        s->sources_next = e->sources;
        if (e->sources)
                e->sources->sources_prev = s;
        e->sources = s;
        e->n_sources++;
        return s;
}

// Takes the source out of everything the loop holds, but leaves its memory, description and
// userdata alone. A second call returns at once because the event pointer is cleared, which
// matters when a callback drops the last reference: the source is disconnected then and goes
// through here again when it is freed.
void source_disconnect(vx_event_source *s) {
        vx_event *e = s->event;
        if (!e)
                return;

        // The kind goes first, while the loop pointer, the priority and the queues are still
        // intact. Signal sources, for example, look up their signalfd record by s->priority here.
        if (const EventSourceOps *ops = event_source_ops(s->type); ops->disconnect)
                ops->disconnect(s);

        if (s->pending)
                pending_queue_remove(e, s);
        if (s->prepare) {
                prioq_remove(e->prepare, s, &s->prepare_index);
                s->prepare_index = PRIOQ_IDX_NULL;
        }
        // A source in a rate limit window sits in the monotonic queues whatever its kind, so it is
        // taken out here and not left to the kind.
        if (s->ratelimited) {
                event_source_time_prioq_remove(s, &e->monotonic);
                e->n_ratelimited--;
        }

        if (s->sources_prev)
                s->sources_prev->sources_next = s->sources_next;
        else
                e->sources = s->sources_next;
        if (s->sources_next)
                s->sources_next->sources_prev = s->sources_prev;
        s->sources_next = s->sources_prev = nullptr;

        // Uses the priority the source has now, which is the one it is counted under.
        if (counts_for_priority(s->type))
                uncount_priority(e, s->priority);
        s->event = nullptr;
        e->n_sources--;
        // Must come last: it may drop the final reference on the loop, after which e can no longer
        // be touched.
        if (!s->floating)
                vx_event_unref(e);
}

// The destroy callback runs once the source has left the loop and its kind has let go of its own
// data, so userdata may be released there. It gets userdata alone, not the source.
void source_free(vx_event_source *s) {
        source_disconnect(s);
        if (const EventSourceOps *ops = event_source_ops(s->type); ops->free)
                ops->free(s);
        if (s->destroy_callback)
                s->destroy_callback(s->userdata);
        free(s->description);
        free(s);
}

namespace {

// source_set_pending(), inlined into the dispatch, which clears the mark of every source it runs.
_always_inline_ int set_pending(vx_event_source *s, bool b) {
        // Returns 1 when the mark changed and 0 when it already had that value;
        // signal_loop_wakeup() relies on the difference. Exit sources are kept out because they
        // have their own queue.
        assert_se(s->type != SOURCE_EXIT);
        if (s->pending == b)
                return 0;

        vx_event *e = s->event;
        if (b) {
                // Set before the source is queued, because join_run() uses it to find the place
                // within the run.
                s->pending_iteration = e->iteration;
                // The queue's order does not look at the mark: it is set once the source is in.
                if (int r = pending_queue_put(e, s); r < 0)
                        return r;
        } else
                pending_queue_remove(e, s);
        s->pending = b;

        // Called after the mark has its new value, since the hook reads it:
        // signal_pending_changed() lets the next signal be read only once it sees the mark
        // cleared.
        if (const EventSourceOps *ops = event_source_ops(s->type); ops->pending_changed)
                ops->pending_changed(s);
        return 1;
}

} // namespace

int source_set_pending(vx_event_source *s, bool b) {
        return set_pending(s, b);
}

// Call it after a change to the priority, the enabled state or the rate limit flag. The pending
// queue still finds the source by the rank and priority stored when it joined its run, so changing
// the live fields first is fine.
void event_source_pp_prioq_reshuffle(vx_event_source *s) {
        // Keys changed in place: restore both heaps around the source.
        if (s->pending)
                pending_queue_reshuffle(s->event, s);
        if (s->prepare)
                prioq_reshuffle(s->event->prepare, s, &s->prepare_index);
}

// Takes a source offline because it is disabled, rate limited or both; the assertion refuses a
// call that would leave it online. A rate limit alone keeps the pending mark, so what was due is
// still due when the window ends.
int event_source_offline(vx_event_source *s, int enabled, bool ratelimited) {
        assert_se(enabled == VX_EVENT_OFF || ratelimited);

        // Deferred and exit sources keep their mark while off: enabling them again makes them due.
        if (s->enabled != VX_EVENT_OFF && enabled == VX_EVENT_OFF && !IN_SET(s->type, SOURCE_DEFER, SOURCE_EXIT))
                if (int r = source_set_pending(s, false); r < 0)
                        return r;

        // Read before the two fields change, since it is derived from them, and handed to the kind
        // so that it can tell whether there was anything to unregister.
        bool was_online = event_source_is_online(s);
        s->enabled = enabled;
        s->ratelimited = ratelimited;

        const EventSourceOps *ops = event_source_ops(s->type);
        // The fields already say offline when the kind is called. event_gc_signal_data() depends
        // on that: it returns without releasing anything while the signal's source still counts as
        // online.
        if (ops->offline)
                ops->offline(s, was_online);
        if (ops->reshuffle)
                ops->reshuffle(s);
        event_source_time_prioq_reshuffle(s);
        return 1;
}

// Returns 1 when the source went online and 0 when only its fields changed. The kind registers
// before the fields change, so if it fails the source keeps its former state, though a stale
// pending mark may already have been dropped.
int event_source_online(vx_event_source *s, int enabled, bool ratelimited) {
        assert_se(enabled != VX_EVENT_OFF || !ratelimited);

        if (s->enabled == VX_EVENT_OFF && enabled != VX_EVENT_OFF && !IN_SET(s->type, SOURCE_DEFER, SOURCE_EXIT))
                if (int r = source_set_pending(s, false); r < 0)
                        return r;

        // Still offline: nothing to register yet.
        if (enabled == VX_EVENT_OFF || ratelimited) {
                // Reached when a source is enabled while its window still runs, or when the window
                // of a disabled source ends. In the first case event_source_leave_ratelimit() does
                // the registration later.
                s->enabled = enabled;
                s->ratelimited = ratelimited;
                return 0;
        }

        const EventSourceOps *ops = event_source_ops(s->type);
        if (ops->online)
                if (int r = ops->online(s, enabled, event_source_is_online(s)); r < 0)
                        return r;

        // Set before the reshuffles, whose order may depend on the source being online.
        s->enabled = enabled;
        s->ratelimited = false;
        if (ops->reshuffle)
                ops->reshuffle(s);
        event_source_time_prioq_reshuffle(s);
        return 1;
}

// Shared by the prepare, dispatch and rate limit expiry callbacks. The source may be freed here,
// so callers must not use s afterwards. The loop is passed in separately because s->event is null
// once a callback has released the source.
void source_after_callback(vx_event *e, vx_event_source *s, int r, const char *what) {
        if (r < 0) {
                log_debug_errno(r, "%s %s (type %s) returned error, %s: %m", what, event_source_description_or_na(s),
                                event_source_type_to_string(s->type), s->exit_on_failure ? "exiting" : "disabling");
                // The loop is asked to exit with the callback's error as its exit code. The
                // failing source is disabled as well, provided it still belongs to a loop.
                if (s->exit_on_failure) {
                        e->exit_requested = true;
                        e->exit_code = r;
                }
        }

        // A callback that dropped the last reference left the source disconnected for us to free.
        if (s->n_ref == 0)
                source_free(s);
        else if (r < 0 && s->event)
                source_set_enabled_or_die(s, VX_EVENT_OFF);
}

int source_prepare(vx_event_source *s) {
        vx_event *e = s->event;
        // While the flag is set, vx_event_source_unref() only disconnects the source, so the
        // memory stays valid until the callback is back.
        s->dispatching = true;
        int r = s->prepare(s, s->userdata);
        s->dispatching = false;
        source_after_callback(e, s, r, "Prepare callback of event source");
        return r;
}

// Runs one source that is due. A callback's failure is handled here and still gives 1; a negative
// result means the dispatch itself could not be carried out.
int source_dispatch(vx_event_source *s) {
        // The caller holds a reference on the loop for the whole dispatch.
        vx_event *e = s->event;

        // Most sources have no limit: spare them the call.
        if (s->rate_limit.interval > 0 && s->rate_limit.burst > 0 && !ratelimit_below(&s->rate_limit)) {
                // Over the limit, the callback is skipped but the pending mark is kept, so the
                // event is delayed until the window ends and not lost.
                int r = event_source_enter_ratelimited(s);
                return r < 0 ? r : 1;
        }

        // Clearing the mark before the callback lets the source become pending again while it
        // runs. Deferred sources keep theirs, so they come up again in every iteration until they
        // are disabled; exit sources never have one.
        if (!IN_SET(s->type, SOURCE_DEFER, SOURCE_EXIT))
                if (int r = set_pending(s, false); r < 0)
                        return r;

        // Post sources run after the activity of any other source, never after each other.
        if (e->post_sources && s->type != SOURCE_POST && !set_isempty(e->post_sources))
                if (int r = mark_post_sources_pending(e); r < 0)
                        return r;

        const EventSourceOps *ops = event_source_ops(s->type);
        int r;
        // The kind may settle the matter before the callback: 0 means go on, a positive value
        // means there is nothing to run, and an error is passed up. -EIO is the exception, treated
        // below like a failing callback, so it disables the source instead of failing the loop.
        if (ops->initiate_dispatch && (r = ops->initiate_dispatch(s)) != 0) {
                if (r != -EIO)
                        return r < 0 ? r : 1;
        } else {
                // A oneshot source is switched off before its callback, not after, so a callback
                // that enables it again is not overruled.
                if (s->enabled == VX_EVENT_ONESHOT)
                        if (int k = source_set_enabled_internal(s, VX_EVENT_OFF); k < 0)
                                return k;

                s->dispatching = true;
                r = ops->dispatch(s);
                s->dispatching = false;
        }

        if (r < 0 || s->n_ref == 0)
                source_after_callback(e, s, r, "Event source");
        return 1;
}

// Puts a source offline until its window ends, with the monotonic queues as the timer. Either all
// of it takes effect or the source goes back to where it was. Returns 0 on success and also when
// the source is already limited.
int event_source_enter_ratelimited(vx_event_source *s) {
        if (s->ratelimited)
                return 0;

        vx_event *e = s->event;
        // Done first, because any kind of source can need the monotonic clock here, even in a loop
        // without monotonic timers.
        if (int r = setup_clock_data(e, &e->monotonic, CLOCK_MONOTONIC); r < 0)
                return r;

        // Time sources normally sit in the queues of their own clock. They share the same index
        // fields with the monotonic queues, so they have to leave one before entering the other.
        ClockData *own = EVENT_SOURCE_IS_TIME(s->type) ? event_get_clock_data(e, s->type) : nullptr;
        if (own)
                event_source_time_prioq_remove(s, own);

        // Keyed by the end of its window while in the monotonic queues.
        s->ratelimited = true;
        int r = event_source_time_prioq_put(s, &e->monotonic);
        // Put back so that event_source_offline() still sees the source as online and tells the
        // kind so; that call then sets the flag for good.
        s->ratelimited = false;
        if (r >= 0) {
                r = event_source_offline(s, s->enabled, true);
                if (r < 0)
                        event_source_time_prioq_remove(s, &e->monotonic);
        }
        if (r < 0) {
                // Back to its own clock, with the flag already cleared so that it is keyed by its
                // own time again.
                if (own)
                        assert_se(event_source_time_prioq_put(s, own) >= 0);
                return r;
        }

        event_source_pp_prioq_reshuffle(s);
        e->n_ratelimited++;
        log_debug("Event source %p (%s) entered rate limit state.", static_cast<void *>(s),
                  event_source_description_or_na(s));
        return 0;
}

// The reverse of entering: out of the monotonic queues, back to its own clock if it has one, then
// online. Returns 1 if the expiry callback ran, otherwise 0 or an error. After a 1 the source may
// have been freed.
int event_source_leave_ratelimit(vx_event_source *s, bool run_callback) {
        if (!s->ratelimited)
                return 0;

        vx_event *e = s->event;
        // Must happen while the flag is still set, since the flag decides which time the source is
        // keyed by.
        event_source_time_prioq_remove(s, &e->monotonic);

        ClockData *own = EVENT_SOURCE_IS_TIME(s->type) ? event_get_clock_data(e, s->type) : nullptr;
        int r = 0;
        if (own) {
                // Keyed by its own time again; the flag itself changes when it goes online.
                s->ratelimited = false;
                r = event_source_time_prioq_put(s, own);
                s->ratelimited = true;
        }
        if (r >= 0) {
                r = event_source_online(s, s->enabled, false);
                if (r < 0 && own)
                        event_source_time_prioq_remove(s, own);
        }
        if (r < 0) {
                // The flag is still set on this path, so the source returns to the queue keyed by
                // the end of its window and remains rate limited.
                assert_se(event_source_time_prioq_put(s, &e->monotonic) >= 0);
                return r;
        }

        event_source_pp_prioq_reshuffle(s);
        e->n_ratelimited--;
        // A fresh count, so the first dispatch after the window does not run straight into the old
        // limit.
        s->rate_limit.num = 0;
        s->rate_limit.begin = 0;
        log_debug("Event source %p (%s) left rate limit state.", static_cast<void *>(s),
                  event_source_description_or_na(s));

        if (!run_callback || !s->ratelimit_expire_callback)
                return 0;

        s->dispatching = true;
        r = s->ratelimit_expire_callback(s, s->userdata);
        s->dispatching = false;
        source_after_callback(e, s, r, "Ratelimit expiry callback of event source");
        return 1;
}

// Null is passed through. The count must be above zero, so a callback that has dropped the last
// reference cannot take a new one.
vx_event_source *vx_event_source_ref(vx_event_source *s) {
        if (!s)
                return nullptr;
        assert_se(s->n_ref > 0 && s->n_ref < UINT_MAX);
        s->n_ref++;
        return s;
}

// The result is a null pointer in every case, so callers can write s = vx_event_source_unref(s).
vx_event_source *vx_event_source_unref(vx_event_source *s) {
        if (!s)
                return nullptr;
        assert_se(s->n_ref > 0);
        if (--s->n_ref > 0)
                return nullptr;

        // Its callback still runs: the dispatcher frees it once the callback returned.
        if (s->dispatching)
                source_disconnect(s);
        else
                source_free(s);
        return nullptr;
}

// Useful when others hold references too: the source stops firing now, not when the last of them
// lets go. A failure to disable is only logged, and the reference is dropped regardless.
vx_event_source *vx_event_source_disable_unref(vx_event_source *s) {
        if (!s)
                return nullptr;
        if (int r = vx_event_source_set_enabled(s, VX_EVENT_OFF); r < 0)
                log_debug_errno(r, "Failed to disable event source %p (%s): %m", static_cast<void *>(s),
                                event_source_description_or_na(s));
        return vx_event_source_unref(s);
}

int vx_event_source_set_enabled(vx_event_source *s, int m) {
        assert_return(IN_SET(m, VX_EVENT_OFF, VX_EVENT_ON, VX_EVENT_ONESHOT), -EINVAL);
        // Disabling a null source, or one whose loop has finished, counts as success, so cleanup
        // code needs no checks of its own. Enabling in those cases is an error.
        if (!s && m == VX_EVENT_OFF)
                return 0;
        assert_return(s, -EINVAL);
        assert_return(s->event, -ESTALE);
        if (s->event->state == VX_EVENT_FINISHED)
                return m == VX_EVENT_OFF ? 0 : -ESTALE;
        assert_return(!event_origin_changed(s->event), -ECHILD);

        return source_set_enabled_internal(s, m);
}

int vx_event_source_get_enabled(vx_event_source *s, int *ret) {
        if (!s && !ret)
                return 0;
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        if (ret)
                *ret = s->enabled;
        // The result tells on or oneshot (1) from off (0); ret gives the exact mode.
        return s->enabled != VX_EVENT_OFF;
}

int vx_event_source_set_priority(vx_event_source *s, int64_t priority) {
        assert_return(s, -EINVAL);
        assert_return_source_not_finished(s);
        assert_return(!event_origin_changed(s->event), -ECHILD);

        if (s->priority == priority)
                return 0;

        vx_event *e = s->event;
        bool counted = counts_for_priority(s->type);
        // Room is made before the kind changes anything, so the counting further down cannot fail
        // and leave the source at a priority that is not counted.
        if (counted)
                if (int r = reserve_priority(e); r < 0)
                        return r;
        int64_t old = s->priority;
        const EventSourceOps *ops = event_source_ops(s->type);
        if (ops->set_priority) {
                // The kind may have to move registrations, as signals do between signalfds, and
                // sets s->priority itself. If it fails, the counts and queues have not been
                // touched.
                if (int r = ops->set_priority(s, priority); r < 0)
                        return r;
        } else
                s->priority = priority;
        if (counted) {
                // Counted under the new priority before the old one is dropped, using the slot
                // reserved above.
                count_priority(e, priority);
                uncount_priority(e, old);
        }

        event_source_pp_prioq_reshuffle(s);
        if (ops->reshuffle)
                ops->reshuffle(s);
        return 0;
}

int vx_event_source_get_priority(vx_event_source *s, int64_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return_source_usable(s);
        *ret = s->priority;
        return 0;
}

int vx_event_source_set_description(vx_event_source *s, const char *description) {
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        return free_and_strdup(&s->description, description);
}

int vx_event_source_get_description(vx_event_source *s, const char **ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return_source_usable(s);
        // A source without a description is reported as an error, and *ret is left unwritten.
        if (!s->description)
                return -ENXIO;
        *ret = s->description;
        return 0;
}

vx_event *vx_event_source_get_event(vx_event_source *s) {
        assert_return(s, nullptr);
        assert_return(s->event && !event_origin_changed(s->event), nullptr);
        return s->event;
}

void *vx_event_source_get_userdata(vx_event_source *s) {
        assert_return(s, nullptr);
        assert_return(s->event && !event_origin_changed(s->event), nullptr);
        return s->userdata;
}

void *vx_event_source_set_userdata(vx_event_source *s, void *userdata) {
        assert_return(s, nullptr);
        assert_return(s->event && !event_origin_changed(s->event), nullptr);
        // The previous pointer is returned, so the caller can release it.
        return std::exchange(s->userdata, userdata);
}

int vx_event_source_get_pending(vx_event_source *s) {
        assert_return(s, -EINVAL);
        // Exit sources have no pending mark to report.
        assert_return(s->type != SOURCE_EXIT, -EDOM);
        assert_return_source_not_finished(s);
        assert_return(!event_origin_changed(s->event), -ECHILD);
        return s->pending;
}

int vx_event_source_set_prepare(vx_event_source *s, vx_event_handler_t callback) {
        assert_return(s, -EINVAL);
        assert_return(s->type != SOURCE_EXIT, -EDOM);
        assert_return_source_not_finished(s);
        assert_return(!event_origin_changed(s->event), -ECHILD);

        if (s->prepare == callback)
                return 0;
        // Swapping one callback for another leaves the queue alone, because its order does not
        // depend on the callback.
        if (callback && s->prepare) {
                s->prepare = callback;
                return 0;
        }

        vx_event *e = s->event;
        if (callback) {
                if (int r = prioq_ensure_allocated(&e->prepare, typed_compare<prepare_prioq_compare>); r < 0)
                        return r;
                // A non-null callback stands for membership in the prepare queue: the disconnect
                // and reshuffle code tests it. That is why it is cleared again when the insertion
                // fails.
                s->prepare = callback;
                if (int r = prioq_put(e->prepare, s, &s->prepare_index); r < 0) {
                        s->prepare = nullptr;
                        return r;
                }
        } else {
                prioq_remove(e->prepare, s, &s->prepare_index);
                s->prepare_index = PRIOQ_IDX_NULL;
                s->prepare = nullptr;
        }
        return 0;
}

int vx_event_source_set_destroy_callback(vx_event_source *s, vx_event_destroy_t callback) {
        assert_return(s, -EINVAL);
        assert_return(s->event, -EINVAL);
        assert_return(!event_origin_changed(s->event), -ECHILD);
        s->destroy_callback = callback;
        return 0;
}

int vx_event_source_get_destroy_callback(vx_event_source *s, vx_event_destroy_t *ret) {
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        if (ret)
                *ret = s->destroy_callback;
        // The result alone tells whether a callback is set, so ret may be null.
        return !!s->destroy_callback;
}

int vx_event_source_set_floating(vx_event_source *s, int b) {
        assert_return(s, -EINVAL);
        if (s->floating == !!b)
                return 0;
        assert_return(s->event, -ESTALE);
        assert_return(!event_origin_changed(s->event), -ECHILD);

        // The flag changes first: dropping the loop reference may free the loop, which then
        // releases its floating sources.
        if (b) {
                // The reference taken here is the one the loop holds on a floating source from now
                // on.
                vx_event_source_ref(s);
                s->floating = true;
                vx_event_unref(s->event);
        } else {
                // The loop is referenced before the source gives up its own reference. If that was
                // the last one, the source is freed with floating already false and so returns the
                // loop reference just taken.
                vx_event_ref(s->event);
                s->floating = false;
                vx_event_source_unref(s);
        }
        return 1;
}

int vx_event_source_get_floating(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        return s->floating;
}

int vx_event_source_set_exit_on_failure(vx_event_source *s, int b) {
        assert_return(s, -EINVAL);
        assert_return(s->type != SOURCE_EXIT, -EDOM);
        assert_return_source_usable(s);
        if (s->exit_on_failure == !!b)
                return 0;
        s->exit_on_failure = b;
        // 1 means the setting changed, 0 that it was already as asked.
        return 1;
}

int vx_event_source_get_exit_on_failure(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return(s->type != SOURCE_EXIT, -EDOM);
        assert_return_source_usable(s);
        return s->exit_on_failure;
}

int vx_event_source_set_ratelimit(vx_event_source *s, uint64_t interval_usec, unsigned burst) {
        assert_return(s, -EINVAL);
        assert_return(event_source_can_rate_limit(s), -EDOM);
        assert_return_source_usable(s);

        // A window in progress was measured by the old limit, so it ends first, without the expiry
        // callback. If that fails, the old limit stays in force.
        if (int r = event_source_leave_ratelimit(s, false); r < 0)
                return r;
        // An interval or burst of 0 turns the limit off, as source_dispatch() checks a limit only
        // when both are above zero. The other fields start from zero, so counting begins anew.
        s->rate_limit = RateLimit{.interval = interval_usec, .burst = burst};
        return 0;
}

int vx_event_source_get_ratelimit(vx_event_source *s, uint64_t *ret_interval, unsigned *ret_burst) {
        assert_return(s, -EINVAL);
        assert_return(event_source_can_rate_limit(s), -EDOM);
        assert_return_source_usable(s);
        // No limit in force is reported as -ENOEXEC, and the outputs are not written.
        if (s->rate_limit.interval == 0 || s->rate_limit.burst == 0)
                return -ENOEXEC;
        if (ret_interval)
                *ret_interval = s->rate_limit.interval;
        if (ret_burst)
                *ret_burst = s->rate_limit.burst;
        return 0;
}

int vx_event_source_is_ratelimited(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        return s->ratelimited;
}

// Ends the window early, without the expiry callback. Returns 1 if there was a window to end and 0
// if not.
int vx_event_source_leave_ratelimit(vx_event_source *s) {
        assert_return(s, -EINVAL);
        if (!s->ratelimited)
                return 0;
        assert_return(s->event, -ESTALE);
        if (int r = event_source_leave_ratelimit(s, false); r < 0)
                return r;
        return 1;
}

// Null removes the callback. It runs when event_source_leave_ratelimit() is asked to run it, so
// not for a window ended by the two calls above that leave early.
int vx_event_source_set_ratelimit_expire_callback(vx_event_source *s, vx_event_handler_t callback) {
        assert_return(s, -EINVAL);
        assert_return_source_usable(s);
        s->ratelimit_expire_callback = callback;
        return 0;
}
