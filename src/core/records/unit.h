// The generic unit record at the head of every unit object, the table of a unit type's operations,
// and the unit queues' adders.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "condition.h"
#include "emergency-action.h"
#include "exec-context.h"
#include "firewall-util.h"
#include "hashmap.h"
#include "install-state.h"
#include "kill.h"
#include "list.h"
#include "log.h"
#include "owned.h"
#include "ratelimit.h"
#include "set.h"
#include "time-util.h"
#include "unit-def.h"
#include "unit-dependency-atom.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

typedef struct Manager Manager;
typedef struct Unit Unit;
typedef struct Job Job;
typedef struct UnitVTable UnitVTable;
typedef struct ActivationDetails ActivationDetails;
typedef struct ExecContext ExecContext;
typedef struct ExecRuntime ExecRuntime;
typedef struct ExecParameters ExecParameters;
typedef struct CGroupContext CGroupContext;
typedef struct CGroupRuntime CGroupRuntime;
typedef struct PidRef PidRef;
typedef struct FDSet FDSet;
typedef struct KillContext KillContext;
typedef struct MountOptions MountOptions;
enum MountInNamespaceFlags : unsigned;
typedef struct vx_bus_message vx_bus_message;
typedef struct vx_bus_error vx_bus_error;
struct ucred;

typedef enum CollectMode {
        COLLECT_INACTIVE,
        COLLECT_INACTIVE_OR_FAILED,
        _COLLECT_MODE_MAX,
        _COLLECT_MODE_INVALID = -22,
} CollectMode;

// What the freezer is asked to do with a unit: on its own request, or because its slice is frozen or thawed.
typedef enum FreezerAction {
        FREEZER_FREEZE,
        FREEZER_PARENT_FREEZE,
        FREEZER_THAW,
        FREEZER_PARENT_THAW,
        _FREEZER_ACTION_MAX,
        _FREEZER_ACTION_INVALID = -22,
} FreezerAction;

// The most names the manager holds, aliases included.
#define MANAGER_MAX_NAMES 131072u

// A reference from one unit to another, listed on the target, so that freeing the target clears it and
// merging moves it.
typedef struct UnitRef {
        Unit *source;
        Unit *target;
        ListLink<UnitRef> refs_by_target;
} UnitRef;

// The generic part of every unit object. Allocated zeroed from the type's object size: members are
// plain data only.
struct Unit {
        Manager *manager;
        UnitType type;
        UnitLoadState load_state;
        Unit *merged_into;
        char *id;
        char *instance;
        Set *aliases; // the other names, owned

        Hashmap *dependencies; // UnitDependency → Hashmap of Unit → UnitDependencyInfo
        // The same maps by kind, NULL where dependencies has none: storing a dependency looks up a map
        // on both units, and a unit's load stores some twenty.
        Hashmap *dependency_maps[_UNIT_DEPENDENCY_MAX];
        uint64_t dependency_generation;
        Hashmap *mounts_for[2]; // by UnitMountDependencyType: path → UnitDependencyInfo

        char *description;
        char **documentation;
        char *access_selinux_context; // of the unit file, for access checks of bus calls
        char *fragment_path;
        char *source_path;
        char **dropin_paths;
        // The unit directories' hash when the fragment was not found; the loader sets it.
        uint64_t fragment_not_found_timestamp_hash;
        usec_t fragment_mtime;
        usec_t source_mtime;
        usec_t dropin_mtime;
        FILE *transient_file; // while a transient unit is being written

        vx_bus_message *pending_freezer_invocation;
        FreezerState freezer_state;

        EmergencyAction job_timeout_action; // JobTimeoutAction=
        usec_t job_timeout;                 // JobTimeoutSec=
        usec_t job_running_timeout;         // JobRunningTimeoutSec=
        char *job_timeout_reboot_arg;       // JobTimeoutRebootArgument=

        Job *job;
        Job *nop_job;

        vx_bus_slot *match_bus_slot;      // NameOwnerChanged of the watched bus name
        vx_bus_slot *get_name_owner_slot; // pending GetNameOwner call
        vx_bus_track *bus_track;          // clients holding references on the unit
        char **deserialized_refs;         // their names, read back and re-added at coldplug

        ListQueue<UnitRef, &UnitRef::refs_by_target> refs_by_target; // the references to this unit

        Condition *conditions; // owned
        Condition *asserts;    // owned
        DualTimestamp condition_timestamp;
        DualTimestamp assert_timestamp;
        DualTimestamp state_change_timestamp;
        DualTimestamp inactive_exit_timestamp;
        DualTimestamp active_enter_timestamp;
        DualTimestamp active_exit_timestamp;
        DualTimestamp inactive_enter_timestamp;

        ListLink<Unit> units_by_type;
        ListLink<Unit> load_queue;
        ListLink<Unit> dbus_queue;
        ListLink<Unit> cleanup_queue;
        ListLink<Unit> gc_queue;
        ListLink<Unit> cgroup_realize_queue;
        ListLink<Unit> cgroup_empty_queue;
        ListLink<Unit> cgroup_oom_queue;
        ListLink<Unit> target_deps_queue;
        ListLink<Unit> stop_when_unneeded_queue;
        ListLink<Unit> start_when_upheld_queue;
        ListLink<Unit> stop_when_bound_queue;
        ListLink<Unit> release_resources_queue;

        Set *pids; // the processes the unit watches: owned PidRef copies, which key the manager's maps too
        // The manager's counters when the unit last heard of a child exit or a notification: one exit or
        // message reaches a unit once, however often the lookup lists it.
        uint32_t sigchld_generation;
        uint32_t notify_generation;

        uint32_t gc_marker;
        Unit *gc_stack_next; // the next unit on the stack of the collection's marking walk
        int load_error;

        RateLimit start_ratelimit;           // StartLimitIntervalSec=, StartLimitBurst=
        EmergencyAction start_limit_action;  // StartLimitAction=
        uint32_t markers;                    // 1 << UnitMarker
        EmergencyAction success_action;      // SuccessAction=
        EmergencyAction failure_action;      // FailureAction=
        int success_action_exit_status;      // -1 unset
        int failure_action_exit_status;      // -1 unset
        char *reboot_arg;                    // RebootArgument=
        RateLimit auto_start_stop_ratelimit; // guards StopWhenUnneeded=, BindsTo= and Upholds=
        vx_event_source *auto_start_stop_event_source;
        vx_event_source *rewatch_pids_event_source;

        // The IDs a process of the unit resolved, referenced in the manager; -1 while none.
        uid_t ref_uid;
        gid_t ref_gid;

        int unit_file_state;     // UnitFileState; -EINVAL until determined
        int unit_file_preset;    // -1 until determined
        int on_success_job_mode; // JobMode of OnSuccessJobMode=
        int on_failure_job_mode; // JobMode of OnFailureJobMode=

        ActivationDetails *activation_details; // counted reference
        CollectMode collect_mode;

        vx_id128_t invocation_id;
        char invocation_id_string[33]; // invocation_id in hex, "" while it is null

        CGroupRuntime *cgroup_runtime; // owned; NULL until the unit's cgroup is first needed

        bool stop_when_unneeded;
        bool default_dependencies;
        bool survive_final_kill_signal;
        bool refuse_manual_start;
        bool refuse_manual_stop;
        bool allow_isolate;     // AllowIsolate=
        bool ignore_on_isolate; // IgnoreOnIsolate=
        bool condition_result;  // of the last check; true before any
        bool assert_result;
        bool transient;
        bool perpetual;
        bool debug_invocation; // everything of the unit is logged, whatever its LogLevelMax=

        bool in_load_queue : 1;
        bool in_dbus_queue : 1;
        bool in_cleanup_queue : 1;
        bool in_gc_queue : 1;
        bool in_cgroup_realize_queue : 1;
        bool in_cgroup_empty_queue : 1;
        bool in_cgroup_oom_queue : 1;
        bool in_target_deps_queue : 1;
        bool in_stop_when_unneeded_queue : 1;
        bool in_start_when_upheld_queue : 1;
        bool in_stop_when_bound_queue : 1;
        bool in_release_resources_queue : 1;
        bool sent_dbus_new_signal : 1;
        bool job_running_timeout_set : 1;
        bool in_audit : 1;
        bool on_console : 1;
        bool start_limit_hit : 1;
        bool coldplugged : 1;
        bool bus_track_add : 1;
        bool exported_invocation_id : 1;
        bool exported_log_level_max : 1;
        bool exported_log_extra_fields : 1;
        bool exported_log_ratelimit_interval : 1;
        bool exported_log_ratelimit_burst : 1;
        signed last_section_private : 2; // -1 nothing written, 0 "[Unit]", 1 the type's section
        bool transient_file_secret : 1;  // the transient file being written holds a secret
};

// One constant table per unit type; an empty slot falls back as each caller says.
struct UnitVTable {
        size_t object_size;
        // Where the type's object embeds its contexts; 0 for a type without one. A type with a cgroup
        // context is a cgroup unit type.
        size_t exec_context_offset;
        size_t cgroup_context_offset;
        size_t kill_context_offset;
        // Where the type's object keeps its ExecRuntime pointer; 0 for a type without one.
        size_t exec_runtime_offset;
        // The CGroupRuntime pointer lives in every Unit (cgroup_runtime); only types with this may fill it.
        bool has_cgroup_runtime;
        // The type's own unit-file section (NULL: none), and every section its unit files are parsed
        // with, NUL-separated.
        const char *private_section;
        const char *sections;

        void (*init)(Unit *u);
        void (*done)(Unit *u);
        int (*load)(Unit *u);
        // Bring a unit back into its deserialized state, then let it act on what happened meanwhile.
        int (*coldplug)(Unit *u);
        void (*catchup)(Unit *u);
        void (*dump)(Unit *u, FILE *f, const char *prefix);
        int (*start)(Unit *u);
        int (*stop)(Unit *u);
        int (*reload)(Unit *u);
        int (*clean)(Unit *u, ExecCleanMask mask);
        int (*freezer_action)(Unit *u, FreezerAction action);
        bool (*can_freeze)(Unit *u);
        int (*can_clean)(Unit *u, ExecCleanMask *ret);
        bool (*can_reload)(Unit *u);
        int (*live_mount)(Unit *u, const char *src, const char *dst, vx_bus_message *message,
                          MountInNamespaceFlags flags, const MountOptions *options, vx_bus_error *error);
        int (*can_live_mount)(Unit *u, vx_bus_error *error);
        // The type's keys in its unit's section of the serialized state, written before the generic ones,
        // and one of them read back (unknown keys are the type's to report). Both or neither.
        int (*serialize)(Unit *u, FILE *f, FDSet *fds);
        int (*deserialize_item)(Unit *u, const char *key, const char *value, FDSet *fds);
        // Takes the passed descriptors meant for the unit out of fds.
        void (*distribute_fds)(Unit *u, FDSet *fds);
        UnitActiveState (*active_state)(Unit *u);
        const char *(*sub_state_to_string)(Unit *u);
        bool (*will_restart)(Unit *u);
        bool (*may_gc)(Unit *u);
        // Whether the unit is set up before and outside the manager's run (the root slice takes it).
        bool (*is_extrinsic)(Unit *u);
        void (*release_resources)(Unit *u);
        // One of the unit's processes exited (code: CLD_EXITED, CLD_KILLED or CLD_DUMPED); still a zombie.
        void (*sigchld_event)(Unit *u, pid_t pid, int code, int status);
        void (*reset_failed)(Unit *u);
        // The unit's cgroup ran empty while the unit is neither inactive nor failed.
        void (*notify_cgroup_empty)(Unit *u);
        // A process of the cgroup was OOM-killed: by the userspace killer when managed, else the kernel's.
        void (*notify_cgroup_oom)(Unit *u, bool managed);
        // A notification from one of the unit's processes; the handler takes what descriptors it keeps
        // out of fds.
        void (*notify_message)(Unit *u, PidRef *pid, const struct ucred *ucred, char *const *tags, FDSet *fds);
        // The hand-off stamp a process of the unit reported, and a further process it started (the slot
        // may take the child reference over).
        void (*handoff_timestamp)(Unit *u, const struct ucred *ucred, const DualTimestamp *ts);
        void (*notify_pidref)(Unit *u, PidRef *parent, PidRef *child);
        // The watched bus name got a new owner, or lost it (NULL).
        void (*bus_name_owner_change)(Unit *u, const char *new_owner);
        // One property of a transient unit or a runtime change (flags: UnitWriteFlags): 1 when the type
        // took it, 0 when it is not the type's, or -errno with error set; then commit what was set.
        int (*bus_set_property)(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);
        int (*bus_commit_properties)(Unit *u);
        // The unit whose state this one mirrors, and every unit that mirrors the same.
        Unit *(*following)(Unit *u);
        int (*following_set)(Unit *u, Set **ret);
        // A unit this one triggers changed state.
        void (*trigger_notify)(Unit *u, Unit *other);
        // The system clock was set, or the time zone changed.
        void (*time_change)(Unit *u);
        void (*timezone_change)(Unit *u);
        // The unit's own current time-out: 1 with it, 0 when none; the error of reading it.
        int (*get_timeout)(Unit *u, usec_t *ret);
        usec_t (*get_timeout_start_usec)(Unit *u);
        // The main process (ret_is_alien: not a child of the manager) and the control process, or NULL.
        PidRef *(*main_pid)(Unit *u, bool *ret_is_alien);
        PidRef *(*control_pid)(Unit *u);
        bool (*needs_console)(Unit *u);
        int (*exit_status)(Unit *u);
        // What the jobs-in-progress display adds about the unit, or NULL.
        const char *(*status_text)(Unit *u);
        // Create the units that always exist, and those found from kernel state.
        void (*enumerate_perpetual)(Manager *m);
        void (*enumerate)(Manager *m);
        void (*shutdown)(Manager *m);
        // Whether the system can run units of the type at all; empty: it can.
        bool (*supported)(void);
        // Whether a start may go ahead now: 0, or the refusal unit_start() hands on.
        int (*test_startable)(Unit *u);
        // > 0 while the type's kernel source of events is rate limited, and starts wait.
        int (*subsystem_ratelimited)(Manager *m);

        // The texts of the status lines of the type's jobs; a NULL entry takes the generic one. The
        // finished tables have an entry per JobResult (job.h, which builds on this header).
        struct {
                const char *starting_stopping[2]; // start, stop
                const char *const *finished_start_job;
                const char *const *finished_stop_job;
        } status_message_formats;
        // A format for the finished job (a JobType and a JobResult) that depends on the unit's state, or NULL.
        const char *(*finished_job)(Unit *u, int job_type, int job_result);

        bool can_transient; // units of the type may be created over the bus
        bool can_delegate;  // the unit's cgroup may be handed to its processes (Delegate=)
        bool can_trigger;
        bool can_fail;
        bool once_only; // a unit of the type starts once in its life
        // Units of the type write nothing when the state is handed over for a switch of the root.
        bool exclude_from_switch_root_serialization;
        bool gc_jobs;
        bool can_set_managed_oom;
        bool notify_plymouth;   // the boot splash hears of the units' changes
        bool notify_supervisor; // the manager's supervisor hears when units come and go
        // The audit record types written when a unit of the type starts and stops; 0: none.
        int audit_start_message_type;
        int audit_stop_message_type;
        // Whether a unit of the type may have more than one name, and names with an instance.
        bool may_alias;
        bool may_template;
};

// How a setting is written into a transient unit file or a drop-in. At most one of the three
// syntax escapes may be given.
typedef enum UnitWriteFlags : unsigned {
        UNIT_RUNTIME = 1 << 0,                // lasts until reboot: the runtime control directory
        UNIT_PERSISTENT = 1 << 1,             // survives reboots: the persistent control directory
        UNIT_PRIVATE = 1 << 2,                // goes into the type's own section, not "[Unit]"
        UNIT_ESCAPE_SPECIFIERS = 1 << 3,      // "%" doubled
        UNIT_ESCAPE_EXEC_SYNTAX_ENV = 1 << 4, // "$" doubled, then as UNIT_ESCAPE_EXEC_SYNTAX
        UNIT_ESCAPE_EXEC_SYNTAX = 1 << 5,     // a backslash before every backslash and double quote
        UNIT_ESCAPE_C = 1 << 6,               // C escapes
} UnitWriteFlags;
FLAGS_OPERATORS(UnitWriteFlags)
// Whether a call with these flags changes the unit and writes its lines (not a checking call).
inline bool unit_write_flags_is_applying(UnitWriteFlags flags) {
        return (flags & (UNIT_RUNTIME | UNIT_PERSISTENT)) != 0;
}

// What a type reports with a state change.
typedef enum UnitNotifyFlags : unsigned {
        UNIT_NOTIFY_RELOAD_SUCCESS = 1 << 0, // a reload ended well; clear on reloading -> active, it failed
} UnitNotifyFlags;

extern "C" {

// Points ref from source at target (dropping what it pointed at before); returns target.
Unit *unit_ref_set(UnitRef *ref, Unit *source, Unit *target);
// Drops the reference, if set, and lets the collector look at its target again.
void unit_ref_unset(UnitRef *ref);

// The table of each unit type, by UnitType; a type whose table is not set cannot be named.
extern const UnitVTable *unit_vtable[_UNIT_TYPE_MAX];

const char *collect_mode_to_string(CollectMode m) _const_;
CollectMode collect_mode_from_string(const char *s) _pure_;

// A zeroed unit object of size bytes (at least sizeof(Unit)), a stub without name or type. NULL when
// memory runs out.
Unit *unit_new(Manager *m, size_t size);
// A new unit named name: 0, -ENOMEM or the errors of unit_add_name(), after which nothing is left.
int unit_new_for_name(Manager *m, size_t size, const char *name, Unit **ret);
// Takes the unit off every map and queue and frees it. NULL allowed; returns NULL.
Unit *unit_free(Unit *u);
// Registers a name: 0; -EINVAL for a name that is invalid, of another type or instance, or a template
// without the unit's instance; -EEXIST when another unit holds it or the type takes no aliases;
// -E2BIG at the manager's limit of names; -ENOMEM. The unit is unchanged on failure.
int unit_add_name(Unit *u, const char *name);
bool unit_has_name(const Unit *u, const char *name);
// Makes one of the unit's names its id (a template takes the unit's instance): 0; -EINVAL for a
// template without an instance, -ENOENT for a name the unit does not have, -ENOMEM.
int unit_choose_id(Unit *u, const char *name);
// Description=; empty clears it. 0 or -ENOMEM.
int unit_set_description(Unit *u, const char *description);
// For a unit the manager makes itself: the description and the one documentation link, each only
// where the unit has none. 0 or -ENOMEM.
int unit_set_default_texts(Unit *u, const char *description, const char *documentation);
// The description, else the id, else "n/a".
const char *unit_description(const Unit *u) _pure_;
// The type's name of the unit's sub-state; NULL without a type.
const char *unit_sub_state_to_string(Unit *u);
// The id of the unit's slice, or NULL.
const char *unit_slice_name(Unit *u);
// Loaded or not found, with no unit file, source, job or merge: the name may become a transient unit.
bool unit_is_pristine(const Unit *u) _pure_;
// Whether one of states (if any) names the unit's load, active or sub-state, and its id matches one of
// the shell patterns (if any).
bool unit_passes_filter(Unit *u, char *const *states, char *const *patterns);
// A description of the unit and its state for people (unit-dump.cc): its names, state, settings,
// dependencies, the type's lines and its jobs, each line after prefix (NULL: ""). The unit has a type.
void unit_dump(Unit *u, FILE *f, const char *prefix);
// Writes "<kind>-<word>" for each reason in mask, in bit order, each after a space once *space is set
// (which the first word sets). Every bit must be a known reason.
void print_unit_dependency_mask(FILE *f, const char *kind, UnitDependencyMask mask, bool *space);
// The unit at the end of the chain this one was merged into, or itself.
Unit *unit_follow_merge(Unit *u);
// Merging (unit-merge.cc). Folds other (followed through its merges), an idle stub or not-found unit of
// u's type and instance, into u: its names, references and dependencies move to u, and it stays behind
// merged into u until the clean-up queue frees it. 0, also when other is u already; -EINVAL for another
// type or instance; -EEXIST when the type takes no aliases or other is loaded, has a job or runs;
// -ENOMEM with both units as they were.
int unit_merge(Unit *u, Unit *other);
// Merges the manager's unit of name into u, or gives u the name when there is none; a template name
// takes u's instance (-EINVAL without one). 0, or the errors of unit_merge() and unit_add_name().
int unit_merge_by_name(Unit *u, const char *name);
UnitActiveState unit_active_state(Unit *u);
bool unit_will_restart(Unit *u);
// Start, stop, reload and the other requests jobs and bus clients make of a unit (unit-start.cc). Each
// refusal has its own negative errno, and the job engine turns them into job results.
// The type's start after the generic checks: -EAGAIN (the type's subsystem is rate limited, or the
// unit deactivating or in maintenance), -EALREADY (active), -EINVAL (not loaded), -ESTALE (a once-only
// unit that ran), -ECOMM (conditions failed), -EPROTO (asserts failed), -EOPNOTSUPP, -ENOLINK (bound to
// a unit ordered before it that is not active), -EDEADLK (frozen), the type's test-startable refusal,
// -EBADR (no start operation). A followed unit decides for itself; details are kept when none are.
int unit_start(Unit *u, ActivationDetails *details);
// The type's stop: -EALREADY (inactive or failed), -EDEADLK (frozen), -EBADR (no stop operation).
int unit_stop(Unit *u);
// The type's reload: -EINVAL (not loaded), -EBADR (cannot reload), -EAGAIN (reloading), -ENOEXEC (not
// active), -EDEADLK (frozen).
int unit_reload(Unit *u);
// 0 within StartLimitIntervalSec=/StartLimitBurst=, else -ECANCELED after StartLimitAction= ran.
int unit_test_start_limit(Unit *u);
// 0 when the first unit the unit triggers is loaded, else -ENOENT (logged).
int unit_test_trigger_loaded(Unit *u);
bool unit_can_start(Unit *u);
bool unit_can_isolate(Unit *u);
bool unit_can_stop(Unit *u);
bool unit_can_reload(Unit *u);
// As above, and RefuseManualStart= or RefuseManualStop= off: what the bus shows.
bool unit_can_start_refuse_manual(Unit *u);
bool unit_can_stop_refuse_manual(Unit *u);
bool unit_can_isolate_refuse_manual(Unit *u);
// Whether a job of type t (a JobType) may be had for the unit.
bool unit_job_is_applicable(Unit *u, int t);
// The type's clean: -EOPNOTSUPP (none), -EUNATCH (empty mask), -EBUSY (not loaded, a job, not inactive).
int unit_clean(Unit *u, ExecCleanMask mask);
// What the unit can clean in *ret: 0 when nothing, else the type's answer.
int unit_can_clean(Unit *u, ExecCleanMask *ret);
// 0, or a negative errno with error set when the unit cannot take live mounts at all.
int unit_can_live_mount(Unit *u, vx_bus_error *error);
// The type's live mount (it must have one), or a negative errno with error set while the unit is not
// active, already live mounting or has a job.
int unit_live_mount(Unit *u, const char *src, const char *dst, vx_bus_message *message, MountInNamespaceFlags flags,
                    const MountOptions *options, vx_bus_error *error);
// The unit whose state this one mirrors, or NULL.
Unit *unit_following(Unit *u);
// Every unit that mirrors the same state (NULL and 0 without the type's answer).
int unit_following_set(Unit *u, Set **ret);
// For types that restart through jobs: a start job is installed.
bool unit_will_restart_default(Unit *u);
bool unit_stop_pending(Unit *u);
// Inactive, failed or deactivating, or a stop job is pending.
bool unit_inactive_or_pending(Unit *u);
// Active, reloading, activating or refreshing, or a start, restart or reload-or-start job is pending.
bool unit_active_or_pending(Unit *u);
// Forgets a failure: the type's own reset, the start rate limit, its hit mark and debug invocation.
void unit_reset_failed(Unit *u);
// The condition to blame for the unit's last unmet start conditions, or NULL.
Condition *unit_find_failed_condition(Unit *u);

// The unit's state files under /run/vexmora/units (a user manager: only the invocation link, under its
// runtime directory), each written once until unlinked; a test-run manager writes none. Failures are
// logged at debug level and dropped.
void unit_export_state_files(Unit *u);
// Removes the entries the unit exported and forgets them; removal errors are ignored.
void unit_unlink_state_files(Unit *u);
// Points the log-level link at level (nothing for a negative level, or when exported and not
// overwrite). Returns 0 or the -errno of the link.
int unit_export_log_level_max(Unit *u, int log_level_max, bool overwrite);
// Stores the debug invocation flag and rewrites an exported log-level link to match (7 while on).
// Returns 0 when unchanged, 1 when changed, or the link's -errno.
int unit_set_debug_invocation(Unit *u, bool enabled);
// The unit's invocation link path. Returns 0, -ENOMEM, or the runtime directory lookup's error.
int unit_get_invocation_path(Unit *u, char **ret);

// The queue adders: each puts a unit on its queue at most once, and only when the queue is for it.
void unit_add_to_load_queue(Unit *u);
void unit_add_to_cleanup_queue(Unit *u);
void unit_add_to_gc_queue(Unit *u);
void unit_add_to_dbus_queue(Unit *u);
void unit_add_to_target_deps_queue(Unit *u);
void unit_submit_to_stop_when_unneeded_queue(Unit *u);
void unit_submit_to_start_when_upheld_queue(Unit *u);
void unit_submit_to_stop_when_bound_queue(Unit *u);
void unit_submit_to_release_resources_queue(Unit *u);

// The contexts the unit's type embeds, or NULL for a type (or a stub) without them.
ExecContext *unit_get_exec_context(const Unit *u) _pure_;
// The slot of the unit's ExecRuntime pointer, or NULL for a type without one.
ExecRuntime **unit_get_exec_runtime_slot(const Unit *u) _pure_;
CGroupContext *unit_get_cgroup_context(const Unit *u) _pure_;
KillContext *unit_get_kill_context(const Unit *u) _pure_;

// Whether the unit itself lets it be collected (no job, pending event or signal, tracking client,
// state kept by CollectMode=, pending OnSuccess=/OnFailure= job, populated cgroup, or the type's no);
// references are the collector's business.
bool unit_may_gc(Unit *u);
// The conditions of the automatic start and stop queues; other gets the unit that decided.
bool unit_is_unneeded(Unit *u);
bool unit_is_upheld_by_active(Unit *u, Unit **ret_culprit);
bool unit_is_bound_by_inactive(Unit *u, Unit **ret_culprit);
void unit_release_resources(Unit *u);
// The name status lines give the unit, by the manager's status-unit format: its id, or its description
// (when it has one); the combined format gives "id - description" in *ret_combined (allocated) and
// returns it, and without ret_combined the description alone.
const char *unit_status_string(Unit *u, char **ret_combined);
// Whether a record at level is written for the unit: it has no execution context, its LogLevelMax= is
// unset or lets the level through, or its invocation is being debugged.
bool unit_log_level_test(const Unit *u, int level);
// Logs about the unit (plain logging for NULL): dropped below its LogLevelMax=, else with its
// LogExtraFields=, the manager's unit and invocation fields and the id as console prefix. Returns
// -ERRNO_VALUE(error).
int log_unit_internal(const Unit *u, int level, int error, const char *file, int line, const char *func,
                      const char *format, ...) _printf_(7, 8);
int log_unit_internalv(const Unit *u, int level, int error, const char *file, int line, const char *func,
                       const char *format, va_list ap) _printf_(7, 0);
// The records of a finished unit (unit-log.cc), each with its fixed MESSAGE_ID and under the unit's log
// filter: deactivated successfully, failed or skipped with the result's name, and a process's end (kind:
// "Main process" and the like; command may be NULL; code a CLD_* code).
void unit_log_success(Unit *u);
void unit_log_failure(Unit *u, const char *result);
void unit_log_skip(Unit *u, const char *result);
void unit_log_process_exit(Unit *u, const char *kind, const char *command, bool success, int code, int status);
// The CPU time, memory peaks, I/O and IP traffic the unit used, at a level raised by how much it was;
// nothing when no metric is known. 0, or -ENOMEM after logging it.
int unit_log_resources(Unit *u);
// The type's exit status of the unit: -EOPNOTSUPP for a type that keeps none.
int unit_exit_status(Unit *u);
// The exit status FailureAction=/SuccessAction= hand on: the unit's setting, else its exit status (255
// when it ended without one, -EBADE); other errors mean the action sets no exit status.
int unit_failure_action_exit_status(Unit *u);
int unit_success_action_exit_status(Unit *u);
// The notice that the directory a unit mounts over holds something, under the unit's filter.
void unit_warn_if_dir_nonempty(Unit *u, const char *where);
// Once per unit: the read-back bus references (dropped while there is no API bus), the type's coldplug,
// the jobs' and the unit's NFT set entries. Every step runs; 0 or the first error.
int unit_coldplug(Unit *u);
// The type's catch-up, then the cgroup's.
void unit_catchup(Unit *u);
// The type's notify_cgroup_oom, when it has one.
void unit_notify_cgroup_oom(Unit *u, bool managed);
// The kernel reported the cgroup running or frozen: a transitional state settles on its final form
// when the kernel reached what it aimed at, else on the kernel's state.
void unit_freezer_complete(Unit *u, FreezerState kernel_state);
// Whether units of the type can be had here: it has a table, VEXMORA_SUPPORT_<TYPE>= (read once per
// process) does not turn it off, and the type says so.
bool unit_type_supported(UnitType t);
// The state the freezer moves the unit to for action (possibly transitional, with the slice's state
// taken into account), and where it ends: running or frozen.
void unit_next_freezer_state(Unit *u, FreezerAction action, FreezerState *ret_next, FreezerState *ret_objective);
// Stores a changed state, logs the change and queues a bus change signal.
void unit_set_freezer_state(Unit *u, FreezerState state);
// Whether a client may freeze the unit: never the root slice or the manager's own scope; else the type
// decides, by its can-freeze operation or by having a freezer at all.
bool unit_can_freeze(Unit *u);
// A client's freeze or thaw: 1 when the kernel was asked (the call is answered on its confirmation), 0
// when the type finished at once, else -EOPNOTSUPP, -EBUSY (a job), -EHOSTDOWN (not active), -EALREADY
// or -EDEADLK (thawing what the slice froze), in that order, or the type's error.
int unit_freezer_action(Unit *u, FreezerAction action);

// Signalling the unit's processes (unit-kill.cc).
// Signals what KillMode= and the phase say, and tells whether the caller should wait for processes to
// exit; only failing to gather the main and control PIDs is an error (-ENOMEM). Signal errors are logged.
int unit_kill_context(Unit *u, KillOperation k);
// One process of unit_kill_context(): true when it is worth waiting for (a child of the manager that was
// signalled or is gone already). Other failures are logged and answer false. log_func may be NULL.
int unit_kill_context_one(Unit *u, const PidRef *pidref, const char *type, bool is_alien, int sig, bool send_sighup,
                          int (*log_func)(const PidRef *pid, int sig, void *userdata));
// A client's request: signal (with SI_QUEUE and value queued) the processes whom names. 0, or the first
// failure, also set in error unless set already; the -fail kinds fail when nothing was signalled.
int unit_kill(Unit *u, KillWhom whom, int signo, int code, int value, vx_bus_error *error);
// One process of unit_kill(): 1 signalled, 0 unset or gone, or -errno (set in error, when given).
int unit_kill_one(Unit *u, const PidRef *pidref, const char *type, int sig, int code, int value, vx_bus_error *error);
// Reports the processes in the unit's cgroup, at start (debug) or after stop (info); helper processes,
// named "(…)", are left out. > 0 when one was reported, 0 when none, or the walk's error.
int unit_warn_leftover_processes(Unit *u, bool start);
// The cgroup walk's callbacks (userdata: the unit): 1 when the process counts.
int log_kill(const PidRef *pid, int sig, void *userdata);
int kill_common_log(const PidRef *pid, int sig, void *userdata);
int unit_log_leftover_process_start(const PidRef *pid, int sig, void *userdata);
int unit_log_leftover_process_stop(const PidRef *pid, int sig, void *userdata);

// State changes (unit-notify.cc). Every change of a unit's sub-state is reported to unit_notify(), also
// when the active state stays the same: it stamps the times, finishes the unit's job, moves the units
// that follow this one and queues the re-checks of those around it.
void unit_notify(Unit *u, UnitActiveState os, UnitActiveState ns, UnitNotifyFlags flags);
// Finishes or keeps j (the unit's job) for the unit's new state; true when the change was not what the
// job asked for.
bool unit_process_job(Job *j, UnitActiveState ns, bool reload_success);
// Queues start jobs for the units of OnSuccess= (UNIT_ATOM_ON_SUCCESS) or OnFailure= (UNIT_ATOM_ON_FAILURE),
// in the unit's job mode for them; failures are logged and skipped.
void unit_start_on_termination_deps(Unit *u, UnitDependencyAtom atom);
// Tells the units that trigger u (their type's trigger_notify) that u changed.
void unit_trigger_notify(Unit *u);
// Execution preparation (unit-exec.cc).
// Whether the unit holds the console now: never while inactive or failed; else the type's answer, or
// whether its execution settings may touch the console.
bool unit_needs_console(Unit *u);
// The unit's ExecRuntime, or NULL (none yet, or a type without one).
ExecRuntime *unit_get_exec_runtime(const Unit *u) _pure_;
// Makes the unit's ExecRuntime once: the shared runtime of the first unit it joins the namespaces of
// (transitively) that has one, else a new one under its own name, with the dynamic user's credentials.
// 0 or -errno, with no reference kept on failure (a unit needing nothing keeps none).
int unit_setup_exec_runtime(Unit *u);
// Before each spawn: the custom firewall programs (their error is returned), the realized cgroup, reset
// accounting when asked, the state files, then the ExecRuntime (its error is returned).
int unit_prepare_exec(Unit *u);
// Fills the manager's and the unit's share of a spawn's parameters: 0, -ENOMEM, or the error of the
// environment or of the file-system restriction's map.
int unit_set_exec_params(Unit *u, ExecParameters *p);
// A fresh random invocation ID for an activation, and a bus change signal: 0 or the error (logged).
int unit_acquire_invocation_id(Unit *u);
// Moves the unit to id in the manager's table (null: none). 0, or -ENOMEM with the unit left without ID.
int unit_set_invocation_id(Unit *u, vx_id128_t id);
// The unit's bus object path by name, and by invocation ID; NULL without a name or ID, or memory.
char *unit_dbus_path(Unit *u);
char *unit_dbus_path_invocation_id(Unit *u);
// Forks a helper child named name ("(vx-<word>)"), into the unit's cgroup when asked. Returns 1 in the
// manager with the child in *ret, 0 in the child (which exits 219 when it cannot join the cgroup), or
// -errno (-ENOMEM without a cgroup runtime).
int unit_fork_helper_process(Unit *u, const char *name, bool into_cgroup, PidRef *ret);
// Removes the paths recursively in a "(vx-rmrf)" child of the unit's cgroup, which the unit alone
// watches; it exits 0, or 1 when any removal failed. 0 with the child in *ret, or -errno.
int unit_fork_and_watch_rm_rf(Unit *u, char **paths, PidRef *ret);
// The cleaning step of the unit types: arms the state timer *timer for timeout, then removes the paths
// through unit_fork_and_watch_rm_rf() into *control_pid. 0, or the error, logged, with the timer dropped.
int unit_start_clean(Unit *u, char **paths, usec_t timeout, vx_event_source **timer, vx_event_time_handler_t handler,
                     PidRef *control_pid);
// Removes the runtime directories (when destroy_runtime_dir and RuntimeDirectoryPreserve=no), the
// credentials and the mount-namespace directory of the unit; errors are dropped.
void unit_destroy_runtime_data(Unit *u, const ExecContext *context, bool destroy_runtime_dir);
// Adds or deletes element in the unit's NFTSet= sets of source (system manager, cgroup units only);
// failures are logged and dropped.
void unit_modify_user_nft_set(Unit *u, bool add, NFTSetSource source, uint32_t element);
// References the IDs a process of the unit resolved (an invalid one is skipped) and adds them to the
// NFTSet= sets: 1 when a reference was newly taken, 0 when nothing changed, -EBUSY for another ID
// than the one referenced, or the manager's error; logged, and nothing kept on failure.
int unit_ref_uid_gid(Unit *u, uid_t uid, gid_t gid);
// Drops both references and set entries.
void unit_unref_uid_gid(Unit *u, bool destroy_now);
// unit_ref_uid_gid(), and a bus change signal when it took a reference.
int unit_notify_user_lookup(Unit *u, uid_t uid, gid_t gid);
// Arms the unit's state timer in *source (monotonic, relative to now or absolute) or, for USEC_INFINITY,
// disables it; a new source is named "<type>-timer". 0 or -errno.
int unit_arm_timer(Unit *u, vx_event_source **source, bool relative, usec_t usec, vx_event_time_handler_t handler);
// The deadline of a state timer armed that way, for a type's get_timeout: 1 with it, 0 when the timer
// is absent, disabled or at infinity (a state without a deadline leaves it disabled at its old time),
// or -errno.
int unit_timer_get_timeout(vx_event_source *source, usec_t *ret);
// The installation state and preset of the unit's file, looked up while the cache holds no answer
// (negative) and the unit has a file; a failed state lookup gives "bad", a failed preset lookup its
// error (-EISDIR for a file path ending in "/").
UnitFileState unit_get_unit_file_state(Unit *u);
int unit_get_unit_file_preset(Unit *u);
// The order in which units' jobs run: higher types first, then the higher CPU weight for the manager's
// state (100 without resource settings), the lower Nice= (0 without execution settings), then the name.
int unit_compare_priority(Unit *a, Unit *b);
// The keys unit_compare_priority() orders u by after its type, for the manager's state now: its CPU weight
// and its Nice= value.
void unit_priority_keys(Unit *u, uint64_t *ret_weight, int *ret_nice);

// Transient units and written settings (unit-transient.cc).
// Makes the unit a transient one whose file in the transient directory is written from now until it
// is loaded. Returns 0, -EOPNOTSUPP for a type that cannot be transient, -ENOMEM, or the errno of
// opening the file.
int unit_make_transient(Unit *u);
// Ends the writing of the transient file: written out and closed, readable by all unless a setting
// that holds a secret went into it. Returns 0 (also without a transient file) or the write error.
int unit_flush_transient_file(Unit *u);
// Writes one setting: into the open transient file, else as the drop-in "50-<name>.conf". 0 without
// UNIT_RUNTIME and UNIT_PERSISTENT; -EINVAL for text that would not read back as written (a control
// character other than a final newline unless C-escaped, except that text without the C or exec-syntax
// escapes may be several lines that all assign the first line's key; a line ending in an unescaped
// backslash or invalid UTF-8 without the C or exec-syntax escape), for UNIT_PRIVATE on a type without
// its own section, or without a directory to write to; -ENOMEM; or the drop-in's write error. Nothing
// is written on failure.
int unit_write_setting(Unit *u, UnitWriteFlags flags, const char *name, const char *data);
// As unit_write_setting(), with the file's mode: 0644, or 0600 for a setting that holds a secret (the
// transient file, its owner's alone while it is written, then stays so).
int unit_write_setting_mode(Unit *u, UnitWriteFlags flags, const char *name, const char *data, mode_t mode);
int unit_write_settingf(Unit *u, UnitWriteFlags flags, const char *name, const char *format, ...) _printf_(4, 5);
// s escaped as flags say: s itself when unchanged (*buf NULL), else the new text, also in *buf to
// free. NULL when memory runs out.
const char *unit_escape_setting(const char *s, UnitWriteFlags flags, char **buf);
// Every element escaped and double-quoted, separated by one space; "" for an empty list. NULL when
// memory runs out.
char *unit_concat_strv(char *const *l, UnitWriteFlags flags);
// Removes a transient unit's file and the drop-ins written for it in the transient directory, and
// drops them from the manager's unit-file maps; errors are ignored.
void unit_remove_transient(Unit *u);

// Loading and the implicit dependencies (unit-load.cc).
// Loads a queued unit through its type and adds what every loaded unit depends on: 0, or the error,
// recorded in the unit's load state (not-found while still a stub, bad-setting for -ENOEXEC, else error).
// -EINVAL for a unit without type; 0 for one loaded or failed before.
int unit_load(Unit *u);
// Reads the unit's file, then the drop-ins of the unit it ended up as, and the source file's time. A unit
// left without a file fails with -ENOENT when fragment_required, else loads from its drop-ins alone.
// Returns 0, -ENOENT, or the errors of unit_load_fragment() and unit_load_dropin().
int unit_load_fragment_and_dropin(Unit *u, bool fragment_required);
// Registers a path whose mounts the unit needs: 0; -EINVAL for a relative path, -EPERM for one that is
// not normalised, -ENOMEM.
int unit_add_mounts_for(Unit *u, const char *path, UnitDependencyMask mask, UnitMountDependencyType type);
// The mounts, ordering and log services the execution settings need: 0 or the first error.
int unit_add_exec_dependencies(Unit *u, ExecContext *c);
// After= and dep on the device unit of a /dev/ or /sys/ path: 0 for no such path or without device
// units, 1 when added, or -errno.
int unit_add_node_dependency(Unit *u, const char *what, UnitDependency dep, UnitDependencyMask mask);
// After= on the block device's "blockdev@" target: 0, 1 when added, or -errno.
int unit_add_blockdev_dependency(Unit *u, const char *what, UnitDependencyMask mask);
// The slice the unit's name and the manager's scope give it, unless it has one: 0, 1, or -errno.
int unit_set_default_slice(Unit *u);
// 1 when moved into slice, 0 when there already; -EOPNOTSUPP for a type without resource control,
// -EINVAL for a slice unit or a target that is no slice, -EBUSY while the unit runs or its cgroup is
// realized, -EPERM for "init.scope" outside the root slice.
int unit_set_slice(Unit *u, Unit *slice);
// Orders the loaded target after u where both take default dependencies: 0, 1 when added, or the error
// of adding.
int unit_add_default_target_dependency(Unit *u, Unit *target);
// Fills in what the manager's defaults and the settings imply, then refuses settings that do not go
// together: 0, -ENOEXEC (logged), -ENOMEM.
int unit_patch_contexts(Unit *u);
// Loads the unit named as this one with suffix type: 0; -EINVAL when that is this unit; the load's error.
int unit_load_related_unit(Unit *u, const char *type, Unit **ret);
// 0 when the path leads through no symlink (or cannot be resolved), else -ELOOP after an error record.
int unit_fail_if_noncanonical(Unit *u, const char *where);
// Whether the files the unit was loaded from changed since.
bool unit_need_daemon_reload(Unit *u);
// Sets the unit search path the manager reads when it starts: 0 or -errno.
int setenv_unit_path(const char *p);

// Watched processes and bus names (unit-watch.cc). The unit's set owns a copy of each process it watches;
// the manager's watch_pids entry for a process is keyed by its first watcher's copy, the further watchers'
// array in watch_pids_more by the copy of one of them.
// Watches the process (exclusive: every other unit's watch of it goes first): 1 when the unit is now its
// first watcher, 0 when it is a further one or watched it already, -ENOMEM or the errors of copying it.
int unit_watch_pidref(Unit *u, const PidRef *pid, bool exclusive);
// The same for a PID (at least 1), opened first: the errors of opening it too.
int unit_watch_pid(Unit *u, pid_t pid, bool exclusive);
// Stops watching it; a process the unit does not watch is fine. The PID alone is looked up.
void unit_unwatch_pidref(Unit *u, const PidRef *pid);
void unit_unwatch_pid(Unit *u, pid_t pid);
void unit_unwatch_all_pids(Unit *u);
// For a reference the caller holds: unwatch it, then release it; an unset one is left alone.
void unit_unwatch_pidref_done(Unit *u, PidRef *pid);
// On cgroup v1, where nobody reports the processes that exited unseen: queues a one-shot drop of the
// watches of processes that are gone and a re-watch of the cgroup's. 0 (also on cgroup2), -ENOENT
// without a cgroup, or -errno (logged).
int unit_enqueue_rewatch_pids(Unit *u);
void unit_dequeue_rewatch_pids(Unit *u);
// The type's main process (is_alien: not the manager's child; may be NULL) and control process, or NULL.
PidRef *unit_main_pid_full(Unit *u, bool *ret_is_alien);
PidRef *unit_control_pid(Unit *u);
// Empties *pid_set, then puts the PIDs of the main and control process in it: 0 or -ENOMEM.
int unit_pid_set(Unit *u, Set **pid_set);
// Whether the process may be moved into the unit on a client's request: 0, or -errno with error set.
int unit_pid_attachable(Unit *u, const PidRef *pid, vx_bus_error *error);
// The unit waits for the bus name: it goes into the manager's watch_bus table, and while the API bus is
// there its match and owner query are installed. 0, or -errno (logged; -EEXIST for a name taken).
int unit_watch_bus_name(Unit *u, const char *name);
// Drops the table entry when it is the unit's, and the match and query.
void unit_unwatch_bus_name(Unit *u, const char *name);
// Installs the NameOwnerChanged match for the name, then asks for its owner; the type's
// bus_name_owner_change hears both. 0, -EBUSY when either is installed already, or -errno.
int unit_install_bus_match(Unit *u, vx_bus *bus, const char *name);

} // extern "C"

using OwnedUnit = Owned<Unit, unit_free>;

static inline const UnitVTable *UNIT_VTABLE(const Unit *u) {
        return unit_vtable[u->type];
}

// Every record about a unit goes through these. The manager's own level is tested first, so that a
// disabled message costs one comparison.
#define log_unit_full_errno(unit, level, error, ...)                                                                   \
        ({                                                                                                             \
                const Unit *_u = (unit);                                                                               \
                int _l = (level), _e = (error);                                                                        \
                (log_get_max_level() >= LOG_PRI(_l))                                                                   \
                        ? log_unit_internal(_u, _l, _e, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)                 \
                        : -ERRNO_VALUE(_e);                                                                            \
        })
#define log_unit_full(unit, level, ...) ((void) log_unit_full_errno(unit, level, 0, __VA_ARGS__))

#define log_unit_debug(unit, ...) log_unit_full(unit, LOG_DEBUG, __VA_ARGS__)
#define log_unit_info(unit, ...) log_unit_full(unit, LOG_INFO, __VA_ARGS__)
#define log_unit_notice(unit, ...) log_unit_full(unit, LOG_NOTICE, __VA_ARGS__)
#define log_unit_warning(unit, ...) log_unit_full(unit, LOG_WARNING, __VA_ARGS__)
#define log_unit_error(unit, ...) log_unit_full(unit, LOG_ERR, __VA_ARGS__)

#define log_unit_debug_errno(unit, error, ...) log_unit_full_errno(unit, LOG_DEBUG, error, __VA_ARGS__)
#define log_unit_info_errno(unit, error, ...) log_unit_full_errno(unit, LOG_INFO, error, __VA_ARGS__)
#define log_unit_notice_errno(unit, error, ...) log_unit_full_errno(unit, LOG_NOTICE, error, __VA_ARGS__)
#define log_unit_warning_errno(unit, error, ...) log_unit_full_errno(unit, LOG_WARNING, error, __VA_ARGS__)
#define log_unit_error_errno(unit, error, ...) log_unit_full_errno(unit, LOG_ERR, error, __VA_ARGS__)
