// The error convention's small helpers: errno as a negative result, error classes, errno keeping.
#include "errno-util.h"

#include "log.h"

int negative_errno(void) {
        // A caller that reaches here without errno set has a bug; still hand back an error.
        assert_return(errno > 0, -EINVAL);
        return -errno;
}

void _reset_errno_(int *saved) {
        if (*saved >= 0)
                errno = *saved;
}
