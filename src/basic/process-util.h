// Processes: the cached PID and the calling process's own settings, inspection through /proc, forking and waiting.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

// "/proc/<pid>/<name>", or "/proc/self/<name>" for PID 0, built on the stack: a name longer than NAME_MAX
// is cut, which no caller's fixed name is.
struct ProcPath {
        char buf[STRLEN("/proc//") + DECIMAL_STR_MAX(pid_t) + NAME_MAX + 1];
        ProcPath(pid_t pid, const char *name) {
                if (pid == 0)
                        snprintf(buf, sizeof buf, "/proc/self/%s", name);
                else
                        snprintf(buf, sizeof buf, "/proc/%i/%s", static_cast<int>(pid), name);
        }
        const char *get() const { return buf; }
};

// Steps safe_fork_full() takes around the fork and in the child.
typedef enum ForkFlags : unsigned {
        FORK_RESET_SIGNALS = 1 << 0,       // child: default handlers, empty mask; parent blocks all around the fork
        FORK_CLOSE_ALL_FDS = 1 << 1,       // child: close every descriptor above 2 but the kept ones
        FORK_DEATHSIG_SIGTERM = 1 << 2,    // child: SIGTERM when the parent dies
        FORK_DEATHSIG_SIGINT = 1 << 3,     // child: SIGINT when the parent dies
        FORK_DEATHSIG_SIGKILL = 1 << 4,    // child: SIGKILL when the parent dies
        FORK_REARRANGE_STDIO = 1 << 5,     // child: the given descriptors (or /dev/null) as stdin, stdout, stderr
        FORK_REOPEN_LOG = 1 << 6,          // child: log opened only when needed during set-up, reopened at its end
        FORK_LOG = 1 << 7,                 // failures at error level, not debug
        FORK_WAIT = 1 << 8,                // parent waits; a non-zero exit status is -EPROTO
        FORK_MOUNTNS_SLAVE = 1 << 9,       // with FORK_NEW_MOUNTNS: "/" becomes a recursive slave
        FORK_PRIVATE_TMP = 1 << 10,        // with FORK_NEW_MOUNTNS: a fresh tmpfs on /tmp
        FORK_RLIMIT_NOFILE_SAFE = 1 << 11, // child: soft RLIMIT_NOFILE lowered to 1024
        FORK_STDOUT_TO_STDERR = 1 << 12,   // child: stdout a duplicate of stderr (without FORK_REARRANGE_STDIO)
        FORK_FLUSH_STDIO = 1 << 13,        // parent flushes stdout and stderr first
        FORK_CLOEXEC_OFF = 1 << 14,        // child: the kept descriptors lose close-on-exec
        FORK_KEEP_NOTIFY_SOCKET = 1 << 15, // child keeps $NOTIFY_SOCKET
        FORK_DETACH = 1 << 16,             // the child is adopted by the nearest reaper
        FORK_PACK_FDS = 1 << 17,           // with FORK_CLOSE_ALL_FDS: kept descriptors renumbered from 3 on
        FORK_NEW_MOUNTNS = 1 << 18,        // child: new mount namespace
        FORK_NEW_USERNS = 1 << 19,         // child: new user namespace
        FORK_NEW_NETNS = 1 << 20,          // child: new network namespace
        FORK_NEW_PIDNS = 1 << 21,          // child: new PID namespace, as its PID 1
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

typedef struct PidRef PidRef;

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

// Field n (as the proc manual counts them, 3 being the state) of the text of a /proc/PID/stat file into buf:
// the fields start after the last ")" of the text, as the command name before them may hold anything, ")"
// and newlines too. Returns 0, or -EIO when there is no such field or it does not fit size.
int proc_stat_field(const char *text, unsigned n, char *buf, size_t size);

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
// The real group ID of process pid (0: the caller). Errors as get_process_id(). ret may be NULL.
int get_process_gid(pid_t pid, gid_t *ret);
// The effective capability mask of process pid (0: the caller) in the kernel's hexadecimal form.
// Returns 0, -ESRCH when the process is gone or the field missing, or a read error.
int get_process_capeff(pid_t pid, char **ret);
// The umask of process pid (0: the caller). Returns 0, -ESRCH when the process is gone or the field
// missing, -EINVAL or -ERANGE for a malformed value, or a read error.
int get_process_umask(pid_t pid, mode_t *ret);

// The target of the link name in the /proc directory of process pid (0: the caller). Returns 0,
// -ESRCH when the link is missing and /proc is mounted, -ENOENT when it is not, or -errno.
int get_process_link_contents(pid_t pid, const char *name, char **ret);
// The working directory, respectively root directory, of process pid (0: the caller). Errors as
// get_process_link_contents(); for the caller's own directory those of safe_getcwd().
int get_process_cwd(pid_t pid, char **ret);
int get_process_root(pid_t pid, char **ret);

// The environment block of process pid (0: the caller), one variable a line, C-escaped. Returns 0,
// -ESRCH when the process is gone, -ENOBUFS when the text would exceed 0x4fffff bytes, or -errno.
int get_process_environ(pid_t pid, char **ret);
// The value of the environment variable field of process pid (0: the caller). Returns 1 with the
// value, 0 with *ret NULL when the variable is unset, -ESRCH when the process is gone, -ENOBUFS when
// a record exceeds 1 MiB or 5 MiB were read without finding it, -ENOMEM, or -errno.
int getenv_for_pid(pid_t pid, const char *field, char **ret);

// Opens /proc for proc_dir_read(). Returns 0 or -errno.
int proc_dir_open(DIR **ret);
// The next process listed in /proc. Returns 1 with its PID, 0 at the end (*ret = 0), or -errno.
int proc_dir_read(DIR *d, pid_t *ret);
// As proc_dir_read(), as a reference; processes gone before they could be opened are skipped.
// Returns 1, 0 at the end (*ret unset), or the errors of proc_dir_read() and pidref_set_pid().
int proc_dir_read_pidref(DIR *d, PidRef *ret);

// The leader process of the container machine, from its registration record (".host": PID 1).
// Returns 0, -EINVAL for a name that is no host name, -EHOSTDOWN when no such machine is
// registered, -EIO for a record without leader, of another class or with a leader below 2, the
// errors of parse_pid(), or a read error.
int container_get_leader(const char *machine, pid_t *ret);
// Whether process pid sees the same root directory as PID 1: 1 or 0 (0 for a negative pid, 1 for
// the caller), -ESRCH when the process is gone, or -errno.
int pid_from_same_root_fs(pid_t pid);

// Whether pid has not been reaped: 1 (also for PIDs 0 and 1, the caller, a zombie and a process we
// may not signal), 0 when it is gone, -ESRCH for a negative PID.
int pid_is_unwaited(pid_t pid);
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
// child's PID, or in the child its own, in *ret_pid; nothing with FORK_DETACH from a process that is
// no reaper), -errno in the parent on failure (with FORK_DETACH also the failed fork of the
// intermediary child); with FORK_WAIT -EPROTO when the child exited non-zero.
// A child whose set-up fails exits with status 1.
int safe_fork_full(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds, ForkFlags flags,
                   pid_t *ret_pid);
// safe_fork_full() with the child as a reference (a PID-only one when no pidfd can be had); FORK_WAIT
// is refused. Returns what safe_fork_full() returned.
int pidref_safe_fork_full(const char *name, const int stdio_fds[3], int except_fds[], size_t n_except_fds,
                          ForkFlags flags, PidRef *ret_pidref);

// Spawns path with all signals blocked, straight into cgroup (a path in our own hierarchy) when the
// kernel and C library can, and remembers for the process what they cannot. Returns 1 when spawned
// into the cgroup, 0 when spawned without it (none asked, or the caller must move the process),
// -EUCLEAN when the cgroup is threaded and cannot be spawned into, or -errno.
int posix_spawn_wrapper(const char *path, char *const *argv, char *const *envp, const char *cgroup, PidRef *ret_pidref);
// posix_spawn_wrapper() for a caller that knows the program. All descriptors it needs, and every one
// not marked close-on-exec, are below keep_below: the child copies only that part of the descriptor
// table, so what a spawn copies does not grow with the caller's other descriptors (negative: the
// whole table). With boost the program calls spawn_boost_drop() first thing: the child may run at a
// real-time priority until then, so that the wait for its exec does not queue behind the machine's
// load for a processor.
int posix_spawn_wrapper_full(const char *path, char *const *argv, char *const *envp, const char *cgroup, int keep_below,
                             bool boost, PidRef *ret_pidref);
// Puts a program that posix_spawn_wrapper_full() started with boost back to the default policy at its
// nice level, if the spawn's real-time priority is still on it. Returns 1 when it did, 0 when there
// was none, or -errno.
int spawn_boost_drop(void);

// For helper children: exits 0 for error >= 0; otherwise writes the negative errno as a 4-byte int
// to errno_fd and exits 1.
_noreturn_ void report_errno_and_exit(int errno_fd, int error);

// Waits for the child pid to end, retrying on EINTR. Returns 0 with *status filled (may be NULL), or -errno.
int wait_for_terminate(pid_t pid, siginfo_t *status);
// Waits for pid and judges its end. Returns 0 for exit status 0, the exit status when non-zero,
// -EPROTO for a signal or another end, or the wait's error.
int wait_for_terminate_and_check(const char *name, pid_t pid, WaitFlags flags);
// Waits at most timeout for the child pid to end; SIGCHLD must be blocked in the calling thread.
// Returns 0 when it exited with status 0, -EPROTO for any other end, -ETIMEDOUT when the time ran
// out, or -errno.
int wait_for_terminate_with_timeout(pid_t pid, usec_t timeout);

// Starts fn(userdata) in a child made by clone() with flags (CLONE_VM and the TID and TLS flags are
// fatal assertions), on a stack carved from the caller's own: the child has its own copy of it.
// Returns the child's PID or -errno.
int clone_with_nested_stack(int (*fn)(void *), int flags, void *userdata);
// As clone_with_nested_stack() with CLONE_PIDFD added: the child's pidfd (close-on-exec) goes to
// *ret_pidfd. Returns the child's PID or -errno; *ret_pidfd is written only on success.
int clone_with_nested_stack_pidfd(int (*fn)(void *), int flags, void *userdata, int *ret_pidfd);

// Returns 1 when the caller is PID 1 or a child subreaper, 0 if not, or -errno.
int is_reaper_process(void);
// Makes the caller a child subreaper, or not. Returns 0, -EINVAL for false in PID 1, or -errno.
int make_reaper_process(bool b);

// Sends sig, and SIGCONT after it unless sig is SIGKILL or SIGCONT. Returns 0 or kill()'s -errno.
int kill_and_sigcont(pid_t pid, int sig);
// SIGKILL, then reap. Returns wait_for_terminate()'s result.
int sigkill_wait(pid_t pid);
// SIGTERM and SIGCONT, then reap. Returns wait_for_terminate()'s result.
int sigterm_wait(pid_t pid);
// SIGKILL without waiting.
void sigkill_nowait(pid_t pid);
// Scope-exit forms of sigkill_wait() and sigkill_nowait(): nothing for NULL or a PID of 0 or 1;
// keep errno.
void sigkill_waitp(pid_t *pid);
void sigkill_nowaitp(pid_t *pid);

// Lets PID 1 running under Valgrind have it write its summary, from a child that exits normally.
void valgrind_summary_hack(void);

// The name of a SIGCHLD si_code (CLD_EXITED…CLD_CONTINUED); NULL for anything else.
const char *sigchld_code_to_string(int code) _const_;
// Returns the code, or -EINVAL.
int sigchld_code_from_string(const char *s) _pure_;
// The name of a scheduling policy, or its number for one without a name. Returns 0, -ERANGE for a
// negative policy, or -ENOMEM.
int sched_policy_to_string_alloc(int policy, char **ret);
// The policy of a name or a non-negative decimal number. Returns it, or -EINVAL.
int sched_policy_from_string(const char *s) _pure_;

// Numeric order of the PIDs pointed to: -1, 0 or 1.
int pid_compare_func(const pid_t *a, const pid_t *b) _pure_;
// A signal number 1..64 in decimal. Returns 0, -EINVAL outside that range, or the errors of
// safe_atoi(). ret may be NULL.
int parse_signo(const char *s, int *ret);

#ifdef __cplusplus
}

FLAGS_OPERATORS(ProcessCmdlineFlags)
FLAGS_OPERATORS(ForkFlags)
FLAGS_OPERATORS(WaitFlags)
#endif
