// Disk images: their sector size, the file systems on their partitions, and the per-partition mount
// options that callers pass into dissection.
#pragma once

#include <stdint.h>

#include "gpt.h"
#include "owned.h"

// Extra mount options for the partitions of one designator; the nodes and their strings belong to the list.
typedef struct MountOptions MountOptions;
struct MountOptions {
        PartitionDesignator designator;
        char *options;
        MountOptions *next, *prev;
};

#ifdef __cplusplus
extern "C" {
#endif

// The sector size of the image fd from where its GPT header lies. Returns 1 when a header fixed it, 0 when
// 512 is assumed (no header, or a file shorter than 8192 bytes), -ENOTUNIQ when headers lie at the places of
// several sizes, -errno.
int probe_sector_size(int fd, uint32_t *ret);
// The logical sector size of a block device, else probe_sector_size().
int probe_sector_size_prefer_ioctl(int fd, uint32_t *ret);
// The type of the file system at offset, size bytes long (UINT64_MAX: to the end), of fd or (fd < 0) path.
// Returns 1 with a new string, 0 with NULL when there is none (or size is 0), -EUCLEAN when the probe finds
// several, -errno.
int probe_filesystem_full(int fd, const char *path, uint64_t offset, uint64_t size, char **ret_fstype);
// Whether file systems of type fstype may be mounted from a dissected image without being asked for: 1, 0,
// or -ENOMEM. The list is VEXMORA_DISSECT_FILE_SYSTEMS (':'-separated) when set.
int dissect_fstype_ok(const char *fstype);

// The options of the first node for designator whose options are not empty, or NULL.
const char *mount_options_from_designator(const MountOptions *options, PartitionDesignator designator);
// Frees every node and string; returns NULL.
MountOptions *mount_options_free_all(MountOptions *options);
// A new node at the tail of *list (which may be NULL) holding a copy of options (may be NULL). Returns 0 or -ENOMEM
// (the list unchanged).
int mount_options_append(MountOptions **list, PartitionDesignator designator, const char *options);
// A deep copy in the same order into *ret (NULL for an empty list). Returns 0 or -ENOMEM.
int mount_options_dup(const MountOptions *source, MountOptions **ret);

#ifdef __cplusplus
}

using OwnedMountOptions = Owned<MountOptions, mount_options_free_all>;
#endif
