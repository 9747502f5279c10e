// The service's main process: taking and checking it, reading and watching the PID file, guessing it
// from the cgroup, and the executor's reports of hand-off times and replacing children.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <utility>

#include "alloc-util.h"
#include "cgroup.h"
#include "chase.h"
#include "exec-command.h"
#include "fd-util.h"
#include "fileio.h"
#include "path-util.h"
#include "path.h"
#include "pidref.h"
#include "service.h"
#include "unit.h"

namespace {

// The open file stays for the owner check, made once the PID is known.
struct PidFile {
        OwnedFile f;
        // True when the file was opened only after the symlink checks were relaxed.
        // service_load_pid_file then accepts a PID from it only if the process already belongs to
        // this unit.
        bool questionable = false;
};

// Opens the PID file under strict ownership checks first and repeats with none only on -ENOLINK.
// Any other error, such as a file that isn't there yet, goes straight to the log at the caller's
// level. The caller's struct is filled only on success, so a failed call leaves it as it was.
int open_pid_file(Service *s, int level, PidFile *ret) {
        Unit *u = &s->meta;
        PidFile pf;

        int r = chase_and_fopen_unlocked(s->pid_file, nullptr, CHASE_SAFE_OWNERSHIP, "re", nullptr, pf.f.put());
        if (r == -ENOLINK) {
                log_unit_debug(u, "Potentially unsafe symlink chain, will now retry with relaxed checks: %s",
                               s->pid_file);
                // Must be remembered before the second attempt, because the open stream itself no
                // longer shows which route led to it.
                pf.questionable = true;
                r = chase_and_fopen_unlocked(s->pid_file, nullptr, ChaseFlags(0), "re", nullptr, pf.f.put());
        }
        if (r < 0)
                return log_unit_full_errno(u, level, r, "Can't open PID file '%s' (yet?) after %s: %m", s->pid_file,
                                           service_state_to_string(s->state));
        *ret = std::move(pf);
        return 0;
}

} // namespace

// Takes over the reference passed in, whatever the outcome: the guard drops it on each early
// return, and on success it moves into the service. Callers must therefore give up their own copy
// before calling. Adding the watch on the new PID is left to the caller.
int service_set_main_pidref(Service *s, PidRef pidref, const DualTimestamp *start_timestamp) {
        Unit *u = &s->meta;
        PidRefGuard guard{&pidref};

        if (pidref.pid <= 0)
                return -ESRCH;
        // Supervising the manager itself would make later kill and exit handling act on the
        // manager, so both PID 1 and our own process are turned away.
        if (pidref.pid == 1 || pidref_is_self(&pidref))
                return -EINVAL;
        if (s->main_pid_known && pidref_equal(&s->main_pid, &pidref))
                return 0;

        // An equal process gets here only while main_pid_known is false. Its start status and
        // watch are then kept, since it is the same run; a different process loses the old watch
        // and gets a fresh status.
        if (!pidref_equal(&s->main_pid, &pidref)) {
                unit_unwatch_pidref_done(u, &s->main_pid);
                // Declared at block level because start_timestamp may point to it until
                // exec_status_start has run. If the start time can't be read, the pointer stays
                // null and is passed on that way.
                DualTimestamp ts;
                usec_t boottime;
                if (!start_timestamp && pidref_get_start_time(&pidref, &boottime) >= 0)
                        start_timestamp = dual_timestamp_from_boottime(&ts, boottime);
                exec_status_start(&s->main_exec_status, pidref.pid, start_timestamp);
        }

        // A known-but-equal reference was returned above; an unknown equal one is replaced by the new copy.
        pidref_done(&s->main_pid);
        s->main_pid = pidref;
        // The service owns the reference now; without the release the guard would drop it again on
        // return.
        guard.release();
        s->main_pid_known = true;

        int r = pidref_is_my_child(&s->main_pid);
        if (r < 0)
                log_unit_warning_errno(u, r, "Can't determine if process %i is our child, assuming it is not: %m",
                                       s->main_pid.pid);
        else if (r == 0)
                log_unit_warning(u,
                                 "Supervising process %i which is not our child. We'll most likely not notice "
                                 "when it exits.",
                                 s->main_pid.pid);
        // Both "not our child" and "could not tell" count as alien. With r = -ESRCH, 0 or 1 the
        // flag becomes true, true and false.
        s->main_pid_alien = r <= 0;
        return 0;
}

// Returns 1 for a live process of this unit, 0 for a live process that belongs elsewhere or to no
// unit, and a negative errno for one that can't serve at all. The 0 case is left to the caller,
// which has to find another reason to accept the process.
int service_is_suitable_main_pid(Service *s, PidRef *pid, int prio) {
        Unit *u = &s->meta;
        assert(pidref_is_set(pid));

        if (pid->pid == 1 || pidref_is_self(pid))
                return log_unit_full_errno(u, prio, SYNTHETIC_ERRNO(EPERM), "New main PID %i is the manager, refusing.",
                                           pid->pid);
        // The control process runs a helper command of this service. Taking it as main process too
        // would make its exit count for both roles.
        if (pidref_equal(pid, &s->control_pid))
                return log_unit_full_errno(u, prio, SYNTHETIC_ERRNO(EPERM),
                                           "New main PID %i is the control process, refusing.", pid->pid);

        int r = pidref_is_alive(pid);
        if (r < 0)
                return log_unit_full_errno(u, prio, r, "Failed to check if main PID %i exists or is a zombie: %m",
                                           pid->pid);
        if (r == 0)
                return log_unit_full_errno(u, prio, SYNTHETIC_ERRNO(ESRCH),
                                           "New main PID %i does not exist or is a zombie.", pid->pid);

        // The lookup may yield another unit or none; either way the comparison fails and the
        // answer is 0.
        if (manager_get_unit_by_pidref(u->manager, pid) == u) {
                log_unit_debug(u, "New main PID %i belongs to service, we are happy.", pid->pid);
                return 1;
        }
        return 0;
}

// Returns 1 when a new main PID was taken, 0 when the file names the one already known, and a
// negative errno otherwise. may_warn raises the level for the failures expected while the daemon
// is still starting, such as a missing file; a read error is logged as an error regardless.
int service_load_pid_file(Service *s, bool may_warn) {
        Unit *u = &s->meta;
        int level = may_warn ? LOG_INFO : LOG_DEBUG;

        if (!s->pid_file)
                return -ENOENT;

        PidFile pf;
        if (int r = open_pid_file(s, level, &pf); r < 0)
                return r;

        OwnedStr line;
        if (int r = read_line_full(pf.f.get(), 2048, ReadLineFlags(0), line.put()); r < 0)
                return log_unit_error_errno(u, r, "Failed to read PID file '%s': %m", s->pid_file);

        PidRef pidref = PIDREF_NULL;
        if (int r = pidref_set_pidstr(&pidref, line.get()); r < 0)
                return log_unit_full_errno(u, level, r, "Failed to create reference to PID %s from file '%s': %m",
                                           line.get(), s->pid_file);
        PidRefGuard guard{&pidref};

        // A daemon may rewrite the same PID. Stopping here keeps the existing watch and status,
        // and service_retry_pid_file still counts the 0 as success.
        if (s->main_pid_known && pidref_equal(&pidref, &s->main_pid))
                return 0;

        int r = service_is_suitable_main_pid(s, &pidref, level);
        if (r < 0)
                return r;
        if (r == 0) {
                // A root-owned file may name a process elsewhere (daemons that hand over rely on it), but only
                // when reached without relaxing the symlink checks: the relaxed path may have been redirected.
                if (pf.questionable)
                        return log_unit_error_errno(
                                u, SYNTHETIC_ERRNO(EPERM),
                                "Refusing to accept PID outside of service control group, acquired through unsafe "
                                "symlink chain: %s",
                                s->pid_file);
                struct stat st;
                // The owner is taken from the open stream and not from the path, so it describes
                // the very file the PID was read from even if the path has since been replaced.
                if (fstat(fileno(pf.f.get()), &st) < 0)
                        return log_unit_error_errno(u, errno, "Failed to fstat() PID file '%s': %m", s->pid_file);
                if (st.st_uid != 0)
                        return log_unit_error_errno(u, SYNTHETIC_ERRNO(EPERM),
                                                    "New main PID %i from PID file does not belong to service, and "
                                                    "PID file is not owned by root. Refusing.",
                                                    pidref.pid);
                log_unit_debug(u,
                               "New main PID %i does not belong to service, accepting anyway since PID file is owned "
                               "by root.",
                               pidref.pid);
        }

        // The old process must be unwatched while its reference is still held. Clearing
        // main_pid_known then leaves the service without a known main PID should the next step
        // fail.
        if (s->main_pid_known) {
                log_unit_debug(u, "Main PID changing: %i -> %i", s->main_pid.pid, pidref.pid);
                unit_unwatch_pidref_done(u, &s->main_pid);
                s->main_pid_known = false;
        } else
                log_unit_debug(u, "Main PID loaded: %i", pidref.pid);

        // service_set_main_pidref drops the reference itself on failure, so the local guard has to
        // let go first.
        guard.release();
        if (r = service_set_main_pidref(s, pidref, nullptr); r < 0)
                return r;

        if (r = unit_watch_pidref(u, &s->main_pid, /* exclusive= */ false); r < 0)
                return log_unit_warning_errno(u, r, "Failed to watch PID %i for service: %m", s->main_pid.pid);
        return 1;
}

// Does nothing when the PID is known or guessing is off, and treats a failed guess as no result:
// the service simply stays without a main PID.
void service_search_main_pid(Service *s) {
        Unit *u = &s->meta;

        if (s->main_pid_known || !s->guess_main_pid)
                return;

        PidRef pid = PIDREF_NULL;
        if (unit_search_main_pid(u, &pid) < 0)
                return;

        // The number is copied for the warning below, since the reference is handed over in
        // between.
        int p = pid.pid;
        log_unit_debug(u, "Main PID guessed: %i", p);
        if (service_set_main_pidref(s, pid, nullptr) < 0)
                return;
        if (int r = unit_watch_pidref(u, &s->main_pid, /* exclusive= */ false); r < 0)
                log_unit_warning_errno(u, r, "Failed to watch main PID %i: %m", p);
}

// Can be called repeatedly: the null pointer left at the end turns a second call into a no-op,
// which the failure path of service_dispatch_inotify_io relies on.
void service_unwatch_pid_file(Service *s) {
        PathSpec *spec = s->pid_file_pathspec;
        if (!spec)
                return;

        log_unit_debug(&s->meta, "Stopping watch for PID file %s", spec->path);
        path_spec_unwatch(spec);
        path_spec_done(spec);
        free(spec);
        s->pid_file_pathspec = nullptr;
}

// On success the PathSpec is freed and the service has moved on to running, so a caller that holds
// the spec must not touch it afterwards. On failure nothing is unwatched and a later event can try
// again.
int service_retry_pid_file(Service *s) {
        assert(s->pid_file);
        assert(IN_SET(s->state, SERVICE_START, SERVICE_START_POST));

        if (int r = service_load_pid_file(s, /* may_warn= */ false); r < 0)
                return r;

        service_unwatch_pid_file(s);
        service_enter_running(s, SERVICE_SUCCESS);
        return 0;
}

int service_watch_pid_file(Service *s) {
        Unit *u = &s->meta;
        PathSpec *spec = s->pid_file_pathspec;

        log_unit_debug(u, "Setting watch for PID file %s", spec->path);
        // The watch is set before the file is read. In the opposite order, a file written between
        // the two steps would raise no event and the start would wait until its timeout.
        if (int r = path_spec_watch(spec, service_dispatch_inotify_io); r < 0) {
                log_unit_error_errno(u, r, "Failed to set a watch for PID file %s: %m", spec->path);
                service_unwatch_pid_file(s);
                return r;
        }

        // The file may have been written between the first attempt and the watch.
        log_unit_debug(u, "Trying to read PID file %s in case it changed", spec->path);
        (void) service_retry_pid_file(s);
        // Success means only that waiting was set up. The retry may already have read the PID and
        // freed the spec, or it may have failed and left the watch in place.
        return 0;
}

// Hands the new spec to the service before watching. If the watch fails, service_watch_pid_file
// has already freed it and cleared the field, so the second assertion holds for a later call.
int service_demand_pid_file(Service *s) {
        assert(s->pid_file);
        assert(!s->pid_file_pathspec);

        Owned<PathSpec, free> spec{static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)))};
        if (!spec)
                return -ENOMEM;
        // A private copy is needed because the path is simplified in place and the spec is torn
        // down separately from the service.
        spec->path = strdup(s->pid_file);
        if (!spec->path)
                return -ENOMEM;
        path_simplify_full(spec->path, PathSimplifyFlags(0));
        spec->unit = &s->meta;
        spec->type = PATH_MODIFIED;
        // calloc left 0 here, which is a valid descriptor number, so "not open" has to be set
        // explicitly.
        spec->inotify_fd = -EBADF;

        s->pid_file_pathspec = spec.release();
        return service_watch_pid_file(s);
}

int service_dispatch_inotify_io(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto *spec = static_cast<PathSpec *>(userdata);
        Service *s = SERVICE(spec->unit);

        log_unit_debug(&s->meta, "inotify event");

        // An event does not prove that the PID is in the file yet. Therefore a failed read sets up
        // the watch again, which includes one more read, and only a failed event or watch ends the
        // start.
        if (path_spec_fd_event(spec, revents) >= 0) {
                if (service_retry_pid_file(s) == 0)
                        return 0;
                if (service_watch_pid_file(s) == 0)
                        return 0;
        }

        service_unwatch_pid_file(s);
        service_enter_signal(s, SERVICE_STOP_SIGTERM, SERVICE_FAILURE_RESOURCES);
        return 0;
}

// Moves the main or control role from a parent to the child that replaces it. When the parent
// matches neither role, the child reference is left untouched with the caller.
void service_notify_pidref(Unit *u, PidRef *parent, PidRef *child) {
        Service *s = SERVICE(u);
        assert(pidref_is_set(parent));
        assert(pidref_is_set(child));

        // The child is ours from here on in either branch that takes it.
        auto take_child = [&] {
                // Clearing the caller's reference right after the copy leaves one owner for the
                // child.
                PidRef c = *child;
                *child = PIDREF_NULL;
                return c;
        };

        if (pidref_equal(&s->main_pid, parent)) {
                int r = service_set_main_pidref(s, take_child(), nullptr);
                if (r < 0) {
                        log_unit_warning_errno(u, r, "Failed to set new main pid: %m");
                        return;
                }
                if (r = unit_watch_pidref(u, &s->main_pid, /* exclusive= */ true); r < 0)
                        log_unit_warning_errno(u, r, "Failed to watch new main PID %i: %m", s->main_pid.pid);
        } else if (pidref_equal(&s->control_pid, parent)) {
                // The parent has to be unwatched before the field is overwritten, as its reference
                // would be lost afterwards.
                unit_unwatch_pidref_done(u, &s->control_pid);
                s->control_pid = take_child();
                if (int r = unit_watch_pidref(u, &s->control_pid, /* exclusive= */ true); r < 0)
                        log_unit_warning_errno(u, r, "Failed to watch new control PID %i: %m", s->control_pid.pid);
        } else {
                log_unit_debug(u, "Parent process %i does not match main or control processes, ignoring.", parent->pid);
                return;
        }

        unit_add_to_dbus_queue(u);
}

// Credentials carry a bare PID number, so the match is by number against references that are set.
// The main process is tried first, and a PID that matches neither role changes nothing and queues
// no bus update.
void service_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts) {
        Service *s = SERVICE(u);

        if (pidref_is_set(&s->main_pid) && s->main_pid.pid == ucred->pid) {
                // The command's own record is optional, while the service-wide main status is
                // updated for a matching main PID in either case.
                if (s->main_command)
                        exec_status_handoff(&s->main_command->exec_status, ucred, ts);
                exec_status_handoff(&s->main_exec_status, ucred, ts);
        } else if (pidref_is_set(&s->control_pid) && s->control_pid.pid == ucred->pid && s->control_command)
                exec_status_handoff(&s->control_command->exec_status, ucred, ts);
        else
                return;

        unit_add_to_dbus_queue(u);
}
