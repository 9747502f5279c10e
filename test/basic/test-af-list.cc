// Address family names, checked against the numbers the system headers give.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>

#include <string>

#include "af-list.h"
#include "death-text.h"

namespace {

using vxtest::assertion_failed;

// The kernel's numbering is the same on every architecture.
static_assert(AF_UNIX == 1 && AF_INET == 2 && AF_INET6 == 10 && AF_NETLINK == 16 && AF_PACKET == 17);

struct Family {
        const char *name;
        int header_value;
};

// By number, 1 upwards, each with the constant the header defines for its name.
// clang-format off
#define F(f) Family{#f, f}
// clang-format on
const Family families[] = {
        F(AF_UNIX),       F(AF_INET),    F(AF_AX25),      F(AF_IPX),     F(AF_APPLETALK), F(AF_NETROM),  F(AF_BRIDGE),
        F(AF_ATMPVC),     F(AF_X25),     F(AF_INET6),     F(AF_ROSE),    F(AF_DECnet),    F(AF_NETBEUI), F(AF_SECURITY),
        F(AF_KEY),        F(AF_NETLINK), F(AF_PACKET),    F(AF_ASH),     F(AF_ECONET),    F(AF_ATMSVC),  F(AF_RDS),
        F(AF_SNA),        F(AF_IRDA),    F(AF_PPPOX),     F(AF_WANPIPE), F(AF_LLC),       F(AF_IB),      F(AF_MPLS),
        F(AF_CAN),        F(AF_TIPC),    F(AF_BLUETOOTH), F(AF_IUCV),    F(AF_RXRPC),     F(AF_ISDN),    F(AF_PHONET),
        F(AF_IEEE802154), F(AF_CAIF),    F(AF_ALG),       F(AF_NFC),     F(AF_VSOCK),     F(AF_KCM),     F(AF_QIPCRTR),
        F(AF_SMC),        F(AF_XDP),     F(AF_MCTP),
};
#undef F

TEST(AfList, EveryNumberMapsBothWays) {
        ASSERT_EQ(std::size(families), 45U);
        EXPECT_EQ(af_max(), 46);
        EXPECT_GE(AF_MAX, af_max());
        for (size_t i = 0; i < std::size(families); i++) {
                const Family &f = families[i];
                SCOPED_TRACE(f.name);
                EXPECT_EQ(f.header_value, (int) i + 1);
                EXPECT_STREQ(af_to_name(f.header_value), f.name);
                EXPECT_EQ(af_from_name(f.name), f.header_value);
                std::string lower = f.name;
                for (char &c : lower)
                        c = (char) tolower((unsigned char) c);
                EXPECT_EQ(af_from_name(lower.c_str()), f.header_value);
        }
        for (int id : {0, -1, 46, 47, INT_MIN, INT_MAX})
                EXPECT_EQ(af_to_name(id), nullptr) << id;
}

TEST(AfList, AliasesAndUnknownNames) {
        EXPECT_EQ(af_from_name("af_inet6"), 10);
        EXPECT_EQ(af_from_name("AF_LOCAL"), AF_UNIX);
        EXPECT_EQ(af_from_name("af_file"), AF_UNIX);
        EXPECT_EQ(af_from_name("AF_ROUTE"), 16);
        EXPECT_STREQ(af_to_name(16), "AF_NETLINK");
        EXPECT_STREQ(af_to_name(1), "AF_UNIX");
        for (const char *bad : {"", "AF_", "INET", "AF_INET ", " AF_INET", "AF_UNSPEC", "AF_MAX", "AF_INET7"})
                EXPECT_EQ(af_from_name(bad), -EINVAL) << bad;
}

TEST(AfListDeathTest, NullName) {
        EXPECT_DEATH(af_from_name(nullptr), assertion_failed("name"));
}

TEST(AfList, Ipv4Ipv6Words) {
        EXPECT_STREQ(af_to_ipv4_ipv6(AF_INET), "ipv4");
        EXPECT_STREQ(af_to_ipv4_ipv6(AF_INET6), "ipv6");
        EXPECT_EQ(af_to_ipv4_ipv6(AF_UNIX), nullptr);
        EXPECT_EQ(af_to_ipv4_ipv6(AF_UNSPEC), nullptr);
        EXPECT_EQ(af_from_ipv4_ipv6("ipv4"), AF_INET);
        EXPECT_EQ(af_from_ipv4_ipv6("ipv6"), AF_INET6);
        for (const char *other : {"IPv4", "ipv6 ", "", "ipv5"})
                EXPECT_EQ(af_from_ipv4_ipv6(other), AF_UNSPEC) << other;
        EXPECT_EQ(af_from_ipv4_ipv6(nullptr), AF_UNSPEC);
}

} // namespace
