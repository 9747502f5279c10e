// What takes CAP_SYS_RESOURCE, which the build machine does not grant: the kernel's view of a renamed
// process's command line, and raising hard resource limits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <linux/capability.h>

#include <string>

#include "argv-util.h"
#include "capability-util.h"
#include "fd-util.h"
#include "files.h"
#include "rlimit-util.h"
#include "sandbox.h"

namespace {

std::string cmdline() {
        return vxtest::read_file("/proc/self/cmdline");
}

// Changes only the effective flag, so that the capability can come back.
void set_effective(int cap, bool on) {
        CapabilityQuintet q = CAPABILITY_QUINTET_NULL;
        std::string status = vxtest::read_file("/proc/self/status");
        q.effective = std::stoull(status.substr(status.find("CapEff:") + 7), nullptr, 16);
        q.effective = on ? q.effective | UINT64_C(1) << cap : q.effective & ~(UINT64_C(1) << cap);
        ASSERT_EQ(capability_quintet_enforce(&q), 0);
}

TEST(RenameProcess, KernelCommandLineShowsTheName) {
        vxtest::run_in_child([] {
                ASSERT_EQ(have_effective_cap(CAP_SYS_RESOURCE), 1);

                EXPECT_EQ(rename_process("(vx-first)"), 1);
                EXPECT_EQ(cmdline(), std::string("(vx-first)", 11));
                // A shorter name goes into the same area; one longer than a page into a new one.
                EXPECT_EQ(rename_process("(vx-2)"), 1);
                EXPECT_EQ(cmdline(), std::string("(vx-2)", 7));
                std::string long_name(5000, 'x');
                rename_process(long_name.c_str());
                EXPECT_EQ(cmdline(), long_name + '\0');

                // One failed attempt ends the replacement for good, even once the capability is back.
                set_effective(CAP_SYS_RESOURCE, false);
                rename_process("(vx-3)");
                EXPECT_EQ(cmdline(), long_name + '\0');
                set_effective(CAP_SYS_RESOURCE, true);
                rename_process("(vx-4)");
                EXPECT_EQ(cmdline(), long_name + '\0');
        });
}

TEST(RlimitPrivileged, HardLimitsRiseAndTheOpenFileSoftLimitFalls) {
        vxtest::run_in_child([] {
                const struct rlimit low = {100, 200}, high = {300, 400};
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
                EXPECT_EQ(setrlimit_closest(RLIMIT_NOFILE, &high), 0);
                struct rlimit rl;
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                EXPECT_EQ(rl.rlim_cur, 300u);
                EXPECT_EQ(rl.rlim_max, 400u);

                if (read_nr_open() < 524288)
                        GTEST_SKIP() << "nr_open is below 524288";
                const struct rlimit wide = {4096, 524288};
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
                EXPECT_EQ(rlimit_nofile_safe(), 1);
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                EXPECT_EQ(rl.rlim_cur, 1024u);
                EXPECT_EQ(rl.rlim_max, 524288u);
        });
}

} // namespace
