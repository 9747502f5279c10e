// Time values on the kernel clocks and their conversions.
#include "time-util.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "fd-util.h"
#include "log.h"

// Reads the kernel clocks and moves microsecond times between clocks, C library structures,
// calendar fields and scheduler ticks. A time is carried to another clock by its distance from
// now: both clocks are read one after the other and the distance is applied to the second, so
// mapped values are as exact as the two readings are close. The dual and triple timestamps are
// built on that mapping. USEC_INFINITY means no time; the conversions between clocks hand it
// through unmapped, and the structures store it as -1 in both fields, which loads back as
// infinity.
clockid_t map_clock_id(clockid_t c) {
        // The alarm clocks can't be read or compared on their own: they tick as their base clock.
        switch (c) {
        case CLOCK_REALTIME_ALARM:
                return CLOCK_REALTIME;
        case CLOCK_BOOTTIME_ALARM:
                return CLOCK_BOOTTIME;
        default:
                return c;
        }
}

// An unreadable clock trips the assertion, so a clock id of unknown support belongs in
// clock_supported() first.
usec_t now(clockid_t clock_id) {
        struct timespec ts;

        assert_se(clock_gettime(map_clock_id(clock_id), &ts) == 0);
        return timespec_load(&ts);
}

nsec_t now_nsec(clockid_t clock_id) {
        struct timespec ts;

        assert_se(clock_gettime(map_clock_id(clock_id), &ts) == 0);
        return timespec_load_nsec(&ts);
}

bool clock_supported(clockid_t clock) {
        // These three are answered without a system call. Other ids are tried as they are, without
        // map_clock_id(), so an alarm clock is judged by itself and not by its base clock.
        if (IN_SET(clock, CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME))
                return true;

        struct timespec ts;
        return clock_gettime(clock, &ts) == 0;
}

// Applies the distance between from and from_base to to_base. Times are unsigned, so each
// direction has its own branch. With from 70 and from_base 100, a to_base of 50 gives 20, and a
// to_base of 20 stops at 0.
usec_t map_clock_usec_raw(usec_t from, usec_t from_base, usec_t to_base) {
        if (from >= from_base)
                return usec_add(to_base, from - from_base);

        usec_t d = from_base - from;
        return d >= to_base ? 0 : to_base - d;
}

usec_t map_clock_usec(usec_t x, clockid_t from_clock, clockid_t to_clock) {
        // On the same underlying clock the value stays exact; two separate readings would shift it
        // slightly.
        if (map_clock_id(from_clock) == map_clock_id(to_clock) || x == USEC_INFINITY)
                return x;

        return map_clock_usec_raw(x, now(from_clock), now(to_clock));
}

usec_t usec_shift_clock(usec_t x, clockid_t from_clock, clockid_t to_clock) {
        if (x == USEC_INFINITY)
                return USEC_INFINITY;
        if (map_clock_id(from_clock) == map_clock_id(to_clock))
                return x;

        // Read side by side, since time passing between the two readings ends up in the result.
        usec_t a = now(from_clock), b = now(to_clock);
        return x > a ? usec_add(b, x - a) : usec_sub_unsigned(b, a - x);
}

// The fields come from successive readings, so they lie a moment apart.
DualTimestamp *dual_timestamp_now(DualTimestamp *ts) {
        assert_se(ts);

        ts->realtime = now(CLOCK_REALTIME);
        ts->monotonic = now(CLOCK_MONOTONIC);
        return ts;
}

DualTimestamp *dual_timestamp_from_realtime(DualTimestamp *ts, usec_t u) {
        assert_se(ts);

        // An unset time goes into both fields as it is, so that both read as unset.
        if (!timestamp_is_set(u)) {
                ts->realtime = ts->monotonic = u;
                return ts;
        }
        ts->realtime = u;
        ts->monotonic = map_clock_usec(u, CLOCK_REALTIME, CLOCK_MONOTONIC);
        return ts;
}

DualTimestamp *dual_timestamp_from_monotonic(DualTimestamp *ts, usec_t u) {
        assert_se(ts);

        // Unlike with realtime, 0 is mapped here: on this clock it is a real moment, its starting
        // point.
        if (u == USEC_INFINITY) {
                ts->realtime = ts->monotonic = USEC_INFINITY;
                return ts;
        }
        ts->monotonic = u;
        ts->realtime = map_clock_usec(u, CLOCK_MONOTONIC, CLOCK_REALTIME);
        return ts;
}

DualTimestamp *dual_timestamp_from_boottime(DualTimestamp *ts, usec_t u) {
        assert_se(ts);

        if (u == USEC_INFINITY) {
                ts->realtime = ts->monotonic = USEC_INFINITY;
                return ts;
        }
        // One boottime reading is the base for both mappings. With b 500 and u 400, a monotonic
        // clock at 450 gives 350. The boottime value itself has no field here.
        usec_t b = now(CLOCK_BOOTTIME);
        ts->monotonic = map_clock_usec_raw(u, b, now(CLOCK_MONOTONIC));
        ts->realtime = map_clock_usec_raw(u, b, now(CLOCK_REALTIME));
        return ts;
}

TripleTimestamp *triple_timestamp_now(TripleTimestamp *ts) {
        assert_se(ts);

        ts->realtime = now(CLOCK_REALTIME);
        ts->monotonic = now(CLOCK_MONOTONIC);
        ts->boottime = now(CLOCK_BOOTTIME);
        return ts;
}

TripleTimestamp *triple_timestamp_from_realtime(TripleTimestamp *ts, usec_t u) {
        assert_se(ts);

        if (!timestamp_is_set(u)) {
                ts->realtime = ts->monotonic = ts->boottime = u;
                return ts;
        }
        // Read once, so that both mapped fields are measured from the same base.
        usec_t r = now(CLOCK_REALTIME);
        ts->realtime = u;
        ts->monotonic = map_clock_usec_raw(u, r, now(CLOCK_MONOTONIC));
        ts->boottime = map_clock_usec_raw(u, r, now(CLOCK_BOOTTIME));
        return ts;
}

TripleTimestamp *triple_timestamp_from_boottime(TripleTimestamp *ts, usec_t u) {
        assert_se(ts);

        // Only infinity is special; 0 is the start of this clock and gets mapped like other
        // values.
        if (u == USEC_INFINITY) {
                ts->realtime = ts->monotonic = ts->boottime = USEC_INFINITY;
                return ts;
        }
        usec_t b = now(CLOCK_BOOTTIME);
        ts->boottime = u;
        ts->monotonic = map_clock_usec_raw(u, b, now(CLOCK_MONOTONIC));
        ts->realtime = map_clock_usec_raw(u, b, now(CLOCK_REALTIME));
        return ts;
}

// The alarm clocks share the field of their base clock. A clock without a field yields
// USEC_INFINITY, the same as a time that isn't set.
usec_t triple_timestamp_by_clock(const TripleTimestamp *ts, clockid_t clock) {
        assert_se(ts);

        switch (clock) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_ALARM:
                return ts->realtime;
        case CLOCK_MONOTONIC:
                return ts->monotonic;
        case CLOCK_BOOTTIME:
        case CLOCK_BOOTTIME_ALARM:
                return ts->boottime;
        default:
                return USEC_INFINITY;
        }
}

// sec × unit + frac ÷ frac_div; all ones when a field is negative or the result does not fit.
template <class Sec, class Frac>
static uint64_t load_saturated(Sec sec, Frac frac, uint64_t unit, uint64_t frac_div) {
        // This also brings the -1 fields written by the store functions back as infinity.
        if (sec < 0 || frac < 0)
                return UINT64_MAX;

        // The division rounds down: 1999 ns count as 1 µs.
        uint64_t s = static_cast<uint64_t>(sec), f = static_cast<uint64_t>(frac) / frac_div;
        // Tests s × unit + f without computing it. If the limit were 255, with unit 10 and f 6,
        // the quotient would be 24: 24 gives 246 and fits, while 25 would give 256.
        if (s > (UINT64_MAX - f) / unit)
                return UINT64_MAX;
        return s * unit + f;
}

usec_t timespec_load(const struct timespec *ts) {
        assert_se(ts);
        return load_saturated(ts->tv_sec, ts->tv_nsec, USEC_PER_SEC, NSEC_PER_USEC);
}

nsec_t timespec_load_nsec(const struct timespec *ts) {
        assert_se(ts);
        return load_saturated(ts->tv_sec, ts->tv_nsec, NSEC_PER_SEC, 1);
}

usec_t timeval_load(const struct timeval *tv) {
        assert_se(tv);
        return load_saturated(tv->tv_sec, tv->tv_usec, USEC_PER_SEC, 1);
}

// 1500000 µs become 1 s and 500000000 ns. Infinity needs its own form, because dividing it would
// give an ordinary, very distant time.
struct timespec *timespec_store(struct timespec *ts, usec_t u) {
        assert_se(ts);

        if (u == USEC_INFINITY) {
                ts->tv_sec = static_cast<time_t>(-1);
                ts->tv_nsec = -1L;
                return ts;
        }
        ts->tv_sec = static_cast<time_t>(u / USEC_PER_SEC);
        ts->tv_nsec = static_cast<long>((u % USEC_PER_SEC) * NSEC_PER_USEC);
        return ts;
}

struct timespec *timespec_store_nsec(struct timespec *ts, nsec_t n) {
        assert_se(ts);

        if (n == NSEC_INFINITY) {
                ts->tv_sec = static_cast<time_t>(-1);
                ts->tv_nsec = -1L;
                return ts;
        }
        ts->tv_sec = static_cast<time_t>(n / NSEC_PER_SEC);
        ts->tv_nsec = static_cast<long>(n % NSEC_PER_SEC);
        return ts;
}

// The remainder is in microseconds already, so it is stored without scaling.
struct timeval *timeval_store(struct timeval *tv, usec_t u) {
        assert_se(tv);

        if (u == USEC_INFINITY) {
                tv->tv_sec = static_cast<time_t>(-1);
                tv->tv_usec = static_cast<suseconds_t>(-1);
                return tv;
        }
        tv->tv_sec = static_cast<time_t>(u / USEC_PER_SEC);
        tv->tv_usec = static_cast<suseconds_t>(u % USEC_PER_SEC);
        return tv;
}

int sysconf_clock_ticks_cached(void) {
        // Every thread that races here stores the same value.
        static std::atomic<int> cache{0};

        // Relaxed order is enough, since no other data depends on this value. Zero means not asked
        // yet.
        int hz = cache.load(std::memory_order_relaxed);
        if (hz > 0)
                return hz;

        long r = sysconf(_SC_CLK_TCK);
        assert_se(r > 0);
        cache.store(static_cast<int>(r), std::memory_order_relaxed);
        return static_cast<int>(r);
}

// Rounds up to the next microsecond. At 100 ticks per second, 250 ticks split into 2 s and 50
// ticks, giving 2500000. At 1024 ticks per second, one tick is 976.56 µs and becomes 977.
usec_t jiffies_to_usec(uint64_t j) {
        // Tick counts since boot outgrow 32 bits after 497 days at 100 Hz; whole seconds first, so
        // that nothing short of half a million years overflows.
        usec_t hz = static_cast<usec_t>(sysconf_clock_ticks_cached()), s = j / hz, rest = (j % hz) * USEC_PER_SEC;
        // Keeps the product below from overflowing.
        if (s >= USEC_INFINITY / USEC_PER_SEC)
                return USEC_INFINITY;
        return s * USEC_PER_SEC + rest / hz + (rest % hz != 0);
}

// Rounds up as well, so that a wait isn't cut short: at 100 ticks per second a tick is 10000 µs,
// and 25000 µs become 3 ticks.
usec_t usec_to_jiffies(usec_t u) {
        usec_t per_tick = USEC_PER_SEC / static_cast<usec_t>(sysconf_clock_ticks_cached());
        return u / per_tick + (u % per_tick != 0);
}

int localtime_or_gmtime_usec(usec_t t, bool utc, struct tm *ret) {
        // The part below a second is dropped, as struct tm has no field for it.
        time_t sec = static_cast<time_t>(t / USEC_PER_SEC);
        struct tm tm;

        if (!(utc ? gmtime_r(&sec, &tm) : localtime_r(&sec, &tm)))
                return -EINVAL;
        if (ret)
                *ret = tm;
        return 0;
}

// tm is changed: the C library normalizes its fields in place, which parse_timestamp_impl() relies
// on for days outside the month. Year 69 is let through because late 1969 in local time west of
// UTC may already lie after the epoch.
int mktime_or_timegm_usec(struct tm *tm, bool utc, usec_t *ret) {
        assert_se(tm);

        // Outside these years the C library's conversion may overflow before it can tell us.
        if (tm->tm_year < 69 || tm->tm_year > 582642)
                return -ERANGE;

        time_t t = utc ? timegm(tm) : mktime(tm);
        // The sign test covers both failure, which is -1, and times before the epoch. The other
        // limit keeps the multiplication below USEC_INFINITY.
        if (t < 0 || static_cast<uint64_t>(t) >= USEC_INFINITY / USEC_PER_SEC)
                return -ERANGE;
        if (ret)
                *ret = static_cast<usec_t>(t) * USEC_PER_SEC;
        return 0;
}

bool in_utc_timezone(void) {
        tzset();
        // Both have to be zero: London has a standard offset of 0 but observes summer time.
        return timezone == 0 && daylight == 0;
}

int time_change_fd(void) {
        // Armed for the end of time: it never expires, and only a setting of the clock cancels it.
        static const struct itimerspec its = {
                .it_interval = {},
                .it_value = {.tv_sec = std::numeric_limits<time_t>::max(), .tv_nsec = 0},
        };

        // Moved above descriptors 0 to 2, so that it can't take the place of a closed standard
        // stream.
        OwnedFd fd{fd_move_above_stdio(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC))};
        if (!fd)
                return -errno;
        // Cancelling on a clock change works for absolute timers on the realtime clock, hence both
        // flags. After such a change, reading the descriptor fails with ECANCELED.
        if (timerfd_settime(fd.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr) < 0)
                return -errno;
        // The caller owns the descriptor from here on; on the error path above, the owner closes
        // it.
        return TAKE_FD(fd);
}
