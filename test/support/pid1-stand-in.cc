// A PID 1 of the test's choosing for the body of a test.
#include "pid1-stand-in.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// Whether /proc/PID/environ holds something within a minute.
bool environment_laid_out(pid_t pid) {
        std::string path = "/proc/" + std::to_string(pid) + "/environ";
        for (int i = 0; i < 60000; i++) {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                        return false;
                char c;
                ssize_t n = read(fd, &c, 1);
                close(fd);
                if (n > 0)
                        return true;
                usleep(1000);
        }
        return false;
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

        // The exec closes the pipe before it lays out the new program's stack, where /proc reads its
        // environment from: wait until that reads back (the caller always passes some), or a body reading it
        // at once on a loaded machine finds none.
        if (!env.empty() && !environment_laid_out(init)) {
                ADD_FAILURE() << "PID 1's environment did not appear in /proc";
                kill(init, SIGKILL);
                wait_status(init);
                return 15;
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
