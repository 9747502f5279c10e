// Barriers between a parent and its child: sequences played by both sides, deaths and aborts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "barrier.h"
#include "death-text.h"
#include "sandbox.h"

namespace {

using vxtest::run_in_child;

// A side channel outside the barrier, to order the two sides where a sequence needs it.
struct Side {
        int to_other, from_other;
        void tell() const { ASSERT_EQ(write(to_other, "x", 1), 1); }
        void await() const {
                char c;
                ASSERT_EQ(read(from_other, &c, 1), 1);
        }
};

using Script = std::function<void(Barrier &, const Side &)>;

struct Sequence {
        const char *name;
        Script parent, child;
};

// Plays both scripts, the child in a forked process that ends right after its script.
void play(const Sequence &seq) {
        run_in_child([&] {
                Barrier b = BARRIER_NULL;
                ASSERT_EQ(barrier_create(&b), 0);
                int down[2], up[2];
                ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);

                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        barrier_set_role(&b, BARRIER_CHILD);
                        seq.child(b, Side{up[1], down[0]});
                        vxtest::exit_child(0);
                }
                barrier_set_role(&b, BARRIER_PARENT);
                seq.parent(b, Side{down[1], up[0]});
                barrier_destroy(&b);

                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
}

class BarrierSequence : public testing::TestWithParam<Sequence> {};

TEST_P(BarrierSequence, Plays) {
        play(GetParam());
}

const Sequence sequences[] = {
        // A side that placed nothing has nothing to wait for: sync reads nothing, the child's barrier stays queued.
        {"SyncWithoutBarriersReadsNothing",
         [](Barrier &b, const Side &s) {
                 s.await();
                 EXPECT_TRUE(barrier_sync(&b));
                 EXPECT_EQ(b.balance, 0);
                 EXPECT_TRUE(barrier_wait_next(&b));
                 EXPECT_EQ(b.balance, -1);
         },
         [](Barrier &b, const Side &s) {
                 EXPECT_TRUE(barrier_place(&b));
                 s.tell();
         }},
        // Two barriers in one read put the child behind; being behind, it then waits for nothing.
        {"SeveralBarriersInOneRead",
         [](Barrier &b, const Side &s) {
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_TRUE(barrier_place(&b));
                 s.tell();
                 EXPECT_TRUE(barrier_sync(&b));
                 EXPECT_EQ(b.balance, 0);
                 s.await();
         },
         [](Barrier &b, const Side &s) {
                 s.await();
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_TRUE(barrier_sync(&b));
                 EXPECT_EQ(b.balance, -1);
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_TRUE(barrier_sync(&b));
                 EXPECT_EQ(b.balance, 0);
                 s.tell();
         }},
        // Lock-step in both directions, and sync_next waiting only while ahead.
        {"LockStep",
         [](Barrier &b, const Side &s) {
                 for (int i = 0; i < 3; i++) {
                         EXPECT_TRUE(barrier_place(&b));
                         EXPECT_TRUE(barrier_sync(&b));
                 }
                 EXPECT_EQ(b.balance, 0);
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_TRUE(barrier_place(&b));
                 s.tell();
                 EXPECT_TRUE(barrier_sync_next(&b));
                 EXPECT_EQ(b.balance, 1);
                 s.tell();
                 EXPECT_TRUE(barrier_sync_next(&b));
                 EXPECT_EQ(b.balance, 0);
                 EXPECT_TRUE(barrier_sync_next(&b)); // not ahead: returns at once
                 EXPECT_EQ(b.balance, 0);
         },
         [](Barrier &b, const Side &s) {
                 for (int i = 0; i < 3; i++) {
                         EXPECT_TRUE(barrier_place(&b));
                         EXPECT_TRUE(barrier_sync(&b));
                 }
                 s.await();
                 EXPECT_TRUE(barrier_place(&b));
                 s.await();
                 EXPECT_TRUE(barrier_place(&b));
         }},
        {"DeathWithoutAbortIsRemoteAbort",
         [](Barrier &b, const Side &) {
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_FALSE(barrier_sync(&b));
                 EXPECT_EQ(b.balance, BARRIER_REMOTE_ABORTED);
                 EXPECT_FALSE(barrier_place(&b));
                 EXPECT_FALSE(barrier_abort(&b));
                 EXPECT_EQ(b.balance, BARRIER_BOTH_ABORTED);
         },
         [](Barrier &, const Side &) {}},
        // The child's death of its own accord is counted after the barrier it placed before it.
        {"BarrierBeforeDeathCountsFirst",
         [](Barrier &b, const Side &) {
                 EXPECT_TRUE(barrier_wait_next(&b));
                 EXPECT_EQ(b.balance, -1);
                 EXPECT_FALSE(barrier_wait_next(&b));
                 EXPECT_EQ(b.balance, BARRIER_REMOTE_ABORTED);
         },
         [](Barrier &b, const Side &) { EXPECT_TRUE(barrier_place(&b)); }},
        {"AbortIsSeenByTheOtherSide",
         [](Barrier &b, const Side &s) {
                 EXPECT_TRUE(barrier_wait_abortion(&b));
                 EXPECT_EQ(b.balance, BARRIER_REMOTE_ABORTED);
                 s.tell();
         },
         [](Barrier &b, const Side &s) {
                 EXPECT_TRUE(barrier_place(&b));
                 EXPECT_TRUE(barrier_abort(&b));
                 EXPECT_EQ(b.balance, BARRIER_LOCAL_ABORTED);
                 EXPECT_FALSE(barrier_place(&b));
                 EXPECT_FALSE(barrier_sync(&b));
                 EXPECT_TRUE(barrier_abort(&b)); // nothing written twice, still not aborted by the other side
                 s.await();
         }},
        // Aborting after the other side did ends in both-aborted, on each side.
        {"AbortAfterRemoteAbort",
         [](Barrier &b, const Side &) {
                 EXPECT_TRUE(barrier_wait_abortion(&b));
                 EXPECT_FALSE(barrier_abort(&b));
                 EXPECT_EQ(b.balance, BARRIER_BOTH_ABORTED);
         },
         [](Barrier &b, const Side &) {
                 EXPECT_TRUE(barrier_abort(&b));
                 EXPECT_FALSE(barrier_wait_abortion(&b));
                 EXPECT_EQ(b.balance, BARRIER_BOTH_ABORTED);
         }},
};

INSTANTIATE_TEST_SUITE_P(Sequences, BarrierSequence, testing::ValuesIn(sequences),
                         [](const testing::TestParamInfo<Sequence> &i) { return std::string(i.param.name); });

TEST(Barrier, CreateAndDestroy) {
        Barrier b = BARRIER_NULL;
        ASSERT_EQ(barrier_create(&b), 0);
        for (int fd : {b.me, b.peer, b.pipe[0], b.pipe[1]}) {
                EXPECT_GE(fd, 0);
                EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        }
        barrier_destroy(&b);
        EXPECT_EQ(b.me, -EBADF);
        EXPECT_EQ(b.peer, -EBADF);
        EXPECT_EQ(b.pipe[0], -EBADF);
        EXPECT_EQ(b.pipe[1], -EBADF);
        EXPECT_EQ(b.balance, 0);
        barrier_destroy(nullptr);
}

// A barrier that could not be written aborts both sides and is not reported as placed.
TEST(Barrier, FailedWriteAbortsBoth) {
        Barrier b = BARRIER_NULL;
        ASSERT_EQ(barrier_create(&b), 0);
        barrier_set_role(&b, BARRIER_PARENT);
        int read_end = b.pipe[0];
        close(b.me); // the next write fails with EBADF

        EXPECT_FALSE(barrier_place(&b));
        EXPECT_EQ(b.balance, BARRIER_BOTH_ABORTED);
        EXPECT_EQ(b.pipe[0], -EBADF);
        EXPECT_LT(fcntl(read_end, F_GETFD), 0);
        b.me = -EBADF;
        barrier_destroy(&b);
}

using BarrierDeathTest = testing::Test;

TEST(BarrierDeathTest, RoleOnce) {
        Barrier b = BARRIER_NULL;
        ASSERT_EQ(barrier_create(&b), 0);
        barrier_set_role(&b, BARRIER_PARENT);
        EXPECT_DEATH(barrier_set_role(&b, BARRIER_CHILD),
                     vxtest::assertion_failed("b->pipe[0] >= 0 && b->pipe[1] >= 0"));
        EXPECT_DEATH(barrier_set_role(&b, 2), vxtest::assertion_failed("IN_SET(role, BARRIER_PARENT, BARRIER_CHILD)"));
        barrier_destroy(&b);
}

} // namespace
