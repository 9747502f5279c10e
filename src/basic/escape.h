// Reversible escaping of strings: backslash, hexadecimal, octal and decimal escapes, shell quoting
// and object-path labels.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "macro.h"

typedef enum CUnescapeFlags : unsigned {
        CUNESCAPE_KEEP_BAD = 1 << 0,  // invalid escapes and a trailing backslash are copied, not refused
        CUNESCAPE_ALLOW_NUL = 1 << 1, // escapes that decode to NUL are accepted
} CUnescapeFlags;

typedef enum XescapeFlags : unsigned {
        XESCAPE_PASS_8BIT = 1 << 0,       // bytes of 0x7f and above are copied, not escaped
        XESCAPE_ALWAYS_ELLIPSIS = 1 << 1, // the ellipsis is always appended, and room is kept for it
} XescapeFlags;

typedef enum ShellQuoteFlags : unsigned {
        SHELL_QUOTE_POSIX = 1 << 1, // quote as $'...' instead of "..."
        SHELL_QUOTE_EMPTY = 1 << 2, // an empty string becomes ""
} ShellQuoteFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(CUnescapeFlags)
FLAGS_OPERATORS(XescapeFlags)
FLAGS_OPERATORS(ShellQuoteFlags)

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

// The backslash escape of the first n bytes of s (NUL bytes included) / of all of s; NULL when out
// of memory.
char *cescape_length(const char *s, size_t n);
char *cescape(const char *s);

// Decodes the backslash escapes of the first length bytes of s into a new string in *ret that
// starts with prefix (if given). Returns the length of the result, prefix included (it may hold
// NUL bytes with CUNESCAPE_ALLOW_NUL), or -EINVAL for a bad escape or trailing backslash, or -ENOMEM.
ssize_t cunescape_length_with_prefix(const char *s, size_t length, const char *prefix, CUnescapeFlags flags,
                                     char **ret);
// The same for all of s, without a prefix.
ssize_t cunescape(const char *s, CUnescapeFlags flags, char **ret);

// A copy of s for display within console_width bytes: control bytes, backslashes, bytes of bad and,
// unless XESCAPE_PASS_8BIT, bytes of 0x7f and above become \xNN. Cut with dots when it doesn't fit.
// Reversible with cunescape() when it isn't cut. NULL when out of memory.
char *xescape_full(const char *s, const char *bad, size_t console_width, XescapeFlags flags);

// As xescape_full() with XESCAPE_PASS_8BIT; otherwise as utf8_escape_non_printable_full(), which
// keeps printable UTF-8.
char *escape_non_printable_full(const char *str, size_t console_width, XescapeFlags flags);

// Control bytes, bytes above 0x7e, the double quote and the backslash as a backslash and three octal
// digits; len SIZE_MAX means all of s. NULL when out of memory or len is too large.
char *octescape(const char *s, size_t len);
// As octescape() with decimal digits, also for every byte of bad.
char *decescape(const char *s, const char *bad, size_t len);

// s with control bytes and invalid UTF-8 as C escapes, and a backslash before every backslash and
// every byte of bad. NULL when out of memory.
char *shell_escape(const char *s, const char *bad);

// A copy of s that a shell reads back as the one word s: unchanged when nothing in it is special,
// else quoted. NULL when out of memory.
char *shell_maybe_quote(const char *s, ShellQuoteFlags flags);

// The arguments, each through shell_maybe_quote(), joined by spaces. NULL for an empty vector or
// when out of memory.
char *quote_command_line(char *const *argv, ShellQuoteFlags flags);

// s as an object-path label: letters, and digits but the first character, stay; every other byte
// becomes "_" and two hex digits; "" becomes "_". NULL when out of memory.
char *bus_label_escape(const char *s);
// The reverse over the l bytes at f. NULL when out of memory.
char *bus_label_unescape_n(const char *f, size_t l);

// s escaped into buf of len (> 0) bytes for display, cut after whole escaped characters with an
// ellipsis when it doesn't fit; always NUL-terminated. Returns buf.
char *cellescape(char *buf, size_t len, const char *s);

#ifdef __cplusplus
}
#endif

static inline char *xescape(const char *s, const char *bad) {
        return xescape_full(s, bad, SIZE_MAX, static_cast<XescapeFlags>(0));
}

static inline char *escape_non_printable(const char *str) {
        return escape_non_printable_full(str, SIZE_MAX, static_cast<XescapeFlags>(0));
}

static inline char *bus_label_unescape(const char *f) {
        return bus_label_unescape_n(f, f ? strlen(f) : 0);
}
