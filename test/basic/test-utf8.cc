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
