// Tests for cutting words off strings under every extraction flag.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "extract-word.h"

namespace {

constexpr ExtractFlags NONE = static_cast<ExtractFlags>(0);

struct Case {
        const char *input;
        const char *separators;
        ExtractFlags flags;
        std::vector<std::string> words;
        int end = 0;                    // the result after the words: 0, or an error
        const char *error_at = nullptr; // where the cursor is left by that error
};

std::ostream &operator<<(std::ostream &os, const Case &c) {
        return os << "input '" << c.input << "' separators '" << (c.separators ?: "(null)") << "' flags 0x" << std::hex
                  << (int) c.flags << std::dec;
}

const Case cases[] = {
        // Plain splitting: separators coalesce and surround words.
        {"  foo bar", nullptr, NONE, {"foo", "bar"}},
        {"foo \t\n bar \r ", nullptr, NONE, {"foo", "bar"}},
        {"", nullptr, NONE, {}},
        {"   ", nullptr, NONE, {}},
        {"a::b:", ":", NONE, {"a", "b"}},
        {"a b", ":", NONE, {"a b"}},
        {"\xc3\xa4 \xf0\x9f\x98\x80", nullptr, NONE, {"\xc3\xa4", "\xf0\x9f\x98\x80"}},
        {"console,kmsg", ",", NONE, {"console", "kmsg"}},

        // Quotes are ordinary characters unless asked for.
        {"a\"b c\"d", nullptr, NONE, {"a\"b", "c\"d"}},
        {"a\"b c\"d", nullptr, EXTRACT_UNQUOTE, {"ab cd"}},
        {"a\"b c\"d", nullptr, EXTRACT_KEEP_QUOTE, {"a\"b c\"d"}},
        {"'a\"b' \"c'd\"", nullptr, EXTRACT_UNQUOTE, {"a\"b", "c'd"}},
        {"\"\" ''", nullptr, EXTRACT_UNQUOTE, {"", ""}},
        {"\"a b\"   c", nullptr, EXTRACT_UNQUOTE, {"a b", "c"}},
        {"\"abc", nullptr, EXTRACT_UNQUOTE, {}, -EINVAL, ""},
        {"x \"abc", nullptr, EXTRACT_KEEP_QUOTE, {"x"}, -EINVAL, ""},
        {"\"abc", nullptr, EXTRACT_UNQUOTE | EXTRACT_LENIENT, {"abc"}},
        {"'abc", nullptr, EXTRACT_KEEP_QUOTE | EXTRACT_LENIENT, {"'abc"}},

        // Without escape flags a backslash takes the next character literally.
        {"a\\ b c", nullptr, NONE, {"a b", "c"}},
        {"a\\nb", nullptr, NONE, {"anb"}},
        {"\"a\\\"b\"", nullptr, EXTRACT_UNQUOTE, {"a\"b"}},
        {"a\\\"b c\"", nullptr, EXTRACT_UNQUOTE, {"a\"b"}, -EINVAL, ""},

        // Trailing backslashes.
        {"abc\\", nullptr, NONE, {}, -EINVAL, ""},
        {"abc\\", nullptr, EXTRACT_LENIENT, {"abc"}},
        {"abc\\", nullptr, EXTRACT_KEEP_BAD_ESCAPES, {"abc\\"}},
        {"abc\\", nullptr, EXTRACT_KEEP_BAD_ESCAPES | EXTRACT_LENIENT, {"abc\\"}},
        {"\"abc\\", nullptr, EXTRACT_UNQUOTE, {}, -EINVAL, ""},
        {"\"abc\\", nullptr, EXTRACT_UNQUOTE | EXTRACT_LENIENT, {"abc"}},
        {"\"abc\\", nullptr, EXTRACT_UNQUOTE | EXTRACT_KEEP_BAD_ESCAPES, {}, -EINVAL, ""},
        {"\"abc\\", nullptr, EXTRACT_UNQUOTE | EXTRACT_KEEP_BAD_ESCAPES | EXTRACT_LENIENT, {"abc\\"}},

        // C escapes.
        {"\\x41", nullptr, EXTRACT_C_ESCAPES, {"A"}},
        {"\\x00", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "x00"},
        {"\\x00", nullptr, EXTRACT_C_ESCAPES | EXTRACT_KEEP_BAD_ESCAPES, {"\\x00"}},
        {"\\xff\\101",
         nullptr,
         EXTRACT_C_ESCAPES,
         {"\xff"
          "A"}},
        {"\\400", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "400"},
        {"\\u00e9", nullptr, EXTRACT_C_ESCAPES, {"\xc3\xa9"}},
        {"\\U0001F600", nullptr, EXTRACT_C_ESCAPES, {"\xf0\x9f\x98\x80"}},
        {"\\U00110000", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "U00110000"},
        {"\\u12", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "u12"},
        {"a\\nb\\tc\\sd", nullptr, EXTRACT_C_ESCAPES, {"a\nb\tc d"}},
        {"\\\\ \\\" \\'", nullptr, EXTRACT_C_ESCAPES, {"\\", "\"", "'"}},
        {"a\\qb", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "qb"},
        {"a\\qb", nullptr, EXTRACT_C_ESCAPES | EXTRACT_KEEP_BAD_ESCAPES, {"a\\qb"}},
        {"a\\ b", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, " b"},
        {"'a\\x41 b'", nullptr, EXTRACT_C_ESCAPES | EXTRACT_UNQUOTE, {"aA b"}},

        // Escaped separators.
        {"a\\:b:c", ":", EXTRACT_ESCAPED_SEPARATORS, {"a:b", "c"}},
        {"a\\\\b", ":", EXTRACT_ESCAPED_SEPARATORS, {"a\\b"}},
        {"a\\qb", ":", EXTRACT_ESCAPED_SEPARATORS, {}, -EINVAL, "qb"},
        {"a\\qb", ":", EXTRACT_ESCAPED_SEPARATORS | EXTRACT_KEEP_BAD_ESCAPES, {"a\\qb"}},
        {"a\\:b\\n", ":", EXTRACT_ESCAPED_SEPARATORS | EXTRACT_C_ESCAPES, {"a:b\n"}},

        // Backslash as an ordinary character.
        {"c:\\dir x\\", nullptr, EXTRACT_PLAIN_BACKSLASH, {"c:\\dir", "x\\"}},
        {"'a\\' b", nullptr, EXTRACT_PLAIN_BACKSLASH | EXTRACT_UNQUOTE, {"a\\", "b"}},

        // Empty fields: one word more than there are separators.
        {":a::", ":", EXTRACT_EMPTY_FIELDS, {"", "a", "", ""}},
        {"", ":", EXTRACT_EMPTY_FIELDS, {""}},
        {"a", ":", EXTRACT_EMPTY_FIELDS, {"a"}},
        {"a:\"b:c\":d", ":", EXTRACT_EMPTY_FIELDS | EXTRACT_UNQUOTE, {"a", "b:c", "d"}},
};

// Frees the word when the test is done with it.
struct Word {
        char *s = nullptr;
        ~Word() { free(s); }
};

} // namespace

TEST(ExtractWord, Table) {
        for (const Case &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c));
                const char *p = c.input;
                for (const std::string &expected : c.words) {
                        Word w;
                        ASSERT_EQ(extract_first_word(&p, &w.s, c.separators, c.flags), 1);
                        ASSERT_NE(w.s, nullptr);
                        EXPECT_EQ(std::string(w.s), expected);
                }

                char sentinel = 0;
                char *ret = &sentinel;
                const char *before = p;
                int r = extract_first_word(&p, &ret, c.separators, c.flags);
                ASSERT_EQ(r, c.end);
                if (r == 0) {
                        EXPECT_EQ(p, nullptr);
                        EXPECT_EQ(ret, nullptr);
                        // And it stays at the end.
                        EXPECT_EQ(extract_first_word(&p, &ret, c.separators, c.flags), 0);
                        continue;
                }
                EXPECT_EQ(ret, &sentinel);
                ASSERT_NE(p, nullptr);
                EXPECT_STREQ(p, c.error_at);
                EXPECT_GE(p, before);
        }
}

TEST(ExtractWord, Cursor) {
        const char *input = "  foo bar";
        const char *p = input;
        Word a, b;
        ASSERT_EQ(extract_first_word(&p, &a.s, nullptr, NONE), 1);
        EXPECT_STREQ(a.s, "foo");
        EXPECT_EQ(p, input + 6);
        ASSERT_EQ(extract_first_word(&p, &b.s, nullptr, NONE), 1);
        EXPECT_STREQ(b.s, "bar");
        EXPECT_EQ(p, nullptr);

        // Empty fields move past one separator only.
        input = "a,,b";
        p = input;
        Word c;
        ASSERT_EQ(extract_first_word(&p, &c.s, ",", EXTRACT_EMPTY_FIELDS), 1);
        EXPECT_EQ(p, input + 2);
}

TEST(ExtractWord, StopAtSeparator) {
        const char *input = "a  ,b";
        const char *p = input;
        Word a;
        ASSERT_EQ(extract_first_word(&p, &a.s, " ,", EXTRACT_STOP_AT_SEPARATOR), 1);
        EXPECT_STREQ(a.s, "a");
        EXPECT_EQ(p, input + 1);

        // Leading separators are still skipped without empty fields.
        Word b;
        ASSERT_EQ(extract_first_word(&p, &b.s, " ,", EXTRACT_STOP_AT_SEPARATOR), 1);
        EXPECT_STREQ(b.s, "b");
        EXPECT_EQ(p, nullptr);

        // With empty fields, the cursor stays on a leading separator too: the caller steps over it.
        input = ",a";
        p = input;
        Word c;
        ASSERT_EQ(extract_first_word(&p, &c.s, ",", EXTRACT_EMPTY_FIELDS | EXTRACT_STOP_AT_SEPARATOR), 1);
        EXPECT_STREQ(c.s, "");
        EXPECT_EQ(p, input);
}

TEST(ExtractWord, NullCursor) {
        const char *p = nullptr;
        char sentinel = 0;
        char *ret = &sentinel;
        EXPECT_EQ(extract_first_word(&p, &ret, nullptr, EXTRACT_EMPTY_FIELDS), 0);
        EXPECT_EQ(ret, nullptr);
        EXPECT_EQ(p, nullptr);
}

TEST(ExtractWordDeathTest, ConflictingQuoteFlags) {
        const char *p = "a";
        char *ret = nullptr;
        EXPECT_DEATH(extract_first_word(&p, &ret, nullptr, EXTRACT_KEEP_QUOTE | EXTRACT_UNQUOTE), "EXTRACT_KEEP_QUOTE");
}
