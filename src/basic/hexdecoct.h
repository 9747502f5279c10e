// Conversions between binary data and text: single digits, hexadecimal, base32hex and base64.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The digit helpers below take the low bits of x that one digit holds; the un*char helpers return
// the digit's value, or -EINVAL for a character outside the alphabet.
char octchar(int x) _const_;
int unoctchar(char c) _const_;
char decchar(int x) _const_;
int undecchar(char c) _const_;
char hexchar(int x) _const_;
int unhexchar(char c) _const_;
char base32hexchar(int x) _const_;
int unbase32hexchar(char c) _const_;
char base64char(int x) _const_;
char urlsafe_base64char(int x) _const_;
// Accepts both the standard and the URL-safe alphabet.
int unbase64char(char c) _const_;

// The decoders below take l == SIZE_MAX for the whole NUL-terminated text, skip nothing but what
// they say they skip, and hand back a heap buffer with a NUL byte behind the data (not counted in
// the size). ret and ret_size may be NULL to only validate. With `secure`, a buffer discarded on
// failure is zeroed first. Nothing is stored on failure.

// Lowercase hexadecimal text of the l bytes at p; NULL when memory runs out.
char *hexmem(const void *p, size_t l);
// Hexadecimal digits in either case; whitespace and NUL bytes are skipped anywhere. Returns 0,
// -EINVAL for any other character, -EPIPE when the text ends after half a byte, or -ENOMEM.
int unhexmem_full(const char *p, size_t l, bool secure, void **ret, size_t *ret_size);

// base32hex text of the l bytes at p, completed with "=" to a multiple of 8 with `padding`; NULL
// when memory runs out.
char *base32hexmem(const void *p, size_t l, bool padding);
// Upper-case base32hex without whitespace; with `padding` the text is a multiple of 8 long and
// ends in its "=" padding. mem and len are mandatory. Returns 0, -EINVAL for a character outside
// the alphabet, a bad length or padding or non-zero unused bits, or -ENOMEM.
int unbase32hexmem(const char *p, size_t l, bool padding, void **mem, size_t *len);

// base64 text of the l bytes at p with a line feed after every line_break characters (SIZE_MAX:
// none). Returns the length of the text, or -ENOMEM.
ssize_t base64mem_full(const void *p, size_t l, size_t line_break, char **ret);
// Appends the base64 form of the l bytes at p to the plen long string *prefix, laid out for a
// terminal `width` columns wide: after a space on the prefix's line when that leaves room, else on
// lines of their own indented by `indent`. Returns the new length, or -ENOMEM with *prefix
// unchanged.
ssize_t base64_append(char **prefix, size_t plen, const void *p, size_t l, size_t indent, size_t width);
// Standard or URL-safe base64 with "=" padding; whitespace and NUL bytes are skipped anywhere.
// Returns 0, -EINVAL for a bad character, bad padding or non-zero unused bits, -EPIPE when the
// text ends inside a group of four, -ENAMETOOLONG for text after the padding, or -ENOMEM.
int unbase64mem_full(const char *p, size_t l, bool secure, void **ret, size_t *ret_size);

// Writes a classic hex dump of the s bytes at p, 16 to a row, to f (NULL: standard output).
void hexdump(FILE *f, const void *p, size_t s);

#ifdef __cplusplus
}
#endif

static inline int unhexmem(const char *p, void **ret, size_t *ret_size) {
        return unhexmem_full(p, SIZE_MAX, false, ret, ret_size);
}

static inline ssize_t base64mem(const void *p, size_t l, char **ret) {
        return base64mem_full(p, l, SIZE_MAX, ret);
}

static inline int unbase64mem(const char *p, void **ret, size_t *ret_size) {
        return unbase64mem_full(p, SIZE_MAX, false, ret, ret_size);
}
