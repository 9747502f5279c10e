// The mount state machine: the command lines of mount, remount and umount, the control process with
// its timer, start, stop, reload and clean, the exits of the control process, serialization, coldplug
// and catchup.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "alloc-util.h"
#include "cgroup.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-spawn.h"
#include "exit-status.h"
#include "fs-util.h"
#include "fstab-util.h"
#include "manager-bus.h"
#include "manager.h"
#include "mkdir.h"
#include "mount.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "serialize.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"
#include "user-util.h"
#include "vexmora/vx-event.h"

namespace {

// The table is indexed by MountState, so its entries must stand in the enum's order, and a new
// state needs its entry at the same position. The remounting states count as reloading even in
// their kill phases, while the unmounting ones count as deactivating. That is how a stop during a
// remount becomes visible to the rest of the manager: mount_stop moves the unit from one group to
// the other.
constexpr UnitActiveState state_translation_table[_MOUNT_STATE_MAX] = {
        UNIT_INACTIVE,  UNIT_ACTIVATING, UNIT_ACTIVATING,   UNIT_ACTIVE,       UNIT_RELOADING, UNIT_DEACTIVATING,
        UNIT_RELOADING, UNIT_RELOADING,  UNIT_DEACTIVATING, UNIT_DEACTIVATING, UNIT_FAILED,    UNIT_MAINTENANCE,
};

// Bounds the repeats of a umount that exits cleanly while the mount is still in the table. The
// counter is compared before it is raised, so the first run plus 32 repeats gives at most 33 runs.
constexpr unsigned RETRY_UMOUNT_MAX = 32;

// Decides what mount_set_state keeps. In these states the timer, the watched process and the
// current command stay; in the others they are dropped. A new state that waits for a process must
// be listed here, or entering it would end the watch of its own process.
bool state_with_process(MountState s) {
        return IN_SET(s, MOUNT_MOUNTING, MOUNT_MOUNTING_DONE, MOUNT_REMOUNTING, MOUNT_REMOUNTING_SIGTERM,
                      MOUNT_REMOUNTING_SIGKILL, MOUNT_UNMOUNTING, MOUNT_UNMOUNTING_SIGTERM, MOUNT_UNMOUNTING_SIGKILL,
                      MOUNT_CLEANING);
}

// Tells a repeated umount from a first one, so that mount_enter_unmounting knows when to restart
// its counter.
bool is_unmounting(MountState s) {
        return IN_SET(s, MOUNT_UNMOUNTING, MOUNT_UNMOUNTING_SIGTERM, MOUNT_UNMOUNTING_SIGKILL);
}

// The first failure wins: a time-out followed by the death of the process from our own signal
// stays a time-out. Recording MOUNT_SUCCESS changes nothing, so callers pass it to say that there
// is no new failure.
void record(MountResult *where, MountResult f) {
        if (*where == MOUNT_SUCCESS)
                *where = f;
}

// Also needed before a new process is started, since mount_spawn overwrites control_pid without
// looking at what it held.
void mount_unwatch_control_pid(Mount *m) {
        unit_unwatch_pidref_done(&m->meta, &m->control_pid);
}

// With relative set, usec is a span from now, otherwise a point in time, which only mount_coldplug
// uses. One event source serves all phases, and the handler tells them apart by the unit's state.
int mount_arm_timer(Mount *m, bool relative, usec_t usec) {
        return unit_arm_timer(&m->meta, &m->timer_event_source, relative, usec, mount_dispatch_timer);
}

} // namespace

extern "C" {

// Call this only after the process or signal that the new state stands for is under way. The state
// may be unchanged, as when umount is repeated; then the signal and the debug line are skipped,
// but unit_notify still runs.
void mount_set_state(Mount *m, MountState state) {
        Unit *u = &m->meta;
        // Has to come before the assignment below, while the unit still shows the old state.
        if (m->state != state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        MountState old = m->state;
        m->state = state;

        // Failure paths depend on this cleanup: when mount_spawn has armed the timer and then
        // fails, the move to dead or mounted is what disarms it. It also keeps
        // mount_dispatch_timer from running in a state it has no case for.
        if (!state_with_process(state)) {
                m->timer_event_source = vx_event_source_disable_unref(m->timer_event_source);
                mount_unwatch_control_pid(m);
                m->control_command = nullptr;
                m->control_command_id = _MOUNT_EXEC_COMMAND_INVALID;
        }
        if (old != state)
                log_unit_debug(u, "Changed %s -> %s", mount_state_to_string(old), mount_state_to_string(state));
        // The flag is taken from reload_result at this moment, so a failed reload must be recorded
        // before the state is changed.
        unit_notify(u, state_translation_table[old], state_translation_table[state],
                    m->reload_result == MOUNT_SUCCESS ? UNIT_NOTIFY_RELOAD_SUCCESS : UnitNotifyFlags(0));
}

// Without flush the first failure of the cycle is kept: a result of time-out with f as success
// still ends in MOUNT_FAILED. With flush f replaces it, so a umount that works after an earlier
// failed one ends in MOUNT_DEAD.
void mount_enter_dead(Mount *m, MountResult f, bool flush) {
        Unit *u = &m->meta;
        if (m->result == MOUNT_SUCCESS || flush)
                m->result = f;
        if (m->result == MOUNT_SUCCESS)
                unit_log_success(u);
        else
                unit_log_failure(u, mount_result_to_string(m->result));
        (void) unit_warn_leftover_processes(u, /* start= */ false);
        // Chosen by the stored result and not by f, which may have lost against an earlier
        // failure.
        mount_set_state(m, m->result != MOUNT_SUCCESS ? MOUNT_FAILED : MOUNT_DEAD);
        // What was set up for running the commands is given back only here. mount_enter_mounted
        // keeps it, because a mounted unit may still have to run remount or umount.
        m->exec_runtime = exec_runtime_destroy(m->exec_runtime);
        unit_destroy_runtime_data(u, &m->exec_context, /* destroy_runtime_dir= */ true);
        unit_unref_uid_gid(u, /* destroy_now= */ true);
        (void) mount_add_non_exec_dependencies(m);
}

void mount_enter_mounted(Mount *m, MountResult f) {
        // A mounted unit can thus carry a failure, for example after a umount that did not work.
        // It stays until mount_cycle_clear or mount_reset_failed clears it.
        record(&m->result, f);
        mount_set_state(m, MOUNT_MOUNTED);
}

// Whatever failed, the unit again says what the kernel says.
void mount_enter_dead_or_mounted(Mount *m, MountResult f, bool flush) {
        // flush matters only on the dead path; a unit that stays mounted keeps its first failure
        // in any case.
        if (m->from_table)
                mount_enter_mounted(m, f);
        else
                mount_enter_dead(m, f, flush);
}

// Starts a fresh cycle, for mount_start and for a mount that mount_catchup finds on a dead or
// failed unit. Without it an old failure would survive, because record never replaces one, and the
// new cycle would end as failed. clean_result is not part of the cycle.
void mount_cycle_clear(Mount *m) {
        m->result = MOUNT_SUCCESS;
        m->reload_result = MOUNT_SUCCESS;
        exec_command_reset_status_array(m->exec_command, _MOUNT_EXEC_COMMAND_MAX);
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(&m->meta))
                crt->reset_accounting = true;
}

} // extern "C"

namespace {

// Gives 0 with the reference to the new process in ret, or a negative error with ret untouched.
// The timer may already be armed on error, so the caller must then move to a state without a
// process.
int mount_spawn(Mount *m, ExecCommand *c, PidRef *ret) {
        Unit *u = &m->meta;
        ExecParameters params =
                EXEC_PARAMETERS_INIT(ExecFlags(EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT | EXEC_TTY_STDIN));
        ExecParamsGuard clear{&params};

        if (int r = unit_prepare_exec(u); r < 0)
                return r;
        // Armed before the process exists, so no command runs without a deadline, and a failure
        // here leaves nothing to kill.
        if (int r = mount_arm_timer(m, /* relative= */ true, m->timeout_usec); r < 0)
                return r;
        if (int r = unit_set_exec_params(u, &params); r < 0)
                return r;

        // The guard holds the reference until the process is watched. After the copy to ret the
        // caller owns it, and release keeps the guard from dropping it a second time.
        PidRef pidref = PIDREF_NULL;
        PidRefGuard guard{&pidref};
        if (int r = exec_spawn(u, c, &m->exec_context, &params, m->exec_runtime, &m->cgroup_context, &pidref); r < 0)
                return r;
        if (int r = unit_watch_pidref(u, &pidref, /* exclusive= */ true); r < 0)
                return r;
        *ret = pidref;
        guard.release();
        return 0;
}

void mount_enter_signal(Mount *m, MountState state, MountResult f);

// Entered from mount_stop, and again from mount_sigchld_event for as long as a clean umount leaves
// a mount behind. Each pass builds the command line anew.
void mount_enter_unmounting(Mount *m) {
        Unit *u = &m->meta;
        // A repeat arrives in MOUNT_UNMOUNTING and keeps its count. Resetting it each time would
        // make the limit on repeats useless.
        if (!is_unmounting(m->state))
                m->n_retry_umount = 0;

        mount_unwatch_control_pid(m);
        // The id and the pointer must name the same command: only the id is serialized, and the
        // pointer is found from it again when read back.
        m->control_command_id = MOUNT_EXEC_UNMOUNT;
        m->control_command = &m->exec_command[MOUNT_EXEC_UNMOUNT];

        // Each append runs only if the steps before it worked, so the first error reaches the
        // check below. With both lazy and force set, the line is "umount WHERE -c -l -f"; -c tells
        // umount not to canonicalize the path.
        int r = exec_command_set(m->control_command, "/usr/bin/umount", m->where, "-c", nullptr);
        if (r >= 0 && m->lazy_unmount)
                r = exec_command_append(m->control_command, "-l", nullptr);
        if (r >= 0 && m->force_unmount)
                r = exec_command_append(m->control_command, "-f", nullptr);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to prepare umount command line: %m");
                mount_enter_dead_or_mounted(m, MOUNT_FAILURE_RESOURCES, /* flush= */ false);
                return;
        }
        // On success the state is set last; on failure the unit goes back to mounted if the table
        // still has the mount, with the failure in its result.
        if (r = mount_spawn(m, m->control_command, &m->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'umount' task: %m");
                mount_enter_dead_or_mounted(m, MOUNT_FAILURE_RESOURCES, /* flush= */ false);
                return;
        }
        mount_set_state(m, MOUNT_UNMOUNTING);
}

// The mount point, the overlay directories and the bind source are made where missing; none of it is
// fatal, since the mount command itself tells best what is wrong.
void mount_prepare_paths(Mount *m, const MountSpec *p) {
        Unit *u = &m->meta;
        // Decides whether the mount point is made as a directory or as an empty file, since a file
        // cannot be bind mounted onto a directory. A bind source that is missing leaves this true,
        // so both ends are then made as directories.
        bool source_is_dir = true;
        bool bind = fstab_is_bind(p->options, p->fstype);
        if (bind && p->what) {
                int r = is_dir(p->what, /* follow= */ true);
                if (r < 0 && r != -ENOENT)
                        log_unit_info_errno(u, r, "Failed to determine type of bind mount source '%s', ignoring: %m",
                                            p->what);
                else if (r == 0)
                        source_is_dir = false;
        }

        int r = source_is_dir ? mkdir_p_label(m->where, m->directory_mode)
                              : touch_file(m->where, /* parents= */ true, USEC_INFINITY, UID_INVALID, GID_INVALID,
                                           MODE_INVALID);
        if (r < 0 && r != -EEXIST)
                log_unit_warning_errno(u, r, "Failed to create mount point '%s', ignoring: %m", m->where);

        // The overlay file system wants both directories to exist. Options such as
        // "lowerdir=/l,upperdir=/u,workdir=/w" give the two values /u and /w, and lowerdir is left
        // to the mount command.
        if (streq_ptr(p->fstype, "overlay")) {
                OwnedStrv dirs;
                r = fstab_filter_options(p->options, "upperdir\0workdir\0", nullptr, nullptr, dirs.put(), nullptr);
                if (r < 0)
                        log_unit_warning_errno(u, r, "Failed to determine upper directory for OverlayFS, ignoring: %m");
                for (char *d : strv_range(dirs.get())) {
                        r = mkdir_p_label(d, m->directory_mode);
                        if (r < 0 && r != -EEXIST)
                                log_unit_warning_errno(u, r, "Failed to create overlay directory '%s', ignoring: %m",
                                                       d);
                }
        }

        // Has to be asked before the mount, which hides whatever the directory holds.
        if (source_is_dir)
                unit_warn_if_dir_nonempty(u, m->where);

        // For a source that is an existing file, -EEXIST is expected and passed over. A read-only
        // or forbidden place is logged only at debug level, since the source may well be there
        // already.
        if (bind && p->what) {
                r = mkdir_p_label(p->what, m->directory_mode);
                if (r < 0 && r != -EEXIST)
                        log_unit_full_errno(u, IN_SET(r, -EROFS, -EACCES, -EPERM) ? LOG_DEBUG : LOG_WARNING, r,
                                            "Failed to make bind mount source '%s', ignoring: %m", p->what);
        }
}

void mount_enter_mounting(Mount *m) {
        Unit *u = &m->meta;
        // Also used after control_command has been set: the state change at its end drops the
        // command and the timer again.
        auto fail = [m] { mount_enter_dead_or_mounted(m, MOUNT_FAILURE_RESOURCES, /* flush= */ false); };

        // Checked before mount_prepare_paths, so a refused path leaves no new directories or files
        // behind.
        if (unit_fail_if_noncanonical(u, m->where) < 0)
                return fail();
        // A unit known only from the mount table has nothing to build a mount command from.
        if (!m->from_file) {
                log_unit_warning_errno(u, SYNTHETIC_ERRNO(ENOENT), "No mount parameters to operate on.");
                return fail();
        }
        mount_prepare_paths(m, &m->file_spec);

        mount_unwatch_control_pid(m);
        (void) unit_warn_leftover_processes(u, /* start= */ true);
        m->control_command_id = MOUNT_EXEC_MOUNT;
        m->control_command = &m->exec_command[MOUNT_EXEC_MOUNT];
        if (int r = mount_set_mount_command(m, m->control_command, &m->file_spec, /* remount= */ false); r < 0) {
                log_unit_error_errno(u, r, "Failed to prepare mount command line: %m");
                return fail();
        }
        if (int r = mount_spawn(m, m->control_command, &m->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'mount' task: %m");
                return fail();
        }
        // MOUNT_MOUNTING means that the command runs and the mount has not been seen in the table
        // yet; once it has, the state is MOUNT_MOUNTING_DONE. The exit of the command is judged by
        // which of the two holds.
        mount_set_state(m, MOUNT_MOUNTING);
}

// Failures here go to reload_result and leave result alone, so a remount that fails does not turn
// a working mount into a failed unit.
void mount_enter_remounting(Mount *m) {
        Unit *u = &m->meta;
        // Only the reload failed: the unit still says what the kernel says.
        auto fail = [m] {
                // Recorded before the state change, which reads reload_result to tell whether the
                // reload worked.
                record(&m->reload_result, MOUNT_FAILURE_RESOURCES);
                mount_enter_dead_or_mounted(m, MOUNT_SUCCESS, /* flush= */ false);
        };
        if (!m->from_file) {
                log_unit_warning_errno(u, SYNTHETIC_ERRNO(ENOENT), "No mount parameters to operate on.");
                return fail();
        }
        mount_unwatch_control_pid(m);
        m->reload_result = MOUNT_SUCCESS;
        m->control_command_id = MOUNT_EXEC_REMOUNT;
        m->control_command = &m->exec_command[MOUNT_EXEC_REMOUNT];
        if (int r = mount_set_mount_command(m, m->control_command, &m->file_spec, /* remount= */ true); r < 0) {
                log_unit_error_errno(u, r, "Failed to prepare remount command line: %m");
                return fail();
        }
        if (int r = mount_spawn(m, m->control_command, &m->control_pid); r < 0) {
                log_unit_warning_errno(u, r, "Failed to spawn 'remount' task: %m");
                return fail();
        }
        mount_set_state(m, MOUNT_REMOUNTING);
}

// Enters one kill phase. The state names both the signal to send and the operation that is being
// ended. The function calls itself at most once, from a SIGTERM phase to its SIGKILL phase.
void mount_enter_signal(Mount *m, MountState state, MountResult f) {
        Unit *u = &m->meta;
        record(&m->result, f);

        KillOperation op = state == MOUNT_REMOUNTING_SIGTERM   ? KILL_RESTART
                           : state == MOUNT_UNMOUNTING_SIGTERM ? KILL_TERMINATE
                                                               : KILL_KILL;
        int r = unit_kill_context(u, op);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to kill processes: %m");
                return mount_enter_dead_or_mounted(m, MOUNT_FAILURE_RESOURCES, /* flush= */ false);
        }
        // Something was signalled, so its exit or the timer takes the unit further. Each phase
        // gets the whole time-out again: with 90 s and SIGKILL allowed, a hung mount has 90 s to
        // finish, 90 s after SIGTERM and 90 s after SIGKILL, and is given up after 270 s.
        if (r > 0) {
                if (r = mount_arm_timer(m, /* relative= */ true, m->timeout_usec); r < 0) {
                        log_unit_warning_errno(u, r, "Failed to install timer: %m");
                        return mount_enter_dead_or_mounted(m, MOUNT_FAILURE_RESOURCES, /* flush= */ false);
                }
                return mount_set_state(m, state);
        }

        // Nothing was left to signal, so no exit will come and the next step is taken at once.
        // MOUNT_SUCCESS is passed on because f has been recorded above.
        bool sigkill = m->kill_context.send_sigkill;
        if (state == MOUNT_REMOUNTING_SIGTERM && sigkill)
                return mount_enter_signal(m, MOUNT_REMOUNTING_SIGKILL, MOUNT_SUCCESS);
        // Ending a remount leaves the mount in place, so these phases lead straight to mounted.
        // The unmounting phases ask the table below, as the mount may or may not be gone.
        if (IN_SET(state, MOUNT_REMOUNTING_SIGTERM, MOUNT_REMOUNTING_SIGKILL))
                return mount_enter_mounted(m, MOUNT_SUCCESS);
        if (state == MOUNT_UNMOUNTING_SIGTERM && sigkill)
                return mount_enter_signal(m, MOUNT_UNMOUNTING_SIGKILL, MOUNT_SUCCESS);
        mount_enter_dead_or_mounted(m, MOUNT_SUCCESS, /* flush= */ false);
}

// Adds "-o" and the options, unless there are none.
int append_options(ExecCommand *c, const char *options) {
        if (isempty(options))
                return 0;
        return exec_command_append(c, "-o", options, nullptr);
}

} // namespace

extern "C" {

UnitActiveState mount_active_state(Unit *u) {
        MountState s = MOUNT(u)->state;
        assert(s >= 0 && s < _MOUNT_STATE_MAX);
        return state_translation_table[s];
}

// Replaces the caller's string in place, and only on success. If the file system supports foo,
// "rw,x-vexmora.graceful-option=foo=1" becomes "rw,foo=1"; if not, it becomes "rw".
int mount_apply_graceful_options(Mount *m, const MountSpec *p, char **opts) {
        Unit *u = &m->meta;
        assert(opts);
        OwnedStrv graceful;
        OwnedStr filtered;
        int r = fstab_filter_options(*opts, "x-vexmora.graceful-option\0", nullptr, nullptr, graceful.put(),
                                     filtered.put());
        if (r < 0)
                return r;
        if (strv_isempty(graceful.get()))
                return 0;
        if (!p->fstype) {
                log_unit_warning(u, "x-vexmora.graceful-option= used but file system type not known, suppressing all "
                                    "graceful options.");
                return 0;
        }

        for (char *o : strv_range(graceful.get())) {
                // Split at the first "=", so a value may itself contain one. An option without "="
                // is asked for with a null value.
                OwnedStr key;
                const char *eq = strchr(o, '=');
                key.reset(eq ? strndup(o, eq - o) : strdup(o));
                if (!key)
                        return -ENOMEM;
                r = mount_option_supported(p->fstype, key.get(), eq ? eq + 1 : nullptr);
                // This answer concerns the file system and not the single option, so the remaining
                // words are not tried. The other errors below skip just one word.
                if (r == -EAGAIN) {
                        log_unit_warning_errno(u, r,
                                               "x-vexmora.graceful-option= used but not supported by file system %s, "
                                               "suppressing all.",
                                               p->fstype);
                        break;
                }
                if (r < 0) {
                        log_unit_warning_errno(u, r,
                                               "x-vexmora.graceful-option=%s specified, but cannot determine "
                                               "availability, suppressing: %m",
                                               o);
                        continue;
                }
                if (r == 0) {
                        log_unit_info(
                                u, "x-vexmora.graceful-option=%s specified, but option is not available, suppressing.",
                                o);
                        continue;
                }
                log_unit_debug(
                        u, "x-vexmora.graceful-option=%s specified and supported, appending to mount option string.",
                        o);
                if (!strextend_with_separator(inout(filtered), ",", o))
                        return -ENOMEM;
        }
        // The old string is freed only here, after the last step that can fail, so on an error the
        // caller still owns a valid one.
        free(*opts);
        *opts = filtered.release();
        return 0;
}

// On an error the command may be half built and must not be run. For /dev/sda1 on /data with type
// ext4 and options "noauto,rw" the line is "mount /dev/sda1 /data -t ext4 -o rw"; a remount ends
// in "-o remount,rw".
int mount_set_mount_command(Mount *m, ExecCommand *c, const MountSpec *p, bool remount) {
        assert(m && c && p);
        // A command line without its source would take the mount point for the source. Only a remount
        // does without one.
        if (!p->what && !remount)
                return -ENOMEDIUM;

        int r = p->what ? exec_command_set(c, "/usr/bin/mount", p->what, m->where, nullptr)
                        : exec_command_set(c, "/usr/bin/mount", m->where, nullptr);
        if (r >= 0 && m->sloppy_options)
                r = exec_command_append(c, "-s", nullptr);
        if (r >= 0 && m->read_write_only)
                r = exec_command_append(c, "-w", nullptr);
        if (r >= 0 && p->fstype)
                r = exec_command_append(c, "-t", p->fstype, nullptr);
        if (r < 0)
                return r;

        OwnedStr opts;
        // These words say how the entry is treated at boot and mean nothing to the file system, so
        // they are taken out before the command sees them.
        if (r = fstab_filter_options(p->options, "nofail\0fail\0noauto\0auto\0", nullptr, nullptr, nullptr, opts.put());
            r < 0)
                return r;
        if (r = mount_apply_graceful_options(m, p, inout(opts)); r < 0)
                return r;
        // Done after the filtering, so that the test for emptiness sees what is really left:
        // options of just "noauto" give "remount" without a trailing comma.
        if (remount) {
                char *o = isempty(opts.get()) ? strdup("remount") : strjoin("remount,", opts.get());
                if (!o)
                        return -ENOMEM;
                opts.reset(o);
        }
        return append_options(c, opts.get());
}

// Each case either enters the next kill phase, which arms the timer again, or stops waiting for
// the process. The latter ends in a state that drops control_pid, so a late exit no longer matches
// in mount_sigchld_event.
int mount_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata) {
        (void) usec;
        Mount *m = static_cast<Mount *>(userdata);
        Unit *u = &m->meta;
        assert(source == m->timer_event_source);
        (void) source;
        bool sigkill = m->kill_context.send_sigkill;

        switch (m->state) {
        // A mount that hangs goes on in the unmounting kill phases. If the mount did appear, the
        // unit ends as mounted with the time-out in its result, otherwise as failed.
        case MOUNT_MOUNTING:
        case MOUNT_MOUNTING_DONE:
                log_unit_warning(u, "Mounting timed out. Terminating.");
                mount_enter_signal(m, MOUNT_UNMOUNTING_SIGTERM, MOUNT_FAILURE_TIMEOUT);
                break;
        case MOUNT_REMOUNTING:
                log_unit_warning(u, "Remounting timed out. Terminating remount process.");
                // The time-out belongs to the reload only, hence MOUNT_SUCCESS for the unit's own
                // result in the next call.
                record(&m->reload_result, MOUNT_FAILURE_TIMEOUT);
                mount_enter_signal(m, MOUNT_REMOUNTING_SIGTERM, MOUNT_SUCCESS);
                break;
        case MOUNT_REMOUNTING_SIGTERM:
                record(&m->reload_result, MOUNT_FAILURE_TIMEOUT);
                if (sigkill) {
                        log_unit_warning(u, "Remounting timed out. Killing.");
                        mount_enter_signal(m, MOUNT_REMOUNTING_SIGKILL, MOUNT_SUCCESS);
                } else {
                        log_unit_warning(u, "Remounting timed out. Skipping SIGKILL. Ignoring.");
                        mount_enter_dead_or_mounted(m, MOUNT_SUCCESS, /* flush= */ false);
                }
                break;
        case MOUNT_REMOUNTING_SIGKILL:
                record(&m->reload_result, MOUNT_FAILURE_TIMEOUT);
                log_unit_warning(u, "Mount process still around after SIGKILL. Ignoring.");
                mount_enter_dead_or_mounted(m, MOUNT_SUCCESS, /* flush= */ false);
                break;
        case MOUNT_UNMOUNTING:
                log_unit_warning(u, "Unmounting timed out. Terminating.");
                mount_enter_signal(m, MOUNT_UNMOUNTING_SIGTERM, MOUNT_FAILURE_TIMEOUT);
                break;
        case MOUNT_UNMOUNTING_SIGTERM:
                if (sigkill) {
                        log_unit_warning(u, "Mount process timed out. Killing.");
                        mount_enter_signal(m, MOUNT_UNMOUNTING_SIGKILL, MOUNT_FAILURE_TIMEOUT);
                } else {
                        log_unit_warning(u, "Mount process timed out. Skipping SIGKILL. Ignoring.");
                        mount_enter_dead_or_mounted(m, MOUNT_FAILURE_TIMEOUT, /* flush= */ false);
                }
                break;
        case MOUNT_UNMOUNTING_SIGKILL:
                log_unit_warning(u, "Mount process still around after SIGKILL. Ignoring.");
                mount_enter_dead_or_mounted(m, MOUNT_FAILURE_TIMEOUT, /* flush= */ false);
                break;
        case MOUNT_CLEANING:
                log_unit_warning(u, "Cleaning timed out. killing.");
                // Recorded first, because the state is about to become an unmounting one, in which
                // the exit handler no longer touches clean_result. Cleaning has no SIGTERM phase.
                record(&m->clean_result, MOUNT_FAILURE_TIMEOUT);
                mount_enter_signal(m, MOUNT_UNMOUNTING_SIGKILL, MOUNT_SUCCESS);
                break;
        default:
                assert_not_reached();
        }
        return 0;
}

int mount_start(Unit *u) {
        Mount *m = MOUNT(u);
        assert(IN_SET(m->state, MOUNT_DEAD, MOUNT_FAILED));
        // Comes before the results are cleared, so a failure here leaves those of the last cycle
        // readable.
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;
        mount_cycle_clear(m);
        mount_enter_mounting(m);
        // Returned also when the mount could not be begun; that failure shows in the unit's state
        // and result, not here.
        return 1;
}

// Gives 1 when a umount is begun now, and 0 when the unit is already on its way down or a running
// process must be ended first.
int mount_stop(Unit *u) {
        Mount *m = MOUNT(u);
        switch (m->state) {
        case MOUNT_MOUNTING:
        case MOUNT_MOUNTING_DONE:
        case MOUNT_REMOUNTING:
                mount_enter_signal(m, MOUNT_UNMOUNTING_SIGTERM, MOUNT_SUCCESS);
                return 0;
        case MOUNT_UNMOUNTING:
        case MOUNT_UNMOUNTING_SIGTERM:
        case MOUNT_UNMOUNTING_SIGKILL:
                return 0;
        case MOUNT_MOUNTED:
                mount_enter_unmounting(m);
                return 1;
        case MOUNT_REMOUNTING_SIGTERM:
                // The kill phase that runs goes on, now towards the unmount.
                mount_set_state(m, MOUNT_UNMOUNTING_SIGTERM);
                return 0;
        case MOUNT_REMOUNTING_SIGKILL:
                // Both states have a process, so mount_set_state leaves the timer and the watch as
                // they are and the running deadline still holds.
                mount_set_state(m, MOUNT_UNMOUNTING_SIGKILL);
                return 0;
        case MOUNT_CLEANING:
                mount_enter_signal(m, MOUNT_UNMOUNTING_SIGKILL, MOUNT_SUCCESS);
                return 0;
        default:
                assert_not_reached();
        }
}

int mount_reload(Unit *u) {
        Mount *m = MOUNT(u);
        assert(m->state == MOUNT_MOUNTED);
        mount_enter_remounting(m);
        return 1;
}

int mount_can_clean(Unit *u, ExecCleanMask *ret) {
        return exec_context_get_clean_mask(&MOUNT(u)->exec_context, ret);
}

// Works only on a dead unit; a failed one has to be reset first. Gives -EBUSY in any other state
// and -EUNATCH when the mask selects no directory of this unit.
int mount_clean(Unit *u, ExecCleanMask mask) {
        Mount *m = MOUNT(u);
        if (m->state != MOUNT_DEAD)
                return -EBUSY;

        OwnedStrv paths;
        if (int r = exec_context_get_clean_directories(&m->exec_context, u->manager->directory_prefixes, mask,
                                                       paths.put());
            r < 0)
                return r;
        if (strv_isempty(paths.get()))
                return -EUNATCH;

        // Cleaning borrows the control process and the timer of the mount commands. The empty
        // control_command marks that none of them is running, so the exit handler leaves their
        // statuses alone.
        mount_unwatch_control_pid(m);
        m->clean_result = MOUNT_SUCCESS;
        m->control_command = nullptr;
        m->control_command_id = _MOUNT_EXEC_COMMAND_INVALID;

        if (int r = unit_start_clean(u, paths.get(), m->exec_context.timeout_clean_usec, &m->timer_event_source,
                                     mount_dispatch_timer, &m->control_pid);
            r < 0) {
                // The unit stays dead here, so clean_result is the only trace of the failure on
                // it.
                m->clean_result = MOUNT_FAILURE_RESOURCES;
                return r;
        }
        mount_set_state(m, MOUNT_CLEANING);
        return 0;
}

// Gives 1 when a start may go on, 0 when one is already running, and a negative error when it is
// refused. Hitting the start limit also puts the unit into the failed state, so that the refusal
// can be seen on it.
int mount_test_startable(Unit *u) {
        Mount *m = MOUNT(u);
        if (IN_SET(m->state, MOUNT_MOUNTING, MOUNT_MOUNTING_DONE))
                return 0;
        if (int r = unit_test_start_limit(u); r < 0) {
                mount_enter_dead(m, MOUNT_FAILURE_START_LIMIT_HIT, /* flush= */ false);
                return r;
        }
        if (!m->from_file)
                return -ENOENT;
        return 1;
}

// Only a failed unit changes its state. For a mounted one this just forgets the failures of
// earlier operations.
void mount_reset_failed(Unit *u) {
        Mount *m = MOUNT(u);
        if (m->state == MOUNT_FAILED)
                mount_set_state(m, MOUNT_DEAD);
        m->result = MOUNT_SUCCESS;
        m->reload_result = MOUNT_SUCCESS;
        m->clean_result = MOUNT_SUCCESS;
}

int mount_get_timeout(Unit *u, usec_t *ret) {
        return unit_timer_get_timeout(MOUNT(u)->timer_event_source, ret);
}

void mount_sigchld_event(Unit *u, pid_t pid, int code, int status) {
        Mount *m = MOUNT(u);
        if (pid != m->control_pid.pid)
                return;

        // A mount or unmount done by the command is seen before its exit is handled, even when the
        // exit was reaped first.
        (void) mount_process_proc_self_mountinfo(u->manager);
        // Dropped before the switch below, which may start another umount and store its process
        // here.
        pidref_done(&m->control_pid);

        MountResult f = is_clean_exit(code, status, EXIT_CLEAN_COMMAND, nullptr) ? MOUNT_SUCCESS
                        : code == CLD_EXITED                                     ? MOUNT_FAILURE_EXIT_CODE
                        : code == CLD_KILLED                                     ? MOUNT_FAILURE_SIGNAL
                        : code == CLD_DUMPED                                     ? MOUNT_FAILURE_CORE_DUMP
                                                                                 : MOUNT_FAILURE_SIGNAL;

        // MOUNT_MOUNTING and MOUNT_UNMOUNTING are left out because the switch below may still
        // judge their exit differently. A failure recorded here would stick, since record keeps
        // the first one.
        if (IN_SET(m->state, MOUNT_REMOUNTING, MOUNT_REMOUNTING_SIGTERM, MOUNT_REMOUNTING_SIGKILL))
                record(&m->reload_result, f);
        else if (!IN_SET(m->state, MOUNT_MOUNTING, MOUNT_UNMOUNTING))
                record(&m->result, f);

        // Read before the id is reset, for the log line below. The reset in turn must come before
        // the switch, where a repeated umount sets a new command.
        const char *command = mount_exec_command_to_string(m->control_command_id);
        if (m->control_command) {
                exec_status_exit(&m->control_command->exec_status, &m->exec_context, pid, code, status);
                m->control_command = nullptr;
                m->control_command_id = _MOUNT_EXEC_COMMAND_INVALID;
        }
        unit_log_process_exit(u, "Mount process", command, f == MOUNT_SUCCESS, code, status);

        switch (m->state) {
        case MOUNT_MOUNTING:
                // A mount seen in the table would have moved the unit to MOUNT_MOUNTING_DONE. A
                // clean exit in this state therefore counts as a failure; otherwise the unit would
                // end as dead without any error.
                if (f == MOUNT_SUCCESS) {
                        log_unit_warning(u, "Mount process finished, but there is no mount.");
                        f = MOUNT_FAILURE_PROTOCOL;
                }
                mount_enter_dead(m, f, /* flush= */ false);
                break;
        case MOUNT_MOUNTING_DONE:
                // The mount exists, so the unit is mounted even if the command failed afterwards;
                // the failure stays in the result.
                mount_enter_mounted(m, f);
                break;
        case MOUNT_REMOUNTING:
        case MOUNT_REMOUNTING_SIGTERM:
        case MOUNT_REMOUNTING_SIGKILL:
                // The exit is already in reload_result. The table decides the state, as the mount
                // may have vanished during the remount.
                mount_enter_dead_or_mounted(m, MOUNT_SUCCESS, /* flush= */ false);
                break;
        case MOUNT_UNMOUNTING:
                // With three mounts stacked on the path, the first two runs leave one behind and
                // raise the counter to 2; the third empties the table and the unit becomes dead.
                if (f == MOUNT_SUCCESS && m->from_table) {
                        // Stacked mounts come off one at a time.
                        if (m->n_retry_umount < RETRY_UMOUNT_MAX) {
                                log_unit_debug(u, "Mount still present, trying again.");
                                m->n_retry_umount++;
                                mount_enter_unmounting(m);
                        } else {
                                log_unit_warning(u, "Mount still present after %u attempts to unmount, giving up.",
                                                 m->n_retry_umount);
                                mount_enter_mounted(m, MOUNT_FAILURE_PROTOCOL);
                        }
                } else if (f == MOUNT_SUCCESS) {
                        // flush lets the last attempt decide: a failure kept from an earlier
                        // umount must not turn this success into a failed unit.
                        mount_enter_dead(m, MOUNT_SUCCESS, /* flush= */ true);
                } else if (f == MOUNT_FAILURE_EXIT_CODE && !m->from_table) {
                        // Somebody else may have unmounted at the same time. The goal is reached,
                        // so the exit code is not held against the unit.
                        log_unit_notice(u, "Mount disappeared even though umount process failed, continuing.");
                        mount_enter_dead(m, MOUNT_SUCCESS, /* flush= */ true);
                } else {
                        // Covers a failed umount whose mount is still there, which ends as
                        // mounted, and one that died from a signal with the mount gone, which ends
                        // as failed.
                        mount_enter_dead_or_mounted(m, f, /* flush= */ true);
                }
                break;
        case MOUNT_UNMOUNTING_SIGTERM:
        case MOUNT_UNMOUNTING_SIGKILL:
                // Nothing is flushed: after a time-out the result stays a time-out even if the
                // process then exits cleanly.
                mount_enter_dead_or_mounted(m, f, /* flush= */ false);
                break;
        case MOUNT_CLEANING:
                record(&m->clean_result, f);
                mount_enter_dead(m, MOUNT_SUCCESS, /* flush= */ false);
                break;
        default:
                assert_not_reached();
        }
        unit_add_to_dbus_queue(u);
}

void mount_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts) {
        Mount *m = MOUNT(u);
        // Drops messages from processes other than the current one, and those of a cleaning
        // process, which has no command to keep times for.
        if (ucred->pid != m->control_pid.pid || !m->control_command)
                return;
        exec_status_handoff(&m->control_command->exec_status, ucred, ts);
        unit_add_to_dbus_queue(u);
}

int mount_serialize(Unit *u, FILE *f, FDSet *fds) {
        Mount *m = MOUNT(u);
        (void) serialize_item(f, "state", mount_state_to_string(m->state));
        (void) serialize_item(f, "result", mount_result_to_string(m->result));
        (void) serialize_item(f, "reload-result", mount_result_to_string(m->reload_result));
        (void) serialize_item_format(f, "n-retry-umount", "%u", m->n_retry_umount);
        (void) serialize_pidref(f, fds, "control-pid", &m->control_pid);
        // The id is negative while no command runs; the key is then left out, and reading back
        // finds no command either.
        if (m->control_command_id >= 0)
                (void) serialize_item(f, "control-command", mount_exec_command_to_string(m->control_command_id));
        return 0;
}

// A value that cannot be parsed is logged and skipped, and the return is still 0, so one bad entry
// does not cost the others.
int mount_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        Mount *m = MOUNT(u);
        if (streq(key, "state")) {
                // Only put aside here. mount_coldplug applies it, since entering a state needs the
                // control process and command that other keys bring.
                MountState s = mount_state_from_string(value);
                if (s < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        m->deserialized_state = s;
        } else if (streq(key, "result") || streq(key, "reload-result")) {
                bool reload = streq(key, "reload-result");
                MountResult r = mount_result_from_string(value);
                if (r < 0)
                        log_unit_debug(u,
                                       reload ? "Failed to parse reload result value: %s"
                                              : "Failed to parse result value: %s",
                                       value);
                else if (r != MOUNT_SUCCESS)
                        *(reload ? &m->reload_result : &m->result) = r;
        } else if (streq(key, "n-retry-umount")) {
                if (safe_atou(value, &m->n_retry_umount) < 0)
                        log_unit_debug(u, "Failed to parse n-retry-umount value: %s", value);
        } else if (streq(key, "control-pid")) {
                // A reference that is already held is kept and not overwritten, so a repeated key
                // has no effect.
                if (!pidref_is_set(&m->control_pid))
                        (void) deserialize_pidref(fds, value, &m->control_pid);
        } else if (streq(key, "control-command")) {
                MountExecCommand id = mount_exec_command_from_string(value);
                if (id < 0)
                        log_unit_debug(u, "Failed to parse exec-command value: %s", value);
                else {
                        m->control_command_id = id;
                        m->control_command = &m->exec_command[id];
                }
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

int mount_coldplug(Unit *u) {
        Mount *m = MOUNT(u);
        assert(m->state == MOUNT_DEAD);
        MountState st = m->deserialized_state;
        if (st == MOUNT_DEAD)
                return 0;

        if (state_with_process(st)) {
                // A process that has already been reaped is not watched, since no exit of it would
                // be reported.
                if (pidref_is_set(&m->control_pid) && pidref_is_unwaited(&m->control_pid) > 0)
                        if (int r = unit_watch_pidref(u, &m->control_pid, /* exclusive= */ false); r < 0)
                                return r;
                // The deadline holds also when the control process is gone already: no exit of it will come,
                // and only the time-out takes the unit out of the state.
                usec_t when = usec_add(u->state_change_timestamp.monotonic, m->timeout_usec);
                // Counted from the old state change, so a reload of the manager does not extend
                // the deadline. A state entered at 100 s with a time-out of 90 s ends at 190 s;
                // restored at 130 s, it has 60 s left.
                if (int r = mount_arm_timer(m, /* relative= */ false, when); r < 0)
                        return r;
        }
        if (st != MOUNT_FAILED)
                (void) unit_setup_exec_runtime(u);
        mount_set_state(m, st);
        return 0;
}

void mount_catchup(Unit *u) {
        Mount *m = MOUNT(u);
        // Brings the restored state in line with the table, which may have changed while nobody
        // was watching. The remounting, unmounting and cleaning states are left alone, because
        // their process or their timer will settle them.
        if (m->from_table) {
                if (IN_SET(m->state, MOUNT_DEAD, MOUNT_FAILED)) {
                        (void) unit_acquire_invocation_id(u);
                        // A mount that appeared without a start of this unit counts as a new
                        // cycle, with its own invocation and without the old failures.
                        mount_cycle_clear(m);
                        mount_enter_mounted(m, MOUNT_SUCCESS);
                } else if (m->state == MOUNT_MOUNTING)
                        mount_set_state(m, MOUNT_MOUNTING_DONE);
        } else if (m->state == MOUNT_MOUNTING_DONE)
                mount_set_state(m, MOUNT_MOUNTING);
        else if (m->state == MOUNT_MOUNTED)
                mount_enter_dead(m, MOUNT_SUCCESS, /* flush= */ false);
}

} // extern "C"
