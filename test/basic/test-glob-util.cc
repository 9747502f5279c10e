// Glob patterns: prefixes, matches, braces, no dot entries and errno results.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "death-text.h"
#include "glob-util.h"
#include "poisoned.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;

// Copies a NULL-terminated string array, such as gl_pathv, so a comparison does not depend on
// match order. A null array gives an empty set. Duplicates collapse, so a test that cares about
// repeats needs a multiset instead.
std::set<std::string> to_set(char *const *l) {
        std::set<std::string> s;
        for (char *const *i = l; i && *i; i++)
                s.insert(*i);
        return s;
}

// The prefix ends at the last slash before the first component that holds a glob character: in
// "/a/b?/c*" that component is "b?", which leaves "/a/". A path without glob characters comes back
// whole, and -ENOENT means nothing stands before the glob.
TEST(GlobNonGlobPrefix, Cases) {
        struct Case {
                const char *path;
                int r;
                const char *prefix;
        } cases[] = {
                {"/etc/foo/*.conf", 0, "/etc/foo/"},
                {"/etc/x", 0, "/etc/x"},
                {"/etc/x/", 0, "/etc/x/"},
                {"/a/b?/c*", 0, "/a/"},
                {"/a[/b/c", 0, "/"},
                {"/*", 0, "/"},
                {"rel/dir/[ab]", 0, "rel/dir/"},
                {"*.conf", -ENOENT, nullptr},
                {"a?/b", -ENOENT, nullptr},
                {"", -ENOENT, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                vxtest::Poisoned<char *, free> prefix;
                ASSERT_EQ(glob_non_glob_prefix(c.path, prefix.put()), c.r);
                // Error rows carry no prefix to compare, and the call must leave the output
                // pointer as it was.
                if (c.r < 0) {
                        EXPECT_TRUE(prefix.untouched());
                        continue;
                }
                EXPECT_STREQ(prefix.get(), c.prefix);
        }
}

// gtest builds a new fixture for each test, so every test starts from the same small tree and may
// not rely on files made by another.
class GlobTree : public ::testing::Test {
      protected:
        void SetUp() override {
                for (const char *name : {"a.conf", "b.conf", "c.txt", ".hidden.conf"})
                        vxtest::make_file(dir + "/" + name);
                vxtest::make_dir(dir + "/sub");
                vxtest::make_file(dir + "/sub/x.conf");
        }

        std::string path(const char *p) const { return dir + "/" + p; }

        vxtest::TempDir tmp{"test-glob-util"};
        // Refers to the string held by tmp, so tmp has to be declared first: members are
        // initialized in declaration order.
        const std::string &dir = tmp.path();
};

TEST_F(GlobTree, SafeGlobSortsAndHidesDotEntries) {
        // Zeroed because safe_glob() keeps callbacks it finds in the struct, as
        // CallerCallbacksKept shows; stray pointers there would be called.
        glob_t g = {};
        ASSERT_EQ(safe_glob(path("*.conf").c_str(), 0, &g), 0);
        ASSERT_EQ(g.gl_pathc, 2u);
        EXPECT_EQ(g.gl_pathv[0], path("a.conf"));
        EXPECT_EQ(g.gl_pathv[1], path("b.conf"));
        globfree(&g);

        // The C library's own readers would add "." and ".." here.
        g = {};
        ASSERT_EQ(safe_glob(path(".*").c_str(), 0, &g), 0);
        EXPECT_EQ(to_set(g.gl_pathv), std::set<std::string>{path(".hidden.conf")});
        globfree(&g);

        g = {};
        // GLOB_PERIOD lets "*" match .hidden.conf, but "." and ".." must still stay out.
        ASSERT_EQ(safe_glob(path("*").c_str(), GLOB_PERIOD, &g), 0);
        EXPECT_EQ(to_set(g.gl_pathv), (std::set<std::string>{path("a.conf"), path("b.conf"), path("c.txt"),
                                                             path(".hidden.conf"), path("sub")}));
        globfree(&g);

        // Entry types decide directory-only matches.
        g = {};
        ASSERT_EQ(safe_glob(path("*/").c_str(), 0, &g), 0);
        EXPECT_EQ(to_set(g.gl_pathv), std::set<std::string>{path("sub/")});
        globfree(&g);
}

TEST_F(GlobTree, NoMatch) {
        glob_t g = {};
        EXPECT_EQ(safe_glob(path("*.none").c_str(), 0, &g), -ENOENT);
        globfree(&g);
        g = {};
        // A missing parent directory gives the same result as a pattern that matches nothing.
        EXPECT_EQ(safe_glob(path("missing/*").c_str(), 0, &g), -ENOENT);
        globfree(&g);

        vxtest::Poisoned<char *> first;
        // Unlike safe_glob(), no match is a plain 0 here, and the output is overwritten with NULL.
        // A caller that only wants the answer may pass no output at all.
        EXPECT_EQ(glob_first(path("*.none").c_str(), first.put()), 0);
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(glob_first(path("*.none").c_str(), nullptr), 0);

        // The saved address shows that a failed extend neither replaces nor reallocates the
        // caller's list.
        char **l = strv_new("kept"), **before = l;
        EXPECT_EQ(glob_extend(&l, path("*.none").c_str(), 0), -ENOENT);
        EXPECT_EQ(l, before);
        EXPECT_EQ(to_set(l), std::set<std::string>{"kept"});
        strv_free(l);
}

TEST_F(GlobTree, FirstAndExtendExpandBraces) {
        char *first = nullptr;
        EXPECT_EQ(glob_first(path("{a,b}.conf").c_str(), &first), 1);
        EXPECT_TRUE(first == path("a.conf") || first == path("b.conf")) << first;
        free(first);
        EXPECT_EQ(glob_first(path("sub/*").c_str(), nullptr), 1);

        char **l = strv_new("kept");
        // The return value counts the new matches, 2, and not the resulting length, 3.
        EXPECT_EQ(glob_extend(&l, path("{a,b}.conf").c_str(), 0), 2);
        EXPECT_EQ(glob_extend(&l, path("{a,sub/x}.conf").c_str(), 0), 2);
        // Appended, and not de-duplicated.
        ASSERT_EQ(strv_length(l), 5u);
        EXPECT_STREQ(l[0], "kept");
        // Covers l[1] to l[4]. A multiset is needed since a.conf is matched by both calls and must
        // appear twice.
        std::multiset<std::string> added(l + 1, l + 5);
        EXPECT_EQ(added,
                  (std::multiset<std::string>{path("a.conf"), path("a.conf"), path("b.conf"), path("sub/x.conf")}));
        strv_free(l);
}

// Kept outside the test because a lambda used as a C callback cannot capture a local counter.
int opendir_calls;

TEST_F(GlobTree, CallerCallbacksKept) {
        glob_t g = {};
        g.gl_opendir = [](const char *name) -> void * {
                opendir_calls++;
                return opendir(name);
        };
        opendir_calls = 0;
        ASSERT_EQ(safe_glob(path("*.txt").c_str(), 0, &g), 0);
        EXPECT_EQ(opendir_calls, 1);
        EXPECT_EQ(to_set(g.gl_pathv), std::set<std::string>{path("c.txt")});
        // Only the opener was supplied, so safe_glob() has to fill in the other directory
        // callbacks itself.
        EXPECT_NE(g.gl_readdir, nullptr);
        EXPECT_NE(g.gl_closedir, nullptr);
        globfree(&g);
}

// A directory that can't be opened aborts a GLOB_ERR glob with the opener's errno, or -EIO without one.
TEST_F(GlobTree, Errors) {
        for (int error : {ENOTCONN, 0}) {
                SCOPED_TRACE(error);
                // Static so that the captureless callback can read it. It is assigned separately
                // because a static initializer would run only for the first of the two errors.
                static int opendir_error;
                opendir_error = error;
                glob_t g = {};
                g.gl_opendir = [](const char *) -> void * {
                        errno = opendir_error;
                        return nullptr;
                };
                EXPECT_EQ(safe_glob(path("*.conf").c_str(), GLOB_ERR, &g), error > 0 ? -error : -EIO);
                globfree(&g);
        }
}

TEST(SafeGlobDeathTest, RefusesAltDirFunc) {
        glob_t g = {};
        EXPECT_DEATH(safe_glob("/*", GLOB_ALTDIRFUNC, &g), assertion_failed("!(flags & GLOB_ALTDIRFUNC)"));
}

} // namespace
