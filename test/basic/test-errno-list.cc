// Errno names, checked against the C library's own names.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "death-text.h"
#include "errno-list.h"

namespace {

using vxtest::assertion_failed;

// The C library's strerrorname_np() serves as the reference: a number must have a name in both
// places or in neither, and the name found must lead back to the same number through
// errno_from_name().
TEST(ErrnoList, NamesMatchTheCLibrary) {
        EXPECT_EQ(errno_to_name(0), nullptr);
        size_t named = 0;
        for (int i = 1; i < 300; i++) {
                const char *expected = strerrorname_np(i);
                SCOPED_TRACE(i);
                EXPECT_STREQ(errno_to_name(i), expected);
                // The sign is ignored, so a negative return value can be named without being
                // negated first.
                EXPECT_STREQ(errno_to_name(-i), expected);
                if (!expected)
                        continue;
                named++;
                EXPECT_EQ(errno_from_name(expected), i);
                std::string lower{expected};
                for (char &c : lower)
                        c = (char) tolower((unsigned char) c);
                EXPECT_EQ(errno_from_name(lower.c_str()), i) << lower;
        }
        // The numbers 1 to 133 minus the two gaps at 41 and 58 leave 131. The count also shows
        // that the loop did not skip everything because the reference returned null.
        EXPECT_EQ(named, 131U);
        EXPECT_EQ(errno_to_name(41), nullptr);
        EXPECT_EQ(errno_to_name(58), nullptr);
        EXPECT_EQ(errno_to_name(134), nullptr);
        // INT_MIN has no positive counterpart in an int, so a plain negation would overflow; the
        // lookup must still answer null.
        EXPECT_EQ(errno_to_name(INT_MIN), nullptr);
        EXPECT_EQ(errno_to_name(INT_MAX), nullptr);
}

// Two names can share one number, so the lookup by name accepts both while the lookup by number
// has to settle on one of them.
TEST(ErrnoList, AliasesAreNamesButNeverAnswers) {
        struct Case {
                const char *alias;
                int value;
                const char *canonical;
        } cases[] = {
                {"EWOULDBLOCK", EWOULDBLOCK, "EAGAIN"},
                {"EDEADLOCK", EDEADLOCK, "EDEADLK"},
                {"ENOTSUP", ENOTSUP, "EOPNOTSUPP"},
        };
        for (const Case &c : cases) {
                EXPECT_EQ(errno_from_name(c.alias), c.value);
                EXPECT_STREQ(errno_to_name(c.value), c.canonical);
                // Checks the table's third column against the C library too, so the expected
                // choice isn't merely this test's opinion.
                EXPECT_STREQ(strerrorname_np(c.value), c.canonical);
        }
        EXPECT_EQ(errno_from_name("eWouldBlock"), EAGAIN);
        EXPECT_EQ(errno_from_name("enotsup"), EOPNOTSUPP);
}

TEST(ErrnoList, UnknownNames) {
        // Near misses in length, spelling and surrounding characters, such as "EN0ENT" with a zero
        // for the letter O. The error is negative, so it can't be mistaken for a found number.
        for (const char *name : {"", "E", "ENOENTX", "ENOEN", "EN0ENT", " ENOENT", "ENOENT ", "ENOENT\n", "ENOENT/",
                                 "EHWPOISONX", "EPROTONOSUPPORTX", "2", "ESUCCESS", "E2SMALL"})
                EXPECT_EQ(errno_from_name(name), -EINVAL) << name;

        // Every one-byte change of every name, except changes of ASCII case.
        for (int i = 1; i <= 133; i++) {
                const char *name = errno_to_name(i);
                if (!name)
                        continue;
                for (size_t k = 0; name[k]; k++)
                        for (char c : {'A', 'Q', 'z', '0', '\xc5'}) {
                                std::string s{name};
                                // The lookup ignores case, so writing 'A' over an 'a' or 'A' would
                                // leave the same name and prove nothing.
                                if (tolower((unsigned char) s[k]) == tolower((unsigned char) c))
                                        continue;
                                s[k] = c;
                                // A change may land on another name (EBADE -> EBADF), never on a non-name.
                                int r = errno_from_name(s.c_str());
                                if (r == -EINVAL)
                                        continue;
                                const char *hit = errno_to_name(r);
                                // Going back from the number must spell the changed string itself.
                                // A lookup that accepted a near match would return a number whose
                                // name differs from s.
                                EXPECT_TRUE(hit && strcasecmp(hit, s.c_str()) == 0) << s;
                        }
        }
}

TEST(ErrnoListDeathTest, NullName) {
        EXPECT_DEATH(errno_from_name(nullptr), assertion_failed("name"));
}

} // namespace
