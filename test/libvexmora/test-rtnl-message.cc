// Route-netlink messages: the flags and headers of the constructors, the header accessors, and a round
// trip with the kernel in a private network namespace, read next to what `ip -j` prints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

// Gives each test its own route socket, which the constructors need as context. The tests on this
// fixture only build and inspect messages in memory and send nothing. A fatal failure in SetUp()
// keeps the test body from running, so the bodies may use rtnl without checking it.
class RtnlMessage : public testing::Test {
      protected:
        void SetUp() override { ASSERT_EQ(vx_netlink_open(rtnl.put()), 0); }
        OwnedNetlink rtnl;
};

using Constructor = std::function<int(vx_netlink *, vx_netlink_message **)>;

// Each row builds one message and compares its flags, or expects -EINVAL for arguments that make
// no sense for that type. The flags decide whether the kernel creates, replaces or refuses, so a
// changed bit changes what a request does.
TEST_F(RtnlMessage, ConstructorsAddTheirFlags) {
        struct {
                const char *name;
                Constructor make;
                int result;
                // The whole flag word. 0x005 is NLM_F_REQUEST (0x1) with NLM_F_ACK (0x4), common
                // to all successful rows. Above that, 0x400 is create, 0x200 exclusive, 0x100
                // replace and 0x800 append: 0x605 creates and fails if the object exists, 0x505
                // creates or replaces, 0xc05 creates or appends, and 0x105 only replaces.
                uint16_t flags;
        } cases[] = {
                {"new link", [](auto nl, auto ret) { return vx_rtnl_message_new_link(nl, ret, RTM_NEWLINK, 0); }, 0,
                 0x605},
                {"change link", [](auto nl, auto ret) { return vx_rtnl_message_new_link(nl, ret, RTM_NEWLINK, 3); }, 0,
                 0x005},
                {"link property",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_link(nl, ret, RTM_NEWLINKPROP, 3); }, 0, 0xe05},
                {"link of address type",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_link(nl, ret, RTM_NEWADDR, 0); }, -EINVAL, 0},
                {"address dump",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_GETADDR, 0, AF_UNSPEC); }, 0,
                 0x005},
                {"address without link",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_NEWADDR, 0, AF_INET); }, -EINVAL,
                 0},
                {"address without family",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_NEWADDR, 1, AF_UNSPEC); },
                 -EINVAL, 0},
                {"address of negative link",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_GETADDR, -1, AF_UNSPEC); },
                 -EINVAL, 0},
                {"address update",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr_update(nl, ret, 1, AF_INET6); }, 0, 0x105},
                {"new route",
                 [](auto nl, auto ret) {
                         // Routes are created with append, 0xc05, so one that exists is not
                         // replaced. Bridge neighbours get the same flags, while IPv6 neighbours
                         // get 0x505 and are replaced.
                         return vx_rtnl_message_new_route(nl, ret, RTM_NEWROUTE, AF_INET, RTPROT_BOOT);
                 },
                 0, 0xc05},
                {"route dump",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_route(nl, ret, RTM_GETROUTE, AF_UNSPEC, 0); }, 0,
                 0x005},
                {"route without family",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_route(nl, ret, RTM_NEWROUTE, AF_UNSPEC, 0); },
                 -EINVAL, 0},
                {"bridge neighbour",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_neigh(nl, ret, RTM_NEWNEIGH, 2, AF_BRIDGE); }, 0,
                 0xc05},
                {"IPv6 neighbour",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_neigh(nl, ret, RTM_NEWNEIGH, 2, AF_INET6); }, 0,
                 0x505},
                {"packet neighbour",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_neigh(nl, ret, RTM_NEWNEIGH, 2, AF_PACKET); },
                 -EINVAL, 0},
                {"new nexthop",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_nexthop(nl, ret, RTM_NEWNEXTHOP, AF_INET6, 4); }, 0,
                 0x505},
                {"nexthop removal with family",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_nexthop(nl, ret, RTM_DELNEXTHOP, AF_INET, 0); },
                 -EINVAL, 0},
                {"nexthop query",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_nexthop(nl, ret, RTM_GETNEXTHOP, AF_INET, 0); }, 0,
                 0x005},
                {"nexthop query by protocol",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_nexthop(nl, ret, RTM_GETNEXTHOP, AF_INET, 3); },
                 -EINVAL, 0},
                {"new rule",
                 [](auto nl, auto ret) {
                         // Rules are created exclusively: adding the same one twice is an error
                         // and not a silent success.
                         return vx_rtnl_message_new_routing_policy_rule(nl, ret, RTM_NEWRULE, AF_INET);
                 },
                 0, 0x605},
                {"new qdisc",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_traffic_control(nl, ret, RTM_NEWQDISC, 1, 2, 3); },
                 0, 0x505},
                {"class dump",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_traffic_control(nl, ret, RTM_GETTCLASS, 1, 2, 3); },
                 0, 0x005},
                {"new label",
                 [](auto nl, auto ret) {
                         // Labels use create and replace, so sending a label again with another
                         // value updates it.
                         return vx_rtnl_message_new_addrlabel(nl, ret, RTM_NEWADDRLABEL, 1, AF_INET6);
                 },
                 0, 0x505},
                {"new multicast entry",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_mdb(nl, ret, RTM_NEWMDB, 1); }, 0, 0x505},
                {"new namespace id", [](auto nl, auto ret) { return vx_rtnl_message_new_nsid(nl, ret, RTM_NEWNSID); },
                 0, 0x005},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A pointer value no constructor can return. Starting from null would not show the
                // difference between a failed call that left the output alone and one that wrote
                // null to it.
                vx_netlink_message *m = reinterpret_cast<vx_netlink_message *>(0x1);
                ASSERT_EQ(c.make(rtnl.get(), &m), c.result);
                if (c.result < 0) {
                        // On failure the output must keep its old value. The loop then goes on
                        // before anything takes ownership, since the marker must never be
                        // dereferenced or released.
                        EXPECT_EQ(m, reinterpret_cast<vx_netlink_message *>(0x1));
                        continue;
                }
                // Takes ownership only now that the call has succeeded, so the message is released
                // at the end of the iteration even when the check below fails.
                OwnedNetlinkMessage owned{m};
                EXPECT_EQ(m->hdr->nlmsg_flags, c.flags);
        }
}

// Checks that constructor arguments land in the right header fields, reading the raw kernel
// structures as well as the accessors. Using accessors alone could hide a setter and a getter that
// agree on a wrong field.
TEST_F(RtnlMessage, ConstructorsFillTheHeader) {
        OwnedNetlinkMessage route;
        ASSERT_EQ(vx_rtnl_message_new_route(rtnl.get(), route.put(), RTM_NEWROUTE, AF_INET6, RTPROT_STATIC), 0);
        // NLMSG_DATA skips the netlink header, and a route message has its struct rtmsg right
        // behind it.
        const auto *rtm = static_cast<const struct rtmsg *>(NLMSG_DATA(route->hdr));
        EXPECT_EQ(rtm->rtm_family, AF_INET6);
        EXPECT_EQ(rtm->rtm_protocol, RTPROT_STATIC);
        uint8_t protocol;
        ASSERT_EQ(vx_rtnl_message_route_get_protocol(route.get(), &protocol), 0);
        EXPECT_EQ(protocol, RTPROT_STATIC);

        OwnedNetlinkMessage qdisc;
        // The index, handle and parent all differ, so two arguments stored in each other's place
        // would show up in the checks below.
        ASSERT_EQ(vx_rtnl_message_new_traffic_control(rtnl.get(), qdisc.put(), RTM_NEWQDISC, 4, 0x10000, 0xffffffff),
                  0);
        int ifindex;
        uint32_t handle, parent;
        ASSERT_EQ(vx_rtnl_message_traffic_control_get_ifindex(qdisc.get(), &ifindex), 0);
        ASSERT_EQ(vx_rtnl_message_traffic_control_get_handle(qdisc.get(), &handle), 0);
        ASSERT_EQ(vx_rtnl_message_traffic_control_get_parent(qdisc.get(), &parent), 0);
        EXPECT_EQ(ifindex, 4);
        EXPECT_EQ(handle, 0x10000U);
        EXPECT_EQ(parent, 0xffffffffU);
        int family;
        // The family accessor does not cover traffic control messages. It reports that as
        // -EOPNOTSUPP rather than handing back a number the caller might trust.
        EXPECT_EQ(vx_rtnl_message_get_family(qdisc.get(), &family), -EOPNOTSUPP);

        OwnedNetlinkMessage mdb;
        // The constructor takes no family, so it has to fill in AF_BRIDGE by itself, as checked
        // below.
        ASSERT_EQ(vx_rtnl_message_new_mdb(rtnl.get(), mdb.put(), RTM_NEWMDB, 9), 0);
        const auto *bpm = static_cast<const struct br_port_msg *>(NLMSG_DATA(mdb->hdr));
        EXPECT_EQ(bpm->family, AF_BRIDGE);
        EXPECT_EQ(bpm->ifindex, 9U);
}

// Each row gives a setter the largest length it accepts and the one just above it. The limit
// follows the message's family: 32 for IPv4, 128 for IPv6 and 0 when there is none. Address labels
// are the exception and allow 128 even in an IPv4 message.
TEST_F(RtnlMessage, PrefixLengthRanges) {
        struct {
                const char *name;
                Constructor make;
                // All the setters share this signature, so the table can hold plain function
                // pointers to them.
                int (*set)(vx_netlink_message *, uint8_t);
                uint8_t ok, too_long;
        } cases[] = {
                {"IPv4 address",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_NEWADDR, 1, AF_INET); },
                 vx_rtnl_message_addr_set_prefixlen, 32, 33},
                {"IPv6 address",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_NEWADDR, 1, AF_INET6); },
                 vx_rtnl_message_addr_set_prefixlen, 128, 129},
                {"address of no family",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addr(nl, ret, RTM_GETADDR, 0, AF_UNSPEC); },
                 vx_rtnl_message_addr_set_prefixlen, 0, 1},
                {"IPv4 route destination",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_route(nl, ret, RTM_NEWROUTE, AF_INET, 0); },
                 vx_rtnl_message_route_set_dst_prefixlen, 32, 33},
                {"IPv6 route source",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_route(nl, ret, RTM_NEWROUTE, AF_INET6, 0); },
                 vx_rtnl_message_route_set_src_prefixlen, 128, 129},
                {"rule of no family",
                 [](auto nl, auto ret) {
                         // Unlike a route, a rule may be created with AF_UNSPEC. With no address
                         // size to measure against, 0 is accepted and 1 is already too long.
                         return vx_rtnl_message_new_routing_policy_rule(nl, ret, RTM_NEWRULE, AF_UNSPEC);
                 },
                 vx_rtnl_message_routing_policy_rule_set_dst_prefixlen, 0, 1},
                {"IPv4 rule source",
                 [](auto nl, auto ret) {
                         // The source length has a setter separate from the destination one in the
                         // row above, so its limit is tested on its own.
                         return vx_rtnl_message_new_routing_policy_rule(nl, ret, RTM_NEWRULE, AF_INET);
                 },
                 vx_rtnl_message_routing_policy_rule_set_src_prefixlen, 32, 33},
                {"IPv4 address label",
                 [](auto nl, auto ret) { return vx_rtnl_message_new_addrlabel(nl, ret, RTM_NEWADDRLABEL, 1, AF_INET); },
                 vx_rtnl_message_addrlabel_set_prefixlen, 128, 129},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                OwnedNetlinkMessage m;
                ASSERT_EQ(c.make(rtnl.get(), m.put()), 0);
                // Copies the complete message, header included, for which nlmsg_len gives the size
                // in bytes.
                std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(m->hdr),
                                            reinterpret_cast<uint8_t *>(m->hdr) + m->hdr->nlmsg_len);
                // The bad value goes first, while the message is still as built. Were the good
                // value set before it, the comparison below would have to allow for that change.
                EXPECT_EQ(c.set(m.get(), c.too_long), -ERANGE);
                // A refused length must not leave a partial change behind: the message has to
                // match the copy byte for byte.
                EXPECT_EQ(memcmp(before.data(), m->hdr, before.size()), 0);
                EXPECT_EQ(c.set(m.get(), c.ok), 0);
        }
}

// An accessor has to be sure of the header layout before it reads or writes a field. This covers
// the wrong message type, a null output, an empty flag mask, and a message of another netlink
// protocol.
TEST_F(RtnlMessage, AccessorsCheckTheKind) {
        OwnedNetlinkMessage link;
        ASSERT_EQ(vx_rtnl_message_new_link(rtnl.get(), link.put(), RTM_SETLINK, 5), 0);
        uint8_t u8;
        // A link message has no route or address header, so both of these calls would touch bytes
        // that mean something else if they went by position alone.
        EXPECT_EQ(vx_rtnl_message_route_get_table(link.get(), &u8), -EINVAL);
        EXPECT_EQ(vx_rtnl_message_addr_set_scope(link.get(), RT_SCOPE_LINK), -EINVAL);
        // The message kind is right this time; it is the null output pointer that is refused.
        EXPECT_EQ(vx_rtnl_message_link_get_ifindex(link.get(), nullptr), -EINVAL);

        // The second argument holds the new flags and the third the mask of bits to change. The
        // mask ends up in ifi_change, as the last check on this message shows.
        ASSERT_EQ(vx_rtnl_message_link_set_flags(link.get(), IFF_UP, IFF_UP), 0);
        // A mask of zero would change nothing and is refused. The flags are read back after this
        // call, so the check also shows that the refusal left IFF_UP in place.
        EXPECT_EQ(vx_rtnl_message_link_set_flags(link.get(), 0, 0), -EINVAL);
        uint32_t flags;
        ASSERT_EQ(vx_rtnl_message_link_get_flags(link.get(), &flags), 0);
        EXPECT_EQ(flags, (uint32_t) IFF_UP);
        EXPECT_EQ(static_cast<const struct ifinfomsg *>(NLMSG_DATA(link->hdr))->ifi_change, (unsigned) IFF_UP);

        // Generic netlink's controller shares RTM_NEWLINK's number but has a 4-byte header.
        OwnedNetlink generic;
        ASSERT_EQ(netlink_open_family(generic.put(), NETLINK_GENERIC), 0);
        vx_netlink_message *m = nullptr;
        // Here the constructor refuses the socket's protocol, although the type is one it accepts
        // on a route socket. The output stays null.
        EXPECT_EQ(vx_rtnl_message_new_link(generic.get(), &m, RTM_NEWLINK, 0), -EINVAL);
        EXPECT_EQ(m, nullptr);
        OwnedNetlinkMessage controller;
        // message_new() builds the generic message without the route checks, which yields a
        // message whose type number looks like a link but whose header is not one.
        ASSERT_EQ(message_new(generic.get(), controller.put(), RTM_NEWLINK), 0);
        int ifindex, family;
        // Comparing the type number is not enough: the message's protocol must count too, or the
        // index would be read from beyond the short header. The family accessor refuses the same
        // message with a different error, -EOPNOTSUPP.
        EXPECT_EQ(vx_rtnl_message_link_get_ifindex(controller.get(), &ifindex), -EINVAL);
        EXPECT_EQ(vx_rtnl_message_get_family(controller.get(), &family), -EOPNOTSUPP);
}

// The kernel in a private network namespace, with links of several kinds made by `ip`.
class RtnlKernel : public testing::Test {
      protected:
        // Runs body in the sandbox after making the links; skips when the kernel lacks a kind.
        void with_links(const std::function<void(vx_netlink *, vxtest::NetlinkSocket &)> &body) {
                // The links, the sockets and the body all live in the sandbox, so the test's
                // devices do not touch the host's network. The wrapper makes a fatal failure
                // inside end this function as well.
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // Order matters: veth0 has to exist before it gets another name, a macvlan
                        // or a vxlan on top, or addresses. The commands leave six links, counting
                        // both ends of the veth pair, and the loopback device makes seven.
                        const char *setup[] = {
                                "ip link add veth0 mtu 1400 type veth peer name veth1",
                                "ip link property add dev veth0 altname veth0-alternative",
                                "ip link add br0 type bridge",
                                "ip link add mv0 link veth0 type macvlan mode bridge",
                                "ip link add vx0 type vxlan id 42 dstport 4789 dev veth0",
                                "ip tuntap add dev tun0 mode tun",
                                "ip link set veth0 up",
                                "ip addr add 192.0.2.1/24 dev veth0",
                                "ip addr add 198.51.100.7/32 dev veth0 label veth0:lbl",
                                "ip addr add 2001:db8::1/64 dev veth0 nodad",
                        };
                        for (const char *cmd : setup) {
                                int status;
                                // Standard error is merged into the output so that the skip
                                // message shows what ip complained about.
                                std::string out = vxtest::run_command(std::string(cmd) + " 2>&1", &status);
                                // GTEST_SKIP returns from the enclosing lambda, so neither the
                                // remaining commands nor the body run after a failed one.
                                if (status != 0)
                                        GTEST_SKIP() << cmd << ": " << out;
                        }
                        // Opened inside the sandbox because a netlink socket belongs to the
                        // network namespace it was created in. One opened earlier would list the
                        // host's links.
                        OwnedNetlink rtnl;
                        ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                        // Requests and replies travel over this second socket; rtnl serves to
                        // build messages and to interpret the received bytes.
                        vxtest::NetlinkSocket socket(NETLINK_ROUTE);
                        body(rtnl.get(), socket);
                }));
        }

        // The replies to a request, as messages, up to the end of the dump.
        static std::vector<OwnedNetlinkMessage> call(vx_netlink *rtnl, vxtest::NetlinkSocket &socket,
                                                     vx_netlink_message *request, uint32_t seq) {
                // The sequence number ties the replies to this request. Callers on the same socket
                // use different numbers, so an answer to one request is not taken for that of
                // another.
                socket.send(request, seq);
                std::vector<OwnedNetlinkMessage> replies;
                for (const auto &bytes : socket.receive(seq)) {
                        OwnedNetlinkMessage m = vxtest::netlink_message_from_bytes(rtnl, bytes.data(), bytes.size());
                        // A fatal assertion is not possible in a function that returns a value. A
                        // reply that cannot be parsed is recorded as a failure and left out, so
                        // the vector holds no null messages.
                        EXPECT_TRUE(m);
                        if (m)
                                replies.push_back(std::move(m));
                }
                return replies;
        }

        // What a python one-liner makes of `ip -j` output, one sorted line per object.
        static std::vector<std::string> ip_lines(const std::string &ip_args, const std::string &python) {
                // Writing the script to a file avoids quoting it for the shell. The import line is
                // added here, so the scripts below can use json and sys directly. The path is
                // fixed and overwritten by each call.
                vxtest::write_file("/tmp/flatten.py", "import json, sys\n" + python);
                return sorted_lines(vxtest::run_command("ip -j " + ip_args + " | python3 /tmp/flatten.py"));
        }

        // Sorts as text, so index 10 comes before index 2. That is harmless as long as both sides
        // of a comparison are sorted the same way, which the tests do with std::sort on their own
        // lines.
        static std::vector<std::string> sorted_lines(const std::string &text) {
                std::vector<std::string> lines;
                std::istringstream in(text);
                for (std::string line; std::getline(in, line);)
                        lines.push_back(line);
                std::sort(lines.begin(), lines.end());
                return lines;
        }
};

// index name mtu kind altnames vxlan-id
constexpr const char *link_lines_py = R"(
for l in json.load(sys.stdin):
    info = l.get("linkinfo", {})
    kind = info.get("info_kind", "-")
    vni = str(info["info_data"]["id"]) if kind == "vxlan" else "-"
    print(l["ifindex"], l["ifname"], l["mtu"], kind, ",".join(l.get("altnames", [])) or "-", vni)
)";

// Renders one link message as the line link_lines_py prints for the same link, so the six fields
// and their order must stay in step with that script. After the index, veth0 reads "veth0 1400
// veth veth0-alternative -".
std::string link_line(vx_netlink_message *m) {
        int ifindex;
        EXPECT_EQ(vx_rtnl_message_link_get_ifindex(m, &ifindex), 0);
        const char *name = nullptr;
        EXPECT_EQ(vx_netlink_message_read_string(m, IFLA_IFNAME, &name), 0);
        uint32_t mtu = 0;
        EXPECT_EQ(vx_netlink_message_read_u32(m, IFLA_MTU, &mtu), 0);

        OwnedStrv altnames;
        // Most links here have no alternative name, which shows as -ENODATA and leaves the list
        // null. Any other error is a failure.
        int r = vx_netlink_message_read_strv(m, IFLA_PROP_LIST, IFLA_ALT_IFNAME, altnames.put());
        EXPECT_TRUE(r == 0 || r == -ENODATA) << r;

        std::string kind = "-", vni = "-";
        // A link without this attribute, such as loopback, cannot be entered and keeps "-" for its
        // kind, the default the script uses as well.
        if (vx_netlink_message_enter_container(m, IFLA_LINKINFO) == 0) {
                const char *k;
                if (vx_netlink_message_read_string(m, IFLA_INFO_KIND, &k) == 0)
                        kind = k;
                // The meaning of the nested data depends on the kind, so the VXLAN id is looked up
                // only for vxlan links. For vx0 this gives 42.
                if (kind == "vxlan") {
                        EXPECT_EQ(vx_netlink_message_enter_container(m, IFLA_INFO_DATA), 0);
                        uint32_t id = 0;
                        EXPECT_EQ(vx_netlink_message_read_u32(m, IFLA_VXLAN_ID, &id), 0);
                        vni = std::to_string(id);
                        // Leaves the inner container first. Each successful enter needs its own
                        // exit, or later reads would still search the nested attributes.
                        EXPECT_EQ(vx_netlink_message_exit_container(m), 0);
                }
                EXPECT_EQ(vx_netlink_message_exit_container(m), 0);
        }

        // Both branches yield a heap string, a joined list or a copy of "-", so one owner can
        // release either.
        OwnedStr alt{altnames ? strv_join_full(altnames.get(), ",", nullptr, false) : strdup("-")};
        return std::to_string(ifindex) + " " + (name ? name : "?") + " " + std::to_string(mtu) + " " + kind + " " +
               alt.get() + " " + vni;
}

// Asks the kernel for all links with a message built by the library, parses the replies, and
// compares them with what ip reports for the same namespace.
TEST_F(RtnlKernel, LinkDumpReadsAsIpPrintsIt) {
        with_links([&](vx_netlink *rtnl, vxtest::NetlinkSocket &socket) {
                OwnedNetlinkMessage request;
                ASSERT_EQ(vx_rtnl_message_new_link(rtnl, request.put(), RTM_GETLINK, 0), 0);
                // Index 0 names no link, so the request must be marked as a dump to get all of
                // them.
                ASSERT_EQ(vx_netlink_message_set_request_dump(request.get(), true), 0);

                std::vector<std::string> ours;
                for (auto &m : call(rtnl, socket, request.get(), 1)) {
                        uint16_t type;
                        ASSERT_EQ(vx_netlink_message_get_type(m.get(), &type), 0);
                        // The end marker is among the replies but carries no link, so it stops the
                        // loop before the type check. An error reply would fail that check, since
                        // links arrive as RTM_NEWLINK.
                        if (type == NLMSG_DONE)
                                break;
                        ASSERT_EQ(type, RTM_NEWLINK);
                        ours.push_back(link_line(m.get()));
                }
                // The dump comes in the kernel's order, while ip_lines() returns sorted lines.
                std::sort(ours.begin(), ours.end());
                // The -d option makes ip print the link details, from which the script takes the
                // kind and the VXLAN id.
                EXPECT_EQ(ours, ip_lines("-d link show", link_lines_py));
                // Two empty lists would compare equal, so the count is checked too. It is a lower
                // bound because a kernel may put devices of its own into a new namespace.
                EXPECT_GE(ours.size(), 7U);
        });
}

// index family address prefix label
constexpr const char *addr_lines_py = R"(
for l in json.load(sys.stdin):
    for a in l.get("addr_info", []):
        print(l["ifindex"], a["family"], a["local"], a["prefixlen"], a.get("label", "-"))
)";

// Does for addresses what the link dump does for links. The lines hold index, family, address,
// prefix length and label, in the order addr_lines_py prints them.
TEST_F(RtnlKernel, AddressDumpReadsAsIpPrintsIt) {
        with_links([&](vx_netlink *rtnl, vxtest::NetlinkSocket &socket) {
                OwnedNetlinkMessage request;
                // Index 0 with no family is allowed for RTM_GETADDR, and the dump then covers both
                // IPv4 and IPv6 on all links.
                ASSERT_EQ(vx_rtnl_message_new_addr(rtnl, request.put(), RTM_GETADDR, 0, AF_UNSPEC), 0);
                ASSERT_EQ(vx_netlink_message_set_request_dump(request.get(), true), 0);

                std::vector<std::string> ours;
                for (auto &m : call(rtnl, socket, request.get(), 2)) {
                        uint16_t type;
                        ASSERT_EQ(vx_netlink_message_get_type(m.get(), &type), 0);
                        if (type == NLMSG_DONE)
                                break;
                        int ifindex, family;
                        uint8_t prefixlen;
                        ASSERT_EQ(vx_rtnl_message_addr_get_ifindex(m.get(), &ifindex), 0);
                        ASSERT_EQ(vx_rtnl_message_addr_get_family(m.get(), &family), 0);
                        ASSERT_EQ(vx_rtnl_message_addr_get_prefixlen(m.get(), &prefixlen), 0);
                        // IPv4 says where the address sits in IFA_LOCAL, IPv6 only in IFA_ADDRESS.
                        InAddrUnion address;
                        // A missing attribute is the only reason to try the second one; any other
                        // error falls through to the assertion below. Success is a positive value
                        // here, not 0 as with most of the other readers.
                        int r = netlink_message_read_in_addr_union(m.get(), IFA_LOCAL, family, &address);
                        if (r == -ENODATA)
                                r = netlink_message_read_in_addr_union(m.get(), IFA_ADDRESS, family, &address);
                        ASSERT_GT(r, 0);
                        // INET6_ADDRSTRLEN is large enough for the text form of both families.
                        char text[INET6_ADDRSTRLEN];
                        ASSERT_TRUE(inet_ntop(family, &address, text, sizeof(text)));
                        // IPv6 addresses carry no label. The read then returns -ENODATA and the
                        // variable has to keep "-", the script's own default for a missing label.
                        const char *label = "-";
                        r = vx_netlink_message_read_string(m.get(), IFA_LABEL, &label);
                        ASSERT_TRUE(r == 0 || r == -ENODATA);
                        struct ifa_cacheinfo cache;
                        // The result is the size of the structure: four 32-bit fields make 16
                        // bytes.
                        EXPECT_EQ(vx_netlink_message_read_cache_info(m.get(), IFA_CACHEINFO, &cache), 16);
                        ours.push_back(std::to_string(ifindex) + " " + (family == AF_INET ? "inet" : "inet6") + " " +
                                       text + " " + std::to_string(prefixlen) + " " + label);
                }
                std::sort(ours.begin(), ours.end());
                EXPECT_EQ(ours, ip_lines("addr show", addr_lines_py));
                // Makes sure that the address with its own label really was in the dump, so the
                // comparison above covered a label that differs from the link name.
                EXPECT_TRUE(std::find_if(ours.begin(), ours.end(), [](const std::string &l) {
                                    return l.find("198.51.100.7 32 veth0:lbl") != std::string::npos;
                            }) != ours.end());
        });
}

// Sends a request with nested attributes that changes something, then looks at the result through
// ip. The acknowledgement and the later refusal have the same message form and differ in the error
// number.
TEST_F(RtnlKernel, CreatesAVethPair) {
        with_links([&](vx_netlink *rtnl, vxtest::NetlinkSocket &socket) {
                // Fills a message passed by reference because the fatal assertions need a function
                // without a return value. Callers wrap it in ASSERT_NO_FATAL_FAILURE, as a failure
                // here would otherwise only end the lambda.
                auto build = [&](OwnedNetlinkMessage &m) {
                        ASSERT_EQ(vx_rtnl_message_new_link(rtnl, m.put(), RTM_NEWLINK, 0), 0);
                        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "vxpeer0"), 0);
                        // Set at the outer level, so it applies to vxpeer0 alone. The peer gets no
                        // MTU in this request and is expected to have the Ethernet default of 1500
                        // below.
                        ASSERT_EQ(vx_netlink_message_append_u32(m.get(), IFLA_MTU, 1280), 0);
                        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
                        // The layout of the data depends on the link kind, so the kind is passed
                        // along. This is the only place where the request names it.
                        ASSERT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "veth"), 0);
                        ASSERT_EQ(vx_netlink_message_open_container(m.get(), VETH_INFO_PEER), 0);
                        // The same attribute as above, but inside the peer container, where it
                        // names the other end of the pair.
                        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "vxpeer1"), 0);
                        // Three containers are open at this point: link info, its data and the
                        // peer. The closes end them from the inside out, and one too few would
                        // leave the message unfinished.
                        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
                        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
                        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
                };

                OwnedNetlinkMessage create;
                ASSERT_NO_FATAL_FAILURE(build(create));
                // Creating links is not a dump, so exactly one reply is expected: the
                // acknowledgement requested by the flags of the constructor.
                auto replies = call(rtnl, socket, create.get(), 3);
                ASSERT_EQ(replies.size(), 1U);
                // Netlink acknowledges with an error message whose code is 0. is_error() therefore
                // says 1 on success as well, and only the error number tells the outcome.
                EXPECT_EQ(vx_netlink_message_is_error(replies[0].get()), 1);
                EXPECT_EQ(vx_netlink_message_get_errno(replies[0].get()), 0);

                std::vector<std::string> ip = ip_lines("-d link show", link_lines_py);
                // Matches the end of a line because the kernel picks the index at its start. The
                // leading space in the suffixes makes sure that the whole name is compared.
                auto has = [&](const std::string &suffix) {
                        return std::any_of(ip.begin(), ip.end(),
                                           [&](const std::string &l) { return l.ends_with(suffix); });
                };
                EXPECT_TRUE(has(" vxpeer0 1280 veth - -"));
                EXPECT_TRUE(has(" vxpeer1 1500 veth - -"));

                // The same request again is refused, and the refusal read as such.
                OwnedNetlinkMessage again;
                // Built afresh, not sent a second time from the first message. The names now
                // exist, and the constructor's exclusive flag turns that into -EEXIST instead of a
                // change to the existing link.
                ASSERT_NO_FATAL_FAILURE(build(again));
                replies = call(rtnl, socket, again.get(), 4);
                ASSERT_EQ(replies.size(), 1U);
                EXPECT_EQ(vx_netlink_message_get_errno(replies[0].get()), -EEXIST);
        });
}

} // namespace
