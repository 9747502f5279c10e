// Formatting into fixed buffers: truncation is reported, never silent.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "log.h"
#include "macro.h"

#ifdef __cplusplus
#include <type_traits>

extern "C" {
#endif

// Formats into buf; returns buf when the whole output fitted, NULL on truncation or error.
_printf_(3, 4) static inline char *snprintf_ok(char *buf, size_t size, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vsnprintf(buf, size, format, ap);
        va_end(ap);
        return r >= 0 && static_cast<size_t>(r) < size ? buf : NULL;
}

#ifdef __cplusplus
}

// For fixed arrays sized for their worst case: output that doesn't fit is a programming error.
#define xsprintf(buf, fmt, ...)                                                                                        \
        do {                                                                                                           \
                static_assert(std::is_array_v<std::remove_reference_t<decltype(buf)>>, "xsprintf needs an array");     \
                assert_message_se(snprintf_ok(buf, ELEMENTSOF(buf), fmt, ##__VA_ARGS__),                               \
                                  "xsprintf: " #buf "[] must be big enough");                                          \
        } while (false)
#endif
