// IP addresses: classification, prefix arithmetic, parsing and formatting, hash operations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "files.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "set.h"
#include "in-addr-util.h"
#include "owned.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using u128 = unsigned __int128;

// Expected addresses come from the C library's inet_pton(), so the tables do not depend on the
// parser under test. A text it rejects is recorded as a failure without stopping the test, because
// ASSERT cannot be used in a function that returns a value.
InAddrUnion addr(int family, const char *s) {
        InAddrUnion u = {};
        EXPECT_EQ(inet_pton(family, s, &u), 1) << s;
        return u;
}

std::string text(int family, const InAddrUnion &u) {
        char buf[INET6_ADDRSTRLEN];
        return inet_ntop(family, &u, buf, sizeof buf) ?: "?";
}

bool same(const InAddrUnion &a, const InAddrUnion &b) {
        return memcmp(&a, &b, sizeof a) == 0;
}

// std::to_string() has no overload for 128-bit integers. Digits come out lowest first and are put
// in front: 120 gives "0", "20", "120". The loop body runs before the test, so 0 becomes "0" and
// not an empty string.
std::string dec(u128 v) {
        std::string r;
        do {
                r.insert(r.begin(), char('0' + int(v % 10)));
                v /= 10;
        } while (v > 0);
        return r;
}

u128 number(int family, const InAddrUnion &u) {
        if (family == AF_INET)
                return ntohl(u.in.s_addr);
        u128 v = 0;
        for (uint8_t b : u.bytes)
                v = v << 8 | b;
        return v;
}

// The inverse of number(). IPv4 keeps the low 32 bits of v and cuts the rest, so callers pass a
// value within the family's range.
InAddrUnion from_number(int family, u128 v) {
        InAddrUnion u = {};
        if (family == AF_INET) {
                u.in.s_addr = htonl(uint32_t(v));
                return u;
        }
        for (int i = 15; i >= 0; i--, v >>= 8)
                u.bytes[i] = uint8_t(v);
        return u;
}

// ---- classification ----

TEST(InAddr, Classification) {
        struct {
                int family;
                const char *a;
                bool null, link_local, multicast, localhost, localhost_one;
        } cases[] = {
                {AF_INET, "0.0.0.0", true, false, false, false, false},
                {AF_INET, "127.0.0.1", false, false, false, true, true},
                {AF_INET, "127.1.2.3", false, false, false, true, false},
                {AF_INET, "128.0.0.1", false, false, false, false, false},
                {AF_INET, "169.254.0.1", false, true, false, false, false},
                {AF_INET, "169.255.0.1", false, false, false, false, false},
                {AF_INET, "224.0.0.1", false, false, true, false, false},
                {AF_INET, "239.255.255.255", false, false, true, false, false},
                {AF_INET, "240.0.0.0", false, false, false, false, false},
                {AF_INET6, "::", true, false, false, false, false},
                {AF_INET6, "::1", false, false, false, true, true},
                {AF_INET6, "::2", false, false, false, false, false},
                {AF_INET6, "::ffff:127.0.0.1", false, false, false, false, false},
                {AF_INET6, "fe80::1", false, true, false, false, false},
                {AF_INET6, "febf:ffff::", false, true, false, false, false},
                {AF_INET6, "fec0::1", false, false, false, false, false},
                {AF_INET6, "ff02::1", false, false, true, false, false},
        };
        for (const auto &c : cases) {
                InAddrUnion u = addr(c.family, c.a);
                EXPECT_EQ(in_addr_is_null(c.family, &u), c.null) << c.a;
                EXPECT_EQ(in_addr_is_link_local(c.family, &u), c.link_local) << c.a;
                EXPECT_EQ(in_addr_is_multicast(c.family, &u), c.multicast) << c.a;
                EXPECT_EQ(in_addr_is_localhost(c.family, &u), c.localhost) << c.a;
                EXPECT_EQ(in_addr_is_localhost_one(c.family, &u), c.localhost_one) << c.a;
        }

        InAddrUnion u = {};
        // The checks return an int because a family other than the two gives -EAFNOSUPPORT. A
        // caller that uses the result as a plain condition would read this error as yes.
        for (auto f : {in_addr_is_null, in_addr_is_link_local, in_addr_is_multicast, in_addr_is_localhost,
                       in_addr_is_localhost_one})
                EXPECT_EQ(f(AF_UNIX, &u), -EAFNOSUPPORT);
        EXPECT_EQ(in_addr_equal(AF_UNSPEC, &u, &u), -EAFNOSUPPORT);
}

TEST(InAddr, Ipv4Ranges) {
        struct {
                const char *a;
                bool dynamic, local_multicast, non_local;
        } cases[] = {
                {"169.254.0.1", false, false, true}, {"169.254.255.1", false, false, true},
                {"169.254.1.0", true, false, true},  {"169.254.254.255", true, false, true},
                {"224.0.0.251", false, true, true},  {"224.0.1.1", false, false, true},
                {"0.0.0.0", false, false, false},    {"127.255.255.255", false, false, false},
                {"0.0.0.1", false, false, true},
        };
        for (const auto &c : cases) {
                InAddrUnion u = addr(AF_INET, c.a);
                EXPECT_EQ(in4_addr_is_link_local_dynamic(&u.in), c.dynamic) << c.a;
                EXPECT_EQ(in4_addr_is_local_multicast(&u.in), c.local_multicast) << c.a;
                EXPECT_EQ(in4_addr_is_non_local(&u.in), c.non_local) << c.a;
        }
        InAddrUnion all = addr(AF_INET6, "ff02::1"), other = addr(AF_INET6, "ff02::2");
        EXPECT_TRUE(in6_addr_is_link_local_all_nodes(&all.in6));
        EXPECT_FALSE(in6_addr_is_link_local_all_nodes(&other.in6));
}

TEST(InAddr, Ipv4OnlyBytesCount) {
        // The 12 bytes after an IPv4 address are no part of it.
        InAddrUnion a = addr(AF_INET, "10.0.0.1"), b = a;
        // Byte 4 is the first behind the IPv4 address. With the rest filled, the same two unions
        // are equal as IPv4 and different as IPv6.
        memset(b.bytes + 4, 0x55, 12);
        EXPECT_EQ(in_addr_equal(AF_INET, &a, &b), 1);
        EXPECT_EQ(in_addr_equal(AF_INET6, &a, &b), 0);
        b = {};
        memset(b.bytes + 4, 0x55, 12);
        EXPECT_EQ(in_addr_is_null(AF_INET, &b), 1);
}

// ---- masks and prefixes ----

TEST(InAddr, Netmasks) {
        struct in_addr m4;
        // The mask is copied out through the returned pointer, so m4 can be reused on the next
        // line. Length 0 is worth a row of its own, as shifting a 32-bit value by 32 is undefined
        // in C++.
        EXPECT_EQ(text(AF_INET, {.in = *in4_addr_prefixlen_to_netmask(&m4, 0)}), "0.0.0.0");
        EXPECT_EQ(text(AF_INET, {.in = *in4_addr_prefixlen_to_netmask(&m4, 1)}), "128.0.0.0");
        EXPECT_EQ(text(AF_INET, {.in = *in4_addr_prefixlen_to_netmask(&m4, 20)}), "255.255.240.0");
        EXPECT_EQ(text(AF_INET, {.in = *in4_addr_prefixlen_to_netmask(&m4, 32)}), "255.255.255.255");
        struct in6_addr m6;
        EXPECT_EQ(text(AF_INET6, {.in6 = *in6_addr_prefixlen_to_netmask(&m6, 0)}), "::");
        // 61 bits are three full groups of 16 and 13 bits of the fourth, whose low three bits stay
        // clear: 0xfff8.
        EXPECT_EQ(text(AF_INET6, {.in6 = *in6_addr_prefixlen_to_netmask(&m6, 61)}), "ffff:ffff:ffff:fff8::");
        EXPECT_EQ(text(AF_INET6, {.in6 = *in6_addr_prefixlen_to_netmask(&m6, 128)}),
                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

        vxtest::Poisoned<InAddrUnion> u;
        EXPECT_EQ(in_addr_prefixlen_to_netmask(AF_INET6, u.put(), 9), 0);
        // take() rather than get() hands the value out, so that the same object can show below
        // that the refused family writes nothing. 9 bits are one full byte and the top bit of the
        // next, ff80.
        EXPECT_EQ(text(AF_INET6, u.take()), "ff80::");
        EXPECT_EQ(in_addr_prefixlen_to_netmask(AF_UNIX, u.put(), 9), -EAFNOSUPPORT);
        EXPECT_TRUE(u.untouched());

        EXPECT_EQ(FAMILY_ADDRESS_SIZE(AF_INET), 4u);
        EXPECT_EQ(FAMILY_ADDRESS_SIZE(AF_INET6), 16u);

        struct {
                const char *mask;
                unsigned prefixlen;
        } lens[] = {{"0.0.0.0", 0}, {"255.0.0.0", 8}, {"255.255.255.254", 31}, {"255.0.255.0", 24}};
        for (const auto &c : lens) {
                InAddrUnion m = addr(AF_INET, c.mask);
                EXPECT_EQ(in4_addr_netmask_to_prefixlen(&m.in), c.prefixlen) << c.mask;
        }
}

TEST(InAddrDeathTest, NetmaskLengthAndFamilyOutOfRange) {
        struct in_addr m4;
        struct in6_addr m6;
        EXPECT_DEATH(in4_addr_prefixlen_to_netmask(&m4, 33), assertion_failed("prefixlen <= 32"));
        EXPECT_DEATH(in6_addr_prefixlen_to_netmask(&m6, 129), assertion_failed("prefixlen <= 128"));
        // in4_addr_mask() stops at a length over 32, while in6_addr_mask() takes 200 and changes
        // nothing, as the Mask test shows. An IPv4 length must therefore be checked before it gets
        // to this call.
        EXPECT_DEATH(in4_addr_mask(&m4, 33), assertion_failed("prefixlen <= 32"));
        EXPECT_DEATH(FAMILY_ADDRESS_SIZE(AF_UNIX), assertion_failed("IN_SET(family, AF_INET, AF_INET6)"));
}

TEST(InAddr, DefaultPrefixlen) {
        struct {
                const char *a;
                // The length follows the old address classes by first octet: up to 127 gives 8, up
                // to 191 gives 16, up to 223 gives 24. From 224 on there is no default, and both
                // calls return -ERANGE.
                int r;
                uint8_t prefixlen;
                const char *mask;
        } cases[] = {
                {"10.0.0.1", 0, 8, "255.0.0.0"},         {"127.255.0.1", 0, 8, "255.0.0.0"},
                {"172.16.0.1", 0, 16, "255.255.0.0"},    {"191.0.0.1", 0, 16, "255.255.0.0"},
                {"192.168.0.1", 0, 24, "255.255.255.0"}, {"223.1.1.1", 0, 24, "255.255.255.0"},
                {"224.0.0.1", -ERANGE, 0, nullptr},      {"255.255.255.255", -ERANGE, 0, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.a);
                InAddrUnion u = addr(AF_INET, c.a);
                vxtest::Poisoned<uint8_t> l;
                vxtest::Poisoned<struct in_addr> m;
                EXPECT_EQ(in4_addr_default_prefixlen(&u.in, l.put()), c.r);
                EXPECT_EQ(in4_addr_default_subnet_mask(&u.in, m.put()), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(l.untouched());
                        EXPECT_TRUE(m.untouched());
                        continue;
                }
                EXPECT_EQ(l.get(), c.prefixlen);
                EXPECT_EQ(text(AF_INET, {.in = m.get()}), c.mask);
        }
}

TEST(InAddr, Mask) {
        // 37 bits are the two groups 2001:db8 and five bits of the third: ffff becomes f800, and
        // the rest is cleared.
        InAddrUnion u = addr(AF_INET6, "2001:db8:ffff:ffff::1");
        EXPECT_EQ(in_addr_mask(AF_INET6, &u, 37), 0);
        EXPECT_EQ(text(AF_INET6, u), "2001:db8:f800::");
        u = addr(AF_INET6, "2001:db8::1");
        EXPECT_EQ(in6_addr_mask(&u.in6, 200), 0);
        EXPECT_EQ(text(AF_INET6, u), "2001:db8::1");
        u = addr(AF_INET, "10.1.2.3");
        EXPECT_EQ(in_addr_mask(AF_INET, &u, 12), 0);
        EXPECT_EQ(text(AF_INET, u), "10.0.0.0");
        EXPECT_EQ(in_addr_mask(AF_UNIX, &u, 12), -EAFNOSUPPORT);
}

TEST(InAddr, IntersectAndCover) {
        InAddrUnion a = addr(AF_INET, "10.1.0.0"), b = addr(AF_INET, "10.2.0.0");
        // Two prefixes intersect if they agree on the shorter of their lengths. With 8 and 16 only
        // the byte 10 is compared; with 16 and 16 the second bytes 1 and 2 differ; with length 0
        // nothing is compared, so the answer is 1.
        EXPECT_EQ(in_addr_prefix_intersect(AF_INET, &a, 8, &b, 16), 1);
        EXPECT_EQ(in_addr_prefix_intersect(AF_INET, &a, 16, &b, 16), 0);
        EXPECT_EQ(in_addr_prefix_intersect(AF_INET, &a, 0, &b, 32), 1);
        // Lengths beyond the address width are clamped, not an error.
        EXPECT_EQ(in_addr_prefix_intersect(AF_INET, &a, 200, &a, 300), 1);
        EXPECT_EQ(in_addr_prefix_intersect(AF_INET, &a, 200, &b, 300), 0);
        EXPECT_EQ(in_addr_prefix_intersect(AF_UNIX, &a, 8, &b, 8), -EAFNOSUPPORT);

        EXPECT_EQ(in_addr_prefix_covers_full(AF_INET, &a, 8, &b, 16), 1);
        // Covering has a direction: a prefix cannot cover one that is shorter than itself,
        // whatever the bits. The second bytes 00000001 and 00000010 agree in their first six bits,
        // so length 14 covers and length 15 does not.
        EXPECT_EQ(in_addr_prefix_covers_full(AF_INET, &a, 16, &b, 8), 0);
        EXPECT_EQ(in_addr_prefix_covers_full(AF_INET, &a, 15, &b, 16), 0);
        EXPECT_EQ(in_addr_prefix_covers_full(AF_INET, &a, 14, &b, 16), 1);
        EXPECT_EQ(in_addr_prefix_covers_full(AF_UNIX, &a, 8, &b, 16), -EAFNOSUPPORT);
        InAddrUnion c = addr(AF_INET6, "2001:db8::"), d = addr(AF_INET6, "2001:db8:0:1::1");
        EXPECT_TRUE(in6_addr_prefix_covers_full(&c.in6, 48, &d.in6, 128));
        EXPECT_FALSE(in6_addr_prefix_covers_full(&c.in6, 64, &d.in6, 128));
}

TEST(InAddrDeathTest, CoversNullPrefixOrAddress) {
        InAddrUnion a = addr(AF_INET, "10.1.0.0"), b = addr(AF_INET, "10.2.0.0");
        EXPECT_DEATH(in4_addr_prefix_covers_full(nullptr, 8, &b.in, 8), assertion_failed("prefix"));
        EXPECT_DEATH(in4_addr_prefix_covers_full(&a.in, 8, nullptr, 8), assertion_failed("address"));
}

TEST(InAddr, PrefixNth) {
        struct {
                int family;
                const char *a;
                uint8_t prefixlen;
                uint64_t nth;
                // Large counts check the arithmetic itself. UINT64_MAX steps of a /1 prefix would
                // lose their high bits in a 64-bit shift, so the overflow has to be noticed rather
                // than wrapped. In IPv6 the sum carries across the halves: ::1 plus 2^64 - 1 at
                // length 128 gives 0:0:0:1::.
                const char *result; // NULL: -ERANGE
        } cases[] = {
                {AF_INET, "10.0.0.0", 24, 1, "10.0.1.0"},
                {AF_INET, "10.0.0.77", 24, 0, "10.0.0.0"},
                {AF_INET, "255.255.255.0", 24, 1, nullptr},
                {AF_INET, "255.255.255.255", 32, 0, "255.255.255.255"},
                {AF_INET, "10.0.0.0", 8, 245, "255.0.0.0"},
                {AF_INET, "10.0.0.0", 8, 246, nullptr},
                {AF_INET, "0.0.0.0", 1, UINT64_MAX, nullptr},
                {AF_INET, "0.0.0.0", 32, UINT32_MAX, "255.255.255.255"},
                {AF_INET, "0.0.0.1", 32, UINT32_MAX, nullptr},
                {AF_INET, "10.0.0.0", 0, 0, nullptr},
                {AF_INET, "10.0.0.0", 33, 0, nullptr},
                {AF_INET6, "2001:db8::", 60, 1, "2001:db8:0:10::"},
                {AF_INET6, "2001:db8::", 60, 16, "2001:db8:0:100::"},
                {AF_INET6, "2001:db8::", 60, UINT64_C(1) << 60, nullptr},
                {AF_INET6, "2001:db8::ffff", 64, 0, "2001:db8::"},
                {AF_INET6, "::", 64, UINT64_MAX, "ffff:ffff:ffff:ffff::"},
                {AF_INET6, "::", 128, UINT64_MAX, "::ffff:ffff:ffff:ffff"},
                {AF_INET6, "::1", 128, UINT64_MAX, "0:0:0:1::"},
                {AF_INET6, "0:0:0:1::", 64, UINT64_MAX, nullptr},
                {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127, 1, nullptr},
                {AF_INET6, "::", 129, 0, nullptr},
                {AF_INET6, "::", 0, 0, nullptr},
        };
        for (const auto &c : cases) {
                InAddrUnion u = addr(c.family, c.a);
                int r = in_addr_prefix_nth(c.family, &u, c.prefixlen, c.nth);
                SCOPED_TRACE(std::string(c.a) + "/" + std::to_string(c.prefixlen) + " + " + std::to_string(c.nth));
                if (!c.result) {
                        EXPECT_EQ(r, -ERANGE);
                        continue;
                }
                EXPECT_EQ(r, 0);
                EXPECT_EQ(text(c.family, u), c.result);
        }
        InAddrUnion u = addr(AF_INET, "10.0.0.0");
        EXPECT_EQ(in_addr_prefix_next(AF_INET, &u, 24), 0);
        EXPECT_EQ(text(AF_INET, u), "10.0.1.0");
        EXPECT_EQ(in_addr_prefix_next(AF_UNIX, &u, 24), -EAFNOSUPPORT);
}

TEST(InAddr, PrefixRange) {
        InAddrUnion in = addr(AF_INET, "192.168.1.77");
        vxtest::Poisoned<InAddrUnion> start, end;
        EXPECT_EQ(in_addr_prefix_range(AF_INET, &in, 24, start.put(), end.put()), 0);
        EXPECT_EQ(text(AF_INET, start.take()), "192.168.1.0");
        EXPECT_EQ(text(AF_INET, end.take()), "192.168.2.0");

        // The last prefix has no first address after it; nothing is written.
        in = addr(AF_INET, "255.255.255.77");
        EXPECT_EQ(in_addr_prefix_range(AF_INET, &in, 24, start.put(), end.put()), -ERANGE);
        // Length 0 fails even if only the start is asked for, in line with PrefixNth, where length
        // 0 is out of range.
        EXPECT_EQ(in_addr_prefix_range(AF_INET, &in, 0, start.put(), nullptr), -ERANGE);
        EXPECT_EQ(in_addr_prefix_range(AF_UNIX, &in, 24, start.put(), end.put()), -EAFNOSUPPORT);
        EXPECT_TRUE(start.untouched());
        EXPECT_TRUE(end.untouched());
        // With no output requested there is nothing to work out, so the same length 0 succeeds.
        EXPECT_EQ(in_addr_prefix_range(AF_INET, &in, 0, nullptr, nullptr), 0);

        in = addr(AF_INET6, "fd00:1:2:3:4::");
        // Length 56 ends in the middle of the fourth group. Its 3 is cut to 0 and one step is
        // 0x100, hence fd00:1:2:100::.
        EXPECT_EQ(in_addr_prefix_range(AF_INET6, &in, 56, nullptr, end.put()), 0);
        EXPECT_EQ(text(AF_INET6, end.get()), "fd00:1:2:100::");
}

TEST(InAddr, RandomPrefix) {
        // Over 64 draws every randomized bit is seen both set and clear; a fixed or cleared bit never changes.
        struct {
                int family;
                const char *a;
                unsigned fixed, prefixlen;
                const char *kept_mask, *random_mask;
        } cases[] = {
                {AF_INET, "10.20.30.40", 8, 16, "255.0.0.0", "0.255.0.0"},
                {AF_INET, "10.20.30.40", 0, 32, "0.0.0.0", "255.255.255.255"},
                {AF_INET, "10.20.30.40", 3, 200, "224.0.0.0", "31.255.255.255"},
                {AF_INET6, "2001:db8::1", 16, 64, "ffff::", "0:ffff:ffff:ffff::"},
                {AF_INET6, "2001:db8::1", 120, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", "::ff"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.a + std::string(" ") + std::to_string(c.fixed) + "-" + std::to_string(c.prefixlen));
                InAddrUnion orig = addr(c.family, c.a);
                u128 kept = number(c.family, addr(c.family, c.kept_mask));
                u128 random = number(c.family, addr(c.family, c.random_mask));
                u128 ever_set = 0, ever_clear = 0;
                // A uniformly drawn bit shows the same value in all 64 rounds with a chance of
                // 2^-63, so a miss points to a bit that is not drawn.
                for (int i = 0; i < 64; i++) {
                        InAddrUnion u = orig;
                        ASSERT_EQ(in_addr_random_prefix(c.family, &u, c.fixed, c.prefixlen), 1);
                        u128 v = number(c.family, u);
                        ASSERT_EQ(v & kept, number(c.family, orig) & kept);
                        ASSERT_EQ(v & ~(kept | random), u128(0));
                        ever_set |= v & random;
                        ever_clear |= ~v & random;
                }
                EXPECT_EQ(ever_set, random);
                EXPECT_EQ(ever_clear, random);
        }

        InAddrUnion u = addr(AF_INET, "10.20.30.40"), orig = u;
        EXPECT_EQ(in_addr_random_prefix(AF_INET, &u, 16, 16), -EINVAL);
        EXPECT_EQ(in_addr_random_prefix(AF_INET, &u, 40, 33), -EINVAL); // both clamp to 32
        // A prefixlen of 0 is a success without a change, returned as 0 in contrast to the 1 of a
        // real draw, even though fixed is larger.
        EXPECT_EQ(in_addr_random_prefix(AF_INET, &u, 8, 0), 0);
        EXPECT_EQ(in_addr_random_prefix(AF_UNIX, &u, 8, 16), -EAFNOSUPPORT);
        EXPECT_TRUE(same(u, orig));
}

// ---- text forms ----

TEST(InAddr, ToString) {
        InAddrUnion u = addr(AF_INET6, "2001:db8::1");
        char *s = nullptr;
        ASSERT_EQ(in_addr_to_string(AF_INET6, &u, &s), 0);
        OwnedStr o{s};
        EXPECT_STREQ(s, "2001:db8::1");
        vxtest::Poisoned<char *> refused;
        EXPECT_EQ(in_addr_to_string(AF_UNIX, &u, refused.put()), -EAFNOSUPPORT);
        EXPECT_TRUE(refused.untouched());

        char buf[64];
        u = addr(AF_INET, "192.168.0.1");
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET, &u, 16, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "192.168.0.1/16");
        // Exactly fitting, and one byte short in the address or in the length.
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET, &u, 16, buf, 15), 0);
        EXPECT_STREQ(buf, "192.168.0.1/16");
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET, &u, 16, buf, 14), -ENOSPC);
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET, &u, 16, buf, 11), -ENOSPC);
        u = addr(AF_INET6, "::"); // "u = {}" may clear only the union's first member
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET6, &u, 0, buf, 4), -ENOSPC);
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET6, &u, 0, buf, 5), 0);
        EXPECT_STREQ(buf, "::/0");
        EXPECT_EQ(in_addr_prefix_to_string(AF_INET6, &u, 128, buf, 0), -ENOSPC);
        EXPECT_EQ(in_addr_prefix_to_string(AF_UNIX, &u, 0, buf, sizeof buf), -EAFNOSUPPORT);
}

TEST(InAddr, PortIfindexNameToString) {
        struct {
                int family;
                const char *a;
                uint16_t port;
                // An IPv6 address gets brackets only if a port follows. The interface is added
                // only for IPv6 link-local addresses and an index over 0, the name only if it is
                // not empty. All together, fe80::1 with port 853, index 2 and ns1 give
                // "[fe80::1]:853%2#ns1".
                int ifindex;
                const char *name;
                const char *result;
        } cases[] = {
                {AF_INET, "1.2.3.4", 0, 0, nullptr, "1.2.3.4"},
                {AF_INET, "1.2.3.4", 53, 0, "ns1", "1.2.3.4:53#ns1"},
                {AF_INET, "1.2.3.4", 0, 2, "", "1.2.3.4"},
                {AF_INET, "169.254.1.1", 0, 2, nullptr, "169.254.1.1"},
                {AF_INET, "1.2.3.4", 65535, 7, "x", "1.2.3.4:65535#x"},
                {AF_INET6, "::1", 53, 0, nullptr, "[::1]:53"},
                {AF_INET6, "::1", 53, 2, nullptr, "[::1]:53"},
                {AF_INET6, "::1", 0, 2, "dns.example", "::1#dns.example"},
                {AF_INET6, "fe80::1", 0, 2, nullptr, "fe80::1%2"},
                {AF_INET6, "fe80::1", 0, 0, nullptr, "fe80::1"},
                {AF_INET6, "fe80::1", 0, -1, "", "fe80::1"},
                {AF_INET6, "fe80::1", 853, 2, "ns1", "[fe80::1]:853%2#ns1"},
                {AF_INET6, "fe80::1", 853, 0, "ns1", "[fe80::1]:853#ns1"},
                {AF_INET6, "fe80::1", 0, 2, "ns1", "fe80::1%2#ns1"},
                {AF_INET6, "2001:db8::1", 853, 3, "ns1", "[2001:db8::1]:853#ns1"},
        };
        for (const auto &c : cases) {
                InAddrUnion u = addr(c.family, c.a);
                char *s = nullptr;
                ASSERT_EQ(in_addr_port_ifindex_name_to_string(c.family, &u, c.port, c.ifindex, c.name, &s), 0);
                OwnedStr o{s};
                EXPECT_STREQ(s, c.result);
        }
}

TEST(InAddrDeathTest, PortIfindexNameToStringBadFamily) {
        InAddrUnion u = {};
        char *s;
        EXPECT_DEATH(in_addr_port_ifindex_name_to_string(AF_UNIX, &u, 0, 0, nullptr, &s),
                     assertion_failed("IN_SET(family, AF_INET, AF_INET6)"));
}

TEST(InAddr, FromString) {
        struct {
                const char *s;
                // The parser is strict: all four IPv4 parts in decimal without leading zeros, no
                // blanks around the text, no length, no brackets and no scope. Upper-case
                // hexadecimal and an IPv4 tail in an IPv6 address are accepted.
                int family; // AF_UNSPEC: refused by both
        } cases[] = {
                {"1.2.3.4", AF_INET},
                {"0.0.0.0", AF_INET},
                {"255.255.255.255", AF_INET},
                {"::", AF_INET6},
                {"::ffff:1.2.3.4", AF_INET6},
                {"2001:DB8::A", AF_INET6},
                {"1:2:3:4:5:6:7:8", AF_INET6},
                {"", AF_UNSPEC},
                {" 1.2.3.4", AF_UNSPEC},
                {"1.2.3.4 ", AF_UNSPEC},
                {"1.2.3", AF_UNSPEC},
                {"1.2.3.4.5", AF_UNSPEC},
                {"256.1.1.1", AF_UNSPEC},
                {"01.2.3.4", AF_UNSPEC},
                {"0x1.2.3.4", AF_UNSPEC},
                {"1.2.3.4/8", AF_UNSPEC},
                {"fe80::1%2", AF_UNSPEC},
                {"fe80::1%eth0", AF_UNSPEC},
                {"[::1]", AF_UNSPEC},
                {":::", AF_UNSPEC},
                {"1:2:3:4:5:6:7:8:9", AF_UNSPEC},
                {"12345::", AF_UNSPEC},
                {"::g", AF_UNSPEC},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string("\"") + c.s + "\"");
                // Each text is tried in both families, so a valid IPv4 text must also be refused
                // as IPv6 and the other way round.
                for (int family : {AF_INET, AF_INET6}) {
                        vxtest::Poisoned<InAddrUnion> u;
                        int r = in_addr_from_string(family, c.s, u.put());
                        EXPECT_EQ(r, family == c.family ? 0 : -EINVAL);
                        if (r == 0)
                                EXPECT_EQ(text(family, u.get()), text(family, addr(family, c.s)));
                        else
                                EXPECT_TRUE(u.untouched());
                        // A null output turns the call into a mere check with the same return
                        // value.
                        EXPECT_EQ(in_addr_from_string(family, c.s, nullptr), r);
                }
                vxtest::Poisoned<int> family;
                vxtest::Poisoned<InAddrUnion> u;
                EXPECT_EQ(in_addr_from_string_auto(c.s, family.put(), u.put()), c.family == AF_UNSPEC ? -EINVAL : 0);
                if (c.family == AF_UNSPEC) {
                        EXPECT_TRUE(family.untouched());
                        EXPECT_TRUE(u.untouched());
                } else
                        EXPECT_EQ(family.get(), c.family);
                EXPECT_EQ(in_addr_from_string_auto(c.s, nullptr, nullptr), c.family == AF_UNSPEC ? -EINVAL : 0);
        }
        vxtest::Poisoned<InAddrUnion> u;
        EXPECT_EQ(in_addr_from_string(AF_UNIX, "1.2.3.4", u.put()), -EAFNOSUPPORT);
        EXPECT_TRUE(u.untouched());
        // An IPv4 result clears the bytes an IPv6 address would use.
        EXPECT_EQ(in_addr_from_string(AF_INET, "1.2.3.4", u.put()), 0);
        for (int i = 4; i < 16; i++)
                EXPECT_EQ(u.get().bytes[i], 0) << i;
}

TEST(InAddr, ParsePrefixlen) {
        struct {
                int family;
                const char *p;
                // The text may start with a blank or a base prefix, so "0x10" is 16 and "010" is
                // octal 8, but a trailing blank is -EINVAL. Numbers outside the range of the
                // family give -ERANGE, also -1 and 256, which do not fit the uint8_t result.
                int r;
                uint8_t prefixlen;
        } cases[] = {
                {AF_INET, "0", 0, 0},
                {AF_INET, "32", 0, 32},
                {AF_INET, "33", -ERANGE, 0},
                {AF_INET, " 8", 0, 8},
                {AF_INET, "0x10", 0, 16},
                {AF_INET, "010", 0, 8},
                {AF_INET, "256", -ERANGE, 0},
                {AF_INET, "", -EINVAL, 0},
                {AF_INET, "8 ", -EINVAL, 0},
                {AF_INET, "-1", -ERANGE, 0},
                {AF_INET6, "128", 0, 128},
                {AF_INET6, "129", -ERANGE, 0},
                {AF_UNIX, "8", -EAFNOSUPPORT, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint8_t> l;
                int r = in_addr_parse_prefixlen(c.family, c.p, l.put());
                EXPECT_EQ(r, c.r) << c.p;
                EXPECT_TRUE(l.after(r, c.prefixlen)) << c.p;
        }
}

TEST(InAddr, PrefixFromString) {
        struct {
                const char *p;
                int family, r;
                const char *address;
                uint8_t prefixlen;
        } cases[] = {
                {"10.1.2.3/8", AF_INET, 0, "10.1.2.3", 8},
                {"10.1.2.3", AF_INET, 0, "10.1.2.3", 32},
                {"10.1.2.3/ 8", AF_INET, 0, "10.1.2.3", 8},
                {"10.1.2.3/33", AF_INET, -ERANGE, nullptr, 0},
                {"10.1.2.3/", AF_INET, -EINVAL, nullptr, 0},
                {"10.1.2.3/8/8", AF_INET, -EINVAL, nullptr, 0},
                {"/8", AF_INET, -EINVAL, nullptr, 0},
                {"::1/64", AF_INET, -EINVAL, nullptr, 0},
                {"::1/64", AF_INET6, 0, "::1", 64},
                {"fe80::1", AF_INET6, 0, "fe80::1", 128},
                {"fe80::1/129", AF_INET6, -ERANGE, nullptr, 0},
                {"10.1.2.3/8", AF_UNIX, -EAFNOSUPPORT, nullptr, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.p);
                vxtest::Poisoned<InAddrUnion> u;
                vxtest::Poisoned<uint8_t> l;
                EXPECT_EQ(in_addr_prefix_from_string(c.p, c.family, u.put(), l.put()), c.r);
                EXPECT_EQ(in_addr_prefix_from_string(c.p, c.family, nullptr, nullptr), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(u.untouched());
                        EXPECT_TRUE(l.untouched());
                        continue;
                }
                EXPECT_EQ(text(c.family, u.get()), c.address);
                EXPECT_EQ(l.get(), c.prefixlen);
        }
}

TEST(InAddr, PrefixFromStringAuto) {
        struct {
                const char *p;
                PrefixLenMode mode;
                int r, family;
                const char *address;
                uint8_t prefixlen;
        } cases[] = {
                {"fe80::1", PREFIXLEN_REFUSE_MISSING, -ENOANO, 0, nullptr, 0},
                {"fe80::1", PREFIXLEN_USE_FULL, 0, AF_INET6, "fe80::1", 128},
                {"fe80::1/64", PREFIXLEN_REFUSE_MISSING, 0, AF_INET6, "fe80::1", 64},
                {"1.2.3.4", PREFIXLEN_USE_FULL, 0, AF_INET, "1.2.3.4", 32},
                {"1.2.3.4/0", PREFIXLEN_REFUSE_MISSING, 0, AF_INET, "1.2.3.4", 0},
                {"1.2.3.4/64", PREFIXLEN_USE_FULL, -ERANGE, 0, nullptr, 0},
                {"1.2.3.4/x", PREFIXLEN_USE_FULL, -EINVAL, 0, nullptr, 0},
                {"nonsense", PREFIXLEN_REFUSE_MISSING, -EINVAL, 0, nullptr, 0},
                {"", PREFIXLEN_USE_FULL, -EINVAL, 0, nullptr, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.p);
                vxtest::Poisoned<int> family;
                vxtest::Poisoned<InAddrUnion> u;
                vxtest::Poisoned<uint8_t> l;
                EXPECT_EQ(in_addr_prefix_from_string_auto_full(c.p, c.mode, family.put(), u.put(), l.put()), c.r);
                EXPECT_EQ(in_addr_prefix_from_string_auto_full(c.p, c.mode, nullptr, nullptr, nullptr), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(family.untouched());
                        EXPECT_TRUE(u.untouched());
                        EXPECT_TRUE(l.untouched());
                        continue;
                }
                EXPECT_EQ(family.get(), c.family);
                EXPECT_EQ(text(family.get(), u.get()), c.address);
                EXPECT_EQ(l.get(), c.prefixlen);
        }
}

TEST(InAddrDeathTest, PrefixFromStringAutoBadMode) {
        EXPECT_DEATH(in_addr_prefix_from_string_auto_full("1.2.3.4", _PREFIXLEN_MODE_MAX, nullptr, nullptr, nullptr),
                     assertion_failed("IN_SET(mode, PREFIXLEN_USE_FULL, PREFIXLEN_REFUSE_MISSING)"));
}

// ---- hash operations ----

TEST(InAddr, HashOps) {
        // IPv4 keys that differ only in the unused bytes are the same key.
        InAddrData a = {AF_INET, addr(AF_INET, "10.0.0.1")}, b = a, c = {AF_INET6, addr(AF_INET6, "::1")};
        memset(b.address.bytes + 4, 0x77, 12);
        EXPECT_EQ(in_addr_data_compare_func(&a, &b), 0);
        EXPECT_LT(in_addr_data_compare_func(&a, &c), 0);
        EXPECT_GT(in_addr_data_compare_func(&c, &a), 0);

        OwnedSet s{set_new(&in_addr_data_hash_ops)};
        ASSERT_TRUE(s);
        // set_put() returns 1 for a new key and 0 for one already there. b can only be found if it
        // hashes like a, so the hash must skip the unused bytes just as the comparison does.
        EXPECT_EQ(set_put(s.get(), &a), 1);
        EXPECT_EQ(set_put(s.get(), &b), 0);
        EXPECT_EQ(set_put(s.get(), &c), 1);
        EXPECT_EQ(set_size(s.get()), 2u);

        OwnedSet s6{set_new(&in6_addr_hash_ops_free)};
        ASSERT_TRUE(s6);
        for (const char *t : {"::1", "::2", "::1"}) {
                // This set frees its keys itself, so they must come from malloc() and not from the
                // stack as above.
                auto *k = static_cast<struct in6_addr *>(malloc(sizeof(struct in6_addr)));
                ASSERT_TRUE(k);
                *k = addr(AF_INET6, t).in6;
                // The set does not take over a key that it already holds. For the second "::1" the
                // copy still belongs to the test, which has to free it. The check for <= 0 covers
                // errors in the same way.
                if (set_put(s6.get(), k) <= 0)
                        free(k);
        }
        EXPECT_EQ(set_size(s6.get()), 2u);
        struct in6_addr lo = addr(AF_INET6, "::1").in6, x = addr(AF_INET6, "::3").in6;
        EXPECT_TRUE(set_contains(s6.get(), &lo));
        EXPECT_FALSE(set_contains(s6.get(), &x));
}

// ---- against an independent implementation ----

// Python's ipaddress module as the oracle. Each input line is "<4|6> <a> <alen> <b> <blen> <nth> <text>"
// with addresses as decimal numbers and <text> our formatting of a; the answer line holds a's network,
// broadcast address and netmask, its nth and next prefix (or ERANGE), whether the prefixes overlap,
// whether b/blen lies within a/alen, the classification of a, Python's text for a and whether our text
// parses back to a. Deliberate differences: Python's predicates of an IPv4-mapped IPv6 address look at
// the IPv4 address inside, ours at the IPv6 ranges, so those are not compared; for addresses with an
// IPv4 tail (::ffff:a.b.c.d, ::a.b.c.d) the C library writes the dotted form where Python writes
// hexadecimal groups, so those texts are checked by parsing them back.
const char *const ORACLE = R"(
import sys, ipaddress as ip
for line in sys.stdin:
    f = line.split()
    if f[0] == 'p':
        r = []
        for cls in (ip.IPv4Address, ip.IPv6Address):
            try:
                r.append(str(int(cls(f[1]))))
            except ValueError:
                r.append('-')
        print(*r)
        continue
    A, N = (ip.IPv4Address, ip.IPv4Network) if f[0] == '4' else (ip.IPv6Address, ip.IPv6Network)
    a, al, b, bl, nth = A(int(f[1])), int(f[2]), A(int(f[3])), int(f[4]), int(f[5])
    na, nb = N((a, al), strict=False), N((b, bl), strict=False)
    def nthp(k):
        x = int(na.network_address) + k * (1 << (a.max_prefixlen - al))
        return str(x) if al > 0 and x < (1 << a.max_prefixlen) else 'ERANGE'
    mapped = f[0] == '6' and a.ipv4_mapped is not None
    local_mc = f[0] == '4' and a in ip.IPv4Network('224.0.0.0/24')
    print(int(na.network_address), int(na.broadcast_address), int(na.netmask), nthp(nth), nthp(1),
          int(na.overlaps(nb)), int(nb.subnet_of(na)), int(a.is_link_local), int(a.is_multicast),
          int(a.is_loopback), int(a.is_unspecified), int(mapped), int(local_mc), a.compressed,
          int(A(f[6]) == a))
)";

// Runs the oracle over input, returning its output lines; empty when python3 is not there.
std::vector<std::string> run_oracle(const std::string &input) {
        // All cases go through one Python process by way of files, which saves starting an
        // interpreter for each of them. system() returns after the process has ended, so the
        // output is complete when it is read.
        vxtest::TempDir d("vx-in-addr");
        vxtest::write_file(d / "oracle.py", ORACLE);
        vxtest::write_file(d / "input", input);
        std::string cmd = "python3 " + (d / "oracle.py") + " < " + (d / "input") + " > " + (d / "output");
        int status = system(cmd.c_str());
        // A crash or non-zero exit yields no lines at all rather than partial ones. The callers
        // have checked for Python before, so the size comparison there then fails and the error
        // does not pass as a skip.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return {};
        std::vector<std::string> lines;
        std::istringstream out(vxtest::read_file(d / "output"));
        for (std::string l; std::getline(out, l);)
                lines.push_back(l);
        return lines;
}

bool python_usable() {
        return system("python3 -c 'import ipaddress' >/dev/null 2>&1") == 0;
}

// One drawn question for both sides: prefix a/alen, the second prefix b/blen for overlap and
// cover, and nth as the step count for a/alen. Both addresses are of the same family.
struct Case {
        int family;
        InAddrUnion a, b;
        uint8_t alen, blen;
        uint64_t nth;
};

// Addresses drawn in and just outside the interesting ranges as often as at random, prefix lengths everywhere.
Case draw(std::mt19937_64 &rng) {
        static const struct {
                int family;
                const char *prefix;
                unsigned len;
        } seeds[] = {
                {AF_INET, "127.0.0.0", 8},
                {AF_INET, "169.254.0.0", 16},
                {AF_INET, "224.0.0.0", 4},
                {AF_INET, "224.0.0.0", 24},
                {AF_INET, "0.0.0.0", 32},
                {AF_INET, "255.255.255.0", 24},
                {AF_INET6, "fe80::", 10},
                {AF_INET6, "ff00::", 8},
                {AF_INET6, "::1", 128},
                {AF_INET6, "::", 128},
                {AF_INET6, "::ffff:0:0", 96},
                {AF_INET6, "::", 96},
                {AF_INET6, "ffff:ffff:ffff:ffff::", 64},
        };
        Case c = {};
        c.family = rng() & 1 ? AF_INET : AF_INET6;
        unsigned bits = c.family == AF_INET ? 32 : 128;
        // Shifting a 128-bit value by 128 is undefined, so the full IPv6 mask is written as ~0
        // instead of (1 << bits) - 1.
        u128 r = u128(rng()) << 64 | rng(), all = bits == 128 ? ~u128(0) : (u128(1) << bits) - 1;
        u128 a = r & all;
        if (rng() % 2) {
                const auto &s = seeds[rng() % ELEMENTSOF(seeds)];
                c.family = s.family;
                bits = c.family == AF_INET ? 32 : 128;
                all = bits == 128 ? ~u128(0) : (u128(1) << bits) - 1;
                u128 host = s.len == bits ? 0 : all >> s.len;
                a = (number(c.family, addr(c.family, s.prefix)) & ~host) | (r & host);
                // Now and then a near miss: one bit of the range's prefix flipped.
                if (rng() % 3 == 0)
                        a ^= u128(1) << (bits - 1 - rng() % s.len);
        }
        c.alen = uint8_t(rng() % (bits + 1));
        c.blen = uint8_t(rng() % (bits + 1));
        // b shares a random number of leading bits with a, so that overlap and cover go both ways.
        unsigned shared = unsigned(rng() % (bits + 1));
        // keep covers the first shared bits: for IPv4 and 8 it is 0xff000000, with & all removing
        // what the shift pushes past bit 31. A count of 0 needs its own branch, since for IPv6 the
        // shift would be by 128.
        u128 rb = (u128(rng()) << 64 | rng()) & all, keep = shared == 0 ? 0 : all << (bits - shared) & all;
        c.a = from_number(c.family, a);
        c.b = from_number(c.family, (a & keep) | (rb & ~keep));
        // Small steps mostly stay in range, a random shift gives all magnitudes up to 64 bits, and
        // the last case aims at the overflow border.
        switch (rng() % 4) {
        case 0:
                c.nth = rng() % 4;
                break;
        case 1:
                c.nth = rng() % 1000;
                break;
        case 2:
                c.nth = rng() >> (rng() % 64);
                break;
        default:
                // For lengths up to 64 these are values around 2^(alen - 1), half the number of
                // prefixes: at length 8 they are 127, 128 and 129, so the sum overflows or not
                // depending on the address. Length 0 is split off because alen - 1 would be a
                // negative shift count.
                c.nth = c.alen == 0 ? 0 : (uint64_t(1) << ((c.alen - 1) % 64)) - 1 + rng() % 3;
        }
        return c;
}

// Puts a return code and an address into the form the oracle prints. The address is read only on
// success, and other errors become a text that equals no answer, so they show up as a mismatch.
std::string dec_or_erange(int r, int family, const InAddrUnion &u) {
        return r == -ERANGE ? "ERANGE" : r == 0 ? dec(number(family, u)) : "error " + std::to_string(r);
}

TEST(InAddrOracle, PrefixArithmeticAndClassification) {
        if (!python_usable())
                VX_SKIP_MISSING_PEER() << "python3 with ipaddress is not available";

        // The fixed seed gives the same numbers in each run, so a failure can be reproduced.
        std::mt19937_64 rng(20261218);
        std::vector<Case> cases;
        std::vector<std::string> ours;
        std::string input;
        for (int i = 0; i < 4000; i++) {
                Case c = draw(rng);
                char *t = nullptr;
                ASSERT_EQ(in_addr_to_string(c.family, &c.a, &t), 0);
                OwnedStr o{t};
                // The order of the fields must match the f[0] to f[6] the script reads. Addresses
                // are passed as decimal numbers, so Python gets them independently of our
                // formatting; only the last field, t, is our text.
                input += std::string(c.family == AF_INET ? "4 " : "6 ") + dec(number(c.family, c.a)) + " " +
                         std::to_string(c.alen) + " " + dec(number(c.family, c.b)) + " " + std::to_string(c.blen) +
                         " " + std::to_string(c.nth) + " " + t + "\n";
                ours.push_back(t);
                cases.push_back(c);
        }
        std::vector<std::string> answers = run_oracle(input);
        // Answers belong to cases by position alone. A missing line would pair them wrongly, so
        // the test stops here instead of going on.
        ASSERT_EQ(answers.size(), cases.size());

        for (size_t i = 0; i < cases.size(); i++) {
                const Case &c = cases[i];
                std::istringstream in(answers[i]);
                std::string network, broadcast, netmask, nth, next, py_text;
                int overlaps, covers, link_local, multicast, loopback, unspecified, mapped, local_mc, parses;
                in >> network >> broadcast >> netmask >> nth >> next >> overlaps >> covers >> link_local >> multicast >>
                        loopback >> unspecified >> mapped >> local_mc >> py_text >> parses;
                ASSERT_FALSE(in.fail()) << answers[i];
                SCOPED_TRACE(ours[i] + "/" + std::to_string(c.alen) + " vs " + text(c.family, c.b) + "/" +
                             std::to_string(c.blen) + " nth " + std::to_string(c.nth));

                InAddrUnion u = c.a;
                ASSERT_EQ(in_addr_mask(c.family, &u, c.alen), 0);
                EXPECT_EQ(dec(number(c.family, u)), network);
                InAddrUnion m;
                ASSERT_EQ(in_addr_prefixlen_to_netmask(c.family, &m, c.alen), 0);
                EXPECT_EQ(dec(number(c.family, m)), netmask);
                u128 all = c.family == AF_INET ? 0xffffffffu : ~u128(0);
                EXPECT_EQ(dec((number(c.family, u) | ~number(c.family, m)) & all), broadcast);
                if (c.family == AF_INET) {
                        EXPECT_EQ(in4_addr_netmask_to_prefixlen(&m.in), c.alen);
                }

                // nth and next work in place, so u is set back to the address before each of them.
                u = c.a;
                EXPECT_EQ(dec_or_erange(in_addr_prefix_nth(c.family, &u, c.alen, c.nth), c.family, u), nth);
                u = c.a;
                EXPECT_EQ(dec_or_erange(in_addr_prefix_next(c.family, &u, c.alen), c.family, u), next);
                InAddrUnion start, end;
                int r = in_addr_prefix_range(c.family, &c.a, c.alen, &start, &end);
                // The end of the range is the start of the next prefix, so both must agree, also
                // in when they give -ERANGE. start is read only on success because a failed call
                // writes nothing.
                EXPECT_EQ(dec_or_erange(r, c.family, end), next);
                if (r == 0) {
                        EXPECT_EQ(dec(number(c.family, start)), network);
                }

                // Overlap must not depend on the order of the two prefixes, so it is asked both
                // ways round; cover is not symmetric and is asked once, as b within a.
                EXPECT_EQ(in_addr_prefix_intersect(c.family, &c.a, c.alen, &c.b, c.blen), overlaps);
                EXPECT_EQ(in_addr_prefix_intersect(c.family, &c.b, c.blen, &c.a, c.alen), overlaps);
                EXPECT_EQ(in_addr_prefix_covers_full(c.family, &c.a, c.alen, &c.b, c.blen), covers);

                if (!mapped) {
                        EXPECT_EQ(in_addr_is_link_local(c.family, &c.a), link_local);
                        EXPECT_EQ(in_addr_is_multicast(c.family, &c.a), multicast);
                        EXPECT_EQ(in_addr_is_localhost(c.family, &c.a), loopback);
                        EXPECT_EQ(in_addr_is_null(c.family, &c.a), unspecified);
                }
                if (c.family == AF_INET6) {
                        EXPECT_EQ(in6_addr_is_ipv4_mapped_address(&c.a.in6), bool(mapped));
                } else {
                        EXPECT_EQ(in4_addr_is_local_multicast(&c.a.in), bool(local_mc));
                }

                EXPECT_EQ(parses, 1);
                if (ours[i].find('.') == std::string::npos || c.family == AF_INET) {
                        EXPECT_EQ(ours[i], py_text);
                }

                // Text with the length parses back to the same address and length.
                char buf[INET6_ADDRSTRLEN + 4];
                // INET6_ADDRSTRLEN already counts the terminator, and the 4 more bytes hold the
                // longest suffix, "/128".
                ASSERT_EQ(in_addr_prefix_to_string(c.family, &c.a, c.alen, buf, sizeof buf), 0);
                int family;
                uint8_t l;
                // PREFIXLEN_REFUSE_MISSING makes the call fail if the text had lost its length,
                // where the other mode would fill in the full width unnoticed.
                ASSERT_EQ(in_addr_prefix_from_string_auto_full(buf, PREFIXLEN_REFUSE_MISSING, &family, &u, &l), 0);
                EXPECT_EQ(family, c.family);
                EXPECT_EQ(in_addr_equal(family, &u, &c.a), 1);
                EXPECT_EQ(l, c.alen);
        }
}

// Mutated address texts: we accept exactly what Python's parser accepts, as the same address.
// Scope suffixes ("%eth0") are left out of the alphabet: Python takes them, our parser refuses them.
TEST(InAddrOracle, ParsingAgreesOnMutations) {
        if (!python_usable())
                VX_SKIP_MISSING_PEER() << "python3 with ipaddress is not available";

        std::mt19937_64 rng(42);
        // All bases are valid, and they get up to three edits each. Many texts therefore stay
        // close to the line between valid and invalid, and some come through unchanged.
        const char *bases[] = {"1.2.3.4",         "10.0.0.255",     "::",         "::1",     "fe80::1:2",
                               "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "2001:db8::", "0.0.0.0", "ab:cd::ef:0"};
        // g, x, the slash and the blank can never be part of an accepted address text; colon and
        // dot are listed twice and so drawn twice as often.
        const std::string alphabet = "0123456789abcdefgABF:.:./ x";
        std::vector<std::string> texts;
        std::string input;
        for (int i = 0; i < 3000; i++) {
                std::string s = bases[rng() % ELEMENTSOF(bases)];
                for (unsigned n = rng() % 4; n > 0; n--) {
                        // pos may be one past the last character. That is a valid place to insert,
                        // but there is nothing to erase or replace, so the other two cases check
                        // for it.
                        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
                        char ch = alphabet[rng() % alphabet.size()];
                        switch (rng() % 3) {
                        case 0:
                                s.insert(pos, 1, ch);
                                break;
                        case 1:
                                if (pos < s.size())
                                        s.erase(pos, 1);
                                break;
                        default:
                                if (pos < s.size())
                                        s[pos] = ch;
                        }
                }
                // The oracle reads whitespace-separated words; texts with spaces stay on our side.
                if (s.empty() || s.find(' ') != std::string::npos) {
                        // Neither an empty text nor one with a blank can be an address, so the
                        // answer is known without Python. An empty one would also leave the script
                        // without its second word.
                        EXPECT_EQ(in_addr_from_string_auto(s.c_str(), nullptr, nullptr), -EINVAL) << s;
                        continue;
                }
                texts.push_back(s);
                input += "p " + s + "\n";
        }
        std::vector<std::string> answers = run_oracle(input);
        ASSERT_EQ(answers.size(), texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
                std::istringstream in(answers[i]);
                std::string v4, v6;
                in >> v4 >> v6;
                // k counts along with the families: the script prints the IPv4 result first, then
                // the IPv6 one.
                int k = 0;
                for (int family : {AF_INET, AF_INET6}) {
                        const std::string &want = k++ == 0 ? v4 : v6;
                        InAddrUnion u;
                        int r = in_addr_from_string(family, texts[i].c_str(), &u);
                        // A refusal becomes "-", the script's mark for a ValueError, so one
                        // comparison covers both whether the text is accepted and which address it
                        // gives. u is read only on success, as it is not set otherwise.
                        EXPECT_EQ(r == 0 ? dec(number(family, u)) : "-", want)
                                << "\"" << texts[i] << "\" as " << (family == AF_INET ? "IPv4" : "IPv6");
                }
        }
}

} // namespace
