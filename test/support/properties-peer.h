// The dbus-python objects of the tests on a test's bus: the property and dump tests' (properties-peer.py) and a
// daemon's log-control object (log-control-peer.py).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "vexmora/vx-bus.h"

namespace vxtest {

constexpr const char properties_peer_name[] = "io.vexmora.Test";

// The script's path.
const char *properties_peer_script();
// The log-control object of a daemon (log-control-peer.py), for with_python_peer().
const char *log_control_peer_script();
// Whether python3 with dbus-python and GLib is there (for either script); tests skip without it.
bool properties_peer_available();

// Starts the peer on the bus at address, runs body (with the peer's unique name and pid) once it is
// ready while bus, a client of that bus, may call it, then has the peer quit and waits for it.
void with_properties_peer(vx_bus *bus, const std::string &address,
                          const std::function<void(const std::string &unique, pid_t pid)> &body);

} // namespace vxtest
