// The names of link settings by kernel number, the text of Wake-on-LAN masks, and the value parsers of
// link, ring, channel and coalescing settings with what they store, keep and log.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/ethtool.h>
#include <stdlib.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "ethtool-names.h"
#include "log-listeners.h"
#include "owned.h"
#include "poisoned.h"

namespace {

using vxtest::JournalListener;

int call(ConfigParserCallback parse, const char *lvalue, const char *rvalue, void *data) {
        return parse(nullptr, "l.link", 7, "Link", 1, lvalue, 0, rvalue, data, nullptr);
}

// The file name and line here must match the ones call() hands to the parser. If either changes
// alone, each expected message stops matching.
std::string at(const std::string &message) {
        return "l.link:7: " + message;
}

// Walks the table in both directions. Every bit must have a name, no name may occur twice, and
// looking the name up must lead back to the same bit.
TEST(EthtoolNames, LinkModesAreTheKernelBitNumbers) {
        std::set<std::string> seen;
        for (int bit = 0; bit < ETHTOOL_LINK_MODE_NAMES; bit++) {
                const char *name = ethtool_link_mode_bit_to_string(bit);
                // Stops the test on a gap in the table, because the next line builds a std::string
                // from the name and that must not be given a null pointer.
                ASSERT_NE(name, nullptr) << bit;
                EXPECT_TRUE(seen.insert(name).second) << name;
                EXPECT_EQ(ethtool_link_mode_bit_from_string(name), bit) << name;
        }
        // Pins the size of the table: bits 0 to 102 give 103 distinct names. A mode added to the
        // table has to be counted here and in the out-of-range check below.
        EXPECT_EQ(seen.size(), 103U);

        // Spot checks against the kernel's own numbering.
        const struct {
                int bit;
                const char *name;
        } cases[] = {
                {ETHTOOL_LINK_MODE_10baseT_Half_BIT, "10baset-half"},
                {ETHTOOL_LINK_MODE_Autoneg_BIT, "autonegotiation"},
                {ETHTOOL_LINK_MODE_FEC_RS_BIT, "fec-rs"},
                {ETHTOOL_LINK_MODE_100baseT1_Full_BIT, "100baset1-full"},
                {ETHTOOL_LINK_MODE_FEC_LLRS_BIT, "fec-llrs"},
                {ETHTOOL_LINK_MODE_100baseFX_Full_BIT, "100basefx-full"},
                {102, "10baset1brr-full"},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(ethtool_link_mode_bit_to_string(c.bit), c.name) << c.bit;
        EXPECT_EQ(ethtool_link_mode_bit_from_string("autonegotiation"), 6);
        // 103 is one past the last named bit, so this and -1 test both ends of the range check.
        // Out of range gives a null pointer, not a placeholder text.
        EXPECT_EQ(ethtool_link_mode_bit_to_string(103), nullptr);
        EXPECT_EQ(ethtool_link_mode_bit_to_string(-1), nullptr);
        // Names match by exact case: the table holds "10baset-half", so the kernel-style spelling
        // is refused.
        EXPECT_EQ(ethtool_link_mode_bit_from_string("10BaseT-Half"), -EINVAL);
}

TEST(EthtoolNames, SmallTables) {
        EXPECT_STREQ(duplex_to_string(DUPLEX_FULL), "full");
        EXPECT_EQ(duplex_from_string("half"), DUPLEX_HALF);
        EXPECT_EQ(duplex_to_string(2), nullptr);
        EXPECT_STREQ(port_to_string(PORT_FIBRE), "fibre");
        EXPECT_EQ(port_from_string("bnc"), PORT_BNC);
        // The kernel header has a PORT_DA constant, but the table has no name for it, so the
        // lookup fails like one for any unknown word.
        EXPECT_EQ(port_from_string("da"), -EINVAL);
        // ETH_TP_MDI_INVALID is 0 and still has a text, unlike the values past the end of the
        // table. A caller cannot take a non-null name to mean that the MDI state is known.
        EXPECT_STREQ(mdi_to_string(ETH_TP_MDI_INVALID), "unknown");
        EXPECT_STREQ(mdi_to_string(ETH_TP_MDI_AUTO), "auto");
        EXPECT_EQ(mdi_to_string(4), nullptr);

        EXPECT_STREQ(net_dev_feature_to_string(NET_DEV_FEAT_SG), "tx-scatter-gather");
        EXPECT_STREQ(net_dev_feature_to_string(NET_DEV_FEAT_GRO), "rx-gro");
        EXPECT_STREQ(net_dev_feature_to_string(NET_DEV_FEAT_HW_HSR_DUP), "hsr-dup-offload");
        // The trailing dash is intended: this entry is a prefix that stands for a group of
        // checksum features, not the name of a single one. ethtool_set_features() is tested with
        // it in test-ethtool-util.cc.
        EXPECT_STREQ(net_dev_feature_to_string(NET_DEV_FEAT_TX_CHECKSUM), "tx-checksum-");
        EXPECT_EQ(net_dev_feature_to_string(_NET_DEV_FEAT_MAX), nullptr);
        EXPECT_EQ(net_dev_feature_from_string("rx-udp-gro-forwarding"), NET_DEV_FEAT_GRO_UDP_FWD);
        std::set<std::string> features;
        // Every index below the maximum needs a name, since a null pointer cannot become a
        // std::string. The set drops duplicates, so two features sharing a name would bring the
        // count below 63.
        for (int i = 0; i < _NET_DEV_FEAT_MAX; i++)
                features.insert(net_dev_feature_to_string(static_cast<NetDevFeature>(i)));
        EXPECT_EQ(features.size(), 63U);
}

TEST(EthtoolNames, WakeOnLanText) {
        const struct {
                // The text lists modes in bit order, whatever the order in the expression:
                // WAKE_MAGICSECURE | WAKE_UCAST gives "unicast,secureon" because unicast is the
                // lower bit. UINT32_MAX means that nothing was configured, which differs from 0,
                // an explicit "off".
                uint32_t options;
                // 1 when a text was produced, 0 when there is none because the options are unset.
                int r;
                const char *text;
        } cases[] = {
                {UINT32_MAX, 0, nullptr},
                {0, 1, "off"},
                {WAKE_PHY | WAKE_MAGIC, 1, "phy,magic"},
                {WAKE_MAGICSECURE | WAKE_UCAST, 1, "unicast,secureon"},
                {0x7f, 1, "phy,unicast,multicast,broadcast,arp,magic,secureon"},
                // Bits without a name do not count.
                {0x80, 1, "off"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.options);
                // Starts from a marker value, so the unset case passes only if the function itself
                // stores a null pointer.
                char *s = vxtest::sentinel<char>;
                EXPECT_EQ(wol_options_to_string_alloc(c.options, &s), c.r);
                EXPECT_STREQ(s, c.text);
                // The caller owns the text. In the unset case the pointer is null, which free()
                // accepts.
                free(s);
        }
}

TEST(EthtoolNames, WakeOnLanAndAdvertiseAccumulate) {
        vxtest::with_journal([](JournalListener &journal) {
                uint32_t wol = UINT32_MAX;
                // The first mode must replace the unset value and not be ORed into it: UINT32_MAX
                // with any bit added would stay UINT32_MAX. From then on modes add up, here 0x20
                // for magic and 0x10 for arp, giving 0x30.
                EXPECT_EQ(call(config_parse_wol, "WakeOnLan", "magic", &wol), 0);
                EXPECT_EQ(call(config_parse_wol, "WakeOnLan", "arp", &wol), 0);
                EXPECT_EQ(wol, static_cast<uint32_t>(WAKE_MAGIC | WAKE_ARP));
                // An empty value goes back to unset, not to 0, so the device's options are left
                // alone again instead of being switched off.
                EXPECT_EQ(call(config_parse_wol, "WakeOnLan", "", &wol), 0);
                EXPECT_EQ(wol, UINT32_MAX);
                // One unknown word does not spoil the line: phy is stored, bogus is logged, and
                // the parser still returns 0.
                EXPECT_EQ(call(config_parse_wol, "WakeOnLan", "phy bogus", &wol), 0);
                EXPECT_EQ(wol, static_cast<uint32_t>(WAKE_PHY));
                EXPECT_TRUE(vxtest::logged(journal, at("Unknown wake-on-lan mode 'bogus', ignoring.")));
                // "off" is not one more mode to add. It discards the phy collected so far and
                // leaves 0.
                EXPECT_EQ(call(config_parse_wol, "WakeOnLan", "off", &wol), 0);
                EXPECT_EQ(wol, 0U);
                EXPECT_TRUE(vxtest::logged(journal, nullptr));

                std::array<uint32_t, ETHTOOL_ADVERTISE_WORDS> adv{};
                EXPECT_EQ(call(config_parse_advertise, "Advertise", "10baset-half autonegotiation", adv.data()), 0);
                EXPECT_EQ(call(config_parse_advertise, "Advertise", "10baset1brr-full nope", adv.data()), 0);
                // Modes from both lines add up. Bits 0 and 6 give 0x01 + 0x40 = 0x41 in word 0,
                // and bit 102 lands in word 3 (102 / 32) as bit 6. The unknown word "nope" leaves
                // no trace in the mask.
                EXPECT_EQ(adv, (std::array<uint32_t, 4>{0x41, 0, 0, 1U << (102 - 96)}));
                EXPECT_TRUE(vxtest::logged(journal, at("Failed to parse advertise mode, ignoring: nope"),
                                           {{"PRIORITY", "4"}}));
                EXPECT_EQ(call(config_parse_advertise, "Advertise", "", adv.data()), 0);
                EXPECT_EQ(adv, (std::array<uint32_t, 4>{}));
        });
}

TEST(EthtoolNames, SettingParsers) {
        vxtest::with_journal([](JournalListener &journal) {
                // A ring or channel count: "max" is 0 with the set flag; 0 itself is refused.
                const struct {
                        ConfigParserCallback parse;
                        const char *lvalue, *rvalue;
                        // A case that expects {9, true} expects the parser to leave the variable
                        // as it was, since 9 is the value each case starts with. {0, false} is the
                        // result of an empty value, which takes back an earlier assignment.
                        EthtoolOptionalU32 after;
                        // Null where the value is accepted without a message. Times are stored in
                        // microseconds in 32 bits: "5" means seconds and becomes 5000000, while
                        // "2h" would be 7200000000, above the limit of 4294967295, and is refused.
                        const char *message;
                } cases[] = {
                        {config_parse_ring_buffer_or_channel, "RxChannels", "max", {0, true}, nullptr},
                        {config_parse_ring_buffer_or_channel, "RxChannels", "4", {4, true}, nullptr},
                        {config_parse_ring_buffer_or_channel, "RxChannels", "", {0, false}, nullptr},
                        {config_parse_ring_buffer_or_channel,
                         "RxChannels",
                         "0",
                         {9, true},
                         "Invalid RxChannels= value, ignoring: 0"},
                        {config_parse_ring_buffer_or_channel,
                         "RxChannels",
                         "lots",
                         {9, true},
                         "Failed to parse RxChannels=, ignoring: lots"},
                        {config_parse_coalesce_u32, "RxMaxCoalescedFrames", "0", {0, true}, nullptr},
                        {config_parse_coalesce_u32,
                         "RxMaxCoalescedFrames",
                         "-1",
                         {9, true},
                         "Failed to parse RxMaxCoalescedFrames=, ignoring: -1"},
                        {config_parse_coalesce_sec, "RxCoalesceSec", "0", {0, true}, nullptr},
                        {config_parse_coalesce_sec, "RxCoalesceSec", "5", {5000000, true}, nullptr},
                        {config_parse_coalesce_sec, "RxCoalesceSec", "250us", {250, true}, nullptr},
                        {config_parse_coalesce_sec, "RxCoalesceSec", "", {0, false}, nullptr},
                        {config_parse_coalesce_sec,
                         "RxCoalesceSec",
                         "2h",
                         {9, true},
                         "Too large RxCoalesceSec= value, ignoring: 2h"},
                        {config_parse_coalesce_sec,
                         "RxCoalesceSec",
                         "soon",
                         {9, true},
                         "Failed to parse coalesce setting value, ignoring: soon"},
                        {config_parse_coalesce_sec,
                         "StatisticsBlockCoalesceSec",
                         "0",
                         {9, true},
                         "Invalid StatisticsBlockCoalesceSec= value, ignoring: 0"},
                        {config_parse_coalesce_sec,
                         "CoalescePacketRateSampleIntervalSec",
                         "0",
                         {9, true},
                         "Invalid CoalescePacketRateSampleIntervalSec= value, ignoring: 0"},
                        {config_parse_coalesce_sec,
                         "CoalescePacketRateSampleIntervalSec",
                         "1.5s",
                         {1500000, true},
                         nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.lvalue) + "=" + c.rvalue);
                        EthtoolOptionalU32 v = {9, true};
                        // The return value is 0 for rejected values too, so a bad setting costs
                        // only itself. The stored value and the log tell the two outcomes apart.
                        EXPECT_EQ(call(c.parse, c.lvalue, c.rvalue, &v), 0);
                        EXPECT_EQ(v.value, c.after.value);
                        EXPECT_EQ(v.set, c.after.set);
                        if (c.message) {
                                EXPECT_TRUE(vxtest::logged(journal, at(c.message), {{"PRIORITY", "4"}}));
                        } else {
                                EXPECT_TRUE(vxtest::logged(journal, nullptr));
                        }
                }

                const struct {
                        const char *rvalue;
                        // Starting from 7, which no accepted word yields, shows that "x" leaves
                        // the variable alone. An empty value stores 0, and "straight" and
                        // "crossover" are other words for "mdi" and "mdix".
                        uint8_t after;
                } mdi[] = {{"", 0}, {"straight", 1}, {"mdi", 1}, {"crossover", 2}, {"mdix", 2}, {"auto", 3}, {"x", 7}};
                for (const auto &c : mdi) {
                        uint8_t v = 7;
                        EXPECT_EQ(call(config_parse_mdi, "MDI", c.rvalue, &v), 0);
                        EXPECT_EQ(v, c.after) << c.rvalue;
                }
                EXPECT_TRUE(vxtest::logged(journal, at("Failed to parse MDI= setting, ignoring assignment: x")));

                int duplex = -1, port = -1;
                // These two parsers return 1 after storing a value, an empty one included, and 0
                // after ignoring one. The parsers tested above return 0 either way.
                EXPECT_EQ(call(config_parse_duplex, "Duplex", "full", &duplex), 1);
                EXPECT_EQ(duplex, DUPLEX_FULL);
                EXPECT_EQ(call(config_parse_duplex, "Duplex", "both", &duplex), 0);
                EXPECT_EQ(duplex, DUPLEX_FULL);
                EXPECT_TRUE(vxtest::logged(journal, at("Failed to parse Duplex=both, ignoring: Invalid argument")));
                // An empty value resets to -1, the value that ethtool_set_glinksettings() takes as
                // "leave it alone".
                EXPECT_EQ(call(config_parse_duplex, "Duplex", "", &duplex), 1);
                EXPECT_EQ(duplex, -1);
                EXPECT_EQ(call(config_parse_port, "Port", "fibre", &port), 1);
                EXPECT_EQ(port, PORT_FIBRE);
        });
}

} // namespace
