// Outside clients of a manager under test.
#include "manager-bus-client.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "time-util.h"

// Runs shell commands as child processes while the calling thread goes on iterating an event loop,
// so that one test can serve the client it started. Output goes to a file in a temporary
// directory, which can be read from its start at any time and never blocks the child as a full
// pipe would. A positive pid_ stands for a child still to be waited for, and the waiting methods
// and the destructor go by it.
extern char **environ;

namespace vxtest {

ServedCommand::ServedCommand(const std::string &command) {
        // exec: the command itself is the child, which the end of this object kills.
        std::string line = "exec " + command + " >" + (dir_ / "out") + " 2>&1";
        const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        // posix_spawn() returns the error instead of setting errno. With pid_ back at 0, the other
        // methods and the destructor have no child to act on.
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
                ADD_FAILURE() << "cannot run " << command;
                pid_ = 0;
        }
}

ServedCommand::~ServedCommand() {
        if (pid_ > 0) {
                // SIGKILL cannot be caught, so the blocking wait that reaps the child comes to an
                // end.
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
        }
}

std::string ServedCommand::output() const {
        std::ifstream f(dir_ / "out");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
}

bool ServedCommand::wait_for_output(const std::string &text) {
        usec_t deadline = now(CLOCK_MONOTONIC) + 10 * USEC_PER_SEC;
        while (output().find(text) == std::string::npos) {
                if (now(CLOCK_MONOTONIC) >= deadline || pid_ <= 0)
                        return false;
                // Nonzero also covers a failed wait. The child may have written between the last
                // look and its end, so the file is read once more.
                if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                        pid_ = 0; // it ended: what it wrote is all there is
                        return output().find(text) != std::string::npos;
                }
                usleep(10 * 1000);
        }
        return true;
}

std::string ServedCommand::serve(vx_event *event, const std::function<void()> &step) {
        int status;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
                // The limit on each iteration lets the child's end be noticed even when the loop
                // has no events.
                if (int r = vx_event_run(event, 20 * USEC_PER_MSEC); r < 0) {
                        ADD_FAILURE() << "the event loop failed: " << r;
                        break;
                }
                if (step)
                        step();
        }
        pid_ = 0;
        return output();
}

std::string run_while_serving(vx_event *event, const std::string &command) {
        return ServedCommand(command).serve(event);
}

std::string manager_bus_client(const std::string &as_uid) {
        std::string script = "/usr/bin/python3 " VX_TEST_SOURCE_DIR "/test/support/manager-bus-client.py";
        if (as_uid.empty())
                return script;
        return "setpriv --reuid=" + as_uid + " --regid=" + as_uid + " --clear-groups " + script;
}

std::string bus_driver_stand_in() {
        return "/usr/bin/python3 " VX_TEST_SOURCE_DIR "/test/support/bus-driver-stand-in.py";
}

std::string without_sender(const std::string &out) {
        std::string r, answered;
        size_t at = 0;
        while (at < out.size()) {
                size_t end = out.find('\n', at);
                end = end == std::string::npos ? out.size() : end + 1;
                std::string line = out.substr(at, end - at);
                if (line.rfind("reply ", 0) == 0) {
                        size_t space = line.find(' ', 6);
                        // "reply :1.5 ok" becomes "reply ok"; 6 is the length of "reply ".
                        line = "reply " + (space == std::string::npos ? "" : line.substr(space + 1));
                }
                r += line;
                // Keeps the text up to this answer: of a signal, a reply and another signal, the
                // first two lines are returned. Without an answer, all lines are.
                if (line.rfind("reply ", 0) == 0 || line.rfind("error ", 0) == 0)
                        answered = r;
                at = end;
        }
        return answered.empty() ? r : answered;
}

} // namespace vxtest
