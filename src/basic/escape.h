// Backslash escaping and unescaping of strings.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decodes the escape sequence whose first character (the one after the backslash) is at p, reading
// at most length characters (SIZE_MAX: up to the NUL). Stores the value and whether it is a raw byte
// (as opposed to a code point to be stored UTF-8-encoded). A value of 0 is refused unless accept_nul.
// Returns the number of characters consumed (1, 3, 5 or 9), or -EINVAL.
int cunescape_one(const char *p, size_t length, char32_t *ret, bool *eight_bit, bool accept_nul);

// Writes the backslash escape of one byte into buf (at most 4 bytes, no NUL); returns the number
// of bytes written: 1, 2 or 4.
int cescape_char(char c, char *buf);

// s escaped into buf of len (> 0) bytes for display, cut after whole escaped characters with an
// ellipsis when it doesn't fit; always NUL-terminated. Returns buf.
char *cellescape(char *buf, size_t len, const char *s);

#ifdef __cplusplus
}
#endif
