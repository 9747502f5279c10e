// The enumerator calls the device manager uses besides the public ones: scans of one kind, the
// collected devices, the initialization filter, prioritized subsystems and the order of devices.
#pragma once

#include <errno.h>
#include <stddef.h>

#include "vexmora/vx-device.h"

typedef enum DeviceEnumerationType {
        DEVICE_ENUMERATION_TYPE_DEVICES,
        DEVICE_ENUMERATION_TYPE_SUBSYSTEMS,
        DEVICE_ENUMERATION_TYPE_ALL,
        _DEVICE_ENUMERATION_TYPE_MAX,
        _DEVICE_ENUMERATION_TYPE_INVALID = -EINVAL,
} DeviceEnumerationType;

typedef enum MatchInitialized {
        MATCH_INITIALIZED_NO,  // only devices the device manager has not initialized
        MATCH_INITIALIZED_YES, // only initialized devices
        MATCH_INITIALIZED_ALL, // all, without looking at the database
        // Initialized devices, and uninitialized ones without device number and interface index
        // (the device manager never records those).
        MATCH_INITIALIZED_DEFAULT,
        _MATCH_INITIALIZED_MAX,
        _MATCH_INITIALIZED_INVALID = -EINVAL,
} MatchInitialized;

#ifdef __cplusplus
extern "C" {
#endif

// Adds the parent's syspath to the parent filter without dropping earlier ones. Returns 1 when
// added, 0 when present, the syspath's error, -ENOMEM.
int device_enumerator_add_match_parent_incremental(vx_device_enumerator *enumerator, vx_device *parent);
// -EINVAL outside the table; returns 1.
int device_enumerator_add_match_is_initialized(vx_device_enumerator *enumerator, MatchInitialized type);
// Devices of the subsystem, with their ancestors, come before the rest, blocks in the order added.
// Returns 1 when appended, 0 when listed already, -ENOMEM.
int device_enumerator_add_prioritized_subsystem(vx_device_enumerator *enumerator, const char *subsystem);

// Scan unless a scan of that kind is up to date (0). A scan goes on past errors and returns the
// last one; the devices it found are kept either way.
int device_enumerator_scan_devices(vx_device_enumerator *enumerator);
int device_enumerator_scan_subsystems(vx_device_enumerator *enumerator);
int device_enumerator_scan_devices_and_subsystems(vx_device_enumerator *enumerator);
// The sorted result of the last scan, borrowed; NULL before a scan, at the end or when sorting
// failed.
vx_device *device_enumerator_get_first(vx_device_enumerator *enumerator);
vx_device *device_enumerator_get_next(vx_device_enumerator *enumerator);
vx_device **device_enumerator_get_devices(vx_device_enumerator *enumerator, size_t *ret_n_devices);
// Collects the device under its syspath: 1 when new, 0 when a device of that syspath is there (which
// stays), -ENOMEM.
int device_enumerator_add_device(vx_device_enumerator *enumerator, vx_device *device);
// Collects the ancestors that pass the name, subsystem and tag filters, up to the first one present
// already. Returns 0 or the last error.
int device_enumerator_add_parent_devices(vx_device_enumerator *enumerator, vx_device *device);

// The order of listed devices, by devpath: the control device of a sound card after the card's other
// devices, software-RAID and device-mapper block devices after all others, else path order. A strict
// weak ordering.
int device_compare(vx_device *a, vx_device *b);

#ifdef __cplusplus
}
#endif
