// Device-mapper devices by name: removing them, and cancelling and scheduling their deferred removal.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Asks the kernel, through /dev/mapper/control, to drop a pending deferred removal of the device name.
// Returns 1 when one was pending and is dropped, 0 when none was pending (nothing is sent); -ENODEV for a
// name of 128 bytes or more (nothing is opened); -errno of the open or an ioctl (-ENXIO for a device that
// is gone, -EBUSY while it is going away).
int dm_deferred_remove_cancel(const char *name);
// Removes the device name at once, through /dev/mapper/control. Returns 0; -ENODEV for a name of 128 bytes
// or more (nothing is opened); -errno of the open or the ioctl (-EBUSY while the device is open or holds
// another, -ENXIO when there is none of that name).
int dm_device_remove(const char *name);
// Clean-up for a name whose deferred removal was cancelled: schedules it again (result ignored) and frees
// the name. NULL is fine.
void dm_deferred_remove_clean(char *name);

// The ioctl(2) the control node is driven through (-1 and errno on failure); NULL restores the real one.
typedef int (*dm_ioctl_t)(int fd, unsigned long request, void *arg);
void dm_set_ioctl(dm_ioctl_t f);

#ifdef __cplusplus
}

#include "owned.h"

// A name whose device gets deferred removal scheduled again when the owner lets go of it.
using OwnedDmDeferredRemove = Owned<char, dm_deferred_remove_clean>;
#endif
