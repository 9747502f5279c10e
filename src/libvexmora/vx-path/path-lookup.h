// Unit search paths: the ordered directories unit files are loaded from for one runtime scope, the
// configuration, control, attached, transient and generator directories inside that list, and where
// generator programs live.
#pragma once

#include <stdbool.h>

#include "architecture.h"
#include "macro.h"
#include "owned.h"

typedef enum LookupPathsFlags : unsigned {
        LOOKUP_PATHS_EXCLUDE_GENERATED = 1 << 0,
        LOOKUP_PATHS_TEMPORARY_GENERATED = 1 << 1,
        LOOKUP_PATHS_LEGACY_LIB = 1 << 2,
} LookupPathsFlags;

typedef struct LookupPaths {
        // Highest priority first, without duplicates.
        char **search_path;

        char *persistent_config;
        char *runtime_config;
        char *persistent_attached;
        char *runtime_attached;

        char *generator;
        char *generator_early;
        char *generator_late;

        char *transient;

        char *persistent_control;
        char *runtime_control;

        // Every member above lies below it when set; temporary_dir does not.
        char *root_dir;
        char *temporary_dir;
} LookupPaths;

#ifdef __cplusplus
FLAGS_OPERATORS(LookupPathsFlags)

extern "C" {
#endif

// Fills lp, which must be empty, for scope. root_dir NULL, empty or "/" means none. Returns 0;
// -EINVAL for a root with the user scope, -ENOTDIR for a root that is no directory, the directory
// test's error, the well-known paths' errors for the user scope (no home directory), the temporary
// directory's creation error, or -ENOMEM. lp is untouched on failure.
int lookup_paths_init(LookupPaths *lp, RuntimeScope scope, LookupPathsFlags flags, const char *root_dir);
// The same, logging a failure at error level.
int lookup_paths_init_or_warn(LookupPaths *lp, RuntimeScope scope, LookupPathsFlags flags, const char *root_dir);
// Frees every member and clears it; the temporary directory stays on disk.
void lookup_paths_done(LookupPaths *p);
// Logs the search path at debug level; an empty one is dropped (set to NULL).
void lookup_paths_log(LookupPaths *p);

// The directories holding generator programs (env_generator false) or environment generator
// programs, for the system or user scope. NULL on failure.
char **generator_binary_paths_internal(RuntimeScope scope, bool env_generator);

// A daemon's runtime directory: $RUNTIME_DIRECTORY (returns 0), else "/run" or the user runtime
// directory joined with suffix (returns 1). -ENXIO when the user runtime directory is unknown, -ENOMEM.
int runtime_directory(RuntimeScope scope, const char *suffix, char **ret);

// The configuration and data search lists of the user, each entry with suffix. Returns 0 or the
// first error, with nothing stored.
int user_search_dirs(const char *suffix, char ***ret_config_dirs, char ***ret_data_dirs);

// 1 when path is one of the built-in user configuration, respectively data, unit directories, else 0.
int path_is_user_config_dir(const char *path);
int path_is_user_data_dir(const char *path);

#ifdef __cplusplus
}

// Releases lookup paths in the caller's frame at scope exit: LookupPathsGuard g{&x};
using LookupPathsGuard = Owned<LookupPaths, lookup_paths_done>;
#endif
