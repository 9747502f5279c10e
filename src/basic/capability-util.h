// Linux capabilities of the calling process: the kernel's highest capability, the five capability sets
// and the order in which they can all be applied.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/capability.h>
#include <sys/types.h>

// The highest capability number this system handles.
#define CAP_LIMIT 62

// The five capability sets of a process. A field holding UINT64_MAX is not set: that set is left alone.
typedef struct CapabilityQuintet {
        uint64_t effective;
        uint64_t bounding;
        uint64_t inheritable;
        uint64_t permitted;
        uint64_t ambient;
} CapabilityQuintet;

#ifdef __cplusplus
extern "C" {
#endif

// The highest capability number the running kernel knows, at most 62; never fails.
int cap_last_cap(void);

// 1 if cap is in the calling thread's effective set, 0 if not, or -errno.
int have_effective_cap(int cap);
// Raises (value true) or clears cap in the inheritable, permitted and effective sets and applies
// them. Returns 0 or -errno (-EPERM when raising what is not permitted).
int change_capability(int cap, bool value);
int keep_capability(int cap);
int drop_capability(int cap);
// Makes the inheritable flags of caps match set, in caps only. Returns 0 or -errno.
int capability_update_inherited_set(cap_t caps, uint64_t set);

// Whether the kernel has ambient capabilities; cached.
bool ambient_capabilities_supported(void);
// The ambient set: 1 with the mask, 0 with an empty one when the kernel has none, or -errno.
int capability_get_ambient(uint64_t *ret);
// Makes the ambient set equal to set, less what the bounding set lacks; with also_inherit the
// inheritable set is made equal to it first. Returns 0, -EOPNOTSUPP when ambient capabilities are
// missing and set is not empty, or -errno.
int capability_ambient_set_apply(uint64_t set, bool also_inherit);
// Makes CAP_SETPCAP effective where that is possible; ret_before (may be NULL) gets the state
// before. Returns 0 or -errno of libcap.
int capability_gain_cap_setpcap(cap_t *ret_before);
// Drops what keep lacks from the bounding set and the inheritable set, with right_now also from the
// permitted and effective sets. Returns 0 or -errno.
int capability_bounding_set_drop(uint64_t keep, bool right_now);
// Restricts what the kernel hands to the user-mode helpers it starts to keep. Returns 0, -EIO for a
// malformed file, or -errno.
int capability_bounding_set_drop_usermode(uint64_t keep);

// Removes from q what the current bounding set lacks; true if anything was removed.
bool capability_quintet_mangle(CapabilityQuintet *q);
// Applies the set fields of q. Returns 0 or the first error, leaving what the kernel accepted so far.
int capability_quintet_enforce(const CapabilityQuintet *q);

// Switches to uid and gid, without supplementary groups, keeping only keep_capabilities. Every failure
// is logged and returned.
int drop_privileges(uid_t uid, gid_t gid, uint64_t keep_capabilities);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedCap = Owned<struct _cap_struct, cap_free>;

inline constexpr CapabilityQuintet CAPABILITY_QUINTET_NULL = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX,
                                                              UINT64_MAX};

// Every capability up to cap_last_cap().
inline uint64_t all_capabilities() {
        return UINT64_MAX >> (63 - cap_last_cap());
}
#endif
