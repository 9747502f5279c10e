// Tests of the /dev links and the inaccessible nodes.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dev-setup.h"
#include "files.h"
#include "mount-util.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

TEST(DevSetup, LinksBelowAPrefixKeepTheirTargets) {
        vxtest::TempDir prefix("devsetup");
        vxtest::make_dir(prefix / "dev");
        vxtest::make_file(prefix / "dev/stdout"); // in the way: left alone
        ASSERT_EQ(dev_setup(prefix.path().c_str(), UID_INVALID, GID_INVALID), 0);

        const struct {
                const char *link, *target;
        } links[] = {
                {"dev/fd", "/proc/self/fd"},
                {"dev/stdin", "/proc/self/fd/0"},
                {"dev/stderr", "/proc/self/fd/2"},
        };
        for (const auto &l : links)
                EXPECT_EQ(vxtest::read_link(prefix / l.link), l.target) << l.link;
        EXPECT_TRUE(S_ISREG(vxtest::lstat_of(prefix / "dev/stdout").st_mode));
        // /dev/core only where the kernel has a core file.
        EXPECT_EQ(vxtest::exists(prefix / "dev/core"), access("/proc/kcore", F_OK) >= 0);
        if (vxtest::exists(prefix / "dev/core")) {
                EXPECT_EQ(vxtest::read_link(prefix / "dev/core"), "/proc/kcore");
        }
}

TEST(DevSetup, OwnerOfTheLinksThemselves) {
        vxtest::TempDir prefix("devsetup");
        vxtest::make_dir(prefix / "dev");
        ASSERT_EQ(dev_setup(prefix.path().c_str(), 4711, GID_INVALID), 0);
        EXPECT_EQ(vxtest::lstat_of(prefix / "dev/fd").st_uid, 4711u);
        EXPECT_EQ(vxtest::lstat_of(prefix / "dev/fd").st_gid, 0u);
        // Without a directory nothing can be made, and that is no error.
        EXPECT_EQ(dev_setup((prefix / "none").c_str(), UID_INVALID, GID_INVALID), 0);
}

TEST(MakeInaccessibleNodes, SixNodesOfModeZero) {
        vxtest::TempDir runtime("inaccessible");
        std::string parent = runtime / "vexmora";
        vxtest::make_dir(parent);
        // An existing node with access rights gets them taken away.
        vxtest::make_dir(parent + "/inaccessible");
        vxtest::make_file(parent + "/inaccessible/reg", 0644);
        ASSERT_EQ(make_inaccessible_nodes(parent.c_str(), 4711, 4712), 0);

        const struct {
                const char *name;
                mode_t type;
        } nodes[] = {
                {"reg", S_IFREG},   {"dir", S_IFDIR}, {"fifo", S_IFIFO},
                {"sock", S_IFSOCK}, {"chr", S_IFCHR}, {"blk", S_IFBLK},
        };
        for (const auto &n : nodes) {
                struct stat st = vxtest::lstat_of(parent + "/inaccessible/" + n.name);
                EXPECT_EQ(st.st_mode & S_IFMT, n.type) << n.name;
                EXPECT_EQ(st.st_mode & 07777, 0u) << n.name;
                EXPECT_EQ(st.st_uid, 4711u) << n.name;
                EXPECT_EQ(st.st_gid, 4712u) << n.name;
                if (S_ISCHR(n.type) || S_ISBLK(n.type)) {
                        EXPECT_EQ(st.st_rdev, 0u) << n.name;
                }
        }
        EXPECT_EQ(vxtest::entries(parent + "/inaccessible").size(), 6u);
        EXPECT_EQ(vxtest::mode_of(parent + "/inaccessible"), 0555u);

        // What other code mounts over a hidden file of each type.
        char *node = nullptr;
        ASSERT_EQ(mode_to_inaccessible_node(runtime.path().c_str(), S_IFBLK, &node), 0);
        EXPECT_STREQ(node, (parent + "/inaccessible/blk").c_str());
        free(node);

        EXPECT_EQ(make_inaccessible_nodes((runtime / "missing").c_str(), UID_INVALID, GID_INVALID), -ENOENT);
}

} // namespace
