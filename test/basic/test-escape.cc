// Tests for backslash, hexadecimal, octal and decimal escaping, shell quoting and object-path labels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "death-text.h"
#include "escape.h"
#include "fd-util.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

// Takes a malloc'd result, so that a table loop can compare and free it in one step.
std::optional<std::string> take(char *s) {
        // Null becomes nullopt rather than an empty string, so a failed call and an empty result
        // stay distinct in the comparisons.
        if (!s)
                return std::nullopt;
        // The copy ends at the first NUL. Results that may contain NUL bytes are therefore
        // compared by their returned length elsewhere, not through this helper.
        std::string r = s;
        free(s);
        return r;
}

// C++ doesn't convert a plain 0 to an enum type, so the empty flag sets need a cast; naming them
// once keeps the tables readable.
constexpr CUnescapeFlags UNESCAPE_NONE = static_cast<CUnescapeFlags>(0);
constexpr XescapeFlags XESCAPE_NONE = static_cast<XescapeFlags>(0);
constexpr ShellQuoteFlags QUOTE_NONE = static_cast<ShellQuoteFlags>(0);

} // namespace

// The input starts behind the backslash. The result is the number of input bytes used, so "xFfz"
// gives 3 and leaves the "z" for the caller, or -EINVAL.
TEST(Escape, CunescapeOne) {
        const struct {
                const char *p;
                // SIZE_MAX lets the terminating NUL end the input. A smaller number is a hard
                // limit: "x41" needs 3 bytes and fails with 2, although the missing digit is there
                // in memory.
                size_t length;
                bool accept_nul;
                int expected;
                uint32_t value;
                // True for hexadecimal and octal escapes, which stand for one raw byte, and false
                // for the others, which stand for a character. The caller needs it to tell "xff",
                // a single byte, from "u00e9", which takes two bytes in UTF-8.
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
                // No row expects this value, so it reveals both a result that was never stored and
                // one that was stored on failure.
                char32_t u = 0x4711;
                // Starts out the other way round, so that a result that isn't written shows.
                bool eight_bit = !c.eight_bit;
                int r = cunescape_one(c.p, c.length, &u, &eight_bit, c.accept_nul);
                ASSERT_EQ(r, c.expected);
                // On failure neither output may be touched, so callers can rely on what they held
                // before the call.
                if (r < 0) {
                        EXPECT_EQ((uint32_t) u, 0x4711U);
                        EXPECT_EQ(eight_bit, !c.eight_bit);
                        continue;
                }
                EXPECT_EQ((uint32_t) u, c.value);
                EXPECT_EQ(eight_bit, c.eight_bit);
        }
}

// cescape_char() returns how many bytes it stored and adds no terminator, so the text is built
// from the buffer and the count.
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
                // The longest escape takes four bytes, as in "\377". The fifth stays a marker, so
                // buf[n] is within the array even then.
                char buf[5] = {'X', 'X', 'X', 'X', 'X'};
                int n = cescape_char(c.c, buf);
                EXPECT_EQ(std::string(buf, n), c.expected) << (int) (unsigned char) c.c;
                EXPECT_EQ(buf[n], 'X') << "wrote past its count";
        }
}

// Each case runs with the ellipsis of both kinds of locale.
TEST(Escape, Cellescape) {
        const struct {
                // The size of the buffer with its terminator included. With 8, "abcd" and an
                // ellipsis of three bytes make 7, and the NUL fills the eighth; U+2026 also takes
                // three bytes in UTF-8, so both columns cut at the same place. Below 4 there is no
                // room for a full ellipsis, and only the dots that fit remain: two for 3, one for
                // 2, none for 1.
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
                        // The variable selects the ellipsis, so it must be set before the first
                        // cellescape() call of the pass.
                        ASSERT_EQ(setenv("VEXMORA_UTF8", utf8, 1), 0);
                        for (const auto &c : cases) {
                                char buf[32];
                                // Refilled for each case, so that leftovers of the previous text
                                // can't hide a missing terminator or a write past len.
                                memset(buf, 'X', sizeof buf);
                                EXPECT_EQ(cellescape(buf, c.len, c.s), buf);
                                EXPECT_STREQ(buf, *utf8 == '1' ? c.utf8 : c.ascii) << '"' << c.s << "\" " << c.len;
                                EXPECT_EQ(buf[c.len], 'X') << "wrote past len";
                        }
                });
}

TEST(EscapeDeathTest, CellescapeArguments) {
        char buf[4];
        // A length of 0 leaves no room even for the terminator, so there is no valid result to
        // return.
        EXPECT_DEATH(cellescape(buf, 0, "a"), "Assertion 'len > 0' failed");
        EXPECT_DEATH(cellescape(buf, sizeof buf, nullptr), "Assertion 's' failed");
}

TEST(Escape, CescapeRoundTrip) {
        // A tab has a letter escape, the quote gets a backslash, and 0xff has no short form and
        // becomes three octal digits.
        EXPECT_EQ(take(cescape("\t\"\xff")), "\\t\\\"\\377");
        EXPECT_EQ(take(cescape("")), "");
        // Exactly n bytes: NULs included, what follows them ignored.
        EXPECT_EQ(take(cescape_length("a\0b\n", 3)), "a\\000b");
        // A null pointer is fine as long as no byte is to be read, and the result is an allocated
        // empty string rather than null.
        EXPECT_EQ(take(cescape_length(nullptr, 0)), "");

        // Every byte value survives the round trip.
        std::string all;
        for (int c = 0; c < 256; c++)
                all += (char) c;
        // The first byte is NUL, so the length has to be passed along; cescape() would take the
        // text as empty.
        char *e = cescape_length(all.data(), all.size());
        ASSERT_NE(e, nullptr);
        char *back = nullptr;
        // The count of 256 is needed to read the result, because the decoded text begins with a
        // NUL.
        ASSERT_EQ(cunescape(e, CUNESCAPE_ALLOW_NUL, &back), 256);
        EXPECT_EQ(std::string(back, 256), all);
        free(back);
        // Without CUNESCAPE_ALLOW_NUL the escaped NUL is refused.
        vxtest::Poisoned<char *> refused;
        EXPECT_EQ(cunescape(e, UNESCAPE_NONE, refused.put()), -EINVAL);
        // An error leaves the caller's pointer as it was, so there is nothing to free.
        EXPECT_TRUE(refused.untouched());
        free(e);
}

TEST(Escape, Cunescape) {
        const struct {
                const char *s;
                // With CUNESCAPE_KEEP_BAD an escape that can't be decoded is copied as it stands
                // and decoding goes on behind it: "\q\n" gives a backslash, a "q" and a newline, 3
                // bytes. Without the flag the whole call fails.
                CUnescapeFlags flags;
                ssize_t expected;
                // A std::string with an explicit length, since a plain literal would end at the
                // first NUL of the last rows.
                std::string out;
        } cases[] = {
                {"", UNESCAPE_NONE, 0, ""},
                {"abc", UNESCAPE_NONE, 3, "abc"},
                {"\\t\\\"\\377", UNESCAPE_NONE, 3, "\t\"\xff"},
                {"a\\sb\\\\q", UNESCAPE_NONE, 5, "a b\\q"},
                {"\\u00e9", UNESCAPE_NONE, 2, "\xc3\xa9"},
                {"\\ud800", UNESCAPE_NONE, 3, "\xed\xa0\x80"},
                {"\\U0001F600", UNESCAPE_NONE, 4, "\xf0\x9f\x98\x80"},
                {"\\U00110000", UNESCAPE_NONE, -EINVAL, ""},
                {"\\q", UNESCAPE_NONE, -EINVAL, ""},
                {"\\q\\n", CUNESCAPE_KEEP_BAD, 3, "\\q\n"},
                {"\\x4", UNESCAPE_NONE, -EINVAL, ""},
                {"\\x4", CUNESCAPE_KEEP_BAD, 3, "\\x4"},
                {"abc\\", UNESCAPE_NONE, -EINVAL, ""},
                {"abc\\", CUNESCAPE_KEEP_BAD, 4, "abc\\"},
                {"a\\x00b", UNESCAPE_NONE, -EINVAL, ""},
                {"a\\x00b", CUNESCAPE_KEEP_BAD, 6, "a\\x00b"},
                {"a\\x00b", CUNESCAPE_ALLOW_NUL, 3, std::string("a\0b", 3)},
                {"\\000\\u0000", CUNESCAPE_ALLOW_NUL, 2, std::string("\0\0", 2)},
        };
        for (const auto &c : cases) {
                // Declared inside the loop, so untouched() speaks of this case's call alone.
                vxtest::Poisoned<char *, free> ret;
                ssize_t r = cunescape(c.s, c.flags, ret.put());
                ASSERT_EQ(r, c.expected) << c.s;
                if (r < 0) {
                        EXPECT_TRUE(ret.untouched()) << c.s;
                        continue;
                }
                EXPECT_EQ(std::string(ret.get(), r), c.out) << c.s;
                // The returned length leaves out a terminator that is still there, so a result
                // without inner NULs can be used as a C string.
                EXPECT_EQ(ret.get()[r], '\0');
        }
}

TEST(Escape, CunescapeLengthWithPrefix) {
        const struct {
                std::string s;
                // Kept apart from the string so that it can stop short of the end: with 3, "abc\n"
                // ends before its escape begins and decodes to "abc".
                size_t length;
                const char *prefix;
                CUnescapeFlags flags;
                // Includes the prefix: "pre:" has 4 bytes and "x\ny" decodes to 3, which makes 7.
                // The prefix itself is copied, and null or "" adds nothing.
                ssize_t expected;
                std::string out;
        } cases[] = {
                {"x\\ny", 4, "pre:", UNESCAPE_NONE, 7, "pre:x\ny"},
                {"x\\ny", 4, "", UNESCAPE_NONE, 3, "x\ny"},
                {"", 0, "pre", UNESCAPE_NONE, 3, "pre"},
                {"abc\\n", 3, nullptr, UNESCAPE_NONE, 3, "abc"},
                // The length ends the input even inside an escape.
                {"a\\x41", 3, nullptr, UNESCAPE_NONE, -EINVAL, ""},
                {"a\\x41", 3, nullptr, CUNESCAPE_KEEP_BAD, 3, "a\\x"},
                {"a\\n", 2, nullptr, UNESCAPE_NONE, -EINVAL, ""},
                // NUL bytes within the length are ordinary input.
                {std::string("a\0\\tb", 5), 5, "p", UNESCAPE_NONE, 5, std::string("pa\0\tb", 5)},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *, free> ret;
                // data() and the explicit length carry the NUL in the last row through to the
                // decoder.
                ssize_t r = cunescape_length_with_prefix(c.s.data(), c.length, c.prefix, c.flags, ret.put());
                ASSERT_EQ(r, c.expected) << c.s;
                if (r < 0) {
                        EXPECT_TRUE(ret.untouched());
                        continue;
                }
                EXPECT_EQ(std::string(ret.get(), r), c.out) << c.s;
        }
}

TEST(Escape, Xescape) {
        const struct {
                // The characters in bad are escaped in addition to control bytes and the
                // backslash, which need no listing. Null and "" both add none.
                const char *s, *bad;
                // Limits the escaped text, without its terminator: 6 holds "abcdef" whole, while 5
                // leaves two letters and three dots. SIZE_MAX sets no limit and 0 gives an empty
                // string.
                size_t width;
                XescapeFlags flags;
                // For "\x01" followed by "abc" and width 6, the last unit that fits, "b", starts
                // at 5 and the one before it at 4. Three dots behind either would exceed 6, so the
                // cut falls at 6 - 3 = 3, inside the escape, and gives "\x0...". For "a\x01\x02"
                // the last fitting unit starts at 1, and "a..." has room.
                const char *expected;
        } cases[] = {
                {"abcdef", "", 5, XESCAPE_NONE, "ab..."},
                {"abcdef", "", 2, XESCAPE_NONE, ".."},
                {"abcdef", "", 6, XESCAPE_NONE, "abcdef"},
                {"abcdef", "", 0, XESCAPE_NONE, ""},
                {"abcdef", nullptr, SIZE_MAX, XESCAPE_NONE, "abcdef"},
                {"abcdef", "", SIZE_MAX, XESCAPE_ALWAYS_ELLIPSIS, "abcdef..."},
                {"abc", "", 6, XESCAPE_ALWAYS_ELLIPSIS, "abc..."},
                {"abcd", "", 6, XESCAPE_ALWAYS_ELLIPSIS, "abc..."},
                {"", "", 3, XESCAPE_ALWAYS_ELLIPSIS, "..."}, // the dots behind an empty text need room too
                {"", "", 1, XESCAPE_ALWAYS_ELLIPSIS, "."},
                {"a\nb", "", SIZE_MAX, XESCAPE_NONE, "a\\x0ab"},
                {"a\\b:", ":", SIZE_MAX, XESCAPE_NONE, "a\\x5cb\\x3a"},
                {"\x7f\xff", "", SIZE_MAX, XESCAPE_NONE, "\\x7f\\xff"},
                {"\x7f\xff\x01", "", SIZE_MAX, XESCAPE_PASS_8BIT, "\x7f\xff\\x01"},
                // Cutting: behind the text, else at the start of the last or the last but one unit, else
                // at width minus the dots.
                {"ab\x01", "", 5, XESCAPE_NONE, "ab..."},
                {"a\x01\x02", "", 6, XESCAPE_NONE, "a..."},
                {"\x01"
                 "ab",
                 "", 5, XESCAPE_NONE, "..."},
                {"\x01"
                 "abc",
                 "", 6, XESCAPE_NONE, "\\x0..."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << '"' << c.s << "\" width " << c.width << " flags " << c.flags);
                auto r = take(xescape_full(c.s, c.bad, c.width, c.flags));
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, c.expected);
                if (c.width != SIZE_MAX) {
                        // Holds for the cut and the uncut results alike, the dots included.
                        EXPECT_LE(r->size(), c.width);
                }
        }
        EXPECT_EQ(take(xescape("a/b", "/")), "a\\x2fb");

        // What isn't cut reads back with cunescape().
        const char *s = "\x01 \\ \x7f \xc3\xa9 :";
        // The backslash and the listed colon are written as hexadecimal escapes, so cunescape()
        // needs no special flag to restore them. The high bytes of the "é" come back as raw bytes
        // and join up again.
        auto e = take(xescape(s, ":"));
        ASSERT_TRUE(e);
        char *back = nullptr;
        ASSERT_GE(cunescape(e->c_str(), UNESCAPE_NONE, &back), 0);
        EXPECT_STREQ(back, s);
        free(back);
}

TEST(Escape, EscapeNonPrintable) {
        // The 8-bit mode passes every high byte; the UTF-8 mode keeps only printable characters.
        EXPECT_EQ(take(escape_non_printable_full("\x7f\xc3\xa9\xff\x01", SIZE_MAX, XESCAPE_PASS_8BIT)),
                  "\x7f\xc3\xa9\xff\\x01");
        // The "é" is valid UTF-8 and stays, the stray 0xff becomes the replacement character
        // U+FFFD (ef bf bd), and the control bytes 0x7f and 0x01 are escaped.
        EXPECT_EQ(take(escape_non_printable("\x7f\xc3\xa9\xff\x01")), "\\x7f\xc3\xa9\xef\xbf\xbd\\x01");
        // The same width of 4 keeps less text here than in UTF-8 mode: three ASCII dots leave one
        // column, while the single character U+2026 takes one column and leaves three. Width there
        // counts columns, as "abc…" has 6 bytes.
        EXPECT_EQ(take(escape_non_printable_full("abcdef", 4, XESCAPE_PASS_8BIT)), "a...");
        EXPECT_EQ(take(escape_non_printable_full("abcdef", 4, XESCAPE_NONE)), "abc\u2026");
        // The text fits in 10, but the flag asks for the ellipsis regardless. The mode decides
        // again whether it is U+2026 or three dots.
        EXPECT_EQ(take(escape_non_printable_full("abc", 10, XESCAPE_ALWAYS_ELLIPSIS)), "abc\u2026");
        EXPECT_EQ(take(escape_non_printable_full("abc", 10, XESCAPE_PASS_8BIT | XESCAPE_ALWAYS_ELLIPSIS)), "abc...");
}

TEST(Escape, OctescapeDecescape) {
        // Quote and backslash get octal numbers as well, 042 and 134, instead of a backslash in
        // front as in cescape().
        EXPECT_EQ(take(octescape("a\"\\\x01\x7f\xff~", SIZE_MAX)), "a\\042\\134\\001\\177\\377~");
        EXPECT_EQ(take(octescape("ab\0c", 4)), "ab\\000c");
        EXPECT_EQ(take(octescape("abc", 1)), "a");
        EXPECT_EQ(take(octescape(nullptr, 0)), "");
        // Each byte may grow to four characters, and four times this length wraps round to 0 in a
        // size_t. The call must give null before it reads, because the string behind the pointer
        // has only one character.
        EXPECT_EQ(take(octescape("x", SIZE_MAX / 4 + 1)), std::nullopt);

        // The numbers are decimal and padded to three digits: the colon is 58 and gives "\058",
        // 0xff gives "\255". The quote is escaped without being listed, the colon only because it
        // is.
        EXPECT_EQ(take(decescape("a:b\x01\xff\"", ":", SIZE_MAX)), "a\\058b\\001\\255\\034");
        EXPECT_EQ(take(decescape("a:b", nullptr, SIZE_MAX)), "a:b");
        // The length of 3 takes in the NUL and the colon behind it, and both come out escaped.
        EXPECT_EQ(take(decescape("a\0:", ":", 3)), "a\\000\\058");
        EXPECT_EQ(take(decescape(nullptr, "", 0)), "");
}

TEST(Escape, ShellEscape) {
        const struct {
                // Characters in bad get a backslash, and so does the backslash itself without
                // being listed. A space stays, since this function adds no quotes around the text.
                // Listing 0xc3 doesn't affect the "é" that starts with it, because a valid
                // character is copied whole.
                const char *s, *bad, *expected;
        } cases[] = {
                {"a b", "", "a b"},
                {"a\\b", "", "a\\\\b"},
                {"a\"b$c'", "\"$", "a\\\"b\\$c'"},
                {"\t\x7f\xff", "", "\\t\\177\\377"},
                {"\xc3\xa9\xe4\xb8\xad", "\xc3", "\xc3\xa9\xe4\xb8\xad"}, // whole characters are never split
                {"\xc3(", "(", "\\303\\("},
        };
        // In the last row the 0xc3 isn't followed by a continuation byte, so it is escaped alone
        // and the "(" is then examined on its own.
        for (const auto &c : cases)
                EXPECT_EQ(take(shell_escape(c.s, c.bad)), c.expected) << c.s;
}

TEST(Escape, ShellMaybeQuote) {
        const struct {
                const char *s;
                // Without SHELL_QUOTE_EMPTY an empty string stays empty and vanishes as a shell
                // word. With it the result is a pair of double quotes, even in combination with
                // SHELL_QUOTE_POSIX.
                ShellQuoteFlags flags;
                const char *expected;
        } cases[] = {
                {"abc", QUOTE_NONE, "abc"},
                {"", QUOTE_NONE, ""},
                {"", SHELL_QUOTE_EMPTY, "\"\""},
                {"", SHELL_QUOTE_EMPTY | SHELL_QUOTE_POSIX, "\"\""},
                {"a b", QUOTE_NONE, "\"a b\""},
                {"a b", SHELL_QUOTE_POSIX, "$'a b'"},
                {"it's", SHELL_QUOTE_POSIX, "$'it\\'s'"},
                {"it's", QUOTE_NONE, "\"it's\""},
                {"a$b`c\"d\\e", QUOTE_NONE, "\"a\\$b\\`c\\\"d\\\\e\""},
                {"a$b`c\"d\\e", SHELL_QUOTE_POSIX, "$'a$b`c\"d\\\\e'"},
                {"caf\xc3\xa9", QUOTE_NONE, "caf\xc3\xa9"},
                {"/usr/bin/x-y_z.1:2,3@+=%", QUOTE_NONE, "/usr/bin/x-y_z.1:2,3@+=%"},
                // Double quotes can't carry escapes of control or stray bytes: those go into $'...'.
                {"a\nb", QUOTE_NONE, "$'a\\nb'"},
                {"a\tb\x7f\xff", QUOTE_NONE, "$'a\\tb\\177\\377'"},
                {"a b\x01\"", QUOTE_NONE, "$'a b\\001\"'"},
                // Brace and tilde expansion and comments would change these words.
                {"{a,b}", QUOTE_NONE, "\"{a,b}\""},
                {"~", QUOTE_NONE, "\"~\""},
                {"#x", QUOTE_NONE, "\"#x\""},
        };
        for (const auto &c : cases)
                EXPECT_EQ(take(shell_maybe_quote(c.s, c.flags)), c.expected) << c.s << " " << c.flags;
}

TEST(Escape, QuoteCommandLine) {
        char *argv[] = {(char *) "/bin/echo", (char *) "a b", (char *) "", (char *) "c", nullptr};
        EXPECT_EQ(take(quote_command_line(argv, SHELL_QUOTE_EMPTY)), "/bin/echo \"a b\" \"\" c");
        // The two spaces are the separators round the empty argument, which is written as nothing
        // without SHELL_QUOTE_EMPTY. A shell would read only three words from this line.
        EXPECT_EQ(take(quote_command_line(argv, SHELL_QUOTE_POSIX)), "/bin/echo $'a b'  c");
        char *empty[] = {nullptr};
        // A vector without arguments gives null, not an empty line, whether the array is empty or
        // missing.
        EXPECT_EQ(take(quote_command_line(empty, QUOTE_NONE)), std::nullopt);
        EXPECT_EQ(take(quote_command_line(nullptr, QUOTE_NONE)), std::nullopt);
        char *one[] = {(char *) "x", nullptr};
        EXPECT_EQ(take(quote_command_line(one, QUOTE_NONE)), "x");
}

namespace {

// The words bash makes of `printf '%s\0' <text>`, run with an empty environment; nullopt when bash fails.
std::optional<std::vector<std::string>> bash_words(const std::string &text) {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) < 0)
                throw std::system_error(errno, std::generic_category(), "pipe2");
        // The owners take both descriptors right away, so they are closed on every way out, the
        // throw after a failed fork() included.
        OwnedFd rd(pipefd[0]), wr(pipefd[1]);

        // The text goes in unquoted, since its parsing by bash is what is measured. Each word ends
        // in a NUL because words may contain spaces and newlines but no NUL. printf uses its
        // format once even without arguments, so text that yields no words comes back as one empty
        // word.
        std::string script = "printf '%s\\0' " + text;
        pid_t pid = fork();
        if (pid < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
                // Standard output made by dup2() lacks the close-on-exec flag and survives
                // execve(), while both original pipe ends are closed there.
                if (dup2(wr.get(), STDOUT_FILENO) < 0)
                        _exit(127);
                const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
                // No variable of the test run gets in, so an expansion that slips through the
                // quoting can't pick up a value from there.
                const char *envp[] = {nullptr};
                execve("/bin/bash", (char **) argv, (char **) envp);
                // _exit() skips the exit handlers and stream buffers copied from the parent, which
                // would otherwise run or be printed twice. It is reached only when execve() fails,
                // and the status makes the parent return nullopt.
                _exit(127);
        }
        // The parent must give up its write end before reading: as long as one is open, read()
        // waits for more data instead of reporting the end.
        wr.reset();

        std::string out;
        char buf[4096];
        for (;;) {
                // Everything is read before waitpid(), because a child that fills the pipe would
                // block while the parent waits for it to exit.
                ssize_t n = read(rd.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        break;
                out.append(buf, n);
        }
        int status;
        // An unclosed quote or another syntax error makes bash exit with a status other than 0, so
        // broken quoting shows up as nullopt.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return std::nullopt;

        std::vector<std::string> words;
        for (size_t i = 0; i < out.size();) {
                // An empty word has its NUL right at i, so e equals i and an empty string is
                // added. Output that doesn't end in a NUL is incomplete and is refused.
                size_t e = out.find('\0', i);
                if (e == std::string::npos)
                        return std::nullopt;
                words.push_back(out.substr(i, e - i));
                i = e + 1;
        }
        return words;
}

} // namespace

// What is shown for pasting must read back as the same bytes, word for word.
TEST(Escape, ShellQuotingReadsBackInBash) {
        // The expected words come from a real bash, so without one there is nothing to compare
        // with.
        if (access("/bin/bash", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "no bash";

        const char *nasty[] = {
                "plain",
                "two words",
                " leading and trailing ",
                "it's",
                "\"double\"",
                "$HOME",
                "${x:-y}",
                "`id`",
                "$(id)",
                "back\\slash",
                "trailing\\",
                "new\nline",
                "\ttab",
                "\r\x01\x1b[31m\x1f",
                "\x7f",
                "invalid\xff\xfe utf8 \xc3",
                "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                "*?[a]",
                "a;b&c|d<e>f(g)",
                "!event",
                "{a,b}",
                "~",
                "~root/x",
                "#comment",
                "x=y",
                "'\"'\"",
                "\\'\\\"",
                "$'\\n'",
        };

        // Both quoting styles have to restore the same bytes, although they escape different
        // characters.
        for (ShellQuoteFlags flags : {QUOTE_NONE, SHELL_QUOTE_POSIX}) {
                std::vector<std::string> expected;
                std::vector<char *> argv;
                for (const char *s : nasty) {
                        // The words contain terminal control sequences and invalid UTF-8, so
                        // messages show them escaped.
                        SCOPED_TRACE(::testing::Message() << "flags " << flags << " " << *take(cescape(s)));
                        auto q = take(shell_maybe_quote(s, flags));
                        ASSERT_TRUE(q);
                        // Exactly one word is expected, so text that bash splits, expands into
                        // several words or drops as a comment fails, even if its bytes are all
                        // there.
                        EXPECT_EQ(bash_words(*q), std::vector<std::string>{s}) << *take(cescape(q->c_str()));
                        expected.push_back(s);
                        argv.push_back((char *) s);
                }

                // And the whole vector as one command line, an empty argument included.
                expected.push_back("");
                // The empty string is added only here: the loop above quotes without
                // SHELL_QUOTE_EMPTY, which would leave nothing of it.
                argv.push_back((char *) "");
                // quote_command_line() gets no count, so the null pointer has to mark the end of
                // the vector.
                argv.push_back(nullptr);
                auto line = take(quote_command_line(argv.data(), flags | SHELL_QUOTE_EMPTY));
                ASSERT_TRUE(line);
                // Comparing the whole list also shows that the quoting of one word doesn't run on
                // into its neighbours.
                EXPECT_EQ(bash_words(*line), expected) << *take(cescape(line->c_str()));
        }
}

TEST(Escape, BusLabel) {
        const struct {
                // ASCII letters and digits stay, and other bytes become "_" with two lowercase
                // hexadecimal digits. A digit in first place is escaped too, so "1a_b" starts with
                // "_31" while "a1" is unchanged. The "_" itself becomes "_5f", which keeps
                // decoding unambiguous, and an empty string becomes a lone "_".
                const char *s, *escaped;
        } cases[] = {
                {"1a_b", "_31a_5fb"},
                {"", "_"},
                {"a1", "a1"},
                {"AbZz09", "AbZz09"},
                {"9", "_39"},
                {"\xff.-", "_ff_2e_2d"},
                {"foo@bar.service", "foo_40bar_2eservice"},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(take(bus_label_escape(c.s)), c.escaped) << c.s;
                // Each row is also read backwards, so the lone "_" has to decode to an empty
                // string rather than to itself.
                EXPECT_EQ(take(bus_label_unescape(c.escaped)), c.s) << c.escaped;
        }

        // A "_" without two hex digits behind it is kept; only the given bytes are read.
        EXPECT_EQ(take(bus_label_unescape("_3")), "_3");
        EXPECT_EQ(take(bus_label_unescape("_zz_4")), "_zz_4");
        EXPECT_EQ(take(bus_label_unescape("a_41")), "aA");
        // The limit of 3 cuts off the second digit, so "_4" is no longer an escape and stays as
        // text; the full string above decodes to "aA".
        EXPECT_EQ(take(bus_label_unescape_n("a_41", 3)), "a_4");
        // Within one byte the input is a lone "_", the form of the empty label, whatever follows
        // it in memory.
        EXPECT_EQ(take(bus_label_unescape_n("_xyz", 1)), "");
        EXPECT_EQ(take(bus_label_unescape_n("abc", 0)), "");

        // A NULL label is a soft assertion failure.
        EXPECT_EQ(bus_label_escape(nullptr), nullptr);
}

TEST(EscapeDeathTest, ProgrammingErrors) {
        char *ret = nullptr;
        EXPECT_DEATH(cescape_length(nullptr, 1), vxtest::assertion_failed("s || n == 0"));
        EXPECT_DEATH(octescape(nullptr, 1), vxtest::assertion_failed("s || len == 0"));
        EXPECT_DEATH(decescape(nullptr, "", 1), vxtest::assertion_failed("s || len == 0"));
        // Here a null input is refused even with length 0, unlike in cescape_length(), which
        // accepts that pair.
        EXPECT_DEATH(cunescape_length_with_prefix(nullptr, 0, nullptr, UNESCAPE_NONE, &ret),
                     vxtest::assertion_failed("s"));
        // The result pointer is required even where the input is valid, as there would be no way
        // to hand over the decoded text.
        EXPECT_DEATH(cunescape("a", UNESCAPE_NONE, nullptr), vxtest::assertion_failed("ret"));
}
