// Sets of user or group ID intervals: built from "A-B" texts and the maps of user namespaces, and
// asked whether IDs are covered, overlap, or which is the next lower one.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"

typedef struct UIDRangeEntry {
        uid_t start, count; // start … start + count − 1
} UIDRangeEntry;

// Sorted by start, no two entries overlapping or touching, after a coalescing add.
typedef struct UIDRange {
        UIDRangeEntry *entries;
        size_t n_entries;
} UIDRange;

// Which column of a user namespace's map file is read.
typedef enum UIDRangeUsernsMode {
        UID_RANGE_USERNS_INSIDE,  // uid_map, IDs inside the namespace
        UID_RANGE_USERNS_OUTSIDE, // uid_map, IDs in the parent namespace
        GID_RANGE_USERNS_INSIDE,
        GID_RANGE_USERNS_OUTSIDE,
        _UID_RANGE_USERNS_MODE_MAX,
        _UID_RANGE_USERNS_MODE_INVALID = -EINVAL,
} UIDRangeUsernsMode;

#ifdef __cplusplus
extern "C" {
#endif

// Frees the entries and the object. Accepts NULL; returns NULL.
UIDRange *uid_range_free(UIDRange *range);

// Adds start … start + count − 1, creating *range when NULL, and merges when coalesce. Returns 0 (also
// for count 0, which changes nothing), -ERANGE when the interval passes the 32-bit IDs, or -ENOMEM;
// *range is unchanged on failure.
int uid_range_add_internal(UIDRange **range, uid_t start, uid_t count, bool coalesce);
// Adds "A" or "A-B" and merges. Returns 0, or the errors of parse_uid_range() and of adding.
int uid_range_add_str(UIDRange **range, const char *s);
// Sorts and merges the entries that overlap or touch.
void uid_range_coalesce(UIDRange *range);

// Whether one entry holds all of start … start + count − 1 (true for count 0).
bool uid_range_covers(const UIDRange *range, uid_t start, uid_t count) _pure_;
// Whether some entry shares an ID with start … start + count − 1.
bool uid_range_overlaps(const UIDRange *range, uid_t start, uid_t count) _pure_;
bool uid_range_equal(const UIDRange *a, const UIDRange *b) _pure_;
// The highest ID of the range below *uid. Returns 1 with *uid set, or -EBUSY when there is none.
int uid_range_next_lower(const UIDRange *range, uid_t *uid);
int uid_range_entry_compare(const UIDRangeEntry *a, const UIDRangeEntry *b) _pure_;

// One line of a map file. Returns 0, -ENOMSG at its end, -EBADMSG for a malformed line, or -errno.
int uid_map_read_one(FILE *f, uid_t *ret_base, uid_t *ret_shift, uid_t *ret_range);
// The IDs of one column of a map file (NULL: ours). Returns 0 with a new range (maybe empty),
// -EOPNOTSUPP when the kernel has no user namespaces, -ENOSYS without /proc, or the read errors.
int uid_range_load_userns(const char *path, UIDRangeUsernsMode mode, UIDRange **ret);
// The same for the user namespace behind userns_fd, read through a short-lived child living in it.
// Returns also -EPROTO when that child died early.
int uid_range_load_userns_by_fd(int userns_fd, UIDRangeUsernsMode mode, UIDRange **ret);

#ifdef __cplusplus
}

#include "owned.h"
using OwnedUIDRange = Owned<UIDRange, uid_range_free>;
#endif
