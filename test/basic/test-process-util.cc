// The cached PID, the main-thread test and process names.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/mount.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "fd-util.h"
#include "process-util.h"
#include "sandbox.h"

namespace {

TEST(GetpidCached, MatchesTheKernelAndIsResetInChildren) {
        EXPECT_EQ(getpid_cached(), getpid());
        EXPECT_EQ(getpid_cached(), getpid());

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                _exit(getpid_cached() == getpid() && getpid_cached() != getppid() ? 0 : 1);

        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child saw a stale PID";
        EXPECT_EQ(getpid_cached(), getpid());
}

TEST(GetpidCached, ConcurrentFirstUseAgrees) {
        // Each thread forks after asking, so a cache that is filled without the fork handler
        // shows up as a child seeing its parent's PID.
        reset_cached_pid();
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int i = 0; i < 8; i++)
                threads.emplace_back([&bad] {
                        if (getpid_cached() != getpid())
                                bad++;
                });
        for (auto &t : threads)
                t.join();
        EXPECT_EQ(bad.load(), 0);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                _exit(getpid_cached() == getpid() ? 0 : 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(IsMainThread, OnlyTheMainThread) {
        EXPECT_TRUE(is_main_thread());
        bool other = true;
        std::thread([&other] { other = is_main_thread(); }).join();
        EXPECT_FALSE(other);
        EXPECT_TRUE(is_main_thread());
}

TEST(PidGetComm, OwnNameIsTheCallingThreads) {
        std::thread([] {
                ASSERT_EQ(prctl(PR_SET_NAME, "worker-x"), 0);
                char *s = nullptr;
                ASSERT_EQ(pid_get_comm(0, &s), 0);
                EXPECT_STREQ(s, "worker-x");
                free(s);
                ASSERT_EQ(pid_get_comm(getpid(), &s), 0);
                EXPECT_STREQ(s, "worker-x");
                free(s);

                // Names are escaped for display.
                ASSERT_EQ(prctl(PR_SET_NAME, "a\nb\x01\"c"), 0);
                ASSERT_EQ(pid_get_comm(0, &s), 0);
                EXPECT_STREQ(s, "a\\nb\\001\\\"c");
                free(s);
        }).join();
}

TEST(PidGetComm, OtherProcessFromProcAndGoneProcess) {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                prctl(PR_SET_NAME, "kid\x7f\xff\\");
                (void) write(ready[1], "x", 1);
                pause();
                _exit(0);
        }
        safe_close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        safe_close(ready[0]);

        char *s = nullptr;
        EXPECT_EQ(pid_get_comm(pid, &s), 0);
        EXPECT_STREQ(s, "kid\\177\\377\\\\");
        free(s);

        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

        char *untouched = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(pid_get_comm(pid, &untouched), -ESRCH);
        EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
}

TEST(PidGetCommDeathTest, NegativePid) {
        char *s;
        EXPECT_DEATH(pid_get_comm(-1, &s), "Assertion 'pid >= 0' failed");
}

TEST(GetProcessThreads, CountsThreadsOfThisAndOtherProcesses) {
        int before = get_process_threads(0);
        ASSERT_GE(before, 1);
        EXPECT_EQ(get_process_threads(getpid()), before);

        std::promise<void> started, finish;
        std::thread t([&] {
                started.set_value();
                finish.get_future().wait();
        });
        started.get_future().wait();
        EXPECT_EQ(get_process_threads(0), before + 1);
        finish.set_value();
        t.join();

        // A child of a threaded process has one thread; once reaped it is gone.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                (void) write(ready[1], "x", 1);
                pause();
                _exit(0);
        }
        safe_close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        safe_close(ready[0]);
        EXPECT_EQ(get_process_threads(pid), 1);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(get_process_threads(pid), -ESRCH);

        EXPECT_EQ(get_process_threads(-1), -EINVAL);
}

TEST(GetProcessThreads, WithoutProc) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                EXPECT_EQ(get_process_threads(0), -ENOSYS);
                EXPECT_EQ(get_process_threads(getpid()), -ENOSYS);
        }));
}

TEST(OomScoreAdjustIsValid, Range) {
        struct {
                int value;
                bool valid;
        } cases[] = {
                {INT_MIN, false}, {-1001, false}, {-1000, true},    {0, true},
                {1000, true},     {1001, false},  {INT_MAX, false},
        };
        for (auto c : cases)
                EXPECT_EQ(oom_score_adjust_is_valid(c.value), c.valid) << c.value;
}

} // namespace
