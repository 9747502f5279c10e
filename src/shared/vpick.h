// Version picking: choosing the newest suitable entry of a versioned ".v" directory.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <sys/stat.h>

#include "architecture.h"
#include "macro.h"
#include "owned.h"

typedef enum PickFlags : unsigned {
        PICK_MATCH_ARCHITECTURE = 1 << 0, // entry names may carry an architecture, matched and compared
        PICK_PARSE_TRIES = 1 << 1,        // entry names may carry "+<left>[-<done>]" boot counting
        PICK_RESOLVE_PATH = 1 << 2,       // the result's path is fully resolved
} PickFlags;

// What is looked for; constant, owned by whoever passes it.
typedef struct PickFilter {
        uint32_t type_mask;        // INODE_TYPE_MASK bits of acceptable inode types; 0 accepts any
        const char *basename;      // name part before the "_" of the version; NULL or empty: none
        const char *version;       // a required exact version; NULL accepts any
        Architecture architecture; // a required architecture, or -EINVAL for any suitable one
        char *const *suffix;       // acceptable name endings; "" accepts no suffix; NULL accepts any
} PickFilter;

// What was chosen; released with pick_result_done().
typedef struct PickResult {
        char *path;
        int fd; // O_PATH
        struct stat st;
        char *version; // NULL when empty or unknown
        Architecture architecture;
        unsigned tries_left; // UINT_MAX when the name has none
        unsigned tries_done;
} PickResult;

#define PICK_RESULT_NULL                                                                                               \
        {                                                                                                              \
                .path = NULL, .fd = -EBADF, .st = {.st_mode = static_cast<mode_t>(-1)}, .version = NULL,               \
                .architecture = _ARCHITECTURE_INVALID, .tries_left = UINT_MAX, .tries_done = UINT_MAX,                 \
        }

#ifdef __cplusplus
FLAGS_OPERATORS(PickFlags)

extern "C" {
#endif

// Regular files or block devices ending in ".raw", directories, or either with ".raw" or no suffix.
extern const PickFilter pick_filter_image_raw;
extern const PickFilter pick_filter_image_dir;
extern const PickFilter pick_filter_image_any;

// Resolves path below toplevel_fd (AT_FDCWD or a directory that is the root for all lookups);
// toplevel_path (optional) only names that root in messages. A path "<dir>.v", "<dir>.v/<name>___<suffix>"
// or any path when the filter has a basename is searched for the best entry; other paths are opened
// as they are. Returns 1 with ret filled, 0 with ret set to the empty result when nothing suitable
// exists, or -errno: the lookup's errors, -EISDIR/-ENOTBLK/-ENOTSOCK/… from errno_from_mode() for an
// inode of the wrong type, -EINVAL for bad arguments or an unformattable name, -ENOMEM.
int path_pick(const char *toplevel_path, int toplevel_fd, const char *path, const PickFilter *filter, PickFlags flags,
              PickResult *ret);

// path_pick() relative to the current directory, replacing *path by the chosen path. Returns 1 when
// replaced (ret, optional, takes the result), 0 when the path does not exist (*path left, ret emptied),
// -ENOENT when nothing in the versioned directory matches, or path_pick()'s errors; failures are
// logged.
int path_pick_update_warn(char **path, const PickFilter *filter, PickFlags flags, PickResult *ret);

// Frees and closes what the result holds and leaves the empty result behind.
void pick_result_done(PickResult *p);

#ifdef __cplusplus
}

// Releases a pick result in the caller's frame at scope exit: PickResultGuard g{&x};
using PickResultGuard = Owned<PickResult, pick_result_done>;
#endif
