// Quota commands on the file system of an open file: directly and through the block device node.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/quota.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "fd-util.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "quota-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::install_seccomp_faults;

TEST(Quota, FallbackNeedsABlockDevice) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd tmp{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(tmp);
                ASSERT_EQ(install_seccomp_faults({{SYS_quotactl_fd, ENOSYS}}), 0);
                struct dqblk q;
                EXPECT_EQ(quotactl_fd_with_fallback(tmp.get(), QCMD(Q_GETQUOTA, USRQUOTA), 0, &q), -ENODEV);
        }));
}

// This kernel may carry no quota format, so the file system runs without quotas: the answers of the
// quota code for that file system (and not, say, "no such device") show the command reached it.
TEST(Quota, FallbackReachesTheFileSystem) {
        vxtest::TempDir tmp{"test-quota-util"};
        vxtest::FsImage img;
        if (std::string why = vxtest::make_fs_image(tmp / "ext4.img", "ext4", 16 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/m"));
                OwnedFd f{open("/tmp/m", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(f);

                struct dqblk q;
                int direct_get = quotactl_fd_with_fallback(f.get(), QCMD(Q_GETQUOTA, USRQUOTA), 0, &q);
                int direct_sync = quotactl_fd_with_fallback(f.get(), QCMD(Q_SYNC, USRQUOTA), 0, nullptr);
                if (direct_get == -ENOSYS)
                        GTEST_SKIP() << "quotactl_fd() missing";
                EXPECT_EQ(direct_sync, 0);
                EXPECT_TRUE(direct_get == 0 || direct_get == -ESRCH) << direct_get;

                // Another error of quotactl_fd() is no reason to fall back.
                vxtest::run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_quotactl_fd, EPERM}}), 0);
                        EXPECT_EQ(quotactl_fd_with_fallback(f.get(), QCMD(Q_SYNC, USRQUOTA), 0, nullptr), -EPERM);
                });

                vxtest::run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_quotactl_fd, ENOSYS}}), 0);
                        EXPECT_EQ(quotactl_fd_with_fallback(f.get(), QCMD(Q_SYNC, USRQUOTA), 0, nullptr), 0);
                        EXPECT_EQ(quotactl_fd_with_fallback(f.get(), QCMD(Q_GETQUOTA, USRQUOTA), 0, &q), direct_get);
                });

                // The fallback's own failure is returned.
                vxtest::run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_quotactl_fd, EOPNOTSUPP}, {SYS_quotactl, EIO}}), 0);
                        EXPECT_EQ(quotactl_fd_with_fallback(f.get(), QCMD(Q_SYNC, USRQUOTA), 0, nullptr), -EIO);
                });
        }));
}

} // namespace
