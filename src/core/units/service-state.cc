// The service state machine: the one transition, the phases a start, stop and reload pass through,
// the states' active states and what each keeps, and coldplug after a reload of the manager.
#include <signal.h>
#include <stdlib.h>

#include <array>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"

#include "cgroup-util.h"
#include "cgroup.h"
#include "exec-runtime.h"
#include "job.h"
#include "manager-bus.h"
#include "manager.h"
#include "pidref.h"
#include "service.h"
#include "socket.h"
#include "string-util.h"
#include "unit.h"
#include "units-internal.h"
#include "vexmora/vx-event.h"

namespace {

// Indexed by ServiceState; the idle table differs in the four start states only.
constexpr UnitActiveState state_translation_table[_SERVICE_STATE_MAX] = {
        UNIT_INACTIVE,     UNIT_ACTIVATING,   UNIT_ACTIVATING,   UNIT_ACTIVATING,   UNIT_ACTIVATING,
        UNIT_ACTIVE,       UNIT_ACTIVE,       UNIT_RELOADING,    UNIT_RELOADING,    UNIT_RELOADING,
        UNIT_REFRESHING,   UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_DEACTIVATING,
        UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_FAILED,
        UNIT_INACTIVE,     UNIT_FAILED,       UNIT_INACTIVE,     UNIT_ACTIVATING,   UNIT_ACTIVATING,
        UNIT_MAINTENANCE,
};

// Type=idle waits for the jobs to settle before it runs, so its start phases already count as active.
constexpr auto state_translation_table_idle = [] {
        std::array<UnitActiveState, _SERVICE_STATE_MAX> t{};
        for (int i = 0; i < _SERVICE_STATE_MAX; i++)
                t[i] = state_translation_table[i];
        for (ServiceState s : {SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST})
                t[s] = UNIT_ACTIVE;
        return t;
}();

bool keeps_timer(ServiceState s) {
        return IN_SET(s, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST, SERVICE_RUNNING,
                      SERVICE_RELOAD, SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING, SERVICE_STOP,
                      SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL, SERVICE_STOP_POST,
                      SERVICE_FINAL_WATCHDOG, SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL, SERVICE_AUTO_RESTART,
                      SERVICE_CLEANING);
}

bool keeps_main_process(ServiceState s) {
        return IN_SET(s, SERVICE_START, SERVICE_START_POST, SERVICE_RUNNING, SERVICE_RELOAD, SERVICE_RELOAD_SIGNAL,
                      SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING, SERVICE_STOP, SERVICE_STOP_WATCHDOG,
                      SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL, SERVICE_STOP_POST, SERVICE_FINAL_WATCHDOG,
                      SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL);
}

bool keeps_control_process(ServiceState s) {
        return IN_SET(s, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST, SERVICE_RELOAD,
                      SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING, SERVICE_STOP,
                      SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL, SERVICE_STOP_POST,
                      SERVICE_FINAL_WATCHDOG, SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL, SERVICE_CLEANING);
}

bool keeps_watchdog(ServiceState s) {
        return IN_SET(s, SERVICE_START_POST, SERVICE_RUNNING, SERVICE_RELOAD, SERVICE_RELOAD_SIGNAL,
                      SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING);
}

bool drops_all_pid_watches(ServiceState s) {
        return IN_SET(s, SERVICE_DEAD, SERVICE_FAILED, SERVICE_DEAD_BEFORE_AUTO_RESTART,
                      SERVICE_FAILED_BEFORE_AUTO_RESTART, SERVICE_DEAD_RESOURCES_PINNED, SERVICE_AUTO_RESTART,
                      SERVICE_AUTO_RESTART_QUEUED);
}

bool is_stop_or_final(ServiceState s) {
        return IN_SET(s, SERVICE_STOP, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL,
                      SERVICE_STOP_POST, SERVICE_FINAL_WATCHDOG, SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL);
}

int service_arm_timer(Service *s, bool relative, usec_t usec) {
        return unit_arm_timer(&s->meta, &s->timer_event_source, relative, usec, service_dispatch_timer);
}

// Spawns the command as control process of the phase; 0 or -errno.
int service_spawn_control(Service *s, ServiceExecCommand id, const char *caller, usec_t timeout) {
        s->control_command_id = id;
        s->control_command = s->exec_command[id];
        ExecFlags flags = service_exec_flags(id, ExecFlags(0));
        return service_spawn_internal(caller, s, s->control_command, flags, timeout, &s->control_pid);
}

void service_enter_condition(Service *s);

} // namespace

extern "C" {

void service_unwatch_control_pid(Service *s) {
        unit_unwatch_pidref_done(&s->meta, &s->control_pid);
}

void service_unwatch_main_pid(Service *s) {
        unit_unwatch_pidref_done(&s->meta, &s->main_pid);
}

void service_stop_watchdog(Service *s) {
        s->watchdog_event_source = vx_event_source_disable_unref(s->watchdog_event_source);
        s->watchdog_timestamp = DualTimestamp{};
}

void service_reset_watchdog(Service *s) {
        dual_timestamp_now(&s->watchdog_timestamp);
        service_start_watchdog(s);
}

int service_main_pid_good(Service *s) {
        if (!s->main_pid_known)
                return -EAGAIN;
        if (s->main_pid_alien && pidref_is_set(&s->main_pid))
                return pidref_is_alive(&s->main_pid);
        return pidref_is_set(&s->main_pid);
}

int cgroup_good(Service *s) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        if (!crt || !crt->cgroup_path)
                return 0;
        int r = cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path);
        if (r < 0)
                return r;
        return !r;
}

UnitActiveState service_state_to_active_state(ServiceState state, bool idle) {
        assert(state >= 0 && state < _SERVICE_STATE_MAX);
        return idle ? state_translation_table_idle[state] : state_translation_table[state];
}

void service_set_state(Service *s, ServiceState state) {
        Unit *u = &s->meta;
        assert(state >= 0 && state < _SERVICE_STATE_MAX);

        if (s->state != state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);

        ServiceState old = s->state;
        s->state = state;

        service_unwatch_pid_file(s);
        if (!keeps_timer(state))
                s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        if (!keeps_main_process(state)) {
                service_unwatch_main_pid(s);
                s->main_command = nullptr;
        }
        if (!keeps_control_process(state)) {
                service_unwatch_control_pid(s);
                s->control_command = nullptr;
                s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;
        }
        if (drops_all_pid_watches(state)) {
                unit_unwatch_all_pids(u);
                unit_dequeue_rewatch_pids(u);
        }
        if (state != SERVICE_START)
                s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);
        if (!keeps_watchdog(state))
                service_stop_watchdog(s);
        if (state != SERVICE_MOUNTING && s->mount_request)
                // Whatever took the unit out of mounting before the live mount ended, the caller hears of it.
                service_live_mount_finish(s, SERVICE_FAILURE_PROTOCOL, BUS_ERROR_UNIT_INACTIVE);

        if (state == SERVICE_EXITED && !MANAGER_IS_RELOADING(u->manager)) {
                unit_prune_cgroup(u);
                // Nothing will run any more that could need the runtime data; the directory stays.
                if (!s->exec_command[SERVICE_EXEC_RELOAD] && !s->exec_command[SERVICE_EXEC_STOP] &&
                    !s->exec_command[SERVICE_EXEC_STOP_POST])
                        unit_destroy_runtime_data(u, &s->exec_context, /* destroy_runtime_dir= */ false);
        }

        if (old != state)
                log_unit_debug(u, "Changed %s -> %s", service_state_to_string(old), service_state_to_string(state));

        bool idle = s->type == SERVICE_IDLE;
        unit_notify(u, service_state_to_active_state(old, idle), service_state_to_active_state(state, idle),
                    s->reload_result == SERVICE_SUCCESS ? UNIT_NOTIFY_RELOAD_SUCCESS : UnitNotifyFlags(0));
}

ServiceState service_determine_dead_state(Service *s) {
        return s->fd_store && s->fd_store_preserve_mode == EXEC_PRESERVE_YES ? SERVICE_DEAD_RESOURCES_PINNED
                                                                             : SERVICE_DEAD;
}

void service_kill_control_process(Service *s) {
        if (!pidref_is_set(&s->control_pid))
                return;
        int r = pidref_kill_and_sigcont(&s->control_pid, SIGKILL);
        if (r < 0) {
                OwnedStr comm;
                (void) pidref_get_comm(&s->control_pid, comm.put());
                log_unit_debug_errno(&s->meta, r, "Failed to kill control process %i (%s), ignoring: %m",
                                     s->control_pid.pid, strna(comm.get()));
        }
}

int service_adverse_to_leftover_processes(Service *s) {
        Unit *u = &s->meta;
        // Without a final SIGKILL nothing would end what is left, and a new run beside it is unsafe.
        if (unit_warn_leftover_processes(u, /* start= */ true) > 0 &&
            IN_SET(s->kill_context.kill_mode, KILL_CONTROL_GROUP, KILL_MIXED) && !s->kill_context.send_sigkill)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(EBUSY),
                                            "Will not start SendSIGKILL=no service of type KillMode=control-group or "
                                            "mixed while processes exist");
        return 0;
}

void service_enter_signal(Service *s, ServiceState state, ServiceResult f) {
        Unit *u = &s->meta;
        assert(IN_SET(state, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL, SERVICE_FINAL_WATCHDOG,
                      SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL));

        for (;;) {
                service_record_result(&s->result, f);
                (void) unit_watch_all_pids(u);
                (void) unit_enqueue_rewatch_pids(u);

                KillOperation op;
                if (IN_SET(state, SERVICE_STOP_WATCHDOG, SERVICE_FINAL_WATCHDOG))
                        op = KILL_WATCHDOG;
                else if (state == SERVICE_STOP_SIGTERM)
                        op = u->job && u->job->type == JOB_RESTART ? KILL_RESTART : KILL_TERMINATE;
                else if (state == SERVICE_FINAL_SIGTERM)
                        op = KILL_TERMINATE;
                else
                        op = KILL_KILL;

                int r = unit_kill_context(u, op);
                if (r < 0) {
                        log_unit_warning_errno(u, r, "Failed to kill processes: %m");
                        break;
                }
                if (r > 0) {
                        r = service_arm_timer(s, /* relative= */ true,
                                              op == KILL_WATCHDOG ? service_abort_timeout(s) : s->timeout_stop_usec);
                        if (r < 0) {
                                log_unit_warning_errno(u, r, "Failed to install timer: %m");
                                break;
                        }
                        service_set_state(s, state);
                        return;
                }

                // Nothing was left to signal.
                bool sigkill = s->kill_context.send_sigkill;
                if (IN_SET(state, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM) && sigkill) {
                        state = SERVICE_STOP_SIGKILL;
                        f = SERVICE_SUCCESS;
                        continue;
                }
                if (IN_SET(state, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL)) {
                        service_enter_stop_post(s, SERVICE_SUCCESS);
                        return;
                }
                if (IN_SET(state, SERVICE_FINAL_WATCHDOG, SERVICE_FINAL_SIGTERM) && sigkill) {
                        state = SERVICE_FINAL_SIGKILL;
                        f = SERVICE_SUCCESS;
                        continue;
                }
                service_enter_dead(s, SERVICE_SUCCESS, /* allow_restart= */ true);
                return;
        }

        if (IN_SET(state, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL))
                service_enter_stop_post(s, SERVICE_FAILURE_RESOURCES);
        else
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
}

void service_enter_stop_post(Service *s, ServiceResult f) {
        Unit *u = &s->meta;
        service_record_result(&s->result, f);
        service_unwatch_control_pid(s);
        (void) unit_enqueue_rewatch_pids(u);

        if (!s->exec_command[SERVICE_EXEC_STOP_POST]) {
                service_enter_signal(s, SERVICE_FINAL_SIGTERM, SERVICE_SUCCESS);
                return;
        }
        pidref_done(&s->control_pid);
        int r = service_spawn_control(s, SERVICE_EXEC_STOP_POST, "stop-post", s->timeout_stop_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'stop-post' task: %m");
                service_enter_signal(s, SERVICE_FINAL_SIGTERM, SERVICE_FAILURE_RESOURCES);
                return;
        }
        service_set_state(s, SERVICE_STOP_POST);
}

void service_enter_stop(Service *s, ServiceResult f) {
        Unit *u = &s->meta;
        service_record_result(&s->result, f);
        service_unwatch_control_pid(s);
        (void) unit_enqueue_rewatch_pids(u);

        if (!s->exec_command[SERVICE_EXEC_STOP]) {
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_SUCCESS);
                return;
        }
        int r = service_spawn_control(s, SERVICE_EXEC_STOP, "stop", s->timeout_stop_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'stop' task: %m");
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
                return;
        }
        service_set_state(s, SERVICE_STOP);
}

void service_enter_stop_by_notify(Service *s) {
        Unit *u = &s->meta;
        (void) unit_enqueue_rewatch_pids(u);
        int r = service_arm_timer(s, /* relative= */ true, s->timeout_stop_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to install timer: %m");
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
                return;
        }
        // The service stops by itself: no signal.
        service_set_state(s, SERVICE_STOP_SIGTERM);
}

void service_enter_reload_by_notify(Service *s) {
        Unit *u = &s->meta;
        int r = service_arm_timer(s, /* relative= */ true, s->timeout_start_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to install timer: %m");
                s->reload_result = SERVICE_FAILURE_RESOURCES;
                service_enter_running(s, SERVICE_SUCCESS);
                return;
        }
        service_set_state(s, SERVICE_RELOAD_NOTIFY);

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        r = manager_propagate_reload(u->manager, u, JOB_FAIL, &error);
        if (r < 0)
                log_unit_warning(u, "Failed to schedule propagation of reload, ignoring: %s",
                                 bus_error_message(&error, r));
}

void service_enter_running(Service *s, ServiceResult f) {
        Unit *u = &s->meta;
        service_record_result(&s->result, f);
        service_unwatch_control_pid(s);

        if (s->result != SERVICE_SUCCESS) {
                service_enter_signal(s, SERVICE_STOP_SIGTERM, f);
                return;
        }

        bool up;
        int main_good = service_main_pid_good(s);
        if (s->type == SERVICE_DBUS && !s->bus_name_good)
                up = false;
        else if (main_good > 0)
                up = true;
        else if (main_good == 0 && s->exit_type == SERVICE_EXIT_MAIN)
                up = false;
        else
                up = cgroup_good(s) != 0;

        if (!up) {
                if (s->remain_after_exit)
                        service_set_state(s, SERVICE_EXITED);
                else
                        service_enter_stop(s, SERVICE_SUCCESS);
                return;
        }

        if (s->notify_state == NOTIFY_RELOADING) {
                service_enter_reload_by_notify(s);
                return;
        }
        if (s->notify_state == NOTIFY_STOPPING) {
                service_enter_stop_by_notify(s);
                return;
        }

        service_set_state(s, SERVICE_RUNNING);
        int r = service_arm_timer(s, /* relative= */ false, service_running_timeout(s));
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to install timer: %m");
                // The result is no longer success, so this ends in stop-sigterm at once.
                service_enter_running(s, SERVICE_FAILURE_RESOURCES);
        }
}

void service_enter_start_post(Service *s) {
        Unit *u = &s->meta;
        service_unwatch_control_pid(s);
        service_reset_watchdog(s);

        if (!s->exec_command[SERVICE_EXEC_START_POST]) {
                service_enter_running(s, SERVICE_SUCCESS);
                return;
        }
        int r = service_spawn_control(s, SERVICE_EXEC_START_POST, "start-post", s->timeout_start_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'start-post' task: %m");
                service_enter_stop(s, SERVICE_FAILURE_RESOURCES);
                return;
        }
        service_set_state(s, SERVICE_START_POST);
}

void service_enter_start(Service *s) {
        Unit *u = &s->meta;
        service_unwatch_control_pid(s);
        service_unwatch_main_pid(s);

        if (service_adverse_to_leftover_processes(s) < 0) {
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
                // What is left made the start unsafe: nothing of this run is spawned beside it.
                return;
        }

        ExecCommand *c = s->exec_command[SERVICE_EXEC_START];
        if (s->type == SERVICE_FORKING) {
                s->control_command_id = SERVICE_EXEC_START;
                s->control_command = c;
                s->main_command = nullptr;
        } else {
                s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;
                s->control_command = nullptr;
                s->main_command = c;
        }
        usec_t timeout = IN_SET(s->type, SERVICE_SIMPLE, SERVICE_IDLE) ? USEC_INFINITY : s->timeout_start_usec;

        if (!c) {
                if (s->type != SERVICE_ONESHOT) {
                        log_unit_error(u, "There's no 'start' task anymore we could start.");
                        service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
                        return;
                }
                service_set_state(s, SERVICE_START);
                service_enter_start_post(s);
                return;
        }

        PidRef pidref = PIDREF_NULL;
        int r = service_spawn_internal("start", s, c, service_exec_flags(SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH),
                                       timeout, &pidref);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'start' task: %m");
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
                return;
        }

        if (s->type == SERVICE_FORKING) {
                s->control_pid = pidref;
                service_set_state(s, SERVICE_START);
                return;
        }
        // The spawn's watch is the main process's own; it is only moved here.
        r = service_set_main_pidref(s, pidref, &c->exec_status.start_timestamp);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to take main process: %m");
        if (IN_SET(s->type, SERVICE_SIMPLE, SERVICE_IDLE)) {
                service_enter_start_post(s);
                return;
        }
        service_set_state(s, SERVICE_START);
}

void service_enter_start_pre(Service *s) {
        Unit *u = &s->meta;
        service_unwatch_control_pid(s);

        if (!s->exec_command[SERVICE_EXEC_START_PRE]) {
                service_enter_start(s);
                return;
        }
        if (service_adverse_to_leftover_processes(s) < 0) {
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
                return;
        }
        int r = service_spawn_control(s, SERVICE_EXEC_START_PRE, "start-pre", s->timeout_start_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'start-pre' task: %m");
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
                return;
        }
        service_set_state(s, SERVICE_START_PRE);
}

} // extern "C"

namespace {

void service_enter_condition(Service *s) {
        Unit *u = &s->meta;
        service_unwatch_control_pid(s);

        if (!s->exec_command[SERVICE_EXEC_CONDITION]) {
                service_enter_start_pre(s);
                return;
        }
        if (service_adverse_to_leftover_processes(s) < 0) {
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
                return;
        }
        int r = service_spawn_control(s, SERVICE_EXEC_CONDITION, "condition", s->timeout_start_usec);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'exec-condition' task: %m");
                service_enter_dead(s, SERVICE_FAILURE_RESOURCES, /* allow_restart= */ true);
                return;
        }
        service_set_state(s, SERVICE_CONDITION);
}

} // namespace

extern "C" {

int service_start(Unit *u) {
        Service *s = SERVICE(u);

        if (s->state == SERVICE_AUTO_RESTART) {
                service_enter_restart(s, /* shortcut= */ true);
                return -EAGAIN;
        }
        assert(IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED, SERVICE_DEAD_RESOURCES_PINNED,
                      SERVICE_AUTO_RESTART_QUEUED));

        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;

        s->result = SERVICE_SUCCESS;
        s->reload_result = SERVICE_SUCCESS;
        s->main_pid_known = false;
        s->main_pid_alien = false;
        s->forbid_restart = false;
        if (s->state != SERVICE_AUTO_RESTART_QUEUED && !(u->job && u->job->id == s->restart_job_id))
                s->n_restarts = 0;
        s->restart_job_id = 0;

        free(s->status_text);
        s->status_text = nullptr;
        free(s->status_bus_error);
        s->status_bus_error = nullptr;
        free(s->status_varlink_error);
        s->status_varlink_error = nullptr;
        s->status_errno = 0;

        s->notify_access_override = _NOTIFY_ACCESS_INVALID;
        s->notify_state = NOTIFY_UNKNOWN;

        s->watchdog_original_usec = s->watchdog_usec;
        s->watchdog_override_enable = false;
        s->watchdog_override_usec = USEC_INFINITY;

        exec_command_reset_status_list_array(s->exec_command, _SERVICE_EXEC_COMMAND_MAX);
        exec_status_reset(&s->main_exec_status);

        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u))
                crt->reset_accounting = true;

        service_enter_condition(s);
        return 1;
}

int service_stop(Unit *u) {
        Service *s = SERVICE(u);
        s->forbid_restart = true;

        switch (s->state) {
        case SERVICE_RUNNING:
        case SERVICE_EXITED:
                service_enter_stop(s, SERVICE_SUCCESS);
                return 1;

        case SERVICE_MOUNTING:
                service_kill_control_process(s);
                service_live_mount_finish(s, SERVICE_FAILURE_PROTOCOL, BUS_ERROR_UNIT_INACTIVE);
                [[fallthrough]];
        case SERVICE_CONDITION:
        case SERVICE_START_PRE:
        case SERVICE_START:
        case SERVICE_START_POST:
        case SERVICE_RELOAD:
        case SERVICE_RELOAD_SIGNAL:
        case SERVICE_RELOAD_NOTIFY:
        case SERVICE_STOP_WATCHDOG:
                service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_SUCCESS);
                return 0;

        case SERVICE_STOP:
        case SERVICE_STOP_SIGTERM:
        case SERVICE_STOP_SIGKILL:
        case SERVICE_STOP_POST:
        case SERVICE_FINAL_WATCHDOG:
        case SERVICE_FINAL_SIGTERM:
        case SERVICE_FINAL_SIGKILL:
                return 0;

        case SERVICE_AUTO_RESTART:
        case SERVICE_AUTO_RESTART_QUEUED:
                // A queued restart that a restart job carries out (its start merged with the stop of a unit it
                // needs) goes through dead; its start is still the automatic restart.
                s->restart_job_id = s->state == SERVICE_AUTO_RESTART_QUEUED && u->job && u->job->type == JOB_RESTART
                                            ? u->job->id
                                            : 0;
                service_set_state(s, service_determine_dead_state(s));
                return 0;

        case SERVICE_CLEANING:
                service_enter_signal(s, SERVICE_FINAL_SIGKILL, SERVICE_SUCCESS);
                return 0;

        default:
                assert_not_reached();
        }
}

namespace {

// 0 when the reload phase was entered or the reload is done, else -errno (logged).
int service_begin_reload(Service *s, usec_t ts) {
        Unit *u = &s->meta;
        bool signalled = false;
        int r;

        if (s->type == SERVICE_NOTIFY_RELOAD && pidref_is_set(&s->main_pid)) {
                // SIGCONT after the signal wakes a stopped process, unless the signal already does.
                r = IN_SET(s->reload_signal, SIGKILL, SIGCONT)
                            ? pidref_kill(&s->main_pid, s->reload_signal)
                            : pidref_kill_and_sigcont(&s->main_pid, s->reload_signal);
                if (r < 0)
                        return log_unit_warning_errno(u, r, "Failed to send reload signal: %m");
                signalled = true;
        }

        if (s->exec_command[SERVICE_EXEC_RELOAD]) {
                pidref_done(&s->control_pid);
                r = service_spawn_control(s, SERVICE_EXEC_RELOAD, "reload", s->timeout_start_usec);
                if (r < 0)
                        return log_unit_warning_errno(u, r, "Failed to spawn 'reload' task: %m");
                service_set_state(s, SERVICE_RELOAD);
                s->reload_begin_usec = ts;
                return 0;
        }
        if (signalled) {
                r = service_arm_timer(s, /* relative= */ true, s->timeout_start_usec);
                if (r < 0)
                        return log_unit_warning_errno(u, r, "Failed to install timer: %m");
                service_set_state(s, SERVICE_RELOAD_SIGNAL);
                s->reload_begin_usec = ts;
                return 0;
        }
        service_enter_running(s, SERVICE_SUCCESS);
        return 0;
}

} // namespace

int service_reload(Unit *u) {
        Service *s = SERVICE(u);
        assert(IN_SET(s->state, SERVICE_RUNNING, SERVICE_EXITED));

        service_unwatch_control_pid(s);
        s->reload_result = SERVICE_SUCCESS;
        if (service_begin_reload(s, now(CLOCK_MONOTONIC)) < 0) {
                s->reload_result = SERVICE_FAILURE_RESOURCES;
                service_enter_running(s, SERVICE_SUCCESS);
        }
        return 1;
}

bool service_can_reload(Unit *u) {
        Service *s = SERVICE(u);
        return s->exec_command[SERVICE_EXEC_RELOAD] || s->type == SERVICE_NOTIFY_RELOAD;
}

UnitActiveState service_active_state(Unit *u) {
        Service *s = SERVICE(u);
        return service_state_to_active_state(s->state, s->type == SERVICE_IDLE);
}

const char *service_sub_state_to_string(Unit *u) {
        return service_state_to_string(SERVICE(u)->state);
}

bool service_will_restart(Unit *u) {
        Service *s = SERVICE(u);
        if (IN_SET(s->state, SERVICE_DEAD_BEFORE_AUTO_RESTART, SERVICE_FAILED_BEFORE_AUTO_RESTART, SERVICE_AUTO_RESTART,
                   SERVICE_AUTO_RESTART_QUEUED))
                return true;
        return unit_will_restart_default(u);
}

bool service_may_gc(Unit *u) {
        Service *s = SERVICE(u);
        if (s->main_pid_known && pidref_is_set(&s->main_pid) &&
            (!s->main_pid_alien || pidref_is_alive(&s->main_pid) > 0))
                return false;
        if (pidref_is_set(&s->control_pid))
                return false;
        return IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED, SERVICE_DEAD_RESOURCES_PINNED);
}

int service_get_timeout(Unit *u, usec_t *ret) {
        return unit_timer_get_timeout(SERVICE(u)->timer_event_source, ret);
}

usec_t service_get_timeout_start_usec(Unit *u) {
        return SERVICE(u)->timeout_start_usec;
}

int service_test_startable(Unit *u) {
        Service *s = SERVICE(u);
        // Already on its way up: the start merges into the running one.
        if (IN_SET(s->state, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST))
                return 0;
        int r = unit_test_start_limit(u);
        if (r < 0) {
                service_enter_dead(s, SERVICE_FAILURE_START_LIMIT_HIT, /* allow_restart= */ false);
                return r;
        }
        return 1;
}

void service_reset_failed(Unit *u) {
        Service *s = SERVICE(u);
        if (s->state == SERVICE_FAILED)
                service_set_state(s, service_determine_dead_state(s));
        s->result = SERVICE_SUCCESS;
        s->reload_result = SERVICE_SUCCESS;
        s->live_mount_result = SERVICE_SUCCESS;
        s->clean_result = SERVICE_SUCCESS;
        s->n_restarts = 0;
        (void) unit_set_debug_invocation(u, false);
}

int service_coldplug(Unit *u) {
        Service *s = SERVICE(u);
        assert(s->state == SERVICE_DEAD);
        ServiceState st = s->deserialized_state;
        if (st == SERVICE_DEAD)
                return 0;

        usec_t changed = u->state_change_timestamp.monotonic, when;
        if (IN_SET(st, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST, SERVICE_RELOAD,
                   SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING))
                when = usec_add(changed, s->timeout_start_usec);
        else if (st == SERVICE_RUNNING)
                when = service_running_timeout(s);
        else if (IN_SET(st, SERVICE_STOP, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL, SERVICE_STOP_POST,
                        SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL))
                when = usec_add(changed, s->timeout_stop_usec);
        else if (IN_SET(st, SERVICE_STOP_WATCHDOG, SERVICE_FINAL_WATCHDOG))
                when = usec_add(changed, service_abort_timeout(s));
        else if (st == SERVICE_AUTO_RESTART)
                // The delay counts from when the run ended, not from this reload.
                when = usec_add(u->inactive_enter_timestamp.monotonic, service_restart_usec_next(s));
        else if (st == SERVICE_CLEANING)
                when = usec_add(changed, s->exec_context.timeout_clean_usec);
        else
                when = USEC_INFINITY;
        int r = service_arm_timer(s, /* relative= */ false, when);
        if (r < 0)
                return r;

        bool watched_state = IN_SET(st, SERVICE_START, SERVICE_START_POST, SERVICE_RUNNING, SERVICE_RELOAD,
                                    SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING) ||
                             is_stop_or_final(st);
        if (pidref_is_set(&s->main_pid) && pidref_is_unwaited(&s->main_pid) > 0 && watched_state) {
                r = unit_watch_pidref(u, &s->main_pid, /* exclusive= */ false);
                if (r < 0)
                        return r;
        }
        if (pidref_is_set(&s->control_pid) && pidref_is_unwaited(&s->control_pid) > 0 && keeps_control_process(st)) {
                r = unit_watch_pidref(u, &s->control_pid, /* exclusive= */ false);
                if (r < 0)
                        return r;
        }

        if (!IN_SET(st, SERVICE_DEAD, SERVICE_FAILED, SERVICE_DEAD_BEFORE_AUTO_RESTART,
                    SERVICE_FAILED_BEFORE_AUTO_RESTART, SERVICE_DEAD_RESOURCES_PINNED, SERVICE_AUTO_RESTART,
                    SERVICE_AUTO_RESTART_QUEUED, SERVICE_CLEANING)) {
                (void) unit_enqueue_rewatch_pids(u);
                (void) unit_setup_exec_runtime(u);
        }

        // Peers are not serialized: the per-source count would lose this connection across a reload.
        if (s->accept_socket.target && s->socket_fd >= 0 &&
            SOCKET(s->accept_socket.target)->max_connections_per_source > 0) {
                SocketPeer *peer = nullptr;
                if (socket_acquire_peer(SOCKET(s->accept_socket.target), s->socket_fd, &peer) > 0) {
                        socket_peer_unref(s->socket_peer);
                        s->socket_peer = peer;
                }
        }

        service_set_state(s, st);
        // Armed from the deserialized keep-alive time, so that a reload does not extend it.
        if (keeps_watchdog(st))
                service_start_watchdog(s);
        return 0;
}

} // extern "C"
