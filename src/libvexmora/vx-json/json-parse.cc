// The JSON parser: a tokenizer that keeps line and column, and a loop with an explicit stack that
// builds the values bottom-up.
#include <endian.h>
#include <locale.h>
#include <malloc.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "alloc-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "json-internal.h"
#include "log.h"
#include "memory-util.h"
#include "unaligned.h"
#include "utf8.h"

namespace {

// What a string byte asks of the scanner.
enum : uint8_t { CHAR_PLAIN, CHAR_QUOTE, CHAR_BACKSLASH, CHAR_CONTROL, CHAR_HIGH };

constexpr auto string_char_table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned c = 0; c < 256; c++)
                t[c] = c < 0x20 ? CHAR_CONTROL : c >= 0x80 ? CHAR_HIGH : CHAR_PLAIN;
        t['"'] = CHAR_QUOTE;
        t['\\'] = CHAR_BACKSLASH;
        return t;
}();

// Grows *p to at least need elements like GREEDY_REALLOC; a block that held secrets is copied and
// erased rather than left to realloc, which would free it as it was.
template <class T>
T *grow(T **p, size_t need, bool sensitive) {
        if (!sensitive)
                return GREEDY_REALLOC(p, need);
        size_t have = *p ? malloc_usable_size(*p) : 0;
        if (need <= have / sizeof(T))
                return *p;
        if (need > SIZE_MAX / 2 / sizeof(T))
                return nullptr;
        size_t size = std::max<size_t>(need * 2 * sizeof(T), 64);
        auto *q = static_cast<T *>(malloc(size));
        if (!q)
                return nullptr;
        if (*p)
                memcpy(static_cast<void *>(q), *p, have);
        erase_and_free(*p);
        return *p = q;
}

// The decoded text of the last string token, reused from token to token.
struct Scratch {
        char *buf = nullptr;
        size_t size = 0;
        bool sensitive = false;

        Scratch() = default;
        Scratch(const Scratch &) = delete;
        Scratch &operator=(const Scratch &) = delete;
        ~Scratch() {
                if (sensitive)
                        erase_and_free(buf);
                else
                        free(buf);
        }

        bool reserve(size_t need) {
                if (_likely_(need <= size))
                        return true;
                if (!grow(&buf, need, sensitive))
                        return false;
                size = malloc_usable_size(buf);
                return true;
        }
};

struct Token {
        int code;
        unsigned line, column;
        size_t length;       // of the string in the scratch buffer
        size_t continuation; // UTF-8 continuation bytes in the string's text, which take no column
        bool invalid_escape; // the string decodes to a code point that no string may hold
        JsonValue value;
};

int unhex_ucs2_inline(const char *c, char16_t *ret) {
        int a = unhexchar(c[0]), b, d, e;
        if (a < 0 || (b = unhexchar(c[1])) < 0 || (d = unhexchar(c[2])) < 0 || (e = unhexchar(c[3])) < 0)
                return -EINVAL;
        *ret = static_cast<char16_t>(a << 12 | b << 8 | d << 4 | e);
        return 0;
}

// utf8_encoded_valid_unichar() for a byte of 0x80 or above, inline: the length of the valid,
// shortest-form character at p (U+10FFFF at most, no surrogate, no non-character), else -EINVAL.
// The NUL at the end of the text is no continuation byte, so nothing past it is read.
_always_inline_ int utf8_char_length(const char *s) {
        auto p = reinterpret_cast<const uint8_t *>(s);
        auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
        uint8_t c = p[0];
        if (c < 0xC2)
                return -EINVAL;
        if (c < 0xE0)
                return cont(p[1]) ? 2 : -EINVAL;
        if (c < 0xF0) {
                if (!cont(p[1]) || !cont(p[2]))
                        return -EINVAL;
                // Only E0 starts overlong forms, ED surrogates and EF non-characters.
                if (c != 0xE0 && c != 0xED && c != 0xEF)
                        return 3;
                char32_t u = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
                if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF) || (u >= 0xFDD0 && u <= 0xFDEF) || (u & 0xFFFE) == 0xFFFE)
                        return -EINVAL;
                return 3;
        }
        if (c < 0xF5) {
                if (!cont(p[1]) || !cont(p[2]) || !cont(p[3]))
                        return -EINVAL;
                char32_t u = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
                if (u < 0x10000 || u > 0x10FFFF || (u & 0xFFFE) == 0xFFFE)
                        return -EINVAL;
                return 4;
        }
        return -EINVAL;
}

// Flags, per byte of x, the quote, the backslash, bytes below 0x20 and bytes of 0x80 or above. Only
// the lowest flag is exact, which is all that is used.
_always_inline_ uint64_t special_bytes(uint64_t x) {
        constexpr uint64_t ones = UINT64_C(0x0101010101010101), highs = UINT64_C(0x8080808080808080);
        uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((x - ones * 0x20) & ~x) | x) & highs;
}

// Decodes the string whose opening quote is at *pp into the scratch buffer; *pp ends behind the
// closing quote.
_always_inline_ int tokenize_string(const char **pp, const char *end, Scratch &sc, Token &t) {
        const char *p = *pp + 1;
        size_t o = 0, cont = 0;
        t.invalid_escape = false;

        for (;;) {
                // Plain bytes are copied a word at a time while the end of the text is that far; the word
                // is stored whole and only its plain bytes are counted.
                while (end && end - p >= 8) {
                        if (!sc.reserve(o + 16))
                                return -ENOMEM;
                        uint64_t x;
                        memcpy(&x, p, sizeof x);
                        memcpy(sc.buf + o, &x, sizeof x);
                        uint64_t m = special_bytes(x);
                        if (m) {
                                unsigned n = __builtin_ctzll(m) >> 3;
                                o += n;
                                p += n;
                                break;
                        }
                        o += 8;
                        p += 8;
                }
                for (;;) {
                        // 8 spare bytes cover the longest escape or character that follows.
                        if (!sc.reserve(o + 8))
                                return -ENOMEM;
                        if (string_char_table[static_cast<uint8_t>(*p)] != CHAR_PLAIN)
                                break;
                        sc.buf[o++] = *p++;
                }

                switch (string_char_table[static_cast<uint8_t>(*p)]) {
                case CHAR_QUOTE:
                        sc.buf[o] = 0;
                        t.length = o;
                        t.continuation = cont;
                        *pp = p + 1;
                        return 0;
                case CHAR_HIGH:
                        // Text of other scripts comes in runs of such characters: taken one after the
                        // other here.
                        for (;;) {
                                int l = utf8_char_length(p);
                                if (l < 0)
                                        return l;
                                // Two to four bytes: copied by hand rather than by a call.
                                sc.buf[o] = p[0];
                                sc.buf[o + 1] = p[1];
                                if (l > 2)
                                        sc.buf[o + 2] = p[2];
                                if (l > 3)
                                        sc.buf[o + 3] = p[3];
                                o += l;
                                p += l;
                                cont += l - 1;
                                if (static_cast<uint8_t>(*p) < 0x80)
                                        break;
                                if (!sc.reserve(o + 8))
                                        return -ENOMEM;
                        }
                        break;
                case CHAR_CONTROL: // also the end of the text
                        return -EINVAL;
                case CHAR_BACKSLASH: {
                        char c = p[1];
                        p += 2;
                        switch (c) {
                        case '"':
                        case '\\':
                        case '/':
                                sc.buf[o++] = c;
                                continue;
                        case 'b':
                                sc.buf[o++] = '\b';
                                continue;
                        case 'f':
                                sc.buf[o++] = '\f';
                                continue;
                        case 'n':
                                sc.buf[o++] = '\n';
                                continue;
                        case 'r':
                                sc.buf[o++] = '\r';
                                continue;
                        case 't':
                                sc.buf[o++] = '\t';
                                continue;
                        case 'u':
                                break;
                        default:
                                return -EINVAL;
                        }

                        char16_t x;
                        if (unhex_ucs2_inline(p, &x) < 0 || x == 0)
                                return -EINVAL;
                        p += 4;
                        char32_t u = x;
                        if (x >= 0xDC00 && x <= 0xDFFF)
                                return -EINVAL;
                        if (x >= 0xD800 && x <= 0xDBFF) {
                                char16_t y;
                                if (p[0] != '\\' || p[1] != 'u' || unhex_ucs2_inline(p + 2, &y) < 0 || y < 0xDC00 ||
                                    y > 0xDFFF)
                                        return -EINVAL;
                                p += 6;
                                u = 0x10000 + (static_cast<char32_t>(x - 0xD800) << 10) + (y - 0xDC00);
                        }
                        // Strings hold no non-characters; the string constructor would refuse it.
                        if (!unichar_is_valid(u))
                                t.invalid_escape = true;
                        o += utf8_encode_unichar(sc.buf + o, u);
                        break;
                }
                default:
                        assert_not_reached();
                }
        }
}

// The C locale's strtod, for the numbers that leave the double range either way.
double strtod_c(const char *s) {
        static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
        return c_locale ? strtod_l(s, nullptr, c_locale) : strtod(s, nullptr);
}

constexpr auto powers_of_ten = [] {
        std::array<uint64_t, 20> t{};
        t[0] = 1;
        for (size_t i = 1; i < t.size(); i++)
                t[i] = t[i - 1] * 10;
        return t;
}();

// The powers of ten a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr _always_inline_ unsigned bit_length(unsigned __int128 x) {
        uint64_t hi = static_cast<uint64_t>(x >> 64), lo = static_cast<uint64_t>(x);
        return hi ? 128 - __builtin_clzll(hi) : lo ? 64 - __builtin_clzll(lo) : 0;
}

// 2^m / 10^k rounded down, for each k, with m chosen so that it has 128 bits: a reciprocal of 10^k
// that reads off as 2^(-m) times the table entry.
struct Reciprocal {
        unsigned __int128 r;
        int m;
};
constexpr size_t N_RECIPROCALS = 39; // 10^38 is the largest power held in 128 bits

constexpr auto reciprocals_of_ten = [] {
        std::array<Reciprocal, N_RECIPROCALS> t{};
        unsigned __int128 d = 1;
        for (size_t k = 1; k < t.size(); k++) {
                d *= 10;
                int m = 127 + static_cast<int>(bit_length(d));
                // Long division of 2^m by d, a bit at a time; the remainder stays below d.
                unsigned __int128 q = 0, rem = 1;
                for (int i = 0; i < m; i++) {
                        rem <<= 1;
                        q <<= 1;
                        if (rem >= d) {
                                rem -= d;
                                q |= 1;
                        }
                }
                t[k] = Reciprocal{q, m};
        }
        return t;
}();

// The double nearest to q * 2^e, ties to even, for q > 0 and results well inside the normal range.
// When q is only known to within [q, q + 2), false where that leaves the rounding open.
_always_inline_ bool round_binary(unsigned __int128 q, int e, bool inexact, double *ret) {
        unsigned bits = bit_length(q);
        uint64_t m;
        if (bits <= 53) {
                m = static_cast<uint64_t>(q) << (53 - bits);
                e -= static_cast<int>(53 - bits);
        } else {
                unsigned shift = bits - 53;
                unsigned __int128 below = q & ((static_cast<unsigned __int128>(1) << shift) - 1),
                                  half = static_cast<unsigned __int128>(1) << (shift - 1);
                if (inexact && below + 2 > half && below <= half)
                        return false;
                m = static_cast<uint64_t>(q >> shift);
                e += static_cast<int>(shift);
                if (below > half || (below == half && (m & 1)))
                        m++;
                if (m >> 53) {
                        m >>= 1;
                        e++;
                }
        }
        // m is in [2^52, 2^53): the value is m * 2^e.
        uint64_t biased = static_cast<uint64_t>(e + 52 + 1023);
        assert(biased > 0 && biased < 2047);
        uint64_t u = biased << 52 | (m & ((UINT64_C(1) << 52) - 1));
        memcpy(ret, &u, sizeof u);
        return true;
}

// w * 10^e10 correctly rounded, for w > 0 of at most 19 digits, by integer arithmetic; false where
// that cannot decide it.
_always_inline_ bool decimal_to_double(uint64_t w, int e10, double *ret) {
        if (w <= UINT64_C(1) << 53 && e10 >= -22 && e10 <= 22) {
                // Both operands exact: one rounding.
                double d = static_cast<double>(w);
                *ret = e10 < 0 ? d / exact_powers_of_ten[-e10] : d * exact_powers_of_ten[e10];
                return true;
        }
        if (e10 >= 0 && e10 < static_cast<int>(powers_of_ten.size()))
                return round_binary(static_cast<unsigned __int128>(w) * powers_of_ten[e10], 0, false, ret);
        if (e10 < 0 && -e10 < static_cast<int>(N_RECIPROCALS)) {
                // w, shifted to 64 bits, times the reciprocal: the upper 128 bits of the product fall short
                // of the exact quotient by less than 2.
                const Reciprocal &c = reciprocals_of_ten[-e10];
                unsigned lz = __builtin_clzll(w);
                uint64_t x = w << lz, hi = static_cast<uint64_t>(c.r >> 64), lo = static_cast<uint64_t>(c.r);
                unsigned __int128 q =
                        static_cast<unsigned __int128>(x) * hi + ((static_cast<unsigned __int128>(x) * lo) >> 64);
                return round_binary(q, 64 - static_cast<int>(lz) - c.m, true, ret);
        }
        return false;
}

// How many of the 8 bytes of x, in text order from the lowest, are decimal digits before the first
// that is not. A byte that carries into the next is no digit itself, so up to the first one that is
// not every flag is exact.
_always_inline_ unsigned leading_digits(uint64_t x) {
        constexpr uint64_t highs = UINT64_C(0xF0F0F0F0F0F0F0F0), zeros = UINT64_C(0x3030303030303030);
        uint64_t bad = ((x & highs) ^ zeros) | (((x + UINT64_C(0x0606060606060606)) & highs) ^ zeros);
        return bad ? __builtin_ctzll(bad) >> 3 : 8;
}

// The value of 8 decimal digits, the first in the lowest byte: pairs, then fours, then the eight.
_always_inline_ uint32_t eight_digits_value(uint64_t x) {
        x -= UINT64_C(0x3030303030303030);
        x = x * 10 + (x >> 8);
        x = ((x & UINT64_C(0x000000FF000000FF)) * (100 + (UINT64_C(1000000) << 32)) +
             ((x >> 16) & UINT64_C(0x000000FF000000FF)) * (1 + (UINT64_C(10000) << 32))) >>
            32;
        return static_cast<uint32_t>(x);
}

_always_inline_ int tokenize_number(const char **pp, const char *end, Token &t) {
        const char *start = *pp, *p = start;
        bool negative = *p == '-', real = false;
        if (negative)
                p++;

        // The significant digits go into w while they fit in 19 (exact stays true), with the decimal
        // exponent in e10, for the conversion by integer arithmetic.
        uint64_t u = 0;
        unsigned n_digits = 0;
        bool exact = true;
        if (*p == '0')
                p++;
        else if (*p >= '1' && *p <= '9') {
                // The magnitude must fit: 2^63 for a negative number, 2^64 - 1 otherwise.
                const char *digits = p;
                bool overflow = false;
                for (; *p >= '0' && *p <= '9'; p++) {
                        overflow |= __builtin_mul_overflow(u, 10, &u);
                        overflow |= __builtin_add_overflow(u, *p - '0', &u);
                }
                real = overflow || (negative && u > UINT64_C(1) << 63);
                n_digits = static_cast<unsigned>(std::min<ptrdiff_t>(p - digits, 20));
                exact = n_digits <= 19;
        } else
                return -EINVAL;

        uint64_t w = u;
        int e10 = 0;
        if (*p == '.') {
                p++;
                if (*p < '0' || *p > '9')
                        return -EINVAL;
                const char *fraction = p;
                // Zeros before the first significant digit only move the exponent.
                if (w == 0)
                        while (*p == '0')
                                p++;
                size_t room = exact ? 19 - n_digits : 0;
                // Up to eight digits at a time where the text is known to go on that far: the k digits
                // of the word moved to its end, with zeros before them.
                while (room > 0 && end && end - p >= 8) {
                        uint64_t x = unaligned_read_le64(p);
                        unsigned k = std::min<size_t>(leading_digits(x), room);
                        if (k == 0)
                                break;
                        if (k < 8)
                                x = x << (8 * (8 - k)) | UINT64_C(0x3030303030303030) >> (8 * k);
                        w = w * powers_of_ten[k] + eight_digits_value(x);
                        p += k;
                        room -= k;
                        if (k < 8)
                                break;
                }
                for (; room > 0 && *p >= '0' && *p <= '9'; room--, p++)
                        w = w * 10 + static_cast<unsigned>(*p - '0');
                if (*p >= '0' && *p <= '9') {
                        exact = false;
                        while (*p >= '0' && *p <= '9')
                                p++;
                }
                e10 = -static_cast<int>(std::min<ptrdiff_t>(p - fraction, 100000));
                real = true;
        }
        if (*p == 'e' || *p == 'E') {
                p++;
                bool minus = *p == '-';
                if (*p == '+' || *p == '-')
                        p++;
                if (*p < '0' || *p > '9')
                        return -EINVAL;
                int x = 0;
                for (; *p >= '0' && *p <= '9'; p++)
                        x = std::min(x * 10 + (*p - '0'), 100000);
                e10 += minus ? -x : x;
                real = true;
        }
        *pp = p;

        if (!real) {
                if (negative) {
                        t.code = JSON_TOKEN_INTEGER;
                        t.value.integer = static_cast<int64_t>(UINT64_C(0) - u);
                } else {
                        t.code = JSON_TOKEN_UNSIGNED;
                        t.value.unsig = u;
                }
                return 0;
        }

        t.code = JSON_TOKEN_REAL;
        double d = 0.0;
        if (exact && (w == 0 || decimal_to_double(w, e10, &d))) {
                t.value.real = negative ? -d : d;
                return 0;
        }
        {
                // Correctly rounded and independent of the locale.
                auto [stop, ec] = std::from_chars(start, p, d);
                if (ec == std::errc::result_out_of_range) {
                        // Overflow becomes an infinity (null, as no text stands for it), underflow zero.
                        OwnedStr copy{strndup(start, p - start)};
                        if (!copy)
                                return -ENOMEM;
                        t.value.real = strtod_c(copy.get());
                        return 0;
                }
                assert_se(ec == std::errc() && stop == p);
        }
        t.value.real = d;
        return 0;
}

// One token; the counters move past it only when it is accepted.
_always_inline_ int tokenize(const char **pp, const char *end, unsigned *state, unsigned *line, unsigned *column,
                             Scratch &sc, Token &t) {
        if (*state == 0) {
                *line = *column = 1;
                *state = 1;
        }

        const char *p = *pp;
        unsigned l = *line, c = *column;
        for (;; p++) {
                // Indentation comes in runs of blanks: eight at a time where the text is long enough.
                if (*p == ' ' && end && end - p >= 8) {
                        uint64_t x;
                        memcpy(&x, p, sizeof x);
                        x ^= UINT64_C(0x2020202020202020);
                        unsigned n = x ? __builtin_ctzll(x) >> 3 : 8;
                        p += n - 1;
                        c += n;
                } else if (*p == ' ' || *p == '\t' || *p == '\r')
                        c++;
                else if (*p == '\n') {
                        l++;
                        c = 1;
                } else
                        break;
        }
        t.line = *line = l;
        t.column = *column = c;
        *pp = p;
        t.value.unsig = 0;

        const char *start = p;
        t.continuation = 0;
        if (*p == 0) {
                t.code = JSON_TOKEN_END;
                return 0;
        }
        if (*state == 2) {
                switch (*p) {
                case ':':
                        t.code = JSON_TOKEN_COLON;
                        break;
                case ',':
                        t.code = JSON_TOKEN_COMMA;
                        break;
                case '}':
                        t.code = JSON_TOKEN_OBJECT_CLOSE;
                        break;
                case ']':
                        t.code = JSON_TOKEN_ARRAY_CLOSE;
                        break;
                default:
                        return -EINVAL;
                }
                p++;
        } else
                switch (*p) {
                case '{':
                        t.code = JSON_TOKEN_OBJECT_OPEN;
                        p++;
                        break;
                case '}':
                        t.code = JSON_TOKEN_OBJECT_CLOSE;
                        p++;
                        break;
                case '[':
                        t.code = JSON_TOKEN_ARRAY_OPEN;
                        p++;
                        break;
                case ']':
                        t.code = JSON_TOKEN_ARRAY_CLOSE;
                        p++;
                        break;
                case '"':
                        if (int r = tokenize_string(&p, end, sc, t); r < 0)
                                return r;
                        t.code = JSON_TOKEN_STRING;
                        break;
                case '-':
                case '0' ... '9':
                        if (int r = tokenize_number(&p, end, t); r < 0)
                                return r;
                        break;
                case 't':
                        if (p[1] != 'r' || p[2] != 'u' || p[3] != 'e')
                                return -EINVAL;
                        t.code = JSON_TOKEN_BOOLEAN;
                        t.value.boolean = true;
                        p += 4;
                        break;
                case 'f':
                        if (p[1] != 'a' || p[2] != 'l' || p[3] != 's' || p[4] != 'e')
                                return -EINVAL;
                        t.code = JSON_TOKEN_BOOLEAN;
                        t.value.boolean = false;
                        p += 5;
                        break;
                case 'n':
                        if (p[1] != 'u' || p[2] != 'l' || p[3] != 'l')
                                return -EINVAL;
                        t.code = JSON_TOKEN_NULL;
                        p += 4;
                        break;
                default:
                        return -EINVAL;
                }

        // No token holds a newline, so its characters are its bytes less the continuation bytes.
        *column += static_cast<unsigned>(p - start - t.continuation);
        *pp = p;
        *state = IN_SET(t.code, JSON_TOKEN_COLON, JSON_TOKEN_COMMA, JSON_TOKEN_OBJECT_OPEN, JSON_TOKEN_ARRAY_OPEN) ? 1
                                                                                                                   : 2;
        return t.code;
}

struct Frame {
        JsonExpect expect;
        size_t first; // index of its first element on the element stack
        unsigned open_line, open_column;
};

// Bytes a long string of n bytes takes as a record of its own: whole words, so that the text can be
// read a word at a time up to its NUL.
_always_inline_ size_t string_record_size(size_t n) {
        return std::max(sizeof(vx_json_variant), ALIGN_TO(offsetof(vx_json_variant, value) + n + 1, 8));
}

// While a string record waits on the parser's stack, its source field holds the record's size, which
// the document's walk reads before it sets the source.
static_assert(sizeof(size_t) == sizeof(JsonSource *));
_always_inline_ void stacked_string_set_size(vx_json_variant *r, size_t size) {
        memcpy(static_cast<void *>(&r->source), &size, sizeof(size));
}

_always_inline_ size_t stacked_record_size(const vx_json_variant *r) {
        if (r->type == VX_JSON_VARIANT_STRING) {
                size_t size;
                memcpy(&size, static_cast<const void *>(&r->source), sizeof(size));
                return size;
        }
        return (r->value.n_elements + 1) * sizeof(vx_json_variant);
}

// Elements wait on one stack as finished slot records until their container is closed. Long strings
// and closed containers go as records onto a second stack, in the order they end, and their slot is
// marked and holds the record's offset there. A parse that ends in a container copies that stack
// into one allocation, the outermost container first, and turns the offsets into references: the
// document is one allocation, whose every long string and nested container is an element of it.
// Nothing on the stacks holds a reference to the source; the document takes them when it is made.
struct Parser {
        JsonSource *source;
        bool sensitive;
        unsigned max_line = 0, max_column = 0;
        vx_json_variant *slots = nullptr;
        size_t n_slots = 0, slots_capacity = 0;
        Frame *frames = nullptr;
        size_t n_frames = 0, frames_capacity = 0;
        char *records = nullptr;
        size_t records_used = 0, records_capacity = 0;
        Scratch scratch;

        Parser(JsonSource *s, bool sens) : source(s), sensitive(sens) { scratch.sensitive = sens; }
        Parser(const Parser &) = delete;
        Parser &operator=(const Parser &) = delete;
        ~Parser() {
                if (sensitive && slots)
                        explicit_bzero_safe(slots, malloc_usable_size(slots));
                free(slots);
                free(frames);
                if (sensitive && records)
                        explicit_bzero_safe(records, malloc_usable_size(records));
                free(records);
        }

        // A new element with the token's position, zeroed otherwise.
        vx_json_variant *push(const Token &t, enum vx_json_variant_type type) {
                if (_unlikely_(n_slots >= slots_capacity)) {
                        if (!grow(&slots, n_slots + 1, sensitive))
                                return nullptr;
                        slots_capacity = malloc_usable_size(slots) / sizeof(vx_json_variant);
                }
                vx_json_variant *s = slots + n_slots++;
                memset(static_cast<void *>(s), 0, sizeof(*s));
                s->is_embedded = true;
                s->type = static_cast<int8_t>(type);
                position(s, t.line, t.column);
                return s;
        }

        void position(vx_json_variant *v, unsigned line, unsigned column) {
                v->line = line;
                v->column = column;
                // The maxima only size the formatter's margin, which a value without a source does not get.
                if (source) {
                        max_line = std::max(max_line, line);
                        max_column = std::max(max_column, column);
                }
        }

        int push_frame(JsonExpect expect, const Token &t) {
                if (_unlikely_(n_frames >= frames_capacity)) {
                        if (!GREEDY_REALLOC(&frames, n_frames + 1))
                                return -ENOMEM;
                        frames_capacity = malloc_usable_size(frames) / sizeof(Frame);
                }
                frames[n_frames++] = Frame{expect, n_slots, t.line, t.column};
                return 0;
        }

        // Room for size more bytes on the record stack; its offset, or SIZE_MAX when memory runs out.
        size_t reserve_record(size_t size) {
                if (size > SIZE_MAX / 4 - records_used)
                        return SIZE_MAX;
                if (_unlikely_(records_used + size > records_capacity)) {
                        if (!grow(&records, records_used + size, sensitive))
                                return SIZE_MAX;
                        records_capacity = malloc_usable_size(records);
                }
                size_t o = records_used;
                records_used += size;
                return o;
        }

        vx_json_variant *record_at(size_t offset) { return reinterpret_cast<vx_json_variant *>(records + offset); }

        // What a slot stands for, pending or not: a record, a constant, or NULL for a scalar in place.
        const vx_json_variant *target(const vx_json_variant *s) {
                if (s->marked)
                        return record_at(s->value.unsig);
                return s->is_reference ? s->value.reference : nullptr;
        }

        const char *element_string(const vx_json_variant *s) {
                return s->marked ? json_variant_string_payload(record_at(s->value.unsig)) : s->value.string;
        }

        // strcmp() of two keys. A key in its slot is zero-padded to the slot's 8 bytes, so two of them
        // compare as big-endian words.
        int key_compare(const vx_json_variant *a, const vx_json_variant *b) {
                if (!a->marked && !b->marked) {
                        uint64_t x, y;
                        memcpy(&x, a->value.string, sizeof(x));
                        memcpy(&y, b->value.string, sizeof(y));
                        x = be64toh(x);
                        y = be64toh(y);
                        return x < y ? -1 : x > y;
                }
                return strcmp(element_string(a), element_string(b));
        }

        int add_string(const Token &t);
        int add_token(const Token &t);
        int close(bool object);
        int finish(vx_json_variant **ret);
        vx_json_variant *make_document(size_t top);
};

int Parser::add_string(const Token &t) {
        size_t n = t.length;
        if (n <= JSON_INLINE_STRING_MAX) {
                vx_json_variant *s = push(t, VX_JSON_VARIANT_STRING);
                if (!s)
                        return -ENOMEM;
                memcpy(s->value.string, scratch.buf, n + 1);
                return 0;
        }

        if (n > SIZE_MAX / 4)
                return -ENOMEM;
        size_t size = string_record_size(n);
        size_t o = reserve_record(size);
        if (o == SIZE_MAX)
                return -ENOMEM;
        vx_json_variant *s = push(t, VX_JSON_VARIANT_STRING);
        if (!s)
                return -ENOMEM;
        s->marked = true;
        s->value.unsig = o;

        vx_json_variant *r = record_at(o);
        memset(static_cast<void *>(r), 0, offsetof(vx_json_variant, value));
        stacked_string_set_size(r, size);
        r->type = VX_JSON_VARIANT_STRING;
        r->sensitive = sensitive;
        r->line = t.line;
        r->column = t.column;
        char *text = records + o + offsetof(vx_json_variant, value);
        // The padding of the last word is zeroed, as the formatter reads whole words: the word is cleared
        // before the text goes over it.
        memset(records + o + size - 8, 0, 8);
        memcpy(text, scratch.buf, n + 1);
        return 0;
}

int Parser::add_token(const Token &t) {
        vx_json_variant *s;
        switch (t.code) {
        case JSON_TOKEN_STRING:
                return add_string(t);
        case JSON_TOKEN_REAL:
                // No text stands for an infinity: a number beyond the range is null. Both zeros are 0.0.
                if (!isfinite(t.value.real))
                        s = push(t, VX_JSON_VARIANT_NULL);
                else if ((s = push(t, VX_JSON_VARIANT_REAL)))
                        s->value.real = t.value.real == 0.0 ? 0.0 : t.value.real;
                break;
        case JSON_TOKEN_INTEGER:
                if ((s = push(t, VX_JSON_VARIANT_INTEGER)))
                        s->value.integer = t.value.integer;
                break;
        case JSON_TOKEN_UNSIGNED:
                if ((s = push(t, VX_JSON_VARIANT_UNSIGNED)))
                        s->value.unsig = t.value.unsig;
                break;
        case JSON_TOKEN_BOOLEAN:
                if ((s = push(t, VX_JSON_VARIANT_BOOLEAN)))
                        s->value.boolean = t.value.boolean;
                break;
        case JSON_TOKEN_NULL:
                s = push(t, VX_JSON_VARIANT_NULL);
                break;
        default:
                assert_not_reached();
        }
        return s ? 0 : -ENOMEM;
}

// What an element adds to its container's depth and normalized flag.
_always_inline_ unsigned element_depth(const vx_json_variant *r) {
        return json_variant_is_heap(r) ? r->depth : 0;
}

_always_inline_ bool element_normalized(const vx_json_variant *s, const vx_json_variant *r) {
        if (r)
                return !json_variant_is_heap(r) || r->type == VX_JSON_VARIANT_STRING || r->normalized;
        if (s->type != VX_JSON_VARIANT_REAL)
                return true;
        double d = s->value.real;
        return d >= -0x1p63 && d < 0x1p64 &&
               (d < 0 ? static_cast<double>(static_cast<int64_t>(d)) : static_cast<double>(static_cast<uint64_t>(d))) ==
                       d;
}

// Turns the elements of the top frame into its container, a record on the record stack, which takes
// the frame's place as an element of the frame below.
int Parser::close(bool object) {
        Frame f = frames[--n_frames];
        size_t n = n_slots - f.first;
        vx_json_variant *e = slots + f.first;
        Token t{};
        t.line = f.open_line;
        t.column = f.open_column;
        enum vx_json_variant_type type = object ? VX_JSON_VARIANT_OBJECT : VX_JSON_VARIANT_ARRAY;

        if (n == 0) {
                vx_json_variant *s = push(t, type);
                if (!s)
                        return -ENOMEM;
                s->is_reference = true;
                s->value.reference = object ? JSON_VARIANT_MAGIC_EMPTY_OBJECT : JSON_VARIANT_MAGIC_EMPTY_ARRAY;
                return 0;
        }

        unsigned depth = 0;
        bool normalized = true, sorted = object;
        for (size_t i = 0; i < n; i++) {
                const vx_json_variant *x = e + i, *r = target(x);
                depth = std::max(depth, element_depth(r));
                if (object && i % 2 == 0) {
                        if (sorted && i > 0 && key_compare(x, x - 2) <= 0)
                                sorted = false;
                } else if (normalized && !element_normalized(x, r))
                        normalized = false;
        }
        if (depth >= JSON_DEPTH_MAX)
                return -ELNRNG;

        size_t o = reserve_record((n + 1) * sizeof(vx_json_variant));
        if (o == SIZE_MAX)
                return -ENOMEM;
        // e stays valid: the record stack is another allocation.
        vx_json_variant *v = record_at(o);
        memset(static_cast<void *>(v), 0, sizeof(*v));
        memcpy(static_cast<void *>(v + 1), e, n * sizeof(vx_json_variant));
        v->type = static_cast<int8_t>(type);
        v->depth = static_cast<uint16_t>(depth + 1);
        v->sorted = sorted;
        v->normalized = normalized && (!object || sorted);
        v->sensitive = sensitive;
        v->value.n_elements = n;
        position(v, t.line, t.column);
        if (sensitive)
                explicit_bzero_safe(e, n * sizeof(vx_json_variant));
        n_slots = f.first;

        vx_json_variant *s = push(t, type);
        if (!s)
                return -ENOMEM;
        s->marked = true;
        s->value.unsig = o;
        return 0;
}

// Bytes of a document from which it is left as large as the parse stack grew.
constexpr size_t LARGE_DOCUMENT = 128 * 1024;

// The document is the record stack itself: its last record, at top, is the outermost container, and
// one record behind that holds where the allocation starts. Every offset is turned into a reference
// and every record given its container and the source.
vx_json_variant *Parser::make_document(size_t top) {
        size_t total = records_used;
        size_t o_start = reserve_record(sizeof(vx_json_variant));
        if (o_start == SIZE_MAX)
                return nullptr;
        // A small document gives back the stack's growth, which shrinking does in place. A large one
        // keeps it: its block is mapped by itself, and shrinking it only makes the allocator map
        // and fault in a new one for the next parse of that size. A block that held secrets is not
        // left to realloc.
        if (!sensitive && records_capacity <= LARGE_DOCUMENT && records_capacity - records_used > records_used / 4)
                if (char *q = static_cast<char *>(realloc(records, records_used)))
                        records = q;
        char *block = records;

        for (size_t o = 0; o < total;) {
                auto *r = reinterpret_cast<vx_json_variant *>(block + o);
                size_t size = stacked_record_size(r);
                r->source = source ? json_source_ref(source) : nullptr;
                if (r->type != VX_JSON_VARIANT_STRING)
                        for (size_t i = 0; i < r->value.n_elements; i++) {
                                vx_json_variant *x = r + 1 + i;
                                x->parent = r;
                                x->source = source ? json_source_ref(source) : nullptr;
                                if (!x->marked)
                                        continue;
                                auto *y = reinterpret_cast<vx_json_variant *>(block + x->value.unsig);
                                y->is_embedded = true;
                                y->parent = r;
                                x->marked = false;
                                x->is_reference = true;
                                x->value.reference = y;
                        }
                o += size;
        }

        auto *d = reinterpret_cast<vx_json_variant *>(block + top);
        auto *start = reinterpret_cast<vx_json_variant *>(block + o_start);
        memset(static_cast<void *>(start), 0, sizeof(*start));
        start->value.reference = reinterpret_cast<vx_json_variant *>(block);
        d->n_ref = 1;
        d->holds_strings = top > 0;
        records = nullptr;
        records_used = records_capacity = 0;
        return d;
}

// The single element left becomes a standalone value.
int Parser::finish(vx_json_variant **ret) {
        assert_se(n_slots == 1);
        vx_json_variant *s = slots, *r;

        if (s->marked && record_at(s->value.unsig)->type != VX_JSON_VARIANT_STRING) {
                r = make_document(s->value.unsig);
                if (!r)
                        return -ENOMEM;
        } else if (s->marked) {
                // A long string alone: its record moves off the stack.
                vx_json_variant *p = record_at(s->value.unsig);
                size_t size = stacked_record_size(p);
                r = static_cast<vx_json_variant *>(malloc(size));
                if (!r)
                        return -ENOMEM;
                memcpy(static_cast<void *>(r), p, size);
                r->n_ref = 1;
                r->source = source ? json_source_ref(source) : nullptr;
        } else {
                r = static_cast<vx_json_variant *>(malloc(sizeof(vx_json_variant)));
                if (!r)
                        return -ENOMEM;
                memcpy(static_cast<void *>(r), s, sizeof(vx_json_variant));
                r->is_embedded = false;
                r->n_ref = 1;
                r->source = source ? json_source_ref(source) : nullptr;
                // Zeros, booleans, null, the empty string and empty containers were constants when
                // they were marked, and constants take no mark.
                r->sensitive = sensitive && !s->is_reference && json_variant_formalize(s) == s;
        }
        n_slots = 0;
        *ret = r;
        return 0;
}

bool value_allowed(JsonExpect e) {
        return IN_SET(e, EXPECT_TOPLEVEL, EXPECT_OBJECT_VALUE, EXPECT_ARRAY_FIRST_ELEMENT, EXPECT_ARRAY_NEXT_ELEMENT);
}

JsonExpect expect_after_value(JsonExpect e) {
        switch (e) {
        case EXPECT_TOPLEVEL:
                return EXPECT_END;
        case EXPECT_OBJECT_FIRST_KEY:
        case EXPECT_OBJECT_NEXT_KEY:
                return EXPECT_OBJECT_COLON;
        case EXPECT_OBJECT_VALUE:
                return EXPECT_OBJECT_COMMA;
        case EXPECT_ARRAY_FIRST_ELEMENT:
        case EXPECT_ARRAY_NEXT_ELEMENT:
                return EXPECT_ARRAY_COMMA;
        default:
                assert_not_reached();
        }
}

// The loop of parse_loop(), which keeps the position in its own variables, so that the tokenizer can
// hold them in registers.
_always_inline_ int parse_tokens(Parser &P, const char **input, vx_json_variant **ret, unsigned *line, unsigned *column,
                                 unsigned *state, bool continue_end) {
        const char *p = *input;
        // A whole text is measured once, so that strings can be scanned by the word; a value at the front
        // of a longer text is not worth that.
        const char *end = continue_end ? nullptr : p + strlen(p);
        Token t{};
        if (int r = P.push_frame(EXPECT_TOPLEVEL, t); r < 0)
                return r;

        for (;;) {
                Frame *f = P.frames + P.n_frames - 1;
                if (continue_end && f->expect == EXPECT_END)
                        break;

                int tok = tokenize(&p, end, state, line, column, P.scratch, t);
                if (tok < 0)
                        return tok;

                switch (tok) {
                case JSON_TOKEN_END:
                        if (f->expect != EXPECT_END)
                                return -EINVAL;
                        goto tokens_loop_exit;
                case JSON_TOKEN_COLON:
                        if (f->expect != EXPECT_OBJECT_COLON)
                                return -EINVAL;
                        f->expect = EXPECT_OBJECT_VALUE;
                        break;
                case JSON_TOKEN_COMMA:
                        if (f->expect == EXPECT_OBJECT_COMMA)
                                f->expect = EXPECT_OBJECT_NEXT_KEY;
                        else if (f->expect == EXPECT_ARRAY_COMMA)
                                f->expect = EXPECT_ARRAY_NEXT_ELEMENT;
                        else
                                return -EINVAL;
                        break;
                case JSON_TOKEN_OBJECT_OPEN:
                case JSON_TOKEN_ARRAY_OPEN:
                        if (!value_allowed(f->expect))
                                return -EINVAL;
                        f->expect = expect_after_value(f->expect);
                        if (int r = P.push_frame(tok == JSON_TOKEN_OBJECT_OPEN ? EXPECT_OBJECT_FIRST_KEY
                                                                               : EXPECT_ARRAY_FIRST_ELEMENT,
                                                 t);
                            r < 0)
                                return r;
                        break;
                case JSON_TOKEN_OBJECT_CLOSE:
                        if (!IN_SET(f->expect, EXPECT_OBJECT_FIRST_KEY, EXPECT_OBJECT_COMMA))
                                return -EINVAL;
                        if (int r = P.close(true); r < 0)
                                return r;
                        break;
                case JSON_TOKEN_ARRAY_CLOSE:
                        if (!IN_SET(f->expect, EXPECT_ARRAY_FIRST_ELEMENT, EXPECT_ARRAY_COMMA))
                                return -EINVAL;
                        if (int r = P.close(false); r < 0)
                                return r;
                        break;
                case JSON_TOKEN_STRING:
                        if (!value_allowed(f->expect) &&
                            !IN_SET(f->expect, EXPECT_OBJECT_FIRST_KEY, EXPECT_OBJECT_NEXT_KEY))
                                return -EINVAL;
                        if (t.invalid_escape)
                                return -EUCLEAN;
                        if (int r = P.add_string(t); r < 0)
                                return r;
                        f->expect = expect_after_value(f->expect);
                        break;
                default:
                        if (!value_allowed(f->expect))
                                return -EINVAL;
                        if (int r = P.add_token(t); r < 0)
                                return r;
                        f->expect = expect_after_value(f->expect);
                        break;
                }
        }
tokens_loop_exit:
        if (int r = P.finish(ret); r < 0)
                return r;
        *input = p;
        return 0;
}

int parse_loop(Parser &P, const char **input, vx_json_variant **ret, unsigned *line, unsigned *column,
               bool continue_end) {
        unsigned l = 0, c = 0, state = 0;
        int r = parse_tokens(P, input, ret, &l, &c, &state, continue_end);
        // Once a token was read, the position is where reading stopped, on success or failure.
        if (state != 0) {
                *line = l;
                *column = c;
        }
        return r;
}

} // namespace

void inc_lines_columns(unsigned *line, unsigned *column, const char *s, size_t n) {
        for (size_t i = 0; i < n;) {
                if (s[i] == '\n') {
                        (*line)++;
                        *column = 1;
                        i++;
                } else if (static_cast<uint8_t>(s[i]) < 0x7F) {
                        (*column)++;
                        i++;
                } else {
                        int w = utf8_encoded_valid_unichar(s + i, n - i);
                        (*column)++;
                        i += w < 0 ? 1 : w;
                }
        }
}

int unhex_ucs2(const char *c, char16_t *ret) {
        return unhex_ucs2_inline(c, ret);
}

int json_tokenize(const char **p, char **ret_string, JsonValue *ret_value, unsigned *ret_line, unsigned *ret_column,
                  unsigned *state, unsigned *line, unsigned *column) {
        assert_se(p && *p);
        assert_message_se(ret_string, "ret_string");
        assert_message_se(ret_value, "ret_value");
        assert_message_se(ret_line, "ret_line");
        assert_message_se(ret_column, "ret_column");
        assert_message_se(line, "line");
        assert_message_se(column, "column");
        assert_message_se(state, "state");

        Scratch sc;
        Token t{};
        int r = tokenize(p, nullptr, state, line, column, sc, t);
        *ret_line = t.line;
        *ret_column = t.column;
        if (r < 0)
                return r;
        char *s = nullptr;
        if (r == JSON_TOKEN_STRING) {
                s = static_cast<char *>(memdup(sc.buf, t.length + 1));
                if (!s)
                        return -ENOMEM;
        }
        *ret_string = s;
        *ret_value = t.value;
        return r;
}

void json_stack_release(JsonStackFrame *frame) {
        assert_se(frame);
        vx_json_variant_unref_many(frame->elements, frame->n_elements);
        frame->elements = nullptr;
        frame->n_elements = 0;
}

int json_parse_internal(const char **input, JsonSource *source, vx_json_parse_flags flags, vx_json_variant **ret,
                        unsigned *line, unsigned *column, bool continue_end) {
        assert_return(input, -EINVAL);
        assert_return(*input, -EINVAL);
        assert_return(ret, -EINVAL);

        unsigned line_buf, column_buf;
        if (!line)
                line = &line_buf;
        if (!column)
                column = &column_buf;

        Parser P(source, flags & VX_JSON_PARSE_SENSITIVE);
        int r = parse_loop(P, input, ret, line, column, continue_end);
        if (r >= 0 && source) {
                source->max_line = std::max(source->max_line, P.max_line);
                source->max_column = std::max(source->max_column, P.max_column);
        }
        return r;
}

int vx_json_parse_with_source_continue(const char **text, const char *source, vx_json_parse_flags flags,
                                       vx_json_variant **ret, unsigned *ret_line, unsigned *ret_column) {
        assert_return(text, -EINVAL);
        assert_return(ret, -EINVAL);
        Owned<JsonSource, json_source_unref> s;
        if (source) {
                s.reset(json_source_new(source));
                if (!s)
                        return -ENOMEM;
        }
        return json_parse_internal(text, s.get(), flags, ret, ret_line, ret_column, true);
}

int vx_json_parse_continue(const char **text, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                           unsigned *ret_column) {
        return vx_json_parse_with_source_continue(text, nullptr, flags, ret, ret_line, ret_column);
}

int vx_json_parse_with_source(const char *text, const char *source, vx_json_parse_flags flags, vx_json_variant **ret,
                              unsigned *ret_line, unsigned *ret_column) {
        assert_return(ret, -EINVAL);
        if (!text || !*text)
                return -ENODATA;
        Owned<JsonSource, json_source_unref> s;
        if (source) {
                s.reset(json_source_new(source));
                if (!s)
                        return -ENOMEM;
        }
        return json_parse_internal(&text, s.get(), flags, ret, ret_line, ret_column, false);
}

int vx_json_parse(const char *text, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                  unsigned *ret_column) {
        return vx_json_parse_with_source(text, nullptr, flags, ret, ret_line, ret_column);
}

int vx_json_parse_file_at(FILE *f, int dir_fd, const char *path, vx_json_parse_flags flags, vx_json_variant **ret,
                          unsigned *ret_line, unsigned *ret_column) {
        assert_return(ret, -EINVAL);
        OwnedStr text;
        int r;
        if (f)
                r = read_full_stream_full(f, path, UINT64_MAX, SIZE_MAX, static_cast<ReadFullFileFlags>(0), text.put(),
                                          nullptr);
        else if (path)
                r = read_full_file_full(dir_fd, path, UINT64_MAX, SIZE_MAX, static_cast<ReadFullFileFlags>(0), nullptr,
                                        text.put(), nullptr);
        else
                return -EINVAL;
        if (r < 0)
                return r;
        return vx_json_parse_with_source(text.get(), path, flags, ret, ret_line, ret_column);
}

int vx_json_parse_file(FILE *f, const char *path, vx_json_parse_flags flags, vx_json_variant **ret, unsigned *ret_line,
                       unsigned *ret_column) {
        return vx_json_parse_file_at(f, AT_FDCWD, path, flags, ret, ret_line, ret_column);
}
