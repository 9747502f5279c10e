// Barriers between a parent and its forked child: counts travel through eventfds, death through a pipe.
#include "barrier.h"

#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "macro.h"

// Counts barriers between two processes: placing adds one to the local balance and writes it to an
// eventfd, waiting reads the peer's eventfd and subtracts what arrived. A balance above zero means
// this side is ahead, below zero the other. An abort replaces the balance by a state near
// INT64_MIN, below the target of an ordinary wait, so the comparison that ends a wait also ends it
// on abort. The order is create, fork, then a role on each side before the first barrier. Each
// process keeps its own balance; only the descriptors are shared.
static_assert(offsetof(Barrier, me) == 0 && offsetof(Barrier, peer) == 4 && offsetof(Barrier, pipe) == 8 &&
              offsetof(Barrier, balance) == 16 && sizeof(Barrier) == 24);

namespace {

bool i_aborted(const Barrier *b) {
        return IN_SET(b->balance, BARRIER_BOTH_ABORTED, BARRIER_LOCAL_ABORTED);
}

bool they_aborted(const Barrier *b) {
        return IN_SET(b->balance, BARRIER_BOTH_ABORTED, BARRIER_REMOTE_ABORTED);
}

bool is_aborted(const Barrier *b) {
        return i_aborted(b) || they_aborted(b);
}

// An I/O failure: closing our pipe end makes the other side see a hang-up and abort too.
void fail(Barrier *b) {
        safe_close_pair(b->pipe);
        b->balance = BARRIER_BOTH_ABORTED;
}

// Returns false at once after a local abort, so a repeated abort writes nothing. A remote abort
// doesn't stop the write, which lets barrier_abort() still turn that state into
// BARRIER_BOTH_ABORTED.
bool barrier_write(Barrier *b, uint64_t v) {
        if (i_aborted(b))
                return false;

        ssize_t n;
        do
                n = write(b->me, &v, sizeof v);
        while (n < 0 && IN_SET(errno, EAGAIN, EINTR));
        if (n != sizeof v) {
                fail(b);
                return false;
        }

        if (v >= static_cast<uint64_t>(BARRIER_ABORT_VALUE))
                b->balance = they_aborted(b) ? BARRIER_BOTH_ABORTED : BARRIER_LOCAL_ABORTED;
        else if (!is_aborted(b))
                b->balance += static_cast<int64_t>(v);

        return !i_aborted(b);
}

// Lowers the balance to target or below, or until the state is final. One eventfd read takes the
// whole sum and resets it: with balance 2 and three barriers waiting, v is 3 and the balance
// becomes -1, so later waits may find their barrier already counted.
void barrier_read(Barrier *b, int64_t target) {
        if (they_aborted(b))
                return;

        while (b->balance > target) {
                // No events are requested on the pipe because poll reports hang-up and error
                // regardless: the parent's read end gets POLLHUP, the child's write end POLLERR,
                // once the other side's end is closed.
                struct pollfd pfd[2] = {
                        {.fd = b->pipe[0] >= 0 ? b->pipe[0] : b->pipe[1], .events = 0, .revents = 0},
                        {.fd = b->peer, .events = POLLIN, .revents = 0},
                };
                int r = ppoll_usec(pfd, ELEMENTSOF(pfd), USEC_INFINITY);
                if (r == -EINTR)
                        continue;
                if (r < 0)
                        return fail(b);

                uint64_t v;
                // Input first: barriers placed before a death count before the death does.
                if (pfd[1].revents) {
                        ssize_t n = read(b->peer, &v, sizeof v);
                        if (n < 0 && IN_SET(errno, EAGAIN, EINTR))
                                continue;
                        if (n != sizeof v)
                                return fail(b);
                } else if (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL))
                        v = BARRIER_ABORT_VALUE;
                else
                        continue;

                if (v >= static_cast<uint64_t>(BARRIER_ABORT_VALUE))
                        b->balance = i_aborted(b) ? BARRIER_BOTH_ABORTED : BARRIER_REMOTE_ABORTED;
                else if (!is_aborted(b))
                        b->balance -= static_cast<int64_t>(v);
        }
}

} // namespace

int barrier_create(Barrier *b) {
        assert_se(b);

        // On an early return the guard closes what was opened, after the return value was taken
        // from errno. It also closes members not yet set, hence the need for a null barrier on
        // entry.
        ScopeGuard undo{[&] { barrier_destroy(b); }};
        b->me = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (b->me < 0)
                return -errno;
        b->peer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (b->peer < 0)
                return -errno;
        if (pipe2(b->pipe, O_CLOEXEC | O_NONBLOCK) < 0)
                return -errno;
        undo.disarm();
        return 0;
}

void barrier_destroy(Barrier *b) {
        if (!b)
                return;
        b->me = safe_close(b->me);
        b->peer = safe_close(b->peer);
        safe_close_pair(b->pipe);
        b->balance = 0;
}

void barrier_set_role(Barrier *b, int role) {
        assert_se(b);
        assert_se(IN_SET(role, BARRIER_PARENT, BARRIER_CHILD));
        assert_se(b->pipe[0] >= 0 && b->pipe[1] >= 0);

        // Each side must drop the end it doesn't keep: a process holding both would keep its own
        // pipe open and never see the other's death.
        if (role == BARRIER_PARENT)
                b->pipe[1] = safe_close(b->pipe[1]);
        else {
                b->pipe[0] = safe_close(b->pipe[0]);
                // Each side writes the eventfd the other reads.
                std::swap(b->me, b->peer);
        }
}

bool barrier_place(Barrier *b) {
        assert_se(b);
        if (is_aborted(b))
                return false;
        // A barrier that could not be written was not placed: both sides are aborted now.
        return barrier_write(b, 1);
}

bool barrier_abort(Barrier *b) {
        assert_se(b);
        barrier_write(b, BARRIER_ABORT_VALUE);
        return !they_aborted(b);
}

bool barrier_wait_next(Barrier *b) {
        assert_se(b);
        if (is_aborted(b))
                return false;
        // At balance 0 the target is -1, so this blocks even when both sides are level.
        barrier_read(b, b->balance - 1);
        return !is_aborted(b);
}

bool barrier_sync_next(Barrier *b) {
        assert_se(b);
        if (is_aborted(b))
                return false;
        // The floor of 0 makes this return without waiting when the balance is 0 or negative; from
        // 2 it waits for 1.
        barrier_read(b, std::max<int64_t>(0, b->balance - 1));
        return !is_aborted(b);
}

bool barrier_sync(Barrier *b) {
        assert_se(b);
        if (is_aborted(b))
                return false;
        barrier_read(b, 0);
        return !is_aborted(b);
}

bool barrier_wait_abortion(Barrier *b) {
        assert_se(b);
        // This target lies just below BARRIER_LOCAL_ABORTED, so a side that aborted itself still
        // waits here, until the other's abort makes the state BARRIER_BOTH_ABORTED.
        barrier_read(b, BARRIER_REMOTE_ABORTED);
        return !i_aborted(b);
}
