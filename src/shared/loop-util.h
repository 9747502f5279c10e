// Loop block devices: attaching image files, memory copies and block-device regions, opening existing
// block devices, their BSD locks, and detaching what we attached.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "owned.h"
#include "vexmora/vx-device.h"

typedef struct LoopDevice {
        uint32_t n_ref;
        int fd;
        int lock_fd;
        int nr; // -1: not a bound loop device
        dev_t devno;
        char *node;
        vx_device *dev;
        char *backing_file;
        bool relinquished;
        bool created;
        dev_t backing_devno;
        ino_t backing_inode;
        uint64_t diskseq;
        uint32_t sector_size;
        uint64_t device_size;
} LoopDevice;

#ifdef __cplusplus
extern "C" {
#endif

// Attaches the region of size bytes (0 or UINT64_MAX: to the end) from offset of the file or block device fd.
// sector_size 0 means 512, UINT32_MAX detection. A whole block device is opened, not looped. lock_op is
// LOCK_SH, LOCK_EX or LOCK_UN, optionally with LOCK_NB. Returns 0 or -errno.
int loop_device_make(int fd, int open_flags, uint64_t offset, uint64_t size, uint32_t sector_size, uint32_t loop_flags,
                     int lock_op, LoopDevice **ret);
// Opens path (relative to dir_fd) and attaches it whole. A negative open_flags means read-write if possible.
int loop_device_make_by_path_at(int dir_fd, const char *path, int open_flags, uint32_t sector_size, uint32_t loop_flags,
                                int lock_op, LoopDevice **ret);
// Attaches a sealed memory copy of the file at path, never with direct I/O.
int loop_device_make_by_path_memory(const char *path, int open_flags, uint32_t sector_size, uint32_t loop_flags,
                                    int lock_op, LoopDevice **ret);

// Wraps an existing block device without attaching anything; the result is relinquished.
int loop_device_open(vx_device *dev, int open_flags, int lock_op, LoopDevice **ret);
int loop_device_open_from_fd(int fd, int open_flags, int lock_op, LoopDevice **ret);
int loop_device_open_from_path(const char *path, int open_flags, int lock_op, LoopDevice **ret);

LoopDevice *loop_device_ref(LoopDevice *d);
// The last reference detaches and removes a device we attached and still own. Returns NULL.
LoopDevice *loop_device_unref(LoopDevice *d);

void loop_device_relinquish(LoopDevice *d);
void loop_device_unrelinquish(LoopDevice *d);

int loop_device_flock(LoopDevice *d, int operation);
int loop_device_sync(LoopDevice *d);
// 1 when changed, 0 when already so, or -errno.
int loop_device_set_autoclear(LoopDevice *d, bool autoclear);
// 1 when changed, 0 when already so, -ENOBUFS for a name of 64 bytes or more, or -errno.
int loop_device_set_filename(LoopDevice *d, const char *name);
// Changes the visible region; UINT64_MAX keeps a value. A partition opened directly is resized in its parent;
// another block device gives -ENOTTY.
int loop_device_refresh_size(LoopDevice *d, uint64_t offset, uint64_t size);

// Direct I/O unless $VEXMORA_LOOP_DIRECT_IO says otherwise.
uint32_t loop_flags_mangle(uint32_t loop_flags);

// For tests: forget that LOOP_CONFIGURE was found unusable, and make freshly configured devices look as if
// the kernel ignored the block size (LOOP_TEST_NOT_HONOURED) or refused direct I/O (LOOP_TEST_NO_DIRECT_IO).
enum {
        LOOP_TEST_NOT_HONOURED = 1 << 0,
        LOOP_TEST_NO_DIRECT_IO = 1 << 1,
};
void loop_configure_reset_for_test(void);
bool loop_configure_unusable_for_test(void);
void loop_test_faults_set(unsigned faults);

#ifdef __cplusplus
}

using OwnedLoopDevice = Owned<LoopDevice, loop_device_unref>;
#endif
