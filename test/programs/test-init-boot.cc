// The main program's start: its boot stamps, the executor it finds, and the one line it ends with when
// there is none.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "boot.h"
#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "virt.h"

namespace {

TEST(InitBoot, StampsOfUserSpaceAndTheKernel) {
        DualTimestamp started;
        dual_timestamp_now(&started);
        const init::BootStamps s = init::take_boot_stamps(RUNTIME_SCOPE_SYSTEM, started);
        // User space started when the program did, not when the stamps were taken.
        EXPECT_EQ(s.userspace.monotonic, started.monotonic);
        EXPECT_EQ(s.userspace.realtime, started.realtime);
        // Outside the initrd there is no initrd stamp.
        EXPECT_FALSE(dual_timestamp_is_set(&s.initrd));
        if (detect_container() <= 0) {
                // The kernel started at monotonic 0, so many microseconds before user space on the wall clock.
                EXPECT_EQ(s.kernel.monotonic, 0u);
                EXPECT_EQ(s.kernel.realtime, s.userspace.realtime - s.userspace.monotonic);
        } else
                EXPECT_FALSE(dual_timestamp_is_set(&s.kernel));

        const init::BootStamps user = init::take_boot_stamps(RUNTIME_SCOPE_USER, started);
        EXPECT_TRUE(dual_timestamp_is_set(&user.userspace));
        EXPECT_FALSE(dual_timestamp_is_set(&user.kernel)) << "a user manager's kernel stamp would be the system's";
}

TEST(InitBoot, ExecutorFromTheEnvironmentOrInstalled) {
        vxtest::run_in_child([] {
                vxtest::TempDir dir{"init-executor"};
                std::string exe = dir.file("vexmora-executor", "#!/bin/sh\n", 0755);
                setenv("VEXMORA_EXECUTOR_PATH", exe.c_str(), 1);
                OwnedStr path;
                EXPECT_EQ(init::find_executor(path.put()), 0);
                EXPECT_STREQ(path.get(), exe.c_str());

                // The override is the only candidate: its absence is the error, named.
                setenv("VEXMORA_EXECUTOR_PATH", (dir / "missing").c_str(), 1);
                EXPECT_EQ(init::find_executor(path.put()), -ENOENT);
                EXPECT_EQ(path.get(), dir / "missing");
                std::string plain = dir.file("plain", "", 0644);
                setenv("VEXMORA_EXECUTOR_PATH", plain.c_str(), 1);
                EXPECT_EQ(init::find_executor(path.put()), -EACCES);

                // This test is linked with an absolute run path: not run from a build tree, so the installed
                // program it is.
                unsetenv("VEXMORA_EXECUTOR_PATH");
                int r = init::find_executor(path.put());
                EXPECT_STREQ(path.get(), "/usr/lib/vexmora/vexmora-executor");
                EXPECT_EQ(r, access(path.get(), X_OK) < 0 ? -errno : 0);
        });
}

// Without an executor the program says so in one line and goes no further (as PID 1 it would freeze).
TEST(InitBoot, MissingExecutorIsOneClearLine) {
        int status = -1;
        std::string out =
                vxtest::run_command("VEXMORA_EXECUTOR_PATH=/nonexistent/vexmora-executor "
                                    "VEXMORA_LOG_TARGET=console VEXMORA_LOG_LEVEL=info " VX_INIT_PROGRAM " --user 2>&1",
                                    &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << out;
        EXPECT_EQ(out, "Cannot find the executor program /nonexistent/vexmora-executor: No such file or directory\n");
}

} // namespace
