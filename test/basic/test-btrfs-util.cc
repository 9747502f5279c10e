// btrfs subvolumes: name checks, where the request goes, and the plain-directory fallback (on tmpfs).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "btrfs-util.h"
#include "death-text.h"
#include "sandbox.h"

namespace {

using vxtest::Fd;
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
                Fd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)}, tmp_path{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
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

TEST(BtrfsDeathTest, Preconditions) {
        EXPECT_DEATH(btrfs_subvol_make(AT_FDCWD, ""), vxtest::assertion_failed("!isempty(path)"));
        EXPECT_DEATH(btrfs_subvol_make(-3, "x"), vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

} // namespace
