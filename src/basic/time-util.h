// Time values on the kernel clocks and their conversions.
#pragma once

#include <errno.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "macro.h"

typedef uint64_t usec_t;
typedef uint64_t nsec_t;

#define PRI_USEC PRIu64
#define PRI_NSEC PRIu64

#define USEC_INFINITY (static_cast<usec_t>(UINT64_MAX))
#define NSEC_INFINITY (static_cast<nsec_t>(UINT64_MAX))

#define USEC_PER_MSEC (static_cast<usec_t>(1000ULL))
#define USEC_PER_SEC (static_cast<usec_t>(1000000ULL))
#define USEC_PER_MINUTE (static_cast<usec_t>(60ULL * USEC_PER_SEC))
#define USEC_PER_HOUR (static_cast<usec_t>(60ULL * USEC_PER_MINUTE))
#define USEC_PER_DAY (static_cast<usec_t>(24ULL * USEC_PER_HOUR))
#define USEC_PER_WEEK (static_cast<usec_t>(7ULL * USEC_PER_DAY))
#define USEC_PER_MONTH (static_cast<usec_t>(2629800000000ULL))
#define USEC_PER_YEAR (static_cast<usec_t>(31557600000000ULL))

#define NSEC_PER_USEC (static_cast<nsec_t>(1000ULL))
#define NSEC_PER_SEC (static_cast<nsec_t>(1000000000ULL))

// The same instant on the wall clock and on CLOCK_MONOTONIC.
typedef struct DualTimestamp {
        usec_t realtime;
        usec_t monotonic;
} DualTimestamp;

// The same instant on the wall clock, CLOCK_MONOTONIC and CLOCK_BOOTTIME.
typedef struct TripleTimestamp {
        usec_t realtime;
        usec_t monotonic;
        usec_t boottime;
} TripleTimestamp;

// A point in time is unset when it is 0 or USEC_INFINITY.
static inline bool timestamp_is_set(usec_t t) {
        return t != 0 && t != USEC_INFINITY;
}

// A dual timestamp is set when either of its clocks is.
static inline bool dual_timestamp_is_set(const DualTimestamp *ts) {
        return timestamp_is_set(ts->realtime) || timestamp_is_set(ts->monotonic);
}

// a + b, USEC_INFINITY when the sum would reach or pass it.
static inline usec_t usec_add(usec_t a, usec_t b) {
        return b >= USEC_INFINITY - a ? USEC_INFINITY : a + b;
}

// t − d, 0 when d is larger; an infinite t stays infinite.
static inline usec_t usec_sub_unsigned(usec_t t, usec_t d) {
        if (t == USEC_INFINITY)
                return USEC_INFINITY;
        return t < d ? 0 : t - d;
}

#ifdef __cplusplus
extern "C" {
#endif

clockid_t map_clock_id(clockid_t c) _const_;

// Reading a clock cannot fail for the clocks callers use: a failure is a fatal assertion.
usec_t now(clockid_t clock);
nsec_t now_nsec(clockid_t clock);
bool clock_supported(clockid_t clock);

// from, read against a clock that stands at from_base, moved to the same distance from to_base; saturates at 0
// and USEC_INFINITY.
usec_t map_clock_usec_raw(usec_t from, usec_t from_base, usec_t to_base) _const_;
usec_t map_clock_usec(usec_t x, clockid_t from_clock, clockid_t to_clock);
usec_t usec_shift_clock(usec_t x, clockid_t from_clock, clockid_t to_clock);

DualTimestamp *dual_timestamp_now(DualTimestamp *ts);
DualTimestamp *dual_timestamp_from_realtime(DualTimestamp *ts, usec_t u);
DualTimestamp *dual_timestamp_from_monotonic(DualTimestamp *ts, usec_t u);
DualTimestamp *dual_timestamp_from_boottime(DualTimestamp *ts, usec_t u);

TripleTimestamp *triple_timestamp_now(TripleTimestamp *ts);
TripleTimestamp *triple_timestamp_from_realtime(TripleTimestamp *ts, usec_t u);
TripleTimestamp *triple_timestamp_from_boottime(TripleTimestamp *ts, usec_t u);
// USEC_INFINITY for a clock the record does not hold.
usec_t triple_timestamp_by_clock(const TripleTimestamp *ts, clockid_t clock) _pure_;

// Negative fields, and values that do not fit, load as infinity; infinity stores as -1/-1.
usec_t timespec_load(const struct timespec *ts) _pure_;
nsec_t timespec_load_nsec(const struct timespec *ts) _pure_;
usec_t timeval_load(const struct timeval *tv) _pure_;
struct timespec *timespec_store(struct timespec *ts, usec_t u);
struct timespec *timespec_store_nsec(struct timespec *ts, nsec_t n);
struct timeval *timeval_store(struct timeval *tv, usec_t u);

int sysconf_clock_ticks_cached(void);
// Clock ticks to microseconds, rounded up; USEC_INFINITY when that doesn't fit.
usec_t jiffies_to_usec(uint64_t j);
usec_t usec_to_jiffies(usec_t u);

// Returns 0, or -EINVAL when t can't be broken down.
int localtime_or_gmtime_usec(usec_t t, bool utc, struct tm *ret);
// Local time may normalize tm. Returns 0, or -ERANGE for a year before 1969 or after the year 584542 and for a
// time before the epoch or beyond what usec_t holds.
int mktime_or_timegm_usec(struct tm *tm, bool utc, usec_t *ret);
bool in_utc_timezone(void);

// A descriptor that becomes readable (its read fails with ECANCELED) whenever the wall clock is set. Returns it,
// or -errno.
int time_change_fd(void);

#ifdef __cplusplus
}
#endif
