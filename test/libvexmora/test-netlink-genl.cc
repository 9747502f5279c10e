// Generic netlink: families resolved through the controller once per connection, what is remembered
// of a family the kernel lacks (and what is not), message headers, and matches on a family's groups.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "netlink-genl.h"
#include "netlink-internal.h"
#include "sandbox.h"

namespace {

// Opens a separate connection for each caller inside the sandbox, so families resolved by one test
// are not remembered in the next. The body only borrows the pointer: genl owns the connection and
// ends with the sandbox's lambda. ASSERT macros return from the function they stand in, hence the
// void signatures and the check for fatal failures around the sandbox.
void with_genl(const std::function<void(vx_netlink *)> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                OwnedNetlink genl;
                ASSERT_EQ(vx_genl_socket_open(genl.put()), 0);
                body(genl.get());
        }));
}

// Every request takes the next serial: the distance tells how many the connection sent.
uint32_t sent_since(vx_netlink *nl, uint32_t serial) {
        // Unsigned subtraction stays right when the serial wraps: from 0xffffffff to 1 it gives 2.
        return nl->serial - serial;
}

// Building a message needs the family's id, so the first build costs one request and the second
// none. The count also shows that building takes no serial for the message itself.
TEST(GenericNetlink, ControllerIsResolvedOnce) {
        with_genl([](vx_netlink *genl) {
                uint32_t before = genl->serial;
                OwnedNetlinkMessage m;
                ASSERT_EQ(vx_genl_message_new(genl, "nlctrl", CTRL_CMD_GETFAMILY, m.put()), 0);
                EXPECT_EQ(sent_since(genl, before), 1U);
                before = genl->serial;
                ASSERT_EQ(vx_genl_message_new(genl, "nlctrl", CTRL_CMD_GETFAMILY, m.put()), 0);
                EXPECT_EQ(sent_since(genl, before), 0U);

                // The request works, and its answer reads as the controller's.
                ASSERT_EQ(vx_netlink_message_append_string(m.get(), CTRL_ATTR_FAMILY_NAME, "nlctrl"), 0);
                OwnedNetlinkMessage reply;
                // A result of 1 means that a reply was stored; the reads below depend on it.
                ASSERT_EQ(vx_netlink_call(genl, m.get(), 0, reply.put()), 1);
                const char *name;
                uint8_t cmd;
                uint16_t id;
                ASSERT_EQ(vx_genl_message_get_family_name(genl, reply.get(), &name), 0);
                EXPECT_STREQ(name, "nlctrl");
                ASSERT_EQ(vx_genl_message_get_command(genl, reply.get(), &cmd), 0);
                // The kernel answers CTRL_CMD_GETFAMILY with CTRL_CMD_NEWFAMILY, so the command
                // differs from the one sent.
                EXPECT_EQ(cmd, CTRL_CMD_NEWFAMILY);
                ASSERT_EQ(vx_netlink_message_read_u16(reply.get(), CTRL_ATTR_FAMILY_ID, &id), 0);
                EXPECT_EQ(id, GENL_ID_CTRL);
        });
}

TEST(GenericNetlink, FamilyTheKernelLacksIsNotAskedForTwice) {
        with_genl([](vx_netlink *genl) {
                const char *absent = nullptr;
                // Which families exist depends on the running kernel, so the test looks for one
                // that is absent. The first refusal is also the one request whose outcome has to
                // be remembered. Command 1 has no effect here, as these messages are built but not
                // sent.
                for (const char *family : {"wireguard", "batadv", "fou", "l2tp", "macsec", "nl80211"}) {
                        OwnedNetlinkMessage m;
                        int r = vx_genl_message_new(genl, family, 1, m.put());
                        if (r == 0)
                                continue;
                        // Only -EOPNOTSUPP counts as absence; another error, such as a time-out,
                        // fails the test instead of choosing this family.
                        ASSERT_EQ(r, -EOPNOTSUPP) << family;
                        absent = family;
                        break;
                }
                if (!absent)
                        GTEST_SKIP() << "this kernel has every family of the tables";

                uint32_t before = genl->serial;
                OwnedNetlinkMessage m;
                // The same refusal must now come from memory: same error, no new serial, and no
                // message handed out.
                EXPECT_EQ(vx_genl_message_new(genl, absent, 1, m.put()), -EOPNOTSUPP);
                EXPECT_EQ(sent_since(genl, before), 0U);
                EXPECT_EQ(m, nullptr);
        });
}

// Unlike an absent family, a name without a table is turned down before the kernel is asked, so
// there is no answer to remember and the map gets no entry for it. The single request counted is
// the one for the controller.
TEST(GenericNetlink, FamilyWithoutTableIsRefusedWithoutAskingForIt) {
        with_genl([](vx_netlink *genl) {
                uint32_t before = genl->serial;
                OwnedNetlinkMessage m;
                EXPECT_EQ(vx_genl_message_new(genl, "team", 1, m.put()), -EOPNOTSUPP);
                EXPECT_EQ(sent_since(genl, before), 1U) << "only the controller itself was resolved";
                EXPECT_EQ(hashmap_get(genl->genl_family_by_name, "team"), nullptr);
        });
}

TEST(GenericNetlink, FailedQueryIsNotTakenForAnAbsentFamily) {
        // The default time-out is read once per process: the sandbox's child reads this one.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // This has to come before the socket is opened and used, or the usual time-out
                // would already be in force. The short value keeps the wait for the missing reply
                // short.
                ASSERT_EQ(setenv("VEXMORA_NETLINK_DEFAULT_TIMEOUT", "20ms", 1), 0);
                OwnedNetlink genl;
                ASSERT_EQ(vx_genl_socket_open(genl.put()), 0);

                // One instruction that returns 0 accepts zero bytes of a packet, so the kernel
                // drops whatever arrives at this socket. Requests still go out, since the filter
                // acts only on reception.
                const struct sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
                ASSERT_EQ(vx_netlink_attach_filter(genl.get(), 1, drop), 0);
                OwnedNetlinkMessage m;
                EXPECT_EQ(vx_genl_message_new(genl.get(), "nlctrl", CTRL_CMD_GETFAMILY, m.put()), -ETIMEDOUT);
                // A time-out says nothing about whether the family exists. An entry left here
                // would make the next attempt answer from memory.
                EXPECT_EQ(hashmap_get(genl->genl_family_by_name, "nlctrl"), nullptr);

                // A count of 0 takes the filter off again. The same connection must then resolve
                // the family, which shows that the failure left nothing behind.
                ASSERT_EQ(vx_netlink_attach_filter(genl.get(), 0, nullptr), 0);
                EXPECT_EQ(vx_genl_message_new(genl.get(), "nlctrl", CTRL_CMD_GETFAMILY, m.put()), 0);
        }));
}

// The controller's id is fixed, so its name is known on a fresh connection; another id means
// nothing until its family has been resolved, hence -ENOENT.
TEST(GenericNetlink, HeadersOfMessagesBeforeAnythingIsResolved) {
        with_genl([](vx_netlink *genl) {
                struct {
                        const char *what;
                        uint16_t type;
                        uint32_t length;
                        int name_result, command_result;
                } cases[] = {
                        {"controller", GENL_ID_CTRL, NLMSG_LENGTH(GENL_HDRLEN), 0, 0},
                        {"controller, cut inside the generic header", GENL_ID_CTRL, 19, 0, -EBADMSG},
                        {"family not resolved", 0x42, NLMSG_LENGTH(GENL_HDRLEN), -ENOENT, -ENOENT},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        OwnedNetlinkMessage m;
                        ASSERT_EQ(message_new_empty(genl, m.put()), 0);
                        // The buffer has the full 20 bytes (16 of netlink header, 4 of generic
                        // header) even where the header claims 19. Writing the command at byte 16
                        // therefore stays in bounds, and only the claimed length is short.
                        m->hdr = static_cast<struct nlmsghdr *>(calloc(1, NLMSG_LENGTH(GENL_HDRLEN)));
                        ASSERT_NE(m->hdr, nullptr);
                        *m->hdr = {.nlmsg_len = c.length, .nlmsg_type = c.type};
                        static_cast<struct genlmsghdr *>(NLMSG_DATA(m->hdr))->cmd = CTRL_CMD_NEWFAMILY;

                        const char *name = nullptr;
                        uint8_t cmd = 0;
                        // The name follows from the message type alone, so the 19-byte case still
                        // yields it; the command needs the whole generic header and fails with
                        // -EBADMSG.
                        EXPECT_EQ(vx_genl_message_get_family_name(genl, m.get(), &name), c.name_result);
                        if (c.name_result == 0) {
                                EXPECT_STREQ(name, "nlctrl");
                        }
                        EXPECT_EQ(vx_genl_message_get_command(genl, m.get(), &cmd), c.command_result);
                        if (c.command_result == 0) {
                                EXPECT_EQ(cmd, CTRL_CMD_NEWFAMILY);
                        }
                }
        });
}

int count_call(vx_netlink *, vx_netlink_message *, void *userdata) {
        // The userdata is the counter of one match. With a result of 0, the test below expects the
        // same message to reach the other matches too.
        ++*static_cast<int *>(userdata);
        return 0;
}

TEST(GenericNetlink, MatchesJoinTheFamilysGroupAndFilterByCommand) {
        with_genl([](vx_netlink *genl) {
                int any = 0, new_family = 0, del_family = 0;
                EXPECT_EQ(vx_genl_add_match(genl, nullptr, "nlctrl", "no-such-group", 0, count_call, nullptr, &any,
                                            nullptr),
                          -ENOENT);
                // Command 0 stands for any command, so this match counts whatever the group
                // delivers.
                ASSERT_EQ(vx_genl_add_match(genl, nullptr, "nlctrl", "notify", 0, count_call, nullptr, &any, nullptr),
                          0);
                ASSERT_EQ(vx_genl_add_match(genl, nullptr, "nlctrl", "notify", CTRL_CMD_NEWFAMILY, count_call, nullptr,
                                            &new_family, nullptr),
                          0);
                ASSERT_EQ(vx_genl_add_match(genl, nullptr, "nlctrl", "notify", CTRL_CMD_DELFAMILY, count_call, nullptr,
                                            &del_family, nullptr),
                          0);

                const GenericNetlinkFamily *f;
                ASSERT_EQ(genl_family_get_by_name(genl, "nlctrl", &f), 0);
                // The kernel assigns group numbers when it runs, so the number is looked up. A
                // missing name gives a null pointer, which converts to 0; the check for more than
                // 0 catches that.
                uint32_t group = PTR_TO_UINT(hashmap_get(f->multicast_group_by_name, "notify"));
                ASSERT_GT(group, 0U);
                // Three matches share one membership and are counted on it. The refused
                // "no-such-group" match adds nothing here.
                EXPECT_EQ(PTR_TO_UINT(hashmap_get(genl->broadcast_group_refs, UINT_TO_PTR(group))), 3U);

                // The controller announcing a new family, as it does when a module registers one.
                uint8_t bytes[NLMSG_LENGTH(GENL_HDRLEN)] = {};
                struct nlmsghdr h = {.nlmsg_len = sizeof(bytes), .nlmsg_type = GENL_ID_CTRL};
                memcpy(bytes, &h, sizeof(h));
                static_cast<struct genlmsghdr *>(NLMSG_DATA(reinterpret_cast<struct nlmsghdr *>(bytes)))->cmd =
                        CTRL_CMD_NEWFAMILY;
                // Feeding the datagram straight into the receiving path, marked with the group,
                // avoids loading a kernel module to provoke the announcement.
                ASSERT_EQ(netlink_receive_datagram(genl, bytes, sizeof(bytes), group, 0), 1);
                ASSERT_EQ(vx_netlink_process(genl, nullptr), 1);
                // One message reaches both the match for any command and the one for its own
                // command; the match for CTRL_CMD_DELFAMILY sits on the same group and must stay
                // at 0.
                EXPECT_EQ(any, 1);
                EXPECT_EQ(new_family, 1);
                EXPECT_EQ(del_family, 0);
        });
}

} // namespace
