// Descriptor helpers: closing without losing errno, and moving descriptors out of the stdio range.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#include "owned.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// close() that counts EINTR as success. Returns 0 or -errno.
int close_nointr(int fd);
// Closes fd when it is not negative, keeping errno; closing a descriptor that is not open is a
// fatal assertion. Always returns -EBADF, to be stored back into the variable.
int safe_close(int fd);
// Closes both (once when equal) and stores -EBADF into both.
void safe_close_pair(int p[2]);
void close_many(const int fds[], size_t n_fds);
// fclose() with errno cleared first: 0 on success or EINTR, -errno, or -EIO when fclose() failed
// without saying why.
int fclose_nointr(FILE *f);
// Closes f when not NULL, keeping errno; closing a bad stream is a fatal assertion. Returns NULL.
FILE *safe_fclose(FILE *f);
// Moves fd 0, 1 or 2 to the lowest free number above 2, keeping its close-on-exec flag, and
// returns the new number; any other fd, and any failure, returns fd. Keeps errno.
int fd_move_above_stdio(int fd);

#ifdef __cplusplus
}

using OwnedFd = UniqueFd<safe_close>;

// A stream closed on every exit path.
using OwnedFile = Owned<FILE, safe_fclose>;
#endif
