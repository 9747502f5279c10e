// Tests for timestamp parsing and time-zone names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "death-text.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-format.h"
#include "time-parse.h"

namespace {

using vxtest::strv_to_vector;

// Microseconds since the epoch as date(1) reads text, with only TZ in its environment.
usec_t date_usec(const std::string &text, const std::string &tz) {
        // envp points into this string's buffer, so it has to stay alive and unchanged until the
        // spawn below has returned.
        std::string tzenv = "TZ=" + tz;
        // Seconds and six fraction digits are printed with nothing between them, so the output is
        // already a microsecond count: 1706702400 followed by 000000 reads as 1706702400000000.
        const char *argv[] = {"date", "-d", text.c_str(), "+%s%6N", nullptr};
        char *envp[] = {tzenv.data(), nullptr};

        int pipefd[2];
        // O_CLOEXEC closes both pipe ends when date starts. The copy that adddup2 places on its
        // stdout does not inherit the flag and stays open.
        if (pipe2(pipefd, O_CLOEXEC) < 0)
                throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
        pid_t pid;
        // posix_spawnp returns the error number instead of setting errno, which is why r goes to
        // strerror below. It searches the PATH of this process, so an envp without PATH is enough.
        int r = posix_spawnp(&pid, "date", &fa, nullptr, const_cast<char **>(argv), envp);
        posix_spawn_file_actions_destroy(&fa);
        // The write end must be closed here before reading. While this process held it open, read
        // would never report end of file and the loop below would hang.
        close(pipefd[1]);
        if (r != 0) {
                close(pipefd[0]);
                throw std::runtime_error(std::string("spawning date: ") + strerror(r));
        }
        std::string out;
        char chunk[128];
        ssize_t n;
        while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0)
                out.append(chunk, (size_t) n);
        close(pipefd[0]);
        int status;
        // The output is drained before waiting, so date cannot block on a full pipe. The wait also
        // reaps the child, and a signal or a nonzero exit counts as failure.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error("date failed on '" + text + "'");
        return std::stoull(out);
}

// Runs fn in a child with the local zone set to tz, so that this process's zone state stays as it is.
template <class F>
void with_local_zone(const char *tz, F fn) {
        // The ASSERT macros return from the enclosing lambda, so fn is not run if setenv fails.
        // tzset then makes the C library take up the new TZ before fn uses local time.
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("TZ", tz, 1), 0);
                tzset();
                fn();
        });
}

// One row ties an input for parse_timestamp, read under local_tz, to a wording of the same instant
// that date reads under date_tz. The two texts may differ: 13:00 at +01:00 and 12:00 UTC would be
// a valid pair.
struct AbsoluteCase {
        const char *local_tz; // our TZ while parsing
        const char *input;
        const char *date_text; // the same instant as date(1) reads it
        const char *date_tz;
};

// The rows cover optional parts and zone spellings. A date without a time means midnight, a
// two-digit 24 means 2024, and +06 means six whole hours. Without a zone the local one applies, so
// 12:00 on 2024-07-01 in Berlin is 10:00 UTC. The 9999-12-30 row is the latest date accepted here;
// error_cases holds the day after it.
const AbsoluteCase absolute_cases[] = {
        {":UTC", "2024-01-31 12:00:00 UTC", "2024-01-31 12:00:00", "UTC"},
        {":Europe/Berlin", "2024-01-31T12:00:00Z", "2024-01-31 12:00:00", "UTC"},
        {":UTC", "2024-01-31 13:00:00 +01:00", "2024-01-31 13:00:00 +01:00", "UTC"},
        {":UTC", "2024-01-31 13:00:00+01:00", "2024-01-31 13:00:00 +01:00", "UTC"},
        {":UTC", "2024-01-31T08:30+05:30", "2024-01-31 08:30 +05:30", "UTC"},
        {":UTC", "24-01-31 12:00 -0300", "2024-01-31 12:00 -0300", "UTC"},
        {":UTC", "2024-01-31 12:00:00 +06", "2024-01-31 12:00:00 +0600", "UTC"},
        {":UTC", "Wed 2024-01-31 UTC", "2024-01-31 00:00:00", "UTC"},
        {":UTC", "wednesday 2024-01-31 10:11:12", "2024-01-31 10:11:12", "UTC"},
        {":Europe/Berlin", "2024-07-01 12:00:00", "2024-07-01 12:00:00", "Europe/Berlin"},
        {":Europe/Berlin", "2024-01-31 12:00", "2024-01-31 12:00", "Europe/Berlin"},
        {":Europe/Berlin", "2024-07-01 12:00:00 CEST", "2024-07-01 12:00:00", "Europe/Berlin"},
        {":Europe/Berlin", "2024-01-31 12:00:00 CET", "2024-01-31 12:00:00", "Europe/Berlin"},
        {":Europe/Berlin", "2024-01-31 12:00:00 Europe/Berlin", "2024-01-31 12:00:00", "Europe/Berlin"},
        {":UTC", "2024-07-01 12:00:00 Europe/Berlin", "2024-07-01 12:00:00", "Europe/Berlin"},
        {":Europe/Berlin", "2024-01-31 12:00:00 America/New_York", "2024-01-31 12:00:00", "America/New_York"},
        {":Asia/Tokyo", "2024-03-10 02:30:00.5 Asia/Kolkata", "2024-03-10 02:30:00.5", "Asia/Kolkata"},
        {":UTC", "2024-01-31 12:00:00.000001 UTC", "2024-01-31 12:00:00.000001", "UTC"},
        {":UTC", "2024-01-31 12:00:00.12 UTC", "2024-01-31 12:00:00.12", "UTC"},
        {":UTC", "1969-12-31 23:00:00 -06:00", "1969-12-31 23:00:00 -06:00", "UTC"},
        {":UTC", "1970-01-01 00:00:00 UTC", "1970-01-01 00:00:00", "UTC"},
        {":UTC", "9999-12-30 23:59:59 UTC", "9999-12-30 23:59:59", "UTC"},
        {":UTC", "@1700000000", "@1700000000", "UTC"},
        {":UTC", "@1700000000.25", "@1700000000.25", "UTC"},
};

TEST(ParseTimestamp, AbsoluteFormsAgreeWithDate) {
        for (const AbsoluteCase &c : absolute_cases) {
                SCOPED_TRACE(c.input);
                // The reference value is computed in the parent, outside the zone change, and the
                // child's lambda reads it through its capture.
                usec_t expected = date_usec(c.date_text, c.date_tz);
                with_local_zone(c.local_tz, [&] {
                        usec_t got = 0;
                        // A failed ASSERT leaves just this lambda, so the loop still goes on to
                        // the remaining rows.
                        ASSERT_EQ(parse_timestamp(c.input, &got), 0);
                        EXPECT_EQ(got, expected);
                });
        }
}

// Unlike the table test, this one compares against constants, so it does not depend on date being
// right.
TEST(ParseTimestamp, SameInstantSpelledDifferently) {
        usec_t a, b, c;
        ASSERT_EQ(parse_timestamp("2024-01-31 12:00:00 UTC", &a), 0);
        ASSERT_EQ(parse_timestamp("2024-01-31T12:00:00Z", &b), 0);
        ASSERT_EQ(parse_timestamp("2024-01-31 13:00:00 +01:00", &c), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        // 1706702400 is 19753.5 days of 86400 seconds, which is noon UTC on 2024-01-31.
        EXPECT_EQ(a, 1706702400 * USEC_PER_SEC);

        ASSERT_EQ(parse_timestamp("2024-01-31 12:00:00.1234567 UTC", &a), 0);
        // Digits past the sixth are rounded, not cut off: .1234567 is 123456.7 microseconds and
        // becomes 123457.
        EXPECT_EQ(a % USEC_PER_SEC, 123457u);
        ASSERT_EQ(parse_timestamp("2024-01-31 12:00:00.9999996 UTC", &a), 0);
        EXPECT_EQ(a, 1706702401 * USEC_PER_SEC); // rounding carries into the seconds

        ASSERT_EQ(parse_timestamp("1969-12-31 23:00:00 -06:00", &a), 0);
        // 23:00 at six hours behind UTC is 05:00 UTC on 1970-01-01, five hours after the epoch,
        // although the written date lies before it.
        EXPECT_EQ(a, 5 * USEC_PER_HOUR);
        ASSERT_EQ(parse_timestamp("@0", &a), 0);
        EXPECT_EQ(a, 0u);
        ASSERT_EQ(parse_timestamp("@infinity", &a), 0);
        EXPECT_EQ(a, USEC_INFINITY);
}

// The expected result is 0 or a negative errno value. The Verify test below reuses this type and
// has rows that succeed.
struct ErrorCase {
        const char *input;
        int error;
};

// Several rows sit next to an accepted form. 2024-01-31 was a Wednesday, so Thu contradicts the
// date. A zone after "now" or an offset is refused, though "today UTC" is valid. A fraction needs
// seconds in front of it. 23:00 UTC on 1969-12-31 is one hour before the epoch and gives -ERANGE,
// while -100years is expected to give -EINVAL.
const ErrorCase error_cases[] = {
        {"", -EINVAL},
        {"Thu 2024-01-31", -EINVAL},
        {"now UTC", -EINVAL},
        {"+5min UTC", -EINVAL},
        {"10000-01-01", -EINVAL},
        {"9999-12-31 00:00:00 UTC", -EINVAL},
        {"2024-01-31 12:00:00. UTC", -EINVAL},
        {"2024-01-31 12:00:00.12x UTC", -EINVAL},
        {"2024-01-31 12:00.5 UTC", -EINVAL},
        {"2024-01-31 12:00:00 +25:00", -EINVAL},
        {"2024-01-31 12:00:00 Nowhere/Zone", -EINVAL},
        {"2024-02-31 12:00:00 garbage", -EINVAL},
        {" UTC", -EINVAL},
        {"1969-12-31 23:00:00 UTC", -ERANGE},
        {"-100years", -EINVAL},
        {"+1000000years", -EINVAL},
        {"+500000years", -EINVAL},
        {"@1000000years", -EINVAL},
        {"5min agoo", -EINVAL},
        {"yesterday +01:00 junk", -EINVAL},
};

TEST(ParseTimestamp, Errors) {
        with_local_zone(":UTC", [] {
                for (const ErrorCase &c : error_cases) {
                        SCOPED_TRACE(c.input);
                        vxtest::Poisoned<usec_t> got;
                        EXPECT_EQ(parse_timestamp(c.input, got.put()), c.error);
                        // A failed parse must leave the caller's output variable as it was.
                        EXPECT_TRUE(got.untouched());
                }
        });
}

TEST(ParseTimestamp, RelativeForms) {
        struct {
                const char *input;
                // Signed offset from now in seconds: "1h 30min ago" is -(3600 + 1800) = -5400.
                int64_t delta;
        } cases[] = {
                {"now", 0},         {"+5min", 300},          {"5min left", 300}, {"-5min", -300},
                {"5min ago", -300}, {"1h 30min ago", -5400}, {"+2d", 2 * 86400},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.input);
                // The parser reads the clock itself, so an exact result cannot be predicted.
                // Sampling the clock before and after the call gives a window that must contain
                // the result once delta is added to both ends.
                usec_t before = now(CLOCK_REALTIME), got;
                ASSERT_EQ(parse_timestamp(c.input, &got), 0);
                usec_t after = now(CLOCK_REALTIME);
                // The cast keeps the product signed, so a delta of -300 gives -300000000
                // microseconds rather than a huge positive number.
                EXPECT_GE(got, before + c.delta * (int64_t) USEC_PER_SEC);
                EXPECT_LE(got, after + c.delta * (int64_t) USEC_PER_SEC);
        }
}

TEST(ParseTimestamp, DayWords) {
        // New York is behind UTC, so for some hours each evening its date differs from the UTC
        // date. That keeps "today" and "today UTC" apart.
        with_local_zone(":America/New_York", [] {
                usec_t before = now(CLOCK_REALTIME), today_utc, today, yesterday, tomorrow;
                ASSERT_EQ(parse_timestamp("today UTC", &today_utc), 0);
                ASSERT_EQ(parse_timestamp("today", &today), 0);
                ASSERT_EQ(parse_timestamp("yesterday", &yesterday), 0);
                ASSERT_EQ(parse_timestamp("tomorrow", &tomorrow), 0);
                usec_t after = now(CLOCK_REALTIME);
                // Dividing by USEC_PER_DAY gives the number of the UTC day. If midnight UTC passed
                // between the samples, "today UTC" could belong to either day and the comparison
                // with before would mean nothing.
                if (before / USEC_PER_DAY != after / USEC_PER_DAY)
                        GTEST_SKIP() << "the UTC day changed during the test";

                // Integer division drops the time of day, and multiplying back gives midnight UTC.
                EXPECT_EQ(today_utc, before / USEC_PER_DAY * USEC_PER_DAY);
                // The words stand for local midnight. date works out each one, because a day with
                // a clock change is not 24 hours long and fixed arithmetic would miss.
                EXPECT_EQ(today, date_usec("today 00:00:00", "America/New_York"));
                EXPECT_EQ(yesterday, date_usec("yesterday 00:00:00", "America/New_York"));
                EXPECT_EQ(tomorrow, date_usec("tomorrow 00:00:00", "America/New_York"));
        });
}

TEST(ParseTimestamp, OtherZoneLeavesOurZoneAlone) {
        with_local_zone(":UTC", [] {
                usec_t t;
                ASSERT_EQ(parse_timestamp("2024-01-31 12:00:00 Asia/Tokyo", &t), 0);
                // Noon in Tokyo, nine hours ahead, is 03:00 UTC: 1706702400 - 32400 = 1706670000.
                EXPECT_EQ(t, 1706670000 * USEC_PER_SEC);
                EXPECT_STREQ(getenv("TZ"), ":UTC");
                // Reloading the zone from TZ makes tzname show what later local time calls in this
                // process would use.
                tzset();
                EXPECT_STREQ(tzname[0], "UTC");
        });
}

TEST(ParseTimestamp, FormattedTextParsesBack) {
        const char *zones[] = {":UTC", ":Europe/Berlin", ":America/New_York", ":Asia/Kolkata", ":Australia/Lord_Howe"};
        // The values run from 1 microsecond after the epoch to the last second of 9999-12-30 UTC.
        // The second and third fall in January and July 2024, so zones with summer time are tried
        // on both offsets. In New York the instant 1 is still the evening of 1969-12-31.
        const usec_t times[] = {1, 1706702400123456, 1719835200000001, 4102444799999999, 253402214399000000};
        const TimestampStyle styles[] = {TIMESTAMP_PRETTY, TIMESTAMP_US, TIMESTAMP_UTC, TIMESTAMP_US_UTC,
                                         TIMESTAMP_UNIX};
        for (const char *zone : zones)
                with_local_zone(zone, [&] {
                        for (usec_t t : times)
                                for (TimestampStyle s : styles) {
                                        char buf[FORMAT_TIMESTAMP_MAX];
                                        ASSERT_NE(format_timestamp_style(buf, sizeof buf, t, s), nullptr);
                                        SCOPED_TRACE(std::string(zone) + " " + buf);
                                        bool whole_seconds =
                                                s == TIMESTAMP_PRETTY || s == TIMESTAMP_UTC || s == TIMESTAMP_UNIX;
                                        // Styles without a fraction lose the microseconds when
                                        // formatting, so the text can give back just the whole
                                        // second: 1706702400123456 returns as 1706702400000000,
                                        // and 1 returns as 0.
                                        usec_t expected = whole_seconds ? t / USEC_PER_SEC * USEC_PER_SEC : t;
                                        usec_t got = 0;
                                        ASSERT_EQ(parse_timestamp(buf, &got), 0);
                                        EXPECT_EQ(got, expected);
                                }
                });
}

TEST(ParseTimestampDeathTest, NullText) {
        // Null text must end the process through an assertion, unlike the empty string, which
        // returns -EINVAL.
        EXPECT_DEATH(parse_timestamp(nullptr, nullptr), vxtest::assertion_failed("t"));
}

// Zone files hidden behind a private, empty zone database and /etc.
struct ZoneSandbox {
        static void run(const std::function<void(const vxtest::TempDir &etc)> &body) {
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // The tests write below this directory. If either mount fails, ASSERT
                        // returns before body runs, so nothing is written to the host's own zone
                        // database or /etc.
                        ASSERT_EQ(mount("tmpfs", "/usr/share/zoneinfo", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        vxtest::TempDir etc("h-etc");
                        // The bind mount puts the empty temporary directory over /etc, which hides
                        // the host's localtime link. etc must outlive body, since everything
                        // written to /etc lands in it.
                        ASSERT_EQ(mount(etc.path().c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
                        body(etc);
                });
        }
};

// name is relative to the zone database and may contain directories: "Good/Zone" creates Good
// first, and "Short" goes straight into the top directory. It is placed in single quotes in a
// shell command, so it must not contain one itself. A failed ASSERT returns from put, not from the
// calling test.
void put(const std::string &name, const std::string &content) {
        std::string path = "/usr/share/zoneinfo/" + name;
        std::string dir = path.substr(0, path.rfind('/'));
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        vxtest::write_file(path, content);
}

TEST(Timezones, ListFromDatabaseFiles) {
        ZoneSandbox::run([](const vxtest::TempDir &) {
                char **l = nullptr;
                // With neither tzdata.zi nor zone1970.tab present the call still succeeds and
                // lists UTC alone.
                ASSERT_EQ(get_timezones(&l), 0);
                EXPECT_EQ(strv_to_vector(l), std::vector<std::string>{"UTC"});
                // The caller owns the returned list and frees it before l is used again.
                strv_free(l);

                put("zone1970.tab", "#codes\tcoordinates\tTZ\tcomments\n"
                                    "DE,DK\t+5230+01322\tEurope/Berlin\tmost of Germany\n"
                                    "\n"
                                    "AQ\t-6617+11031\tAntarctica/Casey\n"
                                    "XX\tonlytwo\n");
                ASSERT_EQ(get_timezones(&l), 0);
                // Names come from the third tab-separated column and the comments column is
                // optional. The comment line, the blank line and the row with two columns add
                // nothing. The result is sorted, and UTC is added although the table does not name
                // it.
                EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"Antarctica/Casey", "Europe/Berlin", "UTC"}));
                strv_free(l);

                // The compiled list wins over the table once it exists.
                put("tzdata.zi", "# version\n"
                                 "R E 1981 ma - Mar lSu 1u 1 S\n"
                                 "Z Europe/Berlin 0:53:28 - LMT 1893 Ap\n"
                                 "z lower/Zone 1 - X\n"
                                 "L Europe/Berlin Arctic/Longyearbyen\n"
                                 "l Etc/UTC UTC\n"
                                 "Z Europe/Berlin 1 - CET\n"
                                 "Z\n"
                                 "L Etc/UTC\n");
                // Z lines give their name in the second field and L lines in the third, in either
                // letter case. R lines and lines with too few fields are skipped, and the repeated
                // Europe/Berlin appears once. Antarctica/Casey is gone because the table is no
                // longer read. Capitals sort before small letters, which puts lower/Zone last.
                ASSERT_EQ(get_timezones(&l), 0);
                EXPECT_EQ(strv_to_vector(l),
                          (std::vector<std::string>{"Arctic/Longyearbyen", "Europe/Berlin", "UTC", "lower/Zone"}));
                strv_free(l);

                // Any error but a missing file ends the call.
                ASSERT_EQ(unlink("/usr/share/zoneinfo/tzdata.zi"), 0);
                // A directory in place of tzdata.zi exists but cannot be read as a file.
                // zone1970.tab is still there, so this also shows that such an error does not fall
                // back to the table.
                ASSERT_EQ(mkdir("/usr/share/zoneinfo/tzdata.zi", 0755), 0);
                vxtest::Poisoned<char **> failed;
                EXPECT_EQ(get_timezones(failed.put()), -EISDIR);
                EXPECT_TRUE(failed.untouched());
        });
}

TEST(Timezones, Verify) {
        ZoneSandbox::run([](const vxtest::TempDir &) {
                // The content is built as std::string because it contains NUL bytes, which would
                // end a plain C string early.
                put("Good/Zone", std::string("TZif2") + std::string(40, '\0'));
                put("Bad/Magic", "TZix and more");
                put("Short", "TZ");
                ASSERT_EQ(mkdir("/usr/share/zoneinfo/Dir", 0755), 0);

                // UTC passes although the sandbox has no such entry. Malformed names give -EINVAL:
                // empty parts, a leading or trailing slash, "..", a space. Etc/GMT+1 is well
                // formed, so it gets as far as the lookup and gives -ENOENT. Short has fewer bytes
                // than the four-letter mark, which gives -EIO, while Bad/Magic has enough bytes
                // but the wrong ones.
                const ErrorCase cases[] = {
                        {"UTC", 0},
                        {"Good/Zone", 0},
                        {"Bad/Magic", -EBADMSG},
                        {"Short", -EIO},
                        {"Dir", -EISDIR},
                        {"Missing/Zone", -ENOENT},
                        {"", -EINVAL},
                        {"Good//Zone", -EINVAL},
                        {"/Good/Zone", -EINVAL},
                        {"Good/Zone/", -EINVAL},
                        {"Good/../Zone", -EINVAL},
                        {"Good Zone", -EINVAL},
                        {"Etc/GMT+1", -ENOENT},
                };
                for (const ErrorCase &c : cases) {
                        SCOPED_TRACE(c.input);
                        EXPECT_EQ(verify_timezone(c.input, LOG_DEBUG), c.error);
                }
                EXPECT_EQ(verify_timezone(nullptr, LOG_DEBUG), -EINVAL);
                // PATH_MAX counts the final NUL, so this name alone just fits, but not with the
                // database directory in front of it.
                EXPECT_EQ(verify_timezone(std::string(PATH_MAX - 1, 'a').c_str(), LOG_DEBUG),
                          -ENAMETOOLONG); // by open()
                // One character more and the name exceeds the limit by itself; the error must stay
                // the same.
                EXPECT_EQ(verify_timezone(std::string(PATH_MAX, 'a').c_str(), LOG_DEBUG), -ENAMETOOLONG);
        });
}

TEST(Timezones, LocalZoneFromLink) {
        ZoneSandbox::run([](const vxtest::TempDir &) {
                put("Good/Zone", "TZif");
                put("Bad/Magic", "TZix");

                char *z = nullptr;
                // With no /etc/localtime at all the zone is UTC, and that is a success. The
                // returned string belongs to the caller.
                ASSERT_EQ(get_timezone(&z), 0);
                EXPECT_STREQ(z, "UTC");
                free(z);

                // Relative targets are resolved from /etc, so "../usr/..." reaches the database
                // while plain "Good/Zone" does not. Doubled slashes and "." are tolerated.
                // zoneinfoX shows that the directory must match as a whole component, not as a
                // text prefix. Targets inside the database that are absent or invalid also give
                // -EINVAL, not the codes verify_timezone reports.
                const struct {
                        const char *target;
                        const char *zone; // nullptr: -EINVAL
                } cases[] = {
                        {"/usr/share/zoneinfo/Good/Zone", "Good/Zone"},
                        {"../usr/share/zoneinfo/Good/Zone", "Good/Zone"},
                        {"/usr//share/zoneinfo/./Good/Zone", "Good/Zone"},
                        {"/usr/share/zoneinfo/Bad/Magic", nullptr},
                        {"/usr/share/zoneinfo/Missing", nullptr},
                        {"/usr/share/zoneinfoX/Good/Zone", nullptr},
                        {"/elsewhere/Good/Zone", nullptr},
                        {"Good/Zone", nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.target);
                        // The result is ignored because the first round has no link to remove. In
                        // later rounds symlink would fail with EEXIST if the old link were still
                        // there.
                        unlink("/etc/localtime");
                        ASSERT_EQ(symlink(c.target, "/etc/localtime"), 0);
                        // Resetting z lets the failure rows check that it was left alone, and
                        // keeps free below from seeing the pointer of the previous round again.
                        z = nullptr;
                        EXPECT_EQ(get_timezone(&z), c.zone ? 0 : -EINVAL);
                        if (c.zone)
                                EXPECT_STREQ(z, c.zone);
                        else
                                EXPECT_EQ(z, nullptr);
                        free(z);
                }

                // The last link has to go first, so that the path can become a regular file
                // instead of leading to the link's target.
                ASSERT_EQ(unlink("/etc/localtime"), 0);
                vxtest::write_file("/etc/localtime", "TZif");
                vxtest::Poisoned<char *> failed;
                EXPECT_EQ(get_timezone(failed.put()), -EINVAL); // not a link
                EXPECT_TRUE(failed.untouched());
        });
}

} // namespace
