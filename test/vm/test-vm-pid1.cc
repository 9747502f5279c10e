// A test program as PID 1 of its own boot: it is init, and orphaned processes are handed to it to reap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

TEST(Pid1, IsInit) {
        EXPECT_EQ(getpid(), 1);
        EXPECT_EQ(getppid(), 0);
}

TEST(Pid1, ReapsAnOrphan) {
        int pid_pipe[2], hold[2];
        ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                pid_t orphan = fork();
                if (orphan < 0)
                        vxtest::exit_child(1);
                if (orphan == 0) {
                        // Outlive the parent: end only when its exit closes the last write end of `hold`.
                        close(hold[1]);
                        char c;
                        while (read(hold[0], &c, 1) > 0)
                                ;
                        vxtest::exit_child(42);
                }
                vxtest::exit_child(write(pid_pipe[1], &orphan, sizeof orphan) == sizeof orphan ? 0 : 1);
        }
        close(hold[1]);
        close(pid_pipe[1]);
        pid_t orphan = 0;
        ASSERT_EQ(read(pid_pipe[0], &orphan, sizeof orphan), (ssize_t) sizeof orphan);
        close(pid_pipe[0]);

        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Only a parent can wait: this succeeds because the orphan was handed to us.
        ASSERT_EQ(waitpid(orphan, &status, 0), orphan) << strerror(errno);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        close(hold[0]);
}

// Asked for by the runner's own tests only: "crash" ends PID 1, which the kernel answers with a panic that the
// host must report; anything else is an ordinary failure.
TEST(Pid1, DeliberateFailureWhenAsked) {
        const char *what = getenv("VX_VM_DELIBERATE"); // vm-main.cc runs the case only when it is set
        ASSERT_NE(what, nullptr);
        if (strcmp(what, "crash") == 0) {
                // The panic discards console output the serial line has not sent yet: the lines before this
                // one must be out first.
                fflush(stdout);
                tcdrain(STDOUT_FILENO);
                _exit(3);
        }
        ADD_FAILURE() << "deliberate failure (VX_VM_DELIBERATE=" << what << ")";
}

} // namespace
