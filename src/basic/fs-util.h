// File-system operations: access through descriptors, modes and owners, links, removal.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

// "Leave the mode unchanged"; also what stands for an unknown or unset mode.
#define MODE_INVALID ((mode_t) -1)

#ifdef __cplusplus
extern "C" {
#endif

// access() of what fd refers to (O_PATH descriptors too). Returns 0 or -errno; where the kernel
// can't check a descriptor, goes through /proc: -ENOSYS when /proc isn't mounted.
int access_fd(int fd, int mode);

#ifdef __cplusplus
}
#endif
