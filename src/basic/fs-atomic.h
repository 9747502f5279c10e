// Creating, opening, linking and renaming so that other processes never see a half-made state.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

// Extra flags of xopenat_full().
typedef enum XOpenFlags {
        XOPEN_LABEL = 1 << 0,     // call the security-label hooks around a creation
        XOPEN_SUBVOLUME = 1 << 1, // create a directory as a btrfs subvolume where possible
        XOPEN_NOCOW = 1 << 2,     // set the no-copy-on-write inode attribute on what was opened
} XOpenFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(XOpenFlags)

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

static inline int xopenat(int dir_fd, const char *path, int open_flags) {
        return xopenat_full(dir_fd, path, open_flags, (XOpenFlags) 0, 0);
}

#ifdef __cplusplus
}
#endif
