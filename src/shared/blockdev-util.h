// Block devices behind file systems, and the device objects of block devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "macro.h"
#include "vexmora/vx-device.h"

typedef enum BlockDeviceLookupFlags : unsigned {
        BLOCK_DEVICE_LOOKUP_WHOLE_DISK = 1 << 0, // the whole disk of a partition
        BLOCK_DEVICE_LOOKUP_BACKING = 1 << 1,    // for a file or directory, the device of its file system
        BLOCK_DEVICE_LOOKUP_ORIGINATE = 1 << 2,  // the device below a device-mapper device
} BlockDeviceLookupFlags;

typedef enum BlockDevListFlags : unsigned {
        BLOCKDEV_LIST_SHOW_SYMLINKS = 1 << 0,
        BLOCKDEV_LIST_REQUIRE_PARTITION_SCANNING = 1 << 1,
        BLOCKDEV_LIST_IGNORE_ZRAM = 1 << 2,
        BLOCKDEV_LIST_REQUIRE_LUKS = 1 << 3,
} BlockDevListFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(BlockDeviceLookupFlags)
FLAGS_OPERATORS(BlockDevListFlags)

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

// The same for path, opened with O_PATH.
int block_device_new_from_path(const char *path, BlockDeviceLookupFlags flags, vx_device **ret);

// Size in bytes and logical sector size of the block device fd. -EIO for a reported sector size of 0 or less.
int blockdev_get_device_size(int fd, uint64_t *ret);
int blockdev_get_sector_size(int fd, uint32_t *ret);
// Partition nr of the whole disk fd: adding (start and size in bytes), removing and resizing it. name is the
// partition's device name, shorter than 64 characters (-EINVAL). Return 0 or -errno.
int block_device_add_partition(int fd, const char *name, int nr, uint64_t start, uint64_t size);
int block_device_remove_partition(int fd, const char *name, int nr);
int block_device_resize_partition(int fd, int nr, uint64_t start, uint64_t size);
// Has the kernel read the partition table of dev again, unless another process holds a lock on it
// (-EWOULDBLOCK). Returns 0 or -errno.
int blockdev_reread_partition_table(vx_device *dev);

// The number of the device that devnum is built on (a device-mapper device's "slaves"). Returns 0, -ENOENT
// when there is none, -ENOTUNIQ, -errno.
int block_get_originating(dev_t devnum, dev_t *ret);
// The whole disk of devnum, through sysfs: 0 with devnum itself when it is one, 1 with its disk for a
// partition; -ENODEV for major 0; -errno.
int block_get_whole_disk(dev_t devnum, dev_t *ret);
// The same for the block device fd / path is, or with backing the one holding its file system.
int fd_get_whole_disk(int fd, bool backing, dev_t *ret);
int path_get_whole_disk(const char *path, bool backing, dev_t *ret);
// Opens the whole disk of devnum and takes the flock() operation on it. Returns the locked descriptor or -errno.
int lock_whole_block_device(dev_t devnum, int operation);

// get_block_device_fd() / get_block_device(), then on to the device a device-mapper device is built on.
int get_block_device_harder_fd(int fd, dev_t *ret);
int get_block_device_harder(const char *path, dev_t *ret);
// The device of the root file system (or of /usr): 1 with it, 0 with 0 when there is no single one. Messages go
// out at level. ret may be NULL.
int blockdev_get_root(int level, dev_t *ret);

// Whether the kernel scans dev / fd for partitions: 1, 0 or -errno.
int blockdev_partscan_enabled(vx_device *dev);
int blockdev_partscan_enabled_fd(int fd);
// An enumerator of the partitions of the whole disk dev (-ENXIO for anything else).
int partition_enumerator_new(vx_device *dev, vx_device_enumerator **ret);
// 1 when the whole disk dev has partitions, 0 when not, or -errno.
int block_device_has_partitions(vx_device *dev);
// Removes every partition of the whole disk dev (NULL: that of fd) through fd (-1: opened from dev). Returns
// 1 when there were some, 0 when none, or the first error.
int block_device_remove_all_partitions(vx_device *dev, int fd);
// Prints the node of every block device to standard output, one a line. Returns 0 or -errno.
int blockdev_list(BlockDevListFlags flags);

// Internals with C linkage so that tests reach them.
// The number of the block device fd is or (BLOCK_DEVICE_LOOKUP_BACKING) its file system is on. Returns 0,
// -ENOTBLK when there is none, or -errno.
int fd_get_devnum(int fd, BlockDeviceLookupFlags flags, dev_t *ret);
// Whether the block device of the sysfs directory path is encrypted, looking depth levels down its "slaves".
int blockdev_is_encrypted(const char *sysfs_path, unsigned depth);

#ifdef __cplusplus
}
#endif
