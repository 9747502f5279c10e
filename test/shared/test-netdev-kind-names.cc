// The setting names of the virtual network device kinds: every number of each table with its name or
// none, names back to numbers, and what no table knows.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "netdev-kind-names.h"

namespace {

struct NameTable {
        const char *what;
        const char *(*to_string)(int);
        int (*from_string)(const char *);
        std::vector<const char *> names; // by number; nullptr: no name
};

#define NAME_TABLE(name, Type, ...)                                                                                    \
        NameTable {                                                                                                    \
#name, [](int i) { return name##_to_string(static_cast<Type>(i)); },                                  \
                        [](const char *s) { return static_cast<int>(name##_from_string(s)); }, __VA_ARGS__                \
        }

const NameTable tables[] = {
        NAME_TABLE(
                bond_mode, BondMode,
                {"balance-rr", "active-backup", "balance-xor", "broadcast", "802.3ad", "balance-tlb", "balance-alb"}),
        NAME_TABLE(bond_xmit_hash_policy, BondXmitHashPolicy,
                   {"layer2", "layer3+4", "layer2+3", "encap2+3", "encap3+4"}),
        NAME_TABLE(bond_lacp_rate, BondLacpRate, {"slow", "fast"}),
        NAME_TABLE(bond_ad_select, BondAdSelect, {"stable", "bandwidth", "count"}),
        NAME_TABLE(bond_fail_over_mac, BondFailOverMac, {"none", "active", "follow"}),
        NAME_TABLE(bond_arp_validate, BondArpValidate, {"none", "active", "backup", "all"}),
        NAME_TABLE(bond_arp_all_targets, BondArpAllTargets, {"any", "all"}),
        NAME_TABLE(bond_primary_reselect, BondPrimaryReselect, {"always", "better", "failure"}),
        // 4 is the blocking state: valid, without a name.
        NAME_TABLE(bridge_state, BridgeState, {"disabled", "listening", "learning", "forwarding", nullptr}),
        NAME_TABLE(geneve_df, GeneveDF, {"unset", "set", "inherit"}),
        NAME_TABLE(ipvlan_mode, IPVlanMode, {"L2", "L3", "L3S"}),
        NAME_TABLE(ipvlan_flags, IPVlanFlags, {"bridge", "private", "vepa"}),
        NAME_TABLE(macvlan_mode, MacVlanMode,
                   {nullptr, "private", "vepa", nullptr, "bridge", nullptr, nullptr, nullptr, "passthru", nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "source"}),
};

TEST(NetdevKindNames, EveryNumberAndName) {
        for (const auto &t : tables) {
                SCOPED_TRACE(t.what);
                int n = static_cast<int>(t.names.size());
                for (int i = -1; i <= n; i++) {
                        const char *want = i >= 0 && i < n ? t.names[i] : nullptr;
                        EXPECT_STREQ(t.to_string(i), want) << i;
                        if (want) {
                                EXPECT_EQ(t.from_string(want), i) << want;
                        }
                }
                EXPECT_EQ(t.from_string(nullptr), -EINVAL);
                EXPECT_EQ(t.from_string(""), -EINVAL);
                EXPECT_EQ(t.from_string("unknown"), -EINVAL);
        }
}

TEST(NetdevKindNames, ExactMatchesOnly) {
        // Case counts.
        EXPECT_EQ(ipvlan_mode_from_string("l2"), -EINVAL);
        EXPECT_EQ(ipvlan_mode_from_string("l3s"), -EINVAL);
        EXPECT_EQ(ipvlan_flags_from_string("Bridge"), -EINVAL);
        EXPECT_EQ(bond_mode_from_string("802.3AD"), -EINVAL);
        // No prefixes, no numbers.
        EXPECT_EQ(bond_mode_from_string("balance"), -EINVAL);
        EXPECT_EQ(macvlan_mode_from_string("16"), -EINVAL);
        EXPECT_EQ(bridge_state_from_string("4"), -EINVAL);
}

} // namespace
