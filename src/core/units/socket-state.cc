// The socket state machine: start through the commands, the port opening and its ownership change to
// listening; stop through the stop commands and the kill phases to dead or failed; the exits of the
// control process, the state timer and the restore after a reload.
#include <array>
#include <errno.h>
#include <sys/wait.h>

#include "cgroup.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-spawn.h"
#include "exec-util.h"
#include "exit-status.h"
#include "job.h"
#include "manager-bus.h"
#include "manager.h"
#include "service.h"
#include "socket-port.h"
#include "socket.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

constexpr auto state_translation_table = [] {
        std::array<UnitActiveState, _SOCKET_STATE_MAX> t{};
        t[SOCKET_DEAD] = UNIT_INACTIVE;
        t[SOCKET_START_PRE] = t[SOCKET_START_CHOWN] = t[SOCKET_START_POST] = UNIT_ACTIVATING;
        t[SOCKET_LISTENING] = t[SOCKET_RUNNING] = UNIT_ACTIVE;
        t[SOCKET_STOP_PRE] = t[SOCKET_STOP_PRE_SIGTERM] = t[SOCKET_STOP_PRE_SIGKILL] = UNIT_DEACTIVATING;
        t[SOCKET_STOP_POST] = t[SOCKET_FINAL_SIGTERM] = t[SOCKET_FINAL_SIGKILL] = UNIT_DEACTIVATING;
        t[SOCKET_FAILED] = UNIT_FAILED;
        t[SOCKET_CLEANING] = UNIT_MAINTENANCE;
        return t;
}();

bool state_with_process(SocketState s) {
        return !IN_SET(s, SOCKET_DEAD, SOCKET_LISTENING, SOCKET_RUNNING, SOCKET_FAILED);
}

bool state_keeps_ports(SocketState s) {
        return IN_SET(s, SOCKET_START_CHOWN, SOCKET_START_POST, SOCKET_LISTENING, SOCKET_RUNNING, SOCKET_STOP_PRE,
                      SOCKET_STOP_PRE_SIGTERM, SOCKET_STOP_PRE_SIGKILL, SOCKET_CLEANING);
}

void record(SocketResult *where, SocketResult f) {
        if (*where == SOCKET_SUCCESS)
                *where = f;
}

void unwatch_control_pid(Socket *s) {
        unit_unwatch_pidref_done(&s->meta, &s->control_pid);
}

int arm_timer(Socket *s, bool relative, usec_t usec) {
        return unit_arm_timer(&s->meta, &s->timer_event_source, relative, usec, socket_dispatch_timer);
}

// Starts the head of a command list as the control process; without one, returns 0 and leaves
// everything to the caller.
int spawn_list_head(Socket *s, SocketExecCommand id, const char *what) {
        unwatch_control_pid(s);
        s->control_command_id = id;
        s->control_command = s->exec_command[id];
        if (!s->control_command)
                return 0;
        pidref_done(&s->control_pid);
        if (int r = socket_spawn(s, s->control_command, &s->control_pid); r < 0) {
                log_unit_warning_errno(&s->meta, r, "Failed to spawn '%s' task: %m", what);
                return r;
        }
        return 1;
}

} // namespace

UnitActiveState socket_state_to_active_state(SocketState state) {
        assert(state >= 0 && state < _SOCKET_STATE_MAX);
        return state_translation_table[state];
}

extern "C" {

void socket_set_state(Socket *s, SocketState state) {
        Unit *u = &s->meta;
        if (s->state != state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        SocketState old = s->state;
        s->state = state;

        if (!state_with_process(state)) {
                s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
                unwatch_control_pid(s);
                s->control_command = nullptr;
                s->control_command_id = _SOCKET_EXEC_COMMAND_INVALID;
        }
        if (state != SOCKET_LISTENING)
                socket_unwatch_fds(s);
        if (!state_keeps_ports(state))
                socket_close_fds(s);

        if (old != state)
                log_unit_debug(u, "Changed %s -> %s", socket_state_to_string(old), socket_state_to_string(state));
        unit_notify(u, socket_state_to_active_state(old), socket_state_to_active_state(state),
                    UNIT_NOTIFY_RELOAD_SUCCESS);
}

void socket_enter_dead(Socket *s, SocketResult f) {
        Unit *u = &s->meta;
        record(&s->result, f);
        if (s->result == SOCKET_SUCCESS)
                unit_log_success(u);
        else
                unit_log_failure(u, socket_result_to_string(s->result));
        (void) unit_warn_leftover_processes(u, /* start= */ false);
        socket_set_state(s, s->result != SOCKET_SUCCESS ? SOCKET_FAILED : SOCKET_DEAD);
        s->exec_runtime = exec_runtime_destroy(s->exec_runtime);
        unit_destroy_runtime_data(u, &s->exec_context, /* destroy_runtime_dir= */ true);
        unit_unref_uid_gid(u, /* destroy_now= */ true);
}

void socket_enter_signal(Socket *s, SocketState state, SocketResult f) {
        Unit *u = &s->meta;
        record(&s->result, f);

        KillOperation op = state == SOCKET_STOP_PRE_SIGTERM
                                   ? (u->job && u->job->type == JOB_RESTART ? KILL_RESTART : KILL_TERMINATE)
                           : state == SOCKET_FINAL_SIGTERM ? KILL_TERMINATE
                                                           : KILL_KILL;
        int r = unit_kill_context(u, op);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to kill processes: %m");
        else if (r > 0) {
                if (r = arm_timer(s, /* relative= */ true, s->timeout_usec); r >= 0)
                        return socket_set_state(s, state);
                log_unit_warning_errno(u, r, "Failed to install timer: %m");
        } else {
                switch (state) {
                case SOCKET_STOP_PRE_SIGTERM:
                        return socket_enter_signal(s, SOCKET_STOP_PRE_SIGKILL, SOCKET_SUCCESS);
                case SOCKET_STOP_PRE_SIGKILL:
                        return socket_enter_stop_post(s, SOCKET_SUCCESS);
                case SOCKET_FINAL_SIGTERM:
                        return socket_enter_signal(s, SOCKET_FINAL_SIGKILL, SOCKET_SUCCESS);
                default:
                        return socket_enter_dead(s, SOCKET_SUCCESS);
                }
        }

        if (IN_SET(state, SOCKET_STOP_PRE_SIGTERM, SOCKET_STOP_PRE_SIGKILL))
                socket_enter_stop_post(s, SOCKET_FAILURE_RESOURCES);
        else
                socket_enter_dead(s, SOCKET_FAILURE_RESOURCES);
}

void socket_enter_stop_post(Socket *s, SocketResult f) {
        record(&s->result, f);
        int r = spawn_list_head(s, SOCKET_EXEC_STOP_POST, "stop-post");
        if (r < 0)
                socket_enter_signal(s, SOCKET_FINAL_SIGTERM, SOCKET_FAILURE_RESOURCES);
        else if (r > 0)
                socket_set_state(s, SOCKET_STOP_POST);
        else
                socket_enter_signal(s, SOCKET_FINAL_SIGTERM, SOCKET_SUCCESS);
}

void socket_enter_stop_pre(Socket *s, SocketResult f) {
        record(&s->result, f);
        int r = spawn_list_head(s, SOCKET_EXEC_STOP_PRE, "stop-pre");
        if (r < 0)
                socket_enter_stop_post(s, SOCKET_FAILURE_RESOURCES);
        else if (r > 0)
                socket_set_state(s, SOCKET_STOP_PRE);
        else
                socket_enter_stop_post(s, SOCKET_SUCCESS);
}

void socket_enter_listening(Socket *s) {
        if (!s->accept && s->flush_pending) {
                log_unit_debug(&s->meta, "Flushing socket before listening.");
                flush_ports(s);
        }
        if (int r = socket_watch_fds(s); r < 0) {
                log_unit_warning_errno(&s->meta, r, "Failed to watch sockets: %m");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }
        socket_set_state(s, SOCKET_LISTENING);
}

void socket_enter_start_post(Socket *s) {
        int r = spawn_list_head(s, SOCKET_EXEC_START_POST, "start-post");
        if (r < 0)
                socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        else if (r > 0)
                socket_set_state(s, SOCKET_START_POST);
        else
                socket_enter_listening(s);
}

void socket_enter_start_chown(Socket *s) {
        Unit *u = &s->meta;
        if (int r = socket_open_fds(s); r < 0) {
                log_unit_warning_errno(u, r, "Failed to listen on sockets: %m");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }
        if (isempty(s->user) && isempty(s->group))
                return socket_enter_start_post(s);

        unwatch_control_pid(s);
        s->control_command = nullptr;
        s->control_command_id = SOCKET_EXEC_START_CHOWN;
        if (int r = socket_chown(s, &s->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'start-chown' task: %m");
                return socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
        }
        socket_set_state(s, SOCKET_START_CHOWN);
}

void socket_enter_start_pre(Socket *s) {
        Unit *u = &s->meta;
        unwatch_control_pid(s);
        (void) unit_warn_leftover_processes(u, /* start= */ true);
        int r = spawn_list_head(s, SOCKET_EXEC_START_PRE, "start-pre");
        if (r < 0)
                socket_enter_dead(s, SOCKET_FAILURE_RESOURCES);
        else if (r > 0)
                socket_set_state(s, SOCKET_START_PRE);
        else
                socket_enter_start_chown(s);
}

int socket_spawn(Socket *s, ExecCommand *c, PidRef *ret) {
        Unit *u = &s->meta;
        assert(c && ret);
        ExecParameters params =
                EXEC_PARAMETERS_INIT(ExecFlags(EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN));
        ExecParamsGuard clear{&params};

        if (int r = unit_prepare_exec(u); r < 0)
                return r;
        if (int r = arm_timer(s, /* relative= */ true, s->timeout_usec); r < 0)
                return r;
        if (int r = unit_set_exec_params(u, &params); r < 0)
                return r;

        // The ports only exist from start-chown on; the start-pre commands get none.
        if (s->pass_fds_to_exec) {
                int *fds = nullptr;
                int n = socket_collect_fds(s, &fds);
                if (n < 0)
                        return n;
                params.fds = fds;
                for (int i = 0; i < n; i++)
                        if (int r = strv_extend(&params.fd_names, socket_fdname(s)); r < 0)
                                return r;
                params.n_socket_fds = n;
                params.flags = ExecFlags(params.flags | EXEC_PASS_FDS);
        }

        PidRef pidref = PIDREF_NULL;
        PidRefGuard guard{&pidref};
        if (int r = exec_spawn(u, c, &s->exec_context, &params, s->exec_runtime, &s->cgroup_context, &pidref); r < 0)
                return r;
        if (int r = unit_watch_pidref(u, &pidref, /* exclusive= */ true); r < 0)
                return r;
        *ret = pidref;
        guard.release();
        return 0;
}

void socket_run_next(Socket *s) {
        assert(s->control_command && s->control_command->next);
        unwatch_control_pid(s);
        s->control_command = s->control_command->next;
        pidref_done(&s->control_pid);
        if (int r = socket_spawn(s, s->control_command, &s->control_pid); r < 0) {
                log_unit_warning_errno(&s->meta, r, "Failed to spawn next task: %m");
                if (s->state == SOCKET_START_POST)
                        socket_enter_stop_pre(s, SOCKET_FAILURE_RESOURCES);
                else if (s->state == SOCKET_STOP_POST)
                        socket_enter_dead(s, SOCKET_FAILURE_RESOURCES);
                else
                        socket_enter_signal(s, SOCKET_FINAL_SIGTERM, SOCKET_FAILURE_RESOURCES);
        }
}

int socket_start(Unit *u) {
        Socket *s = SOCKET(u);

        if (Unit *service = s->service.target) {
                if (service->load_state != UNIT_LOADED) {
                        log_unit_error(u, "Socket service %s not loaded, refusing.", service->id);
                        return -ENOENT;
                }
                // A service about to restart is no obstacle: it is what the socket is for.
                if (!inactive_or_failed(unit_active_state(service)) &&
                    !IN_SET(SERVICE(service)->state, SERVICE_AUTO_RESTART, SERVICE_AUTO_RESTART_QUEUED)) {
                        log_unit_error(u, "Socket service %s already active, refusing.", service->id);
                        return -EBUSY;
                }
        }

        assert(IN_SET(s->state, SOCKET_DEAD, SOCKET_FAILED));
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;

        s->result = SOCKET_SUCCESS;
        exec_command_reset_status_list_array(s->exec_command, _SOCKET_EXEC_COMMAND_MAX);
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u))
                crt->reset_accounting = true;

        socket_enter_start_pre(s);
        return 1;
}

int socket_stop(Unit *u) {
        Socket *s = SOCKET(u);
        switch (s->state) {
        case SOCKET_STOP_PRE:
        case SOCKET_STOP_PRE_SIGTERM:
        case SOCKET_STOP_PRE_SIGKILL:
        case SOCKET_STOP_POST:
        case SOCKET_FINAL_SIGTERM:
        case SOCKET_FINAL_SIGKILL:
                return 0;
        case SOCKET_START_PRE:
        case SOCKET_START_CHOWN:
        case SOCKET_START_POST:
                // The start commands are cut short; ExecStopPre= has nothing to act on yet.
                socket_enter_signal(s, SOCKET_STOP_PRE_SIGTERM, SOCKET_SUCCESS);
                return -EAGAIN;
        case SOCKET_CLEANING:
                socket_enter_signal(s, SOCKET_FINAL_SIGKILL, SOCKET_SUCCESS);
                return 0;
        case SOCKET_LISTENING:
        case SOCKET_RUNNING:
                socket_enter_stop_pre(s, SOCKET_SUCCESS);
                return 1;
        default:
                assert_not_reached();
        }
}

void socket_sigchld_event(Unit *u, pid_t pid, int code, int status) {
        Socket *s = SOCKET(u);
        assert(pid >= 0);
        if (pid != s->control_pid.pid)
                return;
        pidref_done(&s->control_pid);

        SocketResult f = is_clean_exit(code, status, EXIT_CLEAN_COMMAND, nullptr) ? SOCKET_SUCCESS
                         : code == CLD_EXITED                                     ? SOCKET_FAILURE_EXIT_CODE
                         : code == CLD_KILLED                                     ? SOCKET_FAILURE_SIGNAL
                         : code == CLD_DUMPED                                     ? SOCKET_FAILURE_CORE_DUMP
                                              : (assert_not_reached(), SOCKET_SUCCESS);
        if (s->control_command) {
                exec_status_exit(&s->control_command->exec_status, &s->exec_context, pid, code, status);
                if (s->control_command->flags & EXEC_COMMAND_IGNORE_FAILURE)
                        f = SOCKET_SUCCESS;
        }
        unit_log_process_exit(u, "Control process", socket_exec_command_to_string(s->control_command_id),
                              f == SOCKET_SUCCESS, code, status);
        record(&s->result, f);

        if (s->control_command && s->control_command->next && f == SOCKET_SUCCESS) {
                log_unit_debug(u, "Running next command for state %s", socket_state_to_string(s->state));
                socket_run_next(s);
        } else {
                s->control_command = nullptr;
                s->control_command_id = _SOCKET_EXEC_COMMAND_INVALID;
                log_unit_debug(u, "Got final SIGCHLD for state %s", socket_state_to_string(s->state));

                bool ok = f == SOCKET_SUCCESS;
                switch (s->state) {
                case SOCKET_START_PRE:
                        if (ok)
                                socket_enter_start_chown(s);
                        else
                                socket_enter_signal(s, SOCKET_FINAL_SIGTERM, f);
                        break;
                case SOCKET_START_CHOWN:
                        if (ok)
                                socket_enter_start_post(s);
                        else
                                socket_enter_stop_pre(s, f);
                        break;
                case SOCKET_START_POST:
                        if (ok)
                                socket_enter_listening(s);
                        else
                                socket_enter_stop_pre(s, f);
                        break;
                case SOCKET_STOP_PRE:
                case SOCKET_STOP_PRE_SIGTERM:
                case SOCKET_STOP_PRE_SIGKILL:
                        socket_enter_stop_post(s, f);
                        break;
                case SOCKET_STOP_POST:
                case SOCKET_FINAL_SIGTERM:
                case SOCKET_FINAL_SIGKILL:
                        socket_enter_dead(s, f);
                        break;
                case SOCKET_CLEANING:
                        record(&s->clean_result, f);
                        socket_enter_dead(s, SOCKET_SUCCESS);
                        break;
                default:
                        assert_not_reached();
                }
        }
        unit_add_to_dbus_queue(u);
}

int socket_dispatch_timer(vx_event_source *source, uint64_t, void *userdata) {
        Socket *s = static_cast<Socket *>(userdata);
        Unit *u = &s->meta;
        assert(s->timer_event_source == source);
        (void) source;
        bool sigkill = s->kill_context.send_sigkill;

        switch (s->state) {
        case SOCKET_START_PRE:
                log_unit_warning(u, "Starting timed out. Terminating.");
                socket_enter_signal(s, SOCKET_FINAL_SIGTERM, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_START_CHOWN:
        case SOCKET_START_POST:
                log_unit_warning(u, "Starting timed out. Stopping.");
                socket_enter_stop_pre(s, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_STOP_PRE:
                log_unit_warning(u, "Stopping timed out. Terminating.");
                socket_enter_signal(s, SOCKET_STOP_PRE_SIGTERM, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_STOP_PRE_SIGTERM:
                if (sigkill) {
                        log_unit_warning(u, "Stopping timed out. Killing.");
                        socket_enter_signal(s, SOCKET_STOP_PRE_SIGKILL, SOCKET_FAILURE_TIMEOUT);
                } else {
                        log_unit_warning(u, "Stopping timed out. Skipping SIGKILL. Ignoring.");
                        socket_enter_stop_post(s, SOCKET_FAILURE_TIMEOUT);
                }
                break;
        case SOCKET_STOP_PRE_SIGKILL:
                log_unit_warning(u, "Processes still around after SIGKILL. Ignoring.");
                socket_enter_stop_post(s, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_STOP_POST:
                log_unit_warning(u, "Stopping timed out (2). Terminating.");
                socket_enter_signal(s, SOCKET_FINAL_SIGTERM, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_FINAL_SIGTERM:
                if (sigkill) {
                        log_unit_warning(u, "Stopping timed out (2). Killing.");
                        socket_enter_signal(s, SOCKET_FINAL_SIGKILL, SOCKET_FAILURE_TIMEOUT);
                } else {
                        log_unit_warning(u, "Stopping timed out (2). Skipping SIGKILL. Ignoring.");
                        socket_enter_dead(s, SOCKET_FAILURE_TIMEOUT);
                }
                break;
        case SOCKET_FINAL_SIGKILL:
                log_unit_warning(u, "Still around after SIGKILL (2). Entering failed mode.");
                socket_enter_dead(s, SOCKET_FAILURE_TIMEOUT);
                break;
        case SOCKET_CLEANING:
                log_unit_warning(u, "Cleaning timed out. killing.");
                record(&s->clean_result, SOCKET_FAILURE_TIMEOUT);
                socket_enter_signal(s, SOCKET_FINAL_SIGKILL, SOCKET_SUCCESS);
                break;
        default:
                assert_not_reached();
        }
        return 0;
}

int socket_test_startable(Unit *u) {
        Socket *s = SOCKET(u);
        if (IN_SET(s->state, SOCKET_START_PRE, SOCKET_START_CHOWN, SOCKET_START_POST))
                return 0;
        if (int r = unit_test_start_limit(u); r < 0) {
                socket_enter_dead(s, SOCKET_FAILURE_START_LIMIT_HIT);
                return r;
        }
        return 1;
}

void socket_reset_failed(Unit *u) {
        Socket *s = SOCKET(u);
        if (s->state == SOCKET_FAILED)
                socket_set_state(s, SOCKET_DEAD);
        s->result = SOCKET_SUCCESS;
        s->clean_result = SOCKET_SUCCESS;
}

int socket_get_timeout(Unit *u, usec_t *ret) {
        return unit_timer_get_timeout(SOCKET(u)->timer_event_source, ret);
}

void socket_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts) {
        Socket *s = SOCKET(u);
        assert(ucred && ts);
        if (ucred->pid != s->control_pid.pid || !s->control_command)
                return;
        exec_status_handoff(&s->control_command->exec_status, ucred, ts);
        unit_add_to_dbus_queue(u);
}

int socket_coldplug(Unit *u) {
        Socket *s = SOCKET(u);
        assert(s->state == SOCKET_DEAD);
        SocketState st = s->deserialized_state;
        if (st == SOCKET_DEAD)
                return 0;

        if (pidref_is_set(&s->control_pid) && pidref_is_unwaited(&s->control_pid) > 0 && state_with_process(st)) {
                if (int r = unit_watch_pidref(u, &s->control_pid, /* exclusive= */ false); r < 0)
                        return r;
                if (int r = arm_timer(s, /* relative= */ false,
                                      usec_add(u->state_change_timestamp.monotonic, s->timeout_usec));
                    r < 0)
                        return r;
        }

        if (IN_SET(st, SOCKET_START_CHOWN, SOCKET_START_POST, SOCKET_LISTENING, SOCKET_RUNNING)) {
                bool some_open = false, all_open = true;
                for (SocketPort *p = s->ports; p; p = p->next) {
                        if (p->fd >= 0)
                                some_open = true;
                        else
                                all_open = false;
                }
                // The ports are only reopened by a restart: reopening here could take an address
                // from whoever has it now.
                if (!some_open)
                        log_unit_warning(u, "Socket unit configuration has changed while unit has been running, no "
                                            "open socket file descriptor left. The socket unit is not functional "
                                            "until restarted.");
                else if (!all_open)
                        log_unit_warning(u, "Socket unit configuration has changed while unit has been running, and "
                                            "some socket file descriptors have not been opened yet. The socket unit "
                                            "is not fully functional until restarted.");
        }

        if (st == SOCKET_LISTENING)
                if (int r = socket_watch_fds(s); r < 0)
                        return r;
        if (!IN_SET(st, SOCKET_DEAD, SOCKET_FAILED, SOCKET_CLEANING))
                (void) unit_setup_exec_runtime(u);

        socket_set_state(s, st);
        return 0;
}

} // extern "C"
