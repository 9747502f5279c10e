// Descriptor I/O loops: reading and writing everything despite EINTR, EAGAIN and short transfers,
// waiting on descriptors with microsecond timeouts, draining, sparse writes.
#pragma once

#include <poll.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads until nbytes are read or end of file. With do_poll, EAGAIN waits for input and retries.
// Returns the number of bytes read (short only at end of file, or when an error follows some bytes);
// -EINVAL for nbytes above SSIZE_MAX; -errno when the first read fails.
ssize_t loop_read(int fd, void *buf, size_t nbytes, bool do_poll);
// As loop_read(), but fewer than nbytes is -EIO. Returns 0 or a negative errno.
int loop_read_exact(int fd, void *buf, size_t nbytes, bool do_poll);
// Writes all nbytes (SIZE_MAX: buf is a string, its length is used). When fd would block: timeout 0
// gives -EAGAIN, USEC_INFINITY waits without limit, anything else waits until that long after the call
// began and then gives -ETIME. Returns 0, -EINVAL for nbytes above SSIZE_MAX, -EIO when the kernel
// takes no bytes, or -errno.
int loop_write_full(int fd, const void *buf, size_t nbytes, usec_t timeout);
// Writes p, seeking over runs of zero bytes longer than run_length, and over any run at the start or end
// of the buffer, instead of writing them. A trailing hole does not extend the file: the caller sets the
// final size. Returns sz, -EIO on a short write, or -errno.
ssize_t sparse_write(int fd, const void *p, size_t sz, size_t run_length);

// ppoll() with a timeout in microseconds (USEC_INFINITY: none). Returns the number of ready entries, 0 on
// timeout, -EBADF when an entry reports POLLNVAL, or -errno (-EINTR included).
int ppoll_usec(struct pollfd *fds, size_t nfds, usec_t timeout);
// Waits for event on fd. Returns the events reported, 0 on timeout, or -errno (-EINTR included).
int fd_wait_for_event(int fd, int event, usec_t timeout);
// Discards everything readable on a non-blocking fd right now. Returns the number of bytes discarded
// or -errno.
ssize_t flush_fd(int fd);
// Returns 1 when the pipe's writing side is gone (data may still be waiting), 0 when it is not, or
// -errno.
int pipe_eof(int fd);

#ifdef __cplusplus
}

// Writes everything without waiting: a descriptor that would block gives -EAGAIN.
static inline int loop_write(int fd, const void *buf, size_t nbytes) {
        return loop_write_full(fd, buf, nbytes, 0);
}
#endif
