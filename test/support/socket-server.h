// A stream socket at a path that serves one client with a fixed payload, for readers that connect to
// AF_UNIX sockets found in the file system.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "fd-util.h"

namespace vxtest {

// A stream socket at a path that serves one client: it waits for the client's end of sending,
// notes the client's address, sends its payload and hangs up.
class SocketServer {
      public:
        SocketServer(const std::string &path, std::string payload) : payload_(std::move(payload)) {
                listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                struct sockaddr_un sa = {.sun_family = AF_UNIX};
                strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
                if (!listener_ || bind(listener_.get(), (struct sockaddr *) &sa, sizeof sa) < 0 ||
                    listen(listener_.get(), 1) < 0)
                        throw std::system_error(errno, std::generic_category(), "listen");
                thread_ = std::thread([this] { serve(); });
        }
        ~SocketServer() {
                // Wakes a server nobody connected to.
                (void) shutdown(listener_.get(), SHUT_RDWR);
                thread_.join();
        }
        // What the client bound to; valid once the stream was read to its end.
        std::string peer() const { return peer_; }
        bool saw_end_of_sending() const { return saw_eof_; }

      private:
        void serve() {
                struct sockaddr_un sa = {};
                socklen_t salen = sizeof sa;
                OwnedFd c{accept4(listener_.get(), (struct sockaddr *) &sa, &salen, SOCK_CLOEXEC)};
                if (!c)
                        return;
                if (salen > offsetof(struct sockaddr_un, sun_path))
                        peer_.assign(sa.sun_path, salen - offsetof(struct sockaddr_un, sun_path));
                char x;
                saw_eof_ = read(c.get(), &x, 1) == 0;
                (void) write(c.get(), payload_.data(), payload_.size());
        }

        OwnedFd listener_;
        std::string payload_, peer_;
        bool saw_eof_ = false;
        std::thread thread_;
};

} // namespace vxtest
