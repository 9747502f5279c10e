// The dbus-python object of the property and dump tests.
#include "properties-peer.h"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "bus-peer.h"

namespace vxtest {

const char *properties_peer_script() {
        return VX_TEST_SOURCE_DIR "/test/support/properties-peer.py";
}

bool properties_peer_available() {
        return system("/usr/bin/python3 -c 'import dbus.mainloop.glib, dbus.service; from gi.repository import GLib' "
                      "2>/dev/null") == 0;
}

void with_properties_peer(vx_bus *bus, const std::string &address,
                          const std::function<void(const std::string &unique, pid_t pid)> &body) {
        BusPeer peer({"/usr/bin/python3", properties_peer_script(), address});
        bool ran = false;
        std::string out = peer.serve(bus, [&](const std::string &line) {
                std::istringstream words(line);
                std::string word, unique;
                pid_t pid = 0;
                if (ran || !(words >> word >> unique >> pid) || word != "ready")
                        return;
                ran = true;
                body(unique, pid);
                EXPECT_GE(vx_bus_call_method(bus, properties_peer_name, "/", "io.vexmora.Test", "Quit", nullptr,
                                             nullptr, ""),
                          0);
        });
        EXPECT_TRUE(ran) << out;
        EXPECT_EQ(peer.status(), 0) << out;
}

} // namespace vxtest
