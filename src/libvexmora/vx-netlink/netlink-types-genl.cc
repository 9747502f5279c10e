// The generic-netlink tables: the controller and the families the system talks to, found by name.
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>

#include <linux/batman_adv.h>
#include <linux/fou.h>
#include <linux/genetlink.h>
#include <linux/if_macsec.h>
#include <linux/l2tp.h>
#include <linux/nl80211.h>
#include <linux/wireguard.h>

#include "netlink-types-internal.h"
#include "netlink-types.h"

using namespace netlink_tables;

namespace {

// The NetLabel unlabeled family has no UAPI header.
enum {
        // The position in this list is the attribute's number in the message, starting from 0, so
        // no entry may be moved or removed.
        NLBL_UNLABEL_A_UNSPEC,
        // Number 1 has no entry in genl_nlbl_unlabel below, so its policy stays unspecified there.
        NLBL_UNLABEL_A_ACPTFLG,
        NLBL_UNLABEL_A_IPV6ADDR,
        NLBL_UNLABEL_A_IPV6MASK,
        NLBL_UNLABEL_A_IPV4ADDR,
        NLBL_UNLABEL_A_IPV4MASK,
        NLBL_UNLABEL_A_IFACE,
        // Number 7 is the highest one listed in genl_nlbl_unlabel and gives that set its 7 + 1 = 8
        // entries.
        NLBL_UNLABEL_A_SECCTX,
};

// CTRL_ATTR_MCAST_GRP_* (list element)
POLICY_SET(genl_ctrl_mcast_grp, 3, {CTRL_ATTR_MCAST_GRP_NAME, string()}, {CTRL_ATTR_MCAST_GRP_ID, u32});

// CTRL_ATTR_OP_* (list element)
POLICY_SET(genl_ctrl_op, 3, {CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS, u32});

// An entry with two numbers is a range, so CTRL_ATTR_HDRSIZE, between the two ends, is a u32 as
// well. The sets for the nested lists have to be defined first, because their addresses are taken
// here. CTRL_ATTR_OP is 10, hence 11 entries.
POLICY_SET(genl_ctrl, 11, {CTRL_ATTR_FAMILY_ID, u16}, {CTRL_ATTR_FAMILY_NAME, string()},
           {CTRL_ATTR_VERSION, CTRL_ATTR_MAXATTR, u32}, {CTRL_ATTR_OPS, nested(&genl_ctrl_op_set)},
           {CTRL_ATTR_MCAST_GROUPS, nested(&genl_ctrl_mcast_grp_set)}, {CTRL_ATTR_OP, u32});

// The highest number is BATADV_ATTR_MULTICAST_FANOUT, 60, hence 61 entries. Ranges follow the
// numbering of the kernel header: the one from BATADV_ATTR_THROUGHPUT also takes in
// BATADV_ATTR_BANDWIDTH_UP. A number no entry covers, such as BATADV_ATTR_PAD, stays unspecified,
// and one covered twice stops the build.
POLICY_SET(genl_batadv, 61, {BATADV_ATTR_VERSION, BATADV_ATTR_ALGO_NAME, string()}, {BATADV_ATTR_MESH_IFINDEX, u32},
           {BATADV_ATTR_MESH_IFNAME, string(16)}, {BATADV_ATTR_MESH_ADDRESS, hw_address},
           {BATADV_ATTR_HARD_IFINDEX, u32}, {BATADV_ATTR_HARD_IFNAME, string(16)},
           {BATADV_ATTR_HARD_ADDRESS, BATADV_ATTR_ORIG_ADDRESS, hw_address}, {BATADV_ATTR_TPMETER_RESULT, u8},
           {BATADV_ATTR_TPMETER_TEST_TIME, u32}, {BATADV_ATTR_TPMETER_BYTES, u64}, {BATADV_ATTR_TPMETER_COOKIE, u32},
           {BATADV_ATTR_ACTIVE, flag}, {BATADV_ATTR_TT_ADDRESS, hw_address},
           {BATADV_ATTR_TT_TTVN, BATADV_ATTR_TT_LAST_TTVN, u8}, {BATADV_ATTR_TT_CRC32, u32}, {BATADV_ATTR_TT_VID, u16},
           {BATADV_ATTR_TT_FLAGS, u32}, {BATADV_ATTR_FLAG_BEST, flag}, {BATADV_ATTR_LAST_SEEN_MSECS, u32},
           {BATADV_ATTR_NEIGH_ADDRESS, hw_address}, {BATADV_ATTR_TQ, u8},
           {BATADV_ATTR_THROUGHPUT, BATADV_ATTR_BANDWIDTH_DOWN, u32}, {BATADV_ATTR_ROUTER, hw_address},
           {BATADV_ATTR_BLA_OWN, flag}, {BATADV_ATTR_BLA_ADDRESS, hw_address}, {BATADV_ATTR_BLA_VID, u16},
           {BATADV_ATTR_BLA_BACKBONE, hw_address}, {BATADV_ATTR_BLA_CRC, u16}, {BATADV_ATTR_DAT_CACHE_IP4ADDRESS, u32},
           {BATADV_ATTR_DAT_CACHE_HWADDRESS, hw_address}, {BATADV_ATTR_DAT_CACHE_VID, u16},
           {BATADV_ATTR_MCAST_FLAGS, BATADV_ATTR_MCAST_FLAGS_PRIV, u32}, {BATADV_ATTR_VLANID, u16},
           {BATADV_ATTR_AGGREGATED_OGMS_ENABLED, BATADV_ATTR_AP_ISOLATION_ENABLED, u8},
           {BATADV_ATTR_ISOLATION_MARK, BATADV_ATTR_ISOLATION_MASK, u32},
           {BATADV_ATTR_BONDING_ENABLED, BATADV_ATTR_FRAGMENTATION_ENABLED, u8},
           {BATADV_ATTR_GW_BANDWIDTH_DOWN, BATADV_ATTR_GW_BANDWIDTH_UP, u32}, {BATADV_ATTR_GW_MODE, u8},
           {BATADV_ATTR_GW_SEL_CLASS, u32}, {BATADV_ATTR_HOP_PENALTY, u8}, {BATADV_ATTR_LOG_LEVEL, u32},
           {BATADV_ATTR_MULTICAST_FORCEFLOOD_ENABLED, BATADV_ATTR_NETWORK_CODING_ENABLED, u8},
           {BATADV_ATTR_ORIG_INTERVAL, BATADV_ATTR_MULTICAST_FANOUT, u32});

// The range from FOU_ATTR_AF to FOU_ATTR_TYPE includes FOU_ATTR_IPPROTO. Each address attribute
// belongs to one family, so its length can be given as 4 or 16.
POLICY_SET(genl_fou, 12, {FOU_ATTR_PORT, u16}, {FOU_ATTR_AF, FOU_ATTR_TYPE, u8}, {FOU_ATTR_REMCSUM_NOPARTIAL, flag},
           {FOU_ATTR_LOCAL_V4, ip_address(4)}, {FOU_ATTR_LOCAL_V6, ip_address(16)}, {FOU_ATTR_PEER_V4, ip_address(4)},
           {FOU_ATTR_PEER_V6, ip_address(16)}, {FOU_ATTR_PEER_PORT, u16}, {FOU_ATTR_IFINDEX, u32});

// The range from L2TP_ATTR_CONN_ID covers four numbers, 9 to 12: the connection and session ids of
// both ends. The cookies lie between L2TP_ATTR_VLAN_ID and L2TP_ATTR_RECV_SEQ, outside any range,
// and so have no policy.
POLICY_SET(genl_l2tp, 35, {L2TP_ATTR_PW_TYPE, L2TP_ATTR_DATA_SEQ, u16},
           {L2TP_ATTR_L2SPEC_TYPE, L2TP_ATTR_PROTO_VERSION, u8}, {L2TP_ATTR_IFNAME, string()},
           {L2TP_ATTR_CONN_ID, L2TP_ATTR_PEER_SESSION_ID, u32}, {L2TP_ATTR_UDP_CSUM, u8}, {L2TP_ATTR_VLAN_ID, u16},
           {L2TP_ATTR_RECV_SEQ, L2TP_ATTR_USING_IPSEC, u8}, {L2TP_ATTR_FD, u32},
           {L2TP_ATTR_IP_SADDR, L2TP_ATTR_IP_DADDR, ip_address(4)}, {L2TP_ATTR_UDP_SPORT, L2TP_ATTR_UDP_DPORT, u16},
           {L2TP_ATTR_IP6_SADDR, L2TP_ATTR_IP6_DADDR, ip_address(16)},
           {L2TP_ATTR_UDP_ZERO_CSUM6_TX, L2TP_ATTR_UDP_ZERO_CSUM6_RX, flag});

// The only attribute has number 1, and slot 0 stays unspecified, which makes 2 entries.
POLICY_SET(genl_macsec_rxsc, 2, {MACSEC_RXSC_ATTR_SCI, u64});

// The lengths given for the key and its identifier are 128 and 16 bytes.
POLICY_SET(genl_macsec_sa, 6, {MACSEC_SA_ATTR_AN, MACSEC_SA_ATTR_ACTIVE, u8}, {MACSEC_SA_ATTR_PN, u32},
           {MACSEC_SA_ATTR_KEY, binary(128)}, {MACSEC_SA_ATTR_KEYID, binary(16)});

// The two nested sets are siblings: the attributes of an association are not placed inside those
// of the receive channel.
POLICY_SET(genl_macsec, 4, {MACSEC_ATTR_IFINDEX, u32}, {MACSEC_ATTR_RXSC_CONFIG, nested(&genl_macsec_rxsc_set)},
           {MACSEC_ATTR_SA_CONFIG, nested(&genl_macsec_sa_set)});

// The interface name is limited to IFNAMSIZ - 1 = 15 bytes because string() counts without the
// NUL. The IPv4 entries give no length, unlike the IPv6 ones.
POLICY_SET(genl_nlbl_unlabel, 8, {NLBL_UNLABEL_A_IPV6ADDR, NLBL_UNLABEL_A_IPV6MASK, ip_address(16)},
           {NLBL_UNLABEL_A_IPV4ADDR, NLBL_UNLABEL_A_IPV4MASK, ip_address()},
           {NLBL_UNLABEL_A_IFACE, string(IFNAMSIZ - 1)}, {NLBL_UNLABEL_A_SECCTX, string()});

// The array is indexed by attribute number, so ten listed attributes still take 220 slots,
// NL80211_ATTR_NETNS_FD being number 219. The other 210 stay unspecified.
POLICY_SET(genl_nl80211, 220, {NL80211_ATTR_WIPHY, u32}, {NL80211_ATTR_WIPHY_NAME, string()},
           {NL80211_ATTR_IFINDEX, u32}, {NL80211_ATTR_IFNAME, string(IFNAMSIZ - 1)}, {NL80211_ATTR_IFTYPE, u32},
           {NL80211_ATTR_MAC, hw_address}, {NL80211_ATTR_SSID, binary(32)}, {NL80211_ATTR_STATUS_CODE, u16},
           {NL80211_ATTR_4ADDR, u8}, {NL80211_ATTR_NETNS_FD, u32});

// WGALLOWEDIP_A_* (list element)
POLICY_SET(genl_wireguard_allowedip, 4, {WGALLOWEDIP_A_FAMILY, u16}, {WGALLOWEDIP_A_IPADDR, ip_address()},
           {WGALLOWEDIP_A_CIDR_MASK, u8});

// WGPEER_A_* (list element)
POLICY_SET(genl_wireguard_peer, 10, {WGPEER_A_PUBLIC_KEY, WGPEER_A_PRESHARED_KEY, binary(32)}, {WGPEER_A_FLAGS, u32},
           {WGPEER_A_ENDPOINT, socket_address}, {WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16},
           {WGPEER_A_ALLOWEDIPS, nested(&genl_wireguard_allowedip_set)});

// The top of three levels: a device lists peers, and each peer lists its allowed addresses.
// WGDEVICE_A_PUBLIC_KEY, number 4, is not covered and has no policy.
POLICY_SET(genl_wireguard_device, 9, {WGDEVICE_A_IFINDEX, u32}, {WGDEVICE_A_IFNAME, string(IFNAMSIZ - 1)},
           {WGDEVICE_A_PRIVATE_KEY, binary(32)}, {WGDEVICE_A_FLAGS, u32}, {WGDEVICE_A_LISTEN_PORT, u16},
           {WGDEVICE_A_FWMARK, u32}, {WGDEVICE_A_PEERS, nested(&genl_wireguard_peer_set)});

// Chosen by family name, never by an attribute.
POLICY_SET_UNION(genl_family, 8, 0, by_string("nlctrl", genl_ctrl_set), by_string("batadv", genl_batadv_set),
                 by_string("fou", genl_fou_set), by_string("l2tp", genl_l2tp_set), by_string("macsec", genl_macsec_set),
                 by_string("NLBL_UNLBL", genl_nlbl_unlabel_set), by_string("nl80211", genl_nl80211_set),
                 by_string("wireguard", genl_wireguard_device_set));

} // namespace

// The name is the key because the kernel assigns most generic-netlink family numbers at run time,
// so a table cannot list them. For example, "wireguard" selects the set with the 9 device
// attributes.
const NetlinkPolicySet *genl_get_policy_set_by_name(const char *name) {
        return policy_set_union_get_policy_set_by_string(&genl_family_union, name);
}
