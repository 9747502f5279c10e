// The pager: long output of the command-line tools piped through a child pager, and manual pages.
#include "pager.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "vexmora/vx-login.h"
#include "copy.h"
#include "env-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "io-util.h"
#include "locale-util.h"
#include "log.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

// One pager per process, owned by the main thread.
pid_t pager_pid = 0;
// Where the streams pointed before the pager, negative while nothing is saved; restore_stream()
// uses and closes these copies.
int stored_stdout = -EBADF;
int stored_stderr = -EBADF;
// Kept apart from the copies, because redirect_into_pager() can save a copy and then fail in
// dup2(). The stream was not changed then, and only the copy needs closing.
bool stdout_redirected = false;
bool stderr_redirected = false;
// What SIGINT did before the pager took Ctrl-C for itself.
struct sigaction saved_sigint;
// True only while saved_sigint holds a real action, so that pager_close() never installs an unset
// one.
bool sigint_saved = false;

// Not a program to execute: run_pager_child() recognizes this name and copies the data itself.
constexpr const char *BUILTIN_PAGER = "(built-in)";
// Tried in this order. The built-in one has to stay last, as its branch ends the process.
constexpr const char *const fallback_pagers[] = {"pager", "less", "more", BUILTIN_PAGER};

bool pager_allowed(const char *name, bool secure) {
        // less keeps its shell escapes and file commands shut under $LESSSECURE; the others may not.
        return !secure || streq(name, "less") || streq(name, BUILTIN_PAGER);
}

// Writes name with its NUL into the pipe that tells the parent which program took over.
void report_pager_name(int fd, const char *name) {
        // The length includes the NUL, which keeps the names of successive attempts apart.
        if (int r = loop_write_full(fd, name, strlen(name) + 1, USEC_INFINITY); r < 0) {
                log_error_errno(r, "Failed to write pager name to socket: %m");
                _exit(EXIT_FAILURE);
        }
}

// The first source with an answer decides: the explicit setting, then a sudo environment, then the
// owner of the session. A value that does not parse and a failed owner lookup both count as
// secure.
bool decide_secure_mode(void) {
        int r = secure_getenv_bool("VEXMORA_PAGERSECURE");
        if (r >= 0)
                return r;
        // -ENXIO stands for a variable that is not set, which is no error and leads on to the
        // other checks.
        if (r != -ENXIO) {
                log_warning_errno(r, "Unable to parse $VEXMORA_PAGERSECURE, assuming true: %m");
                return true;
        }
        if (getenv("SUDO_UID"))
                return true;

        // A pager run on behalf of another user than the one logged in must not hand out a shell.
        uid_t uid;
        r = vx_pid_get_owner_uid(0, &uid);
        if (r < 0) {
                log_debug_errno(r, "vx_pid_get_owner_uid() failed, enabling pager secure mode: %m");
                return true;
        }
        // In a session of user 1000 a tool running as root compares 1000 with 0 and gets secure
        // mode; root in a session of its own does not.
        return uid != geteuid();
}

// Runs in the forked child and leaves only through exec or _exit(), so neither the exit handlers
// nor the destructors of pager_open() run a second time here. The environment must be complete
// before the first exec attempt, as the pager inherits it.
_noreturn_ void run_pager_child(int pager_fd[2], int exe_name_fd[2], const char *less_opts, char **pager_args) {
        if (dup2(pager_fd[0], STDIN_FILENO) < 0) {
                log_error_errno(errno, "Failed to duplicate file descriptor to STDIN: %m");
                _exit(EXIT_FAILURE);
        }
        // The write end must go too: the built-in pager does no exec that would close it, and
        // would then never see the end of its own input.
        safe_close_pair(pager_fd);

        if (setenv("LESS", less_opts, 1) < 0) {
                log_error_errno(errno, "Failed to set environment variable LESS: %m");
                _exit(EXIT_FAILURE);
        }

        const char *charset = getenv("VEXMORA_LESSCHARSET");
        // The locale is asked only without an explicit charset; if it is not UTF-8, LESSCHARSET
        // stays as inherited.
        if (!charset && is_locale_utf8())
                charset = "utf-8";
        if (charset && setenv("LESSCHARSET", charset, 1) < 0) {
                log_error_errno(errno, "Failed to set environment variable LESSCHARSET: %m");
                _exit(EXIT_FAILURE);
        }

        // Any value that parses counts, even a false one, since the caller has then made a choice.
        // With the variable unset, pager_args is ignored and only the fallbacks run.
        bool trust_pager = secure_getenv_bool("VEXMORA_PAGERSECURE") >= 0;
        bool secure = decide_secure_mode();
        if (int r = set_unset_env("LESSSECURE", secure ? "1" : nullptr, true); r < 0) {
                log_error_errno(r, "Failed to adjust environment variable LESSSECURE: %m");
                _exit(EXIT_FAILURE);
        }

        // A pager named in the environment runs only when the caller said how secure it must be.
        if (trust_pager && pager_args) {
                // Reported before the attempt, because after a successful exec this code is gone.
                // If the exec fails, the next name follows and replaces this one in the parent.
                report_pager_name(exe_name_fd[1], pager_args[0]);
                execvp(pager_args[0], pager_args);
                log_full_errno(errno == ENOENT ? LOG_DEBUG : LOG_WARNING, errno,
                               "Failed to execute '%s', using fallback pagers: %m", pager_args[0]);
        }

        size_t n = ELEMENTSOF(fallback_pagers);
        for (size_t i = 0; i < n; i++) {
                const char *name = fallback_pagers[i];
                if (!pager_allowed(name, secure))
                        continue;

                report_pager_name(exe_name_fd[1], name);
                if (streq(name, BUILTIN_PAGER)) {
                        // No exec closes this end here. Left open, it would keep the parent
                        // waiting in read_pager_name() while this process waits for the parent's
                        // output.
                        exe_name_fd[1] = safe_close(exe_name_fd[1]);
                        int r = copy_bytes(STDIN_FILENO, STDOUT_FILENO, UINT64_MAX, CopyFlags(0));
                        if (r < 0) {
                                log_error_errno(r, "Internal pager failed: %m");
                                _exit(EXIT_FAILURE);
                        }
                        _exit(EXIT_SUCCESS);
                }

                // Comes back only on failure, so reaching the next line means the program did not
                // start.
                execlp(name, name, static_cast<char *>(nullptr));
                int error = errno;
                const char *next = BUILTIN_PAGER;
                // Only finds the name for the log message; the outer loop does its own filtering.
                // In secure mode a failed "less" passes over "more" and names the built-in pager.
                for (size_t j = i + 1; j < n; j++)
                        if (pager_allowed(fallback_pagers[j], secure)) {
                                next = fallback_pagers[j];
                                break;
                        }
                log_full_errno(error == ENOENT ? LOG_DEBUG : LOG_WARNING, error,
                               "Failed to execute '%s', will try '%s' next: %m", name, next);
        }

        _exit(EXIT_FAILURE); // the built-in pager always comes last
}

// Makes fd point into the pager, keeping a copy of where it pointed.
int redirect_into_pager(int fd, int pipe_fd, int *stored, bool *redirected) {
        // Starting at 3 keeps the copy off the standard descriptors even if one of them is closed,
        // and close-on-exec keeps it out of programs started later.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
                return -errno;
        *stored = copy;
        if (dup2(pipe_fd, fd) < 0)
                return -errno;
        *redirected = true;
        return 0;
}

// The last name the child wrote before a successful exec closed the pipe.
void read_pager_name(int fd, char **ret) {
        OwnedFd owned{fd};
        OwnedFile f{take_fdopen(owned, "r")};
        if (!f) {
                log_error_errno(errno, "Failed to read from socket: %m");
                return;
        }
        // Ends only when no write end of the pipe is left, that is once the child has executed a
        // pager, turned to the built-in one or exited.
        for (;;) {
                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, ReadLineFlags(0), line.put());
                if (r < 0) {
                        log_error_errno(r, "Failed to read from socket: %m");
                        return;
                }
                if (r == 0)
                        return;
                // Each name replaces the one before: "pager" followed by "less" leaves "less". So
                // *ret must be null or malloc() memory on entry.
                free(*ret);
                *ret = TAKE_PTR(line);
        }
}

void restore_stream(int fd, int *stored, bool *redirected) {
        // If the old target cannot be restored, the stream is closed instead: left on the pipe, it
        // would keep the pager waiting for more input and pager_close() waiting for the pager.
        if (*redirected && (*stored < 0 || dup2(*stored, fd) < 0))
                (void) close(fd);
        *redirected = false;
        *stored = safe_close(*stored);
}

} // namespace

// Starts the pager and leads standard output and standard error into it, until pager_close()
// undoes both. Failures are logged, not returned; pager_have() tells whether a pager was started.
// A second call while one is running does nothing.
void pager_open(PagerFlags flags) {
        if (FLAGS_SET(flags, PAGER_DISABLE) || pager_pid > 0 || terminal_is_dumb())
                return;

        if (!is_main_thread()) {
                log_error("Pager invoked from wrong thread.");
                return;
        }

        OwnedStrv pager_args;
        // VEXMORA_PAGER hides PAGER even when it is empty. An empty value or a plain "cat" means
        // no pager at all.
        const char *e = getenv("VEXMORA_PAGER");
        if (!e)
                e = getenv("PAGER");
        if (e) {
                if (strv_split_full(pager_args.put(), e, WHITESPACE, EXTRACT_PLAIN_BACKSLASH) < 0) {
                        log_oom();
                        return;
                }
                if (strv_isempty(pager_args.get()) ||
                    (strv_length(pager_args.get()) == 1 && streq(pager_args.get()[0], "cat")))
                        return;
        }

        // The size is cached now: once standard output is a pipe it can no longer be asked.
        (void) columns();
        (void) lines();

        int pager_fd[2] = {-EBADF, -EBADF}, exe_name_fd[2] = {-EBADF, -EBADF};
        if (pipe2(pager_fd, O_CLOEXEC) < 0) {
                log_error_errno(errno, "Failed to create pager pipe: %m");
                return;
        }
        // The holders close the parent's ends on every return, while the arrays keep the numbers
        // for the child. After a successful start, the redirected streams are thus the only write
        // ends left in the parent.
        OwnedFd pager_r{pager_fd[0]}, pager_w{pager_fd[1]};
        // Close-on-exec is what makes this pipe work: a successful exec closes the child's write
        // end, and the end of file marks the last name as the running one.
        if (pipe2(exe_name_fd, O_CLOEXEC) < 0) {
                log_error_errno(errno, "Failed to create exe_name pipe: %m");
                return;
        }
        OwnedFd exe_r{exe_name_fd[0]}, exe_w{exe_name_fd[1]};

        const char *less_opts = getenv("VEXMORA_LESS");
        if (!less_opts)
                less_opts = "FRSXMK";
        // With PAGER_JUMP_TO_END the default becomes "FRSXMK +G".
        OwnedStr opts{FLAGS_SET(flags, PAGER_JUMP_TO_END) ? strjoin(less_opts, " +G") : strdup(less_opts)};
        if (!opts) {
                log_oom();
                return;
        }

        pid_t pid;
        int r = safe_fork_full("(pager)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGINT | FORK_RLIMIT_NOFILE_SAFE | FORK_FLUSH_STDIO |
                                       FORK_LOG,
                               &pid);
        if (r < 0)
                return;
        if (r == 0)
                run_pager_child(pager_fd, exe_name_fd, opts.get(), pager_args.get());
        // Set before the redirection, so that pager_close() can also clean up after one that
        // stopped half way.
        pager_pid = pid;

        if ((r = redirect_into_pager(STDOUT_FILENO, pager_w.get(), &stored_stdout, &stdout_redirected)) < 0 ||
            (r = redirect_into_pager(STDERR_FILENO, pager_w.get(), &stored_stderr, &stderr_redirected)) < 0) {
                log_error_errno(r, "Failed to duplicate pager pipe: %m");
                return;
        }

        // Our copy of the write end closes, so that only a successful exec ends the names.
        exe_w.reset();
        OwnedStr exe_name;
        read_pager_name(TAKE_FD(exe_r), exe_name.put());

        // The default options contain K, so SIGINT is left alone. With "FRSXM" and a pager
        // reported as exactly "less" this is false, and SIGINT is ignored below.
        bool quit_on_interrupt = !exe_name || !streq(exe_name.get(), "less") || strchr(opts.get(), 'K');
        if (!quit_on_interrupt && !sigint_saved) {
                // Ctrl-C belongs to less then: it must not end us while it still shows our output.
                struct sigaction ignore = {};
                ignore.sa_handler = SIG_IGN;
                if (sigaction(SIGINT, &ignore, &saved_sigint) >= 0)
                        sigint_saved = true;
        }
        log_debug("Pager executable is \"%s\", options \"%s\", quit_on_interrupt: %s",
                  exe_name ? exe_name.get() : "(null)", opts.get(), quit_on_interrupt ? "yes" : "no");
}

// The order matters: buffered output is flushed while the streams still lead to the pager,
// restoring them then closes the last write ends so that it sees the end of its input, and only
// after that does the wait make sense. Returns 0 without a pager.
int pager_close(void) {
        if (pager_pid <= 0)
                return 0;

        (void) fflush(stdout);
        (void) fflush(stderr);
        restore_stream(STDOUT_FILENO, &stored_stdout, &stdout_redirected);
        restore_stream(STDERR_FILENO, &stored_stderr, &stderr_redirected);

        pid_t pid = pager_pid;
        pager_pid = 0;
        (void) kill(pid, SIGCONT);
        // Blocks until the user leaves the pager. A pager stopped by job control would never get
        // there, hence the SIGCONT just before.
        int r = wait_for_terminate(pid, nullptr);

        // Only after the pager is gone may Ctrl-C reach us again as it did before.
        if (sigint_saved) {
                (void) sigaction(SIGINT, &saved_sigint, nullptr);
                sigint_saved = false;
        }
        return r;
}

// Stays true after the pager has quit by itself, since only pager_close() resets pager_pid.
bool pager_have(void) {
        return pager_pid > 0;
}

// Runs man in a child and waits for it. "foo(5)" is split into section and name and becomes the
// call man 5 foo; a page without a section is passed on whole.
int show_man_page(const char *page, bool null_stdio) {
        assert_se(page);

        OwnedStr name, section;
        const char *args[4] = {"man", page, nullptr, nullptr};
        if (const char *open = strrchr(page, '('); open && endswith(page, ")")) {
                name.reset(strndup(page, open - page));
                // Drops the closing bracket: in "5)" the length is 2, so one character is kept.
                section.reset(strndup(open + 1, strlen(open + 1) - 1));
                if (!name || !section)
                        return log_oom();
                args[1] = section.get();
                args[2] = name.get();
        }

        pid_t pid;
        int r = safe_fork_full("(man)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM | FORK_RLIMIT_NOFILE_SAFE | FORK_LOG |
                                       (null_stdio ? FORK_REARRANGE_STDIO : ForkFlags(0)),
                               &pid);
        if (r < 0)
                return r;
        if (r == 0) {
                // The cast only fits the signature; execvp() does not change the strings.
                execvp(args[0], const_cast<char **>(args));
                log_error_errno(errno, "Failed to execute man: %m");
                _exit(EXIT_FAILURE);
        }
        return wait_for_terminate_and_check("(man)", pid, WaitFlags(0));
}
