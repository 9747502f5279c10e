// Fuzz target for reading netlink messages: the first byte picks the protocol, the rest is one received
// message. It is rewound, every container the tables allow is entered and every attribute read.
#include <linux/netlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "netlink-internal.h"
#include "netlink-types.h"
#include "strv.h"

namespace {

// Keeps one connection per protocol for the life of the process, opened on first use; the two
// arrays share their index.
vx_netlink *connection(int protocol) {
        static vx_netlink *connections[3] = {};
        static const int protocols[3] = {NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_NETFILTER};
        for (size_t i = 0; i < 3; i++)
                if (protocols[i] == protocol) {
                        if (!connections[i])
                                assert_se(netlink_open_family(&connections[i], protocol) == 0);
                        return connections[i];
                }
        assert_not_reached();
}

// The message as the socket layer would queue it: whole, with its fixed header, in a buffer of exactly
// its length so that a read past it is caught.
vx_netlink_message *received(vx_netlink *nl, const uint8_t *data, size_t size) {
        struct nlmsghdr h;
        if (size < sizeof(h))
                return nullptr;
        // The caller passes the input from its second byte on, which need not be aligned for the
        // header, so it is copied out rather than read in place.
        memcpy(&h, data, sizeof(h));
        size_t header_size;
        // The length is the message's own claim, so it must lie within the input and also cover
        // the fixed header of its type, padded to 4 bytes. A 1-byte fixed header, for example,
        // needs 16 + 4 = 20 bytes. A type the tables do not know is refused here as well.
        if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > size ||
            netlink_get_policy_set_and_header_size(nl, h.nlmsg_type, nullptr, &header_size) < 0 ||
            h.nlmsg_len < NLMSG_HDRLEN + ALIGN_TO(header_size, NLMSG_ALIGNTO))
                return nullptr;

        vx_netlink_message *m;
        assert_se(message_new_empty(nl, &m) == 0);
        // Sized by the claimed length, not by the input: with 40 bytes of input and a length of
        // 36, the last 4 bytes are dropped.
        m->hdr = static_cast<struct nlmsghdr *>(malloc(h.nlmsg_len));
        assert_se(m->hdr);
        memcpy(m->hdr, data, h.nlmsg_len);
        return m;
}

// Calls the typed readers that fit the attribute's policy. Their results are ignored, since the
// attribute may be absent or of the wrong size; what counts is that the readers cope with it.
void read_attribute(vx_netlink_message *m, uint16_t a, const NetlinkPolicy *policy) {
        // One scratch buffer for the fixed-size readers; the 64-bit member also aligns the bytes
        // for the casts to wider types below.
        union {
                uint8_t bytes[64];
                uint64_t u64;
                InAddrUnion in;
                HwAddr hw;
        } buf;
        const char *s;
        char *copy;
        OwnedStrv l;

        switch (policy_get_type(policy)) {
        case NETLINK_TYPE_FLAG:
                (void) vx_netlink_message_has_flag(m, a);
                break;
        case NETLINK_TYPE_U8:
                (void) vx_netlink_message_read_u8(m, a, buf.bytes);
                break;
        case NETLINK_TYPE_U16:
                (void) vx_netlink_message_read_u16(m, a, reinterpret_cast<uint16_t *>(buf.bytes));
                break;
        case NETLINK_TYPE_U32:
                (void) vx_netlink_message_read_u32(m, a, reinterpret_cast<uint32_t *>(buf.bytes));
                break;
        case NETLINK_TYPE_U64:
                (void) vx_netlink_message_read_u64(m, a, &buf.u64);
                break;
        case NETLINK_TYPE_STRING:
                (void) vx_netlink_message_read_string(m, a, &s);
                // Only a successful read sets the copy, so only then is there something to free.
                if (vx_netlink_message_read_string_strdup(m, a, &copy) >= 0)
                        free(copy);
                break;
        // The policy type does not tell the address family, so both are tried.
        case NETLINK_TYPE_IN_ADDR:
                (void) netlink_message_read_in_addr_union(m, a, AF_INET, &buf.in);
                (void) netlink_message_read_in_addr_union(m, a, AF_INET6, &buf.in);
                break;
        case NETLINK_TYPE_ETHER_ADDR:
                (void) vx_netlink_message_read_ether_addr(m, a, reinterpret_cast<struct ether_addr *>(buf.bytes));
                (void) netlink_message_read_hw_addr(m, a, &buf.hw);
                break;
        case NETLINK_TYPE_CACHE_INFO:
                (void) vx_netlink_message_read_cache_info(m, a, reinterpret_cast<struct ifa_cacheinfo *>(buf.bytes));
                break;
        case NETLINK_TYPE_NESTED:
                // Each string type in the nested table is tried as a list of strings. A nested
                // policy without a table skips the loop.
                for (uint16_t e = 0; policy->policy_set && e < policy->policy_set->count; e++) {
                        const NetlinkPolicy *element = policy_set_get_policy(policy->policy_set, e);
                        if (element && policy_get_type(element) == NETLINK_TYPE_STRING &&
                            vx_netlink_message_read_strv(m, a, e, l.put()) >= 0)
                                l.reset();
                }
                break;
        default:
                (void) vx_netlink_message_read(m, a, sizeof(buf.bytes), buf.bytes);
        }
}

// Reads each attribute number of the current container and calls itself for those it can enter.
// Each successful enter is paired with an exit, so the caller gets the message back at the level
// it was on.
void read_level(vx_netlink_message *m) {
        uint16_t max;
        assert_se(vx_netlink_message_get_max_attribute(m, &max) == 0);
        // Taken before anything is entered, so it stands for this level while the recursion works
        // on deeper ones.
        const NetlinkContainer *c = &m->containers[m->n_containers];
        // The counter is wider than max: a 16-bit one would wrap to 0 after 65535 and never end
        // the loop if max were that high.
        for (uint32_t a = 0; a <= max; a++) {
                void *data;
                if (vx_netlink_message_read_data(m, a, &data) >= 0)
                        free(data);

                // A level without a policy table still gets the untyped read above, but no typed
                // one.
                const NetlinkPolicy *policy = c->policy_set ? policy_set_get_policy(c->policy_set, a) : nullptr;
                if (policy)
                        read_attribute(m, a, policy);

                // Containers are entered as the tables say, other nested attributes as arrays of the
                // level's own kind; either way each attribute is entered once.
                int r = -EINVAL;
                if (policy && IN_SET(policy_get_type(policy), NETLINK_TYPE_NESTED, NETLINK_TYPE_NESTED_UNION_BY_STRING,
                                     NETLINK_TYPE_NESTED_UNION_BY_FAMILY))
                        r = vx_netlink_message_enter_container(m, a);
                else if (a < c->n_attributes && c->attributes[a].nested)
                        r = vx_netlink_message_enter_array(m, a);
                // An attribute that is absent, not nested or refused leaves an error in r and is
                // passed over; an exit without a matching enter would leave the wrong level.
                if (r >= 0) {
                        read_level(m);
                        assert_se(vx_netlink_message_exit_container(m) == 0);
                }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static const int protocols[] = {NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_NETFILTER};
        if (size < 1)
                return 0;
        log_set_max_level(LOG_CRIT);

        // The remainder picks the protocol: a first byte of 4 gives 1, generic netlink.
        vx_netlink *nl = connection(protocols[data[0] % 3]);
        OwnedNetlinkMessage m{received(nl, data + 1, size - 1)};
        if (!m)
                return 0;
        // Rewinding comes before any attribute is read, and a message it refuses ends the input
        // here. Once it has succeeded, the second rewind below has to succeed too.
        if (vx_netlink_message_rewind(m.get(), nl) < 0)
                return 0;

        (void) vx_netlink_message_get_errno(m.get());
        int family;
        (void) vx_rtnl_message_get_family(m.get(), &family);
        read_level(m.get());

        // Reading again from the top gives the same view.
        assert_se(vx_netlink_message_rewind(m.get(), nl) == 0);
        // The first pass entered and left containers, so this one runs on a message already used,
        // with the assertions in read_level() applying again.
        read_level(m.get());
        return 0;
}
