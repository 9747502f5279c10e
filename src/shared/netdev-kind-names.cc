// The name tables of the virtual network device settings, indexed by the kernel's numbers; the numbers the
// kernel's headers name are checked against them.
#include "netdev-kind-names.h"

#include <linux/if_bonding.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>

#include "string-table.h"

namespace {

constexpr const char *const bond_mode_table[] = {
        "balance-rr", "active-backup", "balance-xor", "broadcast", "802.3ad", "balance-tlb", "balance-alb",
};
static_assert(ELEMENTSOF(bond_mode_table) == _NETDEV_BOND_MODE_MAX);
static_assert(static_cast<int>(NETDEV_BOND_MODE_BALANCE_RR) == BOND_MODE_ROUNDROBIN);
static_assert(static_cast<int>(NETDEV_BOND_MODE_ACTIVE_BACKUP) == BOND_MODE_ACTIVEBACKUP);
static_assert(static_cast<int>(NETDEV_BOND_MODE_BALANCE_XOR) == BOND_MODE_XOR);
static_assert(static_cast<int>(NETDEV_BOND_MODE_BROADCAST) == BOND_MODE_BROADCAST);
static_assert(static_cast<int>(NETDEV_BOND_MODE_802_3AD) == BOND_MODE_8023AD);
static_assert(static_cast<int>(NETDEV_BOND_MODE_BALANCE_TLB) == BOND_MODE_TLB);
static_assert(static_cast<int>(NETDEV_BOND_MODE_BALANCE_ALB) == BOND_MODE_ALB);

constexpr const char *const bond_xmit_hash_policy_table[] = {
        "layer2", "layer3+4", "layer2+3", "encap2+3", "encap3+4",
};
static_assert(ELEMENTSOF(bond_xmit_hash_policy_table) == _NETDEV_BOND_XMIT_HASH_POLICY_MAX);
static_assert(static_cast<int>(NETDEV_BOND_XMIT_HASH_POLICY_LAYER2) == BOND_XMIT_POLICY_LAYER2);
static_assert(static_cast<int>(NETDEV_BOND_XMIT_HASH_POLICY_LAYER34) == BOND_XMIT_POLICY_LAYER34);
static_assert(static_cast<int>(NETDEV_BOND_XMIT_HASH_POLICY_LAYER23) == BOND_XMIT_POLICY_LAYER23);
static_assert(static_cast<int>(NETDEV_BOND_XMIT_HASH_POLICY_ENCAP23) == BOND_XMIT_POLICY_ENCAP23);
static_assert(static_cast<int>(NETDEV_BOND_XMIT_HASH_POLICY_ENCAP34) == BOND_XMIT_POLICY_ENCAP34);

constexpr const char *const bond_lacp_rate_table[] = {
        "slow",
        "fast",
};
static_assert(ELEMENTSOF(bond_lacp_rate_table) == _NETDEV_BOND_LACP_RATE_MAX);

constexpr const char *const bond_ad_select_table[] = {
        "stable",
        "bandwidth",
        "count",
};
static_assert(ELEMENTSOF(bond_ad_select_table) == _NETDEV_BOND_AD_SELECT_MAX);

constexpr const char *const bond_fail_over_mac_table[] = {
        "none",
        "active",
        "follow",
};
static_assert(ELEMENTSOF(bond_fail_over_mac_table) == _NETDEV_BOND_FAIL_OVER_MAC_MAX);

constexpr const char *const bond_arp_validate_table[] = {
        "none",
        "active",
        "backup",
        "all",
};
static_assert(ELEMENTSOF(bond_arp_validate_table) == _NETDEV_BOND_ARP_VALIDATE_MAX);

constexpr const char *const bond_arp_all_targets_table[] = {
        "any",
        "all",
};
static_assert(ELEMENTSOF(bond_arp_all_targets_table) == _NETDEV_BOND_ARP_ALL_TARGETS_MAX);

constexpr const char *const bond_primary_reselect_table[] = {
        "always",
        "better",
        "failure",
};
static_assert(ELEMENTSOF(bond_primary_reselect_table) == _NETDEV_BOND_PRIMARY_RESELECT_MAX);

constexpr const char *const bridge_state_table[] = {
        "disabled", "listening", "learning", "forwarding", nullptr,
};
static_assert(ELEMENTSOF(bridge_state_table) == _NETDEV_BRIDGE_STATE_MAX);
static_assert(static_cast<int>(NETDEV_BRIDGE_STATE_DISABLED) == BR_STATE_DISABLED);
static_assert(static_cast<int>(NETDEV_BRIDGE_STATE_LISTENING) == BR_STATE_LISTENING);
static_assert(static_cast<int>(NETDEV_BRIDGE_STATE_LEARNING) == BR_STATE_LEARNING);
static_assert(static_cast<int>(NETDEV_BRIDGE_STATE_FORWARDING) == BR_STATE_FORWARDING);
static_assert(static_cast<int>(NETDEV_BRIDGE_STATE_BLOCKING) == BR_STATE_BLOCKING);

constexpr const char *const geneve_df_table[] = {
        "unset",
        "set",
        "inherit",
};
static_assert(ELEMENTSOF(geneve_df_table) == _NETDEV_GENEVE_DF_MAX);
static_assert(static_cast<int>(NETDEV_GENEVE_DF_UNSET) == GENEVE_DF_UNSET);
static_assert(static_cast<int>(NETDEV_GENEVE_DF_SET) == GENEVE_DF_SET);
static_assert(static_cast<int>(NETDEV_GENEVE_DF_INHERIT) == GENEVE_DF_INHERIT);

constexpr const char *const ipvlan_mode_table[] = {
        "L2",
        "L3",
        "L3S",
};
static_assert(ELEMENTSOF(ipvlan_mode_table) == _NETDEV_IPVLAN_MODE_MAX);
static_assert(static_cast<int>(NETDEV_IPVLAN_MODE_L2) == IPVLAN_MODE_L2);
static_assert(static_cast<int>(NETDEV_IPVLAN_MODE_L3) == IPVLAN_MODE_L3);
static_assert(static_cast<int>(NETDEV_IPVLAN_MODE_L3S) == IPVLAN_MODE_L3S);

constexpr const char *const ipvlan_flags_table[] = {
        "bridge",
        "private",
        "vepa",
};
static_assert(ELEMENTSOF(ipvlan_flags_table) == _NETDEV_IPVLAN_FLAGS_MAX);
static_assert(static_cast<int>(NETDEV_IPVLAN_FLAGS_PRIVATE) == IPVLAN_F_PRIVATE);
static_assert(static_cast<int>(NETDEV_IPVLAN_FLAGS_VEPA) == IPVLAN_F_VEPA);

constexpr const char *const macvlan_mode_table[] = {
        nullptr, "private", "vepa",  nullptr, "bridge", nullptr, nullptr, nullptr,  "passthru",
        nullptr, nullptr,   nullptr, nullptr, nullptr,  nullptr, nullptr, "source",
};
static_assert(ELEMENTSOF(macvlan_mode_table) == _NETDEV_MACVLAN_MODE_MAX);
static_assert(static_cast<int>(NETDEV_MACVLAN_MODE_PRIVATE) == MACVLAN_MODE_PRIVATE);
static_assert(static_cast<int>(NETDEV_MACVLAN_MODE_VEPA) == MACVLAN_MODE_VEPA);
static_assert(static_cast<int>(NETDEV_MACVLAN_MODE_BRIDGE) == MACVLAN_MODE_BRIDGE);
static_assert(static_cast<int>(NETDEV_MACVLAN_MODE_PASSTHRU) == MACVLAN_MODE_PASSTHRU);
static_assert(static_cast<int>(NETDEV_MACVLAN_MODE_SOURCE) == MACVLAN_MODE_SOURCE);

} // namespace

DEFINE_STRING_TABLE_LOOKUP(bond_mode, BondMode, bond_mode_table)
DEFINE_STRING_TABLE_LOOKUP(bond_xmit_hash_policy, BondXmitHashPolicy, bond_xmit_hash_policy_table)
DEFINE_STRING_TABLE_LOOKUP(bond_lacp_rate, BondLacpRate, bond_lacp_rate_table)
DEFINE_STRING_TABLE_LOOKUP(bond_ad_select, BondAdSelect, bond_ad_select_table)
DEFINE_STRING_TABLE_LOOKUP(bond_fail_over_mac, BondFailOverMac, bond_fail_over_mac_table)
DEFINE_STRING_TABLE_LOOKUP(bond_arp_validate, BondArpValidate, bond_arp_validate_table)
DEFINE_STRING_TABLE_LOOKUP(bond_arp_all_targets, BondArpAllTargets, bond_arp_all_targets_table)
DEFINE_STRING_TABLE_LOOKUP(bond_primary_reselect, BondPrimaryReselect, bond_primary_reselect_table)
DEFINE_STRING_TABLE_LOOKUP(bridge_state, BridgeState, bridge_state_table)
DEFINE_STRING_TABLE_LOOKUP(geneve_df, GeneveDF, geneve_df_table)
DEFINE_STRING_TABLE_LOOKUP(ipvlan_mode, IPVlanMode, ipvlan_mode_table)
DEFINE_STRING_TABLE_LOOKUP(ipvlan_flags, IPVlanFlags, ipvlan_flags_table)
DEFINE_STRING_TABLE_LOOKUP(macvlan_mode, MacVlanMode, macvlan_mode_table)
