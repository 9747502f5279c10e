// Match sections of network configuration files: the criteria filled by their parsers and tested against
// interfaces with and without a device, negated names among alternative names, properties, types and
// addresses, and the host conditions.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "condition.h"
#include "device-private.h"
#include "fake-sysfs.h"
#include "log-listeners.h"
#include "net-match.h"
#include "poisoned.h"
#include "socket-util.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::JournalListener;
using vxtest::strv_to_vector;

struct Key {
        ConfigParserCallback parse;
        int ltype;
        size_t offset;
};

// The match keys a test assigns, by the names configuration files give them.
std::optional<Key> key_of(const std::string &name) {
        if (name == "Name")
                return Key{config_parse_match_ifnames, IFNAME_VALID_ALTNAME, offsetof(NetMatch, ifname)};
        if (name == "Property")
                return Key{config_parse_match_property, 0, offsetof(NetMatch, property)};
        if (name == "Type")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, iftype)};
        if (name == "Driver")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, driver)};
        if (name == "Path")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, path)};
        if (name == "Kind")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, kind)};
        if (name == "WLANInterfaceType")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, wlan_iftype)};
        if (name == "SSID")
                return Key{config_parse_match_strv, 0, offsetof(NetMatch, ssid)};
        if (name == "MACAddress")
                return Key{config_parse_hw_addrs, 0, offsetof(NetMatch, hw_addr)};
        if (name == "PermanentMACAddress")
                return Key{config_parse_hw_addrs, 0, offsetof(NetMatch, permanent_hw_addr)};
        if (name == "BSSID")
                return Key{config_parse_ether_addrs, 0, offsetof(NetMatch, bssid)};
        return std::nullopt;
}

struct Match {
        NetMatch m = {};
        Match(std::initializer_list<std::pair<std::string, std::string>> assignments) {
                for (const auto &[name, value] : assignments) {
                        auto k = key_of(name);
                        EXPECT_TRUE(k) << name;
                        EXPECT_GE(k->parse(nullptr, "m.network", 2, "Match", 1, name.c_str(), k->ltype, value.c_str(),
                                           reinterpret_cast<uint8_t *>(&m) + k->offset, nullptr),
                                  0);
                }
        }
        ~Match() { net_match_clear(&m); }
};

// The interface a case tests.
struct Interface {
        const char *ifname = "eth0";
        std::vector<std::string> altnames;
        std::optional<std::vector<std::string>> device; // its properties; nullopt: no device
        unsigned short iftype = ARPHRD_ETHER;
        const char *driver = nullptr;
        const char *kind = nullptr;
        std::optional<HwAddr> hw_addr;
        int wlan_iftype = 0;
        const char *ssid = nullptr;
        std::optional<struct ether_addr> bssid;
};

int test_match(const NetMatch &m, const Interface &i) {
        OwnedDevice d;
        if (i.device)
                d = vxtest::net_device_from_event(*i.device);
        std::vector<char *> alt;
        for (const auto &a : i.altnames)
                alt.push_back(const_cast<char *>(a.c_str()));
        alt.push_back(nullptr);
        return net_match_config(&m, d.get(), i.hw_addr ? &*i.hw_addr : nullptr, nullptr, i.driver, i.iftype, i.kind,
                                i.ifname, alt.data(), i.wlan_iftype, i.ssid, i.bssid ? &*i.bssid : nullptr);
}

HwAddr mac(uint8_t last) {
        HwAddr a = {};
        const uint8_t b[6] = {0x02, 0, 0, 0, 0, last};
        hw_addr_set(&a, b, 6);
        return a;
}

TEST(NetMatch, Config) {
        const struct {
                const char *name;
                Match match;
                Interface iface;
                int r;
        } cases[] = {
                {"the empty match", {}, {}, true},
                {"the empty match without a name", {}, {.ifname = nullptr}, true},

                {"a negated name", {{"Name", "!eth0"}}, {.ifname = "eth1"}, true},
                {"a negated name, matched", {{"Name", "!eth0"}}, {}, false},
                {"a negated name with an alternative name", {{"Name", "!eth0"}}, {.altnames = {"lan0"}}, false},
                {"a negated alternative name", {{"Name", "!eth0"}}, {.ifname = "eth1", .altnames = {"eth0"}}, false},
                {"plain and negated", {{"Name", "en* !enp1s0"}}, {.ifname = "enp2s0"}, true},
                {"plain and negated, negated matched", {{"Name", "en* !enp1s0"}}, {.ifname = "enp1s0"}, false},
                {"plain and negated, none matched", {{"Name", "en* !enp1s0"}}, {.ifname = "wlan0"}, false},
                {"an alternative name", {{"Name", "lan*"}}, {.altnames = {"wan0", "lan0"}}, true},
                {"no name", {{"Name", "eth0"}}, {.ifname = nullptr}, false},

                {"a negated property, absent", {{"Property", "!ID_BUS=usb"}}, {.device = {{}}}, true},
                {"a negated property, other value", {{"Property", "!ID_BUS=usb"}}, {.device = {{"ID_BUS=pci"}}}, true},
                {"a negated property, no device", {{"Property", "!ID_BUS=usb"}}, {}, true},
                {"a negated property, matched", {{"Property", "!ID_BUS=usb"}}, {.device = {{"ID_BUS=usb"}}}, false},
                {"a property",
                 {{"Property", "ID_BUS=p?i ID_MODEL=*"}},
                 {.device = {{"ID_BUS=pci", "ID_MODEL=x"}}},
                 true},
                {"a property, one missing",
                 {{"Property", "ID_BUS=p?i ID_MODEL=*"}},
                 {.device = {{"ID_BUS=pci"}}},
                 false},
                {"a property, no device", {{"Property", "ID_BUS=pci"}}, {}, false},

                {"the device type", {{"Type", "wlan"}}, {.device = {{"DEVTYPE=wlan"}}}, true},
                {"the device type wins", {{"Type", "ether"}}, {.device = {{"DEVTYPE=wlan"}}}, false},
                {"the ARPHRD name", {{"Type", "ether"}}, {}, true},
                {"the ARPHRD name of a device without type",
                 {{"Type", "loopback"}},
                 {.device = {{}}, .iftype = ARPHRD_LOOPBACK},
                 true},
                {"no type name", {{"Type", "*"}}, {.iftype = 0xfff0}, false},

                {"a path", {{"Path", "pci-0000:00:1f.6"}}, {.device = {{"ID_PATH=pci-0000:00:1f.6"}}}, true},
                {"a path, no device", {{"Path", "pci-*"}}, {}, false},
                {"a driver", {{"Driver", "e1000e igb"}}, {.driver = "igb"}, true},
                {"a kind", {{"Kind", "!bridge"}}, {.kind = "bond"}, true},
                {"a MAC address", {{"MACAddress", "02:00:00:00:00:01 02:00:00:00:00:02"}}, {.hw_addr = mac(2)}, true},
                {"another MAC address", {{"MACAddress", "02:00:00:00:00:01"}}, {.hw_addr = mac(2)}, false},
                {"no MAC address", {{"MACAddress", "02:00:00:00:00:01"}}, {}, false},
                {"no permanent MAC address",
                 {{"PermanentMACAddress", "02:00:00:00:00:01"}},
                 {.hw_addr = mac(1)},
                 false},
                {"a wireless type",
                 {{"WLANInterfaceType", "station ap"}},
                 {.wlan_iftype = NL80211_IFTYPE_STATION},
                 true},
                {"an unknown wireless type", {{"WLANInterfaceType", "!station"}}, {.wlan_iftype = 99}, true},
                {"an SSID", {{"SSID", "home*"}}, {.ssid = "office"}, false},
                {"a BSSID", {{"BSSID", "02:00:00:00:00:09"}}, {.bssid = {{{0x02, 0, 0, 0, 0, 0x09}}}}, true},
                {"no BSSID", {{"BSSID", "02:00:00:00:00:09"}}, {}, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(test_match(c.match.m, c.iface), c.r);
        }

        Match empty{};
        EXPECT_TRUE(net_match_is_empty(&empty.m));
        Match named{{"Name", "eth0"}};
        EXPECT_FALSE(net_match_is_empty(&named.m));
        net_match_clear(&named.m);
        EXPECT_TRUE(net_match_is_empty(&named.m));
        net_match_clear(nullptr);
}

TEST(NetMatch, PatternLists) {
        const struct {
                std::vector<const char *> patterns;
                const char *s;
                bool r;
        } cases[] = {
                {{}, "x", true},
                {{}, nullptr, true},
                {{"a*"}, "abc", true},
                {{"a*"}, nullptr, false},
                {{"!a*"}, nullptr, true},
                {{"!a*", "!b*"}, "cat", true},
                {{"!a*", "c*"}, "cat", true},
                {{"c*", "!cat"}, "cat", false},
                {{"d*", "e*"}, "cat", false},
        };
        for (const auto &c : cases) {
                std::vector<char *> p;
                for (const char *s : c.patterns)
                        p.push_back(const_cast<char *>(s));
                p.push_back(nullptr);
                EXPECT_EQ(net_condition_test_strv(p.data(), c.s), c.r) << (c.s ?: "(null)");
        }
}

TEST(NetMatch, TypeString) {
        char *s = nullptr;
        EXPECT_EQ(net_get_type_string(nullptr, ARPHRD_ETHER, &s), 0);
        EXPECT_STREQ(s, "ether");
        free(s);
        OwnedDevice d = vxtest::net_device_from_event({"DEVTYPE=bridge"});
        EXPECT_EQ(net_get_type_string(d.get(), ARPHRD_ETHER, &s), 0);
        EXPECT_STREQ(s, "bridge");
        free(s);
        EXPECT_EQ(net_get_type_string(nullptr, ARPHRD_INFINIBAND, &s), 0);
        EXPECT_STREQ(s, "infiniband");
        free(s);
        vxtest::Poisoned<char *> none;
        EXPECT_EQ(net_get_type_string(nullptr, 0xfff0, none.put()), -ENOENT);
        EXPECT_TRUE(none.untouched());
}

TEST(NetMatch, Parsers) {
        vxtest::with_journal([](JournalListener &journal) {
                char **l = nullptr;
                auto parse = [&](ConfigParserCallback p, int ltype, const char *rvalue) {
                        EXPECT_EQ(p(nullptr, "m.network", 2, "Match", 1, "Key", ltype, rvalue, &l, nullptr), 0);
                };

                // "!" applies to every word; assignments accumulate until an empty one.
                parse(config_parse_match_strv, 0, "!a b");
                parse(config_parse_match_strv, 0, "\"c d\" e\\f");
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"!a", "!b", "c d", "e\\f"}));
                parse(config_parse_match_strv, 0, "");
                EXPECT_EQ(l, nullptr);
                parse(config_parse_match_strv, 0, "ok 'open");
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"ok"}));
                EXPECT_TRUE(vxtest::logged(journal, "m.network:2: Invalid syntax, ignoring: ok 'open"));
                parse(config_parse_match_strv, 0, "");

                parse(config_parse_match_ifnames, 0, "eth0 a/b x:y");
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"eth0"}));
                EXPECT_EQ(
                        vxtest::drain_messages(journal),
                        (std::vector<std::pair<std::string, std::string>>{
                                {"4", "m.network:2: Interface name is not valid or too long, ignoring assignment: a/b"},
                                {"4", "m.network:2: Interface name is not valid or too long, ignoring assignment: x:y"},
                        }));
                parse(config_parse_match_ifnames, 0, "a-very-long-alternative-name");
                parse(config_parse_match_ifnames, IFNAME_VALID_ALTNAME, "a-very-long-alternative-name");
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"eth0", "a-very-long-alternative-name"}));
                EXPECT_TRUE(vxtest::logged(journal, "m.network:2: Interface name is not valid or too long, ignoring "
                                                    "assignment: a-very-long-alternative-name"));
                parse(config_parse_match_ifnames, 0, "");

                parse(config_parse_match_property, 0, "!\"ID_MODEL=a b\" ID_X=\\x41 nokey");
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"!ID_MODEL=a b", "!ID_X=A"}));
                EXPECT_TRUE(
                        vxtest::logged(journal, "m.network:2: Invalid property or value, ignoring assignment: nokey"));
                l = strv_free(l);
        });
}

TEST(NetMatch, HostConditions) {
        Condition *list = nullptr;
        auto parse = [&](int type, const char *rvalue) {
                return config_parse_net_condition(nullptr, "m.network", 3, "Match", 1, "Host", type, rvalue, &list,
                                                  nullptr);
        };
        EXPECT_EQ(parse(CONDITION_HOST, "alpha"), 1);
        EXPECT_EQ(parse(CONDITION_VIRTUALIZATION, "!kvm"), 1);
        EXPECT_EQ(parse(CONDITION_HOST, "!beta"), 1);
        // The last assignment of a type is the one kept, at the head.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->type, CONDITION_HOST);
        EXPECT_STREQ(list->parameter, "beta");
        EXPECT_TRUE(list->negate);
        EXPECT_FALSE(list->trigger);
        ASSERT_NE(list->next, nullptr);
        EXPECT_EQ(list->next->prev, list);
        EXPECT_EQ(list->next->type, CONDITION_VIRTUALIZATION);
        EXPECT_STREQ(list->next->parameter, "kvm");
        EXPECT_EQ(list->next->next, nullptr);

        EXPECT_EQ(parse(CONDITION_HOST, ""), 1);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->type, CONDITION_VIRTUALIZATION);
        EXPECT_EQ(list->prev, nullptr);
        EXPECT_EQ(list->next, nullptr);
        list = condition_free_list(list);
}

} // namespace
