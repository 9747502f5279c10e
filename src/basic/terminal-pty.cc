// Terminals: pseudo-terminal pairs, here and inside another process's namespaces.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "log.h"
#include "namespace-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "time-util.h"

int ptsname_malloc(int fd, char **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        for (size_t l = 100;;) {
                OwnedStr c{static_cast<char *>(malloc(l))};
                if (!c)
                        return -ENOMEM;

                int r = ptsname_r(fd, c.get(), l);
                if (r == 0) {
                        *ret = TAKE_PTR(c);
                        return 0;
                }
                if (r != ERANGE)
                        return -r;
                if (l > SIZE_MAX / 2)
                        return -ENOMEM;
                l *= 2;
        }
}

int openpt_allocate(int flags, char **ret_peer) {
        OwnedFd fd(posix_openpt(flags | O_NOCTTY | O_CLOEXEC));
        if (!fd)
                return -errno;

        OwnedStr peer;
        if (ret_peer) {
                if (int r = ptsname_malloc(fd.get(), peer.put()); r < 0)
                        return r;
                if (!startswith(peer.get(), "/dev/pts/"))
                        return -EINVAL;
        }

        if (unlockpt(fd.get()) < 0)
                return -errno;

        if (ret_peer)
                *ret_peer = TAKE_PTR(peer);
        return TAKE_FD(fd);
}

int pty_open_peer_racefree(int fd, int mode) {
        // clang-format off
        assert_se((mode & (O_CREAT|O_PATH|O_DIRECTORY|O_TMPFILE)) == 0);
        // clang-format on
        assert_se(fd >= 0);

        // As for open_terminal(): EIO while a previous user's close is still in progress.
        constexpr unsigned max_attempts = 21;
        for (unsigned attempt = 1;; attempt++) {
                int peer = ioctl(fd, TIOCGPTPEER, mode);
                if (peer >= 0)
                        return peer;
                if (errno == EINVAL || ERRNO_IS_NOT_SUPPORTED(errno))
                        return -EOPNOTSUPP;
                if (errno != EIO)
                        return -errno;
                if (attempt >= max_attempts)
                        return -EIO;

                struct timespec ts;
                timespec_store(&ts, 50 * USEC_PER_MSEC);
                while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                        ;
        }
}

int pty_open_peer(int fd, int mode) {
        assert_se(fd >= 0);

        int r = pty_open_peer_racefree(fd, mode);
        if (r >= 0 || !ERRNO_IS_NOT_SUPPORTED(r)) // a descriptor numbered like ENOTTY is a success
                return r;

        // Kernels without TIOCGPTPEER: by path, which is racy but all there is.
        OwnedStr peer;
        if (r = ptsname_malloc(fd, peer.put()); r < 0)
                return r;
        return open_terminal(peer.get(), mode);
}

namespace {

// Forks into the namespaces and root of pid; the inner child runs open_fd() and sends the
// descriptor it returns back. Returns that descriptor, or the error of any step.
template <class F>
int open_in_namespace(pid_t pid, const char *outer_name, const char *inner_name, F open_fd) {
        int pidns = -EBADF, mntns = -EBADF, userns = -EBADF, root = -EBADF;
        if (int r = namespace_open(pid, &pidns, &mntns, nullptr, &userns, &root); r < 0)
                return r;
        OwnedFd pidns_fd(pidns), mntns_fd(mntns), userns_fd(userns), root_fd(root);

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
                return -errno;
        OwnedFd ours(pair[0]), theirs(pair[1]);

        // The datagram holds the descriptor in flight until we take it: the child may end first.
        int r = namespace_fork(outer_name, inner_name, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGKILL | FORK_WAIT, pidns_fd.get(), mntns_fd.get(),
                               -1, userns_fd.get(), root_fd.get(), nullptr);
        if (r < 0)
                return r;
        if (r == 0) {
                ours.reset();
                int fd = open_fd();
                if (fd < 0)
                        _exit(EXIT_FAILURE);
                if (send_one_fd_iov_sa(theirs.get(), fd, nullptr, 0, nullptr, 0, 0) < 0)
                        _exit(EXIT_FAILURE);
                _exit(EXIT_SUCCESS);
        }

        theirs.reset();
        return receive_one_fd(ours.get(), 0);
}

} // namespace

int openpt_allocate_in_namespace(pid_t pid, int flags, char **ret_peer) {
        assert_se(pid > 0);

        int fd = open_in_namespace(pid, "(vx-openptns)", "(vx-openpt)",
                                   [flags] { return openpt_allocate(flags, nullptr); });
        if (fd < 0)
                return fd;
        OwnedFd master(fd);

        if (ret_peer) {
                // The number names the peer inside the target's namespaces, not necessarily in ours.
                int n;
                if (ioctl(master.get(), TIOCGPTN, &n) < 0)
                        return -errno;
                if (n < 0)
                        return -EIO;
                char *peer;
                if (asprintf(&peer, "/dev/pts/%i", n) < 0)
                        return -ENOMEM;
                *ret_peer = peer;
        }

        return TAKE_FD(master);
}

int open_terminal_in_namespace(pid_t pid, const char *name, int mode) {
        assert_se(pid > 0);
        assert_se(name);

        return open_in_namespace(pid, "(vx-terminalns)", "(vx-terminal)",
                                 [name, mode] { return open_terminal(name, mode | O_NOCTTY | O_CLOEXEC); });
}
