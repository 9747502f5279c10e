// Directory creation: one checked directory, missing parents, whole paths, paths below another root.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

typedef enum MkdirFlags : unsigned {
        MKDIR_SAFE_FOLLOW = 1 << 0,          // follow a final symlink, creating its target if it is missing
        MKDIR_SAFE_ACCEPT_EXISTING = 1 << 1, // take whatever exists at the final component unchecked
        MKDIR_SAFE_WARN = 1 << 2,            // log refusals at warning level rather than debug
} MkdirFlags;

// Creates one directory: dir fd, path, mode. Returns 0 or a negative errno.
typedef int (*mkdirat_func_t)(int dir_fd, const char *path, mode_t mode);

#ifdef __cplusplus
FLAGS_OPERATORS(MkdirFlags)

extern "C" {
#endif

// mkdirat() with the failure as -errno: the plain creation callback.
int mkdirat_errno_wrapper(int dir_fd, const char *path, mode_t mode);
// mkdirat() between the security-label hooks. Returns 0, the hooks' errors, or -errno.
int mkdirat_label(int dir_fd, const char *path, mode_t mode);

// Creates dir_fd/path with exactly mode, uid and gid (-1: leave), whatever the umask. An existing
// directory is accepted only if its mode has no bit beyond mode and it has the given owner.
// Returns 1 when a new directory needed its mode or owner changed, 0 when it came out right or an
// existing one passed; -ENOTDIR for an existing non-directory, -EEXIST for a refused directory
// (both logged), or the creation's and resolution's errors. The callback must not be the raw
// mkdirat(), which reports errors in errno.
int mkdirat_safe_internal(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                          mkdirat_func_t _mkdirat);
int mkdirat_safe(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags);
int mkdirat_safe_label(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags);

// Creates the missing parents of dir_fd/path, never path itself; existing ones, symlinks
// included, are passed unchecked. Returns 0; -ENOTDIR for an invalid path or a parent that is not
// a directory; or the first creation error (directories made before it stay).
int mkdirat_parents_internal(int dir_fd, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                             mkdirat_func_t _mkdirat);
int mkdirat_parents(int dir_fd, const char *path, mode_t mode);
int mkdirat_parents_label(int dir_fd, const char *path, mode_t mode);

// As mkdirat_parents_internal() from the working directory; with a prefix, only what lies below
// it is created, the prefix itself is neither created nor checked. Returns also -EINVAL for a
// path outside the prefix, or open()'s -errno for the prefix.
int mkdir_parents_internal(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                           mkdirat_func_t _mkdirat);
int mkdir_parents_safe(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags);
int mkdir_parents_safe_label(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags);

// Creates path and its missing parents. With an owner or flags, an existing final directory of
// the wrong mode or owner is only logged. Returns 0; -EEXIST when something other than a
// directory is in the way; or the errors of the steps.
int mkdir_p_internal(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags,
                     mkdirat_func_t _mkdirat);
int mkdir_p(const char *path, mode_t mode);
int mkdir_p_safe(const char *prefix, const char *path, mode_t mode, uid_t uid, gid_t gid, MkdirFlags flags);
int mkdir_p_label(const char *path, mode_t mode);

// Creates path below root (NULL: the host's) one component at a time, each parent resolved
// inside the root. New directories get uid and gid (if valid) and the time stamp (USEC_INFINITY:
// none; the parent's modification time is set to it as well); those listed in subvolumes are
// made btrfs subvolumes where the file system can. Existing components are not checked. Returns
// 1 when the last component was created, 0 when it existed, or a negative errno.
int mkdir_p_root_full(const char *root, const char *p, uid_t uid, gid_t gid, mode_t m, usec_t ts, char **subvolumes);

#ifdef __cplusplus
}
#endif
