// Memory and task limits of the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include "limits-util.h"
#include "procfs-util.h"
#include "sandbox.h"

namespace {

// Checks the system's memory and task limits against their sources, and the helpers that scale
// each limit by a fraction. Memory is compared with what sysconf() reports, while the task limit
// is read in a sandbox with fixed kernel settings.
TEST(PhysicalMemory, WithinTheMachineAndPageAligned) {
        const uint64_t ps = (uint64_t) sysconf(_SC_PAGESIZE);
        const uint64_t machine = (uint64_t) sysconf(_SC_PHYS_PAGES) * ps;
        const uint64_t m = physical_memory();
        EXPECT_GT(m, 0u);
        EXPECT_LE(m, machine);
        EXPECT_EQ(m % ps, 0u);

        EXPECT_EQ(physical_memory_scale(0, 100), 0u);
        EXPECT_EQ(physical_memory_scale(100, 100), m);
        // Scaling works in whole pages and rounds down: of 1001 pages, 50/100 gives 500, which is
        // then turned back into bytes.
        EXPECT_EQ(physical_memory_scale(50, 100), m / ps * 50 / 100 * ps);
        EXPECT_EQ(physical_memory_scale(UINT64_MAX, 1), UINT64_MAX); // overflow
}

TEST(SystemTasksMax, SmallestOfTheSources) {
        // threads-max 63000 and pid_max 32768: PIDs end at 32767. The root cgroup may lower it further.
        vxtest::SandboxOptions o;
        o.files = {{"/proc/sys/kernel/pid_max", "32768\n"}, {"/proc/sys/kernel/threads-max", "63000\n"}};
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                uint64_t t = system_tasks_max();
                // Only an upper bound, because a cgroup limit may make the value smaller.
                EXPECT_LE(t, 32767u);
                EXPECT_GT(t, 0u);
                EXPECT_EQ(system_tasks_max_scale(0, 10), 0u);
                EXPECT_EQ(system_tasks_max_scale(10, 10), t);
                // Rounds down: 32767 becomes 16383.
                EXPECT_EQ(system_tasks_max_scale(1, 2), t / 2);
                EXPECT_EQ(system_tasks_max_scale(UINT64_MAX, 1), UINT64_MAX);
        });
}

TEST(LimitsDeathTest, ZeroMaximum) {
        // The maximum is the divisor, so zero is refused outright.
        EXPECT_DEATH(physical_memory_scale(1, 0), "Assertion 'max > 0' failed");
        EXPECT_DEATH(system_tasks_max_scale(1, 0), "Assertion 'max > 0' failed");
}

} // namespace
