// Temporary names: forms, length limits and refused texts.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "tmpfile-util.h"

namespace {

// prefix followed by 16 lowercase hex digits.
bool is_random_name(const std::string &s, const std::string &prefix) {
        return s.size() == prefix.size() + 16 && s.starts_with(prefix) &&
               s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::string take(char *s) {
        std::string r = s;
        free(s);
        return r;
}

TEST(TempfnBuild, Forms) {
        struct Case {
                const char *path, *extra, *suffix;
                bool child;
                const char *expected;
        } cases[] = {
                {"/a/b/file", nullptr, nullptr, false, "/a/b/.#file"},
                {"file", nullptr, nullptr, false, ".#file"},
                {"file", "x", ".s", false, ".#xfile.s"},
                {"a//b/./file", "", "", false, "a/b/.#file"},
                {"../file", nullptr, "~", false, "../.#file~"},
                {"/a/b", "x", "XXXXXX", true, "/a/b/.#xXXXXXX"},
                {"/a/b/", nullptr, nullptr, true, "/a/b/.#"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *s = nullptr;
                ASSERT_EQ(tempfn_build(c.path, c.extra, c.suffix, c.child, &s), 0);
                EXPECT_EQ(take(s), c.expected);
        }
}

TEST(TempfnBuild, LongNamesAreCutToTheLongestFileName) {
        std::string fn(255, 'f');
        char *s = nullptr;
        ASSERT_EQ(tempfn_build(("/d/" + fn).c_str(), nullptr, "XXXXXX", false, &s), 0);
        EXPECT_EQ(take(s), "/d/.#" + std::string(247, 'f') + "XXXXXX");

        // extra and suffix filling all the room leave no room for the file name.
        std::string extra(200, 'e'), suffix(53, 's');
        ASSERT_EQ(tempfn_build("file", extra.c_str(), suffix.c_str(), false, &s), 0);
        EXPECT_EQ(take(s), ".#" + extra + suffix);
}

TEST(TempfnBuild, RefusedInputsLeaveTheOutputAlone) {
        std::string extra(200, 'e'), suffix(54, 's');
        struct Case {
                const char *path, *extra, *suffix;
                int error;
        } cases[] = {
                {"/a/file", "x/y", nullptr, -EINVAL},
                {"/a/file", nullptr, "s/", -EINVAL},
                {"/a/file", extra.c_str(), suffix.c_str(), -EINVAL},
                {"", nullptr, nullptr, -EINVAL},
                {"/", nullptr, nullptr, -EADDRNOTAVAIL},
                {"/a/..", nullptr, nullptr, -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *s = (char *) "untouched";
                EXPECT_EQ(tempfn_build(c.path, c.extra, c.suffix, false, &s), c.error);
                EXPECT_STREQ(s, "untouched");
        }
}

TEST(TempfnRandom, SixteenHexDigits) {
        struct Case {
                const char *path, *extra, *prefix;
        } cases[] = {
                {"/a/b/file", nullptr, "/a/b/.#file"},
                {"file", nullptr, ".#file"},
                {"file", "x", ".#xfile"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *a = nullptr, *b = nullptr;
                ASSERT_EQ(tempfn_random(c.path, c.extra, &a), 0);
                ASSERT_EQ(tempfn_random(c.path, c.extra, &b), 0);
                std::string sa = take(a), sb = take(b);
                EXPECT_TRUE(is_random_name(sa, c.prefix)) << sa;
                EXPECT_NE(sa, sb);
        }

        char *s = (char *) "untouched";
        EXPECT_EQ(tempfn_random("/a/file", "x/", &s), -EINVAL);
        EXPECT_STREQ(s, "untouched");
}

} // namespace
