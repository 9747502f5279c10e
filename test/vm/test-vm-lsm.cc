// The security modules of a whole machine: Debian's kernel, as the guest boots it, runs AppArmor, IMA and TOMOYO
// (which stacks with AppArmor), and neither SELinux nor SMACK, which AppArmor excludes.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "lsm-util.h"
#include "sandbox.h"
#include "smack-util.h"
#include "temp-dir.h"

namespace {

TEST(VmLsm, DebianKernel) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // The guest's init leaves securityfs unmounted: mount it in the sandbox's own mount namespace.
                if (access("/sys/kernel/security/lsm", F_OK) < 0) {
                        ASSERT_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr), 0)
                                << strerror(errno);
                }
                SCOPED_TRACE(vxtest::read_file("/sys/kernel/security/lsm"));
                EXPECT_TRUE(mac_apparmor_use());
                EXPECT_TRUE(use_ima());
                EXPECT_TRUE(mac_tomoyo_use());
                EXPECT_FALSE(mac_smack_use());
                EXPECT_EQ(lsm_supported("apparmor"), 1);
                EXPECT_EQ(lsm_supported("tomoyo"), 1);
                EXPECT_EQ(lsm_supported("selinux"), 0);
                EXPECT_EQ(lsm_supported("smack"), 0);
        });
}

} // namespace
