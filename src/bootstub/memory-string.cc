// The stub's freestanding memory and string functions, character classes and number parsing.
#include "memory-string.h"

#include "stub-state.h"

namespace bootstub {

namespace {

constexpr uint8_t class_of(unsigned c) {
        if (c < 0x80) {
                uint8_t k = 0;
                if (c >= 'A' && c <= 'Z')
                        k |= CHAR_UPPER;
                if (c >= 'a' && c <= 'z')
                        k |= CHAR_LOWER;
                if (c >= '0' && c <= '9')
                        k |= CHAR_DIGIT;
                if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
                        k |= CHAR_HEX;
                if (c < 0x20 || c == 0x7f)
                        k |= CHAR_CONTROL;
                if (c >= 0x09 && c <= 0x0d)
                        k |= CHAR_SPACE;
                if (c == ' ')
                        k |= CHAR_SPACE | CHAR_HARD_SPACE;
                if (c > ' ' && c < 0x7f && !(k & (CHAR_UPPER | CHAR_LOWER | CHAR_DIGIT)))
                        k |= CHAR_PUNCT;
                return k;
        }
        if (c < 0xa0)
                return 0;
        if (c == 0xa0)
                return CHAR_SPACE | CHAR_HARD_SPACE;
        if (c <= 0xbf || c == 0xd7 || c == 0xf7)
                return CHAR_PUNCT;
        if (c <= 0xde)
                return CHAR_UPPER;
        return CHAR_LOWER;
}

struct ClassTable {
        uint8_t bits[256];
};

constexpr ClassTable make_class_table() {
        ClassTable t{};
        for (unsigned c = 0; c < 256; c++)
                t.bits[c] = class_of(c);
        return t;
}

constexpr ClassTable class_table = make_class_table();

bool firmware_memory_services() {
        return !stub_exiting_boot_services && stub_system_table && stub_system_table->BootServices;
}

unsigned digit_value(unsigned char c) {
        if (char_class(c) & CHAR_DIGIT)
                return c - '0';
        if (char_class(c) & CHAR_HEX)
                return (c | 0x20) - 'a' + 10;
        return 99;
}

int sign_of(int d) {
        return (d > 0) - (d < 0);
}

} // namespace

uint8_t char_class(unsigned char c) {
        return class_table.bits[c];
}

void *memmove(void *dst, const void *src, size_t n) {
        if (firmware_memory_services()) {
                stub_system_table->BootServices->CopyMem(dst, src, n);
                return dst;
        }
        auto *d = static_cast<volatile unsigned char *>(dst);
        auto *s = static_cast<const unsigned char *>(src);
        // volatile keeps the compiler from turning the loops back into calls of memmove itself.
        if (d < s || d >= s + n)
                for (size_t i = 0; i < n; i++)
                        d[i] = s[i];
        else
                for (size_t i = n; i > 0; i--)
                        d[i - 1] = s[i - 1];
        return dst;
}

void *memset(void *dst, int value, size_t n) {
        if (firmware_memory_services()) {
                stub_system_table->BootServices->SetMem(dst, n, static_cast<uint8_t>(value));
                return dst;
        }
        auto *d = static_cast<volatile unsigned char *>(dst);
        for (size_t i = 0; i < n; i++)
                d[i] = static_cast<unsigned char>(value);
        return dst;
}

void wipe_memory(void *p, size_t n) {
        // Seed material is erased even where the compiler sees no later read.
        auto *d = static_cast<volatile unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
                d[i] = 0;
}

int memcmp(const void *a, const void *b, size_t n) {
        auto *x = static_cast<const unsigned char *>(a);
        auto *y = static_cast<const unsigned char *>(b);
        for (size_t i = 0; i < n; i++)
                if (x[i] != y[i])
                        return x[i] - y[i];
        return 0;
}

void *memchr(const void *s, int c, size_t n) {
        auto *p = static_cast<const unsigned char *>(s);
        for (size_t i = 0; i < n; i++)
                if (p[i] == static_cast<unsigned char>(c))
                        return const_cast<unsigned char *>(p + i);
        return nullptr;
}

size_t strlen(const char *s) {
        size_t n = 0;
        while (s[n])
                n++;
        return n;
}

size_t strnlen(const char *s, size_t max) {
        size_t n = 0;
        while (n < max && s[n])
                n++;
        return n;
}

int strncmp(const char *a, const char *b, size_t n) {
        for (size_t i = 0; i < n; i++) {
                auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
                if (x != y)
                        return sign_of(x - y);
                if (x == 0)
                        break;
        }
        return 0;
}

int strcmp(const char *a, const char *b) {
        return strncmp(a, b, SIZE_MAX);
}

char *strstr(const char *hay, const char *needle) {
        size_t n = strlen(needle);
        for (const char *p = hay;; p++) {
                if (strncmp(p, needle, n) == 0)
                        return const_cast<char *>(p);
                if (*p == 0)
                        return nullptr;
        }
}

char *strrchr(const char *s, int c) {
        const char *last = nullptr;
        for (;; s++) {
                if (*s == static_cast<char>(c))
                        last = s;
                if (*s == 0)
                        return const_cast<char *>(last);
        }
}

const char *skip_whitespace(const char *s) {
        while (char_class(static_cast<unsigned char>(*s)) & CHAR_SPACE)
                s++;
        return s;
}

bool has_prefix(const char *s, const char *prefix) {
        return strncmp(s, prefix, strlen(prefix)) == 0;
}

unsigned long long parse_ull(const char *text, const char **end_out, unsigned base) {
        const char *p = text;
        bool hex_prefix = p[0] == '0' && (p[1] | 0x20) == 'x';
        if (base == 0) {
                if (hex_prefix && (char_class(static_cast<unsigned char>(p[2])) & (CHAR_DIGIT | CHAR_HEX))) {
                        base = 16;
                        p += 2;
                } else if (p[0] == '0')
                        base = 8;
                else
                        base = 10;
        } else if (base == 16 && hex_prefix)
                p += 2;

        unsigned long long value = 0;
        for (;; p++) {
                unsigned d = digit_value(static_cast<unsigned char>(*p));
                if (d >= base)
                        break;
                value = value * base + d;
        }
        if (end_out)
                *end_out = p;
        return value;
}

long long parse_ll(const char *text, const char **end_out, unsigned base) {
        if (*text == '-')
                return -static_cast<long long>(parse_ull(text + 1, end_out, base));
        return static_cast<long long>(parse_ull(text, end_out, base));
}

} // namespace bootstub

#if VX_BOOTSTUB_TARGET
// What the compiler, the inflater and the tree library call by their C names; only the image has them, as
// the host tests run on the C library's own.
extern "C" {
void *memmove(void *dst, const void *src, size_t n) {
        return bootstub::memmove(dst, src, n);
}
void *memcpy(void *dst, const void *src, size_t n) {
        return bootstub::memmove(dst, src, n);
}
void *memset(void *dst, int value, size_t n) {
        return bootstub::memset(dst, value, n);
}
int memcmp(const void *a, const void *b, size_t n) {
        return bootstub::memcmp(a, b, n);
}
void *memchr(const void *s, int c, size_t n) {
        return bootstub::memchr(s, c, n);
}
size_t strlen(const char *s) {
        return bootstub::strlen(s);
}
size_t strnlen(const char *s, size_t max) {
        return bootstub::strnlen(s, max);
}
int strcmp(const char *a, const char *b) {
        return bootstub::strcmp(a, b);
}
int strncmp(const char *a, const char *b, size_t n) {
        return bootstub::strncmp(a, b, n);
}
char *strstr(const char *hay, const char *needle) {
        return bootstub::strstr(hay, needle);
}
char *strrchr(const char *s, int c) {
        return bootstub::strrchr(s, c);
}
}
#endif
