// Changing owner, group and permission bits of a whole directory tree.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives path (a directory) and everything below it uid and gid (-1: leave) and limits every entry's
// permission bits to mask, dropping POSIX ACLs. flags: only AT_SYMLINK_FOLLOW (follow path itself if
// a symlink). Nothing is done, and 0 returned, when the top directory is already right. Returns 1
// when the tree was changed, 0, or the first failure as -errno (-ENOTDIR also for a symlink not followed).
int path_chown_recursive(const char *path, uid_t uid, gid_t gid, mode_t mask, int flags);
// The same for the open directory fd, which stays open. -ENOTDIR when it is no directory.
int fd_chown_recursive(int fd, uid_t uid, gid_t gid, mode_t mask);

#ifdef __cplusplus
}
#endif
