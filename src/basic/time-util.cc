// Time values on the kernel clocks, their conversions, and their text forms.
#include "time-util.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "log.h"
#include "string-table.h"
#include "string-util.h"

// 9999-12-30 23:59:59 UTC: a day short of the year 10000, so that every zone still prints four year digits.
#define USEC_TIMESTAMP_FORMATTABLE_MAX ((usec_t) 253402214399000000ULL)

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

usec_t now(clockid_t clock_id) {
        struct timespec ts;

        assert_se(clock_gettime(map_clock_id(clock_id), &ts) == 0);
        return timespec_load(&ts);
}

usec_t timespec_load(const struct timespec *ts) {
        assert_se(ts);

        if (ts->tv_sec < 0 || ts->tv_nsec < 0)
                return USEC_INFINITY;

        usec_t sec = (usec_t) ts->tv_sec, frac = (usec_t) ts->tv_nsec / NSEC_PER_USEC;
        if (sec > (USEC_INFINITY - frac) / USEC_PER_SEC)
                return USEC_INFINITY;
        return sec * USEC_PER_SEC + frac;
}

struct timespec *timespec_store(struct timespec *ts, usec_t u) {
        assert_se(ts);

        if (u == USEC_INFINITY) {
                ts->tv_sec = (time_t) -1;
                ts->tv_nsec = -1L;
                return ts;
        }

        ts->tv_sec = (time_t) (u / USEC_PER_SEC);
        ts->tv_nsec = (long) ((u % USEC_PER_SEC) * NSEC_PER_USEC);
        return ts;
}

int localtime_or_gmtime_usec(usec_t t, bool utc, struct tm *ret) {
        time_t sec = (time_t) (t / USEC_PER_SEC);
        struct tm tm;

        if (!(utc ? gmtime_r(&sec, &tm) : localtime_r(&sec, &tm)))
                return -EINVAL;
        if (ret)
                *ret = tm;
        return 0;
}

// Indexed by TimestampStyle; the date style has no name.
static const char *const timestamp_style_table[_TIMESTAMP_STYLE_MAX] = {
        "pretty", "us", "utc", "us+utc", "unix", nullptr,
};

DEFINE_PRIVATE_STRING_TABLE_LOOKUP(timestamp_style_name, TimestampStyle, timestamp_style_table);

const char *timestamp_style_to_string(TimestampStyle style) {
        return timestamp_style_name_to_string(style);
}

TimestampStyle timestamp_style_from_string(const char *s) {
        // Both spellings of the micro sign are accepted: U+00B5 and U+03BC.
        if (s) {
                for (const char *micro : {"\xc2\xb5", "\xce\xbc"}) {
                        size_t n = strlen(micro);
                        if (strncmp(s, micro, n) != 0)
                                continue;
                        if (streq(s + n, "s"))
                                return TIMESTAMP_US;
                        if (streq(s + n, "s+utc"))
                                return TIMESTAMP_US_UTC;
                }
        }
        return timestamp_style_name_from_string(s);
}

// Fixed English names, indexed by tm_wday: the output must parse back whatever the locale.
static const char *const weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Appends " <zone>" for the local styles. Returns false when even a short zone would not have fit.
static bool append_zone(char *buf, size_t l, const struct tm *tm) {
        if (!tm->tm_zone || tm->tm_zone[0] == '\0')
                return true;

        size_t n = strlen(buf), z = strlen(tm->tm_zone);
        if (l - n >= z + 2) {
                buf[n] = ' ';
                memcpy(buf + n + 1, tm->tm_zone, z + 1);
                return true;
        }
        // A buffer that would take a six-letter zone was big enough: drop a longer one rather than fail.
        return l - n >= 8;
}

char *format_timestamp_style(char *buf, size_t l, usec_t t, TimestampStyle style) {
        // Both indexed by TimestampStyle: pretty, us, utc, us+utc, unix, date. The minimum holds the
        // weekday, date, time, fraction, the shortest zone and the NUL.
        static const size_t min_size[_TIMESTAMP_STYLE_MAX] = {26, 33, 28, 35, 3, 15};
        static const char *const placeholder[_TIMESTAMP_STYLE_MAX] = {
                "--- XXXX-XX-XX XX:XX:XX",
                "--- XXXX-XX-XX XX:XX:XX.XXXXXX",
                "--- XXXX-XX-XX XX:XX:XX UTC",
                "--- XXXX-XX-XX XX:XX:XX.XXXXXX UTC",
                nullptr,
                "--- XXXX-XX-XX",
        };

        assert_se(buf);
        assert_se(style >= 0 && style < _TIMESTAMP_STYLE_MAX);

        if (t == 0 || t == USEC_INFINITY)
                return nullptr;
        if (l < min_size[style])
                return nullptr;

        if (style == TIMESTAMP_UNIX) {
                int n = snprintf(buf, l, "@%" PRI_USEC, t / USEC_PER_SEC);
                return n >= 0 && (size_t) n < l ? buf : nullptr;
        }

        if (t > USEC_TIMESTAMP_FORMATTABLE_MAX) {
                strcpy(buf, placeholder[style]);
                return buf;
        }

        bool utc = IN_SET(style, TIMESTAMP_UTC, TIMESTAMP_US_UTC, TIMESTAMP_DATE);
        struct tm tm;
        if (localtime_or_gmtime_usec(t, utc, &tm) < 0)
                return nullptr;
        if (tm.tm_wday < 0 || tm.tm_wday >= (int) ELEMENTSOF(weekdays))
                return nullptr;

        memcpy(buf, weekdays[tm.tm_wday], 4);
        if (strftime(buf + 3, l - 3, style == TIMESTAMP_DATE ? " %Y-%m-%d" : " %Y-%m-%d %H:%M:%S", &tm) <= 0)
                return nullptr;

        if (IN_SET(style, TIMESTAMP_US, TIMESTAMP_US_UTC)) {
                size_t n = strlen(buf);
                if (l - n < 8)
                        return nullptr;
                snprintf(buf + n, l - n, ".%06" PRI_USEC, t % USEC_PER_SEC);
        }

        if (IN_SET(style, TIMESTAMP_UTC, TIMESTAMP_US_UTC)) {
                size_t n = strlen(buf);
                if (l - n < 5)
                        return nullptr;
                strcpy(buf + n, " UTC");
        } else if (IN_SET(style, TIMESTAMP_PRETTY, TIMESTAMP_US)) {
                if (!append_zone(buf, l, &tm))
                        return nullptr;
        }

        return buf;
}
