// Tests for timestamps, relative times and time spans as text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "time-format.h"

namespace {

// Output of date(1) run with only the given environment, so that neither our TZ nor our locale leaks in.
std::string run_date(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        // The pointers borrow from the strings in args and env, so both vectors must stay alive
        // and unchanged until posix_spawnp() returns. The casts are needed because that call takes
        // arrays of non-const char pointers.
        std::vector<char *> argv{const_cast<char *>("date")}, envp;
        for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
        // Both arrays must end with a null pointer. With an empty env, envp holds nothing but that
        // terminator, and date starts without any variables at all.
        argv.push_back(nullptr);
        for (const std::string &e : env)
                envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        int pipefd[2];
        // Close-on-exec keeps these two descriptors out of date. The copy that adddup2 makes on
        // its stdout doesn't carry the flag and so survives the exec.
        if (pipe2(pipefd, O_CLOEXEC) < 0)
                throw std::runtime_error("pipe2 failed");
        OwnedFd rd{pipefd[0]}, wr{pipefd[1]};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, wr.get(), STDOUT_FILENO);
        pid_t pid;
        // posix_spawnp() returns the error number instead of setting errno, so strerror() below is
        // given r. The file actions are destroyed before r is looked at, so they are released on
        // both paths.
        int r = posix_spawnp(&pid, "date", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0)
                throw std::runtime_error(std::string("spawning date: ") + strerror(r));
        // Our write end has to go before the loop below: while it is open the pipe still has a
        // writer, read() never reports end of file, and we would hang after date has exited.
        wr.reset();

        std::string out;
        char chunk[256];
        ssize_t n;
        // The loop ends with n at 0 on end of file or negative on an error. The error is judged
        // further down, once the child has been waited for.
        while ((n = read(rd.get(), chunk, sizeof chunk)) > 0)
                out.append(chunk, (size_t) n);
        int status;
        // waitpid() stands first in the condition, so the child is reaped even if reading failed.
        // Throwing straight after the loop would leave a zombie behind.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || n < 0)
                throw std::runtime_error("date failed");
        // Formatters don't end their text with a newline, so the one date prints has to go before
        // the two can be compared. One newline at most is removed.
        if (!out.empty() && out.back() == '\n')
                out.pop_back();
        return out;
}

// The bytes of a 'Z'-filled buffer beyond the size a formatter was given.
bool untouched_after(const char *buf, size_t l, size_t size) {
        // Looks at buf[l] up to buf[size - 1], so l must not exceed size. If they are equal the
        // range is empty and the answer is true.
        return std::all_of(buf + l, buf + size, [](char c) { return c == 'Z'; });
}

// Writes microseconds since the epoch in the "@seconds.fraction" form that date -d reads.
// 1706698800000123 becomes "@1706698800.000123"; without the padding to six digits the 123
// microseconds would be read as 123 milliseconds.
std::string at(usec_t t) {
        char s[64];
        snprintf(s, sizeof s, "@%" PRI_USEC ".%06" PRI_USEC, t / USEC_PER_SEC, t % USEC_PER_SEC);
        return s;
}

// The -u option selects UTC, so no TZ is passed. With an empty environment the weekday names come
// out in English, as in the C locale.
std::string date_utc(usec_t t, const std::string &format) {
        return run_date({"-u", "-d", at(t), "+" + format}, {});
}

// The zone is handed to date alone. The calling process must be put into the same zone separately,
// through in_zone(), before its own formatter can give matching text.
std::string date_berlin(usec_t t, const std::string &format) {
        return run_date({"-d", at(t), "+" + format}, {"TZ=Europe/Berlin"});
}

// Zone state is process-wide: a test that needs a zone runs in a child that sets it.
void in_zone(const char *tz, const std::function<void()> &body) {
        vxtest::run_in_child([&] {
                setenv("TZ", tz, 1);
                // localtime_r() isn't required to read TZ again by itself, so tzset() has to
                // follow setenv() and precede the body.
                tzset();
                body();
        });
}

// Runs the formatter in a guarded buffer and turns its null result into nullopt. Comparing the
// optional with a string then fails on null, where building a string from the null pointer would
// be undefined behaviour. The size l counts the terminating null byte.
std::optional<std::string> fmt(usec_t t, TimestampStyle style, size_t l = FORMAT_TIMESTAMP_MAX) {
        // The 64 extra bytes stay behind the default size as a guard area. They keep their 'Z'
        // unless the formatter writes past l.
        char buf[FORMAT_TIMESTAMP_MAX + 64];
        memset(buf, 'Z', sizeof buf);
        EXPECT_LE(l, sizeof buf);
        const char *r = format_timestamp_style(buf, l, t, style);
        // Nothing past the given size is touched.
        EXPECT_TRUE(untouched_after(buf, l, sizeof buf));
        if (!r)
                return std::nullopt;
        // On success the result must be the caller's own buffer, and the text plus its terminator
        // must fit in l bytes.
        EXPECT_EQ(r, buf);
        EXPECT_LT(strlen(r), l);
        return std::string(r);
}

// Microseconds since the epoch. The two values around the spring change are one microsecond apart,
// yet in Berlin they read 01:59:59 CET and 03:00:00 CEST. The last one is 9999-12-30 23:59:59 UTC,
// which is already 31 December in Berlin.
const usec_t some_times[] = {
        1,                     // the epoch, in its first microsecond
        1706698800000123ULL,   // winter, CET
        1719835200999999ULL,   // summer, CEST
        1709164800500000ULL,   // leap day
        1711846799999999ULL,   // the last microsecond of CET before the spring change
        1711846800000000ULL,   // the first of CEST
        253402214399000000ULL, // the last formattable second
};

} // namespace

// Checks the zone-independent styles against date(1) as a second implementation. Styles without
// microseconds cut rather than round: 1719835200999999 must show the second 1719835200, not the
// next one.
TEST(TimeFormat, UtcStylesMatchDate) {
        for (usec_t t : some_times) {
                SCOPED_TRACE(t);
                EXPECT_EQ(fmt(t, TIMESTAMP_UTC), date_utc(t, "%a %Y-%m-%d %H:%M:%S UTC"));
                EXPECT_EQ(fmt(t, TIMESTAMP_US_UTC), date_utc(t, "%a %Y-%m-%d %H:%M:%S.%6N UTC"));
                EXPECT_EQ(fmt(t, TIMESTAMP_DATE), date_utc(t, "%a %Y-%m-%d"));
                EXPECT_EQ(fmt(t, TIMESTAMP_UNIX), date_utc(t, "@%s"));
        }
}

// The formatter takes the zone from this process while date gets it through its environment, so
// both sides must name the same zone. The TIMESTAMP_DATE check has teeth at the last entry of
// some_times, where the UTC date is 30 December and the Berlin date is the 31st.
TEST(TimeFormat, LocalStylesMatchDate) {
        in_zone("Europe/Berlin", [] {
                for (usec_t t : some_times) {
                        SCOPED_TRACE(t);
                        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY), date_berlin(t, "%a %Y-%m-%d %H:%M:%S %Z"));
                        EXPECT_EQ(fmt(t, TIMESTAMP_US), date_berlin(t, "%a %Y-%m-%d %H:%M:%S.%6N %Z"));
                        // The UTC styles don't follow the zone.
                        EXPECT_EQ(fmt(t, TIMESTAMP_UTC), date_utc(t, "%a %Y-%m-%d %H:%M:%S UTC"));
                        EXPECT_EQ(fmt(t, TIMESTAMP_DATE), date_utc(t, "%a %Y-%m-%d"));
                }
        });
}

// The expected texts are spelled out here, so this test doesn't depend on date(1). 11:00 UTC is
// 12:00 CET, and 1500000 microseconds give "@1" because the half second is cut.
TEST(TimeFormat, Examples) {
        in_zone("Europe/Berlin", [] {
                const usec_t t = 1706698800000123ULL;
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY), "Wed 2024-01-31 12:00:00 CET");
                EXPECT_EQ(fmt(t, TIMESTAMP_US), "Wed 2024-01-31 12:00:00.000123 CET");
                EXPECT_EQ(fmt(t, TIMESTAMP_UTC), "Wed 2024-01-31 11:00:00 UTC");
                EXPECT_EQ(fmt(t, TIMESTAMP_US_UTC), "Wed 2024-01-31 11:00:00.000123 UTC");
                EXPECT_EQ(fmt(t, TIMESTAMP_UNIX), "@1706698800");
                EXPECT_EQ(fmt(t, TIMESTAMP_DATE), "Wed 2024-01-31");
                EXPECT_EQ(fmt(1500000, TIMESTAMP_UNIX), "@1");
        });
}

// Both 0 and USEC_INFINITY stand for a time that isn't set, and the formatter answers null for
// them in every style. The Unix style is no exception, so "@0" is not a possible result. The loop
// relies on the styles being numbered from 0 without gaps up to _TIMESTAMP_STYLE_MAX.
TEST(TimeFormat, Unset) {
        for (int s = 0; s < _TIMESTAMP_STYLE_MAX; s++) {
                EXPECT_EQ(fmt(0, (TimestampStyle) s), std::nullopt) << s;
                EXPECT_EQ(fmt(USEC_INFINITY, (TimestampStyle) s), std::nullopt) << s;
        }
}

// A time that is set but too late for the calendar gets a text of the usual shape instead of null.
// The local styles leave out the zone there, while the UTC styles keep theirs. The Unix style has
// no such limit and goes on printing seconds.
TEST(TimeFormat, Placeholder) {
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
                // One microsecond past the limit is the first value to get a placeholder, though
                // it still lies in second 253402214399, as the Unix row shows.
                EXPECT_EQ(fmt(USEC_TIMESTAMP_FORMATTABLE_MAX + 1, c.style), c.text) << c.style;
                // This is the largest value that isn't "unset". 18446744073709551614 divided by
                // 1000000 gives 18446744073709 whole seconds.
                EXPECT_EQ(fmt(USEC_INFINITY - 1, c.style), c.style == TIMESTAMP_UNIX ? "@18446744073709" : c.text)
                        << c.style;
        }
        EXPECT_EQ(fmt(USEC_TIMESTAMP_FORMATTABLE_MAX, TIMESTAMP_UTC), "Thu 9999-12-30 23:59:59 UTC");
}

// Timestamps are refused, not cut, when the buffer is too small for them. The sizes include the
// null byte: "Wed 2024-01-31 12:00:00 CET" has 27 characters and needs 28 bytes.
TEST(TimeFormat, BufferSizes) {
        in_zone("Europe/Berlin", [] {
                const usec_t t = 1706698800000123ULL;
                // The smallest buffer each style accepts at all, and the exact size of the full text.
                const struct {
                        TimestampStyle style;
                        // For TIMESTAMP_PRETTY, 26 is the 23 characters up to the seconds, a
                        // space, one letter of zone and the null byte. For TIMESTAMP_UNIX, 3 is
                        // "@", one digit and the null byte.
                        size_t min;
                        size_t exact;
                } cases[] = {
                        {TIMESTAMP_PRETTY, 26, 28}, {TIMESTAMP_US, 33, 35},   {TIMESTAMP_UTC, 28, 28},
                        {TIMESTAMP_US_UTC, 35, 35}, {TIMESTAMP_DATE, 15, 15}, {TIMESTAMP_UNIX, 3, 12},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.style);
                        EXPECT_EQ(fmt(t, c.style, c.exact), fmt(t, c.style));
                        // One byte short of the full text gives null, even where the size is still
                        // at or above the style's minimum, as with 27 bytes for TIMESTAMP_PRETTY.
                        EXPECT_EQ(fmt(t, c.style, c.exact - 1), std::nullopt);
                        EXPECT_EQ(fmt(USEC_TIMESTAMP_FORMATTABLE_MAX + 1, c.style, c.min - 1), std::nullopt);
                        // A placeholder needs no more than the minimum.
                        if (c.style != TIMESTAMP_UNIX) {
                                // The Unix style is left out since it prints the number here, and
                                // "@253402214399" needs 14 bytes, not 3.
                                EXPECT_NE(fmt(USEC_TIMESTAMP_FORMATTABLE_MAX + 1, c.style, c.min), std::nullopt);
                        }
                }
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 25), std::nullopt);
                // "@1" and its null byte fill the three bytes exactly. The next line has "@15",
                // which needs a fourth.
                EXPECT_EQ(fmt(1500000, TIMESTAMP_UNIX, 3), "@1");
                EXPECT_EQ(fmt(15000000, TIMESTAMP_UNIX, 3), std::nullopt);

                // Size 0 is a legal argument that yields null. fmt() also checks here that not a
                // single byte was written.
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 0), std::nullopt);
                EXPECT_EQ(fmt(t, TIMESTAMP_UNIX, 0), std::nullopt);
        });
}

// In a POSIX zone string the sign is the reverse of the usual one, so "-1" is an hour east of UTC
// and 11:00 UTC shows as 12:00. The full text takes 23 + 1 + 10 + 1 = 35 bytes.
TEST(TimeFormat, LongZoneName) {
        // A zone abbreviation longer than six letters is dropped when only a short one would have fit.
        in_zone("<ABCDEFGHIJ>-1", [] {
                const usec_t t = 1706698800000000ULL;
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 35), "Wed 2024-01-31 12:00:00 ABCDEFGHIJ");
                // 31 bytes is the 23 characters up to the seconds, a space, six letters and the
                // null byte. From there up to 34 the zone is left out; at 30 the answer is null.
                // Microseconds add seven characters, which moves that border to 38.
                for (size_t l = 31; l < 35; l++)
                        EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, l), "Wed 2024-01-31 12:00:00") << l;
                EXPECT_EQ(fmt(t, TIMESTAMP_PRETTY, 30), std::nullopt);
                EXPECT_EQ(fmt(t, TIMESTAMP_US, 38), "Wed 2024-01-31 12:00:00.000000");
                EXPECT_EQ(fmt(t, TIMESTAMP_US, 37), std::nullopt);
        });
}

// A style out of range is a caller's mistake and aborts instead of returning null. EXPECT_DEATH
// runs the call in a child process, so the test program itself survives, and GoogleTest runs
// suites named *DeathTest ahead of the others.
TEST(TimeFormatDeathTest, BadStyle) {
        char buf[FORMAT_TIMESTAMP_MAX];
        EXPECT_DEATH(format_timestamp_style(buf, sizeof buf, 1, _TIMESTAMP_STYLE_MAX), "style");
        EXPECT_DEATH(format_timestamp_style(buf, sizeof buf, 1, _TIMESTAMP_STYLE_INVALID), "style");
}

// Names must convert in both directions. TIMESTAMP_DATE can be used for formatting but has no
// name: converting it gives null, and "date" is refused when parsed.
TEST(TimeFormat, StyleNames) {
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

        // The micro sign and the Greek letter mu look alike but differ in UTF-8, and both
        // spellings are accepted as aliases of "us". The letter s ends the hex escape, as it isn't
        // a hex digit.
        EXPECT_EQ(timestamp_style_from_string("\xc2\xb5s"), TIMESTAMP_US);
        EXPECT_EQ(timestamp_style_from_string("\xce\xbcs"), TIMESTAMP_US);
        EXPECT_EQ(timestamp_style_from_string("\xc2\xb5s+utc"), TIMESTAMP_US_UTC);
        EXPECT_EQ(timestamp_style_from_string("\xce\xbcs+utc"), TIMESTAMP_US_UTC);
        // Matching is exact, so a different case, a trailing blank or newline, or an incomplete
        // name is an error. The error number comes back in the enum's own type.
        for (const char *bad : {"date", "", "US", "us ", "\xc2\xb5", "\xc2\xb5s+", "\xce\xbcs+UTC", "pretty\n"})
                EXPECT_EQ(timestamp_style_from_string(bad), -EINVAL) << bad;
        EXPECT_EQ(timestamp_style_from_string(nullptr), -EINVAL);
}

namespace {

// A clock that stands still: the CPU time of a child that has exited but is not yet reaped. Distances to it
// are exact.
class FrozenClock : public ::testing::Test {
      protected:
        // Leaves a zombie behind on purpose. Its process id stays valid until TearDown() reaps it,
        // which keeps its CPU-time clock readable, and since it no longer runs the clock can't
        // advance.
        void SetUp() override {
                pid_ = fork();
                ASSERT_GE(pid_, 0);
                if (pid_ == 0)
                        vxtest::exit_child(0);
                siginfo_t si;
                // WNOWAIT waits for the exit without reaping the child. A plain waitpid() here
                // would free the process id and the clock would be gone.
                ASSERT_EQ(waitid(P_PID, pid_, &si, WEXITED | WNOWAIT), 0);
                ASSERT_EQ(clock_getcpuclockid(pid_, &clock_), 0);
                value_ = now(clock_);
                // The tests also format value_ - 1, which must not be 0, because 0 means "not set"
                // and yields null.
                ASSERT_GT(value_, 1U);
                // A second reading proves that the clock really stands still.
                ASSERT_EQ(now(clock_), value_);
        }
        void TearDown() override {
                // TearDown() also runs after SetUp() has failed. If fork() failed, pid_ is -1, and
                // waitpid(-1) would wait for any child at all.
                if (pid_ > 0)
                        waitpid(pid_, nullptr, 0);
        }

        // Formats t against the frozen clock. A null result becomes the text "(null)", so rows
        // that expect null can be compared like the others. The return copies buf into a string
        // before the array goes out of scope.
        std::string rel(usec_t t, bool implicit_left = false, size_t l = FORMAT_TIMESTAMP_RELATIVE_MAX) {
                char buf[FORMAT_TIMESTAMP_RELATIVE_MAX + 16];
                memset(buf, 'Z', sizeof buf);
                const char *r = format_timestamp_relative_full(buf, l, t, clock_, implicit_left);
                EXPECT_TRUE(untouched_after(buf, l, sizeof buf));
                if (!r)
                        return "(null)";
                EXPECT_EQ(r, buf);
                return r;
        }

        pid_t pid_ = -1;
        clockid_t clock_;
        // The reading of the frozen clock in microseconds, which serves the tests as "now".
        usec_t value_ = 0;
};

} // namespace

// Most thresholds are tried exactly and one microsecond below. At most two units are printed and
// the rest is cut. Days begin at 25 hours, so 25 hours less a microsecond is "24h"; minutes are
// dropped from 6 hours on, and seconds from 5 minutes on.
TEST_F(FrozenClock, RelativeRows) {
        const usec_t H = USEC_PER_HOUR, M = USEC_PER_MINUTE, S = USEC_PER_SEC, D = USEC_PER_DAY;
        const struct {
                usec_t d;
                const char *text;
        } cases[] = {
                {USEC_PER_YEAR, "1 year 0 months"},
                {2 * USEC_PER_YEAR + 3 * USEC_PER_MONTH, "2 years 3 months"},
                {USEC_PER_YEAR + USEC_PER_MONTH, "1 year 1 month"},
                {USEC_PER_YEAR - 1, "11 months 30 days"},
                {USEC_PER_MONTH, "1 month 0 days"},
                {USEC_PER_MONTH + D, "1 month 1 day"},
                {USEC_PER_MONTH - 1, "4 weeks 2 days"},
                {USEC_PER_WEEK, "1 week 0 days"},
                {2 * USEC_PER_WEEK + D, "2 weeks 1 day"},
                {USEC_PER_WEEK - 1, "6 days"},
                {2 * D, "2 days"},
                {2 * D - 1, "1 day 23h"},
                {25 * H, "1 day 1h"},
                {25 * H - 1, "24h"},
                {6 * H, "6h"},
                {6 * H - 1, "5h 59min"},
                {H, "1h 0min"},
                {H - 1, "59min"},
                {5 * M, "5min"},
                {5 * M - 1, "4min 59s"},
                {M, "1min 0s"},
                {M - 1, "59s"},
                {S, "1s"},
                {S - 1, "999ms"},
                {USEC_PER_MSEC, "1ms"},
                {USEC_PER_MSEC - 1, "999us"},
                {1, "1us"},
        };
        for (const auto &c : cases) {
                // implicit_left drops the " left" suffix and changes nothing else: a time in the
                // past keeps its " ago", and an exact match is "now" either way.
                EXPECT_EQ(rel(value_ + c.d), std::string(c.text) + " left") << c.d;
                EXPECT_EQ(rel(value_ + c.d, true), c.text) << c.d;
        }
        EXPECT_EQ(rel(value_), "now");
        EXPECT_EQ(rel(value_, true), "now");
        EXPECT_EQ(rel(value_ - 1), "1us ago");
        EXPECT_EQ(rel(value_ - 1, true), "1us ago");
}

// Unlike the timestamp formatter, this one cuts its text to the buffer. Null remains for a time
// that isn't set and for size 0, where not even the terminator would fit.
TEST_F(FrozenClock, RelativeLimits) {
        EXPECT_EQ(rel(0), "(null)");
        EXPECT_EQ(rel(USEC_INFINITY), "(null)");
        EXPECT_EQ(rel(value_ + 1, false, 0), "(null)");
        // Cut to the buffer, always terminated at its last byte.
        EXPECT_EQ(rel(value_ + 5 * USEC_PER_MINUTE, false, 6), "5min ");
        EXPECT_EQ(rel(value_, false, 3), "no");
        EXPECT_EQ(rel(value_ + 1, false, 1), "");
        // The distance is this value less the few microseconds or milliseconds on the frozen
        // clock. Beyond 584542 whole years just over two weeks remain, so the months are 0.
        EXPECT_EQ(rel(USEC_INFINITY - 1), "584542 years 0 months left");
}

// These clocks keep running between our now() and the formatter's own reading. Future distances
// therefore end in half a second: 5.5 seconds still reads "5s" after a delay of up to 500
// milliseconds. Past distances grow a little and stay well inside their last unit.
TEST(TimeFormat, RelativeRealtime) {
        char buf[FORMAT_TIMESTAMP_RELATIVE_MAX];
        const struct {
                // Signed, so that past times can be negative. Added to the unsigned now(), a
                // negative value wraps modulo 2^64, which amounts to a subtraction.
                int64_t d;
                const char *text;
        } cases[] = {
                {-(int64_t) (90 * USEC_PER_MINUTE), "1h 30min ago"},
                {-(int64_t) (26 * USEC_PER_HOUR), "1 day 2h ago"},
                {-(int64_t) (400 * USEC_PER_DAY), "1 year 1 month ago"},
                {(int64_t) (5500 * USEC_PER_MSEC), "5s left"},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(format_timestamp_relative(buf, sizeof buf, now(CLOCK_REALTIME) + c.d), c.text);
        // The time is taken on CLOCK_BOOTTIME but compared on its alarm variant. Both count the
        // same time, so the distance is still about 5.5 seconds.
        EXPECT_STREQ(format_timestamp_relative_full(buf, sizeof buf, now(CLOCK_BOOTTIME) + 5500 * USEC_PER_MSEC,
                                                    CLOCK_BOOTTIME_ALARM, true),
                     "5s");
}

namespace {

// There is no null case here, as the formatter must return buf. A size of 0 isn't allowed; the
// formatter aborts on it.
std::string span(usec_t t, usec_t accuracy, size_t l = FORMAT_TIMESPAN_MAX) {
        char buf[FORMAT_TIMESPAN_MAX + 16];
        memset(buf, 'Z', sizeof buf);
        const char *r = format_timespan(buf, l, t, accuracy);
        EXPECT_EQ(r, buf);
        EXPECT_TRUE(untouched_after(buf, l, sizeof buf));
        return r;
}

} // namespace

// Units go from the largest down and those with a count of 0 are skipped. Under a minute a
// remainder becomes a decimal fraction whose digits follow the accuracy: 1001 microseconds read
// "1.001ms" at 1, "1.00ms" at 10 and "1.0ms" at 100. A whole count such as 1000 gets no fraction
// at all.
TEST(TimeFormat, Timespan) {
        const usec_t S = USEC_PER_SEC, MS = USEC_PER_MSEC;
        const struct {
                // Both are in microseconds. A remainder smaller than the accuracy is dropped, so a
                // week and one microsecond is "1w 1us" at 1 but "1w" at 2.
                usec_t t, accuracy;
                const char *text;
        } cases[] = {
                {0, 1, "0"},
                {USEC_INFINITY, 1, "infinity"},
                {5400000000, 1, "1h 30min"},
                {1500000, 1, "1.500000s"},
                {1500, 1, "1.500ms"},
                {90500000, S, "1min 30s"},
                {1500000, S, "1s"},
                {1500250, MS, "1.500s"},
                {90061000000, 1, "1d 1h 1min 1s"},
                {59999999, 1, "59.999999s"},
                {60000000, 1, "1min"},
                {1, 1, "1us"},
                {999, 1, "999us"},
                {1000, 1, "1ms"},
                {1001, 1, "1.001ms"},
                {1001, 10, "1.00ms"},
                {1001, 100, "1.0ms"},
                {1001, MS, "1ms"},
                {250 * MS, 1, "250ms"},
                // Accuracy 0 is as exact as 1.
                {1500250, 0, "1.500250s"},
                {61500000, 1, "1min 1.500000s"},
                {61500000, 60 * S, "1min"},
                {61000001, 1, "1min 1.000001s"},
                {USEC_PER_WEEK + 1, 1, "1w 1us"},
                {USEC_PER_WEEK + 1, 2, "1w"},
                {USEC_PER_YEAR + USEC_PER_MONTH, 1, "1y 1month"},
                {USEC_PER_YEAR + USEC_PER_MONTH + 2 * USEC_PER_DAY, USEC_PER_YEAR, "1y"},
                // Below a minute only, the rest becomes a fraction.
                {3 * USEC_PER_HOUR + 500 * MS, 1, "3h 500ms"},
                {USEC_INFINITY - 1, 1, "584542y 2w 2d 20h 1min 49.551614s"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(span(c.t, c.accuracy), c.text) << c.t << " at " << c.accuracy;
}

// A buffer of l bytes holds the first l - 1 characters of the full text. A cut text can look
// complete and mean something else: "1h 30min" in five bytes reads "1h 3".
TEST(TimeFormat, TimespanCut) {
        const struct {
                usec_t t;
                size_t l;
                const char *text;
        } cases[] = {
                {USEC_INFINITY, 4, "inf"}, {0, 1, ""},
                {5400000000, 1, ""},       {5400000000, 2, "1"},
                {5400000000, 3, "1h"},     {5400000000, 4, "1h "},
                {5400000000, 5, "1h 3"},   {1500000, 4, "1.5"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(span(c.t, 1, c.l), c.text) << c.t << " in " << c.l;
}

// With no room for the terminator there is nothing valid to return, so size 0 is a precondition
// failure here, whereas the timestamp formatters return null.
TEST(TimeFormatDeathTest, TimespanEmptyBuffer) {
        char buf[1];
        EXPECT_DEATH(format_timespan(buf, 0, 1, 1), vxtest::assertion_failed("l > 0"));
}

namespace {

constexpr int OK = 0;

// One row of a parser table: the input, the exact return code and the number expected on success.
// Rows that expect an error carry 0 as their value.
struct ParseCase {
        const char *text;
        int r;
        uint64_t value;
};

// Parses the text twice, with and without an output, and wants the same return code both times.
// Microsecond and nanosecond parsers share this helper, as both kinds of value are passed as
// uint64_t.
void check_parse(const ParseCase &c, const std::function<int(const char *, uint64_t *)> &parse) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        vxtest::Poisoned<uint64_t> v;
        EXPECT_EQ(parse(c.text, v.put()), c.r);
        // after() gets the return code along with the value, so the same line serves rows that
        // succeed and rows that fail.
        EXPECT_TRUE(v.after(c.r, c.value));
        EXPECT_EQ(parse(c.text, nullptr), c.r);
}

// parse_nsec() insists on an output; this lets check_parse() also try without one.
int parse_nsec_or_null(const char *t, nsec_t *ret) {
        nsec_t v;
        int r = parse_nsec(t, &v);
        // v may hold nothing usable after a failure, so it is copied on success alone and *ret
        // otherwise keeps what it had.
        if (r >= 0 && ret)
                *ret = v;
        return r;
}

} // namespace

// The text is a sum of terms, each a number with an optional unit; without a unit it counts
// seconds, so "1h30" is 3600 + 30 = 3630 seconds. Digits below a microsecond are cut. A minus sign
// where a number may start gives -ERANGE, other malformed text -EINVAL.
TEST(TimeFormat, ParseSec) {
        const usec_t S = USEC_PER_SEC;
        // USEC_INFINITY is reserved for the word "infinity", so a sum may reach
        // 18446744073709551614 and no more. A single term is refused earlier, once its count
        // reaches (2^64-1) / unit: "18446744073709s" fails although the product would still fit in
        // 64 bits.
        const ParseCase cases[] = {
                {"5min 3s", OK, 303 * S},
                {"1.5h", OK, 5400 * S},
                {"5m", OK, 300 * S},
                {"5M", OK, 5 * USEC_PER_MONTH},
                {"5", OK, 5 * S},
                {"5 6", OK, 11 * S},
                {"1h30min", OK, 5400 * S},
                {"1h 30min", OK, 5400 * S},
                {"1h30", OK, 3630 * S},
                {"  infinity  ", OK, USEC_INFINITY},
                {"infinity", OK, USEC_INFINITY},
                {".5s", OK, S / 2},
                {"+5s", OK, 5 * S},
                {"5 s", OK, 5 * S},
                {" 5s ", OK, 5 * S},
                {"0", OK, 0},
                {"0.000000001s", OK, 0},
                {"1.0000019s", OK, S + 1},
                {"2.5ms", OK, 2500},
                {"1.5 us", OK, 1},
                {"5\t\n\rmin", OK, 300 * S},
                {"5mo", -EINVAL, 0},
                {"5secs", -EINVAL, 0},
                {"-5s", -ERANGE, 0},
                {"5s -1s", -ERANGE, 0},
                {"", -EINVAL, 0},
                {"   ", -EINVAL, 0},
                {"infinity5s", -EINVAL, 0},
                {"infinityx", -EINVAL, 0},
                {"5 infinity", -EINVAL, 0},
                {"5.s", -EINVAL, 0},
                {"5.", -EINVAL, 0},
                {".", -EINVAL, 0},
                {"s", -EINVAL, 0},
                {"5x", -EINVAL, 0},
                {"5 x", -EINVAL, 0},
                {"5S", -EINVAL, 0},
                // A unit-less number runs into the next term.
                {"5+5", -EINVAL, 0},
                {"5-5", -EINVAL, 0},
                {"1.5.5", -EINVAL, 0},
                {"5 +5", OK, 10 * S},
                {"1.5 .5", OK, 2 * S},
                {"0x10s", -EINVAL, 0},
                {"+-5s", -EINVAL, 0},
                {"+.5s", -EINVAL, 0},
                {"5ns", -EINVAL, 0},
                // strtoull() skips these, and would then take a minus sign.
                {"\v5s", -EINVAL, 0},
                {"\f-5", -EINVAL, 0},
                {"5\vs", -EINVAL, 0},
                // The sum stays below infinity.
                {"18446744073709551614us", OK, USEC_INFINITY - 1},
                {"18446744073709551615us", -ERANGE, 0},
                {"18446744073709551616us", -ERANGE, 0},
                {"18446744073709551614us 1us", -ERANGE, 0},
                {"18446744073708s", OK, 18446744073708 * S},
                {"18446744073709s", -ERANGE, 0},
                {"18446744073708s 1551615us", -ERANGE, 0},
                {"18446744073708s 1551614us", OK, USEC_INFINITY - 1},
                {"18446744073708.551614s", OK, 18446744073708551614ULL},
                // The fraction's digits are checked one by one.
                {"18446744073708s 1551000us 0.000614s", OK, USEC_INFINITY - 1},
                {"18446744073708s 1551000us 0.000615s", -ERANGE, 0},
                {"584541y", OK, 584541 * USEC_PER_YEAR},
                {"584542y", -ERANGE, 0},
        };
        for (const ParseCase &c : cases)
                check_parse(c, parse_sec);
}

TEST(TimeFormat, ParseUnitWords) {
        // Every word, and the ones whose order matters: longer words and "ms"/"min" win over "m".
        const struct {
                const char *word;
                usec_t factor;
        } words[] = {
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
                {"\xce\xbcs", 1},
                {"\xc2\xb5s", 1},
        };
        for (const auto &w : words) {
                // The forms try the word directly after the number, after a blank, and before
                // another term. The last one shows that the word was consumed exactly and parsing
                // went on behind it.
                for (const char *form : {"3%s", "3 %s", "3%s 2us"}) {
                        char text[64];
                        snprintf(text, sizeof text, form, w.word);
                        // For "3min 2us" this is 3 * 60000000 + 2 = 180000002.
                        usec_t expected = 3 * w.factor + (strstr(form, "2us") ? 2 : 0);
                        check_parse({text, OK, expected}, parse_sec);
                        // In nanoseconds the same words mean a thousand times more.
                        check_parse({text, OK, expected * NSEC_PER_USEC}, parse_nsec_or_null);
                }
        }
        // Prefix matching takes the first word that fits and leaves the rest as the next term.
        check_parse({"3mins", -EINVAL, 0}, parse_sec);
        // "hr" fits first and leaves "s", which can't start a term because it has no number. In
        // "3mon" no longer word fits, so "m" is taken and "on" is left over.
        check_parse({"3hrs", -EINVAL, 0}, parse_sec);
        check_parse({"3msecs", -EINVAL, 0}, parse_sec);
        check_parse({"3mon", -EINVAL, 0}, parse_sec);
        // Letter case matters: "m" is minutes and "M" is months. After a unit the next term needs
        // no blank.
        check_parse({"1m1ms1M", OK, USEC_PER_MINUTE + USEC_PER_MSEC + USEC_PER_MONTH}, parse_sec);
}

// The default unit applies to each number without a unit, also after a term that has one: "1.5 2"
// is 1500 + 2000 microseconds. The limit scales with the unit, so 18446744073709551, which is
// (2^64-1) / 1000, is already refused.
TEST(TimeFormat, ParseDefaultUnit) {
        const ParseCase cases[] = {
                {"5", OK, 5 * USEC_PER_MSEC},
                {"1.5", OK, 1500},
                {"1.5 2", OK, 3500},
                {"1s 5", OK, USEC_PER_SEC + 5 * USEC_PER_MSEC},
                {"1.0001", OK, 1000},
                {"5x", -EINVAL, 0},
                {"18446744073709551", -ERANGE, 0},
                {"18446744073709550", OK, 18446744073709550000ULL},
        };
        for (const ParseCase &c : cases)
                check_parse(c, [](const char *t, usec_t *ret) { return parse_time(t, ret, USEC_PER_MSEC); });

        // Fractions of a unit that isn't a power of ten, digit by digit.
        check_parse({"1.25", OK, 7 + 0 + 0}, [](const char *t, usec_t *ret) { return parse_time(t, ret, 7); });
        // Every fraction digit is multiplied by the unit divided by ten once more, in whole
        // numbers. 7 / 10 is 0, so both nines add nothing.
        check_parse({"1.99", OK, 7 + 0 + 0}, [](const char *t, usec_t *ret) { return parse_time(t, ret, 7); });
        // 15 / 10 is 1, so the 5 adds 5; for the next digit 1 / 10 is 0 and the 9 is lost. The sum
        // is 20, not the 23 that 1.59 * 15 would give.
        check_parse({"1.59", OK, 15 + 5 + 0}, [](const char *t, usec_t *ret) { return parse_time(t, ret, 15); });
}

TEST(TimeFormatDeathTest, ParseTimeZeroUnit) {
        // The null output isn't what aborts here, since parse_time() accepts one; the unit of 0
        // is.
        EXPECT_DEATH(parse_time("5", nullptr, 0), vxtest::assertion_failed("default_unit > 0"));
}

// A result of 0 is turned into infinity. What counts is the parsed value and not the spelling:
// "0.0000001" is a tenth of a microsecond, is cut to 0 and so becomes infinity too. Errors pass
// through unchanged.
TEST(TimeFormat, ParseSecFix0) {
        const ParseCase cases[] = {
                {"0", OK, USEC_INFINITY},     {"0s 0ms", OK, USEC_INFINITY},   {"0.0000001", OK, USEC_INFINITY},
                {"5s", OK, 5 * USEC_PER_SEC}, {"infinity", OK, USEC_INFINITY}, {"", -EINVAL, 0},
                {"-0", -ERANGE, 0},
        };
        for (const ParseCase &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<usec_t> v;
                // check_parse() can't be used here because it also passes a null output, on which
                // this function aborts.
                EXPECT_EQ(parse_sec_fix_0(c.text, v.put()), c.r);
                EXPECT_TRUE(v.after(c.r, c.value));
        }
}

// Text that is empty or holds just blanks, tabs and newlines means infinity instead of an error. A
// vertical tab isn't counted as a blank, and "0" stays 0, unlike with parse_sec_fix_0().
TEST(TimeFormat, ParseSecDefInfinity) {
        const ParseCase cases[] = {
                {"", OK, USEC_INFINITY},
                {"  \t\n", OK, USEC_INFINITY},
                {" 5s", OK, 5 * USEC_PER_SEC},
                {"0", OK, 0},
                {" infinity ", OK, USEC_INFINITY},
                {" x", -EINVAL, 0},
                {"\v", -EINVAL, 0},
        };
        for (const ParseCase &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<usec_t> v;
                EXPECT_EQ(parse_sec_def_infinity(c.text, v.put()), c.r);
                EXPECT_TRUE(v.after(c.r, c.value));
        }
}

// The expected message contains the asserted expression itself, so renaming one of these
// parameters in the parser means changing it here too.
TEST(TimeFormatDeathTest, ParseSecNullArguments) {
        usec_t v;
        EXPECT_DEATH(parse_sec_fix_0("5", nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(parse_sec_def_infinity(nullptr, &v), vxtest::assertion_failed("t"));
        EXPECT_DEATH(parse_nsec("5", nullptr), vxtest::assertion_failed("ret"));
}

// Same grammar, but a bare number counts nanoseconds and "ns" and "nsec" are known as units.
// "5ns+5" works because the unit ends the first term, while in "5+5" the sign runs into the
// number. The limit for seconds is (2^64-1) / 10^9 = 18446744073, which is itself refused.
TEST(TimeFormat, ParseNsec) {
        const ParseCase cases[] = {
                {"1.5us", OK, 1500},
                {"5", OK, 5},
                {"5ns", OK, 5},
                {"5nsec", OK, 5},
                {"5 ns 3", OK, 8},
                {"1.5", OK, 1},
                {"1s 1", OK, NSEC_PER_SEC + 1},
                {"0.000000001s", OK, 1},
                {"1.0000000009s", OK, NSEC_PER_SEC},
                {"5m", OK, 300 * NSEC_PER_SEC},
                {" infinity", OK, NSEC_INFINITY},
                {"5x", -EINVAL, 0},
                {"5 x", -EINVAL, 0},
                {"5nss", -EINVAL, 0},
                {"5+5", -EINVAL, 0},
                {"1.5.5", -EINVAL, 0},
                {"5 +5", OK, 10},
                {"5ns+5", OK, 10},
                {"", -EINVAL, 0},
                {"-1", -ERANGE, 0},
                {"\v-5", -EINVAL, 0},
                {"18446744073709551614", OK, NSEC_INFINITY - 1},
                {"18446744073709551615", -ERANGE, 0},
                {"18446744072s", OK, 18446744072 * NSEC_PER_SEC},
                {"18446744073s", -ERANGE, 0},
        };
        for (const ParseCase &c : cases)
                check_parse(c, parse_nsec_or_null);
}

TEST(TimeFormat, TimespanRoundTrip) {
        // The fixed seed gives the same values on every run, so a failure can be repeated.
        std::mt19937_64 rng(1);
        std::vector<usec_t> values = {1,
                                      999,
                                      1000,
                                      1001,
                                      59999999,
                                      60000000,
                                      61500000,
                                      5400000000,
                                      USEC_PER_YEAR,
                                      USEC_PER_MONTH - 1,
                                      USEC_INFINITY - 1};
        // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted numbers would
        // nearly all be huge. Since C++17 the left operand of >> is evaluated first, which keeps
        // the sequence of draws fixed.
        for (int i = 0; i < 2000; i++)
                values.push_back(rng() >> (rng() % 64));

        // A shift can also produce 0, which is skipped here and checked after the loop.
        for (usec_t t : values) {
                // The parser refuses a term whose count reaches (2^64-1) / unit, so the largest spans don't
                // come back.
                if (t == 0 || t >= 584542 * USEC_PER_YEAR)
                        continue;
                char buf[FORMAT_TIMESPAN_MAX];
                usec_t back;

                // Exact at full accuracy.
                ASSERT_EQ(parse_sec(format_timespan(buf, sizeof buf, t, 1), &back), 0) << buf;
                EXPECT_EQ(back, t) << buf;

                // Never more, and less by no more than the accuracy allows.
                for (usec_t accuracy : {USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_HOUR}) {
                        // The text must parse even if t is smaller than the accuracy, as with one
                        // microsecond at an accuracy of an hour.
                        ASSERT_EQ(parse_sec(format_timespan(buf, sizeof buf, t, accuracy), &back), 0) << buf;
                        // 61500000 at an accuracy of a second is printed as "1min 1s" and comes
                        // back as 61000000, which is 500000 less. The difference below is unsigned
                        // and would wrap if back were larger than t.
                        EXPECT_LE(back, t) << buf;
                        EXPECT_LT(t - back, accuracy) << buf;
                }
        }

        char buf[FORMAT_TIMESPAN_MAX];
        usec_t back;
        // These two have texts of their own, "0" and "infinity", and must survive the round trip
        // as well. The cast gives both list elements the same type.
        for (usec_t t : {(usec_t) 0, USEC_INFINITY}) {
                ASSERT_EQ(parse_sec(format_timespan(buf, sizeof buf, t, 1), &back), 0);
                EXPECT_EQ(back, t);
        }
}
