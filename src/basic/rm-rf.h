// Recursive removal of directory trees, refusing disk-backed file systems unless asked.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

struct stat;

#ifdef __cplusplus
#include "owned.h"
#endif

typedef enum RmRfFlags : unsigned {
        RM_RF_ONLY_DIRECTORIES = 1 << 0, // leave everything that is not a directory
        RM_RF_ROOT = 1 << 1,             // remove the named directory itself too
        RM_RF_PHYSICAL = 1 << 2,         // allow file systems that are not temporary
        RM_RF_SUBVOLUME = 1 << 3,        // remove btrfs subvolumes met on the way as a whole
        RM_RF_MISSING_OK = 1 << 4,       // a missing top-level path is success
        RM_RF_CHMOD = 1 << 5,            // on EACCES give the owner rwx on the directory (if ours) and retry
        RM_RF_CHMOD_RESTORE = 1 << 6,    // put back the bits RM_RF_CHMOD changed
        RM_RF_SYNCFS = 1 << 7,           // syncfs each directory once emptied
} RmRfFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(RmRfFlags)

extern "C" {
#endif

// unlinkat(); on EACCES with RM_RF_CHMOD the directory is made writable for its owner (when that is
// the caller) and the call retried once. Returns 0 or -errno.
int unlinkat_harder(int dfd, const char *filename, int unlink_flags, RmRfFlags remove_flags);
// fstatat() with the same EACCES retry. Returns 0 or -errno; ret is written only on success.
int fstatat_harder(int dfd, const char *filename, struct stat *ret, int fstatat_flags, RmRfFlags remove_flags);

// Removes the contents of the directory fd, which is consumed (closed) in every case. With root_dev,
// subdirectories on another device are left alone. Returns 0, the first failure (vanished entries
// don't count), or -EPERM for a directory on a disk file system without RM_RF_PHYSICAL.
int rm_rf_children(int fd, RmRfFlags flags, const dev_t *root_dev);
// Removes one entry of the open directory fd, a directory with everything below it. Returns 0;
// -EBADF for a negative fd; -EINVAL for an invalid name, RM_RF_ROOT or RM_RF_MISSING_OK, or
// RM_RF_ONLY_DIRECTORIES with RM_RF_SUBVOLUME; -EPERM for a directory on a disk file system without
// RM_RF_PHYSICAL; or the first failure.
int rm_rf_child(int fd, const char *name, RmRfFlags flags);
// Removes the tree at dir_fd/path. Returns 0; -EPERM for the root directory or a disk file system
// without RM_RF_PHYSICAL; -EINVAL for RM_RF_ONLY_DIRECTORIES with RM_RF_SUBVOLUME; -ENOENT for a
// missing path without RM_RF_MISSING_OK; or the first failure.
int rm_rf_at(int dir_fd, const char *path, RmRfFlags flags);

// Scope-exit clean-up of a temporary directory: removes it physically and frees the string. Keeps
// errno; returns NULL.
char *rm_rf_physical_and_free(char *p);

#ifdef __cplusplus
}

// A temporary directory's path, removed with everything below it at scope exit.
using RmRfPhysicalPath = Owned<char, rm_rf_physical_and_free>;
#endif
