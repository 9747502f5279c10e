// Inode attribute flags ("chattr" flags) of regular files and directories.
#pragma once

#include "macro.h"

typedef enum ChattrFlags : unsigned {
        CHATTR_FALLBACK_PER_BIT = 1 << 0, // when the masked flags can't be set at once, set what can be set bit by bit
        CHATTR_WARN_UNSUPPORTED = 1 << 1, // log refused flags at warning level, not debug level
} ChattrFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ChattrFlags)

extern "C" {
#endif

// Sets the bits of mask in the flags of dir_fd/path (an empty or NULL path: dir_fd itself; a final
// symlink is not followed) to those of value. Returns 1 when the flags changed, 0 when nothing had
// to; -ENOTTY for anything but a regular file or directory; a "not supported" error, -EINVAL, or
// after the per-bit fallback -ENOANO when some bits couldn't be set; -errno. The flags before and
// after are stored in the optional outputs on success and after the fallback.
int chattr_full(int dir_fd, const char *path, unsigned value, unsigned mask, unsigned *ret_previous,
                unsigned *ret_final, ChattrFlags flags);

// Reads the flag word of fd. Returns 0, -ENOTTY for anything but a regular file or directory, or -errno.
int read_attr_fd(int fd, unsigned *ret);
// read_attr_fd() of dir_fd/path (an empty or NULL path: dir_fd itself, reopened when it is an O_PATH
// descriptor; a final symlink is not followed). Returns 0, -ENOTTY, -ELOOP for a symlink, or -errno.
int read_attr_at(int dir_fd, const char *path, unsigned *ret);

#ifdef __cplusplus
}
#endif
