// The attribute policies: table bounds, the root of each protocol, unions chosen by kind and family,
// and what building and reading a message make of them.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/if_tunnel.h>
#include <linux/net_namespace.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netlink-internal.h"
#include "netlink-socket.h"
#include "netlink-types.h"

namespace {

// A connection of the protocol, or a skip when the kernel does not offer it.
OwnedNetlink open_protocol(int protocol) {
        // The result is null only for a missing protocol or a failed open. Callers that can go on
        // without the protocol test for null and skip it.
        OwnedNetlink nl;
        int r = netlink_open_family(nl.put(), protocol);
        // Only a protocol the kernel was built without is tolerated. Other errors are recorded as
        // failures below, yet the function still returns, because an EXPECT does not leave it.
        if (r == -EPROTONOSUPPORT)
                return nullptr;
        EXPECT_EQ(r, 0) << strerror(-r);
        return nl;
}

// Goes the same way a message does: the message type picks the root policy, and the root policy
// holds the set of top-level attributes. It gives null if RTM_NEWLINK has no policy.
const NetlinkPolicySet *link_set() {
        const NetlinkPolicy *p = rtnl_get_policy(RTM_NEWLINK);
        return p ? policy_get_policy_set(p) : nullptr;
}

TEST(NetlinkTypes, LinkAttributesEndAt57) {
        const NetlinkPolicySet *set = link_set();
        ASSERT_TRUE(set);
        // The count is one more than the highest attribute number, since the table is indexed by
        // attribute and slot 0 is part of it: 57 + 1 = 58.
        EXPECT_EQ(set->count, 58);
        // Attribute 0 lies inside the table but has no policy, so a lookup must look at the slot
        // as well as at the bound.
        EXPECT_EQ(policy_set_get_policy(set, IFLA_UNSPEC), nullptr);
        const NetlinkPolicy *last = policy_set_get_policy(set, IFLA_PARENT_DEV_BUS_NAME);
        ASSERT_TRUE(last);
        EXPECT_EQ(policy_get_type(last), NETLINK_TYPE_STRING);
        EXPECT_EQ(policy_set_get_policy(set, 58), nullptr);
        // The largest number a 16-bit attribute type can hold. A lookup that indexed without
        // comparing against the count would read far past the table.
        EXPECT_EQ(policy_set_get_policy(set, UINT16_MAX), nullptr);
        // A gap inside the range is not allowed either.
        EXPECT_EQ(policy_set_get_policy(set, IFLA_COST), nullptr);
}

// The same number means different things on different protocols, so the lookup takes the
// connection as well as the type. Each row gives the expected result and, on success, the size of
// the fixed header that stands between the netlink header and the first attribute.
TEST(NetlinkTypes, HeaderAndSetByProtocol) {
        OwnedNetlink route = open_protocol(NETLINK_ROUTE), generic = open_protocol(NETLINK_GENERIC),
                     netfilter = open_protocol(NETLINK_NETFILTER), uevent = open_protocol(NETLINK_KOBJECT_UEVENT);
        // Route and generic netlink are required. The other two may be null here, and the loop
        // passes over their rows.
        ASSERT_TRUE(route && generic);

        // Header sizes are those of the kernel structs before padding, which is why a namespace id
        // message has 1 and not 4. An error has 20: a 4-byte error code and the 16-byte header of
        // the request. Netfilter types carry the subsystem in the high byte, so a new set element
        // is 10 << 8 | 12 = 2572.
        struct {
                vx_netlink *nl;
                uint16_t type;
                int result;
                size_t header_size;
        } cases[] = {
                {route.get(), RTM_NEWLINK, 0, 16},
                {route.get(), RTM_GETLINKPROP, 0, 16},
                {route.get(), RTM_DELADDR, 0, 8},
                {route.get(), RTM_NEWTCLASS, 0, 20},
                {route.get(), RTM_NEWNSID, 0, 1},
                {route.get(), RTM_NEWNEXTHOP, 0, 8},
                {route.get(), NLMSG_NOOP, -EOPNOTSUPP, 0},
                {route.get(), RTM_NEWSTATS, -EOPNOTSUPP, 0},
                {route.get(), 111, -EOPNOTSUPP, 0},
                {route.get(), NLMSG_ERROR, 0, 20},
                {route.get(), NLMSG_DONE, 0, 0},
                {generic.get(), GENL_ID_CTRL, 0, 4},
                {generic.get(), NLMSG_ERROR, 0, 20},
                {generic.get(), GENL_ID_CTRL + 1, -ENOENT, 0},
                {netfilter.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWSETELEM, 0, 4},
                {netfilter.get(), NFNL_MSG_BATCH_BEGIN, 0, 4},
                {netfilter.get(), NLMSG_ERROR, 0, 20},
                {netfilter.get(), NFNL_SUBSYS_CTNETLINK << 8 | 0, -EOPNOTSUPP, 0},
                {netfilter.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETTABLE, -EOPNOTSUPP, 0},
                {uevent.get(), RTM_NEWLINK, -EOPNOTSUPP, 0},
        };
        for (const auto &c : cases) {
                if (!c.nl)
                        continue; // a protocol this kernel lacks
                SCOPED_TRACE(testing::Message() << "protocol " << c.nl->protocol << " type " << c.type);
                const NetlinkPolicySet *set = nullptr;
                // Both outputs start with values no successful lookup gives, so the error branch
                // can tell that they were left alone. Zero would not do for the size, as
                // NLMSG_DONE really has a header of 0 bytes.
                size_t header_size = SIZE_MAX;
                EXPECT_EQ(netlink_get_policy_set_and_header_size(c.nl, c.type, &set, &header_size), c.result);
                if (c.result == 0) {
                        EXPECT_TRUE(set);
                        EXPECT_EQ(header_size, c.header_size);
                } else {
                        // A refused type must not leave half a result: the caller's set and size
                        // keep what they held before the call.
                        EXPECT_EQ(set, nullptr);
                        EXPECT_EQ(header_size, SIZE_MAX);
                }
        }
}

TEST(NetlinkTypes, UnionsByKindAndFamily) {
        // Two steps down from the link attributes: IFLA_LINKINFO is a plain nested set, and inside
        // it IFLA_INFO_DATA is a union whose set is not known until the kind is.
        const NetlinkPolicySetUnion *kinds =
                policy_set_get_policy_set_union(policy_set_get_policy_set(link_set(), IFLA_LINKINFO), IFLA_INFO_DATA);
        ASSERT_TRUE(kinds);
        // The union names the sibling attribute whose string selects the set. Reading a message
        // depends on it, because there the kind comes from the data and not from the caller.
        EXPECT_EQ(policy_set_union_get_match_attribute(kinds), IFLA_INFO_KIND);
        const NetlinkPolicySet *vlan = policy_set_union_get_policy_set_by_string(kinds, "vlan");
        ASSERT_TRUE(vlan);
        EXPECT_EQ(policy_get_type(policy_set_get_policy(vlan, IFLA_VLAN_ID)), NETLINK_TYPE_U16);
        // A kind without data attributes of its own has no set, and null is the answer rather than
        // an empty set.
        EXPECT_EQ(policy_set_union_get_policy_set_by_string(kinds, "dummy"), nullptr);
        // Kinds are compared exactly, with upper and lower case kept apart.
        EXPECT_EQ(policy_set_union_get_policy_set_by_string(kinds, "VLAN"), nullptr);
        // Kinds that share a set find the same one.
        EXPECT_EQ(policy_set_union_get_policy_set_by_string(kinds, "gretap")->policies,
                  policy_set_union_get_policy_set_by_string(kinds, "ip6erspan")->policies);
        // ipip and sit differ only in the width of their flags.
        EXPECT_EQ(policy_get_type(policy_set_get_policy(policy_set_union_get_policy_set_by_string(kinds, "ipip"),
                                                        IFLA_IPTUN_FLAGS)),
                  NETLINK_TYPE_U32);
        // One attribute number, two widths: 4 bytes under ipip, 2 bytes under sit. Merging the two
        // sets would make typed reads and appends of one of the kinds fail with a type mismatch.
        EXPECT_EQ(policy_get_type(policy_set_get_policy(policy_set_union_get_policy_set_by_string(kinds, "sit"),
                                                        IFLA_IPTUN_FLAGS)),
                  NETLINK_TYPE_U16);

        // This union is selected by the address family in the link header, not by a string
        // attribute.
        const NetlinkPolicySetUnion *af_spec = policy_set_get_policy_set_union(link_set(), IFLA_AF_SPEC);
        ASSERT_TRUE(af_spec);
        const NetlinkPolicySet *by_family = policy_set_union_get_policy_set_by_family(af_spec, AF_UNSPEC);
        ASSERT_TRUE(by_family);
        // With AF_UNSPEC the attributes are themselves numbered by address family, so AF_INET6 is
        // used as an attribute type here and leads to a further nested set.
        EXPECT_TRUE(policy_set_get_policy_set(by_family, AF_INET6));
        EXPECT_TRUE(policy_set_union_get_policy_set_by_family(af_spec, AF_BRIDGE));
        // AF_INET6 is a valid attribute inside the AF_UNSPEC set but not a family that selects a
        // set. The two uses of the number must not be mixed up.
        EXPECT_EQ(policy_set_union_get_policy_set_by_family(af_spec, AF_INET6), nullptr);

        // Generic netlink families are looked up by name because the kernel hands out most of
        // their numeric ids at run time.
        EXPECT_TRUE(genl_get_policy_set_by_name("nlctrl"));
        EXPECT_TRUE(genl_get_policy_set_by_name("wireguard"));
        EXPECT_EQ(genl_get_policy_set_by_name("team"), nullptr);
}

class NetlinkTypesMessage : public testing::Test {
      protected:
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // connection without checking it.
        void SetUp() override { ASSERT_EQ(vx_netlink_open(rtnl.put()), 0); }

        OwnedNetlinkMessage new_link() {
                OwnedNetlinkMessage m;
                // An EXPECT is needed because ASSERT macros return without a value and work only
                // in void functions. Index 0 names no link, which is enough for messages that are
                // never sent.
                EXPECT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_NEWLINK, 0), 0);
                return m;
        }

        // Messages are built for this connection and rewound with it. They are locals of the test
        // bodies, so they are gone before the fixture closes it.
        OwnedNetlink rtnl;
};

// Each limit counts characters without the terminating NUL: the kernel's name buffers of 16, 128
// and 256 bytes leave 15, 127 and 255.
TEST_F(NetlinkTypesMessage, StringLimits) {
        struct {
                uint16_t container; // 0: the top level
                uint16_t attr;
                size_t limit;
        } cases[] = {
                {0, IFLA_IFNAME, 15},
                {0, IFLA_ALT_IFNAME, 127},
                {0, IFLA_IFALIAS, 255},
                {IFLA_PROP_LIST, IFLA_ALT_IFNAME, 127},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.attr);
                OwnedNetlinkMessage m = new_link();
                if (c.container != 0) {
                        // Inside the container the policies come from the nested set, so the limit
                        // on alternative names has to be declared there too. It stays open, since
                        // the message is only measured and not read.
                        ASSERT_EQ(vx_netlink_message_open_container(m.get(), c.container), 0);
                }
                // Taken after the container is opened, so that the container's own header does not
                // count in the differences below.
                uint32_t before = m->hdr->nlmsg_len;
                EXPECT_EQ(vx_netlink_message_append_string(m.get(), c.attr, std::string(c.limit + 1, 'x').c_str()),
                          -EINVAL);
                // The length check comes before anything is written, so a refused string leaves no
                // trace in the message.
                EXPECT_EQ(m->hdr->nlmsg_len, before);
                EXPECT_EQ(vx_netlink_message_append_string(m.get(), c.attr, std::string(c.limit, 'x').c_str()), 0);
                // An attribute is a 4-byte header, the string and its NUL, rounded up to 4. A
                // 15-character name takes 4 + 15 + 1 = 20 bytes.
                EXPECT_EQ(m->hdr->nlmsg_len, before + ALIGN_TO(4 + c.limit + 1, 4));
        }
        // Unlimited strings take any length that fits.
        OwnedNetlinkMessage m = new_link();
        EXPECT_EQ(vx_netlink_message_append_string(m.get(), IFLA_QDISC, std::string(1000, 'q').c_str()), 0);
}

// Two errors are kept apart: -EOPNOTSUPP for an attribute the set does not declare, and -EINVAL
// for one that is declared with another type.
TEST_F(NetlinkTypesMessage, UndeclaredAndMistypedAttributes) {
        OwnedNetlinkMessage m = new_link();
        uint32_t before = m->hdr->nlmsg_len;
        EXPECT_EQ(vx_netlink_message_append_u32(m.get(), IFLA_COST, 1), -EOPNOTSUPP);
        EXPECT_EQ(vx_netlink_message_append_u32(m.get(), 58, 1), -EOPNOTSUPP);
        EXPECT_EQ(vx_netlink_message_append_u16(m.get(), IFLA_MTU, 1), -EINVAL);
        EXPECT_EQ(vx_netlink_message_append_string(m.get(), IFLA_MTU, "x"), -EINVAL);
        EXPECT_EQ(vx_netlink_message_append_flag(m.get(), IFLA_IFNAME), -EINVAL);
        EXPECT_EQ(vx_netlink_message_open_container(m.get(), IFLA_MTU), -EINVAL);
        // IFLA_LINKINFO is nested but not a union, so opening it with a key is a type mismatch
        // even though "vlan" is a valid kind elsewhere.
        EXPECT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_LINKINFO, "vlan"), -EINVAL);
        // One comparison covers all the refusals above, since an append that slipped through would
        // have made the message longer.
        EXPECT_EQ(m->hdr->nlmsg_len, before);

        // Raw data does not ask the policy.
        EXPECT_EQ(vx_netlink_message_append_data(m.get(), IFLA_COST, "ab", 2), 0);
        // Reading starts only after a rewind, which puts the message back at its top level.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        uint32_t mtu;
        // The attribute is in the message by now, but a typed read asks the policy first and
        // refuses it all the same.
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_COST, &mtu), -EOPNOTSUPP);
        // The message holds no MTU, yet the answer is the type error: the declared type is
        // compared before the attribute is looked for.
        EXPECT_EQ(vx_netlink_message_read_u16(m.get(), IFLA_MTU, nullptr), -EINVAL);
        char buf[2];
        // The raw read returns the length of the attribute's data, here the 2 bytes appended
        // above.
        EXPECT_EQ(vx_netlink_message_read(m.get(), IFLA_COST, sizeof(buf), buf), 2);
}

TEST_F(NetlinkTypesMessage, LinkKindChoosesTheDataAttributes) {
        OwnedNetlinkMessage m = new_link();
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
        uint32_t before = m->hdr->nlmsg_len;
        // The kind is resolved before anything is appended. Otherwise a refused kind would leave a
        // stray IFLA_INFO_KIND behind, which the length check below would show.
        EXPECT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "dummy"), -EOPNOTSUPP);
        EXPECT_EQ(m->hdr->nlmsg_len, before);
        ASSERT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "vlan"), 0);
        EXPECT_EQ(vx_netlink_message_append_u16(m.get(), IFLA_VLAN_ID, 42), 0);
        // One past the last VLAN attribute, 5 + 1 = 6. The refusal shows that the VLAN set is in
        // force inside the container and not the link's own, where 6 would be looked up
        // differently.
        EXPECT_EQ(vx_netlink_message_append_u16(m.get(), IFLA_VLAN_PROTOCOL + 1, 1), -EOPNOTSUPP);
        // Containers close from the inside out: first the data, then the link info.
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);

        // Read back, the kind attribute that opening appended chooses the set again.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_LINKINFO), 0);
        const char *kind;
        ASSERT_EQ(vx_netlink_message_read_string(m.get(), IFLA_INFO_KIND, &kind), 0);
        EXPECT_STREQ(kind, "vlan");
        // Works only because the kind lies next to the data in the same container. The union finds
        // its set through that sibling.
        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_INFO_DATA), 0);
        uint16_t id;
        ASSERT_EQ(vx_netlink_message_read_u16(m.get(), IFLA_VLAN_ID, &id), 0);
        EXPECT_EQ(id, 42);
}

TEST_F(NetlinkTypesMessage, AfSpecByFamily) {
        struct {
                uint8_t family;
                int open;
                uint16_t inner; // an attribute the chosen set takes
        } cases[] = {
                {AF_BRIDGE, 0, IFLA_BRIDGE_FLAGS},
                {AF_UNSPEC, 0, AF_INET6},
                {AF_INET6, -EOPNOTSUPP, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.family);
                OwnedNetlinkMessage m = new_link();
                // The family has to be in the link header before the container is opened, since it
                // is what selects the set.
                ASSERT_EQ(vx_rtnl_message_link_set_family(m.get(), c.family), 0);
                // No key is passed for this union, unlike for link kinds. The plain open call
                // takes the family from the message's header.
                ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_AF_SPEC), c.open);
                if (c.open < 0)
                        continue;
                if (c.family == AF_BRIDGE) {
                        ASSERT_EQ(vx_netlink_message_append_u16(m.get(), c.inner, 1), 0);
                } else {
                        // The address family serves as attribute type here, and it opens a second
                        // container within the first.
                        ASSERT_EQ(vx_netlink_message_open_container(m.get(), c.inner), 0);
                        ASSERT_EQ(vx_netlink_message_append_u8(m.get(), IFLA_INET6_ADDR_GEN_MODE, 1), 0);
                        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
                }
                ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);

                ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
                // On the way back the family is read from the header again, so nothing has to be
                // remembered from building the message.
                ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_AF_SPEC), 0);
                if (c.family == AF_BRIDGE) {
                        // A null destination still checks that the attribute is present and has
                        // the declared type.
                        EXPECT_EQ(vx_netlink_message_read_u16(m.get(), c.inner, nullptr), 0);
                } else {
                        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), c.inner), 0);
                        uint8_t mode;
                        // Success is 1 here, not 0 as for the 16-bit read above, so a caller
                        // should test for a negative result.
                        EXPECT_EQ(vx_netlink_message_read_u8(m.get(), IFLA_INET6_ADDR_GEN_MODE, &mode), 1);
                        EXPECT_EQ(mode, 1);
                }
        }
}

// What an encapsulation contains depends on its type, and no set is declared for it. Containers
// are therefore refused and the caller handles the contents as bytes.
TEST_F(NetlinkTypesMessage, EncapsulationsAreRawData) {
        OwnedNetlinkMessage route;
        ASSERT_EQ(vx_rtnl_message_new_route(rtnl.get(), route.put(), RTM_NEWROUTE, AF_INET, RTPROT_STATIC), 0);
        uint32_t before = route->hdr->nlmsg_len;
        EXPECT_EQ(vx_netlink_message_open_container(route.get(), RTA_ENCAP), -EOPNOTSUPP);
        EXPECT_EQ(route->hdr->nlmsg_len, before);
        const uint8_t encap[] = {8, 0, 1, 0, 1, 2, 3, 4};
        // The nested flag shares the 16-bit type field with the attribute number. The reads below
        // leave it out and still find the attribute, so the flag is masked off when attributes are
        // matched.
        ASSERT_EQ(vx_netlink_message_append_data(route.get(), RTA_ENCAP | NLA_F_NESTED, encap, sizeof(encap)), 0);
        ASSERT_EQ(vx_netlink_message_rewind(route.get(), rtnl.get()), 0);
        // The flag on the wire does not matter: without a nested set in the policy the attribute
        // cannot be entered.
        EXPECT_EQ(vx_netlink_message_enter_container(route.get(), RTA_ENCAP), -EOPNOTSUPP);
        uint8_t back[sizeof(encap)];
        EXPECT_EQ(vx_netlink_message_read(route.get(), RTA_ENCAP, sizeof(back), back), (int) sizeof(encap));
        EXPECT_EQ(memcmp(back, encap, sizeof(encap)), 0);

        OwnedNetlinkMessage nexthop;
        ASSERT_EQ(vx_rtnl_message_new_nexthop(rtnl.get(), nexthop.put(), RTM_NEWNEXTHOP, AF_INET, RTPROT_STATIC), 0);
        EXPECT_EQ(vx_netlink_message_open_container(nexthop.get(), NHA_ENCAP), -EOPNOTSUPP);
}

TEST_F(NetlinkTypesMessage, NamespaceIdHeaderIsAligned) {
        OwnedNetlinkMessage m;
        ASSERT_EQ(vx_rtnl_message_new_nsid(rtnl.get(), m.put(), RTM_NEWNSID), 0);
        // The header of this message is a single byte, but attributes start on a 4-byte boundary.
        // Hence 16 + 4 = 20 bytes before the first attribute.
        EXPECT_EQ(m->hdr->nlmsg_len, NLMSG_HDRLEN + 4U);
        ASSERT_EQ(vx_netlink_message_append_s32(m.get(), NETNSA_FD, 7), 0);
        struct rtattr rta;
        // Looks for the attribute at byte 20. Without the padding it would start at byte 17, and
        // the kernel would misread it.
        memcpy(&rta, reinterpret_cast<uint8_t *>(m->hdr) + NLMSG_HDRLEN + 4, sizeof(rta));
        EXPECT_EQ(rta.rta_type, NETNSA_FD);
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        // With no buffer the read only reports the size of the data.
        EXPECT_EQ(vx_netlink_message_read(m.get(), NETNSA_FD, 4, nullptr), 4);
}

TEST(NetlinkTypes, ErrorAttributesOnEveryProtocol) {
        // An extended acknowledgement: error, the echoed request header only (capped), then a message.
        struct {
                // The parts are 16, 20, 4 and 12 bytes, all multiples of 4, so the compiler adds
                // no gaps and the struct matches the 52 bytes of the wire format.
                struct nlmsghdr hdr;
                struct nlmsgerr err;
                struct rtattr msg_attr;
                char msg[12];
        } bytes = {};
        bytes.hdr = {.nlmsg_len = sizeof(bytes),
                     .nlmsg_type = NLMSG_ERROR,
                     .nlmsg_flags = NLM_F_CAPPED | NLM_F_ACK_TLVS,
                     .nlmsg_seq = 1};
        bytes.err.error = -EINVAL;
        // The failed request claims 36 bytes, but only its 16-byte header is echoed, as
        // NLM_F_CAPPED says. A parser that went by the length alone would skip another 20 bytes
        // and miss the message attribute.
        bytes.err.msg = {.nlmsg_len = 36, .nlmsg_type = 99};
        // The length includes the attribute's own header: 4 + 12 = 16. The text fills its array
        // exactly, 11 characters and the NUL.
        bytes.msg_attr = {.rta_len = sizeof(bytes.msg_attr) + sizeof(bytes.msg), .rta_type = NLMSGERR_ATTR_MSG};
        strcpy(bytes.msg, "bad request");

        // Errors have the same layout on each of these protocols, so the text must be readable
        // whatever policies the protocol has for its own types.
        for (int protocol : {NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_NETFILTER}) {
                SCOPED_TRACE(protocol);
                OwnedNetlink nl = open_protocol(protocol);
                if (!nl)
                        continue;
                OwnedNetlinkMessage m = vxtest::netlink_message_from_bytes(nl.get(), &bytes, sizeof(bytes));
                ASSERT_TRUE(m);
                // The error code is returned as it stands in the message, already negative.
                EXPECT_EQ(vx_netlink_message_get_errno(m.get()), -EINVAL);
                const char *text;
                ASSERT_EQ(vx_netlink_message_read_string(m.get(), NLMSGERR_ATTR_MSG, &text), 0);
                EXPECT_STREQ(text, "bad request");
        }
}

} // namespace
