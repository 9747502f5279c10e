// Strict number parsing and the boolean words.
#include <gtest/gtest.h>

#include <errno.h>

#include "parse-util.h"

namespace {

TEST(ParseBoolean, Words) {
        struct Case {
                const char *s;
                int expected;
        } cases[] = {
                {"1", 1},          {"yes", 1},        {"YES", 1},        {"y", 1},       {"true", 1},
                {"T", 1},          {"on", 1},         {"On", 1},         {"0", 0},       {"no", 0},
                {"N", 0},          {"false", 0},      {"f", 0},          {"off", 0},     {"OFF", 0},
                {"", -EINVAL},     {" yes", -EINVAL}, {"yes ", -EINVAL}, {"2", -EINVAL}, {"ye", -EINVAL},
                {"yess", -EINVAL}, {"of", -EINVAL},
        };
        for (const Case &c : cases)
                EXPECT_EQ(parse_boolean(c.s), c.expected) << '"' << c.s << '"';
        EXPECT_EQ(parse_boolean(nullptr), -EINVAL);
}

constexpr unsigned NLS = SAFE_ATO_NO_LEADING_SPACE, NLZ = SAFE_ATO_NO_LEADING_ZERO, NS = SAFE_ATO_NO_SIGN;

// One table for both widths: r32/v32 for safe_atou_full, r64/v64 for safe_atollu_full.
struct AtoCase {
        const char *s;
        unsigned flags;
        int r32;
        unsigned v32;
        int r64;
        unsigned long long v64;
};

const AtoCase ato_cases[] = {
        {"42", 0, 0, 42, 0, 42},
        {"  42", 0, 0, 42, 0, 42},
        {"\t\n\r 42", 0, 0, 42, 0, 42},
        {"  42", NLS, -EINVAL, 0, -EINVAL, 0},
        {"\t42", NLS, -EINVAL, 0, -EINVAL, 0},
        {"", NLS, -EINVAL, 0, -EINVAL, 0},
        {"42", NLS, 0, 42, 0, 42},
        {"42 ", 0, -EINVAL, 0, -EINVAL, 0},
        {"", 0, -EINVAL, 0, -EINVAL, 0},
        {"   ", 0, -EINVAL, 0, -EINVAL, 0},
        {"abc", 0, -EINVAL, 0, -EINVAL, 0},
        {"12a", 0, -EINVAL, 0, -EINVAL, 0},
        {"010", 0, 0, 8, 0, 8},
        {"010", 10, 0, 10, 0, 10},
        {"010", NLZ, -EINVAL, 0, -EINVAL, 0},
        {"0x10", NLZ, -EINVAL, 0, -EINVAL, 0},
        {"0", NLZ, 0, 0, 0, 0},
        {"  0", NLZ, 0, 0, 0, 0},
        {"0b101", 0, 0, 5, 0, 5},
        {"0B11", 0, 0, 3, 0, 3},
        {"0o17", 0, 0, 15, 0, 15},
        {"0O7", 0, 0, 7, 0, 7},
        {"0x1f", 0, 0, 31, 0, 31},
        {"0X1F", 0, 0, 31, 0, 31},
        {"0b101", 10, -EINVAL, 0, -EINVAL, 0},
        {"0b102", 0, -EINVAL, 0, -EINVAL, 0},
        {"0o8", 0, -EINVAL, 0, -EINVAL, 0},
        {"0b", 0, -EINVAL, 0, -EINVAL, 0},
        {"0x", 0, -EINVAL, 0, -EINVAL, 0},
        {"0b101", NS, 0, 5, 0, 5},
        {"ff", 16, 0, 255, 0, 255},
        {"101", 2, 0, 5, 0, 5},
        {"-1", 0, -ERANGE, 0, -ERANGE, 0},
        {"  -1", 0, -ERANGE, 0, -ERANGE, 0},
        {"0b-1", 0, -ERANGE, 0, -ERANGE, 0},
        {"-0", 0, 0, 0, 0, 0},
        {"-0", NS, -EINVAL, 0, -EINVAL, 0},
        {"+5", 0, 0, 5, 0, 5},
        {"+5", NS, -EINVAL, 0, -EINVAL, 0},
        {" +5", NS, -EINVAL, 0, -EINVAL, 0},
        {"4294967295", 0, 0, 4294967295U, 0, 4294967295ULL},
        {"4294967296", 0, -ERANGE, 0, 0, 4294967296ULL},
        {"18446744073709551615", 0, -ERANGE, 0, 0, 18446744073709551615ULL},
        {"18446744073709551616", 0, -ERANGE, 0, -ERANGE, 0},
        {"-18446744073709551616", 0, -ERANGE, 0, -ERANGE, 0},
        {"7", 1, -EINVAL, 0, -EINVAL, 0},
};

TEST(SafeAto, Table) {
        for (const AtoCase &c : ato_cases) {
                unsigned u = 12345;
                unsigned long long llu = 12345;
                EXPECT_EQ(safe_atou_full(c.s, c.flags, &u), c.r32) << '"' << c.s << "\" " << std::hex << c.flags;
                EXPECT_EQ(u, c.r32 < 0 ? 12345U : c.v32) << '"' << c.s << '"';
                EXPECT_EQ(safe_atollu_full(c.s, c.flags, &llu), c.r64) << '"' << c.s << "\" " << std::hex << c.flags;
                EXPECT_EQ(llu, c.r64 < 0 ? 12345ULL : c.v64) << '"' << c.s << '"';
                // The output is optional.
                EXPECT_EQ(safe_atou_full(c.s, c.flags, nullptr), c.r32);
                EXPECT_EQ(safe_atollu_full(c.s, c.flags, nullptr), c.r64);
        }
}

// One table for the signed parsers: r is the result of safe_atolli, r32 of safe_atoi, r16 of
// safe_atoi16 (each stores v on success).
struct SignedCase {
        const char *s;
        int r, r32, r16;
        long long v;
};

const SignedCase signed_cases[] = {
        {"42", 0, 0, 0, 42},
        {" \t\n\r-42", 0, 0, 0, -42},
        {"+7", 0, 0, 0, 7},
        {"-0", 0, 0, 0, 0},
        {"010", 0, 0, 0, 8},
        {"0x7f", 0, 0, 0, 127},
        {"0b101", 0, 0, 0, 5},
        {"0O17", 0, 0, 0, 15},
        {"-0x10", 0, 0, 0, -16},
        // The binary and octal prefixes come first; a sign before them is junk.
        {"-0b1", -EINVAL, -EINVAL, -EINVAL, 0},
        {"0b-1", 0, 0, 0, -1},
        {"42 ", -EINVAL, -EINVAL, -EINVAL, 0},
        {"", -EINVAL, -EINVAL, -EINVAL, 0},
        {"-", -EINVAL, -EINVAL, -EINVAL, 0},
        {"0b", -EINVAL, -EINVAL, -EINVAL, 0},
        {"1x", -EINVAL, -EINVAL, -EINVAL, 0},
        {"32767", 0, 0, 0, 32767},
        {"32768", 0, 0, -ERANGE, 32768},
        {"-32768", 0, 0, 0, -32768},
        {"-32769", 0, 0, -ERANGE, -32769},
        {"2147483647", 0, 0, -ERANGE, 2147483647},
        {"2147483648", 0, -ERANGE, -ERANGE, 2147483648LL},
        {"-2147483648", 0, 0, -ERANGE, -2147483648LL},
        {"-2147483649", 0, -ERANGE, -ERANGE, -2147483649LL},
        {"9223372036854775807", 0, -ERANGE, -ERANGE, 9223372036854775807LL},
        {"9223372036854775808", -ERANGE, -ERANGE, -ERANGE, 0},
        {"-9223372036854775809", -ERANGE, -ERANGE, -ERANGE, 0},
};

TEST(SafeAtoSigned, Table) {
        for (const SignedCase &c : signed_cases) {
                long long ll = 12345;
                int i = 12345;
                int16_t i16 = 12345;
                EXPECT_EQ(safe_atolli(c.s, &ll), c.r) << '"' << c.s << '"';
                EXPECT_EQ(ll, c.r < 0 ? 12345 : c.v) << '"' << c.s << '"';
                EXPECT_EQ(safe_atoi(c.s, &i), c.r32) << '"' << c.s << '"';
                EXPECT_EQ(i, c.r32 < 0 ? 12345 : c.v) << '"' << c.s << '"';
                EXPECT_EQ(safe_atoi16(c.s, &i16), c.r16) << '"' << c.s << '"';
                EXPECT_EQ(i16, c.r16 < 0 ? 12345 : c.v) << '"' << c.s << '"';
                EXPECT_EQ(safe_atoi(c.s, nullptr), c.r32);
        }
}

TEST(ParsePid, Table) {
        const struct {
                const char *s;
                int r;
                pid_t v;
        } cases[] = {
                {"1", 0, 1},
                {" 4711", 0, 4711},
                {"0x10", 0, 16},
                {"2147483647", 0, 2147483647},
                {"0", -ERANGE, 0},
                {"-0", -ERANGE, 0},
                {"-1", -ERANGE, 0},
                {"2147483648", -ERANGE, 0},
                {"4294967297", -ERANGE, 0}, // would wrap to 1 in 32 bits
                {"12a", -EINVAL, 0},
                {"", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                pid_t p = 12345;
                EXPECT_EQ(parse_pid(c.s, &p), c.r) << '"' << c.s << '"';
                EXPECT_EQ(p, c.r < 0 ? 12345 : c.v) << '"' << c.s << '"';
                EXPECT_EQ(parse_pid(c.s, nullptr), c.r);
        }
}

TEST(SafeAtoDeathTest, BadArgumentsAbort) {
        unsigned u;
        EXPECT_DEATH(safe_atou_full(nullptr, 0, &u), "Assertion 's' failed");
        EXPECT_DEATH(safe_atou_full("1", 17, &u), "Assertion .* failed");
        int i;
        EXPECT_DEATH(safe_atoi(nullptr, &i), "Assertion 's' failed");
}

} // namespace
