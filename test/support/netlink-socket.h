// Netlink for tests: a plain kernel socket that sends the library's messages and collects the replies,
// and received bytes turned into message objects the way the library's socket layer queues them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "fd-util.h"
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
        OwnedFd fd_;
};

// Plays the kernel for a connection: its socket is replaced by one end of a SOCK_SEQPACKET socket pair
// (which takes the kernel's address and ignores it), so what the connection writes arrives here, and what
// answer() sends it reads as the kernel's (no sender address, no multicast group). The connection keeps
// its port id: replies must carry it.
class NetlinkStandIn {
      public:
        // Throws std::system_error.
        explicit NetlinkStandIn(vx_netlink *nl);

        // Every datagram the connection wrote since the last call, each whole.
        std::vector<NetlinkBytes> written();
        // Queues one datagram for the connection. Throws std::system_error.
        void answer(const NetlinkBytes &datagram);

      private:
        OwnedFd peer_;
};

// Builds netlink messages byte by byte, for answers the kernel would give: a header, a fixed header,
// attributes and nested attributes. Lengths are filled in as the message grows.
class NetlinkBuilder {
      public:
        NetlinkBuilder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port);
        NetlinkBuilder &fixed(const void *data, size_t size);
        NetlinkBuilder &attribute(uint16_t type, const void *data, size_t size);
        NetlinkBuilder &u16(uint16_t type, uint16_t value) { return attribute(type, &value, sizeof(value)); }
        NetlinkBuilder &u32(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof(value)); }
        NetlinkBuilder &string(uint16_t type, const std::string &s) { return attribute(type, s.c_str(), s.size() + 1); }
        NetlinkBuilder &open(uint16_t type);
        NetlinkBuilder &close();
        // The message, appended to a datagram.
        void append_to(NetlinkBytes &datagram) const;
        NetlinkBytes bytes() const;

      private:
        void pad();
        NetlinkBytes b_;
        std::vector<size_t> open_;
};

// The bytes as a received, rewound message for nl, or NULL when they are not one netlink message
// holding at least the header and fixed header of a type nl knows (as the library drops such input).
OwnedNetlinkMessage netlink_message_from_bytes(vx_netlink *nl, const void *bytes, size_t size);

} // namespace vxtest
