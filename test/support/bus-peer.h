// Another program on a test's bus: started with its output on a pipe, while the test's own
// connection serves it until it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fd-util.h"
#include "vexmora/vx-bus.h"

namespace vxtest {

class BusPeer {
      public:
        // Runs argv (argv[0] a path), its standard output and error on the pipe. Throws std::system_error.
        explicit BusPeer(const std::vector<std::string> &argv);
        // Runs fn in a forked child instead; its exit code is fn's result.
        explicit BusPeer(const std::function<int()> &fn);
        ~BusPeer();
        BusPeer(const BusPeer &) = delete;
        BusPeer &operator=(const BusPeer &) = delete;

        // Processes service until the peer's output ends, handing each complete line to on_line (which may
        // use service), then reaps the peer. Returns the whole output; a failure after timeout_usec.
        std::string serve(vx_bus *service, const std::function<void(const std::string &)> &on_line = {},
                          uint64_t timeout_usec = 60 * UINT64_C(1000000));
        // Waits for the peer's next complete line of output and returns it without its line break. Throws
        // when the output ends first or after timeout_usec.
        std::string read_line(uint64_t timeout_usec = 60 * UINT64_C(1000000));
        // The exit status once serve() returned: the exit code, or 128 + the signal.
        int status() const { return status_; }

      private:
        void start(const std::function<void()> &exec_in_child);

        pid_t pid_ = 0;
        OwnedFd out_;
        std::string unread_; // output that read_line() took but did not hand out
        int status_ = -1;
};

// Runs the dbus-python script with the bus address as its argument and, once it printed "ready
// UNIQUE-NAME PID", runs body (with that name and pid) while bus, a client of that bus, may call it;
// then calls Quit of io.vexmora.Test at / on it and waits for it to end. Returns all it printed.
std::string with_python_peer(const std::string &script, vx_bus *bus, const std::string &address,
                             const std::function<void(const std::string &unique, pid_t pid)> &body);

} // namespace vxtest
