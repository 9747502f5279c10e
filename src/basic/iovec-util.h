// Helpers for struct iovec arrays.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <string.h>
#include <sys/uio.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sum of the lengths of the n entries.
size_t iovec_total_size(const struct iovec *iovec, size_t n) _pure_;
// Consumes k bytes from the front of the n entries, passing over empty ones. Returns true when
// everything is consumed, false when bytes are left. k must not exceed the total size.
bool iovec_increment(struct iovec *iovec, size_t n, size_t k);
// Frees the buffer of each of the n_iovec entries, then the array itself.
void iovec_array_free(struct iovec *iovec, size_t n_iovec);
// Appends the bytes `append` describes to the heap buffer `iovec` describes. Returns iovec, or
// NULL when memory runs out, with iovec unchanged. A NULL or empty append changes nothing.
struct iovec *iovec_append(struct iovec *iovec, const struct iovec *append);
// Stores field followed by value, as a new string, in entry *n_iovec and counts it; the array
// must have room. Returns the string (the caller frees it), or NULL when memory runs out.
char *set_iovec_string_field(struct iovec *iovec, size_t *n_iovec, const char *field, const char *value);
// As set_iovec_string_field(), and frees value in any case.
char *set_iovec_string_field_free(struct iovec *iovec, size_t *n_iovec, const char *field, char *value);

#ifdef __cplusplus
}

// An entry over len bytes at base. The entry's base is not const, but records built from
// entries are only read, so read-only bytes are fine.
static inline struct iovec iovec_make(const void *base, size_t len) {
        return {.iov_base = const_cast<void *>(base), .iov_len = len};
}
#define IOVEC_MAKE(base, len) iovec_make(base, len)
// An entry over a string without its NUL.
#define IOVEC_MAKE_STRING(s) iovec_make(s, strlen(s))

// No entry at all counts as an empty one; only a NULL base with a length is broken.
static inline bool iovec_is_valid(const struct iovec *iovec) {
        return !iovec || iovec->iov_base || iovec->iov_len == 0;
}
#endif
