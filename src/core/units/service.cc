// Service units: processes the manager starts, watches and restarts. Here: the record's defaults, the
// load with its completion and verification, the dump and the queries the generic unit code asks.
#include "service.h"

#include <libaudit.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup.h"
#include "cgroup-util.h"
#include "exec-credential.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "job.h"
#include "list.h"
#include "open-file.h"
#include "path-util.h"
#include "service-bus.h"
#include "signal-util.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "units-internal.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"

namespace {

// Position is the enum value in each of these tables, so an entry moved here without the same move
// in the enum gives a setting the wrong name. The explicit array size catches a surplus entry at
// compile time, but a forgotten one only leaves a null pointer at the end.
const char *const service_type_table[_SERVICE_TYPE_MAX] = {
        "simple", "forking", "oneshot", "dbus", "notify", "notify-reload", "idle", "exec",
};

const char *const service_exit_type_table[_SERVICE_EXIT_TYPE_MAX] = {"main", "cgroup"};

const char *const service_restart_table[_SERVICE_RESTART_MAX] = {
        "no", "on-success", "on-failure", "on-abnormal", "on-watchdog", "on-abort", "always",
};

const char *const service_restart_mode_table[_SERVICE_RESTART_MODE_MAX] = {"normal", "direct", "debug"};

const char *const service_exec_command_table[_SERVICE_EXEC_COMMAND_MAX] = {
        "ExecCondition", "ExecStartPre", "ExecStart", "ExecStartPost", "ExecReload", "ExecStop", "ExecStopPost",
};

// Runs in step with the table above: index 2 is "ExecStart" there and "ExecStartEx" here, and both
// are looked up with a ServiceExecCommand. A new command kind needs a name at the same position in
// both.
const char *const service_exec_ex_command_table[_SERVICE_EXEC_COMMAND_MAX] = {
        "ExecConditionEx", "ExecStartPreEx", "ExecStartEx",    "ExecStartPostEx",
        "ExecReloadEx",    "ExecStopEx",     "ExecStopPostEx",
};

const char *const notify_state_table[_NOTIFY_STATE_MAX] = {"unknown", "ready", "reloading", "stopping"};

const char *const service_result_table[_SERVICE_RESULT_MAX] = {
        "success",   "resources", "protocol",        "timeout",  "exit-code",      "signal",
        "core-dump", "watchdog",  "start-limit-hit", "oom-kill", "exec-condition",
};

const char *const service_timeout_failure_mode_table[_SERVICE_TIMEOUT_FAILURE_MODE_MAX] = {"terminate", "abort",
                                                                                           "kill"};

} // namespace

// The tables stay private to this file while the lookups are defined outside the anonymous
// namespace. service_dump wraps most results in strna() because a field can hold a value without a
// name, such as the negative type set by service_init.
DEFINE_STRING_TABLE_LOOKUP(service_type, ServiceType, service_type_table)
DEFINE_STRING_TABLE_LOOKUP(service_exit_type, ServiceExitType, service_exit_type_table)
DEFINE_STRING_TABLE_LOOKUP(service_restart, ServiceRestart, service_restart_table)
DEFINE_STRING_TABLE_LOOKUP(service_restart_mode, ServiceRestartMode, service_restart_mode_table)
DEFINE_STRING_TABLE_LOOKUP(service_exec_command, ServiceExecCommand, service_exec_command_table)
DEFINE_STRING_TABLE_LOOKUP(service_exec_ex_command, ServiceExecCommand, service_exec_ex_command_table)
DEFINE_STRING_TABLE_LOOKUP(notify_state, NotifyState, notify_state_table)
DEFINE_STRING_TABLE_LOOKUP(service_result, ServiceResult, service_result_table)
DEFINE_STRING_TABLE_LOOKUP(service_timeout_failure_mode, ServiceTimeoutFailureMode, service_timeout_failure_mode_table)

void service_init(Unit *u) {
        Service *s = SERVICE(u);
        // Defaults go in while the unit is still a stub, before service_load reads the unit's
        // files, so that a setting found there replaces the default and not the other way round.
        assert(u->load_state == UNIT_STUB);
        const UnitDefaultSettings *d = &u->manager->unit_defaults;

        s->timeout_start_usec = d->timeout_start_usec;
        s->timeout_stop_usec = d->timeout_stop_usec;
        s->timeout_abort_usec = d->timeout_abort_usec;
        s->timeout_abort_set = d->timeout_abort_set;
        s->restart_usec = d->restart_usec;
        // USEC_INFINITY stands for "not configured" in this field and the next. service_verify
        // compares against it to find settings that were given without their counterpart.
        s->restart_max_delay_usec = USEC_INFINITY;
        s->runtime_max_usec = USEC_INFINITY;
        // A negative type means that none was chosen. service_load tests for this and derives the
        // type from the other settings, so the default must not be a real type.
        s->type = _SERVICE_TYPE_INVALID;
        // Zero is a valid descriptor number, so an unused descriptor field has to hold a negative
        // value or later code could take standard input for a descriptor of this service.
        s->socket_fd = -EBADF;
        s->stdin_fd = s->stdout_fd = s->stderr_fd = -EBADF;
        s->guess_main_pid = true;
        s->main_pid = PIDREF_NULL;
        s->control_pid = PIDREF_NULL;
        s->control_command_id = _SERVICE_EXEC_COMMAND_INVALID;
        s->exec_context.keyring_mode = MANAGER_IS_SYSTEM(u->manager) ? EXEC_KEYRING_PRIVATE : EXEC_KEYRING_INHERIT;
        // Negative means no override is in force; service_dump then shows notify_access instead.
        s->notify_access_override = _NOTIFY_ACCESS_INVALID;
        s->watchdog_original_usec = USEC_INFINITY;
        // Negative until service_load settles it from delegation or the manager's default. Zero
        // would not do, since the test there is for a value below zero.
        s->oom_policy = _OOM_POLICY_INVALID;
        s->reload_begin_usec = USEC_INFINITY;
        s->reload_signal = SIGHUP;
        s->fd_store_preserve_mode = EXEC_PRESERVE_RESTART;
}

// Gives up what the record holds, roughly in the order memory, watches, event sources,
// descriptors. Pointers are set to null or to the release function's return value as they go, so
// the record keeps no stale pointer if something looks at it later in the teardown.
void service_done(Unit *u) {
        Service *s = SERVICE(u);

        // The condition reads the list head afresh on each pass and ends the loop at null, so an
        // empty list needs no special case. Each entry is unlinked before it is freed; the other
        // way round, the unlinking would read freed memory.
        while (OpenFile *of = s->open_files) {
                list_remove(&s->open_files, of);
                open_file_free(of);
        }
        free_and_clear(s->pid_file);
        free_and_clear(s->status_text);
        free_and_clear(s->status_bus_error);
        free_and_clear(s->status_varlink_error);
        s->exec_runtime = exec_runtime_free(s->exec_runtime);

        // The loop variable has to be a reference: with a copy, the array slots would go on
        // pointing at the freed command lists.
        for (auto &l : s->exec_command)
                l = exec_command_free_list(l);
        // These two are cleared but not freed, because they do not own a command. Freeing them as
        // well as the lists could release the same command twice.
        s->main_command = s->control_command = nullptr;

        exit_status_set_free(&s->restart_prevent_status);
        exit_status_set_free(&s->restart_force_status);
        exit_status_set_free(&s->success_status);

        unit_unwatch_pidref_done(u, &s->main_pid);
        unit_unwatch_pidref_done(u, &s->control_pid);
        service_unwatch_pid_file(s);

        // The name is needed to end the watch that service_setup_bus_name began, so it is freed
        // only after that call. Without a name no watch was set up.
        if (s->bus_name) {
                unit_unwatch_bus_name(u, s->bus_name);
                free_and_clear(s->bus_name);
        }
        free_and_clear(s->usb_function_descriptors);
        free_and_clear(s->usb_function_strings);

        // The event sources go while the record still exists, so that no timer or descriptor event
        // is left to call back into a service that is gone.
        s->watchdog_event_source = vx_event_source_disable_unref(s->watchdog_event_source);
        s->watchdog_timestamp = DualTimestamp{};
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);
        s->bus_name_pid_lookup_slot = vx_bus_slot_unref(s->bus_name_pid_lookup_slot);

        service_release_socket_fd(s);
        service_release_stdio_fd(s);
        service_release_fd_store(s);
        service_release_extra_fds(s);

        s->mount_request = vx_bus_message_unref(s->mount_request);
}

namespace {

// Settles where input and outputs go once the unit's settings are read. A null input and an
// inherited output are both the default and something a unit can ask for, and the code treats the
// two cases alike: null input with data configured becomes data input even if null was written
// out.
void service_fix_stdio(Service *s) {
        ExecContext *c = &s->exec_context;
        if (c->std_input == EXEC_INPUT_NULL && c->stdin_data_size > 0)
                c->std_input = EXEC_INPUT_DATA;

        // With the input on a terminal or a socket, inherited outputs follow it there.
        if (IN_SET(c->std_input, EXEC_INPUT_TTY, EXEC_INPUT_TTY_FORCE, EXEC_INPUT_TTY_FAIL, EXEC_INPUT_SOCKET,
                   EXEC_INPUT_NAMED_FD))
                return;
        // Only inputs that cannot carry output get here, such as null or data. An output inherited
        // from one of those would have nowhere to go, so the manager's defaults are used.
        const UnitDefaultSettings *d = &s->meta.manager->unit_defaults;
        // Standard error is decided first because the test needs the output's original value. With
        // both inherited, each gets its own default. With output set to a file and error
        // inherited, neither line applies and error goes on following output. Swapping the two
        // steps would leave error inherited in the first case.
        if (c->std_error == EXEC_OUTPUT_INHERIT && c->std_output == EXEC_OUTPUT_INHERIT)
                c->std_error = d->std_error;
        if (c->std_output == EXEC_OUTPUT_INHERIT)
                c->std_output = d->std_output;
}

// Adds the ordering and requirements that ordinary services want, unless the unit turned them off.
// Stops at the first failure and returns its negative error; dependencies added before it are not
// taken back here.
int service_add_default_dependencies(Service *s) {
        Unit *u = &s->meta;
        if (!u->default_dependencies)
                return 0;
        int r;
        // A system service requires and follows sysinit.target. In a user manager the requirement
        // is on basic.target instead, and its ordering comes from the next call.
        if (MANAGER_IS_SYSTEM(u->manager))
                r = unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES, SPECIAL_SYSINIT_TARGET,
                                                      /* add_reference= */ true, UNIT_DEPENDENCY_DEFAULT);
        else
                r = unit_add_dependency_by_name(u, UNIT_REQUIRES, SPECIAL_BASIC_TARGET, /* add_reference= */ true,
                                                UNIT_DEPENDENCY_DEFAULT);
        if (r < 0)
                return r;
        // Ordering only, for both kinds of manager. A system service thus waits for basic.target
        // if that is being started too, but does not pull it in through this dependency.
        r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_BASIC_TARGET, /* add_reference= */ true,
                                        UNIT_DEPENDENCY_DEFAULT);
        if (r < 0)
                return r;
        // The conflict makes the start of shutdown.target stop this service, and the ordering
        // makes the target wait until the stop is done. With the conflict alone, shutdown could go
        // on while the service is still stopping.
        return unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET,
                                                 /* add_reference= */ true, UNIT_DEPENDENCY_DEFAULT);
}

// Does nothing without a bus name. With one, the name is watched whatever the service type, but
// only Type=dbus gets the dependencies on the bus socket.
int service_setup_bus_name(Service *s) {
        Unit *u = &s->meta;
        if (!s->bus_name)
                return 0;
        // These dependencies are not subject to default_dependencies: a service whose start is
        // judged by its bus name cannot work without the bus. They are therefore recorded as
        // coming from the unit file and not as defaults.
        if (s->type == SERVICE_DBUS) {
                int r = unit_add_dependency_by_name(u, UNIT_REQUIRES, SPECIAL_DBUS_SOCKET, /* add_reference= */ true,
                                                    UNIT_DEPENDENCY_FILE);
                // The ordering is added only if the requirement succeeded, so the check below
                // reports the first of the two errors.
                if (r >= 0)
                        r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_DBUS_SOCKET, /* add_reference= */ true,
                                                        UNIT_DEPENDENCY_FILE);
                if (r < 0)
                        return log_unit_error_errno(u, r, "Failed to add dependency on dbus.socket: %m");
        }
        int r = unit_watch_bus_name(u, s->bus_name);
        // One unit at a time can claim a bus name. If two services name the same one, the one
        // loaded second fails here with -EEXIST, and the separate message tells the administrator
        // why.
        if (r == -EEXIST)
                return log_unit_error_errno(
                        u, r, "Two services allocated for the same bus name %s, refusing operation.", s->bus_name);
        if (r < 0)
                return log_unit_error_errno(u, r, "Cannot watch bus name %s: %m", s->bus_name);
        return 0;
}

// Checks the completed record for settings that contradict each other. The first group of tests
// refuses the unit with -ENOEXEC at the first hit; the second only warns and lets the load
// succeed. The type must already be resolved, because most of the tests depend on it.
int service_verify(Service *s) {
        Unit *u = &s->meta;
        assert(u->load_state == UNIT_LOADED);

        for (int i = 0; i < _SERVICE_EXEC_COMMAND_MAX; i++)
                for (ExecCommand *c = s->exec_command[i]; c; c = c->next) {
                        // A bare name is looked up along the executor's search path.
                        if (!path_is_absolute(c->path) && !filename_is_valid(c->path))
                                return log_unit_error_errno(
                                        u, SYNTHETIC_ERRNO(ENOEXEC),
                                        "Service %s= binary path \"%s\" is neither a valid executable name "
                                        "nor an absolute path. Refusing.",
                                        service_exec_command_to_string(static_cast<ServiceExecCommand>(i)), c->path);
                        // A program is run with its name as the first argument, so even a command
                        // without parameters has one entry here.
                        if (strv_isempty(c->argv))
                                return log_unit_error_errno(
                                        u, SYNTHETIC_ERRNO(ENOEXEC), "Service has an empty argv in %s=. Refusing.",
                                        service_exec_command_to_string(static_cast<ServiceExecCommand>(i)));
                }

        bool has_start = s->exec_command[SERVICE_EXEC_START];
        bool has_success_action = u->success_action != EMERGENCY_ACTION_NONE;
        // A unit needs at least something to do: a command to start, a command to stop, or an
        // action to trigger on success.
        if (!has_start && !s->exec_command[SERVICE_EXEC_STOP] && !has_success_action)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Service has no ExecStart=, ExecStop=, or SuccessAction=. Refusing.");
        // Types other than oneshot are defined by a main process, which has to come from
        // ExecStart=. A unit with only ExecStop= and no Type= passes, since service_load has made
        // it oneshot.
        if (!has_start && s->type != SERVICE_ONESHOT)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service has no ExecStart= setting, which is only allowed for Type=oneshot services. "
                        "Refusing.");
        // Without a start command the unit would be finished as soon as it started. Staying active
        // gives ExecStop= a later moment to run, so a unit with only ExecStop= needs
        // RemainAfterExit=yes unless it has a success action.
        if (!has_start && !has_success_action && !s->remain_after_exit)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service has no ExecStart= and no SuccessAction= settings and does not have "
                        "RemainAfterExit=yes set. Refusing.");
        // Only oneshot runs several start commands one after another; the other types follow a
        // single main process and could not tell which command that is. Testing has_start first
        // keeps the read of next away from a null list.
        if (s->type != SERVICE_ONESHOT && has_start && s->exec_command[SERVICE_EXEC_START]->next)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service has more than one ExecStart= setting, which is only allowed for Type=oneshot "
                        "services. Refusing.");
        // A oneshot service is expected to exit successfully, so these two policies would run it
        // again after every success. Policies that react to failures, such as on-failure, are
        // accepted.
        if (s->type == SERVICE_ONESHOT && IN_SET(s->restart, SERVICE_RESTART_ALWAYS, SERVICE_RESTART_ON_SUCCESS))
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service has Restart= set to either always or on-success, which isn't allowed for "
                        "Type=oneshot services. Refusing.");
        if (s->type == SERVICE_ONESHOT && s->exit_type == SERVICE_EXIT_CGROUP)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service has ExitType=cgroup set, which isn't allowed for Type=oneshot services. "
                        "Refusing.");
        // Reached only when Type=dbus was written out, because service_load picks that type by
        // itself only if there is a bus name.
        if (s->type == SERVICE_DBUS && !s->bus_name)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Service is of type D-Bus but no D-Bus service name has been specified. Refusing.");
        // When the first process of a PID namespace exits, the kernel kills the rest of the
        // namespace. A forking service starts with a process that exits once its daemon runs, so
        // the daemon would go down with it.
        if (s->type == SERVICE_FORKING && exec_needs_pid_namespace(&s->exec_context))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Service of Type=forking does not support PrivatePIDs=yes. Refusing.");

        // From here on nothing refuses the unit. Settings that come in pairs are reported if one
        // half is missing.
        if (s->usb_function_descriptors && !s->usb_function_strings)
                log_unit_warning(u,
                                 "Service has USBFunctionDescriptors= setting, but no USBFunctionStrings=. Ignoring.");
        if (!s->usb_function_descriptors && s->usb_function_strings)
                log_unit_warning(u,
                                 "Service has USBFunctionStrings= setting, but no USBFunctionDescriptors=. Ignoring.");
        if (s->runtime_max_usec != USEC_INFINITY && s->type == SERVICE_ONESHOT)
                log_unit_warning(u, "RuntimeMaxSec= has no effect in combination with Type=oneshot. Ignoring.");
        if (s->runtime_max_usec == USEC_INFINITY && s->runtime_rand_extra_usec != 0)
                log_unit_warning(u, "Service has RuntimeRandomizedExtraSec= setting, but no RuntimeMaxSec=. Ignoring.");
        // A simple service counts as started without waiting for its program to be executed, so
        // ExecStartPost= can run while the credentials are still being set up. A unit that left
        // Type= out does not get here, since credentials make service_load choose exec.
        if (s->type == SERVICE_SIMPLE && s->exec_command[SERVICE_EXEC_START_POST] &&
            exec_context_has_credentials(&s->exec_context))
                log_unit_warning(u, "Service uses a combination of Type=simple, ExecStartPost=, and credentials. This "
                                    "could lead to race conditions. Continuing.");
        // Compares with zero and not with "not positive", so an error from the query, which would
        // be negative, does not produce a warning about the cgroup version.
        if (s->exit_type == SERVICE_EXIT_CGROUP && cg_all_unified() == 0)
                log_unit_warning(u, "Service has ExitType=cgroup set, but we are running with legacy cgroups v1, which "
                                    "might not work correctly. Continuing.");
        // A growing restart delay needs both a number of steps and an upper limit to grow to. This
        // test and the next report whichever one is missing.
        if (s->restart_steps > 0 && s->restart_max_delay_usec == USEC_INFINITY)
                log_unit_warning(u, "Service has RestartSteps= but no RestartMaxDelaySec= setting. Ignoring.");
        if (s->restart_max_delay_usec != USEC_INFINITY && s->restart_steps == 0)
                log_unit_warning(u, "Service has RestartMaxDelaySec= but no RestartSteps= setting. Ignoring.");
        // The limit wins over the base delay. With RestartSec=10s and RestartMaxDelaySec=4s, 4s is
        // less than 10s and restart_usec becomes 4s, which is also what service_dump shows
        // afterwards.
        if (s->restart_max_delay_usec != USEC_INFINITY && s->restart_max_delay_usec < s->restart_usec) {
                log_unit_warning(u,
                                 "RestartMaxDelaySec= has a value smaller than RestartSec=, resetting RestartSec= to "
                                 "RestartMaxDelaySec=.");
                s->restart_usec = s->restart_max_delay_usec;
        }
        return 0;
}

} // namespace

// Reads the unit's files, fills in what they left open, then verifies the result. The order
// matters: the type is derived first because the timeout, the notify access, the bus dependencies
// and the verification all read it. An error at any step ends the load and is returned as a
// negative value.
int service_load(Unit *u) {
        Service *s = SERVICE(u);
        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        // A unit that did not end up loaded is no error of this function: its load_state already
        // tells the outcome, and there are no settings to complete or verify.
        if (u->load_state != UNIT_LOADED)
                return 0;

        // The first match wins. A unit with BusName=, credentials and ExecStart= becomes dbus;
        // without the bus name it becomes exec, without the credentials too it is simple, and with
        // no start command at all it is oneshot. A type given in the unit is left alone.
        if (s->type < 0) {
                if (s->bus_name)
                        s->type = SERVICE_DBUS;
                else if (exec_context_has_credentials(&s->exec_context))
                        s->type = SERVICE_EXEC;
                else if (s->exec_command[SERVICE_EXEC_START])
                        s->type = SERVICE_SIMPLE;
                else
                        s->type = SERVICE_ONESHOT;
        }
        // A oneshot service may do long work before it counts as started, so the manager's default
        // timeout is lifted. start_timeout_defined keeps a timeout the unit set itself, even if it
        // equals the default. Has to follow the choice of type, so that derived oneshot units are
        // covered.
        if (s->type == SERVICE_ONESHOT && !s->start_timeout_defined)
                s->timeout_start_usec = USEC_INFINITY;

        // Comes before the exec context is patched and used for dependencies, so those steps see
        // the final input and outputs.
        service_fix_stdio(s);

        int r = unit_patch_contexts(u);
        if (r < 0)
                return r;
        if (r = unit_add_exec_dependencies(u, &s->exec_context); r < 0)
                return r;
        if (r = unit_set_default_slice(u); r < 0)
                return r;

        // Unset and "none" are one value: a service that talks to the manager gets its main process heard.
        if (s->notify_access == NOTIFY_NONE &&
            (IN_SET(s->type, SERVICE_NOTIFY, SERVICE_NOTIFY_RELOAD) || s->watchdog_usec > 0 || s->n_fd_store_max > 0))
                s->notify_access = NOTIFY_MAIN;

        // With delegation the service manages its own cgroup subtree, so one process killed there
        // for lack of memory should not end the whole service. Otherwise the manager's default
        // applies. A policy set in the unit is not negative and stays.
        if (s->oom_policy < 0)
                s->oom_policy = s->cgroup_context.delegate ? OOM_CONTINUE : u->manager->unit_defaults.oom_policy;
        // Has to follow the line above, which may just have chosen the policy. Only the kill
        // policy asks for the processes of the cgroup to be killed together.
        s->cgroup_context.memory_oom_group = s->oom_policy == OOM_KILL;

        if (r = service_add_default_dependencies(s); r < 0)
                return r;
        if (r = service_setup_bus_name(s); r < 0)
                return r;
        // Runs last so that it judges the derived values as well as the configured ones. If it
        // refuses, the bus name watched a step earlier is given up in service_done.
        return service_verify(s);
}

void service_dump(Unit *u, FILE *f, const char *prefix) {
        Service *s = SERVICE(u);
        prefix = strempty(prefix);
        // One buffer serves all the time spans, so each fprintf below formats at most one. Two
        // dump_timespan(buf, ...) calls in the same argument list would overwrite each other.
        char buf[FORMAT_TIMESPAN_MAX];

        // Each format line takes two arguments, the prefix and then the value, so a line added
        // here needs both at the matching place in the list. For the notify access, a valid
        // override is shown in place of the configured value.
        fprintf(f,
                "%sService State: %s\n"
                "%sResult: %s\n"
                "%sReload Result: %s\n"
                "%sClean Result: %s\n"
                "%sLiveMount Result: %s\n"
                "%sPermissionsStartOnly: %s\n"
                "%sRootDirectoryStartOnly: %s\n"
                "%sRemainAfterExit: %s\n"
                "%sGuessMainPID: %s\n"
                "%sType: %s\n"
                "%sRestart: %s\n"
                "%sNotifyAccess: %s\n"
                "%sNotifyState: %s\n"
                "%sOOMPolicy: %s\n"
                "%sReloadSignal: %s\n",
                prefix, strna(service_state_to_string(s->state)), prefix, strna(service_result_to_string(s->result)),
                prefix, strna(service_result_to_string(s->reload_result)), prefix,
                strna(service_result_to_string(s->clean_result)), prefix,
                strna(service_result_to_string(s->live_mount_result)), prefix, yes_no(s->permissions_start_only),
                prefix, yes_no(s->root_directory_start_only), prefix, yes_no(s->remain_after_exit), prefix,
                yes_no(s->guess_main_pid), prefix, strna(service_type_to_string(s->type)), prefix,
                strna(service_restart_to_string(s->restart)), prefix,
                strna(notify_access_to_string(s->notify_access_override >= 0 ? s->notify_access_override
                                                                             : s->notify_access)),
                prefix, strna(notify_state_to_string(s->notify_state)), prefix,
                strna(oom_policy_to_string(s->oom_policy)), prefix, strna(signal_to_string(s->reload_signal)));

        if (pidref_is_set(&s->control_pid))
                fprintf(f, "%sControl PID: %i\n", prefix, s->control_pid.pid);
        if (pidref_is_set(&s->main_pid))
                fprintf(f, "%sMain PID: %i\n%sMain PID Known: %s\n%sMain PID Alien: %s\n", prefix, s->main_pid.pid,
                        prefix, yes_no(s->main_pid_known), prefix, yes_no(s->main_pid_alien));
        if (s->pid_file)
                fprintf(f, "%sPIDFile: %s\n", prefix, s->pid_file);
        if (s->bus_name)
                fprintf(f, "%sBusName: %s\n%sBus Name Good: %s\n", prefix, s->bus_name, prefix,
                        yes_no(s->bus_name_good));
        if (s->accept_socket.target)
                fprintf(f, "%sAccept Socket: %s\n", prefix, s->accept_socket.target->id);

        fprintf(f, "%sRestartSec: %s\n", prefix, dump_timespan(buf, s->restart_usec));
        fprintf(f, "%sRestartSteps: %u\n", prefix, s->restart_steps);
        fprintf(f, "%sRestartMaxDelaySec: %s\n", prefix, dump_timespan(buf, s->restart_max_delay_usec));
        fprintf(f, "%sTimeoutStartSec: %s\n", prefix, dump_timespan(buf, s->timeout_start_usec));
        fprintf(f, "%sTimeoutStopSec: %s\n", prefix, dump_timespan(buf, s->timeout_stop_usec));
        fprintf(f, "%sTimeoutStartFailureMode: %s\n", prefix,
                strna(service_timeout_failure_mode_to_string(s->timeout_start_failure_mode)));
        fprintf(f, "%sTimeoutStopFailureMode: %s\n", prefix,
                strna(service_timeout_failure_mode_to_string(s->timeout_stop_failure_mode)));
        if (s->timeout_abort_set)
                fprintf(f, "%sTimeoutAbortSec: %s\n", prefix, dump_timespan(buf, s->timeout_abort_usec));
        fprintf(f, "%sRuntimeMaxSec: %s\n", prefix, dump_timespan(buf, s->runtime_max_usec));
        fprintf(f, "%sRuntimeRandomizedExtraSec: %s\n", prefix, dump_timespan(buf, s->runtime_rand_extra_usec));
        fprintf(f, "%sWatchdogSec: %s\n", prefix, dump_timespan(buf, s->watchdog_usec));

        kill_context_dump(&s->kill_context, f, prefix);
        exec_context_dump(&s->exec_context, f, prefix);

        // If the longer prefix cannot be allocated, the commands are printed with the plain
        // prefix; a dump with less indentation is better than none.
        OwnedStr deeper{strjoin(prefix, "\t")};
        for (int i = 0; i < _SERVICE_EXEC_COMMAND_MAX; i++) {
                if (!s->exec_command[i])
                        continue;
                fprintf(f, "%s%s %s:\n", prefix, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                        service_exec_command_to_string(static_cast<ServiceExecCommand>(i)));
                exec_command_dump_list(s->exec_command[i], f, deeper.get() ?: prefix);
        }

        if (s->status_text)
                fprintf(f, "%sStatus Text: %s\n", prefix, s->status_text);
        if (s->status_errno > 0)
                fprintf(f, "%sStatus Errno: %s\n", prefix, strerror(s->status_errno));
        if (s->status_bus_error)
                fprintf(f, "%sStatus Bus Error: %s\n", prefix, s->status_bus_error);
        if (s->status_varlink_error)
                fprintf(f, "%sStatus Varlink Error: %s\n", prefix, s->status_varlink_error);

        if (s->n_fd_store_max > 0)
                fprintf(f,
                        "%sFile Descriptor Store Max: %u\n"
                        "%sFile Descriptor Store Pin: %s\n"
                        "%sFile Descriptor Store Current: %zu\n",
                        prefix, s->n_fd_store_max, prefix,
                        strna(exec_preserve_mode_to_string(s->fd_store_preserve_mode)), prefix, s->n_fd_store);

        // Each list heads its first line and aligns the others under it.
        static const char kIndent[] = "                            ";
        // Both headings and the blank one are 28 characters long. If a heading is reworded, the
        // build fails until the indentation matches it again.
        static_assert(sizeof(kIndent) == sizeof("File Descriptor Store Entry:"));
        static_assert(sizeof(kIndent) == sizeof("Extra File Descriptor Entry:"));
        // Comparing with the list head finds the first entry, which gets the heading. The
        // descriptors passed as extras below are an array, so there index 0 does the same job.
        if (s->n_fd_store_max > 0)
                for (ServiceFDStore *fs = s->fd_store; fs; fs = fs->next)
                        service_dump_fd(fs->fd, fs->fdname,
                                        fs == s->fd_store ? "File Descriptor Store Entry:" : kIndent, f, prefix);
        for (size_t i = 0; i < s->n_extra_fds; i++)
                service_dump_fd(s->extra_fds[i].fd, s->extra_fds[i].fdname,
                                i == 0 ? "Extra File Descriptor Entry:" : kIndent, f, prefix);

        for (OpenFile *of = s->open_files; of; of = of->next) {
                // Declared inside the loop so that each string is released before the next one is
                // made, also when the conversion fails and the entry is skipped.
                OwnedStr text;
                if (int r = open_file_to_string(of, text.put()); r < 0) {
                        log_unit_debug_errno(u, r, "Failed to convert OpenFile= setting to string, ignoring: %m");
                        continue;
                }
                fprintf(f, "%sOpen File: %s\n", prefix, text.get());
        }

        cgroup_context_dump(u, f, prefix);
}

// Returns a pointer into the record, not a copy, so it is valid only as long as the service is. It
// is not null even when there is no main process; callers have to ask pidref_is_set(). Whoever
// does not care about the alien flag passes null.
PidRef *service_main_pid(Unit *u, bool *ret_is_alien) {
        Service *s = SERVICE(u);
        if (ret_is_alien)
                *ret_is_alien = s->main_pid_alien;
        return &s->main_pid;
}

PidRef *service_control_pid(Unit *u) {
        return &SERVICE(u)->control_pid;
}

// Gives the main process's exit code, or a negative error if there is none to give.
int service_exit_status(Unit *u) {
        Service *s = SERVICE(u);
        const ExecStatus *st = &s->main_exec_status;
        // A process ID without an exit timestamp belongs to a process that has not been seen to
        // exit, so there is no status yet.
        if (st->pid <= 0 || !dual_timestamp_is_set(&st->exit_timestamp))
                return -ENODATA;
        // For a process killed by a signal, status holds the signal number. Without this test,
        // death by SIGKILL would be reported as exit code 9.
        if (st->code != CLD_EXITED)
                return -EBADE;
        return st->status;
}

const char *service_status_text(Unit *u) {
        // Lent, not given: the string belongs to the record and is null if there is no status
        // text.
        return SERVICE(u)->status_text;
}

bool service_needs_console(Unit *u) {
        Service *s = SERVICE(u);
        if (!exec_context_may_touch_console(&s->exec_context))
                return false;
        // The states in which one of the service's processes may be running and using the console.
        // A state not listed gives false, so a new state that runs processes has to be added here.
        return IN_SET(s->state, SERVICE_CONDITION, SERVICE_START_PRE, SERVICE_START, SERVICE_START_POST,
                      SERVICE_RUNNING, SERVICE_RELOAD, SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING,
                      SERVICE_STOP, SERVICE_STOP_WATCHDOG, SERVICE_STOP_SIGTERM, SERVICE_STOP_SIGKILL,
                      SERVICE_STOP_POST, SERVICE_FINAL_WATCHDOG, SERVICE_FINAL_SIGTERM, SERVICE_FINAL_SIGKILL);
}

// A finished start job for a oneshot service means its work is done, not that something is now
// running, hence "Finished". The result is a format string with one %s for the unit; null means
// there is no special wording.
const char *service_finished_job(Unit *u, int job_type, int job_result) {
        if (job_type == JOB_START && job_result == JOB_DONE && SERVICE(u)->type == SERVICE_ONESHOT)
                return "Finished %s.";
        return nullptr;
}

namespace {

// Filled by index because C++ has no array designators, so the entries do not depend on the order
// of the job results. The empty braces make every other entry null. As a constant at namespace
// scope the array outlives its use through data() in the table below.
constexpr auto finished_start_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_FAILED] = "Failed to start %s.";
        return t;
}();
constexpr auto finished_stop_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Stopped %s.";
        t[JOB_FAILED] = "Stopped (with error) %s.";
        return t;
}();

} // namespace

// Ties the functions of this unit type to the generic unit code. The offsets let that code find
// the contexts inside a Service without knowing its layout, so they must name members of the very
// type given as object_size. The section names form one string with a null byte after each; the
// literal's own final null marks the end. Designated initializers must follow the order in which
// UnitVTable declares its members.
const UnitVTable service_vtable = {
        .object_size = sizeof(Service),
        .exec_context_offset = offsetof(Service, exec_context),
        .cgroup_context_offset = offsetof(Service, cgroup_context),
        .kill_context_offset = offsetof(Service, kill_context),
        .exec_runtime_offset = offsetof(Service, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Service",
        .sections = "Unit\0"
                    "Service\0"
                    "Install\0",
        .init = service_init,
        .done = service_done,
        .load = service_load,
        .coldplug = service_coldplug,
        .dump = service_dump,
        .start = service_start,
        .stop = service_stop,
        .reload = service_reload,
        .clean = service_clean,
        .freezer_action = unit_cgroup_freezer_action,
        .can_clean = service_can_clean,
        .can_reload = service_can_reload,
        .live_mount = service_live_mount,
        .can_live_mount = service_can_live_mount,
        .serialize = service_serialize,
        .deserialize_item = service_deserialize_item,
        .active_state = service_active_state,
        .sub_state_to_string = service_sub_state_to_string,
        .will_restart = service_will_restart,
        .may_gc = service_may_gc,
        .release_resources = service_release_resources,
        .sigchld_event = service_sigchld_event,
        .reset_failed = service_reset_failed,
        .notify_cgroup_empty = service_notify_cgroup_empty_event,
        .notify_cgroup_oom = service_notify_cgroup_oom_event,
        .notify_message = service_notify_message,
        .handoff_timestamp = service_handoff_timestamp,
        .notify_pidref = service_notify_pidref,
        .bus_name_owner_change = service_bus_name_owner_change,
        .bus_set_property = bus_service_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .get_timeout = service_get_timeout,
        .get_timeout_start_usec = service_get_timeout_start_usec,
        .main_pid = service_main_pid,
        .control_pid = service_control_pid,
        .needs_console = service_needs_console,
        .exit_status = service_exit_status,
        .status_text = service_status_text,
        .test_startable = service_test_startable,
        .status_message_formats =
                {
                        .finished_start_job = finished_start_job.data(),
                        .finished_stop_job = finished_stop_job.data(),
                },
        .finished_job = service_finished_job,
        .can_transient = true,
        .can_delegate = true,
        .can_fail = true,
        .can_set_managed_oom = true,
        .notify_plymouth = true,
        .audit_start_message_type = AUDIT_SERVICE_START,
        .audit_stop_message_type = AUDIT_SERVICE_STOP,
        .may_alias = true,
        .may_template = true,
};
