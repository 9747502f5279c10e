// btrfs subvolumes: name checks, where the request goes, and the plain-directory fallback (on tmpfs).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <functional>
#include <string>

#include "btrfs-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "loop-image.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::exists;
using vxtest::make_file;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

TEST(Btrfs, ValidateSubvolumeName) {
        EXPECT_EQ(btrfs_validate_subvolume_name("sub"), 0);
        EXPECT_EQ(btrfs_validate_subvolume_name(std::string(255, 'x').c_str()), 0);
        for (const char *bad : {"", ".", "..", "a/b", "/"}) {
                SCOPED_TRACE(bad);
                EXPECT_EQ(btrfs_validate_subvolume_name(bad), -EINVAL);
        }
        EXPECT_EQ(btrfs_validate_subvolume_name(std::string(4040, 'x').c_str()), -EINVAL);
}

TEST(Btrfs, RequestGoesToTheParentAndFallsBack) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/p", 0755), 0);
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)},
                        tmp_path{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(tmp && tmp_path);

                // tmpfs refuses the request itself, which shows the parent was found and opened.
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "p/s"), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "s"), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_make(tmp_path.get(), "s"), -ENOTTY); // O_PATH: reopened for the ioctl
                EXPECT_EQ(btrfs_subvol_make(AT_FDCWD, "/tmp/p/s"), -ENOTTY);
                ASSERT_EQ(chdir("/tmp"), 0);
                EXPECT_EQ(btrfs_subvol_make(AT_FDCWD, "s"), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "missing/s"), -ENOENT);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "p/.."), -EINVAL);
                EXPECT_EQ(btrfs_subvol_make(tmp.get(), "/"), -EADDRNOTAVAIL);

                // The fallback makes a plain directory with the mode under the umask, and leaves the
                // umask as it was.
                struct {
                        mode_t umask, mode, want;
                } cases[] = {
                        {022, 0777, 0755},
                        {077, 0755, 0700},
                        {0, 0700, 0700},
                };
                int i = 0;
                for (const auto &c : cases) {
                        std::string name = "d" + std::to_string(i++);
                        mode_t saved = umask(c.umask);
                        EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), name.c_str(), c.mode), 0);
                        EXPECT_EQ(umask(saved), c.umask);
                        struct stat st;
                        ASSERT_EQ(fstatat(tmp.get(), name.c_str(), &st, 0), 0);
                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                        EXPECT_EQ(st.st_mode & 07777, c.want) << name;
                }
                EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), "d0", 0755), -EEXIST);
                EXPECT_EQ(btrfs_subvol_make_fallback(tmp.get(), "missing/d", 0755), -ENOENT);
        }));
}

// Runs body in a sandbox with a new btrfs file system mounted at /tmp/b. Skips without mkfs.btrfs.
void on_btrfs(const std::function<void()> &body) {
        vxtest::TempDir tmp{"test-btrfs-util"};
        vxtest::FsImage img;
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                GTEST_SKIP() << why;

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/b"));
                body();
        }));
}

TEST(Btrfs, SubvolumeTestsIdsAndReadOnly) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)}, tmp_dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b && tmp_dir);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                make_file("/tmp/b/file");

                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "s"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "/tmp/b/s"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), nullptr), 1); // the file system's top
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "plain"), 0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "file"), 0);
                EXPECT_EQ(btrfs_is_subvol_at(tmp_dir.get(), ""), 0);
                EXPECT_EQ(btrfs_is_subvol_at(b.get(), "missing"), -ENOENT);

                uint64_t top = 0, sub = 0;
                EXPECT_EQ(btrfs_subvol_get_id_fd(b.get(), &top), 0);
                EXPECT_EQ(top, 5u); // the file-system tree
                OwnedFd s{open("/tmp/b/s", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(btrfs_subvol_get_id_fd(s.get(), &sub), 0);
                EXPECT_GE(sub, 256u);
                vxtest::Poisoned<uint64_t> other;
                EXPECT_EQ(btrfs_subvol_get_id_fd(tmp_dir.get(), other.put()), -ENOTTY);
                EXPECT_TRUE(other.untouched());

                EXPECT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s", true), 0);
                EXPECT_EQ(open("/tmp/b/s/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
                EXPECT_EQ(errno, EROFS);
                EXPECT_EQ(btrfs_subvol_set_read_only_at(s.get(), nullptr, true), 0); // no change
                EXPECT_EQ(btrfs_subvol_set_read_only_at(s.get(), "", false), 0);
                make_file("/tmp/b/s/f");
                EXPECT_EQ(btrfs_subvol_set_read_only_at(b.get(), "plain", true), -EINVAL);
        });
}

TEST(Btrfs, FallbackMakesSubvolumesWithTheMode) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);

                struct {
                        mode_t umask, mode, want;
                } cases[] = {
                        {022, 0777, 0755},
                        {077, 0755, 0700},
                        {0, 0750, 0750},
                        {0, 01777, 01777},
                };
                int i = 0;
                for (const auto &c : cases) {
                        std::string name = "s" + std::to_string(i++);
                        SCOPED_TRACE(name);
                        mode_t saved = umask(c.umask);
                        EXPECT_EQ(btrfs_subvol_make_fallback(b.get(), name.c_str(), c.mode), 1);
                        EXPECT_EQ(umask(saved), c.umask);
                        EXPECT_EQ(btrfs_is_subvol_at(b.get(), name.c_str()), 1);
                        struct stat st;
                        ASSERT_EQ(fstatat(b.get(), name.c_str(), &st, 0), 0);
                        EXPECT_EQ(st.st_mode & 07777, c.want);
                }
                EXPECT_EQ(btrfs_subvol_make_fallback(b.get(), "s0", 0755), -EEXIST);
                EXPECT_EQ(btrfs_subvol_make_fallback(AT_FDCWD, "/tmp/b/s0/nested", 0700), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "/tmp/b/s0/nested"), 1);
        });
}

TEST(Btrfs, SubvolumeRemoval) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);

                // s holds n directly and m two directories down, m holds its own nested k; s is read-only.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                make_file("/tmp/b/s/f");
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/n"), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/b/s/d/e", 0755), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/e/m"), 0);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s/d/e/m/k"), 0);
                make_file("/tmp/b/s/d/e/m/k/g");
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s/d/e/m", true), 0);
                ASSERT_EQ(btrfs_subvol_set_read_only_at(b.get(), "s", true), 0);

                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", SubvolRemoveFlags(0)), -ENOTEMPTY);
                EXPECT_TRUE(exists("/tmp/b/s/d/e/m/k/g"));

                EXPECT_EQ(btrfs_subvol_remove_at(AT_FDCWD, "/tmp/b/s", BTRFS_REMOVE_RECURSIVE | BTRFS_REMOVE_QUOTA), 0);
                EXPECT_FALSE(exists("/tmp/b/s"));

                // What is no subvolume, or not there.
                ASSERT_EQ(mkdir("/tmp/b/plain", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/plain", 0755), 0);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "plain", BTRFS_REMOVE_RECURSIVE), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_remove_at(AT_FDCWD, "/tmp/plain", BTRFS_REMOVE_RECURSIVE), -ENOTTY);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", BTRFS_REMOVE_RECURSIVE), -ENOENT);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "missing/s", BTRFS_REMOVE_RECURSIVE), -ENOENT);
                EXPECT_TRUE(exists("/tmp/b/plain"));

                // An empty one goes without the recursive flag.
                ASSERT_EQ(btrfs_subvol_make(b.get(), "plain/e"), 0);
                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "plain/e", SubvolRemoveFlags(0)), 0);
                EXPECT_FALSE(exists("/tmp/b/plain/e"));
        });
}

TEST(Btrfs, RemovalTakesTheSubvolumesQuotaGroups) {
        on_btrfs([&] {
                OwnedFd b{open("/tmp/b", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(b);
                ASSERT_EQ(btrfs_subvol_make(b.get(), "s"), 0);
                uint64_t sid;
                OwnedFd s{open("/tmp/b/s", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_EQ(btrfs_subvol_get_id_fd(s.get(), &sid), 0);

                // Quotas off: no groups, nothing to destroy.
                uint64_t *parents = reinterpret_cast<uint64_t *>(1);
                EXPECT_EQ(btrfs_qgroup_find_parents(b.get(), sid, &parents), 0);
                EXPECT_EQ(parents, nullptr);
                EXPECT_EQ(btrfs_qgroup_destroy(b.get(), sid), -ENOTCONN);

                // The subvolume's own group sits in a group made for it (same id part) and in a shared one.
                std::string own = "1/" + std::to_string(sid), leaf = "0/" + std::to_string(sid);
                vxtest::run_command("btrfs quota enable /tmp/b");
                vxtest::run_command("btrfs qgroup create " + own + " /tmp/b");
                vxtest::run_command("btrfs qgroup create 1/100 /tmp/b");
                vxtest::run_command("btrfs qgroup assign --no-rescan " + leaf + " " + own + " /tmp/b");
                vxtest::run_command("btrfs qgroup assign --no-rescan " + leaf + " 1/100 /tmp/b");

                int n = btrfs_qgroup_find_parents(s.get(), 0, &parents);
                EXPECT_EQ(n, 2);
                if (n == 2) {
                        std::set<uint64_t> got{parents[0], parents[1]};
                        EXPECT_EQ(got, (std::set<uint64_t>{UINT64_C(1) << 48 | sid, UINT64_C(1) << 48 | 100}));
                }
                free(parents);
                s.reset();

                EXPECT_EQ(btrfs_subvol_remove_at(b.get(), "s", BTRFS_REMOVE_QUOTA), 0);
                std::string show = vxtest::run_command("btrfs qgroup show /tmp/b");
                EXPECT_EQ(show.find(own + " "), std::string::npos) << show;
                EXPECT_NE(show.find("1/100 "), std::string::npos) << show;
        });
}

TEST(BtrfsDeathTest, Preconditions) {
        EXPECT_DEATH(btrfs_subvol_make(AT_FDCWD, ""), vxtest::assertion_failed("!isempty(path)"));
        EXPECT_DEATH(btrfs_subvol_make(-3, "x"), vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

} // namespace
