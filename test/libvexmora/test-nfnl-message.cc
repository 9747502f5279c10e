// Netfilter netlink: nf_tables requests and set elements as built, batches as written (against a
// stand-in for the kernel), and the kernel of a private network namespace taking tables, chains, rules,
// sets and elements, read back by nft.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capability-util.h"
#include "fd-util.h"
#include "files.h"
#include "missing-peer.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "nfnl-batch.h"
#include "nft-peer.h"
#include "nfnl-message.h"
#include "ordered-set.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::NetlinkBytes;

// Runs body in a sandbox with its own network namespace and a netfilter connection in it.
void with_nfnl(const std::function<void(vx_netlink *)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedNetlink nfnl;
                ASSERT_EQ(vx_nfnl_socket_open(nfnl.put()), 0);
                body(nfnl.get());
        }));
}

OwnedNetlinkMessage new_table(vx_netlink *nfnl, const char *name, int nfproto = NFPROTO_INET) {
        OwnedNetlinkMessage m;
        EXPECT_EQ(vx_nfnl_nft_message_new_table(nfnl, m.put(), nfproto, name), 0);
        return m;
}

TEST(NfnlMessage, FamiliesAndMessageNumbers) {
        with_nfnl([](vx_netlink *nfnl) {
                const struct {
                        int nfproto;
                        uint16_t msg;
                        int result;
                } cases[] = {
                        {NFPROTO_UNSPEC, NFT_MSG_NEWTABLE, 0}, {NFPROTO_INET, NFT_MSG_NEWTABLE, 0},
                        {NFPROTO_IPV4, NFT_MSG_NEWTABLE, 0},   {NFPROTO_ARP, NFT_MSG_NEWTABLE, 0},
                        {4, NFT_MSG_NEWTABLE, -EINVAL},        {NFPROTO_NETDEV, NFT_MSG_NEWTABLE, 0},
                        {6, NFT_MSG_NEWTABLE, -EINVAL},        {NFPROTO_BRIDGE, NFT_MSG_NEWTABLE, 0},
                        {8, NFT_MSG_NEWTABLE, -EINVAL},        {9, NFT_MSG_NEWTABLE, -EINVAL},
                        {NFPROTO_IPV6, NFT_MSG_NEWTABLE, 0},   {11, NFT_MSG_NEWTABLE, -EINVAL},
                        {-1, NFT_MSG_NEWTABLE, -EINVAL},       {NFPROTO_INET, 256, -EINVAL},
                        {NFPROTO_INET, 0x7f, -EOPNOTSUPP},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << "family " << c.nfproto << ", message " << c.msg);
                        OwnedNetlinkMessage m;
                        EXPECT_EQ(vx_nfnl_message_new(nfnl, m.put(), c.nfproto, NFNL_SUBSYS_NFTABLES, c.msg, 0),
                                  c.result);
                        EXPECT_EQ(!!m, c.result == 0);
                        if (!m)
                                continue;
                        struct nfgenmsg g;
                        memcpy(&g, NLMSG_DATA(m->hdr), sizeof(g));
                        EXPECT_EQ(g.nfgen_family, c.nfproto);
                        EXPECT_EQ(g.version, NFNETLINK_V0);
                        EXPECT_EQ(g.res_id, 0);
                }
        });
}

TEST(NfnlMessage, RequestHeadersAndHostOrderSetId) {
        with_nfnl([](vx_netlink *nfnl) {
                OwnedNetlinkMessage set, add, del, chain, rule;
                ASSERT_EQ(vx_nfnl_nft_message_new_set(nfnl, set.put(), NFPROTO_IPV4, "t", "s", 0, 4), 0);
                ASSERT_EQ(vx_nfnl_nft_message_new_setelems(nfnl, add.put(), true, NFPROTO_IPV4, "t", "s"), 0);
                ASSERT_EQ(vx_nfnl_nft_message_new_setelems(nfnl, del.put(), false, NFPROTO_IPV4, "t", "s"), 0);
                ASSERT_EQ(vx_nfnl_nft_message_new_basechain(nfnl, chain.put(), NFPROTO_IPV4, "t", "c", "nat",
                                                            NF_INET_PRE_ROUTING, -100),
                          0);
                ASSERT_EQ(vx_nfnl_nft_message_new_rule(nfnl, rule.put(), NFPROTO_IPV4, "t", "c"), 0);
                OwnedNetlinkMessage table = new_table(nfnl, "t");
                const struct {
                        vx_netlink_message *m;
                        uint16_t type, flags;
                } cases[] = {
                        {table.get(), 0x0a00, 0x605},
                        {chain.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWCHAIN, 0x405},
                        {rule.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWRULE, 0x405},
                        {set.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWSET, 0x405},
                        {add.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWSETELEM, 0x405},
                        {del.get(), NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_DELSETELEM, 0x005},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << "type " << std::hex << c.type);
                        EXPECT_EQ(c.m->hdr->nlmsg_type, c.type);
                        EXPECT_EQ(c.m->hdr->nlmsg_flags, c.flags);
                }

                ASSERT_EQ(vx_netlink_message_rewind(set.get(), nfnl), 0);
                uint32_t id, klen;
                ASSERT_EQ(vx_netlink_message_read_u32(set.get(), NFTA_SET_ID, &id), 0);
                EXPECT_EQ(id, 1U) << "set id 0 goes out as 1, in host order";
                ASSERT_EQ(vx_netlink_message_read_u32(set.get(), NFTA_SET_KEY_LEN, &klen), 0);
                EXPECT_EQ(klen, htobe32(4));

                ASSERT_EQ(vx_netlink_message_rewind(chain.get(), nfnl), 0);
                uint32_t hook, prio;
                ASSERT_EQ(vx_netlink_message_enter_container(chain.get(), NFTA_CHAIN_HOOK), 0);
                ASSERT_EQ(vx_netlink_message_read_u32(chain.get(), NFTA_HOOK_HOOKNUM, &hook), 0);
                ASSERT_EQ(vx_netlink_message_read_u32(chain.get(), NFTA_HOOK_PRIORITY, &prio), 0);
                EXPECT_EQ(be32toh(hook), static_cast<uint32_t>(NF_INET_PRE_ROUTING));
                EXPECT_EQ(static_cast<int32_t>(be32toh(prio)), -100);
        });
}

TEST(NfnlMessage, SetElementsHoldOnlyWhatWasGiven) {
        with_nfnl([](vx_netlink *nfnl) {
                OwnedNetlinkMessage m;
                ASSERT_EQ(vx_nfnl_nft_message_new_setelems(nfnl, m.put(), true, NFPROTO_INET, "t", "s"), 0);
                const uint8_t key[4] = {10, 0, 0, 1}, data[4] = {10, 0, 0, 2};
                EXPECT_EQ(vx_nfnl_nft_message_append_setelem(m.get(), 1, key, sizeof(key), nullptr, 0, 0), -EINVAL)
                        << "outside the element list";
                ASSERT_EQ(vx_netlink_message_open_container(m.get(), NFTA_SET_ELEM_LIST_ELEMENTS), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(m.get(), 1, key, sizeof(key), nullptr, 0, 0), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(m.get(), 2, key, sizeof(key), data, sizeof(data),
                                                             NFT_SET_ELEM_INTERVAL_END),
                          0);

                // A key too large for the message: the key container was opened before the data failed.
                uint32_t length = m->hdr->nlmsg_len;
                unsigned depth = m->n_containers;
                std::vector<uint8_t> huge(16384, 0xaa);
                EXPECT_EQ(vx_nfnl_nft_message_append_setelem(m.get(), 3, huge.data(), huge.size(), nullptr, 0, 0),
                          -ENOBUFS);
                EXPECT_EQ(m->hdr->nlmsg_len, length);
                EXPECT_EQ(m->n_containers, depth);
                ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);

                std::vector<vxtest::SetElement> elements = vxtest::read_set_elements(nfnl, m.get());
                ASSERT_EQ(elements.size(), 2U);
                EXPECT_EQ(elements[0].key, NetlinkBytes(key, key + 4));
                EXPECT_FALSE(elements[0].has_data);
                EXPECT_FALSE(elements[0].has_flags);
                EXPECT_EQ(elements[1].key, NetlinkBytes(key, key + 4));
                EXPECT_EQ(elements[1].data, NetlinkBytes(data, data + 4));
                ASSERT_TRUE(elements[1].has_flags);
                EXPECT_EQ(elements[1].flags, htobe32(NFT_SET_ELEM_INTERVAL_END));
        });
}

TEST(NfnlBatch, FramesMessagesBetweenBeginAndEndInOneWrite) {
        with_nfnl([](vx_netlink *nfnl) {
                vxtest::NetlinkStandIn kernel(nfnl);
                OwnedNetlinkMessage table = new_table(nfnl, "vx");
                vx_netlink_message *batch[] = {table.get()};
                Owned<uint32_t, free> serials;
                ASSERT_EQ(vx_nfnl_send_batch(nfnl, batch, 1, serials.put()), 0);
                ASSERT_TRUE(serials);

                std::vector<NetlinkBytes> written = kernel.written();
                ASSERT_EQ(written.size(), 1U);
                std::vector<vxtest::WrittenMessage> w = vxtest::split_written(written[0]);
                ASSERT_EQ(w.size(), 3U);
                const vxtest::WrittenMessage &begin = w[0], &msg = w[1], &end = w[2];

                EXPECT_EQ(begin.hdr.nlmsg_type, NFNL_MSG_BATCH_BEGIN);
                EXPECT_EQ(begin.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
                EXPECT_EQ(begin.nfgen.nfgen_family, NFPROTO_UNSPEC);
                EXPECT_EQ(be16toh(begin.nfgen.res_id), NFNL_SUBSYS_NFTABLES);

                EXPECT_EQ(msg.hdr.nlmsg_type, 0x0a00);
                EXPECT_EQ(msg.hdr.nlmsg_flags, 0x605);
                EXPECT_EQ(msg.hdr.nlmsg_seq, serials.get()[0]);
                EXPECT_EQ(be16toh(msg.nfgen.res_id), begin.hdr.nlmsg_seq & 0xffff);
                EXPECT_EQ(msg.nfgen.nfgen_family, NFPROTO_INET);

                EXPECT_EQ(end.hdr.nlmsg_type, NFNL_MSG_BATCH_END);
                EXPECT_EQ(be16toh(end.nfgen.res_id), NFNL_SUBSYS_NFTABLES);
                EXPECT_NE(end.hdr.nlmsg_seq, begin.hdr.nlmsg_seq);
                EXPECT_NE(end.hdr.nlmsg_seq, msg.hdr.nlmsg_seq);
        });
}

TEST(NfnlBatch, MixedSubsystemsSealAndWriteNothing) {
        with_nfnl([](vx_netlink *nfnl) {
                vxtest::NetlinkStandIn kernel(nfnl);
                OwnedNetlinkMessage first = new_table(nfnl, "a"), framing, last = new_table(nfnl, "b");
                ASSERT_EQ(nfnl_message_new_batch(nfnl, framing.put(), NFNL_SUBSYS_NFTABLES, NFNL_MSG_BATCH_BEGIN), 0);
                vx_netlink_message *batch[] = {first.get(), framing.get(), last.get()};
                uint32_t next = nfnl->serial;
                EXPECT_EQ(vx_nfnl_send_batch(nfnl, batch, 3, nullptr), -EINVAL);
                EXPECT_EQ(vx_nfnl_call_batch(nfnl, batch, 3, 0, nullptr), -EINVAL);
                for (vx_netlink_message *m : batch)
                        EXPECT_FALSE(m->sealed);
                EXPECT_EQ(nfnl->serial, next);
                EXPECT_TRUE(kernel.written().empty());

                // All of them can still go out, each in a batch of its own subsystem.
                vx_netlink_message *tables[] = {first.get(), last.get()};
                EXPECT_EQ(vx_nfnl_send_batch(nfnl, tables, 2, nullptr), 0);
                EXPECT_EQ(kernel.written().size(), 1U);
        });
}

TEST(NfnlBatch, ShortWriteIsAnError) {
        with_nfnl([](vx_netlink *nfnl) {
                // The write never reaches the kernel: a supervisor answers it with a count one byte short.
                OwnedFd listener(vxtest::install_seccomp_listener(SYS_sendmsg, 0, static_cast<uint64_t>(nfnl->fd)));
                ASSERT_TRUE(listener) << "seccomp user notification: " << strerror(-listener.get());
                OwnedNetlinkMessage table = new_table(nfnl, "vx");
                size_t length = NLMSG_ALIGN(table->hdr->nlmsg_len) + 2 * NLMSG_LENGTH(sizeof(struct nfgenmsg));
                int answered = 1;
                std::thread supervisor([&] {
                        answered = vxtest::answer_seccomp_call(listener.get(), static_cast<int64_t>(length) - 1);
                });

                vx_netlink_message *batch[] = {table.get()};
                Owned<uint32_t, free> serials;
                EXPECT_EQ(vx_nfnl_send_batch(nfnl, batch, 1, serials.put()), -EIO);
                supervisor.join();
                EXPECT_EQ(answered, 0);
                EXPECT_FALSE(serials);
        });
}

std::string golden(const std::string &name) {
        return vxtest::read_file(std::string(VX_NFNL_GOLDEN_DIR) + "/" + name + ".json");
}

// nft's numbers of the data types the sets use.
enum { TYPE_IPADDR = 7, TYPE_INET_PROTOCOL = 12, TYPE_INET_SERVICE = 13 };

bool kernel_has_no_pending_input(vx_netlink *nfnl) {
        struct pollfd p = {.fd = nfnl->fd, .events = POLLIN, .revents = 0};
        return poll(&p, 1, 0) == 0;
}

void call(vx_netlink *nfnl, std::initializer_list<vx_netlink_message *> messages) {
        std::vector<vx_netlink_message *> v(messages);
        vx_netlink_message **replies = nullptr;
        ASSERT_EQ(vx_nfnl_call_batch(nfnl, v.data(), v.size(), 0, &replies), 0);
        ASSERT_NE(replies, nullptr);
        for (size_t i = 0; i < v.size(); i++) {
                EXPECT_EQ(vx_netlink_message_is_error(replies[i]), 1) << "an acknowledgement";
                EXPECT_EQ(vx_netlink_message_get_errno(replies[i]), 0);
                vx_netlink_message_unref(replies[i]);
        }
        free(replies);
        EXPECT_TRUE(ordered_set_isempty(nfnl->rqueue)) << "nothing of the batch is left to read";
        EXPECT_TRUE(kernel_has_no_pending_input(nfnl));
}

TEST(NfnlKernel, TableChainSetRuleAndElementsReadBackByNft) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        with_nfnl([](vx_netlink *nfnl) {
                OwnedNetlinkMessage table = new_table(nfnl, "vx", NFPROTO_IPV4);
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {table.get()}));
                EXPECT_EQ(vxtest::nft_ruleset(), golden("table"));

                OwnedNetlinkMessage chain;
                ASSERT_EQ(vx_nfnl_nft_message_new_basechain(nfnl, chain.put(), NFPROTO_IPV4, "vx", "prerouting", "nat",
                                                            NF_INET_PRE_ROUTING, -99),
                          0);
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {chain.get()}));
                EXPECT_EQ(vxtest::nft_ruleset(), golden("chain"));

                // A map from protocol numbers to an address and port, and a set of protocol numbers.
                OwnedNetlinkMessage map, set, map_elements, set_elements;
                ASSERT_EQ(vx_nfnl_nft_message_new_set(nfnl, map.put(), NFPROTO_IPV4, "vx", "to", 0, 1), 0);
                ASSERT_EQ(vx_netlink_message_append_u32(map.get(), NFTA_SET_FLAGS, htobe32(NFT_SET_MAP)), 0);
                ASSERT_EQ(vx_netlink_message_append_u32(map.get(), NFTA_SET_KEY_TYPE, htobe32(TYPE_INET_PROTOCOL)), 0);
                ASSERT_EQ(vx_netlink_message_append_u32(map.get(), NFTA_SET_DATA_TYPE,
                                                        htobe32(TYPE_IPADDR << 6 | TYPE_INET_SERVICE)),
                          0);
                ASSERT_EQ(vx_netlink_message_append_u32(map.get(), NFTA_SET_DATA_LEN, htobe32(8)), 0);
                ASSERT_EQ(vx_nfnl_nft_message_new_set(nfnl, set.put(), NFPROTO_IPV4, "vx", "protos", 1, 1), 0);
                ASSERT_EQ(vx_netlink_message_append_u32(set.get(), NFTA_SET_KEY_TYPE, htobe32(TYPE_INET_PROTOCOL)), 0);

                // Address and port, each in a 32-bit register of its own.
                const uint8_t tcp = IPPROTO_TCP, udp = IPPROTO_UDP;
                const uint8_t to_tcp[8] = {10, 0, 0, 1, 0x1f, 0x90}, to_udp[8] = {10, 0, 0, 2, 0x00, 0x35};
                ASSERT_EQ(vx_nfnl_nft_message_new_setelems(nfnl, map_elements.put(), true, NFPROTO_IPV4, "vx", "to"),
                          0);
                ASSERT_EQ(vx_netlink_message_open_container(map_elements.get(), NFTA_SET_ELEM_LIST_ELEMENTS), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(map_elements.get(), 1, &tcp, 1, to_tcp, 8, 0), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(map_elements.get(), 2, &udp, 1, to_udp, 8, 0), 0);
                ASSERT_EQ(vx_netlink_message_close_container(map_elements.get()), 0);
                ASSERT_EQ(
                        vx_nfnl_nft_message_new_setelems(nfnl, set_elements.put(), true, NFPROTO_IPV4, "vx", "protos"),
                        0);
                ASSERT_EQ(vx_netlink_message_open_container(set_elements.get(), NFTA_SET_ELEM_LIST_ELEMENTS), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(set_elements.get(), 1, &tcp, 1, nullptr, 0, 0), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(set_elements.get(), 2, &udp, 1, nullptr, 0, 0), 0);
                ASSERT_EQ(vx_netlink_message_close_container(set_elements.get()), 0);
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {map.get(), set.get(), map_elements.get(), set_elements.get()}));
                EXPECT_EQ(vxtest::nft_ruleset(), golden("sets"));

                // "meta l4proto != 0 meta l4proto @protos dnat to meta l4proto map @to".
                OwnedNetlinkMessage rule;
                const uint8_t zero = 0;
                ASSERT_EQ(vx_nfnl_nft_message_new_rule(nfnl, rule.put(), NFPROTO_IPV4, "vx", "prerouting"), 0);
                ASSERT_EQ(nfnl_add_expr_meta(rule.get(), NFT_META_L4PROTO), -EINVAL) << "outside the expressions";
                ASSERT_EQ(vx_netlink_message_open_container(rule.get(), NFTA_RULE_EXPRESSIONS), 0);
                ASSERT_EQ(nfnl_add_expr_meta(rule.get(), NFT_META_L4PROTO), 0);
                ASSERT_EQ(nfnl_add_expr_cmp(rule.get(), NFT_CMP_NEQ, &zero, 1), 0);
                ASSERT_EQ(nfnl_add_expr_lookup(rule.get(), "protos", false), 0);
                ASSERT_EQ(nfnl_add_expr_lookup(rule.get(), "to", true), 0);
                ASSERT_EQ(nfnl_add_expr_dnat(rule.get(), NFPROTO_IPV4, NFT_REG32_02), 0);
                ASSERT_EQ(vx_netlink_message_close_container(rule.get()), 0);
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {rule.get()}));
                EXPECT_EQ(vxtest::nft_ruleset(), golden("rule"));

                OwnedNetlinkMessage removal;
                ASSERT_EQ(vx_nfnl_nft_message_new_setelems(nfnl, removal.put(), false, NFPROTO_IPV4, "vx", "to"), 0);
                ASSERT_EQ(vx_netlink_message_open_container(removal.get(), NFTA_SET_ELEM_LIST_ELEMENTS), 0);
                ASSERT_EQ(vx_nfnl_nft_message_append_setelem(removal.get(), 1, &udp, 1, nullptr, 0, 0), 0);
                ASSERT_EQ(vx_netlink_message_close_container(removal.get()), 0);
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {removal.get()}));
                EXPECT_EQ(vxtest::nft_ruleset(), golden("removed"));
        });
}

TEST(NfnlKernel, FailingMessageIsReportedAfterEveryReplyWasRead) {
        with_nfnl([](vx_netlink *nfnl) {
                OwnedNetlinkMessage first = new_table(nfnl, "vx");
                ASSERT_NO_FATAL_FAILURE(call(nfnl, {first.get()}));

                OwnedNetlinkMessage a = new_table(nfnl, "a"), again = new_table(nfnl, "vx"), b = new_table(nfnl, "b");
                vx_netlink_message *batch[] = {a.get(), again.get(), b.get()};
                vx_netlink_message **replies = reinterpret_cast<vx_netlink_message **>(0x1);
                EXPECT_EQ(vx_nfnl_call_batch(nfnl, batch, 3, 0, &replies), -EEXIST);
                EXPECT_EQ(replies, reinterpret_cast<vx_netlink_message **>(0x1)) << "nothing handed out on failure";
                EXPECT_TRUE(ordered_set_isempty(nfnl->rqueue));
                EXPECT_TRUE(hashmap_isempty(nfnl->rqueue_by_serial));
                EXPECT_TRUE(kernel_has_no_pending_input(nfnl));
        });
}

TEST(NfnlKernel, BatchRefusedWholeFailsAtOnce) {
        with_nfnl([](vx_netlink *) {
                // A socket opened without CAP_NET_ADMIN: the kernel answers only the batch's first message.
                ASSERT_EQ(drop_capability(CAP_NET_ADMIN), 0);
                OwnedNetlink nfnl;
                ASSERT_EQ(vx_nfnl_socket_open(nfnl.put()), 0);
                OwnedNetlinkMessage a = new_table(nfnl.get(), "a"), b = new_table(nfnl.get(), "b");
                vx_netlink_message *batch[] = {a.get(), b.get()};

                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(vx_nfnl_call_batch(nfnl.get(), batch, 2, 0, nullptr), -EPERM);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
                        << "waited for replies that never come";
                EXPECT_TRUE(ordered_set_isempty(nfnl->rqueue));
                EXPECT_TRUE(kernel_has_no_pending_input(nfnl.get()));
        });
}

} // namespace
