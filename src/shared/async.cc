// Slow work in short-lived children: flushing, syncing, removing trees, and closing descriptors through
// children that share the descriptor table, a few at a time or in one long-lived closer.
#include "async.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "fd-util.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "process-util.h"
#include "signal-util.h"
#include "time-util.h"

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

// A child per batch of descriptors, which shares our table; in place where none can be made.
void close_short_lived(const int *fds, size_t n) {
        if (n == 0)
                return;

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

// The long-lived closer: a child that shares our descriptor table and no memory, made once while the
// process is small, so that a close costs a message rather than a copy of our memory map. It is handed
// descriptor numbers over a socket pair both of whose ends are in that table, and closes them in
// order. A close that takes long holds up only what comes after it: once one has taken
// CLOSER_STALL_USEC, what waits and what comes goes the short-lived way until the closer is free again.
constexpr usec_t CLOSER_STALL_USEC = 50 * USEC_PER_MSEC;
constexpr size_t CLOSER_BATCH = 1024; // descriptors per message

// Shared with the closer (MAP_SHARED): when the close in progress began, 0 while it waits; whether it
// has named itself and armed its parent-death signal (a futex).
struct CloserState {
        std::atomic<usec_t> busy_since;
        std::atomic<uint32_t> started;
};

struct Closer {
        pid_t owner = 0; // the process whose table the closer shares: a forked child has none of its own
        int pidfd = -EBADF;
        int ours = -EBADF, theirs = -EBADF; // the ends we send on and it reads from
        CloserState *state = nullptr;
};
Closer closer;
std::mutex closer_lock;

// The closer's own loop, on its copy of our memory: system calls only, as another thread may have held
// a lock of the C library when it was made. It ends when its socket reads end-of-file (our end went,
// as before an exec, which closes everything) or its parent ends.
int closer_main(void *p) {
        const Closer c = *static_cast<Closer *>(p);
        (void) prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("(vx-close)"), 0UL, 0UL, 0UL);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != c.owner)
                _exit(EXIT_SUCCESS);
        c.state->started.store(1, std::memory_order_release);
        (void) syscall(SYS_futex, &c.state->started, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        int fds[CLOSER_BATCH];
        for (;;) {
                ssize_t n = recv(c.theirs, fds, sizeof fds, 0);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        _exit(EXIT_SUCCESS);
                c.state->busy_since.store(now(CLOCK_MONOTONIC), std::memory_order_relaxed);
                for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(int); i++)
                        (void) close(fds[i]);
                c.state->busy_since.store(0, std::memory_order_relaxed);
        }
}

void closer_forget() {
        if (closer.state)
                (void) munmap(closer.state, page_size());
        safe_close(closer.pidfd);
        safe_close(closer.ours);
        safe_close(closer.theirs);
        closer = Closer{};
}

bool closer_alive() {
        pollfd p = {.fd = closer.pidfd, .events = POLLIN, .revents = 0};
        return poll(&p, 1, 0) == 0;
}

// Takes back what waits in the closer's socket (it is stuck or gone), for the short-lived way.
void closer_drain() {
        int fds[CLOSER_BATCH];
        ssize_t n;
        while ((n = recv(closer.theirs, fds, sizeof fds, MSG_DONTWAIT)) > 0)
                close_short_lived(fds, static_cast<size_t>(n) / sizeof(int));
}

int closer_start_locked() {
        if (closer.owner == getpid_cached() && closer_alive())
                return 0;
        if (closer.owner == getpid_cached()) {
                // It died: what it had not closed yet is closed the other way, and the socket with it.
                closer_drain();
                siginfo_t si = {};
                (void) waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(closer.pidfd), &si, WEXITED | WNOHANG);
                closer_forget();
        } else
                closer = Closer{}; // inherited from the process we were forked from; not ours to close

        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
                return -errno;
        Closer next = {getpid_cached(), -EBADF, sv[0], sv[1], nullptr};
        void *state = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (state == MAP_FAILED) {
                int r = -errno;
                safe_close(sv[0]);
                safe_close(sv[1]);
                return r;
        }
        next.state = new (state) CloserState{};
        // With every signal blocked from the start: nothing of ours may run in it.
        sigset_t all, saved;
        assert_se(sigfillset(&all) >= 0);
        assert_se(pthread_sigmask(SIG_SETMASK, &all, &saved) == 0);
        int r = clone_with_nested_stack_pidfd(closer_main, CLONE_FILES | SIGCHLD, &next, &next.pidfd);
        assert_se(pthread_sigmask(SIG_SETMASK, &saved, nullptr) == 0);
        if (r < 0) {
                closer = next;
                closer_forget();
                return r;
        }
        closer = next;
        // Started, it is named and ends with us; a closer that ended at once is replaced at the next close.
        while (next.state->started.load(std::memory_order_acquire) == 0 && closer_alive()) {
                struct timespec ts = {0, 10 * 1000 * 1000};
                (void) syscall(SYS_futex, &next.state->started, FUTEX_WAIT, 0, &ts, nullptr, 0);
        }
        return 0;
}

// Hands fds to the closer. Returns how many it took, from the start; the rest is the caller's to close.
size_t closer_take(const int *fds, size_t n) {
        // Only its owner changes it, under the lock: a forked child sees another owner and takes no lock
        // another thread may have held at the fork.
        if (closer.owner != getpid_cached())
                return 0;
        std::lock_guard<std::mutex> guard{closer_lock};
        if (closer.owner != getpid_cached() || closer.pidfd < 0)
                return 0;
        if (!closer_alive() && closer_start_locked() < 0)
                return 0;
        usec_t busy = closer.state->busy_since.load(std::memory_order_relaxed);
        if (busy != 0 && usec_sub_unsigned(now(CLOCK_MONOTONIC), busy) > CLOSER_STALL_USEC) {
                closer_drain();
                return 0;
        }
        size_t done = 0;
        while (done < n) {
                size_t k = std::min(n - done, CLOSER_BATCH);
                if (send(closer.ours, fds + done, k * sizeof(int), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                        break; // full while it works through a long backlog: the rest goes the other way
                done += k;
        }
        return done;
}

} // namespace

int asynchronous_close_start(void) {
        std::lock_guard<std::mutex> guard{closer_lock};
        return closer_start_locked();
}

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
        size_t taken = closer_take(fds, n);
        close_short_lived(fds + taken, n - taken);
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
