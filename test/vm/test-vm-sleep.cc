// Suspend-then-hibernate on a machine with a real-time clock, whose alarm clock the operation needs: its
// halves decide. The kernel's power files and swap table are made up in a private mount namespace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "sandbox.h"
#include "sleep-config.h"
#include "time-util.h"

using namespace vxtest;

TEST(SleepConfig, SuspendThenHibernateWithTheAlarmClock) {
        ASSERT_TRUE(clock_supported(CLOCK_BOOTTIME_ALARM)) << "the guest has an RTC";
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/power"));
                make_dirs("/run/vexmora");
                write_file("/run/vexmora/sleep.conf", "[Sleep]\nAllowSuspend=no\nAllowSuspendThenHibernate=yes\n");
                write_file("/sys/power/state", "freeze mem disk\n");
                write_file("/sys/power/disk", "[platform] shutdown\n");
                write_file("/sys/power/mem_sleep", "s2idle [deep]\n");
                write_file("/sys/power/resume", "0:0\n");
                write_file("/sys/power/resume_offset", "0\n");
                write_file("/tmp/fake-swaps", "Filename\tType\tSize\tUsed\tPriority\n");
                ASSERT_NO_FATAL_FAILURE(bind_mount_plain("/tmp/fake-swaps", "/proc/swaps"));
                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", "quiet", 1), 0);

                // Both halves work (the swap check bypassed): allowed on its own although suspend is not.
                ASSERT_EQ(setenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK", "1", 1), 0);
                SleepSupport support = _SLEEP_SUPPORT_INVALID;
                EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND_THEN_HIBERNATE, &support), 1);
                EXPECT_EQ(support, SLEEP_SUPPORTED);
                EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND, &support), 0);
                EXPECT_EQ(support, SLEEP_DISABLED);

                // Hibernation lacks swap: that is the reason given.
                ASSERT_EQ(unsetenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK"), 0);
                EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND_THEN_HIBERNATE, &support), 0);
                EXPECT_EQ(support, SLEEP_NOT_ENOUGH_SWAP_SPACE);
        }));
}
