// Tests of reading mount tables through libmount: from a stream, a file and the kernel's table.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "files.h"
#include "libmount-util.h"
#include "temp-dir.h"

namespace {

// A root with /a below it and /a/b below that, and /c beside /a.
const char mountinfo[] = "21 1 0:20 / / rw,relatime shared:1 - tmpfs tmpfs rw\n"
                         "22 21 0:21 / /a rw,nosuid shared:2 - tmpfs tmpfs rw\n"
                         "23 22 0:22 / /a/b ro,relatime shared:3 - tmpfs tmpfs rw\n"
                         "24 21 0:23 / /c rw,relatime shared:4 - proc proc rw\n";

// Collects mount points from where the iterator stands and leaves it at the end, so a second call
// with the same iterator would return nothing.
std::vector<std::string> targets(struct libmnt_table *t, struct libmnt_iter *i) {
        std::vector<std::string> v;
        struct libmnt_fs *fs;
        // 0 means that an entry was returned; both the end of the table and an error end the loop.
        while (mnt_table_next_fs(t, i, &fs) == 0)
                v.push_back(mnt_fs_get_target(fs));
        return v;
}

TEST(LibmountParse, StreamFileAndMountTable) {
        const std::vector<std::string> want = {"/", "/a", "/a/b", "/c"};
        // Declared before the stream that reads it, so the text outlives the stream.
        std::string text = mountinfo;
        OwnedFile f = vxtest::memory_stream(text);
        OwnedMntTable table;
        OwnedMntIter iter;
        // The stream supplies the contents here, while the path just gives them a name.
        ASSERT_EQ(libmount_parse("/proc/self/mountinfo", f.get(), table.put(), iter.put()), 0);
        EXPECT_EQ(targets(table.get(), iter.get()), want);

        vxtest::TempDir dir("libmount");
        // With a null stream the path is opened and read. The same two owners are filled again by
        // every call.
        ASSERT_EQ(libmount_parse(dir.file("mountinfo", mountinfo).c_str(), nullptr, table.put(), iter.put()), 0);
        EXPECT_EQ(targets(table.get(), iter.get()), want);

        // The kernel's own table has a root.
        ASSERT_EQ(libmount_parse(nullptr, nullptr, table.put(), iter.put()), 0);
        // The kernel's entries differ between machines, so just the root, which has to be there,
        // is looked for.
        EXPECT_NE(mnt_table_find_target(table.get(), "/", MNT_ITER_FORWARD), nullptr);

        EXPECT_LT(libmount_parse((dir / "missing").c_str(), nullptr, table.put(), iter.put()), 0);
}

TEST(LibmountIsLeaf, ChildrenByParentId) {
        std::string text = mountinfo;
        OwnedFile f = vxtest::memory_stream(text);
        OwnedMntTable table;
        OwnedMntIter iter;
        ASSERT_EQ(libmount_parse("/proc/self/mountinfo", f.get(), table.put(), iter.put()), 0);
        // The second column of the text is the parent's id. 21 ("/") is the parent of 22 and 24,
        // and 22 ("/a") that of 23, so neither is a leaf; no line names 23 or 24 as parent.
        const struct {
                const char *target;
                int leaf;
        } cases[] = {{"/", 0}, {"/a", 0}, {"/a/b", 1}, {"/c", 1}};
        for (const auto &c : cases) {
                struct libmnt_fs *fs = mnt_table_find_target(table.get(), c.target, MNT_ITER_FORWARD);
                // Without this check a missing entry would hand a null pointer to
                // libmount_is_leaf().
                ASSERT_NE(fs, nullptr) << c.target;
                EXPECT_EQ(libmount_is_leaf(table.get(), fs), c.leaf) << c.target;
        }
}

TEST(LibmountParseDeathTest, StreamNeedsAName) {
        std::string text = mountinfo;
        OwnedFile f = vxtest::memory_stream(text);
        struct libmnt_table *t;
        struct libmnt_iter *i;
        // The failed assertion ends the child process that EXPECT_DEATH runs the call in, so t and
        // i are never filled.
        EXPECT_DEATH(libmount_parse(nullptr, f.get(), &t, &i), vxtest::assertion_failed("!source || path"));
}

} // namespace
