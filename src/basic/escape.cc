// Reversible escaping of strings: backslash, hexadecimal, octal and decimal escapes, shell quoting
// and object-path labels.
#include "escape.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "ellipsize.h"
#include "glyph-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"
#include "strv.h"
#include "utf8.h"

// Reads n digits of the given base from p, stopping at the first bad one (a NUL included).
static int parse_digits(const char *p, size_t n, int (*digit)(char), unsigned bits, char32_t *ret) {
        // The value grows from the most significant digit: hex "41" gives 4, then 4 << 4 | 1 =
        // 0x41. The longest use, eight hex digits, fills the 32 bits exactly, so nothing is
        // shifted out.
        char32_t v = 0;
        for (size_t i = 0; i < n; i++) {
                int d = digit(p[i]);
                if (d < 0)
                        return -EINVAL;
                v = (v << bits) | static_cast<char32_t>(d);
        }
        *ret = v;
        return 0;
}

// The switch sets c to the value and r to the characters consumed, the one at p included, so "x41"
// counts 3. Both outputs are written only after the last check, so a failing call leaves them as
// they were.
int cunescape_one(const char *p, size_t length, char32_t *ret, bool *eight_bit, bool accept_nul) {
        assert_se(p);
        assert_se(ret);
        assert_se(eight_bit);

        if (length == 0)
                return -EINVAL;

        char32_t c;
        bool raw = false;
        int r;

        switch (p[0]) {
        case 'a':
                c = '\a';
                r = 1;
                break;
        case 'b':
                c = '\b';
                r = 1;
                break;
        case 'f':
                c = '\f';
                r = 1;
                break;
        case 'n':
                c = '\n';
                r = 1;
                break;
        case 'r':
                c = '\r';
                r = 1;
                break;
        case 't':
                c = '\t';
                r = 1;
                break;
        case 'v':
                c = '\v';
                r = 1;
                break;
        case 's':
                c = ' ';
                r = 1;
                break;
        case '\\':
        case '"':
        case '\'':
                c = static_cast<unsigned char>(p[0]);
                r = 1;
                break;
        case 'x':
                // The length includes the "x" itself. With SIZE_MAX the end is unknown, but
                // parse_digits() stops at a NUL, so a short string is refused without reading past
                // its end.
                if (length != SIZE_MAX && length < 3)
                        return -EINVAL;
                if (parse_digits(p + 1, 2, unhexchar, 4, &c) < 0)
                        return -EINVAL;
                raw = true;
                r = 3;
                break;
        case 'u':
                if (length != SIZE_MAX && length < 5)
                        return -EINVAL;
                if (parse_digits(p + 1, 4, unhexchar, 4, &c) < 0)
                        return -EINVAL;
                r = 5;
                break;
        case 'U':
                if (length != SIZE_MAX && length < 9)
                        return -EINVAL;
                if (parse_digits(p + 1, 8, unhexchar, 4, &c) < 0)
                        return -EINVAL;
                // Eight hex digits can spell numbers beyond the last code point, 0x10FFFF, which
                // have no UTF-8 form to store.
                if (!unichar_is_valid(c))
                        return -EINVAL;
                r = 9;
                break;
        case '0' ... '7':
                if (length != SIZE_MAX && length < 3)
                        return -EINVAL;
                // Parsing starts at p, not p + 1, because the first character is already a digit
                // of the value. Exactly three digits are needed, so a lone "0" is refused.
                if (parse_digits(p, 3, unoctchar, 3, &c) < 0)
                        return -EINVAL;
                // Three octal digits reach 0777, or 511, but the result has to fit a byte: "377"
                // is 255 and passes, "400" is 256 and is refused.
                if (c > 0xFF)
                        return -EINVAL;
                raw = true;
                r = 3;
                break;
        default:
                return -EINVAL;
        }

        // One check behind the switch covers "x00", "000", "u0000" and "U00000000" alike. A
        // decoded NUL would end the result early for a reader that goes by the terminator.
        if (c == 0 && !accept_nul)
                return -EINVAL;

        *ret = c;
        *eight_bit = raw;
        return r;
}

int cescape_char(char c, char *buf) {
        static const char letters[] = "abtnvfr"; // bytes 7 to 13
        // Where char is signed, bytes of 0x80 and above are negative; the range checks and shifts
        // below need them as 128 to 255.
        unsigned char u = static_cast<unsigned char>(c);

        if (u >= 7 && u <= 13) {
                buf[0] = '\\';
                buf[1] = letters[u - 7];
                return 2;
        }
        if (c == '"' || c == '\'' || c == '\\') {
                buf[0] = '\\';
                buf[1] = c;
                return 2;
        }
        // Three octal digits are written even for small values, so a digit that follows in the
        // text can't be taken for part of the escape. Byte 0x1b is 27 and becomes \033.
        if (u < ' ' || u >= 0x7f) {
                buf[0] = '\\';
                buf[1] = static_cast<char>('0' + (u >> 6));
                buf[2] = static_cast<char>('0' + ((u >> 3) & 7));
                buf[3] = static_cast<char>('0' + (u & 7));
                return 4;
        }
        buf[0] = c;
        return 1;
}

// Both forms of the ellipsis take 3 bytes, so callers can reserve room before choosing.
char *cellescape(char *buf, size_t len, const char *s) {
        assert_se(buf);
        assert_se(len > 0);
        assert_se(s);

        // Widths of the last four escaped characters, a ring indexed by k; 0 means none.
        size_t i = 0, last_char_width[4] = {};
        unsigned k = 0;

        for (; *s; s++) {
                char four[4];
                size_t w = static_cast<size_t>(cescape_char(*s, four));
                // The extra 1 keeps a place for the NUL, so i + 1 <= len holds after each round,
                // whether or not the text gets cut.
                if (i + w + 1 > len)
                        break;
                memcpy(buf + i, four, w);
                i += w;
                last_char_width[k] = w;
                k = (k + 1) % 4;
        }

        // The loop stopped before the end of s, so something didn't fit. With len 6 and
        // "abcdefgh", "abcde" has been written; dropping three characters leaves "ab", and three
        // bytes of ellipsis plus the NUL fill the buffer.
        if (*s) {
                // Cut: drop whole escaped characters until the ellipsis and the NUL fit.
                for (size_t j = 0; j < 4 && i + 4 > len; j++) {
                        // Adding 3 modulo 4 steps the ring back by one without going below zero.
                        // At most three bytes have to go and each character has at least one, so
                        // four remembered widths are enough.
                        k = (k + 3) % 4;
                        if (last_char_width[k] == 0)
                                break;
                        assert_se(i >= last_char_width[k]);
                        i -= last_char_width[k];
                }

                if (i + 4 <= len)
                        i += write_ellipsis(buf + i, false);
                else if (i + 3 <= len) {
                        // This point is reached only with len below 4, when all the text has been
                        // dropped: len 3 leaves room for two dots, len 2 for one and len 1 for
                        // just the NUL.
                        memcpy(buf + i, "..", 2);
                        i += 2;
                } else if (i + 2 <= len)
                        buf[i++] = '.';
        }

        assert_se(i + 1 <= len);
        buf[i] = 0;
        return buf;
}

char *cescape_length(const char *s, size_t n) {
        assert_se(s || n == 0);

        // Each byte can become four, so this bound keeps n * 4 + 1 from wrapping around to a block
        // that is too small.
        if (n > (SIZE_MAX - 1) / 4)
                return nullptr;
        char *r = static_cast<char *>(malloc(n * 4 + 1));
        if (!r)
                return nullptr;

        char *t = r;
        // The loop goes by count, not by terminator, so a NUL inside the range comes out as \000
        // and the result is still an ordinary string.
        for (size_t i = 0; i < n; i++)
                t += cescape_char(s[i], t);
        *t = '\0';
        return r;
}

char *cescape(const char *s) {
        assert_se(s);
        return cescape_length(s, strlen(s));
}

ssize_t cunescape_length_with_prefix(const char *s, size_t length, const char *prefix, CUnescapeFlags flags,
                                     char **ret) {
        assert_se(s);
        assert_se(ret);

        size_t pl = prefix ? strlen(prefix) : 0;
        // Decoding never grows the text, so the input's size bounds the output's.
        if (length > static_cast<size_t>(SSIZE_MAX) - pl - 1)
                return -ENOMEM;
        // The buffer is owned from here on, so the early error returns below free it. The caller's
        // *ret is set only on success.
        OwnedStr buf{static_cast<char *>(malloc(pl + length + 1))};
        if (!buf)
                return -ENOMEM;

        char *t = buf.get();
        // The prefix is copied as it is; backslashes in it are not decoded.
        if (pl > 0)
                t = static_cast<char *>(mempcpy(t, prefix, pl));

        for (size_t i = 0; i < length; i++) {
                if (s[i] != '\\') {
                        *t++ = s[i];
                        continue;
                }

                // This counts the characters behind the backslash, which is the length
                // cunescape_one() expects. Zero means that the backslash is the last character.
                size_t remaining = length - i - 1;
                if (remaining == 0) {
                        if (!(flags & CUNESCAPE_KEEP_BAD))
                                return -EINVAL;
                        *t++ = '\\';
                        continue;
                }

                char32_t u;
                bool eight_bit;
                int k = cunescape_one(s + i + 1, remaining, &u, &eight_bit, flags & CUNESCAPE_ALLOW_NUL);
                if (k < 0) {
                        if (!(flags & CUNESCAPE_KEEP_BAD))
                                return k;
                        // The backslash is kept; what follows it is read as ordinary text.
                        *t++ = '\\';
                        continue;
                }

                if (eight_bit)
                        *t++ = static_cast<char>(u);
                else
                        t += utf8_encode_unichar(t, u);
                // This moves i to the last character of the sequence, and the loop's own step goes
                // past it. For \x41, k is 3 and i lands on the "1".
                i += k;
        }
        *t = '\0';

        // The length has to be taken before the next line gives the buffer away, since buf no
        // longer holds the pointer after that.
        ssize_t n = t - buf.get();
        *ret = TAKE_PTR(buf);
        return n;
}

ssize_t cunescape(const char *s, CUnescapeFlags flags, char **ret) {
        assert_se(s);
        return cunescape_length_with_prefix(s, strlen(s), nullptr, flags, ret);
}

char *xescape_full(const char *s, const char *bad, size_t console_width, XescapeFlags flags) {
        assert_se(s);

        // No width means no output at all, not even the dots asked for by XESCAPE_ALWAYS_ELLIPSIS.
        if (console_width == 0)
                return strdup("");

        const bool ellipsis = flags & XESCAPE_ALWAYS_ELLIPSIS;
        // Holding back three columns in the loop means that the dots fit behind the text without
        // going back over it.
        const size_t reserve = ellipsis ? 3 : 0;

        // The text never exceeds 4 bytes per input byte nor the width, except for the dots behind a
        // short text.
        size_t l = strlen(s);
        // The product saturates instead of wrapping; the limit to console_width then brings it
        // down again for a narrow console.
        size_t cap = l > SIZE_MAX / 4 ? SIZE_MAX : l * 4;
        if (cap > console_width)
                cap = console_width;
        if (cap > SIZE_MAX - 4)
                return nullptr;
        // The additions are three dots, which may come behind a text that fits whole, and the NUL.
        char *ans = static_cast<char *>(malloc(cap + 3 + 1));
        if (!ans)
                return nullptr;

        // Starts of the last two units written: cutting may go back over both to fit the dots.
        size_t t = 0, prev = 0, prev2 = 0;
        // The loop has two ways out. Reaching the NUL without a wanted ellipsis returns the
        // finished copy; otherwise a break leads to the code that places the dots.
        for (const char *f = s;; f++) {
                if (!*f) {
                        if (ellipsis)
                                break;
                        ans[t] = '\0';
                        return ans;
                }

                uint8_t c = static_cast<uint8_t>(*f);
                bool escape =
                        c < ' ' || (!(flags & XESCAPE_PASS_8BIT) && c >= 0x7f) || c == '\\' || (bad && strchr(bad, c));
                size_t w = escape ? 4 : 1;
                if (t + w + reserve > console_width)
                        break;

                // Both marks move before the unit is written, so prev is the start of the newest
                // unit and prev2 the start of the one before it.
                prev2 = prev;
                prev = t;
                if (escape) {
                        ans[t++] = '\\';
                        ans[t++] = 'x';
                        ans[t++] = hexchar(c >> 4);
                        ans[t++] = hexchar(c);
                } else
                        ans[t++] = static_cast<char>(c);
        }

        // Fewer dots on a console too narrow for three.
        size_t dots = console_width < 3 ? console_width : 3;
        // room is the last offset at which the dots still fit. With width 6 and "a", a newline and
        // "bc", t ends at 6, prev at 5 and prev2 at 1; room is 3, so the dots start at 1 and give
        // "a...".
        size_t room = console_width - dots, off;
        if (t <= room)
                off = t;
        else if (prev <= room)
                off = prev;
        else if (prev2 <= room)
                off = prev2;
        else
                off = room;
        assert_se(off <= t);

        memcpy(ans + off, "...", dots);
        ans[off + dots] = '\0';
        return ans;
}

char *escape_non_printable_full(const char *str, size_t console_width, XescapeFlags flags) {
        if (flags & XESCAPE_PASS_8BIT)
                return xescape_full(str, "", console_width, flags);
        return utf8_escape_non_printable_full(str, console_width, flags & XESCAPE_ALWAYS_ELLIPSIS);
}

// Escapes of 4 bytes per input byte: backslash and three digits of the given base, for the bytes
// the predicate picks.
template <class Pick>
static char *escape_digits(const char *s, size_t len, unsigned base, Pick pick) {
        assert_se(s || len == 0);

        // The length has to be resolved before the size check, which would otherwise refuse
        // SIZE_MAX as too large.
        if (len == SIZE_MAX)
                len = strlen(s);
        if (len > (SIZE_MAX - 1) / 4)
                return nullptr;
        char *buf = static_cast<char *>(malloc(len * 4 + 1));
        if (!buf)
                return nullptr;

        char *t = buf;
        for (size_t i = 0; i < len; i++) {
                // Three digits are enough in both bases, since 255 is 377 in octal. Byte 27 gives
                // \033 with base 8, but \027 with base 10, so a reader has to know which base was
                // used.
                uint8_t u = static_cast<uint8_t>(s[i]);
                if (!pick(u)) {
                        *t++ = static_cast<char>(u);
                        continue;
                }
                *t++ = '\\';
                *t++ = static_cast<char>('0' + u / (base * base));
                *t++ = static_cast<char>('0' + u / base % base);
                *t++ = static_cast<char>('0' + u % base);
        }
        *t = '\0';
        return buf;
}

// The single quote is not in this set, though cescape_char() does escape it.
static bool needs_numeric_escape(uint8_t u) {
        return u < ' ' || u > 0x7e || u == '"' || u == '\\';
}

char *octescape(const char *s, size_t len) {
        return escape_digits(s, len, 8, needs_numeric_escape);
}

// The bytes of bad are added to the fixed set, which applies even when bad is NULL. With bad ".",
// a dot is written as \046.
char *decescape(const char *s, const char *bad, size_t len) {
        return escape_digits(s, len, 10,
                             [bad](uint8_t u) { return needs_numeric_escape(u) || (bad && u != 0 && strchr(bad, u)); });
}

static bool char_is_cc(char c) {
        // The cast keeps bytes of 0x80 and above out of the control range where char is signed.
        // NUL counts as a control byte.
        return static_cast<uint8_t>(c) < ' ' || c == 0x7f;
}

// The copy step of shell escaping: writes s to t (4 bytes per input byte at most) and returns the
// end; no NUL is written.
static char *strcpy_backslash_escaped(char *t, const char *s, const char *bad) {
        while (*s) {
                int l = utf8_encoded_valid_unichar(s, SIZE_MAX);
                // Only one byte is consumed here, even when several are invalid together; the next
                // round tests afresh from the following byte, so valid text behind a stray byte is
                // kept.
                if (l < 0 || char_is_cc(*s))
                        t += cescape_char(*s++, t);
                else if (l == 1) {
                        // The loop condition rules out NUL, which strchr() would otherwise find as
                        // the terminator of bad.
                        if (*s == '\\' || strchr(bad, *s))
                                *t++ = '\\';
                        *t++ = *s++;
                } else {
                        // A multi-byte character is copied whole, so its bytes are not compared
                        // with bad.
                        t = static_cast<char *>(mempcpy(t, s, l));
                        s += l;
                }
        }
        return t;
}

// Only the escapes are added, no surrounding quotes. The size allows for the worst case, a \ooo
// escape for each byte.
char *shell_escape(const char *s, const char *bad) {
        assert_se(s);

        size_t l = strlen(s);
        if (l > (SIZE_MAX - 1) / 4)
                return nullptr;
        char *buf = static_cast<char *>(malloc(l * 4 + 1));
        if (!buf)
                return nullptr;

        *strcpy_backslash_escaped(buf, s, bad ?: "") = '\0';
        return buf;
}

// Characters a shell would read as more than themselves: word splitting, quoting, expansions,
// globs, redirections, control operators, comments and history.
static constexpr char shell_need_quotes[] = " \t\n\r\"\\`$*?['()<>|&;!{}~#";

char *shell_maybe_quote(const char *s, ShellQuoteFlags flags) {
        assert_se(s);

        if (!*s)
                return strdup(flags & SHELL_QUOTE_EMPTY ? "\"\"" : "");

        // p stops at the first character that forces quoting. What lies before it needs no
        // escaping in either quote form and is copied unchanged below.
        const char *p = s;
        while (*p) {
                int l = utf8_encoded_valid_unichar(p, SIZE_MAX);
                if (l < 0 || char_is_cc(*p) || strchr(shell_need_quotes, *p))
                        break;
                p += l;
        }
        if (!*p)
                return strdup(s);

        // Inside double quotes a shell takes a backslash escape of a control byte or a stray byte
        // literally, so such strings are only read back right in the $'...' form.
        bool posix = flags & SHELL_QUOTE_POSIX;
        // The scan can start at p because everything before it has already passed the same two
        // tests. A newline is enough to switch the form, so "a", newline, "b" becomes $'a\nb'.
        for (const char *q = p; !posix && *q;) {
                int l = utf8_encoded_valid_unichar(q, SIZE_MAX);
                if (l < 0 || char_is_cc(*q))
                        posix = true;
                else
                        q += l;
        }

        size_t l = strlen(s);
        if (l > (SIZE_MAX - 4) / 4)
                return nullptr;
        // The opening quote takes up to 2 bytes, the closing quote 1 and the NUL 1, which is the 4
        // in the check above.
        char *buf = static_cast<char *>(malloc(2 + l * 4 + 1 + 1));
        if (!buf)
                return nullptr;

        char *t = stpcpy(buf, posix ? "$'" : "\"");
        t = static_cast<char *>(mempcpy(t, s, p - s));
        // Each form needs its own set, as $ and the backtick are expanded inside double quotes but
        // not inside $'...'. So it's $5 becomes "it's \$5" in one form and $'it\'s $5' in the
        // other.
        t = strcpy_backslash_escaped(t, p, posix ? "\\'" : "\"\\`$");
        t = stpcpy(t, posix ? "'" : "\"");

        // Give back the slack; keeping the larger block is harmless if that fails.
        char *shrunk = static_cast<char *>(realloc(buf, static_cast<size_t>(t - buf) + 1));
        return shrunk ?: buf;
}

char *quote_command_line(char *const *argv, ShellQuoteFlags flags) {
        if (!argv)
                return nullptr;

        OwnedStr result;
        // n is the length of the text so far without its NUL, so the next word overwrites the
        // terminator of the previous one.
        size_t n = 0;
        for (char *arg : strv_range(argv)) {
                OwnedStr word{shell_maybe_quote(arg, flags)};
                if (!word)
                        return nullptr;

                size_t l = strlen(word.get()), sep = n > 0 ? 1 : 0;
                if (!GREEDY_REALLOC(inout(result), n + sep + l + 1))
                        return nullptr;
                // Growing may have moved the block, so the pointer is fetched again in each round.
                char *r = result.get();

                if (sep)
                        r[n++] = ' ';
                // The NUL is copied along with the word, which keeps the result terminated after
                // each round.
                memcpy(r + n, word.get(), l + 1);
                n += l;
        }
        return TAKE_PTR(result);
}

char *bus_label_escape(const char *s) {
        assert_return(s, nullptr);

        // A lone "_" can stand for the empty string because an underscore in the input is itself
        // escaped and never comes out alone.
        if (!*s)
                return strdup("_");

        size_t l = strlen(s);
        if (l > (SIZE_MAX - 1) / 3)
                return nullptr;
        char *r = static_cast<char *>(malloc(l * 3 + 1));
        if (!r)
                return nullptr;

        char *t = r;
        // Only the first position treats digits as special: "1 a" becomes "_31_20a", while "a1"
        // stays as it is.
        for (const char *f = s; *f; f++) {
                uint8_t c = static_cast<uint8_t>(*f);
                bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                // A label may not start with a digit.
                bool digit = f > s && c >= '0' && c <= '9';
                if (alpha || digit) {
                        *t++ = static_cast<char>(c);
                        continue;
                }
                *t++ = '_';
                *t++ = hexchar(c >> 4);
                *t++ = hexchar(c);
        }
        *t = '\0';
        return r;
}

char *bus_label_unescape_n(const char *f, size_t l) {
        assert_return(f || l == 0, nullptr);

        // This undoes the special form for the empty string and has to come first, as the loop
        // would copy the "_" literally.
        if (l == 1 && *f == '_')
                return strdup("");
        // Adding 1 for the NUL would wrap to zero.
        if (l == SIZE_MAX)
                return nullptr;

        char *r = static_cast<char *>(malloc(l + 1));
        if (!r)
                return nullptr;

        char *t = r;
        // "_31_20a" decodes to "1 a", and a cut escape such as "_3" at the end stays as text. An
        // escape only shrinks, so l + 1 bytes are enough.
        for (size_t i = 0; i < l; i++) {
                int a, b;
                // A "_" without two hex digits behind it is taken literally.
                if (f[i] == '_' && l - i >= 3 && (a = unhexchar(f[i + 1])) >= 0 && (b = unhexchar(f[i + 2])) >= 0) {
                        *t++ = static_cast<char>((a << 4) | b);
                        i += 2;
                } else
                        *t++ = f[i];
        }
        *t = '\0';
        return r;
}
