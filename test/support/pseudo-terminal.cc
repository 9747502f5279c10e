// Pseudo-terminals for tests: the pair, reading what the program wrote, and a scripted terminal.
#include "pseudo-terminal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace vxtest {

// Opens pseudo-terminal pairs and plays the terminal's side of a dialogue with the code under
// test. ScriptedTerminal alternates read_until() and write_all() on the master in a thread of its
// own, which appends to output_; output() joins that thread before handing the text out.
// run_in_new_session() adds a second fork, so that its function can lead a session.
Pty::Pty() {
        int m, s;
        char name[128];
        if (openpty(&m, &s, name, nullptr, nullptr) < 0)
                throw std::system_error(errno, std::generic_category(), "openpty");
        master.reset(m);
        slave.reset(s);
        path = name;
}

// Reads in chunks, so the result may run past the match, and that surplus is gone from fd. If "a
// b" arrives while waiting for "a", a later call waiting for "b" does not see this one.
std::string read_until(int fd, std::string_view until, std::chrono::milliseconds limit) {
        std::string got;
        // Fixed once, so that neither interruptions nor partial output extend the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.find(until) == std::string::npos) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
                if (r < 0 && errno == EINTR)
                        continue;
                if (r <= 0) {
                        ADD_FAILURE() << "no \"" << until << "\" within the time limit; got \"" << got << "\"";
                        break;
                }
                char buf[256];
                ssize_t l = read(fd, buf, sizeof(buf));
                if (l < 0 && errno == EINTR)
                        continue;
                if (l <= 0) // EIO: the peer side was closed
                        break;
                got.append(buf, l);
        }
        return got;
}

void run_in_new_session(const std::function<void()> &fn) {
        // run_in_child()'s process leads its process group, and a group leader cannot start a session.
        run_in_child([&] {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        if (setsid() < 0)
                                vxtest::exit_child(EXIT_FAILURE);
                        fn();
                        // Must not return, or this process would carry on with the waiting code
                        // below. Failed expectations in fn travel over the inherited result
                        // socket, not in this status.
                        vxtest::exit_child(EXIT_SUCCESS);
                }
                int status;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "session child status " << status;
        });
}

void write_all(int fd, std::string_view s) {
        while (!s.empty()) {
                ssize_t l = write(fd, s.data(), s.size());
                if (l < 0) {
                        if (errno == EINTR)
                                continue;
                        throw std::system_error(errno, std::generic_category(), "write");
                }
                // A write may be short: if 3 of 5 bytes went out, the next round sends the last 2.
                s.remove_prefix(l);
        }
}

// The thread uses output_, which is declared before thread_ and therefore constructed before the
// thread starts.
ScriptedTerminal::ScriptedTerminal(int master, std::vector<std::pair<std::string, std::string>> script)
    : thread_([this, master, script = std::move(script)] {
              for (const auto &[expect, reply] : script) {
                      std::string got = read_until(master, expect);
                      output_ += got;
                      // Without the expected text the remaining replies are not typed; output_
                      // keeps what did come.
                      if (got.find(expect) == std::string::npos)
                              return;
                      write_all(master, reply);
              }
      }) {}

// Destroying a thread that is still joinable would terminate the program.
ScriptedTerminal::~ScriptedTerminal() {
        if (thread_.joinable())
                thread_.join();
}

const std::string &ScriptedTerminal::output() {
        if (thread_.joinable())
                thread_.join();
        return output_;
}

} // namespace vxtest
