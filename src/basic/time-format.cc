// Text forms of times: timestamps, relative times and time spans, and the time-span grammar.
#include "time-format.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <initializer_list>
#include <span>

#include "log.h"
#include "string-table.h"
#include "string-util.h"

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
                return n >= 0 && static_cast<size_t>(n) < l ? buf : nullptr;
        }

        if (t > USEC_TIMESTAMP_FORMATTABLE_MAX) {
                strcpy(buf, placeholder[style]);
                return buf;
        }

        bool utc = IN_SET(style, TIMESTAMP_UTC, TIMESTAMP_US_UTC, TIMESTAMP_DATE);
        struct tm tm;
        if (localtime_or_gmtime_usec(t, utc, &tm) < 0)
                return nullptr;
        if (tm.tm_wday < 0 || tm.tm_wday >= static_cast<int>(ELEMENTSOF(weekdays)))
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

char *format_timestamp_relative_full(char *buf, size_t l, usec_t t, clockid_t clock, bool implicit_left) {
        assert_se(buf);

        if (t == 0 || t == USEC_INFINITY)
                return nullptr;
        // Nothing, not even the terminating NUL, fits in an empty buffer.
        if (l == 0)
                return nullptr;

        usec_t n = now(clock), d;
        const char *suffix;
        if (n > t) {
                d = n - t;
                suffix = " ago";
        } else {
                d = t - n;
                suffix = implicit_left ? "" : " left";
        }

        auto plural = [](usec_t count, const char *one, const char *many) { return count == 1 ? one : many; };

        if (d >= USEC_PER_YEAR) {
                usec_t years = d / USEC_PER_YEAR, months = (d % USEC_PER_YEAR) / USEC_PER_MONTH;
                snprintf(buf, l, "%" PRI_USEC " %s %" PRI_USEC " %s%s", years, plural(years, "year", "years"), months,
                         plural(months, "month", "months"), suffix);
        } else if (d >= USEC_PER_MONTH) {
                usec_t months = d / USEC_PER_MONTH, days = (d % USEC_PER_MONTH) / USEC_PER_DAY;
                snprintf(buf, l, "%" PRI_USEC " %s %" PRI_USEC " %s%s", months, plural(months, "month", "months"), days,
                         plural(days, "day", "days"), suffix);
        } else if (d >= USEC_PER_WEEK) {
                usec_t weeks = d / USEC_PER_WEEK, days = (d % USEC_PER_WEEK) / USEC_PER_DAY;
                snprintf(buf, l, "%" PRI_USEC " %s %" PRI_USEC " %s%s", weeks, plural(weeks, "week", "weeks"), days,
                         plural(days, "day", "days"), suffix);
        } else if (d >= 2 * USEC_PER_DAY)
                snprintf(buf, l, "%" PRI_USEC " days%s", d / USEC_PER_DAY, suffix);
        else if (d >= 25 * USEC_PER_HOUR)
                snprintf(buf, l, "1 day %" PRI_USEC "h%s", d / USEC_PER_HOUR - 24, suffix);
        else if (d >= 6 * USEC_PER_HOUR)
                snprintf(buf, l, "%" PRI_USEC "h%s", d / USEC_PER_HOUR, suffix);
        else if (d >= USEC_PER_HOUR)
                snprintf(buf, l, "%" PRI_USEC "h %" PRI_USEC "min%s", d / USEC_PER_HOUR,
                         (d % USEC_PER_HOUR) / USEC_PER_MINUTE, suffix);
        else if (d >= 5 * USEC_PER_MINUTE)
                snprintf(buf, l, "%" PRI_USEC "min%s", d / USEC_PER_MINUTE, suffix);
        else if (d >= USEC_PER_MINUTE)
                snprintf(buf, l, "%" PRI_USEC "min %" PRI_USEC "s%s", d / USEC_PER_MINUTE,
                         (d % USEC_PER_MINUTE) / USEC_PER_SEC, suffix);
        else if (d >= USEC_PER_SEC)
                snprintf(buf, l, "%" PRI_USEC "s%s", d / USEC_PER_SEC, suffix);
        else if (d >= USEC_PER_MSEC)
                snprintf(buf, l, "%" PRI_USEC "ms%s", d / USEC_PER_MSEC, suffix);
        else if (d > 0)
                snprintf(buf, l, "%" PRI_USEC "us%s", d, suffix);
        else
                snprintf(buf, l, "now");

        buf[l - 1] = '\0';
        return buf;
}

char *format_timespan(char *buf, size_t l, usec_t t, usec_t accuracy) {
        static const struct {
                const char *suffix;
                usec_t usec;
        } units[] = {
                {"y", USEC_PER_YEAR}, {"month", USEC_PER_MONTH}, {"w", USEC_PER_WEEK},
                {"d", USEC_PER_DAY},  {"h", USEC_PER_HOUR},      {"min", USEC_PER_MINUTE},
                {"s", USEC_PER_SEC},  {"ms", USEC_PER_MSEC},     {"us", 1},
        };

        assert_se(buf);
        assert_se(l > 0);

        if (t == USEC_INFINITY || t == 0) {
                strscpy(buf, l, t == 0 ? "0" : "infinity");
                return buf;
        }

        char *p = buf;
        *p = '\0';
        bool something = false;
        for (const auto &u : units) {
                if (t == 0 || l < 2 || (something && t < accuracy))
                        break;
                if (t < u.usec)
                        continue;

                const char *sep = something ? " " : "";
                usec_t a = t / u.usec, b = t % u.usec;
                something = true;

                // Below a minute the rest is shown as a fraction of this unit, as many places as accuracy leaves.
                if (b > 0 && t < USEC_PER_MINUTE) {
                        int j = 0;
                        for (usec_t c = u.usec; c > 1; c /= 10)
                                j++;
                        for (usec_t c = accuracy; c > 1; c /= 10) {
                                b /= 10;
                                j--;
                        }
                        if (j > 0) {
                                strpcpyf_full(&p, l, nullptr, "%s%" PRI_USEC ".%0*" PRI_USEC "%s", sep, a, j, b,
                                              u.suffix);
                                break;
                        }
                }

                l = strpcpyf_full(&p, l, nullptr, "%s%" PRI_USEC "%s", sep, a, u.suffix);
                t = b;
        }

        return buf;
}

namespace {

struct SpanUnit {
        const char *word;
        uint64_t factor;
};

// Matched as prefixes, first match wins: longer words come before their prefixes, and "ms"/"msec"/"min" before
// "m". "M" is a month, "m" a minute.
constexpr SpanUnit usec_units[] = {
        {"seconds", USEC_PER_SEC},
        {"second", USEC_PER_SEC},
        {"sec", USEC_PER_SEC},
        {"s", USEC_PER_SEC},
        {"minutes", USEC_PER_MINUTE},
        {"minute", USEC_PER_MINUTE},
        {"min", USEC_PER_MINUTE},
        {"months", USEC_PER_MONTH},
        {"month", USEC_PER_MONTH},
        {"M", USEC_PER_MONTH},
        {"msec", USEC_PER_MSEC},
        {"ms", USEC_PER_MSEC},
        {"m", USEC_PER_MINUTE},
        {"hours", USEC_PER_HOUR},
        {"hour", USEC_PER_HOUR},
        {"hr", USEC_PER_HOUR},
        {"h", USEC_PER_HOUR},
        {"days", USEC_PER_DAY},
        {"day", USEC_PER_DAY},
        {"d", USEC_PER_DAY},
        {"weeks", USEC_PER_WEEK},
        {"week", USEC_PER_WEEK},
        {"w", USEC_PER_WEEK},
        {"years", USEC_PER_YEAR},
        {"year", USEC_PER_YEAR},
        {"y", USEC_PER_YEAR},
        {"usec", 1},
        {"us", 1},
        {"\xce\xbcs", 1}, // U+03BC GREEK SMALL LETTER MU
        {"\xc2\xb5s", 1}, // U+00B5 MICRO SIGN
};

// The same words in nanoseconds, then the nanosecond words; the empty word last, so a bare number is nanoseconds.
constexpr auto nsec_units = [] {
        std::array<SpanUnit, ELEMENTSOF(usec_units) + 3> a{};
        size_t i = 0;
        for (const SpanUnit &u : usec_units)
                a[i++] = {u.word, u.factor * NSEC_PER_USEC};
        a[i++] = {"nsec", 1};
        a[i++] = {"ns", 1};
        a[i++] = {"", 1};
        return a;
}();

const SpanUnit *find_unit(const char *s, std::span<const SpanUnit> units) {
        for (const SpanUnit &u : units)
                if (startswith(s, u.word))
                        return &u;
        return nullptr;
}

// Adds value × factor to *sum, refusing sums that would reach the all-ones infinity.
int add_term(uint64_t *sum, uint64_t value, uint64_t factor) {
        if (value >= UINT64_MAX / factor || value * factor >= UINT64_MAX - *sum)
                return -ERANGE;
        *sum += value * factor;
        return 0;
}

// A default_unit of 0 means the table ends in the empty word, so a unit is always found.
int parse_span(const char *t, std::span<const SpanUnit> units, uint64_t default_unit, uint64_t *ret) {
        assert_se(t);

        const char *p = t + strspn(t, WHITESPACE);
        if (const char *s = startswith(p, "infinity")) {
                s += strspn(s, WHITESPACE);
                if (*s != '\0')
                        return -EINVAL;
                if (ret)
                        *ret = UINT64_MAX;
                return 0;
        }

        uint64_t sum = 0;
        for (bool something = false;; something = true) {
                p += strspn(p, WHITESPACE);
                if (*p == '\0') {
                        if (!something)
                                return -EINVAL;
                        break;
                }
                if (*p == '-')
                        return -ERANGE;

                // strtoull() would skip more kinds of white space and then take a sign: "\v-5" must not
                // wrap around to a huge value.
                char *e = const_cast<char *>(p);
                unsigned long long value = 0;
                if (!isspace(static_cast<unsigned char>(*p))) {
                        errno = 0;
                        value = strtoull(p, &e, 10);
                        if (errno > 0)
                                return -errno;
                }

                const char *frac = nullptr, *end = e;
                if (*e == '.') {
                        frac = e + 1;
                        end = frac + strspn(frac, "0123456789");
                } else if (e == p)
                        return -EINVAL;

                const char *s = end + strspn(end, WHITESPACE);
                const SpanUnit *u = find_unit(s, units);
                // Without a unit word the number must end the text or be followed by white space: "5+5" and
                // "1.5.5" are errors, "5 +5" is two terms.
                if ((!u || u->word[0] == '\0') && s == end && *s != '\0')
                        return -EINVAL;
                uint64_t factor = u ? u->factor : default_unit;
                if (u)
                        s += strlen(u->word);

                if (int r = add_term(&sum, value, factor); r < 0)
                        return r;

                if (frac) {
                        if (frac == end)
                                return -EINVAL;
                        // Digits beyond the unit's resolution add nothing.
                        for (const char *d = frac; d < end && factor >= 10; d++) {
                                factor /= 10;
                                if (int r = add_term(&sum, static_cast<uint64_t>(*d - '0'), factor); r < 0)
                                        return r;
                        }
                }

                p = s;
        }

        if (ret)
                *ret = sum;
        return 0;
}

} // namespace

int parse_time(const char *t, usec_t *ret, usec_t default_unit) {
        assert_se(default_unit > 0);
        return parse_span(t, usec_units, default_unit, ret);
}

int parse_sec(const char *t, usec_t *ret) {
        return parse_time(t, ret, USEC_PER_SEC);
}

int parse_sec_fix_0(const char *t, usec_t *ret) {
        assert_se(t);
        assert_se(ret);

        usec_t k;
        if (int r = parse_sec(t, &k); r < 0)
                return r;
        *ret = k == 0 ? USEC_INFINITY : k;
        return 0;
}

int parse_sec_def_infinity(const char *t, usec_t *ret) {
        assert_se(t);
        assert_se(ret);

        t += strspn(t, WHITESPACE);
        if (*t == '\0') {
                *ret = USEC_INFINITY;
                return 0;
        }
        return parse_sec(t, ret);
}

int parse_nsec(const char *t, nsec_t *ret) {
        assert_se(ret);
        return parse_span(t, nsec_units, 0, ret);
}
