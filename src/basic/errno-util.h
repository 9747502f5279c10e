// The error convention's small helpers: errno as a negative result, error classes, errno keeping.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// -errno; -EINVAL (after a soft assertion) when errno is not positive.
int negative_errno(void);

// Scope-exit action: writes *saved back into errno unless it is negative.
void _reset_errno_(int *saved);

// -errno when errno holds an error, else -fallback: for calls that fail without always setting it
// (stdio streams, glob()).
static inline int errno_or_else(int fallback) {
        return errno > 0 ? -errno : -fallback;
}

// The error classes take the error in either sign.
static inline bool ERRNO_IS_PRIVILEGE(int64_t r) {
        return r == EPERM || r == -EPERM || r == EACCES || r == -EACCES;
}

static inline bool ERRNO_IS_NOT_SUPPORTED(int64_t r) {
        if (r < 0)
                r = r == INT64_MIN ? 0 : -r;
        return r == EOPNOTSUPP || r == ENOTTY || r == ENOSYS || r == EAFNOSUPPORT || r == EPFNOSUPPORT ||
               r == EPROTONOSUPPORT || r == ESOCKTNOSUPPORT || r == ENOPROTOOPT;
}

// A failed read or write of a connection that means the peer is gone.
static inline bool ERRNO_IS_DISCONNECT(int64_t r) {
        if (r < 0)
                r = r == INT64_MIN ? 0 : -r;
        return r == EPIPE || r == ENONET || r == EPROTO || r == ENOPROTOOPT || r == ENETDOWN || r == ENETUNREACH ||
               r == ENETRESET || r == ECONNABORTED || r == ECONNRESET || r == ENOTCONN || r == ESHUTDOWN ||
               r == ETIMEDOUT || r == ECONNREFUSED || r == EHOSTDOWN || r == EHOSTUNREACH;
}

#ifdef __cplusplus
}
#endif
