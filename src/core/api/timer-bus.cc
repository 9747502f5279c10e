// The Timer interface of timer units and the settings a transient timer takes at creation.
#include "timer-bus.h"

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "calendarspec.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-bus.h"
#include "unit-set-properties.h"

namespace {

// Reports a timer's state to bus clients and fills in a transient timer while it is being created.
// Reads go through the property table, where two getters split the timer's single list of values
// by base: calendar or monotonic. Writes enter at bus_timer_set_property, which picks the field or
// list by name; the array properties and the older single-value names both end in the two add
// functions. When the flags ask for applying, those write a drop-in line and put a new entry at
// the head of the list.
const Timer *timer(void *userdata) {
        return static_cast<const Timer *>(userdata);
}

constexpr auto property_get_result = bus_property_get_enum_name<TimerResult, timer_result_to_string>;

} // namespace

extern "C" {

int property_get_monotonic_timers(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        // The array is opened even when the timer has no monotonic value, so that the reply still
        // has the promised type a(stt) and is just empty.
        if (int r = vx_bus_message_open_container(reply, 'a', "(stt)"); r < 0)
                return r;
        for (const TimerValue *v = timer(userdata)->values; v; v = v->next) {
                // Calendar values have an expression instead of a time span and do not fit this
                // record; property_get_calendar_timers reports them with the opposite test, so an
                // entry appears in exactly one of the two properties.
                if (v->base == TIMER_CALENDAR)
                        continue;
                // The name is built for this call and has to be freed, unlike the one from
                // timer_base_to_string below, which is used without an owner.
                OwnedStr usec_base{timer_base_to_usec_string(v->base)};
                if (!usec_base)
                        return -ENOMEM;
                if (int r = vx_bus_message_append(reply, "(stt)", usec_base.get(), v->value, v->next_elapse); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

int property_get_calendar_timers(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                 void *userdata, vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(sst)"); r < 0)
                return r;
        for (const TimerValue *v = timer(userdata)->values; v; v = v->next) {
                if (v->base != TIMER_CALENDAR)
                        continue;
                // Declared inside the loop so that the text of one entry is freed before the next
                // one is formatted, and also on the error returns.
                OwnedStr expression;
                if (int r = calendar_spec_to_string(v->calendar_spec, expression.put()); r < 0)
                        return r;
                if (int r = vx_bus_message_append(reply, "(sst)", timer_base_to_string(v->base), expression.get(),
                                                  v->next_elapse);
                    r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

int property_get_next_elapse_monotonic(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                       void *userdata, vx_bus_error *) {
        // Computed into a local first, because the append takes a pointer to the value and there
        // is no field of the Timer to point at.
        uint64_t usec = timer_next_elapse_monotonic(timer(userdata));
        return vx_bus_message_append_basic(reply, 't', &usec);
}

} // extern "C"

// For values that live in a field of the Timer. Properties that need the whole object are written
// out in the table with offset 0 instead, so their getters can cast userdata straight to a Timer.
#define TIMER_PROP(name, sig, get, field, flags) vx_bus_vtable_property(name, sig, get, offsetof(Timer, field), flags)

// Settings fixed at load time are marked constant, while elapse times, trigger times and the
// result change as the timer runs and are announced with their new value. The two lists also hold
// the next elapse of their entries, so they change too, but are merely invalidated and must be
// read again.
const vx_bus_vtable bus_timer_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Unit", "s", bus_property_get_triggered_unit, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("TimersMonotonic", "a(stt)", property_get_monotonic_timers, 0,
                               VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_property("TimersCalendar", "a(sst)", property_get_calendar_timers, 0,
                               VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        TIMER_PROP("OnClockChange", "b", bus_property_get_bool, on_clock_change, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("OnTimezoneChange", "b", bus_property_get_bool, on_timezone_change, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("NextElapseUSecRealtime", "t", nullptr, next_elapse_realtime, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("NextElapseUSecMonotonic", "t", property_get_next_elapse_monotonic, 0,
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        TIMER_PROP("LastTriggerUSec", "t", nullptr, last_trigger.realtime, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        TIMER_PROP("LastTriggerUSecMonotonic", "t", nullptr, last_trigger.monotonic,
                   VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        TIMER_PROP("Result", "s", property_get_result, result, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        TIMER_PROP("AccuracyUSec", "t", nullptr, accuracy_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("RandomizedDelayUSec", "t", nullptr, random_usec, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("FixedRandomDelay", "b", bus_property_get_bool, fixed_random_delay, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("Persistent", "b", bus_property_get_bool, persistent, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("WakeSystem", "b", bus_property_get_bool, wake_system, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("RemainAfterElapse", "b", bus_property_get_bool, remain_after_elapse, VX_BUS_VTABLE_PROPERTY_CONST),
        TIMER_PROP("DeferReactivation", "b", bus_property_get_bool, defer_reactivation, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

namespace {

// An unknown name gives a negative base, so the first test refuses it; the second keeps calendar
// values out of the monotonic list property, where they would arrive with a number instead of an
// expression.
bool is_monotonic_base(TimerBase b) {
        return b >= 0 && b != TIMER_CALENDAR;
}

// Takes an array of base and microseconds. Entries add to what the timer has already; an empty
// array is the request to clear. Returns 1 when taken, in checking mode as well.
int set_monotonic_timers(Timer *t, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "(st)"); r < 0)
                return r;
        bool any = false;
        const char *base_name;
        uint64_t usec;
        int r;
        // A positive result means one more entry was read, 0 the end of the array and a negative
        // value an error, which is why r is looked at again after the loop.
        while ((r = vx_bus_message_read(message, "(st)", &base_name, &usec)) > 0) {
                TimerBase b = timer_base_from_string(base_name);
                if (!is_monotonic_base(b))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid timer base: %s", base_name);
                // Running out of memory is the sole error the add function returns, so any failure
                // can be passed on as that one.
                if (timer_add_one_monotonic_spec(t, name, b, flags, usec) < 0)
                        return -ENOMEM;
                any = true;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;

        // No entry at all means reset. The list in memory and the drop-in must agree, so the
        // values are freed and an empty assignment is written as well. When merely checking,
        // neither may happen.
        if (!any && unit_write_flags_is_applying(flags)) {
                timer_free_values(t);
                bus_setter_write_settingf(&t->meta, flags, name, "OnActiveSec=");
        }
        return 1;
}

// The counterpart of set_monotonic_timers for pairs of base and expression, with the same rules
// for adding, ending and clearing.
int set_calendar_timers(Timer *t, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                        vx_bus_error *error) {
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool any = false;
        const char *base_name, *expression;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &base_name, &expression)) > 0) {
                // The base is redundant here, as the property takes calendar values alone, but a
                // client that names another one is refused rather than having its entry
                // reinterpreted.
                if (timer_base_from_string(base_name) != TIMER_CALENDAR)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid timer base: %s", base_name);
                // Unlike the monotonic case the error is passed on as it is, because a bad
                // expression has already been described in error.
                if (r = timer_add_one_calendar_spec(t, name, flags, expression, error); r < 0)
                        return r;
                any = true;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;

        // Clearing frees the same list that the monotonic values hang in; the call gives
        // timer_free_values the timer and no base to select by.
        if (!any && unit_write_flags_is_applying(flags)) {
                timer_free_values(t);
                bus_setter_write_settingf(&t->meta, flags, name, "OnCalendar=");
        }
        return 1;
}

} // namespace

int timer_add_one_monotonic_spec(Timer *t, const char *name, TimerBase base, UnitWriteFlags flags, usec_t usec) {
        assert(t);
        assert(name);
        // Any number of microseconds is accepted, so a call that merely checks has nothing left to
        // do.
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // The entry exists before its line does, so running out of memory leaves no line the unit lacks.
        auto *v = static_cast<TimerValue *>(calloc(1, sizeof(TimerValue)));
        if (!v)
                return -ENOMEM;

        // To the microsecond, so that the value reads back as stored.
        char ts[FORMAT_TIMESPAN_MAX];
        // The key of the line comes from the base, while name just labels the drop-in. An entry
        // with base OnBootSec sent through TimersMonotonic is thus written as OnBootSec=, not as
        // TimersMonotonic=.
        bus_setter_write_settingf(&t->meta, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s",
                                  timer_base_to_string(base), format_timespan(ts, sizeof(ts), usec, 1));

        *v = TimerValue{.base = base, .value = usec, .next = t->values};
        // New entries go to the head, so the getters list the latest first: adding 5000000 and
        // then 10000000 µs reports 10000000 before 5000000.
        t->values = v;
        return 1;
}

int timer_add_one_calendar_spec(Timer *t, const char *name, UnitWriteFlags flags, const char *str,
                                vx_bus_error *error) {
        assert(t);
        assert(name);
        assert(str);

        // Owns the parsed expression until it is released into the entry, so that each return
        // before that point frees it.
        OwnedCalendarSpec spec;
        // A malformed expression is the client's mistake and gets a bus error of its own; other
        // failures, such as lack of memory, keep their errno.
        if (int r = calendar_spec_from_string(str, spec.put()); r == -EINVAL)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid calendar spec");
        else if (r < 0)
                return r;
        // The expression is written as received, so it must not be able to end its line.
        if (int r = bus_setter_check_text(name, str, flags, error); r < 0)
                return r;
        // Placed after parsing and the text check, so that a checking call still refuses a bad
        // expression but leaves timer and drop-in untouched.
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // Allocated before the line is written, as in the monotonic function, so that a failure
        // here leaves no line without its entry.
        auto *v = static_cast<TimerValue *>(calloc(1, sizeof(TimerValue)));
        if (!v)
                return -ENOMEM;
        bus_setter_write_settingf(&t->meta, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s",
                                  timer_base_to_string(TIMER_CALENDAR), str);
        *v = TimerValue{.base = TIMER_CALENDAR, .calendar_spec = spec.release(), .next = t->values};
        // The entry now owns the calendar spec, and the list owns the entry.
        t->values = v;
        return 1;
}

int bus_timer_set_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        Timer *t = TIMER(u);
        assert(name);
        assert(message);

        // Returning before anything is read leaves the message at its value, so that a caller can
        // still offer the property elsewhere.
        if (!unit_is_being_created(u))
                return 0;
        // Set once here, so that each setter reached below, including the two add functions, gets
        // it.
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        if (streq(name, "AccuracyUSec"))
                return bus_set_transient_usec_internal(u, name, &t->accuracy_usec, false, message, flags, error);
        // The notices of obsolete names: once, as the setting is applied, not again when it is checked.
        const bool applying = unit_write_flags_is_applying(flags);
        // The obsolete name is translated at once: it fills the same field and is written under
        // the new name, so the drop-in does not depend on which name the client used.
        if (streq(name, "AccuracySec")) {
                if (applying)
                        log_notice("Client is using obsolete AccuracySec= transient property, please use "
                                   "AccuracyUSec= instead.");
                return bus_set_transient_usec_internal(u, "AccuracyUSec", &t->accuracy_usec, false, message, flags,
                                                       error);
        }
        if (streq(name, "RandomizedDelayUSec"))
                return bus_set_transient_usec_internal(u, name, &t->random_usec, false, message, flags, error);

        // Maps a name to the flag it sets, so that the boolean settings share one call below. A
        // null pointer means that the name is none of these and the search goes on; a new boolean
        // setting needs a line here and one in the table.
        bool *b = streq(name, "FixedRandomDelay")    ? &t->fixed_random_delay
                  : streq(name, "WakeSystem")        ? &t->wake_system
                  : streq(name, "Persistent")        ? &t->persistent
                  : streq(name, "RemainAfterElapse") ? &t->remain_after_elapse
                  : streq(name, "OnTimezoneChange")  ? &t->on_timezone_change
                  : streq(name, "OnClockChange")     ? &t->on_clock_change
                  : streq(name, "DeferReactivation") ? &t->defer_reactivation
                                                     : nullptr;
        if (b)
                return bus_set_transient_bool(u, name, b, message, flags, error);

        if (streq(name, "TimersMonotonic"))
                return set_monotonic_timers(t, name, message, flags, error);
        if (streq(name, "TimersCalendar"))
                return set_calendar_timers(t, name, message, flags, error);

        // These names are themselves base names, so the name alone selects the base and the
        // message holds one number. It is taken as microseconds although the names end in Sec:
        // OnBootSec with 30000000 adds a value of 30 seconds.
        if (strv_contains(STRV_MAKE("OnActiveSec", "OnBootSec", "OnStartupSec", "OnUnitActiveSec", "OnUnitInactiveSec"),
                          name)) {
                if (applying)
                        log_notice("Client is using obsolete %s= transient property, please use TimersMonotonic= "
                                   "instead.",
                                   name);
                TimerBase base = timer_base_from_string(name);
                if (base < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown timer base %s", name);
                uint64_t usec;
                if (int r = vx_bus_message_read(message, "t", &usec); r < 0)
                        return r;
                return timer_add_one_monotonic_spec(t, name, base, flags, usec);
        }
        // The single-value form of TimersCalendar: the message holds just the expression, as the
        // name implies the base.
        if (streq(name, "OnCalendar")) {
                if (applying)
                        log_notice("Client is using obsolete %s= transient property, please use TimersCalendar= "
                                   "instead.",
                                   name);
                const char *str;
                if (int r = vx_bus_message_read(message, "s", &str); r < 0)
                        return r;
                return timer_add_one_calendar_spec(t, name, flags, str, error);
        }
        return 0;
}
