// Block devices behind file systems.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The block device backing the file system of the open file fd (the single device of a btrfs file
// system). Returns 1 with it; 0 with device 0 when there is none (a virtual file system, a btrfs of
// several devices); -errno.
int get_block_device_fd(int fd, dev_t *ret);
// The same for the file at path (a final symlink is not followed).
int get_block_device(const char *path, dev_t *ret);

// Whether the file system of fd / path sits on encrypted storage only: 1, 0 (also for no block
// device), or -errno.
int fd_is_encrypted(int fd);
int path_is_encrypted(const char *path);

#ifdef __cplusplus
}
#endif
