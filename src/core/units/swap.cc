// Swap units: swap devices and files. Here: the record's defaults, the load with its verification and
// dependencies, the swapon and swapoff control processes, start, stop and clean, the exits of the
// control process, serialization, coldplug and the dump.
#include "swap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup.h"
#include "device-util.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-spawn.h"
#include "exit-status.h"
#include "fstab-util.h"
#include "glyph-util.h"
#include "job.h"
#include "manager-bus.h"
#include "manager.h"
#include "path-util.h"
#include "serialize.h"
#include "special.h"
#include "string-table.h"
#include "swap-bus.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "units-internal.h"
#include "user-util.h"
#include "vexmora/vx-event.h"
#include "virt.h"

namespace {

// Indexed by SwapExecCommand. Serialization writes these strings and reads them back, so a changed
// string would no longer be recognised in state saved under the old one.
const char *const swap_exec_command_table[_SWAP_EXEC_COMMAND_MAX] = {"ExecActivate", "ExecDeactivate"};

const char *const swap_result_table[_SWAP_RESULT_MAX] = {
        "success", "resources", "timeout", "exit-code", "signal", "core-dump", "start-limit-hit",
};

// Indexed by SwapState, so the entries have to keep the order of that enum. SWAP_ACTIVATING_DONE
// already counts as UNIT_ACTIVE: the kernel lists the area, even though swapon has not exited yet.
constexpr UnitActiveState state_translation_table[_SWAP_STATE_MAX] = {
        UNIT_INACTIVE,     UNIT_ACTIVATING,   UNIT_ACTIVE, UNIT_ACTIVE,      UNIT_DEACTIVATING,
        UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_FAILED, UNIT_MAINTENANCE,
};

// The states that own a control process and a deadline. swap_set_state() drops both on entering a
// state not named here, and swap_coldplug() restores both for those that are.
bool state_with_process(SwapState s) {
        return IN_SET(s, SWAP_ACTIVATING, SWAP_ACTIVATING_DONE, SWAP_DEACTIVATING, SWAP_DEACTIVATING_SIGTERM,
                      SWAP_DEACTIVATING_SIGKILL, SWAP_CLEANING);
}

// A negative result, meaning that detection failed, counts as no container.
bool in_container() {
        return detect_container() > 0;
}

// The first failure wins. When a timed-out swapon is then killed by SIGTERM, the result stays
// "timeout" and the later "signal" is ignored.
void record(SwapResult *where, SwapResult f) {
        if (*where == SWAP_SUCCESS)
                *where = f;
}

void swap_unwatch_control_pid(Swap *s) {
        unit_unwatch_pidref_done(&s->meta, &s->control_pid);
}

// usec is a span from now when relative is true and a point in time otherwise; swap_coldplug()
// uses the second form.
int swap_arm_timer(Swap *s, bool relative, usec_t usec) {
        return unit_arm_timer(&s->meta, &s->timer_event_source, relative, usec, swap_dispatch_timer);
}

// Leaves null pointers behind, so swap_done() may call it after it has already freed
// table_spec.what.
void swap_spec_done(SwapSpec *p) {
        free_and_clear(p->what);
        free_and_clear(p->options);
}

// Marks where a dependency comes from, with the kernel's table taking precedence over the unit
// file.
UnitDependencyMask swap_source_mask(const Swap *s) {
        return s->from_table ? UNIT_DEPENDENCY_PROC_SWAP : UNIT_DEPENDENCY_FILE;
}

int swap_add_device_dependencies(Swap *s) {
        Unit *u = &s->meta;
        const SwapSpec *p = swap_effective_spec(s);
        if (!p || !p->what || !s->what)
                return 0;
        UnitDependencyMask mask = swap_source_mask(s);
        // A device swap needs the unit of its device node. Any other path is taken for a swap
        // file, which is only ordered and requires no device.
        if (is_device_path(s->what)) {
                if (int r = unit_add_node_dependency(u, s->what, UNIT_REQUIRES, mask); r < 0)
                        return r;
                return unit_add_blockdev_dependency(u, s->what, mask);
        }
        // A swap file lives on a file system that may have to be writable first.
        return unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_REMOUNT_FS_SERVICE, true, mask);
}

int swap_add_default_dependencies(Swap *s) {
        Unit *u = &s->meta;
        // Applies only to the system manager outside a container, the setting in which swap can be
        // switched on and off.
        if (!u->default_dependencies || !MANAGER_IS_SYSTEM(u->manager) || in_container())
                return 0;
        constexpr auto mask = UNIT_DEPENDENCY_DEFAULT;
        const SwapSpec *p = swap_effective_spec(s);
        // The name list ends at an empty string: the written \0 closes the one name and the
        // literal's own terminator closes the list.
        bool network = p && fstab_filter_options(p->options, "_netdev\0", nullptr, nullptr, nullptr, nullptr) > 0;
        // With _netdev the unit is placed between the remote file system targets and wants the
        // network online. It is then not ordered before the swap target, which is what a local
        // swap gets.
        if (network) {
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_REMOTE_FS_PRE_TARGET, true, mask); r < 0)
                        return r;
                if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, SPECIAL_REMOTE_FS_TARGET, true, mask); r < 0)
                        return r;
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_NETWORK_TARGET, true, mask); r < 0)
                        return r;
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_WANTS, UNIT_AFTER, SPECIAL_NETWORK_ONLINE_TARGET,
                                                              true, mask);
                    r < 0)
                        return r;
        } else if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, SPECIAL_SWAP_TARGET, true, mask); r < 0)
                return r;
        // Conflicting with the unmount target stops the swap at shutdown, and the ordering has
        // that done before the target is reached.
        return unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_UMOUNT_TARGET, true, mask);
}

int swap_load_devnode(Swap *s) {
        struct stat st;
        // A swap file has no node, and a device may not have appeared yet. Neither is an error:
        // swap_process_device_new() puts the unit on the list once the device shows up.
        if (stat(s->what, &st) < 0 || !S_ISBLK(st.st_mode))
                return 0;
        OwnedStr node;
        if (int r = devname_from_devnum(st.st_mode, st.st_rdev, node.put()); r < 0) {
                log_unit_full_errno(&s->meta, r == -ENOENT ? LOG_DEBUG : LOG_WARNING, r,
                                    "Failed to get device node for swap %s: %m", s->what);
                return 0;
        }
        return swap_set_devnode(s, node.get());
}

// Fills in what the unit file left open and adds the dependencies. The path comes first, because
// the description, the mounts, the device dependencies and the node are all derived from it.
int swap_add_extras(Swap *s) {
        Unit *u = &s->meta;
        if (u->fragment_path)
                s->from_file = true;
        if (!s->what) {
                // The configured path goes before the listed one, and the unit name is the last
                // resort: dev-sda2.swap gives /dev/sda2.
                if (s->file_spec.what)
                        s->what = strdup(s->file_spec.what);
                else if (s->table_spec.what)
                        s->what = strdup(s->table_spec.what);
                else if (int r = unit_name_to_path(u->id, &s->what); r < 0)
                        return r;
                if (!s->what)
                        return -ENOMEM;
        }
        // Done before anything is derived from the path, so that doubled slashes do not reach the
        // dependencies.
        path_simplify(s->what);
        if (!u->description)
                if (int r = unit_set_description(u, s->what); r < 0)
                        return r;
        if (int r = unit_add_mounts_for(u, s->what, UNIT_DEPENDENCY_IMPLICIT, UNIT_MOUNT_REQUIRES); r < 0)
                return r;
        if (int r = swap_add_device_dependencies(s); r < 0)
                return r;
        if (int r = swap_load_devnode(s); r < 0)
                return r;
        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        if (int r = unit_add_exec_dependencies(u, &s->exec_context); r < 0)
                return r;
        if (int r = unit_set_default_slice(u); r < 0)
                return r;
        return swap_add_default_dependencies(s);
}

// Ties the path to the unit name. What=/dev/sda2 only loads in a unit that carries the name
// dev-sda2.swap, because the table scan and the device events find units by that name.
int swap_verify(Swap *s) {
        Unit *u = &s->meta;
        OwnedStr name;
        if (int r = unit_name_from_path(s->what, ".swap", name.put()); r < 0)
                return log_unit_error_errno(u, r, "Failed to generate unit name from path: %m");
        if (!unit_has_name(u, name.get()))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Value of What= and unit name do not match, not loading.");
        return 0;
}

// Starts a control process and hands its reference to *ret, which is written only on success. The
// caller sets the new state itself.
int swap_spawn(Swap *s, ExecCommand *c, PidRef *ret) {
        Unit *u = &s->meta;
        ExecParameters params =
                EXEC_PARAMETERS_INIT(ExecFlags(EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN));
        ExecParamsGuard clear{&params};

        if (int r = unit_prepare_exec(u); r < 0)
                return r;
        // The deadline is set before the process exists, so none runs without one. If a later step
        // fails, the timer goes when the caller moves on to a dead or active state.
        if (int r = swap_arm_timer(s, /* relative= */ true, s->timeout_usec); r < 0)
                return r;
        if (int r = unit_set_exec_params(u, &params); r < 0)
                return r;

        PidRef pidref = PIDREF_NULL;
        // Drops the reference on an early return; after the copy into *ret the caller owns it, so
        // the guard has to let go.
        PidRefGuard guard{&pidref};
        if (int r = exec_spawn(u, c, &s->exec_context, &params, s->exec_runtime, &s->cgroup_context, &pidref); r < 0)
                return r;
        if (int r = unit_watch_pidref(u, &pidref, /* exclusive= */ true); r < 0)
                return r;
        *ret = pidref;
        guard.release();
        return 0;
}

// Hands the outcome on to the units of the same device that wait for it. Each unit of the list is
// visited once per outermost call: two units holding waiting stop jobs would otherwise hand it to
// each other without end.
void dead_or_active_visit(Swap *s, SwapResult f) {
        // Set before any state changes, because those changes can lead back to this unit.
        s->handover_visited = true;
        if (!s->from_table) {
                swap_enter_dead(s, f);
                return;
        }
        // The table decides, not the command: a swapoff that failed leaves the area listed, so the
        // unit is active again with the failure as its result.
        swap_enter_active(s, f);
        // Take units A and B of one device, both with a stop job. A passes the outcome to B, B
        // finds A already visited, and the exchange ends.
        for (Swap *o = swap_devnode_list_head(s); o; o = o->same_devnode_next)
                if (o != s && o->meta.job && !o->handover_visited)
                        dead_or_active_visit(o, f);
}

void swap_enter_activating(Swap *s) {
        Unit *u = &s->meta;
        // Goes by the table instead of straight to dead, since the area may be in use already even
        // though our swapon could not be started.
        auto fail = [s] { swap_enter_dead_or_active(s, SWAP_FAILURE_RESOURCES); };

        (void) unit_warn_leftover_processes(u, /* start= */ true);
        s->control_command_id = SWAP_EXEC_ACTIVATE;
        s->control_command = &s->exec_command[SWAP_EXEC_ACTIVATE];
        if (int r = swap_set_activate_command(s, s->control_command); r < 0)
                return fail();

        // Any process still on record is released here, because the spawn overwrites control_pid.
        swap_unwatch_control_pid(s);
        if (int r = swap_spawn(s, s->control_command, &s->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'swapon' task: %m");
                return fail();
        }
        // The state changes only once the process runs, so a failed spawn never shows as
        // activating.
        swap_set_state(s, SWAP_ACTIVATING);
}

// Runs swapoff on the path of the unit. Each failure along the way ends in the state that the
// table supports, usually active again, as nothing has been switched off.
void swap_enter_deactivating(Swap *s) {
        Unit *u = &s->meta;
        s->control_command_id = SWAP_EXEC_DEACTIVATE;
        s->control_command = &s->exec_command[SWAP_EXEC_DEACTIVATE];
        if (int r = exec_command_set(s->control_command, "/sbin/swapoff", s->what, nullptr); r < 0) {
                log_unit_warning_errno(u, r, "Failed to prepare swapoff command line: %m");
                return swap_enter_dead_or_active(s, SWAP_FAILURE_RESOURCES);
        }
        swap_unwatch_control_pid(s);
        if (int r = swap_spawn(s, s->control_command, &s->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'swapoff' task: %m");
                return swap_enter_dead_or_active(s, SWAP_FAILURE_RESOURCES);
        }
        swap_set_state(s, SWAP_DEACTIVATING);
}

// Sends the signal that belongs to state and waits in that state, or moves on at once when there
// is nothing to wait for. Each stage gets a full time-out: with 90 s, a swapon that hangs gets 90
// s to finish, 90 s after SIGTERM and 90 s after SIGKILL.
void swap_enter_signal(Swap *s, SwapState state, SwapResult f) {
        Unit *u = &s->meta;
        record(&s->result, f);

        // A stop that is part of a restart job uses the restart variant of the termination signal.
        // Every state other than SWAP_DEACTIVATING_SIGTERM leads to a kill.
        KillOperation op = state == SWAP_DEACTIVATING_SIGTERM
                                   ? (u->job && u->job->type == JOB_RESTART ? KILL_RESTART : KILL_TERMINATE)
                                   : KILL_KILL;
        int r = unit_kill_context(u, op);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to kill processes: %m");
                return swap_enter_dead_or_active(s, SWAP_FAILURE_RESOURCES);
        }
        // A positive result means that processes were signalled and their end has to be awaited
        // under a new deadline.
        if (r > 0) {
                if (r = swap_arm_timer(s, /* relative= */ true, s->timeout_usec); r < 0) {
                        log_unit_warning_errno(u, r, "Failed to install timer: %m");
                        return swap_enter_dead_or_active(s, SWAP_FAILURE_RESOURCES);
                }
                return swap_set_state(s, state);
        }
        // Nothing was left to signal, so the next stage is tried at once. This repeats at most
        // once, because the second call comes with the SIGKILL state. Without send_sigkill the
        // unit settles right away.
        if (state == SWAP_DEACTIVATING_SIGTERM && s->kill_context.send_sigkill)
                return swap_enter_signal(s, SWAP_DEACTIVATING_SIGKILL, SWAP_SUCCESS);
        swap_enter_dead_or_active(s, SWAP_SUCCESS);
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(swap_exec_command, SwapExecCommand, swap_exec_command_table)
DEFINE_STRING_TABLE_LOOKUP(swap_result, SwapResult, swap_result_table)

void swap_init(Unit *u) {
        Swap *s = SWAP(u);
        assert(u->load_state == UNIT_STUB);
        const UnitDefaultSettings *d = &u->manager->unit_defaults;
        s->timeout_usec = d->timeout_start_usec;
        s->exec_context.std_output = d->std_output;
        s->exec_context.std_error = d->std_error;
        // Zero is a valid index into the command table, so an unused id has to be set to the
        // invalid value explicitly; swap_serialize() relies on it.
        s->control_command_id = _SWAP_EXEC_COMMAND_INVALID;
        s->control_pid = PIDREF_NULL;
        // Switching to another target by isolation leaves swap on.
        u->ignore_on_isolate = true;
}

// Also runs on units that were only partly set up, so the fields may be null here. The unit leaves
// its device list while its strings and links are still valid; otherwise the map and its
// neighbours would point to freed memory.
void swap_done(Unit *u) {
        Swap *s = SWAP(u);
        if (s->from_table) {
                free_and_clear(s->table_spec.what);
                s->from_table = false;
        }
        (void) swap_set_devnode(s, nullptr);
        free_and_clear(s->what);
        swap_spec_done(&s->table_spec);
        swap_spec_done(&s->file_spec);
        s->exec_runtime = exec_runtime_free(s->exec_runtime);
        exec_command_done_array(s->exec_command, _SWAP_EXEC_COMMAND_MAX);
        s->control_command = nullptr;
        swap_unwatch_control_pid(s);
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
}

int swap_load(Unit *u) {
        Swap *s = SWAP(u);
        assert(u->load_state == UNIT_STUB);

        // A swap that the kernel lists may exist without a unit file; any other needs one.
        int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ !s->from_table);
        if (u->load_state != UNIT_LOADED && !s->from_table)
                return r;
        if (u->load_state == UNIT_MERGED)
                return r;

        // For a listed swap this runs even if its file failed to load, so that the unit still gets
        // its path, node and dependencies. The load error in r is returned afterwards and goes
        // before an error from here.
        int q = swap_add_extras(s);
        if (r < 0)
                return r;
        if (q < 0)
                return q;
        if (u->load_state != UNIT_LOADED)
                return 0;
        return swap_verify(s);
}

// The single place where the state changes. Calling it with the current state is allowed and used
// by the table scan: it repeats the notification and wakes waiting jobs without logging a change.
void swap_set_state(Swap *s, SwapState state) {
        Unit *u = &s->meta;
        // Sent while the old state is still in place, before the fields below change.
        if (s->state != state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        SwapState old = s->state;
        s->state = state;

        // Leaving the process states ends the deadline, the watch on the process and the current
        // command together, so the callers need not clean up on their error paths.
        if (!state_with_process(state)) {
                s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
                swap_unwatch_control_pid(s);
                s->control_command = nullptr;
                s->control_command_id = _SWAP_EXEC_COMMAND_INVALID;
        }
        if (old != state)
                log_unit_debug(u, "Changed %s -> %s", swap_state_to_string(old), swap_state_to_string(state));
        // Other units see only the translated states. From SWAP_ACTIVATING_DONE to SWAP_ACTIVE
        // both sides are UNIT_ACTIVE, so no second activation is reported.
        unit_notify(u, state_translation_table[old], state_translation_table[state], UNIT_NOTIFY_RELOAD_SUCCESS);

        // A start of another unit of this device may have been turned away while this one was busy.
        for (Swap *o = swap_devnode_list_head(s); o; o = o->same_devnode_next)
                if (o != s && o->meta.job)
                        job_add_to_run_queue(o->meta.job);
}

// Ends a run of the unit. The state is set first, and then the runtime data, the runtime directory
// and the user and group references are given up.
void swap_enter_dead(Swap *s, SwapResult f) {
        Unit *u = &s->meta;
        record(&s->result, f);
        if (s->result == SWAP_SUCCESS)
                unit_log_success(u);
        else
                unit_log_failure(u, swap_result_to_string(s->result));
        (void) unit_warn_leftover_processes(u, /* start= */ false);
        // Goes by the collected result, not by f: after a time-out recorded earlier the unit ends
        // as failed even when f is SWAP_SUCCESS.
        swap_set_state(s, s->result != SWAP_SUCCESS ? SWAP_FAILED : SWAP_DEAD);
        s->exec_runtime = exec_runtime_destroy(s->exec_runtime);
        unit_destroy_runtime_data(u, &s->exec_context, /* destroy_runtime_dir= */ true);
        unit_unref_uid_gid(u, /* destroy_now= */ true);
}

// A failure does not keep the unit from being active; it is only recorded as the result.
void swap_enter_active(Swap *s, SwapResult f) {
        record(&s->result, f);
        swap_set_state(s, SWAP_ACTIVE);
}

// Settles the unit by what the table says and passes the outcome on. State changes may call this
// again for units of the same device, and the visited marks stop such calls from going round in
// circles.
void swap_enter_dead_or_active(Swap *s, SwapResult f) {
        Swap *head = swap_devnode_list_head(s);
        bool outermost = true;
        // A mark anywhere on the list means that a handover is under way further up the call
        // stack. Only the outermost call wipes the marks of the list.
        for (Swap *o = head; o; o = o->same_devnode_next)
                if (o->handover_visited)
                        outermost = false;
        if (!outermost && s->handover_visited)
                return;
        dead_or_active_visit(s, f);
        if (outermost)
                // The list may have changed while its units were told; clear what is on it now.
                for (Swap *o = swap_devnode_list_head(s); o; o = o->same_devnode_next)
                        o->handover_visited = false;
        s->handover_visited = false;
}

// Starts a new run with a blank result. Without this, record() would keep the failure of the last
// run and the unit could not end as dead, only as failed.
void swap_cycle_clear(Swap *s) {
        s->result = SWAP_SUCCESS;
        exec_command_reset_status_array(s->exec_command, _SWAP_EXEC_COMMAND_MAX);
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta))
                crt->reset_accounting = true;
}

// Builds the swapon command line. Options come from the unit file only; a unit known just from the
// table runs swapon with the bare path.
int swap_set_activate_command(Swap *s, ExecCommand *c) {
        Unit *u = &s->meta;
        OwnedStr built;
        const char *options = nullptr;
        if (s->from_file) {
                options = s->file_spec.options;
                int pri = 0;
                // Positive when the options carry a pri= value, zero when they do not and negative
                // when it cannot be parsed.
                int r = fstab_find_pri(options, &pri);
                if (r < 0)
                        log_unit_warning_errno(u, r, "Failed to parse swap priority \"%s\", ignoring: %m", options);
                else if (r > 0 && s->file_spec.priority_set)
                        log_unit_warning(u, "Duplicate swap priority configuration by Priority= and Options= fields.");
                // A valid pri= in the options beats Priority=. Otherwise Priority= is added:
                // Options=discard with Priority=10 gives "discard,pri=10", and without options
                // just "pri=10".
                if (r <= 0 && s->file_spec.priority_set) {
                        int k = options ? asprintf(built.put(), "%s,pri=%i", options, s->file_spec.priority)
                                        : asprintf(built.put(), "pri=%i", s->file_spec.priority);
                        if (k < 0)
                                return log_oom();
                        options = built.get();
                }
        }

        // Replaces the arguments of an earlier run, so a repeated start does not pile them up. The
        // full line then reads, for example, /sbin/swapon --fixpgsz -o discard,pri=10 /dev/sda2.
        if (int r = exec_command_set(c, "/sbin/swapon", "--fixpgsz", nullptr); r < 0)
                return log_unit_warning_errno(u, r, "Failed to initialize swapon command line: %m");
        int r = 0;
        if (!isempty(options))
                r = exec_command_append(c, "-o", options, nullptr);
        if (r >= 0)
                r = exec_command_append(c, s->what, nullptr);
        if (r < 0)
                return log_unit_warning_errno(u, r, "Failed to prepare swapon command line: %m");
        return 0;
}

// Returns 1 once an attempt was made, even if swapon could not be spawned; that failure shows in
// the unit state. -EAGAIN keeps the job waiting until swap_set_state() of the busy unit puts it
// back on the run queue.
int swap_start(Unit *u) {
        Swap *s = SWAP(u);
        assert(IN_SET(s->state, SWAP_DEAD, SWAP_FAILED));
        if (in_container())
                return -EPERM;
        // One swapon or swapoff per device at a time; the job is retried when that unit changes state.
        for (Swap *o = swap_devnode_list_head(s); o; o = o->same_devnode_next)
                if (o != s && o->meta.job && o->meta.job->state == JOB_RUNNING)
                        return -EAGAIN;
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;
        swap_cycle_clear(s);
        swap_enter_activating(s);
        return 1;
}

// Returns 1 when a swapoff was begun and 0 when the unit is already on its way out or its process
// is being signalled. Dead and failed units must not get here.
int swap_stop(Unit *u) {
        Swap *s = SWAP(u);
        switch (s->state) {
        case SWAP_ACTIVATING:
        case SWAP_ACTIVATING_DONE:
                // Ends the running swapon instead of starting swapoff. If the area made it into
                // the table all the same, the unit comes out active.
                swap_enter_signal(s, SWAP_DEACTIVATING_SIGTERM, SWAP_SUCCESS);
                return 0;
        case SWAP_DEACTIVATING:
        case SWAP_DEACTIVATING_SIGTERM:
        case SWAP_DEACTIVATING_SIGKILL:
                return 0;
        case SWAP_ACTIVE:
                if (in_container())
                        return -EPERM;
                swap_enter_deactivating(s);
                return 1;
        case SWAP_CLEANING:
                // Cleaning gets no SIGTERM stage and is killed at once.
                swap_enter_signal(s, SWAP_DEACTIVATING_SIGKILL, SWAP_SUCCESS);
                return 0;
        default:
                assert_not_reached();
        }
}

// Moves on to the next stage when a deadline passes. The first time-out recorded stays the result
// through the later stages.
int swap_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata) {
        (void) source;
        (void) usec;
        Swap *s = static_cast<Swap *>(userdata);
        Unit *u = &s->meta;
        assert(s->timer_event_source == source);
        switch (s->state) {
        case SWAP_ACTIVATING:
        case SWAP_ACTIVATING_DONE:
                log_unit_warning(u, "Activation timed out. Stopping.");
                swap_enter_signal(s, SWAP_DEACTIVATING_SIGTERM, SWAP_FAILURE_TIMEOUT);
                break;
        case SWAP_DEACTIVATING:
                log_unit_warning(u, "Deactivation timed out. Stopping.");
                swap_enter_signal(s, SWAP_DEACTIVATING_SIGTERM, SWAP_FAILURE_TIMEOUT);
                break;
        case SWAP_DEACTIVATING_SIGTERM:
                // Without SIGKILL permitted, the unit stops waiting and settles by the table,
                // although the process may still be running.
                if (s->kill_context.send_sigkill) {
                        log_unit_warning(u, "Swap process timed out. Killing.");
                        swap_enter_signal(s, SWAP_DEACTIVATING_SIGKILL, SWAP_FAILURE_TIMEOUT);
                } else {
                        log_unit_warning(u, "Swap process timed out. Skipping SIGKILL. Ignoring.");
                        swap_enter_dead_or_active(s, SWAP_FAILURE_TIMEOUT);
                }
                break;
        case SWAP_DEACTIVATING_SIGKILL:
                log_unit_warning(u, "Swap process still around after SIGKILL. Ignoring.");
                swap_enter_dead_or_active(s, SWAP_FAILURE_TIMEOUT);
                break;
        case SWAP_CLEANING:
                log_unit_warning(u, "Cleaning timed out. killing.");
                // Kept apart from the result of the swap itself, so the time-out shows as the
                // outcome of the cleaning; the kill below therefore passes SWAP_SUCCESS.
                record(&s->clean_result, SWAP_FAILURE_TIMEOUT);
                swap_enter_signal(s, SWAP_DEACTIVATING_SIGKILL, SWAP_SUCCESS);
                break;
        default:
                assert_not_reached();
        }
        return 0;
}

int swap_can_clean(Unit *u, ExecCleanMask *ret) {
        return exec_context_get_clean_mask(&SWAP(u)->exec_context, ret);
}

// Starts a process that removes the directories chosen by mask. It shares control_pid and the
// timer with swapon and swapoff, and swap_sigchld_event() finishes the job.
int swap_clean(Unit *u, ExecCleanMask mask) {
        Swap *s = SWAP(u);
        // A failed unit is turned away as well and has to be reset first.
        if (s->state != SWAP_DEAD)
                return -EBUSY;

        OwnedStrv paths;
        if (int r = exec_context_get_clean_directories(&s->exec_context, u->manager->directory_prefixes, mask,
                                                       paths.put());
            r < 0)
                return r;
        // The unit has no directories of the chosen kinds, so no process is started.
        if (strv_isempty(paths.get()))
                return -EUNATCH;

        swap_unwatch_control_pid(s);
        s->clean_result = SWAP_SUCCESS;
        s->control_command = nullptr;
        s->control_command_id = _SWAP_EXEC_COMMAND_INVALID;

        if (int r = unit_start_clean(u, paths.get(), s->exec_context.timeout_clean_usec, &s->timer_event_source,
                                     swap_dispatch_timer, &s->control_pid);
            r < 0) {
                s->clean_result = SWAP_FAILURE_RESOURCES;
                return r;
        }
        swap_set_state(s, SWAP_CLEANING);
        return 0;
}

// Returns 1 when a start may go ahead and 0 when one is already running. The start limit is not
// tested in the second case, so that request does not count against it.
int swap_test_startable(Unit *u) {
        Swap *s = SWAP(u);
        if (s->state == SWAP_ACTIVATING)
                return 0;
        if (int r = unit_test_start_limit(u); r < 0) {
                // Records the limit as the result, which puts the unit in the failed state.
                swap_enter_dead(s, SWAP_FAILURE_START_LIMIT_HIT);
                return r;
        }
        return 1;
}

UnitActiveState swap_active_state(Unit *u) {
        SwapState s = SWAP(u)->state;
        assert(s >= 0 && s < _SWAP_STATE_MAX);
        return state_translation_table[s];
}

const char *swap_sub_state_to_string(Unit *u) {
        return swap_state_to_string(SWAP(u)->state);
}

// A listed swap keeps its unit, which would otherwise be lost while the kernel still uses the
// area.
bool swap_may_gc(Unit *u) {
        return !SWAP(u)->from_table;
}

bool swap_is_extrinsic(Unit *u) {
        // A user manager cannot switch swap on or off.
        return MANAGER_IS_USER(u->manager);
}

PidRef *swap_control_pid(Unit *u) {
        return &SWAP(u)->control_pid;
}

// Forgets the failure and moves a failed unit to dead; in any other state only the two results are
// cleared.
void swap_reset_failed(Unit *u) {
        Swap *s = SWAP(u);
        if (s->state == SWAP_FAILED)
                swap_set_state(s, SWAP_DEAD);
        s->result = SWAP_SUCCESS;
        s->clean_result = SWAP_SUCCESS;
}

int swap_get_timeout(Unit *u, usec_t *ret) {
        return unit_timer_get_timeout(SWAP(u)->timer_event_source, ret);
}

// Messages from processes other than the current control process are ignored, as are those that
// come after the command was cleared.
void swap_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts) {
        Swap *s = SWAP(u);
        if (ucred->pid != s->control_pid.pid || !s->control_command)
                return;
        exec_status_handoff(&s->control_command->exec_status, ucred, ts);
        unit_add_to_dbus_queue(u);
}

// Handles the exit of swapon, swapoff or the cleaning process. An exit of a process that is no
// longer the control process is ignored.
void swap_sigchld_event(Unit *u, pid_t pid, int code, int status) {
        Swap *s = SWAP(u);
        if (pid != s->control_pid.pid)
                return;

        // What the command did to the table is seen before its exit is judged.
        (void) swap_process_proc_swaps(u->manager);
        pidref_done(&s->control_pid);

        // An exit with a bad code, a signal and a core dump each get a result of their own.
        SwapResult f = is_clean_exit(code, status, EXIT_CLEAN_COMMAND, nullptr) ? SWAP_SUCCESS
                       : code == CLD_EXITED                                     ? SWAP_FAILURE_EXIT_CODE
                       : code == CLD_KILLED                                     ? SWAP_FAILURE_SIGNAL
                       : code == CLD_DUMPED                                     ? SWAP_FAILURE_CORE_DUMP
                                                                                : SWAP_FAILURE_SIGNAL;
        record(&s->result, f);

        // Looked up before the id is reset below, because the log line further down still needs
        // the name.
        const char *command = swap_exec_command_to_string(s->control_command_id);
        if (s->control_command) {
                exec_status_exit(&s->control_command->exec_status, &s->exec_context, pid, code, status);
                s->control_command = nullptr;
                s->control_command_id = _SWAP_EXEC_COMMAND_INVALID;
        }
        unit_log_process_exit(u, "Swap process", command, f == SWAP_SUCCESS, code, status);

        // Suppose swapon exits with 1 but the area is in the table: the unit becomes active with
        // the result "exit-code". Without an entry in the table it would have failed.
        switch (s->state) {
        case SWAP_ACTIVATING:
        case SWAP_ACTIVATING_DONE:
                // A swap the kernel lists is active, whatever swapon said.
                if (f == SWAP_SUCCESS || s->from_table)
                        swap_enter_active(s, f);
                else
                        swap_enter_dead(s, f);
                break;
        case SWAP_DEACTIVATING:
        case SWAP_DEACTIVATING_SIGTERM:
        case SWAP_DEACTIVATING_SIGKILL:
                // After a good swapoff the scan above has already cleared from_table, so the unit
                // goes dead; if the area is still listed it returns to active.
                swap_enter_dead_or_active(s, f);
                break;
        case SWAP_CLEANING:
                record(&s->clean_result, f);
                swap_enter_dead(s, SWAP_SUCCESS);
                break;
        default:
                assert_not_reached();
        }
        unit_add_to_dbus_queue(u);
}

// Saves what the table cannot tell after a reload: the exact state, the result and the control
// process with its command.
int swap_serialize(Unit *u, FILE *f, FDSet *fds) {
        Swap *s = SWAP(u);
        (void) serialize_item(f, "state", swap_state_to_string(s->state));
        (void) serialize_item(f, "result", swap_result_to_string(s->result));
        (void) serialize_pidref(f, fds, "control-pid", &s->control_pid);
        // An invalid id has no name in the table, so the key is then left out.
        if (s->control_command_id >= 0)
                (void) serialize_item(f, "control-command", swap_exec_command_to_string(s->control_command_id));
        return 0;
}

// Takes up one saved entry. Unknown keys and values that cannot be parsed are logged and skipped,
// so the call always returns 0.
int swap_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        Swap *s = SWAP(u);
        if (streq(key, "state")) {
                SwapState st = swap_state_from_string(value);
                if (st < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        s->deserialized_state = st;
        } else if (streq(key, "result")) {
                SwapResult r = swap_result_from_string(value);
                if (r < 0)
                        log_unit_debug(u, "Failed to parse result value: %s", value);
                else if (r != SWAP_SUCCESS)
                        s->result = r;
        } else if (streq(key, "control-pid")) {
                // A process reference that is already set is not replaced.
                if (!pidref_is_set(&s->control_pid))
                        (void) deserialize_pidref(fds, value, &s->control_pid);
        } else if (streq(key, "control-command")) {
                SwapExecCommand id = swap_exec_command_from_string(value);
                if (id < 0)
                        log_unit_debug(u, "Failed to parse exec-command value: %s", value);
                else {
                        // The id and the pointer belong together: the exit handler logs by the one
                        // and stores the exit status through the other.
                        s->control_command_id = id;
                        s->control_command = &s->exec_command[id];
                }
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

// Applies the saved state after the units are loaded. A saved state goes before the table; only a
// unit without one, such as a swap switched on before the manager started, becomes active because
// it is listed.
int swap_coldplug(Unit *u) {
        Swap *s = SWAP(u);
        assert(s->state == SWAP_DEAD);
        SwapState st = s->deserialized_state;
        if (st == SWAP_DEAD && s->from_table)
                st = SWAP_ACTIVE;
        if (st == SWAP_DEAD)
                return 0;

        if (state_with_process(st)) {
                // A process that has already been reaped will report no exit, so it is not
                // watched.
                if (pidref_is_set(&s->control_pid) && pidref_is_unwaited(&s->control_pid) > 0)
                        if (int r = unit_watch_pidref(u, &s->control_pid, /* exclusive= */ false); r < 0)
                                return r;
                // The deadline holds also when the control process is gone already: no exit of it will come,
                // and only the time-out takes the unit out of the state.
                usec_t when = usec_add(u->state_change_timestamp.monotonic, s->timeout_usec);
                if (int r = swap_arm_timer(s, /* relative= */ false, when); r < 0)
                        return r;
        }
        // A dead or failed swap has no processes that would use the runtime, so it is set up only
        // for the other states.
        if (!IN_SET(st, SWAP_DEAD, SWAP_FAILED))
                (void) unit_setup_exec_runtime(u);
        swap_set_state(s, st);
        return 0;
}

// The value in use goes before the configured one. When the kernel lists -2 and the file says 5,
// the answer is -2; with neither known it is -1.
int swap_get_priority(const Swap *s) {
        if (s->from_table && s->table_spec.priority_set)
                return s->table_spec.priority;
        if (s->from_file && s->file_spec.priority_set)
                return s->file_spec.priority;
        return -1;
}

// The table holds no mount-style options, so a unit without a file has none to report.
const char *swap_get_options(const Swap *s) {
        return s->from_file ? s->file_spec.options : nullptr;
}

void swap_dump(Unit *u, FILE *f, const char *prefix) {
        Swap *s = SWAP(u);
        prefix = strempty(prefix);
        char buf[FORMAT_TIMESPAN_MAX];

        fprintf(f,
                "%sSwap State: %s\n"
                "%sResult: %s\n"
                "%sClean Result: %s\n"
                "%sWhat: %s\n"
                "%sFrom /proc/swaps: %s\n"
                "%sFrom fragment: %s\n"
                "%sExtrinsic: %s\n",
                prefix, strna(swap_state_to_string(s->state)), prefix, strna(swap_result_to_string(s->result)), prefix,
                strna(swap_result_to_string(s->clean_result)), prefix, strna(s->what), prefix, yes_no(s->from_table),
                prefix, yes_no(s->from_file), prefix, yes_no(swap_is_extrinsic(u)));
        if (s->devnode)
                fprintf(f, "%sDevice Node: %s\n", prefix, s->devnode);
        if (const SwapSpec *p = swap_effective_spec(s))
                fprintf(f, "%sPriority: %i\n%sOptions: %s\n", prefix, p->priority, prefix, strempty(p->options));
        fprintf(f, "%sTimeoutSec: %s\n", prefix, format_timespan(buf, sizeof(buf), s->timeout_usec, USEC_PER_SEC));
        if (pidref_is_set(&s->control_pid))
                fprintf(f, "%sControl PID: %i\n", prefix, s->control_pid.pid);

        exec_context_dump(&s->exec_context, f, prefix);
        kill_context_dump(&s->kill_context, f, prefix);
        cgroup_context_dump(u, f, prefix);

        OwnedStr deeper{strjoin(prefix, "\t")};
        for (int i = 0; i < _SWAP_EXEC_COMMAND_MAX; i++) {
                // A command that has not been built since the unit was created has no arguments
                // and is left out.
                if (!s->exec_command[i].argv)
                        continue;
                fprintf(f, "%s%s %s:\n", prefix, special_glyph_full(SPECIAL_GLYPH_ARROW_RIGHT, false),
                        swap_exec_command_to_string(static_cast<SwapExecCommand>(i)));
                // If the deeper prefix could not be allocated, the command is printed with the
                // plain one.
                exec_command_dump(&s->exec_command[i], f, deeper.get() ?: prefix);
        }
}

namespace {

// Built at compile time and indexed by job result. The array starts out zeroed, so a result
// without a text of its own holds null.
constexpr auto finished_start_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Activated swap %s.";
        t[JOB_TIMEOUT] = "Timed out activating swap %s.";
        t[JOB_FAILED] = "Failed to activate swap %s.";
        return t;
}();
constexpr auto finished_stop_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Deactivated swap %s.";
        t[JOB_TIMEOUT] = "Timed out deactivating swap %s.";
        t[JOB_FAILED] = "Failed deactivating swap %s.";
        return t;
}();

} // namespace

// Connects the generic unit code with the functions above. The offsets let that code find the
// contexts inside a Swap record, so they have to name the right members, and object_size has to
// cover the whole record. The section names form a list closed by an empty string.
const UnitVTable swap_vtable = {
        .object_size = sizeof(Swap),
        .exec_context_offset = offsetof(Swap, exec_context),
        .cgroup_context_offset = offsetof(Swap, cgroup_context),
        .kill_context_offset = offsetof(Swap, kill_context),
        .exec_runtime_offset = offsetof(Swap, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Swap",
        .sections = "Unit\0"
                    "Swap\0"
                    "Install\0",
        .init = swap_init,
        .done = swap_done,
        .load = swap_load,
        .coldplug = swap_coldplug,
        .dump = swap_dump,
        .start = swap_start,
        .stop = swap_stop,
        .clean = swap_clean,
        .can_clean = swap_can_clean,
        .serialize = swap_serialize,
        .deserialize_item = swap_deserialize_item,
        .active_state = swap_active_state,
        .sub_state_to_string = swap_sub_state_to_string,
        .will_restart = unit_will_restart_default,
        .may_gc = swap_may_gc,
        .is_extrinsic = swap_is_extrinsic,
        .sigchld_event = swap_sigchld_event,
        .reset_failed = swap_reset_failed,
        .handoff_timestamp = swap_handoff_timestamp,
        .bus_set_property = bus_swap_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .following = swap_following,
        .following_set = swap_following_set,
        .get_timeout = swap_get_timeout,
        .control_pid = swap_control_pid,
        .enumerate = swap_enumerate,
        .shutdown = swap_shutdown,
        .supported = swap_supported,
        .test_startable = swap_test_startable,
        .status_message_formats =
                {
                        .starting_stopping = {"Activating swap %s...", "Deactivating swap %s..."},
                        .finished_start_job = finished_start_job.data(),
                        .finished_stop_job = finished_stop_job.data(),
                },
        .can_fail = true,
        .notify_plymouth = true,
};
