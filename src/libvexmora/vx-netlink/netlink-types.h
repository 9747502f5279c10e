// Attribute policies: for every netlink attribute of the route, netfilter and generic protocols, the
// payload type the kernel expects, and the attribute sets of nested containers and message types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"
#include "vexmora/vx-netlink.h"

// The values are those stored in the tables; 12 and 13 are not used.
enum NetlinkAttributeType : uint32_t {
        NETLINK_TYPE_UNSPEC = 0, // not allowed
        NETLINK_TYPE_BINARY = 1,
        NETLINK_TYPE_FLAG = 2,
        NETLINK_TYPE_U8 = 3,
        NETLINK_TYPE_U16 = 4,
        NETLINK_TYPE_U32 = 5,
        NETLINK_TYPE_U64 = 6,
        NETLINK_TYPE_S8 = 7,
        NETLINK_TYPE_S16 = 8,
        NETLINK_TYPE_S32 = 9,
        NETLINK_TYPE_S64 = 10,
        NETLINK_TYPE_STRING = 11,
        NETLINK_TYPE_IN_ADDR = 14,
        NETLINK_TYPE_ETHER_ADDR = 15,
        NETLINK_TYPE_CACHE_INFO = 16,
        NETLINK_TYPE_SOCKADDR = 17,
        NETLINK_TYPE_NESTED = 18,
        NETLINK_TYPE_NESTED_UNION_BY_STRING = 19,
        NETLINK_TYPE_NESTED_UNION_BY_FAMILY = 20,
};

struct NetlinkPolicySet;
struct NetlinkPolicySetUnion;

// One attribute. size: the longest string (0 unlimited), the fixed header in front of a nested
// container's attributes, or for raw payloads the documented length (not enforced).
struct NetlinkPolicy {
        NetlinkAttributeType type = NETLINK_TYPE_UNSPEC;
        size_t size = 0;
        union {
                const NetlinkPolicySet *policy_set = nullptr;  // NETLINK_TYPE_NESTED
                const NetlinkPolicySetUnion *policy_set_union; // the two union types
        };
};

// The attributes allowed at one level, indexed by attribute number.
struct NetlinkPolicySet {
        uint16_t count;
        const NetlinkPolicy *policies;
};

// One member of a union: the kind string or address family that selects it, and its set.
struct NetlinkPolicySetUnionElement {
        union {
                const char *string;
                int family;
        };
        NetlinkPolicySet policy_set;
};

// Containers whose attributes depend on a kind string (named by match_attribute in the enclosing
// container) or on the message's address family.
struct NetlinkPolicySetUnion {
        size_t count;
        const NetlinkPolicySetUnionElement *elements;
        uint16_t match_attribute; // 0 where unused
};

extern "C" {

// Passing a NULL record, a set without its entries, or an entry of the wrong type to the typed
// accessors is a programming error and aborts.
NetlinkAttributeType policy_get_type(const NetlinkPolicy *policy) _pure_;
size_t policy_get_size(const NetlinkPolicy *policy) _pure_;
// The entry must be NETLINK_TYPE_NESTED with a set.
const NetlinkPolicySet *policy_get_policy_set(const NetlinkPolicy *policy) _pure_;
// The entry must be of one of the two union types.
const NetlinkPolicySetUnion *policy_get_policy_set_union(const NetlinkPolicy *policy) _pure_;

// NULL when the set does not allow the attribute.
const NetlinkPolicy *policy_set_get_policy(const NetlinkPolicySet *policy_set, uint16_t attr_type) _pure_;
const NetlinkPolicySet *policy_set_get_policy_set(const NetlinkPolicySet *policy_set, uint16_t attr_type) _pure_;
const NetlinkPolicySetUnion *policy_set_get_policy_set_union(const NetlinkPolicySet *policy_set,
                                                             uint16_t attr_type) _pure_;

// The attribute whose string names the kind of a string union; the union must have one.
uint16_t policy_set_union_get_match_attribute(const NetlinkPolicySetUnion *policy_set_union) _pure_;
// NULL when no member has that key.
const NetlinkPolicySet *policy_set_union_get_policy_set_by_string(const NetlinkPolicySetUnion *policy_set_union,
                                                                  const char *string) _pure_;
const NetlinkPolicySet *policy_set_union_get_policy_set_by_family(const NetlinkPolicySetUnion *policy_set_union,
                                                                  int family) _pure_;

// The entries of the protocol roots, NULL for a message type they do not know.
const NetlinkPolicy *rtnl_get_policy(uint16_t nlmsg_type) _pure_;
const NetlinkPolicy *nfnl_get_policy(uint16_t nlmsg_type) _pure_;
// The top-level set of a generic-netlink family, NULL for a family without a table.
const NetlinkPolicySet *genl_get_policy_set_by_name(const char *name) _pure_;

// The top-level set and the length of the fixed header behind the netlink header, for a message
// type on nl's protocol. Either output may be NULL. -EOPNOTSUPP for an unknown protocol or type;
// generic netlink answers -ENOENT for a family that is not resolved.
int netlink_get_policy_set_and_header_size(vx_netlink *nl, uint16_t type, const NetlinkPolicySet **ret_policy_set,
                                           size_t *ret_header_size);
}
