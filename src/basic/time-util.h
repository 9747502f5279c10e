// Time values on the kernel clocks, their conversions, and their text forms.
#pragma once

#include <errno.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "macro.h"

typedef uint64_t usec_t;
typedef uint64_t nsec_t;

#define PRI_USEC PRIu64
#define PRI_NSEC PRIu64

#define USEC_INFINITY ((usec_t) UINT64_MAX)
#define NSEC_INFINITY ((nsec_t) UINT64_MAX)

#define USEC_PER_MSEC ((usec_t) 1000ULL)
#define USEC_PER_SEC ((usec_t) 1000000ULL)
#define USEC_PER_MINUTE ((usec_t) (60ULL * USEC_PER_SEC))
#define USEC_PER_HOUR ((usec_t) (60ULL * USEC_PER_MINUTE))
#define USEC_PER_DAY ((usec_t) (24ULL * USEC_PER_HOUR))
#define USEC_PER_WEEK ((usec_t) (7ULL * USEC_PER_DAY))
#define USEC_PER_MONTH ((usec_t) 2629800000000ULL)
#define USEC_PER_YEAR ((usec_t) 31557600000000ULL)

#define NSEC_PER_USEC ((nsec_t) 1000ULL)
#define NSEC_PER_SEC ((nsec_t) 1000000000ULL)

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

// The size callers give format_timestamp_style(): room for every style and a long zone name.
#define FORMAT_TIMESTAMP_MAX 38U

#ifdef __cplusplus
extern "C" {
#endif

clockid_t map_clock_id(clockid_t c) _const_;

usec_t now(clockid_t clock);

usec_t timespec_load(const struct timespec *ts) _pure_;
struct timespec *timespec_store(struct timespec *ts, usec_t u);

// Returns 0, or -EINVAL when t can't be broken down.
int localtime_or_gmtime_usec(usec_t t, bool utc, struct tm *ret);

// NULL for 0 and USEC_INFINITY, when l is too small, or when t can't be broken down.
char *format_timestamp_style(char *buf, size_t l, usec_t t, TimestampStyle style);

const char *timestamp_style_to_string(TimestampStyle style) _const_;
TimestampStyle timestamp_style_from_string(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
