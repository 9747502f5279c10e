// The generic Unit interface of unit objects: its properties and methods, the job requests the methods
// end in, the clients that hold a unit, and the enumeration of unit paths.
#include "unit-bus.h"

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <unistd.h>

#include "access-check.h"
#include "activation-details.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "exec-context.h"
#include "fd-util.h"
#include "hashmap.h"
#include "job-bus.h"
#include "kill.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "manager.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "service.h"
#include "set.h"
#include "signal-util.h"
#include "special.h"
#include "string-util.h"
#include "strv.h"
#include "unit-set-properties.h"

namespace {

// The authentication message polkit shows for a job type; none for the types that change nothing.
const char *polkit_message_for_job(JobType t) {
        // Restart and try-restart share a text, as the user is asked to agree to the same thing.
        // The $(unit) part is left in the string as a placeholder and is not filled in here.
        // Callers pass a null result on unchanged, so a new job type that changes something needs
        // a case of its own.
        switch (t) {
        case JOB_START:
                return "Authentication is required to start '$(unit)'.";
        case JOB_STOP:
                return "Authentication is required to stop '$(unit)'.";
        case JOB_RELOAD:
                return "Authentication is required to reload '$(unit)'.";
        case JOB_RESTART:
        case JOB_TRY_RESTART:
                return "Authentication is required to restart '$(unit)'.";
        default:
                return nullptr;
        }
}

// Sets the error and returns its negative errno in one go, so that the checks in
// bus_unit_queue_job_one can return the call directly and give the same text for start, stop and
// restart.
int refuse_only_by_dependency(Unit *u, vx_bus_error *error) {
        return vx_bus_error_setf(error, BUS_ERROR_ONLY_BY_DEPENDENCY,
                                 "Operation refused, unit %s may be requested by dependency only (it is configured to "
                                 "refuse manual start/stop).",
                                 u->id);
}

// The reply's record of one job: id, path, unit id, unit path and the type as installed.
int append_job_record(vx_bus_message *reply, const char *types, Job *j) {
        // Both object paths are allocated strings owned by this call. They are checked together,
        // before anything is appended, so that a lack of memory does not leave half a record in
        // the reply.
        OwnedStr job_path{job_dbus_path(j)}, unit_path{unit_dbus_path(j->unit)};
        if (!job_path || !unit_path)
                return -ENOMEM;
        // The caller chooses the signature for the same five values: "uosos" puts them straight
        // into the body, as for the requested job, and "(uosos)" makes them one element of the
        // array of affected jobs.
        return vx_bus_message_append(reply, types, j->id, job_path.get(), j->unit->id, unit_path.get(),
                                     job_type_to_string(j->type));
}

// Puts the number itself into the pointer, so PID 1234 becomes the pointer value 1234. The set
// then needs no allocation for a process, but its keys must never be dereferenced or freed.
void *pid_key(pid_t pid) {
        return reinterpret_cast<void *>(static_cast<intptr_t>(pid));
}

// One process of GetProcesses, unless listed already. path NULL: looked up. -ESRCH for a process gone.
int append_process(vx_bus_message *reply, const char *path, const PidRef *pid, Set *pids) {
        // The main and control processes are usually found in the unit's cgroup as well, and are
        // listed again separately by the caller; without this test they would appear twice.
        if (set_contains(pids, pid_key(pid->pid)))
                return 0;
        // Marked before the lookups below, so a process that turns out to be gone is not tried a
        // second time when it comes up again.
        if (int r = set_put(pids, pid_key(pid->pid)); r < 0)
                return r;
        OwnedStr found;
        // The walk through the cgroups knows the path already. The main and control processes come
        // without one, since they may live outside the unit's own cgroup, and their real place has
        // to be asked for.
        if (!path) {
                if (int r = cg_pidref_get_path(VEXMORA_CGROUP_CONTROLLER, pid, found.put()); r < 0)
                        return r;
                path = found.get();
        }
        // The command line is a courtesy: a failure to read it is ignored and the process is still
        // listed, with an empty string if nothing was obtained.
        OwnedStr cmdline;
        (void) pidref_get_cmdline(pid, SIZE_MAX, PROCESS_CMDLINE_COMM_FALLBACK | PROCESS_CMDLINE_QUOTE, cmdline.put());
        return vx_bus_message_append(reply, "(sus)", path, static_cast<uint32_t>(pid->pid), strempty(cmdline.get()));
}

// The processes of the cgroup, then those of each subgroup, depth first; a missing cgroup is empty.
int append_cgroup(vx_bus_message *reply, const char *path, Set *pids) {
        // Closes the process list on each way out. As this function calls itself, a handle stays
        // open for each level it has descended.
        OwnedFile f;
        int r = cg_enumerate_processes(VEXMORA_CGROUP_CONTROLLER, path, f.put());
        // The cgroup may vanish at any moment while it is being walked, also between its discovery
        // by the parent level and this call, so its absence is no error.
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        for (;;) {
                // A fresh reference for each round, released by the guard at the end of the round,
                // including when continue or an error return leaves it early.
                PidRef pid = PIDREF_NULL;
                r = cg_read_pidref(f.get(), &pid, CGroupFlags(0));
                PidRefGuard guard{&pid};
                if (r == 0 || r == -EOPNOTSUPP) // a threaded cgroup lists no processes
                        break;
                if (r < 0)
                        return r;
                r = pidref_is_kernel_thread(&pid);
                // The process ended between being read from the list and being examined; the rest
                // of the list is still good.
                if (r == -ESRCH)
                        continue;
                // When the test itself fails the process is listed all the same, since leaving out
                // a real process would mislead the client more than showing one too many. Known
                // kernel threads are left out.
                if (r < 0)
                        log_debug_errno(r, "Failed to determine if %i is a kernel thread, assuming not: %m", pid.pid);
                else if (r > 0)
                        continue;
                // A process that disappears during the append is passed over. Other errors end the
                // whole call, because the reply can no longer be completed properly.
                if (r = append_process(reply, path, &pid, pids); r < 0 && r != -ESRCH)
                        return r;
        }

        // Subgroups come after the group's own processes, which gives the parent-before-child
        // order of the reply.
        OwnedDir d;
        r = cg_enumerate_subgroups(VEXMORA_CGROUP_CONTROLLER, path, d.put());
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        for (;;) {
                OwnedStr name;
                r = cg_read_subgroup(d.get(), name.put());
                if (r < 0)
                        return r;
                // No further subgroup: this level is finished, and the caller's loop goes on with
                // its next sibling.
                if (r == 0)
                        return 0;
                // The root cgroup may be given as an empty path, and joining needs a leading slash
                // then: "" with "a" gives "/a", while "/x" with "a" gives "/x/a".
                OwnedStr child{path_join(isempty(path) ? "/" : path, name.get())};
                if (!child)
                        return -ENOMEM;
                // The nested call writes into the same open array and the same set, so the reply
                // is one flat list without duplicates however deep the tree is.
                if (r = append_cgroup(reply, child.get(), pids); r < 0)
                        return r;
        }
}

} // namespace

// Entries without a getter read the field at their offset; those with offset 0 and a getter
// receive the Unit itself. Many names share property_get_dependencies with the same offset, so the
// property name is all that tells them apart, and a misspelled one would not fail to compile. The
// methods are open to unprivileged callers, so whatever check a call needs must be made in its
// handler. The hidden entries at the end, and OnSuccesJobMode, keep further names readable: the
// first four give empty lists, the others read the same fields as their visible counterparts.
const vx_bus_vtable bus_unit_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Id", "s", nullptr, offsetof(Unit, id), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Names", "as", property_get_names, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Following", "s", property_get_following, 0, 0),
        vx_bus_vtable_property("Requires", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Requisite", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Wants", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("BindsTo", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("PartOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Upholds", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RequiredBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RequisiteOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("WantedBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("BoundBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("UpheldBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("ConsistsOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Conflicts", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("ConflictedBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Before", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("After", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnSuccess", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnSuccessOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnFailure", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnFailureOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Triggers", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("TriggeredBy", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("PropagatesReloadTo", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("ReloadPropagatedFrom", "as", property_get_dependencies, 0,
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("PropagatesStopTo", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("StopPropagatedFrom", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("JoinsNamespaceOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("SliceOf", "as", property_get_dependencies, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RequiresMountsFor", "as", property_get_mounts_for,
                               offsetof(Unit, mounts_for[UNIT_MOUNT_REQUIRES]), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("WantsMountsFor", "as", property_get_mounts_for,
                               offsetof(Unit, mounts_for[UNIT_MOUNT_WANTS]), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Documentation", "as", nullptr, offsetof(Unit, documentation),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Description", "s", property_get_description, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("AccessSELinuxContext", "s", nullptr, offsetof(Unit, access_selinux_context),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("LoadState", "s", property_get_load_state, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("ActiveState", "s", property_get_active_state, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("FreezerState", "s", property_get_freezer_state, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("SubState", "s", property_get_sub_state, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("FragmentPath", "s", nullptr, offsetof(Unit, fragment_path),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("SourcePath", "s", nullptr, offsetof(Unit, source_path), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("DropInPaths", "as", nullptr, offsetof(Unit, dropin_paths),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("UnitFileState", "s", property_get_unit_file_state, 0, 0),
        vx_bus_vtable_property("UnitFilePreset", "s", property_get_unit_file_preset, 0, 0),
        vx_bus_vtable_property("StateChangeTimestamp", "t", nullptr, offsetof(Unit, state_change_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("StateChangeTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, state_change_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("InactiveExitTimestamp", "t", nullptr, offsetof(Unit, inactive_exit_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("InactiveExitTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, inactive_exit_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ActiveEnterTimestamp", "t", nullptr, offsetof(Unit, active_enter_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ActiveEnterTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, active_enter_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ActiveExitTimestamp", "t", nullptr, offsetof(Unit, active_exit_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ActiveExitTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, active_exit_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("InactiveEnterTimestamp", "t", nullptr,
                               offsetof(Unit, inactive_enter_timestamp.realtime), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("InactiveEnterTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, inactive_enter_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("CanStart", "b", property_get_can_start, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanStop", "b", property_get_can_stop, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanReload", "b", property_get_can_reload, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanIsolate", "b", property_get_can_isolate, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanClean", "as", property_get_can_clean, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanFreeze", "b", property_get_can_freeze, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("CanLiveMount", "b", property_get_can_live_mount, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Job", "(uo)", property_get_job, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("StopWhenUnneeded", "b", bus_property_get_bool, offsetof(Unit, stop_when_unneeded),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RefuseManualStart", "b", bus_property_get_bool, offsetof(Unit, refuse_manual_start),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RefuseManualStop", "b", bus_property_get_bool, offsetof(Unit, refuse_manual_stop),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("AllowIsolate", "b", bus_property_get_bool, offsetof(Unit, allow_isolate),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("DefaultDependencies", "b", bus_property_get_bool, offsetof(Unit, default_dependencies),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("SurviveFinalKillSignal", "b", bus_property_get_bool,
                               offsetof(Unit, survive_final_kill_signal), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnSuccesJobMode", "s", property_get_job_mode, offsetof(Unit, on_success_job_mode),
                               VX_BUS_VTABLE_HIDDEN | VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnSuccessJobMode", "s", property_get_job_mode, offsetof(Unit, on_success_job_mode),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("OnFailureJobMode", "s", property_get_job_mode, offsetof(Unit, on_failure_job_mode),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("IgnoreOnIsolate", "b", bus_property_get_bool, offsetof(Unit, ignore_on_isolate),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("NeedDaemonReload", "b", property_get_need_daemon_reload, 0, 0),
        vx_bus_vtable_property("Markers", "as", property_get_markers, 0, 0),
        vx_bus_vtable_property("JobTimeoutUSec", "t", nullptr, offsetof(Unit, job_timeout),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("JobRunningTimeoutUSec", "t", nullptr, offsetof(Unit, job_running_timeout),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("JobTimeoutAction", "s", bus_property_get_emergency_action,
                               offsetof(Unit, job_timeout_action), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("JobTimeoutRebootArgument", "s", nullptr, offsetof(Unit, job_timeout_reboot_arg),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("ConditionResult", "b", bus_property_get_bool, offsetof(Unit, condition_result),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("AssertResult", "b", bus_property_get_bool, offsetof(Unit, assert_result),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ConditionTimestamp", "t", nullptr, offsetof(Unit, condition_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("ConditionTimestampMonotonic", "t", nullptr,
                               offsetof(Unit, condition_timestamp.monotonic), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("AssertTimestamp", "t", nullptr, offsetof(Unit, assert_timestamp.realtime),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("AssertTimestampMonotonic", "t", nullptr, offsetof(Unit, assert_timestamp.monotonic),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Conditions", "a(sbbsi)", property_get_conditions, offsetof(Unit, conditions),
                               VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_property("Asserts", "a(sbbsi)", property_get_conditions, offsetof(Unit, asserts),
                               VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_property("LoadError", "(ss)", property_get_load_error, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Transient", "b", bus_property_get_bool, offsetof(Unit, transient),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Perpetual", "b", bus_property_get_bool, offsetof(Unit, perpetual),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("StartLimitIntervalUSec", "t", nullptr, offsetof(Unit, start_ratelimit.interval),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("StartLimitBurst", "u", nullptr, offsetof(Unit, start_ratelimit.burst),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("StartLimitAction", "s", bus_property_get_emergency_action,
                               offsetof(Unit, start_limit_action), VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("FailureAction", "s", bus_property_get_emergency_action, offsetof(Unit, failure_action),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("FailureActionExitStatus", "i", nullptr, offsetof(Unit, failure_action_exit_status),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("SuccessAction", "s", bus_property_get_emergency_action, offsetof(Unit, success_action),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("SuccessActionExitStatus", "i", nullptr, offsetof(Unit, success_action_exit_status),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("RebootArgument", "s", nullptr, offsetof(Unit, reboot_arg),
                               VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("InvocationID", "ay", bus_property_get_id128, offsetof(Unit, invocation_id),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("CollectMode", "s", property_get_collect_mode, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Refs", "as", property_get_refs, 0, 0),
        vx_bus_vtable_property("ActivationDetails", "a(ss)", bus_property_get_activation_details,
                               offsetof(Unit, activation_details), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("DebugInvocation", "b", bus_property_get_bool, offsetof(Unit, debug_invocation), 0),
        vx_bus_vtable_method_with_names("Start", "s", "o", "mode\0job\0", bus_unit_method_start,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Stop", "s", "o", "mode\0job\0", bus_unit_method_stop,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Reload", "s", "o", "mode\0job\0", bus_unit_method_reload,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Restart", "s", "o", "mode\0job\0", bus_unit_method_restart,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("TryRestart", "s", "o", "mode\0job\0", bus_unit_method_try_restart,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReloadOrRestart", "s", "o", "mode\0job\0", bus_unit_method_reload_or_restart,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReloadOrTryRestart", "s", "o", "mode\0job\0",
                                        bus_unit_method_reload_or_try_restart, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("EnqueueJob", "ss", "uososa(uosos)",
                                        "job_type\0job_mode\0job_id\0job_path\0unit_id\0unit_path\0job_type\0"
                                        "affected_jobs\0",
                                        bus_unit_method_enqueue_job, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Kill", "si", "", "whom\0signal\0", bus_unit_method_kill,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("QueueSignal", "sii", "", "whom\0signal\0value\0", bus_unit_method_kill,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("ResetFailed", "", "", bus_unit_method_reset_failed, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("SetProperties", "ba(sv)", "", "runtime\0properties\0",
                                        bus_unit_method_set_properties, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Ref", "", "", bus_unit_method_ref, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Unref", "", "", bus_unit_method_unref, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Clean", "as", "", "mask\0", bus_unit_method_clean, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Freeze", "", "", bus_unit_method_freeze, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Thaw", "", "", bus_unit_method_thaw, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_property("RequiresOverridable", "as", property_get_empty_strv, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("RequisiteOverridable", "as", property_get_empty_strv, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("RequiredByOverridable", "as", property_get_empty_strv, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("RequisiteOfOverridable", "as", property_get_empty_strv, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_property("StartLimitInterval", "t", nullptr, offsetof(Unit, start_ratelimit.interval),
                               VX_BUS_VTABLE_HIDDEN | VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("StartLimitIntervalSec", "t", nullptr, offsetof(Unit, start_ratelimit.interval),
                               VX_BUS_VTABLE_HIDDEN | VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_end(),
};

// These properties have no change flag, since counters and usage move all the time: a client has
// to read them when it wants them. Their getters receive the Unit itself, and where several names
// share one, such as the IP and IO counters, the property name selects the value.
const vx_bus_vtable bus_unit_cgroup_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_property("Slice", "s", property_get_slice, 0, 0),
        vx_bus_vtable_property("ControlGroup", "s", property_get_cgroup, 0, 0),
        vx_bus_vtable_property("ControlGroupId", "t", property_get_cgroup_id, 0, 0),
        vx_bus_vtable_property("MemoryCurrent", "t", property_get_current_memory, 0, 0),
        vx_bus_vtable_property("MemoryPeak", "t", property_get_memory_accounting, 0, 0),
        vx_bus_vtable_property("MemorySwapCurrent", "t", property_get_memory_accounting, 0, 0),
        vx_bus_vtable_property("MemorySwapPeak", "t", property_get_memory_accounting, 0, 0),
        vx_bus_vtable_property("MemoryZSwapCurrent", "t", property_get_memory_accounting, 0, 0),
        vx_bus_vtable_property("MemoryAvailable", "t", property_get_available_memory, 0, 0),
        vx_bus_vtable_property("EffectiveMemoryMax", "t", property_get_effective_limit, 0, 0),
        vx_bus_vtable_property("EffectiveMemoryHigh", "t", property_get_effective_limit, 0, 0),
        vx_bus_vtable_property("EffectiveTasksMax", "t", property_get_effective_limit, 0, 0),
        vx_bus_vtable_property("CPUUsageNSec", "t", property_get_cpu_usage, 0, 0),
        vx_bus_vtable_property("EffectiveCPUs", "ay", property_get_cpuset_cpus, 0, 0),
        vx_bus_vtable_property("EffectiveMemoryNodes", "ay", property_get_cpuset_mems, 0, 0),
        vx_bus_vtable_property("TasksCurrent", "t", property_get_current_tasks, 0, 0),
        vx_bus_vtable_property("IPIngressBytes", "t", property_get_ip_counter, 0, 0),
        vx_bus_vtable_property("IPIngressPackets", "t", property_get_ip_counter, 0, 0),
        vx_bus_vtable_property("IPEgressBytes", "t", property_get_ip_counter, 0, 0),
        vx_bus_vtable_property("IPEgressPackets", "t", property_get_ip_counter, 0, 0),
        vx_bus_vtable_property("IOReadBytes", "t", property_get_io_counter, 0, 0),
        vx_bus_vtable_property("IOReadOperations", "t", property_get_io_counter, 0, 0),
        vx_bus_vtable_property("IOWriteBytes", "t", property_get_io_counter, 0, 0),
        vx_bus_vtable_property("IOWriteOperations", "t", property_get_io_counter, 0, 0),
        vx_bus_vtable_method_with_names("GetProcesses", "", "a(sus)", "processes\0", bus_unit_method_get_processes,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("AttachProcesses", "sau", "", "subcgroup\0pids\0",
                                        bus_unit_method_attach_processes, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_end(),
};

// Common path of the start, stop, reload and restart methods: checks access, reads the job mode,
// asks polkit and queues the job. With prefer_reload the job type stays restart or try-restart
// here; bus_unit_queue_job_one turns it into a reload if the unit can do that. Returns 1 while
// polkit is being asked, and otherwise what queueing or the failed step gave.
int bus_unit_method_start_generic(vx_bus_message *message, Unit *u, JobType job_type, bool prefer_reload,
                                  vx_bus_error *error) {
        assert(message);
        assert(u);
        assert(job_type >= 0 && job_type < _JOB_TYPE_MAX);
        if (int r = mac_selinux_unit_check(message, u, job_type_to_access_method(job_type), __func__, error); r < 0)
                return r;
        const char *smode;
        if (int r = vx_bus_message_read(message, "s", &smode); r < 0)
                return r;
        // An unknown mode is negative and must be refused here, as bus_unit_queue_job_one merely
        // asserts that the mode is in range.
        JobMode mode = job_mode_from_string(smode);
        if (mode < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Job mode %s invalid", smode);

        // The verb names the action as the client asked for it, not the bare job type: JOB_RESTART
        // with prefer_reload gives "reload-or-restart". Both branches allocate, so one owner and
        // one check for memory serve them.
        OwnedStr verb{prefer_reload ? strjoin("reload-or-", job_type_to_string(job_type))
                                    : strdup(job_type_to_string(job_type))};
        if (!verb)
                return -ENOMEM;

        // This member carries one more argument than the others sharing this path. It follows the
        // mode in the message and so has to be read after it; the other methods have nothing left
        // to read here.
        if (streq(vx_bus_message_get_member(message), "StartUnitWithFlags")) {
                uint64_t input_flags = 0;
                if (int r = vx_bus_message_read(message, "t", &input_flags); r < 0)
                        return r;
                // No flag is defined, so 0 is the sole value accepted. Refusing others now tells a
                // client plainly that its flag had no effect. The error goes out as a reply
                // directly, without passing through error.
                if (input_flags != 0)
                        return vx_bus_reply_method_errorf(message, BUS_ERROR_INVALID_ARGS,
                                                          "Invalid 'flags' parameter '%" PRIu64 "'", input_flags);
        }

        int r = bus_verify_manage_units_async_impl(u->manager, u->id, verb.get(), polkit_message_for_job(job_type),
                                                   message, error);
        // A refusal ends the call before any job exists. Up to this point nothing has been
        // changed, which matters because the whole handler runs again once polkit has answered.
        if (r < 0)
                return r;
        if (r == 0)
                return 1; // polkit is asked; the call comes again with the answer
        return bus_unit_queue_job(message, u, job_type, mode,
                                  prefer_reload ? BUS_QUEUE_JOB_PREFER_RELOAD : BusQueueJobFlags(0), error);
}

// Like the five after it that name one job type, this is a thin entry for the method table:
// userdata is the Unit on whose object path the call arrived.
int bus_unit_method_start(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_START, false, error);
}

int bus_unit_method_stop(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_STOP, false, error);
}

int bus_unit_method_reload(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_RELOAD, false, error);
}

int bus_unit_method_restart(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_RESTART, false, error);
}

int bus_unit_method_try_restart(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_TRY_RESTART, false, error);
}

// Asks for a restart and marks reload as preferred. For a unit that can reload, the job becomes
// JOB_RELOAD_OR_START; for one that cannot, it stays JOB_RESTART.
int bus_unit_method_reload_or_restart(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_RESTART, true, error);
}

// As above, but built on try-restart: a unit that can reload gets JOB_TRY_RELOAD, one that cannot
// gets JOB_TRY_RESTART.
int bus_unit_method_reload_or_try_restart(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_start_generic(message, static_cast<Unit *>(userdata), JOB_TRY_RESTART, true, error);
}

// The general form of the methods above: job type and mode both arrive as strings, and the reply
// describes the job in full along with the other jobs the request touched. It therefore does not
// go through bus_unit_method_start_generic, but follows the same order of checks.
int bus_unit_method_enqueue_job(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        const char *stype, *smode;
        if (int r = vx_bus_message_read(message, "ss", &stype, &smode); r < 0)
                return r;
        // Always set here, as the method's reply signature promises the record and the array;
        // without the flag the reply would be a bare object path.
        BusQueueJobFlags flags = BUS_QUEUE_JOB_LIST_AFFECTED;
        JobType type;
        // The two combined names are not taken to job_type_from_string but split into a job type
        // and the flag, just as the separate methods do it. "reload-or-restart" thus ends in the
        // same job as a ReloadOrRestart call.
        if (streq(stype, "reload-or-restart")) {
                type = JOB_RESTART;
                flags = BusQueueJobFlags(flags | BUS_QUEUE_JOB_PREFER_RELOAD);
        } else if (streq(stype, "reload-or-try-restart")) {
                type = JOB_TRY_RESTART;
                flags = BusQueueJobFlags(flags | BUS_QUEUE_JOB_PREFER_RELOAD);
        } else if (type = job_type_from_string(stype); type < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Job type %s invalid", stype);
        // Checked after the type, so when both strings are wrong the error speaks of the type.
        JobMode mode = job_mode_from_string(smode);
        if (mode < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Job mode %s invalid", smode);

        // Can be done no earlier than this, since the access that is checked depends on the job
        // type, which had to be parsed first.
        if (int r = mac_selinux_unit_check(message, u, job_type_to_access_method(type), __func__, error); r < 0)
                return r;
        // Polkit is given the client's own type string as the verb, which matches what
        // bus_unit_method_start_generic builds: "reload-or-restart" in both cases.
        int r = bus_verify_manage_units_async_impl(u->manager, u->id, stype, polkit_message_for_job(type), message,
                                                   error);
        if (r < 0)
                return r;
        // The answer from polkit is still to come. Returning 1 marks the call as handled without a
        // reply; it is run again from the top later, so the job must not be queued yet.
        if (r == 0)
                return 1;
        return bus_unit_queue_job(message, u, type, mode, flags, error);
}

// Queues one job and appends its description to a reply the caller has made and will send. Access
// checks are the caller's part; here it is decided whether the unit's own configuration and state
// allow the request. Returns a negative errno on failure and zero or more on success. Sending is
// left out, so the result can become part of a larger reply.
int bus_unit_queue_job_one(vx_bus_message *message, Unit *u, JobType type, JobMode mode, BusQueueJobFlags flags,
                           vx_bus_message *reply, vx_bus_error *error) {
        assert(message);
        assert(u);
        assert(type >= 0 && type < _JOB_TYPE_MAX);
        assert(mode >= 0 && mode < _JOB_MODE_MAX);
        assert(reply);

        // A reloadable unit reloads instead; what remains to check is what the new type needs.
        if (FLAGS_SET(flags, BUS_QUEUE_JOB_PREFER_RELOAD) && unit_can_reload(u)) {
                // Changing the type first matters for the checks below: a restart of a reloadable
                // unit becomes JOB_RELOAD_OR_START and is no longer refused for
                // refuse_manual_stop, as nothing will be stopped.
                if (type == JOB_RESTART)
                        type = JOB_RELOAD_OR_START;
                else if (type == JOB_TRY_RESTART)
                        type = JOB_TRY_RELOAD;
        }

        if (type == JOB_STOP) {
                // A unit without a valid configuration cannot be stopped if it is also inactive,
                // and the client probably mistyped the name. If it is still running, for instance
                // because its file was removed meanwhile, the stop must go through.
                if (IN_SET(u->load_state, UNIT_NOT_FOUND, UNIT_BAD_SETTING, UNIT_ERROR) &&
                    unit_active_state(u) == UNIT_INACTIVE)
                        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_UNIT, "Unit %s not loaded.", u->id);
                if (u->refuse_manual_stop)
                        return refuse_only_by_dependency(u, error);
        } else if (type == JOB_START) {
                // The refusal applies to requests made directly, as here; the unit can still be
                // started as a dependency of another one.
                if (u->refuse_manual_start)
                        return refuse_only_by_dependency(u, error);
                // A bus service cannot come up while the bus itself goes down.
                if (u->type == UNIT_SERVICE && SERVICE(u)->type == SERVICE_DBUS)
                        for (const char *name : {SPECIAL_DBUS_SOCKET, SPECIAL_DBUS_SERVICE}) {
                                // Looks among the units the manager has already. One that is not
                                // there cannot have a stop pending, so a null is simply passed
                                // over.
                                Unit *dbus = manager_get_unit(u->manager, name);
                                // Tested for the socket and the service alike, because losing
                                // either one takes the bus away from the service that is to be
                                // started.
                                if (dbus && unit_stop_pending(dbus))
                                        return vx_bus_error_setf(
                                                error, BUS_ERROR_SHUTTING_DOWN,
                                                "Operation for unit %s refused, D-Bus is shutting down.", u->id);
                        }
        } else if (IN_SET(type, JOB_RESTART, JOB_TRY_RESTART)) {
                // A restart contains a stop and a start, so refusing either one is enough to
                // refuse the whole.
                if (u->refuse_manual_start || u->refuse_manual_stop)
                        return refuse_only_by_dependency(u, error);
        } else if (type == JOB_RELOAD_OR_START) {
                // This job is a reload for a running unit and a start for a stopped one.
                // Collapsing it against the current state shows which it will be, so a unit that
                // refuses manual starts can still be reloaded while it runs.
                if (u->refuse_manual_start && job_type_collapse(type, u) == JOB_START)
                        return refuse_only_by_dependency(u, error);
        }

        // Stays null unless the client wants the list, and the null is then passed to the manager
        // as it is. The set holds borrowed jobs: freeing it leaves the jobs themselves alone.
        Owned<Set, set_free> affected;
        if (FLAGS_SET(flags, BUS_QUEUE_JOB_LIST_AFFECTED)) {
                affected.reset(set_new(nullptr));
                if (!affected)
                        return -ENOMEM;
        }

        // Filled in by the manager with the job that was installed. It may differ from the request
        // in type, so the reply and the signals are built from j and not from the arguments.
        Job *j = nullptr;
        if (int r = manager_add_job_full(u->manager, type, u, mode, TransactionAddFlags{}, affected.get(), error, &j);
            r < 0)
                return r;
        // Connects the calling client with the job. This is done before the signal is sent, so
        // that the job already knows its client when it is announced.
        if (int r = bus_job_track_sender(j, message); r < 0)
                return r;
        // The client sees the job before the reply that names it.
        bus_job_send_pending_change_signal(j, /* including_new= */ true);

        // The short reply of the plain methods: just the object path of the job. Nothing below
        // applies to it.
        if (!FLAGS_SET(flags, BUS_QUEUE_JOB_LIST_AFFECTED)) {
                OwnedStr path{job_dbus_path(j)};
                if (!path)
                        return -ENOMEM;
                return vx_bus_message_append(reply, "o", path.get());
        }
        // The requested job comes first and outside the array, matching the "uososa(uosos)" of
        // EnqueueJob.
        if (int r = append_job_record(reply, "uosos", j); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "(uosos)"); r < 0)
                return r;
        for (Job *a : set_items<Job *>(affected.get())) {
                // The set can contain the requested job as well. It has been written above already
                // and must not be repeated among the affected ones.
                if (a->id == j->id)
                        continue;
                if (int r = append_job_record(reply, "(uosos)", a); r < 0)
                        return r;
        }
        // An array without elements is still opened and closed, so a request that touched no other
        // job sends an empty list and keeps the reply's type.
        if (int r = vx_bus_message_close_container(reply); r < 0)
                return r;
        return 0;
}

// Queues a job for a method call and sends the reply. The access check is made here too, although
// the methods above have passed it by now, so that the function does not depend on its callers
// having done so.
int bus_unit_queue_job(vx_bus_message *message, Unit *u, JobType type, JobMode mode, BusQueueJobFlags flags,
                       vx_bus_error *error) {
        assert(message);
        assert(u);
        assert(type >= 0 && type < _JOB_TYPE_MAX);
        if (int r = mac_selinux_unit_check(message, u, job_type_to_access_method(type), __func__, error); r < 0)
                return r;
        OwnedBusMessage reply;
        // The reply is created before the job, so that a lack of memory at this point fails the
        // call while nothing has been queued.
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        // On an error the unfinished reply is dropped by its owner and never sent; the client gets
        // the error instead.
        if (int r = bus_unit_queue_job_one(message, u, type, mode, flags, reply.get(), error); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

// Serves both Kill and QueueSignal, told apart by the member name. The arguments are read and
// checked in full before polkit is asked, so a user is not bothered with a password prompt for a
// call that would fail anyway.
int bus_unit_method_kill(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "stop", __func__, error); r < 0)
                return r;
        const char *swhom;
        // The value stays 0 for a plain Kill, whose message has no third argument.
        int32_t signo, value = 0;
        if (int r = vx_bus_message_read(message, "si", &swhom, &signo); r < 0)
                return r;
        // The manager's forwarded form is QueueSignalUnit.
        bool queue = startswith(vx_bus_message_get_member(message), "QueueSignal");
        // Must follow the read of the first two arguments, as the message is read in order. Asking
        // a Kill message for this number would fail, because it has none.
        if (queue)
                if (int r = vx_bus_message_read(message, "i", &value); r < 0)
                        return r;

        // An empty string selects the default, which is the whole unit; other words have to be
        // known to kill_whom_from_string.
        KillWhom whom = KILL_ALL;
        if (!isempty(swhom)) {
                whom = kill_whom_from_string(swhom);
                if (whom < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid whom argument: %s", swhom);
        }
        // Signal 0, which kill(2) uses as a mere probe, is refused as well. With the usual Linux
        // value of 65 for _NSIG, the signals 1 to 64 pass.
        if (signo <= 0 || signo >= _NSIG)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Signal number out of range.");
        // A value can be delivered reliably with realtime signals alone, as ordinary ones are not
        // queued one by one. SIGTERM through QueueSignal is thus refused, while through Kill it is
        // fine.
        if (queue && (signo < SIGRTMIN || signo > SIGRTMAX))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Value parameter only accepted for realtime signals "
                                         "(SIGRTMIN…SIGRTMAX), refusing for signal SIG%s.",
                                         signal_to_string(signo));

        int r = bus_verify_manage_units_async_impl(
                u->manager, u->id, "kill",
                "Authentication is required to send a UNIX signal to the processes of '$(unit)'.", message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        // The code tells the receiver how the signal was sent: SI_QUEUE goes with a value, SI_USER
        // with an ordinary kill.
        if (r = unit_kill(u, whom, signo, queue ? SI_QUEUE : SI_USER, value, error); r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// Clears the failed state of the unit. SELinux is asked for the "reload" permission, while polkit
// sees the more exact verb "reset-failed".
int bus_unit_method_reset_failed(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "reload", __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(
                u->manager, u->id, "reset-failed",
                "Authentication is required to reset the \"failed\" state of '$(unit)'.", message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        // Returns nothing to check, so once the caller is authorized the method succeeds, also for
        // a unit that has not failed.
        unit_reset_failed(u);
        return vx_bus_reply_method_return(message, nullptr);
}

// Changes settings of a loaded unit. The leading boolean decides how long the change lasts; the
// array of names and values after it is left in the message for bus_unit_set_properties to read.
int bus_unit_method_set_properties(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "start", __func__, error); r < 0)
                return r;
        // An int and not a bool, because the bus library stores a boolean argument in a full int
        // and would write past a smaller variable.
        int runtime;
        if (int r = vx_bus_message_read(message, "b", &runtime); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(u->manager, u->id, "set-property",
                                                   "Authentication is required to set properties on '$(unit)'.",
                                                   message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        // The unread rest of the message must still stand at the property array here, so nothing
        // more may be read above. The flag chosen also makes this an applying call: without
        // UNIT_RUNTIME or UNIT_PERSISTENT a setter such as the timer's would merely check the
        // values.
        if (r = bus_unit_set_properties(u, message, runtime ? UNIT_RUNTIME : UNIT_PERSISTENT, /* commit= */ true,
                                        error);
            r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// Lets a client hold the unit, so that it is not collected while the client is connected. Each
// successful call counts and needs an Unref of its own.
int bus_unit_method_ref(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "start", __func__, error); r < 0)
                return r;
        // No message text is given for this action, unlike in the other methods that ask polkit.
        int r = bus_verify_manage_units_async_impl(u->manager, u->id, "ref", nullptr, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        // Recorded under the sender of the message, so the hold belongs to the client's bus
        // connection and ends with it even if Unref is never called.
        if (r = bus_unit_track_add_sender(u, message); r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// Gives back one hold. There is no access check, since a client can merely take back what it has
// been granted by Ref; the tracking finds the hold by the sender of the message.
int bus_unit_method_unref(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        int r = bus_unit_track_remove_sender(u, message);
        // The client holds nothing, either because nobody ever did and there is no tracking
        // object, or because this sender is not on it. That gets an error of its own, so that an
        // unbalanced Unref is noticed.
        if (r == -EUNATCH)
                return vx_bus_error_set(error, BUS_ERROR_NOT_REFERENCED, "Unit has not been referenced yet.");
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// Removes the kinds of files named in the message. As with Kill, the words are turned into a mask
// before polkit is asked, so that a wrong word fails at once.
int bus_unit_method_clean(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "stop", __func__, error); r < 0)
                return r;
        Owned<char *, strv_free> words;
        // The number of words is limited, so a client cannot make the manager build a list of
        // arbitrary size; the strings themselves get no limit of their own here.
        if (int r = bus_message_read_strv_bounded(message, "resource types", LIST_STATES_MAX, SIZE_MAX, error,
                                                  words.put());
            r < 0)
                return r;
        // Starts empty and gathers one set of bits per word, so the order of words and repeated
        // words make no difference. An empty list leaves it at EXEC_CLEAN_NONE, which is then
        // passed on as it is.
        ExecCleanMask mask = EXEC_CLEAN_NONE;
        for (const char *w : strv_range(words.get())) {
                ExecCleanMask m = exec_clean_mask_from_string(w);
                // Has to be tested before the word is merged, as a negative value combined into
                // the mask would set bits nobody asked for.
                if (m < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid resource type: %s", w);
                mask = ExecCleanMask(mask | m);
        }

        int r = bus_verify_manage_units_async_impl(
                u->manager, u->id, "clean",
                "Authentication is required to delete files and directories associated with '$(unit)'.", message,
                error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        // The errors expected from a unit in the wrong state or of the wrong type are translated
        // one by one into named bus errors, so a client can tell them apart; others go back as a
        // plain errno.
        r = unit_clean(u, mask);
        if (r == -EOPNOTSUPP)
                return vx_bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED, "Unit '%s' does not support cleaning.", u->id);
        if (r == -EUNATCH)
                return vx_bus_error_set(error, BUS_ERROR_NOTHING_TO_CLEAN, "No matching resources found.");
        if (r == -EBUSY)
                return vx_bus_error_set(error, BUS_ERROR_UNIT_BUSY, "Unit is not inactive or has pending job.");
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

// Shared by Freeze and Thaw. The reply may come much later than the return: the kernel needs time
// to freeze or thaw a cgroup, so the message is kept in the unit and answered when the operation
// has finished. There is room for one such message per unit.
int bus_unit_method_freezer_generic(vx_bus_message *message, void *userdata, vx_bus_error *error,
                                    FreezerAction action) {
        Unit *u = static_cast<Unit *>(userdata);
        assert(IN_SET(action, FREEZER_FREEZE, FREEZER_THAW));
        // Neither access scheme has a verb of its own for freezing here, so a freeze counts as a
        // stop and a thaw as a start, for SELinux and polkit alike.
        const char *verb = action == FREEZER_FREEZE ? "stop" : "start";
        if (int r = mac_selinux_unit_check(message, u, verb, __func__, error); r < 0)
                return r;
        int r = bus_verify_manage_units_async_impl(
                u->manager, u->id, verb,
                "Authentication is required to freeze or thaw the processes of '$(unit)' unit.", message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;

        // Each failure returns from within the switch, before the pending message is touched. A
        // Thaw refused with -EALREADY thus leaves an earlier Freeze waiting for its answer
        // undisturbed.
        r = unit_freezer_action(u, action);
        switch (r) {
        case -EALREADY:
                return vx_bus_error_set(error, BUS_ERROR_UNIT_BUSY,
                                        "Previously requested freezer operation for unit is still in progress");
        case -EHOSTDOWN:
                return vx_bus_error_set(error, BUS_ERROR_UNIT_INACTIVE, "Unit is not active");
        case -EOPNOTSUPP:
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED, "Unit does not support freeze/thaw");
        case -EDEADLK:
                return vx_bus_error_set(error, BUS_ERROR_FROZEN_BY_PARENT, "Unit is frozen by a parent slice");
        case -EBUSY:
                return vx_bus_error_set(error, BUS_ERROR_UNIT_BUSY, "Unit has a pending job");
        default:
                if (r < 0)
                        return r;
        }

        // Only one call waits for the cgroup; the earlier one lost its purpose.
        (void) bus_unit_send_pending_freezer_message(u, /* cancelled= */ true);
        // The reference keeps the message alive after this handler has returned. The earlier
        // message had to be dealt with first, as its pointer is overwritten here and its caller
        // would otherwise wait in vain.
        u->pending_freezer_invocation = vx_bus_message_ref(message);
        // Zero means there is nothing to wait for, so the message just stored is answered at once
        // by the same function that answers it later in the other case.
        if (r == 0)
                (void) bus_unit_send_pending_freezer_message(u, /* cancelled= */ false);
        // The call counts as handled, whether the reply has gone out already or is still owed.
        return 1;
}

// Both entries hand over the raw userdata, which the shared function casts to the Unit.
int bus_unit_method_freeze(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_freezer_generic(message, userdata, error, FREEZER_FREEZE);
}

int bus_unit_method_thaw(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_unit_method_freezer_generic(message, userdata, error, FREEZER_THAW);
}

// Lists the unit's processes with cgroup path, PID and command line. Two sources are merged: the
// unit's cgroup tree, and the main and control processes, which may sit elsewhere. It is a
// snapshot taken while processes come and go, so those that vanish on the way are left out.
// Reading needs the "status" permission and no question to polkit.
int bus_unit_method_get_processes(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "status", __func__, error); r < 0)
                return r;
        // Remembers the PIDs already written, across both sources. It lives just as long as this
        // call.
        Owned<Set, set_free> pids{set_new(nullptr)};
        if (!pids)
                return -ENOMEM;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(sus)"); r < 0)
                return r;
        // A unit may have no cgroup state at all, or have it without a cgroup having been created
        // yet. Both mean that there is nothing to walk, not that the call fails.
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (crt && crt->cgroup_path)
                if (int r = append_cgroup(reply.get(), crt->cgroup_path, pids.get()); r < 0)
                        return r;
        // Passed without a path, so append_process looks up where each of them really is. One that
        // has been listed from the cgroup already is recognized there by its PID and adds nothing.
        for (PidRef *p : {unit_main_pid_full(u, nullptr), unit_control_pid(u)})
                if (pidref_is_set(p))
                        if (int r = append_process(reply.get(), nullptr, p, pids.get()); r < 0 && r != -ESRCH)
                                return r;
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

// Moves existing processes into the unit's cgroup or a subgroup of it. Checks run from the cheap
// to the costly: path, unit, caller, then each process. Nothing is moved until the whole list has
// passed, so a refusal for the last process leaves the earlier ones where they were.
int bus_unit_method_attach_processes(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Unit *u = static_cast<Unit *>(userdata);
        if (int r = mac_selinux_unit_check(message, u, "start", __func__, error); r < 0)
                return r;
        const char *subcgroup;
        if (int r = vx_bus_message_read(message, "s", &subcgroup); r < 0)
                return r;
        // An empty string means the unit's own cgroup and needs no check. A path has to start with
        // a slash, although it is taken relative to the unit's cgroup.
        if (!isempty(subcgroup)) {
                if (!path_is_absolute(subcgroup))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Control group path is not absolute: %s", subcgroup);
                // Refuses paths such as "/a/../../b", whose parts could lead out of the unit's
                // cgroup.
                if (!path_is_normalized(subcgroup))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Control group path is not normalized: %s", subcgroup);
        }
        // Without delegation the manager alone arranges the processes below the unit, and foreign
        // ones put there would interfere with that.
        if (!unit_cgroup_delegate(u))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "Process migration not available on non-delegated units.");
        // An inactive unit has no running cgroup that could take the processes in.
        if (inactive_or_failed(unit_active_state(u)))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Unit is not active, refusing.");

        // The query fills a plain pointer, which is handed to its owner right after the call has
        // succeeded, so that the later returns release it.
        vx_bus_creds *raw = nullptr;
        // The PID and pidfd are requested along with the user because an entry of 0 below stands
        // for the caller and is resolved from these credentials.
        if (int r = vx_bus_query_sender_creds(message, VX_BUS_CREDS_EUID | VX_BUS_CREDS_PID | VX_BUS_CREDS_PIDFD, &raw);
            r < 0)
                return r;
        OwnedBusCreds creds{raw};
        uid_t caller_uid;
        if (int r = vx_bus_creds_get_euid(creds.get(), &caller_uid); r < 0)
                return r;
        // Root and the user the manager itself runs as may move processes of any owner; for others
        // the ownership is compared below, process by process.
        bool check_owner = caller_uid != 0 && caller_uid != getuid();

        if (int r = vx_bus_message_enter_container(message, 'a', "u"); r < 0)
                return r;
        // Stays null until the first process is stored, when set_ensure_consume creates it. An
        // empty array therefore reaches the attach step as a null set.
        Owned<Set, set_free> pids;
        for (size_t n = 0;; n++) {
                uint32_t upid;
                int r = vx_bus_message_read(message, "u", &upid);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // Counts the entries read, duplicates included, as n also grows when the loop
                // continues early. Exactly LIST_PROCESSES_MAX entries pass; the next one is
                // refused before any work is done for it.
                if (n >= LIST_PROCESSES_MAX)
                        return vx_bus_error_setf(error, BUS_ERROR_LIMITS_EXCEEDED,
                                                 "Too many processes (more than %zu), refusing.", LIST_PROCESSES_MAX);
                // Owned anew in each round, so that a skipped duplicate or a refused process is
                // released without further code.
                OwnedPidRef pid;
                // A given number is turned into a reference at once, so the checks and the later
                // move concern the same process even if its PID is reused in between.
                if (upid != 0) {
                        if (r = pidref_new_from_pid(static_cast<pid_t>(upid), pid.put()); r < 0)
                                return r;
                } else {
                        // The caller itself, as the bus saw it.
                        pid.reset(static_cast<PidRef *>(malloc(sizeof(PidRef))));
                        // The structure is set to the null reference right after this check. If
                        // filling it then fails, its owner releases an empty reference and not
                        // random memory.
                        if (!pid)
                                return -ENOMEM;
                        *pid = PIDREF_NULL;
                        if (r = bus_creds_get_pidref(creds.get(), pid.get()); r < 0)
                                return r;
                }
                // Naming a process twice, or naming the caller both as 0 and by its PID, is
                // harmless: the second mention is dropped.
                if (set_contains(pids.get(), pid.get()))
                        continue;
                // Asks whether this process may be moved into this unit at all. It holds for root
                // as well, unlike the ownership test after it.
                if (r = unit_pid_attachable(u, pid.get(), error); r < 0)
                        return r;
                // Two conditions have to hold together: the process belongs to the caller, and the
                // unit runs as that same user. A caller with UID 1000 can move a process of UID
                // 1000 into a unit whose ref_uid is 1000, but not into one with ref_uid 0.
                if (check_owner) {
                        uid_t process_uid;
                        if (r = pidref_get_uid(pid.get(), &process_uid); r < 0)
                                return vx_bus_error_set_errnof(error, r, "Failed to retrieve process UID: %m");
                        if (process_uid != caller_uid)
                                return vx_bus_error_setf(error, BUS_ERROR_ACCESS_DENIED,
                                                         "Process %i not owned by client's UID. Refusing.", pid->pid);
                        if (process_uid != u->ref_uid)
                                return vx_bus_error_setf(error, BUS_ERROR_ACCESS_DENIED,
                                                         "Process %i not owned by target unit's UID. Refusing.",
                                                         pid->pid);
                }
                // The set takes the reference over, hence the release. Its hash functions compare
                // the processes and free the references, so freeing the set cleans up on each way
                // out.
                if (r = set_ensure_consume(inout(pids), &pidref_hash_ops_free, pid.release()); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;

        // An empty subcgroup is passed on as it came. The processes are moved in one call, after
        // the array has been read to its end.
        if (int r = unit_attach_pids_to_cgroup(u, pids.get(), subcgroup); r < 0)
                return vx_bus_error_set_errnof(error, r, "Failed to attach processes to control group: %m");
        return vx_bus_reply_method_return(message, nullptr);
}

// Called by the bus library when the last client on the track is gone, whether through Unref or
// because it left the bus.
int bus_unit_track_handler(vx_bus_track *, void *userdata) {
        Unit *u = static_cast<Unit *>(userdata);
        // Clearing the pointer lets the next Ref build a new track, as track_new keeps whatever it
        // finds there.
        u->bus_track = vx_bus_track_unref(u->bus_track);
        // Nobody holds the unit any more: it may be empty and collectable now.
        unit_add_to_cgroup_empty_queue(u);
        // Queued and not carried out here, since freeing the unit at once would pull it away while
        // the library is still inside its callback.
        unit_add_to_gc_queue(u);
        return 0;
}

namespace {

// Creates the unit's track on first use, so that the units nobody holds cost nothing. Calling it
// again is harmless, and a failure leaves the unit without a track, exactly as before.
int track_new(Unit *u) {
        if (u->bus_track)
                return 0;
        // Owned locally until it is completely set up, so that an error in between frees it and
        // the unit never holds a track that does not count.
        Owned<vx_bus_track, vx_bus_track_unref> track;
        if (int r = vx_bus_track_new(u->manager->api_bus, track.put(), bus_unit_track_handler, u); r < 0)
                return r;
        // Each Ref counts: as many Unrefs give the unit back.
        if (int r = vx_bus_track_set_recursive(track.get(), true); r < 0)
                return r;
        // The unit owns the track from here on, until bus_unit_track_handler drops it. After two
        // Refs by one client, one Unref leaves the track in place and the second empties it.
        u->bus_track = track.release();
        return 0;
}

} // namespace

// Holds the unit for a client known by its bus name, where there is no message from it at hand.
int bus_unit_track_add_name(Unit *u, const char *name) {
        assert(u);
        if (int r = track_new(u); r < 0)
                return r;
        return vx_bus_track_add_name(u->bus_track, name);
}

// The same for the sender of a message, as used by the Ref method. The result is that of the bus
// library, where a negative value is an error.
int bus_unit_track_add_sender(Unit *u, vx_bus_message *message) {
        assert(u);
        if (int r = track_new(u); r < 0)
                return r;
        return vx_bus_track_add_sender(u->bus_track, message);
}

// Takes back one hold of the sender. It does not free the track itself; that happens in the
// handler once the track has become empty.
int bus_unit_track_remove_sender(Unit *u, vx_bus_message *message) {
        assert(u);
        // Without a track nobody holds the unit. The error is the one that Unref turns into its
        // "not referenced" reply, and no track is created just to find this out.
        if (!u->bus_track)
                return -EUNATCH;
        return vx_bus_track_remove_sender(u->bus_track, message);
}

// Lists the object paths of the units for the bus library, which uses them to present the tree of
// objects. On success the list passes to the caller; a manager without units gives a null list.
int bus_unit_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) error;
        Manager *m = static_cast<Manager *>(userdata);
        Owned<char *, strv_free> l;
        // The list grows through this pointer, and as it is reallocated its owner has to follow.
        // It is fetched once before the loop, as asking for the slot again could drop what has
        // been gathered.
        char ***slot = l.put();
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // Aliases are keys of the same unit: one path per unit.
                if (!streq(id, u->id))
                        continue;
                // A plain pointer will do, because strv_consume takes the string over in either
                // case: it goes into the list, or is freed when the list cannot grow. The null
                // test before it covers a path that could not be built.
                char *p = unit_dbus_path(u);
                if (!p || strv_consume(slot, p) < 0)
                        return -ENOMEM;
        }
        *ret_nodes = l.release();
        // The list was released just before, so its owner no longer frees it on return.
        return 0;
}

// Reports what activated the unit as an array of name and value pairs. The table gives it the
// offset of the field, so userdata points at the pointer in the Unit and not at the details
// themselves.
int bus_property_get_activation_details(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) interface;
        (void) property;
        (void) error;
        ActivationDetails **details = static_cast<ActivationDetails **>(userdata);
        Owned<char *, strv_free> pairs;
        // Many units were not activated by another one and have no details. The list then stays
        // null and the reply is an empty array.
        if (*details)
                if (int r = activation_details_append_pair(*details, pairs.put()); r < 0)
                        return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        // Names and values alternate in one flat list, hence the step of two: four strings give
        // two records. Testing both ends the loop at the terminating null and keeps a name without
        // a value from being sent.
        for (char **p = pairs.get(); p && p[0] && p[1]; p += 2)
                if (int r = vx_bus_message_append(reply, "(ss)", p[0], p[1]); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}
