// Running the programs of directories (generators, environment generators) in a forked runner, with
// their output gathered through callbacks; agents on the terminal; the checked exec; the names of
// command and directory flags.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

typedef enum ExecDirFlags : unsigned {
        EXEC_DIR_PARALLEL = 1 << 0,             // start all before waiting (not with callbacks)
        EXEC_DIR_IGNORE_ERRORS = 1 << 1,        // a failing program neither stops the run nor fails it
        EXEC_DIR_SET_VEXMORA_EXEC_PID = 1 << 2, // $VEXMORA_EXEC_PID is each program's own PID
        EXEC_DIR_SKIP_REMAINING = 1 << 3,       // exit status 77 ends the run successfully
        EXEC_DIR_WARN_WORLD_WRITABLE = 1 << 4,  // say why a program writable by others is refused
} ExecDirFlags;

typedef enum {
        STDOUT_GENERATE, // a program's output, after it ran
        STDOUT_COLLECT,  // the runner's result, written for the caller
        STDOUT_CONSUME,  // that result, read back by the caller
        _STDOUT_CONSUME_MAX,
} GatherStdoutType;

// Owns fd (closes it, also on error). Returns 0 or -errno.
typedef int (*gather_stdout_callback_t)(int fd, void *arg);
typedef gather_stdout_callback_t GatherCallbacks[_STDOUT_CONSUME_MAX];

typedef enum ExecCommandFlags : unsigned {
        EXEC_COMMAND_IGNORE_FAILURE = 1 << 0,
        EXEC_COMMAND_FULLY_PRIVILEGED = 1 << 1,
        EXEC_COMMAND_NO_SETUID = 1 << 2,
        EXEC_COMMAND_AMBIENT_MAGIC = 1 << 3,
        EXEC_COMMAND_NO_ENV_EXPAND = 1 << 4,
} ExecCommandFlags;

typedef enum ExecDirectoryFlags : unsigned {
        EXEC_DIRECTORY_READ_ONLY = 1 << 0,
        EXEC_DIRECTORY_NESTED = 1 << 1, // at or below another item of the same type
} ExecDirectoryFlags;

#ifdef __cplusplus
extern "C" {
#endif

// The three callbacks that turn environment generators' output into an environment; each argument
// points to a string vector.
extern const GatherCallbacks gather_environment;
int gather_environment_generate(int fd, void *arg);
int gather_environment_collect(int fd, void *arg);
int gather_environment_consume(int fd, void *arg);

// Runs paths (below root) in a runner child, serially or in parallel, killed after timeout.
// Returns 0, the exit status of the first failing program (without EXEC_DIR_IGNORE_ERRORS), -EPROTO
// when the runner died (time-out), or -errno. Programs that users other than root (and the caller)
// can write are refused.
int execute_strv(const char *name, char *const *paths, const char *root, usec_t timeout,
                 const gather_stdout_callback_t callbacks[_STDOUT_CONSUME_MAX],
                 void *const callback_args[_STDOUT_CONSUME_MAX], char *argv[], char *envp[], ExecDirFlags flags);
// execute_strv() on the executables of directories, one per file name (the first directory's), in
// name order. Returns as execute_strv(), or the listing's error.
int execute_directories(const char *const *directories, usec_t timeout,
                        const gather_stdout_callback_t callbacks[_STDOUT_CONSUME_MAX],
                        void *const callback_args[_STDOUT_CONSUME_MAX], char *argv[], char *envp[], ExecDirFlags flags);

// Forks name, which keeps except_fds, gets the terminal on stdio that isn't one, and executes path
// with the arguments that follow (argv[0] first, NULL last). Returns 0 with the PID, or -errno.
int _fork_agent(const char *name, const int except[], size_t n_except, pid_t *ret_pid, const char *path,
                ...) _sentinel_;

// Executes the file behind executable_fd (executable names it for messages and kernels that refuse
// descriptors). Returns -EBADF, -EINVAL for an empty name or argv, or the exec's -errno.
int fexecve_or_execve(int executable_fd, const char *executable, char *const argv[], char *const envp[]);

const char *exec_command_flags_to_string(ExecCommandFlags i) _const_;
// The flag of that name, or -EINVAL.
int exec_command_flags_from_string(const char *s) _pure_;
// The names of the set bits. Returns 0 (NULL for none), -EINVAL for a bit without name, or -ENOMEM.
int exec_command_flags_to_strv(ExecCommandFlags flags, char ***ret);
// Returns 0, or -EINVAL for an unknown name (nothing stored).
int exec_command_flags_from_strv(char *const *l, ExecCommandFlags *ret);
// "" and NULL: 0; "ro": read-only; else -EINVAL.
int exec_directory_flags_from_string(const char *s) _pure_;

#ifdef __cplusplus
}

FLAGS_OPERATORS(ExecDirFlags)
FLAGS_OPERATORS(ExecCommandFlags)

// For the agents a tool starts on its terminal (password, polkit): 1 when one may start now, 0 without a
// controlling terminal (nobody could answer it), -EPERM off the main thread, or the error of looking the
// terminal up.
int terminal_agent_may_start(void);
// Forgets the agent *pid and stops it (SIGTERM and SIGCONT, then reaped). Returns 0 when none ran, or the
// error of waiting for it.
int terminal_agent_stop(pid_t *pid);

template <class... Args>
static inline int fork_agent(const char *name, const int except[], size_t n_except, pid_t *ret_pid, const char *path,
                             Args... args) {
        return _fork_agent(name, except, n_except, ret_pid, path, static_cast<const char *>(args)...,
                           static_cast<const char *>(nullptr));
}
#endif
