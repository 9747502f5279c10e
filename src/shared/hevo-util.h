// Working alongside the device manager: its configuration file, whether it can run and is idle,
// waiting until it processed a device, its progress properties, one-line uevent logs, names made
// safe for device nodes, and vendor and model names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "conf-parser.h"
#include "hashmap.h"
#include "vexmora/vx-device.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parses "hevo/hevo.conf" below /etc, /run, /usr/local/lib and /usr/lib, with its drop-ins, through
// config_table; problems are logged at error level. Returns 0 (also when there is no file) or the
// parser's error.
int hevo_parse_config_full(const ConfigTableItem *config_table);
// The one key hevo_log (outside any section): a level there becomes the process's maximum log level.
int hevo_parse_config(void);

// 1 unless /sys is read-only (then no device manager can run, as in most containers); an error
// asking counts as 1. Asked once per process, until the cached answer is reset.
int hevo_available(void);
void reset_cached_hevo_availability(void);
// 1 when the device manager has no events queued, 0 while it has, -errno when that cannot be told.
int hevo_queue_is_empty(void);

// 1 once the device manager initialized the device and is done with it, 0 while not, the errors of
// reading the database or -EINVAL for an ID_PROCESSING that is no boolean.
int device_is_processed(vx_device *device);
// 1 while a network interface is being renamed, 0 otherwise, -EINVAL for an ID_RENAMING that is no
// boolean.
int device_is_renaming(vx_device *device);
// Whether the device comes from an event of that action.
bool device_for_action(vx_device *device, DeviceAction action);

// Blocks until the device (or a device behind the /dev path devlink) is processed, watching the
// device manager's events of subsystem (the device's own when NULL; required for devlink). timeout is
// in microseconds, UINT64_MAX for none. Returns 0 and, when ret is not NULL, a new reference;
// -ETIMEDOUT, or another negative errno. Every failure is logged at error level.
int device_wait_for_initialization(vx_device *device, const char *subsystem, uint64_t timeout, vx_device **ret);
int device_wait_for_devlink(const char *devlink, const char *subsystem, uint64_t timeout, vx_device **ret);
// Both: a device, or a devlink with its subsystem (-EINVAL otherwise).
int device_wait_for_initialization_internal(vx_device *device, const char *devlink, const char *subsystem,
                                            uint64_t timeout, vx_device **ret);

// At debug level: "<prefix> (SEQNUM=…, ACTION=…[, UUID=…])" with DEVICE=<sysname>.
void log_device_uevent(vx_device *device, const char *prefix);

// Copies str into to (len + 1 bytes) without white space at either end and with every inner run of
// it turned into one "_", reading and writing at most len characters. Returns the characters
// written.
size_t hevo_replace_whitespace(const char *str, char *to, size_t len);
// Replaces, in place, every byte not allowed in device node names by "_", or white space by " "
// when white allows it; escapes "\x" and valid UTF-8 stay. Returns the bytes replaced.
size_t hevo_replace_chars(char *str, const char *white);

// The first of ID_VENDOR_FROM_DATABASE and ID_VENDOR (ID_MODEL_FROM_DATABASE and ID_MODEL), borrowed.
// -ENOENT when the device has neither.
int device_get_vendor_string(vx_device *device, const char **ret);
int device_get_model_string(vx_device *device, const char **ret);
// The property, else its value in extra_props (may be NULL). Returns 1 with the borrowed value, or
// -ENOENT when neither has it.
int device_get_property_value_with_fallback(vx_device *device, const char *prop, Hashmap *extra_props,
                                            const char **ret);

#ifdef __cplusplus
}
#endif
