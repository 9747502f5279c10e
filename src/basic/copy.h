// Byte copies between descriptors (clones, in-kernel copies, a buffer loop), the flags of every copy operation
// and the clone helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"

struct stat;

typedef enum CopyFlags : unsigned {
        COPY_REFLINK = 1 << 0,                       // try a copy-on-write clone first
        COPY_MERGE = 1 << 1,                         // merge into an existing, also non-empty, directory
        COPY_REPLACE = 1 << 2,                       // replace an existing non-directory target
        COPY_SAME_MOUNT = 1 << 3,                    // stay on the source's file system
        COPY_MERGE_EMPTY = 1 << 4,                   // merge into an existing directory only if it is empty
        COPY_CRTIME = 1 << 5,                        // carry the creation time over
        COPY_SIGINT = 1 << 6,                        // stop with -EINTR when SIGINT is pending (caller blocks it)
        COPY_SIGTERM = 1 << 7,                       // the same for SIGTERM
        COPY_MAC_CREATE = 1 << 8,                    // create targets with their security label
        COPY_HARDLINKS = 1 << 9,                     // reproduce hard links within the copied tree
        COPY_FSYNC = 1 << 10,                        // fsync each copied file
        COPY_FSYNC_FULL = 1 << 11,                   // fsync the copy and its parent directory
        COPY_SYNCFS = 1 << 12,                       // syncfs a copied top-level directory when done
        COPY_ALL_XATTRS = 1 << 13,                   // all extended attributes, not only "user."
        COPY_HOLES = 1 << 14,                        // recreate the holes of a sparse source
        COPY_GRACEFUL_WARN = 1 << 15,                // skip, with a notice, nodes the target refuses
        COPY_TRUNCATE = 1 << 16,                     // truncate the target at its final offset
        COPY_LOCK_BSD = 1 << 17,                     // hand back the target, locked exclusively
        COPY_VERIFY_LINKED = 1 << 18,                // fail if the source lost its last name meanwhile
        COPY_RESTORE_DIRECTORY_TIMESTAMPS = 1 << 19, // keep the times of directories that existed
        COPY_NOCOW_AFTER = 1 << 20,                  // set no-copy-on-write after the data, not before
} CopyFlags;

// Progress: the bytes just copied; a negative result aborts the copy and is returned by it.
typedef int (*copy_progress_bytes_t)(uint64_t n_bytes, void *userdata);
// Progress of tree copies: the display path and stat record of the entry about to be copied.
typedef int (*copy_progress_path_t)(const char *path, const struct stat *st, void *userdata);

#ifdef __cplusplus
FLAGS_OPERATORS(CopyFlags)

extern "C" {
#endif

// Copies from fdf's to fdt's current offset (both advance) until fdf ends or max_bytes (UINT64_MAX: no limit)
// were copied. Returns 0 when the source ended first, 1 when the limit was reached (also for 0), -EINTR when a
// watched signal was pending (COPY_SIGINT/COPY_SIGTERM; the signal is taken), a progress callback's negative
// result, or -errno. When a write fails, the bytes read but not written are handed out in *ret_remains (heap,
// for free()) and *ret_remains_size; both are set to NULL/0 first.
int copy_bytes_full(int fdf, int fdt, uint64_t max_bytes, CopyFlags copy_flags, void **ret_remains,
                    size_t *ret_remains_size, copy_progress_bytes_t progress, void *userdata);

// Clones all of infd into the regular file outfd. Returns 0, fd_verify_regular()'s error for outfd, or -errno.
int reflink(int infd, int outfd);
// Clones sz bytes (0: to the end of infd) from in_offset to out_offset; reflink() for offsets 0 and a size of 0
// or UINT64_MAX. Returns 0, fd_verify_regular()'s error for outfd, or -errno.
int reflink_range(int infd, uint64_t in_offset, int outfd, uint64_t out_offset, uint64_t sz);

#ifdef __cplusplus
}

static inline int copy_bytes(int fdf, int fdt, uint64_t max_bytes, CopyFlags copy_flags) {
        return copy_bytes_full(fdf, fdt, max_bytes, copy_flags, nullptr, nullptr, nullptr, nullptr);
}
#endif
