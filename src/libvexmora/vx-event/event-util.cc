// Event-loop calls on the project's own types, reusable timers and the wall-clock-change watch.
#include "event-util.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"

// Wraps the public vx_event calls for callers that hold a PidRef, re-arm one timer through a slot,
// or wait for the wall clock to be set. A relative timer request becomes an absolute time in
// event_reset_time_relative() and goes on to event_reset_time(), which creates a source or has
// event_reuse_time() set up the one in the slot. No state is kept here: it lives in the caller's
// slot and in the loop, so a slot must hold NULL or a valid source before its first use. Failures
// come back as negative errno values, except in event_dual_timestamp_now(), which asserts.
int event_add_child_pidref(vx_event *e, vx_event_source **ret, const PidRef *pid, int options,
                           vx_event_child_handler_t callback, void *userdata) {
        if (!pidref_is_set(pid))
                return -ESRCH;
        // Another system's process: its number may name one of ours.
        if (pid->fd == -EREMOTE)
                return -EREMOTE;
        // -EREMOTE is negative too, so it has to be ruled out before this test; otherwise a remote
        // process would be watched by its bare number.
        if (pid->fd < 0)
                return vx_event_add_child(e, ret, pid->pid, options, callback, userdata);
        return vx_event_add_child_pidfd(e, ret, pid->fd, options, callback, userdata);
}

namespace {

// The name a timer goes by in messages: its own description, else the one given.
const char *timer_name(vx_event_source *s, const char *description) {
        const char *d = nullptr;
        // A missing source, a failed lookup and an unset description all fall through to the
        // caller's text, so the message has a string to print.
        if (s && vx_event_source_get_description(s, &d) >= 0 && d)
                return d;
        return description ?: "n/a";
}

// A timer already in the slot, set up anew.
int event_reuse_time(vx_event_source *s, clockid_t clock, uint64_t usec, uint64_t accuracy, void *userdata,
                     const char *description) {
        clockid_t c;
        if (int r = vx_event_source_get_time_clock(s, &c); r < 0)
                return log_debug_errno(r, "vx-event: Failed to get clock id of event source \"%s\": %m",
                                       timer_name(s, description));
        // Checked before the first setter, so a mismatch, say a CLOCK_MONOTONIC timer asked to run
        // on CLOCK_REALTIME, leaves the timer as it was.
        if (c != clock)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "vx-event: Current clock id %i of event source \"%s\" is different from "
                                       "specified one %i.",
                                       static_cast<int>(c), timer_name(s, description), static_cast<int>(clock));

        if (int r = vx_event_source_set_time(s, usec); r < 0)
                return log_debug_errno(r, "vx-event: Failed to set time for event source \"%s\": %m",
                                       timer_name(s, description));
        if (int r = vx_event_source_set_time_accuracy(s, accuracy); r < 0)
                return log_debug_errno(r, "vx-event: Failed to set accuracy for event source \"%s\": %m",
                                       timer_name(s, description));
        (void) vx_event_source_set_userdata(s, userdata);
        // Enabled last, so a timer that was off starts only with its new time, accuracy and
        // userdata in place.
        if (int r = vx_event_source_set_enabled(s, VX_EVENT_ONESHOT); r < 0)
                return log_debug_errno(r, "vx-event: Failed to enable event source \"%s\": %m",
                                       timer_name(s, description));
        return 0;
}

} // namespace

int event_reset_time(vx_event *e, vx_event_source **s, clockid_t clock, uint64_t usec, uint64_t accuracy,
                     vx_event_time_handler_t callback, void *userdata, int64_t priority, const char *description,
                     bool force_reset) {
        assert_se(e);
        assert_se(s);

        bool created = false;
        if (*s) {
                if (!force_reset) {
                        // Still enabled: whoever armed it meant it.
                        int r = vx_event_source_get_enabled(*s, nullptr);
                        if (r < 0)
                                return log_debug_errno(r,
                                                       "vx-event: Failed to query whether event source \"%s\" is "
                                                       "enabled or not: %m",
                                                       timer_name(*s, description));
                        // Nothing is applied in this case: the new time, userdata, priority and
                        // description are all dropped, and the 0 returned is the same as for a
                        // reused timer.
                        if (r > 0)
                                return 0;
                }
                if (int r = event_reuse_time(*s, clock, usec, accuracy, userdata, description); r < 0)
                        return r;
        } else {
                if (int r = vx_event_add_time(e, s, clock, usec, accuracy, callback, userdata); r < 0)
                        return log_debug_errno(r, "vx-event: Failed to create timer event \"%s\": %m",
                                               description ?: "n/a");
                created = true;
        }

        // Done for new and reused timers alike. On failure a timer just created stays in the slot,
        // so the next call takes the reuse path.
        if (int r = vx_event_source_set_priority(*s, priority); r < 0)
                return log_debug_errno(r, "vx-event: Failed to set priority for event source \"%s\": %m",
                                       timer_name(*s, description));
        // With NULL a reused timer keeps the description it has.
        if (description)
                if (int r = vx_event_source_set_description(*s, description); r < 0)
                        return log_debug_errno(r, "vx-event: Failed to set description for event source \"%s\": %m",
                                               description);
        return created;
}

int event_reset_time_relative(vx_event *e, vx_event_source **s, clockid_t clock, uint64_t usec, uint64_t accuracy,
                              vx_event_time_handler_t callback, void *userdata, int64_t priority,
                              const char *description, bool force_reset) {
        assert_se(e);

        if (usec > 0) {
                uint64_t t;
                // Once the loop has waited, this is the iteration's cached time, so delays set in
                // one handler count from the same base: at 5000000, a usec of 2000000 gives
                // 7000000.
                if (int r = vx_event_now(e, clock, &t); r < 0)
                        return log_debug_errno(r, "vx-event: Failed to get the current time: %m");
                usec = usec_add(t, usec);
        }
        return event_reset_time(e, s, clock, usec, accuracy, callback, userdata, priority, description, force_reset);
}

int event_add_time_change(vx_event *e, vx_event_source **ret, vx_event_io_handler_t callback, void *userdata) {
        assert_se(e);

        int tfd = time_change_fd();
        if (tfd < 0)
                return tfd;
        OwnedFd fd{tfd};

        // Declared after fd and so destroyed first: on an early return the source goes before the
        // descriptor it polls is closed.
        OwnedEventSource s;
        if (int r = vx_event_add_io(e, s.put(), fd.get(), EPOLLIN, callback, userdata); r < 0)
                return r;
        // Until this succeeds fd remains the owner and closes the descriptor on return; releasing
        // it earlier would leak it on failure.
        if (int r = vx_event_source_set_io_fd_own(s.get(), true); r < 0)
                return r;
        // From here on the source closes it.
        (void) TAKE_FD(fd);
        if (int r = vx_event_source_set_description(s.get(), "time-change"); r < 0)
                return r;

        if (ret) {
                *ret = TAKE_PTR(s);
                return 0;
        }
        // Must precede the release of s at return: the loop then keeps the source alive without a
        // reference held by the caller.
        if (int r = vx_event_source_set_floating(s.get(), true); r < 0)
                return r;
        return 0;
}

// After a wait, each clock is read when first asked for and then cached, so repeated calls in one
// iteration agree, though the two readings may lie slightly apart. A failing read, such as -ECHILD
// in a forked child, trips the assertion.
DualTimestamp *event_dual_timestamp_now(vx_event *e, DualTimestamp *ts) {
        assert_se(e);
        assert_se(ts);
        assert_se(vx_event_now(e, CLOCK_REALTIME, &ts->realtime) >= 0);
        assert_se(vx_event_now(e, CLOCK_MONOTONIC, &ts->monotonic) >= 0);
        return ts;
}
