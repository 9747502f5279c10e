// How the service reacts to what the kernel tells about its processes: exits of the main and the
// control process, the cgroup running empty, out-of-memory kills, and the watchdog's expiry.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "bus-error.h"
#include "cgroup.h"
#include "exec-command.h"
#include "exit-status.h"
#include "pidref.h"
#include "service.h"
#include "time-format.h"
#include "unit.h"
#include "units-internal.h"
#include "vexmora/vx-event.h"

namespace {

bool control_present(const Service *s) {
        return pidref_is_set(&s->control_pid);
}

// Not good: unknown, an unset reference, or an alien process that is gone.
bool main_good(Service *s) {
        return service_main_pid_good(s) > 0;
}

// The caller has checked that a next command exists. The state stays as it is, so a oneshot
// service remains in start while its commands run one after another, and the exit of each comes
// back through service_main_exit().
void service_run_next_main(Service *s) {
        Unit *u = &s->meta;
        log_unit_debug(u, "Running next main command for state %s.", service_state_to_string(s->state));
        s->main_command = s->main_command->next;
        service_unwatch_main_pid(s);
        PidRef pidref = PIDREF_NULL;
        int r = service_spawn_internal("main", s, s->main_command,
                                       service_exec_flags(SERVICE_EXEC_START, EXEC_CREDENTIALS), s->timeout_start_usec,
                                       &pidref);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn next main task: %m");
                service_enter_stop(s, SERVICE_FAILURE_RESOURCES);
                return;
        }
        (void) service_set_main_pidref(s, pidref, &s->main_command->exec_status.start_timestamp);
}

// Like its main counterpart it needs a next command and keeps the state; the exit of the new
// process returns to service_control_exit(), which either continues the chain or leaves the state.
void service_run_next_control(Service *s) {
        Unit *u = &s->meta;
        log_unit_debug(u, "Running next control command for state %s.", service_state_to_string(s->state));
        s->control_command = s->control_command->next;
        service_unwatch_control_pid(s);
        // Commands that bring the service up or reload it get the start timeout, all others the
        // stop timeout. A second ExecStopPost= command, for example, runs in stop-post and so gets
        // the stop timeout.
        usec_t timeout = IN_SET(s->state, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST,
                                SERVICE_RUNNING, SERVICE_RELOAD)
                                 ? s->timeout_start_usec
                                 : s->timeout_stop_usec;
        int r = service_spawn_internal("control", s, s->control_command,
                                       service_exec_flags(s->control_command_id, ExecFlags(0)), timeout,
                                       &s->control_pid);
        if (r >= 0)
                return;
        log_unit_warning_errno(u, r, "Failed to spawn next control task: %m");
        // The way out depends on how far the service has come. In condition, start-pre, start-post
        // and stop the signal phase follows; after stop-post only dead is left. A reload that
        // cannot continue leaves the service running and is noted in reload_result alone.
        if (IN_SET(s->state, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START_POST, SERVICE_STOP))
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
        else if (s->state == SERVICE_STOP_POST)
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
        else if (s->state == SERVICE_RELOAD) {
                s->reload_result = SERVICE_FAILURE_RESOURCES;
                service_enter_running(s, SERVICE_SUCCESS);
        } else
                service_enter_stop(s, SERVICE_FAILURE_RESOURCES);
}

// Returns false when the exit was absorbed: a forking daemon already named its successor.
bool service_main_exit(Service *s, pid_t pid, int code, int status, ServiceResult f) {
        Unit *u = &s->meta;

        // Closed before any follow-up runs, so that no later command inherits the pipe.
        s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);

        // Has to come before the exit is recorded: if the PID file names another process, the exit
        // of the old one must touch neither the result nor the state.
        if (service_load_pid_file(s, /* may_warn= */ false) == 1)
                return false;

        service_unwatch_main_pid(s);
        exec_status_exit(&s->main_exec_status, &s->exec_context, pid, code, status);

        // The ignore flag turns a failure into success before it is logged and recorded, so it
        // also lets the next command run. With the flag set, an exit with status 1 counts as
        // success here, while the real code and status stay in the exec status. Without a current
        // command, the flag of the first ExecStart= command decides.
        if (s->main_command) {
                s->main_command->exec_status = s->main_exec_status;
                if (s->main_command->flags & EXEC_COMMAND_IGNORE_FAILURE)
                        f = SERVICE_SUCCESS;
        } else if (ExecCommand *first = s->exec_command[SERVICE_EXEC_START];
                   first && (first->flags & EXEC_COMMAND_IGNORE_FAILURE))
                f = SERVICE_SUCCESS;

        unit_log_process_exit(u, "Main process", "ExecStart", f == SERVICE_SUCCESS, code, status);
        service_record_result(&s->result, f);

        // Only a oneshot service has its main commands chained, and only while they succeed.
        // Returning here keeps the switch below from taking the end of one command for the end of
        // the service.
        if (s->main_command && s->main_command->next && f == SERVICE_SUCCESS && s->type == SERVICE_ONESHOT) {
                service_run_next_main(s);
                return true;
        }
        s->main_command = nullptr;

        // With processes left in the cgroup the state switch is skipped, and the end is picked up
        // later by service_notify_cgroup_empty_event().
        if (s->exit_type == SERVICE_EXIT_CGROUP && cgroup_good(s) > 0) {
                // The cgroup's end is the service's; only a plain start counts as done already.
                if (s->state == SERVICE_START && !IN_SET(s->type, SERVICE_DBUS, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD))
                        service_enter_start_post(s);
                return true;
        }

        switch (s->state) {
        case SERVICE_START:
                // For a oneshot service the exit is the readiness signal, so success moves on to
                // start-post instead of running.
                if (s->type == SERVICE_ONESHOT) {
                        if (f == SERVICE_SUCCESS)
                                service_enter_start_post(s);
                        else
                                service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                } else if (IN_SET(s->type, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD)) {
                        if (f != SERVICE_SUCCESS)
                                service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                        else if (!s->remain_after_exit || service_get_notify_access(s) == NOTIFY_MAIN)
                                // Exited without telling it was ready, and nothing else may tell now.
                                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_PROTOCOL);
                } else
                        service_enter_running(s, f);
                break;
        case SERVICE_RUNNING:
                service_enter_running(s, f);
                break;
        case SERVICE_START_POST:
        case SERVICE_RELOAD:
        case SERVICE_RELOAD_SIGNAL:
        case SERVICE_RELOAD_NOTIFY:
        case SERVICE_MOUNTING:
                // A control process that still runs is waited for, and its own exit then drives
                // the state onward. The main process's failure is not lost by that, since it was
                // recorded in the result above.
                if (!control_present(s))
                        service_enter_stop(s, f);
                break;
        // The exit of the stop command moves the service on, in service_control_exit().
        case SERVICE_STOP:
                break;
        case SERVICE_STOP_WATCHDOG:
        case SERVICE_STOP_SIGTERM:
        case SERVICE_STOP_SIGKILL:
                // Main and control process must both be gone before the next phase. Whichever
                // exits last makes the step, which is why service_control_exit() has the mirrored
                // check on the main process.
                if (!control_present(s))
                        service_enter_stop_post(s, f);
                break;
        case SERVICE_STOP_POST:
                if (!control_present(s))
                        service_enter_signal(s, SERVICE_FINAL_SIGTERM, f);
                break;
        case SERVICE_FINAL_WATCHDOG:
        case SERVICE_FINAL_SIGTERM:
        case SERVICE_FINAL_SIGKILL:
                // The last phase before dead; a restart is allowed from here, unlike after
                // cleaning.
                if (!control_present(s))
                        service_enter_dead(s, f, /* allow_restart= */ true);
                break;
        default:
                break;
        }
        return true;
}

// The PID file decides whether the daemon is up; false when the service waits for it or failed.
bool service_pid_file_settled(Service *s, bool may_warn, bool in_start) {
        // Without a PID file nothing names the main process, so it is searched for, and the
        // service counts as settled whether or not one is found.
        if (!s->pid_file) {
                service_search_main_pid(s);
                return true;
        }
        if (service_load_pid_file(s, may_warn) >= 0)
                return true;
        // A start-post command may still write the file, so a missing one does not hold up the
        // start. It is looked at again when start-post ends, this time with in_start false.
        if (in_start && s->exec_command[SERVICE_EXEC_START_POST])
                return true;
        // Waiting makes sense only if the file can be watched and the cgroup still holds a process
        // that could write it. Otherwise the service fails with a protocol error. When neither
        // applies, false is returned with the state unchanged and the service goes on waiting.
        if (service_demand_pid_file(s) < 0 || cgroup_good(s) == 0) {
                if (in_start)
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_PROTOCOL);
                else
                        service_enter_stop(s, SERVICE_FAILURE_PROTOCOL);
        }
        return false;
}

void service_control_exit(Service *s, pid_t pid, int code, int status, ServiceResult f) {
        Unit *u = &s->meta;

        service_unwatch_control_pid(s);
        // The helper that cleans directories runs without a control command, so there may be no
        // place to store the exit status and no flag to heed.
        if (s->control_command) {
                exec_status_exit(&s->control_command->exec_status, &s->exec_context, pid, code, status);
                if (s->control_command->flags & EXEC_COMMAND_IGNORE_FAILURE)
                        f = SERVICE_SUCCESS;
        }

        const char *kind = "Control process";
        bool success = f == SERVICE_SUCCESS;
        if (s->state == SERVICE_CONDITION) {
                kind = "Condition check process";
                if (f == SERVICE_SUCCESS)
                        u->condition_result = true;
                else if (f == SERVICE_FAILURE_EXIT_CODE && status < 255) {
                        // A condition that does not hold skips the unit; it does not fail it.
                        u->condition_result = false;
                        f = SERVICE_SKIP_CONDITION;
                        success = true;
                }
        }
        // Logged while control_command_id still names the command that ended; it is reset further
        // down.
        unit_log_process_exit(u, kind, service_exec_command_to_string(s->control_command_id), success, code, status);

        // A failed reload or live mount must not mark the running service as failed. Its outcome
        // goes to reload_result or to service_live_mount_finish() instead.
        if (!IN_SET(s->state, SERVICE_RELOAD, SERVICE_MOUNTING))
                service_record_result(&s->result, f);

        // A failure ends the chain, unless the ignore flag has turned it into success above. The
        // state is kept while commands remain, so the switch below sees the last exit only.
        if (s->control_command && s->control_command->next && f == SERVICE_SUCCESS) {
                service_run_next_control(s);
                return;
        }
        s->control_command = nullptr;
        s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;
        log_unit_debug(u, "Got final SIGCHLD for state %s.", service_state_to_string(s->state));

        switch (s->state) {
        case SERVICE_CONDITION:
                if (f == SERVICE_SUCCESS)
                        service_enter_start_pre(s);
                else
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                break;
        case SERVICE_START_PRE:
                if (f == SERVICE_SUCCESS)
                        service_enter_start(s);
                else
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                break;
        case SERVICE_START:
                // Only a forking service is started by its control process. Its success means the
                // parent has exited and the daemon should now be found.
                if (s->type != SERVICE_FORKING)
                        break;
                if (f != SERVICE_SUCCESS) {
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                        break;
                }
                // A missing PID file is worth a warning only if no start-post command is left that
                // could still write it.
                if (service_pid_file_settled(s, !s->exec_command[SERVICE_EXEC_START_POST], /* in_start= */ true))
                        service_enter_start_post(s);
                break;
        case SERVICE_START_POST:
                if (f != SERVICE_SUCCESS) {
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                        break;
                }
                // The second look at the PID file, now with no further command to hope for. If the
                // file is still awaited, the service stays in start-post.
                if (service_pid_file_settled(s, /* may_warn= */ true, /* in_start= */ false))
                        service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_RELOAD:
        case SERVICE_RELOAD_SIGNAL:
        case SERVICE_RELOAD_NOTIFY:
                // A reload may have replaced the main process, so the PID file is read again, with
                // a search as the fallback. A failed reload skips this and keeps the known
                // process.
                if (f == SERVICE_SUCCESS && service_load_pid_file(s, /* may_warn= */ true) < 0)
                        service_search_main_pid(s);
                s->reload_result = f;
                // If the service has announced that it is reloading, its own notification has to
                // end the reload, so it is waited for. Otherwise the command's exit ends it. The
                // service goes back to running even after a failed reload.
                if (s->notify_state == NOTIFY_RELOADING)
                        service_set_state(s, SERVICE_RELOAD_NOTIFY);
                else
                        service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_MOUNTING:
                service_live_mount_finish(s, f, BUS_ERROR_FAILED);
                service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_STOP:
                // The signal step follows even when the stop command succeeded, because processes
                // may still be running.
                service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                break;
        case SERVICE_STOP_WATCHDOG:
        case SERVICE_STOP_SIGTERM:
        case SERVICE_STOP_SIGKILL:
                // The counterpart of the check in service_main_exit(): if the main process still
                // runs, its exit makes this step.
                if (!main_good(s))
                        service_enter_stop_post(s, f);
                break;
        case SERVICE_STOP_POST:
                if (!main_good(s))
                        service_enter_signal(s, SERVICE_FINAL_SIGTERM, f);
                break;
        case SERVICE_FINAL_WATCHDOG:
        case SERVICE_FINAL_SIGTERM:
        case SERVICE_FINAL_SIGKILL:
                if (!main_good(s))
                        service_enter_dead(s, f, /* allow_restart= */ true);
                break;
        case SERVICE_CLEANING:
                // Cleaning has a result of its own, so a failed cleanup neither changes how the
                // service's last run is judged nor triggers a restart.
                service_record_result(&s->clean_result, f);
                service_enter_dead(s, SERVICE_SUCCESS, /* allow_restart= */ false);
                break;
        default:
                break;
        }
}

} // namespace

extern "C" {

// Entry point for the exit of a watched process. It turns code and status into a result, hands
// that to the main or control handler, and ignores a PID that is neither.
void service_sigchld_event(Unit *u, pid_t pid, int code, int status) {
        Service *s = SERVICE(u);
        assert(pid >= 0);

        // Decides which exits count as clean. Oneshot processes and helper commands are judged as
        // commands. An ExecStart= control process, as a forking service has, is judged as a
        // daemon.
        bool command_mode = s->type == SERVICE_ONESHOT ||
                            (pid == s->control_pid.pid && s->control_command_id != SERVICE_EXEC_START);
        // An exit listed in success_status can be clean too. Otherwise the code picks the failure:
        // exiting with an unaccepted status 3 gives the exit-code result, dying with a core dump
        // the core-dump result.
        ServiceResult f =
                is_clean_exit(code, status, command_mode ? EXIT_CLEAN_COMMAND : EXIT_CLEAN_DAEMON, &s->success_status)
                        ? SERVICE_SUCCESS
                : code == CLD_EXITED ? SERVICE_FAILURE_EXIT_CODE
                : code == CLD_KILLED ? SERVICE_FAILURE_SIGNAL
                : code == CLD_DUMPED ? SERVICE_FAILURE_CORE_DUMP
                                     : SERVICE_FAILURE_SIGNAL;

        if (pidref_is_set(&s->main_pid) && pid == s->main_pid.pid) {
                // An absorbed exit changed nothing in the state, so the bus update and the
                // rewatching are skipped.
                if (!service_main_exit(s, pid, code, status, f))
                        return;
        } else if (pidref_is_set(&s->control_pid) && pid == s->control_pid.pid)
                service_control_exit(s, pid, code, status, f);
        else
                return;

        unit_add_to_dbus_queue(u);

        // Without a process of our own to wait for, only the cgroup's processes tell when it ends.
        if (!control_present(s) && (!s->main_pid_known || s->main_pid_alien || unit_cgroup_delegate(u)))
                (void) unit_enqueue_rewatch_pids(u);
}

// Serves as the fallback for processes whose exit is not reported to the manager. Most steps are
// taken only if neither a good main process nor a control process remains, since those report
// their own exit.
void service_notify_cgroup_empty_event(Unit *u) {
        Service *s = SERVICE(u);
        log_unit_debug(u, "Control group is empty.");

        switch (s->state) {
        case SERVICE_START:
                // The main process is known to be gone and nothing is left that could report
                // readiness, so waiting on would end only in a timeout.
                if (IN_SET(s->type, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD) && s->main_pid_known &&
                    service_main_pid_good(s) == 0 && !control_present(s)) {
                        service_enter_stop_post(s, SERVICE_FAILURE_PROTOCOL);
                        break;
                }
                // For this exit type an empty cgroup is the regular end of the service, hence
                // success.
                if (s->exit_type == SERVICE_EXIT_CGROUP && !main_good(s)) {
                        service_enter_stop_post(s, SERVICE_SUCCESS);
                        break;
                }
                [[fallthrough]];
        case SERVICE_START_POST:
                // A daemon still waited for through its PID file is not known yet: with the cgroup
                // empty nothing is left that could write the file.
                if (s->pid_file_pathspec && !main_good(s) && !control_present(s)) {
                        log_unit_warning(u, "Daemon never wrote its PID file. Failing.");
                        // The watch on the file is given up before the state changes, so that a
                        // late write cannot act on a stopping service.
                        service_unwatch_pid_file(s);
                        if (s->state == SERVICE_START)
                                service_enter_stop_post(s, SERVICE_FAILURE_PROTOCOL);
                        else
                                service_enter_stop(s, SERVICE_FAILURE_PROTOCOL);
                }
                break;
        case SERVICE_RUNNING:
                // Entering running again lets that step decide whether the service is still
                // active, has exited or has to stop.
                service_enter_running(s, SERVICE_SUCCESS);
                break;
        case SERVICE_STOP_WATCHDOG:
        case SERVICE_STOP_SIGTERM:
        case SERVICE_STOP_SIGKILL:
                // A main process outside the cgroup can outlive it, so an empty cgroup alone does
                // not finish the phase.
                if (!main_good(s) && !control_present(s))
                        service_enter_stop_post(s, SERVICE_SUCCESS);
                break;
        case SERVICE_STOP_POST:
        case SERVICE_FINAL_WATCHDOG:
        case SERVICE_FINAL_SIGTERM:
        case SERVICE_FINAL_SIGKILL:
                if (!main_good(s) && !control_present(s))
                        service_enter_dead(s, SERVICE_SUCCESS, /* allow_restart= */ true);
                break;
        case SERVICE_AUTO_RESTART:
        case SERVICE_AUTO_RESTART_QUEUED:
                // Between two runs the empty cgroup has no user, so it is removed without touching
                // the restart.
                unit_prune_cgroup(u);
                break;
        default:
                break;
        }
}

// Applies the OOM policy. Continue ignores the event, kill goes for SIGKILL at once, and the
// remaining policy stops the service in the gentler way its state allows.
void service_notify_cgroup_oom_event(Unit *u, bool managed) {
        Service *s = SERVICE(u);
        if (managed)
                log_unit_debug(u, "Process(es) of control group were killed by vexmora-memwardd.");
        else
                log_unit_debug(u, "Process of control group was killed by the OOM killer.");

        if (s->oom_policy == OOM_CONTINUE)
                return;
        bool kill = s->oom_policy == OOM_KILL;

        switch (s->state) {
        case SERVICE_CONDITION:
        case SERVICE_START_PRE:
        case SERVICE_START:
        case SERVICE_START_POST:
        case SERVICE_STOP:
                // These states already have a start or stop under way, so the signal phase is
                // entered directly instead of beginning an ordinary stop.
                service_enter_signal(s, kill ? SERVICE_STOP_SIGKILL : SERVICE_STOP_SIGTERM, SERVICE_FAILURE_OOM_KILL);
                break;
        case SERVICE_RUNNING:
        case SERVICE_EXITED:
                // An active service is stopped the ordinary way unless the policy is kill, which
                // skips that and sends SIGKILL.
                if (kill)
                        service_enter_signal(s, SERVICE_STOP_SIGKILL, SERVICE_FAILURE_OOM_KILL);
                else
                        service_enter_stop(s, SERVICE_FAILURE_OOM_KILL);
                break;
        case SERVICE_STOP_WATCHDOG:
        case SERVICE_STOP_SIGTERM:
                // The polite signal is already out, so the next step is SIGKILL, whichever of the
                // two policies is set.
                service_enter_signal(s, SERVICE_STOP_SIGKILL, SERVICE_FAILURE_OOM_KILL);
                break;
        case SERVICE_STOP_SIGKILL:
        case SERVICE_FINAL_SIGKILL:
                // SIGKILL has been sent already and nothing stronger exists; only the reason is
                // kept.
                service_record_result(&s->result, SERVICE_FAILURE_OOM_KILL);
                break;
        case SERVICE_STOP_POST:
        case SERVICE_FINAL_SIGTERM:
                // Past the stop phase the final variant is used, since going back to stop-sigkill
                // would lead through stop-post again.
                service_enter_signal(s, SERVICE_FINAL_SIGKILL, SERVICE_FAILURE_OOM_KILL);
                break;
        default:
                break;
        }
}

int service_dispatch_watchdog(vx_event_source *source, usec_t usec, void *userdata) {
        (void) source;
        (void) usec;
        Service *s = static_cast<Service *>(userdata);
        Unit *u = &s->meta;
        char buf[FORMAT_TIMESPAN_MAX];
        const char *limit = format_timespan(buf, sizeof buf, service_watchdog_usec(s), 1);

        // The manager-wide switch turns an expiry into a mere warning. The timer is not armed
        // again here, so in that case it stays silent until service_start_watchdog() is called.
        if (u->manager->service_watchdogs) {
                log_unit_error(u, "Watchdog timeout (limit %s)!", limit);
                service_enter_signal(s, SERVICE_STOP_WATCHDOG, SERVICE_FAILURE_WATCHDOG);
        } else
                log_unit_warning(u, "Watchdog disabled! Ignoring watchdog timeout (limit %s)!", limit);
        return 0;
}

// Arms the timer or moves it to a new deadline. An interval of zero or infinity means no watchdog,
// and a timer left from before is stopped. Failures are logged only.
void service_start_watchdog(Service *s) {
        Unit *u = &s->meta;
        usec_t interval = service_watchdog_usec(s);
        if (interval == 0 || interval == USEC_INFINITY) {
                service_stop_watchdog(s);
                return;
        }
        // Counted from the last recorded sign of life, not from now: with a timestamp of 100 s and
        // an interval of 30 s the timer fires at 130 s, even if this runs at 105 s.
        usec_t deadline = usec_add(s->watchdog_timestamp.monotonic, interval);

        int r;
        if (s->watchdog_event_source) {
                r = vx_event_source_set_time(s->watchdog_event_source, deadline);
                if (r < 0) {
                        log_unit_warning_errno(u, r, "Failed to reset watchdog timer: %m");
                        return;
                }
                // A oneshot source is switched off once it has fired, so a new time alone would
                // not make it fire again.
                r = vx_event_source_set_enabled(s->watchdog_event_source, VX_EVENT_ONESHOT);
        } else {
                r = vx_event_add_time(u->manager->event_loop, &s->watchdog_event_source, CLOCK_MONOTONIC, deadline, 0,
                                      service_dispatch_watchdog, s);
                if (r < 0) {
                        log_unit_warning_errno(u, r, "Failed to add watchdog timer: %m");
                        return;
                }
                (void) vx_event_source_set_description(s->watchdog_event_source, "service-watchdog");
                // After every other source of the manager but the run queue.
                r = vx_event_source_set_priority(s->watchdog_event_source, 101);
        }
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to install watchdog timer: %m");
}

// Drains the exec-status pipe: a non-zero last byte before end of file means the command replaced the
// executor, which completes the start of a Type=exec service.
int service_dispatch_exec_io(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *s = static_cast<Service *>(userdata);
        log_unit_debug(&s->meta, "got exec-fd event");
        for (;;) {
                uint8_t x;
                ssize_t n = read(fd, &x, sizeof(x));
                if (n < 0) {
                        // The pipe is empty but still open, so the source is kept and the next
                        // event continues.
                        if (errno == EAGAIN)
                                return 0;
                        return log_unit_error_errno(&s->meta, errno, "Failed to read from exec_fd: %m");
                }
                if (n == 0)
                        break;
                // The last byte wins, and it is kept in the service because end of file may come
                // in a later call. Bytes 0, 1 and then end of file complete the start; 1, 0 and
                // then end of file do not.
                s->exec_fd_hot = x != 0;
        }
        // A pipe at end of file stays readable, so keeping the source would wake the loop again
        // and again.
        s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);
        if (s->exec_fd_hot) {
                log_unit_debug(&s->meta, "Got EOF on exec-fd");
                // Cleared before the state step, so the next start begins without a leftover mark.
                s->exec_fd_hot = false;
                if (s->state == SERVICE_START && s->type == SERVICE_EXEC)
                        service_enter_start_post(s);
        } else
                log_unit_debug(&s->meta, "Got EOF on exec-fd while it was disabled, ignoring.");
        return 0;
}

// The source is held by a local owner until everything has succeeded, so a failure frees it and
// leaves ret unwritten.
int service_allocate_exec_fd_event_source(Service *s, int fd, vx_event_source **ret) {
        assert(s && fd >= 0 && ret);
        OwnedEventSource source;
        int r = vx_event_add_io(s->meta.manager->event_loop, source.put(), fd, 0, service_dispatch_exec_io, s);
        if (r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed to allocate exec_fd event source: %m");
        // Lower numbers are dispatched first, so this runs well before the watchdog timer with its
        // 101.
        r = vx_event_source_set_priority(source.get(), -6);
        if (r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed to adjust priority of exec_fd event source: %m");
        (void) vx_event_source_set_description(source.get(), "service exec_fd");
        // The last step that can fail, so after any error the descriptor still belongs to the
        // caller. After success it goes away with the source, which is how dropping the source
        // elsewhere also closes the pipe.
        r = vx_event_source_set_io_fd_own(source.get(), true);
        if (r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed to pass ownership of fd to event source: %m");
        *ret = source.release();
        return 0;
}

} // extern "C"
