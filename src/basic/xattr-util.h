// Extended attributes through directory-descriptor/path pairs and O_PATH descriptors; the creation time.
#pragma once

#include <stddef.h>

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads attribute name of fd/path into a NUL-terminated buffer that grows as needed. A NULL path
// implies AT_EMPTY_PATH; at_flags may hold AT_SYMLINK_FOLLOW and AT_EMPTY_PATH. Returns the value's
// length; -ENODATA when it is missing, -EINVAL for an empty path without AT_EMPTY_PATH, -EBUSY when
// it keeps growing, -E2BIG beyond INT_MAX, or -errno.
int getxattr_at_malloc(int fd, const char *path, const char *name, int at_flags, char **ret);
// The NUL-separated names of fd/path's attributes, NUL-terminated once more; the same rules.
int listxattr_at_malloc(int fd, const char *path, int at_flags, char **ret);
// Returns 1 or 0 for a boolean value, -EINVAL for a value with a NUL byte or not a boolean, or the
// reader's error.
int getxattr_at_bool(int fd, const char *path, const char *name, int at_flags);
// The creation time: the earlier of the kernel's birth time and the "user.crtime_usec" attribute.
// Returns 0; without a birth time the attribute's error (-EIO for a malformed one), or -errno.
int fd_getcrtime_at(int fd, const char *path, int at_flags, usec_t *ret);
// Stores usec (now, when it isn't a valid time) as fd's "user.crtime_usec". Returns 0 or -errno.
int fd_setcrtime(int fd, usec_t usec);
// Creates or replaces attribute name of fd/path; size SIZE_MAX means strlen(value). Returns 0,
// -EINVAL for an empty path without AT_EMPTY_PATH, or -errno.
int xsetxattr(int fd, const char *path, const char *name, const char *value, size_t size, int at_flags);

#ifdef __cplusplus
}
#endif
