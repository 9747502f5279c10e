// Moving a finished file or directory from its staging name to its final name, atomically where possible.
#pragma once

#include "macro.h"

typedef enum InstallFileFlags : unsigned {
        INSTALL_FILE_REPLACE = 1 << 0,    // replace an existing target (else -EEXIST)
        INSTALL_FILE_READ_ONLY = 1 << 1,  // make the installed regular file or directory read-only
        INSTALL_FILE_FSYNC = 1 << 2,      // fsync the object before the rename
        INSTALL_FILE_FSYNC_FULL = 1 << 3, // also its directory before, and the target's directory after
        INSTALL_FILE_SYNCFS = 1 << 4,     // as FSYNC_FULL, a directory flushed by syncfs of its file system
} InstallFileFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(InstallFileFlags)

extern "C" {
#endif

// Installs source_atfd/source_name as target_atfd/target_name; with a NULL target_name the object is only
// made read-only and flushed in place. A directory in the way is replaced (with INSTALL_FILE_REPLACE) by an
// atomic exchange, or where the file system lacks one by removing it first. Returns 0; -EEXIST for an
// existing target without INSTALL_FILE_REPLACE; or -errno.
int install_file(int source_atfd, const char *source_name, int target_atfd, const char *target_name,
                 InstallFileFlags flags);

// unlinkat(), repeated with AT_REMOVEDIR on EISDIR. Returns 0 or -errno.
int unlinkat_maybe_dir(int dirfd, const char *pathname);

#ifdef __cplusplus
}
#endif
