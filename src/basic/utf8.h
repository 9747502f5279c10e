// UTF-8 and UTF-16: decoding, encoding, validation, conversion, repair and display width.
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

// Writes c as one UTF-16 unit (below U+10000) or as a surrogate pair, and returns the unit count;
// 0, with nothing written, for a surrogate code point or anything above U+10FFFF.
size_t utf16_encode_unichar(char16_t *out, char32_t c);

// Decodes one sequence by its lead byte (1 to 6 bytes) without checking its form or range.
// Returns its length, or -EINVAL for a bad lead or continuation byte.
int utf8_encoded_to_unichar(const char *str, char32_t *ret_unichar);

// Length (1–4) of the valid, shortest-form character at str within length bytes (SIZE_MAX: up to
// the NUL), or -EINVAL.
int utf8_encoded_valid_unichar(const char *str, size_t length);

// The lead byte of the character that ends right before p, found by stepping back over
// continuation bytes. A character must precede p.
char *utf8_prev_char(const char *p) _pure_;

// str when its first len_bytes bytes (SIZE_MAX: up to the NUL) are valid UTF-8 without a NUL, else NULL.
const char *utf8_is_valid_n(const char *str, size_t len_bytes) _pure_;

// str when each of its first len bytes (SIZE_MAX: up to the NUL) lies in 1–127, else NULL.
const char *ascii_is_valid_n(const char *str, size_t len) _pure_;

// Number of characters of str, or SIZE_MAX when it isn't valid UTF-8.
size_t utf8_n_codepoints(const char *str) _pure_;

// A copy with every byte that doesn't start a valid character replaced by U+FFFD; NULL when out of memory.
char *utf8_escape_invalid(const char *s);

// A copy of str with every non-ASCII character replaced by the one byte replacement_char.
// Returns 0, -EINVAL when str isn't valid UTF-8, or -ENOMEM.
int utf8_to_ascii(const char *str, char replacement_char, char **ret);

// A new 0-terminated UTF-16 string (host byte order) from the length bytes of UTF-8 at s (SIZE_MAX:
// up to the NUL). A byte that doesn't start a complete sequence becomes a unit of its own value;
// a decoded surrogate or value above U+10FFFF is left out. NULL when out of memory.
char16_t *utf8_to_utf16(const char *s, size_t length);

// A new UTF-8 string from the length bytes of UTF-16 (host byte order) at s (SIZE_MAX: up to the
// 0 unit). Surrogate pairs are joined; stray surrogates are dropped. NULL when out of memory.
char *utf16_to_utf8(const char16_t *s, size_t length);

// Units of s before its 0 unit.
size_t char16_strlen(const char16_t *s) _pure_;
// Bytes of s with its 0 unit; 0 for NULL.
size_t char16_strsize(const char16_t *s) _pure_;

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

static inline const char *ascii_is_valid(const char *s) {
        return ascii_is_valid_n(s, SIZE_MAX);
}

static inline char *utf8_escape_non_printable(const char *str) {
        return utf8_escape_non_printable_full(str, SIZE_MAX, false);
}

static inline bool utf8_is_printable(const char *str, size_t length) {
        return utf8_is_printable_newline(str, length, true);
}
