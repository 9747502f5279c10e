// Byte counts formatted for people.
#include <gtest/gtest.h>

#include <string.h>

#include "death-text.h"
#include "format-util.h"

namespace {

constexpr FormatBytesFlags NONE = static_cast<FormatBytesFlags>(0);
// BIN switches the step between units from 1000 to 1024, so 1000 is "1K" without it and stays
// "1000B" with ALL.
constexpr FormatBytesFlags BIN = FORMAT_BYTES_BINARY, TENTHS = FORMAT_BYTES_TENTHS, B = FORMAT_BYTES_SUFFIX_B;
constexpr FormatBytesFlags ALL = BIN | TENTHS | B;

// The tenth comes from the count in the next smaller unit. M + 103 * K is 1127K, and 11270 / 1024
// is 11, giving "1.1M"; M + 104858 is 1126K after truncation, and 11260 / 1024 is 10, giving "1M".
TEST(FormatBytes, Table) {
        constexpr uint64_t K = 1024, M = K * K, G = M * K, T = G * K, P = T * K, E = P * K;
        const struct {
                uint64_t t;
                FormatBytesFlags flags;
                const char *expected;
        } cases[] = {
                {0, ALL, "0B"},
                {0, NONE, "0"},
                {1023, ALL, "1023B"},
                {1023, BIN, "1023"},
                {999, B, "999B"},
                {1000, NONE, "1K"},
                {1000, B, "1K"}, // the suffix B is only for counts below the first factor
                {1000, ALL, "1000B"},
                {1024, ALL, "1K"},
                {1024, TENTHS, "1K"},
                {1536, ALL, "1.5K"},
                {1536, BIN | B, "1K"},
                {1536, TENTHS, "1.5K"},
                {1950, TENTHS, "1.9K"},  // truncated, not rounded
                {M - 1, ALL, "1023.9K"}, // not "1024.0K"
                {M - 1, TENTHS, "1M"},   // 1048575 in thousands
                {M, ALL, "1M"},
                {M + 52429, ALL, "1M"}, // 1.05M: the tenth is 0 and left out
                {M + 103 * K, ALL, "1.1M"},
                {M + 104858, ALL, "1M"}, // 1.1000004M: the count of K is truncated before the tenth is taken
                {G, ALL, "1G"},
                {G + G / 2, ALL, "1.5G"},
                {1500000000, TENTHS, "1.5G"},
                {T, ALL, "1T"},
                {P, ALL, "1P"},
                {E, ALL, "1E"},
                {15 * E + 9 * E / 10 + E / 20, ALL, "15.9E"},
                {UINT64_MAX - 1, ALL, "15.9E"},
                {UINT64_MAX - 1, TENTHS, "18.4E"},
                {UINT64_MAX - 1, NONE, "18E"},
                {999999999999999999, TENTHS, "999.9P"},
        };
        for (const auto &c : cases) {
                char buf[FORMAT_BYTES_MAX];
                // Filling the buffer first means that a missing NUL would show up as trailing x
                // characters in the comparison.
                memset(buf, 'x', sizeof buf);
                // On success the return value is the buffer itself, which lets a call be used
                // directly as a string, as ShortForm does.
                EXPECT_EQ(format_bytes_full(buf, sizeof buf, c.t, c.flags), buf) << c.t << " flags " << c.flags;
                EXPECT_STREQ(buf, c.expected) << c.t << " flags " << c.flags;
        }
}

// UINT64_MAX stands for infinity and has no text form, so the largest count that can be formatted
// is UINT64_MAX - 1. The null return leaves the buffer untouched, so callers must check it before
// using the text.
TEST(FormatBytes, Infinity) {
        char buf[FORMAT_BYTES_MAX];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(format_bytes_full(buf, sizeof buf, UINT64_MAX, ALL), nullptr);
        EXPECT_EQ(format_bytes(buf, sizeof buf, UINT64_MAX), nullptr);
        for (char c : buf)
                EXPECT_EQ(c, 'x');
}

TEST(FormatBytes, ShortForm) {
        char buf[FORMAT_BYTES_MAX];
        // The short form takes no flags but turns on both the tenths and the B suffix, as these
        // two results show.
        EXPECT_STREQ(format_bytes(buf, sizeof buf, 1536), "1.5K");
        EXPECT_STREQ(format_bytes(buf, sizeof buf, 512), "512B");
}

// A short buffer gets what fits, and always its NUL.
TEST(FormatBytes, Truncation) {
        const struct {
                // The size includes the NUL: 4 leaves room for "102", and the 7 characters of
                // "1023.9K" need 8.
                size_t l;
                const char *expected;
        } cases[] = {{1, ""}, {2, "1"}, {4, "102"}, {7, "1023.9"}, {8, "1023.9K"}};
        for (const auto &c : cases) {
                // Larger than the largest l tested, so buf[c.l] is a valid byte just past the
                // permitted size and works as a guard.
                char buf[16];
                memset(buf, 'x', sizeof buf);
                EXPECT_EQ(format_bytes_full(buf, c.l, 1048575, ALL), buf) << c.l;
                EXPECT_STREQ(buf, c.expected) << c.l;
                EXPECT_EQ(buf[c.l], 'x') << "wrote past " << c.l;
        }
}

TEST(FormatBytesDeathTest, EmptyBuffer) {
        char buf[1];
        // A size of 0 has no room even for the NUL, so it is a caller error that aborts instead of
        // returning. The expected text is the asserted expression itself, so renaming the
        // parameters l or buf means changing these strings too.
        EXPECT_DEATH(format_bytes_full(buf, 0, 1, ALL), vxtest::assertion_failed("l > 0"));
        EXPECT_DEATH(format_bytes_full(nullptr, 16, 1, ALL), vxtest::assertion_failed("buf"));
}

} // namespace
