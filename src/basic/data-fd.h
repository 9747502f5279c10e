// Data descriptors: bytes, or the content of another descriptor, behind a read-only descriptor that
// can be handed to another process.
#pragma once

#include <stddef.h>

#include "macro.h"

// Each bit rules out one way of holding the data.
typedef enum AcquireDataFdFlags : unsigned {
        DATA_FD_NO_DEV_NULL = 1 << 0,     // empty data is not given as /dev/null
        DATA_FD_NO_MEMFD = 1 << 1,        // no sealed memfd
        DATA_FD_NO_PIPE = 1 << 2,         // no pipe
        DATA_FD_NO_TMPFILE = 1 << 3,      // no unnamed file in /dev/shm
        DATA_FD_NO_REGULAR_FILE = 1 << 4, // no named temporary file in /dev/shm
} AcquireDataFdFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(AcquireDataFdFlags)

extern "C" {
#endif

// A read-only descriptor holding size bytes of data (SIZE_MAX: data is a string): /dev/null when
// empty, else a sealed memfd, a pipe that ends after the data, an unnamed or (unlinked) named file
// in /dev/shm, in that order, skipping what flags rule out. Returns the descriptor, -E2BIG for a
// pipe of more than INT_MAX bytes, -EIO on a short write, -EOPNOTSUPP when every way is ruled out,
// or -errno.
int acquire_data_fd_full(const void *data, size_t size, AcquireDataFdFlags flags);

// A read-only descriptor with a copy of everything readable from fd (a regular file, socket, FIFO
// or character device), which stays valid once fd is closed: held in memory up to 64 KiB, in the
// temporary directory up to 1 MiB, else in the directory for large temporary files. Returns the
// descriptor, -EISDIR for a directory, -ELOOP for a symlink, -EBADFD for another kind of file, or
// the copy's error.
int copy_data_fd(int fd);

// A new memfd called name holding a copy of fd's content from its current offset. mode is O_RDONLY
// (the result is sealed) or O_RDWR (positioned at 0), optionally with O_CLOEXEC. Returns the
// descriptor or -errno.
int memfd_clone_fd(int fd, const char *name, int mode);

#ifdef __cplusplus
}
#endif
