// Slow work in short-lived children: flushing, syncing, removing trees, and closing descriptors through
// children that share the descriptor table, a few at a time.
#include "async.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "process-util.h"
#include "signal-util.h"

namespace {

// Marks the value handed to the intermediate child, which starts the real closer.
constexpr uint32_t INTERMEDIATE_BIT = UINT32_C(1) << 31;

void *fd_to_value(int fd, bool intermediate) {
        return UINT_TO_PTR(static_cast<uint32_t>(fd) | (intermediate ? INTERMEDIATE_BIT : 0));
}

// What a closer of many descriptors closes. Without CLONE_VM the child reads its own copy of it.
struct CloseJob {
        const int *fds;
        size_t n;
        bool intermediate;
};

int close_many_func(void *p) {
        auto *job = static_cast<CloseJob *>(p);

        (void) prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("(vx-close)"), 0UL, 0UL, 0UL);

        if (job->intermediate) {
                job->intermediate = false;
                if (clone_with_nested_stack(close_many_func, CLONE_FILES | SIGCHLD, job) < 0)
                        close_many(job->fds, job->n);
                return 0;
        }
        close_many(job->fds, job->n);
        return 0;
}

// A reaper's closers that may not have been reaped yet, by pidfd. A sender of many descriptors (a service
// flooding the notification socket) would otherwise make a child per close faster than they are reaped and
// fill the process table; past this many the close is done in place.
constexpr size_t CLOSERS_MAX = 8;

struct Closers {
        pid_t owner = 0; // the process the pidfds were made in: a forked child has none of its own
        int pidfd[CLOSERS_MAX];
        size_t n = 0;
};
thread_local Closers closers;

// Forgets the closers that ended, reaping them unless our own child handling already did.
void reap_closers() {
        if (closers.owner != getpid_cached()) {
                closers.owner = getpid_cached();
                closers.n = 0;
                return;
        }
        for (size_t i = 0; i < closers.n;) {
                siginfo_t si = {};
                if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(closers.pidfd[i]), &si,
                           WEXITED | WNOHANG) >= 0 &&
                    si.si_pid == 0) {
                        i++; // still closing
                        continue;
                }
                safe_close(closers.pidfd[i]);
                closers.pidfd[i] = closers.pidfd[--closers.n];
        }
}

} // namespace

int close_func(void *p) {
        uint32_t v = PTR_TO_UINT(p);

        (void) prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("(vx-close)"), 0UL, 0UL, 0UL);

        if (v & INTERMEDIATE_BIT) {
                // Orphan the real closer so that the caller only waits for us, and we exit at once.
                int fd = static_cast<int>(v & ~INTERMEDIATE_BIT);
                if (clone_with_nested_stack(close_func, CLONE_FILES | SIGCHLD, fd_to_value(fd, false)) < 0)
                        (void) close(fd);
                return 0;
        }

        (void) close(static_cast<int>(v));
        return 0;
}

int asynchronous_close(int fd) {
        if (fd < 0)
                return -EBADF;
        asynchronous_close_many(&fd, 1);
        return -EBADF;
}

void asynchronous_close_many(const int *fds, size_t n) {
        if (n == 0)
                return;
        assert_se(fds);

        PROTECT_ERRNO;

        int r = is_reaper_process();
        if (r < 0)
                log_debug_errno(r, "Cannot determine if we are a reaper process, assuming we are not: %m");

        CloseJob job = {fds, n, r <= 0};
        if (r > 0) {
                reap_closers();
                int pidfd = -EBADF;
                // Our own child handling may reap it too; the pidfd tells either way, without PID reuse.
                if (closers.n >= CLOSERS_MAX ||
                    clone_with_nested_stack_pidfd(close_many_func, CLONE_FILES | SIGCHLD, &job, &pidfd) < 0) {
                        close_many(fds, n);
                        return;
                }
                closers.pidfd[closers.n++] = pidfd;
                return;
        }

        // No exit signal: nothing of ours is disturbed by it, and we reap it ourselves right away.
        pid_t pid = clone_with_nested_stack(close_many_func, CLONE_FILES, &job);
        if (pid < 0) {
                close_many(fds, n);
                return;
        }
        while (waitpid(pid, nullptr, __WCLONE) < 0 && errno == EINTR)
                ;
}

int asynchronous_sync(pid_t *ret_pid) {
        int r = safe_fork_full("(vx-sync)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | (ret_pid ? ForkFlags{} : FORK_DETACH),
                               ret_pid);
        if (r < 0)
                return r;
        if (r == 0) {
                sync();
                _exit(EXIT_SUCCESS);
        }
        return 0;
}

int asynchronous_fsync(int fd, pid_t *ret_pid) {
        assert_se(fd >= 0);

        int r = safe_fork_full("(vx-fsync)", nullptr, &fd, 1,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | (ret_pid ? ForkFlags{} : FORK_DETACH),
                               ret_pid);
        if (r < 0)
                return r;
        if (r == 0) {
                (void) fsync(fd);
                _exit(EXIT_SUCCESS);
        }
        return 0;
}

int asynchronous_rm_rf(const char *path, RmRfFlags flags) {
        assert_se(path);

        int r = safe_fork_full("(vx-rmrf)", nullptr, nullptr, 0, FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DETACH,
                               nullptr);
        if (r != 0)
                return r;

        // A termination request must not leave the tree half removed.
        (void) sigprocmask_many(SIG_BLOCK, nullptr, SIGTERM);
        r = rm_rf_at(AT_FDCWD, path, flags);
        if (r < 0) {
                log_debug_errno(r, "Failed to rm -rf '%s', ignoring: %m", path);
                _exit(EXIT_FAILURE);
        }
        _exit(EXIT_SUCCESS);
}
