// Policy lookups, and the choice of fixed header and top-level set for a message type.
#include <errno.h>
#include <linux/netlink.h>
#include <string.h>

#include "log.h"
#include "netlink-genl.h"
#include "netlink-internal.h"
#include "netlink-types-internal.h"
#include "netlink-types.h"

using namespace netlink_tables;

namespace {

// The attributes the kernel may add to an error or acknowledgement: a message text and the offset
// of the offending attribute.
POLICY_SET(nlmsgerr_attr, 3, {NLMSGERR_ATTR_MSG, string()}, {NLMSGERR_ATTR_OFFS, u32});

// The answer to NLMSG_DONE carries no attributes.
constexpr NetlinkPolicy empty_policies[1] = {};
// One blank entry gives the set a non-null table, and numbers from 1 up fail the count check.
// NLMSG_DONE needs a real set because the lookup below insists on a set pointer.
constexpr NetlinkPolicySet empty_set = {1, empty_policies};

// The control messages every protocol shares.
POLICY_SET(basic_root, 4, {NLMSG_ERROR, nested(&nlmsgerr_attr_set, sizeof(struct nlmsgerr))},
           {NLMSG_DONE, nested(&empty_set)});

} // namespace

// Ask for the type first: it decides which of the container getters below may be called.
NetlinkAttributeType policy_get_type(const NetlinkPolicy *policy) {
        assert_se(policy);
        return policy->type;
}

// What the number means depends on the type: for a container it is the length of the fixed header
// before the attributes, for strings and binary data the size from the table.
size_t policy_get_size(const NetlinkPolicy *policy) {
        assert_se(policy);
        return policy->size;
}

// Meant for nested entries that name a set. Another type, or a nested entry without a set, fails
// the checks instead of returning null.
const NetlinkPolicySet *policy_get_policy_set(const NetlinkPolicy *policy) {
        assert_se(policy);
        assert_se(policy->type == NETLINK_TYPE_NESTED);
        assert_se(policy->policy_set);
        return policy->policy_set;
}

// Both kinds of union come through here, so the caller still has to use the type to choose between
// the string and the family lookup.
const NetlinkPolicySetUnion *policy_get_policy_set_union(const NetlinkPolicy *policy) {
        assert_se(policy);
        assert_se(IN_SET(policy->type, NETLINK_TYPE_NESTED_UNION_BY_STRING, NETLINK_TYPE_NESTED_UNION_BY_FAMILY));
        assert_se(policy->policy_set_union);
        return policy->policy_set_union;
}

const NetlinkPolicy *policy_set_get_policy(const NetlinkPolicySet *policy_set, uint16_t attr_type) {
        assert_se(policy_set);
        assert_se(policy_set->count == 0 || policy_set->policies);
        // Numbers come from messages and may exceed the table, so this test must precede the
        // indexing. With a count of 4, number 3 is the last valid one.
        if (attr_type >= policy_set->count)
                return nullptr;
        const NetlinkPolicy *policy = &policy_set->policies[attr_type];
        // A gap in a table is reported like a number past its end, so callers have one null case
        // to handle.
        return policy->type == NETLINK_TYPE_UNSPEC ? nullptr : policy;
}

// Null means the attribute is unknown. A known attribute that is not a nested container is a
// caller error and fails the check in policy_get_policy_set.
const NetlinkPolicySet *policy_set_get_policy_set(const NetlinkPolicySet *policy_set, uint16_t attr_type) {
        const NetlinkPolicy *policy = policy_set_get_policy(policy_set, attr_type);
        return policy ? policy_get_policy_set(policy) : nullptr;
}

const NetlinkPolicySetUnion *policy_set_get_policy_set_union(const NetlinkPolicySet *policy_set, uint16_t attr_type) {
        const NetlinkPolicy *policy = policy_set_get_policy(policy_set, attr_type);
        return policy ? policy_get_policy_set_union(policy) : nullptr;
}

// For string unions only: family unions declare 0 and would fail the second check.
uint16_t policy_set_union_get_match_attribute(const NetlinkPolicySetUnion *policy_set_union) {
        assert_se(policy_set_union);
        assert_se(policy_set_union->match_attribute != 0);
        return policy_set_union->match_attribute;
}

const NetlinkPolicySet *policy_set_union_get_policy_set_by_string(const NetlinkPolicySetUnion *policy_set_union,
                                                                  const char *string) {
        assert_se(policy_set_union);
        assert_se(policy_set_union->elements);
        assert_se(string);
        // Comparison is exact and case-sensitive, and the first match wins. The returned set lies
        // inside the union's own table.
        for (size_t i = 0; i < policy_set_union->count; i++)
                if (strcmp(policy_set_union->elements[i].string, string) == 0)
                        return &policy_set_union->elements[i].policy_set;
        return nullptr;
}

const NetlinkPolicySet *policy_set_union_get_policy_set_by_family(const NetlinkPolicySetUnion *policy_set_union,
                                                                  int family) {
        assert_se(policy_set_union);
        assert_se(policy_set_union->elements);
        for (size_t i = 0; i < policy_set_union->count; i++)
                if (policy_set_union->elements[i].family == family)
                        return &policy_set_union->elements[i].policy_set;
        // A family without an element is an ordinary outcome, so it gives null.
        return nullptr;
}

int netlink_get_policy_set_and_header_size(vx_netlink *nl, uint16_t type, const NetlinkPolicySet **ret_policy_set,
                                           size_t *ret_header_size) {
        assert_se(nl);

        const NetlinkPolicy *policy;
        // Error and done messages are handled before the protocol is looked at, so they resolve
        // the same way even on a protocol the switch rejects.
        if (IN_SET(type, NLMSG_ERROR, NLMSG_DONE))
                policy = policy_set_get_policy(&basic_root_set, type);
        else
                switch (nl->protocol) {
                case NETLINK_ROUTE:
                        policy = rtnl_get_policy(type);
                        break;
                case NETLINK_NETFILTER:
                        policy = nfnl_get_policy(type);
                        break;
                case NETLINK_GENERIC:
                        // Generic netlink needs the connection as well as the type, because family
                        // ids are assigned at run time. It fills the outputs itself, so the code
                        // below is skipped.
                        return genl_get_policy_set_and_header_size(nl, type, ret_policy_set, ret_header_size);
                default:
                        return -EOPNOTSUPP;
                }
        // Unknown types end here with the same error as unsupported protocols.
        if (!policy || policy->type != NETLINK_TYPE_NESTED)
                return -EOPNOTSUPP;
        // Every message type's entry names its set.
        assert_se(policy->policy_set);

        // Either output may be null here. They are written after the checks, so the -EOPNOTSUPP
        // returns leave them untouched.
        if (ret_policy_set)
                *ret_policy_set = policy->policy_set;
        if (ret_header_size)
                *ret_header_size = policy->size;
        return 0;
}
