// Temporary names next to a target, so that the final step is a rename within one directory.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// ".#" + extra + the file name of path + suffix, in path's directory; with child, path is the
// directory and there is no file-name part. The file name is cut short so the new name stays a
// valid file name. extra and suffix may be NULL. Returns 0; -EINVAL when extra or suffix holds a
// "/", they are too long together, or the result is no valid path; the path-splitting errors;
// -ENOMEM.
int tempfn_build(const char *path, const char *extra, const char *suffix, bool child, char **ret);

// tempfn_build() with 16 random lowercase hex digits as the suffix.
int tempfn_random(const char *path, const char *extra, char **ret);

#ifdef __cplusplus
}
#endif
