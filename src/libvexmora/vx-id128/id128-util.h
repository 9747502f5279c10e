// 128-bit identifiers inside the library: ID files, the text-form checks, digests and the hash
// operations of tables keyed by IDs.
#pragma once

#include <stddef.h>

#include "hash-funcs.h"
#include "macro.h"
#include "vexmora/vx-id128.h"

// How an ID file is read or written: the text forms, flushing after writing, refusing the null ID.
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

// Marks id as a version-4 UUID, as every random, digest and derived ID is.
static inline vx_id128_t id128_make_v4_uuid(vx_id128_t id) {
        id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
        id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
        return id;
}

// 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23; either case.
bool id128_is_valid(const char *s) _pure_;
// As vx_id128_from_string(), and -ENXIO for the null ID.
int id128_from_string_nonzero(const char *s, vx_id128_t *ret);

// Reads an ID file: one text form the flags accept, optionally followed by a newline. Returns 0;
// -ENOMEDIUM for an empty file or (with ID128_FORBID_NULL) the null ID; -ENOPKG for an
// "uninitialized" machine ID; -EINVAL for 13 or 14 other bytes; -EUCLEAN for anything else that is
// malformed; or the read error. ret may be NULL.
int id128_read_fd(int fd, Id128Flag f, vx_id128_t *ret);
// The same for the file at path (relative to dir_fd); open errors are returned.
int id128_read_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t *ret);
// Writes id in the one form f names (exactly ID128_FORMAT_PLAIN or ID128_FORMAT_UUID, else it
// aborts) and a newline, flushed to disk with ID128_SYNC_AFTER_WRITE. Returns 0, -ENOMEDIUM for the
// null ID under ID128_FORBID_NULL, or the first write error.
int id128_write_fd(int fd, Id128Flag f, vx_id128_t id);
// The same into the file at path, created (mode 0444) or truncated.
int id128_write_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t id);

// The machine ID of the tree below rfd (AT_FDCWD or the real root: the running system's), with
// "/etc/machine-id" resolved inside it. Returns 0 or the errors of opening and reading it.
int id128_get_machine_at(int rfd, vx_id128_t *ret);
// The same below root given as a path (NULL, empty or "/": the running system).
int id128_get_machine(const char *root, vx_id128_t *ret);
// The kernel's boot ID, read afresh. -ENOSYS when /proc is not mounted.
int id128_get_boot(vx_id128_t *ret);

// The hardware's product UUID, from the firmware's tables, the device tree or the hypervisor, in this
// order. Returns 0; -ENOENT inside a container or when no source exists; -EADDRNOTAVAIL for an unset
// UUID (all zeros or all ones); the error of container detection or of reading. ret may be NULL.
int id128_get_product(vx_id128_t *ret);
// The boot ID as seen inside the running container machine (NULL or "": our own), read by a child in
// its namespaces and root. Returns 0; the errors of container_get_leader() and namespace_open(); -EIO
// when the child could not hand over a boot ID. ret may be NULL.
int id128_get_boot_for_machine(const char *machine, vx_id128_t *ret);

// The first 16 bytes of the SHA-256 digest of data (size SIZE_MAX: a string), marked as a
// version-4 UUID.
vx_id128_t id128_digest(const void *data, size_t size);

// Tables keyed by pointers to IDs, ordered like unsigned big-endian numbers; the second frees its keys.
extern const HashOps id128_hash_ops;
extern const HashOps id128_hash_ops_free;

#ifdef __cplusplus
}

FLAGS_OPERATORS(Id128Flag)
#endif
