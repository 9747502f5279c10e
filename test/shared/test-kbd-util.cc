// Tests of the console keymap list.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "files.h"
#include "kbd-util.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

// Keymap names are checked as strings, and the listing is checked against directories made for the
// test. VEXMORA_KEYMAP_DIRECTORIES tells the code under test where to look, so the tests that use
// it set it first, inside run_in_child. Lists come back as string vectors that the caller frees
// with strv_free.
TEST(KeymapIsValid, Names) {
        // The length limit lies between 127 and 128 bytes. Bytes above 0x7f pass only as valid
        // UTF-8: "ünicode" is accepted, ff fe is not.
        const struct {
                std::string name;
                bool valid;
        } cases[] = {
                {"de-latin1", true},
                {"fr_CH", true},
                {std::string(127, 'k'), true},
                {std::string(128, 'k'), false},
                {"", false},
                {"a/b", false},
                {".", false},
                {"..", false},
                {"it's", false},
                {"say\"", false},
                {"back\\slash", false},
                {"tab\tname", false},
                {"del\x7f", false},
                {"\xff\xfe", false},
                {"ünicode", true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(keymap_is_valid(c.name.c_str()), c.valid) << c.name;
}

TEST(GetKeymaps, ListedOnceSortedAndFound) {
        vxtest::run_in_child([] {
                vxtest::TempDir a("keymaps"), b("keymaps");
                vxtest::make_dirs(a / "i386/qwertz");
                // The same name exists again in b without .gz, and still may be listed only once.
                vxtest::make_file(a / "i386/qwertz/de-latin1.map.gz");
                vxtest::make_file(a / "i386/qwertz/us.map");
                vxtest::make_file(a / "i386/qwertz/README");
                vxtest::make_file(a / "i386/qwertz/it's.map"); // invalid name
                vxtest::make_file(a / ".hidden.map");
                // The name has the right ending, but a directory is no keymap: "dir" is not found
                // below.
                vxtest::make_dirs(a / "dir.map");
                vxtest::make_file(b / "de-latin1.map");
                // The target is relative and b has no us.map, so the link dangles. It counts as a
                // keymap all the same.
                ASSERT_EQ(symlink("us.map", (b / "uk.map").c_str()), 0);
                // A missing directory among usable ones is passed over. When it is the only one,
                // as at the end of this test, the result is -ENOENT and the list stays null.
                std::string dirs = a.path() + ":" + b.path() + ":/nonexistent/keymaps";
                setenv("VEXMORA_KEYMAP_DIRECTORIES", dirs.c_str(), 1);

                char **l = nullptr;
                ASSERT_EQ(get_keymaps(&l), 0);
                std::vector<std::string> got;
                for (const char *s : strv_range(l))
                        got.emplace_back(s);
                strv_free(l);
                EXPECT_EQ(got, (std::vector<std::string>{"de-latin1", "uk", "us"}));

                // 1 means found and 0 not found. For "it's" the file exists, but the invalid name
                // is refused before that could matter.
                const struct {
                        const char *name;
                        int result;
                } lookups[] = {
                        {"us", 1}, {"de-latin1", 1}, {"uk", 1}, {"README", 0}, {"dir", 0}, {"it's", -EINVAL},
                };
                for (const auto &c : lookups)
                        EXPECT_EQ(keymap_exists(c.name), c.result) << c.name;

                setenv("VEXMORA_KEYMAP_DIRECTORIES", "/nonexistent/keymaps", 1);
                l = nullptr;
                EXPECT_EQ(get_keymaps(&l), -ENOENT);
                EXPECT_EQ(l, nullptr);
        });
}

TEST(KeymapDirectories, DefaultsWhenUnusable) {
        vxtest::run_in_child([] {
                // A relative path is not accepted, so the built-in directories are used in its
                // place.
                setenv("VEXMORA_KEYMAP_DIRECTORIES", "relative/path", 1);
                char **l = nullptr;
                ASSERT_EQ(keymap_directories(&l), 0);
                // Fatal, since l[2] is read below.
                ASSERT_GE(strv_length(l), 3u);
                EXPECT_STREQ(l[0], "/usr/share/keymaps/");
                EXPECT_STREQ(l[2], "/usr/lib/kbd/keymaps/");
                strv_free(l);
        });
}

} // namespace
