// What the netlink fuzz targets share: a stand-in for the kernel behind a connection, and input datagrams
// addressed to the request they answer.
#pragma once

#include <fcntl.h>
#include <linux/netlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "log.h"
#include "netlink-internal.h"

namespace vxfuzz {

using Bytes = std::vector<uint8_t>;

// Every whole message header of the datagram gets the request's serial and port.
inline void address(Bytes &d, uint32_t seq, uint32_t port) {
        for (size_t at = 0; at < d.size() && d.size() - at >= NLMSG_HDRLEN;) {
                struct nlmsghdr h;
                memcpy(&h, d.data() + at, sizeof(h));
                if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > d.size() - at)
                        break;
                h.nlmsg_seq = seq;
                h.nlmsg_pid = port;
                memcpy(d.data() + at, &h, sizeof(h));
                at += NLMSG_ALIGN(h.nlmsg_len);
        }
}

// Puts one end of a socket pair in place of the connection's socket and returns the other end, which
// plays the kernel: what is sent on it the connection reads as the kernel's answer.
inline int stand_in(vx_netlink *nl) {
        int pair[2];
        assert_se(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
        assert_se(dup3(pair[0], nl->fd, O_CLOEXEC) >= 0);
        close(pair[0]);
        return pair[1];
}

// For LLVMFuzzerInitialize: an answer the connection drops leaves the request waiting, not for long; and
// the log stays quiet unless $VX_FUZZ_DEBUG is set.
inline void quick_timeouts_quiet_log() {
        setenv("VEXMORA_NETLINK_DEFAULT_TIMEOUT", "1ms", 1);
        if (!getenv("VX_FUZZ_DEBUG"))
                log_set_max_level(LOG_CRIT);
}

} // namespace vxfuzz
