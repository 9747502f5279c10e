// Creating, opening, linking and renaming so that other processes never see a half-made state.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "lock-util.h"
#include "macro.h"

// Extra flags of xopenat_full().
typedef enum XOpenFlags : unsigned {
        XOPEN_LABEL = 1 << 0,     // call the security-label hooks around a creation
        XOPEN_SUBVOLUME = 1 << 1, // create a directory as a btrfs subvolume where possible
        XOPEN_NOCOW = 1 << 2,     // set the no-copy-on-write inode attribute on what was opened
} XOpenFlags;

// Flags of unlinkat_deallocate().
typedef enum UnlinkDeallocateFlags : unsigned {
        UNLINK_REMOVEDIR = 1 << 0, // remove a directory (nothing to deallocate)
        UNLINK_ERASE = 1 << 1,     // overwrite the data with random bytes before releasing it
} UnlinkDeallocateFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(XOpenFlags)
FLAGS_OPERATORS(UnlinkDeallocateFlags)

extern "C" {
#endif

// openat() that tells whether it created the file (*ret_newly_created, optional). With O_CREAT but
// without O_EXCL, creation races with other processes are retried; -EEXIST when they never settle
// (also for a dangling symlink, which is never followed when creating). Returns the descriptor or -errno.
int openat_report_new(int dir_fd, const char *path, int flags, mode_t mode, bool *ret_newly_created);

// openat() that can also create directories (O_CREAT|O_DIRECTORY: an existing one is opened, with
// O_EXCL -EEXIST), as btrfs subvolumes, label what it creates and set the no-copy-on-write flag.
// An empty or NULL path reopens dir_fd itself (O_CREAT|O_EXCL is then a fatal assertion). When a
// step after the creation fails, what this call created is removed again. Returns the descriptor,
// or -errno (also the hooks' errors).
int xopenat_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode);

// Opens the directory that contains path ("." for a bare name; "/" for "/") with open_flags plus
// O_DIRECTORY, unless they ask for an unnamed O_TMPFILE file in it. Returns the descriptor, -EINVAL
// for an unusable path, or -errno.
int open_parent_at(int dir_fd, const char *path, int open_flags, mode_t mode);

// Opens the directory path, creating it if needed (xopenat_full() with O_CREAT|O_DIRECTORY|O_NOFOLLOW),
// relative to the opened parent of path. open_flags may only hold O_EXCL, O_NOATIME, O_NOFOLLOW,
// O_CLOEXEC, O_DIRECTORY and O_PATH (else -EINVAL). Returns the descriptor; -EEXIST also when a symlink
// or a non-directory is in the way; or -errno.
int open_mkdir_at_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode);

// xopenat_full() and a lock (lock_generic()) that is held on a file still linked: a file another
// process removed between our open and our lock is opened again. operation is LOCK_EX or LOCK_SH,
// optionally with LOCK_NB. Returns the descriptor; -EBADF for O_DIRECTORY with a POSIX or
// open-file-description lock; or the open, lock and stat errors.
int xopenat_lock_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode,
                      LockType locktype, int operation);

// Renames without replacing: -EEXIST if newpath exists. Falls back to link+unlink and, where
// neither is supported, to a check and a plain rename (not atomic). Returns 0 or -errno.
int rename_noreplace(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath);

// Creates the symlink path -> target unless an identical one exists (make_relative: the target made
// relative to path's directory). Returns 0; -EEXIST when something else has that name; or -errno.
int symlinkat_idempotent(const char *target, int dir_fd, const char *path, bool make_relative);

// Creates or atomically replaces the symlink path -> target, through a temporary name and a rename;
// with make_relative the target is made relative to path's directory. Returns 0 or -errno.
int symlinkat_atomic_full(const char *target, int dir_fd, const char *path, bool make_relative);

// Creates or atomically replaces a device node (FIFO) through a temporary name. Returns 0 or -errno.
int mknodat_atomic(int dir_fd, const char *path, mode_t mode, dev_t dev);
int mkfifoat_atomic(int dir_fd, const char *path, mode_t mode);

// Moves a freshly written file over newpath unless newpath already has the same content, mode,
// size and owner. Returns 1 after a rename, 0 when it only removed oldpath, or -errno of the rename.
int conservative_renameat(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath);

// Gives the file behind fd (also an unnamed O_TMPFILE file) the name newpath. Returns 0; -EBADF when
// /proc is mounted but fd can't be found there; or -errno.
int link_fd(int fd, int new_dir_fd, const char *newpath);

// A hard link at newpath that replaces whatever non-directory has that name (oldpath NULL: the file
// behind old_dir_fd). Returns 0 (also when it is already that link); -EISDIR for a directory as the
// old object or a path that implies one; -EEXIST for a directory at newpath; or -errno.
int linkat_replace(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath);

// Removes name and releases the file's disk space at once, even while others hold it open (unless
// other links remain). Returns 0 once the name is gone, or -errno.
int unlinkat_deallocate(int dir_fd, const char *name, UnlinkDeallocateFlags flags);

static inline int xopenat(int dir_fd, const char *path, int open_flags) {
        return xopenat_full(dir_fd, path, open_flags, static_cast<XOpenFlags>(0), 0);
}

#ifdef __cplusplus
}
#endif
