// IP protocol names, checked against the kernel headers' numbers and the system's protocol list.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/in.h>
#include <linux/in6.h>
#include <limits.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "death-text.h"
#include "ip-protocol-list.h"

namespace {

using vxtest::assertion_failed;

// Checks the mapping between IP protocol names and numbers, and the parser for user text, against
// three independent sources: the constants of the header being built against, numbers written out
// by hand, and the entries of /etc/protocols. The table below drives the first test in both
// directions, and a sweep over a range of numbers then catches names that the table lacks. The
// remaining tests call the lookups directly and need no table. No test changes shared state, so
// they can run in any order.
struct Protocol {
        const char *name;
        int number;       // IANA's number, the same on every architecture
        int header_value; // what the header being built against says
};

// clang-format off
#define P(n, v) Protocol{#n, v, IPPROTO_##n}
// clang-format on
const Protocol protocols[] = {
        P(IP, 0),    P(ICMP, 1),      P(IGMP, 2),   P(IPIP, 4),       P(TCP, 6),     P(EGP, 8),      P(PUP, 12),
        P(UDP, 17),  P(IDP, 22),      P(TP, 29),    P(DCCP, 33),      P(IPV6, 41),   P(ROUTING, 43), P(FRAGMENT, 44),
        P(RSVP, 46), P(GRE, 47),      P(ESP, 50),   P(AH, 51),        P(ICMPV6, 58), P(NONE, 59),    P(DSTOPTS, 60),
        P(MTP, 92),  P(BEETPH, 94),   P(ENCAP, 98), P(PIM, 103),      P(COMP, 108),  P(L2TP, 115),   P(SCTP, 132),
        P(MH, 135),  P(UDPLITE, 136), P(MPLS, 137), P(ETHERNET, 143), P(RAW, 255),   P(MPTCP, 262),
};
#undef P

std::string lower(std::string s) {
        // The cast matters: tolower() is defined only for EOF and the values of an unsigned char,
        // while a plain char with its high bit set may be negative.
        for (char &c : s)
                c = (char) tolower((unsigned char) c);
        return s;
}

TEST(IpProtocolList, EveryNameMapsBothWays) {
        // The same count is expected from the sweep below, so a protocol added to the table must
        // raise both numbers.
        ASSERT_EQ(std::size(protocols), 34U);
        for (const Protocol &p : protocols) {
                SCOPED_TRACE(p.name);
                // Header against literal first, so that a header that disagrees can be told apart
                // from a mapping that does.
                EXPECT_EQ(p.header_value, p.number);
                EXPECT_STREQ(ip_protocol_to_name(p.number), lower(p.name).c_str());
                EXPECT_EQ(ip_protocol_from_name(p.name), p.number);
                EXPECT_EQ(ip_protocol_from_name(lower(p.name).c_str()), p.number);
        }

        size_t named = 0;
        // The range starts below the smallest number, 0, and ends above the largest, 262. The loop
        // above has found all 34 table entries, so a further named number, say 200, would make the
        // count 35.
        for (int n = -1; n <= 300; n++)
                named += ip_protocol_to_name(n) != nullptr;
        EXPECT_EQ(named, 34U);
        EXPECT_EQ(ip_protocol_to_name(INT_MIN), nullptr);
        EXPECT_EQ(ip_protocol_to_name(INT_MAX), nullptr);

        // A second name for 0 that works in one direction only: it is accepted as input, but 0 is
        // always turned back into "ip".
        EXPECT_EQ(ip_protocol_from_name("HOPOPTS"), 0);
        EXPECT_EQ(ip_protocol_from_name("hopopts"), 0);
        EXPECT_STREQ(ip_protocol_to_name(0), "ip");
        EXPECT_EQ(ip_protocol_from_name("Udp"), 17);
        // Only whole names match: no extra letters, prefix, leading blank or digits. "6" is left
        // to parse_ip_protocol_full(), which does take it.
        for (const char *bad : {"", "tcpx", "IPPROTO_TCP", " tcp", "6", "hopopt"})
                EXPECT_EQ(ip_protocol_from_name(bad), -EINVAL) << bad;
}

TEST(IpProtocolListDeathTest, NullName) {
        // Null is a broken precondition and ends the process, unlike an unknown name, which
        // returns -EINVAL.
        EXPECT_DEATH(ip_protocol_from_name(nullptr), assertion_failed("name"));
}

// Every protocol the table names has the number the system's protocol list gives that name (as
// the official name or an alias). The one exception is the kernel's IP-in-IP tunnel: the kernel
// uses 4 for it, while the list gives the old encapsulation's number, 94, to the word "ipip".
TEST(IpProtocolList, AgreesWithTheProtocolsFile) {
        std::ifstream f("/etc/protocols");
        if (!f)
                GTEST_SKIP() << "no /etc/protocols";

        std::map<std::string, int> numbers;
        for (std::string line; std::getline(f, line);) {
                // Without a '#', find() gives npos and the whole line is kept.
                line = line.substr(0, line.find('#'));
                std::istringstream words(line);
                std::string name;
                int number;
                // A line "tcp 6 TCP" gives the name "tcp", the number 6 and then the alias "TCP".
                // Blank lines and pure comments fail here and are passed over.
                if (!(words >> name >> number))
                        continue;
                // emplace() keeps the entry that came first, so an alias that differs from its
                // name only in case changes nothing.
                numbers.emplace(lower(name), number);
                for (std::string alias; words >> alias;)
                        numbers.emplace(lower(alias), number);
        }

        size_t checked = 0;
        for (int n = 0; n <= 262; n++) {
                const char *name = ip_protocol_to_name(n);
                if (!name)
                        continue;
                auto it = numbers.find(name);
                // Lists differ in how much they name, so a missing name is no failure. The count
                // of compared names keeps this from passing with nothing checked.
                if (it == numbers.end())
                        continue;
                SCOPED_TRACE(name);
                checked++;
                if (std::string(name) == "ipip")
                        EXPECT_EQ(it->second, 94);
                else
                        EXPECT_EQ(it->second, n);
        }
        // A list that names none of these was not read right.
        for (const char *common : {"ip", "icmp", "tcp", "udp"})
                EXPECT_EQ(numbers.count(common), 1U) << common;
        // The four common names above are enough to reach this.
        EXPECT_GE(checked, 4U);
}

TEST(IpProtocolList, TcpUdp) {
        EXPECT_STREQ(ip_protocol_to_tcp_udp(6), "tcp");
        EXPECT_STREQ(ip_protocol_to_tcp_udp(17), "udp");
        // Protocols that do have a name, such as 132 and 0, are still refused here.
        EXPECT_EQ(ip_protocol_to_tcp_udp(132), nullptr);
        EXPECT_EQ(ip_protocol_to_tcp_udp(0), nullptr);
        EXPECT_EQ(ip_protocol_from_tcp_udp("tcp"), 6);
        EXPECT_EQ(ip_protocol_from_tcp_udp("UDP"), 17);
        for (const char *bad : {"sctp", "ip", "6", "", "tcp6"})
                EXPECT_EQ(ip_protocol_from_tcp_udp(bad), -EINVAL) << bad;
}

TEST(IpProtocolList, Parse) {
        // Strict mode takes a number only if it has a name, so 262 passes and 200 does not;
        // relaxed mode takes both 200 and 256. Relaxing lifts neither the range check on -1 nor
        // the refusal of "6x".
        const struct {
                const char *text;
                bool relaxed;
                // The protocol number, or a negative errno value.
                int r;
        } cases[] = {
                {"TCP", false, 6},
                {"tcp", false, 6},
                {"hopopts", false, 0},
                {"", false, 0},
                {"", true, 0},
                {"6", false, 6},
                {"262", false, 262},
                {"200", false, -EPROTONOSUPPORT},
                {"200", true, 200},
                {"256", false, -EPROTONOSUPPORT},
                {"256", true, 256},
                {"-1", false, -ERANGE},
                {"-1", true, -ERANGE},
                {"tcpx", false, -EINVAL},
                {"tcpx", true, -EINVAL},
                {"6x", true, -EINVAL},
                {"99999999999", true, -ERANGE},
        };
        for (const auto &c : cases)
                EXPECT_EQ(parse_ip_protocol_full(c.text, c.relaxed), c.r) << c.text << " " << c.relaxed;
}

TEST(IpProtocolListDeathTest, ParseNull) {
        EXPECT_DEATH(parse_ip_protocol_full(nullptr, false), assertion_failed("s"));
}

} // namespace
