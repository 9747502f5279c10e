// The parsers of the [Timer] section that the generic value parsers do not cover: the time conditions
// and the unit to trigger (which [Path] shares).
#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "calendarspec.h"
#include "load-fragment.h"
#include "log.h"
#include "string-util.h"
#include "time-format.h"
#include "timer.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-printf.h"
#include "unit.h"

// Adds one time condition to a timer for each assignment. The specifiers are expanded first, then
// the text is read as a calendar expression or as a time span, depending on the base in ltype, and
// a new TimerValue is linked into the timer's list. An empty value clears that whole list,
// whichever base its entries have.
DECLARE_CONFIG_PARSER(config_parse_timer) {
        (void) section, (void) section_line, (void) lvalue;
        assert(filename && rvalue && data && userdata);
        Timer *t = static_cast<Timer *>(data);
        auto base = static_cast<TimerBase>(ltype);

        if (isempty(rvalue)) {
                timer_free_values(t);
                return 0;
        }

        OwnedStr k;
        int r = expand_or_warn(static_cast<Unit *>(userdata), unit, filename, line, rvalue, AS_TEXT, true, k.put());
        if (r <= 0)
                return r;

        // Stays empty for a time span, as usec stays 0 for a calendar expression; the entry below
        // takes both.
        OwnedCalendarSpec spec;
        usec_t usec = 0;
        if (base == TIMER_CALENDAR) {
                r = calendar_spec_from_string(k.get(), spec.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to parse calendar specification, ignoring: %s", k.get());
                        return 0;
                }
        } else if (r = parse_sec(k.get(), &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse timer value, ignoring: %s", k.get());
                return 0;
        }

        // The new entry goes to the head of the list: after lines A and B the list reads B, A.
        auto *v = static_cast<TimerValue *>(calloc(1, sizeof(TimerValue)));
        if (!v)
                return log_oom();
        *v = TimerValue{.base = base, .value = usec, .calendar_spec = spec.release(), .next = t->values};
        t->values = v;
        return 0;
}
