// The netlink connection: calls and their answers, dumps over many datagrams, what the read path keeps
// and drops, reply callbacks and their deadlines, matches and multicast memberships, slots, the fork
// and re-entry guards, and the event-loop attachment. Every kernel conversation runs in a private
// network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event-run.h"
#include "fd-util.h"
#include "files.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "ordered-set.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::NetlinkBytes;

// Runs body in a sandbox with its own network namespace and a route connection in it.
void with_rtnl(const std::function<void(vx_netlink *)> &body) {
        // The connection is a local of the lambda, so it is opened inside the namespace and
        // released before the sandbox ends. body only borrows the pointer. An ASSERT_* that fails
        // in body returns from body alone, after which rtnl is still released here.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedNetlink rtnl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                body(rtnl.get());
        }));
}

// The assertion is fatal to this function only: when the command fails, sh returns, the failure is
// recorded with the command and its output, and the calling test runs on.
void sh(const std::string &cmd) {
        int status;
        std::string out = vxtest::run_command(cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd << ": " << out;
}

// Builds a request without sending it, so the caller can still send it once by whichever call it
// is testing. The index need not exist; only the kernel's answer tells. EXPECT is used because
// ASSERT cannot return from a function that returns a value.
OwnedNetlinkMessage get_link(vx_netlink *rtnl, int ifindex) {
        OwnedNetlinkMessage m;
        EXPECT_EQ(vx_rtnl_message_new_link(rtnl, m.put(), RTM_GETLINK, ifindex), 0);
        return m;
}

// One netlink message of a datagram: a header and a zeroed payload, or the error code of NLMSG_DONE and
// NLMSG_ERROR.
void append_message(NetlinkBytes &d, uint16_t type, uint16_t flags, uint32_t seq, uint32_t port,
                    size_t payload = sizeof(struct ifinfomsg), int error = 0) {
        // An error message carries a struct nlmsgerr, that is the code and the header of the
        // request it answers, so the caller's payload size is overridden and callers pass 0.
        if (type == NLMSG_ERROR)
                payload = sizeof(struct nlmsgerr);
        // nlmsg_len counts header and payload without the padding behind them: the default 16-byte
        // ifinfomsg gives 32, and an NLMSG_DONE with a 4-byte code gives 20.
        struct nlmsghdr h = {.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload)),
                             .nlmsg_type = type,
                             .nlmsg_flags = flags,
                             .nlmsg_seq = seq,
                             .nlmsg_pid = port};
        // The offset is taken before the buffer grows. NLMSG_SPACE includes the padding, so the
        // next message appended starts on the 4-byte boundary where a parser looks for it. Copying
        // the header with memcpy makes no demand on the alignment of the buffer.
        size_t at = d.size();
        d.resize(at + NLMSG_SPACE(payload));
        memcpy(d.data() + at, &h, sizeof(h));
        // Both types hold the code in the first four bytes of their payload. For NLMSG_DONE the
        // caller has to pass a payload of at least sizeof(int), or this copy would run past the
        // end of the buffer.
        if (type == NLMSG_DONE || type == NLMSG_ERROR)
                memcpy(d.data() + at + NLMSG_HDRLEN, &error, sizeof(error));
}

// The port the socket is bound to. Replies built by the tests must carry it in nlmsg_pid, since
// the read path drops a unicast message meant for a different port.
uint32_t port_of(vx_netlink *nl) {
        return nl->sockaddr.nl.nl_pid;
}

// Asks the kernel about the socket itself, not the connection's own bookkeeping. Together with
// group_refs this shows whether the two agree.
bool is_member(vx_netlink *nl, unsigned group) {
        size_t len;
        Owned<uint32_t, free> groups;
        EXPECT_EQ(netlink_socket_get_multicast_groups(nl->fd, &len, groups.put()), 0);
        // Groups count from 1 and bits from 0: group 1 is bit 0 of word 0, group 5 is bit 4 of
        // word 0, group 33 is bit 0 of word 1. len is in bytes, and a group beyond the returned
        // words counts as not joined.
        unsigned i = (group - 1) / 32;
        return i < len / sizeof(uint32_t) && (groups.get()[i] & (UINT32_C(1) << ((group - 1) % 32)));
}

// How many matches the connection itself counts for the group. The count is stored in the pointer
// value of the map, so a group without an entry reads as 0.
unsigned group_refs(vx_netlink *nl, unsigned group) {
        return PTR_TO_UINT(hashmap_get(nl->broadcast_group_refs, UINT_TO_PTR(group)));
}

// What a callback saw.
struct Seen {
        // Counts instead of flags, so a test can tell a callback that ran twice from one that ran
        // once.
        int calls = 0;
        int destroyed = 0;
        int error = 1; // of the last message; 1: none yet
        // Tells whether the latest call came without a message; error and serial then still hold
        // what an earlier call left.
        bool got_null = false;
        uint32_t serial = 0;
        // What record hands back to the connection. For a match, 1 claims the broadcast and keeps
        // it from older matches, while 0 lets it go on to them.
        int returns = 0;
};

// Needs a Seen as userdata as soon as it is called. The tests that register it with a null
// userdata never get as far as dispatching a message to it.
int record(vx_netlink *, vx_netlink_message *m, void *userdata) {
        auto *seen = static_cast<Seen *>(userdata);
        seen->calls++;
        seen->got_null = !m;
        if (m) {
                seen->error = vx_netlink_message_get_errno(m);
                seen->serial = m->hdr->nlmsg_seq;
        }
        return seen->returns;
}

// Shares its userdata with record, so a test that registers it must keep the Seen alive until the
// slot is gone, not just until the callback has run.
void destroyed(void *userdata) {
        static_cast<Seen *>(userdata)->destroyed++;
}

TEST(Netlink, CallsGiveTheirAnswers) {
        with_rtnl([](vx_netlink *rtnl) {
                // request is a function so that its message is built freshly for the case, as a
                // message can be sent only once. result is 1 for a reply, 0 for a dump without
                // entries and a negative errno for a refusal. check runs in each of these cases,
                // so it has to cope with a null reply.
                struct {
                        const char *what;
                        std::function<OwnedNetlinkMessage()> request;
                        int result;
                        std::function<void(vx_netlink_message *)> check;
                } cases[] = {
                        {"acknowledged change",
                         [&] {
                                 // Interface 1 is the loopback device in a new network namespace,
                                 // so a change can be made to it without creating a device first.
                                 OwnedNetlinkMessage m;
                                 EXPECT_EQ(vx_rtnl_message_new_link(rtnl, m.put(), RTM_SETLINK, 1), 0);
                                 EXPECT_EQ(vx_netlink_message_append_u32(m.get(), IFLA_TXQLEN, 1000), 0);
                                 return m;
                         },
                         1,
                         [](vx_netlink_message *reply) {
                                 ASSERT_NE(reply, nullptr);
                                 // Netlink acknowledges with an NLMSG_ERROR message whose code is
                                 // 0. The reply therefore is an error by type and a success by
                                 // code, and a caller that looks at the type alone would take it
                                 // for a failure.
                                 EXPECT_EQ(vx_netlink_message_is_error(reply), 1);
                                 EXPECT_EQ(vx_netlink_message_get_errno(reply), 0);
                         }},
                        {"single answer", [&] { return get_link(rtnl, 1); }, 1,
                         [](vx_netlink_message *reply) {
                                 ASSERT_NE(reply, nullptr);
                                 const char *name;
                                 ASSERT_EQ(vx_netlink_message_read_string(reply, IFLA_IFNAME, &name), 0);
                                 EXPECT_STREQ(name, "lo");
                                 // An answer that is not a dump is a chain of one message.
                                 EXPECT_EQ(vx_netlink_message_next(reply), nullptr);
                         }},
                        {"empty dump",
                         [&] {
                                 // A fresh namespace has no IPv4 neighbours, so the kernel ends
                                 // the dump without sending an entry. The call must report that as
                                 // 0 with a null reply, not as an error or as a reply without
                                 // content.
                                 OwnedNetlinkMessage m;
                                 EXPECT_EQ(vx_rtnl_message_new_neigh(rtnl, m.put(), RTM_GETNEIGH, 0, AF_INET), 0);
                                 EXPECT_EQ(vx_netlink_message_set_request_dump(m.get(), true), 0);
                                 return m;
                         },
                         0, [](vx_netlink_message *reply) { EXPECT_EQ(reply, nullptr); }},
                        {"kernel error", [&] { return get_link(rtnl, 4242); }, -ENODEV,
                         [](vx_netlink_message *reply) { EXPECT_EQ(reply, nullptr); }},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        OwnedNetlinkMessage request = c.request(), reply;
                        EXPECT_EQ(vx_netlink_call(rtnl, request.get(), 0, reply.put()), c.result);
                        c.check(reply.get());
                }
        });
}

// What a python one-liner makes of `ip -j -4 route show table main`, one sorted line per route.
constexpr const char *route_lines_py = R"(
import json, sys
for r in json.load(sys.stdin):
    print(r["dst"] if "/" in r["dst"] or r["dst"] == "default" else r["dst"] + "/32")
)";

// Dumps enough routes that the kernel needs many datagrams, then compares the one chain that comes
// back with what ip lists. Losing a datagram shows as a missing line, and delivering one twice
// shows as a duplicate.
TEST(Netlink, DumpOfManyDatagramsComesOnceAsOneChain) {
        with_rtnl([](vx_netlink *rtnl) {
                sh("ip link add vxr0 type veth peer name vxr1 && ip link set vxr0 up && ip link set vxr1 up");
                std::string batch;
                for (int i = 0; i < 2000; i++)
                        batch += "route add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                                 ".0/24 dev vxr0\n";
                // One batch file lets a single ip process add the 2000 routes.
                vxtest::write_file("/tmp/routes", batch);
                sh("ip -batch /tmp/routes");

                OwnedNetlinkMessage request, reply;
                ASSERT_EQ(vx_rtnl_message_new_route(rtnl, request.put(), RTM_GETROUTE, AF_INET, 0), 0);
                ASSERT_EQ(vx_netlink_message_set_request_dump(request.get(), true), 0);
                ASSERT_EQ(vx_netlink_call(rtnl, request.get(), 0, reply.put()), 1);

                std::vector<std::string> ours;
                // Only the head of the chain is owned, by reply. The pointers from
                // vx_netlink_message_next are borrowed, so reply has to stay alive for the whole
                // loop.
                for (vx_netlink_message *m = reply.get(); m; m = vx_netlink_message_next(m)) {
                        uint8_t table, prefixlen;
                        ASSERT_EQ(vx_rtnl_message_route_get_table(m, &table), 0);
                        uint32_t table32;
                        // The header has only one byte for the table. The attribute is optional,
                        // and when present its value takes the place of the header's.
                        if (vx_netlink_message_read_u32(m, RTA_TABLE, &table32) == 0)
                                table = table32;
                        // The dump covers other tables too, such as the local one, while the list
                        // from ip is limited to main. Without this filter the two could not be
                        // equal.
                        if (table != RT_TABLE_MAIN)
                                continue;
                        ASSERT_EQ(vx_rtnl_message_route_get_dst_prefixlen(m, &prefixlen), 0);
                        struct in_addr dst = {};
                        // A default route has prefix length 0 and carries no RTA_DST, so the
                        // attribute is read only for a longer prefix.
                        if (prefixlen > 0) {
                                ASSERT_GE(vx_netlink_message_read_in_addr(m, RTA_DST, &dst), 0);
                        }
                        char text[INET_ADDRSTRLEN];
                        ours.push_back(prefixlen == 0 ? "default"
                                                      : std::string(inet_ntop(AF_INET, &dst, text, sizeof(text))) +
                                                                "/" + std::to_string(prefixlen));
                }
                // A lower bound only; the comparison with ip below settles the exact set.
                EXPECT_GE(ours.size(), 2000U);
                // A set drops equal strings, so its size matches only when no route came twice.
                EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()).size(), ours.size()) << "a route came twice";

                // ip prints a host route without a length, and the script adds the "/32" that the
                // lines built above always have.
                vxtest::write_file("/tmp/routes.py", route_lines_py);
                std::istringstream ip(vxtest::run_command("ip -j -4 route show table main | python3 /tmp/routes.py"));
                std::vector<std::string> theirs;
                for (std::string line; std::getline(ip, line);)
                        theirs.push_back(line);
                // Both lists are sorted because nothing here depends on the order in which the
                // kernel or ip gives the routes.
                std::sort(ours.begin(), ours.end());
                std::sort(theirs.begin(), theirs.end());
                EXPECT_EQ(ours, theirs);
                // An entry left here would mean that a reply was still waiting for its NLMSG_DONE
                // after the call had returned.
                EXPECT_TRUE(hashmap_isempty(rtnl->rqueue_partial_by_serial));
        });
}

// A datagram handed to the read path as if the socket had received it.
int feed(vx_netlink *nl, const NetlinkBytes &d, uint32_t group = 0, uint32_t sender = 0) {
        // By default the datagram counts as unicast (group 0) from the kernel (sender 0). The
        // tests expect 1 when something was queued, whatever the number of messages, 0 when
        // nothing was completed or accepted, and a negative errno when the queue is full.
        return netlink_receive_datagram(nl, d.data(), d.size(), group, sender);
}

TEST(NetlinkDatagrams, MultipartReplyIsDeliveredOnceAfterItsEnd) {
        with_rtnl([](vx_netlink *nl) {
                // No request with this serial was ever sent. The read path queues a reply by its
                // serial whether or not somebody waits for it, so the datagrams can be made up
                // freely.
                const uint32_t seq = 77, port = port_of(nl);
                // done_error is the code put in NLMSG_DONE, result is what reading the reply then
                // returns, and chain is the number of messages the reader gets. In the aborted
                // case three parts arrive, but the error takes their place and the chain is empty.
                struct {
                        const char *what;
                        int parts_first, parts_second;
                        int done_error;
                        int result;
                        size_t chain;
                } cases[] = {
                        {"three parts over two datagrams", 2, 1, 0, 1, 3},
                        {"empty dump", 0, 0, 0, 0, 0},
                        {"dump the kernel aborted", 2, 1, -EINTR, -EINTR, 0},
                        {"aborted before any part", 0, 0, -EMSGSIZE, -EMSGSIZE, 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        // With 2 and 1 parts, the first datagram holds two parts and no end, and
                        // the second holds the third part followed by NLMSG_DONE. The cases with
                        // no parts feed just the second datagram, which holds nothing but the end.
                        NetlinkBytes first, second;
                        for (int i = 0; i < c.parts_first; i++)
                                append_message(first, RTM_NEWLINK, NLM_F_MULTI, seq, port);
                        for (int i = 0; i < c.parts_second; i++)
                                append_message(second, RTM_NEWLINK, NLM_F_MULTI, seq, port);
                        append_message(second, NLMSG_DONE, NLM_F_MULTI, seq, port, sizeof(int), c.done_error);

                        if (!first.empty()) {
                                EXPECT_EQ(feed(nl, first), 0) << "nothing is complete before NLMSG_DONE";
                                EXPECT_EQ(ordered_set_size(nl->rqueue), 0U);
                        }
                        // Even an empty or aborted dump puts one entry in the queue. Without it a
                        // reader waiting for this serial would never learn that the dump had
                        // ended.
                        EXPECT_EQ(feed(nl, second), 1);
                        EXPECT_EQ(ordered_set_size(nl->rqueue), 1U);
                        // The parts must leave the partial map when the reply is complete, or the
                        // next case, which uses the same serial, would add to the old chain.
                        EXPECT_TRUE(hashmap_isempty(nl->rqueue_partial_by_serial));

                        OwnedNetlinkMessage reply;
                        // Reading takes the reply out of the queue, so each case starts with an
                        // empty one.
                        EXPECT_EQ(vx_netlink_read(nl, seq, 0, reply.put()), c.result);
                        size_t n = 0;
                        for (vx_netlink_message *m = reply.get(); m; m = vx_netlink_message_next(m))
                                n++;
                        EXPECT_EQ(n, c.chain);
                        EXPECT_EQ(ordered_set_size(nl->rqueue), 0U);
                }
        });
}

// Parts of two replies mixed in one datagram each reach their own chain, and a part after its reply's
// end starts a new one.
TEST(NetlinkDatagrams, MixedMultipartRepliesKeepTheirChains) {
        with_rtnl([](vx_netlink *nl) {
                const uint32_t a = 11, b = 12, port = port_of(nl);
                NetlinkBytes first, second;
                // The datagram reads a, b, b, a, end of a, a, end of b. That completes a with two
                // parts and b with two parts, and leaves the third part of a waiting in a chain of
                // its own.
                for (uint32_t seq : {a, b, b, a})
                        append_message(first, RTM_NEWLINK, NLM_F_MULTI, seq, port);
                append_message(first, NLMSG_DONE, NLM_F_MULTI, a, port, sizeof(int), 0);
                // Comes after the end of a, so it must not be added to the finished reply; it
                // opens a new partial chain under the same serial.
                append_message(first, RTM_NEWLINK, NLM_F_MULTI, a, port);
                append_message(first, NLMSG_DONE, NLM_F_MULTI, b, port, sizeof(int), 0);
                append_message(second, NLMSG_DONE, NLM_F_MULTI, a, port, sizeof(int), 0);

                // Reads the reply of one serial, checks that no part of the other strayed into its
                // chain, and returns its length. The reply is consumed, so a second call for the
                // same serial needs a new reply.
                auto chain_length = [&](uint32_t seq) {
                        OwnedNetlinkMessage reply;
                        EXPECT_EQ(vx_netlink_read(nl, seq, 0, reply.put()), 1);
                        size_t n = 0;
                        for (vx_netlink_message *m = reply.get(); m; m = vx_netlink_message_next(m)) {
                                EXPECT_EQ(m->hdr->nlmsg_seq, seq);
                                n++;
                        }
                        return n;
                };
                EXPECT_EQ(feed(nl, first), 1);
                EXPECT_EQ(chain_length(a), 2U);
                EXPECT_EQ(chain_length(b), 2U);
                // The one remaining entry is the late part of a. The end of b in between must not
                // have completed it.
                EXPECT_EQ(hashmap_size(nl->rqueue_partial_by_serial), 1U);
                // The first reply of a has been read by now. Were it still queued, this one would
                // be kept without being indexed by serial, and chain_length would find the older.
                EXPECT_EQ(feed(nl, second), 1);
                EXPECT_EQ(chain_length(a), 1U);
                EXPECT_TRUE(hashmap_isempty(nl->rqueue_partial_by_serial));
        });
}

TEST(NetlinkDatagrams, WhatTheReadPathDrops) {
        with_rtnl([](vx_netlink *nl) {
                const uint32_t port = port_of(nl);
                // Each case changes one thing about an acceptable message. A nonzero group marks
                // the datagram as multicast, which is why the broadcast passes with port 0. A
                // nonzero sender is somebody other than the kernel. An 8-byte payload is shorter
                // than the 16 bytes of ifinfomsg, and 12 bytes do not even hold a 16-byte netlink
                // header.
                struct {
                        const char *what;
                        std::function<void(NetlinkBytes &)> build;
                        uint32_t group, sender;
                        int result;
                        size_t queued;
                } cases[] = {
                        {"reply", [&](NetlinkBytes &d) { append_message(d, RTM_NEWLINK, 0, 5, port); }, 0, 0, 1, 1},
                        {"broadcast", [&](NetlinkBytes &d) { append_message(d, RTM_NEWLINK, 0, 0, 0); }, RTNLGRP_LINK,
                         0, 1, 1},
                        {"another process sent it",
                         [&](NetlinkBytes &d) { append_message(d, RTM_NEWLINK, 0, 5, port); }, 0, 4242, 0, 0},
                        {"unicast for another port",
                         [&](NetlinkBytes &d) { append_message(d, RTM_NEWLINK, 0, 5, port + 1); }, 0, 0, 0, 0},
                        {"no-op", [&](NetlinkBytes &d) { append_message(d, NLMSG_NOOP, 0, 5, port); }, 0, 0, 0, 0},
                        {"unknown type", [&](NetlinkBytes &d) { append_message(d, 0x7ff0, 0, 5, port); }, 0, 0, 0, 0},
                        {"shorter than its fixed header",
                         [&](NetlinkBytes &d) { append_message(d, RTM_NEWLINK, 0, 5, port, 8); }, 0, 0, 0, 0},
                        {"header cut short", [&](NetlinkBytes &d) { d.assign(12, 0); }, 0, 0, 0, 0},
                        {"trailing bytes after a reply",
                         [&](NetlinkBytes &d) {
                                 // The three bytes left over cannot form another header. They must
                                 // end the parsing without costing the complete message in front
                                 // of them.
                                 append_message(d, RTM_NEWLINK, 0, 5, port);
                                 d.resize(d.size() + 3, 0xff);
                         },
                         0, 0, 1, 1},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        NetlinkBytes d;
                        c.build(d);
                        // Accepted messages stay queued from one case to the next, so a case is
                        // judged by how much the queue grows and not by its size.
                        size_t before = ordered_set_size(nl->rqueue);
                        EXPECT_EQ(feed(nl, d, c.group, c.sender), c.result);
                        EXPECT_EQ(ordered_set_size(nl->rqueue) - before, c.queued);
                }
        });
}

TEST(NetlinkDatagrams, SecondReplyOfASerialIsKeptButNotIndexedAndAnErrorReplacesIt) {
        with_rtnl([](vx_netlink *nl) {
                const uint32_t port = port_of(nl);
                NetlinkBytes d;
                // Neither message has NLM_F_MULTI, so each is a complete reply of its own and they
                // do not form a chain.
                append_message(d, RTM_NEWLINK, 0, 9, port);
                append_message(d, RTM_NEWLINK, 0, 9, port);
                ASSERT_EQ(feed(nl, d), 1);
                EXPECT_EQ(ordered_set_size(nl->rqueue), 2U);
                // The index by serial holds one message per serial, and the first to arrive keeps
                // the place. The second is still in the queue and can be handed out in queue
                // order.
                auto *indexed = static_cast<vx_netlink_message *>(hashmap_get(nl->rqueue_by_serial, UINT_TO_PTR(9)));
                EXPECT_EQ(indexed, ordered_set_first(nl->rqueue));

                d.clear();
                // Only the code matters here, as append_message sets the payload size of an error
                // itself.
                append_message(d, NLMSG_ERROR, 0, 9, port, 0, -EBUSY);
                ASSERT_EQ(feed(nl, d), 1);
                EXPECT_EQ(ordered_set_size(nl->rqueue), 3U);
                // The error was queued last, yet reading by serial finds it before the two
                // replies, because it took over the index entry. A caller thus learns of a failure
                // even when data came first. A null reply pointer asks for the result alone.
                EXPECT_EQ(vx_netlink_read(nl, 9, 0, nullptr), -EBUSY);
        });
}

TEST(NetlinkDatagrams, ErrorOutsideTheErrnoRangeIsABadMessage) {
        with_rtnl([](vx_netlink *nl) {
                // 4095 is the largest errno the kernel hands out, so -4095 is passed on as it is
                // and -4096 is the first value refused. INT_MIN matters on its own because its
                // negation does not fit in an int.
                const struct {
                        int error, result;
                } cases[] = {{INT_MIN, -EBADMSG}, {-4096, -EBADMSG}, {-4095, -4095}, {-ENODEV, -ENODEV}};
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.error);
                        NetlinkBytes d;
                        append_message(d, NLMSG_ERROR, 0, 9, port_of(nl), 0, c.error);
                        // A code out of range does not get the message dropped: it is queued as
                        // usual, and the reader gets -EBADMSG. Dropping it would leave the reader
                        // waiting. The read also empties the queue, which lets the cases share
                        // serial 9.
                        ASSERT_EQ(feed(nl, d), 1);
                        EXPECT_EQ(vx_netlink_read(nl, 9, 0, nullptr), c.result);
                }
        });
}

TEST(NetlinkDatagrams, FullReadQueueRefusesMore) {
        with_rtnl([](vx_netlink *nl) {
                NetlinkBytes d;
                // The bound is inclusive, so the datagram holds one message more than the queue
                // takes. Exactly the last one is refused, and those before it stay queued.
                for (unsigned i = 0; i <= NETLINK_RQUEUE_MAX; i++)
                        append_message(d, RTM_NEWLINK, 0, 0, 0);
                EXPECT_EQ(feed(nl, d, RTNLGRP_LINK), -ENOBUFS);
                EXPECT_EQ(ordered_set_size(nl->rqueue), NETLINK_RQUEUE_MAX);

                // The connection goes on: the next step hands out the oldest.
                OwnedNetlinkMessage m;
                // No match is registered, so nothing claims the message and the step returns it to
                // the caller.
                EXPECT_EQ(vx_netlink_process(nl, m.put()), 1);
                EXPECT_NE(m, nullptr);
        });
}

TEST(Netlink, DatagramOfAnotherProcessIsConsumedUnread) {
        with_rtnl([](vx_netlink *rtnl) {
                // A second socket in this same process is enough, because the kernel gives it a
                // port of its own and the sender is judged by port.
                vxtest::NetlinkSocket other(NETLINK_ROUTE);
                NetlinkBytes d;
                append_message(d, RTM_NEWLINK, 0, 1, port_of(rtnl));
                // Naming the connection's port sends the datagram straight to its socket, and the
                // message in it also carries that port and a serial. Only the sender's address
                // gives it away.
                struct sockaddr_nl to = {.nl_family = AF_NETLINK, .nl_pid = port_of(rtnl)};
                ASSERT_EQ(
                        sendto(other.fd(), d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)),
                        static_cast<ssize_t>(d.size()));

                EXPECT_EQ(socket_read_message(rtnl), 0);
                EXPECT_EQ(ordered_set_size(rtnl->rqueue), 0U);
                // An empty read queue alone would not prove enough. A datagram left in the socket
                // would keep it readable, and a loop polling it would wake again and again.
                EXPECT_EQ(socket_recv_message(rtnl->fd, nullptr, 0, nullptr, true), 0) << "the datagram is still there";
        });
}

TEST(Netlink, SerialsWrapAndSkipThoseInUse) {
        with_rtnl([](vx_netlink *rtnl) {
                Seen seen;
                // serial is the next number to be given out, so the request below gets UINT32_MAX
                // and the counter wraps. It goes on at 1, not 0, as 0 is the serial that
                // broadcasts carry.
                rtnl->serial = UINT32_MAX;
                OwnedNetlinkMessage pending = get_link(rtnl, 1);
                ASSERT_EQ(vx_netlink_call_async(rtnl, nullptr, pending.get(), record, nullptr, &seen, UINT64_MAX,
                                                nullptr),
                          1);
                EXPECT_EQ(pending->hdr->nlmsg_seq, UINT32_MAX);
                EXPECT_EQ(rtnl->serial, 1U);

                // Winds the counter back to a number whose call is still pending. Giving it out
                // again would let one reply answer two requests, so the send has to move on to 1.
                rtnl->serial = UINT32_MAX;
                uint32_t serial;
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                // A plain send registers no callback, but it picks its serial by the same rule and
                // has to respect the pending calls.
                ASSERT_EQ(vx_netlink_send(rtnl, m.get(), &serial), 1);
                EXPECT_EQ(serial, 1U) << "UINT32_MAX is still waiting for its reply";
                EXPECT_EQ(vx_netlink_send(rtnl, m.get(), nullptr), -EPERM) << "sent twice";
        });
}

TEST(Netlink, SendvWritesAllAtOnce) {
        with_rtnl([](vx_netlink *rtnl) {
                OwnedNetlinkMessage a = get_link(rtnl, 1), b = get_link(rtnl, 1);
                vx_netlink_message *both[] = {a.get(), b.get()};
                Owned<uint32_t, free> serials;
                // The result is the number of bytes written for both messages together, not the
                // number of messages.
                ASSERT_EQ(vx_netlink_sendv(rtnl, both, 2, serials.put()),
                          static_cast<int>(a->hdr->nlmsg_len + b->hdr->nlmsg_len));
                ASSERT_TRUE(serials);
                EXPECT_NE(serials.get()[0], serials.get()[1]);
                // The later request is read first, so a reply has to be found by its serial and
                // not by its place in the queue.
                for (int i = 1; i >= 0; i--)
                        EXPECT_EQ(vx_netlink_read(rtnl, serials.get()[i], 0, nullptr), 1);
                // Sending sealed both messages and fixed their serials, so they are refused a
                // second time.
                EXPECT_EQ(vx_netlink_sendv(rtnl, both, 2, nullptr), -EPERM);
        });
}

TEST(Netlink, SendvCutShortIsAnError) {
        with_rtnl([](vx_netlink *rtnl) {
                // A supervisor answers the write with a count one byte short; nothing reaches the kernel.
                OwnedFd listener(vxtest::install_seccomp_listener(SYS_sendmsg, 0, static_cast<uint64_t>(rtnl->fd)));
                // On failure the listener holds a negative errno, which is negated for the text.
                ASSERT_TRUE(listener) << "seccomp user notification: " << strerror(-listener.get());
                OwnedNetlinkMessage a = get_link(rtnl, 1), b = get_link(rtnl, 1);
                // The first message is padded so that the second starts aligned, while nothing is
                // added behind the last.
                size_t length = NLMSG_ALIGN(a->hdr->nlmsg_len) + b->hdr->nlmsg_len;
                // Starts at a value that is not success, so an answer that was never given cannot
                // pass for one.
                int answered = 1;
                // The intercepted sendmsg blocks until its notification is answered, so the answer
                // has to come from another thread; answering on this one would deadlock.
                std::thread supervisor([&] {
                        answered = vxtest::answer_seccomp_call(listener.get(), static_cast<int64_t>(length) - 1);
                });
                vx_netlink_message *both[] = {a.get(), b.get()};
                Owned<uint32_t, free> serials;
                EXPECT_EQ(vx_netlink_sendv(rtnl, both, 2, serials.put()), -EIO);
                // The join comes before answered is read, which makes the thread's write visible
                // here without a lock.
                supervisor.join();
                EXPECT_EQ(answered, 0);
                // On an error the caller gets no serials, so there is nothing to free and no
                // number to wait on for a reply that cannot come.
                EXPECT_FALSE(serials);
        });
}

TEST(Netlink, AsyncTimeoutGetsSyntheticErrorAndTheLateReplyIsUnclaimed) {
        with_rtnl([](vx_netlink *rtnl) {
                Seen seen;
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                // The null slot makes the registration floating: the connection alone owns it, and
                // it ends when its callback has run. The 1 is the timeout in microseconds.
                ASSERT_EQ(vx_netlink_call_async(rtnl, nullptr, m.get(), record, destroyed, &seen, 1, "late"), 1);
                uint32_t serial = m->hdr->nlmsg_seq;

                // The reply is in the socket already; the deadline (1 µs) passes before the first step.
                auto *slot = prioq_peek<vx_netlink_slot>(rtnl->reply_callbacks_prioq);
                ASSERT_NE(slot, nullptr);
                // The stored deadline is an absolute CLOCK_MONOTONIC time. Spinning until the
                // clock is strictly past it makes the next step find the call expired, however
                // fast the test runs.
                while (now(CLOCK_MONOTONIC) <= slot->reply_callback.timeout) {
                }

                OwnedNetlinkMessage unclaimed;
                // Both an expired deadline and a waiting reply are there to be handled, and the
                // deadline goes first. The callback gets an error message made by the connection,
                // with the serial of the request, and the caller of the step gets nothing.
                ASSERT_EQ(vx_netlink_process(rtnl, unclaimed.put()), 1);
                EXPECT_EQ(seen.calls, 1);
                EXPECT_EQ(seen.error, -ETIMEDOUT);
                EXPECT_EQ(seen.serial, serial);
                EXPECT_EQ(seen.destroyed, 1) << "the floating slot goes with its callback";
                EXPECT_EQ(unclaimed, nullptr);
                EXPECT_EQ(netlink_get_reply_callback_count(rtnl), 0U);

                // The second step reads the real reply. Its serial no longer has a callback, so it
                // comes back as an unclaimed message and does not call record again.
                ASSERT_EQ(vx_netlink_process(rtnl, unclaimed.put()), 1);
                ASSERT_NE(unclaimed, nullptr);
                EXPECT_EQ(unclaimed->hdr->nlmsg_seq, serial);
                EXPECT_EQ(seen.calls, 1);
        });
}

TEST(Netlink, PendingCallsAreBounded) {
        with_rtnl([](vx_netlink *rtnl) {
                // Nothing is read, so the replies only fill the receive buffer.
                for (unsigned i = 0; i < NETLINK_REPLY_CALLBACKS_MAX; i++) {
                        // The message may go at the end of each round, since the pending call
                        // needs only its serial and not the request.
                        OwnedNetlinkMessage m = get_link(rtnl, 1);
                        ASSERT_EQ(vx_netlink_call_async(rtnl, nullptr, m.get(), record, nullptr, nullptr, UINT64_MAX,
                                                        nullptr),
                                  1);
                }
                EXPECT_EQ(netlink_get_reply_callback_count(rtnl), NETLINK_REPLY_CALLBACKS_MAX);
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                // The limit is checked before anything is sent. The message stays unsealed and can
                // be sent later, and the kernel does no work for a reply nobody could receive.
                EXPECT_EQ(vx_netlink_call_async(rtnl, nullptr, m.get(), record, nullptr, nullptr, 0, nullptr), -EXFULL);
                EXPECT_FALSE(m->sealed) << "nothing was sent";
        });
}

TEST(Netlink, GuardedCallsRefuseAForkedChild) {
        with_rtnl([](vx_netlink *rtnl) {
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                // Results come back as a string, as a gtest failure recorded in the child would
                // stay in the child's memory. An empty string means that the checks passed. The
                // message is built before the fork so that the child needs no allowed call to get
                // one.
                std::string failure = vxtest::in_fork([&] {
                        vx_netlink_message *v[] = {m.get()};
                        uint64_t t;
                        FORK_CHECK(vx_netlink_send(rtnl, m.get(), nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_sendv(rtnl, v, 1, nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_call(rtnl, m.get(), 0, nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_read(rtnl, 1, 0, nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_call_async(rtnl, nullptr, m.get(), record, nullptr, nullptr, 0,
                                                         nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_add_match(rtnl, nullptr, RTM_NEWLINK, record, nullptr, nullptr,
                                                        nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_process(rtnl, nullptr) == -ECHILD);
                        FORK_CHECK(vx_netlink_wait(rtnl, 0) == -ECHILD);
                        FORK_CHECK(vx_netlink_get_events(rtnl) == -ECHILD);
                        FORK_CHECK(vx_netlink_get_timeout(rtnl, &t) == -ECHILD);
                        FORK_CHECK(vx_netlink_increase_rxbuf(rtnl, 1 << 20) == -ECHILD);
                        // The refusals come before the message is touched: not one of the calls
                        // above may have sealed it.
                        FORK_CHECK(!m->sealed);
                        return std::string();
                });
                EXPECT_EQ(failure, "");
                // The child worked on its own copy of the memory, so the parent's message is still
                // unsent and its connection has no reply waiting that it did not ask for.
                EXPECT_EQ(vx_netlink_call(rtnl, m.get(), 0, nullptr), 1) << "the parent goes on";
        });
}

TEST(Netlink, ProcessingFromACallbackIsRefused) {
        with_rtnl([](vx_netlink *rtnl) {
                // Receives the result of the nested call; 0 stands for a callback that has not
                // run.
                int nested = 0;
                // Captures nothing, so that it converts to the plain function pointer the call
                // wants. The result travels through userdata instead.
                auto reenter = [](vx_netlink *nl, vx_netlink_message *, void *userdata) {
                        *static_cast<int *>(userdata) = vx_netlink_process(nl, nullptr);
                        return 0;
                };
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                ASSERT_EQ(vx_netlink_call_async(rtnl, nullptr, m.get(), reenter, nullptr, &nested, 0, nullptr), 1);
                // A single step may do only part of the work, such as reading the reply without
                // dispatching it, so the steps are repeated until the callback has run.
                while (nested == 0)
                        ASSERT_GE(vx_netlink_process(rtnl, nullptr), 0);
                EXPECT_EQ(nested, -EBUSY);
        });
}

TEST(Netlink, DestroyCallbacksRunOnce) {
        with_rtnl([](vx_netlink *) {
                // Covers the ways a pending call can end. The destroy callback must run in each of
                // them, while record may run only when a reply was really dispatched.
                struct {
                        const char *what;
                        bool floating;
                        // Ends the registration.
                        std::function<void(OwnedNetlink &, OwnedNetlinkSlot &)> end;
                        int calls;
                        bool reply_unclaimed;
                } cases[] = {
                        {"cancelled by the caller", false, [](OwnedNetlink &, OwnedNetlinkSlot &slot) { slot.reset(); },
                         0, true},
                        {"floating, after its reply", true,
                         [](OwnedNetlink &nl, OwnedNetlinkSlot &) {
                                 EXPECT_EQ(vx_netlink_process(nl.get(), nullptr), 1);
                         },
                         1, false},
                        {"floating, connection freed", true, [](OwnedNetlink &nl, OwnedNetlinkSlot &) { nl.reset(); },
                         0, false},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        // Each case opens its own connection, as one of them frees it, and the
                        // connection passed in by with_rtnl is left alone.
                        OwnedNetlink nl;
                        ASSERT_EQ(vx_netlink_open(nl.put()), 0);
                        Seen seen;
                        OwnedNetlinkSlot slot;
                        OwnedNetlinkMessage m = get_link(nl.get(), 1);
                        // With a slot the caller owns the registration and can cancel it; with
                        // null the connection owns it.
                        ASSERT_EQ(vx_netlink_call_async(nl.get(), c.floating ? nullptr : slot.put(), m.get(), record,
                                                        destroyed, &seen, UINT64_MAX, nullptr),
                                  1);
                        c.end(nl, slot);
                        // Checked right after the end of the registration, so a destroy callback
                        // put off until the connection is freed would fail here.
                        EXPECT_EQ(seen.destroyed, 1);
                        EXPECT_EQ(seen.calls, c.calls);
                        // Cancelling withdraws the callback but not the request, which the kernel
                        // has already answered. The reply is still delivered, as an unclaimed
                        // message.
                        if (c.reply_unclaimed) {
                                OwnedNetlinkMessage reply;
                                EXPECT_EQ(vx_netlink_process(nl.get(), reply.put()), 1);
                                EXPECT_NE(reply, nullptr);
                                EXPECT_EQ(seen.calls, 0);
                        }
                        // Freeing the connection walks what is still registered, so a slot that
                        // was ended but not unlinked would be destroyed a second time here. It
                        // also has to happen before seen goes out of scope.
                        nl.reset();
                        EXPECT_EQ(seen.destroyed, 1);
                }
        });
}

TEST(Netlink, SlotOutlivingItsConnectionIsStale) {
        with_rtnl([](vx_netlink *) {
                OwnedNetlink nl;
                ASSERT_EQ(vx_netlink_open(nl.put()), 0);
                Seen seen;
                OwnedNetlinkSlot slot;
                ASSERT_EQ(vx_netlink_add_match(nl.get(), slot.put(), RTM_NEWLINK, record, destroyed, &seen, nullptr),
                          0);
                // Preset to something other than null, so the check below proves that the getter
                // really writes null when no description was given.
                const char *description = "x";
                EXPECT_EQ(vx_netlink_slot_get_description(slot.get(), &description), 0);
                EXPECT_EQ(description, nullptr);

                // The connection takes a reference of its own; the caller keeps theirs.
                ASSERT_EQ(vx_netlink_slot_set_floating(slot.get(), true), 1);
                // Drops the connection's reference and cuts the slot loose. The caller's reference
                // keeps the slot's memory valid, but it no longer leads to a connection.
                nl.reset();
                EXPECT_EQ(vx_netlink_slot_get_netlink(slot.get()), nullptr);
                // Without a connection there is nobody to hand the reference to or take it from,
                // so changing the ownership is refused.
                EXPECT_EQ(vx_netlink_slot_set_floating(slot.get(), false), -ESTALE);
                EXPECT_EQ(seen.destroyed, 0) << "the caller still holds it";
                // The last reference goes here, and only that runs the destroy callback.
                slot.reset();
                EXPECT_EQ(seen.destroyed, 1);
        });
}

TEST(Netlink, MatchesShareMembershipsAndFailedJoinsLeaveNothingBehind) {
        with_rtnl([](vx_netlink *rtnl) {
                OwnedNetlinkSlot a, b;
                ASSERT_EQ(vx_netlink_add_match(rtnl, a.put(), RTM_NEWLINK, record, nullptr, nullptr, nullptr), 0);
                ASSERT_EQ(vx_netlink_add_match(rtnl, b.put(), RTM_DELLINK, record, nullptr, nullptr, nullptr), 0);
                EXPECT_TRUE(is_member(rtnl, RTNLGRP_LINK));
                // New and deleted links are announced in the same group, so the socket joins once
                // and the connection counts two users.
                EXPECT_EQ(group_refs(rtnl, RTNLGRP_LINK), 2U);
                // One match remains, so the count drops to 1 and the socket has to stay in the
                // group. Leaving it here would silence b without a sign.
                a.reset();
                EXPECT_TRUE(is_member(rtnl, RTNLGRP_LINK));
                b.reset();
                EXPECT_FALSE(is_member(rtnl, RTNLGRP_LINK));
                // RTM_GETLINK is a request and is never broadcast, so there is no group to join
                // for it.
                EXPECT_EQ(vx_netlink_add_match(rtnl, nullptr, RTM_GETLINK, record, nullptr, nullptr, nullptr),
                          -EOPNOTSUPP);

                // Route netlink has no group 1000: the join fails after group 1 was joined.
                const uint32_t groups[] = {RTNLGRP_LINK, 1000};
                EXPECT_EQ(netlink_add_match_internal(rtnl, nullptr, groups, 2, RTM_NEWLINK, 0, record, nullptr, nullptr,
                                                     nullptr),
                          -EINVAL);
                // The join of the first group has to be undone when the second fails, in the
                // kernel as well as in the count.
                EXPECT_FALSE(is_member(rtnl, RTNLGRP_LINK));
                EXPECT_EQ(group_refs(rtnl, RTNLGRP_LINK), 0U);
                EXPECT_EQ(group_refs(rtnl, 1000), 0U);
                // The failed match must not stay in the list either, where it could be called
                // although its caller was told that it does not exist.
                EXPECT_EQ(rtnl->match_callbacks, nullptr);
                // Passes just the second entry, group 1000. Had the failed attempt left a count
                // behind, the group would be taken for joined and this call would succeed without
                // asking the kernel.
                EXPECT_EQ(netlink_add_match_internal(rtnl, nullptr, groups + 1, 1, RTM_NEWLINK, 0, record, nullptr,
                                                     nullptr, nullptr),
                          -EINVAL)
                        << "a later match tries to join again";
        });
}

// A forked child shares the socket: whatever it releases, the parent stays a member of its groups.
TEST(Netlink, ReleasingInAForkedChildKeepsTheParentsMemberships) {
        with_rtnl([](vx_netlink *rtnl) {
                // One match is held by the caller and the next is floating, so the child goes
                // through both ways of releasing one.
                OwnedNetlinkSlot held;
                ASSERT_EQ(vx_netlink_add_match(rtnl, held.put(), RTM_NEWLINK, record, nullptr, nullptr, nullptr), 0);
                ASSERT_EQ(vx_netlink_add_match(rtnl, nullptr, RTM_NEWADDR, record, nullptr, nullptr, nullptr), 0);
                std::string failure = vxtest::in_fork([&] {
                        // Memberships belong to the socket, which parent and child share after the
                        // fork. Leaving a group from here would take it from the parent too, so in
                        // the child only the memory may be released.
                        held.reset();
                        vx_netlink_unref(rtnl); // the child's copy goes, its floating match with it
                        return std::string();
                });
                EXPECT_EQ(failure, "");
                // The group counts of the parent would look right in any case, as the child
                // changes only its own copy; asking the kernel is what shows the difference.
                EXPECT_TRUE(is_member(rtnl, RTNLGRP_LINK));
                EXPECT_TRUE(is_member(rtnl, RTNLGRP_IPV4_IFADDR));
                held.reset();
                EXPECT_FALSE(is_member(rtnl, RTNLGRP_LINK)) << "the parent itself still leaves";
        });
}

TEST(Netlink, BroadcastsReachNewerMatchesFirst) {
        with_rtnl([](vx_netlink *rtnl) {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                ASSERT_EQ(vx_netlink_attach_event(rtnl, e.get(), 0), 0);
                // A connection is attached to one loop at a time, and even the same loop is
                // refused until it is detached.
                EXPECT_EQ(vx_netlink_attach_event(rtnl, e.get(), 0), -EBUSY);

                Seen older, newer;
                ASSERT_EQ(vx_netlink_add_match(rtnl, nullptr, RTM_NEWLINK, record, nullptr, &older, "older"), 0);
                ASSERT_EQ(vx_netlink_add_match(rtnl, nullptr, RTM_NEWLINK, record, nullptr, &newer, "newer"), 0);

                // The change is made by another process in the same namespace, so what arrives is
                // a true broadcast and not a reply.
                sh("ip link add vxm0 type bridge");
                // Both matches return 0 so far, so the newer one passes the broadcast on and both
                // counts rise.
                vxtest::run_event_until(e.get(), [&] { return newer.calls > 0 && older.calls > 0; });

                // A match that claims the broadcast keeps the older one from seeing it.
                newer.returns = 1;
                // Taken after the newer match began to claim. A broadcast still under way from
                // creating the bridge is then claimed too and cannot raise this count.
                int before = older.calls;
                sh("ip link set vxm0 mtu 1280");
                int seen_by_newer = newer.calls;
                vxtest::run_event_until(e.get(), [&] { return newer.calls > seen_by_newer; });
                // Runs the loop until it has nothing left to do, without waiting. A broadcast that
                // did reach the older match would be counted by now.
                while (vx_event_run(e.get(), 0) > 0) {
                }
                EXPECT_EQ(older.calls, before);

                EXPECT_EQ(vx_netlink_detach_event(rtnl), 0);
                EXPECT_EQ(vx_netlink_detach_event(rtnl), -ENXIO);
                EXPECT_EQ(vx_netlink_get_event(rtnl), nullptr);
        });
}

TEST(Netlink, DeadlineWakesAnIdleLoop) {
        with_rtnl([](vx_netlink *rtnl) {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                ASSERT_EQ(vx_netlink_attach_event(rtnl, e.get(), 0), 0);
                // No reply ever arrives.
                const struct sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
                ASSERT_EQ(vx_netlink_attach_filter(rtnl, 1, drop), 0);

                Seen seen;
                OwnedNetlinkMessage m = get_link(rtnl, 1);
                // The timeout passed in is relative, while vx_netlink_get_timeout gives back the
                // absolute time, so it can be compared with the clock below.
                ASSERT_EQ(vx_netlink_call_async(rtnl, nullptr, m.get(), record, nullptr, &seen, 20 * USEC_PER_MSEC,
                                                nullptr),
                          1);
                uint64_t deadline;
                EXPECT_EQ(vx_netlink_get_timeout(rtnl, &deadline), 1);
                // With the filter in place the socket cannot wake the loop, so only a timer armed
                // for the deadline can end this wait.
                vxtest::run_event_until(e.get(), [&] { return seen.calls > 0; });
                EXPECT_EQ(seen.error, -ETIMEDOUT);
                EXPECT_GE(now(CLOCK_MONOTONIC), deadline);
                // With the last pending call gone there is nothing to wake up for: the result
                // turns from 1 to 0 and the time becomes infinite.
                EXPECT_EQ(vx_netlink_get_timeout(rtnl, &deadline), 0);
                EXPECT_EQ(deadline, USEC_INFINITY);
        });
}

TEST(NetlinkDatagrams, WaitReturnsAtOnceWhileMessagesAreQueued) {
        with_rtnl([](vx_netlink *nl) {
                NetlinkBytes d;
                append_message(d, RTM_NEWLINK, 0, 0, 0);
                // Queued without going through the socket, so poll would see nothing to read
                // although a message is waiting.
                ASSERT_EQ(feed(nl, d, RTNLGRP_LINK), 1);
                // No events are asked for, because waiting on the socket would be wrong while
                // there is work in the queue.
                EXPECT_EQ(vx_netlink_get_events(nl), 0);
                // The timeout is unlimited, so a wait that ignored the queue would hang here.
                EXPECT_EQ(vx_netlink_wait(nl, UINT64_MAX), 0);
                uint64_t t;
                EXPECT_EQ(vx_netlink_get_timeout(nl, &t), 1);
                // A deadline of 0 lies in the past for any clock, which makes an event loop
                // dispatch the connection at once instead of sleeping on the socket.
                EXPECT_EQ(t, 0U);
        });
}

} // namespace
