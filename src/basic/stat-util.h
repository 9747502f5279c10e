// Questions about inodes and file systems asked of stat results, paths and descriptors.
#pragma once

#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "filesystems.h"
#include "macro.h"

typedef struct HashOps HashOps;

// Bit of an inode type in the type masks of errno_from_mode(): 1 << directory-entry type code.
#define INODE_TYPE_MASK(mode) (UINT32_C(1) << (((mode) &S_IFMT) >> 12))

#ifdef __cplusplus
extern "C" {
#endif

// The stat_verify_* family takes a filled stat buffer and returns 0 when the inode has the wanted
// kind, else the error of the kind found.

// Regular file; -EISDIR for a directory, -ELOOP for a symlink, -EBADFD for anything else.
int stat_verify_regular(const struct stat *st);
// Directory; -ELOOP for a symlink, -ENOTDIR for anything else.
int stat_verify_directory(const struct stat *st);
// Symlink; -EISDIR for a directory, -ENOLINK for anything else.
int stat_verify_symlink(const struct stat *st);
// Character or block device; -ELOOP for a symlink, -EISDIR for a directory, -ENOTTY for anything else.
int stat_verify_device_node(const struct stat *st);
// Still linked; -EIDRM when the link count is zero.
int stat_verify_linked(const struct stat *st);

// Stats dir_fd/path (a NULL or empty path means dir_fd itself, which must not be combined with
// follow) and runs verifier on the result. With verify its result is returned unchanged, else 1
// when it accepted and 0 when it refused. -errno when the stat fails.
int verify_stat_at(int dir_fd, const char *path, bool follow, int (*verifier)(const struct stat *), bool verify);

int verify_regular_at(int dir_fd, const char *path, bool follow);
int fd_verify_regular(int fd);
// 1 for a directory, 0 for anything else, -errno when the stat fails.
int is_dir_at(int dir_fd, const char *path, bool follow);
int is_dir(const char *path, bool follow);
int fd_verify_directory(int fd);
// 1 or 0, never following a final symlink; -errno when the stat fails.
int is_symlink(const char *path);
int is_device_node(const char *path);
int fd_verify_linked(int fd);

// 0 when the type of mode is in type_mask (INODE_TYPE_MASK bits); otherwise an error that names
// the mismatch: -ENOTBLK, -ENOTDIR or -ENOTSOCK for a mask of only that type, else -ELOOP for a
// symlink, -EISDIR for a directory and -EBADF for anything else.
int errno_from_mode(uint32_t type_mask, mode_t mode) _const_;

// An empty (or negative-sized) regular file, or any character device.
bool null_or_empty(const struct stat *st) _pure_;
// 1 when fn, with root (NULL: "/") removed from its front, is "dev/null" (no file system access; a
// fn that does not carry root is taken as it is), or when fn resolves below root (fn taken relative
// to root) to an empty regular file or a character device; 0 when not; the resolution's -errno.
int null_or_empty_path_with_root(const char *fn, const char *root);

// 1 when the directory holds nothing but "." and "..", or with ignore_hidden_or_backup nothing but
// hidden and backup names; 0 otherwise. An empty path means dir_fd itself. -ENOENT, -ENOTDIR and
// other open or read errors.
int dir_is_empty_at(int dir_fd, const char *path, bool ignore_hidden_or_backup);

// 1 when both name the same inode, 0 when not, -errno. flags: AT_EMPTY_PATH (empty or NULL names
// mean their descriptors; without it they give -EINVAL), AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT
// (which also skips the file-handle comparison). Failed stats are logged at debug level.
int inode_same_at(int fda, const char *filea, int fdb, const char *fileb, int flags);

// True when both results are filled in (non-NULL, non-zero device, valid mode) and name the same
// inode: same type, device and inode number.
bool stat_inode_same(const struct stat *a, const struct stat *b) _pure_;
// stat_inode_same(), and the same modification time, size (regular files) and device number
// (device nodes): the inode was not changed in between.
bool stat_inode_unmodified(const struct stat *a, const struct stat *b) _pure_;
// Both results carry type and inode number and name the same inode.
bool statx_inode_same(const struct statx *a, const struct statx *b) _pure_;
// Both results lie on the same mount: same mount id when both know it, else the same device.
bool statx_mount_same(const struct statx *a, const struct statx *b) _pure_;

// statx(), or its emulation by fstatat() once statx turns out unsupported or refused (then for the
// rest of the process). The emulation fills the basic fields only, and gives -EOPNOTSUPP for flags
// fstatat can't honour. Returns 0 or -errno; sx is written only on success.
int statx_fallback(int dir_fd, const char *path, int flags, unsigned mask, struct statx *sx);

// statfs of the file system that holds dir_fd/path (a final symlink is followed; an empty path
// means dir_fd itself). Returns 0 or -errno.
int xstatfsat(int dir_fd, const char *path, struct statfs *ret);
bool is_fs_type(const struct statfs *s, statfs_f_type_t magic) _pure_;
// Whether the file system is of a type named in the file-system group (names the magic table
// doesn't know are skipped).
bool fs_in_group(const struct statfs *s, FilesystemGroups fs_group) _pure_;
// 1 or 0, or the error of xstatfsat().
int is_fs_type_at(int dir_fd, const char *path, statfs_f_type_t magic);
// 1 when procfs is mounted on /proc, 0 when /proc doesn't exist or is something else, -errno.
int proc_mounted(void);

bool is_temporary_fs(const struct statfs *s) _pure_;
bool is_network_fs(const struct statfs *s) _pure_;
// True for cgroup (version 1) and cgroup2 file systems.
bool is_cgroup_fs(const struct statfs *s) _pure_;
// These answer 1 or 0, or -errno when the statfs fails.
int fd_is_temporary_fs(int fd);
int path_is_temporary_fs(const char *path);
int fd_is_network_fs(int fd);
int path_is_network_fs(const char *path);
int fd_is_cgroup_fs(int fd);
// 1 when the file system is mounted read-only or refuses writes with -EROFS, else 0; -errno.
int fd_is_read_only_fs(int fd);
int path_is_read_only_fs(const char *path);

// 1 when fd is a namespace file of the CLONE_NEW* type nsflag, 0 when it is another type or no
// namespace file; -EUCLEAN when the kernel can't tell; -errno.
int fd_is_ns(int fd, unsigned long nsflag);

// "reg", "dir", "lnk", "chr", "blk", "fifo", "sock"; NULL for an unknown type.
const char *inode_type_to_string(mode_t mode) _const_;
// The S_IF* type bits of a name; the invalid mode (all bits set) for NULL or an unknown name.
mode_t inode_type_from_string(const char *s) _pure_;

// Keys are stat buffers, the same key when device and inode number match; keys are freed.
extern const HashOps inode_hash_ops;

static inline int dir_is_empty(const char *path, bool ignore_hidden_or_backup) {
        return dir_is_empty_at(AT_FDCWD, path, ignore_hidden_or_backup);
}

static inline int inode_same(const char *filea, const char *fileb, int flags) {
        return inode_same_at(AT_FDCWD, filea, AT_FDCWD, fileb, flags);
}

#ifdef __cplusplus
}
#endif
