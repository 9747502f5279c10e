// Running the programs of directories (generators, environment generators) in a forked runner, with
// their output gathered through callbacks; agents on the terminal; the checked exec; the names of
// command and directory flags.
#include "exec-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "conf-files.h"
#include "env-file.h"
#include "env-util.h"
#include "errno-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "serialize.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

constexpr int EXIT_SKIP_REMAINING = 77;

// Whether a user other than root and us could change what we are about to run with our privileges.
bool writable_by_others(const struct stat *st) {
        return (st->st_mode & S_IWOTH) || ((st->st_mode & S_IWGRP) && st->st_gid != 0) ||
               ((st->st_mode & S_IWUSR) && st->st_uid != 0 && st->st_uid != geteuid());
}

// Opens the program at path for executing it through its descriptor. Returns 1 with it, 0 when it
// is masked or refused (logged), or -errno.
int open_program(const char *path, ExecDirFlags flags, int *ret_fd) {
        if (path_equal(path, "/dev/null")) {
                log_debug("%s is masked, skipping.", path);
                return 0;
        }
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
        struct stat st;
        if (!fd || fstat(fd.get(), &st) < 0) {
                log_full_errno(FLAGS_SET(flags, EXEC_DIR_WARN_WORLD_WRITABLE) ? LOG_WARNING : LOG_DEBUG, errno,
                               "Failed to stat '%s', ignoring: %m", path);
                return -errno;
        }
        if (null_or_empty(&st)) {
                log_debug("%s is masked, skipping.", path);
                return 0;
        }
        if (S_ISREG(st.st_mode) && writable_by_others(&st)) {
                log_error("'%s' can be written by users other than root, which is a security risk as it would be "
                          "executed with privileges. Refusing to execute it; remove the write permission bits.",
                          path);
                return 0;
        }
        *ret_fd = TAKE_FD(fd);
        return 1;
}

// The program child: never returns.
_noreturn_ void exec_program(int fd, const char *path, char *argv[], ExecDirFlags flags) {
        if (FLAGS_SET(flags, EXEC_DIR_SET_VEXMORA_EXEC_PID)) {
                char buf[DECIMAL_STR_MAX(pid_t)];
                (void) snprintf(buf, sizeof buf, "%i", static_cast<int>(getpid_cached()));
                if (setenv("VEXMORA_EXEC_PID", buf, 1) < 0)
                        log_warning_errno(errno, "Failed to set $VEXMORA_EXEC_PID, ignoring: %m");
        }

        size_t n = std::max<size_t>(strv_length(argv), 1);
        Owned<char *, free> args{malloc_array<char *>(n + 1)};
        if (!args) {
                log_oom();
                _exit(EXIT_FAILURE);
        }
        args.get()[0] = const_cast<char *>(path);
        for (size_t i = 1; i < n; i++)
                args.get()[i] = argv[i];
        args.get()[n] = nullptr;

        int r = fexecve_or_execve(fd, path, args.get(), environ);
        log_error_errno(r, "Failed to execute %s: %m", path);
        _exit(EXIT_FAILURE);
}

struct Runner {
        char *const *paths;
        const char *root;
        const gather_stdout_callback_t *callbacks;
        void *const *callback_args;
        char **argv;
        ExecDirFlags flags;
};

// Forks and executes one program. Returns its PID, 0 when it was skipped, or -errno (also skipped).
pid_t start_program(const Runner &run, const char *path, int out_fd) {
        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr args{run.argv && run.argv[0] ? quote_command_line(run.argv + 1, SHELL_QUOTE_EMPTY) : nullptr};
                log_debug("About to execute %s%s%s", path, args ? " " : "", args ? args.get() : "");
        }

        OwnedFd fd;
        if (int r = open_program(path, run.flags, fd.put()); r <= 0)
                return r;

        int stdio[3] = {STDIN_FILENO, out_fd >= 0 ? out_fd : STDOUT_FILENO, STDERR_FILENO};
        int keep = fd.get();
        pid_t pid;
        int r = safe_fork_full("(exec-inner)", stdio, &keep, 1,
                               FORK_DEATHSIG_SIGTERM | FORK_LOG | FORK_RLIMIT_NOFILE_SAFE | FORK_REARRANGE_STDIO |
                                       FORK_CLOSE_ALL_FDS,
                               &pid);
        if (r < 0)
                return r;
        if (r == 0)
                exec_program(keep, path, run.argv, run.flags);
        return pid;
}

// Runs one program after the other; returns the runner's exit status.
int run_serially(const Runner &run) {
        bool with_callbacks = run.callbacks;
        for (char *p : strv_range(run.paths)) {
                OwnedStr path{run.root ? path_join(run.root, p) : strdup(p)};
                if (!path)
                        return log_oom(), EXIT_FAILURE;

                OwnedFd out;
                if (with_callbacks) {
                        OwnedStr fn;
                        if (int r = path_extract_filename(path.get(), fn.put()); r < 0)
                                return log_error_errno(r, "Failed to extract filename from path '%s': %m", path.get()),
                                       EXIT_FAILURE;
                        int fd = open_serialization_fd(fn.get());
                        if (fd < 0)
                                return log_error_errno(fd, "Failed to open serialization file: %m"), EXIT_FAILURE;
                        out = OwnedFd{fd};
                }

                pid_t pid = start_program(run, path.get(), out.get());
                if (pid <= 0)
                        continue;

                int r = wait_for_terminate_and_check(path.get(), pid, WAIT_LOG_ABNORMAL);
                if (r < 0)
                        return EXIT_FAILURE;
                bool skip_remaining = false;
                if (r == EXIT_SKIP_REMAINING && FLAGS_SET(run.flags, EXEC_DIR_SKIP_REMAINING)) {
                        log_info("%s succeeded with exit status %i, not executing remaining executables.", path.get(),
                                 r);
                        skip_remaining = true;
                } else if (r > 0) {
                        if (!FLAGS_SET(run.flags, EXEC_DIR_IGNORE_ERRORS))
                                return log_error("%s failed with exit status %i.", path.get(), r), r;
                        log_warning("%s failed with exit status %i, ignoring.", path.get(), r);
                }

                if (with_callbacks) {
                        if (lseek(out.get(), 0, SEEK_SET) < 0)
                                return log_error_errno(errno, "Failed to seek on serialization fd: %m"), EXIT_FAILURE;
                        if (r = run.callbacks[STDOUT_GENERATE](TAKE_FD(out), run.callback_args[STDOUT_GENERATE]); r < 0)
                                return log_error_errno(r, "Failed to process output from %s: %m", path.get()),
                                       EXIT_FAILURE;
                }
                if (skip_remaining)
                        break;
        }
        return EXIT_SUCCESS;
}

// Starts all programs, then waits for them in order; returns the runner's exit status.
int run_in_parallel(const Runner &run) {
        // The programs started, by PID and path, in start order.
        Owned<pid_t, free> pids{malloc_array<pid_t>(strv_length(run.paths))};
        OwnedStrv paths;
        size_t n = 0;
        if (!pids)
                return log_oom(), EXIT_FAILURE;
        for (char *p : strv_range(run.paths)) {
                OwnedStr path{run.root ? path_join(run.root, p) : strdup(p)};
                if (!path)
                        return log_oom(), EXIT_FAILURE;
                pid_t pid = start_program(run, path.get(), -EBADF);
                if (pid <= 0)
                        continue;
                if (strv_consume_with_size(inout(paths), &n, TAKE_PTR(path)) < 0)
                        return log_oom(), EXIT_FAILURE;
                pids.get()[n - 1] = pid;
        }
        for (size_t i = 0; i < n; i++) {
                int r = wait_for_terminate_and_check(paths.get()[i], pids.get()[i], WAIT_LOG);
                if (r < 0)
                        return EXIT_FAILURE;
                if (r > 0 && !FLAGS_SET(run.flags, EXEC_DIR_IGNORE_ERRORS))
                        return r;
        }
        return EXIT_SUCCESS;
}

_noreturn_ void runner_main(const Runner &run, usec_t timeout, char *envp[], int serialization_fd) {
        if (timeout != USEC_INFINITY)
                // Our dispositions are the defaults: SIGALRM ends us, and the programs get SIGTERM.
                alarm(static_cast<unsigned>((timeout + USEC_PER_SEC - 1) / USEC_PER_SEC));

        for (char *e : strv_range(envp))
                if (putenv(e) != 0) {
                        log_error_errno(errno, "Failed to set environment variable: %m");
                        _exit(EXIT_FAILURE);
                }

        bool parallel = FLAGS_SET(run.flags, EXEC_DIR_PARALLEL) && !run.callbacks;
        int r = parallel ? run_in_parallel(run) : run_serially(run);
        if (r != EXIT_SUCCESS)
                _exit(r);

        if (run.callbacks)
                if (int q = run.callbacks[STDOUT_COLLECT](serialization_fd, run.callback_args[STDOUT_COLLECT]); q < 0) {
                        log_error_errno(q, "Callback two failed: %m");
                        _exit(EXIT_FAILURE);
                }
        _exit(EXIT_SUCCESS);
}

} // namespace

int execute_strv(const char *name, char *const *paths, const char *root, usec_t timeout,
                 const gather_stdout_callback_t callbacks[_STDOUT_CONSUME_MAX],
                 void *const callback_args[_STDOUT_CONSUME_MAX], char *argv[], char *envp[], ExecDirFlags flags) {
        assert_se(!FLAGS_SET(flags, EXEC_DIR_PARALLEL | EXEC_DIR_SKIP_REMAINING));
        if (strv_isempty(paths))
                return 0;

        OwnedFd fd;
        if (callbacks) {
                assert_se(name && callback_args);
                assert_se(callbacks[STDOUT_GENERATE] && callbacks[STDOUT_COLLECT] && callbacks[STDOUT_CONSUME]);
                int r = open_serialization_fd(name);
                if (r < 0)
                        return log_error_errno(r, "Failed to open serialization file: %m");
                fd = OwnedFd{r};
        }

        pid_t pid;
        int r = safe_fork_full("(vx-exec-strv)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM | FORK_LOG, &pid);
        if (r < 0)
                return r;
        if (r == 0)
                runner_main(Runner{paths, root, callbacks, callback_args, argv, flags}, timeout, envp, fd.get());

        r = wait_for_terminate_and_check(name, pid, static_cast<WaitFlags>(0));
        if (r < 0)
                return r;
        if (r > 0 && !FLAGS_SET(flags, EXEC_DIR_IGNORE_ERRORS))
                return r;
        if (!callbacks)
                return 0;

        if (lseek(fd.get(), 0, SEEK_SET) < 0)
                return log_error_errno(errno, "Failed to rewind serialization fd: %m");
        if (r = callbacks[STDOUT_CONSUME](TAKE_FD(fd), callback_args[STDOUT_CONSUME]); r < 0)
                return log_error_errno(r, "Failed to parse returned data: %m");
        return 0;
}

int execute_directories(const char *const *directories, usec_t timeout,
                        const gather_stdout_callback_t callbacks[_STDOUT_CONSUME_MAX],
                        void *const callback_args[_STDOUT_CONSUME_MAX], char *argv[], char *envp[],
                        ExecDirFlags flags) {
        assert_se(!strv_isempty(const_cast<char *const *>(directories)));

        OwnedStrv paths;
        if (int r = conf_files_list_strv(paths.put(), nullptr, nullptr,
                                         CONF_FILES_EXECUTABLE | CONF_FILES_ACCEPT_REGULAR | CONF_FILES_SKIP_MASKED,
                                         directories);
            r < 0)
                return log_error_errno(r, "Failed to enumerate executables: %m");
        if (strv_isempty(paths.get())) {
                log_debug("No executables found.");
                return 0;
        }

        OwnedStr name;
        if (callbacks)
                if (int r = path_extract_filename(directories[0], name.put()); r < 0)
                        return log_error_errno(r, "Failed to extract file name from '%s': %m", directories[0]);

        return execute_strv(name.get(), paths.get(), nullptr, timeout, callbacks, callback_args, argv, envp, flags);
}

int gather_environment_generate(int fd, void *arg) {
        char ***env = static_cast<char ***>(arg);
        OwnedFd owned{fd};
        OwnedFile f;
        if (int r = take_fdopen_unlocked(owned, "re", f.put()); r < 0)
                return r;

        OwnedStrv pairs;
        if (int r = load_env_file_pairs(f.get(), nullptr, pairs.put()); r < 0)
                return r;
        char **p = pairs.get();
        for (size_t i = 0; p && p[i] && p[i + 1]; i += 2) {
                const char *key = p[i], *value = p[i + 1];
                if (!env_name_is_valid(key)) {
                        log_warning("Invalid variable assignment \"%s=...\", ignoring.", key);
                        continue;
                }
                if (int r = strv_env_assign(env, key, value); r < 0)
                        return r;
                // Later programs of the same run see it too.
                if (setenv(key, value, 1) < 0)
                        return -errno;
        }
        return 0;
}

int gather_environment_collect(int fd, void *arg) {
        char ***env = static_cast<char ***>(arg);
        OwnedFd owned{fd};
        OwnedFile f{take_fdopen(owned, "we")};
        if (!f)
                return -errno;
        if (int r = serialize_strv(f.get(), "env", *env); r < 0)
                return r;
        return fflush_and_check(f.get());
}

int gather_environment_consume(int fd, void *arg) {
        char ***env = static_cast<char ***>(arg);
        OwnedFd owned{fd};
        OwnedFile f{take_fdopen(owned, "re")};
        if (!f)
                return -errno;

        int ret = 0;
        for (;;) {
                OwnedStr line;
                int r = read_line(f.get(), LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                const char *v = startswith(line.get(), "env=");
                if (!v) {
                        log_debug("Serialization line unexpectedly didn't start with \"env=\", ignoring: %s",
                                  line.get());
                        if (ret == 0)
                                ret = -EINVAL;
                        continue;
                }
                if (r = deserialize_environment(v, env); r < 0) {
                        log_debug_errno(r, "Failed to deserialize line \"%s\": %m", line.get());
                        if (ret == 0)
                                ret = r;
                }
        }
        return ret;
}

const GatherCallbacks gather_environment = {
        gather_environment_generate,
        gather_environment_collect,
        gather_environment_consume,
};

int fexecve_or_execve(int executable_fd, const char *executable, char *const argv[], char *const envp[]) {
        if (executable_fd < 0)
                return -EBADF;
        if (isempty(executable) || strv_isempty(argv))
                return -EINVAL;

        // The descriptor names the file that was checked; a path could be swapped before the exec.
        (void) syscall(SYS_execveat, executable_fd, "", argv, envp, AT_EMPTY_PATH);
        if (errno == ENOENT) {
                // A script's interpreter opens it through /dev/fd, which close-on-exec would close.
                int fl = fcntl(executable_fd, F_GETFD);
                if (fl >= 0 && (fl & FD_CLOEXEC) && fcntl(executable_fd, F_SETFD, fl & ~FD_CLOEXEC) >= 0) {
                        (void) syscall(SYS_execveat, executable_fd, "", argv, envp, AT_EMPTY_PATH);
                        PROTECT_ERRNO;
                        (void) fcntl(executable_fd, F_SETFD, fl);
                }
        }
        if (!ERRNO_IS_NOT_SUPPORTED(errno))
                return -errno;

        execve(executable, argv, envp);
        return -errno;
}

int _fork_agent(const char *name, const int except[], size_t n_except, pid_t *ret_pid, const char *path, ...) {
        assert_se(path);

        // Our own copy: the fork may reorder the kept descriptors.
        Owned<int, free> keep{static_cast<int *>(memdup(except, n_except * sizeof(int)))};
        if (!keep)
                return -ENOMEM;
        int r = safe_fork_full(name, nullptr, keep.get(), n_except,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGTERM | FORK_REOPEN_LOG |
                                       FORK_RLIMIT_NOFILE_SAFE,
                               ret_pid);
        if (r < 0)
                return r;
        if (r > 0)
                return 0;

        bool stdin_tty = isatty_safe(STDIN_FILENO), stdout_tty = isatty_safe(STDOUT_FILENO),
             stderr_tty = isatty_safe(STDERR_FILENO);
        if (!stdin_tty || !stdout_tty || !stderr_tty) {
                int mode = stdin_tty ? O_WRONLY : (stdout_tty && stderr_tty ? O_RDONLY : O_RDWR);
                int fd = open("/dev/tty", mode | O_NOCTTY | O_CLOEXEC);
                if (fd < 0 && errno != ENXIO) {
                        log_error_errno(errno, "Failed to open /dev/tty: %m");
                        _exit(EXIT_FAILURE);
                }
                if (fd >= 0) {
                        const struct {
                                bool tty;
                                int target;
                                const char *what;
                        } slots[] = {
                                {stdin_tty, STDIN_FILENO, "STDIN"},
                                {stdout_tty, STDOUT_FILENO, "STDOUT"},
                                {stderr_tty, STDERR_FILENO, "STDERR"},
                        };
                        for (auto s : slots)
                                if (!s.tty && dup2(fd, s.target) < 0) {
                                        log_error_errno(errno, "Failed to dup2 /dev/tty to %s: %m", s.what);
                                        _exit(EXIT_FAILURE);
                                }
                        if (fd > STDERR_FILENO)
                                (void) close(fd);
                }
        }

        size_t n = 0;
        va_list ap;
        va_start(ap, path);
        while (va_arg(ap, char *))
                n++;
        va_end(ap);
        Owned<char *, free> args{malloc_array<char *>(n + 1)};
        if (!args) {
                log_oom();
                _exit(EXIT_FAILURE);
        }
        va_start(ap, path);
        for (size_t i = 0; i <= n; i++)
                args.get()[i] = va_arg(ap, char *);
        va_end(ap);

        execv(path, args.get());
        log_error_errno(errno, "Failed to execute %s: %m", path);
        _exit(EXIT_FAILURE);
}

int terminal_agent_may_start(void) {
        if (int r = get_ctty_devnr(0, nullptr); r < 0)
                return r == -ENXIO ? 0 : r;
        // The agent's state is the process's, kept by the main thread.
        if (!is_main_thread())
                return -EPERM;
        return 1;
}

int terminal_agent_stop(pid_t *pid) {
        assert_se(pid);

        if (*pid <= 0)
                return 0;
        pid_t p = *pid;
        *pid = 0;
        return sigterm_wait(p);
}

namespace {

// Indexed by bit position.
const char *const exec_command_flags_table[] = {
        "ignore-failure", "privileged", "no-setuid", "ambient", "no-env-expand",
};

} // namespace

const char *exec_command_flags_to_string(ExecCommandFlags i) {
        for (size_t b = 0; b < ELEMENTSOF(exec_command_flags_table); b++)
                if (i == (1U << b))
                        return exec_command_flags_table[b];
        return nullptr;
}

int exec_command_flags_from_string(const char *s) {
        ssize_t b = string_table_lookup(exec_command_flags_table, ELEMENTSOF(exec_command_flags_table), s);
        if (b < 0)
                return -EINVAL;
        return 1 << b;
}

int exec_command_flags_to_strv(ExecCommandFlags flags, char ***ret) {
        OwnedStrv l;
        for (unsigned b = 0; b < sizeof(unsigned) * 8; b++) {
                if (!(flags & (1U << b)))
                        continue;
                const char *n = exec_command_flags_to_string(static_cast<ExecCommandFlags>(1U << b));
                if (!n)
                        return -EINVAL;
                if (strv_extend(inout(l), n) < 0)
                        return -ENOMEM;
        }
        *ret = TAKE_PTR(l);
        return 0;
}

int exec_command_flags_from_strv(char *const *l, ExecCommandFlags *ret) {
        unsigned flags = 0;
        for (char *s : strv_range(l)) {
                int f = exec_command_flags_from_string(s);
                if (f < 0)
                        return f;
                flags |= static_cast<unsigned>(f);
        }
        *ret = static_cast<ExecCommandFlags>(flags);
        return 0;
}

int exec_directory_flags_from_string(const char *s) {
        if (isempty(s))
                return 0;
        if (streq(s, "ro"))
                return EXEC_DIRECTORY_READ_ONLY;
        return -EINVAL;
}
