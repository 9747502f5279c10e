/* Kernel devices seen through sysfs and the device manager's database: the public device object. */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_device vx_device;

/* The uevent actions; the names are the words of ACTION= ("add", "remove", …). */
typedef enum DeviceAction {
        VX_DEVICE_ADD,
        VX_DEVICE_REMOVE,
        VX_DEVICE_CHANGE,
        VX_DEVICE_MOVE,
        VX_DEVICE_ONLINE,
        VX_DEVICE_OFFLINE,
        VX_DEVICE_BIND,
        VX_DEVICE_UNBIND,
        _VX_DEVICE_ACTION_MAX,
        _VX_DEVICE_ACTION_INVALID = -EINVAL,
} DeviceAction;

vx_device *vx_device_ref(vx_device *device);
/* Always returns NULL. */
vx_device *vx_device_unref(vx_device *device);

/* Constructors store a new reference in ret and leave it untouched on failure. -EINVAL for NULL
 * arguments, a path outside /sys (or /dev for a node name), a type other than 'b' or 'c', or an
 * unnormalized subsystem or name; -ENODEV when there is no such device; -ENOTTY for a file type that
 * is not a device; -ENXIO when the device found is not of the number or type asked for;
 * -ETOOMANYREFS when two devices match a subsystem and name; -ENOMEM; -errno. */
int vx_device_new_from_syspath(vx_device **ret, const char *syspath);
/* A path below /dev goes the node-name way, anything else must resolve into /sys. */
int vx_device_new_from_path(vx_device **ret, const char *path);
int vx_device_new_from_devnum(vx_device **ret, char type, dev_t devnum);
int vx_device_new_from_stat_rdev(vx_device **ret, const struct stat *st);
/* /dev/block/M:m and /dev/char/M:m are taken as numbers; the nodes need not exist. */
int vx_device_new_from_devname(vx_device **ret, const char *devname);
int vx_device_new_from_subsystem_sysname(vx_device **ret, const char *subsystem, const char *sysname);

/* Getters hand out borrowed values, valid while the device lives; ret may be NULL. -EINVAL for a
 * NULL device, -ENOENT when the device has none; the errors of reading the uevent file. */
int vx_device_get_syspath(vx_device *device, const char **ret);
int vx_device_get_devpath(vx_device *device, const char **ret);
int vx_device_get_subsystem(vx_device *device, const char **ret);
int vx_device_get_driver_subsystem(vx_device *device, const char **ret);
int vx_device_get_driver(vx_device *device, const char **ret);
int vx_device_get_devtype(vx_device *device, const char **ret);
int vx_device_get_devname(vx_device *device, const char **ret);
int vx_device_get_devnum(vx_device *device, dev_t *ret);
int vx_device_get_ifindex(vx_device *device, int *ret);
int vx_device_get_diskseq(vx_device *device, uint64_t *ret);
int vx_device_get_sysname(vx_device *device, const char **ret);
int vx_device_get_sysnum(vx_device *device, const char **ret);
int vx_device_get_action(vx_device *device, DeviceAction *ret);
int vx_device_get_seqnum(vx_device *device, uint64_t *ret);
/* The text naming the device's database record: "b8:0", "c1:3", "n2", "+pci:0000:00:1f.2". */
int vx_device_get_device_id(vx_device *device, const char **ret);

/* Properties: the uevent file and the database record are read first (their errors are returned
 * by vx_device_get_property_value). An iteration ends with NULL at its end, on an error, or once
 * the properties changed after its first call. */
const char *vx_device_get_property_first(vx_device *device, const char **value);
const char *vx_device_get_property_next(vx_device *device, const char **value);
int vx_device_get_property_value(vx_device *device, const char *key, const char **ret);

/* Tags and device links from the database record; iterations end as the property iteration. */
const char *vx_device_get_tag_first(vx_device *device);
const char *vx_device_get_tag_next(vx_device *device);
const char *vx_device_get_current_tag_first(vx_device *device);
const char *vx_device_get_current_tag_next(vx_device *device);
int vx_device_has_tag(vx_device *device, const char *tag);
int vx_device_has_current_tag(vx_device *device, const char *tag);
const char *vx_device_get_devlink_first(vx_device *device);
const char *vx_device_get_devlink_next(vx_device *device);

/* 1 when the device manager holds a record for the device, else 0; the errors of reading it. */
int vx_device_get_is_initialized(vx_device *device);
/* Monotonic microseconds. -EBUSY for a device not initialized, -ENODATA without a time stamp;
 * the "since" form -EIO when the clock reads earlier than the stamp. */
int vx_device_get_usec_initialized(vx_device *device, uint64_t *ret);
int vx_device_get_usec_since_initialized(vx_device *device, uint64_t *ret);

#ifdef __cplusplus
}

// The project's own C++ code holds a device through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedDevice = Owned<vx_device, vx_device_unref>;
#endif
#endif
