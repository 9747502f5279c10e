// The operating system's release file and extension release files below a root.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "os-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::strv_to_vector;
using vxtest::TempDir;

TEST(ImageClass, Names) {
        EXPECT_STREQ(image_class_to_string(IMAGE_MACHINE), "machine");
        EXPECT_STREQ(image_class_to_string(IMAGE_PORTABLE), "portable");
        EXPECT_STREQ(image_class_to_string(IMAGE_LAYERPACK), "layerpack");
        EXPECT_STREQ(image_class_to_string(IMAGE_ETCPACK), "etcpack");
        EXPECT_EQ(image_class_to_string(_IMAGE_CLASS_MAX), nullptr);
        EXPECT_EQ(image_class_to_string(_IMAGE_CLASS_INVALID), nullptr);
}

TEST(OsReleasePrettyName, Fallbacks) {
        EXPECT_STREQ(os_release_pretty_name("Pretty", "Name"), "Pretty");
        EXPECT_STREQ(os_release_pretty_name("", "Name"), "Name");
        EXPECT_STREQ(os_release_pretty_name(nullptr, "Name"), "Name");
        EXPECT_STREQ(os_release_pretty_name("", nullptr), "Linux");
        EXPECT_STREQ(os_release_pretty_name(nullptr, ""), "Linux");
}

TEST(ImageName, Validity) {
        struct Case {
                const char *s;
                bool valid;
        } cases[] = {
                {"foo", true},    {"foo-1.2", true},   {"", false},    {nullptr, false},
                {"a/b", false},   {".#foo", false},    {"..", false},  {"a\tb", false},
                {"a\x7f", false}, {"\xff\xfe", false}, {"#foo", true}, {".foo", true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(image_name_is_valid(c.s), c.valid) << (c.s ? c.s : "(null)");
}

TEST(ImageName, FromPath) {
        struct Case {
                const char *path;
                int result;
                const char *name;
        } cases[] = {
                {"/var/lib/extensions/foo_1.2.layerpack.raw", 0, "foo"},
                {"/var/lib/machines/bar+3-1.raw", 0, "bar"},
                {"baz.etcpack.raw", 0, "baz"},
                // Only the first matching suffix is cut.
                {"/x/qux.layerpack.raw.raw", 0, "qux.layerpack.raw"},
                {"/x/plain", 0, "plain"},
                // A directory keeps its suffix, but '_' and '+' still cut.
                {"/x/dir.raw/", 0, "dir.raw"},
                {"/x/dir_2.raw/", 0, "dir"},
                {"/x/.#foo.raw", -EINVAL, nullptr},
                {"/x/_foo.raw", -EINVAL, nullptr},
                {"/x/.raw", -EINVAL, nullptr},
                {"/", -EADDRNOTAVAIL, nullptr},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *> name;
                int r = path_extract_image_name(c.path, name.put());
                EXPECT_EQ(r, c.result) << c.path;
                if (r < 0) {
                        EXPECT_TRUE(name.untouched()) << c.path;
                        continue;
                }
                OwnedStr owned{name.take()};
                EXPECT_STREQ(owned.get(), c.name) << c.path;
        }
}

class ReleaseTest : public ::testing::Test {
      protected:
        std::string path(const std::string &rel) const { return dir / rel; }

        // Creates the release file rel with content, and the strict attribute when strict is "true"/"false".
        void release(const std::string &rel, const std::string &content, const char *strict = nullptr) {
                vxtest::make_dirs(std::filesystem::path(path(rel)).parent_path());
                vxtest::write_file(path(rel), content);
                if (strict &&
                    setxattr(path(rel).c_str(), "user.extension-release.strict", strict, strlen(strict), 0) < 0)
                        GTEST_SKIP() << "user extended attributes unsupported here: " << strerror(errno);
        }

        // open_extension_release() below the fixture's root: the result, and the found path without it.
        int open_ext(ImageClass c, const char *ext, bool relax, std::string *found = nullptr) {
                char *p = nullptr;
                int fd = -EBADF;
                int r = open_extension_release(dir.path().c_str(), c, ext, relax, &p, &fd);
                OwnedStr owned{p};
                OwnedFd owned_fd{fd};
                if (r < 0) {
                        EXPECT_EQ(p, nullptr);
                        EXPECT_EQ(fd, -EBADF);
                        return r;
                }
                EXPECT_EQ(r, 0);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
                std::string s = p;
                EXPECT_TRUE(s.starts_with(dir.path() + "/")) << s;
                if (found)
                        *found = s.substr(dir.path().size());
                return r;
        }

        TempDir dir{"os-util"};
};

TEST_F(ReleaseTest, OsReleaseLocations) {
        vxtest::Poisoned<char *> missing;
        EXPECT_EQ(open_os_release(dir.path().c_str(), missing.put(), nullptr), -ENOENT);
        EXPECT_TRUE(missing.untouched());

        release("usr/lib/os-release", "ID=vendor\n");
        std::string found;
        ASSERT_EQ(open_ext(_IMAGE_CLASS_INVALID, nullptr, false, &found), 0);
        EXPECT_EQ(found, "/usr/lib/os-release");

        release("etc/os-release", "ID=admin\n");
        ASSERT_EQ(open_ext(_IMAGE_CLASS_INVALID, nullptr, false, &found), 0);
        EXPECT_EQ(found, "/etc/os-release");

        char *id = nullptr;
        ASSERT_EQ(parse_os_release(dir.path().c_str(), "ID", &id), 0);
        OwnedStr owned{id};
        EXPECT_STREQ(id, "admin");

        // The descriptor form reports chaseat()'s "found".
        OwnedFd rfd{open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        char *rel = nullptr;
        EXPECT_GT(open_os_release_at(rfd.get(), &rel, nullptr), 0);
        OwnedStr owned_rel{rel};
        EXPECT_EQ(std::string(rel), "etc/os-release");
}

TEST_F(ReleaseTest, SymlinksStayInsideTheRoot) {
        // Absolute and climbing links are resolved against the image, never the host.
        release("usr/lib/os-release", "ID=inside\n");
        std::filesystem::create_directories(path("etc"));
        std::filesystem::create_symlink("/usr/lib/os-release", path("etc/os-release"));
        char *id = nullptr;
        ASSERT_EQ(parse_os_release(dir.path().c_str(), "ID", &id), 0);
        OwnedStr owned{id};
        EXPECT_STREQ(id, "inside");

        std::filesystem::remove(path("etc/os-release"));
        std::filesystem::remove(path("usr/lib/os-release"));
        // The host has these files; the image does not.
        std::filesystem::create_symlink("../../../../../../../../usr/lib/os-release", path("etc/os-release"));
        EXPECT_EQ(open_os_release(dir.path().c_str(), nullptr, nullptr), -ENOENT);
        std::filesystem::create_directories(path("usr/lib/extension-release.d"));
        std::filesystem::create_symlink("/usr/lib/os-release",
                                        path("usr/lib/extension-release.d/extension-release.foo"));
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", true), -ENOENT);
}

TEST_F(ReleaseTest, EnvironmentOverride) {
        release("etc/os-release", "ID=etc\n");
        release("custom", "ID=custom\n");
        vxtest::run_in_child([&] {
                // Only the named file is tried, even when it does not exist.
                ASSERT_EQ(setenv("VEXMORA_OS_RELEASE", "/missing", 1), 0);
                EXPECT_EQ(open_os_release(dir.path().c_str(), nullptr, nullptr), -ENOENT);
                ASSERT_EQ(setenv("VEXMORA_OS_RELEASE", "/custom", 1), 0);
                std::string found;
                ASSERT_EQ(open_ext(_IMAGE_CLASS_INVALID, nullptr, false, &found), 0);
                EXPECT_EQ(found, "/custom");
        });
}

TEST_F(ReleaseTest, PairsWithPrefix) {
        release("etc/os-release", "NAME=Foo\nVARIANT_ID=v\nID=foo\nPRETTY_NAME=\"Foo OS\"\nVERSION_ID=1.0\n");
        char **l = nullptr;
        ASSERT_EQ(load_os_release_pairs_with_prefix(dir.path().c_str(), "container_", &l), 0);
        OwnedStrv owned{l};
        EXPECT_EQ(strv_to_vector(l),
                  (std::vector<std::string>{"container_variant_id=v", "container_id=foo", "container_version_id=1.0"}));

        release("etc/os-release", "ID=foo\nNAME=Foo\n");
        ASSERT_EQ(load_os_release_pairs_with_prefix(dir.path().c_str(), "container_", &l), 0);
        owned.reset(l);
        EXPECT_EQ(strv_to_vector(l), std::vector<std::string>{"container_id=foo"});

        release("etc/os-release", "NAME=Foo\n");
        vxtest::Poisoned<char **> none;
        ASSERT_EQ(load_os_release_pairs_with_prefix(dir.path().c_str(), "container_", none.put()), 0);
        EXPECT_EQ(none.take(), nullptr);

        std::filesystem::remove(path("etc/os-release"));
        EXPECT_EQ(load_os_release_pairs_with_prefix(dir.path().c_str(), "container_", none.put()), -ENOENT);
        EXPECT_TRUE(none.untouched());
}

TEST_F(ReleaseTest, ExtensionExpectedName) {
        release("usr/lib/extension-release.d/extension-release.foo", "ID=_any\nLAYERPACK_LEVEL=2\n");
        release("etc/extension-release.d/extension-release.conf", "ID=_any\n");

        std::string found;
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", false, &found), 0);
        EXPECT_EQ(found, "/usr/lib/extension-release.d/extension-release.foo");
        EXPECT_EQ(open_ext(IMAGE_ETCPACK, "conf", false, &found), 0);
        EXPECT_EQ(found, "/etc/extension-release.d/extension-release.conf");
        // Each class looks only in its own directory.
        EXPECT_EQ(open_ext(IMAGE_ETCPACK, "foo", false), -ENOENT);

        // The descriptor form returns chaseat()'s "found" for the expected name.
        OwnedFd rfd{open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        EXPECT_GT(open_extension_release_at(rfd.get(), IMAGE_LAYERPACK, "foo", false, nullptr, nullptr), 0);

        char *level = nullptr;
        ASSERT_EQ(parse_extension_release(dir.path().c_str(), IMAGE_LAYERPACK, "foo", false, "LAYERPACK_LEVEL", &level),
                  0);
        OwnedStr owned{level};
        EXPECT_STREQ(level, "2");

        char **pairs = nullptr;
        ASSERT_EQ(load_extension_release_pairs(dir.path().c_str(), IMAGE_LAYERPACK, "foo", false, &pairs), 0);
        OwnedStrv owned_pairs{pairs};
        EXPECT_EQ(strv_to_vector(pairs), (std::vector<std::string>{"ID", "_any", "LAYERPACK_LEVEL", "2"}));

        EXPECT_EQ(path_is_extension_tree(IMAGE_LAYERPACK, dir.path().c_str(), "foo", false), 1);
        EXPECT_EQ(path_is_extension_tree(IMAGE_LAYERPACK, dir.path().c_str(), "bar", false), 0);
        EXPECT_EQ(path_is_extension_tree(IMAGE_LAYERPACK, path("missing").c_str(), "foo", false), -ENOENT);
        EXPECT_EQ(path_is_extension_tree(_IMAGE_CLASS_INVALID, dir.path().c_str(), nullptr, false), 0);
}

TEST_F(ReleaseTest, ExtensionRefusals) {
        release("usr/lib/extension-release.d/extension-release.foo", "ID=_any\n");
        EXPECT_EQ(open_ext(IMAGE_MACHINE, "foo", false), -EINVAL);
        EXPECT_EQ(open_ext(IMAGE_PORTABLE, "foo", true), -EINVAL);
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, ".#foo", false), -EINVAL);
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "a/b", false), -EINVAL);
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "", false), -EINVAL);
}

TEST_F(ReleaseTest, FallbackStrictAttribute) {
        struct Case {
                const char *strict; // nullptr: no attribute
                bool relax;
                int result;
        } cases[] = {
                {nullptr, false, -ENOENT}, {"false", false, 0}, {"true", false, -ENOENT},
                {"bogus", false, -ENOENT}, {nullptr, true, 0},  {"true", true, 0},
        };
        for (const auto &c : cases) {
                std::filesystem::remove_all(path("usr"));
                ASSERT_NO_FATAL_FAILURE(
                        release("usr/lib/extension-release.d/extension-release.foo_v2", "ID=_any\n", c.strict));
                if (IsSkipped())
                        return;
                std::string found;
                EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", c.relax, &found), c.result)
                        << (c.strict ? c.strict : "none") << " relax=" << c.relax;
                if (c.result == 0) {
                        EXPECT_EQ(found, "/usr/lib/extension-release.d/extension-release.foo_v2");
                }
                EXPECT_EQ(path_is_extension_tree(IMAGE_LAYERPACK, dir.path().c_str(), "foo", c.relax), c.result == 0);
        }
}

TEST_F(ReleaseTest, FallbackSameImageName) {
        // The image file foo_1.2.layerpack.raw was built as "foo": the names match, no attribute needed.
        release("usr/lib/extension-release.d/extension-release.foo", "ID=_any\n");
        std::string found;
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo_1.2", false, &found), 0);
        EXPECT_EQ(found, "/usr/lib/extension-release.d/extension-release.foo");
}

TEST_F(ReleaseTest, FallbackSkipsWhatIsNoCandidate) {
        const std::string d = "usr/lib/extension-release.d/";
        release(d + "extension-release.bar", "ID=_any\n");
        release(d + ".extension-release.hidden", "ID=_any\n");
        release(d + "extension-release.backup~", "ID=_any\n");
        release(d + "other-file", "ID=_any\n");
        release(d + "extension-release..#tmp", "ID=_any\n");
        std::filesystem::create_directories(path(d + "extension-release.dir"));
        std::filesystem::create_symlink("extension-release.bar", path(d + "extension-release.link"));

        // Only extension-release.bar counts; with relax it is the one answer.
        std::string found;
        ASSERT_EQ(open_ext(IMAGE_LAYERPACK, "foo", true, &found), 0);
        EXPECT_EQ(found, "/" + d + "extension-release.bar");

        // A second acceptable file makes the answer ambiguous.
        release(d + "extension-release.baz", "ID=_any\n");
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", true), -ENOTUNIQ);
        EXPECT_EQ(path_is_extension_tree(IMAGE_LAYERPACK, dir.path().c_str(), "foo", true), -ENOTUNIQ);
        // Without relax neither is acceptable: nothing found.
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", false), -ENOENT);
}

TEST_F(ReleaseTest, FallbackAmbiguousByAttribute) {
        const std::string d = "usr/lib/extension-release.d/";
        ASSERT_NO_FATAL_FAILURE(release(d + "extension-release.foo_a", "ID=_any\n", "false"));
        if (IsSkipped())
                return;
        release(d + "extension-release.foo_b", "ID=_any\n", "0");
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", false), -ENOTUNIQ);
        release(d + "extension-release.foo_b", "ID=_any\n", "1");
        EXPECT_EQ(open_ext(IMAGE_LAYERPACK, "foo", false), 0);
}

TEST(SupportEnded, Dates) {
        struct Case {
                const char *value;
                int result;
                usec_t eol; // 0: untouched
        } cases[] = {
                {"2000-01-01", 1, 946684800 * USEC_PER_SEC},
                {"1970-01-02", 1, 86400 * USEC_PER_SEC},
                {"9999-12-31", 0, 253402214400 * USEC_PER_SEC},
                {"", 0, USEC_INFINITY},
                {"2000-1-1x", -EINVAL, 0},
                {"2000-13-01", -EINVAL, 0},
                {"2000-01-01 ", -EINVAL, 0},
                {"tomorrow", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                usec_t eol = 0;
                EXPECT_EQ(os_release_support_ended(c.value, true, &eol), c.result) << c.value;
                EXPECT_EQ(eol, c.eol) << c.value;
        }
        EXPECT_EQ(os_release_support_ended("2000-01-01", true, nullptr), 1);
}

TEST(SupportEnded, FromHostFile) {
        TempDir dir{"support-end"};
        struct Case {
                const char *content; // nullptr: no file
                int result;
                usec_t eol;
        } cases[] = {
                {"ID=x\nSUPPORT_END=2000-01-01\n", 1, 946684800 * USEC_PER_SEC},
                {"ID=x\nSUPPORT_END=\n", 0, USEC_INFINITY},
                {"ID=x\n", 0, USEC_INFINITY},
                {"SUPPORT_END=never\n", -EINVAL, 0},
                {nullptr, 0, USEC_INFINITY},
        };
        for (const auto &c : cases) {
                std::string file = dir / "os-release";
                std::filesystem::remove(file);
                if (c.content)
                        vxtest::write_file(file, c.content);
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("VEXMORA_OS_RELEASE", file.c_str(), 1), 0);
                        usec_t eol = 0;
                        EXPECT_EQ(os_release_support_ended(nullptr, true, &eol), c.result);
                        EXPECT_EQ(eol, c.eol);
                });
        }
}

TEST(OsUtilDeathTest, Assertions) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char *p = nullptr;
        EXPECT_DEATH(open_os_release_at(-5, nullptr, nullptr), assertion_failed("rfd >= 0 || rfd == AT_FDCWD"));
        EXPECT_DEATH(open_extension_release_at(AT_FDCWD, _IMAGE_CLASS_INVALID, "foo", false, nullptr, nullptr),
                     assertion_failed("!extension || (image_class >= 0 && image_class < _IMAGE_CLASS_MAX)"));
        EXPECT_DEATH(parse_extension_release_at(-5, IMAGE_LAYERPACK, "foo", false, "ID", &p),
                     assertion_failed("rfd >= 0 || rfd == AT_FDCWD"));
        EXPECT_DEATH(path_extract_image_name(nullptr, &p), assertion_failed("path"));
        EXPECT_DEATH(path_extract_image_name("foo", nullptr), assertion_failed("ret"));
        EXPECT_DEATH(path_is_extension_tree(IMAGE_LAYERPACK, nullptr, "foo", false), assertion_failed("path"));
}

} // namespace
