// Scope units: processes started elsewhere and handed to the manager. A client names the processes when
// it creates the scope; the manager moves them into the scope's cgroup, watches the cgroup and stops it
// with signals. "init.scope" holds the manager itself and always exists.
#include "scope.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "exit-status.h"
#include "manager-bus.h"
#include "pidref.h"
#include "random-util.h"
#include "scope-bus.h"
#include "serialize.h"
#include "set.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "parse-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "user-util.h"

namespace {

// The hand-over child's exit statuses: which lookup or change failed.
constexpr int EXIT_USER = 217;
constexpr int EXIT_GROUP = 216;
// The numbers only tell the lookups and the change apart in the helper's exit status;
// scope_sigchld_event treats an unclean exit alike whichever step failed, as
// SCOPE_FAILURE_RESOURCES.
constexpr int EXIT_CGROUP = 219;

const char *const scope_result_table[_SCOPE_RESULT_MAX] = {"success", "resources", "timeout", "oom-kill"};

// Positional, without designators: entry n belongs to the ScopeState of value n, so a state
// inserted or moved in the enum needs the same change here. scope_set_state and scope_active_state
// index it directly, without a range check.
constexpr UnitActiveState state_translation_table[_SCOPE_STATE_MAX] = {
        UNIT_INACTIVE, UNIT_ACTIVATING, UNIT_ACTIVE, UNIT_ACTIVE, UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_FAILED,
};

// The cast relies on the Unit being the first member of Scope, as meta. The assertion on the type
// is the only check that a Scope was really allocated behind the pointer.
Scope *SCOPE(Unit *u) {
        assert(u && u->type == UNIT_SCOPE);
        return reinterpret_cast<Scope *>(u);
}

bool is_init_scope(const Unit *u) {
        return unit_has_name(u, SPECIAL_INIT_SCOPE);
}

// A success never hides an earlier failure.
void record(ScopeResult *where, ScopeResult f) {
        // The last failure wins: "timeout" followed by "oom-kill" leaves "oom-kill", while
        // "timeout" followed by "success" stays "timeout". Callers may therefore pass
        // SCOPE_SUCCESS to mean "nothing new to report".
        if (f != SCOPE_SUCCESS || *where == SCOPE_SUCCESS)
                *where = f;
}

// One event source serves the start, runtime and stop timeouts in turn, so arming it for a new
// phase replaces the deadline of the previous one. With relative set, usec counts from now,
// otherwise it is a point on the monotonic clock. scope_dispatch_timer tells the phases apart by
// the scope's state.
int arm_timer(Scope *s, bool relative, usec_t usec) {
        return unit_arm_timer(&s->meta, &s->timer_event_source, relative, usec, scope_dispatch_timer);
}

// Clears the name and the bus tracking together, so that neither outlives the other. Afterwards
// scope_serialize writes no "controller" item either.
void forget_controller(Scope *s) {
        free_and_clear(s->controller);
        s->controller_track = vx_bus_track_unref(s->controller_track);
}

int synthesize_init_scope(Unit *u) {
        u->transient = true;
        u->perpetual = true;
        // The manager runs from the first moment: nothing to order it against.
        u->default_dependencies = false;
        return unit_set_default_texts(u, "System and Service Manager", "man:vexmora(1)");
}

int scope_verify(Scope *s) {
        Unit *u = &s->meta;
        if (set_isempty(u->pids) && !MANAGER_IS_RELOADING(u->manager) && !is_init_scope(u)) {
                log_unit_error(u, "Scope has no PIDs. Refusing.");
                return -ENOENT;
        }
        return 0;
}

// Expects a realized cgroup. Called from scope_start directly, or from scope_sigchld_event once
// the ownership helper has exited cleanly. Returns 1 when running; when no process could be
// attached, the scope has already gone to its failed state by the time the error is returned.
int scope_enter_running(Scope *s) {
        Unit *u = &s->meta;

        (void) bus_scope_track_controller(s);

        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;
        unit_export_state_files(u);

        // The result is the number of processes attached. Zero is possible without an error,
        // because processes can exit between being named by the client and being moved here; a
        // scope that would start out empty is refused with -ECHILD.
        int r = unit_attach_pids_to_cgroup(u, u->pids, nullptr);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to add PIDs to scope's control group: %m");
                scope_enter_dead(s, SCOPE_FAILURE_RESOURCES);
                return r;
        }
        if (r == 0) {
                log_unit_warning(u, "No PIDs left to attach to the scope's control group, refusing.");
                scope_enter_dead(s, SCOPE_FAILURE_RESOURCES);
                return -ECHILD;
        }
        log_unit_debug(u, "%i %s added to scope's control group.", r, r == 1 ? "process" : "processes");

        s->result = SCOPE_SUCCESS;
        // The state changes before the timer is armed because scope_running_timeout counts from
        // active_enter_timestamp, the moment the unit became active. This also replaces the start
        // timeout that scope_enter_start_chown may have left armed.
        scope_set_state(s, SCOPE_RUNNING);
        (void) arm_timer(s, /* relative= */ false, scope_running_timeout(s));

        // The cgroup is watched now, not the processes one by one.
        unit_unwatch_all_pids(u);
        (void) unit_enqueue_rewatch_pids(u);
        return 1;
}

// Runs in the forked helper, because user and group lookups through NSS can block for long and
// must not hold up the manager. It reports only through its exit status and leaves with _exit, so
// that exit handlers and stdio buffers inherited from the manager are not run or flushed a second
// time.
[[noreturn]] void chown_cgroup_child(Scope *s) {
        Unit *u = &s->meta;
        const char *user = s->user;
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        if (int r = get_user_creds(&user, &uid, &gid, nullptr, nullptr, USER_CREDS_PREFER_NSS); r < 0) {
                log_unit_error_errno(u, r, "Failed to resolve user \"%s\": %m", s->user);
                _exit(EXIT_USER);
        }
        // Without a configured group the user's own group from the first lookup stays in gid; a
        // configured one overrides it.
        if (s->group) {
                const char *group = s->group;
                if (int r = get_group_creds(&group, &gid, USER_CREDS_PREFER_NSS); r < 0) {
                        log_unit_error_errno(u, r, "Failed to resolve group \"%s\": %m", s->group);
                        _exit(EXIT_GROUP);
                }
        }
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (int r = cg_set_access(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, uid, gid); r < 0) {
                log_unit_error_errno(u, r, "Failed to adjust control group access: %m");
                _exit(EXIT_CGROUP);
        }
        _exit(EXIT_SUCCESS);
}

// Hands the cgroup to the configured user before any process is moved in. Returns 1 with the
// helper running; scope_sigchld_event carries on from there. Without cgroup runtime there is no
// path to change, hence -EINVAL.
int scope_enter_start_chown(Scope *s) {
        Unit *u = &s->meta;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -EINVAL;

        // Armed before the fork so that a helper stuck in a lookup is always bounded. The guard
        // below takes the timer away again if the fork or the watch fails, and is released only
        // once both succeeded.
        int r = arm_timer(s, /* relative= */ true, u->manager->unit_defaults.timeout_start_usec);
        if (r < 0)
                return r;
        ScopeGuard disarm_timer{[s] { s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source); }};

        PidRef pid = PIDREF_NULL;
        PidRefGuard release_pid{&pid};
        // Returns 0 in the child, which never comes back from chown_cgroup_child, so the two
        // guards above do not run there. A positive value is the parent, which has to watch the
        // child to learn its exit status.
        r = unit_fork_helper_process(u, "(vx-chown-cgroup)", /* into_cgroup= */ true, &pid);
        if (r == 0)
                chown_cgroup_child(s);
        if (r > 0)
                r = unit_watch_pidref(u, &pid, /* exclusive= */ true);
        if (r < 0)
                return r;
        disarm_timer.disarm();

        scope_set_state(s, SCOPE_START_CHOWN);
        return 1;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(scope_result, ScopeResult, scope_result_table)

void scope_set_state(Scope *s, ScopeState state) {
        Unit *u = &s->meta;
        // Changes still queued for bus clients are sent while the old state is in place, so they
        // are not mixed up with the new one.
        if (s->state != state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);

        ScopeState old = s->state;
        s->state = state;

        // These states have no deadline. An abandoned scope thus loses its runtime limit too,
        // while the stop states keep the timer that scope_enter_signal armed just before coming
        // here.
        if (IN_SET(state, SCOPE_DEAD, SCOPE_ABANDONED, SCOPE_FAILED))
                s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        // Only the step from a live state into a final one drops the process watches. SCOPE_FAILED
        // to SCOPE_DEAD, as in scope_reset_failed, has none left to drop.
        if (!IN_SET(old, SCOPE_DEAD, SCOPE_FAILED) && IN_SET(state, SCOPE_DEAD, SCOPE_FAILED)) {
                unit_unwatch_all_pids(u);
                unit_dequeue_rewatch_pids(u);
        }
        if (state != old)
                log_unit_debug(u, "Changed %s -> %s", scope_state_to_string(old), scope_state_to_string(state));

        unit_notify(u, state_translation_table[old], state_translation_table[state], UNIT_NOTIFY_RELOAD_SUCCESS);
}

// The final state follows the collected result, not f alone. A scope that hit its runtime limit
// arrives here with SCOPE_SUCCESS once its cgroup is empty, but its result is still "timeout", so
// it ends in SCOPE_FAILED.
void scope_enter_dead(Scope *s, ScopeResult f) {
        Unit *u = &s->meta;
        record(&s->result, f);
        if (s->result == SCOPE_SUCCESS)
                unit_log_success(u);
        else
                unit_log_failure(u, scope_result_to_string(s->result));
        scope_set_state(s, s->result != SCOPE_SUCCESS ? SCOPE_FAILED : SCOPE_DEAD);
}

// Starts a stop phase and returns with the timer armed and the state set, or with the scope
// already dead or failed. The loop makes at most two passes: if SIGTERM finds nothing to wait for,
// SIGKILL is tried at once, and if that finds nothing either, the scope is dead. An error in
// signalling or in arming the timer leaves the loop and ends in SCOPE_FAILURE_RESOURCES.
void scope_enter_signal(Scope *s, ScopeState state, ScopeResult f) {
        Unit *u = &s->meta;
        assert(IN_SET(state, SCOPE_STOP_SIGTERM, SCOPE_STOP_SIGKILL));

        for (;;) {
                record(&s->result, f);
                (void) unit_watch_all_pids(u);
                (void) unit_enqueue_rewatch_pids(u);

                // A controller that was asked to stop the scope gets the stop timeout to do so.
                bool wait = false;
                if (state == SCOPE_STOP_SIGTERM && bus_scope_send_request_stop(s) > 0)
                        wait = true;
                else {
                        int r = unit_kill_context(u, state == SCOPE_STOP_SIGKILL ? KILL_KILL
                                                     : s->was_abandoned          ? KILL_TERMINATE_AND_LOG
                                                                                 : KILL_TERMINATE);
                        if (r < 0) {
                                log_unit_warning_errno(u, r, "Failed to kill processes: %m");
                                break;
                        }
                        // Zero means that nothing was signalled that is worth waiting for; arming
                        // the timer then would only delay the end of the stop.
                        wait = r > 0;
                }

                if (wait) {
                        if (int r = arm_timer(s, /* relative= */ true, s->timeout_stop_usec); r < 0) {
                                log_unit_warning_errno(u, r, "Failed to install timer: %m");
                                break;
                        }
                        scope_set_state(s, state);
                        return;
                }

                if (state == SCOPE_STOP_SIGTERM) {
                        state = SCOPE_STOP_SIGKILL;
                        // The reason for stopping was recorded in the first pass. Passing success
                        // now keeps it as it is.
                        f = SCOPE_SUCCESS;
                        continue;
                }
                scope_enter_dead(s, SCOPE_SUCCESS);
                return;
        }
        scope_enter_dead(s, SCOPE_FAILURE_RESOURCES);
}

// Returns an absolute monotonic deadline: becoming active at 100 s with a limit of 60 s and a
// random extra of 5 s gives 165 s. The extra is drawn anew on each call, so after a reload the
// deadline can move within the configured range, but the time already spent still counts.
usec_t scope_running_timeout(Scope *s) {
        usec_t delta = 0;
        if (s->runtime_rand_extra_usec != 0) {
                delta = random_u64_range(s->runtime_rand_extra_usec);
                char buf[FORMAT_TIMESPAN_MAX];
                log_unit_debug(&s->meta, "Adding delta of %s sec to timeout",
                               format_timespan(buf, sizeof(buf), delta, USEC_PER_SEC));
        }
        return usec_add(usec_add(s->meta.active_enter_timestamp.monotonic, s->runtime_max_usec), delta);
}

// The state says which deadline passed. SCOPE_DEAD, SCOPE_ABANDONED and SCOPE_FAILED cannot occur
// here, because scope_set_state drops the timer on entering them; a new state that keeps a timer
// needs its own case.
int scope_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata) {
        (void) source;
        (void) usec;
        Scope *s = SCOPE(static_cast<Unit *>(userdata));
        Unit *u = &s->meta;
        switch (s->state) {
        case SCOPE_START_CHOWN:
                log_unit_warning(u, "User lookup timed out. Entering failed state.");
                scope_enter_dead(s, SCOPE_FAILURE_TIMEOUT);
                break;
        case SCOPE_RUNNING:
                log_unit_warning(u, "Scope reached runtime time limit. Stopping.");
                scope_enter_signal(s, SCOPE_STOP_SIGTERM, SCOPE_FAILURE_TIMEOUT);
                break;
        case SCOPE_STOP_SIGTERM:
                if (s->kill_context.send_sigkill) {
                        log_unit_warning(u, "Stopping timed out. Killing.");
                        scope_enter_signal(s, SCOPE_STOP_SIGKILL, SCOPE_FAILURE_TIMEOUT);
                } else {
                        log_unit_warning(u, "Stopping timed out. Skipping SIGKILL.");
                        scope_enter_dead(s, SCOPE_FAILURE_TIMEOUT);
                }
                break;
        case SCOPE_STOP_SIGKILL:
                log_unit_warning(u, "Still around after SIGKILL. Ignoring.");
                // There is no stronger signal left, so the scope is given up as failed even though
                // processes may remain in its cgroup.
                scope_enter_dead(s, SCOPE_FAILURE_TIMEOUT);
                break;
        default:
                assert_not_reached();
        }
        return 0;
}

// Sets the defaults that differ from zeroed memory, before any setting is read. USEC_INFINITY
// means no runtime limit, and the invalid OOM policy marks "not configured" until scope_load picks
// one.
void scope_init(Unit *u) {
        Scope *s = SCOPE(u);
        assert(u->load_state == UNIT_STUB);
        s->runtime_max_usec = USEC_INFINITY;
        s->timeout_stop_usec = u->manager->unit_defaults.timeout_stop_usec;
        u->ignore_on_isolate = true;
        s->user = s->group = nullptr;
        s->oom_policy = _OOM_POLICY_INVALID;
}

void scope_done(Unit *u) {
        Scope *s = SCOPE(u);
        forget_controller(s);
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        free_and_clear(s->user);
        free_and_clear(s->group);
}

int scope_load(Unit *u) {
        Scope *s = SCOPE(u);
        assert(u->load_state == UNIT_STUB);

        // Scopes exist only as the bus made them, or as a reload brings them back.
        if (!u->transient && !MANAGER_IS_RELOADING(u->manager))
                return -ENOENT;

        if (is_init_scope(u))
                if (int r = synthesize_init_scope(u); r < 0)
                        return r;

        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ false); r < 0)
                return r;
        // Loading can succeed without the unit ending up loaded. The defaults and checks below
        // apply to loaded units only.
        if (u->load_state != UNIT_LOADED)
                return 0;

        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        if (int r = unit_set_default_slice(u); r < 0)
                return r;

        // Resolved only after the unit's settings were read, so that an explicit policy and the
        // final delegate setting are both known. A delegated cgroup is managed by someone else, so
        // an OOM kill inside it does not stop the whole scope by default. The kernel's group kill
        // is then switched on just for OOM_KILL.
        if (s->oom_policy < 0)
                s->oom_policy = s->cgroup_context.delegate ? OOM_CONTINUE : u->manager->unit_defaults.oom_policy;
        s->cgroup_context.memory_oom_group = s->oom_policy == OOM_KILL;

        if (u->default_dependencies)
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET,
                                                              /* add_reference= */ true, UNIT_DEPENDENCY_DEFAULT);
                    r < 0)
                        return r;

        return scope_verify(s);
}

// Brings the state read by scope_deserialize_item into effect after a reload. Timer and watches
// are restored first and the state is set last, so on an error the scope stays in SCOPE_DEAD. This
// is also how init.scope gets to SCOPE_RUNNING, as scope_start refuses it.
int scope_coldplug(Unit *u) {
        Scope *s = SCOPE(u);
        assert(s->state == SCOPE_DEAD);
        if (s->deserialized_state == s->state)
                return 0;

        // The stop deadline is counted from the last state change, not from now, so reloading does
        // not prolong it: a stop begun at 200 s with a 90 s timeout still expires at 290 s.
        usec_t when = USEC_INFINITY;
        if (s->deserialized_state == SCOPE_RUNNING)
                when = scope_running_timeout(s);
        else if (IN_SET(s->deserialized_state, SCOPE_STOP_SIGTERM, SCOPE_STOP_SIGKILL))
                when = usec_add(u->state_change_timestamp.monotonic, s->timeout_stop_usec);
        if (int r = arm_timer(s, /* relative= */ false, when); r < 0)
                return r;

        if (s->deserialized_state != SCOPE_FAILED) {
                for (PidRef *p : set_items<PidRef *>(u->pids)) {
                        int r = unit_watch_pidref(u, p, /* exclusive= */ false);
                        // A process that is already watched is fine here.
                        if (r < 0 && r != -EEXIST)
                                return r;
                }
                (void) unit_enqueue_rewatch_pids(u);
        }

        (void) bus_scope_track_controller(s);
        scope_set_state(s, s->deserialized_state);
        return 0;
}

void scope_dump(Unit *u, FILE *f, const char *prefix) {
        Scope *s = SCOPE(u);
        prefix = strempty(prefix);
        char a[FORMAT_TIMESPAN_MAX], b[FORMAT_TIMESPAN_MAX];
        fprintf(f,
                "%sScope State: %s\n"
                "%sResult: %s\n"
                "%sRuntimeMaxSec: %s\n"
                "%sRuntimeRandomizedExtraSec: %s\n"
                "%sOOMPolicy: %s\n",
                prefix, strna(scope_state_to_string(s->state)), prefix, strna(scope_result_to_string(s->result)),
                prefix, format_timespan(a, sizeof(a), s->runtime_max_usec, USEC_PER_SEC), prefix,
                format_timespan(b, sizeof(b), s->runtime_rand_extra_usec, USEC_PER_SEC), prefix,
                strna(oom_policy_to_string(s->oom_policy)));
        cgroup_context_dump(u, f, prefix);
        kill_context_dump(&s->kill_context, f, prefix);
}

// A failed scope must go through scope_reset_failed first, and one that is still stopping asks for
// a later retry with -EAGAIN. Callers must not start a scope that is already running or abandoned,
// as the assertion shows.
int scope_start(Unit *u) {
        Scope *s = SCOPE(u);
        if (is_init_scope(u))
                return -EPERM;
        if (s->state == SCOPE_FAILED)
                return -EPERM;
        if (IN_SET(s->state, SCOPE_STOP_SIGTERM, SCOPE_STOP_SIGKILL))
                return -EAGAIN;
        assert(s->state == SCOPE_DEAD);

        if (!u->transient && !MANAGER_IS_RELOADING(u->manager))
                return -ENOENT;

        (void) unit_realize_cgroup(u);
        (void) unit_reset_accounting(u);

        // Both conditions are needed: a user without delegation does not get the cgroup, and a
        // group alone has no effect. Either path needs the cgroup realized above, one to change
        // its owner, the other to move processes into it.
        if (s->user && s->cgroup_context.delegate)
                return scope_enter_start_chown(s);
        return scope_enter_running(s);
}

// Returns 0 when a stop is already under way, so its timer is not started again, and 1 when this
// call began one.
int scope_stop(Unit *u) {
        Scope *s = SCOPE(u);
        if (IN_SET(s->state, SCOPE_STOP_SIGTERM, SCOPE_STOP_SIGKILL))
                return 0;
        assert(IN_SET(s->state, SCOPE_RUNNING, SCOPE_ABANDONED));
        scope_enter_signal(s, SCOPE_STOP_SIGTERM, SCOPE_SUCCESS);
        return 1;
}

int scope_serialize(Unit *u, FILE *f, FDSet *fds) {
        // was_abandoned is stored beside the state because a scope that is being stopped no longer
        // shows in its state that it was abandoned, yet scope_enter_signal still chooses the kill
        // mode by it.
        Scope *s = SCOPE(u);
        (void) serialize_item(f, "state", scope_state_to_string(s->state));
        (void) serialize_item(f, "was-abandoned", yes_no(s->was_abandoned));
        if (s->controller)
                (void) serialize_item(f, "controller", s->controller);
        for (PidRef *p : set_items<PidRef *>(u->pids))
                (void) serialize_pidref(f, fds, "pids", p);
        return 0;
}

// Unknown keys and values that do not parse are logged and skipped, so one bad item does not lose
// the rest; only running out of memory is returned. The state goes to deserialized_state and takes
// effect in scope_coldplug.
int scope_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        Scope *s = SCOPE(u);
        if (streq(key, "state")) {
                ScopeState st = scope_state_from_string(value);
                if (st < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        s->deserialized_state = st;
        } else if (streq(key, "was-abandoned")) {
                int k = parse_boolean(value);
                if (k < 0)
                        log_unit_debug(u, "Failed to parse boolean value: %s", value);
                else
                        s->was_abandoned = k;
        } else if (streq(key, "controller")) {
                if (free_and_strdup(&s->controller, value) < 0)
                        return -ENOMEM;
        } else if (streq(key, "pids")) {
                PidRef p = PIDREF_NULL;
                if (deserialize_pidref(fds, value, &p) >= 0) {
                        if (int r = unit_watch_pidref(u, &p, /* exclusive= */ false); r < 0)
                                log_unit_debug(u, "Failed to watch PID, ignoring: %s", value);
                        pidref_done(&p);
                }
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState scope_active_state(Unit *u) {
        return state_translation_table[SCOPE(u)->state];
}

const char *scope_sub_state_to_string(Unit *u) {
        return scope_state_to_string(SCOPE(u)->state);
}

void scope_sigchld_event(Unit *u, pid_t pid, int code, int status) {
        (void) pid;
        Scope *s = SCOPE(u);
        // In this state the exit is taken as the ownership helper's. Status 0 goes on to attach
        // the processes, while 217 from a failed user lookup, for example, fails the scope.
        if (s->state == SCOPE_START_CHOWN) {
                if (!is_clean_exit(code, status, EXIT_CLEAN_COMMAND, nullptr))
                        scope_enter_dead(s, SCOPE_FAILURE_RESOURCES);
                else
                        (void) scope_enter_running(s);
                return;
        }
        (void) unit_enqueue_rewatch_pids(u);
}

// Clears the result in any state, but only a failed scope also changes state, which makes it
// startable again.
void scope_reset_failed(Unit *u) {
        Scope *s = SCOPE(u);
        if (s->state == SCOPE_FAILED)
                scope_set_state(s, SCOPE_DEAD);
        s->result = SCOPE_SUCCESS;
}

void scope_notify_cgroup_empty_event(Unit *u) {
        Scope *s = SCOPE(u);
        log_unit_debug(u, "cgroup is empty");
        // SCOPE_START_CHOWN is left out on purpose: only the helper has been in the cgroup by
        // then, so its exit can empty it before the scope's own processes are attached.
        if (IN_SET(s->state, SCOPE_RUNNING, SCOPE_ABANDONED, SCOPE_STOP_SIGTERM, SCOPE_STOP_SIGKILL))
                scope_enter_dead(s, SCOPE_SUCCESS);
}

// Each OOM kill moves the stop one step on: a running scope gets SIGTERM, one already in SIGTERM
// gets SIGKILL. With OOM_CONTINUE the event is logged and nothing else happens.
void scope_notify_cgroup_oom_event(Unit *u, bool managed_oom) {
        Scope *s = SCOPE(u);
        if (managed_oom)
                log_unit_debug(u, "Process(es) of control group were killed by vexmora-memwardd.");
        else
                log_unit_debug(u, "Process of control group was killed by the OOM killer.");
        if (s->oom_policy == OOM_CONTINUE)
                return;
        switch (s->state) {
        case SCOPE_START_CHOWN:
        case SCOPE_RUNNING:
                scope_enter_signal(s, SCOPE_STOP_SIGTERM, SCOPE_FAILURE_OOM_KILL);
                break;
        case SCOPE_STOP_SIGTERM:
                scope_enter_signal(s, SCOPE_STOP_SIGKILL, SCOPE_FAILURE_OOM_KILL);
                break;
        case SCOPE_STOP_SIGKILL:
                // No further step exists, so only the result is noted, and unlike in record an
                // earlier failure such as a timeout is kept.
                if (s->result == SCOPE_SUCCESS)
                        s->result = SCOPE_FAILURE_OOM_KILL;
                break;
        default:
                break;
        }
}

int scope_get_timeout(Unit *u, usec_t *ret) {
        return unit_timer_get_timeout(SCOPE(u)->timer_event_source, ret);
}

void scope_enumerate_perpetual(Manager *m) {
        Unit *u = manager_get_unit(m, SPECIAL_INIT_SCOPE);
        if (!u) {
                int r = unit_new_for_name(m, sizeof(Scope), SPECIAL_INIT_SCOPE, &u);
                if (r < 0) {
                        log_error_errno(r, "Failed to allocate the special %s unit: %m", SPECIAL_INIT_SCOPE);
                        return;
                }
        }
        // Set for an existing unit as well as a new one. Being transient is what lets scope_load
        // accept the unit outside a reload, and the preset state is applied by scope_coldplug,
        // since init.scope is never started by a job.
        u->transient = true;
        u->perpetual = true;
        SCOPE(u)->deserialized_state = SCOPE_RUNNING;

        unit_add_to_load_queue(u);
        unit_add_to_dbus_queue(u);
        // The manager's own cgroup is realized at once, so that it can be moved there.
        unit_add_to_cgroup_realize_queue(u);
}

int scope_abandon(Scope *s) {
        Unit *u = &s->meta;
        if (is_init_scope(u))
                return -EPERM;
        // Repeating the call on an abandoned scope is harmless and returns 0; a scope that is not
        // up, or already stopping, gets -ESTALE.
        if (!IN_SET(s->state, SCOPE_RUNNING, SCOPE_ABANDONED))
                return -ESTALE;
        s->was_abandoned = true;
        forget_controller(s);
        scope_set_state(s, SCOPE_ABANDONED);
        // Without its controller nobody tells which processes went: look again.
        (void) unit_enqueue_rewatch_pids(u);
        return 0;
}

// The size and offsets let the generic unit code allocate a whole Scope and find the cgroup and
// kill settings inside it from the Unit pointer alone. The sections are one string of
// NUL-terminated names; the terminator the compiler adds makes the empty name that ends the list.
const UnitVTable scope_vtable = {
        .object_size = sizeof(Scope),
        .cgroup_context_offset = offsetof(Scope, cgroup_context),
        .kill_context_offset = offsetof(Scope, kill_context),
        .has_cgroup_runtime = true,
        .private_section = "Scope",
        .sections = "Unit\0"
                    "Scope\0"
                    "Install\0",
        .init = scope_init,
        .done = scope_done,
        .load = scope_load,
        .coldplug = scope_coldplug,
        .dump = scope_dump,
        .start = scope_start,
        .stop = scope_stop,
        .serialize = scope_serialize,
        .deserialize_item = scope_deserialize_item,
        .active_state = scope_active_state,
        .sub_state_to_string = scope_sub_state_to_string,
        .sigchld_event = scope_sigchld_event,
        .reset_failed = scope_reset_failed,
        .notify_cgroup_empty = scope_notify_cgroup_empty_event,
        .notify_cgroup_oom = scope_notify_cgroup_oom_event,
        .bus_set_property = bus_scope_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .get_timeout = scope_get_timeout,
        .enumerate_perpetual = scope_enumerate_perpetual,
        .can_transient = true,
        .can_delegate = true,
        .can_fail = true,
        .once_only = true,
        .can_set_managed_oom = true,
};
