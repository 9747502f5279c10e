// Quota commands on the file system of an open file.
#pragma once

#include <sys/quota.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the quota command cmd (QCMD(…)) for id on the file system holding fd; where the kernel has
// no quotactl_fd(), through the node of the file system's block device. Returns the command's
// result; -ENODEV when the file system has no block device; -errno.
int quotactl_fd_with_fallback(int fd, int cmd, int id, void *addr);

#ifdef __cplusplus
}
#endif
