// Timer units: calendar and monotonic timers that start other units, with random delays, persistent
// stamps and reactions to clock jumps and time-zone changes.
#include "timer.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "bus-error.h"
#include "fs-util.h"
#include "job.h"
#include "manager-bus.h"
#include "manager.h"
#include "random-util.h"
#include "serialize.h"
#include "siphash24.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "timer-bus.h"
#include "unit-dependency.h"
#include "user-util.h"
#include "virt.h"
#include "vexmora/vx-event.h"

namespace {

// Entries are matched to TimerBase by position, so a reordering here or in the enum relabels every
// base after it. The span entries end in "Sec", which timer_base_to_usec_string() relies on;
// "OnCalendar" has no such suffix.
const char *const timer_base_table[_TIMER_BASE_MAX] = {
        "OnActiveSec", "OnBootSec", "OnStartupSec", "OnUnitActiveSec", "OnUnitInactiveSec", "OnCalendar",
};

// timer_serialize() writes these names and timer_deserialize_item() parses them back, so a renamed
// entry is not recognised in state that was saved under the old name.
const char *const timer_result_table[_TIMER_RESULT_MAX] = {"success", "resources", "start-limit-hit"};

// The key of the FixedRandomDelay= hash. It decides when fixed-delay timers fire on every machine, so it
// never changes.
constexpr uint8_t fixed_random_delay_key[16] = {0x5c, 0x1e, 0x7a, 0x93, 0x0b, 0xd4, 0x62, 0xf8,
                                                0x2e, 0x41, 0xa7, 0x39, 0xc6, 0x08, 0x9d, 0x75};

// Waiting, running and elapsed all count as active. Moves among them therefore do not look like a
// restart of the timer, and span_base() can keep measuring TIMER_ACTIVE values from the original
// activation.
UnitActiveState state_to_active_state(TimerState s) {
        switch (s) {
        case TIMER_WAITING:
        case TIMER_RUNNING:
        case TIMER_ELAPSED:
                return UNIT_ACTIVE;
        case TIMER_FAILED:
                return UNIT_FAILED;
        default:
                return UNIT_INACTIVE;
        }
}

// Null means that no triggered unit is known. timer_load() then adds a default one, while
// timer_enter_waiting() and timer_enter_running() treat it as a failure, so the lookup is repeated
// on use and its result is not cached in the timer.
Unit *timer_trigger(Timer *t) {
        return unit_has_dependency(&t->meta, UNIT_ATOM_TRIGGERS, nullptr);
}

// next_elapse_monotonic_or_boottime is expressed on the clock chosen here. CLOCK_BOOTTIME_ALARM
// also counts time spent in suspend and can wake the machine; CLOCK_MONOTONIC does neither, so
// values of the two must be shifted before they are compared.
clockid_t timer_monotonic_clock(const Timer *t) {
        return t->wake_system ? CLOCK_BOOTTIME_ALARM : CLOCK_MONOTONIC;
}

// usec_shift_clock() against the given clocks instead of the current ones.
usec_t shift_clock(const TripleTimestamp &now, usec_t x, clockid_t from, clockid_t to) {
        if (x == USEC_INFINITY)
                return USEC_INFINITY;
        if (map_clock_id(from) == map_clock_id(to))
                return x;
        // The distance from now is kept and only the origin changes. With now at 150 s on the
        // first clock and 400 s on the second, x = 100 s lies 50 s in the past and becomes 350 s;
        // x = 170 s becomes 420 s. Both readings come from one snapshot, so time passing between
        // calls cannot skew the result.
        usec_t a = triple_timestamp_by_clock(&now, from), b = triple_timestamp_by_clock(&now, to);
        return x > a ? usec_add(b, x - a) : usec_sub_unsigned(b, a - x);
}

// The fields take the result of the release call, so no pointer is kept to a source whose
// reference was just dropped. timer_arm_source() decides by these fields whether to reuse a source
// or add one.
void timer_release_sources(Timer *t) {
        t->monotonic_event_source = vx_event_source_disable_unref(t->monotonic_event_source);
        t->realtime_event_source = vx_event_source_disable_unref(t->realtime_event_source);
}

// Every state change of the timer goes through here. Next elapses and event sources belong to the
// waiting state alone; timer_enter_waiting() sets them up before it calls this, and a move to any
// other state discards them.
void timer_set_state(Timer *t, TimerState state) {
        Unit *u = &t->meta;
        if (state != t->state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        TimerState old = t->state;
        t->state = state;
        // Dropping both sources matters when a calendar and a monotonic elapse are armed together:
        // once one has led to the running state, the other can no longer fire. Infinity then reads
        // as "no next elapse".
        if (state != TIMER_WAITING) {
                timer_release_sources(t);
                t->next_elapse_monotonic_or_boottime = USEC_INFINITY;
                t->next_elapse_realtime = USEC_INFINITY;
        }
        if (state != old)
                log_unit_debug(u, "Changed %s -> %s", timer_state_to_string(old), timer_state_to_string(state));
        // The notification comes last, when state, sources and next elapses already agree. It is
        // sent even if the state did not change, as happens when a waiting timer is recalculated.
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

// The first failure wins: f is taken only while the result is still success. If the result is
// already "resources", a later call with TIMER_SUCCESS leaves it alone and the timer ends as
// failed, not dead. timer_start() and timer_reset_failed() clear the result.
void timer_enter_dead(Timer *t, TimerResult f) {
        if (t->result == TIMER_SUCCESS)
                t->result = f;
        if (t->result == TIMER_SUCCESS)
                unit_log_success(&t->meta);
        else
                unit_log_failure(&t->meta, timer_result_to_string(t->result));
        timer_set_state(t, t->result != TIMER_SUCCESS ? TIMER_FAILED : TIMER_DEAD);
}

// leave_around is set when a value follows the triggered unit. Such a timer must stay in the
// elapsed state, because timer_trigger_notify() recalculates from there but ignores a dead timer.
void timer_enter_elapsed(Timer *t, bool leave_around) {
        if (leave_around || t->remain_after_elapse)
                timer_set_state(t, TIMER_ELAPSED);
        else
                timer_enter_dead(t, TIMER_SUCCESS);
}

// Serves both the monotonic and the realtime source. An event that arrives when the timer is no
// longer waiting is dropped. The result is 0 in either case, since timer_enter_running() records
// failures in the timer's own state.
int timer_dispatch(vx_event_source *, uint64_t, void *userdata) {
        Timer *t = TIMER(static_cast<Unit *>(userdata));
        if (t->state != TIMER_WAITING)
                return 0;
        log_unit_debug(&t->meta, "Timer elapsed.");
        timer_enter_running(t);
        return 0;
}

// Arms *source at usec on clock (a new source named description), one-shot. Logs and returns the error.
int timer_arm_source(Timer *t, vx_event_source **source, clockid_t clock, usec_t usec, const char *what,
                     const char *description) {
        Unit *u = &t->meta;
        // Reuse updates the time and the enabled state only; clock, accuracy and description are
        // fixed when the source is added. Enabling is needed as well as setting the time, because
        // timer_disarm_source() may have turned the source off.
        if (*source) {
                if (int r = vx_event_source_set_time(*source, usec); r < 0)
                        return log_unit_warning_errno(u, r, "Failed to reschedule %s event source: %m", what);
                if (int r = vx_event_source_set_enabled(*source, VX_EVENT_ONESHOT); r < 0)
                        return log_unit_warning_errno(u, r, "Failed to enable %s event source: %m", what);
                return 0;
        }
        // The userdata is the Unit pointer, not the Timer pointer, because timer_dispatch() casts
        // it back to Unit before converting it.
        if (int r = vx_event_add_time(u->manager->event_loop, source, clock, usec, t->accuracy_usec, timer_dispatch, u);
            r < 0)
                return log_unit_warning_errno(u, r, "Failed to add %s event source: %m", what);
        (void) vx_event_source_set_description(*source, description);
        return 0;
}

// The source is switched off but kept, so timer_arm_source() can rearm it later. A null source
// counts as already disarmed.
int timer_disarm_source(Timer *t, vx_event_source *source, const char *what) {
        if (!source)
                return 0;
        if (int r = vx_event_source_set_enabled(source, VX_EVENT_OFF); r < 0)
                return log_unit_warning_errno(&t->meta, r, "Failed to disable %s event source: %m", what);
        return 0;
}

// The base time and the rebase flag of a calendar value; rebased elapses never come before user space.
usec_t calendar_base(Timer *t, Unit *trigger, const TimerClocks *c, bool *rebase) {
        // With deferred reactivation the next elapse is sought from the moment the triggered unit
        // went inactive. For a calendar value that matches every minute, a trigger at 10:00:00 and
        // a run until 10:05:30 give 10:06:00, and the matches missed during the run are not made
        // up.
        if (t->defer_reactivation && trigger && dual_timestamp_is_set(&trigger->inactive_enter_timestamp)) {
                *rebase = false;
                usec_t b = trigger->inactive_enter_timestamp.realtime;
                // The inactive timestamp can be older than the latest trigger, for example while
                // the started unit has not gone down again. Counting from the older time could
                // yield the elapse that was just served.
                if (dual_timestamp_is_set(&t->last_trigger))
                        b = std::max(b, t->last_trigger.realtime);
                return b;
        }
        // Counting from the last trigger lets a missed elapse come out in the past, which makes
        // the timer fire promptly. A trigger from before user space started asks for a rebase;
        // that includes a time read from the stamp file, for which timer_start() fills in only the
        // realtime half, leaving a zero monotonic half at zero.
        if (dual_timestamp_is_set(&t->last_trigger)) {
                *rebase = t->last_trigger.monotonic < c->userspace_monotonic;
                return t->last_trigger.realtime;
        }
        // A timer that has not triggered yet counts from its own activation, so recalculating it
        // later does not move its starting point.
        if (dual_timestamp_is_set(&t->meta.inactive_exit_timestamp)) {
                *rebase = false;
                return t->meta.inactive_exit_timestamp.realtime;
        }
        *rebase = true;
        return c->now.realtime;
}

// The base of a span value on CLOCK_MONOTONIC; 0 skips the value when it follows the triggered unit.
usec_t span_base(Timer *t, Unit *trigger, const TimerClocks *c, TimerBase base, bool *leave_around) {
        // TIMER_CALENDAR must not get here; timer_compute_elapse() handles it before asking for a
        // span base.
        switch (base) {
        case TIMER_ACTIVE:
                // The state tested is the one before the transition, since timer_enter_waiting()
                // computes first and sets the state afterwards. A fresh start thus counts from
                // now, while a recalculation keeps the activation time: a 10 min value activated
                // at 100 s stays due at 700 s even if it is recomputed at 300 s.
                if (state_to_active_state(t->state) == UNIT_ACTIVE)
                        return t->meta.inactive_exit_timestamp.monotonic;
                return c->now.monotonic;
        case TIMER_BOOT:
                // A container's boot is its manager's start.
                return c->in_container ? c->userspace_monotonic : 0;
        case TIMER_STARTUP:
                return c->userspace_monotonic;
        case TIMER_UNIT_ACTIVE:
                *leave_around = true;
                // The later of the unit's own timestamp and the last trigger is used, so a unit
                // time of 50 s and a trigger at 80 s give 80 s. If neither exists the result is 0
                // and the value is skipped, but leave_around is already set, so the timer still
                // stays around for a later notification.
                return std::max(trigger ? trigger->inactive_exit_timestamp.monotonic : 0, t->last_trigger.monotonic);
        case TIMER_UNIT_INACTIVE:
                *leave_around = true;
                return std::max(trigger ? trigger->inactive_enter_timestamp.monotonic : 0, t->last_trigger.monotonic);
        default:
                assert_not_reached();
        }
}

uint64_t system_random(Timer *t) {
        return timer_random_number(t);
}

// The cast relies on the generic details being the start of ActivationDetailsTimer, and the
// assertion checks that the object was made for a timer.
ActivationDetailsTimer *details_timer(ActivationDetails *info) {
        assert(info && info->trigger_unit_type == UNIT_TIMER);
        return reinterpret_cast<ActivationDetailsTimer *>(info);
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(timer_base, TimerBase, timer_base_table)
DEFINE_STRING_TABLE_LOOKUP(timer_result, TimerResult, timer_result_table)

char *timer_base_to_usec_string(TimerBase i) {
        // Gives the microsecond name of a base, for example "OnBootUSec" for "OnBootSec", while
        // "OnCalendar" is copied as it is. The caller owns the string; null means an unknown base
        // or a failed allocation.
        const char *s = timer_base_to_string(i);
        if (!s)
                return nullptr;
        const char *e = endswith(s, "Sec");
        if (!e)
                return strdup(s);
        // The difference e - s is the length without the suffix: for "OnBootSec" it is 6, which
        // leaves "OnBoot".
        OwnedStr stem{strndup(s, e - s)};
        return stem ? strjoin(stem.get(), "USec") : nullptr;
}

void timer_free_values(Timer *t) {
        assert(t);
        // The head moves on before the entry is freed, so the list stays valid throughout and ends
        // up empty. A second call finds nothing to free.
        while (TimerValue *v = t->values) {
                t->values = v->next;
                calendar_spec_free(v->calendar_spec);
                free(v);
        }
}

usec_t timer_next_elapse_monotonic(const Timer *t) {
        assert(t);
        // Zero is the mark for "no monotonic elapse" that timer_enter_waiting() leaves behind. It
        // must bypass the clock shift, which would treat it as a real point in time.
        if (t->next_elapse_monotonic_or_boottime == 0)
                return 0;
        return usec_shift_clock(t->next_elapse_monotonic_or_boottime, timer_monotonic_clock(t), CLOCK_MONOTONIC);
}

// The order and width of the hashed pieces are part of the result, just like the key: swapping two
// of them or widening the scope byte would move existing fixed delays. The same machine, manager
// scope, user and unit name give the same number on every call.
uint64_t timer_fixed_random_number(vx_id128_t machine_id, bool system, uid_t uid, const char *unit_id) {
        SipHash state;
        siphash24_init(&state, fixed_random_delay_key);
        siphash24_compress(machine_id.bytes, sizeof(machine_id.bytes), &state);
        uint8_t scope = system ? 1 : 0;
        siphash24_compress(&scope, sizeof(scope), &state);
        siphash24_compress(&uid, sizeof(uid), &state);
        if (!isempty(unit_id))
                siphash24_compress(unit_id, strlen(unit_id), &state);
        return siphash24_finalize(&state);
}

uint64_t timer_random_number(Timer *t) {
        Unit *u = &t->meta;
        // Without a fixed delay each call draws a new number, so every recalculation of the timer
        // may land on a different delay.
        if (!t->fixed_random_delay) {
                uint64_t n;
                random_bytes(&n, sizeof(n));
                return n;
        }
        vx_id128_t machine_id = {};
        if (int r = vx_id128_get_machine(&machine_id); r < 0) {
                log_unit_debug_errno(u, r,
                                     "Failed to get machine ID for the fixed delay calculation, proceeding with 0: %m");
                // The error is not fatal. The ID is cleared again so that nothing a failed call
                // may have written enters the hash, which then varies by scope, user and unit name
                // alone.
                machine_id = {};
        }
        return timer_fixed_random_number(machine_id, MANAGER_IS_SYSTEM(u->manager), getuid(), u->id);
}

usec_t timer_add_random(Timer *t, usec_t elapse, uint64_t random) {
        // This also guards the modulo below against a zero divisor, and it keeps "never" from
        // turning into a real time.
        if (t->random_usec == 0 || elapse == USEC_INFINITY)
                return elapse;
        // The delay lies between 0 and random_usec - 1. With random_usec = 1000000 and random =
        // 2500000 it is 500000, so an elapse at 10000000 moves to 10500000.
        usec_t delay = random % t->random_usec;
        char buf[FORMAT_TIMESPAN_MAX];
        log_unit_debug(&t->meta, "Adding %s random time.", format_timespan(buf, sizeof(buf), delay, 0));
        // Infinity means "never": a far but real elapse stays one below it.
        if (elapse >= USEC_INFINITY - delay)
                return USEC_INFINITY - 1;
        // The sum cannot wrap or reach infinity here, because the check above compares against
        // USEC_INFINITY - delay before anything is added.
        return elapse + delay;
}

// Finds the earliest elapse separately for the realtime and the monotonic clock, since a clock
// jump changes the distance between them and the caller arms one source for each. It arms nothing
// itself, but it does update next_elapse and disposable in the timer's values, so a call has
// lasting effects.
void timer_compute_elapse(Timer *t, Unit *trigger, const TimerClocks *c, bool time_change, TimerElapse *ret) {
        assert(t && c && ret);
        clockid_t clock = timer_monotonic_clock(t);
        usec_t now_clock = triple_timestamp_by_clock(&c->now, clock);
        TimerElapse e = {};

        for (TimerValue *v = t->values; v; v = v->next) {
                // A spent one-shot stays out of later rounds. timer_start() revives TIMER_ACTIVE
                // values, whose base moves with a new activation.
                if (v->disposable)
                        continue;

                if (v->base == TIMER_CALENDAR) {
                        bool rebase = false;
                        usec_t b = calendar_base(t, trigger, c, &rebase);
                        // A calendar value that yields no next time is passed over and is not an
                        // error. If no other value yields an elapse either, the caller decides
                        // between waiting for clock events and elapsing.
                        if (calendar_spec_next_usec(v->calendar_spec, b, &v->next_elapse) < 0)
                                continue;
                        // The start of user space is translated to realtime through the current
                        // pair of clocks. If user space began at 5 s monotonic and it is now 65 s,
                        // the lower bound is the present wall time minus 60 s. An elapse missed
                        // while the machine was down is raised to that point, which is still in
                        // the past and so due at once.
                        if (rebase)
                                v->next_elapse =
                                        std::max(v->next_elapse, map_clock_usec_raw(c->userspace_monotonic,
                                                                                    c->now.monotonic, c->now.realtime));
                        // The found flag decides whether there is anything to compare with; the
                        // initial zero in e would otherwise win every minimum.
                        e.realtime = e.found_realtime ? std::min(e.realtime, v->next_elapse) : v->next_elapse;
                        e.found_realtime = true;
                        continue;
                }

                usec_t b = span_base(t, trigger, c, v->base, &e.leave_around);
                // Zero means "no reference yet" only for the two bases that follow the unit. For
                // TIMER_BOOT it is a genuine base, the start of the monotonic clock, and must not
                // be skipped.
                if (b == 0 && IN_SET(v->base, TIMER_UNIT_ACTIVE, TIMER_UNIT_INACTIVE))
                        continue;
                // The base is monotonic, but the sum must be on the timer's own clock. With now at
                // 1000 s monotonic and 1600 s boottime, a base of 900 s becomes 1500 s, and a span
                // of 300 s gives 1800 s.
                v->next_elapse = usec_add(shift_clock(c->now, b, CLOCK_MONOTONIC, clock), v->value);

                // These three bases do not move on when the unit runs, so a past elapse would be
                // due again in every round and retrigger endlessly. With a 60 s boot value, a
                // recorded trigger and now at 100 s, the value is spent. Without any earlier
                // trigger it is kept and fires at once. Recalculation after a clock change is
                // exempt from this test.
                if (dual_timestamp_is_set(&t->last_trigger) && !time_change &&
                    IN_SET(v->base, TIMER_ACTIVE, TIMER_BOOT, TIMER_STARTUP) && v->next_elapse < now_clock) {
                        // A one-shot that already fired.
                        v->disposable = true;
                        continue;
                }
                e.monotonic = e.found_monotonic ? std::min(e.monotonic, v->next_elapse) : v->next_elapse;
                e.found_monotonic = true;
        }

        // A caller can supply its own random source through the clocks; with none set,
        // timer_random_number() is used. The delay is added after the minimum is taken, so it
        // shifts the chosen elapse and does not influence which value is chosen.
        uint64_t (*random)(Timer *) = c->random ?: system_random;
        if (e.found_monotonic)
                e.monotonic = timer_add_random(t, e.monotonic, random(t));
        if (e.found_realtime)
                e.realtime = timer_add_random(t, e.realtime, random(t));
        *ret = e;
}

// Recomputes the next elapses and arms the sources for them; start, coldplug, unit notifications
// and clock changes all end up here. It may also leave the timer elapsed, dead or failed, so
// callers must not assume that it is waiting afterwards.
void timer_enter_waiting(Timer *t, bool time_change) {
        Unit *u = &t->meta;
        Unit *trigger = timer_trigger(t);
        if (!trigger) {
                log_unit_error(u, "Unit to trigger vanished.");
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        }

        // One snapshot serves the whole computation, so all values are judged against the same
        // instant. The random member stays null, which selects the default source.
        TimerClocks c = {
                .userspace_monotonic = u->manager->timestamps[MANAGER_TIMESTAMP_USERSPACE].monotonic,
                .in_container = detect_container() > 0,
        };
        triple_timestamp_now(&c.now);
        // While waiting, 0 says that this clock has no elapse; outside the waiting state both
        // fields hold USEC_INFINITY instead.
        t->next_elapse_monotonic_or_boottime = t->next_elapse_realtime = 0;
        TimerElapse e;
        timer_compute_elapse(t, trigger, &c, time_change, &e);

        if (!e.found_monotonic && !e.found_realtime) {
                // The timer may have been waiting before with sources armed, so both are turned
                // off; otherwise an outdated elapse could still trigger the unit.
                if (t->on_timezone_change || t->on_clock_change) {
                        // Waits for clock or zone events alone.
                        (void) timer_disarm_source(t, t->monotonic_event_source, "monotonic");
                        (void) timer_disarm_source(t, t->realtime_event_source, "realtime");
                        return timer_set_state(t, TIMER_WAITING);
                }
                log_unit_debug(u, "Timer is elapsed.");
                return timer_enter_elapsed(t, e.leave_around);
        }

        if (e.found_monotonic) {
                t->next_elapse_monotonic_or_boottime = e.monotonic;
                char buf[FORMAT_TIMESPAN_MAX];
                usec_t left =
                        usec_sub_unsigned(e.monotonic, triple_timestamp_by_clock(&c.now, timer_monotonic_clock(t)));
                log_unit_debug(u, "Monotonic timer elapses in %s.", format_timespan(buf, sizeof(buf), left, 0));
                // A timer that waits without a working source would stay silent for good, so a
                // failure to arm ends in the failed state. That transition also releases the other
                // source if it is already armed.
                if (timer_arm_source(t, &t->monotonic_event_source, timer_monotonic_clock(t), e.monotonic, "monotonic",
                                     "timer-monotonic") < 0)
                        return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        } else if (timer_disarm_source(t, t->monotonic_event_source, "monotonic") < 0)
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);

        // Both sources may be armed at the same time, and whichever comes first triggers the unit.
        // With wake_system the realtime elapse uses the alarm clock as well, so it too can end a
        // suspend.
        if (e.found_realtime) {
                t->next_elapse_realtime = e.realtime;
                char buf[FORMAT_TIMESTAMP_MAX];
                log_unit_debug(u, "Realtime timer elapses at %s.", format_timestamp(buf, sizeof(buf), e.realtime));
                if (timer_arm_source(t, &t->realtime_event_source,
                                     t->wake_system ? CLOCK_REALTIME_ALARM : CLOCK_REALTIME, e.realtime, "realtime",
                                     "timer-realtime") < 0)
                        return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        } else if (timer_disarm_source(t, t->realtime_event_source, "realtime") < 0)
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);

        // The state is set only now, because span_base() had to see the previous one and the
        // notification should find the new elapses in place.
        timer_set_state(t, TIMER_WAITING);
}

// Queues the start of the triggered unit. It is reached from an elapsed source and, for timers set
// to react to them, directly from clock and time-zone changes.
void timer_enter_running(Timer *t) {
        Unit *u = &t->meta;
        // With a stop already queued for the timer, starting the unit would work against it. The
        // state is left untouched for timer_stop() to finish.
        if (unit_stop_pending(u))
                return;
        Unit *trigger = timer_trigger(t);
        if (!trigger) {
                log_unit_error(u, "Unit to trigger vanished.");
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        }
        ActivationDetails *details = activation_details_new(u);
        if (!details) {
                log_oom();
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        }
        // Drops this function's reference on every way out, including the failed enqueue below.
        // The raw pointer stays usable until the function returns.
        Owned<ActivationDetails, activation_details_unref> owned{details};

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        Job *job = nullptr;
        // This only queues the job and does not wait for the unit. The timer learns how the unit
        // fares through timer_trigger_notify(), which takes it from running back to waiting.
        int r = manager_add_job_full(u->manager, JOB_START, trigger, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                     &error, &job);
        if (r < 0) {
                log_unit_warning(u, "Failed to queue unit startup job: %s", bus_error_message(&error, r));
                return timer_enter_dead(t, TIMER_FAILURE_RESOURCES);
        }

        // The trigger time is recorded only once the job is queued, so a failed attempt does not
        // count as a run. The details receive the time before they are attached to the job.
        dual_timestamp_now(&t->last_trigger);
        details_timer(details)->last_trigger = t->last_trigger;
        if (job)
                job_set_activation_details(job, details);
        // The stamp's modification time carries the trigger time, and timer_start() reads it back
        // to find elapses missed in between. A failure to write it does not stop the timer.
        if (t->stamp_path)
                (void) touch_file(t->stamp_path, /* parents= */ true, t->last_trigger.realtime, UID_INVALID,
                                  GID_INVALID, MODE_INVALID);
        timer_set_state(t, TIMER_RUNNING);
}

int timer_setup_persistent(Timer *t) {
        Unit *u = &t->meta;
        // A timer that is not persistent gets no path here. Elsewhere a null stamp_path is what
        // switches the reading and writing of stamps off.
        if (!t->persistent)
                return 0;
        OwnedStr path;
        if (MANAGER_IS_SYSTEM(u->manager)) {
                // The stamp is read and written through this directory, so the timer requires the
                // mounts that hold it.
                if (int r = unit_add_mounts_for(u, "/var/lib/vexmora/timers", UNIT_DEPENDENCY_FILE,
                                                UNIT_MOUNT_REQUIRES);
                    r < 0)
                        return r;
                path.reset(strjoin("/var/lib/vexmora/timers/stamp-", u->id));
        } else if (const char *xdg = getenv("XDG_DATA_HOME")) {
                path.reset(strjoin(xdg, "/vexmora/timers/stamp-", u->id));
        } else {
                OwnedStr home;
                if (int r = get_home_dir(home.put()); r < 0)
                        return log_unit_error_errno(u, r, "Failed to determine home directory: %m");
                path.reset(strjoin(home.get(), "/.local/share/vexmora/timers/stamp-", u->id));
        }
        // Covers a failed allocation in whichever branch built the path. The old path is still
        // untouched at this point and is replaced only after the new one exists.
        if (!path)
                return -ENOMEM;
        free(t->stamp_path);
        t->stamp_path = path.release();
        return 0;
}

// Sets the defaults that differ from zero. Infinity marks that no elapse is scheduled, the same
// value that timer_set_state() restores on leaving the waiting state.
void timer_init(Unit *u) {
        Timer *t = TIMER(u);
        t->accuracy_usec = u->manager->unit_defaults.timer_accuracy_usec;
        t->next_elapse_monotonic_or_boottime = USEC_INFINITY;
        t->next_elapse_realtime = USEC_INFINITY;
        t->remain_after_elapse = true;
}

void timer_done(Unit *u) {
        Timer *t = TIMER(u);
        timer_free_values(t);
        // The sources hold the Unit pointer as userdata, so they must be gone before the unit's
        // memory is.
        timer_release_sources(t);
        free(t->stamp_path);
        t->stamp_path = nullptr;
}

int timer_load(Unit *u) {
        Timer *t = TIMER(u);
        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        if (u->load_state != UNIT_LOADED)
                return 0;

        // This has to follow the loading of the fragment, which may name the unit to trigger.
        // Otherwise the service of the same name is used, so "backup.timer" starts
        // "backup.service".
        if (!timer_trigger(t)) {
                Unit *x = nullptr;
                if (int r = unit_load_related_unit(u, ".service", &x); r < 0)
                        return r;
                if (int r = unit_add_two_dependencies(u, UNIT_BEFORE, UNIT_TRIGGERS, x, /* add_reference= */ true,
                                                      UNIT_DEPENDENCY_IMPLICIT);
                    r < 0)
                        return r;
        }

        if (int r = timer_setup_persistent(t); r < 0)
                return r;

        if (u->default_dependencies) {
                constexpr UnitDependencyMask mask = UNIT_DEPENDENCY_DEFAULT;
                if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, SPECIAL_TIMERS_TARGET, true, mask); r < 0)
                        return r;
                if (MANAGER_IS_SYSTEM(u->manager)) {
                        if (int r = unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES,
                                                                      SPECIAL_SYSINIT_TARGET, true, mask);
                            r < 0)
                                return r;
                        bool calendar = false;
                        for (TimerValue *v = t->values; v; v = v->next)
                                calendar = calendar || v->base == TIMER_CALENDAR;
                        // Only calendar values depend on the wall clock, so only they make the
                        // timer wait for the time targets. Timers with nothing but spans can start
                        // earlier.
                        if (calendar)
                                for (const char *target : {SPECIAL_TIME_SYNC_TARGET, SPECIAL_TIME_SET_TARGET})
                                        if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, target, true, mask);
                                            r < 0)
                                                return r;
                }
                // The conflict with the shutdown target stops the timer when shutdown begins, and
                // the ordering has it stopped before that target is reached.
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET,
                                                              true, mask);
                    r < 0)
                        return r;
        }

        // Checked after all settings are loaded: with no value and no clock or time-zone reaction,
        // nothing could ever trigger such a timer.
        if (!t->values && !t->on_clock_change && !t->on_timezone_change)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "Timer unit lacks value setting. Refusing.");
        return 0;
}

int timer_coldplug(Unit *u) {
        Timer *t = TIMER(u);
        assert(t->state == TIMER_DEAD);
        if (t->deserialized_state == t->state)
                return 0;
        // Event sources and next elapses are not serialized, so a waiting timer must compute and
        // arm them again. The other states have no sources and can be set directly; a running
        // timer then goes on when its unit is next reported inactive.
        if (t->deserialized_state == TIMER_WAITING)
                timer_enter_waiting(t, /* time_change= */ false);
        else
                timer_set_state(t, t->deserialized_state);
        return 0;
}

void timer_dump(Unit *u, FILE *f, const char *prefix) {
        Timer *t = TIMER(u);
        prefix = strempty(prefix);
        Unit *trigger = timer_trigger(t);
        // The buffer is shared by the timespan calls below, so each fprintf() may use it for only
        // one value.
        char buf[FORMAT_TIMESPAN_MAX];
        fprintf(f,
                "%sTimer State: %s\n%sResult: %s\n%sUnit: %s\n%sPersistent: %s\n%sWakeSystem: %s\n%sAccuracy: %s\n"
                "%sRemainAfterElapse: %s\n%sFixedRandomDelay: %s\n%sOnClockChange: %s\n%sOnTimeZoneChange: %s\n"
                "%sDeferReactivation: %s\n",
                prefix, timer_state_to_string(t->state), prefix, timer_result_to_string(t->result), prefix,
                trigger ? trigger->id : "n/a", prefix, yes_no(t->persistent), prefix, yes_no(t->wake_system), prefix,
                format_timespan(buf, sizeof(buf), t->accuracy_usec, 1), prefix, yes_no(t->remain_after_elapse), prefix,
                yes_no(t->fixed_random_delay), prefix, yes_no(t->on_clock_change), prefix,
                yes_no(t->on_timezone_change), prefix, yes_no(t->defer_reactivation));

        for (TimerValue *v = t->values; v; v = v->next) {
                if (v->base == TIMER_CALENDAR) {
                        OwnedStr text;
                        (void) calendar_spec_to_string(v->calendar_spec, text.put());
                        fprintf(f, "%s%s: %s\n", prefix, timer_base_to_string(v->base), strna(text.get()));
                } else
                        fprintf(f, "%s%s: %s\n", prefix, timer_base_to_string(v->base),
                                format_timespan(buf, sizeof(buf), v->value, 0));
        }
}

int timer_start(Unit *u) {
        Timer *t = TIMER(u);
        assert(IN_SET(t->state, TIMER_DEAD, TIMER_FAILED));
        if (int r = unit_test_trigger_loaded(u); r < 0)
                return r;
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;

        // A new activation gives these values a new base, so they may fire again. Boot and startup
        // values keep theirs, and once spent they stay spent.
        for (TimerValue *v = t->values; v; v = v->next)
                if (v->base == TIMER_ACTIVE)
                        v->disposable = false;

        if (t->stamp_path) {
                struct stat st;
                if (stat(t->stamp_path, &st) >= 0) {
                        usec_t ft = timespec_load(&st.st_mtim);
                        // A stamp from before a missed calendar elapse makes that elapse come out
                        // in the past, so the unit is started right away. A stamp in the future
                        // would instead hold back elapses until that time, so it is not used.
                        if (ft < now(CLOCK_REALTIME))
                                t->last_trigger.realtime = ft;
                        else {
                                char buf[FORMAT_TIMESTAMP_MAX];
                                log_unit_warning(u, "Not using persistent file timestamp %s as it is in the future.",
                                                 format_timestamp(buf, sizeof(buf), ft));
                        }
                } else if (errno == ENOENT)
                        (void) touch_file(t->stamp_path, /* parents= */ true, USEC_INFINITY, UID_INVALID, GID_INVALID,
                                          MODE_INVALID);
                else
                        log_unit_warning_errno(u, errno, "Failed to read stamp file %s, ignoring: %m", t->stamp_path);
        }

        // This must come before entering the waiting state, because timer_enter_dead() keeps an
        // earlier failure over a new outcome.
        t->result = TIMER_SUCCESS;
        timer_enter_waiting(t, /* time_change= */ false);
        return 1;
}

// Stops only the timer; a unit it has already started keeps running. The work is complete on
// return, which the result 1 reports.
int timer_stop(Unit *u) {
        Timer *t = TIMER(u);
        assert(IN_SET(t->state, TIMER_WAITING, TIMER_RUNNING, TIMER_ELAPSED));
        timer_enter_dead(t, TIMER_SUCCESS);
        return 1;
}

int timer_clean(Unit *u, ExecCleanMask mask) {
        Timer *t = TIMER(u);
        // A failed timer is refused too and has to be reset first. An active one could write the
        // stamp again right after its removal.
        if (t->state != TIMER_DEAD)
                return -EBUSY;
        if (mask != EXEC_CLEAN_STATE)
                return -EUNATCH;
        if (int r = timer_setup_persistent(t); r < 0)
                return r;
        if (!t->stamp_path)
                return -EUNATCH;
        // A stamp that does not exist already meets the goal, so ENOENT counts as success.
        if (unlink(t->stamp_path) < 0 && errno != ENOENT)
                return log_unit_error_errno(u, errno, "Failed to clean stamp file of timer: %m");
        return 0;
}

int timer_can_clean(Unit *u, ExecCleanMask *ret) {
        *ret = TIMER(u)->persistent ? EXEC_CLEAN_STATE : EXEC_CLEAN_NONE;
        return 0;
}

int timer_serialize(Unit *u, FILE *f, FDSet *fds) {
        (void) fds;
        // Spent one-shots are not saved. After loading, the saved last trigger lets
        // timer_compute_elapse() recognise them again by their elapse being in the past.
        Timer *t = TIMER(u);
        (void) serialize_item(f, "state", timer_state_to_string(t->state));
        (void) serialize_item(f, "result", timer_result_to_string(t->result));
        if (dual_timestamp_is_set(&t->last_trigger))
                (void) serialize_usec(f, "last-trigger-realtime", t->last_trigger.realtime);
        // The two halves are saved separately because the monotonic one may be zero, as when the
        // trigger time came from the stamp file of an earlier boot.
        if (t->last_trigger.monotonic > 0)
                (void) serialize_usec(f, "last-trigger-monotonic", t->last_trigger.monotonic);
        return 0;
}

int timer_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        (void) fds;
        Timer *t = TIMER(u);
        // The state is only noted here and applied later by timer_coldplug(), which expects the
        // timer itself still to be dead. Unknown keys and unreadable values are logged or ignored
        // and the result stays 0, so one bad item does not end the loading.
        if (streq(key, "state")) {
                TimerState s = timer_state_from_string(value);
                if (s < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        t->deserialized_state = s;
        } else if (streq(key, "result")) {
                TimerResult f = timer_result_from_string(value);
                if (f < 0)
                        log_unit_debug(u, "Failed to parse result value: %s", value);
                else if (f != TIMER_SUCCESS)
                        t->result = f;
        } else if (streq(key, "last-trigger-realtime"))
                (void) deserialize_usec(value, &t->last_trigger.realtime);
        else if (streq(key, "last-trigger-monotonic"))
                (void) deserialize_usec(value, &t->last_trigger.monotonic);
        else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState timer_active_state(Unit *u) {
        return state_to_active_state(TIMER(u)->state);
}

const char *timer_sub_state_to_string(Unit *u) {
        return timer_state_to_string(TIMER(u)->state);
}

void timer_reset_failed(Unit *u) {
        Timer *t = TIMER(u);
        // Only a failed timer changes state, but the stored result is cleared in any state.
        // Otherwise timer_enter_dead() would report the old failure at the next stop.
        if (t->state == TIMER_FAILED)
                timer_set_state(t, TIMER_DEAD);
        t->result = TIMER_SUCCESS;
}

void timer_trigger_notify(Unit *u, Unit *other) {
        Timer *t = TIMER(u);
        assert(other);
        for (TimerValue *v = t->values; v; v = v->next)
                if (IN_SET(v->base, TIMER_UNIT_ACTIVE, TIMER_UNIT_INACTIVE))
                        v->disposable = false;

        // Waiting and elapsed timers recalculate on every notification, since the unit's
        // timestamps may have become a new base: a unit that went active at 1000 s moves a 5 min
        // TIMER_UNIT_ACTIVE value to 1300 s. A running timer holds still until the unit is
        // inactive or failed, and dead or failed timers ignore the news.
        switch (t->state) {
        case TIMER_WAITING:
        case TIMER_ELAPSED:
                timer_enter_waiting(t, /* time_change= */ false);
                break;
        case TIMER_RUNNING:
                if (inactive_or_failed(unit_active_state(other))) {
                        log_unit_debug(u, "Got notified about unit deactivation.");
                        timer_enter_waiting(t, /* time_change= */ false);
                }
                break;
        default:
                break;
        }
}

void timer_time_change(Unit *u) {
        Timer *t = TIMER(u);
        if (t->state != TIMER_WAITING)
                return;
        usec_t ts = now(CLOCK_REALTIME);
        // After the clock is set back, the last trigger may lie in the future and would hold up
        // calendar values. With a trigger at 12:00 and the clock now at 10:00, an hourly value is
        // next due at 11:00 instead of 13:00.
        if (t->last_trigger.realtime > ts)
                t->last_trigger.realtime = ts;
        if (t->on_clock_change) {
                log_unit_debug(u, "Time change, triggering activation.");
                timer_enter_running(t);
        } else {
                log_unit_debug(u, "Time change, recalculating next elapse.");
                // The flag keeps timer_compute_elapse() from marking past boot, startup and
                // activation values as spent during this round.
                timer_enter_waiting(t, /* time_change= */ true);
        }
}

void timer_timezone_change(Unit *u) {
        Timer *t = TIMER(u);
        if (t->state != TIMER_WAITING)
                return;
        if (t->on_timezone_change) {
                log_unit_debug(u, "Timezone change, triggering activation.");
                timer_enter_running(t);
        } else {
                log_unit_debug(u, "Timezone change, recalculating next elapse.");
                // A new time zone can change which instant a calendar expression means, but the
                // clocks themselves do not jump. The last trigger therefore needs no correction,
                // and time_change stays false.
                timer_enter_waiting(t, /* time_change= */ false);
        }
}

int timer_test_startable(Unit *u) {
        Timer *t = TIMER(u);
        if (int r = unit_test_start_limit(u); r < 0) {
                // The refused start is recorded in the timer itself, which becomes failed with
                // this result unless an earlier failure is already stored.
                timer_enter_dead(t, TIMER_FAILURE_START_LIMIT_HIT);
                return r;
        }
        return 1;
}

// Carries the trigger time along with the started job. The key written by serialize must match the
// one deserialize accepts, or the time is lost when the details are restored.
const ActivationDetailsVTable activation_details_timer_vtable = {
        .object_size = sizeof(ActivationDetailsTimer),
        .serialize =
                [](ActivationDetails *info, FILE *f) {
                        (void) serialize_dual_timestamp(f, "activation-details-timer-last-trigger",
                                                        &details_timer(info)->last_trigger);
                },
        .deserialize =
                [](const char *key, const char *value, ActivationDetails **info) {
                        if (!streq(key, "activation-details-timer-last-trigger"))
                                return -EINVAL;
                        // *info must already point to a details object of the timer type; this
                        // fills in its time and does not allocate one.
                        return deserialize_dual_timestamp(value, &details_timer(*info)->last_trigger);
                },
        .append_env =
                [](ActivationDetails *info, char ***strv) {
                        const DualTimestamp &ts = details_timer(info)->last_trigger;
                        if (!dual_timestamp_is_set(&ts))
                                return 0;
                        if (strv_extendf(strv, "TRIGGER_TIMER_REALTIME_USEC=%" PRIu64, ts.realtime) < 0 ||
                            strv_extendf(strv, "TRIGGER_TIMER_MONOTONIC_USEC=%" PRIu64, ts.monotonic) < 0)
                                return -ENOMEM;
                        // The result counts the variables added, and 0 above means that there was
                        // no trigger time to report.
                        return 2;
                },
        .append_pair =
                [](ActivationDetails *info, char ***strv) {
                        const DualTimestamp &ts = details_timer(info)->last_trigger;
                        if (!dual_timestamp_is_set(&ts))
                                return 0;
                        char rt[DECIMAL_STR_MAX(uint64_t)], mt[DECIMAL_STR_MAX(uint64_t)];
                        snprintf(rt, sizeof(rt), "%" PRIu64, ts.realtime);
                        snprintf(mt, sizeof(mt), "%" PRIu64, ts.monotonic);
                        if (strv_extend_many(strv, "trigger_timer_realtime_usec", rt, "trigger_timer_monotonic_usec",
                                             mt) < 0)
                                return -ENOMEM;
                        // Counts pairs, not strings: four strings were added, a name and a value
                        // for each half of the timestamp.
                        return 2;
                },
};

// Connects the functions above to the generic unit code, which hands them a Unit that they turn
// back into a Timer. The section names are separated by NUL bytes, and the literal's own
// terminator after the last one closes the list.
const UnitVTable timer_vtable = {
        .object_size = sizeof(Timer),
        .private_section = "Timer",
        .sections = "Unit\0"
                    "Timer\0"
                    "Install\0",
        .init = timer_init,
        .done = timer_done,
        .load = timer_load,
        .coldplug = timer_coldplug,
        .dump = timer_dump,
        .start = timer_start,
        .stop = timer_stop,
        .clean = timer_clean,
        .can_clean = timer_can_clean,
        .serialize = timer_serialize,
        .deserialize_item = timer_deserialize_item,
        .active_state = timer_active_state,
        .sub_state_to_string = timer_sub_state_to_string,
        .reset_failed = timer_reset_failed,
        .bus_set_property =
                [](Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error) {
                        return bus_timer_set_property(u, name, message, UnitWriteFlags(flags), error);
                },
        .trigger_notify = timer_trigger_notify,
        .time_change = timer_time_change,
        .timezone_change = timer_timezone_change,
        .test_startable = timer_test_startable,
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};
