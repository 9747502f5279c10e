// Naming schemes: the choice between the environment and the kernel command line (each case in a child of
// its own, as the choice is made once per process), the table, the policy names, and the allow
// properties that decide which sysfs attributes names may use.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "device-private.h"
#include "fake-sysfs.h"
#include "naming-scheme.h"
#include "sandbox.h"

namespace {

TEST(NamingScheme, ChosenOnce) {
        const struct {
                const char *env;     // NET_NAMING_SCHEME, or NULL
                const char *cmdline; // the kernel command line
                const char *chosen;
        } cases[] = {
                {":v255", "quiet net.naming_scheme=v252", "v252"},
                {":v255", "quiet", "v255"},
                {"v255", "net.naming_scheme=v252", "v255"},
                {"v255", "", "v255"},
                {nullptr, "net.naming_scheme=dovan-9.4", "dovan-9.4"},
                {nullptr, "net.naming_scheme=latest", "dovan-10.4"},
                {"latest", "", "dovan-10.4"},
                {"v999", "", "dovan-10.0"},
                {nullptr, "net.naming_scheme=v999", "dovan-10.0"},
                {":", "", "dovan-10.0"},
                {nullptr, "", "dovan-10.0"},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        SCOPED_TRACE(std::string(c.env ?: "(unset)") + " / " + c.cmdline);
                        ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1), 0);
                        if (c.env)
                                ASSERT_EQ(setenv("NET_NAMING_SCHEME", c.env, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("NET_NAMING_SCHEME"), 0);
                        const NamingScheme *s = naming_scheme();
                        ASSERT_NE(s, nullptr);
                        EXPECT_STREQ(s->name, c.chosen);

                        // A later change of the environment is not seen.
                        ASSERT_EQ(setenv("NET_NAMING_SCHEME", "v238", 1), 0);
                        EXPECT_EQ(naming_scheme(), s);
                });
}

TEST(NamingScheme, Table) {
        const struct {
                const char *name;
                unsigned flags;
        } cases[] = {
                {"v238", 0x0},           {"v243", 0xff},         {"v245", 0x1ff},
                {"v255", 0x3bfff},       {"v257", 0xfbfff},      {"dovan-8.4", 0x203},
                {"dovan-8.10", 0xe03},   {"dovan-9.3", 0x27fff}, {"dovan-10.0-beta", 0x3bfff},
                {"dovan-10.4", 0xfbfff},
        };
        for (const auto &c : cases) {
                const NamingScheme *s = naming_scheme_from_name(c.name);
                ASSERT_NE(s, nullptr) << c.name;
                EXPECT_STREQ(s->name, c.name);
                EXPECT_EQ(s->flags, c.flags) << c.name;
        }
        EXPECT_EQ(naming_scheme_from_name("latest"), naming_scheme_from_name("dovan-10.4"));
        EXPECT_EQ(naming_scheme_from_name("v256"), nullptr);
        EXPECT_EQ(naming_scheme_from_name("V255"), nullptr);
        EXPECT_EQ(naming_scheme_from_name(""), nullptr);
        EXPECT_FALSE(naming_scheme_from_name("v243")->flags & NAMING_HASH_OVERLONG_NAMES);
        EXPECT_TRUE(naming_scheme_from_name("v245")->flags & NAMING_HASH_OVERLONG_NAMES);
}

TEST(NamingScheme, Policies) {
        EXPECT_STREQ(name_policy_to_string(NAMEPOLICY_KERNEL), "kernel");
        EXPECT_STREQ(name_policy_to_string(NAMEPOLICY_MAC), "mac");
        EXPECT_EQ(name_policy_from_string("keep"), NAMEPOLICY_KEEP);
        EXPECT_EQ(name_policy_to_string(_NAMEPOLICY_MAX), nullptr);
        // Kernel and keep are no alternative-name policies.
        EXPECT_EQ(alternative_names_policy_to_string(NAMEPOLICY_KERNEL), nullptr);
        EXPECT_EQ(alternative_names_policy_to_string(NAMEPOLICY_KEEP), nullptr);
        EXPECT_STREQ(alternative_names_policy_to_string(NAMEPOLICY_DATABASE), "database");
        EXPECT_EQ(alternative_names_policy_from_string("keep"), -EINVAL);
        EXPECT_EQ(alternative_names_policy_from_string("slot"), NAMEPOLICY_SLOT);
}

TEST(NamingScheme, SysattrAllowed) {
        const struct {
                std::vector<std::string> properties;
                const char *attr;
                int r;
        } cases[] = {
                {{}, "phys_port_name", 1},
                {{"ID_NET_NAME_ALLOW=0"}, "phys_port_name", 0},
                {{"ID_NET_NAME_ALLOW=0", "ID_NET_NAME_ALLOW_PHYS_PORT_NAME=1"}, "phys_port_name", 1},
                {{"ID_NET_NAME_ALLOW=0", "ID_NET_NAME_ALLOW_PHYS_PORT_NAME=1"}, "dev_port", 0},
                {{"ID_NET_NAME_ALLOW=1", "ID_NET_NAME_ALLOW_DEV_PORT=no"}, "dev_port", 0},
                {{"ID_NET_NAME_ALLOW_DEV_PORT=maybe"}, "dev_port", -EINVAL},
                {{"ID_NET_NAME_ALLOW=maybe"}, "dev_port", -EINVAL},
                {{"ID_NET_NAME_ALLOW=maybe", "ID_NET_NAME_ALLOW_DEV_PORT=yes"}, "dev_port", 1},
        };
        for (const auto &c : cases) {
                OwnedDevice d = vxtest::net_device_from_event(c.properties);
                EXPECT_EQ(naming_sysattr_allowed(d.get(), c.attr), c.r)
                        << c.attr << " " << testing::PrintToString(c.properties);
        }
}

TEST(NamingScheme, FilteredAttributes) {
        vxtest::with_fake_sysfs([] {
                // The attributes in sysfs, the allow properties from the device's event.
                const std::string net = "/sys/devices/virtual/net/eth0";
                vxtest::make_device_dir(net, "INTERFACE=eth0\nIFINDEX=2\n");
                vxtest::write_file(net + "/dev_port", "3\n");
                vxtest::write_file(net + "/dev_id", "0x2\n");
                vxtest::write_file(net + "/phys_port_name", "p0\n");
                vxtest::write_file(net + "/carrier", "1\n");
                OwnedDevice d = vxtest::net_device_from_event({"ID_NET_NAME_ALLOW=0", "ID_NET_NAME_ALLOW_DEV_PORT=1"});

                int i = -1;
                unsigned u = 0;
                const char *s = nullptr;
                EXPECT_EQ(device_get_sysattr_int_filtered(d.get(), "dev_port", &i), 1);
                EXPECT_EQ(i, 3);
                EXPECT_EQ(device_get_sysattr_unsigned_filtered(d.get(), "dev_port", &u), 1);
                EXPECT_EQ(u, 3U);
                EXPECT_EQ(device_get_sysattr_unsigned_filtered(d.get(), "dev_id", &u), -ENOENT);
                EXPECT_EQ(device_get_sysattr_value_filtered(d.get(), "phys_port_name", &s), -ENOENT);
                EXPECT_EQ(device_get_sysattr_bool_filtered(d.get(), "carrier"), -ENOENT);
                EXPECT_EQ(u, 3U);
                EXPECT_EQ(s, nullptr);

                OwnedDevice open = vxtest::net_device_from_event({});
                EXPECT_EQ(device_get_sysattr_value_filtered(open.get(), "phys_port_name", &s), 0);
                EXPECT_STREQ(s, "p0");
                EXPECT_EQ(device_get_sysattr_bool_filtered(open.get(), "carrier"), 1);
                EXPECT_EQ(device_get_sysattr_unsigned_filtered(open.get(), "dev_id", &u), 1);
                EXPECT_EQ(u, 2U);
        });
}

} // namespace
