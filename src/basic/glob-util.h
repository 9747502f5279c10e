// Glob patterns: expansion through the directory readers, with errno results.
#pragma once

#include <glob.h>

#include "owned.h"

#ifdef __cplusplus
extern "C" {
#endif

// The leading part of the pattern path that holds no glob character ('*', '?', '['), cut after the
// last '/' before the first such character (a path without one is its own prefix). Returns 0, -ENOENT
// when there is no such prefix (no '/' before the first glob character, or an empty path), -ENOMEM.
int glob_non_glob_prefix(const char *path, char **ret);

// glob() with "." and ".." hidden and entry types always known: callbacks left unset in *pglob are set
// (zero the record first), and flags must not contain GLOB_ALTDIRFUNC. Returns 0 with at least one
// match, -ENOENT without, -ENOMEM, or -errno (-EIO when glob failed without saying why). The caller
// frees *pglob with globfree() in every case.
int safe_glob(const char *path, int flags, glob_t *pglob);
// Whether the pattern (braces expanded) matches something: 1, with a copy of the first match in
// glob's unsorted order in the optional ret_first; 0 with ret_first set to NULL; -errno.
int glob_first(const char *path, char **ret_first);
// Appends every match of the pattern (braces expanded, unsorted) to *strv. Returns the number
// appended, -ENOENT when nothing matched, or another error of safe_glob() or of the append.
int glob_extend(char ***strv, const char *path, int flags);

#ifdef __cplusplus
}

// Releases a glob result in the caller's frame at scope exit: GlobGuard g{&x};
using GlobGuard = Owned<glob_t, globfree>;
#endif
