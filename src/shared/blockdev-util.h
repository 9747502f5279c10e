// Block devices behind file systems, and the device objects of block devices.
#pragma once

#include <sys/types.h>

#include "macro.h"
#include "vexmora/vx-device.h"

typedef enum BlockDeviceLookupFlags : unsigned {
        BLOCK_DEVICE_LOOKUP_WHOLE_DISK = 1 << 0, // the whole disk of a partition
        BLOCK_DEVICE_LOOKUP_BACKING = 1 << 1,    // for a file or directory, the device of its file system
        BLOCK_DEVICE_LOOKUP_ORIGINATE = 1 << 2,  // the device below a device-mapper device
} BlockDeviceLookupFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(BlockDeviceLookupFlags)

extern "C" {
#endif

// The block device backing the file system of the open file fd (the single device of a btrfs file
// system). Returns 1 with it; 0 with device 0 when there is none (a virtual file system, a btrfs of
// several devices); -errno.
int get_block_device_fd(int fd, dev_t *ret);
// The same for the file at path (a final symlink is not followed).
int get_block_device(const char *path, dev_t *ret);

// Whether the file system of fd / path sits on encrypted storage only: 1, 0 (also for no block
// device), or -errno.
int fd_is_encrypted(int fd);
int path_is_encrypted(const char *path);

// The device object of the block device fd is, or with BLOCK_DEVICE_LOOKUP_BACKING the one holding the file
// system of the file or directory fd is (then on to the originating device and the whole disk as the flags
// ask). Returns 0 with a new reference, -ENOTBLK when there is no block device, or -errno.
int block_device_new_from_fd(int fd, BlockDeviceLookupFlags flags, vx_device **ret);
// -ENOTBLK when dev is not a block device, else whether it is a whole disk.
int block_device_is_whole_disk(vx_device *dev);
// dev itself when it is a whole disk, else its parent, borrowed. -ENODEV without a parent, -ENXIO when the
// parent is not a whole disk.
int block_device_get_whole_disk(vx_device *dev, vx_device **ret);
// The device dev is built on: the first listed under its "slaves", all of which must lie on one whole disk.
// Returns 1 with a new reference, -ENOENT when there is none, -ENOTUNIQ when they lie on several disks.
int block_device_get_originating(vx_device *dev, vx_device **ret);

#ifdef __cplusplus
}

// The number of the block device fd is or (BLOCK_DEVICE_LOOKUP_BACKING) its file system is on. Returns 0,
// -ENOTBLK when there is none, or -errno.
int fd_get_devnum(int fd, BlockDeviceLookupFlags flags, dev_t *ret);
#endif
