// What a unit's change of state sets off: its timestamps, its job, the units that follow it, the
// notifications about it, its emergency actions and the re-checks of the units around it.
#include <errno.h>
#include <stdio.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup.h"
#include "emergency-action.h"
#include "job.h"
#include "log.h"
#include "manager-varlink.h"
#include "manager.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit.h"

namespace {

// Deactivating counts as down, so a unit that is already stopping gets no further stop job.
bool inactive_or_deactivating(UnitActiveState s) {
        return IN_SET(s, UNIT_INACTIVE, UNIT_FAILED, UNIT_DEACTIVATING);
}

// Activating counts as up, so a unit that is already starting gets no second start job.
// UNIT_MAINTENANCE is in neither this group nor the one above.
bool active_or_activating(UnitActiveState s) {
        return IN_SET(s, UNIT_ACTIVE, UNIT_RELOADING, UNIT_ACTIVATING, UNIT_REFRESHING);
}

// The job may be gone afterwards.
void finish(Job *j, JobResult result) {
        (void) job_finish_and_invalidate(j, result, /* recursive= */ true, /* already= */ false);
}

// A failed or finished run ends the job that waited for it: done unless it failed.
void finish_for_inactive(Job *j, UnitActiveState ns) {
        // An inactive unit means success even for a start job: it ran and came to a clean end
        // while the job was open.
        finish(j, ns == UNIT_FAILED ? JOB_FAILED : JOB_DONE);
}

// Errors are dropped on purpose: the state change has already happened, and a follow-up job that
// cannot be queued must not hold up the others.
void add_job(Unit *u, JobType type, Unit *other, JobMode mode) {
        (void) manager_add_job_full(u->manager, type, other, mode, TransactionAddFlags(0), nullptr, nullptr, nullptr);
}

// The jobs queued here may load units and change u's dependencies: the walks start over when they do.
void retroactively_start_dependencies(Unit *u) {
        assert(active_or_activating(unit_active_state(u)));
        struct Pass {
                UnitDependencyAtom atom;
                JobMode mode;
        };
        // Two passes, as the dependency decides what happens on a conflict with a queued job: in
        // the first the new start job replaces it, in the second the new job gives way.
        for (Pass p : {Pass{UNIT_ATOM_RETRO_START_REPLACE, JOB_REPLACE}, Pass{UNIT_ATOM_RETRO_START_FAIL, JOB_FAIL}})
                (void) unit_foreach_dependency_restarting(u, p.atom, [&](Unit *other) {
                        // A unit that u is ordered after would have had to come up first. As u is
                        // already up or on its way, it is not pulled in late.
                        if (!unit_has_dependency(u, UNIT_ATOM_AFTER, other) &&
                            !active_or_activating(unit_active_state(other)))
                                add_job(u, JOB_START, other, p.mode);
                        return true;
                });
        (void) unit_foreach_dependency_restarting(u, UNIT_ATOM_RETRO_STOP_ON_START, [&](Unit *other) {
                if (!inactive_or_deactivating(unit_active_state(other)))
                        add_job(u, JOB_STOP, other, JOB_REPLACE);
                return true;
        });
}

// Meant for a unit that went down without its job asking for it: the units tied to it get stop
// jobs of their own, except those already down or stopping.
void retroactively_stop_dependencies(Unit *u) {
        assert(inactive_or_deactivating(unit_active_state(u)));
        (void) unit_foreach_dependency_restarting(u, UNIT_ATOM_RETRO_STOP_ON_STOP, [&](Unit *other) {
                if (!inactive_or_deactivating(unit_active_state(other)))
                        add_job(u, JOB_STOP, other, JOB_REPLACE);
                return true;
        });
}

// All stamps of one change are copies of the same reading, so they compare equal. The inactive and
// active pairs are tested separately: inactive to activating sets only the inactive exit,
// activating to active only the active entry, and a direct step from inactive to active sets both.
void stamp_times(Unit *u, UnitActiveState os, UnitActiveState ns) {
        dual_timestamp_now(&u->state_change_timestamp);
        if (inactive_or_failed(os) && !inactive_or_failed(ns))
                u->inactive_exit_timestamp = u->state_change_timestamp;
        else if (!inactive_or_failed(os) && inactive_or_failed(ns))
                u->inactive_enter_timestamp = u->state_change_timestamp;
        if (!active_or_reloading(os) && active_or_reloading(ns))
                u->active_enter_timestamp = u->state_change_timestamp;
        else if (active_or_reloading(os) && !active_or_reloading(ns))
                u->active_exit_timestamp = u->state_change_timestamp;
}

// The manager holds one console reference for each unit that needs it, and on_console records
// whether u has one. Without the comparison, a repeated call would take or drop a reference twice.
void update_console(Unit *u) {
        bool needs = unit_needs_console(u);
        if (needs == u->on_console)
                return;
        u->on_console = needs;
        if (needs)
                manager_ref_console(u->manager);
        else
                manager_unref_console(u->manager);
}

// Audit, boot splash and supervisor hear of a unit coming up or going down; a stop record always
// follows a start record, so that audit readers can pair them.
void notify_up(Unit *u) {
        Manager *m = u->manager;
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (vt->audit_start_message_type > 0) {
                manager_send_unit_audit(m, u, vt->audit_start_message_type, /* success= */ true);
                // Records that a start record is out; notify_down() reads it to decide whether a
                // stop record is enough.
                u->in_audit = true;
        }
        manager_send_unit_plymouth(m, u);
        manager_send_unit_supervisor(m, u, /* active= */ true);
}

void notify_down(Unit *u, UnitActiveState ns) {
        Manager *m = u->manager;
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (vt->audit_start_message_type > 0) {
                bool success = ns == UNIT_INACTIVE;
                if (u->in_audit) {
                        manager_send_unit_audit(m, u, vt->audit_stop_message_type, success);
                        u->in_audit = false;
                } else {
                        // The unit ends without having been reported as up, so the start record is
                        // still owed. A clean end writes a start and a stop record, both
                        // successful; a failure writes one failed start record and no stop.
                        manager_send_unit_audit(m, u, vt->audit_start_message_type, success);
                        if (ns == UNIT_INACTIVE)
                                manager_send_unit_audit(m, u, vt->audit_stop_message_type, /* success= */ true);
                }
        }
        manager_send_unit_supervisor(m, u, /* active= */ false);
        // This is reached only when a unit leaves a running or passing state for inactive or
        // failed, so repeated reports of the same end do not log the totals again.
        unit_log_resources(u);
}

void run_emergency_actions(Unit *u, UnitActiveState os, UnitActiveState ns) {
        // On the stack: running out of memory must not skip the action.
        char reason[STRLEN("unit  succeeded") + UNIT_NAME_MAX + 1];
        // Only the step into failed counts, so a second report of the same failure runs nothing.
        // Failed to inactive is no success either and matches neither branch. The buffer fits both
        // texts: "unit  succeeded", the longer one, has 15 characters, to which the longest unit
        // name and the final NUL are added.
        if (ns == UNIT_FAILED && os != UNIT_FAILED) {
                (void) snprintf(reason, sizeof reason, "unit %s failed", u->id);
                emergency_action(u->manager, u->failure_action, EmergencyActionFlags(0), u->reboot_arg,
                                 unit_failure_action_exit_status(u), reason);
        } else if (!inactive_or_failed(os) && ns == UNIT_INACTIVE) {
                (void) snprintf(reason, sizeof reason, "unit %s succeeded", u->id);
                emergency_action(u->manager, u->success_action, EmergencyActionFlags(0), u->reboot_arg,
                                 unit_success_action_exit_status(u), reason);
        }
}

// The queues decide later, on the combined state of several units, what to start or stop.
void queue_rechecks(Unit *u, UnitActiveState ns) {
        // Units that u needed may now be unneeded, and units bound to u have lost what they depend
        // on, so both groups are queued. The unit itself is queued too, in case another one
        // upholds it and wants it back.
        if (inactive_or_failed(ns)) {
                unit_foreach_dependency_plain(u, UNIT_ATOM_QUEUE_UNNEEDED_CHECK, [](Unit *other) {
                        unit_submit_to_stop_when_unneeded_queue(other);
                        return true;
                });
                unit_foreach_dependency_plain(u, UNIT_ATOM_QUEUE_BOUND_CHECK, [](Unit *other) {
                        unit_submit_to_stop_when_bound_queue(other);
                        return true;
                });
                unit_submit_to_start_when_upheld_queue(u);
                unit_add_to_gc_queue(u);
                unit_submit_to_release_resources_queue(u);
        } else if (active_or_reloading(ns)) {
                // The units that u upholds may have to start now. The unit itself is checked as
                // well, since it may already be unneeded or bound to something that is gone.
                // Activating and deactivating queue nothing; the state that follows them does.
                unit_foreach_dependency_plain(u, UNIT_ATOM_QUEUE_UPHELD_CHECK, [](Unit *other) {
                        unit_submit_to_start_when_upheld_queue(other);
                        return true;
                });
                unit_submit_to_stop_when_unneeded_queue(u);
                unit_submit_to_stop_when_bound_queue(u);
        }
}

} // namespace

// Compares the new state with what the job aims for, finishes the job once its outcome is clear,
// and returns true if the change was not what a running job was to bring about. On true,
// unit_notify() looks after the dependencies itself. The job may be freed in here, so a caller
// must not use it afterwards.
bool unit_process_job(Job *j, UnitActiveState ns, bool reload_success) {
        assert(j);
        if (j->state == JOB_WAITING)
                // The change may be what the job waited for.
                job_add_to_run_queue(j);

        // A job that has not started is never failed by a state change: without running, a start
        // or stop job can only be finished as done, and a reload job is left alone.
        bool running = j->state == JOB_RUNNING;
        switch (j->type) {
        case JOB_START:
        case JOB_VERIFY_ACTIVE:
                // Reaching the goal ends the job even if it never ran, for instance when something
                // else brought the unit up first.
                if (active_or_reloading(ns)) {
                        finish(j, JOB_DONE);
                        return false;
                }
                if (!running || ns == UNIT_ACTIVATING)
                        return false;
                // Inactive and failed settle the job. Deactivating is unexpected as well, but
                // leaves the job open until the final state shows how it ended.
                if (inactive_or_failed(ns))
                        finish_for_inactive(j, ns);
                return true;

        case JOB_RELOAD:
        case JOB_TRY_RELOAD:
        case JOB_RELOAD_OR_START:
                if (!running || IN_SET(ns, UNIT_RELOADING, UNIT_ACTIVATING, UNIT_REFRESHING))
                        return false;
                // Being active does not say whether the reload worked, so the caller's flag
                // decides: a unit that stays up after a failed reload still fails its job. A job
                // that is only waiting does not get here, since an active unit alone is no proof
                // of a reload.
                if (ns == UNIT_ACTIVE) {
                        finish(j, reload_success ? JOB_DONE : JOB_FAILED);
                        return false;
                }
                if (inactive_or_failed(ns))
                        finish_for_inactive(j, ns);
                return true;

        case JOB_STOP:
        case JOB_RESTART:
        case JOB_TRY_RESTART:
                // Failed counts as stopped too: the job asked for the unit to be down, not for a
                // clean end.
                if (inactive_or_failed(ns)) {
                        finish(j, JOB_DONE);
                        return false;
                }
                if (!running || ns == UNIT_DEACTIVATING)
                        return false;
                // The unit is up or coming up again although it was being stopped, so the job can
                // no longer reach its goal.
                finish(j, JOB_FAILED);
                return true;

        default:
                assert_not_reached();
        }
}

// The old and new state may be equal, so each step tests for the very change it needs. While the
// manager reloads, states are restored rather than changed: stamps, jobs, audit, triggered units
// and emergency actions are left out, while bookkeeping such as the failed units, the console
// reference and the queues still runs.
void unit_notify(Unit *u, UnitActiveState os, UnitActiveState ns, UnitNotifyFlags flags) {
        assert(u);
        assert(os < _UNIT_ACTIVE_STATE_MAX);
        assert(ns < _UNIT_ACTIVE_STATE_MAX);
        Manager *m = u->manager;
        bool reloading = MANAGER_IS_RELOADING(m);

        // Before any job's change signal that what follows queues.
        unit_add_to_dbus_queue(u);

        if (os != ns && IN_SET(ns, UNIT_INACTIVE, UNIT_FAILED, UNIT_ACTIVE, UNIT_RELOADING, UNIT_REFRESHING))
                (void) manager_varlink_send_managed_oom_update(u);

        if (!reloading)
                stamp_times(u, os, ns);

        (void) manager_update_failed_units(m, u, ns == UNIT_FAILED);

        // Does not look at the old state, so a cgroup or state file left behind is also removed
        // when the unit was down before. A unit that enters reloading loses only the mark that
        // asked for it; its other markers stay.
        if (inactive_or_failed(ns)) {
                u->markers = 0;
                unit_prune_cgroup(u);
                unit_unlink_state_files(u);
        } else if (ns != os && ns == UNIT_RELOADING)
                u->markers &= ~(UINT32_C(1) << UNIT_MARKER_NEEDS_RELOAD);

        update_console(u);

        if (!reloading) {
                // Without a job nobody asked the manager for this change, so it counts as
                // unexpected.
                bool unexpected = true;
                if (u->job)
                        unexpected = unit_process_job(u->job, ns, flags & UNIT_NOTIFY_RELOAD_SUCCESS);

                if (unexpected) {
                        // Catches up on dependencies for a change that no job prepared, such as a
                        // file system mounted by hand. Inactive to activating already counts as
                        // the start, so the later step from activating to active does not queue
                        // the jobs again.
                        if (inactive_or_failed(os) && active_or_activating(ns))
                                retroactively_start_dependencies(u);
                        else if (active_or_activating(os) && inactive_or_deactivating(ns))
                                retroactively_stop_dependencies(u);
                }

                // Up is reported on reaching active, not on activating. A start that fails on the
                // way, activating to failed, still goes to notify_down(), which is how a unit gets
                // there without a start record.
                if (active_or_reloading(ns) && !active_or_reloading(os))
                        notify_up(u);
                else if (inactive_or_failed(ns) && !inactive_or_failed(os))
                        notify_down(u, ns);

                // Failed to inactive is a reset and not a success, so it triggers nothing. A
                // failure triggers from any state but failed itself.
                if (ns == UNIT_INACTIVE && !IN_SET(os, UNIT_INACTIVE, UNIT_FAILED, UNIT_MAINTENANCE))
                        unit_start_on_termination_deps(u, UNIT_ATOM_ON_SUCCESS);
                else if (ns == UNIT_FAILED && os != UNIT_FAILED)
                        unit_start_on_termination_deps(u, UNIT_ATOM_ON_FAILURE);
        }

        manager_recheck_journal(m);
        manager_recheck_dbus(m);
        unit_trigger_notify(u);

        // Comes after the job, the audit records and the notifications, because an action may set
        // off a reboot or shutdown.
        if (!reloading)
                run_emergency_actions(u, os, ns);

        queue_rechecks(u, ns);
}

// Each unit is tried even if an earlier one could not be queued; failures are only logged, and the
// caller gets no result.
void unit_start_on_termination_deps(Unit *u, UnitDependencyAtom atom) {
        assert(u);
        assert(IN_SET(atom, UNIT_ATOM_ON_SUCCESS, UNIT_ATOM_ON_FAILURE));
        bool success = atom == UNIT_ATOM_ON_SUCCESS;
        const char *name = success ? "OnSuccess=" : "OnFailure=";
        auto mode = static_cast<JobMode>(success ? u->on_success_job_mode : u->on_failure_job_mode);

        // A snapshot: queueing a job may load a unit again, and its new file may add dependencies to u.
        Owned<Unit *, free> others;
        int n = unit_get_dependency_array(u, atom, others.put());
        if (n < 0) {
                log_unit_error_errno(u, n, "Failed to get %s dependencies: %m", name);
                return;
        }
        unsigned count = 0;
        for (int i = 0; i < n; i++) {
                Unit *other = others.get()[i];
                // Announced with the first unit only, so that an end without such dependencies
                // logs nothing.
                if (count == 0)
                        log_unit_info(u, "Triggering %s dependencies.", name);
                vx_bus_error error = {};
                // The error belongs to one round: the guard releases it before the next unit is
                // tried, so that no message is carried over.
                BusErrorGuard error_guard{&error};
                int r = manager_add_job_full(u->manager, JOB_START, other, mode, TransactionAddFlags(0), nullptr,
                                             &error, nullptr);
                if (r < 0)
                        log_unit_warning_errno(u, r, "Failed to enqueue %s%s job, ignoring: %s", name, other->id,
                                               bus_error_message(&error, r));
                count++;
        }
        if (count > 0)
                log_unit_debug(u, "Triggering %s dependencies done (%u %s).", name, count, count == 1 ? "job" : "jobs");
}

// Tells the units that trigger u, such as a timer or path unit for its service, that u has
// changed, so that they can react to it. Types without the hook are passed over.
void unit_trigger_notify(Unit *u) {
        assert(u);
        unit_foreach_dependency_plain(u, UNIT_ATOM_TRIGGERED_BY, [u](Unit *other) {
                if (UNIT_VTABLE(other)->trigger_notify)
                        UNIT_VTABLE(other)->trigger_notify(other, u);
                return true;
        });
}
