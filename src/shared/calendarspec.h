// Calendar events: recurring wall-clock times, their text form and their next elapse.
#pragma once

#include <stdbool.h>

#include "time-util.h"

// One element of a field's chain: start, start + repeat, ... up to stop (without end when stop is -1
// and repeat > 0); with repeat 0 only start. Seconds are in microseconds.
typedef struct CalendarComponent {
        int start;
        int stop;
        int repeat;
        struct CalendarComponent *next;
} CalendarComponent;

typedef struct CalendarSpec {
        int weekdays_bits; // bit 0 Monday ... bit 6 Sunday; -1 any day
        bool end_of_month : 1;
        bool utc : 1;
        signed int dst : 2; // -1 unknown, else the index of the zone abbreviation given
        char *timezone;

        // NULL means any value.
        CalendarComponent *year;
        CalendarComponent *month;
        CalendarComponent *day;
        CalendarComponent *hour;
        CalendarComponent *minute;
        CalendarComponent *microsecond;
} CalendarSpec;

#ifdef __cplusplus
extern "C" {
#endif

// Returns NULL.
CalendarSpec *calendar_spec_free(CalendarSpec *c);
bool calendar_spec_valid(const CalendarSpec *c);
// Returns 0, or -ENOMEM.
int calendar_spec_to_string(const CalendarSpec *c, char **ret);
// Returns 0 (with a NULL ret the text is only checked), -EINVAL for bad syntax or an out-of-range
// value, -ERANGE for a number too large, -ENOBUFS for too many components in a field, or -ENOMEM.
int calendar_spec_from_string(const char *p, CalendarSpec **ret);

// The earliest time strictly after `after` the calendar event matches; ret may be NULL. Returns 0; -ENOENT
// when nothing matches before the year 2200; -EINVAL when `after` is beyond the year 9999;
// -EDEADLK when the search does not settle; or the error of a conversion, of the fork or mapping
// that evaluates an event with a time zone.
int calendar_spec_next_usec(const CalendarSpec *spec, usec_t after, usec_t *ret);
// The same, in this process and in its own time zone, ignoring the event's zone name.
int calendar_spec_next_usec_impl(const CalendarSpec *spec, usec_t after, usec_t *ret);

#ifdef __cplusplus
}

#include "owned.h"
using OwnedCalendarSpec = Owned<CalendarSpec, calendar_spec_free>;
#endif
