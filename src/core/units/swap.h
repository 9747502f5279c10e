// The swap unit type's record, which begins with its Unit, its name tables and the type's table.
#pragma once

#include <stddef.h>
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
typedef struct vx_device vx_device;

typedef enum SwapExecCommand {
        SWAP_EXEC_ACTIVATE,
        SWAP_EXEC_DEACTIVATE,
        _SWAP_EXEC_COMMAND_MAX,
        _SWAP_EXEC_COMMAND_INVALID = -EINVAL,
} SwapExecCommand;

typedef enum SwapResult {
        SWAP_SUCCESS,
        SWAP_FAILURE_RESOURCES,
        SWAP_FAILURE_TIMEOUT,
        SWAP_FAILURE_EXIT_CODE,
        SWAP_FAILURE_SIGNAL,
        SWAP_FAILURE_CORE_DUMP,
        SWAP_FAILURE_START_LIMIT_HIT,
        _SWAP_RESULT_MAX,
        _SWAP_RESULT_INVALID = -EINVAL,
} SwapResult;

// What the swap table or the unit file says of the swap; the table's never has options.
typedef struct SwapSpec {
        char *what;
        char *options;
        int priority;
        bool priority_set;
} SwapSpec;

typedef struct Swap Swap;

struct Swap {
        Unit meta;

        char *what;
        char *devnode; // the kernel's node behind what; the key of the manager's swaps_by_devnode
        SwapSpec table_spec;
        SwapSpec file_spec;
        bool from_table : 1;
        bool from_file : 1;
        // Scratch of one scan of the swap table.
        bool is_active : 1;
        bool just_activated : 1;
        bool handover_visited : 1; // scratch of one hand-over to the units of the device

        SwapResult result;
        SwapResult clean_result;
        usec_t timeout_usec;

        ExecCommand exec_command[_SWAP_EXEC_COMMAND_MAX];
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;

        SwapState state, deserialized_state;
        ExecCommand *control_command;
        SwapExecCommand control_command_id;
        PidRef control_pid;
        vx_event_source *timer_event_source;

        // The units that share devnode; the manager's map holds the first.
        Swap *same_devnode_next, *same_devnode_prev;
};

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Swap>);
static_assert(offsetof(Swap, meta) == 0);
static_assert(std::is_aggregate_v<Swap> && std::is_trivially_destructible_v<Swap>);

inline Swap *SWAP(Unit *u) {
        assert(u && u->type == UNIT_SWAP);
        return reinterpret_cast<Swap *>(u);
}

extern "C" {

extern const UnitVTable swap_vtable;

const char *swap_exec_command_to_string(SwapExecCommand i) _const_;
SwapExecCommand swap_exec_command_from_string(const char *s) _pure_;
const char *swap_result_to_string(SwapResult i) _const_;
SwapResult swap_result_from_string(const char *s) _pure_;

void swap_init(Unit *u);
void swap_done(Unit *u);
// Loads the unit file (optional while the swap is in the table), completes the unit and adds its
// dependencies. Returns 0, the loading errors, -ENOEXEC when What= and the name disagree, or -ENOMEM.
int swap_load(Unit *u);
int swap_coldplug(Unit *u);
void swap_dump(Unit *u, FILE *f, const char *prefix);
int swap_start(Unit *u);
int swap_stop(Unit *u);
int swap_clean(Unit *u, ExecCleanMask mask);
int swap_can_clean(Unit *u, ExecCleanMask *ret);
int swap_serialize(Unit *u, FILE *f, FDSet *fds);
int swap_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState swap_active_state(Unit *u);
const char *swap_sub_state_to_string(Unit *u);
bool swap_may_gc(Unit *u);
bool swap_is_extrinsic(Unit *u);
void swap_sigchld_event(Unit *u, pid_t pid, int code, int status);
void swap_reset_failed(Unit *u);
void swap_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts);
int swap_get_timeout(Unit *u, usec_t *ret);
PidRef *swap_control_pid(Unit *u);
int swap_test_startable(Unit *u);
int swap_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata);

// For the bus layer: the effective priority (-1 when none is known) and the unit file's options.
int swap_get_priority(const Swap *s);
const char *swap_get_options(const Swap *s);

// The state changes every transition goes through; see the device node list for the jobs of the
// other units of the same device.
void swap_set_state(Swap *s, SwapState state);
void swap_enter_dead(Swap *s, SwapResult f);
void swap_enter_active(Swap *s, SwapResult f);
// Active while the swap is in the table, else dead; the other units of the device that have a job
// follow.
void swap_enter_dead_or_active(Swap *s, SwapResult f);
void swap_cycle_clear(Swap *s);
// Fills c with the swapon command line of the unit file's settings. Returns 0 or -ENOMEM.
int swap_set_activate_command(Swap *s, ExecCommand *c);

// Following the kernel's swap table and the device aliases (swap-table.cc).
void swap_enumerate(Manager *m);
void swap_shutdown(Manager *m);
bool swap_supported(void);
int swap_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);
// Rereads the table and moves the units: 1, or 0 when the table could not be read.
int swap_process_proc_swaps(Manager *m);
// Reads the open table into the units, with the scan's scratch bits when set_flags. 0 or the error
// that ended the scan.
int swap_load_proc_swaps(Manager *m, bool set_flags);
int swap_process_device_new(Manager *m, vx_device *dev);
int swap_process_device_remove(Manager *m, vx_device *dev);
// Moves the unit to the list of devnode (none: off every list). 0 or -ENOMEM.
int swap_set_devnode(Swap *s, const char *devnode);
Unit *swap_following(Unit *u);
int swap_following_set(Unit *u, Set **ret);

} // extern "C"

// The parameters from the table while listed, else the file's, else NULL.
inline const SwapSpec *swap_effective_spec(const Swap *s) {
        if (s->from_table)
                return &s->table_spec;
        if (s->from_file)
                return &s->file_spec;
        return nullptr;
}
