// Timer sources: a callback once a clock reached a given time, within an accuracy window, on the
// timer machinery of the source's clock (event-time.cc).
#include <errno.h>
#include <time.h>

#include "event-source.h"
#include "log.h"
#include "time-util.h"

namespace {

// What an accuracy of 0 stands for.
constexpr usec_t DEFAULT_ACCURACY_USEC = 250 * USEC_PER_MSEC;

// The maximum stands for a clock without timer support, which vx_event_add_time() turns into
// -EOPNOTSUPP.
EventSourceType clock_to_event_source_type(clockid_t clock) {
        switch (clock) {
        case CLOCK_REALTIME:
                return SOURCE_TIME_REALTIME;
        case CLOCK_BOOTTIME:
                return SOURCE_TIME_BOOTTIME;
        case CLOCK_MONOTONIC:
                return SOURCE_TIME_MONOTONIC;
        case CLOCK_REALTIME_ALARM:
                return SOURCE_TIME_REALTIME_ALARM;
        case CLOCK_BOOTTIME_ALARM:
                return SOURCE_TIME_BOOTTIME_ALARM;
        default:
                return _SOURCE_EVENT_SOURCE_TYPE_MAX;
        }
}

// Inverse of clock_to_event_source_type(). Callers check first that the source is a timer, so the
// -1 is not expected to reach them.
clockid_t event_source_type_to_clock(EventSourceType t) {
        switch (t) {
        case SOURCE_TIME_REALTIME:
                return CLOCK_REALTIME;
        case SOURCE_TIME_BOOTTIME:
                return CLOCK_BOOTTIME;
        case SOURCE_TIME_MONOTONIC:
                return CLOCK_MONOTONIC;
        case SOURCE_TIME_REALTIME_ALARM:
                return CLOCK_REALTIME_ALARM;
        case SOURCE_TIME_BOOTTIME_ALARM:
                return CLOCK_BOOTTIME_ALARM;
        default:
                return static_cast<clockid_t>(-1);
        }
}

// Hands over the time that was asked for, not the current one. A callback can tell how late it
// runs, and a periodic one can add its period to this value without drifting.
int time_dispatch(vx_event_source *s) {
        return s->time.callback(s, s->time.next, s->userdata);
}

void time_disconnect(vx_event_source *s) {
        // A rate-limited source waits in the CLOCK_MONOTONIC queues, which the core leaves.
        if (!s->ratelimited)
                event_source_time_prioq_remove(s, event_get_clock_data(s->event, s->type));
}

usec_t time_next(const vx_event_source *s) {
        return s->time.next;
}

// End of the window in which the timer may fire: a time of 10 s with the default accuracy gives
// 10.25 s.
usec_t time_latest(const vx_event_source *s) {
        return usec_add(s->time.next, s->time.accuracy);
}

// Stands in when the caller gave no callback: the loop then exits when the timer fires, with the
// integer stored in the userdata pointer as exit code.
int time_exit_callback(vx_event_source *s, uint64_t, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

// The checks of the calls on a timer source, in their order.
#define assert_return_time_source(s)                                                                                   \
        do {                                                                                                           \
                assert_return(s, -EINVAL);                                                                             \
                assert_return(EVENT_SOURCE_IS_TIME((s)->type), -EDOM);                                                 \
        } while (false)
// A loop belongs to the process that created it; after a fork the child gets -ECHILD. A source
// without a loop gets the same error.
#define assert_return_source_of_this_process(s) assert_return((s)->event && !event_origin_changed((s)->event), -ECHILD)

// A new time or accuracy: due again by the new values, not by a mark the old ones left.
int time_source_change(vx_event_source *s, usec_t TimeSourceData::*field, usec_t value) {
        // Comes before the assignment, so that a failure leaves the old value in force.
        if (int r = source_set_pending(s, false); r < 0)
                return r;
        s->time.*field = value;
        // Must follow the assignment: a reshuffle caused by clearing the pending mark would still
        // have sorted by the old value.
        event_source_time_prioq_reshuffle(s);
        return 0;
}

// For a timer the pending state is a key of its time queues.
void time_pending_changed(vx_event_source *s) {
        // Without this a source just marked pending would stay at the head, and process_timer()
        // would stop there before reaching other due timers.
        event_source_time_prioq_reshuffle(s);
}

} // namespace

// The queue comparisons in event-time.cc get a timer's window through time_next and time_latest of
// this table.
const EventSourceOps event_kind::time_ops = {
        .can_rate_limit = true,
        .pending_changed = time_pending_changed,
        .dispatch = time_dispatch,
        .disconnect = time_disconnect,
        .time_next = time_next,
        .time_latest = time_latest,
};

// Takes an absolute time on the given clock. One already past is due the next time timers are
// processed, and USEC_INFINITY never arms the clock.
int vx_event_add_time(vx_event *e, vx_event_source **ret, clockid_t clock, uint64_t usec, uint64_t accuracy,
                      vx_event_time_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return(accuracy != UINT64_MAX, -EINVAL);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        // The alarm clocks exist only where an RTC can wake the system.
        EventSourceType type = clock_to_event_source_type(clock);
        if (type == _SOURCE_EVENT_SOURCE_TYPE_MAX || !clock_supported(clock))
                return -EOPNOTSUPP;

        ClockData *d = event_get_clock_data(e, type);
        // The queues must exist before the source can be put in them. They belong to the clock, so
        // they stay even if adding the source fails below.
        if (int r = setup_clock_data(e, d, clock); r < 0)
                return r;

        // Until TAKE_PTR() the owner releases the source on every early return. Without ret the
        // caller gets no handle, and the source is created floating.
        OwnedEventSource s{source_new(e, !ret, type)};
        if (!s)
                return -ENOMEM;
        s->time.callback = callback ?: time_exit_callback;
        s->time.next = usec;
        s->time.accuracy = accuracy == 0 ? DEFAULT_ACCURACY_USEC : accuracy;
        s->userdata = userdata;
        // Set before queueing, as the enabled state is the first sort key.
        s->enabled = VX_EVENT_ONESHOT;

        if (int r = event_source_time_prioq_put(s.get(), d); r < 0)
                return r;

        // A floating source belongs to the loop.
        vx_event_source *added = TAKE_PTR(s);
        if (ret)
                *ret = added;
        return 0;
}

int vx_event_add_time_relative(vx_event *e, vx_event_source **ret, clockid_t clock, uint64_t usec, uint64_t accuracy,
                               vx_event_time_handler_t callback, void *userdata) {
        uint64_t t;
        if (int r = vx_event_now(e, clock, &t); r < 0)
                return r;
        // Refuses sums that wrap and also one equal to UINT64_MAX, which would read as no time at
        // all. With t 10 below the maximum, 9 is accepted and 10 is not.
        if (usec >= UINT64_MAX - t)
                return -EOVERFLOW;
        return vx_event_add_time(e, ret, clock, t + usec, accuracy, callback, userdata);
}

// Gives the time as set, even while a rate limit makes the source wait for another moment.
int vx_event_source_get_time(vx_event_source *s, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        assert_return_time_source(s);
        assert_return_source_of_this_process(s);
        *ret = s->time.next;
        return 0;
}

// Changes only the time and the pending mark; a source that is off stays off.
int vx_event_source_set_time(vx_event_source *s, uint64_t usec) {
        assert_return_time_source(s);
        assert_return(s->event && s->event->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return_source_of_this_process(s);

        return time_source_change(s, &TimeSourceData::next, usec);
}

int vx_event_source_set_time_relative(vx_event_source *s, uint64_t usec) {
        assert_return_time_source(s);
        assert_return_source_of_this_process(s);

        // USEC_INFINITY is passed on unchanged and parks the timer, whereas
        // vx_event_add_time_relative() refuses it with -EOVERFLOW.
        if (usec != USEC_INFINITY) {
                uint64_t t;
                if (int r = vx_event_now(s->event, event_source_type_to_clock(s->type), &t); r < 0)
                        return r;
                if (usec >= UINT64_MAX - t)
                        return -EOVERFLOW;
                usec += t;
        }
        // The absolute call also checks that the loop has not finished, which is not tested above.
        return vx_event_source_set_time(s, usec);
}

// Reports the accuracy in effect: after setting 0 this is 250 ms, not 0.
int vx_event_source_get_time_accuracy(vx_event_source *s, uint64_t *ret) {
        assert_return(ret, -EINVAL);
        assert_return_time_source(s);
        assert_return_source_of_this_process(s);
        *ret = s->time.accuracy;
        return 0;
}

int vx_event_source_set_time_accuracy(vx_event_source *s, uint64_t usec) {
        assert_return_time_source(s);
        assert_return(usec != UINT64_MAX, -EINVAL);
        assert_return(s->event && s->event->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return_source_of_this_process(s);

        // Moves only the end of the window. For a timer at 60 s, going from 250 ms to 1 s shifts
        // the latest time from 60.25 s to 61 s, which gives sleep_between() more room.
        return time_source_change(s, &TimeSourceData::accuracy, usec == 0 ? DEFAULT_ACCURACY_USEC : usec);
}

// Derived from the source type, so it names the timer's own clock even while a rate limit keeps it
// waiting on CLOCK_MONOTONIC.
int vx_event_source_get_time_clock(vx_event_source *s, clockid_t *ret) {
        assert_return(ret, -EINVAL);
        assert_return_time_source(s);
        assert_return_source_of_this_process(s);
        *ret = event_source_type_to_clock(s->type);
        return 0;
}
