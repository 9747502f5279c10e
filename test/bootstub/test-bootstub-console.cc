// The stub's formatter, against the C library's snprintf where both format, and its console output.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "bootstub/console.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

struct Formatted {
        std::string text;
        int length;
};

// Arguments are taken by value, so a string literal arrives as a plain pointer, just as in a
// direct call. The text is read from the buffer up to its first NUL and the length is the raw
// return value, so an error in either shows up separately.
template <class... A>
Formatted ours(const char *format, A... args) {
        char buf[512];
        int r = bs::format_text(buf, sizeof buf, format, args...);
        return {buf, r};
}

template <class... A>
Formatted libc(const char *format, A... args) {
        char buf[512];
        int r = snprintf(buf, sizeof buf, format, args...);
        return {buf, r};
}

// The format is kept only to name the row when a check fails.
struct Row {
        std::string format;
        Formatted got, peer;
        std::string want;
};

// Every conversion both formatters have gives the C library's text and length.
template <class... A>
Row both(const char *format, std::string want, A... args) {
        // Both formatters run on copies of the same arguments. The literal want holds them to a
        // fixed answer, which two formatters sharing one mistake would miss.
        return {format, ours(format, args...), libc(format, args...), std::move(want)};
}

TEST(BootstubFormat, SameAsTheCLibrary) {
        // The less obvious rows: a precision cancels the zero flag, so "%08.3d" of 7 is "007"
        // behind five spaces. A negative "*" width means left-justified, so -5 acts like "%-5d".
        // Zero with precision 0 prints no digits. The "h" and "hh" sizes cut the promoted argument
        // down first: 65537 is 0x10001 and leaves 1, 255 as a signed char is -1, and 0x18000 as a
        // short is -32768.
        const Row rows[] = {
                both("%d", "42", 42),
                both("%i|%d", "-7|0", -7, 0),
                both("%+d", "+5", 5),
                both("% d", " 5", 5),
                both("%+ d", "+5", 5),
                both("% d", "-5", -5),
                both("%5d|", "  -42|", -42),
                both("%-5d|", "-42  |", -42),
                both("%05d", "-0042", -42),
                both("%+05d", "+0042", 42),
                both("%.3d", "007", 7),
                both("%08.3d", "     007", 7),
                both("%*d|", "   42|", 5, 42),
                both("%*d|", "42   |", -5, 42),
                both("%.*d", "007", 3, 7),
                both("%.0d|%.d", "|", 0, 0),
                both("%lu", "18446744073709551615", UINT64_MAX),
                both("%ld", "-9223372036854775808", INT64_MIN),
                both("%llx", "123456789abcdef0", UINT64_C(0x123456789abcdef0)),
                both("%X", "BEEF", 0xbeef),
                both("%#x", "0xff", 255),
                both("%#X", "0XFF", 255),
                both("%#08x", "0x0000ff", 255),
                both("%#8x|%-#8x|", "    0xff|0xff    |", 255, 255),
                both("%o|%#o|%#o|%#.3o", "10|010|0|010", 8, 8, 0, 8),
                both("%hu|%hhu|%hhd|%hd", "1|1|-1|-32768", 65537, 257, 255, 0x18000),
                both("%5.0u|", "     |", 0),
                both("%.0hhu|%.0hhu", "|24", 0, 24),
                both("%c%3c|%-3c|", "x  y|z  |", 'x', 'y', 'z'),
                both("%s|%.2s|%5s|%-5s|", "abc|ab|  abc|abc  |", "abc", "abc", "abc", "abc"),
                both("%.*s", "ab", 2, "abc"),
                both("100%% a%%b%d", "100% a%b1", 1),
                both("%u", "4294967295", UINT32_MAX),
        };
        for (const Row &r : rows) {
                EXPECT_EQ(r.got.text, r.want) << r.format;
                EXPECT_EQ(r.got.text, r.peer.text) << r.format;
                EXPECT_EQ(r.got.length, r.peer.length) << r.format;
        }
}

// What only the stub's formatter does: UTF-16 strings, its "%p", and stopping at unknown conversions.
TEST(BootstubFormat, OwnConversions) {
        // There is no peer here: the C library's "%ls" reads wchar_t, not char16_t. The format
        // field is a label and may differ from the format really used, as in "%ls pair".
        struct OwnRow {
                std::string format;
                Formatted got;
                std::string want;
        };
        // Width and precision count UTF-8 bytes, and a character is written whole or not at all.
        // "%.3ls" keeps "a" (1 byte) and U+00E9 (2) and drops the 3-byte U+20AC; a surrogate pair
        // needs 4 bytes, so precision 3 gives nothing. "%5ls" of U+00E9 gets three spaces. A lone
        // surrogate becomes U+FFFD, the bytes ef bf bd. A null string prints "(null)" only if the
        // precision leaves room for all six bytes.
        const OwnRow rows[] = {
                {"%.3ls", ours("%.3ls", u"a\u00e9\u20ac"), "a\xc3\xa9"},
                {"%ls", ours("%ls", u"a\u00e9\u20ac"), "a\xc3\xa9\xe2\x82\xac"},
                {"%ls pair", ours("%ls", u"\U0001F600"), "\xf0\x9f\x98\x80"},
                {"%.3ls pair", ours("%.3ls|", u"\U0001F600"), "|"},
                {"%.4ls pair", ours("%.4ls|", u"\U0001F600"), "\xf0\x9f\x98\x80|"},
                {"%ls lone high", ours("%ls", u"\xd800x"), "\xef\xbf\xbdx"},
                {"%ls lone low", ours("%ls", u"\xdc00x"), "\xef\xbf\xbdx"},
                {"%ls high at end", ours("%ls", u"x\xd83d"), "x\xef\xbf\xbd"},
                {"%.4ls lone high", ours("%.4ls", u"\xd800x"), "\xef\xbf\xbdx"},
                {"%5ls", ours("%5ls|%-4ls|", u"\u00e9", u"a"), "   \xc3\xa9|a   |"},
                {"%ls null",
                 ours("%ls|%.5ls|", static_cast<const char16_t *>(nullptr), static_cast<const char16_t *>(nullptr)),
                 "(null)||"},
                {"%s null",
                 ours("%s|%.6s|%.3s|", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr),
                      static_cast<const char *>(nullptr)),
                 "(null)|(null)||"},
                {"%lc", ours("%lc%lc", 0x20ac, 0xd800), "\xe2\x82\xac\xef\xbf\xbd"},
                {"%p", ours("%p", reinterpret_cast<void *>(1)), "0000000000000001"},
                {"%.4p", ours("%.4p", reinterpret_cast<void *>(0xab)), "00ab"},
                {"%05s", ours("%05s|", "ab"), "   ab|"},
                {"%q", ours("ab%qcd%d", 5), "ab"},
                {"% at end", ours("ab%"), "ab"},
        };
        for (const OwnRow &r : rows) {
                EXPECT_EQ(r.got.text, r.want) << r.format;
                // With no peer, the length is checked against the expected bytes. After an unknown
                // conversion it covers what came before it: "ab%qcd%d" returns 2.
                EXPECT_EQ(r.got.length, static_cast<int>(r.want.size())) << r.format;
        }
}

TEST(BootstubFormat, ReturnsTheFullLengthAndStaysInTheBuffer) {
        struct BoundRow {
                size_t size;
                std::string want;
        };
        for (const BoundRow &r :
             {BoundRow{4, "abc"}, BoundRow{1, ""}, BoundRow{9, "abcdefgh"}, BoundRow{20, "abcdefgh"}}) {
                // The buffer has one byte more than the formatter is told of, and that byte must
                // still be '#' afterwards. With size 4 the result is "abc" and a NUL in bytes 0 to
                // 3, with the guard at index 4.
                std::string buf(r.size + 1, '#');
                EXPECT_EQ(bs::format_text(buf.data(), r.size, "%s", "abcdefgh"), 8) << r.size;
                EXPECT_EQ(std::string(buf.c_str()), r.want) << r.size;
                EXPECT_EQ(buf[r.size], '#') << r.size;
        }
        char untouched = '#';
        // With size 0 not even the terminating NUL may be written, but the return value is still
        // the full length, 5 for "12345".
        EXPECT_EQ(bs::format_text(&untouched, 0, "%d", 12345), 5);
        EXPECT_EQ(untouched, '#');
}

TEST(BootstubConsole, LevelMarkers) {
        struct MarkerRow {
                const char *format;
                char want;
        };
        // The marker byte and the level are separate literals because a hex escape takes in all
        // the hex digits after it: "\x01c" would be the single byte 0x1c. Levels '0' to '7' and
        // 'c' count as markers; '8' and 'x' do not and give 0.
        const MarkerRow rows[] = {
                {STUB_ERROR "x", '3'},
                {"\x01"
                 "0",
                 '0'},
                {"\x01"
                 "7",
                 '7'},
                {"\x01"
                 "c",
                 'c'},
                {"\x01"
                 "8",
                 0},
                {"\x01"
                 "x",
                 0},
                {"plain", 0},
                {"", 0},
        };
        for (const MarkerRow &r : rows)
                EXPECT_EQ(bs::message_level_char(r.format), r.want) << r.format + 1;
}

TEST(BootstubConsole, ThresholdAndPrefix) {
        struct PrintRow {
                int threshold;
                const char *format;
                std::string want;
                int returned; // bytes formatted, the prefix not counted
        };
        // A message appears when its level is below the threshold: an error, level 3, passes 4,
        // while a warning passes 5 but not 4. Text without a marker, or with 'c', is printed at
        // threshold 4 and gets no prefix. The return value counts formatted bytes, so neither the
        // prefix nor the added "\r" is in it: "a\nb\n" gives 4 although six characters reach the
        // console. A suppressed message returns 0.
        const PrintRow rows[] = {
                {5, STUB_INFO "Decompressing\n", "", 0},
                {10, STUB_INFO "Decompressing\n", "EFI stub: Decompressing\r\n", 14},
                {5, STUB_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
                {4, STUB_WARNING "WARNING: w\n", "", 0},
                {4, STUB_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
                {4, "Available graphics modes are 0-%u\n", "Available graphics modes are 0-7\r\n", 33},
                {4,
                 "\x01"
                 "cmore\n",
                 "more\r\n", 5},
                {5, "a\nb\n", "a\r\nb\r\n", 4},
        };
        for (const PrintRow &r : rows) {
                // A new fake for each row starts with an empty console, so want holds the output
                // of one message.
                FakeFirmware fw;
                bs::stub_options.log_threshold = r.threshold;
                // The 7 is there for the one row with "%u"; the other formats leave it unread.
                EXPECT_EQ(bs::stub_print(r.format, 7), r.returned) << r.format;
                EXPECT_EQ(fw.console_utf8(), r.want) << r.format;
        }
}

TEST(BootstubConsole, TruncatesAt255Bytes) {
        // 255 is the last length that fits and 256 the first that is cut. A cut message still
        // prints its first 255 bytes, followed by the notice, and returns -1 in place of a length.
        for (size_t length : {255, 256, 300}) {
                FakeFirmware fw;
                std::string text(length, 'a');
                int n = bs::stub_print("%s", text.c_str());
                bool cut = length > 255;
                EXPECT_EQ(n, cut ? -1 : 255) << length;
                EXPECT_EQ(fw.console_utf8(), std::string(255, 'a') + (cut ? "[Message truncated]\r\n" : "")) << length;
        }
}

TEST(BootstubConsole, Utf8ReachesTheConsoleAsUtf16) {
        struct Utf8Row {
                const char *text;
                std::u16string want;
        };
        // Bytes that do not form valid UTF-8 are each shown as the character of the same number,
        // so c0 af becomes U+00C0 U+00AF. Decoding goes on right after the bad lead byte, which is
        // why the "(" in the e2 row survives.
        const Utf8Row rows[] = {
                {"e\xc3\xa9\xe2\x82\xac", u"e\u00e9\u20ac"},
                {"\xf0\x9f\x98\x80", u"\U0001F600"},
                {"\xc0\xaf", u"\u00c0\u00af"},                     // overlong "/"
                {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},           // overlong in three bytes
                {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},           // a surrogate
                {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"}, // beyond U+10FFFF
                {"\xe2\x82", u"\u00e2\u0082"},                     // cut short
                {"\xe2(x", u"\u00e2(x"},
                {"\xff\x80", u"\u00ff\u0080"},
                {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
                {"\n\n", u"\r\n\r\n"},
        };
        for (const Utf8Row &r : rows) {
                FakeFirmware fw;
                bs::print_utf8(r.text);
                EXPECT_EQ(fw.console, r.want) << r.text;
        }
}

TEST(BootstubConsole, ChunksOfAtMost127Units) {
        std::string text, wide_text;
        std::u16string want;
        // Every seventh item is a surrogate pair and, of the rest, every fifth a line end; both
        // take two units. That is 94 double and 206 single items, 394 units, so a chunk's end can
        // fall next to a pair or a "\r\n".
        for (int i = 0; i < 300; i++) {
                text += i % 7 == 0 ? "\xf0\x9f\x98\x80" : i % 5 == 0 ? "\n" : "a";
                want += i % 7 == 0 ? u"\U0001F600" : i % 5 == 0 ? u"\r\n" : u"a";
        }
        FakeFirmware fw;
        bs::print_utf8(text.c_str());
        // The joined output must match exactly, so a unit lost or doubled where two chunks meet
        // would show here.
        EXPECT_EQ(fw.console, want);
        // Without this check the loop below would also pass if no chunk had been recorded.
        EXPECT_GT(fw.chunks.size(), 2u);
        for (const std::u16string &chunk : fw.chunks)
                EXPECT_LE(chunk.size(), 127u);
}

} // namespace
