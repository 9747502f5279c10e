// Labelled file creation for both security modules, relabelling existing paths, and the process-wide
// initialization that installs the label hooks of whichever module is active.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

// How the label fixes treat an inode they cannot label.
typedef enum LabelFixFlags : unsigned {
        LABEL_IGNORE_ENOENT = 1 << 0, // a missing inode is not an error
        LABEL_IGNORE_EROFS = 1 << 1,  // a read-only file system is not an error
} LabelFixFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(LabelFixFlags)

#include "alloc-util.h"
#include "fd-util.h"

// What a module's label fix works on: the inode (opened here when named by a path) and the absolute path whose
// label it gets.
struct LabelFixTarget {
        OwnedFd opened;
        int fd = -EBADF;
        OwnedStr path; // the inode's own path, when it had to be found through the descriptor
        const char *label_path = nullptr;
};

// Opens atfd/inode_path without following a final symlink (a symlink gets its own label, not its target's) and
// settles the label path: label_path, else inode_path when absolute, else the path of the descriptor. Returns 1
// with *ret filled, 0 for a missing inode that flags ignore, or -errno.
int label_fix_target(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags,
                     LabelFixTarget *ret);

extern "C" {
#endif

// Gives the inode at atfd/inode_path (atfd itself without a path) the labels of label_path (by default the
// inode's own path): the SELinux fix, then the SMACK fix, both always tried. Returns 0, -EBADF for a negative
// atfd other than AT_FDCWD, -EINVAL for AT_FDCWD without a path, else the SELinux error, else the SMACK error.
int label_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags);

// Create the object with the labels its path calls for. Each returns 0, the SELinux preparation's error
// (nothing is created then), the creation's -errno, or the SMACK fix's error. The paths of the last three
// must be absolute while SMACK is active.
int mknodat_label(int dirfd, const char *pathname, mode_t mode, dev_t dev);
int symlink_label(const char *old_path, const char *new_path);
// An existing link at new_path is replaced atomically.
int symlink_atomic_full_label(const char *from, const char *to, bool make_relative);
int btrfs_subvol_make_label(const char *path);

// SELinux initialized now (its error is returned) or on first use (lazy), then the SMACK hooks when SMACK is
// active. Returns 0 or a negative errno (-EBUSY when other label hooks are registered).
int mac_init(void);
int mac_init_lazy(void);

#ifdef __cplusplus
}
#endif
