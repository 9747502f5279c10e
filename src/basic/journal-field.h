// The field encoding of the journal's native protocol, shared by the log sinks and the client
// library: "NAME=value\n", or, when the value holds a line break, "NAME\n", the value's length as a
// little-endian 64-bit number, the value and "\n".
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#define JOURNAL_FIELD_IOVEC_MAX 5

#ifdef __cplusplus
extern "C" {
#endif

// Lays out the field made of name_eq ("NAME=", with its "=") and value into iov (room for
// JOURNAL_FIELD_IOVEC_MAX entries), without copying; *length_word holds the binary form's length and
// must live as long as the iovecs. Returns the number of entries used.
size_t journal_field_to_iovec(struct iovec *iov, const void *name_eq, size_t name_eq_len, const void *value,
                              size_t value_len, uint64_t *length_word);

// The same for a field given whole as "NAME=value". Returns the number of entries, or -EINVAL when
// no receiver could take it apart: shorter than 2 bytes, no "=", an empty name or a line break in
// the name.
int journal_field_split_to_iovec(struct iovec *iov, const void *field, size_t len, uint64_t *length_word);

// Steps *ap over the arguments one printf format consumes. Returns 0, or -EINVAL for a format with
// 128 conversions or more, or one the C library cannot classify.
int va_format_advance(const char *format, va_list *ap);

#ifdef __cplusplus
}
#endif
