// Event-loop calls for the system's programs besides the public ones: sources on the project's own
// types, reusable timers, the wall-clock-change watch and the loop's dual timestamp.
#pragma once

#include <stdbool.h>

#include "pidref.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

#ifdef __cplusplus
extern "C" {
#endif

// A child source on the process of pid: through its pidfd when it has one, else by PID. Returns 0,
// -ESRCH for NULL or an unset reference, -EREMOTE for a process of another system, or the errors of
// vx_event_add_child() and vx_event_add_child_pidfd().
int event_add_child_pidref(vx_event *e, vx_event_source **ret, const PidRef *pid, int options,
                           vx_event_child_handler_t callback, void *userdata);

// Arms the timer in *s for usec on clock, creating it there (with priority and description) when
// the slot is empty. A timer that is still enabled is left alone unless force_reset. Returns 1 when
// it was created, 0 when reused, -EINVAL when the existing one runs on another clock, or the
// errors of the calls it makes (logged at debug level). The handler of a reused timer stays the one
// it was created with.
int event_reset_time(vx_event *e, vx_event_source **s, clockid_t clock, uint64_t usec, uint64_t accuracy,
                     vx_event_time_handler_t callback, void *userdata, int64_t priority, const char *description,
                     bool force_reset);
// The same with usec relative to the loop's time of clock (0 stays 0; the sum saturates).
int event_reset_time_relative(vx_event *e, vx_event_source **s, clockid_t clock, uint64_t usec, uint64_t accuracy,
                              vx_event_time_handler_t callback, void *userdata, int64_t priority,
                              const char *description, bool force_reset);
// An I/O source that becomes readable when the wall clock is set, described "time-change"; floating
// when ret is NULL. Returns 0 or -errno.
int event_add_time_change(vx_event *e, vx_event_source **ret, vx_event_io_handler_t callback, void *userdata);
// The handler of memory-pressure sources created without one: gives memory back. Returns 0.
int memory_pressure_callback(vx_event_source *s, void *userdata);
// The loop's realtime and monotonic time of this iteration in ts; returns ts.
DualTimestamp *event_dual_timestamp_now(vx_event *e, DualTimestamp *ts);

#ifdef __cplusplus
}
#endif
