// btrfs subvolumes.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "macro.h"

typedef enum SubvolRemoveFlags : unsigned {
        BTRFS_REMOVE_RECURSIVE = 1 << 0, // remove nested subvolumes first
        BTRFS_REMOVE_QUOTA = 1 << 1,     // accepted; quota groups go with every removal anyway
} SubvolRemoveFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(SubvolRemoveFlags)
#endif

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

// 1 when dir_fd/path (NULL or "": dir_fd itself) is the top directory of a btrfs subvolume, 0 when
// not, or -errno.
int btrfs_is_subvol_at(int dir_fd, const char *path);
// Makes the subvolume dir_fd/path (NULL or "": dir_fd itself) read-only or writable. Returns 0;
// -EINVAL when it is no subvolume top; -ENOTTY on other file systems; -errno.
int btrfs_subvol_set_read_only_at(int dir_fd, const char *path, bool read_only);
// The id of the subvolume holding fd. Returns 0; -ENOTTY on other file systems; -errno.
int btrfs_subvol_get_id_fd(int fd, uint64_t *ret);

// The single block device of the btrfs file system holding dir_fd/path (NULL or "": dir_fd itself).
// Returns 1 with it; 0 with device 0 for a file system of several devices; -ENOTTY when not btrfs;
// -ENODEV when it has none; -EUCLEAN when btrfs names it "/dev/root"; -ENOTBLK; -errno.
int btrfs_get_block_device_at(int dir_fd, const char *path, dev_t *ret);

// Quota group ids: the level in the top 16 bits, the id in the low 48. At least one output. Returns 0.
int btrfs_qgroupid_split(uint64_t qgroupid, uint16_t *ret_level, uint64_t *ret_id);
// Starts a rescan of the quota groups, or waits for the running one. Return 0 or -errno.
int btrfs_quota_scan_start(int fd);
int btrfs_quota_scan_wait(int fd);
// Destroys a quota group. Returns 0; -ENOTCONN without quotas (or no such group); -EBUSY while it is
// still in use after ten rescans; -errno.
int btrfs_qgroup_destroy(int fd, uint64_t qgroupid);
// Takes child out of parent. Returns 1 when that started a rescan, 0, or -errno.
int btrfs_qgroup_unassign(int fd, uint64_t child, uint64_t parent);
// The groups qgroupid (0: the leaf group of fd's subvolume) belongs to, as a new array (NULL for none;
// freed by the caller). Returns their number; -ENOTTY on other file systems; -ENOMEM; -errno.
int btrfs_qgroup_find_parents(int fd, uint64_t qgroupid, uint64_t **ret);
// Destroys qgroupid after taking it out of its groups, and with it the groups made for the same
// subvolume at higher levels. Returns the result of destroying qgroupid itself.
int btrfs_qgroup_destroy_recursive(int fd, uint64_t qgroupid);

// Removes the subvolume dir_fd/path. Returns 0; -ENOTTY when it is no subvolume (or the file system
// not btrfs); -EINVAL or -E2BIG for an unusable name; -ENOENT when missing; -ENOTEMPTY when it holds
// other subvolumes and BTRFS_REMOVE_RECURSIVE is not given; -errno.
int btrfs_subvol_remove_at(int dir_fd, const char *path, SubvolRemoveFlags flags);

#ifdef __cplusplus
}
#endif
