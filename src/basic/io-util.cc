// Descriptor I/O loops, waiting with microsecond timeouts, draining and sparse writes.
#include "io-util.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "log.h"

ssize_t loop_read(int fd, void *buf, size_t nbytes, bool do_poll) {
        assert_se(fd >= 0);
        assert_se(buf || nbytes == 0);

        if (nbytes > static_cast<size_t>(SSIZE_MAX))
                return -EINVAL;

        uint8_t *p = static_cast<uint8_t *>(buf);
        ssize_t n = 0;
        while (nbytes > 0) {
                ssize_t k = read(fd, p, nbytes);
                if (k < 0) {
                        if (errno == EINTR)
                                continue;
                        if (errno == EAGAIN && do_poll) {
                                // Whatever the wait says, the next read tells the truth.
                                (void) fd_wait_for_event(fd, POLLIN, USEC_INFINITY);
                                continue;
                        }
                        // Bytes already consumed must not be lost behind the error.
                        return n > 0 ? n : -errno;
                }
                if (k == 0)
                        return n;

                assert_se(static_cast<size_t>(k) <= nbytes);
                p += k;
                nbytes -= k;
                n += k;
        }
        return n;
}

int loop_read_exact(int fd, void *buf, size_t nbytes, bool do_poll) {
        ssize_t n = loop_read(fd, buf, nbytes, do_poll);
        if (n < 0)
                return static_cast<int>(n);
        if (static_cast<size_t>(n) != nbytes)
                return -EIO;
        return 0;
}

// Waits until fd takes output again. Returns 0 to retry, or the error that ends the write.
static int wait_for_output(int fd, usec_t timeout, usec_t deadline) {
        if (timeout == 0)
                return -EAGAIN;
        if (deadline == USEC_INFINITY) {
                (void) fd_wait_for_event(fd, POLLOUT, USEC_INFINITY);
                return 0;
        }

        usec_t n = now(CLOCK_MONOTONIC);
        if (n >= deadline)
                return -ETIME;
        int r = fd_wait_for_event(fd, POLLOUT, deadline - n);
        if (IN_SET(r, -EAGAIN, -EINTR))
                return 0;
        if (r < 0)
                return r;
        if (r == 0)
                return -ETIME;
        return 0;
}

int loop_write_full(int fd, const void *buf, size_t nbytes, usec_t timeout) {
        assert_se(fd >= 0);
        assert_se(buf || nbytes == 0);

        if (nbytes == SIZE_MAX)
                nbytes = strlen(static_cast<const char *>(buf));
        else if (nbytes > static_cast<size_t>(SSIZE_MAX))
                return -EINVAL;

        // The deadline counts from the start, so that many short waits can't add up past it.
        usec_t deadline = timestamp_is_set(timeout) ? usec_add(now(CLOCK_MONOTONIC), timeout) : USEC_INFINITY;

        const uint8_t *p = static_cast<const uint8_t *>(buf);
        // A zero-length write still goes out once: on a datagram socket it is a message of its own.
        do {
                ssize_t k = write(fd, p, nbytes);
                if (k < 0) {
                        if (errno == EINTR)
                                continue;
                        if (errno != EAGAIN)
                                return -errno;
                        if (int r = wait_for_output(fd, timeout, deadline); r < 0)
                                return r;
                        continue;
                }
                if (nbytes > 0 && k == 0)
                        return -EIO;

                assert_se(static_cast<size_t>(k) <= nbytes);
                p += k;
                nbytes -= k;
        } while (nbytes > 0);
        return 0;
}

// The length of the run of zero bytes at p, at most n.
static size_t zero_run(const uint8_t *p, size_t n) {
        size_t i = 0;
        while (i < n && p[i] == 0)
                i++;
        return i;
}

static int write_exact(int fd, const uint8_t *p, size_t n) {
        ssize_t l = write(fd, p, n);
        if (l < 0)
                return -errno;
        if (static_cast<size_t>(l) != n)
                return -EIO;
        return 0;
}

ssize_t sparse_write(int fd, const void *p, size_t sz, size_t run_length) {
        assert_se(fd >= 0);
        assert_se(p || sz == 0);

        const uint8_t *start = static_cast<const uint8_t *>(p), *end = start + sz;
        const uint8_t *q = start, *w = start; // q: scan position; w: first byte not yet written
        while (q < end) {
                size_t n = zero_run(q, end - q);
                if (n == 0) {
                        q++;
                        continue;
                }
                // Short inner runs are cheaper written than turned into tiny holes.
                if (n <= run_length && q != start && q + n < end) {
                        q += n;
                        continue;
                }
                if (q > w)
                        if (int r = write_exact(fd, w, q - w); r < 0)
                                return r;
                if (lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0)
                        return -errno;
                q += n;
                w = q;
        }
        if (q > w)
                if (int r = write_exact(fd, w, q - w); r < 0)
                        return r;
        return static_cast<ssize_t>(sz);
}

int ppoll_usec(struct pollfd *fds, size_t nfds, usec_t timeout) {
        assert_se(fds || nfds == 0);

        if (nfds == 0)
                return 0;

        struct timespec ts;
        int r = ppoll(fds, nfds, timeout == USEC_INFINITY ? nullptr : timespec_store(&ts, timeout), nullptr);
        if (r < 0)
                return -errno;
        if (r == 0)
                return 0;

        for (size_t i = 0; i < nfds; i++)
                if (fds[i].revents & POLLNVAL)
                        return -EBADF;
        return r;
}

int fd_wait_for_event(int fd, int event, usec_t timeout) {
        assert_se(fd >= 0);

        struct pollfd pfd = {
                .fd = fd,
                .events = static_cast<short>(event),
                .revents = 0,
        };
        int r = ppoll_usec(&pfd, 1, timeout);
        if (r <= 0)
                return r;
        return pfd.revents;
}

ssize_t flush_fd(int fd) {
        assert_se(fd >= 0);

        ssize_t count = 0;
        for (;;) {
                // The poll keeps a descriptor left blocking by mistake from hanging here.
                int r = fd_wait_for_event(fd, POLLIN, 0);
                if (r == -EINTR)
                        continue;
                if (r < 0)
                        return r;
                if (r == 0)
                        return count;

                char buf[2048];
                ssize_t l = read(fd, buf, sizeof(buf));
                if (l < 0) {
                        if (errno == EINTR)
                                continue;
                        if (errno == EAGAIN)
                                return count;
                        return -errno;
                }
                if (l == 0)
                        return count;
                count += l;
        }
}

int pipe_eof(int fd) {
        int r = fd_wait_for_event(fd, POLLIN, 0);
        if (r <= 0)
                return r;
        return !!(r & POLLHUP);
}
