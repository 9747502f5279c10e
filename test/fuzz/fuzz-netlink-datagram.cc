// Fuzz target for the netlink read path: the first byte picks unicast (even) or a broadcast of the link
// group (odd), the rest is one received datagram of route messages. It is queued as the socket layer
// queues what the kernel sent, and then every queued message is taken through the connection's steps.
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdlib.h>

#include "log.h"
#include "netlink-internal.h"

// The seeds address their replies to this port.
#define FUZZ_PORT 0x1000U

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        if (!getenv("VX_FUZZ_DEBUG"))
                log_set_max_level(LOG_CRIT);

        OwnedNetlink nl;
        assert_se(vx_netlink_open(nl.put()) == 0);
        nl->sockaddr.nl.nl_pid = FUZZ_PORT;

        uint32_t group = data[0] & 1 ? RTNLGRP_LINK : 0;
        (void) netlink_receive_datagram(nl.get(), data + 1, size - 1, group, 0);

        for (;;) {
                OwnedNetlinkMessage m;
                if (vx_netlink_process(nl.get(), m.put()) <= 0)
                        break;
                for (vx_netlink_message *part = m.get(); part; part = vx_netlink_message_next(part))
                        (void) vx_netlink_message_get_errno(part);
        }
        return 0;
}
