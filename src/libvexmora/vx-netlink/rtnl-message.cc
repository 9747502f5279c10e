// Route-netlink messages: the request constructors and the accessors of the fixed header that follows
// the netlink header.
#include <errno.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_addrlabel.h>
#include <linux/if_bridge.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <stddef.h>
#include <sys/socket.h>

#include "log.h"
#include "netlink-internal.h"
#include "owned.h"

// The kernel's layouts, which the accessors below rely on.
static_assert(sizeof(struct ifinfomsg) == 16 && offsetof(struct ifinfomsg, ifi_type) == 2 &&
              offsetof(struct ifinfomsg, ifi_index) == 4 && offsetof(struct ifinfomsg, ifi_flags) == 8 &&
              offsetof(struct ifinfomsg, ifi_change) == 12);
static_assert(sizeof(struct ifaddrmsg) == 8 && offsetof(struct ifaddrmsg, ifa_prefixlen) == 1 &&
              offsetof(struct ifaddrmsg, ifa_flags) == 2 && offsetof(struct ifaddrmsg, ifa_scope) == 3 &&
              offsetof(struct ifaddrmsg, ifa_index) == 4);
static_assert(sizeof(struct rtmsg) == 12 && offsetof(struct rtmsg, rtm_dst_len) == 1 &&
              offsetof(struct rtmsg, rtm_src_len) == 2 && offsetof(struct rtmsg, rtm_tos) == 3 &&
              offsetof(struct rtmsg, rtm_table) == 4 && offsetof(struct rtmsg, rtm_protocol) == 5 &&
              offsetof(struct rtmsg, rtm_scope) == 6 && offsetof(struct rtmsg, rtm_type) == 7 &&
              offsetof(struct rtmsg, rtm_flags) == 8);
static_assert(sizeof(struct ndmsg) == 12 && offsetof(struct ndmsg, ndm_ifindex) == 4 &&
              offsetof(struct ndmsg, ndm_state) == 8 && offsetof(struct ndmsg, ndm_flags) == 10);
static_assert(sizeof(struct fib_rule_hdr) == 12 && offsetof(struct fib_rule_hdr, dst_len) == 1 &&
              offsetof(struct fib_rule_hdr, src_len) == 2 && offsetof(struct fib_rule_hdr, tos) == 3 &&
              offsetof(struct fib_rule_hdr, table) == 4 && offsetof(struct fib_rule_hdr, action) == 7 &&
              offsetof(struct fib_rule_hdr, flags) == 8);
static_assert(sizeof(struct tcmsg) == 20 && offsetof(struct tcmsg, tcm_ifindex) == 4 &&
              offsetof(struct tcmsg, tcm_handle) == 8 && offsetof(struct tcmsg, tcm_parent) == 12);
static_assert(sizeof(struct ifaddrlblmsg) == 12 && offsetof(struct ifaddrlblmsg, ifal_prefixlen) == 2 &&
              offsetof(struct ifaddrlblmsg, ifal_index) == 4);
static_assert(sizeof(struct br_port_msg) == 8 && offsetof(struct br_port_msg, ifindex) == 4);
static_assert(sizeof(struct rtgenmsg) == 1);
static_assert(sizeof(struct nhmsg) == 8 && offsetof(struct nhmsg, nh_scope) == 1 &&
              offsetof(struct nhmsg, nh_protocol) == 2 && offsetof(struct nhmsg, nh_flags) == 4);

namespace {

bool rtnl_message_type_is_link(uint16_t type) {
        return IN_SET(type, RTM_NEWLINK, RTM_SETLINK, RTM_GETLINK, RTM_DELLINK, RTM_NEWLINKPROP, RTM_DELLINKPROP,
                      RTM_GETLINKPROP);
}
bool rtnl_message_type_is_addr(uint16_t type) {
        return IN_SET(type, RTM_NEWADDR, RTM_GETADDR, RTM_DELADDR);
}
bool rtnl_message_type_is_route(uint16_t type) {
        return IN_SET(type, RTM_NEWROUTE, RTM_GETROUTE, RTM_DELROUTE);
}
bool rtnl_message_type_is_nexthop(uint16_t type) {
        return IN_SET(type, RTM_NEWNEXTHOP, RTM_GETNEXTHOP, RTM_DELNEXTHOP);
}
bool rtnl_message_type_is_neigh(uint16_t type) {
        return IN_SET(type, RTM_NEWNEIGH, RTM_GETNEIGH, RTM_DELNEIGH);
}
bool rtnl_message_type_is_routing_policy_rule(uint16_t type) {
        return IN_SET(type, RTM_NEWRULE, RTM_DELRULE, RTM_GETRULE);
}
bool rtnl_message_type_is_traffic_control(uint16_t type) {
        return IN_SET(type, RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC, RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS);
}
bool rtnl_message_type_is_addrlabel(uint16_t type) {
        return IN_SET(type, RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL);
}
bool rtnl_message_type_is_mdb(uint16_t type) {
        return IN_SET(type, RTM_NEWMDB, RTM_DELMDB, RTM_GETMDB);
}
bool rtnl_message_type_is_nsid(uint16_t type) {
        return IN_SET(type, RTM_NEWNSID, RTM_DELNSID, RTM_GETNSID);
}

// The fixed header of a route message of one kind; NULL for any other message. A message of another
// protocol may share the type number (generic netlink's controller is 16, RTM_NEWLINK) while
// carrying a shorter header, so protocol and length are checked too.
template <class Header>
Header *rtnl_header(vx_netlink_message *m, bool (*is_kind)(uint16_t)) {
        if (!m || !m->hdr || !netlink_message_is_route(m) || !is_kind(m->hdr->nlmsg_type) ||
            m->hdr->nlmsg_len < NLMSG_LENGTH(sizeof(Header)))
                return nullptr;
        return static_cast<Header *>(netlink_payload(m->hdr));
}

struct ifinfomsg *link_header(vx_netlink_message *m) {
        return rtnl_header<struct ifinfomsg>(m, rtnl_message_type_is_link);
}
struct ifaddrmsg *addr_header(vx_netlink_message *m) {
        return rtnl_header<struct ifaddrmsg>(m, rtnl_message_type_is_addr);
}
struct rtmsg *route_header(vx_netlink_message *m) {
        return rtnl_header<struct rtmsg>(m, rtnl_message_type_is_route);
}
struct nhmsg *nexthop_header(vx_netlink_message *m) {
        return rtnl_header<struct nhmsg>(m, rtnl_message_type_is_nexthop);
}
struct ndmsg *neigh_header(vx_netlink_message *m) {
        return rtnl_header<struct ndmsg>(m, rtnl_message_type_is_neigh);
}
struct fib_rule_hdr *rule_header(vx_netlink_message *m) {
        return rtnl_header<struct fib_rule_hdr>(m, rtnl_message_type_is_routing_policy_rule);
}
struct tcmsg *traffic_control_header(vx_netlink_message *m) {
        return rtnl_header<struct tcmsg>(m, rtnl_message_type_is_traffic_control);
}
struct ifaddrlblmsg *addrlabel_header(vx_netlink_message *m) {
        return rtnl_header<struct ifaddrlblmsg>(m, rtnl_message_type_is_addrlabel);
}
struct br_port_msg *mdb_header(vx_netlink_message *m) {
        return rtnl_header<struct br_port_msg>(m, rtnl_message_type_is_mdb);
}
struct rtgenmsg *nsid_header(vx_netlink_message *m) {
        return rtnl_header<struct rtgenmsg>(m, rtnl_message_type_is_nsid);
}

// The longest prefix an address of the family can have; 0 when the family has none.
unsigned family_prefixlen_max(int family) {
        return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
}

bool rtnl_is_route_connection(vx_netlink *rtnl) {
        return rtnl && rtnl->protocol == NETLINK_ROUTE;
}

// Creates the message and adds flags to the ones every request has.
int rtnl_message_new(vx_netlink *rtnl, uint16_t type, uint16_t flags, OwnedNetlinkMessage *ret) {
        if (int r = message_new(rtnl, ret->put(), type); r < 0)
                return r;
        (*ret)->hdr->nlmsg_flags |= flags;
        return 0;
}

} // namespace

int vx_rtnl_message_new_link(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_link(nlmsg_type), -EINVAL);

        uint16_t flags = 0;
        if (nlmsg_type == RTM_NEWLINK && ifindex == 0)
                flags = NLM_F_CREATE | NLM_F_EXCL;
        else if (nlmsg_type == RTM_NEWLINKPROP)
                flags = NLM_F_CREATE | NLM_F_EXCL | NLM_F_APPEND;

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, flags, &m); r < 0)
                return r;
        struct ifinfomsg *ifi = link_header(m.get());
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = ifindex;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_addr(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex, int family) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_addr(nlmsg_type), -EINVAL);
        assert_return((nlmsg_type == RTM_GETADDR && ifindex == 0) || ifindex > 0, -EINVAL);
        assert_return((nlmsg_type == RTM_GETADDR && family == AF_UNSPEC) || IN_SET(family, AF_INET, AF_INET6), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, 0, &m); r < 0)
                return r;
        struct ifaddrmsg *ifa = addr_header(m.get());
        ifa->ifa_family = family;
        ifa->ifa_index = ifindex;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_addr_update(vx_netlink *rtnl, vx_netlink_message **ret, int ifindex, int family) {
        vx_netlink_message *m;
        if (int r = vx_rtnl_message_new_addr(rtnl, &m, RTM_NEWADDR, ifindex, family); r < 0)
                return r;
        m->hdr->nlmsg_flags |= NLM_F_REPLACE;
        *ret = m;
        return 0;
}

int vx_rtnl_message_new_route(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int family,
                              uint8_t protocol) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_route(nlmsg_type), -EINVAL);
        assert_return((nlmsg_type == RTM_GETROUTE && family == AF_UNSPEC) || IN_SET(family, AF_INET, AF_INET6),
                      -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, nlmsg_type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_APPEND : 0,
                                     &m);
            r < 0)
                return r;
        struct rtmsg *rtm = route_header(m.get());
        rtm->rtm_family = family;
        rtm->rtm_protocol = protocol;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_nexthop(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int family,
                                uint8_t protocol) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_nexthop(nlmsg_type), -EINVAL);
        switch (nlmsg_type) {
        case RTM_NEWNEXTHOP:
                assert_return(IN_SET(family, AF_UNSPEC, AF_INET, AF_INET6), -EINVAL);
                break;
        case RTM_DELNEXTHOP:
                assert_return(family == AF_UNSPEC, -EINVAL);
                assert_return(protocol == RTPROT_UNSPEC, -EINVAL);
                break;
        default:
                assert_return(protocol == RTPROT_UNSPEC, -EINVAL);
        }

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, nlmsg_type == RTM_NEWNEXTHOP ? NLM_F_CREATE | NLM_F_REPLACE : 0,
                                     &m);
            r < 0)
                return r;
        struct nhmsg *nhm = nexthop_header(m.get());
        nhm->nh_family = family;
        nhm->nh_scope = RT_SCOPE_UNIVERSE;
        nhm->nh_protocol = protocol;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_neigh(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex,
                              int family) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_neigh(nlmsg_type), -EINVAL);
        assert_return(IN_SET(family, AF_UNSPEC, AF_INET, AF_INET6, AF_BRIDGE), -EINVAL);

        uint16_t flags = 0;
        if (nlmsg_type == RTM_NEWNEIGH)
                flags = family == AF_BRIDGE ? NLM_F_CREATE | NLM_F_APPEND : NLM_F_CREATE | NLM_F_REPLACE;

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, flags, &m); r < 0)
                return r;
        struct ndmsg *ndm = neigh_header(m.get());
        ndm->ndm_family = family;
        ndm->ndm_ifindex = ifindex;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_routing_policy_rule(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type,
                                            int family) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_routing_policy_rule(nlmsg_type), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, nlmsg_type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &m);
            r < 0)
                return r;
        rule_header(m.get())->family = family;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_traffic_control(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex,
                                        uint32_t handle, uint32_t parent) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_traffic_control(nlmsg_type), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type,
                                     IN_SET(nlmsg_type, RTM_NEWQDISC, RTM_NEWTCLASS) ? NLM_F_CREATE | NLM_F_REPLACE : 0,
                                     &m);
            r < 0)
                return r;
        struct tcmsg *tcm = traffic_control_header(m.get());
        tcm->tcm_ifindex = ifindex;
        tcm->tcm_handle = handle;
        tcm->tcm_parent = parent;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_addrlabel(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex,
                                  int family) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_addrlabel(nlmsg_type), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type,
                                     nlmsg_type == RTM_NEWADDRLABEL ? NLM_F_CREATE | NLM_F_REPLACE : 0, &m);
            r < 0)
                return r;
        struct ifaddrlblmsg *ifal = addrlabel_header(m.get());
        ifal->ifal_family = family;
        ifal->ifal_index = ifindex;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_mdb(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_mdb(nlmsg_type), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, nlmsg_type == RTM_NEWMDB ? NLM_F_CREATE | NLM_F_REPLACE : 0, &m);
            r < 0)
                return r;
        struct br_port_msg *bpm = mdb_header(m.get());
        bpm->family = AF_BRIDGE;
        bpm->ifindex = ifindex;

        *ret = TAKE_PTR(m);
        return 0;
}

int vx_rtnl_message_new_nsid(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type) {
        assert_return(rtnl_is_route_connection(rtnl), -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(rtnl_message_type_is_nsid(nlmsg_type), -EINVAL);

        OwnedNetlinkMessage m;
        if (int r = rtnl_message_new(rtnl, nlmsg_type, 0, &m); r < 0)
                return r;
        nsid_header(m.get())->rtgen_family = AF_UNSPEC;

        *ret = TAKE_PTR(m);
        return 0;
}

// One getter or setter of a header field: `header` names the kind's header function.
#define DEFINE_RTNL_GETTER(name, header, field, type)                                                                  \
        int vx_rtnl_message_##name(vx_netlink_message *m, type *ret) {                                                 \
                assert_return(ret, -EINVAL);                                                                           \
                auto *h = header(m);                                                                                   \
                assert_return(h, -EINVAL);                                                                             \
                *ret = h->field;                                                                                       \
                return 0;                                                                                              \
        }
#define DEFINE_RTNL_SETTER(name, header, field, type)                                                                  \
        int vx_rtnl_message_##name(vx_netlink_message *m, type value) {                                                \
                auto *h = header(m);                                                                                   \
                assert_return(h, -EINVAL);                                                                             \
                h->field = value;                                                                                      \
                return 0;                                                                                              \
        }
// A prefix length may not exceed what the header's family allows, so the family comes first.
#define DEFINE_RTNL_PREFIXLEN_SETTER(name, header, family_field, field)                                                \
        int vx_rtnl_message_##name(vx_netlink_message *m, uint8_t prefixlen) {                                         \
                auto *h = header(m);                                                                                   \
                assert_return(h, -EINVAL);                                                                             \
                if (prefixlen > family_prefixlen_max(h->family_field))                                                 \
                        return -ERANGE;                                                                                \
                h->field = prefixlen;                                                                                  \
                return 0;                                                                                              \
        }

DEFINE_RTNL_GETTER(link_get_ifindex, link_header, ifi_index, int)
DEFINE_RTNL_SETTER(link_set_family, link_header, ifi_family, uint8_t)
DEFINE_RTNL_GETTER(link_get_family, link_header, ifi_family, int)
DEFINE_RTNL_SETTER(link_set_type, link_header, ifi_type, uint16_t)
DEFINE_RTNL_GETTER(link_get_type, link_header, ifi_type, uint16_t)
DEFINE_RTNL_GETTER(link_get_flags, link_header, ifi_flags, uint32_t)

int vx_rtnl_message_link_set_flags(vx_netlink_message *m, uint32_t flags, uint32_t change) {
        struct ifinfomsg *ifi = link_header(m);
        assert_return(ifi, -EINVAL);
        assert_return(change != 0, -EINVAL);
        ifi->ifi_flags = flags;
        ifi->ifi_change = change;
        return 0;
}

DEFINE_RTNL_GETTER(addr_get_ifindex, addr_header, ifa_index, int)
DEFINE_RTNL_GETTER(addr_get_family, addr_header, ifa_family, int)
DEFINE_RTNL_PREFIXLEN_SETTER(addr_set_prefixlen, addr_header, ifa_family, ifa_prefixlen)
DEFINE_RTNL_GETTER(addr_get_prefixlen, addr_header, ifa_prefixlen, uint8_t)
DEFINE_RTNL_SETTER(addr_set_flags, addr_header, ifa_flags, uint8_t)
DEFINE_RTNL_GETTER(addr_get_flags, addr_header, ifa_flags, uint8_t)
DEFINE_RTNL_SETTER(addr_set_scope, addr_header, ifa_scope, uint8_t)
DEFINE_RTNL_GETTER(addr_get_scope, addr_header, ifa_scope, uint8_t)

DEFINE_RTNL_GETTER(route_get_family, route_header, rtm_family, int)
DEFINE_RTNL_PREFIXLEN_SETTER(route_set_dst_prefixlen, route_header, rtm_family, rtm_dst_len)
DEFINE_RTNL_GETTER(route_get_dst_prefixlen, route_header, rtm_dst_len, uint8_t)
DEFINE_RTNL_PREFIXLEN_SETTER(route_set_src_prefixlen, route_header, rtm_family, rtm_src_len)
DEFINE_RTNL_GETTER(route_get_src_prefixlen, route_header, rtm_src_len, uint8_t)
DEFINE_RTNL_SETTER(route_set_tos, route_header, rtm_tos, uint8_t)
DEFINE_RTNL_GETTER(route_get_tos, route_header, rtm_tos, uint8_t)
DEFINE_RTNL_SETTER(route_set_table, route_header, rtm_table, uint8_t)
DEFINE_RTNL_GETTER(route_get_table, route_header, rtm_table, uint8_t)
DEFINE_RTNL_GETTER(route_get_protocol, route_header, rtm_protocol, uint8_t)
DEFINE_RTNL_SETTER(route_set_scope, route_header, rtm_scope, uint8_t)
DEFINE_RTNL_GETTER(route_get_scope, route_header, rtm_scope, uint8_t)
DEFINE_RTNL_SETTER(route_set_type, route_header, rtm_type, uint8_t)
DEFINE_RTNL_GETTER(route_get_type, route_header, rtm_type, uint8_t)
DEFINE_RTNL_SETTER(route_set_flags, route_header, rtm_flags, uint32_t)
DEFINE_RTNL_GETTER(route_get_flags, route_header, rtm_flags, uint32_t)

DEFINE_RTNL_GETTER(nexthop_get_family, nexthop_header, nh_family, int)
DEFINE_RTNL_SETTER(nexthop_set_flags, nexthop_header, nh_flags, uint32_t)
DEFINE_RTNL_GETTER(nexthop_get_flags, nexthop_header, nh_flags, uint32_t)
DEFINE_RTNL_GETTER(nexthop_get_protocol, nexthop_header, nh_protocol, uint8_t)

DEFINE_RTNL_GETTER(neigh_get_ifindex, neigh_header, ndm_ifindex, int)
DEFINE_RTNL_GETTER(neigh_get_family, neigh_header, ndm_family, int)
DEFINE_RTNL_SETTER(neigh_set_state, neigh_header, ndm_state, uint16_t)
DEFINE_RTNL_GETTER(neigh_get_state, neigh_header, ndm_state, uint16_t)
DEFINE_RTNL_SETTER(neigh_set_flags, neigh_header, ndm_flags, uint8_t)
DEFINE_RTNL_GETTER(neigh_get_flags, neigh_header, ndm_flags, uint8_t)

int vx_rtnl_message_addrlabel_set_prefixlen(vx_netlink_message *m, uint8_t prefixlen) {
        struct ifaddrlblmsg *ifal = addrlabel_header(m);
        assert_return(ifal, -EINVAL);
        if (prefixlen > 128)
                return -ERANGE;
        ifal->ifal_prefixlen = prefixlen;
        return 0;
}
DEFINE_RTNL_GETTER(addrlabel_get_prefixlen, addrlabel_header, ifal_prefixlen, uint8_t)

DEFINE_RTNL_GETTER(routing_policy_rule_get_family, rule_header, family, int)
DEFINE_RTNL_PREFIXLEN_SETTER(routing_policy_rule_set_dst_prefixlen, rule_header, family, dst_len)
DEFINE_RTNL_GETTER(routing_policy_rule_get_dst_prefixlen, rule_header, dst_len, uint8_t)
DEFINE_RTNL_PREFIXLEN_SETTER(routing_policy_rule_set_src_prefixlen, rule_header, family, src_len)
DEFINE_RTNL_GETTER(routing_policy_rule_get_src_prefixlen, rule_header, src_len, uint8_t)
DEFINE_RTNL_SETTER(routing_policy_rule_set_tos, rule_header, tos, uint8_t)
DEFINE_RTNL_GETTER(routing_policy_rule_get_tos, rule_header, tos, uint8_t)
DEFINE_RTNL_SETTER(routing_policy_rule_set_table, rule_header, table, uint8_t)
DEFINE_RTNL_GETTER(routing_policy_rule_get_table, rule_header, table, uint8_t)
DEFINE_RTNL_SETTER(routing_policy_rule_set_action, rule_header, action, uint8_t)
DEFINE_RTNL_GETTER(routing_policy_rule_get_action, rule_header, action, uint8_t)
DEFINE_RTNL_SETTER(routing_policy_rule_set_flags, rule_header, flags, uint32_t)
DEFINE_RTNL_GETTER(routing_policy_rule_get_flags, rule_header, flags, uint32_t)

DEFINE_RTNL_GETTER(traffic_control_get_ifindex, traffic_control_header, tcm_ifindex, int)
DEFINE_RTNL_GETTER(traffic_control_get_handle, traffic_control_header, tcm_handle, uint32_t)
DEFINE_RTNL_GETTER(traffic_control_get_parent, traffic_control_header, tcm_parent, uint32_t)

#undef DEFINE_RTNL_GETTER
#undef DEFINE_RTNL_SETTER
#undef DEFINE_RTNL_PREFIXLEN_SETTER

int vx_rtnl_message_get_family(vx_netlink_message *m, int *family) {
        assert_return(m, -EINVAL);
        assert_return(family, -EINVAL);
        assert_se(m->hdr);

        if (!netlink_message_is_route(m))
                return -EOPNOTSUPP;

        uint16_t type = m->hdr->nlmsg_type;
        if (rtnl_message_type_is_link(type))
                return vx_rtnl_message_link_get_family(m, family);
        if (rtnl_message_type_is_addr(type))
                return vx_rtnl_message_addr_get_family(m, family);
        if (rtnl_message_type_is_route(type))
                return vx_rtnl_message_route_get_family(m, family);
        if (rtnl_message_type_is_neigh(type))
                return vx_rtnl_message_neigh_get_family(m, family);
        if (rtnl_message_type_is_routing_policy_rule(type))
                return vx_rtnl_message_routing_policy_rule_get_family(m, family);
        if (rtnl_message_type_is_nexthop(type))
                return vx_rtnl_message_nexthop_get_family(m, family);
        return -EOPNOTSUPP;
}
