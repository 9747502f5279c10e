// Netfilter batches for tests: the messages of a datagram a connection wrote, and the elements a
// set-element message holds.
#pragma once

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <stdint.h>

#include <vector>

#include "netlink-socket.h"
#include "vexmora/vx-netlink.h"

namespace vxtest {

// One message of a written datagram: its two headers and all its bytes.
struct WrittenMessage {
        struct nlmsghdr hdr;
        struct nfgenmsg nfgen;
        NetlinkBytes bytes;
};

// The messages of one written datagram, in order. A message too short for its headers or running past
// the end is a test failure and ends the list.
std::vector<WrittenMessage> split_written(const NetlinkBytes &datagram);

// One element of a set-element list.
struct SetElement {
        NetlinkBytes key, data;
        bool has_data = false, has_flags = false;
        uint32_t flags = 0; // as sent: network order
};

// The elements of NFTA_SET_ELEM_LIST_ELEMENTS in m (rewound for nfnl first); reading failures are test
// failures.
std::vector<SetElement> read_set_elements(vx_netlink *nfnl, vx_netlink_message *m);

} // namespace vxtest
