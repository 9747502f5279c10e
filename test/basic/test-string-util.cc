// String helpers: prefixes, joining and formatted appending.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>

#include <string>

#include "owned.h"
#include "string-util.h"

namespace {

TEST(Startswith, PointsBehindThePrefix) {
        struct Case {
                const char *s, *prefix, *rest;
        } cases[] = {
                {"foobar", "foo", "bar"}, {"foo", "foo", ""}, {"fo", "foo", nullptr},
                {"abc", "", "abc"},       {"", "", ""},       {"", "a", nullptr},
                {"xfoo", "foo", nullptr},
        };
        for (const Case &c : cases) {
                const char *r = startswith(c.s, c.prefix);
                if (!c.rest)
                        EXPECT_EQ(r, nullptr) << c.s << " / " << c.prefix;
                else {
                        ASSERT_NE(r, nullptr) << c.s << " / " << c.prefix;
                        EXPECT_STREQ(r, c.rest);
                        EXPECT_EQ(r, c.s + strlen(c.s) - strlen(c.rest));
                }
        }
}

TEST(Strjoin, ConcatenatesUpToTheSentinel) {
        Owned<char, free> empty{strjoin_real(nullptr, static_cast<const char *>(nullptr))};
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty.get(), "");

        Owned<char, free> one{strjoin("a")};
        EXPECT_STREQ(one.get(), "a");

        std::string b = "bee";
        Owned<char, free> many{strjoin("a", b.c_str(), "", "c")};
        EXPECT_STREQ(many.get(), "abeec");

        Owned<char, free> cut{strjoin_real("x", "y", nullptr, "z", nullptr)};
        EXPECT_STREQ(cut.get(), "xy");
}

TEST(Strextendf, SeparatorOnlyAfterNonEmptyText) {
        char *x = nullptr;
        Owned<char, free> guard;
        ASSERT_EQ(strextendf_with_separator(&x, ", ", "%s", "a"), 0);
        guard.reset(x);
        EXPECT_STREQ(x, "a");
        (void) guard.release();
        ASSERT_EQ(strextendf_with_separator(&x, ", ", "%i", 2), 0);
        guard.reset(x);
        EXPECT_STREQ(x, "a, 2");

        Owned<char, free> e{strdup("")};
        char *y = e.release();
        ASSERT_EQ(strextendf_with_separator(&y, "--", "%s", "z"), 0);
        e.reset(y);
        EXPECT_STREQ(y, "z");

        (void) e.release();
        ASSERT_EQ(strextendf_with_separator(&y, nullptr, "%s", "q"), 0);
        e.reset(y);
        EXPECT_STREQ(y, "zq");
}

// Every output length across the three paths (room in the slack, the 64-byte growth, the exact
// resize), from empty and from long starting strings, against a plain concatenation.
TEST(Strextendf, AllLengthsMatchConcatenation) {
        for (size_t start : {0, 1, 10, 47, 100}) {
                for (size_t len = 0; len < 200; len += 7) {
                        std::string expected(start, 's');
                        char *x = start == 0 ? nullptr : strdup(expected.c_str());
                        std::string piece(len, 'p');
                        for (int round = 0; round < 3; round++) {
                                ASSERT_EQ(strextendf_with_separator(&x, "::", "%s|%zu", piece.c_str(), len), 0);
                                if (!expected.empty())
                                        expected += "::";
                                expected += piece + "|" + std::to_string(len);
                                ASSERT_STREQ(x, expected.c_str()) << start << " " << len << " " << round;
                                ASSERT_GE(malloc_usable_size(x), expected.size() + 1);
                        }
                        free(x);
                }
        }
}

} // namespace
