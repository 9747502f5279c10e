// 128-bit identifiers inside the library: reading ID files.
#pragma once

#include "macro.h"
#include "vexmora/vx-id128.h"

// How an ID file is read: the text forms accepted, and whether the null ID is refused.
typedef enum Id128Flag : unsigned {
        ID128_FORMAT_PLAIN = 1 << 0,
        ID128_FORMAT_UUID = 1 << 1,
        ID128_FORMAT_ANY = ID128_FORMAT_PLAIN | ID128_FORMAT_UUID,
        ID128_SYNC_AFTER_WRITE = 1 << 2,
        ID128_FORBID_NULL = 1 << 3,
} Id128Flag;

#ifdef __cplusplus
extern "C" {
#endif

// Reads an ID file: one text form the flags accept, optionally followed by a newline. Returns 0;
// -ENOMEDIUM for an empty file or (with ID128_FORBID_NULL) the null ID; -ENOPKG for an
// "uninitialized" machine ID; -EINVAL for 13 or 14 other bytes; -EUCLEAN for anything else that is
// malformed; or the read error. ret may be NULL.
int id128_read_fd(int fd, Id128Flag f, vx_id128_t *ret);
// The same for the file at path (relative to dir_fd); open errors are returned.
int id128_read_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t *ret);
// The kernel's boot ID, read afresh. -ENOSYS when /proc is not mounted.
int id128_get_boot(vx_id128_t *ret);

#ifdef __cplusplus
}

FLAGS_OPERATORS(Id128Flag)
#endif
