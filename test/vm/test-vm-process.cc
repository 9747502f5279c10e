// Settings of the calling process that need privileges the build machine does not grant: raising
// RLIMIT_NICE and lowering the OOM score adjustment both take CAP_SYS_RESOURCE.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process-util.h"
#include "sandbox.h"

namespace {

TEST(SetpriorityClosest, FallsBackToWhatRlimitNiceAllows) {
        struct {
                rlim_t nice_limit;
                int start, asked;
                int result, level;
        } cases[] = {
                {25, 0, -10, 0, -5},                   // the best the limit allows
                {25, 0, -3, 1, -3},                    // within the limit
                {25, -8, -10, 0, -8},                  // already better than the limit allows: left alone
                {0, 0, -10, 0, 0},                     // nothing better than the current level allowed
                {1, 10, -10, 0, 10},  {0, 0, 5, 1, 5}, // a less favourable level is always allowed
                {0, 5, 3, 0, 5},      {40, 0, -20, 1, -20},
        };
        for (auto c : cases) {
                SCOPED_TRACE(testing::Message() << c.nice_limit << " " << c.start << " " << c.asked);
                vxtest::run_in_child([c] {
                        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.start), 0);
                        struct rlimit rl = {c.nice_limit, c.nice_limit};
                        ASSERT_EQ(setrlimit(RLIMIT_NICE, &rl), 0);
                        // Without CAP_SYS_NICE only RLIMIT_NICE counts.
                        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                        EXPECT_EQ(setpriority_closest(c.asked), c.result);
                        errno = 0;
                        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), c.level);
                        EXPECT_EQ(errno, 0);
                });
        }
}

TEST(OomScoreAdjust, LoweringNeedsPrivilegeAndAFailedWriteOfTheSameValueSucceeds) {
        vxtest::run_in_child([] {
                ASSERT_EQ(set_oom_score_adjust(-1000), 0);
                int v = 0;
                ASSERT_EQ(get_oom_score_adjust(&v), 0);
                EXPECT_EQ(v, -1000);

                ASSERT_EQ(set_oom_score_adjust(-500), 0);
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                // No longer dumpable, the process cannot open its own file for writing: the value the
                // file holds already counts as written, any other fails.
                EXPECT_EQ(set_oom_score_adjust(-500), 0);
                EXPECT_EQ(set_oom_score_adjust(100), -EACCES);

                // Writable again, it may go anywhere above what the last privileged write set.
                ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
                EXPECT_EQ(set_oom_score_adjust(-1000), -EACCES);
                EXPECT_EQ(set_oom_score_adjust(-500), 0);
                EXPECT_EQ(set_oom_score_adjust(100), 0);
                ASSERT_EQ(get_oom_score_adjust(&v), 0);
                EXPECT_EQ(v, 100);
        });
}

} // namespace
