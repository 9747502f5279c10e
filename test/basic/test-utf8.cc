// Tests for UTF-8 and UTF-16 decoding, encoding, validation, conversion and repair.
#include <gtest/gtest.h>

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "alloc-util.h"
#include "death-text.h"
#include "malloc-string.h"
#include "owned.h"
#include "poisoned.h"
#include "utf8.h"

using vxtest::take_string;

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
                {"\xed\xa0\x80", SIZE_MAX, -EINVAL},         // surrogate
                {"\xf4\x90\x80\x80", SIZE_MAX, -EINVAL},     // above U+10FFFF
                {"\xef\xbf\xbe", SIZE_MAX, -EINVAL},         // U+FFFE
                {"\xef\xb7\x90", SIZE_MAX, -EINVAL},         // U+FDD0
                {"\xf4\x8f\xbf\xbf", SIZE_MAX, -EINVAL},     // U+10FFFF, a non-character
                {"\xf0\x9f\xbf\xbe", SIZE_MAX, -EINVAL},     // U+1FFFE
                {"\xee\x80\x80", SIZE_MAX, 3},               // U+E000, right after the surrogates
                {"\xed\x9f\xbf", SIZE_MAX, 3},               // U+D7FF, right before them
                {"\xf8\x88\x80\x80\x80", SIZE_MAX, -EINVAL}, // 5- and 6-byte forms, also of small values
                {"\xfc\x84\x80\x80\x80\x80", SIZE_MAX, -EINVAL},
                {"\xf8\x80\x80\x81\x81", SIZE_MAX, -EINVAL},
                {"\xfc\x80\x80\x80\x81\x81", SIZE_MAX, -EINVAL},
                {"\xf0\x9f\x98\x80", 3, -EINVAL},    // truncated by the length
                {"\xf0\x9f\x98", SIZE_MAX, -EINVAL}, // truncated by the NUL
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
                // A forced ellipsis behind text that fits takes 3 bytes more than the escaped text.
                {"\x01", 10, true, "\\x01\u2026"},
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

// Every code point: the encoder's output decodes back, and is accepted exactly when the code point is valid.
TEST(Utf8, EncodeDecodeAllCodePoints) {
        for (char32_t c = 1; c <= 0x10FFFF; c++) {
                char buf[4];
                size_t n = utf8_encode_unichar(buf, c);
                ASSERT_GE(n, 1U);
                char32_t back = 0;
                ASSERT_EQ(utf8_encoded_to_unichar(buf, &back), (int) n) << std::hex << (uint32_t) c;
                ASSERT_EQ(back, c);
                ASSERT_EQ(utf8_encoded_valid_unichar(buf, n), unichar_is_valid(c) ? (int) n : -EINVAL)
                        << std::hex << (uint32_t) c;
                ASSERT_EQ(utf8_skip_data[(uint8_t) buf[0]], n);
        }
}

TEST(Utf8, PrevChar) {
        const char s[] = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";
        const char *end = s + strlen(s);
        const size_t starts[] = {10, 6, 3, 1, 0}; // z, U+1F600, 中, é, a
        const char *p = end;
        for (size_t i : starts) {
                p = utf8_prev_char(p);
                EXPECT_EQ(p, s + i);
        }
}

TEST(Utf8, AsciiIsValid) {
        const struct {
                std::string s;
                size_t len;
                bool valid;
        } cases[] = {
                {"", SIZE_MAX, true},
                {"abc\x01\x7f", SIZE_MAX, true},
                {"ab\x80", SIZE_MAX, false},
                {"\xc3\xa9", SIZE_MAX, false},
                {std::string("a\0\xff", 3), SIZE_MAX, true}, // stops at the NUL
                {std::string("a\0b", 3), 3, false},          // a counted NUL is not in 1–127
                {"ab\xff", 2, true},
                {"ab\xff", 3, false},
                {"", 0, true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(ascii_is_valid_n(c.s.c_str(), c.len), c.valid ? c.s.c_str() : nullptr) << c.s << " " << c.len;
        EXPECT_NE(ascii_is_valid("x"), nullptr);
}

TEST(Utf8, NCodepoints) {
        const struct {
                const char *s;
                size_t n;
        } cases[] = {
                {"", 0},
                {"abc", 3},
                {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 3},
                {"a\xff", SIZE_MAX},
                {"\xc0\x80", SIZE_MAX}, // overlong
                {"\xed\xa0\x80", SIZE_MAX},
                {"\xe4\xb8", SIZE_MAX},
        };
        for (const auto &c : cases)
                EXPECT_EQ(utf8_n_codepoints(c.s), c.n) << c.s;
}

TEST(Utf8, ToAscii) {
        const struct {
                const char *s;
                char replacement;
                const char *expected;
        } cases[] = {
                {"", '?', ""},
                {"abc", '?', "abc"},
                {"gr\xc3\xbc\xc3\x9f"
                 "e",
                 '_', "gr__e"},
                {"\xf0\x9f\x98\x80!", '*', "*!"},
        };
        for (const auto &c : cases) {
                char *r = nullptr;
                ASSERT_EQ(utf8_to_ascii(c.s, c.replacement, &r), 0) << c.s;
                EXPECT_EQ(take_string(r), c.expected);
        }

        for (const char *s : {"a\xff", "\xc0\x80", "ok\xed\xa0\x80", "\xe4\xb8"}) {
                vxtest::Poisoned<char *> r;
                EXPECT_EQ(utf8_to_ascii(s, '?', r.put()), -EINVAL) << s;
                EXPECT_TRUE(r.untouched());
        }
}

TEST(Utf16, EncodeUnichar) {
        const struct {
                char32_t c;
                std::u16string units;
        } cases[] = {
                {0x41, u"A"},
                {0xD7FF, u"\xd7ff"},
                {0xE000, u"\xe000"},
                {0xFFFF, u"\xffff"},
                {0x10000, {0xD800, 0xDC00}},
                {0x1F600, {0xD83D, 0xDE00}},
                {0x10FFFF, {0xDBFF, 0xDFFF}},
                {0xD800, {}}, // surrogates and values beyond Unicode give nothing
                {0xDFFF, {}},
                {0x110000, {}},
                {0xFFFFFFFF, {}},
        };
        for (const auto &c : cases) {
                char16_t buf[3] = {0x4711, 0x4711, 0x4711};
                ASSERT_EQ(utf16_encode_unichar(buf, c.c), c.units.size()) << std::hex << (uint32_t) c.c;
                EXPECT_EQ(std::u16string(buf, c.units.size()), c.units) << std::hex << (uint32_t) c.c;
                EXPECT_EQ(buf[c.units.size()], 0x4711) << "wrote past its count";
        }
}

TEST(Utf16, Utf8ToUtf16) {
        const struct {
                std::string in;
                size_t length;
                std::u16string expected;
        } cases[] = {
                {"", SIZE_MAX, u""},
                {"abc", 0, u""},
                {"abc", 2, u"ab"},
                {"\xf0\x9f\x98\x80", SIZE_MAX, {0xD83D, 0xDE00}},
                {"a\xc3\xa9\xe4\xb8\xad", SIZE_MAX, u"a\u00e9\u4e2d"},
                // Bytes that don't start a complete sequence become units of their own value.
                {"\x80", SIZE_MAX, {0x80}},
                {"a\xff"
                 "b",
                 SIZE_MAX,
                 {'a', 0xFF, 'b'}},
                {"\xe4\xb8"
                 "A",
                 SIZE_MAX,
                 {0xE4, 0xB8, 'A'}},
                {"\xc3\xa9", 1, {0xC3}}, // cut by the length
                // Decoding doesn't check the form: a surrogate or a 5-byte value gives no unit at all.
                {"a\xed\xa0\x80"
                 "b",
                 SIZE_MAX, u"ab"},
                {"a\xf8\x88\x80\x80\x80"
                 "b",
                 SIZE_MAX, u"ab"},
                {"\xc1\x81", SIZE_MAX, u"A"},
        };
        for (const auto &c : cases) {
                Owned<char16_t, free> r{utf8_to_utf16(c.in.c_str(), c.length)};
                ASSERT_TRUE(r);
                EXPECT_EQ(std::u16string(r.get()), c.expected) << c.in << " " << c.length;
        }

        // The terminating 0 unit is written behind everything, and a counted NUL is converted too.
        Owned<char16_t, free> r{utf8_to_utf16("a\0b", 3)};
        ASSERT_TRUE(r);
        EXPECT_EQ(std::u16string(r.get(), 4), std::u16string(u"a\0b\0", 4));
}

TEST(Utf16, Utf16ToUtf8) {
        const struct {
                std::u16string in;
                size_t length; // bytes; SIZE_MAX: up to the 0 unit
                std::string expected;
        } cases[] = {
                {u"", SIZE_MAX, ""},
                {u"abc", 0, ""},
                {u"abc", 4, "ab"},
                {u"abc", 5, "ab"}, // an odd last byte is ignored
                {u"a\u00e9\u4e2d", SIZE_MAX, "a\xc3\xa9\xe4\xb8\xad"},
                {{0xD83D, 0xDE00}, SIZE_MAX, "\xf0\x9f\x98\x80"},
                {{0xDBFF, 0xDFFF}, SIZE_MAX, "\xf4\x8f\xbf\xbf"},
                {{0xD83D, 0x0041}, SIZE_MAX, "A"}, // a high surrogate without its low half is dropped
                {{0xD83D, 0xD83D, 0xDE00}, SIZE_MAX, "\xf0\x9f\x98\x80"},
                {{0xDE00, 0x0041}, SIZE_MAX, "A"},  // so is a lone low surrogate
                {{0x0041, 0xD83D, 0x0042}, 4, "A"}, // a high surrogate as the last unit ends it
                {{0x0041, 0xD83D, 0xDE00}, 4, "A"}, // even with its low half behind the length
                {{0x0041, 0xDE00, 0xD83D, 0xDE00}, SIZE_MAX, "A\xf0\x9f\x98\x80"},
                {{0xFFFE, 0xFFFF}, SIZE_MAX, "\xef\xbf\xbe\xef\xbf\xbf"}, // non-characters pass
        };
        for (const auto &c : cases) {
                size_t length = c.length;
                EXPECT_EQ(take_string(utf16_to_utf8(c.in.c_str(), length)), c.expected)
                        << testing::PrintToString(c.in) << " " << length;
        }
}

TEST(Utf16, Strlen) {
        EXPECT_EQ(char16_strlen(u""), 0U);
        EXPECT_EQ(char16_strlen(u"ab\xd83d\xde00"), 4U);
        EXPECT_EQ(char16_strsize(u""), 2U);
        EXPECT_EQ(char16_strsize(u"ab\xd83d\xde00"), 10U);
        EXPECT_EQ(char16_strsize(nullptr), 0U);
}

namespace {

// Converts with the C library's iconv; nullopt when it refuses the input.
std::optional<std::string> iconv_convert(const char *from, const char *to, const std::string &in) {
        iconv_t cd = iconv_open(to, from);
        if (cd == (iconv_t) -1)
                throw std::runtime_error("iconv_open failed");
        ScopeGuard close([&] { iconv_close(cd); });

        std::string out(in.size() * 2 + 16, '\0');
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        if (iconv(cd, &ip, &il, &op, &ol) == (size_t) -1)
                return std::nullopt;
        out.resize(out.size() - ol);
        return out;
}

constexpr const char *kUtf16Host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";

} // namespace

// Every code point but NUL and the surrogates, converted both ways by us and by the C library.
TEST(Utf16, MatchesIconvForValidText) {
        std::string utf8;
        for (char32_t c = 1; c <= 0x10FFFF; c++) {
                if (c >= 0xD800 && c <= 0xDFFF)
                        continue;
                char buf[4];
                utf8.append(buf, utf8_encode_unichar(buf, c));
        }

        std::optional<std::string> theirs = iconv_convert("UTF-8", kUtf16Host, utf8);
        ASSERT_TRUE(theirs);
        Owned<char16_t, free> ours{utf8_to_utf16(utf8.data(), utf8.size())};
        ASSERT_TRUE(ours);
        ASSERT_EQ(char16_strsize(ours.get()), theirs->size() + 2);
        EXPECT_EQ(memcmp(ours.get(), theirs->data(), theirs->size()), 0);

        // Back again, from the C library's UTF-16 (copied so that it is aligned for 16-bit units).
        std::u16string units(theirs->size() / 2, u'\0');
        memcpy(units.data(), theirs->data(), theirs->size());
        EXPECT_EQ(take_string(utf16_to_utf8(units.data(), theirs->size())), utf8);
        EXPECT_EQ(take_string(utf16_to_utf8(units.c_str(), SIZE_MAX)), utf8);

        std::optional<std::string> back = iconv_convert(kUtf16Host, "UTF-8", *theirs);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, utf8);
}

// The C library refuses lone surrogates; we drop them and keep what surrounds them.
TEST(Utf16, LoneSurrogatesWhereIconvRefuses) {
        for (const std::u16string &in : {std::u16string{'a', 0xD800, 'b'}, std::u16string{'a', 0xDC00, 'b'},
                                         std::u16string{'a', 0xDBFF, 0xDBFF, 'b'}}) {
                std::string bytes(reinterpret_cast<const char *>(in.data()), in.size() * 2);
                EXPECT_FALSE(iconv_convert(kUtf16Host, "UTF-8", bytes));
                EXPECT_EQ(take_string(utf16_to_utf8(in.c_str(), SIZE_MAX)), "ab");
        }
}

TEST(Utf16DeathTest, Arguments) {
        EXPECT_DEATH((void) utf16_to_utf8(nullptr, 2), vxtest::assertion_failed("s || length == 0"));
        EXPECT_DEATH((void) utf8_to_utf16(nullptr, 2), vxtest::assertion_failed("s || length == 0"));
}
