// Backslash escaping and unescaping of strings.
#include "escape.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "hexdecoct.h"
#include "locale-util.h"
#include "log.h"
#include "utf8.h"

// Reads n digits of the given base from p, stopping at the first bad one (a NUL included).
static int parse_digits(const char *p, size_t n, int (*digit)(char), unsigned bits, char32_t *ret) {
        char32_t v = 0;
        for (size_t i = 0; i < n; i++) {
                int d = digit(p[i]);
                if (d < 0)
                        return -EINVAL;
                v = (v << bits) | (char32_t) d;
        }
        *ret = v;
        return 0;
}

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
                c = (unsigned char) p[0];
                r = 1;
                break;
        case 'x':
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
                if (!unichar_is_valid(c))
                        return -EINVAL;
                r = 9;
                break;
        case '0' ... '7':
                if (length != SIZE_MAX && length < 3)
                        return -EINVAL;
                if (parse_digits(p, 3, unoctchar, 3, &c) < 0)
                        return -EINVAL;
                if (c > 0xFF)
                        return -EINVAL;
                raw = true;
                r = 3;
                break;
        default:
                return -EINVAL;
        }

        if (c == 0 && !accept_nul)
                return -EINVAL;

        *ret = c;
        *eight_bit = raw;
        return r;
}

int cescape_char(char c, char *buf) {
        static const char letters[] = "abtnvfr"; // bytes 7 to 13
        unsigned char u = (unsigned char) c;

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
        if (u < ' ' || u >= 0x7f) {
                buf[0] = '\\';
                buf[1] = (char) ('0' + (u >> 6));
                buf[2] = (char) ('0' + ((u >> 3) & 7));
                buf[3] = (char) ('0' + (u & 7));
                return 4;
        }
        buf[0] = c;
        return 1;
}

// Both forms of the ellipsis take 3 bytes, so callers can reserve room before choosing.
static size_t write_ellipsis(char *buf, bool force_utf8) {
        const char *s = force_utf8 || is_locale_utf8() ? "\u2026" : "...";
        assert_se(strlen(s) == 3);
        memcpy(buf, s, 3);
        return 3;
}

char *cellescape(char *buf, size_t len, const char *s) {
        assert_se(buf);
        assert_se(len > 0);
        assert_se(s);

        // Widths of the last four escaped characters, a ring indexed by k; 0 means none.
        size_t i = 0, last_char_width[4] = {};
        unsigned k = 0;

        for (; *s; s++) {
                char four[4];
                size_t w = (size_t) cescape_char(*s, four);
                if (i + w + 1 > len)
                        break;
                memcpy(buf + i, four, w);
                i += w;
                last_char_width[k] = w;
                k = (k + 1) % 4;
        }

        if (*s) {
                // Cut: drop whole escaped characters until the ellipsis and the NUL fit.
                for (size_t j = 0; j < 4 && i + 4 > len; j++) {
                        k = (k + 3) % 4;
                        if (last_char_width[k] == 0)
                                break;
                        assert_se(i >= last_char_width[k]);
                        i -= last_char_width[k];
                }

                if (i + 4 <= len)
                        i += write_ellipsis(buf + i, false);
                else if (i + 3 <= len) {
                        memcpy(buf + i, "..", 2);
                        i += 2;
                } else if (i + 2 <= len)
                        buf[i++] = '.';
        }

        assert_se(i + 1 <= len);
        buf[i] = 0;
        return buf;
}
