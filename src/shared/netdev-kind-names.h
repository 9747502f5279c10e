// Setting names of the virtual network device kinds bond, bridge, geneve, ipvlan and macvlan: each number is
// the value of the kernel's netlink attribute for that setting.
#pragma once

#include <errno.h>

#include "macro.h"

// Bonding settings: the mode, the transmit hash, the LACP rate, the aggregator selection, the MAC on
// fail-over, ARP validation and targets, and when the primary is chosen again.
typedef enum BondMode {
        NETDEV_BOND_MODE_BALANCE_RR = 0,
        NETDEV_BOND_MODE_ACTIVE_BACKUP = 1,
        NETDEV_BOND_MODE_BALANCE_XOR = 2,
        NETDEV_BOND_MODE_BROADCAST = 3,
        NETDEV_BOND_MODE_802_3AD = 4,
        NETDEV_BOND_MODE_BALANCE_TLB = 5,
        NETDEV_BOND_MODE_BALANCE_ALB = 6,
        _NETDEV_BOND_MODE_MAX,
        _NETDEV_BOND_MODE_INVALID = -EINVAL,
} BondMode;

typedef enum BondXmitHashPolicy {
        NETDEV_BOND_XMIT_HASH_POLICY_LAYER2 = 0,
        NETDEV_BOND_XMIT_HASH_POLICY_LAYER34 = 1,
        NETDEV_BOND_XMIT_HASH_POLICY_LAYER23 = 2,
        NETDEV_BOND_XMIT_HASH_POLICY_ENCAP23 = 3,
        NETDEV_BOND_XMIT_HASH_POLICY_ENCAP34 = 4,
        _NETDEV_BOND_XMIT_HASH_POLICY_MAX,
        _NETDEV_BOND_XMIT_HASH_POLICY_INVALID = -EINVAL,
} BondXmitHashPolicy;

typedef enum BondLacpRate {
        NETDEV_BOND_LACP_RATE_SLOW = 0,
        NETDEV_BOND_LACP_RATE_FAST = 1,
        _NETDEV_BOND_LACP_RATE_MAX,
        _NETDEV_BOND_LACP_RATE_INVALID = -EINVAL,
} BondLacpRate;

typedef enum BondAdSelect {
        NETDEV_BOND_AD_SELECT_STABLE = 0,
        NETDEV_BOND_AD_SELECT_BANDWIDTH = 1,
        NETDEV_BOND_AD_SELECT_COUNT = 2,
        _NETDEV_BOND_AD_SELECT_MAX,
        _NETDEV_BOND_AD_SELECT_INVALID = -EINVAL,
} BondAdSelect;

typedef enum BondFailOverMac {
        NETDEV_BOND_FAIL_OVER_MAC_NONE = 0,
        NETDEV_BOND_FAIL_OVER_MAC_ACTIVE = 1,
        NETDEV_BOND_FAIL_OVER_MAC_FOLLOW = 2,
        _NETDEV_BOND_FAIL_OVER_MAC_MAX,
        _NETDEV_BOND_FAIL_OVER_MAC_INVALID = -EINVAL,
} BondFailOverMac;

typedef enum BondArpValidate {
        NETDEV_BOND_ARP_VALIDATE_NONE = 0,
        NETDEV_BOND_ARP_VALIDATE_ACTIVE = 1,
        NETDEV_BOND_ARP_VALIDATE_BACKUP = 2,
        NETDEV_BOND_ARP_VALIDATE_ALL = 3,
        _NETDEV_BOND_ARP_VALIDATE_MAX,
        _NETDEV_BOND_ARP_VALIDATE_INVALID = -EINVAL,
} BondArpValidate;

typedef enum BondArpAllTargets {
        NETDEV_BOND_ARP_ALL_TARGETS_ANY = 0,
        NETDEV_BOND_ARP_ALL_TARGETS_ALL = 1,
        _NETDEV_BOND_ARP_ALL_TARGETS_MAX,
        _NETDEV_BOND_ARP_ALL_TARGETS_INVALID = -EINVAL,
} BondArpAllTargets;

typedef enum BondPrimaryReselect {
        NETDEV_BOND_PRIMARY_RESELECT_ALWAYS = 0,
        NETDEV_BOND_PRIMARY_RESELECT_BETTER = 1,
        NETDEV_BOND_PRIMARY_RESELECT_FAILURE = 2,
        _NETDEV_BOND_PRIMARY_RESELECT_MAX,
        _NETDEV_BOND_PRIMARY_RESELECT_INVALID = -EINVAL,
} BondPrimaryReselect;

// Port states of a bridge; 4 (blocking) has no name.
typedef enum BridgeState {
        NETDEV_BRIDGE_STATE_DISABLED = 0,
        NETDEV_BRIDGE_STATE_LISTENING = 1,
        NETDEV_BRIDGE_STATE_LEARNING = 2,
        NETDEV_BRIDGE_STATE_FORWARDING = 3,
        NETDEV_BRIDGE_STATE_BLOCKING = 4,
        _NETDEV_BRIDGE_STATE_MAX,
        _NETDEV_BRIDGE_STATE_INVALID = -EINVAL,
} BridgeState;

// The Don't Fragment bit of GENEVE tunnels.
typedef enum GeneveDF {
        NETDEV_GENEVE_DF_UNSET = 0,
        NETDEV_GENEVE_DF_SET = 1,
        NETDEV_GENEVE_DF_INHERIT = 2,
        _NETDEV_GENEVE_DF_MAX,
        _NETDEV_GENEVE_DF_INVALID = -EINVAL,
} GeneveDF;

// IPVLAN modes (named in capitals) and flags.
typedef enum IPVlanMode {
        NETDEV_IPVLAN_MODE_L2 = 0,
        NETDEV_IPVLAN_MODE_L3 = 1,
        NETDEV_IPVLAN_MODE_L3S = 2,
        _NETDEV_IPVLAN_MODE_MAX,
        _NETDEV_IPVLAN_MODE_INVALID = -EINVAL,
} IPVlanMode;

typedef enum IPVlanFlags {
        NETDEV_IPVLAN_FLAGS_BRIDGE = 0,
        NETDEV_IPVLAN_FLAGS_PRIVATE = 1,
        NETDEV_IPVLAN_FLAGS_VEPA = 2,
        _NETDEV_IPVLAN_FLAGS_MAX,
        _NETDEV_IPVLAN_FLAGS_INVALID = -EINVAL,
} IPVlanFlags;

// MACVLAN modes: single bits, the numbers between them unnamed.
typedef enum MacVlanMode {
        NETDEV_MACVLAN_MODE_PRIVATE = 1,
        NETDEV_MACVLAN_MODE_VEPA = 2,
        NETDEV_MACVLAN_MODE_BRIDGE = 4,
        NETDEV_MACVLAN_MODE_PASSTHRU = 8,
        NETDEV_MACVLAN_MODE_SOURCE = 16,
        _NETDEV_MACVLAN_MODE_MAX,
        _NETDEV_MACVLAN_MODE_INVALID = -EINVAL,
} MacVlanMode;

#ifdef __cplusplus
extern "C" {
#endif

// Each *_to_string() gives NULL for a number without a name; each *_from_string() matches exactly (case
// included) and gives -EINVAL for an unknown name.
const char *bond_mode_to_string(BondMode i) _const_;
BondMode bond_mode_from_string(const char *s) _pure_;
const char *bond_xmit_hash_policy_to_string(BondXmitHashPolicy i) _const_;
BondXmitHashPolicy bond_xmit_hash_policy_from_string(const char *s) _pure_;
const char *bond_lacp_rate_to_string(BondLacpRate i) _const_;
BondLacpRate bond_lacp_rate_from_string(const char *s) _pure_;
const char *bond_ad_select_to_string(BondAdSelect i) _const_;
BondAdSelect bond_ad_select_from_string(const char *s) _pure_;
const char *bond_fail_over_mac_to_string(BondFailOverMac i) _const_;
BondFailOverMac bond_fail_over_mac_from_string(const char *s) _pure_;
const char *bond_arp_validate_to_string(BondArpValidate i) _const_;
BondArpValidate bond_arp_validate_from_string(const char *s) _pure_;
const char *bond_arp_all_targets_to_string(BondArpAllTargets i) _const_;
BondArpAllTargets bond_arp_all_targets_from_string(const char *s) _pure_;
const char *bond_primary_reselect_to_string(BondPrimaryReselect i) _const_;
BondPrimaryReselect bond_primary_reselect_from_string(const char *s) _pure_;
const char *bridge_state_to_string(BridgeState i) _const_;
BridgeState bridge_state_from_string(const char *s) _pure_;
const char *geneve_df_to_string(GeneveDF i) _const_;
GeneveDF geneve_df_from_string(const char *s) _pure_;
const char *ipvlan_mode_to_string(IPVlanMode i) _const_;
IPVlanMode ipvlan_mode_from_string(const char *s) _pure_;
const char *ipvlan_flags_to_string(IPVlanFlags i) _const_;
IPVlanFlags ipvlan_flags_from_string(const char *s) _pure_;
const char *macvlan_mode_to_string(MacVlanMode i) _const_;
MacVlanMode macvlan_mode_from_string(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
