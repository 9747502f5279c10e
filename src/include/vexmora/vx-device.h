/* Kernel devices seen through sysfs and the device manager's database: the public device object. */
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "vx-event.h"
#include "vx-id128.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_device vx_device;
typedef struct vx_device_enumerator vx_device_enumerator;
typedef struct vx_device_monitor vx_device_monitor;

/* Called for every device a monitor accepts; the result goes back to the event loop. */
typedef int (*vx_device_monitor_handler_t)(vx_device_monitor *m, vx_device *device, void *userdata);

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
/* Network interfaces, asked of route netlink where sysfs alone cannot tell: by main name, alternative
 * name or decimal index, and by index (-EINVAL for one <= 0). -ENODEV for an unknown interface, -ENXIO
 * when the device found has another index (it was renamed meanwhile). */
int vx_device_new_from_ifname(vx_device **ret, const char *ifname);
int vx_device_new_from_ifindex(vx_device **ret, int ifindex);
/* The device an identifier names ("b8:0", "c1:3", "n2", "+pci:0000:00:1f.2"): -EINVAL for another form,
 * no ":" after a subsystem or a subsystem of more than 255 bytes, -ERANGE for numbers too large. */
int vx_device_new_from_device_id(vx_device **ret, const char *id);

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

/* Sysfs attributes: names are paths relative to the device directory (queue/rotational), neither
 * absolute nor with "..". Values are cached per object, misses too: a read returns the borrowed
 * cached value. Returns 0; -EINVAL for NULL arguments, an unsafe name, a symlink other than
 * "driver", "subsystem" or "module", or a value over 4096 bytes; -ENOENT for a missing attribute
 * (also when cached as missing); -EISDIR; -EPERM for an attribute its owner cannot read; -ENOMEM;
 * -errno. A NULL value or format only drops the cache entry. */
int vx_device_get_sysattr_value(vx_device *device, const char *sysattr, const char **ret);
int vx_device_set_sysattr_value(vx_device *device, const char *sysattr, const char *value);
int vx_device_set_sysattr_valuef(vx_device *device, const char *sysattr, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/* The attribute names, listed once per object; NULL with errno set when the listing fails. */
const char *vx_device_get_sysattr_first(vx_device *device);
const char *vx_device_get_sysattr_next(vx_device *device);

/* Asks the kernel to replay an event, writing the action (and with ret_uuid a new random
 * identifier, returned only when the write succeeded) to the attribute "uevent". -EINVAL for an
 * action outside the table; the errors of writing. */
int vx_device_trigger(vx_device *device, DeviceAction action);
int vx_device_trigger_with_uuid(vx_device *device, DeviceAction action, vx_id128_t *ret_uuid);
/* The identifier of an event triggered with one: -ENOENT when the event has none, -ENODATA when it
 * was triggered without one, -EINVAL when it does not parse. */
int vx_device_get_trigger_uuid(vx_device *device, vx_id128_t *ret);

/* The tree below /sys/devices. Parents are borrowed and live as long as the child; -ENOENT when
 * there is none (or no ancestor of that subsystem and device type). */
int vx_device_get_parent(vx_device *child, vx_device **ret);
int vx_device_get_parent_with_subsystem_devtype(vx_device *child, const char *subsystem, const char *devtype,
                                                vx_device **ret);
/* A new reference to the device at suffix below this one; -EINVAL for a suffix with "..",
 * -ENODEV when it is no device. */
int vx_device_new_child(vx_device **ret, vx_device *device, const char *suffix);
/* The nearest devices below this one, keyed by their path relative to it; NULL at the end or when
 * listing them failed. */
vx_device *vx_device_get_child_first(vx_device *device, const char **ret_suffix);
vx_device *vx_device_get_child_next(vx_device *device, const char **ret_suffix);

/* Opens the device node, making sure it is the device: its number and type, and for a block device
 * the device manager handled, the disk sequence number it recorded. Returns the descriptor;
 * -EINVAL (NULL device, O_NOFOLLOW without O_PATH), -ENOEXEC when the device has no node, -ENXIO
 * when the node is another device or medium, -errno. */
int vx_device_open(vx_device *device, int flags);

/* Listing devices. The filters return 1 when they changed the filter set, 0 when the entry was there
 * already; -EINVAL for a NULL argument (and for a tag that is not letters, digits, "-" and "_"),
 * -ENOMEM. Subsystem and name filters are globs: a name matching a "nomatch" glob is refused, and a
 * non-empty "match" set accepts only names matching one of its globs. */
int vx_device_enumerator_new(vx_device_enumerator **ret);
vx_device_enumerator *vx_device_enumerator_ref(vx_device_enumerator *enumerator);
/* Always returns NULL. */
vx_device_enumerator *vx_device_enumerator_unref(vx_device_enumerator *enumerator);
int vx_device_enumerator_add_match_subsystem(vx_device_enumerator *enumerator, const char *subsystem, int match);
/* A NULL value accepts any readable value of the attribute. */
int vx_device_enumerator_add_match_sysattr(vx_device_enumerator *enumerator, const char *sysattr, const char *value,
                                           int match);
/* Property names and values are globs; some entry of the first kind, every one of the second must be
 * met. A NULL value matches no device. */
int vx_device_enumerator_add_match_property(vx_device_enumerator *enumerator, const char *property, const char *value);
int vx_device_enumerator_add_match_property_required(vx_device_enumerator *enumerator, const char *property,
                                                     const char *value);
int vx_device_enumerator_add_match_sysname(vx_device_enumerator *enumerator, const char *sysname);
int vx_device_enumerator_add_nomatch_sysname(vx_device_enumerator *enumerator, const char *sysname);
/* Devices carrying one of the tags. */
int vx_device_enumerator_add_match_tag(vx_device_enumerator *enumerator, const char *tag);
/* Only the parent and the devices below it; replaces an earlier parent. */
int vx_device_enumerator_add_match_parent(vx_device_enumerator *enumerator, vx_device *parent);
/* Also devices the device manager has not initialized. Returns 1. */
int vx_device_enumerator_allow_uninitialized(vx_device_enumerator *enumerator);
/* The first call scans and sorts: parents before their children, prioritized subsystems first. The
 * devices are borrowed until the next scan or the enumerator's end. NULL after the last device, when
 * the scan met an error, or when no first call of the same kind preceded. */
vx_device *vx_device_enumerator_get_device_first(vx_device_enumerator *enumerator);
vx_device *vx_device_enumerator_get_device_next(vx_device_enumerator *enumerator);
/* Subsystems, drivers and modules as devices of the subsystems "subsystem", "drivers" and "module". */
vx_device *vx_device_enumerator_get_subsystem_first(vx_device_enumerator *enumerator);
vx_device *vx_device_enumerator_get_subsystem_next(vx_device_enumerator *enumerator);

/* Device events from the device manager's netlink group: a monitor is created unattached and
 * stopped. Returns 0 or a negative errno. */
int vx_device_monitor_new(vx_device_monitor **ret);
vx_device_monitor *vx_device_monitor_ref(vx_device_monitor *m);
/* Always returns NULL. */
vx_device_monitor *vx_device_monitor_unref(vx_device_monitor *m);
/* NULL: the calling thread's default loop. -EBUSY when a loop is attached already. */
int vx_device_monitor_attach_event(vx_device_monitor *m, vx_event *event);
int vx_device_monitor_detach_event(vx_device_monitor *m);
vx_event *vx_device_monitor_get_event(vx_device_monitor *m);
vx_event_source *vx_device_monitor_get_event_source(vx_device_monitor *m);
/* Starts delivering devices to callback (attaching the default loop if none is); events queued while
 * the monitor was stopped are dropped. -ESTALE for a monitor without socket, -E2BIG for filters that
 * do not fit the kernel filter. */
int vx_device_monitor_start(vx_device_monitor *m, vx_device_monitor_handler_t callback, void *userdata);
int vx_device_monitor_stop(vx_device_monitor *m);
int vx_device_monitor_is_running(vx_device_monitor *m);
/* For callers that poll the socket themselves. */
int vx_device_monitor_get_fd(vx_device_monitor *m);
int vx_device_monitor_get_events(vx_device_monitor *m);
int vx_device_monitor_get_timeout(vx_device_monitor *m, uint64_t *ret);
int vx_device_monitor_set_description(vx_device_monitor *m, const char *description);
int vx_device_monitor_get_description(vx_device_monitor *m, const char **ret);
int vx_device_monitor_set_receive_buffer_size(vx_device_monitor *m, size_t size);
/* Filters: entries of one kind are alternatives. A device type of NULL accepts any type; a NULL
 * attribute value any readable value. The subsystem and tag filters also go into the kernel filter
 * (vx_device_monitor_filter_update(), which start calls): more than 43 tags or subsystem entries
 * beyond 512 filter instructions give -E2BIG there. */
int vx_device_monitor_filter_add_match_subsystem_devtype(vx_device_monitor *m, const char *subsystem,
                                                         const char *devtype);
int vx_device_monitor_filter_add_match_tag(vx_device_monitor *m, const char *tag);
int vx_device_monitor_filter_add_match_sysattr(vx_device_monitor *m, const char *sysattr, const char *value, int match);
int vx_device_monitor_filter_add_match_parent(vx_device_monitor *m, vx_device *device, int match);
int vx_device_monitor_filter_update(vx_device_monitor *m);
int vx_device_monitor_filter_remove(vx_device_monitor *m);
/* One message: 1 and a new device, 0 and NULL for a device the filters drop, -EAGAIN for nothing
 * queued or a message refused (a sender or form that is not trusted), another negative errno. */
int vx_device_monitor_receive(vx_device_monitor *m, vx_device **ret);

#ifdef __cplusplus
}

// The project's own C++ code holds devices, enumerators and monitors through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedDevice = Owned<vx_device, vx_device_unref>;
using OwnedDeviceEnumerator = Owned<vx_device_enumerator, vx_device_enumerator_unref>;
using OwnedDeviceMonitor = Owned<vx_device_monitor, vx_device_monitor_unref>;
#endif
#endif
