// UTF-8 decoding, encoding, validation, repair and display width.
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

// For each lead byte, the length of the sequence it starts (1 to 6; 1 for continuation bytes and
// 0xFE/0xFF): steps over a character without checking it.
extern const uint8_t utf8_skip_data[256];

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

// True for characters that take two columns on a terminal (East Asian wide and full-width forms).
bool unichar_iswide(char32_t c) _const_;

// Display columns of the character at str: 8 for a tab, 2 for a wide character, else 1; -EINVAL
// when it doesn't decode.
int utf8_char_console_width(const char *str);

// Display columns of str; SIZE_MAX when a character doesn't decode; 0 for NULL.
size_t utf8_console_width(const char *str) _pure_;

// True when the length bytes at str are valid UTF-8 without control characters (C0 but tab, DEL,
// C1); a line feed is allowed only with allow_newline. A NUL byte makes it false.
bool utf8_is_printable_newline(const char *str, size_t length, bool allow_newline) _pure_;

// A copy of str for display within console_width columns: invalid bytes become U+FFFD, non-printable
// characters \xNN escapes per byte. Cut with "…" when it doesn't fit, or always with force_ellipsis.
// NULL when out of memory.
char *utf8_escape_non_printable_full(const char *str, size_t console_width, bool force_ellipsis);

#ifdef __cplusplus
}
#endif

static inline const char *utf8_is_valid(const char *s) {
        return utf8_is_valid_n(s, SIZE_MAX);
}

static inline bool utf8_is_printable(const char *str, size_t length) {
        return utf8_is_printable_newline(str, length, true);
}
