// Outside clients of a manager under test: commands run while the manager's event loop serves them,
// and the dbus-python client script (manager-bus-client.py) that calls its objects.
#pragma once

#include <string>

#include "vexmora/vx-event.h"

namespace vxtest {

// Runs command with /bin/sh while event serves, until the command ends; its output and error output.
std::string run_while_serving(vx_event *event, const std::string &command);

// The command line of the client script, to be followed by its arguments (see the script); as is, or
// under setpriv as the given uid and gid with no supplementary groups.
std::string manager_bus_client(const std::string &as_uid = "");

} // namespace vxtest
