// Reading netlink messages: indexing the attributes of a level, rewinding, typed reads and entering
// containers, all bounded by the bytes that arrived.
#include <algorithm>
#include <endian.h>
#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "netlink-internal.h"
#include "netlink-types.h"
#include "owned.h"
#include "strv.h"

namespace {

// Index offsets count from the message header, not from the payload. No attribute can start at
// offset 0, so a zero offset in an index entry marks an absent attribute.
const uint8_t *message_bytes(const vx_netlink_message *m) {
        return reinterpret_cast<const uint8_t *>(m->hdr);
}

// Calls f(offset, header) for each whole attribute in [start, end) of bytes, until f returns false.
// Lengths and offsets come from outside, so they are taken in size_t against end: a message or
// container may be longer than an attribute's 16-bit length field can say. Returns false when f stopped
// the walk.
template <class F>
_always_inline_ bool rtattr_walk(const uint8_t *bytes, size_t start, size_t end, F f) {
        // Attributes start on 4-byte boundaries while rta_len counts unpadded bytes: a length of 6
        // advances offset by 8. The padding after the last attribute may be absent, so offset can
        // end up slightly past end. The loop condition is therefore written as an addition, and
        // "end - offset" is evaluated only once offset is known to be below end.
        size_t offset = start;
        while (offset + sizeof(struct rtattr) <= end) {
                struct rtattr rta;
                memcpy(&rta, bytes + offset, sizeof(rta));
                // A length below the 4-byte header would make the payload length negative, and a
                // length of 0 would never advance the walk. A malformed or truncated attribute
                // just ends the walk, which still returns true, so the attributes before it remain
                // usable.
                if (rta.rta_len < sizeof(struct rtattr) || rta.rta_len > end - offset)
                        break;
                if (!f(offset, rta))
                        return false;
                offset += ALIGN_TO(rta.rta_len, RTA_ALIGNTO);
        }
        return true;
}

// Levels are left in the order they were entered, so a pooled index is always the last one taken.
inline void index_release(vx_netlink_message *m, NetlinkAttribute *a) {
        if (!a)
                return;
        // Moving the used count back to the start of this index drops it and anything taken from
        // the pool after it. That is only right for the most recent pooled index, so levels must
        // be released deepest first.
        if (netlink_message_index_is_pooled(m, a))
                m->index_pool_used = static_cast<uint32_t>(a - m->index_pool);
        else
                free(a);
}

// A zeroed index of n entries, from the message's pool while it has room.
NetlinkAttribute *index_new(vx_netlink_message *m, size_t n) {
        // The zeroing matters in both branches, since readers take offset 0 as "not present" and
        // pool entries may hold leftovers of an earlier index. Only the calloc branch can return
        // NULL; a request that fits the pool always succeeds.
        if (n <= m->index_pool_size - m->index_pool_used) {
                NetlinkAttribute *a = m->index_pool + m->index_pool_used;
                memset(static_cast<void *>(a), 0, n * sizeof(NetlinkAttribute));
                m->index_pool_used += static_cast<uint32_t>(n);
                return a;
        }
        return static_cast<NetlinkAttribute *>(calloc(n, sizeof(NetlinkAttribute)));
}

// Leaves the slot empty, so that message_enter can overwrite it later without leaking an index.
inline void container_clear(vx_netlink_message *m, NetlinkContainer *c) {
        index_release(m, c->attributes);
        c->attributes = nullptr;
        c->n_attributes = 0;
        c->policy_set = nullptr;
}

// The payload of attr_type at the current level; returns its length. Inline, as every read starts here.
_always_inline_ int message_read_internal(vx_netlink_message *m, uint16_t attr_type, const uint8_t **ret_data,
                                          bool *ret_net_byteorder) {
        if (!m->sealed)
                return -EPERM;

        // n_containers is the current depth and also the slot of the current level: 0 is the
        // message itself, and each entered container adds one.
        const NetlinkContainer *c = &m->containers[m->n_containers];
        if (attr_type >= c->n_attributes)
                return -ENODATA;
        const NetlinkAttribute a = c->attributes[attr_type];
        // The index is as long as the highest number present plus one, so it has gaps. With
        // attributes 1 and 3 it holds 4 entries, and 0 and 2 read as -ENODATA here, just as 4 does
        // in the check above.
        if (a.offset == 0)
                return -ENODATA;

        const uint8_t *at = message_bytes(m) + a.offset;
        uint16_t rta_len;
        // The length is read again from the message, because the index stores only the offset and
        // two flags. The walk that built the index has already checked it to be at least the
        // header size and within the level, so the result is never negative and the payload lies
        // inside the message.
        memcpy(&rta_len, at + offsetof(struct rtattr, rta_len), sizeof(rta_len));
        if (ret_data)
                *ret_data = at + RTA_LENGTH(0);
        if (ret_net_byteorder)
                *ret_net_byteorder = a.net_byteorder;
        return rta_len - RTA_LENGTH(0);
}

// A typed read of exactly size bytes: -EIO for fewer, -ENOBUFS for more. NULL data checks only. Inline,
// so that the copy is one of a known size.
_always_inline_ int message_read_exact(vx_netlink_message *m, uint16_t attr_type, NetlinkAttributeType type,
                                       size_t size, void *data, bool *ret_net_byteorder) {
        assert_return(m, -EINVAL);
        // Tested before the type lookup, so an unsealed message reports -EPERM rather than
        // whatever the lookup makes of it.
        if (!m->sealed)
                return -EPERM;
        if (int r = netlink_message_attribute_has_type(m, attr_type, type, nullptr); r < 0)
                return r;

        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, ret_net_byteorder);
        if (r < 0)
                return r;
        // Both size checks come before the copy, so data is left untouched on any error. On
        // success the return value equals size, not 0.
        if (static_cast<size_t>(r) < size)
                return -EIO;
        if (static_cast<size_t>(r) > size)
                return -ENOBUFS;
        if (data)
                memcpy(data, payload, size);
        return r;
}

// Hands out a pointer into the message itself, without a copy, so it is good only as long as the
// message's buffer is.
int message_read_string(vx_netlink_message *m, uint16_t attr_type, const char **ret) {
        assert_return(m, -EINVAL);
        if (!m->sealed)
                return -EPERM;
        if (int r = netlink_message_attribute_has_type(m, attr_type, NETLINK_TYPE_STRING, nullptr); r < 0)
                return r;

        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, nullptr);
        if (r < 0)
                return r;
        // Callers treat the result as a C string, so a terminator must lie within the payload;
        // otherwise strdup or a comparison would run on into the next attribute. An empty payload
        // has none and gives -EIO too.
        if (!memchr(payload, 0, r))
                return -EIO;
        *ret = reinterpret_cast<const char *>(payload);
        return 0;
}

// Pushes a level for the container attr_type, indexing what follows its fixed header.
int message_enter(vx_netlink_message *m, uint16_t attr_type, const NetlinkPolicySet *policy_set, size_t header_size) {
        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, nullptr);
        if (r < 0)
                return r;

        // Turns the payload pointer back into offsets from the message header, which is what
        // netlink_container_parse takes. With a payload at offset 40, 20 bytes long, and a 6-byte
        // fixed header, attributes are looked for from 48 up to 60.
        size_t offset = payload - message_bytes(m), end = offset + r;
        size_t start = offset + ALIGN_TO(header_size, RTA_ALIGNTO);
        if (int k = netlink_message_reserve_level(m); k < 0)
                return k;
        // The set has to be in place before parsing, because netlink_container_parse sizes its
        // first attempt by policy_set->count.
        NetlinkContainer *c = &m->containers[m->n_containers + 1];
        *c = NetlinkContainer{.policy_set = policy_set};
        // A payload no longer than its fixed header is not an error: the level is entered with an
        // empty index, and reads in it give -ENODATA.
        if (start < end) {
                if (int k = netlink_container_parse(m, c, start, end - start); k < 0) {
                        c->policy_set = nullptr;
                        return k;
                }
        }
        m->n_containers++;
        return 0;
}

} // namespace

// Builds the index of one level, an array addressed by attribute number, from the bytes [start,
// start + length) of the message. Any earlier index of the container is released first. The
// container's policy_set must already be set, though it may be NULL. On -ENOMEM the container is
// left with no attributes.
int netlink_container_parse(vx_netlink_message *m, NetlinkContainer *container, size_t start, size_t length) {
        assert_se(m);
        assert_se(container);
        // Compared by subtraction, so that a huge length cannot wrap around and pass.
        assert_se(start <= m->hdr->nlmsg_len && length <= m->hdr->nlmsg_len - start);
        const uint8_t *bytes = message_bytes(m);
        size_t end = start + length;

        index_release(m, container->attributes);
        container->attributes = nullptr;
        container->n_attributes = 0;

        // A repeated number keeps its later attribute, and says so.
        auto index_entry = [](size_t offset, const struct rtattr &rta) {
                return NetlinkAttribute{
                        .offset = static_cast<uint32_t>(offset),
                        .nested = (rta.rta_type & NLA_F_NESTED) != 0,
                        .net_byteorder = (rta.rta_type & NLA_F_NET_BYTEORDER) != 0,
                };
        };
        auto log_repeated = [] { log_debug("vx-netlink: message parse - overwriting repeated attribute"); };

        // What the level's set allows fits an index of the set's size, which the message's room usually
        // has: then one walk files them, a mask of the numbers seen tells repeats and the highest number,
        // and the unused tail goes back. Numbers beyond the set (newer kernels add them) take the general
        // way below.
        static_assert(NETLINK_INDEX_POOL <= 64);
        // A level without a set has capacity 0 and goes straight to the general way.
        unsigned capacity = container->policy_set ? container->policy_set->count : 0;
        if (capacity > 0 && capacity <= m->index_pool_size - m->index_pool_used) {
                NetlinkAttribute *attributes = index_new(m, capacity);
                // One bit per attribute number. Numbers are checked against capacity before the
                // shift, and the 64-entry limit on the pool is what lets a single word suffice.
                uint64_t seen = 0;
                // Repeats are counted here and logged only once the walk has completed. If the
                // walk is abandoned, the general way meets the same attributes again and logs them
                // itself, so logging at once would report them twice.
                unsigned repeats = 0;
                bool complete = rtattr_walk(bytes, start, end, [&](size_t offset, const struct rtattr &rta) {
                        unsigned number = rta.rta_type & NETLINK_ATTRIBUTE_NUMBER_MASK;
                        if (number >= capacity)
                                return false;
                        uint64_t bit = UINT64_C(1) << number;
                        repeats += (seen & bit) != 0;
                        seen |= bit;
                        attributes[number] = index_entry(offset, rta);
                        return true;
                });
                if (complete) {
                        for (unsigned i = 0; i < repeats; i++)
                                log_repeated();
                        // The highest bit seen gives the index length: numbers 1 and 3 make seen
                        // 0b1010, which has 60 leading zeros, so n is 4. The test for zero is
                        // needed because __builtin_clzll is undefined for 0.
                        unsigned n = seen ? 64 - __builtin_clzll(seen) : 0;
                        // With a capacity of 10 and n of 4, the last 6 entries return to the pool.
                        // This works because nothing else was taken from the pool since index_new.
                        // When n is 0 the whole reservation goes back, and the container keeps a
                        // NULL index.
                        m->index_pool_used -= capacity - n;
                        container->attributes = n > 0 ? attributes : nullptr;
                        container->n_attributes = n;
                        return 0;
                }
                // The abandoned entries may be partly filled; index_new zeroes them again if it
                // hands them out.
                m->index_pool_used -= capacity;
        }

        // One walk to size the index, so that it is allocated once.
        unsigned n = 0;
        rtattr_walk(bytes, start, end, [&](size_t, const struct rtattr &rta) {
                // The 1U makes this the count needed to address the number: a highest number of 5
                // needs 6 entries.
                n = std::max(n, (rta.rta_type & NETLINK_ATTRIBUTE_NUMBER_MASK) + 1U);
                return true;
        });
        if (n == 0)
                return 0;
        NetlinkAttribute *attributes = index_new(m, n);
        if (!attributes)
                return -ENOMEM;
        // Visits exactly the attributes the sizing walk visited, as the bytes and bounds are the
        // same, so each number is below n.
        rtattr_walk(bytes, start, end, [&](size_t offset, const struct rtattr &rta) {
                NetlinkAttribute *a = attributes + (rta.rta_type & NETLINK_ATTRIBUTE_NUMBER_MASK);
                if (a->offset != 0)
                        log_repeated();
                *a = index_entry(offset, rta);
                return true;
        });

        container->attributes = attributes;
        container->n_attributes = n;
        return 0;
}

// Returns the message to its top level for reading from the start, sealing it first. The top-level
// index is kept when there is one, so a repeated rewind is cheap.
int vx_netlink_message_rewind(vx_netlink_message *m, vx_netlink *nl) {
        assert_return(m, -EINVAL);
        assert_return(nl, -EINVAL);
        assert_return(m->hdr, -EINVAL);

        message_seal(m);
        // Deepest level first, as index_release requires for pooled indexes. Level 0 is
        // deliberately left out.
        for (unsigned i = m->n_containers; i >= 1; i--)
                container_clear(m, &m->containers[i]);
        m->n_containers = 0;

        // A message without attributes also has a NULL index, so it is looked at again on every
        // rewind, with the same empty result.
        if (m->containers[0].attributes)
                return 0;

        const NetlinkPolicySet *policy_set;
        size_t header_size;
        if (int r = netlink_get_policy_set_and_header_size(nl, m->hdr->nlmsg_type, &policy_set, &header_size); r < 0)
                return r;
        return netlink_message_index(m, policy_set, header_size);
}

// Works out where the top-level attributes begin and indexes them. An ordinary message has them
// after its own fixed header; an NLMSG_ERROR has them only if NLM_F_ACK_TLVS is set, behind the
// error code and the echoed request. Finding none is success with an empty level.
int netlink_message_index(vx_netlink_message *m, const NetlinkPolicySet *policy_set, size_t header_size) {
        assert_se(m->sealed && m->n_containers == 0 && !m->containers[0].attributes);

        m->containers[0].policy_set = policy_set;

        size_t length = m->hdr->nlmsg_len, start;
        if (m->hdr->nlmsg_type != NLMSG_ERROR)
                start = NLMSG_HDRLEN + ALIGN_TO(header_size, NLMSG_ALIGNTO);
        else if (!(m->hdr->nlmsg_flags & NLM_F_ACK_TLVS))
                return 0;
        else if (m->hdr->nlmsg_flags & NLM_F_CAPPED)
                start = NLMSG_HDRLEN + ALIGN_TO(sizeof(struct nlmsgerr), NLMSG_ALIGNTO);
        else {
                // The offending request comes back whole, behind the error code; its length is what the
                // request said, so it is only trusted as far as the bytes that arrived.
                if (length < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
                        return 0;
                uint32_t echoed;
                // Copies the nlmsg_len of the echoed header, which the length check above has
                // shown to be present.
                memcpy(&echoed, message_bytes(m) + NLMSG_LENGTH(offsetof(struct nlmsgerr, msg.nlmsg_len)),
                       sizeof(echoed));
                // The echoed length counts its own header, so only the error code is added
                // separately: an echoed length of 30 is padded to 32, and attributes start at 20 +
                // 32 = 52. A length pointing past the message is caught by the check below.
                start = NLMSG_LENGTH(sizeof(int)) + ALIGN_TO(static_cast<size_t>(echoed), NLMSG_ALIGNTO);
        }
        if (start >= length)
                return 0;
        return netlink_container_parse(m, &m->containers[0], start, length - start);
}

// An untyped read that consults no policy. A shorter payload is accepted and the rest of the
// buffer zeroed: 4 bytes read into a size of 8 clear the last 4 and return 4. The caller thus
// learns the true length. A longer payload is refused, not cut.
int vx_netlink_message_read(vx_netlink_message *m, uint16_t attr_type, size_t size, void *data) {
        assert_return(m, -EINVAL);

        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, nullptr);
        if (r < 0)
                return r;
        if (static_cast<size_t>(r) > size)
                return -ENOBUFS;
        if (data) {
                memcpy(data, payload, r);
                memset(static_cast<uint8_t *>(data) + r, 0, size - r);
        }
        return r;
}

// A single byte has no byte order, so it is copied straight to data. Success returns the length,
// 1, whereas the wider integer reads return 0.
int vx_netlink_message_read_u8(vx_netlink_message *m, uint16_t attr_type, uint8_t *data) {
        return message_read_exact(m, attr_type, NETLINK_TYPE_U8, sizeof(*data), data, nullptr);
}

// The value goes through v, so that it can be converted before the caller sees it and checked even
// when data is NULL. The bytes 1F 90 flagged as network order give 8080 on any host; without the
// flag they are taken in host order.
#define DEFINE_READ_UNSIGNED(bits)                                                                                     \
        int vx_netlink_message_read_u##bits(vx_netlink_message *m, uint16_t attr_type, uint##bits##_t *data) {         \
                uint##bits##_t v;                                                                                      \
                bool net_byteorder;                                                                                    \
                int r = message_read_exact(m, attr_type, NETLINK_TYPE_U##bits, sizeof(v), &v, &net_byteorder);         \
                if (r < 0)                                                                                             \
                        return r;                                                                                      \
                if (data)                                                                                              \
                        *data = net_byteorder ? be##bits##toh(v) : v;                                                  \
                return 0;                                                                                              \
        }
DEFINE_READ_UNSIGNED(16)
DEFINE_READ_UNSIGNED(32)
DEFINE_READ_UNSIGNED(64)
#undef DEFINE_READ_UNSIGNED

int vx_netlink_message_read_ether_addr(vx_netlink_message *m, uint16_t attr_type, struct ether_addr *data) {
        return message_read_exact(m, attr_type, NETLINK_TYPE_ETHER_ADDR, ETH_ALEN, data, nullptr);
}

// Unlike the Ethernet read, this takes any length up to HW_ADDR_MAX_SIZE, because link-layer
// addresses differ in size. The return value is that length.
int netlink_message_read_hw_addr(vx_netlink_message *m, uint16_t attr_type, HwAddr *data) {
        assert_return(m, -EINVAL);
        if (!m->sealed)
                return -EPERM;
        if (int r = netlink_message_attribute_has_type(m, attr_type, NETLINK_TYPE_ETHER_ADDR, nullptr); r < 0)
                return r;

        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, nullptr);
        if (r < 0)
                return r;
        if (static_cast<size_t>(r) > HW_ADDR_MAX_SIZE)
                return -ENOBUFS;
        // Cleared first, so nothing of a previous address remains behind a shorter one.
        if (data) {
                *data = {};
                hw_addr_set(data, payload, r);
        }
        return r;
}

int vx_netlink_message_read_cache_info(vx_netlink_message *m, uint16_t attr_type, struct ifa_cacheinfo *info) {
        return message_read_exact(m, attr_type, NETLINK_TYPE_CACHE_INFO, sizeof(*info), info, nullptr);
}

// The policy type does not tell IPv4 from IPv6; the family does, by fixing the expected size at 4
// or 16 bytes. An IPv4 payload read as AF_INET6 gives -EIO, the reverse -ENOBUFS. For IPv4 the
// other 12 bytes of the union are returned as zero.
int netlink_message_read_in_addr_union(vx_netlink_message *m, uint16_t attr_type, int family, InAddrUnion *data) {
        assert_return(IN_SET(family, AF_INET, AF_INET6), -EINVAL);

        // Every byte: a union initialized with {} may keep bytes beyond its first member.
        InAddrUnion u;
        memset(&u, 0, sizeof(u));
        int r = message_read_exact(m, attr_type, NETLINK_TYPE_IN_ADDR,
                                   family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr), &u, nullptr);
        if (r < 0)
                return r;
        if (data)
                *data = u;
        return r;
}

int vx_netlink_message_read_in_addr(vx_netlink_message *m, uint16_t attr_type, struct in_addr *data) {
        return message_read_exact(m, attr_type, NETLINK_TYPE_IN_ADDR, sizeof(*data), data, nullptr);
}

int vx_netlink_message_read_in6_addr(vx_netlink_message *m, uint16_t attr_type, struct in6_addr *data) {
        return message_read_exact(m, attr_type, NETLINK_TYPE_IN_ADDR, sizeof(*data), data, nullptr);
}

// The string still belongs to the message and must not be freed;
// vx_netlink_message_read_string_strdup gives the caller a copy of its own.
int vx_netlink_message_read_string(vx_netlink_message *m, uint16_t attr_type, const char **data) {
        const char *s;
        if (int r = message_read_string(m, attr_type, &s); r < 0)
                return r;
        if (data)
                *data = s;
        return 0;
}

int vx_netlink_message_read_string_strdup(vx_netlink_message *m, uint16_t attr_type, char **data) {
        const char *s;
        if (int r = message_read_string(m, attr_type, &s); r < 0)
                return r;
        if (data) {
                char *copy = strdup(s);
                if (!copy)
                        return -ENOMEM;
                *data = copy;
        }
        return 0;
}

// Collects every attr_type string inside container_type without entering it. The walk goes over
// the raw bytes because an index keeps just one attribute per number, while here the same number
// may repeat and each occurrence counts, in message order.
int vx_netlink_message_read_strv(vx_netlink_message *m, uint16_t container_type, uint16_t attr_type, char ***ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!m->sealed)
                return -EPERM;

        const NetlinkPolicy *policy;
        if (int r = netlink_message_attribute_policy(m, container_type, &policy); r < 0)
                return r;
        if (policy_get_type(policy) != NETLINK_TYPE_NESTED)
                return -EINVAL;
        if (!policy->policy_set)
                return -EOPNOTSUPP;
        // The element's type is checked in the container's own set, since the current level's set
        // does not describe what lies inside.
        const NetlinkPolicy *element = policy_set_get_policy(policy_get_policy_set(policy), attr_type);
        if (!element)
                return -EOPNOTSUPP;
        if (policy_get_type(element) != NETLINK_TYPE_STRING)
                return -EINVAL;

        const uint8_t *payload;
        int r = message_read_internal(m, container_type, &payload, nullptr);
        if (r < 0)
                return r;

        size_t offset = payload - message_bytes(m), end = offset + r;
        OwnedStrv l;
        int k = 0;
        // Starts behind the container's fixed header, if its policy gives one a size.
        rtattr_walk(message_bytes(m), offset + ALIGN_TO(policy_get_size(policy), RTA_ALIGNTO), end,
                    [&](size_t at, const struct rtattr &rta) {
                            if ((rta.rta_type & NETLINK_ATTRIBUTE_NUMBER_MASK) != attr_type)
                                    return true;
                            const char *s = reinterpret_cast<const char *>(message_bytes(m) + at + RTA_LENGTH(0));
                            // Bounded by the payload length, so an element without a terminator is
                            // accepted here, unlike in message_read_string. An empty payload
                            // becomes an empty string.
                            char *copy = strndup(s, rta.rta_len - RTA_LENGTH(0));
                            k = copy ? strv_consume(inout(l), copy) : -ENOMEM;
                            // Returning false ends the walk at the first failure; k carries the
                            // error out, and *ret is written only after a full walk.
                            return k >= 0;
                    });
        if (k < 0)
                return k;

        *ret = TAKE_PTR(l);
        return 0;
}

// An untyped read of any length. The caller receives a copy to free, and the return value is the
// payload's length.
int vx_netlink_message_read_data(vx_netlink_message *m, uint16_t attr_type, void **data) {
        assert_return(m, -EINVAL);

        const uint8_t *payload;
        int r = message_read_internal(m, attr_type, &payload, nullptr);
        if (r < 0)
                return r;
        if (data) {
                void *copy = memdup_suffix0(payload, r);
                if (!copy)
                        return -ENOMEM;
                *data = copy;
        }
        return r;
}

int vx_netlink_message_has_flag(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        if (!m->sealed)
                return -EPERM;
        if (int r = netlink_message_attribute_has_type(m, attr_type, NETLINK_TYPE_FLAG, nullptr); r < 0)
                return r;

        // A flag says everything by being there, so its payload is not asked for. Absence is an
        // answer, 0, and not an error; other errors pass through.
        int r = message_read_internal(m, attr_type, nullptr, nullptr);
        if (r == -ENODATA)
                return 0;
        return r < 0 ? r : 1;
}

// Finds the policy set that describes the container's content, then lets message_enter push the
// level. Everything is looked up at the current level, before the depth changes.
int vx_netlink_message_enter_container(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        if (!m->sealed)
                return -EPERM;
        if (!netlink_message_may_nest(m))
                return -EINVAL;

        const NetlinkPolicy *policy;
        if (int r = netlink_message_attribute_policy(m, attr_type, &policy); r < 0)
                return r;

        const NetlinkPolicySet *policy_set;
        size_t header_size = policy->size;
        switch (policy->type) {
        case NETLINK_TYPE_NESTED:
                // Encapsulations have no set: their payload is read as raw data.
                if (!policy->policy_set)
                        return -EOPNOTSUPP;
                policy_set = policy->policy_set;
                break;
        case NETLINK_TYPE_NESTED_UNION_BY_STRING: {
                const NetlinkPolicySetUnion *policy_set_union = policy_get_policy_set_union(policy);
                const char *key;
                // The key is a sibling of the container, so it must be read from the current
                // level. If it is absent, the container cannot be interpreted and the read's
                // -ENODATA is returned.
                if (int r = message_read_string(m, policy_set_union_get_match_attribute(policy_set_union), &key); r < 0)
                        return r;
                policy_set = policy_set_union_get_policy_set_by_string(policy_set_union, key);
                if (!policy_set)
                        return -EOPNOTSUPP;
                // Here the nested attributes start right at the payload, whatever size the policy
                // carries.
                header_size = 0;
                break;
        }
        case NETLINK_TYPE_NESTED_UNION_BY_FAMILY:
                // header_size keeps the policy's size in this case.
                if (int r = netlink_message_family_policy_set(m, policy, &policy_set); r < 0)
                        return r;
                break;
        default:
                // Only the nested types are containers; anything else is the caller's mistake.
                assert_not_reached();
        }

        return message_enter(m, attr_type, policy_set, header_size);
}

// The new level inherits the current level's set, so its attributes are looked up in the same
// policies. There may be more of them than the set has numbers; netlink_container_parse then sizes
// the index by the highest number found.
int vx_netlink_message_enter_array(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        if (!m->sealed)
                return -EPERM;
        if (!netlink_message_may_nest(m))
                return -EINVAL;
        return message_enter(m, attr_type, m->containers[m->n_containers].policy_set, 0);
}

int vx_netlink_message_exit_container(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        if (!m->sealed || m->n_containers == 0)
                return -EINVAL;

        // Cleared while n_containers still names this level. The parent's index was never touched,
        // so reads there continue as before.
        container_clear(m, &m->containers[m->n_containers]);
        m->n_containers--;
        return 0;
}

int vx_netlink_message_get_max_attribute(vx_netlink_message *m, uint16_t *ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        if (!m->sealed)
                return -EINVAL;

        // The index ends at the highest number present, so its length less one is the answer. An
        // empty level gives 0 as well, which cannot be told apart from one holding only attribute
        // 0.
        size_t n = m->containers[m->n_containers].n_attributes;
        *ret = n > 0 ? n - 1 : 0;
        return 0;
}
