// Text forms of times: timestamps, relative times and time spans, and the time-span grammar.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include "macro.h"
#include "time-util.h"

typedef enum TimestampStyle {
        TIMESTAMP_PRETTY,
        TIMESTAMP_US,
        TIMESTAMP_UTC,
        TIMESTAMP_US_UTC,
        TIMESTAMP_UNIX,
        TIMESTAMP_DATE,
        _TIMESTAMP_STYLE_MAX,
        _TIMESTAMP_STYLE_INVALID = -EINVAL,
} TimestampStyle;

// 9999-12-30 23:59:59 UTC: a day short of the year 10000, so that every zone still prints four year digits.
#define USEC_TIMESTAMP_FORMATTABLE_MAX (static_cast<usec_t>(253402214399000000ULL))

// The buffer sizes callers give the formatters: room for every style and a long zone name, for the longest
// relative time, and for any time span.
#define FORMAT_TIMESTAMP_MAX 38U
#define FORMAT_TIMESTAMP_RELATIVE_MAX 256U
#define FORMAT_TIMESPAN_MAX 64U

#ifdef __cplusplus
extern "C" {
#endif

// NULL for 0 and USEC_INFINITY, when l is too small, or when t can't be broken down.
char *format_timestamp_style(char *buf, size_t l, usec_t t, TimestampStyle style);

const char *timestamp_style_to_string(TimestampStyle style) _const_;
TimestampStyle timestamp_style_from_string(const char *s) _pure_;

// The distance of t from now on clock, in words ("… ago", "… left" unless implicit_left, "now"). NULL for 0 and
// USEC_INFINITY, and for an empty buffer; otherwise the text, cut to fit.
char *format_timestamp_relative_full(char *buf, size_t l, usec_t t, clockid_t clock, bool implicit_left);

// A duration, leaving out what lies below accuracy (0 or 1: exact). Always the terminated buffer, cut to fit.
char *format_timespan(char *buf, size_t l, usec_t t, usec_t accuracy);

// Time spans such as "1h 30min" or "1.5s"; bare numbers count in default_unit. Returns 0, -EINVAL for malformed
// text, or -ERANGE for negative values and overflow. The result is never USEC_INFINITY unless "infinity" was given.
int parse_time(const char *t, usec_t *ret, usec_t default_unit);
int parse_sec(const char *t, usec_t *ret);
// As parse_sec(), but 0 means no limit and is stored as USEC_INFINITY.
int parse_sec_fix_0(const char *t, usec_t *ret);
// As parse_sec(), but an empty text means no limit.
int parse_sec_def_infinity(const char *t, usec_t *ret);
// As parse_time(), in nanoseconds; bare numbers count in nanoseconds.
int parse_nsec(const char *t, nsec_t *ret);

#ifdef __cplusplus
}
#endif

static inline char *format_timestamp(char *buf, size_t l, usec_t t) {
        return format_timestamp_style(buf, l, t, TIMESTAMP_PRETTY);
}

static inline char *format_timestamp_relative(char *buf, size_t l, usec_t t) {
        return format_timestamp_relative_full(buf, l, t, CLOCK_REALTIME, false);
}
