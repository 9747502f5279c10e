// Task limits, CPU time and memory use from /proc, on files put in place of the kernel's.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "poisoned.h"
#include "procfs-util.h"
#include "sandbox.h"

namespace {

vxtest::SandboxOptions with_files(std::vector<std::pair<std::string, std::string>> files) {
        vxtest::SandboxOptions o;
        o.files = std::move(files);
        return o;
}

// What was written over the stand-in file: the kernel's files take a whole new value, a plain file only
// overwrites its start.
std::string first_line(const std::string &path) {
        std::string s = vxtest::read_file(path);
        return s.substr(0, s.find('\n') + 1);
}

TEST(ProcfsTasks, SetLimitClampsAndRaisesPidMax) {
        struct {
                uint64_t limit;
                const char *threads_max, *pid_max;
        } const cases[] = {
                {5, "20\n", "32768\n"},
                {10000000, "4194303\n", "4194304\n"},
                {32767, "32767\n", "32768\n"},
                {32768, "32768\n", "32769\n"},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox(with_files({{"/proc/sys/kernel/pid_max", "32768\n"},
                                                   {"/proc/sys/kernel/threads-max", "63000\n"}}),
                                       [&](vxtest::Sandbox &) {
                                               EXPECT_EQ(procfs_tasks_set_limit(c.limit), 0);
                                               EXPECT_EQ(first_line("/proc/sys/kernel/threads-max"), c.threads_max);
                                               EXPECT_EQ(first_line("/proc/sys/kernel/pid_max"), c.pid_max);
                                       });
}

TEST(ProcfsTasks, RefusedWriteIsFineWhenNothingMustChange) {
        vxtest::run_in_sandbox(
                with_files({{"/proc/sys/kernel/pid_max", "65536\n"}, {"/proc/sys/kernel/threads-max", "63000\n"}}),
                [](vxtest::Sandbox &) {
                        EXPECT_EQ(procfs_tasks_set_limit(0), -EINVAL);
                        ASSERT_EQ(mount(nullptr, "/proc/sys/kernel/threads-max", nullptr,
                                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                                  0);
                        EXPECT_EQ(procfs_tasks_set_limit(63000), 0);
                        EXPECT_EQ(procfs_tasks_set_limit(1000), -EROFS);
                });
}

TEST(ProcfsTasks, CurrentAndMaxima) {
        vxtest::run_in_sandbox(
                with_files({{"/proc/loadavg", "0.00 0.01 0.05 3/456 789\n"}, {"/proc/sys/kernel/pid_max", "0x8000\n"}}),
                [](vxtest::Sandbox &) {
                        uint64_t v;
                        ASSERT_EQ(procfs_tasks_get_current(&v), 0);
                        EXPECT_EQ(v, 456u);
                        ASSERT_EQ(procfs_get_pid_max(&v), 0);
                        EXPECT_EQ(v, 32768u);
                        vxtest::write_file("/proc/loadavg", "0.00 0.01 0.05\n");
                        vxtest::Poisoned<uint64_t> out;
                        EXPECT_EQ(procfs_tasks_get_current(out.put()), -EINVAL);
                        EXPECT_TRUE(out.untouched());
                });

        uint64_t threads_max;
        EXPECT_EQ(procfs_get_threads_max(&threads_max), 0); // the real file
        EXPECT_GT(threads_max, 0u);
}

TEST(ProcfsCpu, TicksToNanoseconds) {
        long hz = sysconf(_SC_CLK_TCK);
        ASSERT_GT(hz, 0);
        struct {
                const char *first_line;
                int expected;
                uint64_t ticks; // user+nice+system+irq+softirq+guest+guest_nice
        } const cases[] = {
                {"cpu  100 20 30 999 999 5 5 999 1 1\n", 0, 162},     {"cpu  100 20 30 999 999 5 5\n", 0, 160},
                {"cpu  100 20 30 999 999 5\n", -EINVAL, 0},           {"cpu  100 20 30 999\n", -EINVAL, 0},
                {"cpu0 100 20 30 999 999 5 5 999 1 1\n", -EINVAL, 0}, {"intr 1 2 3 4 5 6\n", -EINVAL, 0},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox(with_files({{"/proc/stat", c.first_line}}), [&](vxtest::Sandbox &) {
                        vxtest::Poisoned<uint64_t> ns;
                        int r = procfs_cpu_get_usage(ns.put());
                        EXPECT_EQ(r, c.expected) << c.first_line;
                        // Rounded up, which the exact product is already for these tick rates.
                        EXPECT_TRUE(ns.after(r, c.ticks * (1000000000ULL / (uint64_t) hz))) << c.first_line;
                });
}

TEST(ProcfsMemory, MeminfoValues) {
        struct {
                const char *word;
                int expected;
                uint64_t bytes;
        } const cases[] = {
                {"16384000 kB", 0, 16777216000ULL},
                {"   0 kB", 0, 0},
                {"010 kB", 0, 10240}, // decimal, not octal
                {"16384000", -EINVAL, 0},
                {"16384000kB", -EINVAL, 0},
                {"16384000 kB x", -EINVAL, 0},
                {"16384000 MB", -EINVAL, 0},
                {"kB", -EINVAL, 0},
                {"-1 kB", -EINVAL, 0},
                {"18446744073709551615 kB", -EINVAL, 0},
                {"18014398509481984 kB", -EOVERFLOW, 0},
                {"18446744073709551616 kB", -ERANGE, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint64_t> v;
                int r = convert_meminfo_value_to_uint64_bytes(c.word, v.put());
                EXPECT_EQ(r, c.expected) << c.word;
                EXPECT_TRUE(v.after(r, c.bytes)) << c.word;
        }

        vxtest::run_in_sandbox(with_files({{"/proc/meminfo", "MemTotal:       16384000 kB\n"
                                                             "MemFree:         1000 kB\n"
                                                             "MemAvailable:    4096000 kB\n"}}),
                               [](vxtest::Sandbox &) {
                                       uint64_t total, used;
                                       ASSERT_EQ(procfs_memory_get(&total, &used), 0);
                                       EXPECT_EQ(total, 16777216000ULL);
                                       EXPECT_EQ(used, (16384000ULL - 4096000ULL) * 1024);
                                       EXPECT_EQ(procfs_memory_get(nullptr, nullptr), 0);

                                       vxtest::write_file("/proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 200 kB\n");
                                       EXPECT_EQ(procfs_memory_get(&total, &used), -EINVAL);
                                       vxtest::write_file("/proc/meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\n");
                                       EXPECT_EQ(procfs_memory_get(&total, &used), -EINVAL);
                                       vxtest::write_file("/proc/meminfo", "MemTotal: 100\nMemAvailable: 50 kB\n");
                                       EXPECT_EQ(procfs_memory_get(&total, &used), -EINVAL);
                               });
}

} // namespace
