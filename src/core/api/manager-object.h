// The manager object's own interface and its log-control object.
#pragma once

#include <stdio.h>

#include "bus-message-util.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

struct Manager;

extern "C" {

extern const vx_bus_vtable bus_manager_vtable[];
extern const vx_bus_vtable bus_manager_log_control_vtable[];

// The OomPolicy name of the int at userdata.
int bus_property_get_oom_policy(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The EmergencyAction name of the int at userdata.
int bus_property_get_emergency_action(vx_bus *bus, const char *path, const char *interface, const char *property,
                                      vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The introspection data of the manager object or the log-control object, whichever matches pattern (every
// object without one), written to f. 0, -ENOENT when nothing matches, or the error of writing.
int bus_manager_introspect_implementations(FILE *f, const char *pattern);

// The manager's unit and job methods: message, the Manager as userdata, error. Each returns the result
// of sending its reply, 1 while polkit is asked (the call comes again with the answer), or a negative
// errno with error set where the failure has a name of its own.
int method_get_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_by_pid(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_by_invocation_id(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_by_control_group(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_by_pidfd(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_load_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
// StartUnit and StartUnitWithFlags.
int method_start_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_start_unit_replace(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_stop_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reload_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_try_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reload_or_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reload_or_try_restart_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_enqueue_unit_job(vx_bus_message *message, void *userdata, vx_bus_error *error);
// KillUnit and QueueSignalUnit.
int method_kill_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_clean_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_freeze_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_thaw_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reset_failed_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_set_unit_properties(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_ref_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_unref_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_start_transient_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_processes(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_attach_processes_to_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_abandon_scope(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_job(vx_bus_message *message, void *userdata, vx_bus_error *error);
// GetJobAfter and GetJobBefore.
int method_get_job_waiting(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_cancel_job(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_clear_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reset_failed(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_units(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_units_filtered(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_units_by_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_units_by_names(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_subscribe(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_unsubscribe(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_dump(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_dump_units_matching_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_dump_by_fd(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_dump_units_matching_patterns_by_fd(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_enqueue_marked_jobs(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_dump_unit_descriptor_store(vx_bus_message *message, void *userdata, vx_bus_error *error);
// Deprecated: moves some of the caller's processes into a new scope beside its unit.
int method_start_aux_scope(vx_bus_message *message, void *userdata, vx_bus_error *error);

// The unit-file methods (manager-unit-files.cc): installation in the manager's own scope, no root
// directory. The modifying ones ask polkit "manage-unit-files" and return 1 while it answers; each tells
// subscribers through manager_unit_files_changed() what its operation changed, also when it failed.
int method_list_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_list_unit_files_by_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_unit_file_state(vx_bus_message *message, void *userdata, vx_bus_error *error);
// Each serves the form with booleans and the one "WithFlags": the method's name tells which.
int method_enable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_disable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_disable_unit_files_with_flags_and_install_info(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reenable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_link_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_preset_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_preset_unit_files_with_mode(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_mask_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_unmask_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_revert_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_set_default_target(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_default_target(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_preset_all_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_add_dependency_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error);
// Lists the links disabling would remove, as a dry run: nothing changes and nothing is signalled.
int method_get_unit_file_links(vx_bus_message *message, void *userdata, vx_bus_error *error);
// The manager's life-cycle, environment and dynamic-user methods. A life-cycle method only sets the
// manager's objective, which the main loop acts on; Reload answers once the reload is done.
int method_set_show_status(vx_bus_message *message, void *userdata, vx_bus_error *error);
// CreateSnapshot and RemoveSnapshot: always NotSupported.
int method_refuse_snapshot(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reload(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reexecute(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_exit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_reboot(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_soft_reboot(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_poweroff(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_halt(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_kexec(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_switch_root(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_set_environment(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_unset_environment(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_unset_and_set_environment(vx_bus_message *message, void *userdata, vx_bus_error *error);
// Only uid 0 and the manager's own uid may set the exit code: AccessDenied for anyone else.
int method_set_exit_code(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_lookup_dynamic_user_by_name(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_lookup_dynamic_user_by_uid(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_get_dynamic_users(vx_bus_message *message, void *userdata, vx_bus_error *error);
// The free space of /run/vexmora must be 16 MiB or more: 0, else DiskFull with what (e.g. "Refusing
// to reload") in its text, or the errno of statvfs, with error set.
int verify_run_space(const char *what, vx_bus_error *error);
// As verify_run_space(), but too little space only logs a warning and gives 0.
int verify_run_space_permissive(const char *what, vx_bus_error *error);
// The notice of who asked for a life-cycle operation (word, e.g. "Reload"); nothing when the caller's
// process cannot be told.
void log_caller(vx_bus_message *message, Manager *m, const char *word);
// BindMountUnit ("sssbb") and MountImageUnit ("sssbba(ss)"): the Service interface's BindMount and
// MountImage of the named unit, answered when the mount is done.
int method_bind_mount_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);
int method_mount_image_unit(vx_bus_message *message, void *userdata, vx_bus_error *error);

} // extern "C"

// The manager a method of the manager object is called on.
inline Manager *manager_of(void *userdata) {
        return static_cast<Manager *>(userdata);
}

// The bounds of the list arguments any user may pass. Each pattern is tried on every unit (or unit file)
// and each state looked for in the list for every unit, so that their number multiplies the cost of the
// call; names are looked up one by one, files read before any access check.
constexpr size_t LIST_STATES_MAX = 1024, LIST_PATTERNS_MAX = 1024, LIST_PATTERN_BYTES_MAX = 4096,
                 LIST_NAMES_MAX = 65536, LIST_PROCESSES_MAX = 4096;

// The list arguments of those calls, refused with LimitsExceeded past their bound (-ENOBUFS).
inline int read_states(vx_bus_message *message, vx_bus_error *error, char ***ret) {
        return bus_message_read_strv_bounded(message, "states", LIST_STATES_MAX, SIZE_MAX, error, ret);
}
inline int read_patterns(vx_bus_message *message, vx_bus_error *error, char ***ret) {
        return bus_message_read_strv_bounded(message, "patterns", LIST_PATTERNS_MAX, LIST_PATTERN_BYTES_MAX, error,
                                             ret);
}
inline int read_unit_files(vx_bus_message *message, vx_bus_error *error, char ***ret) {
        return bus_message_read_strv_bounded(message, "unit files", LIST_NAMES_MAX, SIZE_MAX, error, ret);
}
