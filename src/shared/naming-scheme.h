// Interface naming schemes: the table of named schemes and the one this process uses, the interface name
// policies, and the device database's say over which sysfs attributes names may be built from.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"
#include "vexmora/vx-device.h"

// Over-long interface names are shortened with a hash of the whole name rather than cut.
#define NAMING_HASH_OVERLONG_NAMES 0x100U

// A version of the rules that derive names: its name and its feature flags.
typedef struct NamingScheme {
        const char *name;
        unsigned flags;
} NamingScheme;

typedef enum NamePolicy {
        NAMEPOLICY_KERNEL,
        NAMEPOLICY_KEEP,
        NAMEPOLICY_DATABASE,
        NAMEPOLICY_ONBOARD,
        NAMEPOLICY_SLOT,
        NAMEPOLICY_PATH,
        NAMEPOLICY_MAC,
        _NAMEPOLICY_MAX,
        _NAMEPOLICY_INVALID = -EINVAL,
} NamePolicy;

#ifdef __cplusplus
extern "C" {
#endif

// The scheme of this process, chosen on the first call from the kernel command-line option
// "net.naming_scheme" and $NET_NAMING_SCHEME (whose value wins unless it begins with ":", which gives the
// command line precedence), else "dovan-10.0". Never NULL; never changes afterwards.
const NamingScheme *naming_scheme(void);
// The row of that name, the newest row for "latest", or NULL.
const NamingScheme *naming_scheme_from_name(const char *name) _pure_;

// "kernel", "keep", "database", "onboard", "slot", "path", "mac"; NULL or -EINVAL for others.
const char *name_policy_to_string(NamePolicy p) _const_;
NamePolicy name_policy_from_string(const char *s) _pure_;
// The same numbering, but only "database" … "mac" are alternative-name policies.
const char *alternative_names_policy_to_string(NamePolicy p) _const_;
NamePolicy alternative_names_policy_from_string(const char *s) _pure_;

// Whether the attribute may be used in names: the boolean property ID_NET_NAME_ALLOW_<ATTRIBUTE> (upper
// case), else ID_NET_NAME_ALLOW, else allowed. Returns 1, 0, or the property's error (-EINVAL for a value
// that is not a boolean, -ENOMEM).
int naming_sysattr_allowed(vx_device *device, const char *sysattr);
// The attribute readers of the device, with -ENOENT for an attribute names may not use.
int device_get_sysattr_int_filtered(vx_device *device, const char *sysattr, int *ret_value);
int device_get_sysattr_unsigned_filtered(vx_device *device, const char *sysattr, unsigned *ret_value);
int device_get_sysattr_bool_filtered(vx_device *device, const char *sysattr);
int device_get_sysattr_value_filtered(vx_device *device, const char *sysattr, const char **ret_value);

#ifdef __cplusplus
}
#endif
