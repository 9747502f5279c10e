// Path resolution under an alternative root, one component at a time, and the operations that
// act on the inode a resolution reached.
#pragma once

#include <dirent.h>
#include <stdbool.h>
#include <stdio.h>

#include "macro.h"

struct stat;

typedef enum ChaseFlags : unsigned {
        CHASE_PREFIX_ROOT = 1 << 0,        // chase(): the path is relative to root; chaseat() refuses it
        CHASE_NONEXISTENT = 1 << 1,        // a missing tail is appended unresolved (result 0)
        CHASE_REFUSE_AUTOFS = 1 << 2,      // an autofs mount point on the way: -EREMOTE
        CHASE_SAFE_OWNERSHIP = 1 << 3,     // an unsafe ownership transition: -ENOLINK
        CHASE_TRAIL_SLASH = 1 << 4,        // an input ending in "/" or "/." gives a path ending in "/"
        CHASE_STEP = 1 << 5,               // one symlink or one "..", then stop
        CHASE_NOFOLLOW_LAST = 1 << 6,      // a final symlink is the result itself
        CHASE_LOG_REFUSALS = 1 << 7,       // refusals are logged at warning level
        CHASE_AT_RESOLVE_IN_ROOT = 1 << 8, // the starting directory is the root for ".." and absolute links
        CHASE_REFUSE_SYMLINKS = 1 << 9,    // any symlink to follow: -EREMCHG
        CHASE_PARENT = 1 << 10,            // resolve all but the last component
        CHASE_MKDIR_0755 = 1 << 11,        // create missing intermediate directories
        CHASE_EXTRACT_FILENAME = 1 << 12,  // the returned path is only the last component
        CHASE_MUST_BE_DIRECTORY = 1 << 13, // the result must be a directory
        CHASE_MUST_BE_REGULAR = 1 << 14,   // the result must be a regular file
} ChaseFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ChaseFlags)

extern "C" {
#endif

// Moving from a to b is unsafe when a is not owned by root and b has another owner.
bool unsafe_transition(const struct stat *a, const struct stat *b) _pure_;
// Always -ENOLINK; logs the transition from fd_a to fd_b first under CHASE_LOG_REFUSALS.
int log_unsafe_transition(int fd_a, int fd_b, const char *path, ChaseFlags flags);

// Resolves path (NULL or empty: ".") relative to dir_fd (or AT_FDCWD). Returns 1 when the result
// exists, 0 when a tail was missing under CHASE_NONEXISTENT or a CHASE_STEP step was taken, or
// -errno: -ENOENT for a missing component, -ELOOP after 31 symlinks, -EINVAL for an empty symlink,
// an over-long component or ".." above a relative start, -ENOLINK, -EREMOTE, -EREMCHG for the
// refusals, -ENOTDIR/-EISDIR… from the CHASE_MUST_BE_* checks. ret_path (optional) is relative to
// dir_fd unless the resolution started at the host root; ret_fd (optional) is an O_PATH descriptor
// of the result (of its parent with CHASE_PARENT).
int chaseat(int dir_fd, const char *path, ChaseFlags flags, char **ret_path, int *ret_fd);
// Opens a plain absolute path (no empty, "." or ".." component) with open_flags and one openat2() that
// refuses symlinks, the last component's too. Where that succeeds, resolving the path without a root gives the path as
// written, so callers skip the walk that opens and stats each component. Returns the descriptor (above 2), -ENOENT
// where the walk would stop as well, or another -errno (-EINVAL for a path that is not plain, -ELOOP for a symlink on
// the way, -ENOSYS…) after which the walk decides.
int open_unresolved(const char *path, int open_flags);
// chaseat() below root given as a path (NULL, empty, "/" or the host root: none); the returned
// path carries root as its prefix. -EINVAL for an empty path, -ECHRNG for a path outside root.
int chase(const char *path, const char *root, ChaseFlags flags, char **ret_path, int *ret_fd);
// Prefixes a path that chaseat() returned relative to an opened root with that root. Returns 0,
// -EINVAL for a relative path without a root, -ENOMEM, or the host-root test's error.
int chaseat_prefix_root(const char *path, const char *root, char **ret);
// The file name of a path that chase() returned under root ("." when there is none). Returns 0 or
// O_DIRECTORY as path_extract_filename(), -EINVAL for a relative path or one outside root, -ENOMEM.
int chase_extract_filename(const char *path, const char *root, char **ret);

// Resolve, then act on the inode reached. CHASE_NONEXISTENT and CHASE_STEP are refused; the result
// must exist; ret_path is written only on success. Without a root (or with dir_fd AT_FDCWD), a
// wanted path, type checks and the flags that need the walk (CHASE_REFUSE_AUTOFS,
// CHASE_SAFE_OWNERSHIP, CHASE_REFUSE_SYMLINKS, CHASE_PARENT, CHASE_MKDIR_0755) the plain call is made.

// Opens the result (created with O_CREAT: 0755 for O_DIRECTORY, else 0644), never following a final
// symlink; CHASE_MUST_BE_* apply to what was opened. Returns the descriptor or -errno.
int chase_and_open(const char *path, const char *root, ChaseFlags chase_flags, int open_flags, char **ret_path);
int chase_and_openat(int dir_fd, const char *path, ChaseFlags chase_flags, int open_flags, char **ret_path);
// Returns 0 with a directory stream, or -errno.
int chase_and_opendir(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir);
int chase_and_opendirat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, DIR **ret_dir);
// Returns 0 with the result's stat, or -errno.
int chase_and_stat(const char *path, const char *root, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat);
int chase_and_statat(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_path, struct stat *ret_stat);
// Returns 0 when the result grants access_mode, or -errno.
int chase_and_access(const char *path, const char *root, ChaseFlags chase_flags, int access_mode, char **ret_path);
int chase_and_accessat(int dir_fd, const char *path, ChaseFlags chase_flags, int access_mode, char **ret_path);
// Returns 0 with an unlocked stream of the result opened with the fopen() mode, or -errno.
int chase_and_fopen_unlocked(const char *path, const char *root, ChaseFlags chase_flags, const char *open_flags,
                             char **ret_path, FILE **ret_file);
int chase_and_fopenat_unlocked(int dir_fd, const char *path, ChaseFlags chase_flags, const char *open_flags,
                               char **ret_path, FILE **ret_file);
// Removes the last component itself (a final symlink, not its target). Returns 0 or -errno.
int chase_and_unlink(const char *path, const char *root, ChaseFlags chase_flags, int unlink_flags, char **ret_path);
int chase_and_unlinkat(int dir_fd, const char *path, ChaseFlags chase_flags, int unlink_flags, char **ret_path);
// Returns an O_PATH descriptor of the parent directory, with the last component's name in the
// optional ret_filename, or -errno.
int chase_and_open_parent(const char *path, const char *root, ChaseFlags chase_flags, char **ret_filename);
int chase_and_open_parent_at(int dir_fd, const char *path, ChaseFlags chase_flags, char **ret_filename);

#ifdef __cplusplus
}
#endif
