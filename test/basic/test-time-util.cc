// Tests for time values, clocks and timestamp formatting.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string>

#include "time-util.h"

namespace {

// Runs the system's date(1) for the reference text of a timestamp.
std::string date_output(const std::string &env, usec_t t, const char *fmt) {
        char cmd[256];
        snprintf(cmd, sizeof cmd, "%s LC_ALL=C date -d @%llu.%06llu '+%s'", env.c_str(),
                 (unsigned long long) (t / USEC_PER_SEC), (unsigned long long) (t % USEC_PER_SEC), fmt);
        FILE *f = popen(cmd, "r");
        if (!f)
                throw std::runtime_error("popen failed");
        char line[256] = {};
        bool ok = fgets(line, sizeof line, f) != nullptr;
        if (pclose(f) != 0 || !ok)
                throw std::runtime_error(std::string("date failed: ") + cmd);
        line[strcspn(line, "\n")] = '\0';
        return line;
}

// Switches the process to a time zone for one test and back afterwards.
class TimeZone : public ::testing::Test {
      protected:
        void SetUp() override {
                if (const char *tz = getenv("TZ"))
                        saved_ = tz;
                use("Europe/Berlin");
        }
        void TearDown() override {
                if (saved_)
                        setenv("TZ", saved_->c_str(), 1);
                else
                        unsetenv("TZ");
                tzset();
        }
        void use(const char *tz) {
                setenv("TZ", tz, 1);
                tzset();
        }

      private:
        std::optional<std::string> saved_;
};

std::optional<std::string> fmt(usec_t t, TimestampStyle style, size_t l = FORMAT_TIMESTAMP_MAX) {
        char buf[FORMAT_TIMESTAMP_MAX + 64];
        memset(buf, 'Z', sizeof buf);
        EXPECT_LE(l, sizeof buf);
        const char *r = format_timestamp_style(buf, l, t, style);
        if (!r)
                return std::nullopt;
        EXPECT_EQ(r, buf);
        EXPECT_LT(strlen(r), l);
        return std::string(r);
}

} // namespace

TEST(TimeUtil, MapClockId) {
        EXPECT_EQ(map_clock_id(CLOCK_REALTIME_ALARM), CLOCK_REALTIME);
        EXPECT_EQ(map_clock_id(CLOCK_BOOTTIME_ALARM), CLOCK_BOOTTIME);
        for (clockid_t c : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI, CLOCK_PROCESS_CPUTIME_ID})
                EXPECT_EQ(map_clock_id(c), c);
}

TEST(TimeUtil, TimespecLoad) {
        struct Case {
                time_t sec;
                long nsec;
                usec_t expected;
        };
        const Case cases[] = {
                {0, 0, 0},
                {-1, 0, USEC_INFINITY},
                {0, -1, USEC_INFINITY},
                {1, 999, 1000000},
                {1, 1000, 1000001},
                {1706698800, 123456789, 1706698800123456ULL},
                // The largest second count that still fits, and the first one that doesn't.
                {18446744073709, 551614000, USEC_INFINITY - 1},
                {18446744073710, 0, USEC_INFINITY},
                {INT64_MAX, 0, USEC_INFINITY},
        };
        for (const Case &c : cases) {
                struct timespec ts = {c.sec, c.nsec};
                EXPECT_EQ(timespec_load(&ts), c.expected) << c.sec << "." << c.nsec;
        }
}

TEST(TimeUtil, TimespecStore) {
        struct timespec ts;
        EXPECT_EQ(timespec_store(&ts, USEC_INFINITY), &ts);
        EXPECT_EQ(ts.tv_sec, -1);
        EXPECT_EQ(ts.tv_nsec, -1);
        EXPECT_EQ(timespec_load(&ts), USEC_INFINITY);

        for (usec_t u : {(usec_t) 0, (usec_t) 1, (usec_t) 1500000, (usec_t) 1706698800123456ULL, USEC_INFINITY - 1}) {
                timespec_store(&ts, u);
                EXPECT_EQ((usec_t) ts.tv_sec, u / USEC_PER_SEC);
                EXPECT_EQ((usec_t) ts.tv_nsec, (u % USEC_PER_SEC) * NSEC_PER_USEC);
                EXPECT_EQ(timespec_load(&ts), u);
        }
}

TEST(TimeUtil, Now) {
        usec_t a = now(CLOCK_MONOTONIC), b = now(CLOCK_MONOTONIC);
        EXPECT_GT(a, 0U);
        EXPECT_LE(a, b);

        // The alarm clocks read as their base clocks, without needing the right to set alarms.
        usec_t r1 = now(CLOCK_REALTIME), ra = now(CLOCK_REALTIME_ALARM), r2 = now(CLOCK_REALTIME);
        EXPECT_LE(r1, ra);
        EXPECT_LE(ra, r2);
        usec_t b1 = now(CLOCK_BOOTTIME), ba = now(CLOCK_BOOTTIME_ALARM), b2 = now(CLOCK_BOOTTIME);
        EXPECT_LE(b1, ba);
        EXPECT_LE(ba, b2);
}

TEST(TimeUtilDeathTest, NowBadClock) {
        EXPECT_DEATH(now((clockid_t) 4711), "clock_gettime\\(map_clock_id\\(clock_id\\), &ts\\) == 0");
}

TEST_F(TimeZone, LocaltimeOrGmtime) {
        struct tm tm;
        ASSERT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, true, &tm), 0);
        EXPECT_EQ(tm.tm_year, 124);
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 31);
        EXPECT_EQ(tm.tm_hour, 11);
        EXPECT_EQ(tm.tm_sec, 0);
        EXPECT_EQ(tm.tm_wday, 3);

        ASSERT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, false, &tm), 0);
        EXPECT_EQ(tm.tm_hour, 12);
        EXPECT_STREQ(tm.tm_zone, "CET");

        EXPECT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, false, nullptr), 0);
}

TEST_F(TimeZone, FormatMatchesDate) {
        const usec_t times[] = {
                1,                     // the epoch, in the first microsecond
                1706698800000123ULL,   // winter, CET
                1719835200999999ULL,   // summer, CEST
                1709164800500000ULL,   // leap day
                253402214399000000ULL, // the last formattable second
        };
        const std::string berlin = "TZ=Europe/Berlin", utc = "TZ=UTC";
        for (usec_t t : times) {
                SCOPED_TRACE(t);
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY), date_output(berlin, t, "%a %Y-%m-%d %H:%M:%S %Z"));
                EXPECT_EQ(fmt(t, TIMESTAMP_US), date_output(berlin, t, "%a %Y-%m-%d %H:%M:%S.%6N %Z"));
                EXPECT_EQ(fmt(t, TIMESTAMP_UTC), date_output(utc, t, "%a %Y-%m-%d %H:%M:%S UTC"));
                EXPECT_EQ(fmt(t, TIMESTAMP_US_UTC), date_output(utc, t, "%a %Y-%m-%d %H:%M:%S.%6N UTC"));
                EXPECT_EQ(fmt(t, TIMESTAMP_DATE), date_output(utc, t, "%a %Y-%m-%d"));
                EXPECT_EQ(fmt(t, TIMESTAMP_UNIX), date_output(utc, t, "@%s"));
        }
}

TEST_F(TimeZone, FormatExamples) {
        const usec_t t = 1706698800000123ULL;
        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY), "Wed 2024-01-31 12:00:00 CET");
        EXPECT_EQ(fmt(t, TIMESTAMP_US), "Wed 2024-01-31 12:00:00.000123 CET");
        EXPECT_EQ(fmt(t, TIMESTAMP_UTC), "Wed 2024-01-31 11:00:00 UTC");
        EXPECT_EQ(fmt(t, TIMESTAMP_US_UTC), "Wed 2024-01-31 11:00:00.000123 UTC");
        EXPECT_EQ(fmt(t, TIMESTAMP_UNIX), "@1706698800");
        EXPECT_EQ(fmt(t, TIMESTAMP_DATE), "Wed 2024-01-31");
        EXPECT_EQ(fmt(1500000, TIMESTAMP_UNIX), "@1");

        // Weekday names stay English whatever the locale says.
        use("UTC");
        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY), "Wed 2024-01-31 11:00:00 UTC");
}

TEST(TimeUtil, FormatUnset) {
        for (int s = 0; s < _TIMESTAMP_STYLE_MAX; s++) {
                EXPECT_EQ(fmt(0, (TimestampStyle) s), std::nullopt) << s;
                EXPECT_EQ(fmt(USEC_INFINITY, (TimestampStyle) s), std::nullopt) << s;
        }
}

TEST(TimeUtil, FormatPlaceholder) {
        const struct {
                TimestampStyle style;
                const char *text;
        } cases[] = {
                {TIMESTAMP_PRETTY, "--- XXXX-XX-XX XX:XX:XX"},
                {TIMESTAMP_US, "--- XXXX-XX-XX XX:XX:XX.XXXXXX"},
                {TIMESTAMP_UTC, "--- XXXX-XX-XX XX:XX:XX UTC"},
                {TIMESTAMP_US_UTC, "--- XXXX-XX-XX XX:XX:XX.XXXXXX UTC"},
                {TIMESTAMP_DATE, "--- XXXX-XX-XX"},
                {TIMESTAMP_UNIX, "@253402214399"},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(fmt(253402214399000001ULL, c.style), c.text) << c.style;
                EXPECT_EQ(fmt(USEC_INFINITY - 1, c.style), c.style == TIMESTAMP_UNIX ? "@18446744073709" : c.text)
                        << c.style;
        }
        EXPECT_EQ(fmt(253402214399000000ULL, TIMESTAMP_UTC), "Thu 9999-12-30 23:59:59 UTC");
}

TEST_F(TimeZone, FormatBufferSizes) {
        const usec_t t = 1706698800000123ULL;
        // The smallest buffer each style accepts at all, and the exact size of the full text.
        const struct {
                TimestampStyle style;
                size_t min;
                size_t exact;
        } cases[] = {
                {TIMESTAMP_PRETTY, 26, 28}, {TIMESTAMP_US, 33, 35},   {TIMESTAMP_UTC, 28, 28},
                {TIMESTAMP_US_UTC, 35, 35}, {TIMESTAMP_DATE, 15, 15}, {TIMESTAMP_UNIX, 3, 12},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.style);
                EXPECT_EQ(fmt(t, c.style, c.exact), fmt(t, c.style));
                EXPECT_EQ(fmt(t, c.style, c.exact - 1), std::nullopt);
                EXPECT_EQ(fmt(253402214399000001ULL, c.style, c.min - 1), std::nullopt);
                // A placeholder needs no more than the minimum.
                if (c.style != TIMESTAMP_UNIX) {
                        EXPECT_NE(fmt(253402214399000001ULL, c.style, c.min), std::nullopt);
                }
        }
        EXPECT_EQ(fmt(1500000, TIMESTAMP_UNIX, 3), "@1");
        EXPECT_EQ(fmt(15000000, TIMESTAMP_UNIX, 3), std::nullopt);

        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 0), std::nullopt);
        EXPECT_EQ(fmt(t, TIMESTAMP_UNIX, 0), std::nullopt);
}

TEST_F(TimeZone, FormatLongZoneName) {
        // A zone abbreviation longer than six letters is dropped when only a short one would have fit.
        use("<ABCDEFGHIJ>-1");
        const usec_t t = 1706698800000000ULL;
        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 35), "Wed 2024-01-31 12:00:00 ABCDEFGHIJ");
        for (size_t l = 31; l < 35; l++)
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, l), "Wed 2024-01-31 12:00:00") << l;
        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 30), std::nullopt);
        EXPECT_EQ(fmt(t, TIMESTAMP_US, 38), "Wed 2024-01-31 12:00:00.000000");
        EXPECT_EQ(fmt(t, TIMESTAMP_US, 37), std::nullopt);
}

TEST(TimeUtilDeathTest, FormatBadStyle) {
        char buf[FORMAT_TIMESTAMP_MAX];
        EXPECT_DEATH(format_timestamp_style(buf, sizeof buf, 1, _TIMESTAMP_STYLE_MAX), "style");
        EXPECT_DEATH(format_timestamp_style(buf, sizeof buf, 1, _TIMESTAMP_STYLE_INVALID), "style");
}

TEST(TimeUtil, TimestampStyleNames) {
        const struct {
                TimestampStyle style;
                const char *name;
        } names[] = {
                {TIMESTAMP_PRETTY, "pretty"}, {TIMESTAMP_US, "us"},     {TIMESTAMP_UTC, "utc"},
                {TIMESTAMP_US_UTC, "us+utc"}, {TIMESTAMP_UNIX, "unix"},
        };
        for (const auto &n : names) {
                EXPECT_STREQ(timestamp_style_to_string(n.style), n.name);
                EXPECT_EQ(timestamp_style_from_string(n.name), n.style);
        }
        EXPECT_EQ(timestamp_style_to_string(TIMESTAMP_DATE), nullptr);
        EXPECT_EQ(timestamp_style_to_string(_TIMESTAMP_STYLE_MAX), nullptr);
        EXPECT_EQ(timestamp_style_to_string(_TIMESTAMP_STYLE_INVALID), nullptr);

        EXPECT_EQ(timestamp_style_from_string("\xc2\xb5s"), TIMESTAMP_US);
        EXPECT_EQ(timestamp_style_from_string("\xce\xbcs"), TIMESTAMP_US);
        EXPECT_EQ(timestamp_style_from_string("\xc2\xb5s+utc"), TIMESTAMP_US_UTC);
        EXPECT_EQ(timestamp_style_from_string("\xce\xbcs+utc"), TIMESTAMP_US_UTC);
        for (const char *bad : {"date", "", "US", "us ", "\xc2\xb5", "\xc2\xb5s+", "\xce\xbcs+UTC", "pretty\n"})
                EXPECT_EQ(timestamp_style_from_string(bad), -EINVAL) << bad;
        EXPECT_EQ(timestamp_style_from_string(nullptr), -EINVAL);
}
