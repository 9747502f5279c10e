// Unit files: finding a unit's file along the search path, the directive table every unit file is
// parsed through, and the parsers of the [Unit] section.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include "conf-parser.h"
#include "log.h"

typedef struct Unit Unit;

// What an expanded value may grow to: a unit name (expanded as one), or a path or text of at most that
// many bytes.
constexpr size_t AS_NAME = 0;
constexpr size_t AS_PATH = PATH_MAX - 1;
constexpr size_t AS_TEXT = 1024 * 1024;

// Expands the unit's specifiers in text, for a parser: 1 with the result, 0 when the failure was logged
// (the value is then ignored), or -ENOMEM. quote: the message puts the value in quotes.
int expand_or_warn(const Unit *u, const char *unit, const char *filename, unsigned line, const char *text, size_t as,
                   bool quote, char **ret);

// The shape of every name-table parser: the name function's value stored as T, or the parse-failure
// warning with the target left as it was.
template <class T, auto FromString>
int config_parse_name_table(const char *unit, const char *filename, unsigned line, const char *lvalue,
                            const char *rvalue, void *data) {
        auto v = FromString(rvalue);
        if (v < 0)
                return log_syntax_parse_error(unit, filename, line, v, lvalue, rvalue);
        *static_cast<T *>(data) = static_cast<T>(v);
        return 1;
}

extern "C" {

// Finds the unit's file along the manager's search path and parses it (a transient unit keeps its own
// file). A file that is empty or a link to /dev/null masks the unit (a perpetual unit stays loaded);
// without a file the unit stays a stub. Returns 0, -ENOEXEC when a directive is fatally wrong, the
// errors of building the name map, of the lookup, of opening and reading the file, or -ENOMEM.
int unit_load_fragment(Unit *u);

// The directive table: the row of "Section.Key", or NULL; keys are 9 to 43 bytes long, and other
// lengths are refused before hashing (a NULL key asks only whether its length may be a key's). Handed to
// config_item_perf_lookup() with config_perf_table().
const ConfigPerfItem *load_fragment_gperf_lookup(const char *key, size_t length);
// Every key of the table, NUL-separated and ended by an empty one, by section (Unit, Service, Socket,
// Mount, Automount, Swap, Timer, Path, Slice, Scope, Install) in table order.
extern const char load_fragment_gperf_nulstr[];
// Writes every known directive with the word for its kind of value, under "[Section]" headers, leaving
// out the removed ones. Returns 0.
int unit_dump_config_items(FILE *f);

// Values with the unit's specifiers expanded (at most 1 MiB, or PATH_MAX - 1 for a path), then stored as
// config_parse_string() and config_parse_path() do; ltype 1 makes a path that cannot be expanded fatal.
DECLARE_CONFIG_PARSER(config_parse_unit_string_printf);
DECLARE_CONFIG_PARSER(config_parse_unit_path_printf);
// The whole value expanded, then split into words as config_parse_strv() does (data: char ***).
DECLARE_CONFIG_PARSER(config_parse_unit_strv_printf);
// Absolute paths separated by ":", each expanded (data: char ***); an empty field ends the list as a bad
// path does, keeping the paths before it. Empty clears the list.
DECLARE_CONFIG_PARSER(config_parse_colon_separated_paths);

// Moves a path below the legacy /var/run/ to /run/, with a notice about the key: 1 when moved, 0 when
// left, -ENOMEM.
int patch_var_run(const char *unit, const char *filename, unsigned line, const char *lvalue, char **path);
// A list of absolute paths, each expanded (data: char ***); empty clears it.
DECLARE_CONFIG_PARSER(config_parse_unit_path_strv_printf);
// User=, Group=, SocketUser=, SocketGroup= (data: char **): a name or number that cannot be expanded or
// is not valid is fatal (-ENOEXEC).
DECLARE_CONFIG_PARSER(config_parse_user_group_compat);

// Whether the instance part of a unit name text holds %i, %n or %N with anything beyond a lone "%i".
bool contains_instance_specifier_superset(const char *s);
// 1 when name, expanded from format, is another instance of u's own template whose instance grows from
// u's name: loading it would name ever longer instances. 0 otherwise, or the error of the lookup.
int unit_is_likely_recursive_template_dependency(Unit *u, const char *name, const char *format);

// The parsers of the [Unit] section. Bad values are logged as syntax warnings about filename:line and
// ignored; each returns 0 or 1, or -ENOMEM.
DECLARE_CONFIG_PARSER(config_parse_unit_deps);             // ltype: the UnitDependency
DECLARE_CONFIG_PARSER(config_parse_obsolete_unit_deps);    // ltype: the UnitDependency that replaces it
DECLARE_CONFIG_PARSER(config_parse_unit_condition_path);   // ltype: the ConditionType; data: the list
DECLARE_CONFIG_PARSER(config_parse_unit_condition_string); // ltype: the ConditionType; data: the list
DECLARE_CONFIG_PARSER(config_parse_job_mode);              // data: int holding a JobMode
DECLARE_CONFIG_PARSER(config_parse_collect_mode);          // data: CollectMode
DECLARE_CONFIG_PARSER(config_parse_unit_mounts_for);       // lvalue: RequiresMountsFor or WantsMountsFor
DECLARE_CONFIG_PARSER(config_parse_unit_slice);
DECLARE_CONFIG_PARSER(config_parse_job_timeout_sec);
DECLARE_CONFIG_PARSER(config_parse_job_running_timeout_sec);
// Only valid documentation URLs stay (data: char ***); empty clears the list.
DECLARE_CONFIG_PARSER(config_parse_documentation);
// OnFailureIsolate=: a boolean choosing the failure job mode isolate or replace (data: int holding a JobMode).
DECLARE_CONFIG_PARSER(config_parse_job_mode_isolate);
// data: EmergencyAction; ltype: the RuntimeScope when there is no unit (the manager's own settings).
DECLARE_CONFIG_PARSER(config_parse_emergency_action);
// Expanded, then plain ASCII of at most 255 bytes (data: char **); empty unsets it.
DECLARE_CONFIG_PARSER(config_parse_reboot_parameter);
// 0…255 (data: int); empty unsets it (-1).
DECLARE_CONFIG_PARSER(config_parse_exit_status);

// The parsers of the [Service] section (load-fragment-service.cc). config_parse_exec, for sockets too:
// data is the type's array of command lists, ltype the list; a command line that cannot run is fatal
// (-ENOEXEC) unless it carries "-".
DECLARE_CONFIG_PARSER(config_parse_exec);
DECLARE_CONFIG_PARSER(config_parse_service_type);
DECLARE_CONFIG_PARSER(config_parse_service_exit_type);
DECLARE_CONFIG_PARSER(config_parse_service_restart);
DECLARE_CONFIG_PARSER(config_parse_service_restart_mode);
DECLARE_CONFIG_PARSER(config_parse_service_timeout_failure_mode);
DECLARE_CONFIG_PARSER(config_parse_notify_access);
DECLARE_CONFIG_PARSER(config_parse_service_timeout);       // TimeoutSec=, TimeoutStartSec=, TimeoutStopSec=
DECLARE_CONFIG_PARSER(config_parse_service_timeout_abort); // TimeoutAbortSec=
DECLARE_CONFIG_PARSER(config_parse_bus_name);              // expanded, then a valid bus name or ignored
DECLARE_CONFIG_PARSER(config_parse_private_pids);

// The parsers of the [Mount] section (load-fragment-mount.cc). config_parse_mount_node: What=, a tag
// ("LABEL=", "UUID=", …) stored as its device node path.
DECLARE_CONFIG_PARSER(config_parse_mount_node);

// The parsers of the [Swap] section (load-fragment-swap.cc). config_parse_swap_priority: Priority=
// into a SwapSpec, -1 to 32767; empty forgets it.
DECLARE_CONFIG_PARSER(config_parse_swap_priority);

// The parsers of the [Socket] section (load-fragment-socket.cc). config_parse_socket_listen: ltype 0 for
// the socket addresses (the key tells the socket type), 1 FIFO, 2 special file, 3 message queue, 4 USB
// function; an empty value drops every port.
DECLARE_CONFIG_PARSER(config_parse_socket_listen);
DECLARE_CONFIG_PARSER(config_parse_socket_bindtodevice);
DECLARE_CONFIG_PARSER(config_parse_socket_service);
DECLARE_CONFIG_PARSER(config_parse_fdname);
DECLARE_CONFIG_PARSER(config_parse_socket_bind);
DECLARE_CONFIG_PARSER(config_parse_socket_protocol);
DECLARE_CONFIG_PARSER(config_parse_socket_timestamping);
DECLARE_CONFIG_PARSER(config_parse_ip_tos);
// The parsers of the [Timer] section (load-fragment-timer.cc). config_parse_timer: data is the timer,
// ltype the TimerBase; an empty value drops every value of every base.
DECLARE_CONFIG_PARSER(config_parse_timer);
// The parsers of the [Path] section (load-fragment-path.cc). config_parse_path_spec: the key names the
// type; the watched path goes to the front of the unit's list, and an empty value drops the whole list.
DECLARE_CONFIG_PARSER(config_parse_path_spec);
// Unit= of [Path] and [Timer]: Before= and Triggers= on the unit named.
DECLARE_CONFIG_PARSER(config_parse_trigger_unit);

// The unit-type settings with a syntax of their own (load-fragment-types.cc). Sockets=: Wants=, After=
// and TriggeredBy= on each socket named. The exit-status sets (data: ExitStatusSet): numbers 0…255 or
// status names, then signals; empty clears both. PIDFile= (data: char **): a relative path lies below the
// manager's runtime directory. CPUShares=, StartupCPUShares= (data: uint64_t): 2…262144, always with
// the notice that CPUWeight= replaces them.
DECLARE_CONFIG_PARSER(config_parse_service_sockets);
DECLARE_CONFIG_PARSER(config_parse_set_status);
DECLARE_CONFIG_PARSER(config_parse_pid_file);
DECLARE_CONFIG_PARSER(config_parse_cpu_shares);
// An abort time-out (data: usec_t): 1 when set, 0 when an empty value unset it (to 0), the negative error
// of a bad value, which is logged; callers keep their own "given" flag. The unit may be null.
DECLARE_CONFIG_PARSER(config_parse_timeout_abort);
// The service manager's own settings (load-fragment-manager.cc), for the PID-1 main program's table:
// called without a unit (unit NULL, userdata not a unit). Bad values warn and keep the target; each
// returns 0, config_parse_watchdog_sec() 1 when it stored a value, as config_parse_sec().
DECLARE_CONFIG_PARSER(config_parse_show_status);       // data: ShowStatus; "temporary" is refused
DECLARE_CONFIG_PARSER(config_parse_output_restricted); // data: ExecOutput; no socket, fd or file kinds
DECLARE_CONFIG_PARSER(config_parse_crash_chvt);        // data: int; yes 0, no -1, or a terminal number
DECLARE_CONFIG_PARSER(config_parse_cpu_affinity2);     // data: CPUSet; accumulates, empty clears
DECLARE_CONFIG_PARSER(config_parse_watchdog_sec);      // data: usec_t; "default" all bits set, "off" 0

// The name tables of the execution, resource-control and manager settings (load-fragment-names.cc),
// each storing its owner's enum as an int: a bad or empty name is a warning and leaves the value.
DECLARE_CONFIG_PARSER(config_parse_device_policy);
DECLARE_CONFIG_PARSER(config_parse_exec_keyring_mode);
DECLARE_CONFIG_PARSER(config_parse_protect_proc);
DECLARE_CONFIG_PARSER(config_parse_proc_subset);
DECLARE_CONFIG_PARSER(config_parse_private_tmp);   // a boolean: true is "connected"
DECLARE_CONFIG_PARSER(config_parse_private_users); // a boolean: true is "self"
DECLARE_CONFIG_PARSER(config_parse_protect_control_groups);
DECLARE_CONFIG_PARSER(config_parse_exec_utmp_mode);
DECLARE_CONFIG_PARSER(config_parse_protect_home);
DECLARE_CONFIG_PARSER(config_parse_protect_system);
DECLARE_CONFIG_PARSER(config_parse_exec_preserve_mode);
DECLARE_CONFIG_PARSER(config_parse_oom_policy);
DECLARE_CONFIG_PARSER(config_parse_memory_pressure_watch);
DECLARE_CONFIG_PARSER(config_parse_status_unit_format);
DECLARE_CONFIG_PARSER(config_parse_managed_oom_preference);
// These take an empty value: no propagation flag (unsigned long), no secure bits, an unset policy (-1),
// an unset weight (uint64_t, all bits set).
DECLARE_CONFIG_PARSER(config_parse_exec_mount_propagation_flag);
DECLARE_CONFIG_PARSER(config_parse_exec_secure_bits); // unknown words add nothing
DECLARE_CONFIG_PARSER(config_parse_numa_policy);      // data: the policy's int type
DECLARE_CONFIG_PARSER(config_parse_blockio_weight);   // 10…1000
DECLARE_CONFIG_PARSER(config_parse_cg_weight);        // 1…10000
DECLARE_CONFIG_PARSER(config_parse_cg_cpu_weight);    // also "idle", stored as 0

// The standard streams and the environment of the execution context (load-fragment-exec-io.cc). None
// is fatal: each returns 0, or -ENOMEM. data: the ExecContext for the streams and the input data (the
// key of config_parse_exec_output() names the stream), the list (char ***) for the others.
DECLARE_CONFIG_PARSER(config_parse_exec_input);      // a kind, "fd:NAME" or "file:PATH"
DECLARE_CONFIG_PARSER(config_parse_exec_output);     // a kind, "fd:NAME", or "file:", "append:", "truncate:"
DECLARE_CONFIG_PARSER(config_parse_exec_input_text); // C-escaped text, appended with a newline
DECLARE_CONFIG_PARSER(config_parse_exec_input_data); // Base64, appended as it decodes
DECLARE_CONFIG_PARSER(config_parse_unit_env_file);   // one absolute path, "-" kept in front
// Assignments, a later one replacing an earlier one of the same name. userdata may be NULL (the
// manager's own settings: the system specifiers, ltype the RuntimeScope); also returns the error of a
// failed update of the list.
DECLARE_CONFIG_PARSER(config_parse_environ);
// Names, each added once; userdata may be NULL (taken as written, no specifiers).
DECLARE_CONFIG_PARSER(config_parse_pass_environ);
DECLARE_CONFIG_PARSER(config_parse_unset_environ); // names or assignments

// The attributes of the unit's processes (load-fragment-process.cc). data: the ExecContext, except
// the capability masks (uint64_t), SupplementaryGroups= (char ***), KillMode= (KillMode) and the TTY
// sizes (unsigned). A name, label or working directory that cannot be used is fatal (-ENOEXEC), as
// for User=; the others warn and keep the old value.
DECLARE_CONFIG_PARSER(config_parse_exec_nice);
DECLARE_CONFIG_PARSER(config_parse_exec_oom_score_adjust);
DECLARE_CONFIG_PARSER(config_parse_exec_coredump_filter); // accumulates
DECLARE_CONFIG_PARSER(config_parse_exec_io_class);
DECLARE_CONFIG_PARSER(config_parse_exec_io_priority);
DECLARE_CONFIG_PARSER(config_parse_exec_cpu_sched_policy); // clamps the priority to the policy's range
DECLARE_CONFIG_PARSER(config_parse_exec_cpu_sched_prio);
DECLARE_CONFIG_PARSER(config_parse_exec_cpu_affinity); // accumulates; "numa" follows the NUMA policy
DECLARE_CONFIG_PARSER(config_parse_numa_mask);         // data: the NUMAPolicy; accumulates
// "~" inverts; the first assignment replaces the unset mask, later ones merge.
DECLARE_CONFIG_PARSER(config_parse_capability_set);
// A label, "-" in front to ignore failing to apply it.
DECLARE_CONFIG_PARSER(config_parse_exec_selinux_context);
DECLARE_CONFIG_PARSER(config_parse_exec_smack_process_label);
DECLARE_CONFIG_PARSER(config_parse_exec_apparmor_profile);
DECLARE_CONFIG_PARSER(config_parse_user_group_strv_compat); // names, appended
DECLARE_CONFIG_PARSER(config_parse_working_directory);      // an absolute path or "~", "-" in front
DECLARE_CONFIG_PARSER(config_parse_log_namespace);
DECLARE_CONFIG_PARSER(config_parse_log_extra_fields);    // FIELD=value words, appended
DECLARE_CONFIG_PARSER(config_parse_log_filter_patterns); // one pattern, "~" to deny it
DECLARE_CONFIG_PARSER(config_parse_kill_mode);
DECLARE_CONFIG_PARSER(config_parse_tty_size); // 1 when stored; empty is all bits set
// The confinement of the unit's processes (load-fragment-sandbox.cc). None is fatal: each returns 0,
// -ENOMEM, or the failure of the system-call or file-system group resolver. data: the ExecContext,
// except SystemCallArchitectures= (Set **), the path lists (char ***), the per-unit directories
// (ExecDirectory) and OpenFile= (OpenFile **). A leading "~" inverts the sets.
DECLARE_CONFIG_PARSER(config_parse_syscall_filter); // the first assignment picks allow- or deny-list
DECLARE_CONFIG_PARSER(config_parse_syscall_log);
DECLARE_CONFIG_PARSER(config_parse_syscall_archs);    // accumulates
DECLARE_CONFIG_PARSER(config_parse_syscall_errno);    // empty or "kill" kill the process
DECLARE_CONFIG_PARSER(config_parse_address_families); // "none" allows no family
DECLARE_CONFIG_PARSER(config_parse_restrict_namespaces);
DECLARE_CONFIG_PARSER(config_parse_restrict_filesystems);
DECLARE_CONFIG_PARSER(config_parse_root_image_options);
DECLARE_CONFIG_PARSER(config_parse_exec_root_hash);     // hexadecimal, or the path of a file holding it
DECLARE_CONFIG_PARSER(config_parse_exec_root_hash_sig); // "base64:" data, or a path
DECLARE_CONFIG_PARSER(config_parse_mount_images);
DECLARE_CONFIG_PARSER(config_parse_extension_images);
DECLARE_CONFIG_PARSER(config_parse_namespace_path_strv); // "-" and "+" in front kept; accumulates
DECLARE_CONFIG_PARSER(config_parse_bind_paths);
DECLARE_CONFIG_PARSER(config_parse_temporary_filesystems);
DECLARE_CONFIG_PARSER(config_parse_exec_directories); // PATH[:SYMLINK[:ro]]
DECLARE_CONFIG_PARSER(config_parse_open_file);
// The credentials handed to the unit's processes (load-fragment-creds.cc). data: the ExecContext;
// ltype 1 for the encrypted key. Bad values warn and are ignored; messages name a credential by its ID, never its data.
DECLARE_CONFIG_PARSER(config_parse_set_credential);    // "ID:DATA", C-escaped or Base64; empty drops all
DECLARE_CONFIG_PARSER(config_parse_load_credential);   // "ID[:SOURCE]", a path or a credential name
DECLARE_CONFIG_PARSER(config_parse_import_credential); // "GLOB[:NAME]"; empty drops all

// The resource-control settings (load-fragment-cgroup.cc). data: the CGroupContext, except the CPU
// sets (CPUSet), TasksMax= (CGroupTasksMax), the managed-OOM fields of their key, the IP filter lists
// (char ***) and the socket-bind lists (CGroupSocketBindItem **). Bad values warn and are ignored;
// each returns 0, or -ENOMEM. config_parse_memory_limit() also returns -EINVAL for a key it does not
// know, config_parse_ip_filter_bpf_progs() the failure of the BPF firewall probe,
// config_parse_bpf_foreign_program() that of adding the program, config_parse_cgroup_nft_set() 1
// when a value was taken.
DECLARE_CONFIG_PARSER(config_parse_cpu_quota);      // a percentage, above 100% for more than one CPU
DECLARE_CONFIG_PARSER(config_parse_allowed_cpuset); // accumulates; empty empties the set
DECLARE_CONFIG_PARSER(config_parse_memory_limit);   // the key names the limit
DECLARE_CONFIG_PARSER(config_parse_tasks_max);      // empty copies the manager's default
DECLARE_CONFIG_PARSER(config_parse_delegate);       // a boolean replaces the mask, a list adds to it
DECLARE_CONFIG_PARSER(config_parse_delegate_subgroup);
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mode);
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mem_pressure_limit);        // data: uint32_t
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mem_pressure_duration_sec); // data: usec_t
DECLARE_CONFIG_PARSER(config_parse_disable_controllers);                   // accumulates
DECLARE_CONFIG_PARSER(config_parse_restrict_network_interfaces);           // "~" denies
DECLARE_CONFIG_PARSER(config_parse_cgroup_nft_set);                        // ltype: the NFTSetSource flavour
// The per-device lists: "PATH VALUE". The limits are kept one entry per device, the weights and
// latencies in order of assignment.
DECLARE_CONFIG_PARSER(config_parse_io_limit);
DECLARE_CONFIG_PARSER(config_parse_blockio_bandwidth);
DECLARE_CONFIG_PARSER(config_parse_io_device_weight);
DECLARE_CONFIG_PARSER(config_parse_io_device_latency);
DECLARE_CONFIG_PARSER(config_parse_blockio_device_weight);
DECLARE_CONFIG_PARSER(config_parse_device_allow); // "PATH [rwm]", or a "block-" or "char-" group
DECLARE_CONFIG_PARSER(config_parse_ip_filter_bpf_progs);
DECLARE_CONFIG_PARSER(config_parse_bpf_foreign_program); // "TYPE:PATH"
DECLARE_CONFIG_PARSER(config_parse_cgroup_socket_bind);

} // extern "C"

// Drops a leading "~" of an assignment that may be inverted, and says whether there was one.
inline bool take_invert(const char **p) {
        if (**p != '~')
                return false;
        (*p)++;
        return true;
}
