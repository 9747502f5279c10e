// Tests of finding binfmt_misc; nothing here unregisters the machine's handlers.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "binfmt-util.h"
#include "files.h"
#include "log-capture.h"
#include "sandbox.h"

namespace {

TEST(BinfmtMounted, OnlyAWritableBinfmtMisc) {
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                // Another file system where binfmt_misc belongs: nothing to unregister.
                vxtest::mount_tmpfs("/proc/sys/fs/binfmt_misc");
                EXPECT_EQ(binfmt_mounted(), 0);
                std::string log = vxtest::capture_log([] { EXPECT_EQ(disable_binfmt(), 0); });
                EXPECT_LOGGED(log, "binfmt_misc is not mounted in read-write mode, not detaching entries.");

                // And no such directory at all.
                vxtest::mount_tmpfs("/proc/sys/fs");
                EXPECT_EQ(binfmt_mounted(), 0);
        });
}

} // namespace
