// Formatting numbers for people: byte counts with unit suffixes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"

typedef enum FormatBytesFlags : unsigned {
        FORMAT_BYTES_BINARY = 1 << 0,   // factors of 1024, else 1000
        FORMAT_BYTES_TENTHS = 1 << 1,   // one decimal digit, when it isn't 0
        FORMAT_BYTES_SUFFIX_B = 1 << 2, // "B" after values below the first factor
} FormatBytesFlags;

// The buffer size callers use; the longest text, "1023.9K", needs 8 bytes.
#define FORMAT_BYTES_MAX 16U

#ifdef __cplusplus
FLAGS_OPERATORS(FormatBytesFlags)

extern "C" {
#endif

// Writes t as "1.5K", "1023B", "1G" (truncated, not rounded) into buf of l bytes, cut short and
// NUL-terminated when l is too small. Returns buf, or NULL for UINT64_MAX (nothing is written).
char *format_bytes_full(char *buf, size_t l, uint64_t t, FormatBytesFlags flags);

// The form nearly every caller wants: binary factors, tenths and the "B" suffix.
static inline char *format_bytes(char *buf, size_t l, uint64_t t) {
        return format_bytes_full(
                buf, l, t,
                static_cast<FormatBytesFlags>(FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B));
}

#ifdef __cplusplus
}
#endif
