// Signalling the processes left at the end of shutdown.
#include "killall.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "initrd-util.h"
#include "log.h"
#include "pidref.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"
#include "terminal-util.h"

namespace {

bool xattr_absent(int r) {
        return r == -ENODATA || ERRNO_IS_NOT_SUPPORTED(r);
}

bool is_in_survivor_cgroup(const PidRef *pid) {
        OwnedStr cgroup;
        int r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, pid->pid, cgroup.put());
        if (r == -EUNATCH) {
                log_warning("Process %i appears to originate in foreign namespace, ignoring.", pid->pid);
                return true;
        }
        if (r < 0) {
                log_warning_errno(r, "Failed to get cgroup path of process %i, ignoring: %m", pid->pid);
                return false;
        }

        // Users may set user. attributes on the cgroups delegated to them: only root's cgroups may claim
        // the user mark, else anyone could exempt their processes from the final kill.
        uid_t owner;
        r = -ENODATA;
        if (cg_get_owner(cgroup.get(), &owner) >= 0 && owner == 0)
                r = cg_get_xattr_bool(cgroup.get(), "user.survive_final_kill_signal");
        if (xattr_absent(r))
                r = cg_get_xattr_bool(cgroup.get(), "trusted.survive_final_kill_signal");
        if (r < 0 && !xattr_absent(r))
                log_debug_errno(r, "Failed to get survive_final_kill_signal xattr of %s, ignoring: %m", cgroup.get());
        return r > 0;
}

bool ignore_proc(const PidRef *pid, bool warn_rootfs) {
        // Neither init nor the caller: the sweep must outlive its own signal.
        if (pid->pid == 1 || pid->pid == getpid_cached())
                return true;
        if (pidref_is_kernel_thread(pid) != 0)
                return true;
        if (is_in_survivor_cgroup(pid))
                return true;

        uid_t uid;
        if (pidref_get_uid(pid, &uid) < 0)
                return true;
        if (uid != 0)
                return false;
        if (!argv_has_at(pid->pid))
                return false;

        if (warn_rootfs && pid_from_same_root_fs(pid->pid) > 0) {
                OwnedStr comm;
                (void) pidref_get_comm(pid, comm.put());
                log_notice("Process %i (%s) has been marked to be excluded from killing. It is running from "
                           "the root file system, and thus likely to block re-mounting of the root file system to "
                           "read-only. Please consider moving it into an initrd file system instead.",
                           pid->pid, comm ? comm.get() : "n/a");
        }
        return true;
}

int killall(int sig, Set *pids, bool send_sighup) {
        OwnedDir dir;
        if (int r = proc_dir_open(dir.put()); r < 0)
                return log_warning_errno(r, "Failed to open /proc/: %m");

        bool warn_rootfs = sig == SIGKILL && !in_initrd();
        int n = 0;
        for (;;) {
                PidRef pid = PIDREF_NULL;
                int r = proc_dir_read_pidref(dir.get(), &pid);
                if (r < 0)
                        return log_warning_errno(r, "Failed to enumerate /proc/: %m");
                if (r == 0)
                        return n;
                PidRefGuard guard{&pid};

                if (ignore_proc(&pid, warn_rootfs))
                        continue;

                if (sig == SIGKILL) {
                        OwnedStr comm;
                        (void) pidref_get_comm(&pid, comm.put());
                        log_notice("Sending SIGKILL to PID %i (%s).", pid.pid, comm ? comm.get() : "n/a");
                }

                r = pidref_kill(&pid, sig);
                if (r >= 0) {
                        n++;
                        if (pids && set_put(pids, INT_TO_PTR(pid.pid)) < 0)
                                log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                } else if (r != -ESRCH)
                        log_warning_errno(r, "Could not kill %i, ignoring: %m", pid.pid);

                // Shells ignore SIGTERM but end on SIGHUP; daemons have no terminal and are not made to reload.
                dev_t ctty;
                if (send_sighup && get_ctty_devnr(pid.pid, &ctty) >= 0)
                        (void) pidref_kill(&pid, SIGHUP);
        }
}

void log_remaining(Set *pids) {
        OwnedStr list;
        for (void *p : set_items(pids)) {
                pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(p));
                OwnedStr comm;
                int r = pid_get_comm(pid, comm.put()) >= 0
                                ? strextendf_with_separator(inout(list), ", ", "%i (%s)", pid, comm.get())
                                : strextendf_with_separator(inout(list), ", ", "%i", pid);
                if (r < 0) {
                        log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                        break;
                }
        }
        log_warning("Waiting for process: %s", strempty(list.get()));
}

int wait_for_children(Set *pids, const sigset_t *mask, usec_t timeout) {
        if (set_isempty(pids))
                return 0;

        usec_t start = now(CLOCK_MONOTONIC);
        usec_t until = usec_add(start, timeout);
        usec_t remind = usec_add(start, 10 * USEC_PER_SEC);
        if (remind > until)
                remind = usec_add(start, timeout / 2);
        bool reminded = false;

        for (;;) {
                for (;;) {
                        pid_t pid = waitpid(-1, nullptr, WNOHANG);
                        if (pid == 0)
                                break;
                        if (pid < 0) {
                                if (errno == ECHILD)
                                        break;
                                return log_error_errno(errno, "waitpid() failed: %m");
                        }
                        (void) set_remove(pids, INT_TO_PTR(pid));
                }

                // Not our children: gone when the kernel no longer knows them.
                for (void *p : set_items(pids))
                        if (kill(static_cast<pid_t>(reinterpret_cast<intptr_t>(p)), 0) < 0 && errno == ESRCH)
                                (void) set_remove(pids, p);

                if (set_isempty(pids))
                        return 0;

                usec_t n = now(CLOCK_MONOTONIC);
                if (!reminded && n >= remind) {
                        log_remaining(pids);
                        reminded = true;
                }
                if (n >= until)
                        return static_cast<int>(set_size(pids));

                struct timespec ts;
                timespec_store(&ts, (reminded ? until : std::min(until, remind)) - n);
                int sig = sigtimedwait(mask, nullptr, &ts);
                if (sig < 0 && errno != EAGAIN)
                        return log_error_errno(errno, "sigtimedwait() failed: %m");
                if (sig >= 0 && sig != SIGCHLD)
                        log_warning("sigtimedwait() returned unexpected signal.");
        }
}

} // namespace

bool argv_has_at(pid_t pid) {
        char path[STRLEN("/proc//cmdline") + DECIMAL_STR_MAX(pid_t)];
        if (pid == 0)
                snprintf(path, sizeof path, "/proc/self/cmdline");
        else
                snprintf(path, sizeof path, "/proc/%i/cmdline", pid);

        OwnedFile f{fopen(path, "re")};
        if (!f) {
                log_debug_errno(errno, "Failed to open %s, ignoring: %m", path);
                return true; // not a process we can kill then
        }
        return fgetc(f.get()) == '@';
}

int broadcast_signal(int sig, bool wait_for_exit, bool send_sighup, usec_t timeout) {
        OwnedSet pids;
        if (wait_for_exit) {
                pids.reset(set_new(&trivial_hash_ops));
                if (!pids)
                        return log_oom();
        }

        sigset_t mask, old_mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGCHLD);
        (void) pthread_sigmask(SIG_BLOCK, &mask, &old_mask);
        ScopeGuard restore{[&old_mask] { (void) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); }};

        // Stopped, nobody can fork behind our back while /proc is walked.
        if (kill(-1, SIGSTOP) < 0 && errno != ESRCH)
                log_warning_errno(errno, "kill(-1, SIGSTOP) failed: %m");

        int r = killall(sig, pids.get(), send_sighup);

        if (kill(-1, SIGCONT) < 0 && errno != ESRCH)
                log_warning_errno(errno, "kill(-1, SIGCONT) failed: %m");

        if (wait_for_exit && r > 0)
                r = wait_for_children(pids.get(), &mask, timeout);
        return r;
}
