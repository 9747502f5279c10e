// File-system operations: access through descriptors, modes and owners, links, removal.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "macro.h"
#include "time-util.h"

struct stat;

// "Leave the mode unchanged"; also what stands for an unknown or unset mode.
#define MODE_INVALID (static_cast<mode_t>(-1))

#ifdef __cplusplus
extern "C" {
#endif

// Target of the link dir_fd/path; a NULL or empty path reads the link dir_fd itself refers to
// (O_PATH|O_NOFOLLOW). Returns 0; -EISDIR for AT_FDCWD without a path, -EFBIG for a target that
// never fits, -ENOMEM, or -errno. ret may be NULL.
int readlinkat_malloc(int dir_fd, const char *path, char **ret);
// The last component of the link's target. Returns 0; -EINVAL for a target ending in "/", the
// extraction's errors (-EADDRNOTAVAIL for "/"), or readlinkat_malloc()'s.
int readlink_value(const char *path, char **ret);
// The link's target, a relative one taken from the directory holding the link.
int readlink_and_make_absolute(const char *path, char **ret);

// fchmod() with mode less the process umask. The umask is read, never changed, so other threads
// keep creating files with it. Returns 0, -ENOSYS without /proc, or -errno.
int fchmod_umask(int fd, mode_t mode);
// Changes the permission bits of what fd refers to, O_PATH descriptors too. Returns 0 or -errno;
// -ENOSYS without /proc where the kernel can't do it directly.
int fchmod_opath(int fd, mode_t m);
// Sets the times of what fd refers to (ts NULL: now), O_PATH descriptors too. Returns 0 or -errno.
int futimens_opath(int fd, const struct timespec ts[2]);
// access() of what fd refers to (O_PATH descriptors too). Returns 0 or -errno; where the kernel
// can't check a descriptor, goes through /proc: -ENOSYS when /proc isn't mounted.
int access_fd(int fd, int mode);

// Applies mode (MODE_INVALID: keep), uid and gid (-1: keep) to fd; symlinks only change owner.
// The file never carries, under its new owner, old permission bits the new mode drops. path, when
// given, is used where fd can't be changed without /proc. Returns 1 when something changed, 0
// when nothing had to, -EINVAL for a mode whose type bits differ from the file's, or -errno.
int fchmod_and_chown_with_fallback(int fd, const char *path, mode_t mode, uid_t uid, gid_t gid);
// As above for dir_fd/path (not following a final symlink), or dir_fd itself for a NULL path.
int chmod_and_chown_at(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid);

// Warns about a configuration file that is executable, world-writable or (in PID 1) not readable
// by all. Always returns 0.
int stat_warn_permissions(const char *path, const struct stat *st);
// As above after fstat(). Returns 0 or -errno.
int fd_warn_permissions(const char *path, int fd);

// Sets access and modification time to stamp (USEC_INFINITY: now). Returns 0 or -errno.
int touch_fd(int fd, usec_t stamp);
// Creates path (mode, or 0644 for 0 or MODE_INVALID) unless it exists, with its missing parent
// directories (0755) if asked; then applies mode, uid and gid (-1: keep) and sets both times to
// stamp (USEC_INFINITY: now), never through a final symlink. Returns 1 when mode or owner had to
// change, 0 when not, or the first error of those steps (both are attempted).
int touch_file(const char *path, bool parents, usec_t stamp, uid_t uid, gid_t gid, mode_t mode);

// The first of $TMPDIR, $TEMP, $TMP that is set to an absolute, normalized path of a directory.
// Returns 1 with a pointer into the environment, 0 with NULL when none is set, or the first error
// met (-ENOTDIR, -EPERM, is_dir()'s) with *ret untouched.
int getenv_tmp_dir(const char **ret);
// The environment's temporary directory, else "/tmp". Returns 0 or the error that ruled both out.
int tmp_dir(const char **ret);
// As tmp_dir() with "/var/tmp", for large temporary files.
int var_tmp_dir(const char **ret);

// Counts the plain files of directory path (dirent_is_file()) and hands out their names in
// directory order (ret may be NULL). Returns the count, -ENOMEM or -errno.
int get_files_in_directory(const char *path, char ***ret);

// unlink() that counts a missing file as success (also behind EROFS); logs other failures.
// Returns 0 or -errno.
int unlink_or_warn(const char *path);
// Removes path only when lstat() shows a socket inode there, so that a mistyped socket path never
// deletes a file. Returns 0, -ENOTSOCK (nothing removed) for any other kind of inode, or -errno
// (-ENOENT when there is nothing).
int unlink_if_socket(const char *path);
// Unlinks p ignoring errors and frees it. Returns NULL.
char *unlink_and_free(char *p);
// Removes the empty directories above path, innermost first, up to but not including stop.
// Returns 0, -EINVAL for an invalid path, or rmdir()'s -errno (e.g. -ENOTEMPTY).
int rmdir_parents(const char *path, const char *stop);

// posix_fallocate() retried on EINTR while a rate limit allows. Returns 0, -EINTR when it gave
// up, or -errno.
int posix_fallocate_loop(int fd, uint64_t offset, uint64_t size);

// Splits a CIFS service "//host/service[/path]" (or with backslashes throughout: the first
// character is the separator) into its parts; the path comes back with "/" and is NULL when there is
// none. Each output may be NULL. Returns 0, -EINVAL for a malformed string, or -ENOMEM.
int parse_cifs_service(const char *s, char **ret_host, char **ret_service, char **ret_path);

#ifdef __cplusplus
}

#include "owned.h"

// A temporary file's path that is unlinked when it goes out of scope.
using UnlinkingPath = Owned<char, unlink_and_free>;
#endif
