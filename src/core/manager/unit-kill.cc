// Signalling a unit's processes: the stop phases of the unit types, the explicit requests of clients, and
// the report of processes left over in the unit's cgroup.
#include <errno.h>
#include <signal.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "kill.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "set.h"
#include "signal-util.h"
#include "string-util.h"
#include "unit.h"
#include "virt.h"
#include "vexmora/vx-bus-error.h"

namespace {

int operation_to_signal(const KillContext *c, KillOperation k, bool *ret_noteworthy) {
        switch (k) {
        case KILL_TERMINATE:
        case KILL_TERMINATE_AND_LOG:
                *ret_noteworthy = false;
                return c->kill_signal;
        case KILL_RESTART:
                *ret_noteworthy = false;
                return c->restart_kill_signal != 0 ? c->restart_kill_signal : c->kill_signal;
        case KILL_KILL:
                *ret_noteworthy = true;
                return c->final_kill_signal;
        case KILL_WATCHDOG:
                *ret_noteworthy = true;
                return c->watchdog_signal;
        default:
                assert_not_reached();
        }
}

// The name of a process for messages; "n/a" when it cannot be read.
struct Comm {
        OwnedStr name;
        explicit Comm(const PidRef *p) { (void) pidref_get_comm(p, name.put()); }
        const char *get() const { return name ? name.get() : "n/a"; }
        // Helper processes of our own carry names in parentheses.
        bool helper() const { return name && name.get()[0] == '('; }
};

int log_leftover(const PidRef *pid, void *userdata, bool start) {
        Unit *u = static_cast<Unit *>(userdata);
        Comm comm(pid);
        if (comm.helper())
                return 0;
        if (start)
                log_unit_debug(u,
                               "Found left-over process %i (%s) in control group while starting unit. Ignoring.\n"
                               "This usually indicates unclean termination of a previous run, or service "
                               "implementation deficiencies.",
                               pid->pid, comm.get());
        else
                log_unit_info(u, "Unit process %i (%s) remains running after unit stopped.", pid->pid, comm.get());
        return 1;
}

// Whether cgroup.events says the unit's cgroup holds no process; false when it cannot be read.
bool cgroup_reads_unpopulated(const char *path) {
        OwnedStr populated;
        return cg_read_event(VEXMORA_CGROUP_CONTROLLER, path, "populated", populated.put()) >= 0 &&
               streq(populated.get(), "0");
}

} // namespace

int log_kill(const PidRef *pid, int sig, void *userdata) {
        assert(pidref_is_set(pid));
        Comm comm(pid);
        if (!comm.helper())
                log_unit_notice(static_cast<Unit *>(userdata), "Killing process %i (%s) with signal SIG%s.", pid->pid,
                                comm.get(), signal_to_string(sig));
        return 1;
}

int kill_common_log(const PidRef *pid, int sig, void *userdata) {
        assert(pidref_is_set(pid));
        Comm comm(pid);
        log_unit_info(static_cast<Unit *>(userdata), "Sending signal SIG%s to process %i (%s) on client request.",
                      signal_to_string(sig), pid->pid, comm.get());
        return 1;
}

int unit_log_leftover_process_start(const PidRef *pid, int, void *userdata) {
        return log_leftover(pid, userdata, true);
}

int unit_log_leftover_process_stop(const PidRef *pid, int, void *userdata) {
        return log_leftover(pid, userdata, false);
}

int unit_kill_context_one(Unit *u, const PidRef *pidref, const char *type, bool is_alien, int sig, bool send_sighup,
                          int (*log_func)(const PidRef *pid, int sig, void *userdata)) {
        assert(u);
        assert(type);
        if (!pidref_is_set(pidref))
                return false;

        if (log_func)
                (void) log_func(pidref, sig, u);

        int r = pidref_kill_and_sigcont(pidref, sig);
        if (r == -ESRCH)
                return !is_alien;
        if (r < 0) {
                Comm comm(pidref);
                log_unit_warning_errno(u, r, "Failed to kill %s process %i (%s), ignoring: %m", type, pidref->pid,
                                       comm.get());
                return false;
        }
        if (send_sighup)
                (void) pidref_kill(pidref, SIGHUP);
        return !is_alien;
}

int unit_kill_context(Unit *u, KillOperation k) {
        assert(u);
        KillContext *c = unit_get_kill_context(u);
        if (!c || c->kill_mode == KILL_NONE)
                return false;

        bool noteworthy = false;
        int sig = operation_to_signal(c, k, &noteworthy);
        bool send_sighup = c->send_sighup && IN_SET(k, KILL_TERMINATE, KILL_TERMINATE_AND_LOG) && sig != SIGHUP;
        CGroupKillLogCallback log_func = noteworthy ? log_kill : nullptr;

        bool is_alien = false;
        PidRef *main = unit_main_pid_full(u, &is_alien);
        bool wait_for_exit = false;
        if (unit_kill_context_one(u, main, "main", is_alien, sig, send_sighup, log_func) > 0)
                wait_for_exit = true;
        if (unit_kill_context_one(u, unit_control_pid(u), "control", false, sig, send_sighup, log_func) > 0)
                wait_for_exit = true;

        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path ||
            !(c->kill_mode == KILL_CONTROL_GROUP || (c->kill_mode == KILL_MIXED && k == KILL_KILL)))
                return wait_for_exit;

        // A stopping unit's cgroup is mostly empty by now, which the unified hierarchy tells in one read: the
        // walk would read every process list and directory of the tree to find nothing to signal.
        if (cg_unified_controller(VEXMORA_CGROUP_CONTROLLER) > 0 &&
            cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path) > 0)
                return wait_for_exit;

        OwnedSet pids;
        if (int r = unit_pid_set(u, inout(pids)); r < 0)
                return r;
        int r = cg_kill_recursive(crt->cgroup_path, sig, CGROUP_SEND_SIGCONT | CGROUP_SKIP_SELF, pids.get(), log_func,
                                  u);
        if (r < 0) {
                if (!IN_SET(r, -EAGAIN, -ESRCH, -ENOENT))
                        log_unit_warning_errno(u, r, "Failed to kill control group %s, ignoring: %m",
                                               isempty(crt->cgroup_path) ? "/" : crt->cgroup_path);
                return wait_for_exit;
        }
        if (r == 0)
                return wait_for_exit;

        // Only where the cgroup reports running empty is there something to wait for; in a container or
        // with delegation that notice may never come.
        if (cg_unified_controller(VEXMORA_CGROUP_CONTROLLER) > 0 ||
            (detect_container() == VIRTUALIZATION_NONE && !unit_cgroup_delegate(u)))
                wait_for_exit = true;

        if (send_sighup) {
                if (int q = unit_pid_set(u, inout(pids)); q < 0)
                        return q;
                (void) cg_kill_recursive(crt->cgroup_path, SIGHUP, CGROUP_SKIP_SELF, pids.get(), nullptr, nullptr);
        }
        return wait_for_exit;
}

int unit_kill_one(Unit *u, const PidRef *pidref, const char *type, int sig, int code, int value, vx_bus_error *error) {
        assert(u);
        assert(type);
        if (!pidref_is_set(pidref))
                return 0;

        Comm comm(pidref);
        int r;
        if (code == SI_QUEUE) {
                log_unit_debug(u, "Enqueuing value %i to %i on signal SIG%s.", value, pidref->pid,
                               signal_to_string(sig));
                r = pidref_sigqueue(pidref, sig, value);
        } else {
                assert(code == SI_USER);
                log_unit_debug(u, "Killing %i with signal SIG%s.", pidref->pid, signal_to_string(sig));
                r = pidref_kill(pidref, sig);
        }
        if (r == -ESRCH)
                return 0;
        if (r < 0) {
                if (error)
                        (void) vx_bus_error_set_errnof(error, r,
                                                       "Failed to send signal SIG%s to %s process %i (%s): %m",
                                                       signal_to_string(sig), type, pidref->pid, comm.get());
                return log_unit_warning_errno(u, r,
                                              "Failed to send signal SIG%s to %s process %i"
                                              " (%s) on client request: %m",
                                              signal_to_string(sig), type, pidref->pid, comm.get());
        }
        log_unit_info(u, "Sent signal SIG%s to %s process %i (%s) on client request.", signal_to_string(sig), type,
                      pidref->pid, comm.get());
        return 1;
}

int unit_kill(Unit *u, KillWhom whom, int signo, int code, int value, vx_bus_error *error) {
        assert(u);
        assert(whom >= 0 && whom < _KILL_WHOM_MAX);
        assert(SIGNAL_VALID(signo));
        assert(IN_SET(code, SI_USER, SI_QUEUE));

        PidRef *main = unit_main_pid_full(u, nullptr);
        PidRef *control = unit_control_pid(u);
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (!pidref_is_set(main) && !pidref_is_set(control) && !unit_get_cgroup_context(u))
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED, "Unit type does not support process killing.");

        if (IN_SET(whom, KILL_MAIN, KILL_MAIN_FAIL)) {
                if (!vt || !vt->main_pid)
                        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_PROCESS, "%s units have no main processes",
                                                 unit_type_to_string(u->type));
                if (!pidref_is_set(main))
                        return vx_bus_error_set(error, BUS_ERROR_NO_SUCH_PROCESS, "No main process to kill");
        }
        if (IN_SET(whom, KILL_CONTROL, KILL_CONTROL_FAIL)) {
                if (!vt || !vt->control_pid)
                        return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_PROCESS, "%s units have no control processes",
                                                 unit_type_to_string(u->type));
                if (!pidref_is_set(control))
                        return vx_bus_error_set(error, BUS_ERROR_NO_SUCH_PROCESS, "No control process to kill");
        }

        int ret = 0;
        bool killed = false;
        if (IN_SET(whom, KILL_CONTROL, KILL_CONTROL_FAIL, KILL_ALL, KILL_ALL_FAIL)) {
                int r = unit_kill_one(u, control, "control", signo, code, value, error);
                if (r > 0)
                        killed = true;
                if (r < 0 && ret == 0)
                        ret = r;
        }
        if (IN_SET(whom, KILL_MAIN, KILL_MAIN_FAIL, KILL_ALL, KILL_ALL_FAIL)) {
                int r = unit_kill_one(u, main, "main", signo, code, value, ret < 0 ? nullptr : error);
                if (r > 0)
                        killed = true;
                if (r < 0 && ret == 0)
                        ret = r;
        }

        // A queued value is meant for the processes the client can name, never for the whole cgroup.
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (IN_SET(whom, KILL_ALL, KILL_ALL_FAIL) && code == SI_USER && crt && crt->cgroup_path) {
                const char *path = crt->cgroup_path;
                OwnedSet pids;
                bool walk = true;
                if (signo == SIGKILL) {
                        // cgroup.kill does not say whom it reached: an empty cgroup killed no one.
                        bool empty = cgroup_reads_unpopulated(path);
                        int r = empty ? 0 : cg_kill_kernel_sigkill(path);
                        if (r >= 0) {
                                walk = false;
                                if (!empty) {
                                        killed = true;
                                        log_unit_info(u, "Killed unit cgroup with SIGKILL on client request.");
                                }
                        } else if (r != -EOPNOTSUPP) {
                                walk = false;
                                if (!vx_bus_error_is_set(error))
                                        (void) vx_bus_error_set_errnof(error, r, "Failed to kill unit cgroup: %m");
                                log_unit_warning_errno(u, r, "Failed to kill unit cgroup: %m");
                                if (ret == 0)
                                        ret = r;
                        }
                } else if (int r = unit_pid_set(u, inout(pids)); r < 0)
                        return log_oom();

                if (walk) {
                        int r = cg_kill_recursive(path, signo, CGroupFlags{}, pids.get(), kill_common_log, u);
                        if (r > 0)
                                killed = true;
                        else if (r < 0 && !IN_SET(r, -ESRCH, -ENOENT)) {
                                if (!vx_bus_error_is_set(error))
                                        (void) vx_bus_error_set_errnof(
                                                error, r, "Failed to send signal SIG%s to auxiliary processes: %m",
                                                signal_to_string(signo));
                                log_unit_warning_errno(
                                        u, r,
                                        "Failed to send signal SIG%s to auxiliary processes on client request: %m",
                                        signal_to_string(signo));
                                if (ret == 0)
                                        ret = r;
                        }
                }
        }

        if (ret == 0 && !killed && IN_SET(whom, KILL_MAIN_FAIL, KILL_CONTROL_FAIL, KILL_ALL_FAIL))
                return vx_bus_error_set(error, BUS_ERROR_NO_SUCH_PROCESS, "No matching processes to kill");
        return ret;
}

int unit_warn_leftover_processes(Unit *u, bool start) {
        assert(u);
        (void) unit_pick_cgroup_path(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return 0;
        // Where one read tells that nothing runs in the subtree, the walk would find nothing either;
        // every start asks this of a cgroup that is usually new and empty.
        if (cg_unified_controller(VEXMORA_CGROUP_CONTROLLER) > 0 &&
            cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path) > 0)
                return 0;
        return cg_kill_recursive(crt->cgroup_path, 0, CGroupFlags{}, nullptr,
                                 start ? unit_log_leftover_process_start : unit_log_leftover_process_stop, u);
}
