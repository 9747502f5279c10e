// UTF-8 decoding, encoding, validation and repair.
#include "utf8.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"

bool unichar_is_valid(char32_t c) {
        if (c > 0x10FFFF)
                return false;
        if (c >= 0xD800 && c <= 0xDFFF)
                return false;
        if (c >= 0xFDD0 && c <= 0xFDEF)
                return false;
        return (c & 0xFFFE) != 0xFFFE;
}

// The sequence length announced by a lead byte, 0 for a continuation byte or 0xFE/0xFF.
static int utf8_lead_length(uint8_t c) {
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
        return 0;
}

size_t utf8_encode_unichar(char *out, char32_t c) {
        size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c <= 0x1FFFFF ? 4 : 0;

        if (!out || n == 0)
                return n;

        if (n == 1) {
                out[0] = (char) c;
                return 1;
        }
        static const uint8_t lead_mark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (size_t i = n - 1; i > 0; i--, c >>= 6)
                out[i] = (char) (0x80 | (c & 0x3F));
        out[0] = (char) (lead_mark[n] | c);
        return n;
}

int utf8_encoded_to_unichar(const char *str, char32_t *ret_unichar) {
        assert_se(str);
        assert_se(ret_unichar);

        const uint8_t *p = (const uint8_t *) str;
        int len = utf8_lead_length(p[0]);
        if (len == 0)
                return -EINVAL;

        // The payload bits of the lead byte: 7 for ASCII, then one fewer for each extra byte.
        char32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
        // Checking byte by byte stops at a NUL before reading past it.
        for (int i = 1; i < len; i++) {
                if ((p[i] & 0xC0) != 0x80)
                        return -EINVAL;
                c = (c << 6) | (p[i] & 0x3F);
        }

        *ret_unichar = c;
        return len;
}

int utf8_encoded_valid_unichar(const char *str, size_t length) {
        assert_se(str);
        assert_se(length > 0);

        const uint8_t *p = (const uint8_t *) str;
        if (p[0] < 0x80)
                return 1;

        int len = utf8_lead_length(p[0]);
        if (len == 0 || (size_t) len > length)
                return -EINVAL;
        for (int i = 1; i < len; i++)
                if ((p[i] & 0xC0) != 0x80)
                        return -EINVAL;

        char32_t c;
        if (utf8_encoded_to_unichar(str, &c) < 0)
                return -EINVAL;
        // Overlong forms, and the 5- and 6-byte forms, whose values are beyond any valid character.
        if (c < 0x80 || utf8_encode_unichar(nullptr, c) != (size_t) len)
                return -EINVAL;
        if (!unichar_is_valid(c))
                return -EINVAL;
        return len;
}

const char *utf8_is_valid_n(const char *str, size_t len_bytes) {
        assert_se(str);

        for (size_t i = 0; len_bytes == SIZE_MAX ? str[i] != '\0' : i < len_bytes;) {
                if (len_bytes != SIZE_MAX && str[i] == '\0')
                        return nullptr;
                int r = utf8_encoded_valid_unichar(str + i, len_bytes == SIZE_MAX ? SIZE_MAX : len_bytes - i);
                if (r < 0)
                        return nullptr;
                i += r;
        }
        return str;
}

char *utf8_escape_invalid(const char *s) {
        assert_se(s);

        size_t l = strlen(s);
        // Each bad byte becomes the three bytes of U+FFFD.
        char *buf = (char *) malloc(l * 3 + 1);
        if (!buf)
                return nullptr;

        char *t = buf;
        while (*s) {
                int r = utf8_encoded_valid_unichar(s, SIZE_MAX);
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
        char *shrunk = (char *) realloc(buf, (size_t) (t - buf) + 1);
        return shrunk ?: buf;
}
