// The unit freezer: which units may be frozen, which requests are refused, the state a request moves a
// unit to with its slice's state taken into account, and how the kernel's confirmation settles it.
#include <errno.h>

#include "cgroup-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "special.h"
#include "unit-name.h"
#include "unit.h"

bool unit_can_freeze(Unit *u) {
        assert(u);
        if (unit_has_name(u, SPECIAL_ROOT_SLICE) || unit_has_name(u, SPECIAL_INIT_SCOPE))
                return false;
        if (UNIT_VTABLE(u)->can_freeze)
                return UNIT_VTABLE(u)->can_freeze(u);
        return UNIT_VTABLE(u)->freezer_action;
}

int unit_freezer_action(Unit *u, FreezerAction action) {
        assert(u);
        assert(IN_SET(action, FREEZER_FREEZE, FREEZER_THAW));

        if (!cg_freezer_supported() || !unit_can_freeze(u))
                return -EOPNOTSUPP;
        if (u->job)
                return -EBUSY;
        if (u->load_state != UNIT_LOADED || unit_active_state(u) != UNIT_ACTIVE)
                return -EHOSTDOWN;

        FreezerState s = u->freezer_state;
        if (action == FREEZER_FREEZE && IN_SET(s, FREEZER_FREEZING, FREEZER_FREEZING_BY_PARENT))
                return -EALREADY;
        if (action == FREEZER_THAW && s == FREEZER_THAWING)
                return -EALREADY;
        if (action == FREEZER_THAW && IN_SET(s, FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN_BY_PARENT))
                return -EDEADLK;

        int r = UNIT_VTABLE(u)->freezer_action(u, action);
        if (r <= 0)
                return r;
        assert(IN_SET(u->freezer_state, FREEZER_FREEZING, FREEZER_FREEZING_BY_PARENT, FREEZER_THAWING));
        return 1;
}

void unit_next_freezer_state(Unit *u, FreezerAction action, FreezerState *ret_next, FreezerState *ret_objective) {
        assert(u);
        assert_se(action >= 0 && action < _FREEZER_ACTION_MAX);
        assert(ret_next);
        assert(ret_objective);

        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        FreezerState parent = slice ? slice->freezer_state : FREEZER_RUNNING;
        bool parent_running = IN_SET(parent, FREEZER_RUNNING, FREEZER_THAWING);
        FreezerState current = u->freezer_state, next = current;
        switch (action) {
        case FREEZER_FREEZE:
                next = IN_SET(current, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT) ? FREEZER_FROZEN : FREEZER_FREEZING;
                break;
        case FREEZER_THAW:
                // Inside a frozen slice a thaw only hands the unit's own freeze over to the slice.
                if (current == FREEZER_FREEZING)
                        next = parent_running ? FREEZER_THAWING : FREEZER_FREEZING_BY_PARENT;
                else if (current == FREEZER_FROZEN)
                        next = parent_running ? FREEZER_THAWING : FREEZER_FROZEN_BY_PARENT;
                break;
        case FREEZER_PARENT_FREEZE:
                if (IN_SET(current, FREEZER_RUNNING, FREEZER_THAWING))
                        next = FREEZER_FREEZING_BY_PARENT;
                break;
        case FREEZER_PARENT_THAW:
                if (IN_SET(current, FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN_BY_PARENT, FREEZER_THAWING))
                        next = FREEZER_THAWING;
                break;
        default:
                assert_not_reached();
        }

        FreezerState objective = freezer_state_finish(next);
        if (objective == FREEZER_FROZEN_BY_PARENT)
                objective = FREEZER_FROZEN;
        assert(IN_SET(objective, FREEZER_RUNNING, FREEZER_FROZEN));
        *ret_next = next;
        *ret_objective = objective;
}

void unit_set_freezer_state(Unit *u, FreezerState state) {
        assert(u);
        assert_se(state >= 0 && state < _FREEZER_STATE_MAX);
        if (u->freezer_state == state)
                return;
        log_unit_debug(u, "Freezer state changed %s -> %s", freezer_state_to_string(u->freezer_state),
                       freezer_state_to_string(state));
        u->freezer_state = state;
        unit_add_to_dbus_queue(u);
}

void unit_freezer_complete(Unit *u, FreezerState kernel_state) {
        assert(u);
        assert(IN_SET(kernel_state, FREEZER_RUNNING, FREEZER_FROZEN));

        // A report that contradicts the transition wins: the kernel knows where the cgroup is.
        bool expected = IN_SET(u->freezer_state, FREEZER_RUNNING, FREEZER_THAWING) == (kernel_state == FREEZER_RUNNING);
        unit_set_freezer_state(u, expected ? freezer_state_finish(u->freezer_state) : kernel_state);
        log_unit_info(u, "Unit now %s.",
                      u->freezer_state == FREEZER_RUNNING ? "thawed" : freezer_state_to_string(u->freezer_state));
        bus_unit_send_pending_freezer_message(u, !expected);
}
