// The dbus-python object of the property and dump tests.
#include "properties-peer.h"

#include <stdlib.h>

#include "bus-peer.h"

namespace vxtest {

// Supplies the paths of two Python peer scripts, checks that the modules they need can be
// imported, and runs a test body against the first script through with_python_peer(). The check
// takes a nonzero result of system() as unavailable.
const char *properties_peer_script() {
        return VX_TEST_SOURCE_DIR "/test/support/properties-peer.py";
}

const char *log_control_peer_script() {
        return VX_TEST_SOURCE_DIR "/test/support/log-control-peer.py";
}

bool properties_peer_available() {
        return system("/usr/bin/python3 -c 'import dbus.mainloop.glib, dbus.service; from gi.repository import GLib' "
                      "2>/dev/null") == 0;
}

void with_properties_peer(vx_bus *bus, const std::string &address,
                          const std::function<void(const std::string &unique, pid_t pid)> &body) {
        with_python_peer(properties_peer_script(), bus, address, body);
}

} // namespace vxtest
