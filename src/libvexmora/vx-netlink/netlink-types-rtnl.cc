// The route-netlink tables: links, addresses, routes, neighbours, rules, queueing disciplines, address
// labels, bridge multicast entries, namespace ids and nexthops.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/batman_adv.h>
#include <linux/can/netlink.h>
#include <linux/can/vxcan.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_addrlabel.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/if_tunnel.h>
#include <linux/neighbour.h>
#include <linux/net_namespace.h>
#include <linux/nexthop.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>

#include "netlink-types-internal.h"
#include "netlink-types.h"

using namespace netlink_tables;

namespace {

// Attributes newer than the kernel headers the build may see.
namespace newer_uapi {
// Newer kernel headers define an enumerator with this same name. Keeping it in a namespace and
// qualifying the uses lets the code build with either kind of header. The number is kernel ABI, so
// it must stay as it is.
constexpr uint16_t IFLA_BR_FDB_N_LEARNED = 48;
// As the highest number in ifla_br, this one fixes the count of that table: 49 + 1 = 50.
constexpr uint16_t IFLA_BR_FDB_MAX_LEARNED = 49;
// This is the top entry of ifla_macvlan, whose count is therefore 9 + 1 = 10.
constexpr uint16_t IFLA_MACVLAN_BC_CUTOFF = 9;
} // namespace newer_uapi

// A peer of a veth or vxcan pair is a whole link description, so the link set refers to itself.
extern const NetlinkPolicySet ifla_set;

// IFLA_BRPORT_* (bridge port)
POLICY_SET(ifla_brport, 39, {IFLA_BRPORT_STATE, u8}, {IFLA_BRPORT_PRIORITY, u16}, {IFLA_BRPORT_COST, u32},
           {IFLA_BRPORT_MODE, IFLA_BRPORT_BRIDGE_ID, u8}, {IFLA_BRPORT_DESIGNATED_PORT, IFLA_BRPORT_NO, u16},
           {IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, IFLA_BRPORT_CONFIG_PENDING, u8},
           {IFLA_BRPORT_MESSAGE_AGE_TIMER, IFLA_BRPORT_HOLD_TIMER, u64},
           {IFLA_BRPORT_FLUSH, IFLA_BRPORT_BCAST_FLOOD, u8}, {IFLA_BRPORT_GROUP_FWD_MASK, u16},
           {IFLA_BRPORT_NEIGH_SUPPRESS, IFLA_BRPORT_ISOLATED, u8}, {IFLA_BRPORT_BACKUP_PORT, u32},
           {IFLA_BRPORT_MRP_RING_OPEN, IFLA_BRPORT_MRP_IN_OPEN, u8},
           {IFLA_BRPORT_MCAST_EHT_HOSTS_LIMIT, IFLA_BRPORT_MCAST_EHT_HOSTS_CNT, u32});

// An entry names one attribute and its type, or the first and last attribute of a run sharing a
// type. The count is the highest number plus one: IFLA_INET6_ADDR_GEN_MODE is 8, hence 9. A number
// with no entry, here IFLA_INET6_MCAST (4), comes back as null from policy_set_get_policy, just
// like one past the end. When adding an attribute at the end, raise the count with it.
POLICY_SET(ifla_inet6, 9, {IFLA_INET6_FLAGS, u32}, {IFLA_INET6_CONF, IFLA_INET6_STATS, binary()},
           {IFLA_INET6_CACHEINFO, binary(16)}, {IFLA_INET6_ICMP6STATS, binary()}, {IFLA_INET6_TOKEN, ip_address(16)},
           {IFLA_INET6_ADDR_GEN_MODE, u8});

// The run covers 1 to 3, so IFLA_BAREUDP_ETHERTYPE in the middle is u16 as well. Runs lean on the
// kernel's numbering: check what lies between the two ends before changing one.
POLICY_SET(ifla_bareudp, 5, {IFLA_BAREUDP_PORT, IFLA_BAREUDP_SRCPORT_MIN, u16}, {IFLA_BAREUDP_MULTIPROTO_MODE, flag});

POLICY_SET(ifla_batadv, 2, {IFLA_BATADV_ALGO_NAME, string(20)});

// The u16 run is 1 to 4 and the partner's MAC is 5. The set hangs below IFLA_BOND_AD_INFO in
// ifla_bond, which takes its address and so has to come later.
POLICY_SET(ifla_bond_ad_info, 6, {IFLA_BOND_AD_INFO_AGGREGATOR, IFLA_BOND_AD_INFO_PARTNER_KEY, u16},
           {IFLA_BOND_AD_INFO_PARTNER_MAC, hw_address});

// Bond ARP targets: IPv4 addresses numbered 0 to 15.
POLICY_SET(ifla_bond_arp_target, 16, {0, 15, u32});

// IFLA_BOND_ARP_IP_TARGET opens a list whose attribute numbers are slots, not meanings, which is
// why it has a set keyed 0 to 15. The first u32 run is 2 to 5: active slave, MII interval, up
// delay and down delay. Number 29, IFLA_BOND_AD_LACP_ACTIVE, has no entry and looks up as null.
POLICY_SET(ifla_bond, 31, {IFLA_BOND_MODE, u8}, {IFLA_BOND_ACTIVE_SLAVE, IFLA_BOND_DOWNDELAY, u32},
           {IFLA_BOND_USE_CARRIER, u8}, {IFLA_BOND_ARP_INTERVAL, u32},
           {IFLA_BOND_ARP_IP_TARGET, nested(&ifla_bond_arp_target_set)},
           {IFLA_BOND_ARP_VALIDATE, IFLA_BOND_PRIMARY, u32},
           {IFLA_BOND_PRIMARY_RESELECT, IFLA_BOND_XMIT_HASH_POLICY, u8}, {IFLA_BOND_RESEND_IGMP, u32},
           {IFLA_BOND_NUM_PEER_NOTIF, IFLA_BOND_ALL_SLAVES_ACTIVE, u8},
           {IFLA_BOND_MIN_LINKS, IFLA_BOND_PACKETS_PER_SLAVE, u32}, {IFLA_BOND_AD_LACP_RATE, IFLA_BOND_AD_SELECT, u8},
           {IFLA_BOND_AD_INFO, nested(&ifla_bond_ad_info_set)},
           {IFLA_BOND_AD_ACTOR_SYS_PRIO, IFLA_BOND_AD_USER_PORT_KEY, u16}, {IFLA_BOND_AD_ACTOR_SYSTEM, hw_address},
           {IFLA_BOND_TLB_DYNAMIC_LB, u8}, {IFLA_BOND_PEER_NOTIF_DELAY, u32}, {IFLA_BOND_MISSED_MAX, u8});

// The two bridge ids take 8 bytes, 2 of priority and 6 of MAC address. IFLA_BR_MULTI_BOOLOPT is
// also 8, a word of values and a word saying which of them count. Numbers 40 (padding) and 47 have
// no entry, so they look up as null although they are below the count.
POLICY_SET(ifla_br, 50, {IFLA_BR_FORWARD_DELAY, IFLA_BR_STP_STATE, u32}, {IFLA_BR_PRIORITY, u16},
           {IFLA_BR_VLAN_FILTERING, u8}, {IFLA_BR_VLAN_PROTOCOL, IFLA_BR_GROUP_FWD_MASK, u16},
           {IFLA_BR_ROOT_ID, IFLA_BR_BRIDGE_ID, binary(8)}, {IFLA_BR_ROOT_PORT, u16}, {IFLA_BR_ROOT_PATH_COST, u32},
           {IFLA_BR_TOPOLOGY_CHANGE, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, u8},
           {IFLA_BR_HELLO_TIMER, IFLA_BR_GC_TIMER, u64}, {IFLA_BR_GROUP_ADDR, hw_address}, {IFLA_BR_FDB_FLUSH, flag},
           {IFLA_BR_MCAST_ROUTER, IFLA_BR_MCAST_QUERIER, u8},
           {IFLA_BR_MCAST_HASH_ELASTICITY, IFLA_BR_MCAST_STARTUP_QUERY_CNT, u32},
           {IFLA_BR_MCAST_LAST_MEMBER_INTVL, IFLA_BR_MCAST_STARTUP_QUERY_INTVL, u64},
           {IFLA_BR_NF_CALL_IPTABLES, IFLA_BR_NF_CALL_ARPTABLES, u8}, {IFLA_BR_VLAN_DEFAULT_PVID, u16},
           {IFLA_BR_VLAN_STATS_ENABLED, IFLA_BR_VLAN_STATS_PER_PORT, u8}, {IFLA_BR_MULTI_BOOLOPT, binary(8)},
           {newer_uapi::IFLA_BR_FDB_N_LEARNED, newer_uapi::IFLA_BR_FDB_MAX_LEARNED, u32});

// The binary sizes are those of the kernel structures: struct can_bittiming is eight 32-bit
// fields, 32 bytes, and struct can_bittiming_const puts a 16-byte name before eight such fields,
// 48 bytes. The data phase reuses both layouts. The three entries without a size are arrays whose
// length depends on the driver.
POLICY_SET(ifla_can, 16, {IFLA_CAN_BITTIMING, binary(32)}, {IFLA_CAN_BITTIMING_CONST, binary(48)},
           {IFLA_CAN_CLOCK, binary(4)}, {IFLA_CAN_STATE, u32}, {IFLA_CAN_CTRLMODE, binary(8)},
           {IFLA_CAN_RESTART_MS, IFLA_CAN_RESTART, u32}, {IFLA_CAN_BERR_COUNTER, binary(4)},
           {IFLA_CAN_DATA_BITTIMING, binary(32)}, {IFLA_CAN_DATA_BITTIMING_CONST, binary(48)},
           {IFLA_CAN_TERMINATION, u16}, {IFLA_CAN_TERMINATION_CONST, IFLA_CAN_DATA_BITRATE_CONST, binary()},
           {IFLA_CAN_BITRATE_MAX, u32});

// The remote end has one attribute per address family, so both entries can state a fixed length, 4
// or 16 bytes. Compare ifla_gre, where a single attribute serves both families.
POLICY_SET(ifla_geneve, 15, {IFLA_GENEVE_ID, u32}, {IFLA_GENEVE_REMOTE, ip_address(4)},
           {IFLA_GENEVE_TTL, IFLA_GENEVE_TOS, u8}, {IFLA_GENEVE_PORT, u16}, {IFLA_GENEVE_COLLECT_METADATA, flag},
           {IFLA_GENEVE_REMOTE6, ip_address(16)}, {IFLA_GENEVE_UDP_CSUM, IFLA_GENEVE_UDP_ZERO_CSUM6_RX, u8},
           {IFLA_GENEVE_LABEL, u32}, {IFLA_GENEVE_TTL_INHERIT, IFLA_GENEVE_DF, u8},
           {IFLA_GENEVE_INNER_PROTO_INHERIT, flag});

// Six link kinds share this set, over IPv4 and over IPv6, so the local and remote address entries
// give no length. The ERSPAN entries at the end are split by width: index u32, version and
// direction u8, hardware id u16.
POLICY_SET(ifla_gre, 25, {IFLA_GRE_LINK, u32}, {IFLA_GRE_IFLAGS, IFLA_GRE_OFLAGS, u16},
           {IFLA_GRE_IKEY, IFLA_GRE_OKEY, u32}, {IFLA_GRE_LOCAL, IFLA_GRE_REMOTE, ip_address()},
           {IFLA_GRE_TTL, IFLA_GRE_ENCAP_LIMIT, u8}, {IFLA_GRE_FLOWINFO, IFLA_GRE_FLAGS, u32},
           {IFLA_GRE_ENCAP_TYPE, IFLA_GRE_ENCAP_DPORT, u16}, {IFLA_GRE_COLLECT_METADATA, flag},
           {IFLA_GRE_IGNORE_DF, u8}, {IFLA_GRE_FWMARK, IFLA_GRE_ERSPAN_INDEX, u32},
           {IFLA_GRE_ERSPAN_VER, IFLA_GRE_ERSPAN_DIR, u8}, {IFLA_GRE_ERSPAN_HWID, u16});

POLICY_SET(ifla_ipoib, 4, {IFLA_IPOIB_PKEY, IFLA_IPOIB_UMCAST, u16});

// IFLA_IPTUN_* (ipip, ip6tnl)
POLICY_SET(ifla_iptun, 21, {IFLA_IPTUN_LINK, u32}, {IFLA_IPTUN_LOCAL, IFLA_IPTUN_REMOTE, ip_address()},
           {IFLA_IPTUN_TTL, IFLA_IPTUN_ENCAP_LIMIT, u8}, {IFLA_IPTUN_FLOWINFO, IFLA_IPTUN_FLAGS, u32},
           {IFLA_IPTUN_PROTO, IFLA_IPTUN_PMTUDISC, u8}, {IFLA_IPTUN_6RD_PREFIX, ip_address(16)},
           {IFLA_IPTUN_6RD_RELAY_PREFIX, u32}, {IFLA_IPTUN_6RD_PREFIXLEN, IFLA_IPTUN_ENCAP_DPORT, u16},
           {IFLA_IPTUN_COLLECT_METADATA, flag}, {IFLA_IPTUN_FWMARK, u32});

// IFLA_IPTUN_* (sit)
POLICY_SET(ifla_iptun_sit, 21, {IFLA_IPTUN_LINK, u32}, {IFLA_IPTUN_LOCAL, IFLA_IPTUN_REMOTE, ip_address()},
           {IFLA_IPTUN_TTL, IFLA_IPTUN_ENCAP_LIMIT, u8}, {IFLA_IPTUN_FLOWINFO, u32}, {IFLA_IPTUN_FLAGS, u16},
           {IFLA_IPTUN_PROTO, IFLA_IPTUN_PMTUDISC, u8}, {IFLA_IPTUN_6RD_PREFIX, ip_address(16)},
           {IFLA_IPTUN_6RD_RELAY_PREFIX, u32}, {IFLA_IPTUN_6RD_PREFIXLEN, IFLA_IPTUN_ENCAP_DPORT, u16},
           {IFLA_IPTUN_COLLECT_METADATA, flag}, {IFLA_IPTUN_FWMARK, u32});

POLICY_SET(ifla_ipvlan, 3, {IFLA_IPVLAN_MODE, IFLA_IPVLAN_FLAGS, u16});

// IFLA_MACSEC_OFFLOAD (15) cannot simply extend the u8 run that ends at IFLA_MACSEC_VALIDATION
// (13), because 14 is padding and should stay without an entry.
POLICY_SET(ifla_macsec, 16, {IFLA_MACSEC_SCI, u64}, {IFLA_MACSEC_PORT, u16}, {IFLA_MACSEC_ICV_LEN, u8},
           {IFLA_MACSEC_CIPHER_SUITE, u64}, {IFLA_MACSEC_WINDOW, u32},
           {IFLA_MACSEC_ENCODING_SA, IFLA_MACSEC_VALIDATION, u8}, {IFLA_MACSEC_OFFLOAD, u8});

// IFLA_MACVLAN_MACADDR_DATA list
POLICY_SET(ifla_macvlan_macaddr, 5, {IFLA_MACVLAN_MACADDR, hw_address});

// The addresses sit one level down: IFLA_MACVLAN_MACADDR (4) has its entry in the set below
// IFLA_MACVLAN_MACADDR_DATA and looks up as null at this level. The cutoff is the one signed value
// here.
POLICY_SET(ifla_macvlan, 10, {IFLA_MACVLAN_MODE, u32}, {IFLA_MACVLAN_FLAGS, u16}, {IFLA_MACVLAN_MACADDR_MODE, u32},
           {IFLA_MACVLAN_MACADDR_DATA, nested(&ifla_macvlan_macaddr_set)},
           {IFLA_MACVLAN_MACADDR_COUNT, IFLA_MACVLAN_BC_QUEUE_LEN_USED, u32},
           {newer_uapi::IFLA_MACVLAN_BC_CUTOFF, s32});

// The u8 run is 3 to 7: type, packet information, virtio header, persistence and multi-queue.
// Owner and group before it, and the queue counts after it, are 32 bits wide.
POLICY_SET(ifla_tun, 10, {IFLA_TUN_OWNER, IFLA_TUN_GROUP, u32}, {IFLA_TUN_TYPE, IFLA_TUN_MULTI_QUEUE, u8},
           {IFLA_TUN_NUM_QUEUES, IFLA_TUN_NUM_DISABLED_QUEUES, u32});

// The list repeats attribute 1, one per mapping. Its 8 bytes are struct ifla_vlan_qos_mapping, a
// 32-bit "from" and a 32-bit "to".
POLICY_SET(ifla_vlan_qos, 2, {IFLA_VLAN_QOS_MAPPING, binary(8)});

// IFLA_VLAN_FLAGS is a pair of 32-bit words, flags and mask, hence 8 bytes. Egress and ingress
// mappings have the same layout and share a set; the outer attribute tells the direction.
// IFLA_VLAN_PROTOCOL travels in network byte order, which u16 does not express.
POLICY_SET(ifla_vlan, 6, {IFLA_VLAN_ID, u16}, {IFLA_VLAN_FLAGS, binary(8)},
           {IFLA_VLAN_EGRESS_QOS, nested(&ifla_vlan_qos_set)}, {IFLA_VLAN_INGRESS_QOS, nested(&ifla_vlan_qos_set)},
           {IFLA_VLAN_PROTOCOL, u16});

POLICY_SET(ifla_vrf, 2, {IFLA_VRF_TABLE, u32});

// Both vti and vti6 use this set, so the two addresses carry no fixed length. The u32 run is link,
// input key and output key, 1 to 3.
POLICY_SET(ifla_vti, 7, {IFLA_VTI_LINK, IFLA_VTI_OKEY, u32}, {IFLA_VTI_LOCAL, IFLA_VTI_REMOTE, ip_address()},
           {IFLA_VTI_FWMARK, u32});

// IPv4 and IPv6 endpoints are separate attributes with fixed lengths. IFLA_VXLAN_PORT_RANGE is two
// 16-bit ports, 4 bytes, and like IFLA_VXLAN_PORT it is in network byte order. Note that
// IFLA_VXLAN_COLLECT_METADATA is a u8 here while Geneve and GRE use a flag: a flag has no payload,
// so the types cannot be swapped. The flag runs are 23 to 24 and 27 to 28.
POLICY_SET(ifla_vxlan, 30, {IFLA_VXLAN_ID, u32}, {IFLA_VXLAN_GROUP, ip_address(4)}, {IFLA_VXLAN_LINK, u32},
           {IFLA_VXLAN_LOCAL, ip_address(4)}, {IFLA_VXLAN_TTL, IFLA_VXLAN_LEARNING, u8},
           {IFLA_VXLAN_AGEING, IFLA_VXLAN_LIMIT, u32}, {IFLA_VXLAN_PORT_RANGE, binary(4)},
           {IFLA_VXLAN_PROXY, IFLA_VXLAN_L3MISS, u8}, {IFLA_VXLAN_PORT, u16},
           {IFLA_VXLAN_GROUP6, IFLA_VXLAN_LOCAL6, ip_address(16)}, {IFLA_VXLAN_UDP_CSUM, IFLA_VXLAN_REMCSUM_RX, u8},
           {IFLA_VXLAN_GBP, IFLA_VXLAN_REMCSUM_NOPARTIAL, flag}, {IFLA_VXLAN_COLLECT_METADATA, u8},
           {IFLA_VXLAN_LABEL, u32}, {IFLA_VXLAN_GPE, IFLA_VXLAN_TTL_INHERIT, flag}, {IFLA_VXLAN_DF, u8});

POLICY_SET(ifla_xfrm, 3, {IFLA_XFRM_LINK, IFLA_XFRM_IF_ID, u32});

// The payload opens with a struct ifinfomsg, 16 bytes, and the peer's link attributes follow it,
// so the size given here is that of a header. Only the address of ifla_set is needed, which is why
// its declaration near the top is enough although the table comes much later.
POLICY_SET(veth_info, 2, {VETH_INFO_PEER, nested(&ifla_set, sizeof(struct ifinfomsg))});

// The peer is laid out as for veth. A separate set is kept because the attribute comes from
// another header, with its own enumerator.
POLICY_SET(vxcan_info, 2, {VXCAN_INFO_PEER, nested(&ifla_set, sizeof(struct ifinfomsg))});

// IFLA_INFO_KIND is the sibling attribute whose string picks the set for IFLA_INFO_DATA. Names
// must match exactly: "ip6tnl" finds ifla_iptun, while "sit" finds its own variant because
// IFLA_IPTUN_FLAGS is u16 there and u32 in the other. Kinds with equal attributes share a set,
// such as ipvlan and ipvtap. The count is the number of elements, 30, so it must grow with the
// list.
POLICY_SET_UNION(link_kind, 30, IFLA_INFO_KIND, by_string("bareudp", ifla_bareudp_set),
                 by_string("batadv", ifla_batadv_set), by_string("bond", ifla_bond_set),
                 by_string("bridge", ifla_br_set), by_string("can", ifla_can_set), by_string("erspan", ifla_gre_set),
                 by_string("geneve", ifla_geneve_set), by_string("gre", ifla_gre_set),
                 by_string("gretap", ifla_gre_set), by_string("ip6erspan", ifla_gre_set),
                 by_string("ip6gre", ifla_gre_set), by_string("ip6gretap", ifla_gre_set),
                 by_string("ip6tnl", ifla_iptun_set), by_string("ipoib", ifla_ipoib_set),
                 by_string("ipip", ifla_iptun_set), by_string("ipvlan", ifla_ipvlan_set),
                 by_string("ipvtap", ifla_ipvlan_set), by_string("macsec", ifla_macsec_set),
                 by_string("macvlan", ifla_macvlan_set), by_string("macvtap", ifla_macvlan_set),
                 by_string("sit", ifla_iptun_sit_set), by_string("tun", ifla_tun_set), by_string("veth", veth_info_set),
                 by_string("vlan", ifla_vlan_set), by_string("vrf", ifla_vrf_set), by_string("vti", ifla_vti_set),
                 by_string("vti6", ifla_vti_set), by_string("vxcan", vxcan_info_set),
                 by_string("vxlan", ifla_vxlan_set), by_string("xfrm", ifla_xfrm_set));

// This union is matched against IFLA_INFO_SLAVE_KIND, the kind of the master a port belongs to,
// not the kind of the port's own link. With "bridge" as its one element, another master's port
// data finds no set.
POLICY_SET_UNION(port_kind, 1, IFLA_INFO_SLAVE_KIND, by_string("bridge", ifla_brport_set));

// The two data attributes cannot be interpreted alone: IFLA_INFO_DATA needs the string in
// IFLA_INFO_KIND and IFLA_INFO_SLAVE_DATA the one in IFLA_INFO_SLAVE_KIND. The kind therefore has
// to be known before the data is entered.
POLICY_SET(ifla_info, 6, {IFLA_INFO_KIND, string()}, {IFLA_INFO_DATA, union_by_string(&link_kind_union)},
           {IFLA_INFO_XSTATS, binary(24)}, {IFLA_INFO_SLAVE_KIND, string()},
           {IFLA_INFO_SLAVE_DATA, union_by_string(&port_kind_union)});

// The 16 bytes are struct ifla_vf_vlan_info: three 32-bit fields and a 16-bit protocol make 14,
// and alignment rounds that up.
POLICY_SET(ifla_vf_vlan_list, 2, {IFLA_VF_VLAN_INFO, binary(16)});

// Each payload is a structure that starts with the 32-bit number of the virtual function. So the
// MAC entry is 4 + 32 = 36 bytes, the VLAN entry 4 + 4 + 4 = 12, and a plain setting 4 + 4 = 8.
// The GUID entries are 16 because the 64-bit value is aligned to 8. IFLA_VF_STATS (8) has no
// entry.
POLICY_SET(ifla_vf, 13, {IFLA_VF_MAC, binary(36)}, {IFLA_VF_VLAN, binary(12)},
           {IFLA_VF_TX_RATE, IFLA_VF_LINK_STATE, binary(8)}, {IFLA_VF_RATE, binary(12)},
           {IFLA_VF_RSS_QUERY_EN, binary(8)}, {IFLA_VF_TRUST, binary(8)},
           {IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID, binary(16)},
           {IFLA_VF_VLAN_LIST, nested(&ifla_vf_vlan_list_set)});

// One IFLA_VF_INFO appears per virtual function, so the same number repeats and the set needs a
// single entry.
POLICY_SET(ifla_vfinfo_list, 2, {IFLA_VF_INFO, nested(&ifla_vf_set)});

// Used in two places: below IFLA_VF_PORTS, once per virtual function, and directly as
// IFLA_PORT_SELF in the link set. A change here affects both.
POLICY_SET(ifla_port, 8, {IFLA_PORT_VF, u32}, {IFLA_PORT_PROFILE, string()}, {IFLA_PORT_VSI_TYPE, binary(8)},
           {IFLA_PORT_INSTANCE_UUID, IFLA_PORT_HOST_UUID, binary(16)}, {IFLA_PORT_REQUEST, u8},
           {IFLA_PORT_RESPONSE, u16});

POLICY_SET(ifla_vf_ports, 2, {IFLA_VF_PORT, nested(&ifla_port_set)});

// No size is given because this is an array of 32-bit settings, and its length grows with the
// number of settings the kernel knows.
POLICY_SET(ifla_inet, 2, {IFLA_INET_CONF, binary()});

// The AF_SPEC of links of no family: one container per address family, numbered by family.
POLICY_SET(ifla_af_spec_by_family, 11, {AF_INET, nested(&ifla_inet_set)}, {AF_INET6, nested(&ifla_inet6_set)});

// The value of a TLV is one byte while the switch that enables it is a u32, so the widths
// alternate from number 5 on: 5 is u32, 6 is u8, 7 is u32, 8 is u8.
POLICY_SET(ifla_bridge_cfm_cc_ccm_tx, 9, {IFLA_BRIDGE_CFM_CC_CCM_TX_INSTANCE, u32},
           {IFLA_BRIDGE_CFM_CC_CCM_TX_DMAC, hw_address},
           {IFLA_BRIDGE_CFM_CC_CCM_TX_SEQ_NO_UPDATE, IFLA_BRIDGE_CFM_CC_CCM_TX_IF_TLV, u32},
           {IFLA_BRIDGE_CFM_CC_CCM_TX_IF_TLV_VALUE, u8}, {IFLA_BRIDGE_CFM_CC_CCM_TX_PORT_TLV, u32},
           {IFLA_BRIDGE_CFM_CC_CCM_TX_PORT_TLV_VALUE, u8});

// The run is instance, enable and expected interval, 1 to 3. The expected MAID is a fixed 48-byte
// field.
POLICY_SET(ifla_bridge_cfm_cc_config, 5,
           {IFLA_BRIDGE_CFM_CC_CONFIG_INSTANCE, IFLA_BRIDGE_CFM_CC_CONFIG_EXP_INTERVAL, u32},
           {IFLA_BRIDGE_CFM_CC_CONFIG_EXP_MAID, binary(48)});

// Adding a peer, removing one and reporting one use this same pair of numbers, so three entries of
// ifla_bridge_cfm point here.
POLICY_SET(ifla_bridge_cfm_cc_peer_mep, 3, {IFLA_BRIDGE_CFM_CC_PEER_MEP_INSTANCE, IFLA_BRIDGE_CFM_CC_PEER_MEPID, u32});

// The two u8 TLV values (5 and 6) split what would otherwise be one u32 run from 1 to 9.
POLICY_SET(ifla_bridge_cfm_cc_peer_status, 10,
           {IFLA_BRIDGE_CFM_CC_PEER_STATUS_INSTANCE, IFLA_BRIDGE_CFM_CC_PEER_STATUS_RDI, u32},
           {IFLA_BRIDGE_CFM_CC_PEER_STATUS_PORT_TLV_VALUE, IFLA_BRIDGE_CFM_CC_PEER_STATUS_IF_TLV_VALUE, u8},
           {IFLA_BRIDGE_CFM_CC_PEER_STATUS_SEEN, IFLA_BRIDGE_CFM_CC_PEER_STATUS_SEQ_UNEXP_SEEN, u32});

POLICY_SET(ifla_bridge_cfm_cc_rdi, 3, {IFLA_BRIDGE_CFM_CC_RDI_INSTANCE, IFLA_BRIDGE_CFM_CC_RDI_RDI, u32});

// Serves both the request to configure an endpoint and the IFLA_BRIDGE_CFM_MEP_CONFIG_INFO report.
POLICY_SET(ifla_bridge_cfm_mep_config, 5, {IFLA_BRIDGE_CFM_MEP_CONFIG_INSTANCE, u32},
           {IFLA_BRIDGE_CFM_MEP_CONFIG_UNICAST_MAC, hw_address},
           {IFLA_BRIDGE_CFM_MEP_CONFIG_MDLEVEL, IFLA_BRIDGE_CFM_MEP_CONFIG_MEPID, u32});

POLICY_SET(ifla_bridge_cfm_mep_create, 5,
           {IFLA_BRIDGE_CFM_MEP_CREATE_INSTANCE, IFLA_BRIDGE_CFM_MEP_CREATE_IFINDEX, u32});

POLICY_SET(ifla_bridge_cfm_mep_delete, 2, {IFLA_BRIDGE_CFM_MEP_DELETE_INSTANCE, u32});

POLICY_SET(ifla_bridge_cfm_mep_status, 5,
           {IFLA_BRIDGE_CFM_MEP_STATUS_INSTANCE, IFLA_BRIDGE_CFM_MEP_STATUS_RX_LEVEL_LOW_SEEN, u32});

// Numbers 1 to 8 are requests and 9 to 16 are the kernel's reports, the ones ending in INFO. A
// report reuses the set of its request where the fields agree, so changing such a set changes both
// directions. Deletion has no report, and the two status reports have sets of their own.
POLICY_SET(ifla_bridge_cfm, 17, {IFLA_BRIDGE_CFM_MEP_CREATE, nested(&ifla_bridge_cfm_mep_create_set)},
           {IFLA_BRIDGE_CFM_MEP_DELETE, nested(&ifla_bridge_cfm_mep_delete_set)},
           {IFLA_BRIDGE_CFM_MEP_CONFIG, nested(&ifla_bridge_cfm_mep_config_set)},
           {IFLA_BRIDGE_CFM_CC_CONFIG, nested(&ifla_bridge_cfm_cc_config_set)},
           {IFLA_BRIDGE_CFM_CC_PEER_MEP_ADD, nested(&ifla_bridge_cfm_cc_peer_mep_set)},
           {IFLA_BRIDGE_CFM_CC_PEER_MEP_REMOVE, nested(&ifla_bridge_cfm_cc_peer_mep_set)},
           {IFLA_BRIDGE_CFM_CC_RDI, nested(&ifla_bridge_cfm_cc_rdi_set)},
           {IFLA_BRIDGE_CFM_CC_CCM_TX, nested(&ifla_bridge_cfm_cc_ccm_tx_set)},
           {IFLA_BRIDGE_CFM_MEP_CREATE_INFO, nested(&ifla_bridge_cfm_mep_create_set)},
           {IFLA_BRIDGE_CFM_MEP_CONFIG_INFO, nested(&ifla_bridge_cfm_mep_config_set)},
           {IFLA_BRIDGE_CFM_CC_CONFIG_INFO, nested(&ifla_bridge_cfm_cc_config_set)},
           {IFLA_BRIDGE_CFM_CC_RDI_INFO, nested(&ifla_bridge_cfm_cc_rdi_set)},
           {IFLA_BRIDGE_CFM_CC_CCM_TX_INFO, nested(&ifla_bridge_cfm_cc_ccm_tx_set)},
           {IFLA_BRIDGE_CFM_CC_PEER_MEP_INFO, nested(&ifla_bridge_cfm_cc_peer_mep_set)},
           {IFLA_BRIDGE_CFM_MEP_STATUS_INFO, nested(&ifla_bridge_cfm_mep_status_set)},
           {IFLA_BRIDGE_CFM_CC_PEER_STATUS_INFO, nested(&ifla_bridge_cfm_cc_peer_status_set)});

// The interconnect id is 16 bits here but 32 bits in ifla_bridge_mrp_in_state, so a value cannot
// be read with the same type from both.
POLICY_SET(ifla_bridge_mrp_in_role, 5, {IFLA_BRIDGE_MRP_IN_ROLE_RING_ID, u32}, {IFLA_BRIDGE_MRP_IN_ROLE_IN_ID, u16},
           {IFLA_BRIDGE_MRP_IN_ROLE_ROLE, IFLA_BRIDGE_MRP_IN_ROLE_I_IFINDEX, u32});

POLICY_SET(ifla_bridge_mrp_in_state, 3, {IFLA_BRIDGE_MRP_IN_STATE_IN_ID, IFLA_BRIDGE_MRP_IN_STATE_STATE, u32});

// The priority (4) is u16 and separates two u32 runs, 1 to 3 and 5 to 14. Numbers 1 to 4 have the
// same types as in ifla_bridge_mrp_instance.
POLICY_SET(ifla_bridge_mrp_info, 15, {IFLA_BRIDGE_MRP_INFO_RING_ID, IFLA_BRIDGE_MRP_INFO_S_IFINDEX, u32},
           {IFLA_BRIDGE_MRP_INFO_PRIO, u16},
           {IFLA_BRIDGE_MRP_INFO_RING_STATE, IFLA_BRIDGE_MRP_INFO_IN_TEST_MAX_MISS, u32});

POLICY_SET(ifla_bridge_mrp_instance, 5, {IFLA_BRIDGE_MRP_INSTANCE_RING_ID, IFLA_BRIDGE_MRP_INSTANCE_S_IFINDEX, u32},
           {IFLA_BRIDGE_MRP_INSTANCE_PRIO, u16});

POLICY_SET(ifla_bridge_mrp_port_role, 2, {IFLA_BRIDGE_MRP_PORT_ROLE_ROLE, u32});

POLICY_SET(ifla_bridge_mrp_port_state, 2, {IFLA_BRIDGE_MRP_PORT_STATE_STATE, u32});

POLICY_SET(ifla_bridge_mrp_ring_role, 3, {IFLA_BRIDGE_MRP_RING_ROLE_RING_ID, IFLA_BRIDGE_MRP_RING_ROLE_ROLE, u32});

POLICY_SET(ifla_bridge_mrp_ring_state, 3, {IFLA_BRIDGE_MRP_RING_STATE_RING_ID, IFLA_BRIDGE_MRP_RING_STATE_STATE, u32});

POLICY_SET(ifla_bridge_mrp_start_in_test, 5,
           {IFLA_BRIDGE_MRP_START_IN_TEST_IN_ID, IFLA_BRIDGE_MRP_START_IN_TEST_PERIOD, u32});

// Compared with the interconnect test above, the ring test has a fifth attribute, the monitor
// switch, hence a count of 6 instead of 5.
POLICY_SET(ifla_bridge_mrp_start_test, 6,
           {IFLA_BRIDGE_MRP_START_TEST_RING_ID, IFLA_BRIDGE_MRP_START_TEST_MONITOR, u32});

// Each operation is a container with its own small set, since the inner numbering starts again at
// 1: attribute 1 is a ring id in one set and a port state in another. The outer number must be
// known to read the inner ones.
POLICY_SET(ifla_bridge_mrp, 11, {IFLA_BRIDGE_MRP_INSTANCE, nested(&ifla_bridge_mrp_instance_set)},
           {IFLA_BRIDGE_MRP_PORT_STATE, nested(&ifla_bridge_mrp_port_state_set)},
           {IFLA_BRIDGE_MRP_PORT_ROLE, nested(&ifla_bridge_mrp_port_role_set)},
           {IFLA_BRIDGE_MRP_RING_STATE, nested(&ifla_bridge_mrp_ring_state_set)},
           {IFLA_BRIDGE_MRP_RING_ROLE, nested(&ifla_bridge_mrp_ring_role_set)},
           {IFLA_BRIDGE_MRP_START_TEST, nested(&ifla_bridge_mrp_start_test_set)},
           {IFLA_BRIDGE_MRP_INFO, nested(&ifla_bridge_mrp_info_set)},
           {IFLA_BRIDGE_MRP_IN_ROLE, nested(&ifla_bridge_mrp_in_role_set)},
           {IFLA_BRIDGE_MRP_IN_STATE, nested(&ifla_bridge_mrp_in_state_set)},
           {IFLA_BRIDGE_MRP_START_IN_TEST, nested(&ifla_bridge_mrp_start_in_test_set)});

// One such container describes a tunnel id for a VLAN id. The id is 32 bits wide, the VLAN id and
// the flags 16.
POLICY_SET(ifla_bridge_vlan_tunnel, 4, {IFLA_BRIDGE_VLAN_TUNNEL_ID, u32},
           {IFLA_BRIDGE_VLAN_TUNNEL_VID, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, u16});

// IFLA_BRIDGE_FLAGS is number 0, so this set has a real entry at index 0, which most attribute
// enumerations leave unspecified. The 4 bytes of VLAN information are 16 bits of flags and a
// 16-bit VLAN id. The set is reached through IFLA_AF_SPEC when the link message is of family
// AF_BRIDGE.
POLICY_SET(ifla_bridge, 6, {IFLA_BRIDGE_FLAGS, IFLA_BRIDGE_MODE, u16}, {IFLA_BRIDGE_VLAN_INFO, binary(4)},
           {IFLA_BRIDGE_VLAN_TUNNEL_INFO, nested(&ifla_bridge_vlan_tunnel_set)},
           {IFLA_BRIDGE_MRP, nested(&ifla_bridge_mrp_set)}, {IFLA_BRIDGE_CFM, nested(&ifla_bridge_cfm_set)});

// The descriptors are signed because -1 is meaningful: as IFLA_XDP_FD it detaches the program. The
// last u32 run holds the flags and the program ids, 3 to 7.
POLICY_SET(ifla_xdp, 9, {IFLA_XDP_FD, s32}, {IFLA_XDP_ATTACHED, u8}, {IFLA_XDP_FLAGS, IFLA_XDP_HW_PROG_ID, u32},
           {IFLA_XDP_EXPECTED_FD, s32});

// The list repeats IFLA_ALT_IFNAME, whose number is 53 in the link enumeration, so the table needs
// 54 slots for one entry. The length is 127, the 128 of ALTIFNAMSIZ less the terminating NUL.
POLICY_SET(ifla_prop_list, 54, {IFLA_ALT_IFNAME, string(ALTIFNAMSIZ - 1)});

POLICY_SET(ifla_proto_down_reason, 3, {IFLA_PROTO_DOWN_REASON_MASK, IFLA_PROTO_DOWN_REASON_VALUE, u32});

// IFA_* (address)
POLICY_SET(ifa, 11, {IFA_ADDRESS, IFA_LOCAL, ip_address()}, {IFA_LABEL, string(IFNAMSIZ - 1)},
           {IFA_BROADCAST, ip_address()}, {IFA_ANYCAST, ip_address(16)}, {IFA_CACHEINFO, cache_info},
           {IFA_MULTICAST, ip_address(16)}, {IFA_FLAGS, IFA_RT_PRIORITY, u32}, {IFA_TARGET_NETNSID, s32});

// RTAX_* (route metrics)
POLICY_SET(rtax, 18, {RTAX_MTU, RTAX_QUICKACK, u32}, {RTAX_CC_ALGO, string()}, {RTAX_FASTOPEN_NO_COOKIE, u32});

// RTA_* (route)
POLICY_SET(rta, 31, {RTA_DST, RTA_SRC, ip_address()}, {RTA_IIF, RTA_OIF, u32}, {RTA_GATEWAY, ip_address()},
           {RTA_PRIORITY, u32}, {RTA_PREFSRC, ip_address()}, {RTA_METRICS, nested(&rtax_set)},
           {RTA_MULTIPATH, binary(8)}, {RTA_FLOW, u32}, {RTA_CACHEINFO, binary(32)}, {RTA_TABLE, RTA_MARK, u32},
           {RTA_MFC_STATS, u64}, {RTA_VIA, binary()}, {RTA_NEWDST, u32}, {RTA_PREF, u8}, {RTA_ENCAP_TYPE, u16},
           {RTA_ENCAP, nested_without_set}, {RTA_EXPIRES, u32}, {RTA_UID, u32}, {RTA_TTL_PROPAGATE, RTA_IP_PROTO, u8},
           {RTA_SPORT, RTA_DPORT, u16}, {RTA_NH_ID, u32});

// NDA_* (neighbour)
POLICY_SET(nda, 9, {NDA_DST, ip_address()}, {NDA_LLADDR, hw_address}, {NDA_CACHEINFO, binary(16)}, {NDA_PROBES, u32},
           {NDA_VLAN, NDA_PORT, u16}, {NDA_VNI, NDA_IFINDEX, u32});

// FRA_* (routing rule)
POLICY_SET(fra, 25, {FRA_DST, FRA_SRC, ip_address()}, {FRA_IIFNAME, string()}, {FRA_GOTO, u32}, {FRA_PRIORITY, u32},
           {FRA_FWMARK, FRA_FLOW, u32}, {FRA_TUN_ID, u64}, {FRA_SUPPRESS_IFGROUP, FRA_FWMASK, u32},
           {FRA_OIFNAME, string()}, {FRA_PAD, u32}, {FRA_L3MDEV, u8}, {FRA_UID_RANGE, binary(8)},
           {FRA_PROTOCOL, FRA_IP_PROTO, u8}, {FRA_SPORT_RANGE, FRA_DPORT_RANGE, binary(4)});

// Number 1 is padding and has no entry. The overhead is signed, as it may be negative, and so
// stands apart from the u32 runs around it.
POLICY_SET(tca_cake, 19, {TCA_CAKE_BASE_RATE64, u64}, {TCA_CAKE_DIFFSERV_MODE, TCA_CAKE_FLOW_MODE, u32},
           {TCA_CAKE_OVERHEAD, s32}, {TCA_CAKE_RTT, TCA_CAKE_FWMARK, u32});

POLICY_SET(tca_codel, 6, {TCA_CODEL_TARGET, TCA_CODEL_CE_THRESHOLD, u32});

POLICY_SET(tca_drr, 2, {TCA_DRR_QUANTUM, u32});

// TCA_ETS_PRIOMAP list
POLICY_SET(tca_ets_priomap, 7, {TCA_ETS_PRIOMAP_BAND, u8});

// TCA_ETS_QUANTA list
POLICY_SET(tca_ets_quanta, 5, {TCA_ETS_QUANTA_BAND, u32});

// Quanta and priorities are lists, each repeating a band attribute: 32 bits wide for a quantum, 8
// bits for a band number in the priority map.
POLICY_SET(tca_ets, 6, {TCA_ETS_NBANDS, TCA_ETS_NSTRICT, u8}, {TCA_ETS_QUANTA, nested(&tca_ets_quanta_set)},
           {TCA_ETS_QUANTA_BAND, u32}, {TCA_ETS_PRIOMAP, nested(&tca_ets_priomap_set)});

// The run ends at IFLA-independent number 12, TCA_FQ_CE_THRESHOLD; attributes the kernel added
// after it look up as null.
POLICY_SET(tca_fq, 13, {TCA_FQ_PLIMIT, TCA_FQ_CE_THRESHOLD, u32});

POLICY_SET(tca_fq_codel, 10, {TCA_FQ_CODEL_TARGET, TCA_FQ_CODEL_MEMORY_LIMIT, u32});

POLICY_SET(tca_fq_pie, 2, {TCA_FQ_PIE_LIMIT, u32});

// Only the number 3 has an entry, so 1 and 2 look up as null. The 12 bytes are struct
// tc_gred_sopt: two 32-bit fields and 4 bytes of small ones.
POLICY_SET(tca_gred, 4, {TCA_GRED_DPS, binary(12)});

POLICY_SET(tca_hhf, 2, {TCA_HHF_BACKLOG_LIMIT, u32});

// TCA_HTB_PARMS is two 12-byte rate specifications and five 32-bit fields, 24 + 20 = 44. The rate
// tables are 256 entries of 4 bytes, 1024. The 64-bit rates have attributes of their own because
// the rate inside the specification is 32 bits wide.
POLICY_SET(tca_htb, 8, {TCA_HTB_PARMS, binary(44)}, {TCA_HTB_INIT, binary(20)},
           {TCA_HTB_CTAB, TCA_HTB_RTAB, binary(1024)}, {TCA_HTB_RATE64, TCA_HTB_CEIL64, u64});

// TCA_PIE_LIMIT is 2; the target, 1, has no entry and looks up as null.
POLICY_SET(tca_pie, 3, {TCA_PIE_LIMIT, u32});

POLICY_SET(tca_qfq, 3, {TCA_QFQ_WEIGHT, TCA_QFQ_LMAX, u32});

// The 36 bytes are struct tc_sfb_qopt, nine 32-bit fields.
POLICY_SET(tca_sfb, 2, {TCA_SFB_PARMS, binary(36)});

// Two 12-byte rate specifications plus limit, buffer and MTU give 24 + 12 = 36 bytes of
// parameters. As in HTB, the tables are 1024 bytes and the 64-bit rates are separate.
POLICY_SET(tca_tbf, 8, {TCA_TBF_PARMS, binary(36)}, {TCA_TBF_RTAB, TCA_TBF_PTAB, binary(1024)},
           {TCA_TBF_RATE64, TCA_TBF_PRATE64, u64}, {TCA_TBF_BURST, TCA_TBF_PBURST, u32});

// The string in TCA_KIND picks the set for TCA_OPTIONS. The tca set serves both qdisc and class
// messages, so one element has to cover both: "htb" holds TCA_HTB_INIT for the qdisc and
// TCA_HTB_PARMS for a class.
POLICY_SET_UNION(qdisc_kind, 14, TCA_KIND, by_string("cake", tca_cake_set), by_string("codel", tca_codel_set),
                 by_string("drr", tca_drr_set), by_string("ets", tca_ets_set), by_string("fq", tca_fq_set),
                 by_string("fq_codel", tca_fq_codel_set), by_string("fq_pie", tca_fq_pie_set),
                 by_string("gred", tca_gred_set), by_string("hhf", tca_hhf_set), by_string("htb", tca_htb_set),
                 by_string("pie", tca_pie_set), by_string("qfq", tca_qfq_set), by_string("sfb", tca_sfb_set),
                 by_string("tbf", tca_tbf_set));

// TCA_* (qdisc, class)
POLICY_SET(tca, 15, {TCA_KIND, string()}, {TCA_OPTIONS, union_by_string(&qdisc_kind_union)},
           {TCA_INGRESS_BLOCK, TCA_EGRESS_BLOCK, u32});

// IFAL_* (address label)
POLICY_SET(ifal, 3, {IFAL_ADDRESS, ip_address(16)}, {IFAL_LABEL, u32});

// MDBA_SET_ENTRY (bridge MDB)
POLICY_SET(mdba_set_entry, 2, {MDBA_SET_ENTRY, binary(8)});

// NETNSA_* (namespace id)
POLICY_SET(netnsa, 4, {NETNSA_NSID, u32}, {NETNSA_FD, s32});

// NHA_* (nexthop)
POLICY_SET(nha, 12, {NHA_ID, u32}, {NHA_GROUP_TYPE, u16}, {NHA_BLACKHOLE, flag}, {NHA_OIF, u32},
           {NHA_GATEWAY, ip_address()}, {NHA_ENCAP_TYPE, u16}, {NHA_ENCAP, nested_without_set}, {NHA_GROUPS, flag},
           {NHA_MASTER, u32}, {NHA_FDB, flag});

// The match attribute is 0 because the choice comes from an address family, not from a sibling
// attribute. AF_UNSPEC leads to one container per family, whereas AF_BRIDGE holds the bridge
// attributes directly; other families find no set.
POLICY_SET_UNION(ifla_af_spec, 2, 0, by_family(AF_UNSPEC, ifla_af_spec_by_family_set),
                 by_family(AF_BRIDGE, ifla_bridge_set));

// The same attribute describes a bridge port in an AF_BRIDGE message and IPv6 settings in an
// AF_INET6 one, with overlapping numbers, so the family has to be known first.
POLICY_SET_UNION(ifla_protinfo, 2, 0, by_family(AF_BRIDGE, ifla_brport_set), by_family(AF_INET6, ifla_inet6_set));

// IFLA_* (link)
POLICY_SET(ifla, 58, {IFLA_ADDRESS, IFLA_BROADCAST, hw_address}, {IFLA_IFNAME, string(IFNAMSIZ - 1)},
           {IFLA_MTU, IFLA_LINK, u32}, {IFLA_QDISC, string()}, {IFLA_STATS, binary(96)}, {IFLA_MASTER, u32},
           {IFLA_PROTINFO, union_by_family(&ifla_protinfo_union)}, {IFLA_TXQLEN, u32}, {IFLA_MAP, binary(32)},
           {IFLA_WEIGHT, u32}, {IFLA_OPERSTATE, IFLA_LINKMODE, u8}, {IFLA_LINKINFO, nested(&ifla_info_set)},
           {IFLA_NET_NS_PID, u32}, {IFLA_IFALIAS, string(IFALIASZ - 1)}, {IFLA_NUM_VF, u32},
           {IFLA_VFINFO_LIST, nested(&ifla_vfinfo_list_set)}, {IFLA_STATS64, binary(200)},
           {IFLA_VF_PORTS, nested(&ifla_vf_ports_set)}, {IFLA_PORT_SELF, nested(&ifla_port_set)},
           {IFLA_AF_SPEC, union_by_family(&ifla_af_spec_union)}, {IFLA_GROUP, IFLA_NUM_RX_QUEUES, u32},
           {IFLA_CARRIER, u8}, {IFLA_PHYS_PORT_ID, binary(32)}, {IFLA_CARRIER_CHANGES, u32},
           {IFLA_PHYS_SWITCH_ID, binary(32)}, {IFLA_LINK_NETNSID, s32}, {IFLA_PHYS_PORT_NAME, string(IFNAMSIZ - 1)},
           {IFLA_PROTO_DOWN, u8}, {IFLA_GSO_MAX_SEGS, IFLA_GSO_MAX_SIZE, u32}, {IFLA_XDP, nested(&ifla_xdp_set)},
           {IFLA_EVENT, u32}, {IFLA_NEW_NETNSID, IFLA_IF_NETNSID, s32},
           {IFLA_CARRIER_UP_COUNT, IFLA_CARRIER_DOWN_COUNT, u32}, {IFLA_NEW_IFINDEX, s32},
           {IFLA_MIN_MTU, IFLA_MAX_MTU, u32}, {IFLA_PROP_LIST, nested(&ifla_prop_list_set)},
           {IFLA_ALT_IFNAME, string(ALTIFNAMSIZ - 1)}, {IFLA_PERM_ADDRESS, hw_address},
           {IFLA_PROTO_DOWN_REASON, nested(&ifla_proto_down_reason_set)},
           {IFLA_PARENT_DEV_NAME, IFLA_PARENT_DEV_BUS_NAME, string()});

// Indexed by message type: the fixed header behind the netlink header and the top-level set.
POLICY_SET(rtnl_root, 111, {RTM_NEWLINK, RTM_SETLINK, nested(&ifla_set, sizeof(struct ifinfomsg))},
           {RTM_NEWADDR, RTM_GETADDR, nested(&ifa_set, sizeof(struct ifaddrmsg))},
           {RTM_NEWROUTE, RTM_GETROUTE, nested(&rta_set, sizeof(struct rtmsg))},
           {RTM_NEWNEIGH, RTM_GETNEIGH, nested(&nda_set, sizeof(struct ndmsg))},
           {RTM_NEWRULE, RTM_GETRULE, nested(&fra_set, sizeof(struct fib_rule_hdr))},
           {RTM_NEWQDISC, RTM_GETQDISC, nested(&tca_set, sizeof(struct tcmsg))},
           {RTM_NEWTCLASS, RTM_GETTCLASS, nested(&tca_set, sizeof(struct tcmsg))},
           {RTM_NEWADDRLABEL, RTM_GETADDRLABEL, nested(&ifal_set, sizeof(struct ifaddrlblmsg))},
           {RTM_NEWMDB, RTM_GETMDB, nested(&mdba_set_entry_set, sizeof(struct br_port_msg))},
           {RTM_NEWNSID, RTM_GETNSID, nested(&netnsa_set, sizeof(struct rtgenmsg))},
           {RTM_NEWNEXTHOP, RTM_GETNEXTHOP, nested(&nha_set, sizeof(struct nhmsg))},
           {RTM_NEWLINKPROP, RTM_GETLINKPROP, nested(&ifla_set, sizeof(struct ifinfomsg))});

} // namespace

// Returns the entry for a route-netlink message type, or null when the type has none. The result
// points into a constant table, so it stays valid and must not be freed.
const NetlinkPolicy *rtnl_get_policy(uint16_t nlmsg_type) {
        // The message type is used as an attribute number. Type 19 (RTM_SETLINK) falls in the run
        // 16 to 19 and gives the link set behind a 16-byte struct ifinfomsg; 23 lies between the
        // address and route runs and gives null, as does 111 or more.
        return policy_set_get_policy(&rtnl_root_set, nlmsg_type);
}
