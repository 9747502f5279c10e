// Outside clients of a manager under test: commands run while the manager's event loop serves them,
// the dbus-python client script (manager-bus-client.py) that calls its objects, and the stand-in bus
// driver (bus-driver-stand-in.py) that sends it what only a broker may send.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "temp-dir.h"
#include "vexmora/vx-event.h"

namespace vxtest {

// A command run with /bin/sh, its output and error output collected.
class ServedCommand {
      public:
        explicit ServedCommand(const std::string &command);
        ~ServedCommand();
        ServedCommand(const ServedCommand &) = delete;
        ServedCommand &operator=(const ServedCommand &) = delete;

        // Waits (ten seconds at most) until the output holds text, with nothing served meanwhile.
        bool wait_for_output(const std::string &text);
        // Runs event until the command ends; all its output. With step, that runs after each iteration
        // (for what the main loop does between them).
        std::string serve(vx_event *event, const std::function<void()> &step = nullptr);
        std::string output() const;

      private:
        TempDir dir_{"served-command"};
        pid_t pid_ = 0;
};

// Runs command while event serves, until the command ends; its output and error output.
std::string run_while_serving(vx_event *event, const std::string &command);

// The command line of the client script, to be followed by its arguments (see the script); as is, or
// under setpriv as the given uid and gid with no supplementary groups.
std::string manager_bus_client(const std::string &as_uid = "");
// The command line of the stand-in driver, to be followed by its arguments (see the script).
std::string bus_driver_stand_in();

// The client's lines without the sender of replies, which differs between the private socket and a bus,
// up to the last answer: signals of later changes may follow it in the same read.
std::string without_sender(const std::string &out);
// The object path of a job.
inline std::string job_path(uint32_t id) {
        return "/org/freedesktop/vexmora1/job/" + std::to_string(id);
}

} // namespace vxtest
