// How a service's waits end: the state timer's action per state, the running deadline, the end of a
// run with the restart decision, the growing delay before a restart, and the queued restart job.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "bus-error.h"
#include "exec-runtime.h"
#include "job.h"
#include "manager.h"
#include "random-util.h"
#include "service.h"
#include "string-util.h"
#include "time-format.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

// These states use the start failure mode in service_timer_action; the other states use the stop
// failure mode.
bool is_start_phase(ServiceState s) {
        return IN_SET(s, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST);
}

// Starting from a zeroed struct leaves the message empty and allow_restart false, so a restart
// after a timeout has to be asked for explicitly.
ServiceTimerAction action(int level, ServiceTimerStep step, ServiceState state, ServiceResult result) {
        ServiceTimerAction a = {};
        a.level = level;
        a.step = step;
        a.state = state;
        a.result = result;
        return a;
}

ServiceTimerAction signal_to(ServiceState state) {
        return action(LOG_WARNING, SERVICE_TIMER_SIGNAL, state, SERVICE_FAILURE_TIMEOUT);
}

// For steps that need no target state. The invalid state is a filler, and service_dispatch_timer
// reads the state only for the signal and clean-end steps.
ServiceTimerAction step_to(ServiceTimerStep step) {
        return action(LOG_WARNING, step, _SERVICE_STATE_INVALID, SERVICE_FAILURE_TIMEOUT);
}

// Works on its by-value copy and returns it, so calls can be nested around signal_to, step_to or
// action. Text too long for the message buffer is cut off, still with its terminating zero.
_printf_(2, 3) ServiceTimerAction say(ServiceTimerAction a, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        (void) vsnprintf(a.message, sizeof(a.message), format, ap);
        va_end(ap);
        return a;
}

} // namespace

extern "C" {

// Only decides and changes nothing in the service; service_dispatch_timer carries the result out.
// If each wait runs out with terminate mode and SIGKILL enabled, a stop goes stop, stop-sigterm,
// stop-sigkill, stop-post, final-sigterm, final-sigkill and then dead.
ServiceTimerAction service_timer_action(const Service *s) {
        ServiceState st = s->state;
        const char *name = service_state_to_string(st);
        bool sigkill = s->kill_context.send_sigkill;
        ServiceTimeoutFailureMode mode =
                is_start_phase(st) ? s->timeout_start_failure_mode : s->timeout_stop_failure_mode;

        // Each branch of this switch returns, so the start states never reach the switch below,
        // whose default would abort on them.
        if (is_start_phase(st))
                switch (mode) {
                case SERVICE_TIMEOUT_TERMINATE:
                        return say(signal_to(SERVICE_STOP_SIGTERM), "%s operation timed out. Terminating.", name);
                case SERVICE_TIMEOUT_ABORT:
                        return say(signal_to(SERVICE_STOP_WATCHDOG), "%s operation timed out. Aborting.", name);
                default:
                        // The remaining mode goes straight to SIGKILL. With SIGKILL disabled there
                        // is no signal left to send, so the stop commands run next although
                        // processes may still be there.
                        if (sigkill)
                                return say(signal_to(SERVICE_STOP_SIGKILL), "%s operation timed out. Killing.", name);
                        return say(step_to(SERVICE_TIMER_STOP_POST), "%s operation timed out. Skipping SIGKILL.", name);
                }

        switch (st) {
        case SERVICE_RUNNING:
                // This is the runtime limit and not a stuck operation, so the service gets its
                // regular stop, stop commands included, before signals are used.
                return say(step_to(SERVICE_TIMER_STOP), "Service reached runtime time limit. Stopping.");
        case SERVICE_RELOAD:
        case SERVICE_RELOAD_SIGNAL:
        case SERVICE_RELOAD_NOTIFY:
                // A reload that hangs ends only the reload; the service itself goes back to
                // running.
                return say(step_to(SERVICE_TIMER_RELOAD_END), "Reload operation timed out. Killing reload process.");
        case SERVICE_MOUNTING:
                return say(step_to(SERVICE_TIMER_MOUNT_END), "Mount operation timed out. Killing mount process.");
        case SERVICE_STOP:
                if (mode == SERVICE_TIMEOUT_TERMINATE)
                        return say(signal_to(SERVICE_STOP_SIGTERM), "Stopping timed out. Terminating.");
                if (mode == SERVICE_TIMEOUT_ABORT)
                        return say(signal_to(SERVICE_STOP_WATCHDOG), "Stopping timed out. Aborting.");
                if (sigkill)
                        return say(signal_to(SERVICE_STOP_SIGKILL), "Stopping timed out. Killing.");
                return say(step_to(SERVICE_TIMER_STOP_POST), "Stopping timed out. Skipping SIGKILL.");
        // Abort mode is not looked at here, since the abort signal is what has just failed to
        // work. Testing it again would lead back into the same state.
        case SERVICE_STOP_WATCHDOG:
                if (sigkill)
                        return say(signal_to(SERVICE_STOP_SIGKILL), "State 'stop-watchdog' timed out. Killing.");
                return say(step_to(SERVICE_TIMER_STOP_POST), "State 'stop-watchdog' timed out. Skipping SIGKILL.");
        case SERVICE_STOP_SIGTERM:
                // In abort mode a service that ignores SIGTERM gets the abort step before SIGKILL;
                // terminate mode is not tested because that signal was already sent.
                if (mode == SERVICE_TIMEOUT_ABORT)
                        return say(signal_to(SERVICE_STOP_WATCHDOG), "State 'stop-sigterm' timed out. Aborting.");
                if (sigkill)
                        return say(signal_to(SERVICE_STOP_SIGKILL), "State 'stop-sigterm' timed out. Killing.");
                return say(step_to(SERVICE_TIMER_STOP_POST), "State 'stop-sigterm' timed out. Skipping SIGKILL.");
        case SERVICE_STOP_SIGKILL:
                // Nothing stronger than SIGKILL exists, so the sequence goes on with the stop-post
                // commands and no longer waits for the processes.
                return say(step_to(SERVICE_TIMER_STOP_POST), "Processes still around after SIGKILL. Ignoring.");
        case SERVICE_STOP_POST:
                // The same choice as for a stop, but with the final states as targets. From those
                // a timeout leads to dead and not back to stop-post, which keeps the sequence
                // finite.
                if (mode == SERVICE_TIMEOUT_TERMINATE)
                        return say(signal_to(SERVICE_FINAL_SIGTERM), "State 'stop-post' timed out. Terminating.");
                if (mode == SERVICE_TIMEOUT_ABORT)
                        return say(signal_to(SERVICE_FINAL_WATCHDOG), "State 'stop-post' timed out. Aborting.");
                if (sigkill)
                        return say(signal_to(SERVICE_FINAL_SIGKILL), "State 'stop-post' timed out. Killing.");
                return say(step_to(SERVICE_TIMER_DEAD),
                           "State 'stop-post' timed out. Skipping SIGKILL. Entering failed mode.");
        case SERVICE_FINAL_WATCHDOG:
                if (sigkill)
                        return say(signal_to(SERVICE_FINAL_SIGKILL), "State 'final-watchdog' timed out. Killing.");
                return say(step_to(SERVICE_TIMER_DEAD),
                           "State 'final-watchdog' timed out. Skipping SIGKILL. Entering failed mode.");
        case SERVICE_FINAL_SIGTERM:
                if (mode == SERVICE_TIMEOUT_ABORT)
                        return say(signal_to(SERVICE_FINAL_WATCHDOG), "State 'final-sigterm' timed out. Aborting.");
                if (sigkill)
                        return say(signal_to(SERVICE_FINAL_SIGKILL), "State 'final-sigterm' timed out. Killing.");
                return say(step_to(SERVICE_TIMER_DEAD),
                           "State 'final-sigterm' timed out. Skipping SIGKILL. Entering failed mode.");
        case SERVICE_FINAL_SIGKILL: {
                ServiceTimerAction a = say(step_to(SERVICE_TIMER_DEAD),
                                           "Processes still around after final SIGKILL. Entering failed mode.");
                // The one timeout action that permits a restart, because SIGKILL was sent as the
                // last resort. Paths that reach dead by skipping SIGKILL leave the flag false, so
                // no new run starts beside processes that were never forcibly killed.
                a.allow_restart = true;
                return a;
        }
        case SERVICE_AUTO_RESTART: {
                // The timer running out is the planned end of the delay here, hence the debug
                // level and the success result.
                ServiceTimerAction a =
                        action(LOG_DEBUG, SERVICE_TIMER_RESTART, _SERVICE_STATE_INVALID, SERVICE_SUCCESS);
                if (s->restart_usec == 0)
                        return say(a, "Service has no hold-off time (RestartSec=0), scheduling restart.");
                // The buffer may live in this scope because say copies the formatted text into the
                // action before returning. The state is still auto-restart, so the interval comes
                // out the same as the one service_enter_dead armed.
                char buf[FORMAT_TIMESPAN_MAX];
                return say(a, "Service restart interval %s expired, scheduling restart.",
                           format_timespan(buf, sizeof(buf), service_restart_usec_next(s), USEC_PER_SEC));
        }
        case SERVICE_CLEANING: {
                // The result of the run is untouched: only the clean failed.
                ServiceTimerAction a =
                        say(action(LOG_WARNING, SERVICE_TIMER_CLEAN_END, SERVICE_FINAL_SIGKILL, SERVICE_SUCCESS),
                            "Cleaning timed out. killing.");
                return a;
        }
        default:
                assert_not_reached();
        }
}

// Asks service_timer_action for the decision first and logs it before acting, since the steps
// below change the state on which the decision rests.
int service_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata) {
        (void) usec;
        auto *s = static_cast<Service *>(userdata);
        Unit *u = &s->meta;
        assert(source == s->timer_event_source);
        (void) source;

        ServiceTimerAction a = service_timer_action(s);
        log_unit_full(u, a.level, "%s", a.message);

        switch (a.step) {
        case SERVICE_TIMER_SIGNAL:
                service_enter_signal(s, a.state, a.result);
                break;
        case SERVICE_TIMER_STOP_POST:
                service_enter_stop_post(s, a.result);
                break;
        case SERVICE_TIMER_STOP:
                service_enter_stop(s, a.result);
                break;
        case SERVICE_TIMER_DEAD:
                service_enter_dead(s, a.result, a.allow_restart);
                break;
        case SERVICE_TIMER_RELOAD_END:
                // The reload process is killed before the service returns to running, so that it
                // can't go on working beside a service whose reload has been given up. The failure
                // is kept in reload_result, while the run itself is passed on as a success.
                service_kill_control_process(s);
                s->reload_result = SERVICE_FAILURE_TIMEOUT;
                service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_TIMER_MOUNT_END:
                service_kill_control_process(s);
                // The pending request is answered by the live-mount code, which alone enters this state.
                if (s->live_mount_result == SERVICE_SUCCESS)
                        s->live_mount_result = SERVICE_FAILURE_TIMEOUT;
                // As with a reload, the run continues: the timeout is recorded for the mount
                // alone, and only if no earlier mount failure is stored already.
                service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_TIMER_RESTART:
                service_enter_restart(s, /* shortcut= */ false);
                break;
        case SERVICE_TIMER_CLEAN_END:
                // An earlier clean failure is kept, as the first cause says more than the timeout
                // that followed it. The signal step then uses the action's success result and so
                // adds no failure to the run.
                if (s->clean_result == SERVICE_SUCCESS)
                        s->clean_result = SERVICE_FAILURE_TIMEOUT;
                service_enter_signal(s, a.state, a.result);
                break;
        }
        return 0;
}

// Adds up absolute monotonic time and two spans. A service active since 100 s with a limit of 60 s
// and a random extra of 5 s ends at 165 s.
usec_t service_running_deadline(usec_t active_enter, usec_t runtime_max, usec_t delta) {
        return usec_add(usec_add(active_enter, runtime_max), delta);
}

usec_t service_running_timeout(Service *s) {
        usec_t delta = 0;
        // Without a configured extra no number is drawn and the deadline is exactly the start of
        // activity plus the limit.
        if (s->runtime_rand_extra_usec != 0) {
                delta = random_u64_range(s->runtime_rand_extra_usec);
                char buf[FORMAT_TIMESPAN_MAX];
                log_unit_debug(&s->meta, "Adding delta of %s sec to timeout",
                               format_timespan(buf, sizeof(buf), delta, USEC_PER_SEC));
        }
        // Counted from when the unit became active and not from now, so calling this again doesn't
        // prolong the run by the time already spent, though a configured extra is drawn anew.
        return service_running_deadline(s->meta.active_enter_timestamp.monotonic, s->runtime_max_usec, delta);
}

// The checks run from strongest to weakest: a manual stop, then the preventing statuses, the
// forcing statuses and last the restart setting. A status listed as both preventing and forcing
// therefore prevents. The reason is set on each path because service_enter_dead logs it for either
// answer.
bool service_shall_restart(const Service *s, const char **ret_reason) {
        assert(ret_reason);
        const ExecStatus *st = &s->main_exec_status;

        if (s->forbid_restart) {
                *ret_reason = "manual stop";
                return false;
        }
        // These sets are tested against how the main process exited, while the setting below looks
        // at the result of the whole run. The two can differ, for example when the main process
        // exits with 0 but a stop command fails.
        if (exit_status_set_test(&s->restart_prevent_status, st->code, st->status)) {
                *ret_reason = "prevented by exit status";
                return false;
        }
        if (exit_status_set_test(&s->restart_force_status, st->code, st->status)) {
                // A oneshot that succeeded is done; forcing it again would loop.
                if (s->type == SERVICE_ONESHOT && s->result == SERVICE_SUCCESS) {
                        *ret_reason = "service type and exit status";
                        return false;
                }
                *ret_reason = "forced by exit status";
                return true;
        }

        *ret_reason = "restart setting";
        ServiceResult r = s->result;
        switch (s->restart) {
        case SERVICE_RESTART_NO:
                return false;
        case SERVICE_RESTART_ALWAYS:
                // Even "always" leaves out a run whose condition said to skip it; otherwise the
                // service would retry a start that was declined on purpose.
                return r != SERVICE_SKIP_CONDITION;
        case SERVICE_RESTART_ON_SUCCESS:
                return r == SERVICE_SUCCESS;
        case SERVICE_RESTART_ON_FAILURE:
                return !IN_SET(r, SERVICE_SUCCESS, SERVICE_SKIP_CONDITION);
        case SERVICE_RESTART_ON_ABNORMAL:
                // An unclean exit code counts as a normal way to end here, so exit status 1 gives
                // no restart while a signal, a timeout or a watchdog failure does.
                return !IN_SET(r, SERVICE_SUCCESS, SERVICE_FAILURE_EXIT_CODE, SERVICE_SKIP_CONDITION);
        case SERVICE_RESTART_ON_WATCHDOG:
                return r == SERVICE_FAILURE_WATCHDOG;
        case SERVICE_RESTART_ON_ABORT:
                return IN_SET(r, SERVICE_FAILURE_SIGNAL, SERVICE_FAILURE_CORE_DUMP);
        default:
                assert_not_reached();
        }
}

// Grows the delay geometrically from restart_usec to restart_max_delay_usec over restart_steps
// restarts. With 1 s, 16 s and 4 steps, restarts 1 to 5 wait 1, 2, 4, 8 and 16 s, and later ones
// stay at 16 s.
usec_t service_restart_usec_next(const Service *s) {
        // In auto-restart-queued the counter already counts the queued restart.
        unsigned n = s->state == SERVICE_AUTO_RESTART_QUEUED ? s->n_restarts : s->n_restarts + 1;

        // The first restart uses the base delay, and so does a setup without a usable range. The
        // test for a zero restart_usec also protects the division below.
        if (n <= 1 || s->restart_steps == 0 || s->restart_usec == 0 || s->restart_max_delay_usec == USEC_INFINITY ||
            s->restart_max_delay_usec <= s->restart_usec)
                return s->restart_usec;
        // Beyond the last step the maximum is returned directly, so the exponent below stays under
        // 1 and the power can't exceed the limit.
        if (n > s->restart_steps)
                return s->restart_max_delay_usec;

        // Floating point is needed because the exponent is a fraction: restart 2 of 4 steps gives
        // 1/4, which integer division would turn into 0.
        long double ratio = static_cast<long double>(s->restart_max_delay_usec) / s->restart_usec;
        long double exponent = static_cast<long double>(n - 1) / s->restart_steps;
        return static_cast<usec_t>(s->restart_usec * powl(ratio, exponent));
}

// Settles the result of the run, decides on a restart and then releases what the run used. The
// cleanup after the loop happens whether or not a restart follows.
void service_enter_dead(Service *s, ServiceResult f, bool allow_restart) {
        Unit *u = &s->meta;

        // Runs twice at most. Only a restart timer that can't be armed repeats it, and by then
        // allow_restart is false, so the second pass takes the branch without a restart.
        for (;;) {
                // A queued stop job wins over the restart setting; otherwise the service would
                // come back just as it is being stopped.
                if (unit_stop_pending(u))
                        allow_restart = false;
                // The first failure is kept. If the run ended with a timeout and arming the timer
                // fails as well, the stored result stays the timeout.
                if (s->result == SERVICE_SUCCESS)
                        s->result = f;

                ServiceState end_state, restart_state;
                if (s->result == SERVICE_SUCCESS) {
                        unit_log_success(u);
                        end_state = service_determine_dead_state(s);
                        restart_state = SERVICE_DEAD_BEFORE_AUTO_RESTART;
                } else if (s->result == SERVICE_SKIP_CONDITION) {
                        unit_log_skip(u, service_result_to_string(s->result));
                        end_state = service_determine_dead_state(s);
                        // A skipped run has no state to pass through before a restart, so this
                        // invalid value must not reach service_set_state; the assertion below
                        // guards that.
                        restart_state = _SERVICE_STATE_INVALID;
                } else {
                        unit_log_failure(u, service_result_to_string(s->result));
                        end_state = SERVICE_FAILED;
                        restart_state = SERVICE_FAILED_BEFORE_AUTO_RESTART;
                }
                (void) unit_warn_leftover_processes(u, /* start= */ false);

                bool restart = false;
                if (!allow_restart)
                        log_unit_debug(u, "Service restart not allowed.");
                else {
                        const char *reason;
                        restart = service_shall_restart(s, &reason);
                        log_unit_debug(u, "Service will %srestart (%s)", restart ? "" : "not ", reason);
                }

                if (restart) {
                        assert(restart_state >= 0);
                        // Passing through the dead or failed state makes the end of the run
                        // visible as a state change before auto-restart. Direct mode leaves that
                        // out and goes to auto-restart at once.
                        if (s->restart_mode != SERVICE_RESTART_MODE_DIRECT)
                                service_set_state(s, restart_state);

                        // n_restarts has not been raised yet, so the helper adds one itself: with
                        // a counter of 0 it works out the delay for restart 1.
                        usec_t delay = service_restart_usec_next(s);
                        int r = unit_arm_timer(u, &s->timer_event_source, /* relative= */ true, delay,
                                               service_dispatch_timer);
                        if (r < 0) {
                                log_unit_warning_errno(u, r, "Failed to install restart timer: %m");
                                // Becomes the result on the next pass if the run had been
                                // successful so far, which turns an otherwise clean end into a
                                // failed one.
                                f = SERVICE_FAILURE_RESOURCES;
                                allow_restart = false;
                                continue;
                        }

                        if (s->restart_mode == SERVICE_RESTART_MODE_DEBUG) {
                                // Only a positive return, meaning that the setting was changed,
                                // produces the notice, so a series of restarts does not repeat it.
                                // A failure here does not stop the restart.
                                r = unit_set_debug_invocation(u, true);
                                if (r < 0)
                                        log_unit_warning_errno(u, r, "Failed to enable debug invocation, ignoring: %m");
                                else if (r > 0)
                                        log_unit_notice(u, "Service dead, subsequent restarts will be executed with "
                                                           "debug level logging.");
                        }

                        char buf[FORMAT_TIMESPAN_MAX];
                        log_unit_debug(u, "Next restart interval calculated as: %s",
                                       format_timespan(buf, sizeof(buf), delay, 0));
                        // Set only once the timer is armed, because that timer is what moves the
                        // service out of auto-restart.
                        service_set_state(s, SERVICE_AUTO_RESTART);
                } else {
                        service_set_state(s, end_state);
                        (void) unit_set_debug_invocation(u, false);
                }
                break;
        }

        unit_add_to_gc_queue(u);
        // The veto of a manual stop holds for one run. It is cleared only after
        // service_shall_restart has read it; left set, it would block automatic restarts of later
        // runs too.
        s->forbid_restart = false;
        s->notify_access_override = _NOTIFY_ACCESS_INVALID;
        // Storing the return value replaces the pointer to the destroyed runtime, so the next run
        // can't pick up the old one.
        s->exec_runtime = exec_runtime_destroy(s->exec_runtime);
        unit_destroy_runtime_data(u, &s->exec_context, /* destroy_runtime_dir= */ true);
        // Only the "no" mode gives up the stored descriptors here; with other modes they outlive
        // this run.
        if (s->fd_store_preserve_mode == EXEC_PRESERVE_NO)
                service_release_fd_store(s);
        unit_unref_uid_gid(u, /* destroy_now= */ true);
        // A leftover file would still hold the PID of the ended process, and the next start could
        // read that number before the daemon writes a new one.
        if (s->pid_file)
                (void) unlink(s->pid_file);
        exec_context_revert_tty(&s->exec_context);
}

// Turns an expired delay, or a client's request to skip it, into a queued start job. Success leads
// to auto-restart-queued; if no job can be queued, the service goes to dead with restarts
// disallowed, which keeps it from trying again in a loop.
void service_enter_restart(Service *s, bool shortcut) {
        Unit *u = &s->meta;
        assert(s->state == SERVICE_AUTO_RESTART);

        // Returning leaves the service in auto-restart with the counter unchanged, and the pending
        // stop job decides what happens next. A shortcut skips this check because the client asked
        // for the restart explicitly.
        if (!shortcut && unit_stop_pending(u)) {
                log_unit_info(u, "Stop job pending for unit, skipping automatic restart.");
                return;
        }

        // The anchor job may re-run a start it merges into, so that the restart is a new run.
        vx_bus_error error = {};
        // Frees the error details on each way out, after the warning below has used them.
        BusErrorGuard error_guard{&error};
        // Direct mode, which made service_enter_dead skip the dead or failed state, uses a plain
        // replacing job here as well.
        JobMode mode = s->restart_mode == SERVICE_RESTART_MODE_DIRECT ? JOB_REPLACE : JOB_RESTART_DEPENDENCIES;
        int r = manager_add_job_full(u->manager, JOB_START, u, mode, TX_RERUN_IF_RUNNING, nullptr, &error, nullptr);
        if (r < 0) {
                log_unit_warning(u, "Failed to schedule restart job: %s", bus_error_message(&error, r));
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ false);
                return;
        }

        // Raised only once the job is queued, so a failed attempt doesn't lengthen later delays.
        // It also has to precede the change to auto-restart-queued, where
        // service_restart_usec_next takes the counter as it is: 0 + 1 before and 1 after both mean
        // restart 1.
        s->n_restarts++;
        Manager *m = u->manager;
        char id[VX_ID128_STRING_MAX];
        log_struct(LOG_INFO, LOG_MESSAGE_ID("5eb03494b6584870a536b337290809b3"),
                   LOG_MESSAGE("%s: Scheduled restart job%s, restart counter is at %u.", u->id,
                               shortcut ? " immediately on client request" : "", s->n_restarts),
                   "N_RESTARTS=%u", s->n_restarts, "%s%s", m->unit_log_field_name, u->id, "%s%s",
                   m->invocation_log_field_name, vx_id128_to_string(u->invocation_id, id));

        service_set_state(s, SERVICE_AUTO_RESTART_QUEUED);
        unit_add_to_dbus_queue(u);
}

// Can only move a deadline later, never earlier. With a timer set to 50 s, a request for 40 s is
// ignored and one for 70 s moves it. Both are points in time and not spans, and a timer that
// doesn't exist is skipped.
void service_extend_event_source_timeout(Service *s, vx_event_source *source, usec_t extended) {
        if (!source)
                return;
        Unit *u = &s->meta;
        const char *desc = nullptr;
        (void) vx_event_source_get_description(source, &desc);

        uint64_t current;
        int r = vx_event_source_get_time(source, &current);
        // If the present deadline is unknown, it is left alone, since setting the new time blindly
        // could shorten the wait.
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to retrieve timeout time for event source '%s', ignoring: %m",
                                       strna(desc));
                return;
        }
        if (current >= extended)
                return;
        r = vx_event_source_set_time(source, extended);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to set timeout time for event source '%s', ignoring %m",
                                       strna(desc));
}

} // extern "C"
