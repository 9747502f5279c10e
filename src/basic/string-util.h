// String helpers: prefix tests, joining, and growing strings in place.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#include "macro.h"

#ifdef __cplusplus
#include <type_traits>

extern "C" {
#endif

static inline bool streq(const char *a, const char *b) {
        return strcmp(a, b) == 0;
}

// Pointer into s just behind prefix, or NULL when s doesn't start with it.
char *startswith(const char *s, const char *prefix) _pure_;

// Concatenation of the strings before the first NULL; "" for an empty list. NULL when memory
// runs out or the length overflows.
char *strjoin_real(const char *x, ...) _sentinel_;

// Appends the separator (only when *x is non-empty) and the formatted text to *x.
// Returns 0, or -ENOMEM with *x holding its old text.
int strextendf_with_separator(char **x, const char *separator, const char *format, ...) _printf_(3, 4);

#ifdef __cplusplus
}

// strjoin("a", b, "c"): the NULL sentinel is appended here.
template <class... Args>
static inline char *strjoin(const char *x, Args... args) {
        static_assert((std::is_convertible_v<Args, const char *> && ...), "strjoin takes strings");
        return strjoin_real(x, static_cast<const char *>(args)..., static_cast<const char *>(nullptr));
}
#endif
