// Generic netlink on a kernel that has a family of the tables besides the controller: the guest loads
// wireguard, whose family resolves and answers for a device made over route netlink.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>

#include "netlink-genl.h"
#include "netlink-internal.h"
#include "sandbox.h"

namespace {

// Drives two netlink sockets in one sandbox. The route socket creates a wireguard device, and the
// generic one then resolves that family by name and queries the same device. The device has to
// exist first, because the final dump looks it up by name.
TEST(VmNetlink, WireguardFamilyResolvesAndAnswers) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedNetlink rtnl, genl;
                ASSERT_EQ(vx_netlink_open(rtnl.put()), 0);
                ASSERT_EQ(vx_genl_socket_open(genl.put()), 0);

                OwnedNetlinkMessage m, reply;
                ASSERT_EQ(vx_rtnl_message_new_link(rtnl.get(), m.put(), RTM_NEWLINK, 0), 0);
                ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_IFNAME, "vxwg0"), 0);
                // The kind is an attribute nested inside IFLA_LINKINFO, so it must be appended
                // before the container is closed.
                ASSERT_EQ(vx_netlink_message_open_container(m.get(), IFLA_LINKINFO), 0);
                ASSERT_EQ(vx_netlink_message_append_string(m.get(), IFLA_INFO_KIND, "wireguard"), 0);
                ASSERT_EQ(vx_netlink_message_close_container(m.get()), 0);
                ASSERT_EQ(vx_netlink_call(rtnl.get(), m.get(), 0, nullptr), 1);

                // Building the first message for a family also asks the controller for its numeric
                // id, so two serials are used: a counter at 5 would end at 7.
                uint32_t before = genl->serial;
                ASSERT_EQ(vx_genl_message_new(genl.get(), WG_GENL_NAME, WG_CMD_GET_DEVICE, m.put()), 0);
                EXPECT_EQ(genl->serial - before, 2U) << "the controller, then the family";
                const GenericNetlinkFamily *f;
                ASSERT_EQ(genl_family_get_by_name(genl.get(), WG_GENL_NAME, &f), 0);
                EXPECT_GT(f->id, GENL_ID_CTRL);
                EXPECT_EQ(f->version, static_cast<uint32_t>(WG_GENL_VERSION));

                // The kernel serves WG_CMD_GET_DEVICE only as a dump; a plain request is refused.
                ASSERT_EQ(vx_netlink_message_set_request_dump(m.get(), true), 0);
                ASSERT_EQ(vx_netlink_message_append_string(m.get(), WGDEVICE_A_IFNAME, "vxwg0"), 0);
                ASSERT_EQ(vx_netlink_call(genl.get(), m.get(), 0, reply.put()), 1);
                const char *name;
                uint8_t cmd;
                // A generic netlink header carries the family's number, not its name, so this
                // checks the mapping back from id to name.
                ASSERT_EQ(vx_genl_message_get_family_name(genl.get(), reply.get(), &name), 0);
                EXPECT_STREQ(name, WG_GENL_NAME);
                ASSERT_EQ(vx_genl_message_get_command(genl.get(), reply.get(), &cmd), 0);
                EXPECT_EQ(cmd, WG_CMD_GET_DEVICE);
                ASSERT_EQ(vx_netlink_message_read_string(reply.get(), WGDEVICE_A_IFNAME, &name), 0);
                EXPECT_STREQ(name, "vxwg0");
        });
}

} // namespace
