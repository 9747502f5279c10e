// Processes: waiting for children and judging their end, killing, liveness, reapers and the names of
// SIGCHLD codes and scheduling policies.
#include "process-util.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Built without Valgrind's client-request header: taken as running on bare hardware.
#define RUNNING_ON_VALGRIND 0
#endif

#include "alloc-util.h"
#include "log.h"
#include "parse-util.h"
#include "signal-util.h"
#include "string-table.h"
#include "time-util.h"

// Answers whether a process exists, runs or is a child of the caller, collects children and turns
// their end into a return value, and looks after the reaper setting and some name tables.
// Existence is asked with signal 0, which a zombie still passes, whereas pid_is_alive() reads the
// state and answers 0 for a zombie. The waits without a time limit go through
// wait_for_terminate(), which reaps the child, so its PID must not be used afterwards. Failures
// are negative errno values, which leaves zero and positive numbers for results such as an exit
// status.
int pid_is_unwaited(pid_t pid) {
        if (pid < 0)
                return -ESRCH;
        if (pid <= 1 || pid == getpid_cached())
                return true;

        // A zombie still takes signals; EPERM means someone else's process that is there.
        if (kill(pid, 0) >= 0)
                return true;
        return errno != ESRCH;
}

int pid_is_alive(pid_t pid) {
        if (pid < 0)
                return -ESRCH;
        if (pid <= 1 || pid == getpid_cached())
                return 1;

        // One int carries either the state letter or a negative errno. -ESRCH is an answer here,
        // not a failure: the process is gone.
        int r = get_process_state(pid);
        if (r == -ESRCH)
                return 0;
        if (r < 0)
                return r;
        return r != 'Z';
}

int pid_is_my_child(pid_t pid) {
        if (pid < 0)
                return -ESRCH;
        if (pid <= 1)
                return 0;

        pid_t ppid;
        if (int r = get_process_ppid(pid, &ppid); r < 0)
                return r;
        // This compares with the parent of the moment, so a process that was handed to a reaper no
        // longer counts as a child of the one that forked it.
        return ppid == getpid_cached();
}

// Blocks until the child has ended and starts over when a signal handler interrupts the wait. A
// PID that is no child of the caller gives -ECHILD, and *status is written only on success.
int wait_for_terminate(pid_t pid, siginfo_t *status) {
        assert_se(pid >= 1);

        for (;;) {
                siginfo_t si = {};
                if (waitid(P_PID, pid, &si, WEXITED) < 0) {
                        if (errno == EINTR)
                                continue;
                        return -errno;
                }
                if (status)
                        *status = si;
                return 0;
        }
}

// Returns 0 for a clean exit, the positive exit status for any other exit and a negative errno
// otherwise. A child that calls exit(3) gives 3, one killed by SIGKILL gives -EPROTO. The flags
// change only the log level, not the result.
int wait_for_terminate_and_check(const char *name, pid_t pid, WaitFlags flags) {
        assert_se(pid > 1);

        OwnedStr buffer;
        // The name has to be fetched before the wait: once the child is reaped, its entry in /proc
        // is gone.
        if (!name) {
                if (int r = pid_get_comm(pid, buffer.put()); r < 0)
                        log_debug_errno(r, "Failed to acquire process name of %i, ignoring: %m", pid);
                else
                        name = buffer.get();
        }
        if (!name)
                name = "n/a";

        int prio = FLAGS_SET(flags, WAIT_LOG_ABNORMAL) ? LOG_ERR : LOG_DEBUG;
        siginfo_t status;
        if (int r = wait_for_terminate(pid, &status); r < 0)
                return log_full_errno(prio, r, "Failed to wait for %s: %m", name);

        // si_code decides how si_status is read: as an exit status after CLD_EXITED, as a signal
        // number after CLD_KILLED or CLD_DUMPED.
        if (status.si_code == CLD_EXITED) {
                if (status.si_status == 0) {
                        log_debug("%s succeeded.", name);
                        return 0;
                }
                log_full(FLAGS_SET(flags, WAIT_LOG_NON_ZERO_EXIT_STATUS) ? LOG_ERR : LOG_DEBUG,
                         "%s failed with exit status %i.", name, status.si_status);
                return status.si_status;
        }
        if (IN_SET(status.si_code, CLD_KILLED, CLD_DUMPED)) {
                log_full(prio, "%s terminated by signal %s.", name, signal_to_string(status.si_status));
                return -EPROTO;
        }
        log_full(prio, "%s failed due to unknown reason.", name);
        return -EPROTO;
}

// The caller must have SIGCHLD blocked. Otherwise the signal can be delivered and lost before
// sigtimedwait() looks for it, and the loop would sleep on until the deadline.
int wait_for_terminate_with_timeout(pid_t pid, usec_t timeout) {
        sigset_t mask;
        assert_se(sigemptyset(&mask) == 0);
        assert_se(sigaddset(&mask, SIGCHLD) == 0);

        usec_t until = usec_add(now(CLOCK_MONOTONIC), timeout);
        for (;;) {
                // A deadline that passed is a time-out, whatever the child did: its end is not known.
                usec_t n = now(CLOCK_MONOTONIC);
                if (n >= until)
                        return -ETIMEDOUT;

                struct timespec ts;
                // The check above keeps until - n from wrapping below zero. The result is only
                // stored for now, because the child may have ended even if this wait timed out or
                // was interrupted.
                int r = sigtimedwait(&mask, nullptr, timespec_store(&ts, until - n)) < 0 ? -errno : 0;

                // With WNOHANG, waitid() also returns 0 when the child is still running, and
                // si_pid is then 0. Comparing it with pid tells the two apart. The child itself is
                // asked because pending SIGCHLDs merge, so one signal may stand for several
                // children.
                siginfo_t status = {};
                if (waitid(P_PID, pid, &status, WEXITED | WNOHANG) >= 0 && status.si_pid == pid)
                        return status.si_code == CLD_EXITED && status.si_status == 0 ? 0 : -EPROTO;

                if (r == -EAGAIN)
                        return -ETIMEDOUT;
                // 0: the SIGCHLD of another child.
                if (r < 0 && r != -EINTR)
                        return r;
        }
}

int kill_and_sigcont(pid_t pid, int sig) {
        if (kill(pid, sig) < 0)
                return -errno;
        // A stopped process acts on the signal only once it runs again.
        if (!IN_SET(sig, SIGKILL, SIGCONT))
                (void) kill(pid, SIGCONT);
        return 0;
}

// A failed kill() is ignored, as the child may already be a zombie, and the result of the wait is
// what counts.
int sigkill_wait(pid_t pid) {
        assert_se(pid > 1);

        (void) kill(pid, SIGKILL);
        return wait_for_terminate(pid, nullptr);
}

// SIGTERM can be handled or ignored, so unlike sigkill_wait() this blocks for as long as the child
// chooses to go on.
int sigterm_wait(pid_t pid) {
        assert_se(pid > 1);

        (void) kill_and_sigcont(pid, SIGTERM);
        return wait_for_terminate(pid, nullptr);
}

// Does not reap: a killed child stays a zombie until something waits for it.
void sigkill_nowait(pid_t pid) {
        assert_se(pid > 1);

        (void) kill(pid, SIGKILL);
}

// Made to run on scope exit, hence the pointer and the preserved errno. Values up to 1 are
// skipped, because kill() takes 0 for the caller's process group and -1 for every process it may
// signal.
void sigkill_waitp(pid_t *pid) {
        PROTECT_ERRNO;

        if (!pid || *pid <= 1)
                return;
        (void) sigkill_wait(*pid);
}

void sigkill_nowaitp(pid_t *pid) {
        PROTECT_ERRNO;

        if (!pid || *pid <= 1)
                return;
        sigkill_nowait(*pid);
}

int is_reaper_process(void) {
        if (getpid_cached() == 1)
                return 1;

        int b = 0;
        if (prctl(PR_GET_CHILD_SUBREAPER, reinterpret_cast<unsigned long>(&b), 0UL, 0UL, 0UL) < 0)
                return -errno;
        return b != 0;
}

int make_reaper_process(bool b) {
        // PID 1 reaps orphans whatever the setting says.
        if (getpid_cached() == 1)
                return b ? 0 : -EINVAL;

        if (prctl(PR_SET_CHILD_SUBREAPER, static_cast<unsigned long>(b), 0UL, 0UL, 0UL) < 0)
                return -errno;
        return 0;
}

void valgrind_summary_hack(void) {
        if (getpid_cached() != 1 || !RUNNING_ON_VALGRIND)
                return;

        // A raw clone runs no fork handlers: the child's exit handlers are what make Valgrind report.
        // With neither stack nor TID arguments the architectures' argument orders don't matter.
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), 0UL, 0UL, 0UL, 0UL));
        if (pid < 0) {
                log_struct_errno(LOG_EMERG, errno, LOG_MESSAGE_ID("d18e0339efb24a068d9c1060221048c2"),
                                 LOG_MESSAGE("Failed to fork off valgrind helper: %m"));
                return;
        }
        if (pid == 0) {
                // The raw clone left the cached PID at the parent's value of 1, so it has to be
                // dropped before exit handlers can ask for it.
                reset_cached_pid();
                exit(EXIT_SUCCESS);
        }

        log_info("Spawned valgrind helper as PID %i.", pid);
        (void) wait_for_terminate(pid, nullptr);
}

// Indexed by si_code; 0 is no code.
static constexpr const char *const sigchld_code_table[] = {
        nullptr, "exited", "killed", "dumped", "trapped", "stopped", "continued",
};
static_assert(CLD_EXITED == 1 && CLD_CONTINUED == 6 && ELEMENTSOF(sigchld_code_table) == CLD_CONTINUED + 1);

// Indexed by policy; 4 (SCHED_ISO) was never merged.
static constexpr const char *const sched_policy_table[] = {
        "other", "fifo", "rr", "batch", nullptr, "idle",
};
static_assert(SCHED_OTHER == 0 && SCHED_FIFO == 1 && SCHED_RR == 2 && SCHED_BATCH == 3 && SCHED_IDLE == 5 &&
              ELEMENTSOF(sched_policy_table) == SCHED_IDLE + 1);

DEFINE_STRING_TABLE_LOOKUP(sigchld_code, int, sigchld_code_table)

int sched_policy_to_string_alloc(int policy, char **ret) {
        assert_se(ret);

        if (policy < 0)
                return -ERANGE;

        char *s;
        if (const char *name = string_table_name(sched_policy_table, policy))
                s = strdup(name);
        else if (asprintf(&s, "%i", policy) < 0)
                s = nullptr;
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Takes a name or a decimal number. "rr" gives 2, and "4", which has no name, still gives 4
// through the number parser. A null string gets the table lookup's result and never reaches that
// parser.
int sched_policy_from_string(const char *s) {
        ssize_t i = string_table_lookup(sched_policy_table, ELEMENTSOF(sched_policy_table), s);
        if (i >= 0 || !s)
                return static_cast<int>(i);

        unsigned u;
        // Numbers above INT_MAX would turn negative in the cast and look like errors.
        if (safe_atou_full(s, 10, &u) < 0 || u > INT_MAX)
                return -EINVAL;
        return static_cast<int>(u);
}

// Compares instead of subtracting, since a difference of two ints can overflow.
int pid_compare_func(const pid_t *a, const pid_t *b) {
        return *a < *b ? -1 : *a > *b ? 1 : 0;
}

// Accepts numbers only, not signal names, and leaves *ret alone unless the number is a valid
// signal.
int parse_signo(const char *s, int *ret) {
        int sig;
        if (int r = safe_atoi(s, &sig); r < 0)
                return r;
        if (!SIGNAL_VALID(sig))
                return -EINVAL;
        if (ret)
                *ret = sig;
        return 0;
}
