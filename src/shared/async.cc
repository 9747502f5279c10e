// Slow work in short-lived children: flushing, syncing, removing trees, and closing descriptors through
// children that share the descriptor table.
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

        PROTECT_ERRNO;

        int r = is_reaper_process();
        if (r < 0)
                log_debug_errno(r, "Cannot determine if we are a reaper process, assuming we are not: %m");

        if (r > 0) {
                // Our own child handling reaps it.
                if (clone_with_nested_stack(close_func, CLONE_FILES | SIGCHLD, fd_to_value(fd, false)) < 0)
                        (void) close(fd);
                return -EBADF;
        }

        // No exit signal: nothing of ours is disturbed by it, and we reap it ourselves right away.
        pid_t pid = clone_with_nested_stack(close_func, CLONE_FILES, fd_to_value(fd, true));
        if (pid < 0) {
                (void) close(fd);
                return -EBADF;
        }
        while (waitpid(pid, nullptr, __WCLONE) < 0 && errno == EINTR)
                ;
        return -EBADF;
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
