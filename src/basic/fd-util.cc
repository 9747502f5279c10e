// Descriptor helpers: closing without losing errno, and moving descriptors out of the stdio range.
#include "fd-util.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "owned.h"

int close_nointr(int fd) {
        assert_se(fd >= 0);

        if (close(fd) >= 0)
                return 0;
        // On Linux the descriptor is gone even when close() is interrupted: retrying could close
        // a descriptor that another thread has just been given.
        if (errno == EINTR)
                return 0;
        return -errno;
}

int safe_close(int fd) {
        if (fd >= 0) {
                PROTECT_ERRNO;
                assert_se(close_nointr(fd) != -EBADF);
        }
        return -EBADF;
}

int fclose_nointr(FILE *f) {
        assert_se(f);

        errno = 0;
        if (fclose(f) == 0)
                return 0;
        // As with close(), the stream is gone even when interrupted.
        if (errno == EINTR)
                return 0;
        return errno > 0 ? -errno : -EIO;
}

FILE *safe_fclose(FILE *f) {
        if (f) {
                PROTECT_ERRNO;
                assert_se(fclose_nointr(f) != -EBADF);
        }
        return nullptr;
}

void safe_close_pair(int p[2]) {
        assert_se(p);

        if (p[0] == p[1]) {
                p[0] = p[1] = safe_close(p[0]);
                return;
        }
        p[0] = safe_close(p[0]);
        p[1] = safe_close(p[1]);
}

void close_many(const int fds[], size_t n_fds) {
        assert_se(fds || n_fds == 0);

        for (size_t i = 0; i < n_fds; i++)
                safe_close(fds[i]);
}

int fd_move_above_stdio(int fd) {
        if (fd < 0 || fd > 2)
                return fd;

        PROTECT_ERRNO;

        int flags = fcntl(fd, F_GETFD, 0);
        if (flags < 0)
                return fd;

        int copy = fcntl(fd, (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
        if (copy < 0)
                return fd;

        assert_se(copy > 2);
        (void) close_nointr(fd);
        return copy;
}
