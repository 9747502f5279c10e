// Hardware type names, checked against the numbers the kernel headers give.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/if_arp.h>

#include <string>

#include "arphrd-util.h"
#include "death-text.h"

namespace {

using vxtest::assertion_failed;

// Checks the lookup between hardware type names and numbers in both directions, and the address
// length reported for a type. A table pairs each name with a number written out by hand and with
// the header's constant, so a wrong lookup and a differing header fail on separate lines. One test
// walks the table and then sweeps the number range for names the table lacks, while the others try
// odd spellings, a null name and address lengths. The table is constant and the lookups share no
// other state here, so the tests can run in any order.
struct Type {
        const char *name;
        int number;       // the kernel's number, the same on every architecture
        int header_value; // what the header being built against says
};

// clang-format off
#define T(n, v) Type{#n, v, ARPHRD_##n}
// clang-format on
const Type types[] = {
        T(NETROM, 0),
        T(ETHER, 1),
        T(EETHER, 2),
        T(AX25, 3),
        T(PRONET, 4),
        T(CHAOS, 5),
        T(IEEE802, 6),
        T(ARCNET, 7),
        T(APPLETLK, 8),
        T(DLCI, 15),
        T(ATM, 19),
        T(METRICOM, 23),
        T(IEEE1394, 24),
        T(EUI64, 27),
        T(INFINIBAND, 32),
        T(SLIP, 256),
        T(CSLIP, 257),
        T(SLIP6, 258),
        T(CSLIP6, 259),
        T(RSRVD, 260),
        T(ADAPT, 264),
        T(ROSE, 270),
        T(X25, 271),
        T(HWX25, 272),
        T(CAN, 280),
        T(MCTP, 290),
        T(PPP, 512),
        T(CISCO, 513),
        T(HDLC, 513),
        T(LAPB, 516),
        T(DDCMP, 517),
        T(RAWHDLC, 518),
        T(RAWIP, 519),
        T(TUNNEL, 768),
        T(TUNNEL6, 769),
        T(FRAD, 770),
        T(SKIP, 771),
        T(LOOPBACK, 772),
        T(LOCALTLK, 773),
        T(FDDI, 774),
        T(BIF, 775),
        T(SIT, 776),
        T(IPDDP, 777),
        T(IPGRE, 778),
        T(PIMREG, 779),
        T(HIPPI, 780),
        T(ASH, 781),
        T(ECONET, 782),
        T(IRDA, 783),
        T(FCPP, 784),
        T(FCAL, 785),
        T(FCPL, 786),
        T(FCFABRIC, 787),
        T(IEEE802_TR, 800),
        T(IEEE80211, 801),
        T(IEEE80211_PRISM, 802),
        T(IEEE80211_RADIOTAP, 803),
        T(IEEE802154, 804),
        T(IEEE802154_MONITOR, 805),
        T(PHONET, 820),
        T(PHONET_PIPE, 821),
        T(CAIF, 822),
        T(IP6GRE, 823),
        T(NETLINK, 824),
        T(6LOWPAN, 825),
        T(VSOCKMON, 826),
        T(NONE, 65534),
        T(VOID, 65535),
};
#undef T

TEST(ArphrdUtil, EveryNameMapsBothWays) {
        // A row added to the table has to be counted here, and in the number of named values below
        // when its number is new.
        ASSERT_EQ(std::size(types), 68U);
        for (const Type &t : types) {
                SCOPED_TRACE(t.name);
                EXPECT_EQ(t.header_value, t.number);
                EXPECT_EQ(arphrd_from_name(t.name), t.number);
                std::string lower = t.name;
                // The lookup ignores case, so ETHER must also be found as ether. The cast to
                // unsigned char matters because tolower is undefined for negative values other
                // than EOF.
                for (char &c : lower)
                        c = (char) tolower((unsigned char) c);
                EXPECT_EQ(arphrd_from_name(lower.c_str()), t.number);
                // HDLC shares its number with CISCO, which is the name given back.
                EXPECT_STREQ(arphrd_to_name(t.number), t.number == 513 ? "CISCO" : t.name);
        }

        // Exactly these numbers have names.
        size_t named = 0;
        // The sweep goes one step past both ends of the 16-bit range, so -1 and 65536 must give
        // null instead of wrapping round to 65535 and 0.
        for (int n = -1; n <= 65536; n++)
                named += arphrd_to_name(n) != nullptr;
        // The 68 rows hold 67 different numbers, because 513 appears twice.
        EXPECT_EQ(named, 67U);
}

TEST(ArphrdUtil, UnknownNames) {
        EXPECT_EQ(arphrd_from_name("hdlc"), 513);
        EXPECT_EQ(arphrd_from_name("Ieee802154_Monitor"), 805);
        // Only the whole bare name matches: a prefix, a trailing space or an extra letter is
        // refused, and LOWPAN lacks the leading 6 of 6LOWPAN.
        for (const char *bad : {"", "ARPHRD_ETHER", "ETHER ", "ETHERS", "LOWPAN"})
                EXPECT_EQ(arphrd_from_name(bad), -EINVAL) << bad;
        // 9 falls in the gap between APPLETLK at 8 and DLCI at 15.
        EXPECT_EQ(arphrd_to_name(9), nullptr);
}

TEST(ArphrdUtilDeathTest, NullName) {
        EXPECT_DEATH(arphrd_from_name(nullptr), assertion_failed("name"));
}

TEST(ArphrdUtil, HardwareAddressLengths) {
        // The IPv4 tunnels use a 4-byte address and the IPv6 ones 16 bytes. A result of 0 covers
        // types with no length to report, including 0xffff.
        const std::pair<uint16_t, size_t> lengths[] = {
                {ARPHRD_ETHER, 6}, {ARPHRD_INFINIBAND, 20}, {ARPHRD_TUNNEL, 4},  {ARPHRD_SIT, 4},
                {ARPHRD_IPGRE, 4}, {ARPHRD_TUNNEL6, 16},    {ARPHRD_IP6GRE, 16}, {ARPHRD_LOOPBACK, 0},
                {ARPHRD_NONE, 0},  {ARPHRD_EETHER, 0},      {ARPHRD_IEEE802, 0}, {0xffff, 0},
        };
        for (auto [type, len] : lengths)
                EXPECT_EQ(arphrd_to_hw_addr_len(type), len) << type;
}

} // namespace
