// vexmora-init as PID 1 without an executor: one line in the log and the reason on the console, and PID 1
// stays (frozen) instead of ending, which would panic the kernel. The driver left behind reports and powers
// the guest off itself.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pid1-handover.h"

namespace {

using vxtest::KernelLog;

TEST(VmInitFreeze, MissingExecutorFreezesWithItsReason) {
        ASSERT_EQ(getpid(), 1);
        (void) mkdir("/etc", 0755);
        setenv("VEXMORA_EXECUTOR_PATH", "/nonexistent/vexmora-executor", 1);
        ASSERT_NO_FATAL_FAILURE(vxtest::unlimit_devkmsg());
        KernelLog klog;
        ASSERT_TRUE(klog.ok()) << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(vxtest::hand_pid1_to(VX_VM_INIT_PROGRAM));

        const std::string line = klog.wait_for("Cannot find the executor program");
        EXPECT_NE(line.find("Cannot find the executor program /nonexistent/vexmora-executor: No such file or "
                            "directory. Freezing execution."),
                  std::string::npos)
                << line;
        // Nothing more comes of it: no manager, and PID 1 is still there.
        KernelLog after;
        EXPECT_EQ(after.rest().find("Manager started"), std::string::npos);
        EXPECT_EQ(kill(1, 0), 0);
        vxtest::report_and_keep_running();
        sync();
        (void) reboot(RB_POWER_OFF);
        _exit(EXIT_FAILURE);
}

} // namespace
