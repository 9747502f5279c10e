// Where a hibernation image goes and how the kernel finds it again: choosing the swap space, telling
// whether hibernating is safe, writing the resume location, and the swap file's extent map.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HibernationDevice {
        dev_t devno;
        uint64_t offset; // in pages: 0 for a partition, a swap file's first data block on devno
        char *path;      // the partition as /proc/swaps lists it, or a swap file's block device
} HibernationDevice;

void hibernation_device_done(HibernationDevice *device);

// Chooses the active swap space to hibernate to: on the kernel's resume device when one is set, else
// the highest priority, then the most free space. ret_device, ret_size and ret_used (KiB; both or
// neither) may be NULL. Returns 1 when the choice follows the kernel's resume configuration, 0 when it
// was free; -ENOTRECOVERABLE for "noresume" on the kernel command line; -ENOMEDIUM for a resume offset
// without a resume device; -ESTALE when no active swap space is the resume device; -ENOSPC when there
// is no usable swap space; -EIO for a line of /proc/swaps that does not parse; or -errno.
int find_suitable_hibernation_device_full(HibernationDevice *ret_device, uint64_t *ret_size, uint64_t *ret_used);

// Returns 1 when hibernating is safe with the resume location configured in the kernel, 0 when safe
// otherwise (an EFI boot, or the memory check bypassed); -ENOTRECOVERABLE without a resume location,
// -ENOSPC for too little free swap, or the errors of find_suitable_hibernation_device_full().
int hibernation_is_safe(void);

// Writes offset to /sys/power/resume_offset, then devno to /sys/power/resume; path names the device
// in messages. Returns 0; -EOPNOTSUPP for an offset other than 0 on a kernel without resume_offset;
// or the write error. Every failure is logged.
int write_resume_config(dev_t devno, uint64_t offset, const char *path);

// Removes the HibernateLocation EFI variable. Returns 1 when it was removed, 0 when there was nothing
// to remove (no EFI boot, no variable), or -errno (logged).
int clear_efi_hibernate_location_and_warn(void);

// The extent map of the regular file fd (struct fiemap with its extents, malloc'd: free it). Returns 0,
// -ENOTTY for a file that is not regular, -ENOMEM, or the errors of FS_IOC_FIEMAP.
struct fiemap;
int read_fiemap(int fd, struct fiemap **ret);

#ifdef __cplusplus
}
#endif
