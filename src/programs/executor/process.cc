// The process attributes set while the executor still runs with the manager's rights: priorities,
// scheduling, limits, keyring, signals and the capability bounding set.
#include "process.h"

#include <inttypes.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "capability-util.h"
#include "cpu-set-util.h"
#include "errno-util.h"
#include "fileio.h"
#include "invocation.h"
#include "ioprio-util.h"
#include "log.h"
#include "rlimit-util.h"
#include "signal-util.h"
#include "user-util.h"

namespace executor {
namespace {

#ifndef PR_SET_MEMORY_MERGE
constexpr int PR_SET_MEMORY_MERGE = 67;
#endif

int write_proc_self(const char *name, const char *fmt, uint64_t v) {
        char path[64], text[32];
        (void) snprintf(path, sizeof path, "/proc/self/%s", name);
        (void) snprintf(text, sizeof text, fmt, v);
        return write_string_file(path, text, WRITE_STRING_FILE_UNBUFFERED);
}

// Runs fn as uid and gid (where valid), then goes back. The real IDs change too: the kernel gives a new
// session keyring to the real user, and finds the user keyring by it. The saved IDs stay the manager's,
// which is what allows the way back.
template <class F>
int as_user(uid_t uid, gid_t gid, F fn) {
        const uid_t saved_uid = getuid();
        const gid_t saved_gid = getgid();
        if (gid_is_valid(gid) && gid != saved_gid && setresgid(gid, gid, GID_INVALID) < 0)
                return -errno;
        if (uid_is_valid(uid) && uid != saved_uid && setresuid(uid, uid, UID_INVALID) < 0) {
                int r = -errno;
                (void) setresgid(saved_gid, saved_gid, GID_INVALID);
                return r;
        }
        int r = fn();
        if (setresuid(saved_uid, saved_uid, UID_INVALID) < 0 || setresgid(saved_gid, saved_gid, GID_INVALID) < 0)
                return -errno;
        return r;
}

} // namespace

int setup_keyring(const ExecContext &c, uid_t uid, gid_t gid) {
        if (c.keyring_mode == EXEC_KEYRING_INHERIT)
                return 0;
        // As the user the new session keyring is the user's, and the user keyring that "shared" links
        // into it is that user's, not the manager's.
        int link_error = 0;
        int r = as_user(uid, gid, [&] {
                if (syscall(__NR_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) < 0)
                        return -errno;
                if (c.keyring_mode == EXEC_KEYRING_SHARED &&
                    syscall(__NR_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING, 0, 0) < 0)
                        link_error = -errno;
                return 0;
        });
        if (r < 0 && ERRNO_IS_NOT_SUPPORTED(r)) {
                log_warning_errno(r, "The kernel has no keyrings, ignoring KeyringMode=%s: %m",
                                  exec_keyring_mode_to_string(c.keyring_mode));
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to set up kernel keyring for KeyringMode=%s: %m",
                                       exec_keyring_mode_to_string(c.keyring_mode)),
                       EXIT_KEYRING;
        if (link_error < 0)
                log_warning_errno(link_error,
                                  "Failed to link the user keyring into the session keyring for KeyringMode=shared, "
                                  "ignoring: %m");
        return 0;
}

int apply_process_attributes(const ExecContext &c, bool sandboxed) {
        int r;
        umask(c.umask);
        if (c.nice_set && setpriority(PRIO_PROCESS, 0, c.nice) < 0)
                return log_error_errno(-errno, "Failed to set up process scheduling priority (nice level): %m"),
                       EXIT_NICE;
        if (c.oom_score_adjust_set &&
            (r = write_proc_self("oom_score_adj", "%" PRIu64, static_cast<uint64_t>(c.oom_score_adjust))) < 0)
                return log_error_errno(r, "Failed to adjust OOM setting: %m"), EXIT_OOM_ADJUST;
        if (c.coredump_filter_set && (r = write_proc_self("coredump_filter", "0x%" PRIx64, c.coredump_filter)) < 0)
                log_warning_errno(r, "Failed to adjust coredump_filter for CoredumpFilter=, ignoring: %m");
        if (c.ioprio_set && syscall(__NR_ioprio_set, IOPRIO_WHO_PROCESS, 0, c.ioprio) < 0)
                return log_error_errno(-errno, "Failed to set up IO scheduling priority: %m"), EXIT_IOPRIO;
        if (c.cpu_sched_set || c.cpu_sched_reset_on_fork) {
                int policy = c.cpu_sched_policy;
                sched_param param = {.sched_priority = c.cpu_sched_priority};
                // CPUSchedulingResetOnFork= alone keeps the policy the process has from the manager.
                if (!c.cpu_sched_set && ((policy = sched_getscheduler(0)) < 0 || sched_getparam(0, &param) < 0))
                        return log_error_errno(-errno, "Failed to read the CPU scheduling policy for "
                                                       "CPUSchedulingResetOnFork=: %m"),
                               EXIT_SETSCHEDULER;
                policy &= ~SCHED_RESET_ON_FORK;
                if (sched_setscheduler(0, policy | (c.cpu_sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0), &param) < 0)
                        return log_error_errno(-errno, "Failed to set up CPU scheduling: %m"), EXIT_SETSCHEDULER;
        }
        if (c.cpu_affinity_from_numa) {
                // CPUAffinity=numa: the CPUs of the NUMAMask= nodes.
                CPUSet numa_cpus{};
                CPUSetGuard release{&numa_cpus};
                if ((r = numa_to_cpu_set(&c.numa_policy, &numa_cpus)) < 0)
                        return log_error_errno(r, "Failed to find the CPUs of the NUMA nodes for CPUAffinity=numa: %m"),
                               EXIT_CPUAFFINITY;
                if (sched_setaffinity(0, numa_cpus.allocated, numa_cpus.set) < 0)
                        return log_error_errno(-errno, "Failed to set up CPU affinity from the NUMA nodes: %m"),
                               EXIT_CPUAFFINITY;
        } else if (c.cpu_set.set && sched_setaffinity(0, c.cpu_set.allocated, c.cpu_set.set) < 0)
                return log_error_errno(-errno, "Failed to set up CPU affinity: %m"), EXIT_CPUAFFINITY;
        if (numa_policy_is_valid(&c.numa_policy) && (r = apply_numa_policy(&c.numa_policy)) < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        log_warning_errno(r, "NUMA support not available, ignoring NUMAPolicy=.");
                else
                        return log_error_errno(r, "Failed to set NUMA memory policy: %m"), EXIT_NUMA_POLICY;
        }
        // The merging stays with the process across the exec. A kernel that cannot merge has nothing to
        // turn off.
        if (c.memory_ksm >= 0 && prctl(PR_SET_MEMORY_MERGE, c.memory_ksm, 0, 0, 0) < 0 &&
            !(errno == EINVAL && c.memory_ksm == 0)) {
                if (errno == EINVAL)
                        return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "MemoryKSM=yes cannot be enforced: the kernel does not merge the pages "
                                               "of a process."),
                               EXIT_KSM;
                return log_error_errno(-errno, "Failed to set up MemoryKSM=: %m"), EXIT_KSM;
        }
        if (c.timer_slack_nsec != UINT64_MAX && prctl(PR_SET_TIMERSLACK, c.timer_slack_nsec) < 0)
                return log_error_errno(-errno, "Failed to set up timer slack: %m"), EXIT_TIMERSLACK;
        int which = -1;
        if ((r = setrlimit_closest_all(const_cast<struct rlimit *const *>(c.rlimit), &which)) < 0)
                return log_error_errno(r, "Failed to adjust resource limit RLIMIT_%s: %m", rlimit_to_string(which)),
                       EXIT_LIMITS;
        // The spawn blocked every signal for this set-up, and a signal the manager ignores stays ignored
        // across exec: the command starts with nothing blocked and every handler at its default.
        if (int k = reset_all_signal_handlers(); k < 0)
                return log_error_errno(k, "Failed to reset signal handlers: %m"), EXIT_SIGNAL_MASK;
        if (int k = reset_signal_mask(); k < 0)
                return log_error_errno(k, "Failed to reset signal mask: %m"), EXIT_SIGNAL_MASK;
        if (signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR)
                return log_error_errno(-errno, "Failed to set up SIGPIPE handling: %m"), EXIT_SIGNAL_MASK;
        // A privileged command ("+") keeps the manager's capabilities.
        if (!sandboxed)
                return 0;
        if (c.secure_bits != 0 && prctl(PR_SET_SECUREBITS, c.secure_bits) < 0)
                return log_error_errno(-errno, "Failed to set process secure bits: %m"), EXIT_SECUREBITS;
        if (c.capability_bounding_set != UINT64_MAX &&
            (r = capability_bounding_set_drop(c.capability_bounding_set, false)) < 0)
                return log_error_errno(r, "Failed to drop capabilities: %m"), EXIT_CAPABILITIES;
        return 0;
}

} // namespace executor
