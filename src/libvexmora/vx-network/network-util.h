// The link state vocabulary shared with the network daemon: operational, carrier, address and online
// states, the address family a link needs to count as online, operational-state ranges, and the rule
// that decides whether the system is online.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"

typedef enum LinkOperstate {
        LINK_OPERSTATE_MISSING,
        LINK_OPERSTATE_OFF,
        LINK_OPERSTATE_NO_CARRIER,
        LINK_OPERSTATE_DORMANT,
        LINK_OPERSTATE_DEGRADED_CARRIER,
        LINK_OPERSTATE_CARRIER,
        LINK_OPERSTATE_DEGRADED,
        LINK_OPERSTATE_ENSLAVED,
        LINK_OPERSTATE_ROUTABLE,
        _LINK_OPERSTATE_MAX,
        _LINK_OPERSTATE_INVALID = -EINVAL,
} LinkOperstate;

// The numbers are those of LinkOperstate; "missing" and "degraded" have no carrier name.
typedef enum LinkCarrierState {
        LINK_CARRIER_STATE_OFF = LINK_OPERSTATE_OFF,
        LINK_CARRIER_STATE_NO_CARRIER = LINK_OPERSTATE_NO_CARRIER,
        LINK_CARRIER_STATE_DORMANT = LINK_OPERSTATE_DORMANT,
        LINK_CARRIER_STATE_DEGRADED_CARRIER = LINK_OPERSTATE_DEGRADED_CARRIER,
        LINK_CARRIER_STATE_CARRIER = LINK_OPERSTATE_CARRIER,
        LINK_CARRIER_STATE_ENSLAVED = LINK_OPERSTATE_ENSLAVED,
        _LINK_CARRIER_STATE_MAX,
        _LINK_CARRIER_STATE_INVALID = -EINVAL,
} LinkCarrierState;

typedef enum LinkRequiredAddressFamily {
        LINK_REQUIRED_ADDRESS_FAMILY_ANY,
        LINK_REQUIRED_ADDRESS_FAMILY_IPV4,
        LINK_REQUIRED_ADDRESS_FAMILY_IPV6,
        LINK_REQUIRED_ADDRESS_FAMILY_BOTH,
        _LINK_REQUIRED_ADDRESS_FAMILY_MAX,
        _LINK_REQUIRED_ADDRESS_FAMILY_INVALID = -EINVAL,
} LinkRequiredAddressFamily;

typedef enum LinkAddressState {
        LINK_ADDRESS_STATE_OFF,
        LINK_ADDRESS_STATE_DEGRADED,
        LINK_ADDRESS_STATE_ROUTABLE,
        _LINK_ADDRESS_STATE_MAX,
        _LINK_ADDRESS_STATE_INVALID = -EINVAL,
} LinkAddressState;

typedef enum LinkOnlineState {
        LINK_ONLINE_STATE_OFFLINE,
        LINK_ONLINE_STATE_PARTIAL,
        LINK_ONLINE_STATE_ONLINE,
        _LINK_ONLINE_STATE_MAX,
        _LINK_ONLINE_STATE_INVALID = -EINVAL,
} LinkOnlineState;

// min <= max.
typedef struct LinkOperstateRange {
        LinkOperstate min;
        LinkOperstate max;
} LinkOperstateRange;

#ifdef __cplusplus
extern "C" {
#endif

// Each to-string gives NULL outside its table, each from-string -EINVAL for an unknown or NULL name.
const char *link_operstate_to_string(LinkOperstate s) _const_;
LinkOperstate link_operstate_from_string(const char *s) _pure_;
const char *link_carrier_state_to_string(LinkCarrierState s) _const_;
LinkCarrierState link_carrier_state_from_string(const char *s) _pure_;
const char *link_required_address_family_to_string(LinkRequiredAddressFamily s) _const_;
LinkRequiredAddressFamily link_required_address_family_from_string(const char *s) _pure_;
const char *link_address_state_to_string(LinkAddressState s) _const_;
LinkAddressState link_address_state_from_string(const char *s) _pure_;
const char *link_online_state_to_string(LinkOnlineState s) _const_;
LinkOnlineState link_online_state_from_string(const char *s) _pure_;

// "OPER_STATE" of the link's state file. Returns 0, -EINVAL for an unknown name, or the read's error
// (-ENOENT without a file, -ENODATA without the key).
int network_link_get_operational_state(int ifindex, LinkOperstate *ret);

// Whether the system counts as online; when nothing is known it does.
bool network_is_online(void);

// "min", "min:", ":max" or "min:max" (an empty min is "missing", an empty max "routable"). Returns 0,
// or -EINVAL for an empty text, ":", an unknown name or min above max.
int parse_operational_state_range(const char *str, LinkOperstateRange *ret);

#ifdef __cplusplus
}
#endif
