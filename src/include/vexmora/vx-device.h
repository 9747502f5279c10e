/* Kernel devices seen through sysfs: the public device object. */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_device vx_device;

vx_device *vx_device_ref(vx_device *device);
/* Always returns NULL. */
vx_device *vx_device_unref(vx_device *device);

/* Constructors store a new reference in ret and leave it untouched on failure. -EINVAL for NULL
 * arguments, a path outside /sys or a type other than 'b' or 'c'; -ENODEV when there is no such
 * device; -ENXIO when the device found is not of the number or type asked for; -ENOMEM; -errno. */
int vx_device_new_from_syspath(vx_device **ret, const char *syspath);
int vx_device_new_from_devnum(vx_device **ret, char type, dev_t devnum);

/* Borrowed values; ret may be NULL. -EINVAL for a NULL device, -ENOENT when the device has none. */
int vx_device_get_syspath(vx_device *device, const char **ret);
int vx_device_get_devpath(vx_device *device, const char **ret);
int vx_device_get_subsystem(vx_device *device, const char **ret);
int vx_device_get_devname(vx_device *device, const char **ret);
int vx_device_get_devnum(vx_device *device, dev_t *ret);

#ifdef __cplusplus
}

// The project's own C++ code holds a device through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedDevice = Owned<vx_device, vx_device_unref>;
#endif
#endif
