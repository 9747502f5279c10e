// The stub's freestanding memory and string functions, character classes and number parsing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootstub {

enum CharClass : uint8_t {
        CHAR_UPPER = 0x01,
        CHAR_LOWER = 0x02,
        CHAR_DIGIT = 0x04,
        CHAR_CONTROL = 0x08,
        CHAR_PUNCT = 0x10,
        CHAR_SPACE = 0x20,
        CHAR_HEX = 0x40,
        CHAR_HARD_SPACE = 0x80,
};

// Classes of all 256 byte values, ISO 8859-1 in the upper half.
uint8_t char_class(unsigned char c);

// Copies through the firmware's CopyMem while boot services may be called, else byte by byte; overlap allowed.
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int value, size_t n);
void wipe_memory(void *p, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
// Exactly -1, 0 or 1.
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strstr(const char *hay, const char *needle);
char *strrchr(const char *s, int c);
const char *skip_whitespace(const char *s);
bool has_prefix(const char *s, const char *prefix);
// No overflow check; end_out (may be null) gets the first character not used.
unsigned long long parse_ull(const char *text, const char **end_out, unsigned base);
long long parse_ll(const char *text, const char **end_out, unsigned base);

} // namespace bootstub
