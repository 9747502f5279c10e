// Pseudo-terminals for tests that drive terminal code: the test plays the terminal on the master side.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fd-util.h"
#include "sandbox.h"

namespace vxtest {

// A pseudo-terminal pair; the peer's path is kept for code that opens terminals by name. Throws
// std::system_error.
struct Pty {
        Pty();
        OwnedFd master, slave;
        std::string path;
};

// Reads from fd until what was read contains `until`, the peer is gone, or `limit` passed (a failure
// of the calling test). Returns everything read.
std::string read_until(int fd, std::string_view until, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes all of s to fd. Throws std::system_error.
void write_all(int fd, std::string_view s);

// Runs fn in a forked child that leads a new session of its own, as taking a controlling terminal needs;
// failures are reported as by run_in_child().
void run_in_new_session(const std::function<void()> &fn);

// A terminal that answers in a thread: for each step it waits until the program wrote `first` (after what
// the previous step saw), then types `second`. output() waits for the script to end and returns all that
// was read.
class ScriptedTerminal {
      public:
        ScriptedTerminal(int master, std::vector<std::pair<std::string, std::string>> script);
        ~ScriptedTerminal();
        ScriptedTerminal(const ScriptedTerminal &) = delete;
        ScriptedTerminal &operator=(const ScriptedTerminal &) = delete;

        const std::string &output();

      private:
        std::string output_;
        std::thread thread_;
};

} // namespace vxtest
