// Inode questions asked of stat results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "stat-util.h"

namespace {

class StatInodeSame : public ::testing::Test {
      protected:
        void SetUp() override {
                char tmpl[] = "/tmp/test-stat-util.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir = tmpl;
                for (const char *name : {"/a", "/b"}) {
                        int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                        ASSERT_GE(fd, 0);
                        close(fd);
                }
                ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/a-link").c_str()), 0);
                ASSERT_EQ(stat((dir + "/a").c_str(), &a), 0);
        }
        void TearDown() override {
                for (const char *name : {"/a", "/b", "/a-link"})
                        unlink((dir + name).c_str());
                rmdir(dir.c_str());
        }

        struct stat lookup(const char *name) {
                struct stat st = {};
                EXPECT_EQ(stat((dir + name).c_str(), &st), 0) << name;
                return st;
        }

        std::string dir;
        struct stat a = {};
};

TEST_F(StatInodeSame, RealFiles) {
        struct stat link_st = lookup("/a-link"), b = lookup("/b");
        EXPECT_TRUE(stat_inode_same(&a, &a));
        EXPECT_TRUE(stat_inode_same(&a, &link_st));
        EXPECT_FALSE(stat_inode_same(&a, &b));

        int fd = open((dir + "/a").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat via_fd;
        ASSERT_EQ(fstat(fd, &via_fd), 0);
        close(fd);
        EXPECT_TRUE(stat_inode_same(&a, &via_fd));
}

// Unset buffers never match, not even each other; nor does the same number with another type.
TEST_F(StatInodeSame, UnsetOrDifferentType) {
        struct stat zero = {};
        EXPECT_FALSE(stat_inode_same(&zero, &zero));
        EXPECT_FALSE(stat_inode_same(nullptr, &a));
        EXPECT_FALSE(stat_inode_same(&a, nullptr));

        struct stat invalid = a;
        invalid.st_mode = (mode_t) -1;
        EXPECT_FALSE(stat_inode_same(&invalid, &invalid));

        struct stat no_dev = a;
        no_dev.st_dev = 0;
        EXPECT_FALSE(stat_inode_same(&no_dev, &no_dev));

        struct stat as_dir = a;
        as_dir.st_mode = (a.st_mode & ~S_IFMT) | S_IFDIR;
        EXPECT_FALSE(stat_inode_same(&a, &as_dir));
        // Permission bits don't matter.
        struct stat chmodded = a;
        chmodded.st_mode ^= 0777;
        EXPECT_TRUE(stat_inode_same(&a, &chmodded));
}

} // namespace
