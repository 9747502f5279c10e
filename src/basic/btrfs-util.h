// btrfs subvolumes.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 for a valid file name shorter than 4040 bytes; -EINVAL for an invalid name, -E2BIG for a longer one.
int btrfs_validate_subvolume_name(const char *name);
// Creates the subvolume dir_fd/path (path non-empty). Returns 0; -EINVAL or -E2BIG for an unusable
// last component; -ENOTTY on other file systems; -errno.
int btrfs_subvol_make(int dir_fd, const char *path);
// Creates dir_fd/path as a subvolume with mode (less the umask), or as a plain directory where the
// file system can't make one. Returns 1 for a subvolume, 0 for a directory, or -errno (-EEXIST).
int btrfs_subvol_make_fallback(int dir_fd, const char *path, mode_t mode);

#ifdef __cplusplus
}
#endif
