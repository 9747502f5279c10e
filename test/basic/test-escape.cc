// Tests for backslash escaping and decoding of escape sequences.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "escape.h"
#include "sandbox.h"

TEST(Escape, CunescapeOne) {
        const struct {
                const char *p;
                size_t length;
                bool accept_nul;
                int expected;
                uint32_t value;
                bool eight_bit;
        } cases[] = {
                {"a", SIZE_MAX, false, 1, 7, false},
                {"b", SIZE_MAX, false, 1, 8, false},
                {"f", SIZE_MAX, false, 1, 12, false},
                {"n", SIZE_MAX, false, 1, 10, false},
                {"r", SIZE_MAX, false, 1, 13, false},
                {"t", SIZE_MAX, false, 1, 9, false},
                {"v", SIZE_MAX, false, 1, 11, false},
                {"s", SIZE_MAX, false, 1, ' ', false},
                {"\\", SIZE_MAX, false, 1, '\\', false},
                {"\"", SIZE_MAX, false, 1, '"', false},
                {"'", SIZE_MAX, false, 1, '\'', false},
                {"x4a", SIZE_MAX, false, 3, 0x4a, true},
                {"xFfz", SIZE_MAX, false, 3, 0xff, true},
                {"x00", SIZE_MAX, false, -EINVAL, 0, false},
                {"x00", SIZE_MAX, true, 3, 0, true},
                {"x4", SIZE_MAX, false, -EINVAL, 0, false},
                {"x4g", SIZE_MAX, false, -EINVAL, 0, false},
                {"x41", 2, false, -EINVAL, 0, false}, // cut short by the length
                {"x41", 3, false, 3, 0x41, true},
                {"101", SIZE_MAX, false, 3, 'A', true},
                {"377", SIZE_MAX, false, 3, 0xff, true},
                {"400", SIZE_MAX, false, -EINVAL, 0, false},
                {"000", SIZE_MAX, false, -EINVAL, 0, false},
                {"000", SIZE_MAX, true, 3, 0, true},
                {"18", SIZE_MAX, false, -EINVAL, 0, false},
                {"101", 2, false, -EINVAL, 0, false},
                {"u00e9", SIZE_MAX, false, 5, 0xe9, false},
                {"ud800", SIZE_MAX, false, 5, 0xd800, false}, // surrogates pass the short form
                {"u0000", SIZE_MAX, false, -EINVAL, 0, false},
                {"u0000", SIZE_MAX, true, 5, 0, false},
                {"u00e9", 4, false, -EINVAL, 0, false},
                {"u00e", SIZE_MAX, false, -EINVAL, 0, false},
                {"U0001F600", SIZE_MAX, false, 9, 0x1f600, false},
                {"U0010FFFD", 9, false, 9, 0x10fffd, false},
                {"U0001F600", 8, false, -EINVAL, 0, false},
                {"U00110000", SIZE_MAX, false, -EINVAL, 0, false},
                {"U0000D800", SIZE_MAX, false, -EINVAL, 0, false},
                {"U0000FFFE", SIZE_MAX, false, -EINVAL, 0, false},
                {"U00000000", SIZE_MAX, false, -EINVAL, 0, false},
                {"U00000000", SIZE_MAX, true, 9, 0, false},
                {"q", SIZE_MAX, false, -EINVAL, 0, false},
                {"", SIZE_MAX, false, -EINVAL, 0, false},
                {"n", 0, false, -EINVAL, 0, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << "'" << c.p << "' length " << c.length);
                char32_t u = 0x4711;
                // Starts out the other way round, so that a result that isn't written shows.
                bool eight_bit = !c.eight_bit;
                int r = cunescape_one(c.p, c.length, &u, &eight_bit, c.accept_nul);
                ASSERT_EQ(r, c.expected);
                if (r < 0) {
                        EXPECT_EQ((uint32_t) u, 0x4711U);
                        EXPECT_EQ(eight_bit, !c.eight_bit);
                        continue;
                }
                EXPECT_EQ((uint32_t) u, c.value);
                EXPECT_EQ(eight_bit, c.eight_bit);
        }
}

TEST(Escape, CescapeChar) {
        const struct {
                char c;
                const char *expected;
        } cases[] = {
                {'a', "a"},        {' ', " "},        {'~', "~"},        {'\a', "\\a"},     {'\b', "\\b"},
                {'\t', "\\t"},     {'\n', "\\n"},     {'\v', "\\v"},     {'\f', "\\f"},     {'\r', "\\r"},
                {'"', "\\\""},     {'\'', "\\'"},     {'\\', "\\\\"},    {'\0', "\\000"},   {'\x06', "\\006"},
                {'\x0e', "\\016"}, {'\x1f', "\\037"}, {'\x7f', "\\177"}, {'\x80', "\\200"}, {'\xff', "\\377"},
        };
        for (const auto &c : cases) {
                char buf[5] = {'X', 'X', 'X', 'X', 'X'};
                int n = cescape_char(c.c, buf);
                EXPECT_EQ(std::string(buf, n), c.expected) << (int) (unsigned char) c.c;
                EXPECT_EQ(buf[n], 'X') << "wrote past its count";
        }
}

// Each case runs with the ellipsis of both kinds of locale.
TEST(Escape, Cellescape) {
        const struct {
                size_t len;
                const char *s, *utf8, *ascii;
        } cases[] = {
                {8, "abcdefghij", "abcd\u2026", "abcd..."},
                {8, "abcdefg", "abcdefg", "abcdefg"},
                {3, "abcdefghij", "..", ".."},
                {2, "abcdefghij", ".", "."},
                {1, "abcdefghij", "", ""},
                {1, "", "", ""},
                // The cut never splits an escaped character.
                {9, "ab\n\ncdefg", "ab\\n\u2026", "ab\\n..."},
                {8, "\x01\x02\x03", "\\001\u2026", "\\001..."},
                {7, "\x01\x02", "\u2026", "..."},
                {3, "\n", "\\n", "\\n"},
                {3, "\n\n", "..", ".."},
        };
        for (const char *utf8 : {"1", "0"})
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("VEXMORA_UTF8", utf8, 1), 0);
                        for (const auto &c : cases) {
                                char buf[32];
                                memset(buf, 'X', sizeof buf);
                                EXPECT_EQ(cellescape(buf, c.len, c.s), buf);
                                EXPECT_STREQ(buf, *utf8 == '1' ? c.utf8 : c.ascii) << '"' << c.s << "\" " << c.len;
                                EXPECT_EQ(buf[c.len], 'X') << "wrote past len";
                        }
                });
}

TEST(EscapeDeathTest, CellescapeArguments) {
        char buf[4];
        EXPECT_DEATH(cellescape(buf, 0, "a"), "Assertion 'len > 0' failed");
        EXPECT_DEATH(cellescape(buf, sizeof buf, nullptr), "Assertion 's' failed");
}
