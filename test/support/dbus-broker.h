// A private message bus for one test: the system's dbus-daemon with its own configuration in a
// scratch directory, listening on a socket there, never the machine's bus.
#pragma once

#include <sys/types.h>

#include <string>

#include "vexmora/vx-bus.h"

namespace vxtest {

class DbusBroker {
      public:
        // Starts dbus-daemon with its configuration in dir (which must exist), listening on socket (by
        // default "bus" in dir), and returns once it listens. Throws on failure.
        explicit DbusBroker(const std::string &dir, const std::string &socket = "");
        ~DbusBroker();
        DbusBroker(const DbusBroker &) = delete;
        DbusBroker &operator=(const DbusBroker &) = delete;

        // Whether dbus-daemon is installed; tests skip without it.
        static bool available();
        // The daemon's configuration for a bus listening on listen (a D-Bus address such as
        // "unix:path=…", or the daemon's word for the sockets its service manager passes it), open to
        // everyone.
        static std::string configuration(const std::string &listen);

        const std::string &socket_path() const { return socket_; }
        // "unix:path=…" of the bus socket.
        std::string address() const { return "unix:path=" + socket_; }
        // A client connection of ours to this bus, started: 0 with *ret set, or the first error.
        int connect_client(vx_bus **ret) const;
        // As connect_client(), attached to event at priority 0, with its unique name in *ret_unique_name.
        int connect_client(vx_bus **ret, vx_event *event, const char **ret_unique_name) const;

      private:
        std::string socket_;
        pid_t pid_ = 0;
};

} // namespace vxtest
