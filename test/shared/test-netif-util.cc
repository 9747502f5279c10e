// Interface helpers of the naming family: shortened names under schemes with and without hashing (each in a
// child, as the scheme is chosen once), MAC addresses and identifiers from the machine ID, the check of
// addresses to set with what it logs, and the carrier test.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "device-private.h"
#include "fake-sysfs.h"
#include "log-listeners.h"
#include "netif-util.h"
#include "files.h"
#include "sandbox.h"

namespace {

using vxtest::JournalListener;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shortens name under the scheme in $NET_NAMING_SCHEME, in a child; returns (result, new name) through
// the checks of the caller's expectations.
void expect_shortened(const char *scheme, const std::string &name, bool check, int r, const std::string &prefix,
                      size_t hashed) {
        vxtest::run_in_child([&] {
                SCOPED_TRACE(std::string(scheme) + " " + name + (check ? " checked" : ""));
                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", "", 1), 0);
                ASSERT_EQ(setenv("NET_NAMING_SCHEME", scheme, 1), 0);
                char buf[64];
                strcpy(buf, name.c_str());
                EXPECT_EQ(net_shorten_ifname(buf, check), r);
                std::string got = buf;
                EXPECT_EQ(got.substr(0, prefix.size()), prefix);
                EXPECT_EQ(got.size(), prefix.size() + hashed);
                for (char c : got.substr(prefix.size()))
                        EXPECT_NE(strchr(kAlphabet, c), nullptr) << got;
        });
}

TEST(NetifUtil, ShortenIfname) {
        const std::string n15 = "enp0s20f0u1u2u3", n16 = n15 + "4", n20 = n16 + "5678";
        expect_shortened("v245", n15, true, 0, n15, 0);
        expect_shortened("v245", n16, true, 1, "enp0s20f0u1", 4);
        expect_shortened("v245", n20, false, 1, "enp0s20f0u1", 4);
        // Without hashing in the scheme a checked name is cut, an unchecked one hashed all the same.
        expect_shortened("v243", n16, true, 1, n15, 0);
        expect_shortened("v243", n16, false, 1, "enp0s20f0u1", 4);

        // The hash is of the whole name: names that share their first 15 characters differ.
        std::set<std::string> seen;
        for (const std::string &n : {n16, n20, n15 + "x", n15 + "xy"}) {
                char buf[64];
                strcpy(buf, n.c_str());
                ASSERT_EQ(net_shorten_ifname(buf, false), 1);
                EXPECT_TRUE(seen.insert(buf).second) << buf;
                char again[64];
                strcpy(again, n.c_str());
                net_shorten_ifname(again, false);
                EXPECT_STREQ(buf, again);
        }
}

constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

vxtest::SandboxOptions with_machine_id(const char *id) {
        return {.files = {{"/etc/machine-id", std::string(id) + "\n"}}};
}

TEST(NetifUtil, GeneratedMacAddresses) {
        vxtest::run_in_sandbox(with_machine_id("0123456789abcdef0123456789abcdef"), [](vxtest::Sandbox &) {
                // The machine ID is read once per process: each machine gets a child of its own.
                vxtest::run_in_child([] {
                        std::set<std::vector<uint8_t>> seen;
                        for (const char *name : {"br0", "vxlan1", "a-much-longer-device-name"})
                                for (uint64_t idx : {0, 1, 2}) {
                                        struct ether_addr mac = {}, again = {};
                                        ASSERT_EQ(net_generate_mac(name, &mac, kKey, idx), 0);
                                        // Unicast, locally administered.
                                        EXPECT_EQ(mac.ether_addr_octet[0] & 0x03, 0x02) << name << idx;
                                        seen.emplace(mac.ether_addr_octet, mac.ether_addr_octet + 6);
                                        ASSERT_EQ(net_generate_mac(name, &again, kKey, idx), 0);
                                        EXPECT_EQ(memcmp(&mac, &again, 6), 0);
                                }
                        EXPECT_EQ(seen.size(), 9U);

                        struct ether_addr mac = {}, other = {};
                        const uint8_t other_key[16] = {};
                        ASSERT_EQ(net_generate_mac("br0", &mac, kKey, 0), 0);
                        ASSERT_EQ(net_generate_mac("br0", &other, other_key, 0), 0);
                        EXPECT_NE(memcmp(&mac, &other, 6), 0);
                        vxtest::write_file("/tmp/br0-mac", std::string(reinterpret_cast<char *>(&mac), 6));
                });

                // Another machine: another address for the same name.
                vxtest::write_file("/tmp/machine-id", "fedcba9876543210fedcba9876543210\n");
                vxtest::bind_mount("/tmp/machine-id", "/etc/machine-id");
                vxtest::run_in_child([&] {
                        struct ether_addr moved = {};
                        ASSERT_EQ(net_generate_mac("br0", &moved, kKey, 0), 0);
                        ASSERT_EQ(vxtest::read_file("/tmp/br0-mac").size(), 6U);
                        EXPECT_NE(vxtest::read_file("/tmp/br0-mac"), std::string(reinterpret_cast<char *>(&moved), 6));
                        EXPECT_EQ(moved.ether_addr_octet[0] & 0x03, 0x02);
                });
        });
}

TEST(NetifUtil, PredictableData) {
        vxtest::run_in_sandbox(with_machine_id("0123456789abcdef0123456789abcdef"), [](vxtest::Sandbox &) {
                uint64_t onboard, path, sysname, named;
                // The first persistent name there is, in order of preference.
                OwnedDevice a = vxtest::net_device_from_event({"ID_NET_NAME_PATH=enp0s1", "ID_NET_NAME_ONBOARD=eno1"});
                ASSERT_EQ(net_get_unique_predictable_data(a.get(), false, &onboard), 0);
                OwnedDevice b = vxtest::net_device_from_event({"ID_NET_NAME_MAC=enx02", "ID_NET_NAME_PATH=eno1"});
                ASSERT_EQ(net_get_unique_predictable_data(b.get(), false, &path), 0);
                EXPECT_EQ(onboard, path);
                EXPECT_STREQ(net_get_persistent_name(a.get()), "eno1");
                EXPECT_STREQ(net_get_persistent_name(b.get()), "eno1");

                // Without one, the system name when asked for.
                OwnedDevice c = vxtest::net_device_from_event({}, "eno1");
                uint64_t untouched = 7;
                EXPECT_EQ(net_get_unique_predictable_data(c.get(), false, &untouched), -ENODATA);
                EXPECT_EQ(untouched, 7U);
                EXPECT_EQ(net_get_persistent_name(c.get()), nullptr);
                ASSERT_EQ(net_get_unique_predictable_data(c.get(), true, &sysname), 0);
                EXPECT_EQ(sysname, onboard);

                ASSERT_EQ(net_get_unique_predictable_data_from_name("eno1", kKey, &named), 0);
                EXPECT_NE(named, onboard);
                uint64_t again;
                ASSERT_EQ(net_get_unique_predictable_data_from_name("eno1", kKey, &again), 0);
                EXPECT_EQ(again, named);
        });
}

HwAddr hw(std::vector<uint8_t> bytes) {
        HwAddr a = {};
        hw_addr_set(&a, bytes.data(), bytes.size());
        return a;
}

std::vector<uint8_t> ib(uint8_t head, uint8_t tail) {
        std::vector<uint8_t> v(20, 0);
        std::fill(v.begin(), v.begin() + 12, head);
        std::fill(v.begin() + 12, v.end(), tail);
        return v;
}

TEST(NetifUtil, VerifyHardwareAddress) {
        const HwAddr current_ib = hw(ib(0xaa, 0x11));
        const struct {
                const char *name;
                bool is_static;
                uint16_t type;
                HwAddr address;
                int r;
                std::vector<uint8_t> after;
                const char *message;
        } cases[] = {
                {"empty", true, ARPHRD_ETHER, hw({}), 0, {}, nullptr},
                {"wrong length",
                 true,
                 ARPHRD_ETHER,
                 hw({2, 0, 0, 0, 1}),
                 -EINVAL,
                 {2, 0, 0, 0, 1},
                 "Specified MAC address with invalid length (5, expected 6), refusing."},
                {"wrong length, generated",
                 false,
                 ARPHRD_ETHER,
                 hw({2, 0, 0, 0, 1}),
                 -EINVAL,
                 {2, 0, 0, 0, 1},
                 nullptr},
                {"null",
                 true,
                 ARPHRD_ETHER,
                 hw({0, 0, 0, 0, 0, 0}),
                 -EINVAL,
                 {0, 0, 0, 0, 0, 0},
                 "Specified MAC address is null, refusing."},
                {"broadcast",
                 true,
                 ARPHRD_ETHER,
                 hw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
                 -EINVAL,
                 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                 "Specified MAC address is broadcast, refusing."},
                {"multicast, static",
                 true,
                 ARPHRD_ETHER,
                 hw({0x01, 0, 0, 0, 0, 1}),
                 0,
                 {0x00, 0, 0, 0, 0, 1},
                 "Specified MAC address has the multicast bit set, clearing the bit."},
                {"multicast, generated",
                 false,
                 ARPHRD_ETHER,
                 hw({0x01, 0, 0, 0, 0, 1}),
                 0,
                 {0x02, 0, 0, 0, 0, 1},
                 nullptr},
                {"static keeps its local bit",
                 true,
                 ARPHRD_ETHER,
                 hw({0x00, 0, 0, 0, 0, 1}),
                 0,
                 {0x00, 0, 0, 0, 0, 1},
                 nullptr},
                {"InfiniBand, last bytes", true, ARPHRD_INFINIBAND, hw(ib(0, 0x22)), 0, ib(0xaa, 0x22), nullptr},
                {"InfiniBand, the same first bytes", true, ARPHRD_INFINIBAND, hw(ib(0xaa, 0x22)), 0, ib(0xaa, 0x22),
                 nullptr},
                {"InfiniBand, other first bytes", true, ARPHRD_INFINIBAND, hw(ib(0xbb, 0x22)), 0, ib(0xaa, 0x22),
                 "Only the last 8 bytes of the InifniBand MAC address can be changed, ignoring the first 12 bytes."},
                {"InfiniBand, null last bytes", true, ARPHRD_INFINIBAND, hw(ib(0, 0)), -EINVAL, ib(0, 0),
                 "The last 8 bytes of the InfiniBand MAC address cannot be null, refusing."},
                {"tunnel",
                 true,
                 ARPHRD_TUNNEL,
                 hw({10, 0, 0, 1}),
                 -EINVAL,
                 {10, 0, 0, 1},
                 "Unsupported interface type TUNNEL768 to set MAC address, refusing."},
        };
        vxtest::with_journal([&](JournalListener &journal) {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        HwAddr a = c.address;
                        EXPECT_EQ(net_verify_hardware_address("eth7", c.is_static, c.type, &current_ib, &a), c.r);
                        EXPECT_EQ(std::vector<uint8_t>(a.bytes, a.bytes + a.length), c.after);
                        if (c.message) {
                                EXPECT_TRUE(
                                        vxtest::logged(journal, c.message, {{"PRIORITY", "4"}, {"INTERFACE", "eth7"}}));
                        } else {
                                EXPECT_TRUE(vxtest::logged(journal, nullptr));
                        }
                }
                HwAddr a = hw({0, 0, 0, 0, 0, 0});
                EXPECT_EQ(net_verify_hardware_address(nullptr, true, ARPHRD_ETHER, nullptr, &a), -EINVAL);
                EXPECT_TRUE(vxtest::logged(journal, "Specified MAC address is null, refusing.",
                                           {{"INTERFACE", std::nullopt}}));
        });
}

TEST(NetifUtil, Carrier) {
        const struct {
                uint8_t state;
                unsigned flags;
                bool carrier;
        } cases[] = {
                {IF_OPER_UP, 0, true},
                {IF_OPER_DOWN, IFF_LOWER_UP | IFF_RUNNING, false},
                {IF_OPER_DORMANT, IFF_LOWER_UP | IFF_RUNNING, false},
                {IF_OPER_UNKNOWN, IFF_LOWER_UP | IFF_RUNNING, true},
                {IF_OPER_UNKNOWN, IFF_LOWER_UP | IFF_RUNNING | IFF_UP, true},
                {IF_OPER_UNKNOWN, IFF_LOWER_UP | IFF_RUNNING | IFF_DORMANT, false},
                {IF_OPER_UNKNOWN, IFF_LOWER_UP, false},
                {IF_OPER_UNKNOWN, IFF_RUNNING, false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(netif_has_carrier(c.state, c.flags), c.carrier) << int(c.state) << " " << c.flags;
}

} // namespace
