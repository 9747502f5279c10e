// Tests for cutting words off strings under every extraction flag, with configuration warnings, and
// several words at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "extract-word.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

// An int doesn't convert to the enum type by itself in C++, hence a typed constant for "no flags".
constexpr ExtractFlags NONE = static_cast<ExtractFlags>(0);

// Marks a cursor the case doesn't check.
const char kUnchecked[] = "(unchecked)";

// One input with everything that repeated calls must give: first each of `words` with result 1,
// then one more call that returns `end`. A null `after_first` already means that the cursor is
// NULL, so "not checked" needs the separate marker above.
struct Case {
        const char *input;
        const char *separators;
        ExtractFlags flags;
        std::vector<std::string> words;
        int end = 0;                          // the result after the words: 0, or an error
        const char *error_at = nullptr;       // where the cursor is left by that error
        const char *after_first = kUnchecked; // the cursor after the first word (nullptr: NULL)
};

// Lets PrintToString() show a case readably. Null separators get a text of their own, because
// streaming a null char pointer is undefined, and the stream is switched back to decimal for
// whoever uses it next.
std::ostream &operator<<(std::ostream &os, const Case &c) {
        return os << "input '" << c.input << "' separators '" << (c.separators ?: "(null)") << "' flags 0x" << std::hex
                  << (int) c.flags << std::dec;
}

const Case cases[] = {
        // Plain splitting: separators coalesce and surround words.
        {"  foo bar", nullptr, NONE, {"foo", "bar"}, 0, nullptr, "bar"},
        {"foo \t\n bar \r ", nullptr, NONE, {"foo", "bar"}, 0, nullptr, "bar \r "},
        {"foo   ", nullptr, NONE, {"foo"}, 0, nullptr, nullptr}, // only separators left: the cursor ends
        {"", nullptr, NONE, {}},
        {"   ", nullptr, NONE, {}},
        {":", ":", NONE, {}},
        {"a::b:", ":", NONE, {"a", "b"}, 0, nullptr, "b:"},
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
        {"'a'\"b\"c d", nullptr, EXTRACT_UNQUOTE, {"abc", "d"}},
        {"'a\\'b' c", nullptr, EXTRACT_KEEP_QUOTE, {"'a'b'", "c"}}, // an escaped quote doesn't close
        {"'a:b':c", ":", EXTRACT_UNQUOTE, {"a:b", "c"}, 0, nullptr, "c"},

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
        {"a\\000", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "000"},
        {"\\u0000", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "u0000"},
        {"\\U00000000", nullptr, EXTRACT_C_ESCAPES, {}, -EINVAL, "U00000000"},
        {"\\u0000", nullptr, EXTRACT_C_ESCAPES | EXTRACT_KEEP_BAD_ESCAPES, {"\\u0000"}},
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
        {"\"\\q\"", nullptr, EXTRACT_C_ESCAPES | EXTRACT_UNQUOTE | EXTRACT_KEEP_BAD_ESCAPES, {"\\q"}},

        // Escaped separators.
        {"a\\:b:c", ":", EXTRACT_ESCAPED_SEPARATORS, {"a:b", "c"}},
        {"a\\\\b", ":", EXTRACT_ESCAPED_SEPARATORS, {"a\\b"}},
        {"a\\qb", ":", EXTRACT_ESCAPED_SEPARATORS, {}, -EINVAL, "qb"},
        {"a\\qb", ":", EXTRACT_ESCAPED_SEPARATORS | EXTRACT_KEEP_BAD_ESCAPES, {"a\\qb"}},
        {"a\\:b\\n", ":", EXTRACT_ESCAPED_SEPARATORS | EXTRACT_C_ESCAPES, {"a:b\n"}},
        {"a\\ b\\\\", nullptr, EXTRACT_ESCAPED_SEPARATORS | EXTRACT_C_ESCAPES, {"a b\\"}},

        // Backslash as an ordinary character.
        {"c:\\dir x\\", nullptr, EXTRACT_PLAIN_BACKSLASH, {"c:\\dir", "x\\"}},
        {"'a\\' b", nullptr, EXTRACT_PLAIN_BACKSLASH | EXTRACT_UNQUOTE, {"a\\", "b"}},

        // Empty fields: one word more than there are separators.
        {":a::", ":", EXTRACT_EMPTY_FIELDS, {"", "a", "", ""}, 0, nullptr, "a::"},
        {"", ":", EXTRACT_EMPTY_FIELDS, {""}},
        {"a", ":", EXTRACT_EMPTY_FIELDS, {"a"}, 0, nullptr, nullptr},
        {"a:", ":", EXTRACT_EMPTY_FIELDS, {"a", ""}, 0, nullptr, ""},
        {"a,,b", ",", EXTRACT_EMPTY_FIELDS, {"a", "", "b"}, 0, nullptr, ",b"},
        {"a  b", nullptr, EXTRACT_EMPTY_FIELDS, {"a", "", "b"}},
        {"a:\"b:c\":d", ":", EXTRACT_EMPTY_FIELDS | EXTRACT_UNQUOTE, {"a", "b:c", "d"}},
        {"a:\"b", ":", EXTRACT_EMPTY_FIELDS | EXTRACT_UNQUOTE, {"a"}, -EINVAL, ""},

        // Stopping at the separator leaves the cursor on it; leading separators are still skipped.
        {"a  ,b", " ,", EXTRACT_STOP_AT_SEPARATOR, {"a", "b"}, 0, nullptr, "  ,b"},
        {"a b", nullptr, EXTRACT_STOP_AT_SEPARATOR | EXTRACT_UNQUOTE, {"a", "b"}, 0, nullptr, " b"},
};

} // namespace

TEST(ExtractWord, Table) {
        for (const Case &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c));
                // One cursor serves all calls of a case, so each word is taken from where the
                // previous call stopped.
                const char *p = c.input;
                for (size_t i = 0; i < c.words.size(); i++) {
                        // A new owner per word frees the string before the next one is extracted.
                        OwnedStr w;
                        ASSERT_EQ(extract_first_word(&p, w.put(), c.separators, c.flags), 1);
                        ASSERT_NE(w.get(), nullptr);
                        EXPECT_EQ(std::string(w.get()), c.words[i]);
                        // Compares addresses, not text: the marker is recognized by being that
                        // very array.
                        if (i > 0 || c.after_first == kUnchecked)
                                continue;
                        // A null expectation means that the first word used up the input, together
                        // with any separators behind it.
                        if (!c.after_first) {
                                EXPECT_EQ(p, nullptr);
                                continue;
                        }
                        ASSERT_NE(p, nullptr);
                        // The expected rest is a suffix of the input, so its position follows from
                        // the two lengths. For "  foo bar" with "bar" left, that is 9 - 3 = 6.
                        EXPECT_EQ(p - c.input, (ptrdiff_t) (strlen(c.input) - strlen(c.after_first))) << p;
                }

                // The call after the last expected word gets a poisoned output, which lets the
                // checks tell "set to NULL" at the end from "not written" on an error.
                vxtest::Poisoned<char *> ret;
                // Kept so that a failing call can be checked for not moving the cursor backwards.
                const char *before = p;
                int r = extract_first_word(&p, ret.put(), c.separators, c.flags);
                // Has to stop on a mismatch, because the checks below differ between the end of
                // input and an error.
                ASSERT_EQ(r, c.end);
                if (r == 0) {
                        // The end is reported in three ways at once: result 0, a NULL cursor and a
                        // NULL word.
                        EXPECT_EQ(p, nullptr);
                        EXPECT_EQ(ret.take(), nullptr);
                        // And it stays at the end.
                        EXPECT_EQ(extract_first_word(&p, ret.put(), c.separators, c.flags), 0);
                        continue;
                }
                // After an error the caller has nothing to free.
                EXPECT_TRUE(ret.untouched());
                ASSERT_NE(p, nullptr);
                EXPECT_STREQ(p, c.error_at);
                // Both pointers point into the same input string, which is what makes ordering
                // them meaningful.
                EXPECT_GE(p, before);
        }
}

// With empty fields the cursor stays on the separator, so the caller steps over it.
TEST(ExtractWord, StopAtSeparatorWithEmptyFields) {
        // Two separators make three fields. The first call returns "" and stays on the first
        // comma, the caller steps to "a,", the second returns "a" and stops at the last comma, and
        // after another step the third returns "" and ends the cursor.
        const char *input = ",a,";
        const char *p = input;
        const ExtractFlags flags = EXTRACT_EMPTY_FIELDS | EXTRACT_STOP_AT_SEPARATOR;
        std::vector<std::string> words;
        for (;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), ",", flags);
                ASSERT_GE(r, 0);
                if (r == 0)
                        break;
                words.push_back(w.get());
                // Ends the test if the cursor should stop advancing, where the loop would
                // otherwise go on collecting words without end.
                ASSERT_LE(words.size(), 3U);
                if (p) {
                        EXPECT_EQ(*p, ',');
                        // Without this step the next call would start on the same separator and
                        // return the same empty field again.
                        p++;
                }
        }
        EXPECT_EQ(words, (std::vector<std::string>{"", "a", ""}));
}

// With empty fields asked for, an empty string still holds one empty word. A NULL cursor is what
// says that nothing is left, so the same flag gives 0 here.
TEST(ExtractWord, NullCursor) {
        const char *p = nullptr;
        vxtest::Poisoned<char *> ret;
        EXPECT_EQ(extract_first_word(&p, ret.put(), nullptr, EXTRACT_EMPTY_FIELDS), 0);
        EXPECT_EQ(ret.get(), nullptr);
        EXPECT_EQ(p, nullptr);
}

// Quotes can be kept in the word or removed from it, so asking for both aborts. The pattern needs
// only one flag's name to appear in the message.
TEST(ExtractWordDeathTest, ConflictingQuoteFlags) {
        const char *p = "a";
        char *ret = nullptr;
        EXPECT_DEATH(extract_first_word(&p, &ret, nullptr, EXTRACT_KEEP_QUOTE | EXTRACT_UNQUOTE), "EXTRACT_KEEP_QUOTE");
}

// Both the cursor's address and the output are required, unlike the separators, which may be null.
TEST(ExtractWordDeathTest, NullArguments) {
        const char *p = "a";
        char *ret = nullptr;
        EXPECT_DEATH(extract_first_word(nullptr, &ret, nullptr, NONE), vxtest::assertion_failed("p"));
        EXPECT_DEATH(extract_first_word(&p, nullptr, nullptr, NONE), vxtest::assertion_failed("ret"));
}

TEST(ExtractWord, ManyWords) {
        // Each row has three outputs. With fewer words the remaining outputs become NULL and the
        // count is smaller; with more, the cursor stays at what is left, "d" for "a b c d".
        const struct {
                const char *input;
                ExtractFlags flags;
                int expected;
                const char *a, *b, *c; // the outputs; NULL for none
                const char *rest;      // the cursor after the call
        } cases[] = {
                {"a b", NONE, 2, "a", "b", nullptr, nullptr},
                {"a b c d", NONE, 3, "a", "b", "c", "d"},
                {"", NONE, 0, nullptr, nullptr, nullptr, nullptr},
                {"  ", NONE, 0, nullptr, nullptr, nullptr, nullptr},
                {"'a b' c", EXTRACT_UNQUOTE, 2, "a b", "c", nullptr, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.input);
                const char *p = c.input;
                // The third output is named `d` because `c` is the case.
                vxtest::Poisoned<char *> a, b, d;
                ASSERT_EQ(extract_many_words(&p, nullptr, c.flags, a.put(), b.put(), d.put()), c.expected);
                // Takes each string out of its wrapper once, so this loop owns it and frees it,
                // also when the comparison fails. free() accepts the NULL of an unused output.
                for (auto [got, want] : {std::pair{a.take(), c.a}, {b.take(), c.b}, {d.take(), c.c}}) {
                        if (!want)
                                EXPECT_EQ(got, nullptr);
                        else
                                EXPECT_STREQ(got, want);
                        free(got);
                }
                if (c.rest)
                        EXPECT_STREQ(p, c.rest);
                else
                        EXPECT_EQ(p, nullptr);
        }
}

TEST(ExtractWord, ManyWordsErrorsAndCounts) {
        // An error frees what was taken and leaves every output as it was.
        const char *p = "a b \"c";
        // "a" and "b" are extracted well before the open quote makes the third word fail, so they
        // have to be released inside the call, and the caller must not see them.
        vxtest::Poisoned<char *> a, b, c;
        EXPECT_EQ(extract_many_words(&p, nullptr, EXTRACT_UNQUOTE, a.put(), b.put(), c.put()), -EINVAL);
        EXPECT_TRUE(a.untouched());
        EXPECT_TRUE(b.untouched());
        EXPECT_TRUE(c.untouched());

        // No outputs: nothing is extracted.
        p = "a b";
        // Calls the function directly with nothing but the terminator of the output list. The cast
        // gives the variadic argument the pointer type that is read there.
        EXPECT_EQ(extract_many_words_internal(&p, nullptr, NONE, (char **) nullptr), 0);
        EXPECT_STREQ(p, "a b");

        // More outputs than a small stack array holds.
        p = "1 2 3 4 5 6 7 8 9 10 11";
        // Left uninitialized, since a result of 10 means that all ten were written.
        char *w[10];
        ASSERT_EQ(extract_many_words(&p, nullptr, NONE, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8],
                                     &w[9]),
                  10);
        for (int i = 0; i < 10; i++) {
                // The inputs are the numbers from 1, so word i must read i + 1. This also shows
                // that the outputs are filled in argument order.
                EXPECT_EQ(std::string(w[i]), std::to_string(i + 1));
                free(w[i]);
        }
        EXPECT_STREQ(p, "11");

        // Fewer words than outputs on the heap path: the rest are NULL.
        p = "x";
        // Each output is poisoned on its own, so a NULL found afterwards was written by the call.
        vxtest::Poisoned<char *> v[10];
        ASSERT_EQ(extract_many_words(&p, nullptr, NONE, v[0].put(), v[1].put(), v[2].put(), v[3].put(), v[4].put(),
                                     v[5].put(), v[6].put(), v[7].put(), v[8].put(), v[9].put()),
                  1);
        // The temporary owner lives until the comparison is done and then frees the word.
        EXPECT_STREQ(OwnedStr{v[0].take()}.get(), "x");
        for (int i = 1; i < 10; i++)
                EXPECT_EQ(v[i].get(), nullptr);
}

TEST(ExtractWordDeathTest, ManyWordsNullOutput) {
        const char *p = "a b";
        char *a = nullptr;
        char **none = nullptr;
        // A null output among the arguments must abort and not be taken for the end of the list.
        // The pattern accepts whichever assertion notices it.
        EXPECT_DEATH(extract_many_words(&p, nullptr, NONE, &a, none), "Assertion '.*' failed");
        EXPECT_DEATH(extract_many_words_internal(nullptr, nullptr, NONE, &a, (char **) nullptr),
                     vxtest::assertion_failed("p"));
}

TEST(ExtractWord, AndWarn) {
        // Hides the outer type of the same name. These rows add the message that must reach the
        // log and its priority, "4" for a warning and "3" for an error, as the journal's text
        // fields have them.
        struct Case {
                const char *input;
                ExtractFlags flags;
                int expected;
                const char *word;     // the word taken, if any
                const char *rest;     // the cursor after a success
                const char *priority; // of the one message logged; NULL: none
                const char *message;
        };
        // In "a\qb c" the unknown escape makes the first attempt fail. The second keeps the
        // backslash, returns "a\qb" and leaves "c", and only a warning is logged. An open quote
        // fails in both attempts, so it is reported as an error. When the caller already asked to
        // keep bad escapes there is nothing to retry, and the message is the general one.
        const Case cases[] = {
                {"foo bar", NONE, 1, "foo", "bar", nullptr, nullptr},
                {"", NONE, 0, nullptr, nullptr, nullptr, nullptr},
                // An unknown escape: retried keeping it, with a warning.
                {"a\\qb c", EXTRACT_C_ESCAPES, 1, "a\\qb", "c", "4",
                 "/etc/x.conf:7: Ignoring unknown escape sequences: \"a\\qb\""},
                {"a\\qb\\", EXTRACT_C_ESCAPES, 1, "a\\qb\\", nullptr, "4",
                 "/etc/x.conf:7: Ignoring unknown escape sequences: \"a\\qb\\\""},
                // Still invalid when keeping bad escapes: the quoting.
                {"\"abc", EXTRACT_UNQUOTE, -EINVAL, nullptr, nullptr, "3",
                 "/etc/x.conf:7: Unbalanced quoting, ignoring: \"the value\""},
                // No retry when bad escapes were kept already.
                {"\"abc", EXTRACT_UNQUOTE | EXTRACT_KEEP_BAD_ESCAPES, -EINVAL, nullptr, nullptr, "3",
                 "/etc/x.conf:7: Unable to decode word \"the value\", ignoring: Invalid argument"},
        };
        // The listener receives what the calls log, so each case can be checked for its message
        // directly after its call.
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                for (const Case &c : cases) {
                        // The retry starts from where the first attempt did.
                        SCOPED_TRACE(c.input);
                        const char *p = c.input;
                        vxtest::Poisoned<char *> ret;
                        // The unit, file and line are there for the log alone: they come back as
                        // the message's prefix and as its fields.
                        int r = extract_first_word_and_warn(&p, ret.put(), nullptr, c.flags, "x.service", "/etc/x.conf",
                                                            7, "the value");
                        ASSERT_EQ(r, c.expected);
                        if (r > 0) {
                                // Moves the word into a temporary owner, which frees it after the
                                // comparison.
                                EXPECT_STREQ(OwnedStr{ret.take()}.get(), c.word);
                                if (c.rest)
                                        EXPECT_STREQ(p, c.rest);
                                else
                                        EXPECT_EQ(p, nullptr);
                        } else if (r == 0)
                                EXPECT_EQ(ret.get(), nullptr);
                        else
                                EXPECT_TRUE(ret.untouched());

                        // Runs for the rows without a message too, where a null text stands for no
                        // message expected.
                        EXPECT_TRUE(vxtest::logged(
                                journal, c.message,
                                {{"PRIORITY", c.priority}, {"CONFIG_LINE", "7"}, {"USER_UNIT", "x.service"}}));
                }

                // Whether or not the message gets through, the error is the same.
                log_set_max_level(LOG_CRIT);
                const char *p = "\"abc";
                vxtest::Poisoned<char *> ret;
                EXPECT_EQ(
                        extract_first_word_and_warn(&p, ret.put(), nullptr, EXTRACT_UNQUOTE, nullptr, nullptr, 0, "v"),
                        -EINVAL);
                EXPECT_TRUE(ret.untouched());
                // Confirms that the message was really held back, so the result above didn't
                // depend on logging it.
                EXPECT_TRUE(journal.drain().empty());
        });
}
