// Mount points and mount ids, file handles, file-system type capabilities and mount-feature probes.
#pragma once

#include <fcntl.h>
#include <stdbool.h>

#include "macro.h"

// Asks name_to_handle_at() for a handle that only identifies the inode (it need not be openable).
// Kernel headers older than the flag lack it; it shares its value with AT_REMOVEDIR.
#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID AT_REMOVEDIR
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct file_handle;

// The name of a propagation mode: flags are reduced to MS_SHARED, MS_SLAVE and MS_PRIVATE first;
// none gives "", one gives "shared", "slave" or "private", several give NULL.
const char *mount_propagation_flag_to_string(unsigned long flags) _const_;
// NULL and "" give 0. Returns 0, or -EINVAL for an unknown name.
int mount_propagation_flag_from_string(const char *name, unsigned long *ret);
// 0 or exactly one of MS_SHARED, MS_SLAVE and MS_PRIVATE.
bool mount_propagation_flag_is_valid(unsigned long flag) _const_;

// Whether a name_to_handle_at() error (negative) is a real failure rather than "can't tell from a
// file handle here" (not supported, -EOVERFLOW, privilege errors, -EINVAL).
bool is_name_to_handle_at_fatal_error(int err) _const_;
// name_to_handle_at() with a handle buffer grown until the handle fits. flags: AT_SYMLINK_FOLLOW,
// AT_EMPTY_PATH, AT_HANDLE_FID; a NULL path is "". The handle (free() it) and the mount id are
// optional; asking for the mount id only succeeds even when the handle wouldn't fit. Returns 0 or
// -errno.
int name_to_handle_at_loop(int fd, const char *path, struct file_handle **ret_handle, int *ret_mnt_id, int flags);
// The same, first asking for an identifying handle (AT_HANDLE_FID), then, when that fails for a
// reason that isn't fatal, for a plain one.
int name_to_handle_at_try_fid(int fd, const char *path, struct file_handle **ret_handle, int *ret_mnt_id, int flags);
// Same type, size and bytes; the same pointer (both NULL too) is equal, one NULL is not.
bool file_handle_equal(const struct file_handle *a, const struct file_handle *b) _pure_;

// The mount id the kernel shows for fd/filename in /proc/self/fdinfo (fd itself for an empty
// filename with AT_EMPTY_PATH; a final symlink followed only with AT_SYMLINK_FOLLOW). Returns 0,
// -EOPNOTSUPP when the kernel doesn't show it, -ENOSYS without /proc, or -errno.
int fd_fdinfo_mnt_id(int fd, const char *filename, int flags, int *ret_mnt_id);

// The mount id of dir_fd/path (an empty or NULL path means dir_fd itself), not following a final
// symlink. Returns 0, or -errno.
int path_get_mnt_id_at(int dir_fd, const char *path, int *ret);
// The same without statx.
int path_get_mnt_id_at_fallback(int dir_fd, const char *path, int *ret);

// 1 when fd/filename is the root of a mount, 0 when not, -errno. A NULL filename means fd itself;
// otherwise it must be one file name, optionally followed by slashes (-EINVAL). flags: only
// AT_SYMLINK_FOLLOW.
int fd_is_mount_point(int fd, const char *filename, int flags);
// The same for a path; "/" always is one. With AT_SYMLINK_FOLLOW the path is resolved first, under
// root (NULL: none), and the resolution's errors are returned; without it root is not used.
int path_is_mount_point_full(const char *path, const char *root, int flags);

// A valid file name, optionally followed by slashes only.
bool filename_possibly_with_slash_suffix(const char *s) _pure_;

// Whether the kernel has the new mount interface (mount_setattr and friends). Cached.
bool mount_new_api_supported(void);
// Whether mounts can be made to refuse following symlinks (MOUNT_ATTR_NOSYMFOLLOW). Cached once known.
bool ms_nosymfollow_supported(void);
// Whether a new superblock of fstype accepts the option key (a flag), or key=value: 1 accepted,
// 0 refused, -EAGAIN when the file system doesn't take options through the new interface and so
// can't tell, -errno. Nothing is mounted.
int mount_option_supported(const char *fstype, const char *key, const char *value);

bool fstype_needs_quota(const char *fstype) _pure_;
bool fstype_has_internal_quota(const char *fstype) _pure_;
// Kernel API and temporary file systems (proc, sysfs, tmpfs, …).
bool fstype_is_api_vfs(const char *fstype) _pure_;
bool fstype_is_ro(const char *fstype) _pure_;
// The known types, or any type the kernel accepts "discard" for.
bool fstype_can_discard(const char *fstype);
// The option that mounts fstype without replaying its journal, or NULL when it has none.
const char *fstype_norecovery_option(const char *fstype);
bool fstype_can_uid_gid(const char *fstype) _pure_;
// Network file systems, also as "fuse." subtypes.
bool fstype_is_network(const char *fstype) _pure_;
// "vfat", or any type the kernel accepts "umask=0077" for.
bool fstype_can_umask(const char *fstype);
// Below /dev, /sys or /proc, component-wise.
bool path_below_api_vfs(const char *p) _pure_;
// Neither an API, network nor 9p file system: one that needs a block device.
bool fstype_is_blockdev_backed(const char *fstype) _pure_;

// 1 when /dev is a devtmpfs mount, 0 when it is something else, -ENOSYS without /proc, or -errno.
int dev_is_devtmpfs(void);

// mount() onto target without following a symlink in its last component: the symlink's own inode
// is the mount point. Returns 0, -ENOSYS when /proc isn't mounted, or -errno.
int mount_nofollow(const char *source, const char *target, const char *fstype, unsigned long mountflags,
                   const void *data);

static inline int path_is_mount_point(const char *path) {
        return path_is_mount_point_full(path, NULL, 0);
}

#ifdef __cplusplus
}

#include "alloc-util.h"

// A handle made by name_to_handle_at_loop() or name_to_handle_at_try_fid().
using OwnedHandle = Owned<struct file_handle, free>;
#endif
