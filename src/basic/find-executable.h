// Finding programs by name along a search path, the built-in search path and the checker probes.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Finds the executable regular file name refers to: a name with a '/' is taken as a path (below root
// when given), otherwise each absolute entry of exec_search_path (when not NULL), else of $PATH (when
// use_path_envvar and set), else of default_PATH() is tried in order. ret_filename (optional) gets the
// absolute, simplified path (carrying root), ret_fd (optional) an O_PATH|O_CLOEXEC descriptor. Returns
// 0; -ENOENT when nothing was found, or for a path: -EACCES, -EISDIR/-ELOOP/-EBADFD for a file that
// isn't regular, the resolution's error; during a search the last failure other than -EACCES; -ENOMEM.
int find_executable_full(const char *name, const char *root, char **exec_search_path, bool use_path_envvar,
                         char **ret_filename, int *ret_fd);

// The built-in search path: "/usr/local/bin:/usr/bin" where the sbin directories are merged into the
// bin directories, else the four-directory form. Decided once per process.
const char *default_PATH(void);

// Whether any of paths was modified after *timestamp; with update, *timestamp is moved to the latest
// such modification time. Paths that can't be stat'ed are skipped.
bool paths_check_timestamp(char **paths, usec_t *timestamp, bool update);

// 1 when "fsck" is found through $PATH and is a real program (not a link to "true" or /dev/null),
// 0 when not, or -errno.
int fsck_exists(void);
// 1 when both "fsck" and "fsck.<fstype>" are good, 0 when either isn't, -EINVAL for "auto", or -errno.
int fsck_exists_for_fstype(const char *fstype);

#ifdef __cplusplus
}
#endif
