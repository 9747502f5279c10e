// The stand-in polkit authority (polkit-authority.py) on a test's private bus, and the calls it got.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fd-util.h"

namespace vxtest {

class PolkitAuthority {
      public:
        // Starts it on the bus at address and returns once it owns its name. Throws on failure. With
        // ordered_details the details of each call are printed as [key, value] pairs in the order sent.
        // A delayed_allow of "ACTION:SECONDS" authorizes ACTION, answering that many seconds late.
        explicit PolkitAuthority(const std::string &address, bool ordered_details = false,
                                 const std::string &delayed_allow = "");
        ~PolkitAuthority();
        PolkitAuthority(const PolkitAuthority &) = delete;
        PolkitAuthority &operator=(const PolkitAuthority &) = delete;

        // Whether python3 with its D-Bus and GLib modules is there; tests skip without it.
        static bool available();

        // The CheckAuthorization calls answered so far, each as the JSON line the authority printed.
        // Every call is printed before it is answered, so the calls a test saw answered are all here.
        std::vector<std::string> calls();

      private:
        // Reads what is there, waiting up to timeout_ms for more.
        void read_lines(int timeout_ms);

        pid_t pid_ = 0;
        OwnedFd out_;
        std::string buffer_;
        std::vector<std::string> lines_;
};

} // namespace vxtest
