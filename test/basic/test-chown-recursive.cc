// Recursive ownership change: owners, masked bits and dropped ACLs across a tree, and the shortcuts.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "chown-recursive.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "sandbox.h"

namespace {

using vxtest::lstat_of;
using vxtest::make_dir;
using vxtest::make_file;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

constexpr uid_t kUid = 1000;
constexpr gid_t kGid = 1001;

bool has_extended_acl(const std::string &p) {
        // Only the three base entries remain once the ACLs are gone.
        std::string acl = vxtest::run_command("getfacl -c -p '" + p + "'");
        return acl.find("user:1234") != std::string::npos || acl.find("default:") != std::string::npos ||
               acl.find("mask::") != std::string::npos;
}

// Files, a directory with access and default ACLs, a set-user-ID file, symlinks (one dangling) and a FIFO.
void make_tree(const std::string &t) {
        make_dir(t, 0755);
        make_file(t + "/f", 0644);
        make_dir(t + "/d", 0775);
        make_file(t + "/d/g", 04755);
        make_dir(t + "/d/e", 0700);
        ASSERT_EQ(symlink("f", (t + "/l").c_str()), 0);
        ASSERT_EQ(symlink("/nonexistent", (t + "/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((t + "/d/fifo").c_str(), 0666), 0);
        vxtest::run_command("setfacl -m u:1234:rwx '" + t + "/f'");
        vxtest::run_command("setfacl -m u:1234:rx -d -m u:1234:rwx '" + t + "/d'");
        vxtest::run_command("setfacl -m u:1234:r '" + t + "/d/e'");
}

TEST(ChownRecursive, OwnersBitsAndAclsAcrossTheTree) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t"));
                ASSERT_TRUE(has_extended_acl("/tmp/t/f"));
                ASSERT_TRUE(has_extended_acl("/tmp/t/d"));

                EXPECT_EQ(path_chown_recursive("/tmp/t", kUid, kGid, 0755, 0), 1);

                struct {
                        const char *path;
                        mode_t mode; // permission bits afterwards (symlinks: not checked)
                } want[] = {
                        // The ACL masks had widened the group bits of f to rwx and of d/e to r;
                        // set-user-ID is outside the mask.
                        {"", 0755},     {"/f", 0654},      {"/d", 0755}, {"/d/g", 0755},
                        {"/d/e", 0740}, {"/d/fifo", 0644}, {"/l", 0},    {"/dangling", 0},
                };
                for (const auto &w : want) {
                        std::string p = std::string("/tmp/t") + w.path;
                        SCOPED_TRACE(p);
                        struct stat st = lstat_of(p);
                        EXPECT_EQ(st.st_uid, kUid);
                        EXPECT_EQ(st.st_gid, kGid);
                        if (!S_ISLNK(st.st_mode)) {
                                EXPECT_EQ(st.st_mode & 07777, w.mode);
                                EXPECT_FALSE(has_extended_acl(p));
                        }
                }
        }));
}

TEST(ChownRecursive, RightTopDirectoryMeansNothingToDo) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t"));

                // Nothing asked for.
                EXPECT_EQ(path_chown_recursive("/tmp/t", (uid_t) -1, (gid_t) -1, 07777, 0), 0);
                EXPECT_TRUE(has_extended_acl("/tmp/t/f"));

                // The top is right already: what lies below is taken to be right too.
                ASSERT_EQ(chown("/tmp/t", kUid, kGid), 0);
                EXPECT_EQ(path_chown_recursive("/tmp/t", kUid, kGid, 0755, 0), 0);
                EXPECT_EQ(lstat_of("/tmp/t/f").st_uid, 0u);
                EXPECT_TRUE(has_extended_acl("/tmp/t/f"));
                EXPECT_EQ(path_chown_recursive("/tmp/t", kUid, (gid_t) -1, 07777, 0), 0);

                // A permission bit outside the mask is reason enough.
                OwnedFd t{open("/tmp/t", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(t);
                EXPECT_EQ(fd_chown_recursive(t.get(), (uid_t) -1, (gid_t) -1, 0700), 1);
                EXPECT_EQ(lstat_of("/tmp/t").st_mode & 07777, 0700u);
                EXPECT_EQ(lstat_of("/tmp/t/f").st_mode & 07777, 0600u);
                EXPECT_EQ(lstat_of("/tmp/t/f").st_uid, 0u); // owners left alone
                EXPECT_FALSE(has_extended_acl("/tmp/t/f"));
                EXPECT_GE(fcntl(t.get(), F_GETFD), 0); // the caller's descriptor stays open
        }));
}

TEST(ChownRecursive, TopLevelErrors) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_tree("/tmp/t"));
                ASSERT_EQ(symlink("/tmp/t", "/tmp/link"), 0);

                EXPECT_EQ(path_chown_recursive("/tmp/missing", kUid, kGid, 0755, 0), -ENOENT);
                EXPECT_EQ(path_chown_recursive("/tmp/t/f", kUid, kGid, 0755, 0), -ENOTDIR);
                EXPECT_EQ(path_chown_recursive("/tmp/link", kUid, kGid, 0755, 0), -ENOTDIR);
                EXPECT_EQ(lstat_of("/tmp/t").st_uid, 0u);

                OwnedFd f{open("/tmp/t/f", O_RDONLY | O_CLOEXEC)};
                EXPECT_EQ(fd_chown_recursive(f.get(), kUid, kGid, 0755), -ENOTDIR);
                EXPECT_EQ(fd_chown_recursive(-EBADF, kUid, kGid, 0755), -EBADF);

                EXPECT_EQ(path_chown_recursive("/tmp/link", kUid, kGid, 0755, AT_SYMLINK_FOLLOW), 1);
                EXPECT_EQ(lstat_of("/tmp/t/d/g").st_uid, kUid);
                EXPECT_EQ(lstat_of("/tmp/link").st_uid, 0u);
        }));
}

TEST(ChownRecursiveDeathTest, OnlySymlinkFollowIsAFlag) {
        EXPECT_DEATH(path_chown_recursive("/nonexistent", 0, 0, 0755, AT_SYMLINK_NOFOLLOW),
                     vxtest::assertion_failed("(flags & ~AT_SYMLINK_FOLLOW) == 0"));
}

} // namespace
