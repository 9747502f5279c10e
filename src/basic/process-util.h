// Processes: the cached PID and the calling process's own settings, inspection through /proc, forking and waiting.
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

// Steps safe_fork_full() takes around the fork and in the child.
typedef enum ForkFlags : unsigned {
        FORK_RESET_SIGNALS = 1 << 0,    // child: default handlers, empty mask; parent blocks all around the fork
        FORK_CLOSE_ALL_FDS = 1 << 1,    // child: close every descriptor above 2 but the kept ones
        FORK_DEATHSIG_SIGKILL = 1 << 4, // child: SIGKILL when the parent dies
        FORK_LOG = 1 << 7,              // failures at error level, not debug
        FORK_WAIT = 1 << 8,             // parent waits; a non-zero exit status is -EPROTO
} ForkFlags;

// How loudly wait_for_terminate_and_check() reports the way a process ended.
typedef enum WaitFlags : unsigned {
        WAIT_LOG_ABNORMAL = 1 << 0,             // wait errors, signals, unknown ends at error level
        WAIT_LOG_NON_ZERO_EXIT_STATUS = 1 << 1, // non-zero exit statuses at error level
        WAIT_LOG = WAIT_LOG_ABNORMAL | WAIT_LOG_NON_ZERO_EXIT_STATUS,
} WaitFlags;

// How pid_get_cmdline() presents a command line.
typedef enum ProcessCmdlineFlags : unsigned {
        PROCESS_CMDLINE_COMM_FALLBACK = 1 << 0, // an empty one (kernel threads, zombies) becomes "[comm]"
        PROCESS_CMDLINE_USE_LOCALE = 1 << 1,    // 8-bit bytes pass unescaped when the locale isn't UTF-8
        PROCESS_CMDLINE_QUOTE = 1 << 2,         // the arguments quoted for a shell
        PROCESS_CMDLINE_QUOTE_POSIX = 1 << 3,   // the same in the $'...' form
} ProcessCmdlineFlags;

#ifdef __cplusplus
extern "C" {
#endif

// The caller's PID from a process-wide cache that a fork handler clears in every child.
pid_t getpid_cached(void);
// Clears the PID cache; a child made with the raw clone system call must call it.
void reset_cached_pid(void);
// Whether the calling thread is the process's main thread; cached per thread.
bool is_main_thread(void);

// The number of threads of process pid (0: the caller). Returns it, -EINVAL for a negative pid,
// -ESRCH when the process is gone, -ENOSYS when /proc isn't mounted, or a read error.
int get_process_threads(pid_t pid);

// The path of the executable of process pid (0: the caller), without the " (deleted)" the kernel
// appends when the file was removed. Returns 0, -ESRCH when the process is gone, -ENOENT when
// /proc isn't mounted, -ENOMEM, or the link read's error.
int get_process_exe(pid_t pid, char **ret);

// Whether value is a valid OOM score adjustment (-1000..1000).
bool oom_score_adjust_is_valid(int value) _const_;
// The caller's OOM score adjustment. Returns 0, -ENODATA for a value outside the valid range, or
// the error of reading or parsing it. ret may be NULL.
int get_oom_score_adjust(int *ret);
// Returns 0, -EINVAL for an invalid value, or -errno (a failed write succeeds when the file already
// holds the value).
int set_oom_score_adjust(int value);

// Returns 0 for the effective root user; otherwise logs "Need to be root." and returns -EPERM.
int must_be_root(void);

// Sets the caller's nice level, or when that is refused the closest one its RLIMIT_NICE allows.
// Returns 1 when the level asked for is in effect, 0 when the closest allowed one was set, or -errno.
int setpriority_closest(int priority);

// The command name of a process (0: the calling thread's own name), escaped for display into
// at most 127 characters. Returns 0, -ESRCH when the process is gone, -ENOMEM or a read error.
int pid_get_comm(pid_t pid, char **ret);

// The command line of process pid (0: the caller), read up to max_columns bytes (SIZE_MAX: all):
// the arguments joined by spaces and escaped for display within max_columns, or quoted. Returns 0,
// -ESRCH when the process is gone, -ENOENT for an empty command line without
// PROCESS_CMDLINE_COMM_FALLBACK, or -ENOMEM.
int pid_get_cmdline(pid_t pid, size_t max_columns, ProcessCmdlineFlags flags, char **ret);
// The arguments as a vector; flags: 0 or PROCESS_CMDLINE_COMM_FALLBACK. Errors as above.
int pid_get_cmdline_strv(pid_t pid, ProcessCmdlineFlags flags, char ***ret);

// The state letter of process pid ('R' for the caller and 0). Returns it, -ESRCH when the process
// is gone, -EIO for a malformed stat file.
int get_process_state(pid_t pid);
// The parent of process pid (0: the caller). Returns 0, -EADDRNOTAVAIL for PID 1 and for a parent
// outside our PID namespace, -ESRCH when the process is gone, -EIO or -ERANGE for a malformed stat
// file. ret may be NULL.
int get_process_ppid(pid_t pid, pid_t *ret);
// When process pid started, in microseconds since boot. Returns 0, -ESRCH, or -EIO for a malformed
// stat file. ret may be NULL.
int pid_get_start_time(pid_t pid, usec_t *ret);
// Returns 1 for a kernel thread, 0 for anything else (the caller, PIDs 0 and 1 without reading),
// -ESRCH when the process is gone, -EINVAL for a negative PID or a malformed stat file.
int pid_is_kernel_thread(pid_t pid);
// The first number of the line starting with field ("Uid:", "Gid:") of the status file of pid.
// Returns 0, -EINVAL for a negative PID, -ESRCH when the process is gone, -EIO without the field,
// or the errors of parse_uid().
int get_process_id(pid_t pid, const char *field, uid_t *ret);
// The real user ID of process pid (0: the caller). Errors as get_process_id(). ret may be NULL.
int pid_get_uid(pid_t pid, uid_t *ret);

// Returns 1 unless the process is gone or a zombie (0); -ESRCH for a negative PID, or a read error.
int pid_is_alive(pid_t pid);
// Whether the caller is the parent of pid: 1 or 0 (0 for PIDs 0 and 1), -ESRCH for a negative PID,
// or the errors of get_process_ppid().
int pid_is_my_child(pid_t pid);

// The execution domain of the calling process, as personality() takes it.
#define PERSONALITY_INVALID 0xffffffffUL

// personality() with its error as a negative errno: the previous personality, or -errno.
int safe_personality(unsigned long p);
// The current personality reduced to the 32-bit companion of the native architecture or the native
// one. Returns 0 or -errno.
int opinionated_personality(unsigned long *ret);
// The personality named by an architecture name: the native architecture or its 32-bit companion;
// PERSONALITY_INVALID for NULL and any other name.
unsigned long personality_from_string(const char *s) _pure_;
// The architecture name of PER_LINUX or PER_LINUX32; NULL for anything else.
const char *personality_to_string(unsigned long p) _const_;

// Closes the log and every descriptor above 2, reaps children as they end, and never returns.
_noreturn_ void freeze(void);

// The current working directory. Returns 0; -ENOMEDIUM when it lies outside the process's root;
// -errno when it cannot be read (-ENOENT when it was removed). ret may be NULL.
int safe_getcwd(char **ret);

// Forks a child named name, set up as flags say. Returns 0 in the child, 1 in the parent (the
// child's PID, or in the child its own, in *ret_pid), -errno in the parent on failure; with
// FORK_WAIT -EPROTO when the child exited non-zero. A child whose set-up fails exits with status 1.
int safe_fork_full(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds, ForkFlags flags,
                   pid_t *ret_pid);

// Waits for the child pid to end, retrying on EINTR. Returns 0 with *status filled (may be NULL), or -errno.
int wait_for_terminate(pid_t pid, siginfo_t *status);
// Waits for pid and judges its end. Returns 0 for exit status 0, the exit status when non-zero,
// -EPROTO for a signal or another end, or the wait's error.
int wait_for_terminate_and_check(const char *name, pid_t pid, WaitFlags flags);

// Starts fn(userdata) in a child made by clone() with flags (CLONE_VM and the TID and TLS flags are
// fatal assertions), on a stack carved from the caller's own: the child has its own copy of it.
// Returns the child's PID or -errno.
int clone_with_nested_stack(int (*fn)(void *), int flags, void *userdata);

// Returns 1 when the caller is PID 1 or a child subreaper, 0 if not, or -errno.
int is_reaper_process(void);

// SIGKILL, then reap. Returns wait_for_terminate()'s result.
int sigkill_wait(pid_t pid);
// Scope-exit form of sigkill_wait(): nothing for NULL or a PID of 0 or 1; keeps errno.
void sigkill_waitp(pid_t *pid);

#ifdef __cplusplus
}

FLAGS_OPERATORS(ProcessCmdlineFlags)
FLAGS_OPERATORS(ForkFlags)
FLAGS_OPERATORS(WaitFlags)
#endif
