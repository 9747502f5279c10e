// The manager's state as bus clients and the resource settings see it, and the set of failed units it
// rests on.
#include <errno.h>

#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "set.h"

namespace {

bool manager_is_finished(const Manager *m) {
        const DualTimestamp &t = m->timestamps[MANAGER_TIMESTAMP_FINISH];
        return timestamp_is_set(t.realtime) || timestamp_is_set(t.monotonic);
}

bool special_active_or_pending(Manager *m, const char *name) {
        Unit *u = manager_get_unit(m, name);
        return u && unit_active_or_pending(u);
}

} // namespace

ManagerState manager_state(Manager *m) {
        assert(m);
        if (special_active_or_pending(m, "shutdown.target"))
                return MANAGER_STOPPING;
        if (!manager_is_finished(m)) {
                Unit *basic = manager_get_unit(m, "basic.target");
                if (basic && IN_SET(unit_active_state(basic), UNIT_ACTIVE, UNIT_RELOADING, UNIT_REFRESHING))
                        return MANAGER_STARTING;
                return MANAGER_INITIALIZING;
        }
        if (MANAGER_IS_SYSTEM(m) &&
            (special_active_or_pending(m, "rescue.target") || special_active_or_pending(m, "emergency.target")))
                return MANAGER_MAINTENANCE;
        if (!set_isempty(m->failed_units) || !set_isempty(m->transactions_with_ordering_cycle))
                return MANAGER_DEGRADED;
        return MANAGER_RUNNING;
}

int manager_update_failed_units(Manager *m, Unit *u, bool failed) {
        assert(m);
        assert(u);
        assert(u->manager == m);
        unsigned size = set_size(m->failed_units);
        if (failed) {
                if (set_ensure_put(&m->failed_units, nullptr, u) < 0)
                        return log_oom();
        } else
                (void) set_remove(m->failed_units, u);
        if (set_size(m->failed_units) != size)
                bus_manager_send_change_signal(m);
        return 0;
}
