// One encoder for the native protocol's fields, so that the log sinks and the client library can
// never disagree on when a value needs the binary form.
#include "journal-field.h"

#include <endian.h>
#include <errno.h>
#include <printf.h>
#include <string.h>

#include "iovec-util.h"
#include "macro.h"

extern "C" {

// Lays out one journal field as iovecs that point into the caller's memory, using the binary form
// only when the value holds a line break. journal_field_split_to_iovec() checks a whole field,
// cuts it after the first "=" and passes both parts to the same encoder, which merges them again
// when they are adjacent. va_format_advance() stands apart: it moves an argument list past one
// printf format, so that the caller can go on with the arguments behind it.
size_t journal_field_to_iovec(struct iovec *iov, const void *name_eq, size_t name_eq_len, const void *value,
                              size_t value_len, uint64_t *length_word) {
        size_t n = 0;
        if (value_len > 0 && memchr(value, '\n', value_len)) {
                *length_word = htole64(value_len);
                // Leaves out the "=", as its absence marks the binary form. "A=" with a 3-byte
                // value gives "A", a line break, 8 bytes holding 3, the value and the final line
                // break: all five entries.
                iov[n++] = IOVEC_MAKE(name_eq, name_eq_len - 1);
                iov[n++] = IOVEC_MAKE_STRING("\n");
                iov[n++] = IOVEC_MAKE(length_word, sizeof(*length_word));
                iov[n++] = IOVEC_MAKE(value, value_len);
        } else if (static_cast<const char *>(name_eq) + name_eq_len == value)
                iov[n++] = IOVEC_MAKE(name_eq, name_eq_len + value_len);
        else {
                // Name and value lie apart in memory, so they need an entry each; an empty value
                // gets none.
                iov[n++] = IOVEC_MAKE(name_eq, name_eq_len);
                if (value_len > 0)
                        iov[n++] = IOVEC_MAKE(value, value_len);
        }
        iov[n++] = IOVEC_MAKE_STRING("\n");
        return n;
}

int journal_field_split_to_iovec(struct iovec *iov, const void *field, size_t len, uint64_t *length_word) {
        if (!field || len < 2)
                return -EINVAL;
        const char *p = static_cast<const char *>(field);
        const char *eq = static_cast<const char *>(memchr(p, '=', len));
        // The search stops at the "=", because a line break is an error only in the name; in the
        // value it selects the binary form.
        if (!eq || eq == p || memchr(p, '\n', eq - p))
                return -EINVAL;
        size_t name_eq_len = eq + 1 - p;
        // For "A=b" the name part is 2 bytes and the value 1. They touch, so the encoder uses one
        // entry for the text and one for the line break.
        return static_cast<int>(journal_field_to_iovec(iov, p, name_eq_len, eq + 1, len - name_eq_len, length_word));
}

int va_format_advance(const char *format, va_list *ap) {
        int argtypes[128];
        size_t k = parse_printf_format(format, ELEMENTSOF(argtypes), argtypes);
        // The count returned can exceed the array, which then holds only the first 128 types, so
        // this must come before the loop.
        if (k >= ELEMENTSOF(argtypes))
                return -EINVAL;

        for (size_t i = 0; i < k; i++) {
                // Tested before the base type: "%n" is classed as an int with the pointer flag,
                // and reading it as an int would throw off the arguments after it.
                if (argtypes[i] & PA_FLAG_PTR) {
                        (void) va_arg(*ap, void *);
                        continue;
                }
                switch (argtypes[i]) {
                // Variadic calls promote short and char to int, and float to double further down,
                // so the promoted type is the one to read.
                case PA_INT:
                case PA_INT | PA_FLAG_SHORT:
                case PA_CHAR:
                case PA_WCHAR:
                        (void) va_arg(*ap, int);
                        break;
                case PA_INT | PA_FLAG_LONG:
                        (void) va_arg(*ap, long);
                        break;
                case PA_INT | PA_FLAG_LONG_LONG:
                        (void) va_arg(*ap, long long);
                        break;
                case PA_STRING:
                case PA_WSTRING:
                case PA_POINTER:
                        (void) va_arg(*ap, void *);
                        break;
                case PA_FLOAT:
                case PA_DOUBLE:
                        (void) va_arg(*ap, double);
                        break;
                case PA_DOUBLE | PA_FLAG_LONG_DOUBLE:
                        (void) va_arg(*ap, long double);
                        break;
                default:
                        // Earlier arguments have already been consumed by now, so the caller
                        // cannot continue with *ap after an error.
                        return -EINVAL;
                }
        }
        return 0;
}

} // extern "C"
