// Path strings: the component tokenizer, comparison and file-name validity.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "path-util.h"

namespace {

using vxtest::assertion_failed;

TEST(PathUtil, FilenamePartIsValid) {
        struct Case {
                std::string s;
                bool valid;
        };
        for (const Case &c : {Case{"", true}, Case{"a", true}, Case{".", true}, Case{"..", true}, Case{"a b\n", true},
                              Case{std::string(255, 'x'), true}, Case{std::string(256, 'x'), false}, Case{"a/b", false},
                              Case{"/", false}, Case{"abc/", false}, Case{std::string(254, 'x') + "/", false}}) {
                SCOPED_TRACE(c.s);
                EXPECT_EQ(filename_part_is_valid(c.s.c_str()), c.valid);
        }
        EXPECT_FALSE(filename_part_is_valid(nullptr));
}

TEST(PathUtil, FilenameIsValid) {
        struct Case {
                std::string s;
                bool valid;
        };
        for (const Case &c :
             {Case{"", false}, Case{".", false}, Case{"..", false}, Case{"...", true}, Case{".a", true},
              Case{"a", true}, Case{"a b", true}, Case{std::string(255, 'x'), true}, Case{std::string(256, 'x'), false},
              Case{"a/b", false}, Case{"a/", false}, Case{"/", false}}) {
                SCOPED_TRACE(c.s);
                EXPECT_EQ(filename_is_valid(c.s.c_str()), c.valid);
        }
        EXPECT_FALSE(filename_is_valid(nullptr));
        EXPECT_TRUE(dot_or_dot_dot("."));
        EXPECT_TRUE(dot_or_dot_dot(".."));
        EXPECT_FALSE(dot_or_dot_dot("..."));
        EXPECT_FALSE(dot_or_dot_dot(""));
        EXPECT_FALSE(dot_or_dot_dot(nullptr));
}

// Runs the tokenizer to the end or to the first error; the last entry is the final result
// ("=0" or "=-EINVAL") and the text the cursor stood at.
std::vector<std::string> components(const std::string &path, bool accept_dot_dot) {
        static const char unset[] = "unset";
        std::vector<std::string> v;
        const char *p = path.c_str();
        for (;;) {
                const char *start = p, *c = unset;
                int r = path_find_first_component(&p, accept_dot_dot, &c);
                if (r == 0) {
                        EXPECT_EQ(c, nullptr) << path;
                        v.push_back("=0@" + std::string{p});
                        return v;
                }
                if (r < 0) {
                        // Errors leave both the cursor and ret alone.
                        EXPECT_EQ(c, unset) << path;
                        EXPECT_EQ(p, start) << path;
                        v.push_back("=-EINVAL@" + std::string{p});
                        return v;
                }
                v.emplace_back(c, (size_t) r);
                EXPECT_LE(c + r, p);
        }
}

TEST(PathUtil, FindFirstComponent) {
        using V = std::vector<std::string>;
        const std::string long255(255, 'x'), long256(256, 'x');
        struct Case {
                std::string path;
                bool accept_dot_dot;
                V expected;
        } cases[] = {
                {"/./a//b/.", false, V{"a", "b", "=0@"}},
                {"a/../b", false, V{"a", "=-EINVAL@../b"}},
                {"a/../b", true, V{"a", "..", "b", "=0@"}},
                {"", false, V{"=0@"}},
                {"/", false, V{"=0@"}},
                {".", false, V{"=0@"}},
                {"./", false, V{"=0@"}},
                {"//./././/.", false, V{"=0@"}},
                {"..", false, V{"=-EINVAL@.."}},
                {"...", false, V{"...", "=0@"}},
                {".a/b./.c.", false, V{".a", "b.", ".c.", "=0@"}},
                {"a/./", false, V{"a", "=0@"}},
                {"a/.b", false, V{"a", ".b", "=0@"}},
                {"/" + long255 + "/", false, V{long255, "=0@"}},
                {"a/" + long256 + "/b", false, V{"a", "=-EINVAL@" + long256 + "/b"}},
        };
        for (const Case &c : cases)
                EXPECT_EQ(components(c.path, c.accept_dot_dot), c.expected) << c.path;
}

TEST(PathUtil, FindFirstComponentCursorEdges) {
        const char *p = nullptr, *c = "x";
        EXPECT_EQ(path_find_first_component(&p, false, &c), 0);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(p, nullptr);

        const char *path = "//abc//";
        p = path;
        EXPECT_EQ(path_find_first_component(&p, false, nullptr), 3); // ret is optional
        EXPECT_EQ(p, path + 7);
        EXPECT_EQ(*p, 0);
}

TEST(PathUtilDeathTest, FindFirstComponentNeedsCursor) {
        const char *c;
        EXPECT_DEATH(path_find_first_component(nullptr, false, &c), assertion_failed("p"));
}

int sign(int r) {
        return (r > 0) - (r < 0);
}

TEST(PathUtil, Compare) {
        const std::string bad = "/" + std::string(256, 'x'), bad_longer = bad + "a";
        struct Case {
                const char *a, *b;
                int expected; // sign
        } cases[] = {
                {"/a/b", "/a//b/", 0},
                {"/a/./b/.", "/a/b", 0},
                {"//", "/", 0},
                {"/./", "/", 0},
                {"", ".", 0},
                {"a/", "./a", 0},
                {"a", "/a", -1},
                {"/foo", "/foo/bar", -1},
                {"/foo/a", "/foo/aaa", -1},
                {"/foo/b", "/foo/aaa", 1},
                {"/a", "/b", -1},
                {"/a/..", "/a", 1},
                {"/", "/a", -1},
                {nullptr, nullptr, 0},
                {nullptr, "", -1},
                {bad.c_str(), "/z", 1},        // an invalid path sorts after a valid one
                {bad.c_str(), bad.c_str(), 0}, // two invalid ones compare as text
                {bad_longer.c_str(), bad.c_str(), 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string{c.a ?: "(null)"} + " <> " + (c.b ?: "(null)"));
                EXPECT_EQ(sign(path_compare(c.a, c.b)), c.expected);
                EXPECT_EQ(sign(path_compare(c.b, c.a)), -c.expected);
        }
        EXPECT_EQ(path_compare("/foo", "/foo/bar"), -1);
}

} // namespace
