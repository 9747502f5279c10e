// Helpers for struct iovec arrays.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Frees the buffer of each of the n_iovec entries, then the array itself.
void iovec_array_free(struct iovec *iovec, size_t n_iovec);

#ifdef __cplusplus
}

// An entry over len bytes at base. The entry's base is not const, but records built from
// entries are only read, so read-only bytes are fine.
static inline struct iovec iovec_make(const void *base, size_t len) {
        return {.iov_base = const_cast<void *>(base), .iov_len = len};
}
#define IOVEC_MAKE(base, len) iovec_make(base, len)
// An entry over a string without its NUL.
#define IOVEC_MAKE_STRING(s) iovec_make(s, strlen(s))
#endif
