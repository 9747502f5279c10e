// Copying files, whole trees and file attributes (times, modes, owners, extended attributes) between descriptors.
#pragma once

#include <sys/types.h>

#include "copy.h"

typedef struct Hashmap Hashmap;
typedef struct Set Set;

// Values of the deny list handed to the tree copies, keyed by stat record (inode_hash_ops).
typedef enum DenyType {
        DENY_INODE = 1,    // skip the entry entirely
        DENY_CONTENTS = 2, // copy a directory without its contents
} DenyType;

#ifdef __cplusplus
extern "C" {
#endif

// Target's access and modification times from the source's; with COPY_CRTIME also the creation time
// (best effort). Returns 0 or -errno.
int copy_times(int fdf, int fdt, CopyFlags copy_flags);
// Target's permission bits from the source's. Returns 0 or -errno.
int copy_access(int fdf, int fdt);
// Target's permission bits, owner and group from the source's, through patht when fdt can't be changed.
// Returns 0 or -errno.
int copy_rights_with_fallback(int fdf, int fdt, const char *patht);
// Copies the "user." extended attributes (all of them with COPY_ALL_XATTRS) of df/from to dt/to; a NULL
// path means the descriptor itself; symlinks are not followed. Returns 0, the listing's or a read's error,
// or the last error of setting one (the others are still copied).
int copy_xattr(int df, const char *from, int dt, const char *to, CopyFlags copy_flags);

// Copies the regular file dir_fdf/from (empty: dir_fdf itself) into fdt at its offset; only a regular
// target gets the source's times and extended attributes. Returns 0; -EISDIR, -ELOOP or -EBADFD for a
// source that isn't a regular file; -EIDRM with COPY_VERIFY_LINKED; or -errno.
int copy_file_fd_at_full(int dir_fdf, const char *from, int fdt, CopyFlags copy_flags, copy_progress_bytes_t progress,
                         void *userdata);
// Copies the regular file dir_fdf/from to dir_fdt/to, opened with open_flags plus O_WRONLY|O_CREAT; a new
// file gets exactly mode ((mode_t) -1: the source's). chattr_mask bits of chattr_flags are applied to the
// target. Returns 0, or with COPY_LOCK_BSD the target's descriptor under an exclusive BSD lock; -EEXIST
// with O_EXCL for an existing target, -EISDIR and the like for a target that isn't a regular file; or
// -errno. A target made with O_EXCL is removed again when the copy fails.
int copy_file_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, int open_flags, mode_t mode,
                      unsigned chattr_flags, unsigned chattr_mask, CopyFlags copy_flags, copy_progress_bytes_t progress,
                      void *userdata);
// The same through a temporary file that appears under the name to only when complete, with exactly mode.
// An existing target is replaced only with COPY_REPLACE, else -EEXIST. Returns 0 or -errno; nothing is left
// behind on failure.
int copy_file_atomic_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, mode_t mode,
                             unsigned chattr_flags, unsigned chattr_mask, CopyFlags copy_flags,
                             copy_progress_bytes_t progress, void *userdata);

// Copies the tree (or single entry) fdf/from (empty or NULL: fdf itself) to fdt/to, with owners (or
// override_uid/override_gid where valid), modes, times and extended attributes. denylist (DenyType values)
// and subvolumes (directories to create as btrfs subvolumes) are looked up by stat record; either may be
// NULL. Returns 0; -EINTR for a watched pending signal; -EEXIST for an existing target directory without
// COPY_MERGE/COPY_MERGE_EMPTY; -ENAMETOOLONG beyond 1024 directory levels; a callback's negative result;
// or else the last error met, after copying what could be copied.
int copy_tree_at_full(int fdf, const char *from, int fdt, const char *to, uid_t override_uid, gid_t override_gid,
                      CopyFlags copy_flags, Hashmap *denylist, Set *subvolumes, copy_progress_path_t progress_path,
                      copy_progress_bytes_t progress_bytes, void *userdata);
// Copies the directory dir_fdf/from to dir_fdt/to as copy_tree_at_full() without override, deny list or
// subvolumes. Returns 0, or with COPY_LOCK_BSD the new top directory under an exclusive BSD lock; -ENOTDIR
// (-ELOOP for a symlink) when the source isn't a directory; or the tree copy's errors.
int copy_directory_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, CopyFlags copy_flags,
                           copy_progress_path_t progress_path, copy_progress_bytes_t progress_bytes, void *userdata);

#ifdef __cplusplus
}
#endif
