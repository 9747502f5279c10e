// UTF-8 and UTF-16: decoding, encoding, validation, conversion, repair and display width.
#include "utf8.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"

// The code turns text between UTF-8, single code points and UTF-16, and builds checks, repair and
// display cutting on that. Decoding has two levels: utf8_encoded_to_unichar() looks only at lead
// and continuation bytes, while utf8_encoded_valid_unichar() adds the length limit, shortest form
// and code point range. Validation, counting, ASCII reduction and escaping walk a string with the
// strict one; UTF-16 conversion and width measurement use the lenient one. Functions that build a
// string allocate for the worst case first, so their loops write without bounds checks. Apart from
// constant tables there is no shared state.
const uint8_t utf8_skip_data[256] = {
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x20
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x40
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x60
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x80
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0xa0
        2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, // 0xc0
        3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 1, 1, // 0xe0
};

bool unichar_is_valid(char32_t c) {
        if (c > 0x10FFFF)
                return false;
        if (c >= 0xD800 && c <= 0xDFFF)
                return false;
        if (c >= 0xFDD0 && c <= 0xFDEF)
                return false;
        // The mask drops the plane number and the lowest bit, so one test covers the last two code
        // points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE and fails, 0x1FFFD gives 0xFFFC and
        // passes.
        return (c & 0xFFFE) != 0xFFFE;
}

// The sequence length announced by a lead byte, 0 for a continuation byte or 0xFE/0xFF.
static int utf8_lead_length(uint8_t c) {
        // Each mask includes the zero bit that ends the run of ones, so only one test can match:
        // 0xE2 & 0xE0 is 0xE0, not 0xC0, and 0xE2 & 0xF0 is 0xE0, which gives 3.
        if (c < 0x80)
                return 1;
        if ((c & 0xE0) == 0xC0)
                return 2;
        if ((c & 0xF0) == 0xE0)
                return 3;
        if ((c & 0xF8) == 0xF0)
                return 4;
        if ((c & 0xFC) == 0xF8)
                return 5;
        if ((c & 0xFE) == 0xFC)
                return 6;
        // Unlike utf8_skip_data, which gives 1 here so that a walk still advances, 0 lets the
        // decoders report the byte as an error.
        return 0;
}

// Writes no terminator, so callers append their own. A NULL out only measures, which is how
// utf8_encoded_valid_unichar() learns the shortest length of a value.
size_t utf8_encode_unichar(char *out, char32_t c) {
        size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c <= 0x1FFFFF ? 4 : 0;

        if (!out || n == 0)
                return n;

        if (n == 1) {
                out[0] = static_cast<char>(c);
                return 1;
        }
        // Indexed by the byte count. Entries 0 and 1 are never read, as those lengths have
        // returned by now.
        static const uint8_t lead_mark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        // Fills from the back, six bits at a time, so that c ends up holding just the lead byte's
        // bits. For U+20AC: 0xAC, then 0x82, then 2 is left and the lead becomes 0xE0 | 2 = 0xE2.
        for (size_t i = n - 1; i > 0; i--, c >>= 6)
                out[i] = static_cast<char>(0x80 | (c & 0x3F));
        out[0] = static_cast<char>(lead_mark[n] | c);
        return n;
}

size_t utf16_encode_unichar(char16_t *out, char32_t c) {
        assert_se(out);

        // Written as a single unit, a surrogate code point would read back as half of a pair.
        if (c >= 0xD800 && c <= 0xDFFF)
                return 0;
        if (c < 0x10000) {
                out[0] = static_cast<char16_t>(c);
                return 1;
        }
        if (c > 0x10FFFF)
                return 0;

        // The subtraction leaves a 20-bit value, ten bits for each half. U+1F600 becomes 0xF600,
        // whose upper bits 0x3D give 0xD83D and whose lower bits 0x200 give 0xDE00.
        c -= 0x10000;
        out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
        out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        return 2;
}

// Takes no length, so str must be NUL-terminated or already known to hold the whole sequence.
// *ret_unichar is written only on success.
int utf8_encoded_to_unichar(const char *str, char32_t *ret_unichar) {
        assert_se(str);
        assert_se(ret_unichar);

        const uint8_t *p = reinterpret_cast<const uint8_t *>(str);
        int len = utf8_lead_length(p[0]);
        if (len == 0)
                return -EINVAL;

        // The payload bits of the lead byte: 7 for ASCII, then one fewer for each extra byte.
        char32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
        // Checking byte by byte stops at a NUL before reading past it.
        for (int i = 1; i < len; i++) {
                if ((p[i] & 0xC0) != 0x80)
                        return -EINVAL;
                // For E2 82 AC, c starts as 2, becomes 0x82 and ends as 0x20AC.
                c = (c << 6) | (p[i] & 0x3F);
        }

        *ret_unichar = c;
        return len;
}

// The length is checked before any continuation byte is read, and the form before the value, so a
// counted buffer needs no terminator.
int utf8_encoded_valid_unichar(const char *str, size_t length) {
        assert_se(str);
        assert_se(length > 0);

        const uint8_t *p = reinterpret_cast<const uint8_t *>(str);
        // A NUL byte counts as a valid one-byte character here; callers for which it is an end or
        // an error must test for it themselves.
        if (p[0] < 0x80)
                return 1;

        int len = utf8_lead_length(p[0]);
        // With SIZE_MAX this limit never triggers. The loop below then protects the end of the
        // string, since a NUL is no continuation byte.
        if (len == 0 || static_cast<size_t>(len) > length)
                return -EINVAL;
        for (int i = 1; i < len; i++)
                if ((p[i] & 0xC0) != 0x80)
                        return -EINVAL;

        char32_t c;
        if (utf8_encoded_to_unichar(str, &c) < 0)
                return -EINVAL;
        // Overlong forms, and the 5- and 6-byte forms, whose values are beyond any valid character.
        if (c < 0x80 || utf8_encode_unichar(nullptr, c) != static_cast<size_t>(len))
                return -EINVAL;
        // Well-formed shortest sequences can still carry a forbidden value: ED A0 80 decodes to
        // the surrogate U+D800.
        if (!unichar_is_valid(c))
                return -EINVAL;
        return len;
}

char *utf8_prev_char(const char *p) {
        assert_se(p);

        // Steps back before looking, so p may point at the terminator or at the next character.
        // There is no lower bound: with no lead byte before p the loop would leave the string.
        do
                p--;
        while ((static_cast<uint8_t>(*p) & 0xC0) == 0x80);
        return const_cast<char *>(p);
}

const char *utf8_is_valid_n(const char *str, size_t len_bytes) {
        assert_se(str);

        for (size_t i = 0; len_bytes == SIZE_MAX ? str[i] != '\0' : i < len_bytes;) {
                // Within a counted length a NUL is an error, though utf8_encoded_valid_unichar()
                // would accept it.
                if (len_bytes != SIZE_MAX && str[i] == '\0')
                        return nullptr;
                // Passing the bytes that remain rejects a character cut off by the limit: E2 82 AC
                // with len_bytes 2 fails because 3 > 2. It also keeps i from passing len_bytes.
                int r = utf8_encoded_valid_unichar(str + i, len_bytes == SIZE_MAX ? SIZE_MAX : len_bytes - i);
                if (r < 0)
                        return nullptr;
                i += r;
        }
        return str;
}

const char *ascii_is_valid_n(const char *str, size_t len) {
        assert_se(str);

        // Unsigned wrap-around puts NUL above 126 along with the non-ASCII bytes.
        if (len == SIZE_MAX) {
                // The loop condition already ends at the NUL, so only the high range needs a test.
                // An empty string passes.
                for (const char *p = str; *p; p++)
                        if (static_cast<uint8_t>(*p) >= 0x80)
                                return nullptr;
                return str;
        }
        for (size_t i = 0; i < len; i++)
                if (static_cast<uint8_t>(static_cast<uint8_t>(str[i]) - 1) >= 0x7F)
                        return nullptr;
        return str;
}

size_t utf8_n_codepoints(const char *str) {
        assert_se(str);

        size_t n = 0;
        for (; *str; n++) {
                int r = utf8_encoded_valid_unichar(str, SIZE_MAX);
                // The count made so far is discarded, so a caller must compare with SIZE_MAX
                // before using the result as a number.
                if (r < 0)
                        return SIZE_MAX;
                str += r;
        }
        return n;
}

char *utf8_escape_invalid(const char *s) {
        assert_se(s);

        size_t l = strlen(s);
        // Each bad byte becomes the three bytes of U+FFFD.
        char *buf = static_cast<char *>(malloc(l * 3 + 1));
        if (!buf)
                return nullptr;

        char *t = buf;
        while (*s) {
                int r = utf8_encoded_valid_unichar(s, SIZE_MAX);
                // A valid character is copied whole. Otherwise just one byte is consumed, so that
                // decoding picks up again at the next one: E2 41 gives U+FFFD and then "A", and a
                // lone E2 82 gives U+FFFD twice.
                if (r > 0) {
                        memcpy(t, s, r);
                        t += r;
                        s += r;
                } else {
                        t = stpcpy(t, UTF8_REPLACEMENT_CHARACTER);
                        s++;
                }
        }
        *t = '\0';

        // Give back the slack; keeping the larger block is harmless if that fails.
        char *shrunk = static_cast<char *>(realloc(buf, static_cast<size_t>(t - buf) + 1));
        return shrunk ?: buf;
}

int utf8_to_ascii(const char *str, char replacement_char, char **ret) {
        assert_se(str);
        assert_se(ret);

        // Every character gives one byte at most.
        OwnedStr buf{static_cast<char *>(malloc(strlen(str) + 1))};
        if (!buf)
                return -ENOMEM;

        char *t = buf.get();
        while (*str) {
                // Length 1 means ASCII, which is kept; a longer character shrinks to one
                // replacement byte, so a two-byte "é" becomes a single "?" if that is the
                // replacement. *ret stays untouched on both error paths.
                int r = utf8_encoded_valid_unichar(str, SIZE_MAX);
                if (r < 0)
                        return -EINVAL;
                *t++ = r == 1 ? *str : replacement_char;
                str += r;
        }
        *t = '\0';

        *ret = TAKE_PTR(buf);
        return 0;
}

char16_t *utf8_to_utf16(const char *s, size_t length) {
        if (length == SIZE_MAX) {
                assert_se(s);
                length = strlen(s);
        } else
                assert_se(s || length == 0);

        // Every byte gives one unit at most: a surrogate pair comes from four bytes.
        if (length >= SIZE_MAX / sizeof(char16_t))
                return nullptr;
        // The extra unit is for the terminator. A NUL inside a counted input is copied as a 0
        // unit, so the result may hold one before its end.
        char16_t *buf = static_cast<char16_t *>(malloc((length + 1) * sizeof(char16_t)));
        if (!buf)
                return nullptr;

        char16_t *t = buf;
        for (size_t i = 0; i < length;) {
                uint8_t b = static_cast<uint8_t>(s[i]);
                size_t n = utf8_skip_data[b];
                char32_t c;

                // Bytes that don't start a complete sequence pass through as units of their own value.
                if (b < 0x80 || n < 2 || n > length - i || utf8_encoded_to_unichar(s + i, &c) < 0) {
                        *t++ = b;
                        i++;
                        continue;
                }
                // For a decoded surrogate or a value above U+10FFFF nothing is written and t stays
                // put, while i still moves past the whole sequence.
                t += utf16_encode_unichar(t, c);
                i += n;
        }
        *t = 0;
        return buf;
}

// This half must come first in a pair and carries the upper ten bits; the low half carries the
// lower ten.
static bool utf16_is_high_surrogate(char16_t u) {
        return u >= 0xD800 && u <= 0xDBFF;
}

static bool utf16_is_low_surrogate(char16_t u) {
        return u >= 0xDC00 && u <= 0xDFFF;
}

char *utf16_to_utf8(const char16_t *s, size_t length) {
        if (length == SIZE_MAX) {
                assert_se(s);
                // length counts bytes, not units, in both calling modes.
                length = char16_strlen(s) * sizeof(char16_t);
        } else
                assert_se(s || length == 0);

        // A unit gives at most 3 bytes, a surrogate pair (two units) 4.
        if (length > (SIZE_MAX - 1) / 2)
                return nullptr;
        // Three bytes for each two-byte unit is one and a half times length, so twice length is
        // enough. For 6 input bytes that is at most 9 output bytes in a buffer of 13.
        char *buf = static_cast<char *>(malloc(length * 2 + 1));
        if (!buf)
                return nullptr;

        char *t = buf;
        size_t n = length / sizeof(char16_t); // an odd last byte is no unit
        for (size_t i = 0; i < n; i++) {
                char16_t u = s[i];
                if (!utf16_is_high_surrogate(u) && !utf16_is_low_surrogate(u)) {
                        t += utf8_encode_unichar(t, u);
                        continue;
                }
                if (utf16_is_low_surrogate(u))
                        continue;
                // A high surrogate as the last unit has no partner to look at, and s[i + 1] would
                // lie past the input.
                if (i + 1 >= n)
                        break;
                // A high surrogate without its low half is dropped; what follows is read normally.
                if (!utf16_is_low_surrogate(s[i + 1]))
                        continue;
                // Reverses utf16_encode_unichar(): D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The increment after it consumes the low half.
                t += utf8_encode_unichar(t, 0x10000 + (static_cast<char32_t>(u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
                i++;
        }
        *t = '\0';
        return buf;
}

size_t char16_strlen(const char16_t *s) {
        assert_se(s);

        size_t n = 0;
        while (s[n])
                n++;
        return n;
}

// Two units before the terminator give 6 bytes, the size to use when copying the string with its
// end.
size_t char16_strsize(const char16_t *s) {
        return s ? (char16_strlen(s) + 1) * sizeof(char16_t) : 0;
}

// Inclusive ranges of the wide characters, sorted and disjoint for the bisection.
static const struct {
        char32_t first, last;
} wide_ranges[] = {
        {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
        {0x2FF0, 0x2FFB},   {0x3000, 0x303E},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312D},
        {0x3131, 0x318E},   {0x3190, 0x31BA},   {0x31C0, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0x3247},
        {0x3250, 0x32FE},   {0x3300, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},   {0xA960, 0xA97C},
        {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},
        {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1B000, 0x1B001}, {0x1F200, 0x1F202},
        {0x1F210, 0x1F23A}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F300, 0x1F567}, {0x20000, 0x2FFFD},
        {0x30000, 0x3FFFD},
};
// Guards against a range being lost or added by accident; a deliberate change to the table must
// update the number.
static_assert(ELEMENTSOF(wide_ranges) == 36);

bool unichar_iswide(char32_t c) {
        // The candidates are the half-open range from lo to hi. For U+4E2D the probes are entries
        // 18, 9, 14, 16 and 17, and the last one, 0x4E00 to 0xA48C, contains it.
        size_t lo = 0, hi = ELEMENTSOF(wide_ranges);
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                if (c < wide_ranges[mid].first)
                        hi = mid;
                else if (c > wide_ranges[mid].last)
                        lo = mid + 1;
                else
                        return true;
        }
        return false;
}

int utf8_char_console_width(const char *str) {
        char32_t c;
        // Only the form is checked, so an overlong or otherwise forbidden value still gets a
        // width.
        int r = utf8_encoded_to_unichar(str, &c);
        if (r < 0)
                return r;
        // A flat width: the column at which the tab starts is not taken into account.
        if (c == '\t')
                return 8;
        // Combining characters would take 0 columns; they are not told apart.
        return unichar_iswide(c) ? 2 : 1;
}

size_t utf8_console_width(const char *str) {
        if (!str)
                return 0;

        size_t n = 0;
        // Decoding checks every byte the skip steps over, so the skip never passes the NUL.
        for (const char *p = str; *p; p += utf8_skip_data[static_cast<uint8_t>(*p)]) {
                int w = utf8_char_console_width(p);
                if (w < 0)
                        return SIZE_MAX;
                n += w;
        }
        return n;
}

// Control characters: C0 except tab and line feed, DEL and C1.
static bool unichar_is_control(char32_t c) {
        return (c < ' ' && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

bool utf8_is_printable_newline(const char *str, size_t length, bool allow_newline) {
        assert_se(str || length == 0);

        while (length > 0) {
                int len = utf8_encoded_valid_unichar(str, length);
                if (len < 0)
                        return false;

                char32_t c;
                // A NUL decodes to 0, which unichar_is_control() counts as a control character, so
                // it makes the text unprintable.
                if (utf8_encoded_to_unichar(str, &c) < 0 || unichar_is_control(c) || (!allow_newline && c == '\n'))
                        return false;

                str += len;
                length -= len;
        }
        return true;
}

char *utf8_escape_non_printable_full(const char *str, size_t console_width, bool force_ellipsis) {
        assert_se(str);

        // Zero columns leave no room even for the ellipsis. The result is still a fresh
        // allocation, so the caller frees it as usual.
        if (console_width == 0)
                return strdup("");

        size_t l = strlen(str);
        if (l > (SIZE_MAX - 4) / 4)
                return nullptr;
        // Every input byte takes at most 4 output bytes, and the ellipsis at most 3 more.
        char *buf = static_cast<char *>(malloc(l * 4 + 3 + 1));
        if (!buf)
                return nullptr;

        char *t = buf;
        char *prev = buf; // where the last unit written starts
        size_t n = 0;     // columns used
        bool cut = force_ellipsis;

        while (*str) {
                int len = utf8_encoded_valid_unichar(str, SIZE_MAX);
                if (len < 0) {
                        if (n + 1 > console_width) {
                                cut = true;
                                break;
                        }
                        prev = t;
                        t = stpcpy(t, UTF8_REPLACEMENT_CHARACTER);
                        str++;
                        n++;
                        continue;
                }

                // Line feeds pass this test, so they are copied as they are and count as one
                // column.
                if (utf8_is_printable(str, len)) {
                        int w = utf8_char_console_width(str);
                        assert_se(w >= 0);
                        if (n + w > console_width) {
                                cut = true;
                                break;
                        }
                        prev = t;
                        memcpy(t, str, len);
                        t += len;
                        str += len;
                        n += w;
                        continue;
                }

                // Each byte's escape is a unit of its own, so a cut may fall inside a character.
                // U+0085 is C2 85 and needs 8 columns; at width 5 only "\xc2" fits, and the
                // ellipsis takes the fifth column.
                for (; len > 0; len--, str++) {
                        if (n + 4 > console_width) {
                                cut = true;
                                break;
                        }
                        prev = t;
                        *t++ = '\\';
                        *t++ = 'x';
                        *t++ = hexchar(static_cast<uint8_t>(*str) >> 4);
                        *t++ = hexchar(static_cast<uint8_t>(*str));
                        n += 4;
                }
                if (cut)
                        break;
        }

        // With "abcd" and 3 columns, "abc" fills the width and "d" triggers the cut. No column is
        // free, so "c" gives way and the result is "ab…". If the last unit was a wide character,
        // one column stays empty.
        if (cut) {
                // The ellipsis takes one column; without room for it, it replaces the last unit.
                if (n + 1 > console_width)
                        t = prev;
                t = stpcpy(t, "\u2026");
        }
        *t = '\0';

        // Give back the slack; keeping the larger block is harmless if that fails.
        char *shrunk = static_cast<char *>(realloc(buf, static_cast<size_t>(t - buf) + 1));
        return shrunk ?: buf;
}
