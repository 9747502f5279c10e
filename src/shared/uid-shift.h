// Shifting the owners and ACL qualifiers of a directory tree into a container's UID range.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives every file below path (and path itself, last) the upper 16 bits of shift as the upper half of
// its owner, group and named ACL entries, keeping the lower half. shift must be a multiple of 0x10000
// other than the busy prefix 0xfffe0000, range exactly 0x10000. A top directory already in the target
// range counts as done; one carrying the busy prefix is an interrupted walk and is done again.
// Returns 1 when something changed, 0 when nothing needed to; -EOPNOTSUPP for a shift or range of
// another shape, -EINVAL for the busy prefix or an ID that would become invalid, -EBADE when the
// top directory's owner and group lie in different ranges, or -errno.
int path_patch_uid(const char *path, uid_t shift, uid_t range);

#ifdef __cplusplus
}
#endif
