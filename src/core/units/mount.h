// The mount unit type's record, which begins with its Unit, its name tables and the type's table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-command.h"
#include "exec-context.h"
#include "kill.h"
#include "pidref.h"
#include "unit-def.h"
#include "unit.h"

typedef struct vx_event_source vx_event_source;

typedef enum MountExecCommand {
        MOUNT_EXEC_MOUNT,
        MOUNT_EXEC_UNMOUNT,
        MOUNT_EXEC_REMOUNT,
        _MOUNT_EXEC_COMMAND_MAX,
        _MOUNT_EXEC_COMMAND_INVALID = -EINVAL,
} MountExecCommand;

typedef enum MountResult {
        MOUNT_SUCCESS,
        MOUNT_FAILURE_RESOURCES,
        MOUNT_FAILURE_TIMEOUT,
        MOUNT_FAILURE_EXIT_CODE,
        MOUNT_FAILURE_SIGNAL,
        MOUNT_FAILURE_CORE_DUMP,
        MOUNT_FAILURE_START_LIMIT_HIT,
        MOUNT_FAILURE_PROTOCOL,
        _MOUNT_RESULT_MAX,
        _MOUNT_RESULT_INVALID = -EINVAL,
} MountResult;

// Bits of Mount.table_flags, meaningful during one scan of the mount table only.
enum {
        MOUNT_TABLE_MOUNTED = 1 << 0,
        MOUNT_TABLE_JUST_MOUNTED = 1 << 1,
        MOUNT_TABLE_JUST_CHANGED = 1 << 2,
};

// What a mount table entry or a unit file says of the mount; any of the three may be unset.
typedef struct MountSpec {
        char *what;
        char *options;
        char *fstype;
} MountSpec;

typedef struct Mount {
        Unit meta;

        char *where;
        MountSpec table_spec; // as last seen in the mount table
        MountSpec file_spec;  // What=, Options=, Type=
        bool from_table : 1;  // present in the mount table now
        bool from_file : 1;   // has a unit file
        uint32_t table_flags;

        bool sloppy_options;
        bool lazy_unmount;
        bool force_unmount;
        bool read_write_only;

        MountResult result;
        MountResult reload_result;
        MountResult clean_result;

        mode_t directory_mode;
        usec_t timeout_usec;

        ExecCommand exec_command[_MOUNT_EXEC_COMMAND_MAX];
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;

        MountState state, deserialized_state;
        ExecCommand *control_command;
        MountExecCommand control_command_id;
        PidRef control_pid;
        vx_event_source *timer_event_source;
        unsigned n_retry_umount;
} Mount;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Mount>);
static_assert(offsetof(Mount, meta) == 0);
static_assert(std::is_aggregate_v<Mount> && std::is_trivially_destructible_v<Mount>);

inline Mount *MOUNT(Unit *u) {
        assert(u && u->type == UNIT_MOUNT);
        return reinterpret_cast<Mount *>(u);
}

extern "C" {

extern const UnitVTable mount_vtable;

const char *mount_exec_command_to_string(MountExecCommand i) _const_;
MountExecCommand mount_exec_command_from_string(const char *s) _pure_;
const char *mount_result_to_string(MountResult i) _const_;
MountResult mount_result_from_string(const char *s) _pure_;

void mount_init(Unit *u);
void mount_done(Unit *u);
// Loads the unit file when there is one (required unless the mount is in the table or perpetual),
// completes the unit and adds its dependencies. Returns 0, the loading errors, -ENOEXEC when the
// settings are refused, or -ENOMEM.
int mount_load(Unit *u);
void mount_dump(Unit *u, FILE *f, const char *prefix);
bool mount_can_reload(Unit *u);
const char *mount_sub_state_to_string(Unit *u);
bool mount_may_gc(Unit *u);
bool mount_is_extrinsic(Unit *u);
PidRef *mount_control_pid(Unit *u);
void mount_enumerate_perpetual(Manager *m);

// Drops every dependency the mount's file or table entry gave it and adds them anew from the
// effective spec: device, parent mount, source mount, the users of the mount point and the default
// targets. Returns 0, the first failing call's error, or -ENOMEM.
int mount_add_non_exec_dependencies(Mount *m);
// Whether the mount names x-vexmora.device-bound: 1 bare, empty or true, 0 false or without spec,
// -EIDRM when the option is absent, -EINVAL for another value, or an option parsing error.
int mount_is_bound_to_device(Mount *m);

// For the bus layer: copies of the effective what and options, invalid UTF-8 replaced, "" when unset;
// NULL on exhausted memory. The file system type is not a copy, and NULL when unset.
char *mount_get_what_escaped(const Mount *m);
char *mount_get_options_escaped(const Mount *m);
const char *mount_get_fstype(const Mount *m);

// The state machine and the commands (mount-state.cc).
// The state change every transition goes through: the timer and the control process go with the
// states that have none, and the unit's watchers are told.
void mount_set_state(Mount *m, MountState state);
// The end states. A failed result stays unless flush, so that an unmount's outcome replaces what went
// wrong earlier in the same stop.
void mount_enter_dead(Mount *m, MountResult f, bool flush);
void mount_enter_mounted(Mount *m, MountResult f);
// Mounted while the mount is in the table, else dead.
void mount_enter_dead_or_mounted(Mount *m, MountResult f, bool flush);
// Results to success, command statuses reset, accounting to restart with the next process.
void mount_cycle_clear(Mount *m);
// Fills c with the mount (or remount) command line of the parameters p. Returns 0, -ENOMEDIUM when p has no
// source and this is no remount, -ENOMEM, or an option parsing error.
int mount_set_mount_command(Mount *m, ExecCommand *c, const MountSpec *p, bool remount);
// Replaces *opts by its options less the graceful ones, plus those the file system type accepts:
// 0 (also when unchanged), -ENOMEM, or an option parsing error.
int mount_apply_graceful_options(Mount *m, const MountSpec *p, char **opts);
int mount_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata);
int mount_start(Unit *u);
int mount_stop(Unit *u);
int mount_reload(Unit *u);
int mount_clean(Unit *u, ExecCleanMask mask);
int mount_can_clean(Unit *u, ExecCleanMask *ret);
int mount_test_startable(Unit *u);
UnitActiveState mount_active_state(Unit *u);
int mount_coldplug(Unit *u);
void mount_catchup(Unit *u);
int mount_serialize(Unit *u, FILE *f, FDSet *fds);
int mount_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
void mount_reset_failed(Unit *u);
int mount_get_timeout(Unit *u, usec_t *ret);
void mount_sigchld_event(Unit *u, pid_t pid, int code, int status);
void mount_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts);

// Following the kernel's mount table (mount-table.cc).
// Sets up the monitor once and reads the table; a failure is logged and leaves the manager without it.
void mount_enumerate(Manager *m);
void mount_shutdown(Manager *m);
// 1 while the table's source waits out its rate limit, so that starting a mount would act on a stale table.
int mount_subsystem_ratelimited(Manager *m);
int mount_on_ratelimit_expire(vx_event_source *s, void *userdata);
int mount_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);
// Drains the monitor and, when it had changes, rescans and moves the units. Returns 0, or the error of
// draining the monitor.
int mount_process_proc_self_mountinfo(Manager *m);
// Reads the table into the units, keeping each unit's flags of this scan when set_flags is on. Returns
// 0, or the error of reading the table.
int mount_load_proc_self_mountinfo(Manager *m, bool set_flags);
// The same for the table read from source, a stream in the format of /proc/self/mountinfo (NULL: the
// kernel's own table).
int mount_load_mountinfo(Manager *m, FILE *source, bool set_flags);
// Creates or updates the unit of one table entry; entries the manager leaves alone are skipped with 0.
// Returns 0, or the logged error.
int mount_setup_unit(Manager *m, const char *what, const char *where, const char *options, const char *fstype,
                     bool set_flags);
// The two halves of mount_setup_unit: a unit of that name exists, or is made (and queued for loading);
// both give the entry's flags. 0, or -ENOMEM and the errors of making the unit or its dependencies.
int mount_setup_existing_unit(Unit *u, const char *what, const char *where, const char *options, const char *fstype,
                              uint32_t *ret_flags);
int mount_setup_new_unit(Manager *m, const char *name, const char *what, const char *where, const char *options,
                         const char *fstype, uint32_t *ret_flags, Unit **ret);
// Replaces the parameters read from the table: 1 when any of the three changed, 0 when none did, or -ENOMEM.
int update_parameters_proc_self_mountinfo(Mount *m, const char *what, const char *options, const char *fstype);

} // extern "C"

// The table spec while mounted, else the file's, else NULL.
inline const MountSpec *mount_effective_spec(const Mount *m) {
        if (m->from_table)
                return &m->table_spec;
        if (m->from_file)
                return &m->file_spec;
        return nullptr;
}
