// The JSON formatter: compact and pretty text, colors, source margins, censoring and framing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "alloc-util.h"
#include "fileio.h"
#include "json-internal.h"
#include "log.h"
#include "memory-util.h"
#include "terminal-util.h"

#define ANSI_BOLD_BLUE "\033[0;1;34m"
#define ANSI_BOLD "\033[0;1;39m"
#define ANSI_RESET "\033[0m"

namespace {

// The text collects in a buffer: handed over whole to the caller of vx_json_variant_format(), or
// written to a stream whenever it fills up, so that no character costs a call.
class Writer {
      public:
        explicit Writer(FILE *f) : f_(f), local_(), buf_(local_.data()), cap_(local_.size()) {}
        Writer() : f_(nullptr), local_(), buf_(nullptr), cap_(0) {}
        Writer(const Writer &) = delete;
        Writer &operator=(const Writer &) = delete;
        ~Writer() {
                if (sensitive_ && buf_)
                        explicit_bzero_safe(buf_, cap_);
                if (!f_)
                        free(buf_);
        }

        // Room for n more bytes (n small, for a stream); NULL once memory ran out.
        char *reserve(size_t n) {
                if (_likely_(cap_ - used_ >= n))
                        return buf_ + used_;
                return reserve_slow(n);
        }
        void commit(size_t n) { used_ += n; }

        void put(char c) {
                if (char *p = reserve(1)) {
                        *p = c;
                        used_++;
                }
        }
        void put(const char *s, size_t n) {
                while (n > 0) {
                        size_t k = f_ ? std::min(n, local_.size()) : n;
                        char *p = reserve(k);
                        if (!p)
                                return;
                        memcpy(p, s, k);
                        used_ += k;
                        s += k;
                        n -= k;
                }
        }
        template <size_t N>
        void put(const char (&s)[N]) {
                put(s, N - 1);
        }

        void flush() {
                if (f_ && used_ > 0)
                        fwrite(buf_, 1, used_, f_);
                if (f_)
                        used_ = 0;
        }

        // The text, NUL-terminated, with its length; -ENOMEM when memory ran out on the way.
        int finish(char **ret, size_t *ret_size) {
                if (failed_ || !reserve(1))
                        return -ENOMEM;
                buf_[used_] = 0;
                *ret_size = used_;
                *ret = buf_;
                buf_ = nullptr;
                return 0;
        }

        int error() const { return failed_ ? -ENOMEM : 0; }

        // A secret is written from here on: no copy of the text may be left behind in freed memory.
        void mark_sensitive() { sensitive_ = true; }

      private:
        char *reserve_slow(size_t n) {
                if (failed_)
                        return nullptr;
                if (f_) {
                        flush();
                        return buf_;
                }
                if (used_ > SIZE_MAX / 2 - n) {
                        failed_ = true;
                        return nullptr;
                }
                size_t c = std::max<size_t>((used_ + n) * 2, 256);
                // realloc() would leave a secret behind in the block it moves away from.
                char *p = static_cast<char *>(sensitive_ ? malloc(c) : realloc(buf_, c));
                if (!p) {
                        failed_ = true;
                        return nullptr;
                }
                if (sensitive_ && buf_) {
                        memcpy(p, buf_, used_);
                        explicit_bzero_safe(buf_, cap_);
                        free(buf_);
                }
                buf_ = p;
                cap_ = c;
                return buf_ + used_;
        }

        FILE *f_;
        std::array<char, 4096> local_;
        char *buf_;
        size_t cap_;
        size_t used_ = 0;
        bool failed_ = false;
        bool sensitive_ = false;
};

// How each byte of a string is written: 0 as it is, 1 a two-character escape, 2 as \u00XX.
constexpr auto escape_table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned c = 0; c < 0x20; c++)
                t[c] = 2;
        for (char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
                t[static_cast<uint8_t>(c)] = 1;
        return t;
}();

char escape_letter(char c) {
        switch (c) {
        case '\b':
                return 'b';
        case '\t':
                return 't';
        case '\n':
                return 'n';
        case '\f':
                return 'f';
        case '\r':
                return 'r';
        default:
                return c; // the quote and the backslash
        }
}

// "%.36e" of a double, exactly as the C library prints it (37 significant digits, the last rounded
// half to even), for the magnitudes that real documents hold, without a locale and without the
// general arbitrary-precision conversion: a double is m·2^e, so its digits are those of the integer
// m·5^k·2^(k+e) for k = 36 - E, which 192 bits hold while k stays within 0 to 55.
using u128 = unsigned __int128;

constexpr auto pow5_table = [] {
        std::array<u128, 56> t{};
        t[0] = 1;
        for (size_t i = 1; i < t.size(); i++)
                t[i] = t[i - 1] * 5;
        return t;
}();
constexpr u128 pow10_36 = pow5_table[36] << 36, pow10_37 = pow5_table[37] << 37;
constexpr uint64_t pow10_19 = UINT64_C(10000000000000000000);

constexpr char two_digits[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

// The eight digits of c < 10^8 at p, zero-padded; the divisions are by constants on 32 bits.
void put_8_digits(char *p, uint32_t c) {
        uint32_t a = c / 10000, b = c % 10000;
        memcpy(p, two_digits + (a / 100) * 2, 2);
        memcpy(p + 2, two_digits + (a % 100) * 2, 2);
        memcpy(p + 4, two_digits + (b / 100) * 2, 2);
        memcpy(p + 6, two_digits + (b % 100) * 2, 2);
}

// The 16 low digits of x at p + n - 16 and the n - 16 digits above them (at most 4) before.
void put_digits(char *p, uint64_t x, unsigned n) {
        put_8_digits(p + n - 8, static_cast<uint32_t>(x % 100000000));
        x /= 100000000;
        put_8_digits(p + n - 16, static_cast<uint32_t>(x % 100000000));
        x /= 100000000;
        for (unsigned i = n - 16; i > 0; i--) {
                p[i - 1] = static_cast<char>('0' + x % 10);
                x /= 10;
        }
}

// The mantissa digits N (10^36 <= N < 10^37) and decimal exponent E in the form of "%.36e".
char *put_scientific(char *p, bool negative, u128 N, int E) {
        char digits[37];
        uint64_t q = static_cast<uint64_t>(N / pow10_19);
        put_digits(digits, q, 18);
        put_digits(digits + 18, static_cast<uint64_t>(N - static_cast<u128>(q) * pow10_19), 19);
        if (negative)
                *p++ = '-';
        *p++ = digits[0];
        *p++ = '.';
        memcpy(p, digits + 1, 36);
        p += 36;
        *p++ = 'e';
        *p++ = E < 0 ? '-' : '+';
        unsigned a = E < 0 ? -E : E;
        if (a >= 100) {
                *p++ = static_cast<char>('0' + a / 100);
                a %= 100;
        }
        memcpy(p, two_digits + a * 2, 2);
        return p + 2;
}

// NULL when d lies outside the range handled here (zeros, subnormals, magnitudes beyond 10^-18 to
// 10^37); the caller then takes the general conversion.
char *format_real_fast(char *p, double d) {
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        unsigned biased = (bits >> 52) & 0x7FF;
        if (biased == 0 || biased == 0x7FF)
                return nullptr;
        uint64_t m = (bits & ((UINT64_C(1) << 52) - 1)) | (UINT64_C(1) << 52);
        int e = static_cast<int>(biased) - 1075;
        // floor(log10(2^(e + 52))): the true decimal exponent or one below it; corrected below.
        int E = ((e + 52) * 78913) >> 18;

        for (int attempt = 0; attempt < 3; attempt++) {
                int k = 36 - E;
                if (k < 0 || k >= static_cast<int>(pow5_table.size()))
                        return nullptr;
                // P = m·5^k in 192 bits: low 128 in lo, high 64 in hi.
                u128 f = pow5_table[k];
                u128 a = static_cast<u128>(m) * static_cast<uint64_t>(f),
                     b = static_cast<u128>(m) * static_cast<uint64_t>(f >> 64);
                u128 mid = (a >> 64) + static_cast<uint64_t>(b);
                u128 lo = static_cast<uint64_t>(a) | (mid << 64);
                uint64_t hi = static_cast<uint64_t>(b >> 64) + static_cast<uint64_t>(mid >> 64);

                int s = -(k + e); // N = P / 2^s
                u128 N;
                bool too_big, round_up = false;
                if (s <= -128 || s >= 128)
                        return nullptr;
                if (s <= 0) {
                        too_big = hi != 0 || (s < 0 && (lo >> (128 + s)) != 0);
                        N = lo << -s;
                } else {
                        too_big = s < 64 && (hi >> s) != 0;
                        N = (lo >> s) | (static_cast<u128>(hi) << (128 - s));
                        u128 rem = lo & ((static_cast<u128>(1) << s) - 1), half = static_cast<u128>(1) << (s - 1);
                        round_up = rem > half || (rem == half && (N & 1));
                }
                if (too_big || N >= pow10_37) {
                        E++;
                        continue;
                }
                if (N < pow10_36) {
                        E--;
                        continue;
                }
                if (round_up && ++N == pow10_37) {
                        N = pow10_36;
                        E++;
                }
                return put_scientific(p, bits >> 63, N, E);
        }
        return nullptr;
}

// "%.36e" in the C locale, whatever the process's locale.
char *format_real(char *p, char *end, double d) {
        if (char *q = format_real_fast(p, d))
                return q;
        return std::to_chars(p, end, d, std::chars_format::scientific, 36).ptr;
}

struct Format {
        Writer &w;
        vx_json_format_flags flags;
        const char *prefix;
        size_t prefix_len;
        bool color, color_mode;

        void string(const char *s, bool words = false);
        void number_start() {
                if (color_mode)
                        w.put(ANSI_BOLD_BLUE);
        }
        void color_end() {
                if (color)
                        w.put(ANSI_RESET);
        }
        void indent(unsigned tabs) {
                w.put(prefix, prefix_len);
                for (unsigned i = 0; i < tabs; i++)
                        w.put('\t');
        }
        int value(vx_json_variant *v, unsigned tabs);
        void scalar(const vx_json_variant *slot);
        int container(vx_json_variant *v, bool object, unsigned tabs);
        int container_compact(vx_json_variant *d, size_t n, bool object, unsigned tabs);
        int element(vx_json_variant *x, unsigned tabs);
};

// The record a reference slot stands for, when it is one that is not marked sensitive; NULL otherwise.
vx_json_variant *plain_record(vx_json_variant *slot) {
        if (!slot->is_reference)
                return nullptr;
        vx_json_variant *r = json_variant_dereference(slot->value.reference);
        return json_variant_is_heap(r) && !r->sensitive ? r : nullptr;
}

// Flags, per byte of x, the quote, the backslash and bytes below 0x20 (the NUL included). Only the
// lowest flag is exact, which is all that is used.
uint64_t escaped_bytes(uint64_t x) {
        constexpr uint64_t ones = UINT64_C(0x0101010101010101), highs = UINT64_C(0x8080808080808080);
        uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        return ((quote - ones) & ~quote & highs) | ((backslash - ones) & ~backslash & highs) |
               ((x - ones * 0x20) & ~x & highs);
}

// words: s lies in a record's payload, which holds whole aligned words up to the word with the NUL,
// so aligned words can be tested at once without reading past the record.
void Format::string(const char *s, bool words) {
        w.put('"');
        if (color_mode)
                w.put(ANSI_GREEN);
        const char *q = s;
        for (;;) {
                // Aligned words are stored whole and counted up to their first byte that needs care.
                if (words && (reinterpret_cast<uintptr_t>(q) & 7) == 0) {
                        char *p = w.reserve(8);
                        if (!p)
                                return;
                        uint64_t x;
                        memcpy(&x, q, sizeof x);
                        memcpy(p, &x, sizeof x);
                        uint64_t m = escaped_bytes(x);
                        if (!m) {
                                w.commit(8);
                                q += 8;
                                continue;
                        }
                        unsigned n = __builtin_ctzll(m) >> 3;
                        w.commit(n);
                        q += n;
                } else if (*q && escape_table[static_cast<uint8_t>(*q)] == 0) {
                        w.put(*q++);
                        continue;
                }
                if (!*q)
                        break;
                if (escape_table[static_cast<uint8_t>(*q)] == 1) {
                        if (char *p = w.reserve(2)) {
                                p[0] = '\\';
                                p[1] = escape_letter(*q);
                                w.commit(2);
                        }
                } else if (char *p = w.reserve(6)) {
                        static const char hex[] = "0123456789abcdef";
                        memcpy(p, "\\u00", 4);
                        p[4] = hex[static_cast<uint8_t>(*q) >> 4];
                        p[5] = hex[*q & 0xF];
                        w.commit(6);
                }
                q++;
        }
        color_end();
        w.put('"');
}

// A string of at most 7 bytes in a slot, quoted at p, which has room for 10 bytes; NULL when one of its
// bytes needs an escape.
char *put_short_string(char *p, const char *s) {
        uint64_t x;
        memcpy(&x, s, sizeof x);
        unsigned n = __builtin_ctzll(escaped_bytes(x)) >> 3; // the NUL is flagged at the latest
        if (s[n] != 0)
                return nullptr;
        p[0] = '"';
        memcpy(p + 1, &x, sizeof x);
        p[1 + n] = '"';
        return p + n + 2;
}

// The scalar a slot holds, as scalar() writes it, at p, which has room for 64 bytes; NULL where the
// general path must write it.
_always_inline_ char *put_slot_scalar(char *p, const vx_json_variant *x) {
        switch (x->type) {
        case VX_JSON_VARIANT_STRING:
                return put_short_string(p, x->value.string);
        case VX_JSON_VARIANT_INTEGER:
                return std::to_chars(p, p + 24, x->value.integer).ptr;
        case VX_JSON_VARIANT_UNSIGNED:
                return std::to_chars(p, p + 24, x->value.unsig).ptr;
        case VX_JSON_VARIANT_REAL:
                return format_real(p, p + 64, x->value.real);
        case VX_JSON_VARIANT_BOOLEAN:
                if (x->value.boolean) {
                        memcpy(p, "true", 4);
                        return p + 4;
                }
                memcpy(p, "false", 5);
                return p + 5;
        case VX_JSON_VARIANT_NULL:
                memcpy(p, "null", 4);
                return p + 4;
        default:
                return nullptr;
        }
}

void print_source_to(Writer &w, vx_json_variant *v, bool whitespace) {
        if (!json_variant_is_heap(v) || (!v->source && v->line == 0 && v->column == 0))
                return;

        auto digits = [](unsigned max) {
                if (max == 0)
                        return 10;
                int n = 1;
                for (; max >= 10; max /= 10)
                        n++;
                return n;
        };
        int lw = v->source ? digits(v->source->max_line) : 10, cw = v->source ? digits(v->source->max_column) : 10;

        char buf[64];
        std::string_view name = v->source ? std::string_view(v->source->name) : std::string_view();
        int n = snprintf(buf, sizeof buf, "%s%*.0u:%*.0u] ", v->source && (v->line > 0 || v->column > 0) ? ":" : "",
                         v->line > 0 ? lw : 0, v->line, v->column > 0 ? cw : 0, v->column);
        size_t total = 1 + name.size() + std::min<size_t>(n, sizeof buf - 1);
        if (whitespace) {
                for (size_t i = 0; i < total; i++)
                        w.put(' ');
                return;
        }
        w.put('[');
        w.put(name.data(), name.size());
        w.put(buf, total - 1 - name.size());
}

int Format::value(vx_json_variant *v, unsigned tabs) {
        assert_se(v);

        if (vx_json_variant_is_sensitive(v)) {
                if (flags & VX_JSON_FORMAT_CENSOR_SENSITIVE) {
                        if (color_mode)
                                w.put(ANSI_RED);
                        w.put("\"<sensitive data>\"");
                        color_end();
                        return 0;
                }
                w.mark_sensitive();
        }

        // Records are read directly; constants through the accessors.
        vx_json_variant *d = json_variant_dereference(v);
        bool regular = json_variant_is_heap(d);
        switch (regular ? d->type : vx_json_variant_type(d)) {
        case VX_JSON_VARIANT_STRING:
                string(regular ? json_variant_string_payload(d) : vx_json_variant_string(d), regular);
                return 0;
        case VX_JSON_VARIANT_INTEGER: {
                number_start();
                if (char *p = w.reserve(24))
                        w.commit(std::to_chars(p, p + 24, regular ? d->value.integer : 0).ptr - p);
                color_end();
                return 0;
        }
        case VX_JSON_VARIANT_UNSIGNED: {
                number_start();
                if (char *p = w.reserve(24))
                        w.commit(std::to_chars(p, p + 24, regular ? d->value.unsig : 0).ptr - p);
                color_end();
                return 0;
        }
        case VX_JSON_VARIANT_REAL: {
                number_start();
                // Exactly what "%.36e" prints in the C locale, without touching any locale.
                if (char *p = w.reserve(64))
                        w.commit(format_real(p, p + 64, regular ? d->value.real : 0.0) - p);
                color_end();
                return 0;
        }
        case VX_JSON_VARIANT_BOOLEAN:
                if (color)
                        w.put(ANSI_BOLD);
                if (vx_json_variant_boolean(d))
                        w.put("true");
                else
                        w.put("false");
                color_end();
                return 0;
        case VX_JSON_VARIANT_NULL:
                if (color)
                        w.put(ANSI_BOLD);
                w.put("null");
                color_end();
                return 0;
        case VX_JSON_VARIANT_ARRAY:
                return container(v, false, tabs);
        case VX_JSON_VARIANT_OBJECT:
                return container(v, true, tabs);
        default:
                assert_not_reached();
        }
}

// A slot holding its scalar itself, written without colors.
void Format::scalar(const vx_json_variant *x) {
        switch (x->type) {
        case VX_JSON_VARIANT_STRING:
                string(x->value.string, true);
                break;
        case VX_JSON_VARIANT_INTEGER:
                if (char *p = w.reserve(24))
                        w.commit(std::to_chars(p, p + 24, x->value.integer).ptr - p);
                break;
        case VX_JSON_VARIANT_UNSIGNED:
                if (char *p = w.reserve(24))
                        w.commit(std::to_chars(p, p + 24, x->value.unsig).ptr - p);
                break;
        case VX_JSON_VARIANT_REAL:
                if (char *p = w.reserve(64))
                        w.commit(format_real(p, p + 64, x->value.real) - p);
                break;
        case VX_JSON_VARIANT_BOOLEAN:
                if (x->value.boolean)
                        w.put("true");
                else
                        w.put("false");
                break;
        case VX_JSON_VARIANT_NULL:
                w.put("null");
                break;
        default:
                assert_not_reached();
        }
}

int Format::container(vx_json_variant *v, bool object, unsigned tabs) {
        vx_json_variant *d = json_variant_dereference(v);
        size_t n = json_variant_is_heap(d) ? d->value.n_elements : 0;
        if (n == 0) {
                w.put(object ? "{}" : "[]", 2);
                return 0;
        }

        bool pretty = flags & VX_JSON_FORMAT_PRETTY, source = flags & VX_JSON_FORMAT_SOURCE,
             censor = flags & VX_JSON_FORMAT_CENSOR_SENSITIVE;
        // Without colors or censoring, a slot that holds its value is written on the spot.
        bool plain = !censor && !color;
        if (plain && !pretty)
                return container_compact(d, n, object, tabs);
        w.put(object ? '{' : '[');
        if (pretty)
                w.put('\n');
        for (size_t i = 0; i < n; i += object ? 2 : 1) {
                // Only censoring tells a slot from what by_index() hands out for it.
                vx_json_variant *e = d + 1 + i;
                // What the next element refers to is a record elsewhere: fetched while this one is written.
                if (i + 2 < n) {
                        const vx_json_variant *next = object ? e + 3 : e + 1;
                        if (next->is_reference)
                                __builtin_prefetch(next->value.reference);
                }
                vx_json_variant *k = object ? (censor ? json_variant_visible(e) : e) : nullptr;
                vx_json_variant *val = object ? e + 1 : e;
                if (censor)
                        val = json_variant_visible(val);
                if (i > 0)
                        w.put(pretty ? ",\n" : ",", pretty ? 2 : 1);
                if (pretty) {
                        if (source)
                                print_source_to(w, k ? k : val, false);
                        indent(tabs + 1);
                }
                if (k) {
                        if (plain && !k->is_reference)
                                string(k->value.string, true);
                        else if (int r = value(k, tabs + 1); r < 0)
                                return r;
                        if (pretty)
                                w.put(" : ");
                        else
                                w.put(':');
                }
                if (plain && !val->is_reference)
                        scalar(val);
                else if (int r = value(val, tabs + 1); r < 0)
                        return r;
        }
        if (pretty) {
                w.put('\n');
                if (source)
                        print_source_to(w, v, true);
                indent(tabs);
        }
        w.put(object ? '}' : ']');
        return w.error();
}

// The compact form without colors or censoring: an element whose slot holds its key and value is
// written with one reservation of the buffer; the rest go the general way.
int Format::container_compact(vx_json_variant *d, size_t n, bool object, unsigned tabs) {
        w.put(object ? '{' : '[');
        for (size_t i = 0; i < n; i += object ? 2 : 1) {
                vx_json_variant *e = d + 1 + i, *val = object ? e + 1 : e;
                // What the next element refers to is a record elsewhere: fetched while this one is written.
                if (i + 2 < n) {
                        const vx_json_variant *next = object ? e + 3 : e + 1;
                        if (next->is_reference)
                                __builtin_prefetch(next->value.reference);
                }
                // A comma, a key of up to 7 bytes quoted, a colon and the longest scalar.
                char *start = w.reserve(1 + 10 + 1 + 64);
                if (!start)
                        return w.error();
                char *p = start;
                if (i > 0)
                        *p++ = ',';
                if (object) {
                        char *q = e->is_reference || e->sensitive ? nullptr : put_short_string(p, e->value.string);
                        if (!q) {
                                w.commit(p - start);
                                if (vx_json_variant *k = plain_record(e); k && k->type == VX_JSON_VARIANT_STRING)
                                        string(json_variant_string_payload(k), true);
                                else if (int r = value(e, tabs + 1); r < 0)
                                        return r;
                                w.put(':');
                                if (int r = element(val, tabs); r < 0)
                                        return r;
                                continue;
                        }
                        p = q;
                        *p++ = ':';
                }
                char *q = val->is_reference || val->sensitive ? nullptr : put_slot_scalar(p, val);
                if (q) {
                        w.commit(q - start);
                        continue;
                }
                w.commit(p - start);
                if (int r = element(val, tabs); r < 0)
                        return r;
        }
        w.put(object ? '}' : ']');
        return w.error();
}

// An element of a compact container: an empty container, and a scalar in its slot, a long string
// or a nested container that nobody marked sensitive, are written on the spot; anything else as
// value() writes it.
int Format::element(vx_json_variant *x, unsigned tabs) {
        if (x->is_reference && (x->value.reference == JSON_VARIANT_MAGIC_EMPTY_ARRAY ||
                                x->value.reference == JSON_VARIANT_MAGIC_EMPTY_OBJECT)) {
                if (char *p = w.reserve(2)) {
                        memcpy(p, x->value.reference == JSON_VARIANT_MAGIC_EMPTY_ARRAY ? "[]" : "{}", 2);
                        w.commit(2);
                }
                return 0;
        }
        if (!x->is_reference && !x->sensitive) {
                char *p = w.reserve(64);
                if (!p)
                        return w.error();
                if (char *q = put_slot_scalar(p, x)) {
                        w.commit(q - p);
                        return 0;
                }
        }
        if (vx_json_variant *r = plain_record(x))
                switch (r->type) {
                case VX_JSON_VARIANT_STRING:
                        string(json_variant_string_payload(r), true);
                        return 0;
                case VX_JSON_VARIANT_ARRAY:
                case VX_JSON_VARIANT_OBJECT:
                        if (r->value.n_elements > 0)
                                return container_compact(r, r->value.n_elements, r->type == VX_JSON_VARIANT_OBJECT,
                                                         tabs + 1);
                        break;
                default:
                        break;
                }
        return value(x, tabs + 1);
}

int format_to(Writer &w, vx_json_variant *v, vx_json_format_flags flags, const char *prefix) {
        bool color = flags & VX_JSON_FORMAT_COLOR;
        Format fm{
                .w = w,
                .flags = flags,
                .prefix = prefix ?: "",
                .prefix_len = prefix ? strlen(prefix) : 0,
                .color = color,
                .color_mode = color && get_color_mode() != COLOR_OFF,
        };
        return fm.value(v, 0);
}

// The framing around one value, into w; returns nothing of json_format's result, as the stream
// form does not either.
void dump_to(Writer &w, vx_json_variant *v, vx_json_format_flags flags, const char *prefix) {
        if (!v) {
                if (!(flags & VX_JSON_FORMAT_EMPTY_ARRAY))
                        return;
                v = JSON_VARIANT_MAGIC_EMPTY_ARRAY;
        }
        if (FLAGS_SET(flags, VX_JSON_FORMAT_SOURCE | VX_JSON_FORMAT_PRETTY))
                print_source_to(w, v, false);
        if ((flags & VX_JSON_FORMAT_COLOR_AUTO) && !(flags & VX_JSON_FORMAT_COLOR) && get_color_mode() != COLOR_OFF)
                flags |= VX_JSON_FORMAT_COLOR;
        if ((flags & VX_JSON_FORMAT_PRETTY_AUTO) && !(flags & VX_JSON_FORMAT_PRETTY))
                flags |= on_tty() ? VX_JSON_FORMAT_PRETTY : VX_JSON_FORMAT_NEWLINE;
        if (flags & VX_JSON_FORMAT_SSE)
                w.put("data: ");
        if (flags & VX_JSON_FORMAT_SEQ)
                w.put('\x1e');
        (void) format_to(w, v, flags, prefix);
        if (flags & (VX_JSON_FORMAT_PRETTY | VX_JSON_FORMAT_NEWLINE | VX_JSON_FORMAT_SSE | VX_JSON_FORMAT_SEQ))
                w.put('\n');
        if (flags & VX_JSON_FORMAT_SSE)
                w.put('\n');
}

} // namespace

int json_format(FILE *f, vx_json_variant *v, vx_json_format_flags flags, const char *prefix) {
        assert_se(f);
        assert_se(v);
        Writer w(f);
        int r = format_to(w, v, flags, prefix);
        w.flush();
        return r;
}

void print_source(vx_json_variant *v, FILE *f, bool whitespace) {
        Writer w(f);
        print_source_to(w, v, whitespace);
        w.flush();
}

int vx_json_variant_dump(vx_json_variant *v, vx_json_format_flags flags, FILE *f, const char *prefix) {
        if (!f)
                f = stdout;
        Writer w(f);
        dump_to(w, v, flags, prefix);
        w.flush();
        if (flags & VX_JSON_FORMAT_FLUSH)
                return fflush_and_check(f);
        return 0;
}

ssize_t vx_json_variant_format(vx_json_variant *v, vx_json_format_flags flags, char **ret) {
        assert_return(v, -EINVAL);
        assert_return(ret, -EINVAL);
        if (flags & VX_JSON_FORMAT_OFF)
                return -ENOEXEC;

        Writer w;
        dump_to(w, v, flags, nullptr);
        char *s;
        size_t n;
        if (int r = w.finish(&s, &n); r < 0)
                return r;
        *ret = s;
        return static_cast<ssize_t>(n);
}
