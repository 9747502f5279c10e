// The connection and message records and the library-internal operations on them.
#pragma once

#include <linux/netlink.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "ether-addr-util.h"
#include "in-addr-util.h"
#include "netlink-types.h"
#include "socket-util.h"
#include "vexmora/vx-netlink.h"

// Level 0 is the message itself, so 31 containers can be open below it.
#define NETLINK_CONTAINER_DEPTH 32U

// The attribute numbers without the nested and byte-order flag bits.
#define NETLINK_ATTRIBUTE_NUMBER_MASK 0x3fffU

struct vx_netlink {
        unsigned n_ref;
        int fd;       // owned; -EBADF when none
        int protocol; // NETLINK_ROUTE, NETLINK_GENERIC, …; -1 until known
};

// Where an attribute of the level being read sits; offset 0 marks an absent one.
struct NetlinkAttribute {
        uint32_t offset; // of the attribute header, from the start of the message
        bool nested;
        bool net_byteorder;
};

struct NetlinkContainer {
        const NetlinkPolicySet *policy_set;
        // While reading: indexed by attribute number, n_attributes entries (the highest number + 1).
        NetlinkAttribute *attributes;
        uint32_t n_attributes;
        // While building: offset of the attribute header that opened the next level.
        uint32_t offset;
};

struct vx_netlink_message {
        unsigned n_ref;
        int protocol;
        // The whole message. While building, nlmsg_len is the allocated length, a multiple of 4; once
        // received, the buffer holds exactly nlmsg_len bytes.
        struct nlmsghdr *hdr;
        NetlinkContainer containers[NETLINK_CONTAINER_DEPTH];
        unsigned n_containers; // the current level
        uint32_t multicast_group;
        bool sealed;
        vx_netlink_message *next; // the following part of a multipart reply, owned
};

extern "C" {

int netlink_open_family(vx_netlink **ret, int protocol);

// An empty message for nl's protocol, without header. -ENOMEM.
int message_new_empty(vx_netlink *nl, vx_netlink_message **ret);
// A message of type with NLM_F_REQUEST|NLM_F_ACK and a zeroed fixed header of header_size bytes
// (rounded up to 4), whose top level holds the attributes of policy_set.
int message_new_full(vx_netlink *nl, uint16_t type, const NetlinkPolicySet *policy_set, size_t header_size,
                     vx_netlink_message **ret);
// As above, with the header and set of type on nl's protocol; -EOPNOTSUPP for an unknown type.
int message_new(vx_netlink *nl, vx_netlink_message **ret, uint16_t type);
// A sealed NLMSG_ERROR message for serial carrying error (≤ 0), as if the kernel had answered.
int message_new_synthetic_error(vx_netlink *nl, int error, uint32_t serial, vx_netlink_message **ret);
void message_seal(vx_netlink_message *m);

// Appends one attribute at the end of m and grows every open container by it; NULL data reserves
// data_length zero bytes. Returns the attribute's offset; -ENOBUFS (m unchanged) past the size limit.
int add_rtattr(vx_netlink_message *m, uint16_t attr_type, const void *data, size_t data_length);
// Indexes the attributes in the length bytes at start by number into container; a number seen twice
// keeps its later attribute.
int netlink_container_parse(vx_netlink_message *m, NetlinkContainer *container, size_t start, size_t length);

int netlink_message_append_in_addr_union(vx_netlink_message *m, uint16_t attr_type, int family,
                                         const InAddrUnion *data);
int netlink_message_append_sockaddr_union(vx_netlink_message *m, uint16_t attr_type, const union sockaddr_union *data);
int netlink_message_append_hw_addr(vx_netlink_message *m, uint16_t attr_type, const HwAddr *data);
int netlink_message_read_in_addr_union(vx_netlink_message *m, uint16_t attr_type, int family, InAddrUnion *data);
int netlink_message_read_hw_addr(vx_netlink_message *m, uint16_t attr_type, HwAddr *data);
}

// The policy of attr_type in the current container; -EOPNOTSUPP when the container does not allow it.
int netlink_message_attribute_policy(vx_netlink_message *m, uint16_t attr_type, const NetlinkPolicy **ret);
// As above, and -EINVAL when the attribute is of another type; ret_size gets the policy's size.
int netlink_message_attribute_has_type(vx_netlink_message *m, uint16_t attr_type, NetlinkAttributeType type,
                                       size_t *ret_size);

static inline bool netlink_message_is_route(const vx_netlink_message *m) {
        return m->protocol == NETLINK_ROUTE;
}
