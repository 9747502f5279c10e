// The firewall: name tables, the backend choice, the NAT tables, masquerade ranges, local port forwards
// and elements of sets nft made, each read back by nft in a private network namespace; NFTSet= and its
// set lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "firewall-util.h"
#include "log.h"
#include "missing-peer.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "nfnl-batch.h"
#include "nft-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::NetlinkBytes;

InAddrUnion address(int af, const char *text) {
        InAddrUnion u = {};
        EXPECT_EQ(inet_pton(af, text, &u), 1) << text;
        return u;
}

std::string elements(const char *family, const char *set) {
        return vxtest::nft_set_elements(family, NFT_NAT_TABLE_NAME, set);
}

const char *nat_family(int af) {
        return af == AF_INET ? "ip" : "ip6";
}

TEST(FirewallNames, FamiliesSourcesAndBackends) {
        const struct {
                int value;
                const char *name;
        } families[] = {
                {0, nullptr},  {1, "inet"},  {2, "ip"},    {3, "arp"},  {4, nullptr},  {5, "netdev"}, {6, nullptr},
                {7, "bridge"}, {8, nullptr}, {9, nullptr}, {10, "ip6"}, {11, nullptr}, {-1, nullptr}, {255, nullptr},
        };
        for (const auto &f : families) {
                SCOPED_TRACE(f.value);
                EXPECT_STREQ(nfproto_to_string(f.value), f.name);
                if (f.name) {
                        EXPECT_EQ(nfproto_from_string(f.name), f.value);
                }
        }
        EXPECT_EQ(nfproto_from_string("ipv4"), -EINVAL);
        EXPECT_EQ(nfproto_from_string(""), -EINVAL);
        EXPECT_EQ(nfproto_from_string(nullptr), -EINVAL);

        const char *sources[] = {"address", "prefix", "ifindex", "cgroup", "user", "group"};
        for (int i = 0; i < _NFT_SET_SOURCE_MAX; i++) {
                EXPECT_STREQ(nft_set_source_to_string(NFTSetSource(i)), sources[i]);
                EXPECT_EQ(nft_set_source_from_string(sources[i]), i);
        }
        EXPECT_EQ(nft_set_source_to_string(_NFT_SET_SOURCE_MAX), nullptr);
        EXPECT_EQ(nft_set_source_to_string(_NFT_SET_SOURCE_INVALID), nullptr);
        EXPECT_EQ(nft_set_source_from_string("Address"), _NFT_SET_SOURCE_INVALID);

        EXPECT_STREQ(firewall_backend_to_string(FW_BACKEND_NONE), "none");
        EXPECT_STREQ(firewall_backend_to_string(FW_BACKEND_NFTABLES), "nftables");
        EXPECT_EQ(firewall_backend_to_string(_FW_BACKEND_MAX), nullptr);
        EXPECT_EQ(firewall_backend_to_string(_FW_BACKEND_INVALID), nullptr);
}

// Runs body in a fresh network namespace with a context whose tables are set up.
void with_firewall(const std::function<void(FirewallContext *)> &body) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedFirewallContext ctx;
                ASSERT_EQ(fw_ctx_new(ctx.put()), 0);
                ASSERT_EQ(ctx->backend, FW_BACKEND_NFTABLES);
                ASSERT_NE(ctx->nfnl, nullptr);
                body(ctx.get());
        }));
}

TEST(FirewallTables, SetUpOnceAndFoundAgain) {
        with_firewall([](FirewallContext *ctx) {
                const std::string tables = vxtest::read_file(VX_FIREWALL_GOLDEN);
                EXPECT_EQ(vxtest::nft_ruleset(), tables);
                EXPECT_EQ(fw_ctx_get_reply_callback_count(ctx), 0U);
                EXPECT_EQ(fw_ctx_get_reply_callback_count(nullptr), 0U);

                // The tables exist: later set-ups succeed and change nothing.
                OwnedFirewallContext again;
                ASSERT_EQ(fw_ctx_new(again.put()), 0);
                EXPECT_EQ(again->backend, FW_BACKEND_NFTABLES);
                EXPECT_EQ(fw_nftables_init_family(ctx->nfnl, AF_INET6), 0);
                EXPECT_EQ(fw_nftables_init_family(ctx->nfnl, AF_UNIX), -EAFNOSUPPORT);
                EXPECT_EQ(vxtest::nft_ruleset(), tables);

                EXPECT_EQ(fw_nftables_init(ctx), -EBUSY) << "a second connection";
                fw_nftables_exit(ctx);
                EXPECT_EQ(ctx->nfnl, nullptr);
                EXPECT_EQ(fw_ctx_get_reply_callback_count(ctx), 0U);
                EXPECT_EQ(fw_nftables_init_full(ctx, false), 0);
                EXPECT_NE(ctx->nfnl, nullptr);
        });
}

TEST(FirewallMasquerade, RangesReadBackByNft) {
        with_firewall([](FirewallContext *ctx) {
                const struct {
                        int af;
                        const char *address;
                        unsigned prefixlen;
                        int result;
                        const char *listed;
                } cases[] = {
                        {AF_INET, "10.0.0.5", 24, 0, R"([{"prefix": {"addr": "10.0.0.0", "len": 24}}])"},
                        {AF_INET, "192.0.2.77", 32, 0, R"(["192.0.2.77"])"},
                        {AF_INET, "0.0.0.0", 1, 0, R"([{"prefix": {"addr": "0.0.0.0", "len": 1}}])"},
                        // The end wraps to 0.0.0.0: the kernel's and nft's own mark of an interval that
                        // runs to the end of the address space.
                        {AF_INET, "255.255.255.7", 24, 0, R"([{"prefix": {"addr": "255.255.255.0", "len": 24}}])"},
                        {AF_INET, "255.255.255.255", 32, 0, R"(["255.255.255.255"])"},
                        {AF_INET6, "2001:db8:1:2:3::1", 64, 0,
                         R"([{"prefix": {"addr": "2001:db8:1:2::", "len": 64}}])"},
                        {AF_INET6, "fd00::", 8, 0, R"([{"prefix": {"addr": "fd00::", "len": 8}}])"},
                        {AF_INET6, "ffff::1", 16, -ERANGE, "[]"},
                        {AF_INET6, "ffff::1", 128, 0, R"(["ffff::1"])"},
                        {AF_INET6, "2001:db8::", 4, -EINVAL, "[]"},
                        {AF_INET6, "2001:db8::", 129, -EINVAL, "[]"},
                        {AF_INET, "10.0.0.5", 0, -EINVAL, "[]"},
                        {AF_INET, "10.0.0.5", 33, -EINVAL, "[]"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.address << "/" << c.prefixlen);
                        InAddrUnion a = address(c.af, c.address);
                        EXPECT_EQ(fw_add_masquerade(&ctx, true, c.af, &a, c.prefixlen), c.result);
                        EXPECT_EQ(elements(nat_family(c.af), "masq_saddr"), c.listed);
                        if (c.result < 0)
                                continue;
                        EXPECT_EQ(fw_nftables_add_masquerade(ctx, false, c.af, &a, c.prefixlen), 0);
                        EXPECT_EQ(elements(nat_family(c.af), "masq_saddr"), "[]");
                }

                EXPECT_EQ(fw_nftables_add_masquerade(ctx, true, AF_INET, nullptr, 24), -EINVAL);
                InAddrUnion a = address(AF_INET, "10.0.0.1");
                EXPECT_EQ(fw_nftables_add_masquerade(ctx, true, AF_UNIX, &a, 24), -EAFNOSUPPORT);
                EXPECT_EQ(fw_nftables_add_masquerade(ctx, false, AF_INET, &a, 24), -ENOENT) << "never added";
        });
}

TEST(FirewallMasquerade, ContextIsMadeOnFirstUse) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                FirewallContext *ctx = nullptr;
                InAddrUnion a = address(AF_INET, "10.1.2.3");
                ASSERT_EQ(fw_add_masquerade(&ctx, true, AF_INET, &a, 16), 0);
                OwnedFirewallContext owner{ctx};
                ASSERT_NE(ctx, nullptr);
                EXPECT_EQ(ctx->backend, FW_BACKEND_NFTABLES);
                EXPECT_EQ(elements("ip", "masq_saddr"), R"([{"prefix": {"addr": "10.1.0.0", "len": 16}}])");
        }));
}

TEST(FirewallTables, FlushedRulesetIsSetUpAgainOnTheNextChange) {
        with_firewall([](FirewallContext *ctx) {
                InAddrUnion source = address(AF_INET6, "fd12::"), remote = address(AF_INET, "192.0.2.1");

                vxtest::nft("flush ruleset");
                EXPECT_EQ(fw_add_masquerade(&ctx, true, AF_INET6, &source, 48), 0);
                EXPECT_EQ(elements("ip6", "masq_saddr"), R"([{"prefix": {"addr": "fd12::", "len": 48}}])");

                vxtest::nft("flush ruleset");
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_UDP, 53, &remote, 5353, nullptr), 0);
                EXPECT_EQ(elements("ip", "map_port_ipport"),
                          R"([[{"concat": ["udp", 53]}, {"concat": ["192.0.2.1", 5353]}]])");
                // Only the family changed is set up again.
                EXPECT_EQ(vxtest::run_command("nft list tables"), "table ip io.vexmora.nat\n");
        });
}

TEST(FirewallLocalDnat, AddMoveAndRemove) {
        with_firewall([](FirewallContext *ctx) {
                InAddrUnion ten = address(AF_INET, "192.0.2.10"), eleven = address(AF_INET, "192.0.2.11");
                const char *at_ten = R"([[{"concat": ["tcp", 80]}, {"concat": ["192.0.2.10", 8080]}]])";
                const char *at_eleven = R"([[{"concat": ["tcp", 80]}, {"concat": ["192.0.2.11", 8080]}]])";

                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_TCP, 80, &ten, 8080, nullptr), 0);
                EXPECT_EQ(elements("ip", "map_port_ipport"), at_ten);
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_TCP, 80, &eleven, 8080, &ten), 0);
                EXPECT_EQ(elements("ip", "map_port_ipport"), at_eleven);
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_TCP, 80, &eleven, 8080, &eleven), 0)
                        << "the same remote again";
                EXPECT_EQ(elements("ip", "map_port_ipport"), at_eleven);
                EXPECT_EQ(fw_add_local_dnat(&ctx, false, AF_INET, IPPROTO_TCP, 80, &eleven, 8080, nullptr), 0);
                EXPECT_EQ(elements("ip", "map_port_ipport"), "[]");

                // A previous remote that is not there: the batch fails whole, and the forward is added alone.
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_TCP, 80, &eleven, 8080, &ten), 0);
                EXPECT_EQ(elements("ip", "map_port_ipport"), at_eleven);

                InAddrUnion six = address(AF_INET6, "2001:db8::5");
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET6, IPPROTO_UDP, 53, &six, 5353, nullptr), 0);
                EXPECT_EQ(elements("ip6", "map_port_ipport"),
                          R"([[{"concat": ["udp", 53]}, {"concat": ["2001:db8::5", 5353]}]])");
                EXPECT_EQ(fw_nftables_add_local_dnat(ctx, false, AF_INET6, IPPROTO_UDP, 53, &six, 5353, nullptr), 0);
                EXPECT_EQ(elements("ip6", "map_port_ipport"), "[]");

                const struct {
                        int af, protocol;
                        uint16_t local_port;
                        const InAddrUnion *remote;
                        uint16_t remote_port;
                        int result;
                } refused[] = {
                        {AF_INET, IPPROTO_SCTP, 80, &ten, 8080, -EPROTONOSUPPORT},
                        {AF_INET, IPPROTO_TCP, 0, &ten, 8080, -EINVAL},
                        {AF_INET, IPPROTO_TCP, 80, nullptr, 8080, -EOPNOTSUPP},
                        {AF_INET, IPPROTO_UDP, 80, &ten, 0, -EINVAL},
                        {AF_UNIX, IPPROTO_TCP, 80, &ten, 8080, -EAFNOSUPPORT},
                };
                for (const auto &c : refused) {
                        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << ", ports " << c.local_port
                                                        << " " << c.remote_port);
                        EXPECT_EQ(fw_add_local_dnat(&ctx, true, c.af, c.protocol, c.local_port, c.remote, c.remote_port,
                                                    nullptr),
                                  c.result);
                }
                EXPECT_EQ(elements("ip", "map_port_ipport"), at_eleven);
        });
}

// Changes of the port-forward map as written, against a stand-in that acknowledges every message.
TEST(FirewallLocalDnat, ReplacedRemoteGoesInOneBatch) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFirewallContext ctx;
                ASSERT_EQ(fw_ctx_new_full(ctx.put(), false), 0);
                ASSERT_NE(ctx->nfnl, nullptr);
                vx_netlink *nfnl = ctx->nfnl;
                vxtest::NetlinkStandIn kernel(nfnl);

                InAddrUnion ten = address(AF_INET, "192.0.2.10"), eleven = address(AF_INET, "192.0.2.11");
                const uint32_t tcp = IPPROTO_TCP;
                const uint16_t port80 = htobe16(80), port8080 = htobe16(8080);
                NetlinkBytes key(8), to_ten(8), to_eleven(8);
                memcpy(key.data(), &tcp, 4);
                memcpy(key.data() + 4, &port80, 2);
                memcpy(to_ten.data(), &ten, 4);
                memcpy(to_ten.data() + 4, &port8080, 2);
                memcpy(to_eleven.data(), &eleven, 4);
                memcpy(to_eleven.data() + 4, &port8080, 2);

                const uint16_t del = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_DELSETELEM,
                               add = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWSETELEM;
                const struct {
                        bool add;
                        const InAddrUnion *previous;
                        std::vector<std::pair<uint16_t, NetlinkBytes>> written;
                } cases[] = {
                        {true, &ten, {{del, to_ten}, {add, to_eleven}}},
                        {true, &eleven, {{add, to_eleven}}},
                        {true, nullptr, {{add, to_eleven}}},
                        {false, nullptr, {{del, to_eleven}}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << "add " << c.add << ", " << c.written.size() << " messages");
                        // The batch begins at the next serial; its messages follow it.
                        uint32_t port = nfnl->sockaddr.nl.nl_pid;
                        for (uint32_t i = 1; i <= c.written.size(); i++) {
                                struct nlmsgerr ack = {.error = 0, .msg = {}};
                                kernel.answer(vxtest::NetlinkBuilder(NLMSG_ERROR, 0, nfnl->serial + i, port)
                                                      .fixed(&ack, sizeof(ack))
                                                      .bytes());
                        }
                        ASSERT_EQ(fw_nftables_add_local_dnat(ctx.get(), c.add, AF_INET, IPPROTO_TCP, 80, &eleven, 8080,
                                                             c.previous),
                                  0);

                        std::vector<NetlinkBytes> datagrams = kernel.written();
                        ASSERT_EQ(datagrams.size(), 1U);
                        std::vector<vxtest::WrittenMessage> w = vxtest::split_written(datagrams[0]);
                        ASSERT_EQ(w.size(), c.written.size() + 2);
                        EXPECT_EQ(w.front().hdr.nlmsg_type, NFNL_MSG_BATCH_BEGIN);
                        EXPECT_EQ(w.back().hdr.nlmsg_type, NFNL_MSG_BATCH_END);
                        for (size_t i = 0; i < c.written.size(); i++) {
                                const vxtest::WrittenMessage &m = w[i + 1];
                                EXPECT_EQ(m.hdr.nlmsg_type, c.written[i].first);
                                EXPECT_EQ(m.nfgen.nfgen_family, NFPROTO_IPV4);
                                OwnedNetlinkMessage msg =
                                        vxtest::netlink_message_from_bytes(nfnl, m.bytes.data(), m.bytes.size());
                                ASSERT_TRUE(msg);
                                const char *table = nullptr, *set = nullptr;
                                EXPECT_EQ(vx_netlink_message_read_string(msg.get(), NFTA_SET_ELEM_LIST_TABLE, &table),
                                          0);
                                EXPECT_EQ(vx_netlink_message_read_string(msg.get(), NFTA_SET_ELEM_LIST_SET, &set), 0);
                                EXPECT_STREQ(table, NFT_NAT_TABLE_NAME);
                                EXPECT_STREQ(set, "map_port_ipport");
                                std::vector<vxtest::SetElement> e = vxtest::read_set_elements(nfnl, msg.get());
                                ASSERT_EQ(e.size(), 1U);
                                EXPECT_EQ(e[0].key, key);
                                EXPECT_EQ(e[0].data, c.written[i].second);
                                EXPECT_FALSE(e[0].has_flags);
                        }
                }
        }));
}

TEST(FirewallSetElements, ChangeSetsMadeByNft) {
        with_firewall([](FirewallContext *ctx) {
                vxtest::nft("add table inet t");
                vxtest::nft("add set inet t v4 '{ type ipv4_addr; }'");
                vxtest::nft("add set inet t v6 '{ type ipv6_addr; }'");
                vxtest::nft("add set inet t ifs '{ type iface_index; }'");
                auto listed = [](const char *set) { return vxtest::nft_set_elements("inet", "t", set); };

                InAddrUnion v4 = address(AF_INET, "192.0.2.1"), v6 = address(AF_INET6, "2001:db8::1");
                const uint32_t loopback = 1;
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET, "t", "v4", &v4), 0);
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET6, "t", "v6", &v6), 0);
                EXPECT_EQ(nft_set_element_modify_any(ctx, true, NFPROTO_INET, "t", "ifs", &loopback, sizeof(loopback)),
                          0);
                EXPECT_EQ(listed("v4"), R"(["192.0.2.1"])");
                EXPECT_EQ(listed("v6"), R"(["2001:db8::1"])");
                EXPECT_EQ(listed("ifs"), R"(["lo"])");

                EXPECT_EQ(nft_set_element_modify_ip(ctx, false, NFPROTO_INET, AF_INET, "t", "v4", &v4), 0);
                EXPECT_EQ(nft_set_element_modify_ip(ctx, false, NFPROTO_INET, AF_INET6, "t", "v6", &v6), 0);
                EXPECT_EQ(nft_set_element_modify_any(ctx, false, NFPROTO_INET, "t", "ifs", &loopback, sizeof(loopback)),
                          0);
                for (const char *set : {"v4", "v6", "ifs"})
                        EXPECT_EQ(listed(set), "[]") << set;

                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET, "t", "missing", &v4), -ENOENT);
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_IPV4, AF_INET, "t", "v4", &v4), -ENOENT)
                        << "the table is of another family";
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET6, "t", "v4", &v6), -EINVAL)
                        << "a key of the wrong length";
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET, "t", "v4", nullptr), -EINVAL);
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_UNIX, "t", "v4", &v4), -EAFNOSUPPORT);
                EXPECT_EQ(nft_set_element_modify_any(ctx, true, NFPROTO_INET, "t", "ifs", &loopback, 0), -EINVAL);
                EXPECT_EQ(nft_set_element_modify_iprange(ctx, true, NFPROTO_INET, AF_INET, "t", "v4", &v4, 24), -EINVAL)
                        << "not an interval set";
        });
}

// Netfilter netlink sockets are refused as by a kernel without netfilter.
void refuse_netfilter_sockets() {
        ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_socket,
                                                   .error = EPROTONOSUPPORT,
                                                   .arg = 2,
                                                   .mask = UINT32_MAX,
                                                   .value = NETLINK_NETFILTER}}),
                  0);
}

TEST(FirewallBackend, NoNetfilterMeansNone) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(refuse_netfilter_sockets());
                FirewallContext *ctx = nullptr;
                ASSERT_EQ(fw_ctx_new(&ctx), 0);
                OwnedFirewallContext owner{ctx};
                EXPECT_EQ(ctx->backend, FW_BACKEND_NONE);
                EXPECT_EQ(ctx->nfnl, nullptr);
                EXPECT_EQ(fw_ctx_get_reply_callback_count(ctx), 0U);

                InAddrUnion a = address(AF_INET, "10.0.0.1");
                const uint32_t one = 1;
                EXPECT_EQ(fw_add_masquerade(&ctx, true, AF_INET, &a, 24), -EOPNOTSUPP);
                EXPECT_EQ(fw_add_local_dnat(&ctx, true, AF_INET, IPPROTO_TCP, 80, &a, 8080, nullptr), -EOPNOTSUPP);
                EXPECT_EQ(owner.get(), ctx) << "the context is kept";
                EXPECT_EQ(fw_nftables_add_masquerade(ctx, true, AF_INET, &a, 24), -EOPNOTSUPP);
                EXPECT_EQ(fw_nftables_add_local_dnat(ctx, true, AF_INET, IPPROTO_TCP, 80, &a, 8080, nullptr),
                          -EOPNOTSUPP);
                EXPECT_EQ(nft_set_element_modify_ip(ctx, true, NFPROTO_INET, AF_INET, "t", "s", &a), -EOPNOTSUPP);
                EXPECT_EQ(nft_set_element_modify_any(ctx, true, NFPROTO_INET, "t", "s", &one, sizeof(one)),
                          -EOPNOTSUPP);
        }));
}

TEST(FirewallBackend, ChosenByEnvironment) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        const struct {
                const char *value;
                bool init_tables, refuse;
                FirewallBackend backend;
                bool connected, tables;
                const char *logged;
        } cases[] = {
                // A backend chosen by name gets its connection and tables as a probed one does.
                {"nftables", true, false, FW_BACKEND_NFTABLES, true, true, "Using nftables as firewall backend."},
                {"nftables", false, false, FW_BACKEND_NFTABLES, true, false, "Using nftables as firewall backend."},
                {"nftables", true, true, FW_BACKEND_NFTABLES, false, false, "Using nftables as firewall backend."},
                {"iptables", true, false, FW_BACKEND_NFTABLES, true, true,
                 "Unsupported firewall backend requested, ignoring: iptables"},
                {"iptables", true, true, FW_BACKEND_NONE, false, false, "No firewall backend found."},
                {"pf", false, false, FW_BACKEND_NFTABLES, true, false,
                 "Unrecognized $VEXMORA_FIREWALL_BACKEND value, ignoring: pf"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message()
                             << c.value << (c.init_tables ? " with tables" : "") << (c.refuse ? ", no netfilter" : ""));
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&c](vxtest::Sandbox &) {
                        if (c.refuse) {
                                ASSERT_NO_FATAL_FAILURE(refuse_netfilter_sockets());
                        }
                        ASSERT_EQ(setenv("VEXMORA_FIREWALL_BACKEND", c.value, 1), 0);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();

                        testing::internal::CaptureStderr();
                        OwnedFirewallContext ctx;
                        ASSERT_EQ(fw_ctx_new_full(ctx.put(), c.init_tables), 0);
                        std::string logged = testing::internal::GetCapturedStderr();
                        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;

                        EXPECT_EQ(ctx->backend, c.backend);
                        EXPECT_EQ(ctx->nfnl != nullptr, c.connected);
                        if (!c.refuse) {
                                EXPECT_EQ(vxtest::nft_ruleset().empty(), !c.tables);
                        }

                        InAddrUnion a = address(AF_INET, "10.0.0.1");
                        int expected = c.tables ? 0 : c.connected ? -ENOENT : -EOPNOTSUPP;
                        EXPECT_EQ(nft_set_element_modify_iprange(ctx.get(), true, NFPROTO_IPV4, AF_INET,
                                                                 NFT_NAT_TABLE_NAME, "masq_saddr", &a, 8),
                                  expected);
                        // Masquerading sets a missing table up.
                        EXPECT_EQ(fw_add_masquerade(inout(ctx), true, AF_INET, &a, 8), c.connected ? 0 : -EOPNOTSUPP);
                }));
        }
}

// One entry as the tests write it: source, family, table, set.
struct Entry {
        NFTSetSource source;
        int nfproto;
        std::string table, set;
        bool operator==(const Entry &) const = default;
};

std::vector<Entry> entries(const NFTSetContext &c) {
        std::vector<Entry> v;
        for (size_t i = 0; i < c.n_sets; i++)
                v.push_back({c.sets[i].source, c.sets[i].nfproto, c.sets[i].table, c.sets[i].set});
        return v;
}

// Runs body in a child whose log goes to standard error.
void with_console_log(const std::function<void()> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_child([&] {
                log_set_target(LOG_TARGET_CONSOLE);
                log_open();
                body();
        }));
}

TEST(NftSetParse, WordsUpToTheFirstBadOne) {
        const std::string name31(31, 'n'), name32(32, 'n');
        const std::string at31 = "address:ip:" + name31 + ":s", at32 = "address:ip:" + name32 + ":s";
        const struct {
                int ltype;
                std::vector<const char *> values;
                int result;
                std::vector<Entry> entries;
                const char *logged; // nullptr: nothing
        } cases[] = {
                {NFT_SET_PARSE_NETWORK,
                 {"address:inet:filter:allowed"},
                 1,
                 {{NFT_SET_SOURCE_ADDRESS, NFPROTO_INET, "filter", "allowed"}},
                 nullptr},
                {NFT_SET_PARSE_CGROUP, {"address:inet:filter:allowed"}, 0, {}, "Unknown NFT source address, ignoring"},
                {NFT_SET_PARSE_CGROUP,
                 {"cgroup:ip:t:s cgroup:bogus:t:s user:ip:t:s"},
                 0,
                 {{NFT_SET_SOURCE_CGROUP, NFPROTO_IPV4, "t", "s"}},
                 "Unknown NFT protocol family bogus, ignoring"},
                {NFT_SET_PARSE_NETWORK,
                 {"prefix:ip6:t:s ifindex:netdev:t:s2", "  address:bridge:a.b/c\\\\d_e:S  "},
                 1,
                 {{NFT_SET_SOURCE_PREFIX, NFPROTO_IPV6, "t", "s"},
                  {NFT_SET_SOURCE_IFINDEX, NFPROTO_NETDEV, "t", "s2"},
                  {NFT_SET_SOURCE_ADDRESS, NFPROTO_BRIDGE, "a.b/c\\d_e", "S"}},
                 nullptr},
                // Quotes are removed; escapes are decoded in the fields only.
                {NFT_SET_PARSE_CGROUP,
                 {"'user:arp:t:s' group:ip:t\\x41:s"},
                 1,
                 {{NFT_SET_SOURCE_USER, NFPROTO_ARP, "t", "s"}, {NFT_SET_SOURCE_GROUP, NFPROTO_IPV4, "tA", "s"}},
                 nullptr},
                {NFT_SET_PARSE_NETWORK,
                 {"address:ip:t:s address:ip:t"},
                 0,
                 {{NFT_SET_SOURCE_ADDRESS, NFPROTO_IPV4, "t", "s"}},
                 "Failed to parse NFT set address:ip:t, ignoring"},
                {NFT_SET_PARSE_NETWORK,
                 {"address:ip:t:s:x"},
                 0,
                 {},
                 "Failed to parse NFT set address:ip:t:s:x, ignoring"},
                {NFT_SET_PARSE_NETWORK, {"address:ip::s"}, 0, {}, "Invalid table name , ignoring"},
                {NFT_SET_PARSE_NETWORK, {"cgroup:bo\\tgus:t:s"}, 0, {}, "Unknown NFT source cgroup, ignoring"},
                {NFT_SET_PARSE_CGROUP,
                 {"cgroup:bo\\tgus:t:s"},
                 0,
                 {},
                 "Unknown NFT protocol family bo\\tgus, ignoring"},
                {NFT_SET_PARSE_NETWORK,
                 {at31.c_str()},
                 1,
                 {{NFT_SET_SOURCE_ADDRESS, NFPROTO_IPV4, name31, "s"}},
                 nullptr},
                {NFT_SET_PARSE_NETWORK,
                 {at32.c_str()},
                 0,
                 {},
                 "Invalid table name nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn, ignoring"},
                {NFT_SET_PARSE_NETWORK, {"address:ip:1table:s"}, 0, {}, "Invalid table name 1table, ignoring"},
                {NFT_SET_PARSE_NETWORK, {"address:ip:t:set-1"}, 0, {}, "Invalid set name set-1, ignoring"},
                {NFT_SET_PARSE_NETWORK,
                 {"address:ip:t:s 'address"},
                 0,
                 {{NFT_SET_SOURCE_ADDRESS, NFPROTO_IPV4, "t", "s"}},
                 "Failed to parse NFTSet=address:ip:t:s 'address, ignoring: Invalid argument"},
                // Assignments add up until an empty one clears the list.
                {NFT_SET_PARSE_NETWORK,
                 {"address:ip:t:s", "prefix:ip:t:s"},
                 1,
                 {{NFT_SET_SOURCE_ADDRESS, NFPROTO_IPV4, "t", "s"}, {NFT_SET_SOURCE_PREFIX, NFPROTO_IPV4, "t", "s"}},
                 nullptr},
                {NFT_SET_PARSE_NETWORK, {"address:ip:t:s", ""}, 1, {}, nullptr},
                {NFT_SET_PARSE_NETWORK,
                 {"address:ip:t:s", "", "ifindex:ip:t:s"},
                 1,
                 {{NFT_SET_SOURCE_IFINDEX, NFPROTO_IPV4, "t", "s"}},
                 nullptr},
                {NFT_SET_PARSE_CGROUP, {"   "}, 1, {}, nullptr},
        };
        with_console_log([&] {
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.values.back() << " (" << c.ltype << ")");
                        NFTSetContext ctx = {};
                        testing::internal::CaptureStderr();
                        int r = 0;
                        for (const char *v : c.values)
                                r = config_parse_nft_set("u.service", "/u.service", 3, "Service", 1, "NFTSet", c.ltype,
                                                         v, &ctx, nullptr);
                        std::string logged = testing::internal::GetCapturedStderr();
                        EXPECT_EQ(r, c.result);
                        EXPECT_EQ(entries(ctx), c.entries);
                        if (c.logged) {
                                EXPECT_NE(logged.find(std::string("/u.service:3: ") + c.logged), std::string::npos)
                                        << logged;
                        } else {
                                EXPECT_EQ(logged, "");
                        }
                        nft_set_context_clear(&ctx);
                        EXPECT_EQ(ctx.sets, nullptr);
                        EXPECT_EQ(ctx.n_sets, 0U);
                }
        });
}

TEST(NftSetContext, AddDupAndClear) {
        NFTSetContext src = {}, dst = {};
        ASSERT_EQ(nft_set_add(&src, NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "t", "a"), 0);
        ASSERT_EQ(nft_set_add(&src, NFT_SET_SOURCE_GROUP, NFPROTO_IPV6, "u", "b"), 0);
        EXPECT_EQ(nft_set_add(&src, _NFT_SET_SOURCE_MAX, NFPROTO_INET, "t", "c"), -EINVAL);
        EXPECT_EQ(nft_set_add(&src, NFT_SET_SOURCE_USER, 4, "t", "c"), -EINVAL);
        EXPECT_EQ(src.n_sets, 2U);

        ASSERT_EQ(nft_set_add(&dst, NFT_SET_SOURCE_USER, NFPROTO_IPV4, "old", "old"), 0);
        ASSERT_EQ(nft_set_context_dup(&src, &dst), 0);
        EXPECT_EQ(entries(dst), entries(src));
        ASSERT_EQ(dst.n_sets, 2U);
        EXPECT_NE(dst.sets[0].table, src.sets[0].table) << "copies of the names";

        nft_set_context_clear(&src);
        EXPECT_EQ(src.n_sets, 0U);
        EXPECT_EQ(src.sets, nullptr);
        EXPECT_EQ(entries(dst), (std::vector<Entry>{{NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "t", "a"},
                                                    {NFT_SET_SOURCE_GROUP, NFPROTO_IPV6, "u", "b"}}));

        // Copying an empty list empties the destination.
        ASSERT_EQ(nft_set_context_dup(&src, &dst), 0);
        EXPECT_EQ(dst.n_sets, 0U);
        nft_set_context_clear(&dst);
}

} // namespace
