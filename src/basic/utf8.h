// UTF-8 decoding, encoding, validation and repair.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

// U+FFFD, written in place of bytes that don't form a valid character.
#define UTF8_REPLACEMENT_CHARACTER "\xef\xbf\xbd"

#ifdef __cplusplus
extern "C" {
#endif

// At most U+10FFFF, no surrogate, and none of the non-characters U+FDD0–U+FDEF and U+xxFFFE/U+xxFFFF.
bool unichar_is_valid(char32_t c) _const_;

// Writes the UTF-8 form of c (up to U+1FFFFF, without a validity check) unless out is NULL, and
// returns its byte count; 0 for anything larger.
size_t utf8_encode_unichar(char *out, char32_t c);

// Decodes one sequence by its lead byte (1 to 6 bytes) without checking its form or range.
// Returns its length, or -EINVAL for a bad lead or continuation byte.
int utf8_encoded_to_unichar(const char *str, char32_t *ret_unichar);

// Length (1–4) of the valid, shortest-form character at str within length bytes (SIZE_MAX: up to
// the NUL), or -EINVAL.
int utf8_encoded_valid_unichar(const char *str, size_t length);

// str when its first len_bytes bytes (SIZE_MAX: up to the NUL) are valid UTF-8 without a NUL, else NULL.
const char *utf8_is_valid_n(const char *str, size_t len_bytes) _pure_;

// A copy with every byte that doesn't start a valid character replaced by U+FFFD; NULL when out of memory.
char *utf8_escape_invalid(const char *s);

#ifdef __cplusplus
}
#endif

static inline const char *utf8_is_valid(const char *s) {
        return utf8_is_valid_n(s, SIZE_MAX);
}
