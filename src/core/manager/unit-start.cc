// The requests jobs and bus clients make of a unit: start, stop, reload, clean and live mount, the tests
// of what a unit can do, and the pending-job and failure helpers. The order of the checks and their
// codes are what the job engine maps to job results.
#include <errno.h>

#include "activation-details.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "condition.h"
#include "emergency-action.h"
#include "job.h"
#include "log.h"
#include "manager.h"
#include "strv.h"
#include "unit-name.h"
#include "unit-dependency.h"
#include "unit-queue.h"
#include "unit.h"
#include "vexmora/vx-bus-error.h"

namespace {

const UnitVTable *vtable_of(const Unit *u) {
        return u->type >= 0 && u->type < _UNIT_TYPE_MAX ? unit_vtable[u->type] : nullptr;
}

int unit_condition_log(void *userdata, int level, int error, const char *file, int line, const char *func,
                       const char *format, ...) _printf_(7, 8);
int unit_condition_log(void *userdata, int level, int error, const char *file, int line, const char *func,
                       const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = log_unit_internalv(static_cast<const Unit *>(userdata), level, error, file, line, func, format, ap);
        va_end(ap);
        return r;
}

// Evaluates a condition or assert list, storing when; an environment that cannot be had lets it pass.
bool unit_test_list(Unit *u, Condition *list, const char *(*to_string)(ConditionType), DualTimestamp *when) {
        dual_timestamp_now(when);
        // An empty list is met whatever the environment holds: most units have no conditions, and building
        // the environment (a merge and a sort of every assignment) would be all of their test.
        if (!list)
                return true;
        OwnedStrv env;
        if (int r = manager_get_effective_environment(u->manager, env.put()); r < 0) {
                log_unit_error_errno(u, r, "Failed to determine effective environment: %m");
                return true;
        }
        return condition_test_list(list, env.get(), to_string, unit_condition_log, u) > 0;
}

bool unit_test_condition(Unit *u) {
        u->condition_result = unit_test_list(u, u->conditions, condition_type_to_string, &u->condition_timestamp);
        unit_add_to_dbus_queue(u);
        return u->condition_result;
}

bool unit_test_assert(Unit *u) {
        u->assert_result = unit_test_list(u, u->asserts, assert_type_to_string, &u->assert_timestamp);
        unit_add_to_dbus_queue(u);
        return u->assert_result;
}

// The first unit bound to u and ordered before it that is not up.
Unit *unit_bound_to_inactive_predecessor(Unit *u) {
        Unit *found = nullptr;
        unit_foreach_dependency_plain(u, UNIT_ATOM_BOUND_TO, [&](Unit *other) {
                if (!unit_has_dependency(u, UNIT_ATOM_AFTER, other) || active_or_reloading(unit_active_state(other)))
                        return true;
                found = other;
                return false;
        });
        return found;
}

} // namespace

int unit_start(Unit *u, ActivationDetails *details) {
        assert(u);
        for (;;) {
                const UnitVTable *vt = vtable_of(u);
                if (vt && vt->subsystem_ratelimited) {
                        int r = vt->subsystem_ratelimited(u->manager);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                return -EAGAIN;
                }

                UnitActiveState state = unit_active_state(u);
                if (active_or_reloading(state))
                        return -EALREADY;
                if (IN_SET(state, UNIT_DEACTIVATING, UNIT_MAINTENANCE))
                        return -EAGAIN;
                if (u->load_state != UNIT_LOADED)
                        return -EINVAL;
                assert(vt);

                // A once-only unit may be hurried while it is still starting, but never run twice.
                if (vt->once_only && dual_timestamp_is_set(&u->inactive_enter_timestamp))
                        return -ESTALE;

                // A unit still activating was checked when it began: the type takes the request as a nudge.
                if (state != UNIT_ACTIVATING) {
                        if (!unit_test_condition(u)) {
                                log_unit_debug(u, "Starting requested but condition not met. Not starting unit.");
                                return -ECOMM;
                        }
                        if (!unit_test_assert(u)) {
                                log_unit_notice(u, "Starting requested but asserts failed.");
                                return -EPROTO;
                        }
                }

                if (!unit_type_supported(u->type))
                        return -EOPNOTSUPP;

                if (Unit *other = unit_bound_to_inactive_predecessor(u)) {
                        log_unit_notice(u, "Bound to unit %s, but unit isn't active.", other->id);
                        return -ENOLINK;
                }

                Unit *following = unit_following(u);
                if (following && following != u) {
                        log_unit_debug(u, "Redirecting start request from %s to %s.", u->id, following->id);
                        u = following;
                        continue;
                }

                if (u->freezer_state != FREEZER_RUNNING)
                        return -EDEADLK;
                if (vt->test_startable)
                        if (int r = vt->test_startable(u); r <= 0)
                                return r;
                if (!vt->start)
                        return -EBADR;

                unit_add_to_dbus_queue(u);
                // What triggered the unit first is what it reports.
                if (!u->activation_details && details)
                        u->activation_details = activation_details_ref(details);
                return vt->start(u);
        }
}

int unit_stop(Unit *u) {
        assert(u);
        for (;;) {
                if (inactive_or_failed(unit_active_state(u)))
                        return -EALREADY;
                Unit *following = unit_following(u);
                if (following && following != u) {
                        log_unit_debug(u, "Redirecting stop request from %s to %s.", u->id, following->id);
                        u = following;
                        continue;
                }
                if (u->freezer_state != FREEZER_RUNNING)
                        return -EDEADLK;
                const UnitVTable *vt = vtable_of(u);
                if (!vt || !vt->stop)
                        return -EBADR;
                unit_add_to_dbus_queue(u);
                return vt->stop(u);
        }
}

int unit_reload(Unit *u) {
        assert(u);
        for (;;) {
                if (u->load_state != UNIT_LOADED)
                        return -EINVAL;
                if (!unit_can_reload(u))
                        return -EBADR;
                UnitActiveState state = unit_active_state(u);
                if (IN_SET(state, UNIT_RELOADING, UNIT_REFRESHING))
                        return -EAGAIN;
                if (state != UNIT_ACTIVE) {
                        log_unit_warning(u, "Unit cannot be reloaded because it is inactive.");
                        return -ENOEXEC;
                }
                Unit *following = unit_following(u);
                if (following && following != u) {
                        log_unit_debug(u, "Redirecting reload request from %s to %s.", u->id, following->id);
                        u = following;
                        continue;
                }
                if (u->freezer_state != FREEZER_RUNNING)
                        return -EDEADLK;
                unit_add_to_dbus_queue(u);
                const UnitVTable *vt = vtable_of(u);
                if (vt->reload)
                        return vt->reload(u);
                // A unit that only passes reloads on has nothing of its own to do: its reload is done at once.
                unit_notify(u, state, state, UNIT_NOTIFY_RELOAD_SUCCESS);
                return 0;
        }
}

int unit_test_start_limit(Unit *u) {
        assert(u);
        if (ratelimit_below(&u->start_ratelimit)) {
                u->start_limit_hit = false;
                return 0;
        }
        log_unit_warning(u, "Start request repeated too quickly.");
        u->start_limit_hit = true;
        // The reason is built on the stack: running out of memory must not skip the action.
        char reason[STRLEN("unit  failed") + UNIT_NAME_MAX + 1];
        (void) snprintf(reason, sizeof reason, "unit %s failed", u->id);
        emergency_action(u->manager, u->start_limit_action, EMERGENCY_ACTION_IS_WATCHDOG | EMERGENCY_ACTION_WARN,
                         u->reboot_arg, -1, reason);
        return -ECANCELED;
}

int unit_test_trigger_loaded(Unit *u) {
        assert(u);
        Unit *trigger = unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr);
        if (!trigger)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOENT), "Refusing to start, no unit to trigger.");
        if (trigger->load_state != UNIT_LOADED)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOENT),
                                            "Refusing to start, unit %s to trigger not loaded.", trigger->id);
        return 0;
}

bool unit_can_start(Unit *u) {
        assert(u);
        if (u->load_state != UNIT_LOADED || !unit_type_supported(u->type))
                return false;
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (vt->once_only && dual_timestamp_is_set(&u->inactive_exit_timestamp))
                return false;
        return vt->start;
}

bool unit_can_isolate(Unit *u) {
        assert(u);
        return unit_can_start(u) && u->allow_isolate;
}

bool unit_can_stop(Unit *u) {
        assert(u);
        return unit_type_supported(u->type) && !u->perpetual && UNIT_VTABLE(u)->stop;
}

bool unit_can_reload(Unit *u) {
        assert(u);
        const UnitVTable *vt = vtable_of(u);
        if (!vt)
                return false;
        if (vt->can_reload)
                return vt->can_reload(u);
        if (unit_has_dependency(u, UNIT_ATOM_PROPAGATES_RELOAD_TO, nullptr))
                return true;
        return vt->reload;
}

bool unit_can_start_refuse_manual(Unit *u) {
        return unit_can_start(u) && !u->refuse_manual_start;
}

bool unit_can_stop_refuse_manual(Unit *u) {
        return unit_can_stop(u) && !u->refuse_manual_stop;
}

bool unit_can_isolate_refuse_manual(Unit *u) {
        return unit_can_isolate(u) && !u->refuse_manual_start;
}

bool unit_job_is_applicable(Unit *u, int j) {
        assert(u);
        assert_message_se(j >= 0 && j < _JOB_TYPE_MAX, "j >= 0 && j < _JOB_TYPE_MAX");
        switch (static_cast<JobType>(j)) {
        case JOB_VERIFY_ACTIVE:
        case JOB_START:
        case JOB_NOP:
                return true;
        case JOB_STOP:
                return !u->perpetual;
        case JOB_RESTART:
        case JOB_TRY_RESTART:
                return unit_can_stop(u) && unit_can_start(u);
        case JOB_RELOAD:
        case JOB_TRY_RELOAD:
                return unit_can_reload(u);
        case JOB_RELOAD_OR_START:
                return unit_can_reload(u) && unit_can_start(u);
        default:
                assert_not_reached();
        }
}

int unit_clean(Unit *u, ExecCleanMask mask) {
        assert(u);
        const UnitVTable *vt = vtable_of(u);
        if (!vt || !vt->clean)
                return -EOPNOTSUPP;
        if (mask == 0)
                return -EUNATCH;
        if (u->load_state != UNIT_LOADED || u->job || u->nop_job || unit_active_state(u) != UNIT_INACTIVE)
                return -EBUSY;
        return vt->clean(u, mask);
}

int unit_can_clean(Unit *u, ExecCleanMask *ret) {
        assert(u);
        assert(ret);
        const UnitVTable *vt = vtable_of(u);
        if (!vt || !vt->clean || u->load_state != UNIT_LOADED) {
                *ret = EXEC_CLEAN_NONE;
                return 0;
        }
        // A type that cleans says what.
        assert(vt->can_clean);
        return vt->can_clean(u, ret);
}

int unit_can_live_mount(Unit *u, vx_bus_error *error) {
        assert(u);
        const UnitVTable *vt = vtable_of(u);
        if (!vt || !vt->live_mount)
                return vx_bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED,
                                         "Live mounting not supported by unit type '%s'", unit_type_to_string(u->type));
        if (u->load_state != UNIT_LOADED)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unit '%s' not loaded, cannot live mount",
                                         u->id);
        return vt->can_live_mount ? vt->can_live_mount(u, error) : 0;
}

int unit_live_mount(Unit *u, const char *src, const char *dst, vx_bus_message *message, MountInNamespaceFlags flags,
                    const MountOptions *options, vx_bus_error *error) {
        assert(u);
        const UnitVTable *vt = UNIT_VTABLE(u);
        assert(vt->live_mount);

        UnitActiveState state = unit_active_state(u);
        if (!active_or_reloading(state)) {
                log_unit_debug(u, "Unit not active, cannot perform live mount.");
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_INACTIVE,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: unit not "
                                         "active",
                                         src, dst, u->id);
        }
        if (state == UNIT_REFRESHING) {
                log_unit_debug(u, "Unit already live mounting, refusing further requests.");
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_BUSY,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: another live "
                                         "mount in progress",
                                         src, dst, u->id);
        }
        if (u->job) {
                log_unit_debug(u, "Unit already has a job in progress, cannot live mount");
                return vx_bus_error_setf(error, BUS_ERROR_UNIT_BUSY,
                                         "Live mounting '%s' on '%s' for unit '%s' cannot be scheduled: another "
                                         "operation in progress",
                                         src, dst, u->id);
        }
        return vt->live_mount(u, src, dst, message, flags, options, error);
}

Unit *unit_following(Unit *u) {
        assert(u);
        const UnitVTable *vt = vtable_of(u);
        return vt && vt->following ? vt->following(u) : nullptr;
}

int unit_following_set(Unit *u, Set **ret) {
        assert(u);
        assert(ret);
        const UnitVTable *vt = vtable_of(u);
        if (vt && vt->following_set)
                return vt->following_set(u, ret);
        *ret = nullptr;
        return 0;
}

bool unit_will_restart_default(Unit *u) {
        assert(u);
        return u->job && u->job->type == JOB_START;
}

bool unit_stop_pending(Unit *u) {
        assert(u);
        return u->job && u->job->type == JOB_STOP;
}

bool unit_inactive_or_pending(Unit *u) {
        assert(u);
        if (IN_SET(unit_active_state(u), UNIT_INACTIVE, UNIT_FAILED, UNIT_DEACTIVATING))
                return true;
        return unit_stop_pending(u);
}

bool unit_active_or_pending(Unit *u) {
        assert(u);
        if (IN_SET(unit_active_state(u), UNIT_ACTIVE, UNIT_RELOADING, UNIT_ACTIVATING, UNIT_REFRESHING))
                return true;
        return u->job && IN_SET(u->job->type, JOB_START, JOB_RESTART, JOB_RELOAD_OR_START);
}

void unit_reset_failed(Unit *u) {
        assert(u);
        const UnitVTable *vt = vtable_of(u);
        if (vt && vt->reset_failed)
                vt->reset_failed(u);
        u->start_ratelimit.num = 0;
        u->start_ratelimit.begin = 0;
        u->start_limit_hit = false;
        u->debug_invocation = false;
}

Condition *unit_find_failed_condition(Unit *u) {
        assert(u);
        if (u->condition_result)
                return nullptr;
        // A failed plain clause decides alone; failed trigger clauses only when none of the group held.
        Condition *trigger = nullptr;
        bool any_trigger_held = false;
        for (Condition *c = u->conditions; c; c = c->next) {
                if (!c->trigger) {
                        if (c->result != CONDITION_SUCCEEDED)
                                return c;
                } else if (c->result == CONDITION_SUCCEEDED)
                        any_trigger_held = true;
                else if (!trigger)
                        trigger = c;
        }
        return any_trigger_held ? nullptr : trigger;
}
