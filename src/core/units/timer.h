// The timer unit type's record, which begins with its Unit, its time conditions, and the type's table.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <type_traits>

#include "activation-details.h"
#include "calendarspec.h"
#include "time-util.h"
#include "unit-def.h"
#include "unit.h"
#include "vexmora/vx-id128.h"

typedef struct vx_event_source vx_event_source;

typedef enum TimerBase {
        TIMER_ACTIVE,
        TIMER_BOOT,
        TIMER_STARTUP,
        TIMER_UNIT_ACTIVE,
        TIMER_UNIT_INACTIVE,
        TIMER_CALENDAR,
        _TIMER_BASE_MAX,
        _TIMER_BASE_INVALID = -EINVAL,
} TimerBase;

typedef enum TimerResult {
        TIMER_SUCCESS,
        TIMER_FAILURE_RESOURCES,
        TIMER_FAILURE_START_LIMIT_HIT,
        _TIMER_RESULT_MAX,
        _TIMER_RESULT_INVALID = -EINVAL,
} TimerResult;

// One time condition; the timer owns the list and each value its calendar event.
typedef struct TimerValue {
        TimerBase base;
        bool disposable;             // a one-shot span that has passed: skipped from then on
        usec_t value;                // the span, for every base but OnCalendar
        CalendarSpec *calendar_spec; // OnCalendar only
        usec_t next_elapse;          // on the clock of its kind
        struct TimerValue *next;
} TimerValue;

typedef struct Timer {
        Unit meta;

        usec_t accuracy_usec;
        usec_t random_usec;
        TimerValue *values;

        usec_t next_elapse_realtime;
        usec_t next_elapse_monotonic_or_boottime; // CLOCK_BOOTTIME with WakeSystem=, else CLOCK_MONOTONIC
        DualTimestamp last_trigger;

        TimerState state, deserialized_state;
        vx_event_source *monotonic_event_source;
        vx_event_source *realtime_event_source;
        TimerResult result;

        bool persistent;
        bool wake_system;
        bool remain_after_elapse;
        bool on_clock_change;
        bool on_timezone_change;
        bool fixed_random_delay;
        bool defer_reactivation;

        char *stamp_path;
} Timer;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Timer>);
static_assert(offsetof(Timer, meta) == 0);
static_assert(std::is_aggregate_v<Timer> && std::is_trivially_destructible_v<Timer>);
static_assert(TIMER_DEAD == 0 && TIMER_SUCCESS == 0, "a zeroed timer is dead and has not failed");

inline Timer *TIMER(Unit *u) {
        assert(u && u->type == UNIT_TIMER);
        return reinterpret_cast<Timer *>(u);
}

// The activation details a timer hands to the unit it starts: when it fired.
typedef struct ActivationDetailsTimer {
        ActivationDetails meta;
        DualTimestamp last_trigger;
} ActivationDetailsTimer;

// What the next-elapse computation reads besides the timer and its triggered unit: every clock is
// given, so that any moment can be computed.
typedef struct TimerClocks {
        TripleTimestamp now;
        usec_t userspace_monotonic; // when the manager's user space started, on CLOCK_MONOTONIC
        bool in_container;
        // The number the random delay is taken from, for each of the two elapses.
        uint64_t (*random)(Timer *t);
} TimerClocks;

// The outcome: the earliest elapse on each clock (random delay included), which clocks have one, and
// whether a value follows the triggered unit (so the timer stays around once nothing is left).
typedef struct TimerElapse {
        usec_t monotonic;
        usec_t realtime;
        bool found_monotonic;
        bool found_realtime;
        bool leave_around;
} TimerElapse;

extern "C" {

extern const UnitVTable timer_vtable;
extern const ActivationDetailsVTable activation_details_timer_vtable;

const char *timer_base_to_string(TimerBase i) _const_;
TimerBase timer_base_from_string(const char *s) _pure_;
// The bus name of a base ("OnActiveSec" gives "OnActiveUSec"), newly allocated; NULL without memory.
char *timer_base_to_usec_string(TimerBase i);
const char *timer_result_to_string(TimerResult i) _const_;
TimerResult timer_result_from_string(const char *s) _pure_;

void timer_free_values(Timer *t);
// The monotonic elapse on CLOCK_MONOTONIC, whichever clock the timer runs on.
usec_t timer_next_elapse_monotonic(const Timer *t);

// Computes the next elapses of t's values at the given clocks against its triggered unit (which may be
// NULL) and marks one-shot spans that already fired disposable, unless this is a time change. Stores each
// value's next elapse; reads no clock.
void timer_compute_elapse(Timer *t, Unit *trigger, const TimerClocks *c, bool time_change, TimerElapse *ret);
// The elapse plus the random delay below RandomizedDelaySec=, from random; a sum that overflows stays
// one below infinity.
usec_t timer_add_random(Timer *t, usec_t elapse, uint64_t random);
// The number a FixedRandomDelay= timer takes its delay from: the same for the same machine, scope, user
// and unit on every installation and version.
uint64_t timer_fixed_random_number(vx_id128_t machine_id, bool system, uid_t uid, const char *unit_id);
// The number the delay is taken from: the fixed one with FixedRandomDelay=, else a fresh random one.
uint64_t timer_random_number(Timer *t);

// The stamp path of a Persistent= timer: 0, -ENOMEM, or the error of finding the home directory.
int timer_setup_persistent(Timer *t);
void timer_enter_waiting(Timer *t, bool time_change);
void timer_enter_running(Timer *t);

// The table's operations.
void timer_init(Unit *u);
void timer_done(Unit *u);
// Adds the triggered service when Unit= is missing and the default ordering, and refuses a timer with
// nothing to wait for: 0, -ENOEXEC, or the errors of loading and adding dependencies.
int timer_load(Unit *u);
int timer_coldplug(Unit *u);
void timer_dump(Unit *u, FILE *f, const char *prefix);
int timer_start(Unit *u);
int timer_stop(Unit *u);
// -EBUSY unless dead, -EUNATCH for anything but the stamp of a persistent timer; the error of removing it.
int timer_clean(Unit *u, ExecCleanMask mask);
int timer_can_clean(Unit *u, ExecCleanMask *ret);
int timer_serialize(Unit *u, FILE *f, FDSet *fds);
int timer_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState timer_active_state(Unit *u);
const char *timer_sub_state_to_string(Unit *u);
void timer_reset_failed(Unit *u);
void timer_trigger_notify(Unit *u, Unit *other);
void timer_time_change(Unit *u);
void timer_timezone_change(Unit *u);
int timer_test_startable(Unit *u);

} // extern "C"
