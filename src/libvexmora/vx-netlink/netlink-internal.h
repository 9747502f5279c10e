// The connection and message records and the library-internal operations on them.
#pragma once

#include <errno.h>
#include <linux/netlink.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "ether-addr-util.h"
#include "hashmap.h"
#include "in-addr-util.h"
#include "log.h"
#include "netlink-types.h"
#include "prioq.h"
#include "socket-util.h"
#include "time-util.h"
#include "vexmora/vx-netlink.h"

// Level 0 is the message itself, so 31 containers can be open below it.
#define NETLINK_CONTAINER_DEPTH 32U

// Levels a message holds in its own record; deeper ones move all levels to the heap. Kept small: a
// dump is read back after all its parts arrived, so the size of each part decides how much of it is
// still in the cache.
#define NETLINK_CONTAINER_INLINE 4U

// Index entries a received message holds in its own allocation, for the levels being read, before it
// allocates.
#define NETLINK_INDEX_POOL 40U

// The attribute numbers without the nested and byte-order flag bits.
#define NETLINK_ATTRIBUTE_NUMBER_MASK 0x3fffU

// Bounds of what a connection keeps for the caller: complete messages waiting to be taken, multipart
// replies being assembled, and reply callbacks waiting for their reply.
#define NETLINK_RQUEUE_MAX 65536U
// The kernel's largest dump datagram.
#define NETLINK_RBUFFER_MIN 32768U
#define NETLINK_RQUEUE_PARTIAL_MAX 65536U
#define NETLINK_REPLY_CALLBACKS_MAX 65535U

#define NETLINK_DEFAULT_TIMEOUT_USEC (25 * USEC_PER_SEC)

struct NetlinkReplyCallback {
        vx_netlink_message_handler_t callback;
        usec_t timeout; // the deadline, CLOCK_MONOTONIC; USEC_INFINITY for none
        uint32_t serial;
        unsigned prioq_idx;
};

struct NetlinkMatchCallback {
        vx_netlink_message_handler_t callback;
        uint32_t *groups;
        size_t n_groups;
        uint16_t type;
        uint8_t cmd; // generic netlink; 0 for any
        vx_netlink_slot *match_next, *match_prev;
};

typedef enum NetlinkSlotType : int8_t {
        NETLINK_REPLY_CALLBACK,
        NETLINK_MATCH_CALLBACK,
        _NETLINK_SLOT_INVALID = -1,
} NetlinkSlotType;

struct vx_netlink_slot {
        unsigned n_ref;
        NetlinkSlotType type;
        bool floating;
        vx_netlink *netlink; // NULL once disconnected
        void *userdata;
        vx_netlink_destroy_t destroy_callback;
        char *description;
        vx_netlink_slot *slots_next, *slots_prev;
        union {
                NetlinkReplyCallback reply_callback;
                NetlinkMatchCallback match_callback;
        };
};

struct vx_netlink {
        unsigned n_ref;
        int fd; // owned; -EBADF when none
        union {
                struct sockaddr sa;
                struct sockaddr_nl nl;
        } sockaddr;   // the port id the kernel gave the socket
        int protocol; // NETLINK_ROUTE, NETLINK_GENERIC, …; -1 until known

        Hashmap *broadcast_group_refs;   // group → number of matches using it
        bool broadcast_group_dont_leave; // the kernel cannot list memberships: never leave one

        OrderedSet *rqueue;                // complete messages, oldest first; one reference each
        Hashmap *rqueue_by_serial;         // the same, replies only, by serial; a second reference
        Hashmap *rqueue_partial_by_serial; // the first part of each multipart reply being assembled
        uint8_t *rbuffer;                  // the datagram being read; only grows
        size_t rbuffer_allocated;

        bool processing;
        uint32_t serial; // the next request's

        Hashmap *reply_callbacks;         // serial → the slot of a pending reply callback
        Prioq *reply_callbacks_prioq;     // those slots with a deadline, earliest first
        vx_netlink_slot *match_callbacks; // the slots of the matches, newest first
        vx_netlink_slot *slots;

        pid_t original_pid;

        vx_event_source *io_event_source, *time_event_source;
        vx_event *event;

        Hashmap *genl_family_by_name; // name → GenericNetlinkFamily
        Hashmap *genl_family_by_id;   // id → the same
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
        // The whole message. While building, nlmsg_len is the used length, a multiple of 4; once
        // received, the buffer holds exactly nlmsg_len bytes. A message being built starts with its
        // buffer behind the record and a received one keeps its bytes there, in the same allocation.
        struct nlmsghdr *hdr;
        size_t hdr_allocated;  // bytes hdr has room for while building; 0 when not known
        unsigned n_containers; // the current level
        uint32_t multicast_group;
        bool sealed;
        bool hdr_inline;          // hdr lies in the message's own allocation
        vx_netlink_message *next; // the following part of a multipart reply, owned
        vx_netlink_message *last; // of a multipart reply being assembled, on its first part: its last part
        // Room for the indexes of levels being read, taken from the front in level order while they fit.
        NetlinkAttribute *index_pool;
        uint32_t index_pool_size, index_pool_used;
        // The levels: containers_inline, or NETLINK_CONTAINER_DEPTH of them on the heap once a level
        // beyond those was needed. Levels above the current one are not initialized: entering or
        // opening one sets it up.
        NetlinkContainer *containers;
        // Last, so that a read touches few cache lines of the record.
        NetlinkContainer containers_inline[NETLINK_CONTAINER_INLINE];
};

// Zeroes what a new message record must start with: everything but the levels above 0.
static inline void netlink_message_record_init(vx_netlink_message *m) {
        memset(static_cast<void *>(m), 0, offsetof(vx_netlink_message, containers_inline) + sizeof(NetlinkContainer));
        m->containers = m->containers_inline;
}

extern "C" {

int netlink_open_family(vx_netlink **ret, int protocol);

// The connection. Every call asserts its connection.
// groups: n_groups multicast groups (n_groups > 0). Returns 0; the join's error, -ENOMEM.
int netlink_add_match_internal(vx_netlink *nl, vx_netlink_slot **ret_slot, const uint32_t *groups, size_t n_groups,
                               uint16_t type, uint8_t cmd, vx_netlink_message_handler_t callback,
                               vx_netlink_destroy_t destroy_callback, void *userdata, const char *description);
size_t netlink_get_reply_callback_count(vx_netlink *nl);
// True when called in another process than the one that made the connection.
bool netlink_pid_changed(vx_netlink *nl);
// Gives m the next serial no pending callback or queued reply uses, and seals it.
void netlink_seal_message(vx_netlink *nl, vx_netlink_message *m);

// Slots. The caller fills the registration and sets the destroy callback last.
int netlink_slot_allocate(vx_netlink *nl, bool floating, NetlinkSlotType type, size_t extra, void *userdata,
                          const char *description, vx_netlink_slot **ret);
// Ends the registration; with unref a floating slot is released too.
void netlink_slot_disconnect(vx_netlink_slot *slot, bool unref);

// The socket layer.
int socket_bind(vx_netlink *nl);
int socket_broadcast_group_ref(vx_netlink *nl, unsigned group);
int socket_broadcast_group_unref(vx_netlink *nl, unsigned group);
// Returns the bytes written.
int socket_write_message(vx_netlink *nl, vx_netlink_message *m);
// Returns the bytes written; a datagram the kernel took only in part is -EIO.
int socket_writev_message(vx_netlink *nl, vx_netlink_message **m, size_t msgcount);
// Reads one datagram: 1 when a complete message was queued, 0 when none was; -ENOBUFS when the kernel
// or a queue dropped messages, -errno.
int socket_read_message(vx_netlink *nl);
// With peek the datagram stays queued and its whole length is returned. A datagram of another sender
// than the kernel is consumed and dropped (0). -ENOBUFS, -EXFULL (cut payload), -ECHRNG (cut control
// data), -errno.
ssize_t socket_recv_message(int fd, void *buf, size_t buf_size, uint32_t *ret_mcast_group, bool peek);
// What reading does with a received datagram: size bytes from sender_port (the kernel is 0), for the
// multicast group (0: unicast). The tests feed their datagrams through it. Returns as
// socket_read_message().
int netlink_receive_datagram(vx_netlink *nl, const void *data, size_t size, uint32_t group, uint32_t sender_port);
int netlink_queue_received_message(vx_netlink *nl, vx_netlink_message *m);
int netlink_queue_partially_received_message(vx_netlink *nl, vx_netlink_message *m);
// 1 and a new message, 0 for one to skip, or -errno.
int parse_message_one(vx_netlink *nl, uint32_t group, const struct nlmsghdr *hdr, vx_netlink_message **ret);

// An empty message for nl's protocol, without header. -ENOMEM.
int message_new_empty(vx_netlink *nl, vx_netlink_message **ret);
// A message holding a copy of the size bytes at hdr, in the same allocation. -ENOMEM.
int message_new_received(vx_netlink *nl, const struct nlmsghdr *hdr, size_t size, vx_netlink_message **ret);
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
// Read straight from the table, as every typed append and read starts here.
static inline int netlink_message_attribute_policy(vx_netlink_message *m, uint16_t attr_type,
                                                   const NetlinkPolicy **ret) {
        const NetlinkPolicySet *set = m->containers[m->n_containers].policy_set;
        if (!set || attr_type >= set->count || set->policies[attr_type].type == NETLINK_TYPE_UNSPEC)
                return -EOPNOTSUPP;
        *ret = &set->policies[attr_type];
        return 0;
}

// As above, and -EINVAL when the attribute is of another type; ret_size gets the policy's size.
static inline int netlink_message_attribute_has_type(vx_netlink_message *m, uint16_t attr_type,
                                                     NetlinkAttributeType type, size_t *ret_size) {
        const NetlinkPolicy *policy;
        if (int r = netlink_message_attribute_policy(m, attr_type, &policy); r < 0)
                return r;
        if (policy->type != type)
                return -EINVAL;
        if (ret_size)
                *ret_size = policy->size;
        return 0;
}
// The set of a union attribute chosen by the message's address family; -EOPNOTSUPP for a family it lacks.
int netlink_message_family_policy_set(vx_netlink_message *m, const NetlinkPolicy *policy, const NetlinkPolicySet **ret);

static inline bool netlink_message_index_is_pooled(const vx_netlink_message *m, const NetlinkAttribute *a) {
        return a && m->index_pool && a >= m->index_pool && a < m->index_pool + m->index_pool_size;
}

static inline bool netlink_message_is_route(const vx_netlink_message *m) {
        return m->protocol == NETLINK_ROUTE;
}

// Room for one more container level, entered while reading or opened while building.
static inline bool netlink_message_may_nest(const vx_netlink_message *m) {
        return m->n_containers < NETLINK_CONTAINER_DEPTH - 1;
}

// Moves the levels to the heap; what netlink_message_reserve_level() does when the record is full.
int netlink_message_move_levels(vx_netlink_message *m);

// Makes room for the level above the current one (which netlink_message_may_nest() allowed): 0 or
// -ENOMEM, the levels unchanged then.
static inline int netlink_message_reserve_level(vx_netlink_message *m) {
        assert_se(netlink_message_may_nest(m));
        if (_likely_(m->containers != m->containers_inline || m->n_containers + 1 < NETLINK_CONTAINER_INLINE))
                return 0;
        return netlink_message_move_levels(m);
}

// Indexes the top level of a sealed message at level 0 not indexed yet, with its type's policy set and
// fixed header size: what vx_netlink_message_rewind() does after looking them up.
int netlink_message_index(vx_netlink_message *m, const NetlinkPolicySet *policy_set, size_t header_size);

// NLMSG_DATA(), with a named cast: g++ blames that macro's cast of its bare argument on the caller.
static inline void *netlink_payload(struct nlmsghdr *h) {
        return reinterpret_cast<uint8_t *>(h) + NLMSG_HDRLEN;
}
