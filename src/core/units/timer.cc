// Timer units: calendar and monotonic timers that start other units.
#include "timer.h"

const UnitVTable timer_vtable = {
        .object_size = sizeof(Timer),
        .private_section = "Timer",
        .sections = "Unit\0"
                    "Timer\0"
                    "Install\0",
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};
