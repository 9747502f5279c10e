// Questions about inodes and file systems asked of stat results, paths and descriptors.
#pragma once

#include <stdbool.h>
#include <sys/stat.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when both results are filled in (non-NULL, non-zero device, valid mode) and name the same
// inode: same type, device and inode number.
bool stat_inode_same(const struct stat *a, const struct stat *b) _pure_;

#ifdef __cplusplus
}
#endif
