// The service manager object: its name tables, settings, environment blocks, overrides, main loop and
// queues. Entry points of the PID-1 main program and of the unit code, all with C linkage.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>

#include "architecture.h"
#include "cgroup-context.h"
#include "emergency-action.h"
#include "exec-context.h"
#include "hashmap.h"
#include "job.h"
#include "list.h"
#include "manager-state.h"
#include "log.h"
#include "path-lookup.h"
#include "prioq.h"
#include "ratelimit.h"
#include "rlimit-util.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-event.h"

struct inotify_event;
struct restrict_fs_bpf;

typedef enum ManagerObjective {
        MANAGER_OK,
        MANAGER_EXIT,
        MANAGER_RELOAD,
        MANAGER_REEXECUTE,
        MANAGER_REBOOT,
        MANAGER_SOFT_REBOOT,
        MANAGER_POWEROFF,
        MANAGER_HALT,
        MANAGER_KEXEC,
        MANAGER_SWITCH_ROOT,
        _MANAGER_OBJECTIVE_MAX,
        _MANAGER_OBJECTIVE_INVALID = -22,
} ManagerObjective;

typedef enum ManagerTimestamp {
        MANAGER_TIMESTAMP_FIRMWARE,
        MANAGER_TIMESTAMP_LOADER,
        MANAGER_TIMESTAMP_KERNEL,
        MANAGER_TIMESTAMP_INITRD,
        MANAGER_TIMESTAMP_USERSPACE,
        MANAGER_TIMESTAMP_FINISH,
        MANAGER_TIMESTAMP_SECURITY_START,
        MANAGER_TIMESTAMP_SECURITY_FINISH,
        MANAGER_TIMESTAMP_GENERATORS_START,
        MANAGER_TIMESTAMP_GENERATORS_FINISH,
        MANAGER_TIMESTAMP_UNITS_LOAD_START,
        MANAGER_TIMESTAMP_UNITS_LOAD_FINISH,
        MANAGER_TIMESTAMP_UNITS_LOAD,
        MANAGER_TIMESTAMP_INITRD_SECURITY_START,
        MANAGER_TIMESTAMP_INITRD_SECURITY_FINISH,
        MANAGER_TIMESTAMP_INITRD_GENERATORS_START,
        MANAGER_TIMESTAMP_INITRD_GENERATORS_FINISH,
        MANAGER_TIMESTAMP_INITRD_UNITS_LOAD_START,
        MANAGER_TIMESTAMP_INITRD_UNITS_LOAD_FINISH,
        MANAGER_TIMESTAMP_SHUTDOWN_START,
        _MANAGER_TIMESTAMP_MAX,
        _MANAGER_TIMESTAMP_INVALID = -22,
} ManagerTimestamp;

typedef enum OomPolicy {
        OOM_CONTINUE,
        OOM_STOP,
        OOM_KILL,
        _OOM_POLICY_MAX,
        _OOM_POLICY_INVALID = -22,
} OomPolicy;

typedef enum WatchdogType {
        WATCHDOG_RUNTIME,
        WATCHDOG_REBOOT,
        WATCHDOG_KEXEC,
        WATCHDOG_PRETIMEOUT,
        _WATCHDOG_TYPE_MAX,
} WatchdogType;

typedef enum ManagerTestRunFlags : unsigned {
        MANAGER_TEST_NORMAL = 0,
        MANAGER_TEST_RUN_MINIMAL = 1 << 0,
        MANAGER_TEST_RUN_ENV_GENERATORS = 1 << 2,
        MANAGER_TEST_RUN_GENERATORS = 1 << 3,
        MANAGER_TEST_RUN_IGNORE_DEPENDENCIES = 1 << 4,
        MANAGER_TEST_DONT_OPEN_EXECUTOR = 1 << 5,
} ManagerTestRunFlags;

// The defaults every newly loaded unit inherits.
typedef struct UnitDefaultSettings {
        ExecOutput std_output;
        ExecOutput std_error;
        usec_t restart_usec;
        usec_t timeout_start_usec;
        usec_t timeout_stop_usec;
        usec_t timeout_abort_usec;
        usec_t device_timeout_usec;
        bool timeout_abort_set;
        RateLimit start_limit;
        bool cpu_accounting;
        bool memory_accounting;
        bool io_accounting;
        bool blockio_accounting;
        bool tasks_accounting;
        bool ip_accounting;
        CGroupTasksMax tasks_max;
        usec_t timer_accuracy_usec;
        OomPolicy oom_policy;
        int oom_score_adjust;
        bool oom_score_adjust_set;
        CGroupPressureWatch memory_pressure_watch;
        usec_t memory_pressure_threshold_usec;
        char *smack_process_label;
        struct rlimit *rlimit[_RLIMIT_MAX];
} UnitDefaultSettings;

// Console status settings; the manager only stores them here.
typedef enum ShowStatus {
        SHOW_STATUS_NO,
        SHOW_STATUS_ERROR,
        SHOW_STATUS_AUTO,
        SHOW_STATUS_TEMPORARY,
        SHOW_STATUS_YES,
        _SHOW_STATUS_MAX,
        _SHOW_STATUS_INVALID = -22,
} ShowStatus;

typedef enum ShowStatusFlags {
        SHOW_STATUS_ELLIPSIZE = 1 << 0, // shortened to the console's width
        SHOW_STATUS_EPHEMERAL = 1 << 1, // overwritten by the next line
} ShowStatusFlags;

// The kind of a status line, which decides when the manager lets it through.
typedef enum StatusType {
        STATUS_TYPE_EPHEMERAL,
        STATUS_TYPE_NORMAL,
        STATUS_TYPE_NOTICE,
        STATUS_TYPE_EMERGENCY,
} StatusType;

typedef enum StatusUnitFormat {
        STATUS_UNIT_FORMAT_NAME,
        STATUS_UNIT_FORMAT_DESCRIPTION,
        STATUS_UNIT_FORMAT_COMBINED,
        _STATUS_UNIT_FORMAT_MAX,
        _STATUS_UNIT_FORMAT_INVALID = -22,
} StatusUnitFormat;

struct Manager {
        Hashmap *units; // name → Unit, aliases included
        Hashmap *units_by_invocation;
        // Per kind: a path (the root as "") → Set of the units that need the mounts at or below it.
        Hashmap *units_needing_mounts_for[_UNIT_MOUNT_DEPENDENCY_TYPE_MAX];

        ListQueue<Unit, &Unit::units_by_type> units_per_type[_UNIT_TYPE_MAX];
        ListQueue<Unit, &Unit::load_queue> load_queue;
        ListQueue<Unit, &Unit::target_deps_queue> target_deps_queue;
        ListQueue<Unit, &Unit::gc_queue> gc_unit_queue;
        ListQueue<Unit, &Unit::cleanup_queue> cleanup_queue;
        ListQueue<Unit, &Unit::dbus_queue> dbus_unit_queue;
        ListQueue<Unit, &Unit::cgroup_realize_queue> cgroup_realize_queue;
        ListQueue<Unit, &Unit::cgroup_empty_queue> cgroup_empty_queue; // both cgroup queues: head insertion
        ListQueue<Unit, &Unit::cgroup_oom_queue> cgroup_oom_queue;
        ListQueue<Unit, &Unit::start_when_upheld_queue> start_when_upheld_queue;
        ListQueue<Unit, &Unit::stop_when_bound_queue> stop_when_bound_queue;
        ListQueue<Unit, &Unit::stop_when_unneeded_queue> stop_when_unneeded_queue;
        ListQueue<Unit, &Unit::release_resources_queue> release_resources_queue;
        Prioq *run_queue; // of jobs
        Hashmap *jobs;    // id → installed Job
        ListQueue<Job, &Job::dbus_queue> dbus_job_queue;
        ListQueue<Job, &Job::gc_queue> gc_job_queue;
        Set *failed_units; // not owned
        struct vx_bus *api_bus;
        struct vx_varlink_server *varlink_server;
        // The system manager's managed-OOM subscriber, or a user manager's connection to memwardd; owned.
        struct vx_varlink *managed_oom_varlink;
        OrderedSet *private_bus_connections; // of vx_bus, owned, oldest first
        vx_bus *private_bus_objects;         // the objects every private connection serves, registered once
        Hashmap *polkit_registry;            // pending polkit queries of bus calls, one per call
        int private_listen_fd;               // the private socket's listening end, -EBADF when none
        vx_event_source *private_listen_event_source;
        vx_id128_t api_bus_id; // the broker instance of the API bus

        vx_event *event_loop;
        vx_event_source *run_queue_event_source;
        vx_event_source *sigchld_event_source;
        uint32_t sigchld_generation; // one step per collected child

        // Every signal the manager acts on is blocked and read from here; none in a minimal test run.
        int signal_fd;
        vx_event_source *signal_event_source;
        bool ready_status_sent; // cleared when a special unit is started, so that readiness is told again

        // The notification socket; none in a test run.
        int notify_fd;
        char *notify_socket;
        vx_event_source *notify_event_source;
        uint32_t notify_generation; // one step per dispatched message
        // Messages read back to back since notify_run_start, the last one done at notify_run_end; past a
        // limit the socket rests until notify_rest_event_source fires, so that lower priorities get a turn.
        usec_t notify_run_start, notify_run_end;
        vx_event_source *notify_rest_event_source;
        // The descriptors of refused messages waiting to be closed together by one closer, which
        // notify_close_event_source starts; the last closer was started at notify_close_last. While the
        // batch is full (notify_close_full) the socket waits for it.
        FDSet *notify_close_fds;
        vx_event_source *notify_close_event_source;
        usec_t notify_close_last;
        bool notify_close_full;

        // The auxiliary channels: [0] of each pair is read here, [1] is handed to spawned processes.
        int cgroups_agent_fd; // legacy hierarchy only
        vx_event_source *cgroups_agent_event_source;
        int user_lookup_fds[2];
        vx_event_source *user_lookup_event_source;
        int handoff_timestamp_fds[2];
        vx_event_source *handoff_timestamp_event_source;
        int pidref_transport_fds[2];
        vx_event_source *pidref_transport_event_source;
        vx_event_source *jobs_in_progress_source;
        vx_event_source *idle_pipe_source;
        vx_event_source *ask_password_source; // inotify on the password-query directory, made on first need
        int ask_password_state; // 1 a password query is pending, 0 none, negative errno; -EINVAL before a look

        vx_event_source *time_change_source; // fires when CLOCK_REALTIME is set
        // The watch on /etc/localtime (on /etc while it is missing) and what the file looked like last.
        vx_event_source *timezone_change_source;
        usec_t etc_localtime_mtime;
        bool etc_localtime_accessible;
        vx_event_source *memory_pressure_source; // of the manager's own cgroup; trims the loop's caches
        unsigned soft_reboots_count;

        RuntimeScope scope;
        ManagerTestRunFlags test_run;

        LookupPaths lookup_paths;
        // Built by the unit loader on demand; the manager only frees them.
        Hashmap *unit_file_ids;
        Hashmap *unit_file_names;
        Set *unit_file_paths;
        uint64_t unit_dirs_timestamp_hash;
        // The directories' hash as the running pass of the load queue first took it (while taken): a
        // pass looks at the unit directories once, and a change made while it runs counts from the next.
        uint64_t unit_dirs_pass_hash;
        bool unit_dirs_pass_hash_taken;
        bool unit_file_state_outdated; // unit files were enabled or disabled since the last reload

        char **transient_environment;
        char **client_environment;

        usec_t watchdog[_WATCHDOG_TYPE_MAX];
        usec_t watchdog_overridden[_WATCHDOG_TYPE_MAX];
        char *watchdog_pretimeout_governor;
        char *watchdog_pretimeout_governor_overridden;

        DualTimestamp timestamps[_MANAGER_TIMESTAMP_MAX];

        uint32_t gc_generation_marker;
        uint32_t current_job_id;
        uint64_t last_transaction_id;
        Set *transactions_with_ordering_cycle; // of uint64_t ids, owned

        ManagerObjective objective;
        ManagerObjective previous_objective;
        uint8_t exit_code; // handed to the main program with the exit objective
        // Where a switch-root or soft-reboot objective goes: the new root (none: the current root for a
        // soft reboot) and the init to run there (none: the default).
        char *switch_root_path;
        char *switch_root_init_path;
        // The reply of an accepted Reload, sent once the reload is done, and those of Reloads that came
        // while one was pending (of vx_bus_message, owned, in order): each goes out, none is dropped.
        struct vx_bus_message *pending_reload_message;
        OrderedSet *pending_reload_earlier;
        bool load_queue_dispatching;
        bool reloading_done_pending;
        bool console_output_suppressed;
        bool service_watchdogs;
        bool switching_root;
        int first_boot; // -1 unknown

        ShowStatus show_status;
        ShowStatus show_status_overridden;
        StatusUnitFormat status_unit_format;
        const char *confirm_spawn; // not owned

        UnitDefaultSettings unit_defaults;

        int original_log_level;
        LogTarget original_log_target;
        bool log_level_overridden;
        bool log_target_overridden;

        int n_reloading;
        unsigned n_installed_jobs;
        unsigned n_failed_jobs;
        unsigned n_running_jobs;
        unsigned n_on_console;
        unsigned jobs_in_progress_step;

        int idle_pipe[4];

        RateLimit ctrl_alt_del_rate;
        EmergencyAction ctrl_alt_del_burst_action; // when ctrl_alt_del_rate is exceeded
        RateLimit dump_ratelimit;
        RateLimit reload_reexec_ratelimit;
        RateLimit event_loop_ratelimit;

        // Handed over by a reload or re-execution.
        bool taint_logged;
        bool readiness_sent; // READY=1 went to the manager's own supervisor
        vx_id128_t previous_api_bus_id;
        struct vx_bus_track *subscribed; // bus clients subscribed to signals
        char **subscribed_from_serialization;
        // Id + 1 → references in the low 31 bits, bit 31 the destroy-IPC flag. Root is never tracked.
        Hashmap *uid_refs;
        Hashmap *gid_refs;
        Hashmap *dynamic_users;             // name → DynamicUser
        Hashmap *exec_shared_runtime_by_id; // id → ExecSharedRuntime, made on first use

        const char *unit_log_field_name;
        const char *invocation_log_field_name;

        char *directory_prefixes[_EXEC_DIRECTORY_TYPE_MAX];
        char *received_credentials_directory;
        char *received_encrypted_credentials_directory;

        int executor_fd;
        // The ambient capabilities the manager was started with: each unit process starts from them.
        uint64_t saved_ambient_set;
        // The descriptor limit the manager was started with, before it raised its own; what a unit
        // gets without DefaultLimitNOFILE=. Carried across re-execution.
        struct rlimit saved_nofile;
        bool saved_nofile_set;

        // The cgroup tree: the manager's root in its own hierarchy ("" at the top), the controllers usable
        // below it, the path → unit map, and what the set-up keeps open.
        char *cgroup_root;
        Set *startup_refresh_units; // units with start-up resource settings, not owned
        CGroupMask cgroup_supported;
        // Moves whenever a unit's controller masks or a slice's members may have changed: settings,
        // invalidation, slice membership. Starts at 1.
        uint64_t cgroup_masks_generation;
        bool sysctl_pid_max_changed; // the host root wrote a task limit to the kernel
        Hashmap *units_by_cgroup;    // the key is the unit's runtime's own path string
        Hashmap *units_by_control_wd;
        Hashmap *units_by_memory_wd;
        Hashmap *watch_pids;      // PidRef → Unit
        Hashmap *watch_pids_more; // PidRef → NULL-terminated array of units
        Hashmap *watch_bus;       // bus name → the Unit waiting for it, which owns the key
        int cgroup_pin_fd;
        struct restrict_fs_bpf *restrict_fs_bpf; // the file-system restriction's LSM program, or NULL
        int cgroup_inotify_fd;
        vx_event_source *cgroup_inotify_source;
        vx_event_source *cgroup_empty_source;
        vx_event_source *cgroup_oom_source; // made on first use
        FirewallContext *fw_ctx;
        // The device units: sysfs path → the first Device of that path's list (keyed by its own string),
        // and the device manager's announcements.
        Hashmap *devices_by_sysfs;
        struct vx_device_monitor *device_monitor;
        // The mount table's monitor and the source that reads it.
        struct libmnt_monitor *mount_monitor;
        vx_event_source *mount_event_source;
        // The swap table kept open, the source that rereads it, and device node → the first Swap of
        // that node's list.
        FILE *proc_swaps;
        vx_event_source *swap_event_source;
        Hashmap *swaps_by_devnode;
        // The autofs control device all automount units share; opened on first use.
        int dev_autofs_fd;
        // The system bus: the system manager's holds a second reference to its API bus.
        struct vx_bus *system_bus;
};

#define MANAGER_IS_SYSTEM(m) ((m)->scope == RUNTIME_SCOPE_SYSTEM)
#define MANAGER_IS_USER(m) ((m)->scope == RUNTIME_SCOPE_USER)
#define MANAGER_IS_RELOADING(m) ((m)->n_reloading > 0)
#define MANAGER_IS_TEST_RUN(m) ((m)->test_run != 0)

extern "C" {

const char *manager_state_to_string(ManagerState s) _const_;
ManagerState manager_state_from_string(const char *s) _pure_;
const char *manager_objective_to_string(ManagerObjective o) _const_;
ManagerObjective manager_objective_from_string(const char *s) _pure_;
const char *manager_timestamp_to_string(ManagerTimestamp t) _const_;
ManagerTimestamp manager_timestamp_from_string(const char *s) _pure_;
const char *oom_policy_to_string(OomPolicy p) _const_;
OomPolicy oom_policy_from_string(const char *s) _pure_;

// Inside the initrd the six phase stamps map to their initrd counterparts; all else stays.
ManagerTimestamp manager_timestamp_initrd_mangle(ManagerTimestamp s);

void unit_defaults_init(UnitDefaultSettings *defaults, RuntimeScope scope);
void unit_defaults_done(UnitDefaultSettings *defaults);
// Copies defaults into the manager; a label of "/" clears it. Without a descriptor limit the one the
// manager was started with stands in. -ENOMEM keeps the old defaults.
int manager_set_unit_defaults(Manager *m, const UnitDefaultSettings *defaults);
// Records rl as the descriptor limit the manager was started with; a unit default that stood for the
// one recorded before follows it. Returns 0 or -ENOMEM.
int manager_set_saved_nofile(Manager *m, const struct rlimit *rl);

// Environment blocks; each returns 0 or -ENOMEM (logged), leaving the old block in place on failure.
int manager_default_environment(Manager *m);
int manager_transient_environment_add(Manager *m, char **plus);
int manager_client_environment_modify(Manager *m, char **minus, char **plus);
int manager_get_effective_environment(Manager *m, char ***ret);

// Watchdogs; a user manager has none (USEC_INFINITY, and the setters do nothing).
usec_t manager_get_watchdog(Manager *m, WatchdogType t);
void manager_set_watchdog(Manager *m, WatchdogType t, usec_t timeout);
void manager_override_watchdog(Manager *m, WatchdogType t, usec_t timeout);
// 0, -ENOMEM, or the device's error (the old name is kept then).
int manager_set_watchdog_pretimeout_governor(Manager *m, const char *governor);
int manager_override_watchdog_pretimeout_governor(Manager *m, const char *governor);

void manager_override_log_level(Manager *m, int level);
void manager_restore_original_log_level(Manager *m);
void manager_override_log_target(Manager *m, LogTarget target);
void manager_restore_original_log_target(Manager *m);
// The executor's log target: the current one, or the kernel log outside a test run while the log
// daemon is not running.
LogTarget manager_get_executor_log_target(Manager *m);
// Whether the log daemon's socket and service run: never in a test run, always for a user manager.
bool manager_journal_is_running(Manager *m);
// In PID 1 and outside a reload: logs through the log daemon exactly while it runs.
void manager_recheck_journal(Manager *m);
// Outside a reload: connects the buses while the bus daemon runs (a user manager only its API bus),
// else drops them.
void manager_recheck_dbus(Manager *m);

void manager_ref_console(Manager *m);
void manager_unref_console(Manager *m);

const char *manager_get_confirm_spawn(Manager *m);
int manager_disable_confirm_spawn(void);
void manager_set_first_boot(Manager *m, bool b);
void manager_set_switching_root(Manager *m, bool switching_root);
void disable_printk_ratelimit(void);
// Frees the unit-file name maps and forgets the directories' hash, so that the next lookup rebuilds them.
void manager_free_unit_name_maps(Manager *m);

// The manager of scope (system or user) in a fresh state on this thread's default event loop: 0, or
// the first failure of its set-up (nothing is left behind).
int manager_new(RuntimeScope scope, ManagerTestRunFlags test_run_flags, Manager **ret);
// Frees every unit and the manager. NULL allowed; returns NULL.
Manager *manager_free(Manager *m);

// The human-readable state: without patterns a header (version, features, timestamps, subscribers), then
// the units and jobs whose unit name matches one of the patterns (all of them for none), in hash order.
void manager_dump(Manager *m, FILE *f, char **patterns, const char *prefix);
void manager_dump_units(Manager *m, FILE *f, char **patterns, const char *prefix);
void manager_dump_jobs(Manager *m, FILE *f, char **patterns, const char *prefix);
// The same as a new string: 0 or a negative errno.
int manager_get_dump_string(Manager *m, char **patterns, char **ret);
int manager_get_dump_jobs_string(Manager *m, char **patterns, const char *prefix, char **ret);
// The units and jobs of a test run, on standard output.
void manager_test_summary(Manager *m);

// Derived anew on each call: stopping, initializing or starting until boot has finished, then maintenance,
// degraded or running.
ManagerState manager_state(Manager *m);
// Called before the main loop's first iteration and whenever a job is gone: readiness, and once per lifetime the
// finish stamp with its record.
void manager_check_finished(Manager *m);
// The "Startup finished" record and bus signal; nothing in a test run.
void manager_notify_finished(Manager *m);
// 1.0 when finished or before any job; else the share of installed jobs that are gone.
double manager_get_progress(Manager *m);
// Adds u to the failed units or removes it; the manager's change signal goes out when the set changed.
// 0, or -ENOMEM (logged) with the set as it was.
int manager_update_failed_units(Manager *m, Unit *u, bool failed);

// Drains the queues in their fixed order, running the event loop only when all are empty, until the
// objective leaves ok: returns it, or the event loop's error.
int manager_loop(Manager *m);

// Blocks the manager's signals and reads them from a signalfd on the loop; the console's signals are
// asked of the kernel for a system manager outside a test run. 0 or a negative errno, not logged.
int manager_setup_signals(Manager *m);
// Acts on one signal.
int manager_dispatch_signal_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
// Queues a start job for the unit and announces it (to the log and the manager's supervisor).
void manager_start_special(Manager *m, const char *name, JobMode mode);
// Whether the bus daemon's socket and service units run (their deserialized states when asked); never in
// a test run.
bool manager_dbus_is_running(Manager *m, bool deserialized);

// The notification socket and its source (a test run has none): 0 or a negative errno, logged.
int manager_setup_notify(Manager *m);
// Receives one datagram on one of the manager's sockets, what naming its kind in the log. The bytes
// received; -EAGAIN when there is nothing to handle (none waiting, or a truncated datagram dropped with
// a warning); another -errno is logged.
ssize_t manager_recv_datagram(int fd, struct msghdr *mh, int flags, const char *what, bool takes_fds);
// Receives one notification datagram and hands it to every unit of its sender.
int manager_dispatch_notify_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);

// Each creates its socket only when none exists (one handed over in the state is kept) and its source
// only when none exists. 0 or the logged -errno.
int manager_setup_cgroups_agent(Manager *m);
int manager_dispatch_cgroups_agent_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
int manager_setup_user_lookup_fd(Manager *m);
int manager_dispatch_user_lookup_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
int manager_setup_handoff_timestamp_fd(Manager *m);
int manager_dispatch_handoff_timestamp_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
int manager_setup_pidref_transport_fd(Manager *m);
int manager_dispatch_pidref_transport_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
// Collects one exited child: tells its units while it is still a zombie, then reaps it. Switches the
// source off when no child is left.
int manager_dispatch_sigchld(vx_event_source *s, void *userdata);
// The units of a process (which must be set), in this order: the owner of its cgroup, the unit of
// watch_pids, those of watch_pids_more; a unit may come twice. The number, with the array in *ret when
// asked for (NULL-terminated, NULL with 0), or -ENOMEM.
int manager_get_units_for_pidref(Manager *m, const PidRef *pid, Unit ***ret);
// No unit watches the process afterwards.
void manager_unwatch_pidref(Manager *m, const PidRef *pid);
// Start-up, called once by the main program after manager_new(): search paths, generators, units,
// the manager's sockets and buses, coldplug and the ready state. 0, or the failure that ends start-up
// (search paths, generators, deserialization, the notification socket).
int manager_startup(Manager *m, FILE *serialization, FDSet *fds);
// The steps start-up shares with reload. The generator runs return 0 or the first failure (logged).
int manager_run_environment_generators(Manager *m);
int manager_run_generators(Manager *m);
// Runs the generators of paths with the three output directories as arguments, after making everything
// but /sys, /run, /proc, /dev/shm and /tmp read-only when remount is set: 0 or the run's error.
int manager_execute_generators(Manager *m, char **paths, bool remount);
void manager_enumerate_perpetual(Manager *m);
void manager_enumerate(Manager *m);
void manager_coldplug(Manager *m);
// The manager counts as running from here on; a system manager stamps /run/vexmora/vexmora-units-load.
void manager_ready(Manager *m);
// Counts a reload in progress and stamps the units-load time; returns m, for the guard below.
Manager *manager_reloading_start(Manager *m);
void manager_reloading_stopp(Manager **m);

// The handing over of the manager's state to its next instance: the stream (a nameless file
// "vexmora-state") with the manager section, then one section per unit, and the descriptors that travel
// in fds. Each returns 0 or a negative errno. A failed serialization leaves the manager as it was; a
// deserialization goes on past bad values, and ends only on a read error, exhausted memory or a
// malformed bus id.
int manager_open_serialization(Manager *m, FILE **ret);
int manager_serialize(Manager *m, FILE *f, FDSet *fds, bool switching_root);
int manager_deserialize(Manager *m, FILE *f, FDSet *fds);
// The reload within this process: serializes, frees every unit and job, runs the generators, loads and
// deserializes again. 0, or the failure before the point of no return (the manager is then unchanged).
int manager_reload(Manager *m);
// Tells the manager's own supervisor that a reload starts; readiness is announced again at its end.
void manager_send_reloading(Manager *m);
// References on user and group ids; clean_ipc marks the id for IPC removal when the last goes.
// 0, -EOVERFLOW past 2^31 - 1 references, or -ENOMEM.
int manager_ref_uid(Manager *m, uid_t uid, bool clean_ipc);
int manager_ref_gid(Manager *m, gid_t gid, bool clean_ipc);
void manager_unref_uid(Manager *m, uid_t uid, bool destroy_now);
void manager_unref_gid(Manager *m, gid_t gid, bool destroy_now);
// Drops every id nobody references any more, removing the IPC objects of those marked for it.
void manager_vacuum_uid_refs(Manager *m);
void manager_vacuum_gid_refs(Manager *m);
// The walk of both over one map; what ("UID" or "GID") names the ids in the log.
void manager_vacuum_uid_refs_internal(Hashmap *refs, const char *what, int (*clean_ipc)(uint32_t id));

const char *show_status_to_string(ShowStatus s) _const_;
// A boolean gives no or yes, else one of the names; -EINVAL.
ShowStatus show_status_from_string(const char *s) _pure_;
// Sets the override that wins over the configured value, or removes it with _SHOW_STATUS_INVALID.
// Nothing for a user manager.
void manager_override_show_status(Manager *m, ShowStatus mode, const char *reason);
// As show_status_from_string(), but refuses "temporary", which only the manager itself sets: 0 or -EINVAL.
int parse_show_status(const char *s, ShowStatus *ret);
const char *status_unit_format_to_string(StatusUnitFormat f) _const_;
StatusUnitFormat status_unit_format_from_string(const char *s) _pure_;
// Sets the configured value; the marker file follows it unless an override is set. Nothing for a user
// manager.
void manager_set_show_status(Manager *m, ShowStatus mode, const char *reason);
// Whether status lines are shown: the override, else the configured value, is temporary or yes.
bool manager_get_show_status_on(Manager *m);
// One line on /dev/console, opened for this line alone: "[" status "] " (nine spaces for an empty
// status, nothing for NULL) and the text. 0, -ENOMEM, or the error of opening or writing the console.
int status_vprintf(const char *status, ShowStatusFlags flags, const char *format, va_list ap) _printf_(3, 0);
int status_printf(const char *status, ShowStatusFlags flags, const char *format, ...) _printf_(3, 4);
// Writes the line when the manager lets lines of this type through now; always without a manager.
void manager_status_printf(Manager *m, StatusType type, const char *status, const char *format, ...) _printf_(4, 5);
// A status line for the unit with its status name as the one argument of format, the name highlighted
// when colours are shown.
void unit_status_printf(Unit *u, StatusType type, const char *status, const char *format, const char *name);
// The boot splash hears that a unit changed; nothing for a user manager, while reloading, in a container,
// or for a type that does not ask for it.
void manager_send_unit_plymouth(Manager *m, Unit *u);
// The manager's own supervisor hears that a unit came or went; not while reloading or in the initrd.
void manager_send_unit_supervisor(Manager *m, Unit *u, bool active);
// Counts the password queries under /run/vexmora/ask-password; the watch's callback.
int manager_dispatch_ask_password_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
// The environment of the unit generators: 0, -ENOMEM or the assignment's error.
int build_generator_environment(Manager *m, char ***ret);
// Whether at least one of the directories exists.
bool generator_path_any(char *const *paths);
// Makes the three generator output directories (all are attempted): 0, -EINVAL when one is not set,
// or the first failure.
int lookup_paths_mkdir_generator(LookupPaths *p);
// Removes those of the three directories that stayed empty.
void lookup_paths_trim_generator(LookupPaths *p);
// Removes the three directories and the temporary directory with everything in them.
void lookup_paths_flush_generator(LookupPaths *p);
// Leaves the boot loader's token variable readable by root only and no longer immutable.
void lock_down_efi_variables(void);

// The log daemon's and the bus's readiness, acted on: log IPC and the API bus follow them.
bool manager_journal_is_running(Manager *m);
void manager_recheck_journal(Manager *m);
void manager_recheck_dbus(Manager *m);

// Whether /etc/localtime changed (or appeared or vanished) since the last look.
bool manager_read_timezone_stat(Manager *m);
// Watches /etc/localtime, or /etc while it is missing; none in a test run. Always 0: failures are
// logged, and the old watch stays.
int manager_setup_timezone_change(Manager *m);
int manager_dispatch_timezone_change(vx_event_source *s, const struct inotify_event *event, void *userdata);
// Watches for the system clock being set; none in a test run. 0 or a negative errno (logged).
int manager_setup_time_change(Manager *m);
// The clock was set: the watch is made again and every unit whose type asks is told, once each.
int manager_dispatch_time_change_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
// Replaces the memory-pressure source of the manager's own cgroup, with the configured trigger. Always 0:
// failures are logged.
int manager_setup_memory_pressure_event_source(Manager *m);
// An audit record of type for the unit's start or stop, from the system manager and not while reloading.
// A permission error closes the audit socket for good.
void manager_send_unit_audit(Manager *m, Unit *u, int type, bool success);

// Loads every queued unit, then adds the queued default target dependencies: the units loaded.
unsigned manager_dispatch_load_queue(Manager *m);
// The main loop's steps for units: each returns the number of elements it handled.
unsigned manager_dispatch_gc_unit_queue(Manager *m);
// Finishes each queued job that may go with result collected; the jobs taken.
unsigned manager_dispatch_gc_job_queue(Manager *m);
unsigned manager_dispatch_cleanup_queue(Manager *m);
// The automatic start and stop queues: a unit whose condition holds gets its job, within its rate limit.
unsigned manager_dispatch_start_when_upheld_queue(Manager *m);
unsigned manager_dispatch_stop_when_bound_queue(Manager *m);
unsigned manager_dispatch_stop_when_unneeded_queue(Manager *m);
unsigned manager_dispatch_release_resources_queue(Manager *m);
// At most 100 change signals, units' before jobs', none while more than 1024 bus messages wait; no
// limit while reloading.
unsigned manager_dispatch_dbus_queue(Manager *m);
// Runs the queued jobs, then arms the jobs-in-progress timer while jobs run (not while spawn
// confirmation asks on the console) and watches the idle pipe while units own the console.
int manager_dispatch_run_queue(Manager *m);
void manager_trigger_run_queue(Manager *m);
int manager_dispatch_jobs_in_progress(vx_event_source *s, uint64_t usec, void *userdata);
// Makes the two pipes that idle units wait on: 1 when made, 0 when they exist, or a negative errno.
int manager_allocate_idle_pipe(Manager *m);
// Idle units may write to the console now: the pipes are closed.
int manager_dispatch_idle_pipe_fd(vx_event_source *s, int fd, uint32_t revents, void *userdata);
// Finishes every job with result canceled.
void manager_clear_jobs(Manager *m);
// Frees every unit and resets the job and console counters.
void manager_clear_jobs_and_units(Manager *m);

// The two halves of unit garbage collection for the pass with marker g.
void unit_gc_sweep(Unit *u, unsigned g);
void unit_gc_mark_good(Unit *u, unsigned g);
// Advances the collection marker for a new pass and returns it.
unsigned manager_gc_marker_advance(Manager *m);

// 1 when an automatic start or stop of u may run now, 0 when it waits for u's retry timer, or the
// error of making the timer.
int manager_ratelimit_check_and_queue(Unit *u);
int manager_ratelimit_requeue(vx_event_source *s, uint64_t usec, void *userdata);

// A job request: a transaction around the job of type for unit, activated in mode. extra_flags may only
// hold TX_RERUN_IF_RUNNING. 0 with *ret the job standing for the request, or a negative errno with the
// bus error set for refused requests.
int manager_add_job_full(Manager *m, JobType type, Unit *unit, JobMode mode, TransactionAddFlags extra_flags,
                         Set *affected_jobs, vx_bus_error *error, Job **ret);
// The unit of that name (aliases included), or NULL.
Unit *manager_get_unit(Manager *m, const char *name);
// The job of a bus object path "/org/freedesktop/vexmora1/job/<id>": 0; -EINVAL for another path, the
// number's parse error, or -ENOENT when no such job is installed.
int manager_get_job_from_dbus_path(Manager *m, const char *path, Job **ret);
// Finds the unit of name (or of the path's file name) or makes a stub of it: 1 when the unit was queued
// for loading, 0 for a unit found that needs no load, or a negative errno with the bus error set for a
// path or name that is refused. A new unit is freed again when naming it fails.
int manager_load_unit_prepare(Manager *m, const char *name, const char *path, vx_bus_error *error, Unit **ret);
// As manager_load_unit_prepare(), and loads what it queued: 0 with the unit (merges followed).
int manager_load_unit(Manager *m, const char *name, const char *path, vx_bus_error *error, Unit **ret);
// The unit of a bus object path under "/org/freedesktop/vexmora1/unit/", by invocation ID or by name
// (loaded): 0, or a negative errno with the bus error set for an unknown ID or a bad name.
int manager_load_unit_from_dbus_path(Manager *m, const char *path, vx_bus_error *error, Unit **ret);
// Whether a not-found unit should be loaded again: the unit directories changed since it was looked for.
bool manager_unit_cache_should_retry_load(Unit *u);
// Whether the unit directories are as they were when the name maps were built, looked at once per pass
// of the load queue.
bool manager_unit_dirs_unchanged(Manager *m);
// Whether the running pass of the load queue found the unit directories as the name maps have them,
// without looking again.
bool manager_unit_dirs_seen_in_pass(const Manager *m);
// Notes that the name maps are up to date with the directories for the rest of the running pass.
void manager_unit_dirs_seen(Manager *m);
// manager_add_job_full() for the unit of name, loaded first (its load failure returned as is); the
// second logs its failure.
int manager_add_job_by_name(Manager *m, JobType type, const char *name, JobMode mode, Set *affected_jobs,
                            vx_bus_error *error, Job **ret);
int manager_add_job_by_name_and_warn(Manager *m, JobType type, const char *name, JobMode mode, Set *affected_jobs,
                                     Job **ret);
// Reloads the units unit propagates reloads to (not itself): 0 or a negative errno.
int manager_propagate_reload(Manager *m, Unit *unit, JobMode mode, vx_bus_error *error);
// manager_load_unit() for a unit that must be loaded cleanly: 0, or the error after logging it.
int manager_load_startable_unit_or_warn(Manager *m, const char *name, const char *path, Unit **ret);
// Resets every unit's failed state and forgets the transactions that had ordering cycles.
void manager_reset_failed(Manager *m);
// True when no unit has that name, or the unit is inactive or about to be.
bool manager_unit_inactive_or_pending(Manager *m, const char *name);
// The units that need the mounts of an absolute path for that kind, or NULL.
Set *manager_get_units_needing_mounts_for(Manager *m, const char *path, UnitMountDependencyType t);

} // extern "C"

// Offsets of a unit's collection marker from the pass's marker.
enum : unsigned {
        GC_OFFSET_IN_PATH,
        GC_OFFSET_UNSURE,
        GC_OFFSET_GOOD,
        GC_OFFSET_BAD,
        _GC_OFFSET_MAX,
};
