// Local addresses, default gateways and outbound addresses of a private network namespace set up with
// `ip` (veth pairs, a bridge, addresses and default routes of every kind), compared with what `ip -j`
// reads back; replies the kernel never sends, fed to the calls through a stand-in for the kernel.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "files.h"
#include "local-addresses.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::NetlinkBuilder;
using vxtest::NetlinkBytes;

// The elements as lines "IFNAME FAMILY ADDRESS scope=S metric=P weight=W src=SOURCE|-".
std::string describe(const LocalAddress *a, int n) {
        // The text has to equal what show() in the Python scripts prints, byte for byte, including
        // the newline after each element.
        std::string s;
        for (int i = 0; i < n; i++) {
                // The "?" stands in for an index that belongs to no interface.
                char ifname[IF_NAMESIZE] = "?";
                (void) if_indextoname(a[i].ifindex, ifname);
                OwnedStr address, source;
                EXPECT_EQ(in_addr_to_string(a[i].family, &a[i].address, address.put()), 0);
                // An all-zero preferred source means that none is set, and is written as "-".
                if (!in_addr_is_null(a[i].family, &a[i].preferred_source)) {
                        EXPECT_EQ(in_addr_to_string(a[i].family, &a[i].preferred_source, source.put()), 0);
                }
                s += std::string(ifname) + " " + (a[i].family == AF_INET ? "inet " : "inet6 ") + address.get() +
                     " scope=" + std::to_string(a[i].scope) + " metric=" + std::to_string(a[i].priority) +
                     " weight=" + std::to_string(a[i].weight) + " src=" + (source ? source.get() : "-") + "\n";
        }
        return s;
}

using Lister = int (*)(vx_netlink *, int, int, LocalAddress **);

// What the call lists, as lines; with a connection when one is given. Both the array and the count-only
// forms must agree.
std::string listed(Lister f, int ifindex, int af, vx_netlink *rtnl = nullptr) {
        LocalAddress *a = nullptr;
        int n = f(rtnl, ifindex, af, &a);
        // Takes ownership at once, so the array is freed however the function ends; free() accepts
        // the null of an empty result.
        Owned<LocalAddress, free> owned{a};
        EXPECT_GE(n, 0);
        // A null output asks for the count alone, which has to be the same number.
        EXPECT_EQ(f(rtnl, ifindex, af, nullptr), n);
        // An array is handed out exactly when there is something in it: zero elements and errors
        // both leave a null.
        EXPECT_EQ(a == nullptr, n <= 0);
        // An error becomes text as well, so a comparison with the expected lines fails with the
        // number in view.
        return n < 0 ? "error " + std::to_string(n) : describe(a, n);
}

// Python over `ip -j` output, sorting as the calls must: IPv4 first, then scope, metric, weight,
// interface index and address bytes.
constexpr char kSortPy[] = R"(import json, socket, sys
def af(family): return socket.AF_INET if family == 'inet' else socket.AF_INET6
def key(family, scope, metric, weight, ifname, address):
    return (family != 'inet', scope, metric, weight, socket.if_nametoindex(ifname), socket.inet_pton(af(family), address))
def show(rows):
    for r in sorted(rows, key=lambda r: key(*r[:6])):
        family, scope, metric, weight, ifname, address, src = r
        print(f'{ifname} {family} {address} scope={scope} metric={metric} weight={weight} src={src or "-"}')
)";

// The addresses `ip -j addr` lists that are usable: neither tentative nor deprecated, host scope only
// for a given interface.
std::string ip_addresses(int ifindex, const std::string &family) {
        // Rebuilds the expected list from ip's own reading. The scope names are turned into the
        // kernel's numbers, so that 'link' sorts as 253 after 'global' as 0. From 254, host scope,
        // an address is dropped unless an interface was asked for. Metric, weight and source do
        // not apply to addresses and are fixed at 0, 0 and none.
        vxtest::write_file("/tmp/addresses.py", std::string(kSortPy) + R"(
ifindex, want = int(sys.argv[1]), sys.argv[2]
scopes = {'global': 0, 'site': 200, 'link': 253, 'host': 254, 'nowhere': 255}
rows = []
for l in json.load(sys.stdin):
    for a in l['addr_info']:
        s = scopes[a['scope']]
        if (ifindex and l['ifindex'] != ifindex) or (want != 'any' and a['family'] != want):
            continue
        if a.get('tentative') or a.get('deprecated') or (not ifindex and s >= 254):
            continue
        rows.append((a['family'], s, 0, 0, l['ifname'], a['local'], None))
show(rows)
)");
        // An ifindex of 0 is false in the script and so means every interface.
        return vxtest::run_command("ip -j addr show | python3 /tmp/addresses.py " + std::to_string(ifindex) + " " +
                                   family);
}

// The gateways of the main table's default routes as `ip -j route` lists them; the weight the kernel
// carries is one less than the one ip prints.
std::string ip_gateways(const std::string &ifname, const std::string &family) {
        // A route without 'nexthops' is treated as a single next hop of weight 1, printed as 0
        // after the subtraction. A 'via' next hop carries an address of another family and is
        // counted when no family was chosen, under the family of that address and not that of the
        // route.
        vxtest::write_file("/tmp/gateways.py", std::string(kSortPy) + R"(
ifname, want = sys.argv[1], sys.argv[2]
rows = []
for family in ('inet', 'inet6'):
    if want not in ('any', family):
        continue
    for r in json.load(open('/tmp/routes-' + family)):
        if r['dst'] != 'default':
            continue
        for nh in r.get('nexthops', [dict(r, weight=1)]):
            if ifname != '-' and nh['dev'] != ifname:
                continue
            if 'gateway' in nh:
                rows.append((family, 0, r.get('metric', 0), nh['weight'] - 1, nh['dev'], nh['gateway'], r.get('prefsrc')))
            elif 'via' in nh and want == 'any':
                rows.append((nh['via']['family'], 0, r.get('metric', 0), nh['weight'] - 1, nh['dev'], nh['via']['host'], None))
show(rows)
)");
        // Both tables are written out first because the script reads the two files itself instead
        // of its standard input.
        vxtest::run_command("ip -j -4 route show table main > /tmp/routes-inet");
        vxtest::run_command("ip -j -6 route show table main > /tmp/routes-inet6");
        return vxtest::run_command("python3 /tmp/gateways.py " + ifname + " " + family);
}

// vxa0 (its peer up), vxc0 (its peer in the bridge vxbr0) and vxt0 (its peer down, so without carrier),
// with addresses of each kind and default routes of each kind. No link makes addresses of its own, so
// nothing waits for duplicate address detection.
void with_network(const std::function<void()> &body) {
        // Makes the network in a sandbox and then runs body in it. The wrapper turns a fatal
        // failure inside into a return from this function as well.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                for (const char *cmd : {
                             "ip link add vxa0 type veth peer name vxa1",
                             "ip link add vxc0 type veth peer name vxc1",
                             "ip link add vxt0 type veth peer name vxt1",
                             "ip link add vxbr0 type bridge",
                             "ip link set vxc1 master vxbr0",
                     })
                        vxtest::run_command(cmd);
                // Must happen before the links go up: that is when the kernel would add link-local
                // addresses by itself, and these would turn up in the lists.
                for (const char *l : {"vxa0", "vxa1", "vxc0", "vxc1", "vxt0", "vxt1", "vxbr0"})
                        vxtest::run_command(std::string("ip link set ") + l + " addrgenmode none");
                // vxt1 is left out on purpose. Its partner vxt0 is up but has no carrier, so
                // duplicate address detection for its IPv6 address cannot finish and the address
                // stays tentative.
                for (const char *l : {"vxa0", "vxa1", "vxc0", "vxc1", "vxbr0", "vxt0"})
                        vxtest::run_command(std::string("ip link set ") + l + " up");
                for (const char *cmd : {
                             "ip addr add 192.0.2.10/24 dev vxa0",
                             "ip addr add 192.0.2.11/24 dev vxa0",
                             "ip addr add 192.0.2.20/24 dev vxa0 preferred_lft 0",
                             "ip addr add 2001:db8::10/64 dev vxa0 nodad",
                             "ip addr add fe80::10/64 dev vxa0 nodad",
                             "ip addr add 198.51.100.10/24 dev vxc0",
                             "ip addr add 2001:db8:1::1/64 dev vxt0",
                             "ip route add default via 192.0.2.1 dev vxa0 metric 100",
                             "ip route add default via 192.0.2.2 dev vxa0 metric 50",
                             "ip route add default metric 200 nexthop via 192.0.2.3 dev vxa0 weight 3 "
                             "nexthop via 198.51.100.1 dev vxc0 weight 1",
                             "ip -4 route add default via inet6 fe80::2 dev vxa0 metric 300",
                             "ip route add default via 192.0.2.1 dev vxa0 metric 400 src 192.0.2.11",
                             "ip route add default via 192.0.2.1 dev vxa0 metric 500 src 198.51.100.10",
                             "ip -6 route add default via fe80::1 dev vxa0 metric 1024",
                             // Not default routes, or not of the main table: never gateways.
                             "ip route add 203.0.113.0/24 via 192.0.2.1 dev vxa0",
                             "ip route add default via 192.0.2.9 dev vxa0 table 100",
                     })
                        vxtest::run_command(cmd);
                body();
        }));
}

TEST(LocalAddresses, AgainstIp) {
        with_network([] {
                const int lo = if_nametoindex("lo"), vxa0 = if_nametoindex("vxa0"), vxt0 = if_nametoindex("vxt0");
                // Checks the ground the test stands on: if this address were not tentative, its
                // absence from the lists below would prove nothing.
                ASSERT_EQ(vxtest::run_command("ip -j addr show dev vxt0 | python3 -c 'import json, sys; "
                                              "print(json.load(sys.stdin)[0][\"addr_info\"][0].get(\"tentative\"))'"),
                          "True\n");

                EXPECT_EQ(listed(local_addresses, 0, AF_UNSPEC),
                          "vxa0 inet 192.0.2.10 scope=0 metric=0 weight=0 src=-\n"
                          "vxa0 inet 192.0.2.11 scope=0 metric=0 weight=0 src=-\n"
                          "vxc0 inet 198.51.100.10 scope=0 metric=0 weight=0 src=-\n"
                          "vxa0 inet6 2001:db8::10 scope=0 metric=0 weight=0 src=-\n"
                          "vxa0 inet6 fe80::10 scope=253 metric=0 weight=0 src=-\n");
                const struct {
                        int ifindex;
                        const char *family;
                        int af;
                } cases[] = {
                        {0, "any", AF_UNSPEC},    {0, "inet", AF_INET},  {0, "inet6", AF_INET6},
                        {lo, "any", AF_UNSPEC},   {lo, "inet", AF_INET}, {vxa0, "inet6", AF_INET6},
                        {vxt0, "any", AF_UNSPEC},
                };
                OwnedNetlink rtnl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::to_string(c.ifindex) + " " + c.family);
                        // Checked twice against ip: once with a connection the call opens for
                        // itself, once with the caller's, which is used for all the cases in turn.
                        EXPECT_EQ(listed(local_addresses, c.ifindex, c.af), ip_addresses(c.ifindex, c.family));
                        EXPECT_EQ(listed(local_addresses, c.ifindex, c.af, rtnl.get()),
                                  ip_addresses(c.ifindex, c.family));
                }
                // Asking for lo by its index brings in the host-scope addresses that the list of
                // all interfaces leaves out.
                EXPECT_EQ(listed(local_addresses, lo, AF_UNSPEC),
                          "lo inet 127.0.0.1 scope=254 metric=0 weight=0 src=-\n"
                          "lo inet6 ::1 scope=254 metric=0 weight=0 src=-\n");
                // One reference is left, the test's own: the calls took none that they did not
                // drop.
                EXPECT_EQ(rtnl->n_ref, 1U) << "the caller's connection is given back";

                // Families other than IPv4, IPv6 and "unspecified" are refused, also when only the
                // count is wanted.
                EXPECT_EQ(local_addresses(nullptr, 0, AF_UNIX, nullptr), -EINVAL);
        });
}

TEST(LocalGateways, AgainstIp) {
        with_network([] {
                // At metric 200, vxc0 comes first: its weight 1 is carried as 0, and the weight 3
                // of vxa0 as 2. fe80::2 stands among the IPv6 lines although it is the next hop of
                // an IPv4 route, since the family listed is that of the gateway.
                EXPECT_EQ(listed(local_gateways, 0, AF_UNSPEC),
                          "vxa0 inet 192.0.2.2 scope=0 metric=50 weight=0 src=-\n"
                          "vxa0 inet 192.0.2.1 scope=0 metric=100 weight=0 src=-\n"
                          "vxc0 inet 198.51.100.1 scope=0 metric=200 weight=0 src=-\n"
                          "vxa0 inet 192.0.2.3 scope=0 metric=200 weight=2 src=-\n"
                          "vxa0 inet 192.0.2.1 scope=0 metric=400 weight=0 src=192.0.2.11\n"
                          "vxa0 inet 192.0.2.1 scope=0 metric=500 weight=0 src=198.51.100.10\n"
                          "vxa0 inet6 fe80::2 scope=0 metric=300 weight=0 src=-\n"
                          "vxa0 inet6 fe80::1 scope=0 metric=1024 weight=0 src=-\n");
                const struct {
                        const char *ifname; // "-": every interface
                        const char *family;
                        int af;
                } cases[] = {
                        {"-", "any", AF_UNSPEC},    {"-", "inet", AF_INET},    {"-", "inet6", AF_INET6},
                        {"vxc0", "any", AF_UNSPEC}, {"vxa0", "inet", AF_INET}, {"vxa0", "any", AF_UNSPEC},
                        {"vxt0", "any", AF_UNSPEC},
                };
                OwnedNetlink rtnl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.ifname) + " " + c.family);
                        // "-" is the script's word for every interface, while the call expects
                        // index 0 for that.
                        int ifindex = strcmp(c.ifname, "-") == 0 ? 0 : if_nametoindex(c.ifname);
                        // Read once and compared with both forms, as the routes do not change in
                        // between.
                        std::string want = ip_gateways(c.ifname, c.family);
                        EXPECT_EQ(listed(local_gateways, ifindex, c.af), want);
                        EXPECT_EQ(listed(local_gateways, ifindex, c.af, rtnl.get()), want);
                }
        });
}

TEST(LocalOutbounds, SourcesTheKernelPicksOrTheRouteNames) {
        with_network([] {
                // What the kernel picks for traffic to each gateway that names no source.
                EXPECT_EQ(vxtest::run_command("ip -j route get 192.0.2.1 oif vxa0 | python3 -c 'import json, sys; "
                                              "print(json.load(sys.stdin)[0][\"prefsrc\"])'"),
                          "192.0.2.10\n");
                EXPECT_EQ(vxtest::run_command("ip -j route get 198.51.100.1 oif vxc0 | python3 -c 'import json, "
                                              "sys; print(json.load(sys.stdin)[0][\"prefsrc\"])'"),
                          "198.51.100.10\n");
                EXPECT_EQ(vxtest::run_command("ip -j -6 route get fe80::1 oif vxa0 | python3 -c 'import json, sys; "
                                              "print(json.load(sys.stdin)[0][\"prefsrc\"])'"),
                          "fe80::10\n");

                // The route of metric 400 names 192.0.2.11; that of metric 500 names an address of another
                // interface and adds nothing.
                EXPECT_EQ(listed(local_outbounds, 0, AF_UNSPEC),
                          "vxa0 inet 192.0.2.10 scope=0 metric=0 weight=0 src=-\n"
                          "vxa0 inet 192.0.2.11 scope=0 metric=0 weight=0 src=-\n"
                          "vxc0 inet 198.51.100.10 scope=0 metric=0 weight=0 src=-\n"
                          "vxa0 inet6 fe80::10 scope=0 metric=0 weight=0 src=-\n");
                // Limiting the interface leaves the one next hop of the multipath route that goes
                // out through vxc0.
                EXPECT_EQ(listed(local_outbounds, if_nametoindex("vxc0"), AF_INET),
                          "vxc0 inet 198.51.100.10 scope=0 metric=0 weight=0 src=-\n");
                // Both IPv6 gateways, fe80::1 and fe80::2, are reached from the same source on
                // vxa0, which is listed once.
                EXPECT_EQ(listed(local_outbounds, 0, AF_INET6),
                          "vxa0 inet6 fe80::10 scope=0 metric=0 weight=0 src=-\n");

                // Without a default route nothing is asked or listed.
                vxtest::run_command("ip route flush table main");
                vxtest::run_command("ip -6 route flush table main");
                // Starts with a marker that is not null, so the null found below was really
                // written by the call.
                vxtest::Poisoned<LocalAddress *> none;
                EXPECT_EQ(local_outbounds(nullptr, 0, AF_UNSPEC, none.put()), 0);
                EXPECT_EQ(none.get(), nullptr);
                EXPECT_EQ(listed(local_gateways, 0, AF_UNSPEC), "");
        });
}

TEST(HasLocalAddress, ComparesAllButTheSource) {
        LocalAddress *a = nullptr;
        size_t n = 0;
        // All bytes of the unions are zeroed, so the part an IPv4 address does not use has a
        // defined value when whole unions are compared.
        InAddrUnion x = {.bytes = {}}, y = {.bytes = {}}, src = {.bytes = {}};
        x.in.s_addr = htobe32(0xc0000201);
        y.in6.s6_addr[15] = 1;
        src.in.s_addr = htobe32(0xc000020a);
        // Each call appends one element, returns 1 and updates both the array pointer and the
        // count.
        ASSERT_EQ(add_local_address(&a, &n, 3, RT_SCOPE_UNIVERSE, AF_INET, &x), 1);
        ASSERT_EQ(add_local_address_full(&a, &n, 3, 0, 100, 2, AF_INET6, &y, &src), 1);
        // Ownership is taken after the last addition, since growing the array may move it and
        // leave an earlier copy of the pointer stale.
        Owned<LocalAddress, free> owned{a};
        ASSERT_EQ(n, 2U);

        LocalAddress needle = a[1];
        // The entry in the array has a source and the needle now has none, yet the two still count
        // as equal.
        needle.preferred_source = {.bytes = {}};
        EXPECT_TRUE(has_local_address(a, n, &needle));
        // One differing field is enough: weight 3 against the stored 2 here, interface 4 against 3
        // below.
        needle.weight = 3;
        EXPECT_FALSE(has_local_address(a, n, &needle));
        needle = a[0];
        needle.ifindex = 4;
        EXPECT_FALSE(has_local_address(a, n, &needle));
        EXPECT_FALSE(has_local_address(nullptr, 0, &a[0]));
        // The source is no part of the comparison, so whether it was stored at all is checked
        // separately.
        EXPECT_EQ(memcmp(&a[1].preferred_source, &src, sizeof(src)), 0);
}

// Replies of the stand-in kernel for a connection that has sent nothing yet.
struct Kernel {
        // Serial and port are read from the connection when a message is built. A reply therefore
        // has to be built after the previous call has finished and before the call it is meant
        // for, or its serial would not fit the request.
        vx_netlink *rtnl;
        vxtest::NetlinkStandIn &standin;

        NetlinkBuilder message(uint16_t type, const void *header, size_t size) const {
                // NLM_F_MULTI marks the message as one part of a dump, which goes on until
                // NLMSG_DONE.
                NetlinkBuilder b(type, NLM_F_MULTI, rtnl->serial, rtnl->sockaddr.nl.nl_pid);
                b.fixed(header, size);
                return b;
        }
        // One datagram: the messages and NLMSG_DONE.
        void dump(const std::vector<NetlinkBuilder> &messages) const {
                NetlinkBytes d;
                for (const auto &m : messages)
                        m.append_to(d);
                // NLMSG_DONE carries an int, where 0 says that the dump ended without an error.
                int zero = 0;
                NetlinkBuilder(NLMSG_DONE, NLM_F_MULTI, rtnl->serial, rtnl->sockaddr.nl.nl_pid)
                        .fixed(&zero, sizeof(zero))
                        .append_to(d);
                standin.answer(d);
        }
};

void with_kernel(const std::function<void(Kernel &)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedNetlink rtnl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                vxtest::NetlinkStandIn standin(rtnl.get());
                Kernel k{rtnl.get(), standin};
                body(k);
        }));
}

struct rtmsg default_route(int family) {
        // The zeroed rtm_dst_len is what makes this a default route; table and type are set so
        // that the route is not passed over as one of another kind.
        struct rtmsg r = {};
        r.rtm_family = family;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_type = RTN_UNICAST;
        r.rtm_protocol = RTPROT_BOOT;
        return r;
}

// A next-hop record: header and the attributes given as (type, payload) pairs.
NetlinkBytes nexthop(uint8_t hops, int ifindex, const std::vector<std::pair<uint16_t, NetlinkBytes>> &attributes,
                     int length_delta = 0) {
        // Leaves room for the header, which is filled in at the end when the length of the whole
        // record is known.
        NetlinkBytes b(sizeof(struct rtnexthop));
        for (const auto &[type, payload] : attributes) {
                // The attribute's length covers its header and payload without padding, and
                // RTA_SPACE() below adds the padding up to 4 bytes. An IPv4 gateway takes 4 + 4 =
                // 8 bytes, and an IPv6 RTA_VIA has length 22 and takes 24.
                struct rtattr rta = {static_cast<unsigned short>(RTA_LENGTH(payload.size())), type};
                size_t at = b.size();
                b.resize(at + RTA_SPACE(payload.size()));
                memcpy(b.data() + at, &rta, sizeof(rta));
                memcpy(b.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
        }
        struct rtnexthop nh = {};
        // length_delta makes the record claim more or fewer bytes than it has, while the buffer
        // keeps its true size.
        nh.rtnh_len = static_cast<unsigned short>(b.size() + length_delta);
        nh.rtnh_hops = hops;
        nh.rtnh_ifindex = ifindex;
        memcpy(b.data(), &nh, sizeof(nh));
        return b;
}

// The left operand is taken by value and extended, so records can be chained without changing the
// originals.
NetlinkBytes operator+(NetlinkBytes a, const NetlinkBytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
}

const NetlinkBytes kGw4 = {192, 0, 2, 1};
const NetlinkBytes kGw6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Builds the payload of RTA_VIA: two bytes of address family in host byte order, then the address.
// That makes 6 bytes for IPv4 and 18 for IPv6.
NetlinkBytes via(uint16_t family, const NetlinkBytes &address) {
        NetlinkBytes b(2);
        memcpy(b.data(), &family, sizeof(family));
        return b + address;
}

TEST(LocalGateways, RepliesTheKernelNeverSends) {
        const struct rtmsg v4 = default_route(AF_INET), v6 = default_route(AF_INET6);
        const struct {
                const char *what;
                // A function and not a finished message, because serial and port are known only
                // when the case has its connection.
                std::function<NetlinkBuilder(const Kernel &)> route;
                int af;
                // -EBADMSG is expected where the message's structure is wrong, -EINVAL where it is
                // well formed but the interface index is impossible.
                int result;         // 0: success
                const char *listed; // on success
        } cases[] = {
                {"output interface 0",
                 [&](const Kernel &k) {
                         // 0 is never a real interface: in the calls it means "every interface",
                         // so it must not come out of a route as an index.
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 0)
                                 .attribute(RTA_GATEWAY, kGw4.data(), 4);
                 },
                 AF_UNSPEC, -EINVAL, nullptr},
                {"output interface past the index range",
                 [&](const Kernel &k) {
                         // 0x80000000 is one more than the largest int, so it would turn negative
                         // in the signed ifindex field.
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 0x80000000U)
                                 .attribute(RTA_GATEWAY, kGw4.data(), 4);
                 },
                 AF_UNSPEC, -EINVAL, nullptr},
                {"IPv4 route via an IPv4 next hop",
                 [&](const Kernel &k) {
                         // In an IPv4 route, RTA_VIA is there for a next hop of the other family;
                         // an IPv4 address has to come as RTA_GATEWAY.
                         NetlinkBytes v = via(AF_INET, kGw4);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 1)
                                 .attribute(RTA_VIA, v.data(), v.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"IPv6 next hop cut short",
                 [&](const Kernel &k) {
                         // The payload is 2 + 8 = 10 bytes where an IPv6 next hop needs 18.
                         NetlinkBytes v = via(AF_INET6, NetlinkBytes(kGw6.begin(), kGw6.begin() + 8));
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 1)
                                 .attribute(RTA_VIA, v.data(), v.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"IPv6 next hop too long",
                 [&](const Kernel &k) {
                         // Here it is 2 + 20 = 22 bytes. Surplus bytes are refused too, not cut
                         // off.
                         NetlinkBytes v = via(AF_INET6, kGw6 + NetlinkBytes{0, 0, 0, 0});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 1)
                                 .attribute(RTA_VIA, v.data(), v.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"IPv6 next hop of an IPv4 route, IPv4 asked for",
                 [&](const Kernel &k) {
                         // The same bytes gave -EBADMSG above. With AF_INET asked for, RTA_VIA is
                         // passed over before its contents matter, so the call succeeds and the
                         // route adds nothing.
                         NetlinkBytes v = via(AF_INET, kGw4);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_OIF, 1)
                                 .attribute(RTA_VIA, v.data(), v.size());
                 },
                 AF_INET, 0, ""},
                {"multipath shorter than one record",
                 [&](const Kernel &k) {
                         // Six bytes cannot hold the 8-byte header of a record, so not even its
                         // length may be read.
                         NetlinkBytes mp(6);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"record length under its header",
                 [&](const Kernel &k) {
                         // The record is a bare header of 8 bytes that claims 7. Stepping on by a
                         // length under the header size could make a parser stall or read out of
                         // step.
                         NetlinkBytes mp = nexthop(0, 1, {}, -1);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"record longer than what remains",
                 [&](const Kernel &k) {
                         // Each record is really 8 + 8 = 16 bytes. The second claims 20 while 16
                         // remain, so trusting its length would read 4 bytes past the attribute.
                         NetlinkBytes mp =
                                 nexthop(0, 1, {{RTA_GATEWAY, kGw4}}) + nexthop(1, 1, {{RTA_GATEWAY, kGw4}}, 4);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"bytes left after the last record",
                 [&](const Kernel &k) {
                         // After the 16 bytes of a good record, 4 remain, fewer than a header.
                         // They are an error and not ignored as padding.
                         NetlinkBytes mp = nexthop(0, 1, {{RTA_GATEWAY, kGw4}}) + NetlinkBytes(4);
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"two gateways in one record",
                 [&](const Kernel &k) {
                         // A next hop has one address; a repeated attribute is refused even when
                         // both values are the same.
                         NetlinkBytes mp = nexthop(0, 1, {{RTA_GATEWAY, kGw4}, {RTA_GATEWAY, kGw4}});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"a gateway and an IPv6 next hop in one record",
                 [&](const Kernel &k) {
                         // Both attributes name the next hop, and with no family chosen neither
                         // may silently win.
                         NetlinkBytes mp = nexthop(0, 1, {{RTA_GATEWAY, kGw4}, {RTA_VIA, via(AF_INET6, kGw6)}});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"an IPv4 gateway of IPv6 length",
                 [&](const Kernel &k) {
                         // The length is checked against the route's family: 16 bytes arrive where
                         // IPv4 needs 4.
                         NetlinkBytes mp = nexthop(0, 1, {{RTA_GATEWAY, kGw6}});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"an IPv6 next hop in an IPv6 route",
                 [&](const Kernel &k) {
                         // RTA_VIA is accepted in IPv4 routes alone, so a correct IPv6 address
                         // does not help here.
                         NetlinkBytes mp = nexthop(0, 1, {{RTA_VIA, via(AF_INET6, kGw6)}});
                         return k.message(RTM_NEWROUTE, &v6, sizeof(v6)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EBADMSG, nullptr},
                {"a record without an interface",
                 [&](const Kernel &k) {
                         // Index 0 is refused inside a multipath record just as it is in RTA_OIF.
                         NetlinkBytes mp = nexthop(0, 0, {{RTA_GATEWAY, kGw4}});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, -EINVAL, nullptr},
                {"weighted next hops, IPv6 ones too, and attributes to skip",
                 [&](const Kernel &k) {
                         // The first record's hop count of 4 is listed as weight 4, and its
                         // RTA_FLOW is skipped. The second gives an IPv6 gateway from an IPv4
                         // route. The third has no gateway at all and adds no line, whatever its
                         // weight. The route's priority of 7 applies to each next hop.
                         NetlinkBytes mp = nexthop(4, 1, {{RTA_FLOW, {1, 0, 0, 0}}, {RTA_GATEWAY, kGw4}}) +
                                           nexthop(0, 1, {{RTA_VIA, via(AF_INET6, kGw6)}}) + nexthop(9, 1, {});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4))
                                 .u32(RTA_PRIORITY, 7)
                                 .attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_UNSPEC, 0,
                 "lo inet 192.0.2.1 scope=0 metric=7 weight=4 src=-\n"
                 "lo inet6 fe80::2 scope=0 metric=7 weight=0 src=-\n"},
                {"the IPv6 next hop skipped when IPv4 is asked for",
                 [&](const Kernel &k) {
                         NetlinkBytes mp =
                                 nexthop(0, 1, {{RTA_VIA, via(AF_INET, kGw4)}, {RTA_GATEWAY, {192, 0, 2, 5}}});
                         return k.message(RTM_NEWROUTE, &v4, sizeof(v4)).attribute(RTA_MULTIPATH, mp.data(), mp.size());
                 },
                 AF_INET, 0, "lo inet 192.0.2.5 scope=0 metric=0 weight=0 src=-\n"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Each case has its own sandbox and connection, so a refused reply leaves nothing
                // behind for the next.
                with_kernel([&](Kernel &k) {
                        // A good route first: nothing of it may come back when a later one is refused.
                        struct rtmsg good = v4;
                        // Both routes travel in one datagram, with the good one already parsed
                        // when the other is refused. Interface 1 is the loopback device of the new
                        // network namespace, hence "lo" in the results.
                        k.dump({k.message(RTM_NEWROUTE, &good, sizeof(good))
                                        .u32(RTA_OIF, 1)
                                        .attribute(RTA_GATEWAY, kGw4.data(), 4),
                                c.route(k)});
                        vxtest::Poisoned<LocalAddress *, free> ret;
                        int r = local_gateways(k.rtnl, 0, c.af, ret.put());
                        // A success returns the number of gateways; min() folds it to 0 so that
                        // one column serves for both success and errors.
                        EXPECT_EQ(std::min(r, 0), c.result);
                        if (r < 0) {
                                // After an error the output still has its marker: the partly built
                                // list was not handed out.
                                EXPECT_TRUE(ret.untouched());
                                return;
                        }
                        // The good route has metric 0 and is sorted first, before the metric 7 of
                        // the weighted case and before 192.0.2.5.
                        std::string want =
                                std::string("lo inet 192.0.2.1 scope=0 metric=0 weight=0 src=-\n") + c.listed;
                        EXPECT_EQ(describe(ret.get(), r), want);
                });
        }
}

TEST(LocalAddresses, RepliesOfTheStandIn) {
        with_kernel([](Kernel &k) {
                // In order: family, prefix length, flags, scope and interface index. The copies
                // below differ from it in their attributes or in the one field changed.
                struct ifaddrmsg ok = {AF_INET, 24, IFA_F_PERMANENT, RT_SCOPE_UNIVERSE, 1};
                struct ifaddrmsg peer = ok, nothing = ok, unix_family = ok, zero = ok;
                unix_family.ifa_family = AF_UNIX;
                zero.ifa_index = 0;
                const NetlinkBytes local = {10, 0, 0, 1}, remote = {10, 0, 0, 2};
                // IFA_LOCAL wins over the peer's IFA_ADDRESS; without either the message is skipped.
                k.dump({k.message(RTM_NEWADDR, &ok, sizeof(ok)).attribute(IFA_ADDRESS, kGw4.data(), 4),
                        k.message(RTM_NEWADDR, &peer, sizeof(peer))
                                .attribute(IFA_ADDRESS, remote.data(), 4)
                                .attribute(IFA_LOCAL, local.data(), 4),
                        k.message(RTM_NEWADDR, &nothing, sizeof(nothing)),
                        k.message(RTM_NEWADDR, &unix_family, sizeof(unix_family))});
                LocalAddress *a = nullptr;
                int n = local_addresses(k.rtnl, 0, AF_UNSPEC, &a);
                Owned<LocalAddress, free> owned{a};
                EXPECT_EQ(describe(a, n), "lo inet 10.0.0.1 scope=0 metric=0 weight=0 src=-\n"
                                          "lo inet 192.0.2.1 scope=0 metric=0 weight=0 src=-\n");

                // Queued only now, since its serial has to fit the next request. An interface
                // index of 0 is refused for addresses as it is for routes.
                k.dump({k.message(RTM_NEWADDR, &zero, sizeof(zero)).attribute(IFA_ADDRESS, kGw4.data(), 4)});
                vxtest::Poisoned<LocalAddress *, free> ret;
                EXPECT_EQ(local_addresses(k.rtnl, 0, AF_UNSPEC, ret.put()), -EINVAL);
                EXPECT_TRUE(ret.untouched());

                // An error in the dump is the call's error.
                struct nlmsgerr e = {-EPERM, {}};
                // The error message takes the place of the whole dump, so it has neither
                // NLM_F_MULTI nor a closing NLMSG_DONE.
                k.standin.answer(NetlinkBuilder(NLMSG_ERROR, 0, k.rtnl->serial, k.rtnl->sockaddr.nl.nl_pid)
                                         .fixed(&e, sizeof(e))
                                         .bytes());
                // The same marked output can serve again because the refused call before left it
                // unwritten.
                EXPECT_EQ(local_addresses(k.rtnl, 0, AF_UNSPEC, ret.put()), -EPERM);
                EXPECT_TRUE(ret.untouched());
        });
}

} // namespace
