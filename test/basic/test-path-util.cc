// Path strings: tokenizers, comparison, prefixes, validity, classifiers, extraction and joining.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "path-util.h"
#include "poisoned.h"
#include "process-util.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::assertion_failed;
using vxtest::strv_to_vector;
using V = std::vector<std::string>;

std::string str(const char *s) {
        return s ? s : "(null)";
}

int sign(int r) {
        return (r > 0) - (r < 0);
}

const std::string long255(255, 'x'), long256(256, 'x');

TEST(PathUtil, FilenamePartIsValid) {
        struct Case {
                std::string s;
                bool valid;
        };
        for (const Case &c : {Case{"", true}, Case{"a", true}, Case{".", true}, Case{"..", true}, Case{"a b\n", true},
                              Case{long255, true}, Case{long256, false}, Case{"a/b", false}, Case{"/", false},
                              Case{"abc/", false}, Case{std::string(254, 'x') + "/", false}}) {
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
        for (const Case &c : {Case{"", false}, Case{".", false}, Case{"..", false}, Case{"...", true}, Case{".a", true},
                              Case{"a", true}, Case{"a b", true}, Case{long255, true}, Case{long256, false},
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

// Runs the forward tokenizer to the end or to the first error; the last entry is the final result
// ("=0" or "=-EINVAL") and the text the cursor stood at.
V components(const std::string &path, bool accept_dot_dot) {
        V v;
        const char *p = path.c_str();
        for (;;) {
                const char *start = p;
                vxtest::Poisoned<const char *> pc;
                int r = path_find_first_component(&p, accept_dot_dot, pc.put());
                if (r == 0) {
                        EXPECT_EQ(pc.get(), nullptr) << path;
                        v.push_back("=0@" + std::string{p});
                        return v;
                }
                if (r < 0) {
                        // Errors leave both the cursor and ret alone.
                        EXPECT_TRUE(pc.untouched()) << path;
                        EXPECT_EQ(p, start) << path;
                        v.push_back("=-EINVAL@" + std::string{p});
                        return v;
                }
                const char *c = pc.get();
                v.emplace_back(c, (size_t) r);
                EXPECT_LE(c + r, p);
        }
}

TEST(PathUtil, FindFirstComponent) {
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

// Runs the backward tokenizer with a cursor until it ends or fails, as the forward helper does.
V components_backward(const std::string &path, bool accept_dot_dot) {
        V v;
        const char *s = path.c_str(), *next = nullptr;
        for (;;) {
                const char *before = next;
                vxtest::Poisoned<const char *> pc;
                int r = path_find_last_component(s, accept_dot_dot, &next, pc.put());
                if (r == 0) {
                        EXPECT_EQ(pc.get(), nullptr) << path;
                        EXPECT_EQ(next, s) << path;
                        v.push_back("=0");
                        return v;
                }
                if (r < 0) {
                        EXPECT_TRUE(pc.untouched()) << path;
                        EXPECT_EQ(next, before) << path;
                        v.push_back("=" + std::to_string(r));
                        return v;
                }
                const char *c = pc.get();
                v.emplace_back(c, (size_t) r);
                // The cursor stops on the separator behind the previous component, or at the start.
                EXPECT_LE(next, c) << path;
                EXPECT_TRUE(next == s || *next == '/') << path;
        }
}

TEST(PathUtil, FindLastComponent) {
        const std::string einval = "=" + std::to_string(-EINVAL);
        struct Case {
                std::string path;
                bool accept_dot_dot;
                V expected;
        } cases[] = {
                {"/./a//b/.", false, V{"b", "a", "=0"}},
                {"a/../b", false, V{"b", einval}},
                {"a/../b", true, V{"b", "..", "a", "=0"}},
                {"", false, V{"=0"}},
                {"/", false, V{"=0"}},
                {".", false, V{"=0"}},
                {"./", false, V{"=0"}},
                {"//./././/.", false, V{"=0"}},
                {"..", false, V{einval}},
                {"..", true, V{"..", "=0"}},
                {"...", false, V{"...", "=0"}},
                {"a.", false, V{"a.", "=0"}},
                {".a/b./.c.", false, V{".c.", "b.", ".a", "=0"}},
                {"a/./", false, V{"a", "=0"}},
                {"./a", false, V{"a", "=0"}},
                {"/" + long255 + "//", false, V{long255, "=0"}},
                {"a/" + long256 + "/b", false, V{"b", einval}},
        };
        for (const Case &c : cases)
                EXPECT_EQ(components_backward(c.path, c.accept_dot_dot), c.expected) << c.path;

        // Without a cursor, the last component only; the ret is optional.
        const char *path = "/a/bc//", *c = nullptr;
        EXPECT_EQ(path_find_last_component(path, false, nullptr, &c), 2);
        EXPECT_EQ(c, path + 3);
        EXPECT_EQ(path_find_last_component(path, false, nullptr, nullptr), 2);

        const char *next = nullptr;
        EXPECT_EQ(path_find_last_component(nullptr, false, &next, &c), 0);
        EXPECT_EQ(next, nullptr);
        EXPECT_EQ(c, nullptr);
}

TEST(PathUtil, FindLastComponentBadCursor) {
        // The path lies inside a larger buffer, so that the cursors around it are real pointers.
        static const char buffer[] = "x/ab/cd\0xx", elsewhere[] = "/ab";
        const char *path = buffer + 1;
        const char *bads[] = {path + 2, path + 7, path - 1, elsewhere, elsewhere + 3};
        for (size_t i = 0; i < std::size(bads); i++) {
                const char *bad = bads[i], *next = bad;
                vxtest::Poisoned<const char *> c;
                EXPECT_EQ(path_find_last_component(path, false, &next, c.put()), -EINVAL) << "cursor " << i;
                EXPECT_EQ(next, bad);
                EXPECT_TRUE(c.untouched());
        }

        // A cursor at the start has nothing before it; one at the NUL starts from the end.
        const char *next = path, *c = nullptr;
        EXPECT_EQ(path_find_last_component(path, false, &next, &c), 0);
        EXPECT_EQ(c, nullptr);
        next = path + 6;
        EXPECT_EQ(path_find_last_component(path, false, &next, &c), 2);
        EXPECT_EQ(c, path + 4);
        EXPECT_EQ(next, path + 3);
}

TEST(PathUtil, Compare) {
        const std::string bad = "/" + long256, bad_longer = bad + "a";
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
                {"/a/b", "/a-b", -1}, // by component, whatever '/' and '-' are as bytes
                {"/a/b", "/a/", 1},
                {"a/.b", "a/b", -1},
                {"/x/.../y", "/x/../y", 1},
                {"/", "/a", -1},
                {nullptr, nullptr, 0},
                {nullptr, "", -1},
                {bad.c_str(), "/z", 1},        // an invalid path sorts after a valid one
                {bad.c_str(), bad.c_str(), 0}, // two invalid ones compare as text
                {bad_longer.c_str(), bad.c_str(), 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(str(c.a) + " <> " + str(c.b));
                EXPECT_EQ(sign(path_compare(c.a, c.b)), c.expected);
                EXPECT_EQ(sign(path_compare(c.b, c.a)), -c.expected);
        }
        EXPECT_EQ(path_compare("/foo", "/foo/bar"), -1);
        // The byte difference is returned as it is.
        EXPECT_EQ(path_compare("/a", "/c"), 'a' - 'c');
        EXPECT_TRUE(path_equal("/a//b/", "/a/./b"));
}

TEST(PathUtil, CompareFilename) {
        const std::string bad = "/" + long256;
        struct Case {
                const char *a, *b;
                int expected; // sign
        } cases[] = {
                {nullptr, nullptr, 0},
                {nullptr, "/a", -1},
                {"/x/a", "/y/a/", 0},
                {"/x/a", "/y/b", -1},
                {"/x/b", "/a/a", 1},
                {"a", "/b/a", 0},
                {"/", "/a", -1}, // no file name first
                {".", "a", -1},
                {"/", "/a/..", -1},         // before invalid ones too
                {"/a/..", "/b", 1},         // invalid after valid
                {"/a/..", bad.c_str(), -1}, // two invalid: strcmp of the paths
                {"/", ".", 1},              // two without file name: strcmp too
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(str(c.a) + " <> " + str(c.b));
                EXPECT_EQ(sign(path_compare_filename(c.a, c.b)), c.expected);
                EXPECT_EQ(sign(path_compare_filename(c.b, c.a)), -c.expected);
        }
}

TEST(PathUtil, StartswithFull) {
        const auto none = PathPrefixFlags(0), slash = PATH_PREFIX_LEADING_SLASH, refuse = PATH_PREFIX_REFUSE_DOT_DOT;
        const std::string over = "/a/" + long256;
        struct Case {
                const char *path, *prefix;
                PathPrefixFlags flags;
                const char *expected;
        } cases[] = {
                {"/foo/bar", "/foo", none, "bar"},
                {"/foo/bar", "/foo", slash, "/bar"},
                {"/foo/bar", "/foo/", none, "bar"},
                {"/foo", "/foo", none, ""},
                {"/foo", "/foo", slash, nullptr},
                {"/foo/", "/foo", slash, "/"},
                {"/foo/.", "/foo", slash, nullptr},
                {"/foo/./bar", "/foo", slash, "/bar"},
                {"/foobar", "/foo", none, nullptr},
                {"/foo", "/foobar", none, nullptr},
                {"/foo/bar", "/foo/bar/baz", none, nullptr},
                {"/a//./b", "/a/b", none, ""},
                {"/a//./b//c", "/a/b", none, "c"},
                {"/foo", "foo", none, nullptr},
                {"foo", "/foo", none, nullptr},
                {"foo/bar", "./foo", none, "bar"},
                {"/foo/bar", "/", none, "foo/bar"},
                {"/foo/bar", "/", slash, "/foo/bar"},
                {"/", "/", none, ""},
                {"/", "/", slash, "/"},
                {"", "", none, ""},
                {"", "", slash, nullptr},
                {"a", "", none, "a"},
                {"/a/../b", "/a", none, "../b"},
                {"/a/../b", "/a", refuse, nullptr},
                {"/a/b", "/a/..", refuse, nullptr},
                {"/a/b", "/a/..", none, nullptr},
                {over.c_str(), "/a", none, nullptr},
                {"/a", over.c_str(), none, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string{c.path} + " under " + c.prefix + " flags " + std::to_string(c.flags));
                const char *r = path_startswith_full(c.path, c.prefix, c.flags);
                EXPECT_EQ(str(r), str(c.expected));
                if (r) {
                        // The result points into the path.
                        EXPECT_GE(r, c.path);
                        EXPECT_LE(r, c.path + strlen(c.path));
                }
        }
        EXPECT_EQ(str(path_startswith("/x/y", "/x")), "y");
}

TEST(PathUtil, StartswithStrv) {
        EXPECT_EQ(str(path_startswith_strv("/a/b/c", STRV_MAKE("/x", "/a", "/a/b"))), "b/c");
        EXPECT_EQ(path_startswith_strv("/a/b/c", STRV_MAKE("/x", "/ab")), nullptr);
        EXPECT_EQ(path_startswith_strv("/a", nullptr), nullptr);
}

TEST(PathUtil, SimplifyFull) {
        const auto none = PathSimplifyFlags(0), keep = PATH_SIMPLIFY_KEEP_SLASH;
        struct Case {
                std::string in;
                PathSimplifyFlags flags;
                std::string expected;
        } cases[] = {
                {"//a/./b//", none, "/a/b"},
                {"//a/./b//", keep, "/a/b/"},
                {"a//b/", none, "a/b"},
                {"a//b/", keep, "a/b/"},
                {"/../a", none, "/a"},
                {"/./../.././a/..", none, "/a/.."},
                {"/a/../..", none, "/a/../.."},
                {"a/../b", none, "a/../b"},
                {"../a", none, "../a"},
                {"./", none, "."},
                {"./", keep, "./"},
                {".", keep, "."},
                {"", none, ""},
                {"/", none, "/"},
                {"/", keep, "/"},
                {"//", none, "/"},
                {"/..", keep, "/"},
                {"/../", keep, "/"},
                {"a/.", keep, "a"},
                {"./a/./b/.", none, "a/b"},
                {".a/..b/b..", none, ".a/..b/b.."},
                // From an over-long component on, the text stays as it was.
                {"/a//" + long256 + "//b/./", none, "/a/" + long256 + "//b/./"},
                {"//" + long256 + "/a", none, "//" + long256 + "/a"},
                {"/..//" + long256, none, "/" + long256},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.in + " flags " + std::to_string(c.flags));
                std::string s = c.in;
                char *r = path_simplify_full(s.data(), c.flags);
                EXPECT_EQ(r, s.data());
                EXPECT_EQ(std::string{r}, c.expected);
                EXPECT_LE(strlen(r), c.in.size());
                // Simplifying twice changes nothing.
                std::string again = r;
                EXPECT_EQ(std::string{path_simplify_full(again.data(), c.flags)}, c.expected);
        }
        EXPECT_EQ(path_simplify_full(nullptr, none), nullptr);
        std::string s = "/a/./b/";
        EXPECT_EQ(std::string{path_simplify(s.data())}, "/a/b");
}

// A normalized absolute path of n bytes, in components of at most 255 bytes.
std::string normalized_path(size_t n) {
        std::string s;
        while (s.size() < n) {
                s += '/';
                s += std::string(std::min<size_t>(255, n - s.size()), 'x');
        }
        return s;
}

TEST(PathUtil, IsValidAndNormalized) {
        struct Case {
                std::string path;
                bool valid, valid_no_dot_dot, normalized;
        } cases[] = {
                {"", false, false, false},
                {"/", true, true, true},
                {"//", true, true, false},
                {".", true, true, false},
                {"a", true, true, true},
                {".a", true, true, true},
                {"a/.b/", true, true, true},
                {"a/b//", true, true, false},
                {"/a//b", true, true, false},
                {"./a", true, true, false},
                {"a/.", true, true, false},
                {"/a/./b", true, true, false},
                {"..", true, false, false},
                {"/a/../b", true, false, false},
                {"/" + long255, true, true, true},
                {"/" + long256, false, false, false},
                // The whole path must be shorter than 4096 bytes, counting where the tokenizer gets.
                {std::string(4094, '/') + "a", true, true, false},
                {std::string(4095, '/') + "a", false, false, false},
                {std::string(5000, '/'), false, false, false},
                {normalized_path(4095), true, true, true},
                {normalized_path(4096), false, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path.size() > 40 ? std::to_string(c.path.size()) + " bytes" : c.path);
                EXPECT_EQ(path_is_valid_full(c.path.c_str(), true), c.valid);
                EXPECT_EQ(path_is_valid(c.path.c_str()), c.valid);
                EXPECT_EQ(path_is_valid_full(c.path.c_str(), false), c.valid_no_dot_dot);
                EXPECT_EQ(path_is_normalized(c.path.c_str()), c.normalized);
        }
        EXPECT_FALSE(path_is_valid_full(nullptr, true));
        EXPECT_FALSE(path_is_normalized(nullptr));
}

TEST(PathUtil, Classifiers) {
        struct Case {
                const char *path;
                bool empty_or_root, device_path, device_node, allow_pattern, implies_directory;
        } cases[] = {
                {"", true, false, false, false, false},
                {"/", true, false, false, false, true},
                {"//", true, false, false, false, true},
                {"/./", true, false, false, false, true},
                {"/..", false, false, false, false, true},
                {".", false, false, false, false, true},
                {"..", false, false, false, false, true},
                {"/dev", false, false, true, true, false},
                {"/dev/", false, false, false, false, true},
                {"/dev/sda", false, true, true, true, false},
                {"/dev//sda", false, true, false, false, false},
                {"/dev/sda/", false, true, false, false, true},
                {"/dev/../etc", false, true, false, false, false},
                {"/dev/.", false, false, false, false, true},
                {"/sys", false, false, false, false, false},
                {"/sys/class", false, true, false, false, false},
                {"/./dev/x", false, true, false, false, false},
                {"/devx", false, false, false, false, false},
                {"/tmp/x", false, false, false, false, false},
                {"/run/vexmora/inaccessible/chr", false, false, true, true, false},
                {"/run/vexmora/inaccessible", false, false, true, true, false},
                {"block-sd", false, false, false, true, false},
                {"char-tty", false, false, false, true, false},
                {"blockx", false, false, false, false, false},
                {"a/b/..", false, false, false, false, true},
                {"a/b.", false, false, false, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                EXPECT_EQ(empty_or_root(c.path), c.empty_or_root);
                EXPECT_EQ(is_device_path(c.path), c.device_path);
                EXPECT_EQ(valid_device_node_path(c.path), c.device_node);
                EXPECT_EQ(valid_device_allow_pattern(c.path), c.allow_pattern);
                EXPECT_EQ(path_implies_directory(c.path), c.implies_directory);
        }
        EXPECT_TRUE(empty_or_root(nullptr));
        EXPECT_FALSE(valid_device_node_path(nullptr));
        EXPECT_FALSE(path_implies_directory(nullptr));
}

TEST(PathUtil, HiddenOrBackupFile) {
        for (const char *yes : {".bashrc",
                                ".",
                                "..",
                                "foo~",
                                "~",
                                "lost+found",
                                "aquota.user",
                                "aquota.group",
                                "foo.rpmnew",
                                "foo.rpmsave",
                                "foo.rpmorig",
                                "foo.dpkg-old",
                                "foo.dpkg-new",
                                "foo.dpkg-tmp",
                                "foo.dpkg-dist",
                                "foo.dpkg-bak",
                                "foo.dpkg-backup",
                                "foo.dpkg-remove",
                                "foo.ucf-new",
                                "foo.ucf-old",
                                "foo.ucf-dist",
                                "foo.swp",
                                "foo.bak",
                                "foo.old",
                                "a.conf.new",
                                "x.y.bak"})
                EXPECT_TRUE(hidden_or_backup_file(yes)) << yes;
        for (const char *no : {"foo.conf", "foo", "", "lost+found2", "aquota", "foo.BAK", "foo.bak.conf", "foo.rpmnew2",
                               "bak", "foo.", "foo~.conf"})
                EXPECT_FALSE(hidden_or_backup_file(no)) << no;
}

TEST(PathUtil, StrvContains) {
        auto l = STRV_MAKE("/a/b", "c", "-/d", "+/e", "-+/f", "+-/g");
        EXPECT_TRUE(path_strv_contains(l, "/a//b/"));
        EXPECT_TRUE(path_strv_contains(l, "./c"));
        EXPECT_FALSE(path_strv_contains(l, "/d"));
        EXPECT_TRUE(path_strv_contains(l, "-/d"));
        EXPECT_FALSE(path_strv_contains(nullptr, "/a/b"));

        for (const char *yes : {"/a/b", "/d", "/e", "/f//"})
                EXPECT_TRUE(prefixed_path_strv_contains(l, yes)) << yes;
        // The prefixes are skipped only in the order "-" then "+".
        for (const char *no : {"/g", "+-/g", "-/d", "/x"})
                EXPECT_FALSE(prefixed_path_strv_contains(l, no)) << no;
        EXPECT_FALSE(prefixed_path_strv_contains(nullptr, "/a"));
}

TEST(PathUtil, LastPathComponent) {
        struct Case {
                const char *path;
                size_t offset;
        } cases[] = {
                {"", 0}, {"/", 0}, {"///", 2}, {"a/b/", 2}, {"/y", 1}, {"x", 0}, {"a//bc//", 3}, {"/a/.", 3},
        };
        for (const Case &c : cases)
                EXPECT_EQ(last_path_component(c.path), c.path + c.offset) << c.path;
        EXPECT_EQ(last_path_component(nullptr), nullptr);
}

TEST(PathUtil, ExtractFilename) {
        struct Case {
                std::optional<std::string> path;
                int r;
                std::string expected;
        } cases[] = {
                {"/a/b/", O_DIRECTORY, "b"},
                {"/a/b", 0, "b"},
                {"a", 0, "a"},
                {"a/.", O_DIRECTORY, "a"},
                {"./a/./", O_DIRECTORY, "a"},
                {"../a", 0, "a"},
                {"...", 0, "..."},
                {"/" + long255, 0, long255},
                {"/", -EADDRNOTAVAIL, ""},
                {".", -EADDRNOTAVAIL, ""},
                {"//./", -EADDRNOTAVAIL, ""},
                {"/a/..", -EINVAL, ""},
                {"..", -EINVAL, ""},
                {"", -EINVAL, ""},
                {std::nullopt, -EINVAL, ""},
                {"/a/" + long256, -EINVAL, ""},
                {"/" + long256 + "/a", -EINVAL, ""},
                {std::string(4095, '/') + "a", -EINVAL, ""},
        };
        for (const Case &c : cases) {
                const char *path = c.path ? c.path->c_str() : nullptr;
                SCOPED_TRACE(str(path).substr(0, 40));
                vxtest::Poisoned<char *, free> s;
                int r = path_extract_filename(path, s.put());
                ASSERT_EQ(r, c.r);
                EXPECT_EQ(path_extract_filename(path, nullptr), c.r);
                if (r < 0) {
                        EXPECT_TRUE(s.untouched());
                        continue;
                }
                EXPECT_EQ(std::string{s.get()}, c.expected);
        }
}

TEST(PathUtil, ExtractDirectory) {
        struct Case {
                std::optional<std::string> path;
                int r;
                const char *expected;
        } cases[] = {
                {"/a", 0, "/"},
                {"/./a/", 0, "/"},
                {"a//b/", 0, "a"},
                {"/a/b/c", 0, "/a/b"},
                {"//a//./b/.", 0, "/a"},
                {"../a", 0, ".."},
                {"a/../b", 0, "a/.."},
                {"a", -EDESTADDRREQ, nullptr},
                {"./a", -EDESTADDRREQ, nullptr},
                {"/", -EADDRNOTAVAIL, nullptr},
                {".", -EADDRNOTAVAIL, nullptr},
                {"", -EINVAL, nullptr},
                {std::nullopt, -EINVAL, nullptr},
                {"/a/..", -EINVAL, nullptr},
                {"/a/" + long256, -EINVAL, nullptr},
                // The directory part itself must be valid.
                {"/" + long256 + "/a", -EINVAL, nullptr},
        };
        for (const Case &c : cases) {
                const char *path = c.path ? c.path->c_str() : nullptr;
                SCOPED_TRACE(str(path).substr(0, 40));
                vxtest::Poisoned<char *, free> s;
                int r = path_extract_directory(path, s.put());
                ASSERT_EQ(r, c.r);
                EXPECT_EQ(path_extract_directory(path, nullptr), c.r);
                if (r < 0) {
                        EXPECT_TRUE(s.untouched());
                        continue;
                }
                EXPECT_EQ(std::string{s.get()}, c.expected);
        }
}

TEST(PathUtil, FileInSameDir) {
        struct Case {
                const char *path, *filename;
                int r;
                const char *expected;
        } cases[] = {
                {"/etc/x.conf", "y.conf", 0, "/etc/y.conf"},
                {"/etc/x.conf", "/abs", 0, "/abs"},
                {"x.conf", "y.conf", 0, "y.conf"},
                {"a/b/", "c", 0, "a/c"},
                {"/x", "y", 0, "/y"},
                {"/", "y", -EADDRNOTAVAIL, nullptr},
                {"/a/..", "y", -EINVAL, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string{c.path} + " + " + c.filename);
                vxtest::Poisoned<char *, free> s;
                ASSERT_EQ(file_in_same_dir(c.path, c.filename, s.put()), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(s.untouched());
                        continue;
                }
                EXPECT_EQ(std::string{s.get()}, c.expected);
        }
}

TEST(PathUtil, MakeRelative) {
        auto deep = [](size_t n) {
                std::string s = "/x";
                for (size_t i = 0; i < n; i++)
                        s += "/a";
                return s;
        };
        auto ups = [](size_t n) {
                std::string s;
                for (size_t i = 0; i < n; i++)
                        s += i ? "/.." : "..";
                return s;
        };
        const std::string deep1365 = deep(1365), deep1366 = deep(1366), ups1365 = ups(1365);
        struct Case {
                const char *from, *to;
                int r;
                const char *expected;
        } cases[] = {
                {"/a/b/c", "/a/x/y", 0, "../../x/y"},
                {"/a", "/a", 0, "."},
                {"//a/./", "/a//", 0, "."},
                {"/a/b", "/a", 0, ".."},
                {"/a/b/c", "/a", 0, "../.."},
                {"/", "/x/y", 0, "x/y"},
                {"/", "/", 0, "."},
                {"/a/b/", "/a/b/c//d/", 0, "c/d"},
                {"/a", "/b/../c", 0, "../b/../c"},
                {"/a/../b", "/a/../c", 0, "../c"},
                {"/a/b", "/a/b/..", 0, ".."},
                {"a", "/a", -EINVAL, nullptr},
                {"/a", "a", -EINVAL, nullptr},
                // A ".." in from that to does not share cannot be climbed back.
                {"/a/b/../c", "/a/x", -EINVAL, nullptr},
                {"/a/..", "/b", -EINVAL, nullptr},
                {"/a/../x", "/a/y", -EINVAL, nullptr},
                // Three bytes per level: 1365 levels fit into 4096 bytes, 1366 do not.
                {deep1365.c_str(), "/x", 0, ups1365.c_str()},
                {deep1366.c_str(), "/x", -EINVAL, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string{c.from}.substr(0, 40) + " -> " + c.to);
                vxtest::Poisoned<char *, free> s;
                ASSERT_EQ(path_make_relative(c.from, c.to, s.put()), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(s.untouched());
                        continue;
                }
                EXPECT_EQ(std::string{s.get()}, c.expected);
        }

        vxtest::Poisoned<char *, free> s;
        EXPECT_EQ(path_make_relative_parent("/a/b/file", "/a/x/y", s.put()), 0);
        EXPECT_EQ(str(s.get()), "../x/y");
        s.reset();
        EXPECT_EQ(path_make_relative_parent("file", "/a", s.put()), -EDESTADDRREQ);
        EXPECT_EQ(path_make_relative_parent("/a/b", "x", s.put()), -EINVAL);
        EXPECT_TRUE(s.untouched());
}

template <class... Args>
std::string join(Args... args) {
        OwnedStr s{path_join(args...)};
        EXPECT_TRUE(s);
        return s ? s.get() : "(null)";
}

TEST(PathUtil, JoinAndExtend) {
        const char *null = nullptr;
        EXPECT_EQ(join("a", "b"), "a/b");
        EXPECT_EQ(join("/", "b"), "/b");
        EXPECT_EQ(join("a/", "/b"), "a//b");
        EXPECT_EQ(join("a/", "b"), "a/b");
        EXPECT_EQ(join("a", "/b"), "a/b");
        EXPECT_EQ(join("", "a"), "a");
        EXPECT_EQ(join(null, "a", null, "", "b", ""), "a/b");
        EXPECT_EQ(join("/a", "b/", "c"), "/a/b/c");
        EXPECT_EQ(join("a", "/"), "a/");
        EXPECT_EQ(join(), "");
        EXPECT_EQ(join(null), "");

        // Extending an existing string in place, and a NULL or empty one.
        char *x = strdup("/usr");
        ASSERT_TRUE(x);
        char *r = path_extend(&x, "lib", null, "vexmora");
        EXPECT_EQ(r, x);
        EXPECT_STREQ(x, "/usr/lib/vexmora");
        r = path_extend(&x);
        EXPECT_EQ(r, x);
        EXPECT_STREQ(x, "/usr/lib/vexmora");
        free(x);

        x = nullptr;
        EXPECT_STREQ(path_extend(&x, "a", "b"), "a/b");
        EXPECT_STREQ(x, "a/b");
        free(x);

        x = strdup("");
        ASSERT_TRUE(x);
        EXPECT_STREQ(path_extend(&x, "a"), "a");
        free(x);

        // Many pieces, growing the buffer more than once.
        x = nullptr;
        std::string expected;
        for (int i = 0; i < 100; i++) {
                ASSERT_TRUE(path_extend(&x, "component"));
                expected += i ? "/component" : "component";
        }
        EXPECT_EQ(std::string{x}, expected);
        free(x);
}

TEST(PathUtil, MakeAbsolute) {
        struct Case {
                const char *p, *prefix, *expected;
        } cases[] = {
                {"a", "/p", "/p/a"}, {"/a", "/p", "/a"}, {"a", nullptr, "a"},
                {"a", "", "a"},      {"a", "p", "p/a"},  {"a", "/p/", "/p/a"},
        };
        for (const Case &c : cases) {
                OwnedStr s{path_make_absolute(c.p, c.prefix)};
                ASSERT_TRUE(s);
                EXPECT_EQ(std::string{s.get()}, c.expected) << c.p << " " << str(c.prefix);
        }
}

vxtest::SandboxOptions plain_sandbox() {
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = false;
        return o;
}

TEST(PathUtil, MakeAbsoluteCwd) {
        vxtest::run_in_sandbox(plain_sandbox(), [](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
                ASSERT_EQ(chdir("/tmp/w"), 0);

                struct Case {
                        const char *p, *expected;
                } cases[] = {{"a", "/tmp/w/a"}, {"../x/", "/tmp/w/../x/"}, {"/abs//", "/abs//"}, {"", "/tmp/w"}};
                for (const Case &c : cases) {
                        char *s = nullptr;
                        ASSERT_EQ(path_make_absolute_cwd(c.p, &s), 0);
                        EXPECT_EQ(str(OwnedStr{s}.get()), c.expected);
                }

                OwnedStrv l{strv_new("a/./b", "/c//d", "../e/")};
                ASSERT_EQ(path_strv_make_absolute_cwd(l.get()), 0);
                EXPECT_EQ(strv_to_vector(l.get()), (V{"/tmp/w/a/b", "/c/d", "/tmp/w/../e"}));
                EXPECT_EQ(path_strv_make_absolute_cwd(nullptr), 0);

                char **split = nullptr;
                ASSERT_EQ(path_split_and_make_absolute("a::/b:c\\d:", &split), 0);
                EXPECT_EQ(strv_to_vector(OwnedStrv{split}.get()), (V{"/tmp/w/a", "/b", "/tmp/w/c\\d"}));

                // Without a current directory: the error comes through, converted entries stay converted.
                ASSERT_EQ(rmdir("/tmp/w"), 0);
                vxtest::Poisoned<char *, free> s;
                EXPECT_EQ(path_make_absolute_cwd("a", s.put()), -ENOENT);
                EXPECT_TRUE(s.untouched());
                EXPECT_EQ(path_make_absolute_cwd("/a", s.put()), 0);

                l.reset(strv_new("/x//y", "a", "/z/"));
                EXPECT_EQ(path_strv_make_absolute_cwd(l.get()), -ENOENT);
                EXPECT_EQ(strv_to_vector(l.get()), (V{"/x/y", "a", "/z/"}));

                vxtest::Poisoned<char **> failed;
                EXPECT_EQ(path_split_and_make_absolute("/a:b", failed.put()), -ENOENT);
                EXPECT_TRUE(failed.untouched());
        });
}

TEST(PathUtil, SafeGetcwd) {
        vxtest::run_in_sandbox(plain_sandbox(), [](vxtest::Sandbox &) {
                for (const char *d : {"/tmp/in", "/tmp/root", "/tmp/gone"})
                        ASSERT_EQ(mkdir(d, 0755), 0);

                ASSERT_EQ(chdir("/tmp/in"), 0);
                vxtest::Poisoned<char *, free> s;
                ASSERT_EQ(safe_getcwd(s.put()), 0);
                EXPECT_EQ(str(s.get()), "/tmp/in");
                EXPECT_EQ(safe_getcwd(nullptr), 0);

                ASSERT_EQ(chdir("/tmp/gone"), 0);
                ASSERT_EQ(rmdir("/tmp/gone"), 0);
                s.reset();
                EXPECT_EQ(safe_getcwd(s.put()), -ENOENT);
                EXPECT_TRUE(s.untouched());

                // A working directory outside the root is not a path at all.
                ASSERT_EQ(chdir("/tmp/in"), 0);
                ASSERT_EQ(chroot("/tmp/root"), 0);
                EXPECT_EQ(safe_getcwd(s.put()), -ENOMEDIUM);
                EXPECT_EQ(path_make_absolute_cwd("a", s.put()), -ENOMEDIUM);
                EXPECT_TRUE(s.untouched());
        });
}

TEST(PathUtil, EqualOrInodeSame) {
        vxtest::run_in_sandbox(plain_sandbox(), [](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                ASSERT_EQ(chdir("/tmp/d"), 0);
                for (const char *f : {"a", "c"})
                        OwnedFd{open(f, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_EQ(link("a", "b"), 0);
                ASSERT_EQ(symlink("a", "l"), 0);

                struct Case {
                        const char *a, *b;
                        int flags, r;
                } cases[] = {
                        {"missing", "./missing/", 0, 1}, // equal paths need no file system
                        {nullptr, nullptr, 0, 1},
                        {nullptr, "a", 0, 0},
                        {"a", nullptr, 0, 0},
                        {"a", "b", 0, 1},
                        {"a", "/tmp/d/a", 0, 1}, // relative to the current directory
                        {"a", "c", 0, 0},
                        {"l", "a", 0, 1},
                        {"l", "a", AT_SYMLINK_NOFOLLOW, 0},
                        {"a", "missing", 0, -ENOENT},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(str(c.a) + " = " + str(c.b) + " flags " + std::to_string(c.flags));
                        EXPECT_EQ(path_equal_or_inode_same_full(c.a, c.b, c.flags), c.r);
                        EXPECT_EQ(path_equal_or_inode_same(c.a, c.b, c.flags), c.r > 0);
                }
        });
}

// A heap string vector holding copies of v.
char **strv_from(const V &v) {
        char **l = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
        for (size_t i = 0; l && i < v.size(); i++)
                l[i] = strdup(v[i].c_str());
        return l;
}

TEST(PathUtil, StrvResolve) {
        vxtest::run_in_sandbox(plain_sandbox(), [](vxtest::Sandbox &) {
                for (const char *d : {"/tmp/r", "/tmp/r/real", "/tmp/r/usr"})
                        ASSERT_EQ(mkdir(d, 0755), 0);
                ASSERT_EQ(symlink("/real", "/tmp/r/usr/lib"), 0); // absolute: stays under the root
                ASSERT_EQ(symlink("../../..", "/tmp/r/up"), 0);   // climbs no higher than the root
                ASSERT_EQ(symlink("/tmp/r/real", "/tmp/link"), 0);

                struct Case {
                        const char *root;
                        V in, out, uniq;
                } cases[] = {
                        {"/tmp/r",
                         {"/usr/lib", "relative", "/missing", "/real/", "/usr//lib", "/up"},
                         {"/real", "/missing", "/real", "/real", "/"},
                         {"/real", "/missing", "/"}},
                        {nullptr,
                         {"/tmp/link", "/tmp/missing/x", "rel", "/tmp/r/real"},
                         {"/tmp/r/real", "/tmp/missing/x", "/tmp/r/real"},
                         {"/tmp/r/real", "/tmp/missing/x"}},
                        {"/tmp/r", {}, {}, {}},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(str(c.root));
                        for (bool uniq : {false, true}) {
                                OwnedStrv l{strv_from(c.in)};
                                char **r = uniq ? path_strv_resolve_uniq(l.get(), c.root)
                                                : path_strv_resolve(l.get(), c.root);
                                EXPECT_EQ(r, l.get());
                                EXPECT_EQ(strv_to_vector(l.get()), uniq ? c.uniq : c.out);
                        }
                }
                EXPECT_EQ(path_strv_resolve(nullptr, "/tmp/r"), nullptr);
                EXPECT_EQ(path_strv_resolve_uniq(nullptr, nullptr), nullptr);
        });
}

TEST(PathUtil, GlobCanMatch) {
        struct Case {
                const char *pattern, *prefix;
                int r;
                const char *expected;
        } cases[] = {
                {"/a/*/c", "/a/b", 1, "/a/b/c"},      {"/a/*/c", "/x", 0, nullptr},
                {"/a/*/c", "/a/b/c", 1, "/a/b/c"},    {"/a/*/c", "/a/b/c/d", 0, nullptr},
                {"/a/*/c", "/a", 1, "/a/*/c"},        {"/a/*/c", "/a//", 1, "/a//*/c"}, // the prefix is used as given
                {"/a/b?/c/", "/a/bx", 1, "/a/bx/c/"}, {"/a/[xy]", "/a/y", 1, "/a/y"},
                {"/a/[xy]", "/a/z", 0, nullptr},      {"/a/b", "/a/c", 0, nullptr},
                {"/a//./b", "/a/b", 1, "/a/b"},       {"/a/../b", "/a/b", -EINVAL, nullptr},
                {"/a/b", "/a/..", -EINVAL, nullptr},  {"/*", "/", 1, "/*"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string{c.pattern} + " at " + c.prefix);
                vxtest::Poisoned<char *, free> s;
                ASSERT_EQ(path_glob_can_match(c.pattern, c.prefix, s.put()), c.r);
                EXPECT_EQ(path_glob_can_match(c.pattern, c.prefix, nullptr), c.r);
                if (c.r < 0) {
                        EXPECT_TRUE(s.untouched());
                        continue;
                }
                EXPECT_EQ(str(s.get()), str(c.expected));
        }
}

TEST(PathUtilDeathTest, Assertions) {
        const char *c;
        EXPECT_DEATH(path_find_first_component(nullptr, false, &c), assertion_failed("p"));
        EXPECT_DEATH(path_startswith_full(nullptr, "/", PathPrefixFlags(0)), assertion_failed("path"));
        EXPECT_DEATH(path_startswith_full("/", nullptr, PathPrefixFlags(0)), assertion_failed("prefix"));
        EXPECT_DEATH(hidden_or_backup_file(nullptr), assertion_failed("filename"));
        EXPECT_DEATH(is_device_path(nullptr), assertion_failed("path"));
        char *s;
        EXPECT_DEATH(path_make_relative("/a", nullptr, &s), assertion_failed("to"));
        EXPECT_DEATH(path_make_absolute_cwd(nullptr, &s), assertion_failed("p"));
}

} // namespace
