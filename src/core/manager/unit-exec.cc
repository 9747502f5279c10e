// What the unit types need of the generic unit to run their processes.
#include "exec-context.h"
#include "unit.h"

bool unit_needs_console(Unit *u) {
        assert(u);
        if (IN_SET(unit_active_state(u), UNIT_INACTIVE, UNIT_FAILED))
                return false;
        if (UNIT_VTABLE(u)->needs_console)
                return UNIT_VTABLE(u)->needs_console(u);
        // A type that says nothing holds the console while its settings may write to it.
        const ExecContext *c = unit_get_exec_context(u);
        return c && exec_context_may_touch_console(c);
}
