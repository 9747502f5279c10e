// Mounting, remounting and unmounting with logging, switching roots, credential file systems and
// carrying sub-mounts from one tree to another.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// mount() after splitting the flag words out of options (see mount_option_mangle()), logging the
// failure at error_log_level. Without follow_symlink a symlink as target's last component is not
// followed. Returns 0 or -errno.
int mount_verbose_full(int error_log_level, const char *what, const char *where, const char *type, unsigned long flags,
                       const char *options, bool follow_symlink);
// umount2(), logging the failure at error_log_level. Returns 0 or -errno.
int umount_verbose(int error_log_level, const char *where, int flags);
// Unmounts path until nothing is mounted there any more. Returns 1 when something was, 0 when
// nothing was, or -errno.
int repeat_unmount(const char *path, int flags);
// Unmounts everything at or below prefix (NULL: everything) except the mounts at or above a path
// of keep. Returns how many went away, or -errno when the mount table cannot be read.
int umount_recursive_full(const char *prefix, int flags, char **keep);

// Sets the bits of flags_mask on the mount at path to those of new_flags. Returns 0, -EINVAL when
// path is no mount point, -ENOENT when it is missing, or -errno.
int bind_remount_one(const char *path, unsigned long new_flags, unsigned long flags_mask);
// The same, reading the mount table from the open /proc/self/mountinfo stream.
int bind_remount_one_with_mountinfo(const char *path, unsigned long new_flags, unsigned long flags_mask,
                                    FILE *proc_self_mountinfo);
// The same for the mount at prefix (made one first when it is none) and everything below it, but
// for the trees below the paths of deny_list; stream NULL: opened here. Sub-mounts that refuse the
// change are skipped. Returns 0, -EBUSY when the mount table never settles, or -errno.
int bind_remount_recursive_with_mountinfo(const char *prefix, unsigned long new_flags, unsigned long flags_mask,
                                          char **deny_list, FILE *proc_self_mountinfo);
// For tests: forgets that mount_setattr() was found unsupported.
void mount_setattr_unsupported_reset(void);

// Makes path the root of the mount namespace, then applies mount_propagation_flag (0, MS_SHARED,
// MS_SLAVE or MS_PRIVATE) recursively. Returns 0 or -errno.
int mount_switch_root_full(const char *path, unsigned long mount_propagation_flag, bool force_ms_move);

// The inaccessible node below runtime_dir (NULL: "/run") to mount over a file of type mode; device
// types fall back to "chr", then "sock", when theirs is missing. Returns 0, -EINVAL for a symlink or
// an unnamed type, or -ENOMEM.
int mode_to_inaccessible_node(const char *runtime_dir, mode_t mode, char **ret);

// "MS_RDONLY|MS_BIND|…", unnamed bits in hex behind; 0 gives "0". Returns 0 or -ENOMEM.
int mount_flags_to_string(unsigned long flags, char **ret);
// Splits the comma-separated options into mount flags (added to or cleared from mount_flags) and
// the options left for the file system (NULL when none); "x-" options are dropped. Returns 0,
// -EINVAL, -ENOMEM, or the word splitter's error.
int mount_option_mangle(const char *options, unsigned long mount_flags, unsigned long *ret_mount_flags,
                        char **ret_remaining_options);
// The MOUNT_ATTR_* bits of the MS_* flags that have one (MS_RDONLY, MS_NOSUID, MS_NODEV,
// MS_NOEXEC, MS_NOSYMFOLLOW); other bits are dropped.
uint64_t ms_flags_to_mount_attr(unsigned long flags);

// Attaches the detached mount fsmount_fd at dest: beneath what is mounted there, which is then
// unmounted, when asked and possible, else on top. Returns 0 or -errno.
int mount_exchange_graceful(int fsmount_fd, const char *dest, bool mount_beneath);

// Unmounts p and removes it (a file or an empty directory), frees it and returns NULL; errno is kept. NULL
// is fine.
char *umount_and_unlink_and_free(char *p);

// Touches dir_fd/path so that an automount point there mounts; what it finds is ignored. Returns 0 or -ENOMEM.
int trigger_automount_at(int dir_fd, const char *path);

// MS_NODEV|MS_NOEXEC|MS_NOSUID, MS_NOSYMFOLLOW where the kernel has it, MS_RDONLY when ro.
unsigned long credentials_fs_mount_flags(bool ro);
// Mounts a private file system for credentials on path (a symlink there is not followed): tmpfs of
// size bytes that never swaps, else ramfs, else plain tmpfs. Returns 0 or -errno.
int mount_credentials_fs(const char *path, size_t size, bool ro);

// Bind-mounts path onto itself unless it is a mount point already. Returns 1 when it did, 0 when
// path already was one, or -errno.
int make_mount_point(const char *path);
// The same for the directory fd refers to.
int fd_make_mount_point(int fd);
// Creates dest as something a mount of st's inode can go on: a directory of mode for a directory,
// else an empty regular file (mode without execute bits). Returns 0, -EEXIST, or -errno.
int make_mount_point_inode_from_stat(const struct stat *st, const char *dest, mode_t mode);
// The same after stat() of source. Returns 0 or -errno.
int make_mount_point_inode_from_path(const char *source, const char *dest, mode_t mode);

// A mount found below a prefix: its path and an O_PATH descriptor of it (NULL and -1 once dropped
// as lying below another entry).
typedef struct SubMount {
        char *path;
        int mount_fd;
} SubMount;

void sub_mount_array_free(SubMount *s, size_t n);
int sub_mount_compare(const SubMount *a, const SubMount *b);
// The topmost mounts strictly below prefix, sorted by path; entries below another are dropped in
// place. Returns 0 or -errno, and then nothing.
int get_sub_mounts(const char *prefix, SubMount **ret_mounts, size_t *ret_n_mounts);
// Bind-mounts each sub-mount of source to its place below target, but where target has a mount
// point already. Returns 0, -ENOMEM, get_sub_mounts()'s error, or the first bind mount's.
int bind_mount_submounts(const char *source, const char *target);

// Detached mounts and ID-mapped mounts.

// The map make_userns() writes, the same for UIDs and GIDs: from the IDs stored on the file system to
// those the mapped mount shows.
typedef enum IdmapKind {
        REMOUNT_IDMAPPING_NONE,                       // 0 → shift, range IDs
        REMOUNT_IDMAPPING_HOST_ROOT,                  // that, and 0x7ffffffe → 0
        REMOUNT_IDMAPPING_HOST_OWNER,                 // only source owner → shift
        REMOUNT_IDMAPPING_HOST_OWNER_TO_TARGET_OWNER, // only source owner → target owner
        _REMOUNT_IDMAPPING_MAX,
        _REMOUNT_IDMAPPING_INVALID = -EINVAL,
} IdmapKind;

// A new detached mount of a type file system from what, configured option by option; MOUNT_ATTR_IDMAP
// with userns_fd unless that is negative. Failures are logged at error_log_level. Returns the mount's
// descriptor or -errno.
int make_fsmount(int error_log_level, const char *what, const char *type, unsigned long flags, const char *options,
                 int userns_fd);
// A new user namespace carrying the idmapping; another kind maps nothing. Returns its descriptor,
// -EINVAL for an empty range or one past the 32-bit IDs, or -errno.
int make_userns(uid_t uid_shift, uid_t uid_range, uid_t source_owner, uid_t dest_owner, IdmapKind idmapping);
// Replaces each mount of paths by an ID-mapped clone of itself through userns_fd, with the extra
// MOUNT_ATTR_* bits set. A failure after the originals are unmounted leaves them unmounted. Returns 0
// or -errno.
int remount_idmap_fd(char **paths, int userns_fd, uint64_t extra_mount_attr_set);
// make_userns(), then remount_idmap_fd() with no extra bits. Returns 0 or -errno.
int remount_idmap(char **paths, uid_t uid_shift, uid_t uid_range, uid_t source_owner, uid_t dest_owner,
                  IdmapKind idmapping);

// Mounting into the mount namespace of a running process.

typedef struct PidRef PidRef;
typedef struct MountOptions MountOptions;
typedef struct ImagePolicy ImagePolicy;

typedef enum MountInNamespaceFlags : unsigned {
        MOUNT_IN_NAMESPACE_READ_ONLY = 1 << 0,
        MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY = 1 << 1,
        MOUNT_IN_NAMESPACE_IS_IMAGE = 1 << 2, // the source is a disk image to dissect and mount
} MountInNamespaceFlags;

// Bind-mounts source (resolved on our side) onto dest inside target's mount namespace. Without the new
// mount interface the mount travels through propagate_path, which must show up as incoming_path inside
// the target. Returns 0, -ESRCH for no target, -EINVAL when the target shares our mount namespace,
// -ELOOP for a symlink source, -EOPNOTSUPP when the target has no propagation directory, -EPROTO when
// the helper died without a reason, or the error the mount met in the target.
int bind_mount_in_namespace(const PidRef *target, const char *propagate_path, const char *incoming_path,
                            const char *src, const char *dest, MountInNamespaceFlags flags);
// The same for a disk image, dissected and mounted with options and image_policy (both may be NULL).
int mount_image_in_namespace(const PidRef *target, const char *propagate_path, const char *incoming_path,
                             const char *src, const char *dest, MountInNamespaceFlags flags,
                             const MountOptions *options, const ImagePolicy *image_policy);

// 1 when path (relative to dir_fd) lies on a network file system, by type or by a "_netdev" option of
// its mount, 0 if not. Returns that, -ESTALE when its mount is missing from the mount table, or -errno.
int path_is_network_fs_harder_at(int dir_fd, const char *path);

#ifdef __cplusplus
}
FLAGS_OPERATORS(MountInNamespaceFlags)
#endif
