// Calendar events: the grammar, normalization and canonical form, and the next elapse in UTC,
// local time and named zones.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "alloc-util.h"
#include "calendarspec.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

// Checks the calendar event parser, its canonical text form and the search for the next matching
// time. Tables hold texts with the expected error or canonical form, and specifications with a
// start and the next elapse. Generated texts then test that printing and parsing again changes
// nothing. Times in UTC are compared directly, named zones against precomputed instants, and local
// time in a forked child, because TZ belongs to the whole process. Several tests also check that
// failures leave the output untouched and that a null output is accepted.
struct ParseCase {
        const char *text;
        int error;             // 0: parses
        const char *canonical; // with error 0
};

// Some rows rest on arithmetic. Seconds are stored as microseconds in an int, so "*:*:2148" needs
// 2148000000, which is above 2147483647, and gives -ERANGE. The range 1..8/2 matches 1, 3, 5 and
// 7, so its end is printed as 07. Three adjacent weekdays are joined to a range, while two stay a
// list, as in "Wed,Thu". Years of two digits turn at 70: 70 is 1970 and 69 is 2069. A fraction is
// rounded to microseconds, so 1.0000005 becomes 01.000001.
const ParseCase parse_cases[] = {
        {"Mon..Fri 9:00", 0, "Mon..Fri *-*-* 09:00:00"},
        {"Sat,Sun", 0, "Sat,Sun *-*-* 00:00:00"},
        {"Mon,Tue,Wed", 0, "Mon..Wed *-*-* 00:00:00"},
        {"Mon,Wed-Thu,Sat..Sun 1:2", 0, "Mon,Wed,Thu,Sat,Sun *-*-* 01:02:00"},
        {"Tue..Sun", 0, "Tue..Sun *-*-* 00:00:00"},
        {"monday 12:00", 0, "Mon *-*-* 12:00:00"},
        {"Mon..Sun", 0, "*-*-* 00:00:00"},
        {"Fri..Mon", -EINVAL, nullptr},
        {"Mon.. 12:00", -EINVAL, nullptr},
        {"Mon.Tue", -EINVAL, nullptr},
        {"Mon-Tue-Wed", -EINVAL, nullptr},
        {"Mon,Foo", -EINVAL, nullptr},
        {"Monx", -EINVAL, nullptr},
        {"Mon, 12:00", 0, "Mon *-*-* 12:00:00"},
        {"12:00", 0, "*-*-* 12:00:00"},
        {"2023", -EINVAL, nullptr},
        {"*-*-* *:*:*", 0, "*-*-* *:*:*"},
        {"*:0/15", 0, "*-*-* *:00/15:00"},
        {"02-29", 0, "*-02-29 00:00:00"},
        {"24-12-24", 0, "2024-12-24 00:00:00"},
        {"70-01-01", 0, "1970-01-01 00:00:00"},
        {"69-01-01", 0, "2069-01-01 00:00:00"},
        {"*-02~03", 0, "*-02~03 00:00:00"},
        {"*-02~01..03", 0, "*-02~01..03 00:00:00"},
        {"*-02~29", -EINVAL, nullptr},
        {"*~02~03", -EINVAL, nullptr},
        {"*-*-*~03", -EINVAL, nullptr},
        {"*:*:1.5", 0, "*-*-* *:*:01.500000"},
        {"*:*:1.0000005", 0, "*-*-* *:*:01.000001"},
        {"*:*:1.0000004", 0, "*-*-* *:*:01"},
        {"*:*:0/20.5", 0, "*-*-* *:*:00/20.500000"},
        {"*:*:1.", -EINVAL, nullptr},
        {"*:*:01..01.5", -EINVAL, nullptr},
        {"*:*:01..02", 0, "*-*-* *:*:01..02"},
        {"*:*:60", -EINVAL, nullptr},
        {"*:*:2147483648", -ERANGE, nullptr},
        {"*:*:2148", -ERANGE, nullptr},
        {"00..59/0", -ERANGE, nullptr},
        {"*:00..59/0", -ERANGE, nullptr},
        {"*-*-2147483647", -EINVAL, nullptr},
        {"*-*-99999999999999999999", -ERANGE, nullptr},
        {"@1700000000", 0, "2023-11-14 22:13:20 UTC"},
        {"@1700000000 x", -EINVAL, nullptr},
        {"@", -EINVAL, nullptr},
        {"@18446744073710", -ERANGE, nullptr},
        {"daily UTC", 0, "*-*-* 00:00:00 UTC"},
        {"Daily", 0, "*-*-* 00:00:00"},
        {"minutely", 0, "*-*-* *:*:00"},
        {"hourly", 0, "*-*-* *:00:00"},
        {"monthly", 0, "*-*-01 00:00:00"},
        {"anually", 0, "*-01-01 00:00:00"},
        {"weekly", 0, "Mon *-*-* 00:00:00"},
        {"quarterly", 0, "*-01,04,07,10-01 00:00:00"},
        {"semi-annually", 0, "*-01,07-01 00:00:00"},
        {"1..7/2:00", 0, "*-*-* 01..07/2:00:00"},
        {"1..8/2:00", 0, "*-*-* 01..07/2:00:00"},
        {"5..5:00", 0, "*-*-* 05:00:00"},
        {"3,1,3:00", 0, "*-*-* 01,03:00:00"},
        {"2024-1..3,2..5-1", 0, "2024-01..03,02..05-01 00:00:00"},
        {"*-*-* 12:00 Europe/Berlin", 0, "*-*-* 12:00:00 Europe/Berlin"},
        {"*-*-* 12:00 UTC", 0, "*-*-* 12:00:00 UTC"},
        {"*-*-* 12:00 utc", 0, "*-*-* 12:00:00 UTC"},
        {"*-*-* 12:00 No/Such_Zone", -EINVAL, nullptr},
        {" UTC", -EINVAL, nullptr},
        {"", -EINVAL, nullptr},
        {"2200-01-01", -EINVAL, nullptr},
        {"1969-01-01", -EINVAL, nullptr},
        {"*-13-01", -EINVAL, nullptr},
        {"24:00", -EINVAL, nullptr},
        {"12:00:00 x", -EINVAL, nullptr},
        {"12:00x", -EINVAL, nullptr},
        {"*-*-*x", -EINVAL, nullptr},
        {"-1:00", -EINVAL, nullptr},
};

// Copies the text into a std::string, as the buffer is freed on return. A failed conversion is
// recorded, and an empty string is returned.
std::string canonical(const CalendarSpec *c) {
        OwnedStr s;
        EXPECT_EQ(calendar_spec_to_string(c, s.put()), 0);
        return s ? s.get() : "";
}

TEST(CalendarSpec, ParsesAndPrints) {
        for (const ParseCase &t : parse_cases) {
                SCOPED_TRACE(t.text);
                // Starts with a marker value, so that untouched() can tell whether the parser
                // wrote to its output.
                vxtest::Poisoned<CalendarSpec *, calendar_spec_free> c;
                int r = calendar_spec_from_string(t.text, c.put());
                ASSERT_EQ(r, t.error);
                // A null output only checks the text, and must give the same code as a real parse.
                EXPECT_EQ(calendar_spec_from_string(t.text, nullptr), t.error);
                if (t.error != 0) {
                        // On failure the caller's pointer keeps its old value, so callers must
                        // look at the return code first.
                        EXPECT_TRUE(c.untouched());
                        continue;
                }
                EXPECT_TRUE(calendar_spec_valid(c.get()));
                std::string s = canonical(c.get());
                EXPECT_EQ(s, t.canonical);

                // The canonical form parses back to itself.
                OwnedCalendarSpec again;
                ASSERT_EQ(calendar_spec_from_string(s.c_str(), again.put()), 0);
                // Compared as text, which also covers the weekday, zone and range parts without
                // comparing the structures.
                EXPECT_EQ(canonical(again.get()), s);
        }
}

TEST(CalendarSpec, StoresNormalizedComponents) {
        OwnedCalendarSpec c;
        ASSERT_EQ(calendar_spec_from_string("*-*-* *:*:1.5", c.put()), 0);
        ASSERT_NE(c->microsecond, nullptr);
        // 1.5 seconds times 1000000; the field counts microseconds although the text is in
        // seconds.
        EXPECT_EQ(c->microsecond->start, 1500000);
        // -1 stands for a single value without an end of range.
        EXPECT_EQ(c->microsecond->stop, -1);
        EXPECT_EQ(c->microsecond->next, nullptr);
        // No weekday was given, which is stored as -1 and not as a mask with all days set.
        EXPECT_EQ(c->weekdays_bits, -1);
        // A "*" is stored as an empty list, so null means that each year matches.
        EXPECT_EQ(c->year, nullptr);

        ASSERT_EQ(calendar_spec_from_string("*-*-* 3,1,3,1..8/2:00", c.put()), 0);
        std::vector<std::array<int, 3>> got;
        for (const CalendarComponent *i = c->hour; i; i = i->next)
                got.push_back({i->start, i->stop, i->repeat});
        // The text lists 3, 1, 3 and 1..8/2. The entries come out sorted, the second 3 is dropped
        // and the end 8 becomes 7. The single 1 stays although the range covers it too, since only
        // equal entries are merged.
        EXPECT_EQ(got, (std::vector<std::array<int, 3>>{{1, -1, 0}, {1, 7, 2}, {3, -1, 0}}));

        ASSERT_EQ(calendar_spec_from_string("*-*-* 00:00 Etc/UTC", c.put()), 0);
        // A zone name is kept as written, even one that means UTC; only the plain word sets the
        // utc flag and leaves timezone null.
        EXPECT_STREQ(c->timezone, "Etc/UTC");
        ASSERT_EQ(calendar_spec_from_string("*-*-* 00:00 UTC", c.put()), 0);
        EXPECT_TRUE(c->utc);
        EXPECT_EQ(c->timezone, nullptr);
}

TEST(CalendarSpec, LimitsComponentsPerField) {
        // The last accepted count and the first refused one.
        for (int n : {241, 242}) {
                std::string text = "*-*-* 00:00:";
                // The values repeat after 60, so a list of 242 has just 60 different ones and is
                // still refused. The limit therefore counts the entries as written, before
                // duplicates are dropped.
                for (int i = 0; i < n; i++)
                        text += (i ? "," : "") + std::to_string(i % 60);
                EXPECT_EQ(calendar_spec_from_string(text.c_str(), nullptr), n == 241 ? 0 : -ENOBUFS) << n;
        }
}

TEST(CalendarSpec, ValidityOfHandBuiltSpecs) {
        OwnedCalendarSpec c;
        ASSERT_EQ(calendar_spec_from_string("*-*-* 00:00", c.put()), 0);
        // Seven weekdays fill bits 0 to 6, which makes 127 the largest mask; 128 sets an eighth
        // bit.
        c->weekdays_bits = 128;
        EXPECT_FALSE(calendar_spec_valid(c.get()));
        // Set back to a valid value first, so that the last check can fail only because of the
        // repeat.
        c->weekdays_bits = 127;
        EXPECT_TRUE(calendar_spec_valid(c.get()));
        // The hour starts at 0, so one step leads to 24, while the field ends at 23.
        c->hour->repeat = 24; // steps past the field
        EXPECT_FALSE(calendar_spec_valid(c.get()));
}

// A random but well-formed component text for a field of from..to, in the field's own units.
std::string random_chain(std::mt19937 &rng, int from, int to, bool seconds) {
        // Both ends are included, and a must not be greater than b, which the calls below have to
        // ensure.
        auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
        if (pick(0, 4) == 0)
                return "*";
        std::string s;
        int n = pick(1, 4);
        for (int i = 0; i < n; i++) {
                if (i)
                        s += ",";
                int start = pick(from, to);
                s += std::to_string(start);
                // The digits follow the point without leading zeros, so a pick of 5 gives ".5",
                // which is 500000 microseconds and not 5.
                if (seconds && pick(0, 2) == 0)
                        s += "." + std::to_string(pick(1, 999999));
                // A range needs an end of at least start + 1, which lies above the start even when
                // that has a fraction. Repeats are at most to - start, so a step stays inside the
                // field. With start equal to to, neither branch is taken, because pick(1, 0) would
                // be an invalid interval.
                if (start + 1 < to && pick(0, 1)) {
                        s += ".." + std::to_string(pick(start + 1, to));
                        if (pick(0, 1))
                                s += "/" + std::to_string(pick(1, to - start));
                } else if (start < to && pick(0, 3) == 0)
                        s += "/" + std::to_string(pick(1, to - start));
        }
        return s;
}

TEST(CalendarSpec, PrintingIsAFixedPointOverGeneratedSpecs) {
        static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        // A fixed seed repeats the same texts in each run of one build. The standard leaves the
        // results of uniform_int_distribution to the library, so another one may produce different
        // texts.
        std::mt19937 rng(4711);
        int parsed = 0;
        for (int i = 0; i < 2000; i++) {
                std::string text;
                if (rng() % 2) {
                        unsigned a = rng() % 7, b = rng() % 7;
                        // The smaller index comes first, because a range such as "Fri..Mon" is
                        // refused: picks of 4 and 0 give "Mon..Fri" or "Mon,Fri".
                        text = std::string(days[std::min(a, b)]) + (rng() % 2 ? ".." : ",") + days[std::max(a, b)] +
                               " ";
                }
                // The bounds keep to what the parser accepts: 1969 and 2200 are refused as years,
                // and a day counted from the end of the month with "~" may be at most 28.
                text += random_chain(rng, 1970, 2199, false) + "-" + random_chain(rng, 1, 12, false) +
                        (rng() % 4 ? "-" : "~") + random_chain(rng, 1, 28, false) + " " +
                        random_chain(rng, 0, 23, false) + ":" + random_chain(rng, 0, 59, false) + ":" +
                        random_chain(rng, 0, 58, true);
                if (rng() % 5 == 0)
                        text += " UTC";
                // Puts the generated text into each failure message, as a loop index alone would
                // not tell what was parsed.
                SCOPED_TRACE(text);

                OwnedCalendarSpec c;
                int r = calendar_spec_from_string(text.c_str(), c.put());
                if (r < 0) {
                        // Only the field checks may refuse a generated text, never the grammar.
                        EXPECT_EQ(r, -EINVAL);
                        // A refused text has no canonical form to compare and does not add to
                        // parsed.
                        continue;
                }
                parsed++;
                std::string first = canonical(c.get());
                OwnedCalendarSpec again;
                ASSERT_EQ(calendar_spec_from_string(first.c_str(), again.put()), 0) << first;
                EXPECT_EQ(canonical(again.get()), first);
        }
        // Refused texts are skipped above, so without this bound the test would pass even if none
        // of them parsed. More than half of the 2000 must get through.
        EXPECT_GT(parsed, 1000);
}

usec_t utc_usec(int y, int mo, int d, int h, int mi, int s, int us = 0) {
        // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and
        // 2.
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // timegm() reads the fields as UTC whatever TZ says. The seconds are scaled first and the
        // microseconds added afterwards.
        return static_cast<usec_t>(timegm(&tm)) * USEC_PER_SEC + static_cast<usec_t>(us);
}

struct NextCase {
        const char *spec;
        // Exclusive: an elapse at exactly this time does not count.
        usec_t after;
        int error;
        // Read only when error is 0.
        usec_t next;
};

TEST(CalendarSpec, NextElapseInUtc) {
        // One microsecond before midnight gives that midnight, but midnight itself gives the next
        // day. Days with "~" count from the end of the month: ~03 in February 2023 is 28 - 2 = 26,
        // and ~01..03 in February 2024 covers 27 to 29. The pattern 0/20.5 matches 0, 20.5 and 41
        // seconds; the next step, 61.5, leaves the minute, so the search goes on at second 0 of
        // the next one. The last two rows differ by one microsecond and separate "no further
        // elapse" from "start out of range".
        const NextCase cases[] = {
                {"*-*-* 00:00:00 UTC", utc_usec(2024, 3, 5, 12, 0, 0), 0, utc_usec(2024, 3, 6, 0, 0, 0)},
                {"*-*-* 00:00:00 UTC", utc_usec(2024, 3, 6, 0, 0, 0), 0, utc_usec(2024, 3, 7, 0, 0, 0)},
                {"*-*-* 00:00:00 UTC", utc_usec(2024, 3, 6, 0, 0, 0) - 1, 0, utc_usec(2024, 3, 6, 0, 0, 0)},
                {"*-02-29 00:00:00 UTC", utc_usec(2023, 3, 1, 0, 0, 0), 0, utc_usec(2024, 2, 29, 0, 0, 0)},
                {"*-02-29 00:00:00 UTC", utc_usec(2024, 2, 29, 0, 0, 0), 0, utc_usec(2028, 2, 29, 0, 0, 0)},
                {"*-02-30 UTC", utc_usec(2024, 1, 1, 0, 0, 0), -ENOENT, 0},
                {"*-02-30 UTC", 0, -ENOENT, 0},
                {"*-*~01 UTC", utc_usec(2024, 1, 15, 0, 0, 0), 0, utc_usec(2024, 1, 31, 0, 0, 0)},
                {"*-*~01 UTC", utc_usec(2024, 1, 31, 0, 0, 0), 0, utc_usec(2024, 2, 29, 0, 0, 0)},
                {"*-*~01..03 UTC", utc_usec(2024, 2, 1, 0, 0, 0), 0, utc_usec(2024, 2, 27, 0, 0, 0)},
                {"*-*~03 UTC", utc_usec(2023, 2, 1, 0, 0, 0), 0, utc_usec(2023, 2, 26, 0, 0, 0)},
                // 2024-03-04 is a Monday.
                {"Mon *-*-* 00:00:00 UTC", utc_usec(2024, 3, 4, 12, 0, 0), 0, utc_usec(2024, 3, 11, 0, 0, 0)},
                {"Sat,Sun 10:00 UTC", utc_usec(2024, 3, 4, 12, 0, 0), 0, utc_usec(2024, 3, 9, 10, 0, 0)},
                {"Fri *-*-13 UTC", utc_usec(2024, 1, 1, 0, 0, 0), 0, utc_usec(2024, 9, 13, 0, 0, 0)},
                {"Mon 2024-03-05 UTC", 0, -ENOENT, 0},
                {"*:*:0/20.5 UTC", utc_usec(2024, 3, 4, 12, 0, 0), 0, utc_usec(2024, 3, 4, 12, 0, 20, 500000)},
                {"*:*:0/20.5 UTC", utc_usec(2024, 3, 4, 12, 0, 20, 500000), 0, utc_usec(2024, 3, 4, 12, 0, 41)},
                {"*:*:0/20.5 UTC", utc_usec(2024, 3, 4, 12, 0, 41), 0, utc_usec(2024, 3, 4, 12, 1, 0)},
                {"*:*:* UTC", utc_usec(2024, 3, 4, 12, 0, 0, 250000), 0, utc_usec(2024, 3, 4, 12, 0, 1)},
                {"2199-12-31 23:59:59 UTC", utc_usec(2199, 1, 1, 0, 0, 0), 0, utc_usec(2199, 12, 31, 23, 59, 59)},
                {"2199-12-31 23:59:59 UTC", utc_usec(2199, 12, 31, 23, 59, 59), -ENOENT, 0},
                {"2024-01-01 UTC", utc_usec(2024, 6, 1, 0, 0, 0), -ENOENT, 0},
                {"quarterly UTC", utc_usec(2024, 1, 1, 0, 0, 0), 0, utc_usec(2024, 4, 1, 0, 0, 0)},
                {"daily UTC", UINT64_C(253402214399000000), -ENOENT, 0},
                {"daily UTC", UINT64_C(253402214399000001), -EINVAL, 0},
        };
        for (const NextCase &t : cases) {
                SCOPED_TRACE(std::string(t.spec) + " after " + std::to_string(t.after));
                OwnedCalendarSpec c;
                ASSERT_EQ(calendar_spec_from_string(t.spec, c.put()), 0);
                // Poisoned again, to prove that a search without a result writes nothing.
                vxtest::Poisoned<usec_t> next;
                ASSERT_EQ(calendar_spec_next_usec(c.get(), t.after, next.put()), t.error);
                if (t.error == 0)
                        EXPECT_EQ(next.get(), t.next);
                else
                        EXPECT_TRUE(next.untouched());
        }
}

struct ZoneCase {
        const char *spec;
        time_t after;
        // In seconds, like after. The distance shows the clock change: noon in Berlin across the
        // end of summer time lies 82800 seconds, or 23 hours, after a start at 14:00 local time.
        // The New York row for minute 30 moves on by only 2700 seconds, from 01:45 to 03:30 on the
        // wall clock.
        time_t next;
};

// Expected instants come from an independent zone implementation (Python's zoneinfo): the first
// wall-clock time in the zone that matches, exists, and lies after the start.
const ZoneCase zone_cases[] = {
        {"*-*-* 02:30:00 Europe/Berlin", 1711800000, 1711931400},    // skipped hour: the next day's
        {"*-*-* 12:00:00 Europe/Berlin", 1729944000, 1730026800},    // across the end of summer time
        {"*-*-* 12:00:00 America/New_York", 1710007200, 1710086400}, // across its start
        {"*-*-* *:30:00 America/New_York", 1710053100, 1710055800},  // 02:30 does not exist that night
        {"*-*-* 00:00:00 Asia/Kolkata", 1704067200, 1704133800},
        {"*-*-* 09:00:00 Australia/Sydney", 1712361600, 1712444400},
};

TEST(CalendarSpec, NextElapseInNamedZonesLeavesOurZoneAlone) {
        const char *tz_before = getenv("TZ");
        // Copied, because the string from getenv() may change with the environment. An unset TZ is
        // stored as empty text, so the check at the end compares separately whether it was set.
        std::string saved = tz_before ? tz_before : "";
        // tzname is filled from TZ by tzset(), so it has to run before the names are saved.
        tzset();
        std::string name0 = tzname[0], name1 = tzname[1];

        for (const ZoneCase &t : zone_cases) {
                SCOPED_TRACE(t.spec);
                OwnedCalendarSpec c;
                ASSERT_EQ(calendar_spec_from_string(t.spec, c.put()), 0);
                usec_t next = 0;
                ASSERT_EQ(calendar_spec_next_usec(c.get(), static_cast<usec_t>(t.after) * USEC_PER_SEC, &next), 0);
                EXPECT_EQ(next, static_cast<usec_t>(t.next) * USEC_PER_SEC);
        }

        // Errors of the computation in the child reach the caller.
        OwnedCalendarSpec c;
        // February 30 passes the parser, since each field is within its own range; only the search
        // finds that no such day exists.
        ASSERT_EQ(calendar_spec_from_string("*-02-30 Europe/Berlin", c.put()), 0);
        EXPECT_EQ(calendar_spec_next_usec(c.get(), 0, nullptr), -ENOENT);
        ASSERT_EQ(calendar_spec_from_string("daily Europe/Berlin", c.put()), 0);
        EXPECT_EQ(calendar_spec_next_usec(c.get(), UINT64_C(253402214399000001), nullptr), -EINVAL);

        const char *tz_after = getenv("TZ");
        // Tells an unset TZ from an empty one, which the comparison of the texts alone would treat
        // as equal.
        EXPECT_EQ(tz_after != nullptr, tz_before != nullptr);
        EXPECT_EQ(tz_after ? tz_after : "", saved);
        // The names are compared as well, because the C library keeps them apart from the
        // environment variable.
        EXPECT_EQ(tzname[0], name0);
        EXPECT_EQ(tzname[1], name1);
}

// Runs body in a child with TZ set to zone; the child's failed expectations fail the test.
template <class F>
void in_zone(const char *zone, F body) {
        // TZ and tzname belong to the process, so changing them in a child leaves the other tests
        // in their own zone.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                setenv("TZ", zone, 1);
                // Makes the C library take over the new TZ before body uses local time.
                tzset();
                body();
                // The child must end here, or it would return into the test runner and go on with
                // the remaining tests a second time. An ASSERT that fails in body leaves only
                // body, so this line is still reached.
                vxtest::exit_child(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has not exited normally, so a crash in body fails the test
        // too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CalendarSpec, LocalTimeAndZoneAbbreviations) {
        in_zone(":Europe/Berlin", [] {
                OwnedCalendarSpec c;
                ASSERT_EQ(calendar_spec_from_string("daily CEST", c.put()), 0);
                // Index of the matching name in the local zone: 1 is the summer time name CEST,
                // and 0 the standard time name CET.
                EXPECT_EQ(c->dst, 1);
                EXPECT_EQ(canonical(c.get()), "*-*-* 00:00:00 CEST");
                // The abbreviation is matched without regard to case and printed in the zone's own
                // spelling.
                ASSERT_EQ(calendar_spec_from_string("12:00 cet", c.put()), 0);
                EXPECT_EQ(c->dst, 0);
                EXPECT_EQ(canonical(c.get()), "*-*-* 12:00:00 CET");
                // The abbreviation must be a word of its own.
                EXPECT_EQ(calendar_spec_from_string("CET", nullptr), -EINVAL);

                // Local time without a zone: the same answers as the oracle's for this zone.
                ASSERT_EQ(calendar_spec_from_string("*-*-* 02:30:00", c.put()), 0);
                usec_t next = 0;
                // The same start and result as the first Berlin row of zone_cases, so local time
                // and the named zone must agree: 02:30 is skipped on the night of the change, and
                // the answer lies 131400 seconds, or 36.5 hours, ahead.
                ASSERT_EQ(calendar_spec_next_usec(c.get(), UINT64_C(1711800000) * USEC_PER_SEC, &next), 0);
                EXPECT_EQ(next, UINT64_C(1711931400) * USEC_PER_SEC);
                ASSERT_EQ(calendar_spec_from_string("*-*-* 12:00:00", c.put()), 0);
                ASSERT_EQ(calendar_spec_next_usec(c.get(), UINT64_C(1729944000) * USEC_PER_SEC, &next), 0);
                EXPECT_EQ(next, UINT64_C(1730026800) * USEC_PER_SEC);
        });
}

} // namespace
