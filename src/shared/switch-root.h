// Making a directory the new root file system, carrying the API file systems along.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SwitchRootFlags {
        SWITCH_ROOT_DESTROY_OLD_ROOT = 1 << 0, // empty an old root on tmpfs or ramfs afterwards
        SWITCH_ROOT_DONT_SYNC = 1 << 1,        // no sync(2) before the switch
        SWITCH_ROOT_RECURSIVE_RUN = 1 << 2,    // /run comes along with everything mounted below it
} SwitchRootFlags;

// Makes new_root the root of the calling process's mount namespace. The old root stays reachable at
// old_root_after (a path inside new_root, created when missing) or, when that is NULL, is detached.
// Returns 0, also when new_root already is the root, or a negative error (logged).
int switch_root(const char *new_root, const char *old_root_after, unsigned flags);

#ifdef __cplusplus
}
#endif
