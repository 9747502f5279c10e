// The stub's messages on the firmware's text console, and its formatter.
#include "console.h"

#include <stdint.h>

#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

namespace {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

struct Output {
        char *buffer;
        size_t size;
        size_t pos;

        void put(char c) {
                if (pos < size)
                        buffer[pos] = c;
                pos++;
        }
        void pad(char c, int n) {
                for (; n > 0; n--)
                        put(c);
        }
};

struct Spec {
        bool left, plus, space, alt, zero;
        int width;
        int precision; // -1 when absent
        int length;    // 0 none, 1 "h", 2 "hh", 3 "l", 4 "ll"
};

bool is_high_surrogate(uint32_t u) {
        return u >= 0xd800 && u <= 0xdbff;
}

bool is_low_surrogate(uint32_t u) {
        return u >= 0xdc00 && u <= 0xdfff;
}

void put_utf8(Output &out, uint32_t c) {
        if (c < 0x80)
                out.put(static_cast<char>(c));
        else if (c < 0x800) {
                out.put(static_cast<char>(0xc0 | c >> 6));
                out.put(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
                out.put(static_cast<char>(0xe0 | c >> 12));
                out.put(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
                out.put(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
                out.put(static_cast<char>(0xf0 | c >> 18));
                out.put(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
                out.put(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
                out.put(static_cast<char>(0x80 | (c & 0x3f)));
        }
}

// Walks UTF-16 text within a budget of UTF-8 bytes; with out set it writes what fits, else only counts.
size_t walk_utf16(const CHAR16 *s, size_t units, size_t budget, Output *out) {
        size_t used = 0;
        for (size_t i = 0; i < units && s[i] != 0;) {
                uint32_t u = s[i];
                size_t need, take = 1;
                uint32_t c = u;
                if (u < 0x80)
                        need = 1;
                else if (u < 0x800)
                        need = 2;
                else if (is_high_surrogate(u)) {
                        if (budget - used == 3)
                                break;
                        if (i + 1 < units && is_low_surrogate(s[i + 1])) {
                                need = 4;
                                take = 2;
                                c = 0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00);
                        } else {
                                need = 3;
                                c = REPLACEMENT_CHARACTER;
                        }
                } else {
                        need = 3;
                        if (is_low_surrogate(u))
                                c = REPLACEMENT_CHARACTER;
                }
                if (need > budget - used)
                        break;
                if (out)
                        put_utf8(*out, c);
                used += need;
                i += take;
        }
        return used;
}

void put_padded_utf16(Output &out, const Spec &spec, const CHAR16 *s, size_t units) {
        size_t budget = spec.precision < 0 ? 0x7fffffff : static_cast<size_t>(spec.precision);
        size_t n = walk_utf16(s, units, budget, nullptr);
        int fill = spec.width - static_cast<int>(n);
        if (!spec.left)
                out.pad(' ', fill);
        walk_utf16(s, units, budget, &out);
        if (spec.left)
                out.pad(' ', fill);
}

void put_string(Output &out, const Spec &spec, const char *s) {
        if (!s)
                s = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
        size_t n = spec.precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(spec.precision));
        int fill = spec.width - static_cast<int>(n);
        if (!spec.left)
                out.pad(' ', fill);
        for (size_t i = 0; i < n; i++)
                out.put(s[i]);
        if (spec.left)
                out.pad(' ', fill);
}

void put_number(Output &out, const Spec &spec, uint64_t value, unsigned base, bool upper, char sign,
                const char *prefix) {
        const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char text[24];
        int n = 0;
        for (uint64_t v = value; v != 0; v /= base)
                text[n++] = digits[v % base];

        int precision = spec.precision < 0 ? 1 : spec.precision;
        if (spec.alt && base == 8 && (n == 0 || n >= precision))
                precision = n + 1;
        int zeros = precision > n ? precision - n : 0;
        int prefix_len = static_cast<int>(strlen(prefix)) + (sign ? 1 : 0);
        int fill = spec.width - prefix_len - zeros - n;
        if (spec.zero && fill > 0) {
                zeros += fill;
                fill = 0;
        }
        if (!spec.left)
                out.pad(' ', fill);
        if (sign)
                out.put(sign);
        for (const char *p = prefix; *p; p++)
                out.put(*p);
        out.pad('0', zeros);
        while (n > 0)
                out.put(text[--n]);
        if (spec.left)
                out.pad(' ', fill);
}

int64_t signed_argument(const Spec &spec, va_list &args) {
        switch (spec.length) {
        case 1:
                return static_cast<short>(va_arg(args, int));
        case 2:
                return static_cast<signed char>(va_arg(args, int));
        case 3:
        case 4:
                return va_arg(args, int64_t);
        default:
                return va_arg(args, int);
        }
}

uint64_t unsigned_argument(const Spec &spec, va_list &args) {
        switch (spec.length) {
        case 1:
                return static_cast<unsigned short>(va_arg(args, unsigned));
        case 2:
                return static_cast<unsigned char>(va_arg(args, unsigned));
        case 3:
        case 4:
                return va_arg(args, uint64_t);
        default:
                return va_arg(args, unsigned);
        }
}

int parse_count(const char *&f, va_list &args, bool *given_negative) {
        *given_negative = false;
        if (*f == '*') {
                f++;
                int v = va_arg(args, int);
                if (v < 0) {
                        *given_negative = true;
                        return v == INT32_MIN ? INT32_MAX : -v;
                }
                return v;
        }
        int v = 0;
        while (*f >= '0' && *f <= '9') {
                if (v < 100000000)
                        v = v * 10 + (*f - '0');
                f++;
        }
        return v;
}

// Reads the flags, width, precision and length of one conversion; f is left at the conversion character.
Spec parse_spec(const char *&f, va_list &args) {
        Spec spec = {};
        for (;; f++) {
                if (*f == '-')
                        spec.left = true;
                else if (*f == '+')
                        spec.plus = true;
                else if (*f == ' ')
                        spec.space = true;
                else if (*f == '#')
                        spec.alt = true;
                else if (*f == '0')
                        spec.zero = true;
                else
                        break;
        }
        bool negative;
        spec.width = parse_count(f, args, &negative);
        if (negative)
                spec.left = true;
        spec.precision = -1;
        if (*f == '.') {
                f++;
                spec.precision = parse_count(f, args, &negative);
                if (negative)
                        spec.precision = -1;
        }
        if (spec.left || spec.precision >= 0)
                spec.zero = false;
        if (*f == 'h' || *f == 'l') {
                bool doubled = f[1] == f[0];
                spec.length = (*f == 'h' ? 1 : 3) + (doubled ? 1 : 0);
                f += doubled ? 2 : 1;
        }
        return spec;
}

} // namespace

int format_text_v(char *buffer, size_t size, const char *format, va_list args) {
        Output out = {buffer, size, 0};
        va_list ap;
        va_copy(ap, args);
        for (const char *f = format; *f; f++) {
                if (*f != '%') {
                        out.put(*f);
                        continue;
                }
                f++;
                if (*f == '%') {
                        out.put('%');
                        continue;
                }
                Spec spec = parse_spec(f, ap);
                bool stop = false;
                switch (*f) {
                case 'd':
                case 'i': {
                        int64_t v = signed_argument(spec, ap);
                        char sign = v < 0 ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
                        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                        put_number(out, spec, magnitude, 10, false, sign, "");
                        break;
                }
                case 'u':
                        put_number(out, spec, unsigned_argument(spec, ap), 10, false, 0, "");
                        break;
                case 'o':
                        put_number(out, spec, unsigned_argument(spec, ap), 8, false, 0, "");
                        break;
                case 'x':
                case 'X': {
                        bool upper = *f == 'X';
                        put_number(out, spec, unsigned_argument(spec, ap), 16, upper, 0,
                                   spec.alt ? (upper ? "0X" : "0x") : "");
                        break;
                }
                case 'p': {
                        auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
                        if (spec.precision < 0)
                                spec.precision = 16;
                        spec.alt = false;
                        put_number(out, spec, v, 16, false, 0, "");
                        break;
                }
                case 'c':
                        if (spec.length == 3) {
                                CHAR16 unit = static_cast<CHAR16>(va_arg(ap, int));
                                Spec whole = spec;
                                whole.precision = -1;
                                put_padded_utf16(out, whole, &unit, 1);
                        } else {
                                char c = static_cast<char>(va_arg(ap, int));
                                int fill = spec.width - 1;
                                if (!spec.left)
                                        out.pad(' ', fill);
                                out.put(c);
                                if (spec.left)
                                        out.pad(' ', fill);
                        }
                        break;
                case 's':
                        if (spec.length == 3) {
                                const CHAR16 *s = va_arg(ap, const CHAR16 *);
                                if (s)
                                        put_padded_utf16(out, spec, s, SIZE_MAX);
                                else
                                        put_string(out, spec, nullptr);
                        } else
                                put_string(out, spec, va_arg(ap, const char *));
                        break;
                default:
                        // Unknown conversions (and a lone "%" at the end) end the output here.
                        stop = true;
                        break;
                }
                if (stop)
                        break;
        }
        va_end(ap);
        if (size != 0)
                buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
        return out.pos > INT32_MAX ? INT32_MAX : static_cast<int>(out.pos);
}

int format_text(char *buffer, size_t size, const char *format, ...) {
        va_list args;
        va_start(args, format);
        int r = format_text_v(buffer, size, format, args);
        va_end(args);
        return r;
}

char message_level_char(const char *format) {
        if (format[0] == 1 && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c'))
                return format[1];
        return 0;
}

void print_utf16(const CHAR16 *text) {
        stub_system_table->ConOut->OutputString(stub_system_table->ConOut, text);
}

void print_utf8(const char *text) {
        CHAR16 chunk[CONSOLE_CHUNK_UNITS];
        size_t n = 0;
        auto *s = reinterpret_cast<const unsigned char *>(text);
        for (size_t i = 0; s[i];) {
                unsigned char b = s[i];
                size_t length = 1;
                uint32_t value = b;
                if (b >= 0x80) {
                        int ones = 0;
                        while (ones < 8 && (b & (0x80 >> ones)))
                                ones++;
                        bool valid = ones >= 2 && ones <= 4;
                        if (valid) {
                                value = b & (0x7f >> ones);
                                for (int k = 1; k < ones && valid; k++) {
                                        if ((s[i + k] & 0xc0) != 0x80)
                                                valid = false;
                                        else
                                                value = value << 6 | (s[i + k] & 0x3f);
                                }
                        }
                        constexpr uint32_t shortest_above[] = {0, 0, 0x7f, 0x7ff, 0xffff};
                        if (valid &&
                            (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) || value <= shortest_above[ones]))
                                valid = false;
                        if (valid)
                                length = static_cast<size_t>(ones);
                        else
                                value = b;
                }
                if (value == '\n')
                        chunk[n++] = u'\r';
                if (value > 0xffff) {
                        chunk[n++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
                        chunk[n++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
                } else
                        chunk[n++] = static_cast<CHAR16>(value);
                i += length;
                if (s[i] == 0 || n >= CONSOLE_CHUNK_UNITS - 2) {
                        chunk[n] = 0;
                        print_utf16(chunk);
                        n = 0;
                }
        }
}

int stub_print(const char *format, ...) {
        char buffer[PRINT_BUFFER_SIZE];
        memset(buffer, 0, sizeof buffer);

        int level = format[0] == 1 && format[1] >= '0' && format[1] <= '9' ? format[1] - '0' : -1;
        if (level >= stub_options.log_threshold)
                return 0;
        if (level != -1)
                print_utf8("EFI stub: ");
        const char *text = message_level_char(format) ? format + 2 : format;

        va_list args;
        va_start(args, format);
        int r = format_text_v(buffer, sizeof buffer, text, args);
        va_end(args);
        print_utf8(buffer);
        if (r >= static_cast<int>(sizeof buffer)) {
                print_utf8("[Message truncated]\n");
                return -1;
        }
        return r;
}

} // namespace bootstub
