// Asynchronous closing: the descriptor is closed by a child sharing our descriptor table, with and without
// being a reaper, and nothing is left for us to reap that we didn't ask for.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "async.h"
#include "process-util.h"
#include "sandbox.h"

namespace {

using vxtest::run_in_child;

bool fd_is_open(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

// True when the calling process has no child left, zombies included.
bool no_children() {
        siginfo_t si = {};
        return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | __WALL) < 0 && errno == ECHILD;
}

TEST(AsynchronousClose, NegativeDescriptorDoesNothing) {
        run_in_child([] {
                ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); // a child would stay ours to see
                errno = EXDEV;
                EXPECT_EQ(asynchronous_close(-1), -EBADF);
                EXPECT_EQ(errno, EXDEV);
                EXPECT_TRUE(no_children());
        });
}

// The pipe's read end sees end-of-file exactly when the write end, our only one, has been closed.
TEST(AsynchronousClose, NonReaperLeavesNoChild) {
        run_in_child([] {
                ASSERT_EQ(is_reaper_process(), 0);
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

                errno = EXDEV;
                EXPECT_EQ(asynchronous_close(p[1]), -EBADF);
                EXPECT_EQ(errno, EXDEV);

                // The intermediate child is already reaped; the closer was adopted by someone else.
                EXPECT_TRUE(no_children());

                char c;
                EXPECT_EQ(read(p[0], &c, 1), 0);
                EXPECT_FALSE(fd_is_open(p[1])) << "closed in our own descriptor table";
                close(p[0]);
        });
}

TEST(AsynchronousClose, ReaperReapsTheCloserItself) {
        run_in_child([] {
                ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
                ASSERT_EQ(is_reaper_process(), 1);
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

                errno = EXDEV;
                EXPECT_EQ(asynchronous_close(p[1]), -EBADF);
                EXPECT_EQ(errno, EXDEV);

                // Our child, named for what it does, ending with SIGCHLD and status 0.
                siginfo_t si = {};
                ASSERT_EQ(waitid(P_ALL, 0, &si, WEXITED | WNOWAIT), 0) << strerror(errno);
                std::string comm;
                std::getline(std::ifstream("/proc/" + std::to_string(si.si_pid) + "/comm"), comm);
                EXPECT_EQ(comm, "(vx-close)");
                int status;
                ASSERT_EQ(waitpid(si.si_pid, &status, 0), si.si_pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

                char c;
                EXPECT_EQ(read(p[0], &c, 1), 0);
                EXPECT_FALSE(fd_is_open(p[1]));
                EXPECT_TRUE(no_children());
                close(p[0]);
        });
}

} // namespace
