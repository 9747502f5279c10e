// The device unit type's record, which begins with its Unit, the found bits of its sources, and the
// type's table.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

#include "unit-def.h"
#include "unit.h"
#include "vexmora/vx-device.h"

// Who currently sees a device; the unit's state follows the union.
typedef enum DeviceFound : uint32_t {
        DEVICE_NOT_FOUND = 0,
        DEVICE_FOUND_HEVO = 1 << 0,  // known to the device manager and ready
        DEVICE_FOUND_MOUNT = 1 << 1, // referenced by the mount table
        DEVICE_FOUND_SWAP = 1 << 2,  // referenced by the swap table
        DEVICE_FOUND_MASK = DEVICE_FOUND_HEVO | DEVICE_FOUND_MOUNT | DEVICE_FOUND_SWAP,
} DeviceFound;

typedef struct Device Device;

struct Device {
        Unit meta;

        char *sysfs;              // key of the manager's sysfs map while set; NULL while unseen
        char *deserialized_sysfs; // only for coldplug after a switch of the root
        char *path;               // what the unit is named after; set once

        // All units of one sysfs path, the map's value at the head.
        Device *same_sysfs_next;
        Device *same_sysfs_prev;

        DeviceState state;
        DeviceState deserialized_state; // _DEVICE_STATE_INVALID until read back
        DeviceFound found;
        DeviceFound deserialized_found;
        DeviceFound enumerated_found; // collected while the manager is not running, applied by catchup

        bool bind_mounts;      // VEXMORA_MOUNT_DEVICE_BOUND: mounts of the device are bound to it
        char **wants_property; // the names VEXMORA_WANTS gave at the last look
};

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Device>);
static_assert(offsetof(Device, meta) == 0);
static_assert(std::is_aggregate_v<Device> && std::is_trivially_destructible_v<Device>);
static_assert(sizeof(DeviceFound) == 4 && sizeof(DeviceState) == 4);
static_assert(DEVICE_DEAD == 0, "a zeroed device is dead");

extern "C" {

extern const UnitVTable device_vtable;

// The found-mask step: the mask after setting the bits of found within mask, the state it gives, and
// whether the unit starts a new invocation. While the manager is not running nothing is applied
// (the caller collects the bits instead).
typedef struct DeviceFoundTransition {
        DeviceFound found;
        DeviceState state;
        bool changed;        // the mask moved; nothing else is to be done otherwise
        bool new_invocation; // the mask was empty before
} DeviceFoundTransition;
DeviceFoundTransition device_found_transition(DeviceFound old, DeviceFound found, DeviceFound mask);

// A mount or swap table saw the device node referenced (found within mask set) or no longer (cleared).
// The mask must not hold DEVICE_FOUND_HEVO. Does nothing where the device manager is not available.
void device_found_node(Manager *m, const char *node, DeviceFound found, DeviceFound mask);
// Whether other, a mount unit, is to be bound to the device unit rather than only require it.
bool device_shall_be_bound_by(Unit *device, Unit *other);

// "found-hevo,found-mount,…" for the set bits, "" for none: 0, or -ENOMEM. Parsing takes the same list
// and gives -EINVAL on an unknown word (ret untouched).
int device_found_to_string_many(DeviceFound flags, char **ret);
int device_found_from_string_many(const char *name, DeviceFound *ret);

// The device unit named after the path ("/dev/sda" → "dev-sda.device"): 0, -ENOENT when there is none,
// or the error of building the name.
int device_by_path(Manager *m, const char *path, Unit **ret);

// The table's operations.
void device_init(Unit *u);
void device_done(Unit *u);
int device_load(Unit *u);
int device_coldplug(Unit *u);
void device_catchup(Unit *u);
void device_dump(Unit *u, FILE *f, const char *prefix);
int device_serialize(Unit *u, FILE *f, FDSet *fds);
int device_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState device_active_state(Unit *u);
const char *device_sub_state_to_string(Unit *u);
Unit *device_following(Unit *u);
int device_following_set(Unit *u, Set **ret);
void device_enumerate(Manager *m);
void device_shutdown(Manager *m);

// The device monitor's handler: one uevent. Always 0, the monitor keeps running.
int device_dispatch_io(vx_device_monitor *monitor, vx_device *dev, void *userdata);

} // extern "C"
