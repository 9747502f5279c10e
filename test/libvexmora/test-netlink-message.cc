// The netlink message object: building keeps container lengths right and the size limit clean, reading
// takes sizes, byte order and lengths exactly from what arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <linux/wireguard.h>
#include <net/ethernet.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "netlink-internal.h"
#include "netlink-socket.h"
#include "poisoned.h"
#include "strv.h"

namespace {

// Gives each test a route netlink connection of its own, for building messages and for reading
// them back. Messages are locals of the test bodies, so they are gone before the fixture closes
// the connection.
class NetlinkMessage : public testing::Test {
      protected:
        // A fatal failure here keeps the test body from running, so the tests can use rtnl without
        // checking it.
        void SetUp() override { ASSERT_EQ(vx_netlink_open(rtnl.put()), 0); }

        OwnedNetlinkMessage new_link() {
                OwnedNetlinkMessage m;
                // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot
                // stand in a function that returns a message. If building fails, the caller gets
                // an empty owner.
                EXPECT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_NEWLINK, 0), 0);
                return m;
        }

        // The length field of the attribute at offset.
        static uint16_t rta_len_at(vx_netlink_message *m, size_t offset) {
                // Goes through m->hdr on each call, since an append may move the buffer; offsets
                // stay valid where pointers would not. The copy avoids relying on the alignment of
                // the offset.
                struct rtattr rta;
                memcpy(&rta, reinterpret_cast<uint8_t *>(m->hdr) + offset, sizeof(rta));
                return rta.rta_len;
        }

        // Every open container covers exactly the bytes from its header to the end of the message.
        static void expect_containers_cover_the_rest(vx_netlink_message *m) {
                // A container at offset 44 in a message of 60 bytes must say 16. Comparing with
                // the end of the message works only while the containers are open: a closed one
                // keeps its length as the message grows.
                for (unsigned i = 0; i < m->n_containers; i++)
                        EXPECT_EQ(rta_len_at(m, m->containers[i].offset), m->hdr->nlmsg_len - m->containers[i].offset)
                                << "level " << i + 1;
        }

        OwnedNetlink rtnl;
};

// Builds three nested levels and checks after each append that all open lengths grew, not just the
// innermost. An outer length left behind would make a reader cut off the attributes at its end.
TEST_F(NetlinkMessage, ContainerLengthsFollowAppends) {
        OwnedNetlinkMessage m = new_link();
        // The link message starts with 16 bytes of netlink header and 16 of link header; the name
        // takes 4 + 6 bytes, padded to 12. The first container therefore starts at offset 44.
        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "veth0"), 0);
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "veth"), 0);
        // Right after opening, the peer's length is 20: 4 bytes of attribute header and the 16
        // bytes of struct ifinfomsg.
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), VETH_INFO_PEER), 0);
        // The peer carries its own link header in front of its attributes.
        EXPECT_EQ(rta_len_at(m.get(), m->containers[2].offset), 4 + sizeof(struct ifinfomsg));
        expect_containers_cover_the_rest(m.get());
        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "veth1"), 0);
        expect_containers_cover_the_rest(m.get());
        ASSERT_EQ(vx_netlink_message_append_u32(m.get(), IFLA_MTU, 1400), 0);
        expect_containers_cover_the_rest(m.get());
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        // With the peer closed, this lands in the level above it. Three bytes and the header make
        // 7, padded to 8, and the open levels must count the padding as well.
        ASSERT_EQ(vx_netlink_message_append_data(m.get(), 99, "xyz", 3), 0); // odd length, padded
        expect_containers_cover_the_rest(m.get());
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        // Three levels were opened and three closed, so a fourth close has nothing to act on.
        EXPECT_EQ(vx_netlink_message_close_container(m.get()), -EINVAL);
        EXPECT_EQ(m->hdr->nlmsg_len % 4, 0U);

        // The peer is read back behind its header.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_INFO_DATA), 0);
        // Entering has to skip the 16 bytes of link header; otherwise they would be parsed as
        // attributes and the peer's name would not be found.
        ASSERT_EQ(vx_netlink_message_enter_container(m.get(), VETH_INFO_PEER), 0);
        const char *name;
        ASSERT_EQ(vx_netlink_message_read_string(m.get(), IFLA_IFNAME, &name), 0);
        EXPECT_STREQ(name, "veth1");
        uint32_t mtu;
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, &mtu), 0);
        EXPECT_EQ(mtu, 1400U);
        ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
        EXPECT_EQ(vx_netlink_message_exit_container(m.get()), -EINVAL);
        // The same attribute number gives "veth1" inside the peer and "veth0" at the top: a lookup
        // covers only the current level, and leaving a level restores the one above.
        ASSERT_EQ(vx_netlink_message_read_string(m.get(), IFLA_IFNAME, &name), 0);
        EXPECT_STREQ(name, "veth0");
}

// Takes a snapshot of three open levels, adds an array with another array inside, and cancels the
// outer one. Message length, depth and the three enclosing lengths must all return to the
// snapshot.
TEST_F(NetlinkMessage, CancelArrayRestoresEveryEnclosingLength) {
        OwnedNetlinkMessage m = new_link();
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "vlan"), 0);
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_VLAN_EGRESS_QOS), 0);
        const struct ifla_vlan_qos_mapping mapping = {.from = 1, .to = 2};
        ASSERT_EQ(vx_netlink_message_append_data(m.get(), IFLA_VLAN_QOS_MAPPING, &mapping, sizeof(mapping)), 0);

        std::vector<uint16_t> lengths;
        for (unsigned i = 0; i < m->n_containers; i++)
                lengths.push_back(rta_len_at(m.get(), m->containers[i].offset));
        uint32_t length = m->hdr->nlmsg_len;

        // With no array open there is nothing to cancel. The temporary message lives until the end
        // of this statement.
        EXPECT_EQ(vx_netlink_message_cancel_array(new_link().get()), -EINVAL);
        // What is added from here to the cancel comes to 32 bytes: 4 for each of the two array
        // headers and 12 for each of the two mappings. The cancel has to take them off the message
        // and off each of the three levels around the array.
        ASSERT_EQ(vx_netlink_message_open_array(m.get(), 1), 0);
        ASSERT_EQ(vx_netlink_message_append_data(m.get(), IFLA_VLAN_QOS_MAPPING, &mapping, sizeof(mapping)), 0);
        ASSERT_EQ(vx_netlink_message_open_array(m.get(), 2), 0);
        ASSERT_EQ(vx_netlink_message_append_data(m.get(), IFLA_VLAN_QOS_MAPPING, &mapping, sizeof(mapping)), 0);
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        // The inner array is closed by now, so this cancels the outer one together with everything
        // in it.
        ASSERT_EQ(vx_netlink_message_cancel_array(m.get()), 0);

        EXPECT_EQ(m->n_containers, 3U);
        EXPECT_EQ(m->hdr->nlmsg_len, length);
        for (unsigned i = 0; i < m->n_containers; i++)
                EXPECT_EQ(rta_len_at(m.get(), m->containers[i].offset), lengths[i]) << "level " << i + 1;

        // The enclosing level goes on as before, with its own set.
        ASSERT_EQ(vx_netlink_message_append_data(m.get(), IFLA_VLAN_QOS_MAPPING, &mapping, sizeof(mapping)), 0);
        // IFLA_VLAN_FLAGS belongs to the level above. The refusal shows that the cancel brought
        // back the attribute set of the QoS level, not that of a neighbour.
        EXPECT_EQ(vx_netlink_message_append_u16(m.get(), IFLA_VLAN_FLAGS, 1), -EOPNOTSUPP);
        expect_containers_cover_the_rest(m.get());
}

// An append that does not fit must fail before it changes anything, so that the caller can still
// send or extend what was built.
TEST_F(NetlinkMessage, SizeLimitLeavesTheMessageUnchanged) {
        OwnedNetlinkMessage m = new_link();
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_PROP_LIST), 0);
        // Each name takes 132 bytes: 127 characters, the NUL and a 4-byte header. With pages of
        // 4096 bytes, 30 names bring the message from 36 to 3996 bytes, and the next would need
        // 4128.
        const std::string name(ALTIFNAMSIZ - 1, 'a');
        int r;
        while ((r = vx_netlink_message_append_string(m.get(), IFLA_ALT_IFNAME, name.c_str())) == 0)
                ;
        ASSERT_EQ(r, -ENOBUFS);
        EXPECT_LE(m->hdr->nlmsg_len, std::min<size_t>(getpagesize(), 8192));

        // Comparing all bytes, and not only the total, also catches a container length that was
        // raised before the append failed.
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(m->hdr),
                                    reinterpret_cast<uint8_t *>(m->hdr) + m->hdr->nlmsg_len);
        EXPECT_EQ(vx_netlink_message_append_string(m.get(), IFLA_ALT_IFNAME, name.c_str()), -ENOBUFS);
        // The size is far beyond the 127 characters behind the pointer, so it has to be refused
        // from the number alone, before a byte is read and without the sum with the header
        // wrapping around.
        EXPECT_EQ(vx_netlink_message_append_data(m.get(), IFLA_ALT_IFNAME, name.data(), SIZE_MAX / 2), -ENOBUFS);
        std::vector<uint8_t> after(reinterpret_cast<uint8_t *>(m->hdr),
                                   reinterpret_cast<uint8_t *>(m->hdr) + m->hdr->nlmsg_len);
        EXPECT_EQ(before, after);
}

// Fixed-size appends take a shorter way while the buffer has room; past its room and up to the size limit
// they end exactly as the general way does.
TEST_F(NetlinkMessage, FixedSizeAppendsStopAtTheSizeLimit) {
        OwnedNetlinkMessage m;
        ASSERT_EQ(vx_rtnl_message_new_route(rtnl.get(), m.put(), RTM_NEWROUTE, AF_INET, RTPROT_STATIC), 0);
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), RTA_METRICS), 0);
        int r;
        unsigned appended = 0;
        // The value is the running count, so the reading below can tell a lost, repeated or torn
        // entry.
        while ((r = vx_netlink_message_append_u32(m.get(), RTAX_MTU, appended)) == 0)
                appended++;
        ASSERT_EQ(r, -ENOBUFS);
        size_t limit = std::min<size_t>(getpagesize(), 8192);
        EXPECT_LE(m->hdr->nlmsg_len, limit);
        // Stopping too early would be wrong too: one more attribute of 8 bytes must really not
        // fit. With pages of 4096 bytes, 32 bytes of headers and 508 values fill the limit
        // exactly.
        EXPECT_GT(m->hdr->nlmsg_len + RTA_LENGTH(sizeof(uint32_t)), limit);
        expect_containers_cover_the_rest(m.get());

        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(m->hdr),
                                    reinterpret_cast<uint8_t *>(m->hdr) + m->hdr->nlmsg_len);
        EXPECT_EQ(vx_netlink_message_append_u32(m.get(), RTAX_MTU, 1), -ENOBUFS);
        // RTAX_MTU is not a flag, and that is what gets reported although the message is full as
        // well: the type is judged before the room.
        EXPECT_EQ(vx_netlink_message_append_flag(m.get(), RTAX_MTU), -EINVAL);
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(m->hdr),
                                       reinterpret_cast<uint8_t *>(m->hdr) + m->hdr->nlmsg_len),
                  before);

        // Every value went in whole, in order.
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        void *metrics;
        // The result is the size of the payload without the container's own header: 508 values of
        // 8 bytes give 4064. The data is a copy that belongs to the caller, who frees it below.
        ASSERT_EQ(vx_netlink_message_read_data(m.get(), RTA_METRICS, &metrics),
                  static_cast<int>(appended * RTA_LENGTH(sizeof(uint32_t))));
        for (unsigned i = 0; i < appended; i++) {
                uint32_t v;
                // Value i lies behind i whole attributes and its own 4-byte header; for i = 2 that
                // is byte 20.
                memcpy(&v, static_cast<const uint8_t *>(metrics) + i * RTA_LENGTH(sizeof(v)) + RTA_LENGTH(0),
                       sizeof(v));
                ASSERT_EQ(v, i);
        }
        free(metrics);
}

// One of the NETLINK_CONTAINER_DEPTH levels is kept for the message itself, so one fewer can be
// opened. The same number must be reachable in reading, or a message that can be built could not
// be read back.
TEST_F(NetlinkMessage, DepthLimit) {
        OwnedNetlinkMessage m = new_link();
        for (unsigned i = 0; i < NETLINK_CONTAINER_DEPTH - 1; i++)
                ASSERT_EQ(vx_netlink_message_open_array(m.get(), 1), 0) << i;
        EXPECT_EQ(vx_netlink_message_open_array(m.get(), 1), -ERANGE);
        // The three ways of opening a level share the limit, and the depth is what they report
        // even for a container that might not belong here.
        EXPECT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), -ERANGE);
        EXPECT_EQ(vx_netlink_message_open_container_union(m.get(), IFLA_INFO_DATA, "vlan"), -ERANGE);
        // Arrays keep the attribute set of the level around them, so a link attribute is still
        // accepted at the deepest level. It also shows that the refused calls left the message
        // usable.
        ASSERT_EQ(vx_netlink_message_append_u32(m.get(), IFLA_MTU, 1), 0);
        for (unsigned i = 0; i < NETLINK_CONTAINER_DEPTH - 1; i++)
                ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);

        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        for (unsigned i = 0; i < NETLINK_CONTAINER_DEPTH - 1; i++)
                ASSERT_EQ(vx_netlink_message_enter_array(m.get(), 1), 0) << i;
        // A null destination asks only whether the attribute is there and has the right type and
        // size.
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, nullptr), 0);
        // Too deep is -EINVAL in reading, where building gives -ERANGE.
        EXPECT_EQ(vx_netlink_message_enter_array(m.get(), 1), -EINVAL);
        EXPECT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_LINKINFO), -EINVAL);

        // Rewinding restarts at the top.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        EXPECT_EQ(m->n_containers, 0U);
        // The MTU sits in the deepest array, so the top level must not find it. Success here would
        // mean that the rewind had kept the index of the level left behind.
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, nullptr), -ENODATA);
        EXPECT_EQ(vx_netlink_message_enter_array(m.get(), 1), 0);

        // Received, the levels start in the record and move when reading goes deeper than it holds.
        OwnedNetlinkMessage received = vxtest::netlink_message_from_bytes(
                rtnl.get(), reinterpret_cast<const uint8_t *>(m->hdr), m->hdr->nlmsg_len);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->containers, received->containers_inline);
        for (unsigned i = 0; i < NETLINK_CONTAINER_DEPTH - 1; i++)
                ASSERT_EQ(vx_netlink_message_enter_array(received.get(), 1), 0) << i;
        // The levels have moved to other storage, so a pointer into containers taken before
        // entering a level may no longer be valid afterwards; take it anew.
        EXPECT_NE(received->containers, received->containers_inline);
        uint32_t mtu = 0;
        EXPECT_EQ(vx_netlink_message_read_u32(received.get(), IFLA_MTU, &mtu), 0);
        EXPECT_EQ(mtu, 1U);
        // Leaving all levels after the move checks that the outer ones were carried over intact.
        for (unsigned i = 0; i < NETLINK_CONTAINER_DEPTH - 1; i++)
                ASSERT_EQ(vx_netlink_message_exit_container(received.get()), 0) << i;
        EXPECT_EQ(vx_netlink_message_read_u32(received.get(), IFLA_MTU, nullptr), -ENODATA);
}

// The indexes of the levels being read share room in the message while they fit: entering and leaving
// levels in any mix with rewinding, and a level too big for that room, leave every read right.
TEST_F(NetlinkMessage, LevelIndexesSurviveEnteringLeavingAndRewinding) {
        OwnedNetlinkMessage built = new_link();
        ASSERT_EQ(vx_netlink_message_append_u32(built.get(), IFLA_MTU, 1500), 0);
        ASSERT_EQ(vx_netlink_message_open_container(built.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_append_string(built.get(), IFLA_INFO_KIND, "vlan"), 0);
        ASSERT_EQ(vx_netlink_message_close_container(built.get()), 0);
        // A name far in the table makes the top level's index bigger than the room.
        ASSERT_EQ(vx_netlink_message_append_string(built.get(), IFLA_PARENT_DEV_NAME, "parent0"), 0);
        // A level's index has one slot per number from 0 to the highest present, so this
        // precondition forces the top level out of the shared room. Should the room grow past that
        // number, the test would no longer cover this case and fails here instead.
        ASSERT_GT(IFLA_PARENT_DEV_NAME + 1U, NETLINK_INDEX_POOL);
        const auto *bytes = reinterpret_cast<const uint8_t *>(built->hdr);
        OwnedNetlinkMessage m = vxtest::netlink_message_from_bytes(rtnl.get(), bytes, built->hdr->nlmsg_len);
        ASSERT_TRUE(m);

        // Reads a low number and the highest one, so damage at either end of the top level's index
        // shows.
        auto expect_top = [&] {
                uint32_t mtu = 0;
                const char *parent = nullptr;
                EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, &mtu), 0);
                EXPECT_EQ(mtu, 1500U);
                EXPECT_EQ(vx_netlink_message_read_string(m.get(), IFLA_PARENT_DEV_NAME, &parent), 0);
                EXPECT_STREQ(parent, "parent0");
        };
        // Leaves the message inside IFLA_LINKINFO on purpose; the caller has to leave the level or
        // rewind before reading the top again. The lambda refers to m itself, so it reads
        // whichever message m holds when called.
        auto expect_kind = [&] {
                const char *kind = nullptr;
                ASSERT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_LINKINFO), 0);
                EXPECT_EQ(vx_netlink_message_read_string(m.get(), IFLA_INFO_KIND, &kind), 0);
                EXPECT_STREQ(kind, "vlan");
        };
        // Rounds 0 and 2 rewind from inside the container, round 1 after leaving it. Each later
        // round reads through indexes set up after the rewind before it.
        for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                expect_top();
                expect_kind();
                if (round == 1) {
                        ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
                }
                // Rewinding from inside a level, or from the top after leaving it.
                ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        }

        // A small top level takes its index from the room, and so does the level below it.
        OwnedNetlinkMessage small = new_link();
        ASSERT_EQ(vx_netlink_message_append_u32(small.get(), IFLA_MTU, 1500), 0);
        ASSERT_EQ(vx_netlink_message_open_container(small.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_append_string(small.get(), IFLA_INFO_KIND, "vlan"), 0);
        ASSERT_EQ(vx_netlink_message_close_container(small.get()), 0);
        // Replaces the message that expect_kind reads; the large top level from above is gone.
        m = vxtest::netlink_message_from_bytes(rtnl.get(), small->hdr, small->hdr->nlmsg_len);
        ASSERT_TRUE(m);
        // In reading, containers[0] is the top level and containers[1] the first one entered.
        EXPECT_TRUE(netlink_message_index_is_pooled(m.get(), m->containers[0].attributes));
        // The second round enters again after leaving, and its index must again come from the
        // room.
        for (int round = 0; round < 2; round++) {
                expect_kind();
                EXPECT_TRUE(netlink_message_index_is_pooled(m.get(), m->containers[1].attributes));
                ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
        }
        // The message is back at the top here, so this rewind sets up the top index anew, and the
        // level below must still be readable.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        expect_kind();
}

// A level whose set is small is indexed in one walk inside the message's room; a repeated number keeps
// its later attribute, and numbers beyond the set (read raw) send the level the general way, with the
// same results.
TEST_F(NetlinkMessage, SmallLevelsIndexedInOneWalk) {
        // All cases share this start: 28 bytes of headers, then output interface 3 and table 254
        // with 8 bytes each, 44 in all. Every case adds its own attributes behind it as raw bytes,
        // which lets it repeat a number or use one that building might refuse.
        OwnedNetlinkMessage built;
        ASSERT_EQ(vx_rtnl_message_new_route(rtnl.get(), built.put(), RTM_NEWROUTE, AF_INET, RTPROT_STATIC), 0);
        ASSERT_EQ(vx_netlink_message_append_u32(built.get(), RTA_OIF, 3), 0);
        ASSERT_EQ(vx_netlink_message_append_u32(built.get(), RTA_TABLE, 254), 0);
        const auto *p = reinterpret_cast<const uint8_t *>(built->hdr);
        const std::vector<uint8_t> head(p, p + built->hdr->nlmsg_len);

        // Makes one attribute with a 32-bit value. Its 8 bytes are already aligned, so pieces can
        // be joined without padding.
        auto rtattr_bytes = [](uint16_t type, uint32_t value) {
                std::vector<uint8_t> b(RTA_LENGTH(sizeof(value)));
                struct rtattr rta = {.rta_len = static_cast<unsigned short>(b.size()), .rta_type = type};
                memcpy(b.data(), &rta, sizeof(rta));
                memcpy(b.data() + RTA_LENGTH(0), &value, sizeof(value));
                return b;
        };
        // Wraps ready-made attributes in RTA_METRICS; one inner attribute of 8 bytes gives a
        // length of 12. The type carries NLA_F_NESTED, so the lookup by plain number further down
        // works only if flag bits are stripped from the type.
        auto metrics = [&](std::vector<std::vector<uint8_t>> inner) {
                std::vector<uint8_t> payload;
                for (auto &a : inner)
                        payload.insert(payload.end(), a.begin(), a.end());
                std::vector<uint8_t> b(RTA_LENGTH(0));
                struct rtattr rta = {.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size())),
                                     .rta_type = RTA_METRICS | NLA_F_NESTED};
                memcpy(b.data(), &rta, sizeof(rta));
                b.insert(b.end(), payload.begin(), payload.end());
                return b;
        };

        // Both numbers lie above the highest one in the set of their level.
        constexpr uint16_t beyond_route = 200, beyond_metrics = 60;
        const struct {
                const char *name;
                std::vector<std::vector<uint8_t>> tail;
                // The shared start says 3; a case that repeats the attribute with 9 must read 9,
                // since the later one counts.
                uint32_t oif;
                // The highest numbers present in the message, which may lie beyond what the set
                // knows.
                uint16_t max_attribute, max_metric;
                // Speaks of the top level only: the case with a large number inside the metrics
                // still has its top index in the room.
                bool pooled;
        } cases[] = {
                {"plain", {metrics({rtattr_bytes(RTAX_MTU, 1400)})}, 3, RTA_TABLE, RTAX_MTU, true},
                {"repeated",
                 {rtattr_bytes(RTA_OIF, 9), metrics({rtattr_bytes(RTAX_MTU, 1400)})},
                 9,
                 RTA_TABLE,
                 RTAX_MTU,
                 true},
                {"beyond the set",
                 {rtattr_bytes(beyond_route, 77), rtattr_bytes(RTA_OIF, 9), metrics({rtattr_bytes(RTAX_MTU, 1400)})},
                 9,
                 beyond_route,
                 RTAX_MTU,
                 false},
                {"nested beyond its set",
                 {metrics({rtattr_bytes(beyond_metrics, 5), rtattr_bytes(RTAX_MTU, 1000),
                           rtattr_bytes(RTAX_MTU, 1400)})},
                 3,
                 RTA_TABLE,
                 beyond_metrics,
                 true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<uint8_t> bytes = head;
                for (auto &a : c.tail)
                        bytes.insert(bytes.end(), a.begin(), a.end());
                uint32_t length = bytes.size();
                // The length is the first field of the netlink header and still has the value from
                // before the tail was added. In the plain case it goes from 44 to 56.
                memcpy(bytes.data(), &length, sizeof(length));
                OwnedNetlinkMessage m = vxtest::netlink_message_from_bytes(rtnl.get(), bytes.data(), bytes.size());
                ASSERT_TRUE(m);

                EXPECT_EQ(netlink_message_index_is_pooled(m.get(), m->containers[0].attributes), c.pooled);
                // The room keeps only what the level's index uses.
                if (c.pooled) {
                        // Slot 0 counts too: with RTA_TABLE, number 15, as the highest, 16 slots
                        // are in use.
                        EXPECT_EQ(m->index_pool_used, c.max_attribute + 1U);
                }
                uint16_t max;
                ASSERT_EQ(vx_netlink_message_get_max_attribute(m.get(), &max), 0);
                EXPECT_EQ(max, c.max_attribute);
                uint32_t v = 0;
                ASSERT_EQ(vx_netlink_message_read_u32(m.get(), RTA_OIF, &v), 0);
                EXPECT_EQ(v, c.oif);
                ASSERT_EQ(vx_netlink_message_read_u32(m.get(), RTA_TABLE, &v), 0);
                EXPECT_EQ(v, 254U);
                // The set knows RTA_PRIORITY and its number lies below the highest one present, so
                // its slot exists but is empty; that must read as missing.
                EXPECT_EQ(vx_netlink_message_read_u32(m.get(), RTA_PRIORITY, &v), -ENODATA);
                if (c.max_attribute == beyond_route) {
                        EXPECT_EQ(vx_netlink_message_read(m.get(), beyond_route, sizeof(v), &v), 4);
                        EXPECT_EQ(v, 77U);
                        // A typed read needs the set to tell the type, so it refuses the number
                        // that the raw read just delivered.
                        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), beyond_route, &v), -EOPNOTSUPP);
                }

                ASSERT_EQ(vx_netlink_message_enter_container(m.get(), RTA_METRICS), 0);
                ASSERT_EQ(vx_netlink_message_get_max_attribute(m.get(), &max), 0);
                EXPECT_EQ(max, c.max_metric);
                // One case puts 1000 in front of 1400 under the same number, so the later value
                // must win in nested levels too.
                ASSERT_EQ(vx_netlink_message_read_u32(m.get(), RTAX_MTU, &v), 0);
                EXPECT_EQ(v, 1400U);
                if (c.max_metric == beyond_metrics) {
                        EXPECT_EQ(vx_netlink_message_read(m.get(), beyond_metrics, sizeof(v), &v), 4);
                        EXPECT_EQ(v, 5U);
                }
                ASSERT_EQ(vx_netlink_message_exit_container(m.get()), 0);
                // Setting up the metrics index must not have overwritten the top level's, which is
                // used again after leaving.
                ASSERT_EQ(vx_netlink_message_read_u32(m.get(), RTA_OIF, &v), 0);
                EXPECT_EQ(v, c.oif);
        }
}

// A message is either being built or being read, and the rewind is the one-way step between them.
// Operations of the wrong phase are refused and change nothing.
TEST_F(NetlinkMessage, SealedAndUnsealed) {
        OwnedNetlinkMessage m = new_link();
        const char *name;
        EXPECT_EQ(vx_netlink_message_read_string(m.get(), IFLA_IFNAME, &name), -EPERM);
        EXPECT_EQ(vx_netlink_message_enter_container(m.get(), IFLA_LINKINFO), -EPERM);
        // Leaving a level and asking for the highest number report -EINVAL before the rewind,
        // unlike the reads above with -EPERM.
        EXPECT_EQ(vx_netlink_message_exit_container(m.get()), -EINVAL);
        uint16_t max;
        EXPECT_EQ(vx_netlink_message_get_max_attribute(m.get(), &max), -EINVAL);
        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "x"), 0);
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        // From here on, all ways of changing the message are refused, the raw append and the
        // closing of a container included.
        EXPECT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "y"), -EPERM);
        EXPECT_EQ(vx_netlink_message_append_data(m.get(), IFLA_IFNAME, "y", 2), -EPERM);
        EXPECT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), -EPERM);
        EXPECT_EQ(vx_netlink_message_close_container(m.get()), -EPERM);
        ASSERT_EQ(vx_netlink_message_get_max_attribute(m.get(), &max), 0);
        EXPECT_EQ(max, IFLA_IFNAME);
        // The name is present, but it is a string; asking for it as a flag is an error and not a
        // plain yes or no.
        EXPECT_EQ(vx_netlink_message_has_flag(m.get(), IFLA_IFNAME), -EINVAL);
}

// Attributes laid out by hand after a link header, as a kernel (or anyone) might send them.
class ReceivedLink {
      public:
        // The length in the header stays 0 until message() fills it in. The two headers take 32
        // bytes, so the first attribute starts aligned.
        explicit ReceivedLink(uint16_t type = RTM_NEWLINK) {
                struct nlmsghdr h = {.nlmsg_type = type};
                append(&h, sizeof(h));
                struct ifinfomsg ifi = {.ifi_index = 7};
                append(&ifi, sizeof(ifi));
        }
        // The length field holds the size without padding while the buffer grows to the next
        // multiple of 4: 5 bytes of data give a length of 9 and take 12 bytes. The length has only
        // 16 bits, so size may be at most 65531. Returning the object lets calls be chained.
        ReceivedLink &attr(uint16_t type, const void *data, size_t size) {
                struct rtattr rta = {.rta_len = static_cast<unsigned short>(RTA_LENGTH(size)), .rta_type = type};
                append(&rta, sizeof(rta));
                append(data, size);
                bytes_.resize(ALIGN_TO(bytes_.size(), 4));
                return *this;
        }
        // The payload is as wide as T, so callers spell out the integer type: uint16_t{1500} makes
        // an attribute of 2 bytes, however it is read later.
        template <class T>
        ReceivedLink &attr(uint16_t type, T value) {
                return attr(type, &value, sizeof(value));
        }
        // Call this last, since it writes the total length into the first four bytes. The tests
        // often drop the builder in the same statement, so the message they get has to live
        // without bytes_.
        OwnedNetlinkMessage message(vx_netlink *nl) {
                uint32_t length = bytes_.size();
                memcpy(bytes_.data(), &length, sizeof(length));
                return vxtest::netlink_message_from_bytes(nl, bytes_.data(), bytes_.size());
        }

      private:
        void append(const void *p, size_t n) {
                bytes_.insert(bytes_.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        }
        std::vector<uint8_t> bytes_;
};

// The three failures stay distinct: an attribute that is too short gives -EIO, one too long for
// the type -ENOBUFS, a missing one -ENODATA.
TEST_F(NetlinkMessage, ReadsTakeExactSizes) {
        OwnedNetlinkMessage m = ReceivedLink()
                                        .attr(IFLA_MTU, uint16_t{1500})        // too short for u32
                                        .attr(IFLA_TXQLEN, uint64_t{1000})     // too long for u32
                                        .attr(IFLA_GROUP, uint32_t{5})         // right
                                        .attr(IFLA_CARRIER, uint16_t{1})       // too long for u8
                                        .attr(IFLA_ADDRESS, "\1\2\3\4\5", 5)   // short Ethernet address
                                        .attr(IFLA_IFNAME, "abc", 3)           // no NUL
                                        .attr(IFLA_QDISC, "noqueue\0junk", 12) // NUL inside
                                        .attr(IFLA_PERM_ADDRESS, "\1\2\3\4\5\6", 6)
                                        .message(rtnl.get());
        ASSERT_TRUE(m);

        // The destination starts with a known pattern, so a write by any of the three failing
        // reads would show.
        vxtest::Poisoned<uint32_t> u32;
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, u32.put()), -EIO);
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_TXQLEN, u32.put()), -ENOBUFS);
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_NUM_VF, u32.put()), -ENODATA);
        EXPECT_TRUE(u32.untouched());
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_GROUP, nullptr), 0);
        EXPECT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_GROUP, u32.put()), 0);
        EXPECT_EQ(u32.get(), 5U);
        uint8_t u8;
        EXPECT_EQ(vx_netlink_message_read_u8(m.get(), IFLA_CARRIER, &u8), -ENOBUFS);

        struct ether_addr ether;
        EXPECT_EQ(vx_netlink_message_read_ether_addr(m.get(), IFLA_ADDRESS, &ether), -EIO);
        // Success is reported as the number of bytes, 6, and not as 0 as in the integer reads.
        EXPECT_EQ(vx_netlink_message_read_ether_addr(m.get(), IFLA_PERM_ADDRESS, &ether), ETH_ALEN);
        EXPECT_EQ(ether.ether_addr_octet[5], 6);
        HwAddr hw;
        // A hardware address has no fixed size, so the 5 bytes refused above are fine here; the
        // length comes back along with them, and the byte behind them is zero.
        EXPECT_EQ(netlink_message_read_hw_addr(m.get(), IFLA_ADDRESS, &hw), 5);
        EXPECT_EQ(hw.length, 5U);
        EXPECT_EQ(hw.bytes[4], 5);
        EXPECT_EQ(hw.bytes[5], 0);

        const char *s;
        // The caller receives a pointer and no length, so text without a NUL in its payload cannot
        // be handed out.
        EXPECT_EQ(vx_netlink_message_read_string(m.get(), IFLA_IFNAME, &s), -EIO);
        // The 12 bytes end without a NUL, but there is one after "noqueue". One inside the payload
        // is enough, and the string stops there.
        ASSERT_EQ(vx_netlink_message_read_string(m.get(), IFLA_QDISC, &s), 0);
        EXPECT_STREQ(s, "noqueue");

        // Raw reads fill the rest of the destination with zeros and refuse one that is too small.
        uint8_t buf[4];
        memset(buf, 0xff, sizeof(buf));
        // The result is the attribute's own size, 2. The buffer was filled with 0xff, so zeros in
        // bytes 2 and 3 can only come from the read.
        EXPECT_EQ(vx_netlink_message_read(m.get(), IFLA_MTU, sizeof(buf), buf), 2);
        EXPECT_EQ(buf[2], 0);
        EXPECT_EQ(buf[3], 0);
        EXPECT_EQ(vx_netlink_message_read(m.get(), IFLA_TXQLEN, sizeof(buf), buf), -ENOBUFS);
        void *copy;
        // The copy has a NUL behind the data that the result of 3 does not count, which is why it
        // can be compared as a string.
        ASSERT_EQ(vx_netlink_message_read_data(m.get(), IFLA_IFNAME, &copy), 3);
        EXPECT_STREQ(static_cast<char *>(copy), "abc");
        free(copy);
}

// Conversion depends on the flag in the attribute's type and on nothing else. The group and the
// queue length carry the same bytes, but only the flagged group is converted to host order; the
// other comes back just as it was stored.
TEST_F(NetlinkMessage, NetworkByteOrderAndRepeatedAttributes) {
        OwnedNetlinkMessage m = ReceivedLink()
                                        .attr(IFLA_MTU, uint32_t{1000})
                                        .attr(IFLA_MTU, uint32_t{1500})
                                        .attr(IFLA_GROUP | NLA_F_NET_BYTEORDER, htobe32(0x01020304))
                                        .attr(IFLA_TXQLEN, htobe32(0x01020304))
                                        .attr(IFLA_GSO_MAX_SEGS | NLA_F_NET_BYTEORDER, htobe32(7))
                                        .message(rtnl.get());
        ASSERT_TRUE(m);
        uint32_t v;
        // Of two attributes with the same number, the later one is read: 1500, not 1000.
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, &v), 0);
        EXPECT_EQ(v, 1500U);
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_GROUP, &v), 0);
        EXPECT_EQ(v, 0x01020304U);
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_TXQLEN, &v), 0);
        EXPECT_EQ(v, htobe32(0x01020304));
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_GSO_MAX_SEGS, &v), 0);
        EXPECT_EQ(v, 7U);
}

TEST_F(NetlinkMessage, MessagesBeyond64KiB) {
        // A link with many virtual functions: the attribute after them lies beyond what 16 bits can reach.
        ReceivedLink link;
        link.attr(IFLA_IFNAME, "big0", 5);
        const std::vector<uint8_t> stats(4000, 0xab);
        // Each of these takes 4004 bytes. Behind 44 bytes of headers and name, the twenty of them
        // put the MTU at offset 80124; kept in 16 bits, that would become 14588 and point into the
        // statistics.
        for (int i = 0; i < 20; i++)
                link.attr(IFLA_STATS64, stats.data(), stats.size());
        link.attr(IFLA_MTU, uint32_t{9000});
        OwnedNetlinkMessage m = link.message(rtnl.get());
        ASSERT_TRUE(m);
        ASSERT_GT(m->hdr->nlmsg_len, 65535U);

        uint32_t mtu;
        ASSERT_EQ(vx_netlink_message_read_u32(m.get(), IFLA_MTU, &mtu), 0);
        EXPECT_EQ(mtu, 9000U);
        const char *name;
        ASSERT_EQ(vx_netlink_message_read_string(m.get(), IFLA_IFNAME, &name), 0);
        EXPECT_STREQ(name, "big0");
        // A size of 0 with no buffer is a destination that is too small, so the read fails without
        // touching the null pointer.
        EXPECT_EQ(vx_netlink_message_read(m.get(), IFLA_STATS64, 0, nullptr), -ENOBUFS);
}

TEST_F(NetlinkMessage, StringVectorOfAContainer) {
        OwnedNetlinkMessage m = new_link();
        const char *names[] = {"first-alternative", "second", nullptr};
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_PROP_LIST), 0);
        // Appends one IFLA_ALT_IFNAME per string up to the terminating null pointer, so the list
        // is a repeated attribute and not one block.
        ASSERT_EQ(vx_netlink_message_append_strv(m.get(), IFLA_ALT_IFNAME, names), 0);
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
        ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);

        OwnedStrv l;
        // Called from the top level: the function looks into the container itself, without the
        // caller entering it. Here repeated attributes are all collected, in order, where a single
        // read would give only the last one.
        ASSERT_EQ(vx_netlink_message_read_strv(m.get(), IFLA_PROP_LIST, IFLA_ALT_IFNAME, l.put()), 0);
        ASSERT_EQ(strv_length(l.get()), 2U);
        EXPECT_STREQ(l.get()[0], "first-alternative");
        EXPECT_STREQ(l.get()[1], "second");
        EXPECT_EQ(vx_netlink_message_read_strv(m.get(), IFLA_VF_PORTS, 1, l.put()), -EINVAL);
        // The number must belong to the set of the container; IFLA_IFNAME is an attribute of the
        // link, not of its property list.
        EXPECT_EQ(vx_netlink_message_read_strv(m.get(), IFLA_PROP_LIST, IFLA_IFNAME, l.put()), -EOPNOTSUPP);
        EXPECT_EQ(vx_netlink_message_read_strv(m.get(), IFLA_VFINFO_LIST, IFLA_VF_INFO, l.put()), -EINVAL);
}

// An error message: the error, the echoed request header, and what follows it.
std::vector<uint8_t> error_message(uint16_t flags, uint32_t echoed_length, const std::vector<uint8_t> &rest) {
        // The layout is 16 bytes of header, 4 of error code, 16 of echoed request header, then the
        // rest from offset 36. The echoed length is taken as given, so that a case can make it
        // disagree with the bytes that follow.
        struct nlmsghdr h = {.nlmsg_type = NLMSG_ERROR, .nlmsg_flags = flags, .nlmsg_seq = 3};
        struct nlmsgerr err = {.error = -EEXIST, .msg = {.nlmsg_len = echoed_length, .nlmsg_type = RTM_NEWLINK}};
        std::vector<uint8_t> bytes(sizeof(h) + sizeof(err));
        memcpy(bytes.data() + sizeof(h), &err, sizeof(err));
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        // Set only now that the rest is in place, as the outer length has to be true even where
        // the echoed one is not.
        h.nlmsg_len = bytes.size();
        memcpy(bytes.data(), &h, sizeof(h));
        return bytes;
}

std::vector<uint8_t> message_attribute(const char *text) {
        // The text counts with its NUL: "name exists" takes 12 bytes, which with the header makes
        // 16 and needs no padding.
        std::vector<uint8_t> a(ALIGN_TO(RTA_LENGTH(strlen(text) + 1), 4));
        struct rtattr rta = {.rta_len = static_cast<unsigned short>(RTA_LENGTH(strlen(text) + 1)),
                             .rta_type = NLMSGERR_ATTR_MSG};
        memcpy(a.data(), &rta, sizeof(rta));
        memcpy(a.data() + sizeof(rta), text, strlen(text) + 1);
        return a;
}

TEST_F(NetlinkMessage, ErrorMessages) {
        // These 16 bytes and the 16 of the echoed header make the 32 that the cases state, so the
        // attributes start at offset 52.
        std::vector<uint8_t> request_rest(16, 0); // the echoed request's body behind its header
        std::vector<uint8_t> uncapped = request_rest;
        const std::vector<uint8_t> text = message_attribute("name exists");
        uncapped.insert(uncapped.end(), text.begin(), text.end());

        struct {
                const char *name;
                std::vector<uint8_t> bytes;
                // Expected result of reading the text. The flags decide where it is looked for:
                // without NLM_F_ACK_TLVS nowhere, with NLM_F_CAPPED right behind the echoed header
                // at offset 36, otherwise behind the whole echoed request. The length 0xfffffffc
                // would wrap to 16 if the 20 bytes in front of the request were added in 32 bits.
                // In the last case 20 + 48 is the end of the message, 68, and leaves no
                // attributes.
                int read;
        } cases[] = {
                {"plain", error_message(0, 32, request_rest), -ENODATA},
                {"attributes behind the request", error_message(NLM_F_ACK_TLVS, 32, uncapped), 0},
                {"capped", error_message(NLM_F_ACK_TLVS | NLM_F_CAPPED, 32, text), 0},
                {"request longer than the message", error_message(NLM_F_ACK_TLVS, 0xfffffffcU, uncapped), -ENODATA},
                {"request reaching the end", error_message(NLM_F_ACK_TLVS, 32 + text.size(), uncapped), -ENODATA},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                OwnedNetlinkMessage m = vxtest::netlink_message_from_bytes(rtnl.get(), c.bytes.data(), c.bytes.size());
                ASSERT_TRUE(m);
                EXPECT_EQ(vx_netlink_message_is_error(m.get()), 1);
                // The error code must be readable in each case, whatever the echoed length claims;
                // only the extra text may be missing.
                EXPECT_EQ(vx_netlink_message_get_errno(m.get()), -EEXIST);
                const char *s = nullptr;
                EXPECT_EQ(vx_netlink_message_read_string(m.get(), NLMSGERR_ATTR_MSG, &s), c.read);
                if (c.read == 0) {
                        EXPECT_STREQ(s, "name exists");
                }
        }

        OwnedNetlinkMessage timeout;
        // An error made locally carries the serial of the request it answers, so that it can take
        // the place of a reply. Like a received message, it cannot be appended to.
        ASSERT_EQ(message_new_synthetic_error(rtnl.get(), -ETIMEDOUT, 42, timeout.put()), 0);
        EXPECT_EQ(vx_netlink_message_get_errno(timeout.get()), -ETIMEDOUT);
        EXPECT_EQ(timeout->hdr->nlmsg_seq, 42U);
        EXPECT_EQ(vx_netlink_message_append_u32(timeout.get(), NLMSGERR_ATTR_OFFS, 1), -EPERM);

        OwnedNetlinkMessage link = new_link();
        EXPECT_EQ(vx_netlink_message_is_error(link.get()), 0);
        // A message that reports no error gives 0, so callers may ask for the code without
        // checking the kind first.
        EXPECT_EQ(vx_netlink_message_get_errno(link.get()), 0);
}

TEST_F(NetlinkMessage, HeaderOperations) {
        OwnedNetlinkMessage m;
        ASSERT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_GETLINK, 0), 0);
        uint16_t type;
        ASSERT_EQ(vx_netlink_message_get_type(m.get(), &type), 0);
        EXPECT_EQ(type, RTM_GETLINK);
        // Switching the dump on and off touches only its own bits; the request and acknowledgement
        // flags stay.
        ASSERT_EQ(vx_netlink_message_set_request_dump(m.get(), true), 0);
        EXPECT_EQ(m->hdr->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
        ASSERT_EQ(vx_netlink_message_set_request_dump(m.get(), false), 0);
        EXPECT_EQ(m->hdr->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
        // Setting replaces all flags, so 0 would also drop NLM_F_REQUEST and is refused. The next
        // call shows the replacement: the acknowledgement flag is gone.
        EXPECT_EQ(vx_netlink_message_set_flags(m.get(), 0), -EINVAL);
        ASSERT_EQ(vx_netlink_message_set_flags(m.get(), NLM_F_REQUEST), 0);
        EXPECT_EQ(m->hdr->nlmsg_flags, NLM_F_REQUEST);
        EXPECT_EQ(vx_netlink_message_is_broadcast(m.get()), 0);
        EXPECT_EQ(vx_netlink_message_next(m.get()), nullptr);

        // Only what the kernel can dump is marked as a dump.
        OwnedNetlinkMessage add = new_link();
        uint16_t flags = add->hdr->nlmsg_flags;
        EXPECT_EQ(vx_netlink_message_set_request_dump(add.get(), true), -EINVAL);
        // The refused call must leave the flags as they were.
        EXPECT_EQ(add->hdr->nlmsg_flags, flags);

        // Dropping a null message is allowed and returns null; the other calls report -EINVAL for
        // it.
        EXPECT_EQ(vx_netlink_message_unref(nullptr), nullptr);
        EXPECT_EQ(vx_netlink_message_get_type(nullptr, &type), -EINVAL);
        EXPECT_EQ(vx_netlink_message_append_u32(nullptr, IFLA_MTU, 1), -EINVAL);
}

TEST_F(NetlinkMessage, SocketAddressesTakeTheirFamily) {
        // A wireguard peer's endpoint, in a message made for the family's table directly.
        OwnedNetlink generic;
        ASSERT_EQ(netlink_open_family(generic.put(), NETLINK_GENERIC), 0);
        OwnedNetlinkMessage m;
        // The table is looked up by name and the id is made up, so the test runs on kernels
        // without wireguard; the message is not sent.
        ASSERT_EQ(
                message_new_full(generic.get(), GENL_ID_CTRL + 1, genl_get_policy_set_by_name("wireguard"), 4, m.put()),
                0);
        ASSERT_EQ(vx_netlink_message_open_container(m.get(), WGDEVICE_A_PEERS), 0);

        // The typed forms copy their own record's size, so its family must agree with it.
        struct sockaddr_in in = {.sin_family = AF_INET6};
        struct sockaddr_in6 in6 = {.sin6_family = AF_INET};
        uint32_t before = m->hdr->nlmsg_len;
        EXPECT_EQ(vx_netlink_message_append_sockaddr_in(m.get(), WGPEER_A_ENDPOINT, &in), -EINVAL);
        EXPECT_EQ(vx_netlink_message_append_sockaddr_in6(m.get(), WGPEER_A_ENDPOINT, &in6), -EINVAL);
        // The union form chooses the size by family, so a family that is neither IPv4 nor IPv6
        // leaves it without one.
        union sockaddr_union u = {.in = {.sin_family = AF_UNIX}};
        EXPECT_EQ(netlink_message_append_sockaddr_union(m.get(), WGPEER_A_ENDPOINT, &u), -EINVAL);
        EXPECT_EQ(m->hdr->nlmsg_len, before);

        in.sin_family = AF_INET;
        u.in6 = {.sin6_family = AF_INET6, .sin6_port = htons(51820)};
        ASSERT_EQ(vx_netlink_message_append_sockaddr_in(m.get(), WGPEER_A_ENDPOINT, &in), 0);
        // 4 bytes of header and 16 of address make 20.
        EXPECT_EQ(m->hdr->nlmsg_len, before + RTA_LENGTH(sizeof(in)));
        before = m->hdr->nlmsg_len;
        // The union takes the size of the family in use, 28 bytes, which with the header makes 32,
        // rather than the size of the whole union.
        ASSERT_EQ(netlink_message_append_sockaddr_union(m.get(), WGPEER_A_ENDPOINT, &u), 0);
        EXPECT_EQ(m->hdr->nlmsg_len, before + ALIGN_TO(RTA_LENGTH(sizeof(struct sockaddr_in6)), 4));
}

TEST_F(NetlinkMessage, LongReplyChainsAreFreed) {
        // A dump of a hundred thousand routes: dropping it must not recurse once per part.
        OwnedNetlinkMessage head;
        ASSERT_EQ(message_new_empty(rtnl.get(), head.put()), 0);
        vx_netlink_message *tail = head.get();
        for (int i = 0; i < 100000; i++) {
                // Links each part straight into the one before it, which then owns it; tail only
                // walks along and holds no reference.
                ASSERT_EQ(message_new_empty(rtnl.get(), &tail->next), 0);
                tail = tail->next;
        }
        // A part someone still holds survives the chain, with the parts behind it.
        vx_netlink_message *held = vx_netlink_message_ref(head->next->next);
        // Frees the first two parts and drops the chain's reference to the third, leaving the one
        // taken above. Going on past a part that is still referenced would pull the rest away from
        // its holder.
        head.reset();
        EXPECT_EQ(held->n_ref, 1U);
        EXPECT_TRUE(held->next);
        // The last reference takes the 99998 parts behind it along, so this second long release
        // must not recurse either.
        vx_netlink_message_unref(held);
}

TEST(NetlinkMessageDeathTest, EnteringAnAttributeThatIsNoContainer) {
        // Opens its own connection because the test stands outside the fixture: its suite name
        // ends in DeathTest, which makes gtest run it before the others.
        OwnedNetlink rtnl;
        ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
        OwnedNetlinkMessage m;
        ASSERT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_NEWLINK, 0), 0);
        ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "x"), 0);
        // Without the rewind, entering would be refused with -EPERM and the check under test would
        // not be reached.
        ASSERT_EQ(vx_netlink_message_rewind(m.get(), rtnl.get()), 0);
        // Entering an attribute of another type is taken for a mistake in the calling code and
        // stops the process instead of returning an error. The statement runs in a child process,
        // so the test itself goes on.
        EXPECT_DEATH(vx_netlink_message_enter_container(m.get(), IFLA_IFNAME), "Code should not be reached");
}

} // namespace
