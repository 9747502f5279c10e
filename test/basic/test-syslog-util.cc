// Syslog level and facility names and the priority prefix.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>

#include "alloc-util.h"
#include "owned.h"
#include "poisoned.h"
#include "syslog-util.h"

namespace {

TEST(LogLevel, NamesAndNumbers) {
        // The index is the level, so names[3] is "err" and the loop can check both directions.
        const char *names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
        for (int i = 0; i < 8; i++) {
                EXPECT_STREQ(log_level_to_string(i), names[i]);
                EXPECT_EQ(log_level_from_string(names[i]), i);
                EXPECT_TRUE(log_level_is_valid(i));
                char *s = nullptr;
                ASSERT_EQ(log_level_to_string_alloc(i, &s), 0);
                OwnedStr guard{s};
                EXPECT_STREQ(s, names[i]);
        }
        EXPECT_EQ(log_level_to_string(-1), nullptr);
        EXPECT_EQ(log_level_to_string(8), nullptr);
        EXPECT_FALSE(log_level_is_valid(-1));
        EXPECT_FALSE(log_level_is_valid(8));

        // Besides names, numbers from 0 to 7 are accepted, also written "07" or "0x7". Names match
        // exactly: the short form "warn", capitals and a leading blank are refused.
        struct Case {
                const char *s;
                int expected;
        } cases[] = {
                {"4", 4},      {"0", 0},        {"7", 7},          {"07", 7},
                {"0x7", 7},    {"8", -EINVAL},  {"warn", -EINVAL}, {"WARNING", -EINVAL},
                {"", -EINVAL}, {"-1", -EINVAL}, {" err", -EINVAL},
        };
        for (const Case &c : cases)
                EXPECT_EQ(log_level_from_string(c.s), c.expected) << c.s;
        EXPECT_EQ(log_level_from_string(nullptr), -EINVAL);

        // Out-of-range numbers give -ERANGE here, whereas text that names no level gives -EINVAL
        // above; after both calls the result pointer must still have its old value.
        vxtest::Poisoned<char *> s;
        EXPECT_EQ(log_level_to_string_alloc(8, s.put()), -ERANGE);
        EXPECT_EQ(log_level_to_string_alloc(-1, s.put()), -ERANGE);
        EXPECT_TRUE(s.untouched());
}

// Facilities are plain numbers from 0 to 127, without the three level bits below them. Numbers
// without a name are valid too: 12 has a null name, is written "12" by the _alloc form and is read
// back as 12.
TEST(LogFacility, NamesAndNumbers) {
        struct Case {
                int facility;
                const char *name; // NULL: no name
                const char *text; // the _alloc form
        } cases[] = {
                {0, "kern", "kern"},          {1, "user", "user"}, {3, "daemon", "daemon"},
                {10, "authpriv", "authpriv"}, {11, "ftp", "ftp"},  {12, nullptr, "12"},
                {13, nullptr, "13"},          {15, nullptr, "15"}, {16, "local0", "local0"},
                {23, "local7", "local7"},     {24, nullptr, "24"}, {127, nullptr, "127"},
        };
        for (const Case &c : cases) {
                // EXPECT_STREQ counts two null pointers as equal, which the rows without a name
                // rely on.
                EXPECT_STREQ(log_facility_unshifted_to_string(c.facility), c.name) << c.facility;
                EXPECT_TRUE(log_facility_unshifted_is_valid(c.facility));
                char *s = nullptr;
                ASSERT_EQ(log_facility_unshifted_to_string_alloc(c.facility, &s), 0);
                OwnedStr guard{s};
                EXPECT_STREQ(s, c.text);
                EXPECT_EQ(log_facility_unshifted_from_string(c.text), c.facility);
        }
        // LOG_LOCAL3 from syslog.h is already shifted: 19 * 8 = 152. LOG_FAC() shifts it back to
        // 19, the number that the name yields.
        EXPECT_EQ(LOG_FAC(LOG_LOCAL3), log_facility_unshifted_from_string("local3"));

        vxtest::Poisoned<char *> s;
        EXPECT_EQ(log_facility_unshifted_to_string_alloc(128, s.put()), -ERANGE);
        EXPECT_EQ(log_facility_unshifted_to_string_alloc(-1, s.put()), -ERANGE);
        EXPECT_TRUE(s.untouched());
        EXPECT_FALSE(log_facility_unshifted_is_valid(128));
        EXPECT_EQ(log_facility_unshifted_to_string(128), nullptr);
        EXPECT_EQ(log_facility_unshifted_from_string("128"), -EINVAL);
        EXPECT_EQ(log_facility_unshifted_from_string("Kern"), -EINVAL);
        EXPECT_EQ(log_facility_unshifted_from_string(nullptr), -EINVAL);
}

// A priority is facility * 8 + level: "<30>" is 3 * 8 + 6, daemon and info. With facilities
// allowed it replaces the old value; without them a number above 7 is refused, and one up to 7
// changes the level alone: daemon with err is 27, and "<6>" makes it 30. Up to three digits are
// accepted, so "<999>" passes and "<1000>" does not.
TEST(SyslogParsePriority, Prefixes) {
        struct Case {
                const char *text;
                bool with_facility;
                int before, ret, after;
                size_t consumed;
        } cases[] = {
                {"<30>hello", true, 0, 1, 30, 4},
                {"<30>hello", false, 0, 0, 0, 0},
                {"<6>hello", false, LOG_DAEMON | LOG_ERR, 1, LOG_DAEMON | LOG_INFO, 3},
                {"<006>x", false, LOG_LOCAL0, 1, LOG_LOCAL0 | LOG_INFO, 5},
                {"<7>", false, 0, 1, 7, 3},
                {"<999>x", true, 5, 1, 999, 5},
                {"<1000>x", true, 5, 0, 5, 0},
                {"<>x", true, 5, 0, 5, 0},
                {"<a>x", true, 5, 0, 5, 0},
                {"<1a>x", true, 5, 0, 5, 0},
                {"<12", true, 5, 0, 5, 0},
                {"12>", true, 5, 0, 5, 0},
                {"", true, 5, 0, 5, 0},
        };
        for (const Case &c : cases) {
                const char *p = c.text;
                int priority = c.before;
                // A refused prefix is not reported as an error: the call returns 0 and leaves both
                // the text pointer and the priority as they were.
                EXPECT_EQ(syslog_parse_priority(&p, &priority, c.with_facility), c.ret) << c.text;
                EXPECT_EQ(priority, c.after) << c.text;
                // Both sides are const char pointers, so this compares addresses: how far p moved,
                // not the text it points to.
                EXPECT_EQ(p, c.text + c.consumed) << c.text;
        }
}

// The two long rows pin the length limit: 222 characters pass, 223 do not.
TEST(LogNamespace, NameValid) {
        struct Case {
                std::string s;
                bool valid;
        } cases[] = {
                {"foo", true},
                {"foo@bar:baz-1_2.3", true},
                {std::string(222, 'a'), true},
                {std::string(223, 'a'), false},
                {"foo*", false},
                {"foo?", false},
                {"foo[1]", false},
                {"a/b", false},
                {"/foo", false},
                {"", false},
                {".", false},
                {"..", false},
                {"foo bar", false},
                {"foo\\x2d", false}, // a valid instance string, but not safe
                {"foo\n", false},
                {"f\xc3\xb6o", false},
        };
        for (const Case &c : cases)
                EXPECT_EQ(log_namespace_name_valid(c.s.c_str()), c.valid) << c.s;
        EXPECT_FALSE(log_namespace_name_valid(nullptr));
}

// EXPECT_DEATH runs the call in a child process, so the abort does not end the test. The expected
// text is a regular expression, hence the escaped star in the second pattern; that case passes a
// valid pointer to a null string, the first one a null pointer.
TEST(SyslogParsePriorityDeathTest, NullArgumentsAbort) {
        const char *p = "<1>";
        const char *null_text = nullptr;
        int priority = 0;
        EXPECT_DEATH(syslog_parse_priority(nullptr, &priority, false), "Assertion 'p' failed");
        EXPECT_DEATH(syslog_parse_priority(&null_text, &priority, false), "Assertion '\\*p' failed");
        EXPECT_DEATH(syslog_parse_priority(&p, nullptr, false), "Assertion 'priority' failed");
}

} // namespace
