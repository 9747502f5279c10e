// The monitor calls the device manager uses besides the public ones, and the header of the messages
// it sends to its netlink group.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include "socket-util.h"
#include "vexmora/vx-device.h"

// Used as the multicast group mask when binding: group 1 is bit 0, group 2 bit 1.
typedef enum MonitorNetlinkGroup {
        MONITOR_NETLINK_GROUP_NONE,   // no group: unicast messages of a trusted sender only
        MONITOR_NETLINK_GROUP_KERNEL, // the kernel's uevents
        MONITOR_NETLINK_GROUP_HEVO,   // the device manager's processed events
        _MONITOR_NETLINK_GROUP_MAX,
        _MONITOR_NETLINK_GROUP_INVALID = -EINVAL,
} MonitorNetlinkGroup;

// The head of a device manager's message; the event form of the device follows. The hashes and the
// bloom words are big-endian, so that the kernel's filter machine reads them as stored.
typedef struct MonitorNetlinkHeader {
        char prefix[8];             // "libhevo"
        uint32_t magic;             // 0xfeedcafe, big-endian
        uint32_t header_size;       // 40
        uint32_t properties_offset; // from the start of the message
        uint32_t properties_length;
        uint32_t subsystem_hash; // MurmurHash2 of the subsystem
        uint32_t devtype_hash;   // of the device type, 0 without one
        uint32_t tag_bloom_high; // the tag bloom, upper and lower half
        uint32_t tag_bloom_low;
} MonitorNetlinkHeader;

#ifdef __cplusplus
#include <stddef.h>

static_assert(sizeof(MonitorNetlinkHeader) == 40);
static_assert(offsetof(MonitorNetlinkHeader, magic) == 8);
static_assert(offsetof(MonitorNetlinkHeader, properties_offset) == 16);
static_assert(offsetof(MonitorNetlinkHeader, subsystem_hash) == 24);
static_assert(offsetof(MonitorNetlinkHeader, devtype_hash) == 28);
static_assert(offsetof(MonitorNetlinkHeader, tag_bloom_high) == 32);
static_assert(offsetof(MonitorNetlinkHeader, tag_bloom_low) == 36);

extern "C" {
#endif

// A monitor on group, on the uevent netlink socket fd when it is not negative (adopted as it is, and
// never closed on failure), else on a new one. The device manager's group falls back to no group when
// the device manager seems not to run. Returns 0 or a negative errno.
int device_monitor_new_full(vx_device_monitor **ret, MonitorNetlinkGroup group, int fd);
// Sends the device as a device manager's message to destination (a monitor's address), or to the
// device manager's group. Returns the bytes sent, 0 when nobody listens on the group, -EINVAL for a
// device whose event form is too short, or a negative errno.
ssize_t device_monitor_send(vx_device_monitor *m, const union sockaddr_union *destination, vx_device *device);
// Accepts unicast messages of the monitor sender from now on.
int device_monitor_allow_unicast_sender(vx_device_monitor *m, vx_device_monitor *sender);
int device_monitor_get_address(vx_device_monitor *m, union sockaddr_union *ret);

// The 64-bit tag bloom word of one tag: four bits chosen by its MurmurHash2.
uint64_t string_bloom64(const char *str) _pure_;

#ifdef __cplusplus
}
#endif
