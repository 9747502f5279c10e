// Netlink for tests: a plain kernel socket that sends the library's messages and collects the replies,
// and received bytes turned into message objects the way the library's socket layer queues them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "vexmora/vx-netlink.h"

namespace vxtest {

using NetlinkBytes = std::vector<uint8_t>;

// A netlink socket with extended acknowledgements on, blocking with a generous receive time-out.
class NetlinkSocket {
      public:
        // Throws std::system_error.
        explicit NetlinkSocket(int protocol);

        // Seals m with sequence number seq and sends its bytes. Throws std::system_error.
        void send(vx_netlink_message *m, uint32_t seq);
        // Every message answering seq up to and including the final acknowledgement, error or
        // NLMSG_DONE, each as its own bytes. Throws std::system_error (also on time-out).
        std::vector<NetlinkBytes> receive(uint32_t seq);

        int fd() const { return fd_.get(); }

      private:
        Fd fd_;
};

// The bytes as a received, rewound message for nl, or NULL when they are not one netlink message
// holding at least the header and fixed header of a type nl knows (as the library drops such input).
OwnedNetlinkMessage netlink_message_from_bytes(vx_netlink *nl, const void *bytes, size_t size);

} // namespace vxtest
