// The generic Unit interface of unit objects and the enumeration of unit paths.
#include "unit-bus.h"

#include <errno.h>

#include "activation-details.h"
#include "bus-get-properties.h"
#include "hashmap.h"
#include "manager-object.h"
#include "manager.h"
#include "string-util.h"
#include "strv.h"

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
        vx_bus_vtable_end(),
};

int bus_unit_enumerate(vx_bus *bus, const char *path, void *userdata, char ***ret_nodes, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) error;
        Manager *m = static_cast<Manager *>(userdata);
        Owned<char *, strv_free> l;
        char ***slot = l.put();
        for (auto [id, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // Aliases are keys of the same unit: one path per unit.
                if (!streq(id, u->id))
                        continue;
                char *p = unit_dbus_path(u);
                if (!p || strv_consume(slot, p) < 0)
                        return -ENOMEM;
        }
        *ret_nodes = l.release();
        return 0;
}

int bus_property_get_activation_details(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        (void) bus;
        (void) path;
        (void) interface;
        (void) property;
        (void) error;
        ActivationDetails **details = static_cast<ActivationDetails **>(userdata);
        Owned<char *, strv_free> pairs;
        if (*details)
                if (int r = activation_details_append_pair(*details, pairs.put()); r < 0)
                        return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (char **p = pairs.get(); p && p[0] && p[1]; p += 2)
                if (int r = vx_bus_message_append(reply, "(ss)", p[0], p[1]); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}
