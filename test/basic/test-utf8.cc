// Tests for UTF-8 decoding, encoding, validation and repair.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "utf8.h"

TEST(Utf8, UnicharIsValid) {
        for (char32_t c : {0x0U, 0x41U, 0xD7FFU, 0xE000U, 0xFDCFU, 0xFDF0U, 0xFFFDU, 0x1FFFDU, 0x10FFFDU})
                EXPECT_TRUE(unichar_is_valid(c)) << std::hex << (uint32_t) c;
        for (char32_t c :
             {0xD800U, 0xDFFFU, 0xFDD0U, 0xFDEFU, 0xFFFEU, 0xFFFFU, 0x1FFFEU, 0x10FFFFU, 0x110000U, 0xFFFFFFFFU})
                EXPECT_FALSE(unichar_is_valid(c)) << std::hex << (uint32_t) c;
}

TEST(Utf8, EncodeUnichar) {
        const struct {
                char32_t c;
                const char *bytes;
        } cases[] = {
                {0x00, ""}, // a single NUL byte
                {0x41, "A"},
                {0x7F, "\x7f"},
                {0x80, "\xc2\x80"},
                {0xE9, "\xc3\xa9"},
                {0x7FF, "\xdf\xbf"},
                {0x800, "\xe0\xa0\x80"},
                {0xD800, "\xed\xa0\x80"}, // no validity check
                {0xFFFF, "\xef\xbf\xbf"},
                {0x10000, "\xf0\x90\x80\x80"},
                {0x1F600, "\xf0\x9f\x98\x80"},
                {0x1FFFFF, "\xf7\xbf\xbf\xbf"},
        };
        for (const auto &c : cases) {
                size_t want = c.c == 0 ? 1 : strlen(c.bytes);
                char buf[8];
                memset(buf, 'x', sizeof buf);
                EXPECT_EQ(utf8_encode_unichar(nullptr, c.c), want) << std::hex << (uint32_t) c.c;
                ASSERT_EQ(utf8_encode_unichar(buf, c.c), want) << std::hex << (uint32_t) c.c;
                EXPECT_EQ(std::string(buf, want), std::string(c.bytes, want)) << std::hex << (uint32_t) c.c;
                EXPECT_EQ(buf[want], 'x');
        }

        char buf[8] = "xxxxxxx";
        EXPECT_EQ(utf8_encode_unichar(buf, 0x200000), 0U);
        EXPECT_STREQ(buf, "xxxxxxx");
}

TEST(Utf8, EncodedToUnichar) {
        const struct {
                const char *s;
                int len;
                char32_t c;
        } ok[] = {
                {"A", 1, 0x41},
                {"\xc0\x80", 2, 0}, // overlong forms are not this function's business
                {"\xc3\xa9", 2, 0xE9},
                {"\xed\xa0\x80", 3, 0xD800},
                {"\xf0\x9f\x98\x80", 4, 0x1F600},
                {"\xf4\x90\x80\x80", 4, 0x110000},
                {"\xf8\x88\x80\x80\x80", 5, 0x200000},
                {"\xfd\xbf\xbf\xbf\xbf\xbf", 6, 0x7FFFFFFF},
        };
        for (const auto &c : ok) {
                char32_t u = 0;
                EXPECT_EQ(utf8_encoded_to_unichar(c.s, &u), c.len) << c.s;
                EXPECT_EQ(u, c.c) << c.s;
        }

        // Bad lead bytes, and continuations that aren't 10xxxxxx (the NUL included: nothing is read past it).
        for (const char *s : {"\x80", "\xbf", "\xfe", "\xff", "\xc3", "\xc3\x41", "\xe2\x82", "\xf0\x9f\x98\xc0"}) {
                char32_t u = 0x4711;
                EXPECT_EQ(utf8_encoded_to_unichar(s, &u), -EINVAL) << s;
                EXPECT_EQ(u, 0x4711U);
        }
}

TEST(Utf8, EncodedValidUnichar) {
        const struct {
                const char *s;
                size_t length;
                int expected;
        } cases[] = {
                {"A", SIZE_MAX, 1},
                {"", SIZE_MAX, 1}, // NUL is an ASCII byte here; the string walkers stop before it
                {"\xc3\xa9", SIZE_MAX, 2},
                {"\xc3\xa9", 2, 2},
                {"\xc3\xa9", 1, -EINVAL}, // cut short by the length
                {"\xe2\x82\xac", 3, 3},
                {"\xe2\x82\xac", 2, -EINVAL},
                {"\xf0\x9f\x98\x80", SIZE_MAX, 4},
                {"\xf4\x8f\xbf\xbd", SIZE_MAX, 4}, // U+10FFFD
                {"\xc0\x80", SIZE_MAX, -EINVAL},   // overlong NUL
                {"\xc1\xbf", SIZE_MAX, -EINVAL},   // overlong DEL
                {"\xe0\x9f\xbf", SIZE_MAX, -EINVAL},
                {"\xf0\x8f\xbf\xbf", SIZE_MAX, -EINVAL},
                {"\xed\xa0\x80", SIZE_MAX, -EINVAL},     // surrogate
                {"\xf4\x90\x80\x80", SIZE_MAX, -EINVAL}, // above U+10FFFF
                {"\xef\xbf\xbe", SIZE_MAX, -EINVAL},     // U+FFFE
                {"\xef\xb7\x90", SIZE_MAX, -EINVAL},     // U+FDD0
                {"\xf8\x88\x80\x80\x80", SIZE_MAX, -EINVAL},
                {"\xfc\x84\x80\x80\x80\x80", SIZE_MAX, -EINVAL},
                {"\x80", SIZE_MAX, -EINVAL},
                {"\xc3", SIZE_MAX, -EINVAL},
                {"\xc3\x41", SIZE_MAX, -EINVAL},
                {"\xff", SIZE_MAX, -EINVAL},
        };
        for (const auto &c : cases)
                EXPECT_EQ(utf8_encoded_valid_unichar(c.s, c.length), c.expected) << c.s << " " << c.length;
}

TEST(Utf8, IsValid) {
        for (const char *s : {"", "abc",
                              "gr\xc3\xbc\xc3\x9f"
                              "e",
                              "\xf0\x9f\x98\x80 \xe2\x82\xac"}) {
                EXPECT_EQ(utf8_is_valid(s), s);
                EXPECT_EQ(utf8_is_valid_n(s, strlen(s)), s);
        }
        for (const char *s : {"\xff", "a\xc3", "a\xc3(", "\xed\xa0\x80", "ok\xc0\x80"})
                EXPECT_EQ(utf8_is_valid(s), nullptr) << s;

        // A counted length refuses an embedded NUL; SIZE_MAX stops at it.
        const char with_nul[] = "a\0b";
        EXPECT_EQ(utf8_is_valid_n(with_nul, 3), nullptr);
        EXPECT_EQ(utf8_is_valid_n(with_nul, SIZE_MAX), with_nul);
        EXPECT_EQ(utf8_is_valid_n(with_nul, 1), with_nul);

        // Only the given bytes count: a character cut by the length is invalid, trailing junk is ignored.
        EXPECT_EQ(utf8_is_valid_n("\xc3\xa9", 1), nullptr);
        EXPECT_NE(utf8_is_valid_n("ab\xff", 2), nullptr);
        EXPECT_NE(utf8_is_valid_n("", 0), nullptr);
}

TEST(Utf8, EscapeInvalid) {
        const struct {
                const char *in;
                const char *out;
        } cases[] = {
                {"", ""},
                {"abc", "abc"},
                {"a\xff"
                 "b",
                 "a\xef\xbf\xbd"
                 "b"},
                {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                // Each byte of a broken sequence is replaced on its own; what follows is read afresh.
                {"\xe2\x82"
                 "A",
                 "\xef\xbf\xbd\xef\xbf\xbd"
                 "A"},
                {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
                {"\xed\xa0\x80"
                 "x",
                 "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                 "x"},
                {"\xff\xfe\xc3\xa9\xff", "\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"},
        };
        for (const auto &c : cases) {
                char *r = utf8_escape_invalid(c.in);
                ASSERT_NE(r, nullptr);
                EXPECT_STREQ(r, c.out) << c.in;
                EXPECT_NE(utf8_is_valid(r), nullptr);
                free(r);
        }
}

TEST(Utf8, SkipDataMatchesDecodedLength) {
        // Each lead byte followed by enough continuation bytes: the skip must step exactly over what decodes.
        for (unsigned lead = 0; lead < 256; lead++) {
                char s[8] = {(char) lead, '\x80', '\x80', '\x80', '\x80', '\x80', '\0', '\0'};
                char32_t c;
                int r = utf8_encoded_to_unichar(s, &c);
                unsigned expected = r > 0 ? (unsigned) r : 1; // what doesn't decode is stepped over bytewise
                EXPECT_EQ(utf8_skip_data[lead], expected) << std::hex << lead;
        }
}

TEST(Utf8, UnicharIswide) {
        // The edges of every range, and the characters just outside them (no two ranges touch).
        static const char32_t ranges[][2] = {
                {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
                {0x2FF0, 0x2FFB},   {0x3000, 0x303E},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312D},
                {0x3131, 0x318E},   {0x3190, 0x31BA},   {0x31C0, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0x3247},
                {0x3250, 0x32FE},   {0x3300, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},   {0xA960, 0xA97C},
                {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},
                {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1B000, 0x1B001}, {0x1F200, 0x1F202},
                {0x1F210, 0x1F23A}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F300, 0x1F567}, {0x20000, 0x2FFFD},
                {0x30000, 0x3FFFD},
        };
        for (const auto &r : ranges) {
                EXPECT_TRUE(unichar_iswide(r[0])) << std::hex << (uint32_t) r[0];
                EXPECT_TRUE(unichar_iswide(r[1])) << std::hex << (uint32_t) r[1];
                EXPECT_TRUE(unichar_iswide(r[0] + (r[1] - r[0]) / 2)) << std::hex << (uint32_t) r[0];
                EXPECT_FALSE(unichar_iswide(r[0] - 1)) << std::hex << (uint32_t) r[0] - 1;
                EXPECT_FALSE(unichar_iswide(r[1] + 1)) << std::hex << (uint32_t) r[1] + 1;
        }
        for (char32_t c : {0x0U, 0x41U, 0x10FFFFU, 0xFFFFFFFFU})
                EXPECT_FALSE(unichar_iswide(c)) << std::hex << (uint32_t) c;
}

TEST(Utf8, ConsoleWidth) {
        const struct {
                const char *s;
                int first; // utf8_char_console_width() of the first character
                size_t total;
        } cases[] = {
                {"a\t\xe4\xb8\xad", 1, 11},
                {"\t", 8, 8},
                {"\xe4\xb8\xad\xe6\x96\x87", 2, 4}, // 中文
                {"\xea\xb0\x80", 2, 2},             // U+AC00
                {"\xf0\x9f\x98\x80", 1, 1},         // U+1F600 is outside the wide ranges
                {"\xf0\x9f\x8c\x80", 2, 2},         // U+1F300 is inside
                {"\xc0\x80x", 1, 2},                // decodes, though not valid
                {"\xc3\xa9\n", 1, 2},
                {"a\xff", 1, SIZE_MAX},
                {"\x80", -EINVAL, SIZE_MAX},
                {"\xe4\xb8", -EINVAL, SIZE_MAX}, // cut short by the NUL
        };
        for (const auto &c : cases) {
                EXPECT_EQ(utf8_char_console_width(c.s), c.first) << c.s;
                EXPECT_EQ(utf8_console_width(c.s), c.total) << c.s;
        }
        EXPECT_EQ(utf8_console_width(""), 0U);
        EXPECT_EQ(utf8_console_width(nullptr), 0U);
}

TEST(Utf8, IsPrintableNewline) {
        const struct {
                std::string s;
                bool with_newline, without_newline;
        } cases[] = {
                {"", true, true},           {"abc \xc3\xa9\xe4\xb8\xad", true, true},
                {"a\tb", true, true},       {"a\nb", true, false},
                {"a\rb", false, false},     {std::string("a\0b", 3), false, false},
                {"\x1f", false, false},     {"\x7f", false, false},
                {"\xc2\x80", false, false}, // C1 controls
                {"\xc2\x9f", false, false}, {"\xc2\xa0", true, true},
                {"\xff", false, false},     {"\xed\xa0\x80", false, false}, // surrogate
                {"\xc3", false, false},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(utf8_is_printable_newline(c.s.data(), c.s.size(), true), c.with_newline) << c.s;
                EXPECT_EQ(utf8_is_printable_newline(c.s.data(), c.s.size(), false), c.without_newline) << c.s;
        }
        // Only the given bytes count: a character cut by the length is not printable.
        EXPECT_FALSE(utf8_is_printable("\xc3\xa9", 1));
        EXPECT_TRUE(utf8_is_printable("ab\x01", 2));
}

TEST(Utf8, EscapeNonPrintableFull) {
        const struct {
                const char *s;
                size_t width;
                bool force_ellipsis;
                const char *expected;
        } cases[] = {
                {"abcdef", SIZE_MAX, false, "abcdef"},
                {"abcdef", 4, false, "abc\u2026"},
                {"abcdef", 6, false, "abcdef"},
                {"abcdef", 6, true, "abcde\u2026"},
                {"abcdef", 1, false, "\u2026"},
                {"abcdef", 0, false, ""},
                {"", 5, false, ""},
                {"", 5, true, "\u2026"},
                {"a\x01"
                 "b",
                 10, false, "a\\x01b"},
                {"a\x01"
                 "b",
                 5, false, "a\u2026"}, // no room behind the escape: the ellipsis replaces it
                {"a\x01"
                 "b",
                 4, false, "a\u2026"},
                {"\x7f", SIZE_MAX, false, "\\x7f"},
                {"\xc2\x85", SIZE_MAX, false, "\\xc2\\x85"}, // a C1 control is escaped byte by byte
                {"\xc2\x85", 6, false, "\\xc2\u2026"},
                {"a\xff"
                 "b",
                 SIZE_MAX, false,
                 "a\xef\xbf\xbd"
                 "b"},
                {"\xff\xff", 1, false, "\u2026"},
                {"a\nb\tc", SIZE_MAX, false, "a\nb\tc"},
                {"\tx", 7, false, "\u2026"},
                {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 5, false, "\xe4\xb8\xad\xe4\xb8\xad\u2026"},
                {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 4, false, "\xe4\xb8\xad\u2026"},
        };
        for (const auto &c : cases) {
                char *r = utf8_escape_non_printable_full(c.s, c.width, c.force_ellipsis);
                ASSERT_NE(r, nullptr);
                EXPECT_STREQ(r, c.expected) << c.s << " " << c.width << " " << c.force_ellipsis;
                if (c.width != SIZE_MAX) {
                        EXPECT_LE(utf8_console_width(r), c.width) << c.s;
                }
                free(r);
        }
}
