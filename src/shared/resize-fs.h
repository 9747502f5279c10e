// Growing and shrinking mounted file systems through their own resize requests, and their smallest sizes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stat-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Resizes the mounted file system that fd (any file or directory on it) belongs to to sz bytes, rounded
// down to whole blocks; ret_size (optional) gets the size set. ext4, btrfs and xfs only: -EOPNOTSUPP for
// others, -ERANGE for 0, UINT64_MAX or a size below the file system's minimum, or the request's -errno.
int resize_fs(int fd, uint64_t sz, uint64_t *ret_size);

// The smallest size in bytes of a file system of the statfs magic or type name; UINT64_MAX when unknown.
uint64_t minimal_size_by_fs_magic(statfs_f_type_t magic) _const_;
uint64_t minimal_size_by_fs_name(const char *name) _pure_;

// Whether the file system can be shrunk and grown while mounted (btrfs).
bool fs_can_online_shrink_and_grow(statfs_f_type_t magic) _const_;

#ifdef __cplusplus
}
#endif
