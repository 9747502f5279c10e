// String helpers: prefix tests, joining, and growing strings in place.
#include "string-util.h"

#include <assert.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "memory-util.h"

char *startswith(const char *s, const char *prefix) {
        assert(s);
        assert(prefix);

        size_t l = strlen(prefix);
        if (strncmp(s, prefix, l) != 0)
                return nullptr;
        return const_cast<char *>(s) + l;
}

char *strjoin_real(const char *x, ...) {
        va_list ap;
        size_t l = 0;

        va_start(ap, x);
        for (const char *t = x; t; t = va_arg(ap, const char *)) {
                size_t n = strlen(t);
                if (n > SIZE_MAX - 1 - l) {
                        va_end(ap);
                        return nullptr;
                }
                l += n;
        }
        va_end(ap);

        char *r = static_cast<char *>(malloc(l + 1));
        if (!r)
                return nullptr;

        char *p = r;
        va_start(ap, x);
        for (const char *t = x; t; t = va_arg(ap, const char *))
                p = stpcpy(p, t);
        va_end(ap);
        *p = 0;
        return r;
}

int strextendf_with_separator(char **x, const char *separator, const char *format, ...) {
        size_t m = 0, a = 0, avail = 0;
        bool was_null = !*x;
        size_t l_separator = *x && **x && separator ? strlen(separator) : 0;
        va_list ap;
        int l;

        // Format straight into the slack of the current allocation where it has room; otherwise
        // grow by 64 bytes first, and only if that is still too small, to the exact size.
        if (*x) {
                m = strlen(*x);
                a = malloc_usable_size(*x);
                assert_se(a >= m + 1);
                *x = expand_to_usable(*x, a);
                avail = a - (m + 1);
        }

        if (avail < l_separator + 17) {
                if (m > SIZE_MAX - 64 - l_separator)
                        return -ENOMEM;
                char *n = static_cast<char *>(realloc(*x, m + l_separator + 64));
                if (!n)
                        return -ENOMEM;
                a = malloc_usable_size(n);
                *x = expand_to_usable(n, a);
        }

        memcpy_safe(*x + m, separator, l_separator);

        va_start(ap, format);
        l = vsnprintf(*x + m + l_separator, a - m - l_separator, format, ap);
        va_end(ap);
        assert_se(l >= 0);

        if ((size_t) l < a - m - l_separator) {
                // It fitted: give back the slack, but a failing shrink is harmless.
                if (char *n = static_cast<char *>(realloc(*x, m + l_separator + (size_t) l + 1)))
                        *x = n;
                return 0;
        }

        char *n = static_cast<char *>(realloc(*x, m + l_separator + (size_t) l + 1));
        if (!n) {
                // Leave *x as it was: the separator may already have been copied in.
                if (was_null) {
                        free(*x);
                        *x = nullptr;
                } else
                        (*x)[m] = 0;
                return -ENOMEM;
        }
        *x = n;

        va_start(ap, format);
        l = vsnprintf(*x + m + l_separator, (size_t) l + 1, format, ap);
        va_end(ap);
        assert_se(l >= 0);
        return 0;
}
