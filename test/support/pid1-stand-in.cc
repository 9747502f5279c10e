// A PID 1 of the test's choosing for the body of a test.
#include "pid1-stand-in.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "strv-vector.h"

namespace vxtest {

namespace {

int wait_status(pid_t pid) {
        int status;
        while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                        return -1;
        return status;
}

// In the process that made the namespace: starts PID 1, runs the body as PID 2, then lets PID 1 go.
// Returns the exit status for the caller.
int run_namespace(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::function<void()> &body) {
        int commands[2], exec_report[2];
        if (pipe2(commands, O_CLOEXEC) < 0 || pipe2(exec_report, O_CLOEXEC) < 0)
                return 10;

        pid_t init = fork();
        if (init < 0)
                return 11;
        if (init == 0) {
                // PID 1 reads its commands from a pipe that stays silent until the body is done.
                dup2(commands[0], STDIN_FILENO);
                std::vector<char *> a = c_vector(argv), e = c_vector(env);
                execve("/bin/sh", a.data(), e.data());
                int error = errno;
                (void) !write(exec_report[1], &error, sizeof error);
                _exit(127);
        }
        close(commands[0]);
        close(exec_report[1]);
        // The report pipe closes on exec: end of file says PID 1 runs the program.
        int error = 0;
        if (read(exec_report[0], &error, sizeof error) != 0) {
                ADD_FAILURE() << "executing /bin/sh as PID 1: " << strerror(error);
                wait_status(init);
                return 12;
        }

        pid_t child = fork();
        if (child < 0)
                return 13;
        if (child == 0) {
                if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
                        ADD_FAILURE() << "mounting /proc of the new PID namespace: " << strerror(errno);
                        vxtest::exit_child(1);
                }
                try {
                        body();
                } catch (const std::exception &e) {
                        ADD_FAILURE() << e.what();
                }
                vxtest::exit_child(0);
        }
        int status = wait_status(child);
        close(commands[1]);
        wait_status(init);
        return status == 0 ? 0 : 14;
}

} // namespace

void run_under_pid1(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::function<void()> &body) {
        // The namespace is made in a child of ours, so that our own children stay in our PID namespace.
        pid_t outer = fork();
        ASSERT_GE(outer, 0) << strerror(errno);
        if (outer == 0) {
                if (unshare(CLONE_NEWPID) < 0) {
                        ADD_FAILURE() << "unshare(CLONE_NEWPID): " << strerror(errno);
                        vxtest::exit_child(1);
                }
                vxtest::exit_child(run_namespace(argv, env, body));
        }
        int status = wait_status(outer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "PID namespace helper ended with " << status;
}

} // namespace vxtest
