// The netlink message object: creation, the netlink header, and building attributes and containers
// under the policy of the container they go into.
#include <algorithm>
#include <errno.h>
#include <linux/if_addr.h>
#include <malloc.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "netlink-internal.h"
#include "netlink-types.h"
#include "owned.h"

namespace {

// Requests never need more, and the kernel copies at most a page at a time.
size_t netlink_message_size_max(void) {
        // With 4 KiB pages the limit is 4096 bytes, with 64 KiB pages it is 8192. Either way a
        // length fits the 16-bit rta_len, so the casts to unsigned short lose nothing.
        return std::min<size_t>(page_size(), 8192);
}

// The offset counts from the start of the netlink header, not from its payload. Containers are
// remembered by such offsets because message_grow() may move the buffer. A pointer returned here
// is stale after any append that grows it.
struct rtattr *rtattr_at(vx_netlink_message *m, size_t offset) {
        return reinterpret_cast<struct rtattr *>(reinterpret_cast<uint8_t *>(m->hdr) + offset);
}

// Adds padded to the length of every open container.
_always_inline_ void containers_grow(vx_netlink_message *m, size_t padded) {
        // An enclosing attribute spans its children together with their padding, so it grows by
        // the padded size. Entry n_containers itself is skipped: it describes the level being
        // filled and has no header offset yet.
        for (unsigned i = 0; i < m->n_containers; i++)
                rtattr_at(m, m->containers[i].offset)->rta_len += padded;
}

// add_rtattr() for a payload of a size known while compiling. The buffer never has room beyond the
// size limit, so an attribute that fits in it is within the limit; anything else takes add_rtattr().
template <size_t Size>
_always_inline_ int rtattr_append_fixed(vx_netlink_message *m, uint16_t attr_type, const void *data) {
        // For a one-byte payload rta_length is 4 + 1 = 5 and padded is 8. For four bytes both are
        // 8, and the tail clearing below drops out at compile time.
        constexpr size_t rta_length = RTA_LENGTH(Size), padded = RTA_ALIGN(rta_length);
        // The first test keeps the subtraction in the second from wrapping. It also comes before
        // m->hdr is read, so a record that has no buffer and no room goes to add_rtattr() and its
        // assertions.
        if (_unlikely_(m->hdr_allocated < padded) || _unlikely_(m->hdr->nlmsg_len > m->hdr_allocated - padded))
                return add_rtattr(m, attr_type, data, Size);

        size_t offset = m->hdr->nlmsg_len;
        uint8_t *at = reinterpret_cast<uint8_t *>(m->hdr) + offset;
        // rta_len holds the unpadded length, from which a reader derives the payload size. Only
        // the message length and the enclosing containers count the padding.
        const struct rtattr rta = {.rta_len = static_cast<unsigned short>(rta_length), .rta_type = attr_type};
        memcpy(at, &rta, sizeof(rta));
        if constexpr (Size > 0) {
                // Null data asks for a zeroed payload. The bytes behind nlmsg_len may never have
                // been initialised, so they have to be written either way.
                if (data)
                        memcpy(at + RTA_LENGTH(0), data, Size);
                else
                        memset(at + RTA_LENGTH(0), 0, Size);
        }
        // The padding is sent along with the message, so stale heap bytes must not remain in it.
        if constexpr (padded > rta_length)
                memset(at + rta_length, 0, padded - rta_length);
        // The containers grow before the message length moves on, and the returned offset is where
        // the new header starts. message_push_container() stores that offset.
        containers_grow(m, padded);
        m->hdr->nlmsg_len = offset + padded;
        return static_cast<int>(offset);
}

// The checks every typed append shares: an unsealed message and an attribute of that type here.
template <size_t Size>
_always_inline_ int message_append_checked(vx_netlink_message *m, uint16_t attr_type, NetlinkAttributeType type,
                                           const void *data) {
        if (m->sealed)
                return -EPERM;
        // The policy check comes before any byte is written, so an attribute refused here leaves
        // the message as it was.
        if (int r = netlink_message_attribute_has_type(m, attr_type, type, nullptr); r < 0)
                return r;
        // The append returns the offset of the new attribute, which is positive because the
        // netlink header precedes it. Callers of the typed appends get a plain 0 instead.
        int r = rtattr_append_fixed<Size>(m, attr_type, data);
        return r < 0 ? r : 0;
}

// As above, for a payload whose size is known only when called.
int message_append_checked_sized(vx_netlink_message *m, uint16_t attr_type, NetlinkAttributeType type, const void *data,
                                 size_t data_length) {
        if (m->sealed)
                return -EPERM;
        if (int r = netlink_message_attribute_has_type(m, attr_type, type, nullptr); r < 0)
                return r;
        // The slower path is taken directly, since the fast one needs the payload size as a
        // template argument.
        int r = add_rtattr(m, attr_type, data, data_length);
        return r < 0 ? r : 0;
}

// A new request's buffer fills up its allocation to 1 KiB, the largest size the allocator keeps ready per
// thread.
constexpr size_t message_inline_room = 1024 - sizeof(vx_netlink_message);
// This leaves at least 128 bytes of room behind the record and keeps the subtraction above from
// wrapping.
static_assert(sizeof(vx_netlink_message) <= 1024 - 128);

// Room for need bytes (within the size limit): the buffer behind the record moves to the heap once it is
// too small. The room recorded stops at the limit, which the fast appends rely on.
int message_grow(vx_netlink_message *m, size_t need) {
        size_t limit = netlink_message_size_max();
        // An inline buffer is part of the record's own allocation and cannot be passed to realloc.
        // The first growth therefore allocates a new block and copies; later ones take the path
        // below.
        if (m->hdr_inline) {
                // Doubling keeps repeated appends from copying each time. With 600 bytes of room
                // and 640 needed, the new block is max(1280, 1200) = 1280 bytes.
                size_t size = std::max(need * 2, m->hdr_allocated * 2);
                auto *h = static_cast<struct nlmsghdr *>(malloc(size));
                if (!h)
                        return -ENOMEM;
                // Only the nlmsg_len bytes in use are copied. The rest stays uninitialised, which
                // is why the appends write their payload and padding in full. The old bytes are
                // released later together with the record.
                memcpy(h, m->hdr, m->hdr->nlmsg_len);
                m->hdr = h;
                m->hdr_inline = false;
                // The block may be larger than the limit: a need of 4000 allocates 8000 bytes, but
                // with 4 KiB pages only 4096 are recorded as room.
                m->hdr_allocated = std::min(size, limit);
                return 0;
        }
        // A local void pointer is passed so that m->hdr stays valid when the allocation fails.
        void *buffer = m->hdr;
        if (!greedy_realloc(&buffer, need, 1))
                return -ENOMEM;
        m->hdr = static_cast<struct nlmsghdr *>(buffer);
        // The allocator may hand out more than was asked for, and recording that surplus spares
        // later calls to this function.
        m->hdr_allocated = std::min(malloc_usable_size(buffer), limit);
        return 0;
}

// Appends the container's header and makes it the innermost level. Entry i of containers holds the
// header offset of open container i, while the policy for what goes into that container sits in
// entry i + 1. Entry 0 thus has the policy of the message's top level.
int message_push_container(vx_netlink_message *m, uint16_t attr_type, const NetlinkPolicySet *policy_set,
                           size_t header_size) {
        // Space for the level is reserved before the header is written, so that failing to get it
        // leaves no half-opened container in the message.
        if (int r = netlink_message_reserve_level(m); r < 0)
                return r;
        // A header_size above zero puts a zeroed fixed header between the attribute header and the
        // nested attributes. NLA_F_NESTED in the type marks the payload as attributes.
        int offset = header_size == 0 ? rtattr_append_fixed<0>(m, attr_type | NLA_F_NESTED, nullptr)
                                      : add_rtattr(m, attr_type | NLA_F_NESTED, nullptr, header_size);
        if (offset < 0)
                return offset;
        // The offset is recorded after the append. While its header was being added, the new
        // container was not yet counted as open, so its four bytes went into the outer containers
        // and not a second time into its own rta_len.
        m->containers[m->n_containers].offset = static_cast<uint32_t>(offset);
        m->n_containers++;
        // The whole entry is overwritten, since a level moved to the heap is uninitialised and a
        // reused one may hold data of a container closed earlier.
        m->containers[m->n_containers] = NetlinkContainer{.policy_set = policy_set};
        return 0;
}

} // namespace

// Moves the level table from the record to a heap array of full depth. It may run once per
// message, as the assertion demands that the inline table is still in use.
// vx_netlink_message_unref() tells the two apart by the same comparison.
int netlink_message_move_levels(vx_netlink_message *m) {
        assert_se(m->containers == m->containers_inline);
        auto *levels = malloc_array<NetlinkContainer>(NETLINK_CONTAINER_DEPTH);
        if (!levels)
                return -ENOMEM;
        // There is one more level than there are open containers, the one being filled, hence the
        // + 1. Entries beyond it stay uninitialised until message_push_container() sets them.
        memcpy(levels, m->containers_inline, (m->n_containers + 1) * sizeof(NetlinkContainer));
        m->containers = levels;
        return 0;
}

// Appends one attribute of any size at the end of the message, growing the buffer if needed, and
// returns its offset or a negative errno. No policy is consulted here; callers that want the type
// checked do it first. Null data yields a payload of data_length zero bytes.
int add_rtattr(vx_netlink_message *m, uint16_t attr_type, const void *data, size_t data_length) {
        assert_se(m);
        assert_se(m->hdr);
        assert_se(!m->sealed);
        // A header must start at a multiple of four. This holds as long as every append adds its
        // padded size to nlmsg_len.
        assert_se(m->hdr->nlmsg_len == ALIGN_TO(m->hdr->nlmsg_len, RTA_ALIGNTO));

        size_t offset = m->hdr->nlmsg_len, limit = netlink_message_size_max();
        // Checked first, because a huge length would wrap around in RTA_LENGTH() and then pass the
        // test below.
        if (data_length > limit)
                return -ENOBUFS;
        size_t rta_length = RTA_LENGTH(data_length), padded = ALIGN_TO(rta_length, RTA_ALIGNTO);
        // Comparing with what is left avoids an overflowing sum. At offset 4000 with a limit of
        // 4096, a payload of 92 bytes still fits (4 + 92 = 96) and one of 93 is padded to 100 and
        // refused.
        if (padded > limit - offset)
                return -ENOBUFS;

        if (_unlikely_(offset + padded > m->hdr_allocated)) {
                if (int r = message_grow(m, offset + padded); r < 0)
                        return r;
        }

        // The address is computed only now, since growing may have moved the buffer.
        struct rtattr *rta = rtattr_at(m, offset);
        rta->rta_type = attr_type;
        rta->rta_len = static_cast<unsigned short>(rta_length);
        uint8_t *payload = static_cast<uint8_t *>(RTA_DATA(rta));
        if (data)
                memcpy(payload, data, data_length);
        else
                memset(payload, 0, data_length);
        memset(payload + data_length, 0, padded - rta_length);

        containers_grow(m, padded);
        m->hdr->nlmsg_len = offset + padded;
        return offset;
}

// Creates a record without a buffer: hdr stays null, so the accessors that need a header return
// -EINVAL until one is attached. The caller owns the single reference.
int message_new_empty(vx_netlink *nl, vx_netlink_message **ret) {
        assert_se(nl);
        assert_se(ret);

        auto *m = static_cast<vx_netlink_message *>(calloc(1, sizeof(vx_netlink_message)));
        if (!m)
                return -ENOMEM;
        // The level table pointer must never be null: freeing reads entry 0 even when no container
        // is open.
        m->containers = m->containers_inline;
        m->n_ref = 1;
        m->protocol = nl->protocol;
        *ret = m;
        return 0;
}

// Copies a received message into a record of its own, so the caller's receive buffer can be reused
// at once. Everything sits in one allocation, and size is the number of bytes taken from hdr; this
// function does not compare it with nlmsg_len.
int message_new_received(vx_netlink *nl, const struct nlmsghdr *hdr, size_t size, vx_netlink_message **ret) {
        assert_se(nl);
        assert_se(hdr);
        assert_se(ret);

        // The record, the room for its indexes, then the bytes.
        size_t pool = NETLINK_INDEX_POOL * sizeof(NetlinkAttribute);
        // Guards the sum passed to malloc. A wrapped sum would give a small block that the copy
        // then overruns.
        if (size > SIZE_MAX - sizeof(vx_netlink_message) - pool)
                return -ENOMEM;
        auto *m = static_cast<vx_netlink_message *>(malloc(sizeof(vx_netlink_message) + pool + size));
        if (!m)
                return -ENOMEM;
        netlink_message_record_init(m);
        m->n_ref = 1;
        m->protocol = nl->protocol;
        // The pool starts directly behind the record, and the message bytes start directly behind
        // the pool. Indexes lying in the pool are recognised when the message is freed and are not
        // freed on their own.
        m->index_pool = reinterpret_cast<NetlinkAttribute *>(m + 1);
        m->index_pool_size = NETLINK_INDEX_POOL;
        m->hdr = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<uint8_t *>(m + 1) + pool);
        // Marks the bytes as part of the record's allocation, so they are not passed to free().
        m->hdr_inline = true;
        memcpy(m->hdr, hdr, size);
        *ret = m;
        return 0;
}

// Creates a request with a zeroed family header of header_size bytes, ready for appending.
// Attributes at the top level are checked against policy_set. The message starts unsealed with one
// reference, which passes to the caller.
int message_new_full(vx_netlink *nl, uint16_t type, const NetlinkPolicySet *policy_set, size_t header_size,
                     vx_netlink_message **ret) {
        assert_se(nl);
        assert_se(policy_set);
        assert_se(ret);

        // The netlink header takes 16 bytes. A family header of 8 bytes makes the message 24 bytes
        // long, and the first attribute goes there.
        size_t size = NLMSG_HDRLEN + ALIGN_TO(header_size, NLMSG_ALIGNTO);
        if (size > netlink_message_size_max())
                return -ENOBUFS;

        // Room for a typical request from the start, behind the record, so that a message is one
        // allocation and appending rarely moves it.
        size_t room = std::max<size_t>(size, message_inline_room);
        OwnedNetlinkMessage m{static_cast<vx_netlink_message *>(malloc(sizeof(vx_netlink_message) + room))};
        if (!m)
                return -ENOMEM;
        netlink_message_record_init(m.get());
        // Only the headers are cleared. The remaining room is left as it is, since each append
        // writes all the bytes it claims.
        memset(static_cast<void *>(m.get() + 1), 0, size);
        m->n_ref = 1;
        m->protocol = nl->protocol;
        m->hdr = reinterpret_cast<struct nlmsghdr *>(m.get() + 1);
        m->hdr_inline = true;
        m->hdr_allocated = room;
        m->hdr->nlmsg_len = size;
        m->hdr->nlmsg_type = type;
        // By default a request asks for an acknowledgement. vx_netlink_message_set_flags()
        // replaces both bits.
        m->hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        m->containers[0].policy_set = policy_set;

        *ret = TAKE_PTR(m);
        return 0;
}

// Looks up the top-level policy and the family header size for the message type, so a type that
// lookup refuses fails before anything is allocated.
int message_new(vx_netlink *nl, vx_netlink_message **ret, uint16_t type) {
        assert_se(nl);

        const NetlinkPolicySet *policy_set;
        size_t header_size;
        if (int r = netlink_get_policy_set_and_header_size(nl, type, &policy_set, &header_size); r < 0)
                return r;
        return message_new_full(nl, type, policy_set, header_size, ret);
}

int message_new_synthetic_error(vx_netlink *nl, int error, uint32_t serial, vx_netlink_message **ret) {
        // Netlink carries errors as negative errno values, and 0 means success.
        assert_se(error <= 0);
        assert_se(ret);

        OwnedNetlinkMessage m;
        if (int r = message_new(nl, m.put(), NLMSG_ERROR); r < 0)
                return r;
        // The error record is written straight into the payload, so the header size from the
        // policy must cover it: 16 bytes of netlink header plus 20 of struct nlmsgerr make 36.
        assert_se(m->hdr->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr)));
        m->hdr->nlmsg_seq = serial;
        static_cast<struct nlmsgerr *>(netlink_payload(m->hdr))->error = error;
        message_seal(m.get());

        *ret = TAKE_PTR(m);
        return 0;
}

// From here on the append, open, close and cancel calls that check the flag answer -EPERM. Sealing
// does not close open containers.
void message_seal(vx_netlink_message *m) {
        assert_se(m);
        m->sealed = true;
}

vx_netlink_message *vx_netlink_message_ref(vx_netlink_message *m) {
        if (m)
                m->n_ref++;
        return m;
}

// Drops one reference and returns null, so a caller can clear its pointer in the same statement.
// Null is accepted. A message that dies also drops the reference it holds on the next part of its
// chain.
vx_netlink_message *vx_netlink_message_unref(vx_netlink_message *m) {
        // A dump reply can be a chain of a hundred thousand parts: walk it instead of recursing.
        while (m) {
                assert_se(m->n_ref > 0);
                // A part that somebody else still references keeps the rest of the chain alive, so
                // the walk ends there.
                if (--m->n_ref > 0)
                        break;
                // Saved first, as the record is gone by the time the loop moves on.
                vx_netlink_message *next = m->next;
                if (!m->hdr_inline)
                        free(m->hdr);
                // The bound is inclusive because the level being filled comes after the open
                // containers. The loop has to run before the level table itself is freed.
                for (unsigned i = 0; i <= m->n_containers; i++)
                        if (!netlink_message_index_is_pooled(m, m->containers[i].attributes))
                                free(m->containers[i].attributes);
                if (m->containers != m->containers_inline)
                        free(m->containers);
                free(m);
                m = next;
        }
        return nullptr;
}

int vx_netlink_message_get_type(vx_netlink_message *m, uint16_t *ret) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        if (ret)
                *ret = m->hdr->nlmsg_type;
        return 0;
}

// Replaces all the flags, including NLM_F_REQUEST and NLM_F_ACK set at creation, so the caller
// must pass those again to keep them.
int vx_netlink_message_set_flags(vx_netlink_message *m, uint16_t flags) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        assert_return(flags != 0, -EINVAL);
        m->hdr->nlmsg_flags = flags;
        return 0;
}

// Turns the dump bits on or off and keeps the other flags. For route messages only the listed get
// requests are accepted, whether dump is set or cleared; other protocols are not restricted by
// type.
int vx_netlink_message_set_request_dump(vx_netlink_message *m, int dump) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        assert_return(!netlink_message_is_route(m) ||
                              IN_SET(m->hdr->nlmsg_type, RTM_GETLINK, RTM_GETLINKPROP, RTM_GETADDR, RTM_GETROUTE,
                                     RTM_GETNEIGH, RTM_GETRULE, RTM_GETADDRLABEL, RTM_GETNEXTHOP, RTM_GETQDISC,
                                     RTM_GETTCLASS),
                      -EINVAL);
        if (dump)
                m->hdr->nlmsg_flags |= NLM_F_DUMP;
        else
                m->hdr->nlmsg_flags &= ~NLM_F_DUMP;
        return 0;
}

int vx_netlink_message_is_broadcast(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        return m->multicast_group != 0;
}

int vx_netlink_message_is_error(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        return m->hdr->nlmsg_type == NLMSG_ERROR;
}

// Returns 0 for a message that is not an error and also for an error message carrying 0, which is
// an acknowledgement. vx_netlink_message_is_error() tells those two apart.
int vx_netlink_message_get_errno(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        if (m->hdr->nlmsg_type != NLMSG_ERROR)
                return 0;
        // Error messages shorter than their record never get this far: receiving drops them.
        assert_se(m->hdr->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr)));
        int error = static_cast<const struct nlmsgerr *>(netlink_payload(m->hdr))->error;
        // The field comes from outside: a value no errno has would be negated, printed and returned as one.
        return error < -4095 ? -EBADMSG : error;
}

// The returned part is borrowed: no reference is taken, and it lives as long as the chain holds
// it.
vx_netlink_message *vx_netlink_message_next(vx_netlink_message *m) {
        return m ? m->next : nullptr;
}

// A flag has no payload; its presence is the value. It takes four bytes, just the attribute
// header.
int vx_netlink_message_append_flag(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        return message_append_checked<0>(m, attr_type, NETLINK_TYPE_FLAG, nullptr);
}

// The value is copied as it lies in memory, so a field defined in network byte order must be
// converted by the caller. The payload size comes from the C type, which has to match the policy
// type given beside it.
#define DEFINE_APPEND_INTEGER(name, ctype, type)                                                                       \
        int vx_netlink_message_append_##name(vx_netlink_message *m, uint16_t attr_type, ctype data) {                  \
                assert_return(m, -EINVAL);                                                                             \
                return message_append_checked<sizeof(data)>(m, attr_type, type, &data);                                \
        }
DEFINE_APPEND_INTEGER(u8, uint8_t, NETLINK_TYPE_U8)
DEFINE_APPEND_INTEGER(u16, uint16_t, NETLINK_TYPE_U16)
DEFINE_APPEND_INTEGER(u32, uint32_t, NETLINK_TYPE_U32)
DEFINE_APPEND_INTEGER(u64, uint64_t, NETLINK_TYPE_U64)
DEFINE_APPEND_INTEGER(s8, int8_t, NETLINK_TYPE_S8)
DEFINE_APPEND_INTEGER(s16, int16_t, NETLINK_TYPE_S16)
DEFINE_APPEND_INTEGER(s32, int32_t, NETLINK_TYPE_S32)
DEFINE_APPEND_INTEGER(s64, int64_t, NETLINK_TYPE_S64)
#undef DEFINE_APPEND_INTEGER

int vx_netlink_message_append_string(vx_netlink_message *m, uint16_t attr_type, const char *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        if (m->sealed)
                return -EPERM;

        // Filled from the policy by the type check. A value of 0 means that there is no length
        // limit.
        size_t max_length;
        if (int r = netlink_message_attribute_has_type(m, attr_type, NETLINK_TYPE_STRING, &max_length); r < 0)
                return r;
        // With a limit, at most max_length + 1 characters are looked at. For a limit of 15, a
        // longer string stops counting at 16, which is enough to refuse it without reading to its
        // end.
        size_t length = max_length > 0 ? strnlen(data, max_length + 1) : strlen(data);
        if (max_length > 0 && length > max_length)
                return -EINVAL;

        // The terminating NUL is sent too, though the limit does not count it: "abc" has a payload
        // of 4 bytes and an rta_len of 8.
        int r = add_rtattr(m, attr_type, data, length + 1);
        return r < 0 ? r : 0;
}

// Adds one attribute per string, all with the same type. A null or empty list adds nothing and
// succeeds. When a string fails, those before it stay in the message.
int vx_netlink_message_append_strv(vx_netlink_message *m, uint16_t attr_type, const char *const *data) {
        assert_return(m, -EINVAL);
        for (const char *const *s = data; s && *s; s++)
                if (int r = vx_netlink_message_append_string(m, attr_type, *s); r < 0)
                        return r;
        return 0;
}

// The policy has one type for both address families, so the family argument alone decides how much
// of the union is copied: 4 bytes for IPv4, 16 for IPv6.
int netlink_message_append_in_addr_union(vx_netlink_message *m, uint16_t attr_type, int family,
                                         const InAddrUnion *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(IN_SET(family, AF_INET, AF_INET6), -EINVAL);
        return family == AF_INET
                       ? message_append_checked<sizeof(struct in_addr)>(m, attr_type, NETLINK_TYPE_IN_ADDR, data)
                       : message_append_checked<sizeof(struct in6_addr)>(m, attr_type, NETLINK_TYPE_IN_ADDR, data);
}

int vx_netlink_message_append_in_addr(vx_netlink_message *m, uint16_t attr_type, const struct in_addr *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        return message_append_checked<sizeof(*data)>(m, attr_type, NETLINK_TYPE_IN_ADDR, data);
}

int vx_netlink_message_append_in6_addr(vx_netlink_message *m, uint16_t attr_type, const struct in6_addr *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        return message_append_checked<sizeof(*data)>(m, attr_type, NETLINK_TYPE_IN_ADDR, data);
}

// The family stored in the address selects the size, 16 bytes for IPv4 and 28 for IPv6. Other
// families are refused, since their size is not known here.
int netlink_message_append_sockaddr_union(vx_netlink_message *m, uint16_t attr_type, const union sockaddr_union *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(IN_SET(data->sa.sa_family, AF_INET, AF_INET6), -EINVAL);
        if (data->sa.sa_family == AF_INET)
                return message_append_checked<sizeof(struct sockaddr_in)>(m, attr_type, NETLINK_TYPE_SOCKADDR, data);
        return message_append_checked<sizeof(struct sockaddr_in6)>(m, attr_type, NETLINK_TYPE_SOCKADDR, data);
}

// The typed forms take no more bytes than their record holds, so the family field must agree with it.
int vx_netlink_message_append_sockaddr_in(vx_netlink_message *m, uint16_t attr_type, const struct sockaddr_in *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(data->sin_family == AF_INET, -EINVAL);
        return message_append_checked<sizeof(*data)>(m, attr_type, NETLINK_TYPE_SOCKADDR, data);
}

int vx_netlink_message_append_sockaddr_in6(vx_netlink_message *m, uint16_t attr_type, const struct sockaddr_in6 *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(data->sin6_family == AF_INET6, -EINVAL);
        return message_append_checked<sizeof(*data)>(m, attr_type, NETLINK_TYPE_SOCKADDR, data);
}

// Six bytes make an rta_len of 10, padded to 12 with two zero bytes.
int vx_netlink_message_append_ether_addr(vx_netlink_message *m, uint16_t attr_type, const struct ether_addr *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        return message_append_checked<ETH_ALEN>(m, attr_type, NETLINK_TYPE_ETHER_ADDR, data);
}

// Accepts hardware addresses of other lengths than Ethernet's under the same policy type. The
// length is bounded first, since it says how much is read from the bytes array.
int netlink_message_append_hw_addr(vx_netlink_message *m, uint16_t attr_type, const HwAddr *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(data->length > 0 && data->length <= HW_ADDR_MAX_SIZE, -EINVAL);
        return message_append_checked_sized(m, attr_type, NETLINK_TYPE_ETHER_ADDR, data->bytes, data->length);
}

int vx_netlink_message_append_cache_info(vx_netlink_message *m, uint16_t attr_type, const struct ifa_cacheinfo *data) {
        assert_return(m, -EINVAL);
        assert_return(data, -EINVAL);
        return message_append_checked<sizeof(*data)>(m, attr_type, NETLINK_TYPE_CACHE_INFO, data);
}

// Appends raw bytes without asking the policy, so the caller answers for the type and the layout.
// This is the way in for payloads that have no policy set.
int vx_netlink_message_append_data(vx_netlink_message *m, uint16_t attr_type, const void *data, size_t len) {
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);
        assert_return(data || len == 0, -EINVAL);
        if (m->sealed)
                return -EPERM;
        int r = add_rtattr(m, attr_type, data, len);
        return r < 0 ? r : 0;
}

// Wraps a single raw attribute in a container. The container type is checked against the policy by
// the open call, the inner attribute is not.
int vx_netlink_message_append_container_data(vx_netlink_message *m, uint16_t container_type, uint16_t attr_type,
                                             const void *data, size_t len) {
        if (int r = vx_netlink_message_open_container(m, container_type); r < 0)
                return r;
        if (int r = vx_netlink_message_append_data(m, attr_type, data, len); r < 0)
                return r;
        return vx_netlink_message_close_container(m);
}

// Picks the policy set by the address family in the message's own header. The family must
// therefore be set before such a container is opened. *ret is written only on success.
int netlink_message_family_policy_set(vx_netlink_message *m, const NetlinkPolicy *policy,
                                      const NetlinkPolicySet **ret) {
        int family;
        if (int r = vx_rtnl_message_get_family(m, &family); r < 0)
                return r;
        const NetlinkPolicySet *set =
                policy_set_union_get_policy_set_by_family(policy_get_policy_set_union(policy), family);
        if (!set)
                return -EOPNOTSUPP;
        *ret = set;
        return 0;
}

// Opens a nested attribute; later appends go into it, under its policy set, until it is closed.
// All checks come before the header is appended, so a refused container leaves the message
// unchanged.
int vx_netlink_message_open_container(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (!netlink_message_may_nest(m))
                return -ERANGE;

        const NetlinkPolicy *policy;
        if (int r = netlink_message_attribute_policy(m, attr_type, &policy); r < 0)
                return r;

        const NetlinkPolicySet *policy_set;
        switch (policy_get_type(policy)) {
        case NETLINK_TYPE_NESTED:
                // Encapsulations have no set: their payload goes in as raw data.
                if (!policy->policy_set)
                        return -EOPNOTSUPP;
                policy_set = policy_get_policy_set(policy);
                break;
        case NETLINK_TYPE_NESTED_UNION_BY_FAMILY:
                if (int r = netlink_message_family_policy_set(m, policy, &policy_set); r < 0)
                        return r;
                break;
        default:
                return -EINVAL;
        }

        // The policy's size is that of a fixed header placed before the nested attributes, or 0
        // where there is none.
        return message_push_container(m, attr_type, policy_set, policy_get_size(policy));
}

// Opens a container whose policy set is chosen by a string, such as a link kind. The key is itself
// written as an attribute of the current level, so callers must not append it separately.
int vx_netlink_message_open_container_union(vx_netlink_message *m, uint16_t attr_type, const char *key) {
        assert_return(m, -EINVAL);
        assert_return(key, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (!netlink_message_may_nest(m))
                return -ERANGE;

        const NetlinkPolicy *policy;
        if (int r = netlink_message_attribute_policy(m, attr_type, &policy); r < 0)
                return r;
        if (policy_get_type(policy) != NETLINK_TYPE_NESTED_UNION_BY_STRING)
                return -EINVAL;

        const NetlinkPolicySetUnion *policy_set_union = policy_get_policy_set_union(policy);
        const NetlinkPolicySet *policy_set = policy_set_union_get_policy_set_by_string(policy_set_union, key);
        if (!policy_set)
                return -EOPNOTSUPP;

        // This has to precede the push: afterwards the new container would be the innermost level,
        // and the key would land inside it instead of beside it.
        if (int r = vx_netlink_message_append_string(m, policy_set_union_get_match_attribute(policy_set_union), key);
            r < 0)
                return r;
        return message_push_container(m, attr_type, policy_set, 0);
}

// Nothing is written to the buffer, because every append already kept the container's length
// current. Closing only steps back to the outer level and its policy.
int vx_netlink_message_close_container(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (m->n_containers == 0)
                return -EINVAL;

        m->containers[m->n_containers].policy_set = nullptr;
        m->n_containers--;
        return 0;
}

// An array element has no policy of its own: the new level takes over the set of the current one.
// The type given here is written without a policy check, so it can serve as a plain index.
int vx_netlink_message_open_array(vx_netlink_message *m, uint16_t attr_type) {
        assert_return(m, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (!netlink_message_may_nest(m))
                return -ERANGE;
        return message_push_container(m, attr_type, m->containers[m->n_containers].policy_set, 0);
}

// Takes back the innermost container with everything in it, as if it had not been opened. The
// buffer keeps its size.
int vx_netlink_message_cancel_array(vx_netlink_message *m) {
        assert_return(m, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (m->n_containers == 0)
                return -EINVAL;

        // The array is the innermost open container, so it reaches to the end of the message.
        size_t offset = m->containers[m->n_containers - 1].offset;
        // With the array header at offset 60 and a message length of 100, 40 bytes go: each outer
        // container shrinks by 40 and the message ends at 60 again.
        size_t removed = m->hdr->nlmsg_len - offset;
        // The bound leaves out the array's own entry, whose header lies in the part being cut off.
        for (unsigned i = 0; i + 1 < m->n_containers; i++)
                rtattr_at(m, m->containers[i].offset)->rta_len -= removed;
        m->hdr->nlmsg_len -= removed;

        m->containers[m->n_containers].policy_set = nullptr;
        m->n_containers--;
        return 0;
}
