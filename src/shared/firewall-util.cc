// The firewall over netfilter netlink: choosing the backend, the NAT table of each IP family, the
// masquerade ranges and local port forwards kept in it, elements of any named set, and NFTSet=.
#include "firewall-util.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
// After the C library's definitions, which the kernel headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>

#include <array>
#include <initializer_list>

#include "alloc-util.h"
#include "escape.h"
#include "extract-word.h"
#include "log.h"
#include "netlink-internal.h"
#include "nfnl-message.h"
#include "parse-util.h"
#include "socket-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"

namespace {

// Indexed by the NFPROTO_* number; the numbers between have no nftables name.
constexpr const char *nfproto_table[] = {
        nullptr, "inet", "ip", "arp", nullptr, "netdev", nullptr, "bridge", nullptr, nullptr, "ip6",
};
static_assert(NFPROTO_INET == 1 && NFPROTO_IPV4 == 2 && NFPROTO_ARP == 3 && NFPROTO_NETDEV == 5 &&
              NFPROTO_BRIDGE == 7 && NFPROTO_IPV6 == 10);

constexpr const char *nft_set_source_table[_NFT_SET_SOURCE_MAX] = {
        "address", "prefix", "ifindex", "cgroup", "user", "group",
};

constexpr const char *firewall_backend_table[_FW_BACKEND_MAX] = {"none", "nftables"};

constexpr const char MASQ_SET[] = "masq_saddr";
constexpr const char DNAT_MAP[] = "map_port_ipport";

// The element types nft itself reads set keys and data by; a concatenation packs its parts 6 bits each.
enum : uint32_t {
        NFT_TYPE_IPADDR = 7,
        NFT_TYPE_IP6ADDR = 8,
        NFT_TYPE_INET_PROTOCOL = 12,
        NFT_TYPE_INET_SERVICE = 13,
};
constexpr uint32_t nft_type_concat(uint32_t a, uint32_t b) {
        return a << 6 | b;
}

// The set identifiers of the set constructor, which matches the sets within one batch only.
enum : uint32_t { MASQ_SET_ID = 1, DNAT_MAP_ID = 2 };

constexpr uint64_t NFT_REPLY_TIMEOUT = USEC_PER_SEC;

// Just after the kernel's own destination and source NAT.
constexpr int NAT_DST_PRIORITY = -99, NAT_SRC_PRIORITY = 101;

// The loopback interface's index, which the kernel gives it in every network namespace.
constexpr uint32_t LOOPBACK_IFINDEX = 1;

// Kernels before 5.8 refuse IPv6 DNAT to the address and port of the map; once one did, IPv6 forwards
// are not asked for again.
bool ipv6_dnat_supported = true;

int af_to_nfproto(int af) {
        switch (af) {
        case AF_INET:
                return NFPROTO_IPV4;
        case AF_INET6:
                return NFPROTO_IPV6;
        default:
                return -EAFNOSUPPORT;
        }
}

size_t af_address_size(int af) {
        return af == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);
}

// The map's key: the port, in network order, fills the first half of a 32-bit register.
struct DnatKey {
        uint32_t protocol; // host order
        uint16_t port;
        uint16_t zero;
};
static_assert(sizeof(DnatKey) == 8);

// The map's data: the address, then the port as in the key.
struct DnatData {
        uint8_t bytes[sizeof(struct in6_addr) + 2 * sizeof(uint16_t)];
        size_t size;
};

DnatData dnat_data(int af, const InAddrUnion *address, uint16_t port) {
        DnatData d = {};
        size_t n = af_address_size(af);
        uint16_t be = htobe16(port);
        memcpy(d.bytes, address->bytes, n);
        memcpy(d.bytes + n, &be, sizeof(be));
        d.size = n + 2 * sizeof(uint16_t);
        return d;
}

// A rule of the NAT table in chain, with the expressions fill appends.
template <class Fill>
int nat_rule_new(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *chain, Fill fill) {
        OwnedNetlinkMessage m;
        if (int r = vx_nfnl_nft_message_new_rule(nfnl, m.put(), nfproto, NFT_NAT_TABLE_NAME, chain); r < 0)
                return r;
        if (int r = vx_netlink_message_open_container(m.get(), NFTA_RULE_EXPRESSIONS); r < 0)
                return r;
        if (int r = fill(m.get()); r < 0)
                return r;
        if (int r = vx_netlink_message_close_container(m.get()); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

// "meta l4proto . th dport" looked up in the map, and DNAT to the address and port it yields.
int add_dnat_lookup(vx_netlink_message *m, int af) {
        if (int r = nfnl_add_expr_meta(m, NFT_META_L4PROTO); r < 0)
                return r;
        if (int r = nfnl_add_expr_payload(m, NFT_PAYLOAD_TRANSPORT_HEADER, offsetof(struct udphdr, dest),
                                          sizeof(uint16_t), NFT_REG32_02);
            r < 0)
                return r;
        if (int r = nfnl_add_expr_lookup(m, DNAT_MAP, true); r < 0)
                return r;
        // The port follows the address: in the next register for IPv4, behind four for IPv6.
        return nfnl_add_expr_dnat(m, af_to_nfproto(af), af == AF_INET ? NFT_REG32_02 : NFT_REG32_05);
}

// Connections to a local address.
int add_prerouting_expressions(vx_netlink_message *m, int af) {
        const uint32_t local = RTN_LOCAL;
        if (int r = nfnl_add_expr_fib(m, NFTA_FIB_F_DADDR, NFT_FIB_RESULT_ADDRTYPE); r < 0)
                return r;
        if (int r = nfnl_add_expr_cmp(m, NFT_CMP_EQ, &local, sizeof(local)); r < 0)
                return r;
        return add_dnat_lookup(m, af);
}

// Local connections through the loopback interface to an address that is not a loopback one.
int add_output_expressions(vx_netlink_message *m, int af) {
        if (af == AF_INET) {
                const uint8_t mask[4] = {0xff}, zero[4] = {}, loopback[4] = {0x7f};
                if (int r = nfnl_add_expr_payload(m, NFT_PAYLOAD_NETWORK_HEADER, offsetof(struct iphdr, daddr),
                                                  sizeof(struct in_addr), NFNL_EXPR_REGISTER);
                    r < 0)
                        return r;
                if (int r = nfnl_add_expr_bitwise(m, mask, zero, sizeof(mask)); r < 0)
                        return r;
                if (int r = nfnl_add_expr_cmp(m, NFT_CMP_NEQ, loopback, sizeof(loopback)); r < 0)
                        return r;
        } else {
                if (int r = nfnl_add_expr_payload(m, NFT_PAYLOAD_NETWORK_HEADER, offsetof(struct ip6_hdr, ip6_dst),
                                                  sizeof(struct in6_addr), NFNL_EXPR_REGISTER);
                    r < 0)
                        return r;
                if (int r = nfnl_add_expr_cmp(m, NFT_CMP_NEQ, &in6addr_loopback, sizeof(in6addr_loopback)); r < 0)
                        return r;
        }

        const uint32_t loopback_ifindex = LOOPBACK_IFINDEX;
        if (int r = nfnl_add_expr_meta(m, NFT_META_OIF); r < 0)
                return r;
        if (int r = nfnl_add_expr_cmp(m, NFT_CMP_EQ, &loopback_ifindex, sizeof(loopback_ifindex)); r < 0)
                return r;
        return add_dnat_lookup(m, af);
}

// Sources in the masquerade set.
int add_postrouting_expressions(vx_netlink_message *m, int af) {
        uint32_t offset = af == AF_INET ? offsetof(struct iphdr, saddr) : offsetof(struct ip6_hdr, ip6_src);
        if (int r = nfnl_add_expr_payload(m, NFT_PAYLOAD_NETWORK_HEADER, offset,
                                          static_cast<uint32_t>(af_address_size(af)), NFNL_EXPR_REGISTER);
            r < 0)
                return r;
        if (int r = nfnl_add_expr_lookup(m, MASQ_SET, false); r < 0)
                return r;
        return nfnl_add_expr_masq(m);
}

int masq_set_new(vx_netlink *nfnl, vx_netlink_message **ret, int af) {
        OwnedNetlinkMessage m;
        int nfproto = af_to_nfproto(af);
        uint32_t key_type = af == AF_INET ? NFT_TYPE_IPADDR : NFT_TYPE_IP6ADDR;
        if (int r = vx_nfnl_nft_message_new_set(nfnl, m.put(), nfproto, NFT_NAT_TABLE_NAME, MASQ_SET, MASQ_SET_ID,
                                                static_cast<uint32_t>(af_address_size(af)));
            r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_FLAGS, NFT_SET_INTERVAL); r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_KEY_TYPE, key_type); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

int dnat_map_new(vx_netlink *nfnl, vx_netlink_message **ret, int af) {
        OwnedNetlinkMessage m;
        int nfproto = af_to_nfproto(af);
        uint32_t data_type = nft_type_concat(af == AF_INET ? NFT_TYPE_IPADDR : NFT_TYPE_IP6ADDR, NFT_TYPE_INET_SERVICE);
        uint32_t data_len = static_cast<uint32_t>(af_address_size(af) + 2 * sizeof(uint16_t));
        if (int r = vx_nfnl_nft_message_new_set(nfnl, m.put(), nfproto, NFT_NAT_TABLE_NAME, DNAT_MAP, DNAT_MAP_ID,
                                                sizeof(DnatKey));
            r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_FLAGS, NFT_SET_MAP); r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_KEY_TYPE,
                                     nft_type_concat(NFT_TYPE_INET_PROTOCOL, NFT_TYPE_INET_SERVICE));
            r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_DATA_TYPE, data_type); r < 0)
                return r;
        if (int r = nfnl_append_be32(m.get(), NFTA_SET_DATA_LEN, data_len); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

// Builds every message of the table, in the order the kernel has to take them.
int nat_table_messages(vx_netlink *nfnl, int af, vx_netlink_message **m) {
        int nfproto = af_to_nfproto(af);
        if (int r = vx_nfnl_nft_message_new_table(nfnl, &m[0], nfproto, NFT_NAT_TABLE_NAME); r < 0)
                return r;
        if (int r = vx_nfnl_nft_message_new_basechain(nfnl, &m[1], nfproto, NFT_NAT_TABLE_NAME, "prerouting", "nat",
                                                      NF_INET_PRE_ROUTING, NAT_DST_PRIORITY);
            r < 0)
                return r;
        if (int r = vx_nfnl_nft_message_new_basechain(nfnl, &m[2], nfproto, NFT_NAT_TABLE_NAME, "output", "nat",
                                                      NF_INET_LOCAL_OUT, NAT_DST_PRIORITY);
            r < 0)
                return r;
        if (int r = vx_nfnl_nft_message_new_basechain(nfnl, &m[3], nfproto, NFT_NAT_TABLE_NAME, "postrouting", "nat",
                                                      NF_INET_POST_ROUTING, NAT_SRC_PRIORITY);
            r < 0)
                return r;
        if (int r = masq_set_new(nfnl, &m[4], af); r < 0)
                return r;
        if (int r = dnat_map_new(nfnl, &m[5], af); r < 0)
                return r;
        if (int r = nat_rule_new(nfnl, &m[6], nfproto, "prerouting",
                                 [af](vx_netlink_message *rule) { return add_prerouting_expressions(rule, af); });
            r < 0)
                return r;
        if (int r = nat_rule_new(nfnl, &m[7], nfproto, "output",
                                 [af](vx_netlink_message *rule) { return add_output_expressions(rule, af); });
            r < 0)
                return r;
        return nat_rule_new(nfnl, &m[8], nfproto, "postrouting",
                            [af](vx_netlink_message *rule) { return add_postrouting_expressions(rule, af); });
}

// One message adding or removing the elements (key, data or NULL, flags) in set of table.
struct Element {
        const void *key;
        size_t key_size;
        const void *data;
        size_t data_size;
        uint32_t flags;
};

int setelems_new(vx_netlink *nfnl, vx_netlink_message **ret, bool add, int nfproto, const char *table, const char *set,
                 std::initializer_list<Element> elements) {
        OwnedNetlinkMessage m;
        if (int r = vx_nfnl_nft_message_new_setelems(nfnl, m.put(), add, nfproto, table, set); r < 0)
                return r;
        if (int r = vx_netlink_message_open_container(m.get(), NFTA_SET_ELEM_LIST_ELEMENTS); r < 0)
                return r;
        uint32_t index = 0;
        for (const Element &e : elements)
                if (int r = vx_nfnl_nft_message_append_setelem(m.get(), ++index, e.key, e.key_size, e.data, e.data_size,
                                                               e.flags);
                    r < 0)
                        return r;
        if (int r = vx_netlink_message_close_container(m.get()); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

// Sends the one message and waits for the kernel's answer.
int call_one(vx_netlink *nfnl, vx_netlink_message *m) {
        return vx_nfnl_call_batch(nfnl, &m, 1, NFT_REPLY_TIMEOUT, nullptr);
}

int modify_setelems(FirewallContext *ctx, bool add, int nfproto, const char *table, const char *set,
                    std::initializer_list<Element> elements) {
        if (!ctx->nfnl)
                return -EOPNOTSUPP;
        OwnedNetlinkMessage m;
        if (int r = setelems_new(ctx->nfnl, m.put(), add, nfproto, table, set, elements); r < 0)
                return r;
        return call_one(ctx->nfnl, m.get());
}

// The first address of an IPv4 prefix (1 to 32 bits) and the first after it. The end of the last
// prefix of the address space wraps to 0.0.0.0, which is how the kernel and nft mark an interval
// that runs to the end.
void in4_prefix_interval(const struct in_addr *address, unsigned prefixlen, struct in_addr *ret_start,
                         struct in_addr *ret_end) {
        struct in_addr start = *address;
        assert_se(in4_addr_mask(&start, static_cast<uint8_t>(prefixlen)) == 0);
        *ret_start = start;
        ret_end->s_addr =
                htobe32(static_cast<uint32_t>(be32toh(start.s_addr) + (static_cast<uint64_t>(1) << (32 - prefixlen))));
}

// Creates the context in *ctx when there is none; -EOPNOTSUPP unless its backend is nftables.
int fw_ctx_ensure_nftables(FirewallContext **ctx) {
        assert_se(ctx);
        if (!*ctx)
                if (int r = fw_ctx_new(ctx); r < 0)
                        return r;
        return (*ctx)->backend == FW_BACKEND_NFTABLES ? 0 : -EOPNOTSUPP;
}

bool af_has_kernel_support(int af) {
        return af != AF_INET6 || socket_ipv6_is_supported();
}

int local_dnat_step(FirewallContext *ctx, bool add, int af, int protocol, uint16_t local_port,
                    const InAddrUnion *remote, uint16_t remote_port, const InAddrUnion *previous_remote) {
        if (af == AF_INET6 && !ipv6_dnat_supported)
                return -EOPNOTSUPP;
        if (!IN_SET(protocol, IPPROTO_TCP, IPPROTO_UDP))
                return -EPROTONOSUPPORT;
        if (local_port == 0)
                return -EINVAL;
        if (!remote)
                return -EOPNOTSUPP;
        if (remote_port == 0)
                return -EINVAL;
        if (!ctx->nfnl)
                return -EOPNOTSUPP;

        int nfproto = af_to_nfproto(af);
        const DnatKey key = {.protocol = static_cast<uint32_t>(protocol), .port = htobe16(local_port), .zero = 0};
        const DnatData data = dnat_data(af, remote, remote_port);

        std::array<OwnedNetlinkMessage, 2> messages;
        size_t n = 0;
        if (add && previous_remote && !in_addr_equal(af, previous_remote, remote)) {
                // The old forward goes in the same batch, so that no moment is without one.
                const DnatData previous = dnat_data(af, previous_remote, remote_port);
                if (int r = setelems_new(ctx->nfnl, messages[n++].put(), false, nfproto, NFT_NAT_TABLE_NAME, DNAT_MAP,
                                         {{&key, sizeof(key), previous.bytes, previous.size, 0}});
                    r < 0)
                        return r;
        }
        if (int r = setelems_new(ctx->nfnl, messages[n++].put(), add, nfproto, NFT_NAT_TABLE_NAME, DNAT_MAP,
                                 {{&key, sizeof(key), data.bytes, data.size, 0}});
            r < 0)
                return r;

        vx_netlink_message *batch[] = {messages[0].get(), messages[1].get()};
        int r = vx_nfnl_call_batch(ctx->nfnl, batch, n, NFT_REPLY_TIMEOUT, nullptr);
        if (af == AF_INET6 && r == -EOVERFLOW) {
                log_debug_errno(r, "The current implementation of IPv6 DNAT in vexmora requires kernel 5.8 or newer, "
                                   "ignoring: %m");
                ipv6_dnat_supported = false;
                return -EOPNOTSUPP;
        }
        return r < 0 ? r : 0;
}

bool nft_set_source_allowed(NFTSetSource source, int ltype) {
        if (ltype == NFT_SET_PARSE_NETWORK)
                return IN_SET(source, NFT_SET_SOURCE_ADDRESS, NFT_SET_SOURCE_PREFIX, NFT_SET_SOURCE_IFINDEX);
        return IN_SET(source, NFT_SET_SOURCE_CGROUP, NFT_SET_SOURCE_USER, NFT_SET_SOURCE_GROUP);
}

// A warning about text in an NFTSet= value, which the parse then stops at.
#define log_nft_set_warning(format, text)                                                                              \
        ({                                                                                                             \
                OwnedStr _escaped{cescape(text)};                                                                      \
                log_syntax(unit, LOG_WARNING, filename, line, 0, format, _escaped ? _escaped.get() : "n/a");           \
                0;                                                                                                     \
        })

} // namespace

DEFINE_STRING_TABLE_LOOKUP(nfproto, int, nfproto_table)
DEFINE_STRING_TABLE_LOOKUP(nft_set_source, NFTSetSource, nft_set_source_table)

const char *firewall_backend_to_string(FirewallBackend b) {
        return string_table_name(firewall_backend_table, b);
}

void netlink_message_unref_manyp(vx_netlink_message **messages) {
        if (!messages)
                return;
        for (vx_netlink_message **m = messages; *m; m++)
                *m = vx_netlink_message_unref(*m);
}

int fw_ctx_new_full(FirewallContext **ret, bool init_tables) {
        assert_return(ret, -EINVAL);

        OwnedFirewallContext ctx{static_cast<FirewallContext *>(calloc(1, sizeof(FirewallContext)))};
        if (!ctx)
                return -ENOMEM;
        ctx->backend = _FW_BACKEND_INVALID;

        const char *e = secure_getenv("VEXMORA_FIREWALL_BACKEND");
        if (e) {
                if (streq(e, "nftables"))
                        ctx->backend = FW_BACKEND_NFTABLES;
                else if (streq(e, "iptables"))
                        log_debug("Unsupported firewall backend requested, ignoring: %s", e);
                else
                        log_debug("Unrecognized $VEXMORA_FIREWALL_BACKEND value, ignoring: %s", e);
        }

        // A backend chosen by name still needs its connection: without one nothing could ever be changed.
        int r = fw_nftables_init_full(ctx.get(), init_tables);
        if (ctx->backend == FW_BACKEND_NFTABLES) {
                if (r < 0)
                        log_debug_errno(r, "Failed to initialize nftables, ignoring: %m");
        } else
                ctx->backend = r < 0 ? FW_BACKEND_NONE : FW_BACKEND_NFTABLES;

        if (ctx->backend == FW_BACKEND_NONE)
                log_debug("No firewall backend found.");
        else
                log_debug("Using %s as firewall backend.", firewall_backend_to_string(ctx->backend));

        *ret = TAKE_PTR(ctx);
        return 0;
}

int fw_ctx_new(FirewallContext **ret) {
        return fw_ctx_new_full(ret, true);
}

FirewallContext *fw_ctx_free(FirewallContext *ctx) {
        if (!ctx)
                return nullptr;
        fw_nftables_exit(ctx);
        free(ctx);
        return nullptr;
}

size_t fw_ctx_get_reply_callback_count(FirewallContext *ctx) {
        if (!ctx || !ctx->nfnl)
                return 0;
        return netlink_get_reply_callback_count(ctx->nfnl);
}

int fw_nftables_init_full(FirewallContext *ctx, bool init_tables) {
        assert_return(ctx, -EINVAL);
        assert_return(!ctx->nfnl, -EBUSY);

        OwnedNetlink nfnl;
        if (int r = vx_nfnl_socket_open(nfnl.put()); r < 0)
                return r;

        if (init_tables) {
                if (int r = fw_nftables_init_family(nfnl.get(), AF_INET); r < 0)
                        return r;
                if (socket_ipv6_is_supported())
                        if (int r = fw_nftables_init_family(nfnl.get(), AF_INET6); r < 0)
                                return log_error_errno(r, "Failed to init ipv6 NAT: %m");
        }

        ctx->nfnl = TAKE_PTR(nfnl);
        return 0;
}

int fw_nftables_init(FirewallContext *ctx) {
        return fw_nftables_init_full(ctx, true);
}

void fw_nftables_exit(FirewallContext *ctx) {
        assert_se(ctx);
        ctx->nfnl = vx_netlink_unref(ctx->nfnl);
}

int fw_nftables_init_family(vx_netlink *nfnl, int af) {
        assert_return(nfnl, -EINVAL);
        if (!IN_SET(af, AF_INET, AF_INET6))
                return -EAFNOSUPPORT;

        // The nine messages and the terminating slot.
        vx_netlink_message *messages[10] = {};
        ScopeGuard release{[&] { netlink_message_unref_manyp(messages); }};

        if (int r = nat_table_messages(nfnl, af, messages); r < 0)
                return r;
        int r = vx_nfnl_call_batch(nfnl, messages, ELEMENTSOF(messages) - 1, NFT_REPLY_TIMEOUT, nullptr);
        // The batch is taken whole or not at all: an existing table means all of it is in place.
        if (r < 0 && r != -EEXIST)
                return r;
        return 0;
}

int fw_nftables_add_masquerade(FirewallContext *ctx, bool add, int af, const InAddrUnion *source,
                               unsigned source_prefixlen) {
        assert_return(ctx, -EINVAL);

        if (!af_has_kernel_support(af))
                return -EOPNOTSUPP;
        int nfproto = af_to_nfproto(af);
        if (nfproto < 0)
                return nfproto;

        int r = nft_set_element_modify_iprange(ctx, add, nfproto, af, NFT_NAT_TABLE_NAME, MASQ_SET, source,
                                               source_prefixlen);
        if (r != -ENOENT)
                return r;

        // Someone removed the table (a flushed ruleset): set it up again and try once more.
        if (int q = fw_nftables_init_family(ctx->nfnl, af); q < 0)
                return q;
        return nft_set_element_modify_iprange(ctx, add, nfproto, af, NFT_NAT_TABLE_NAME, MASQ_SET, source,
                                              source_prefixlen);
}

int fw_add_masquerade(FirewallContext **ctx, bool add, int af, const InAddrUnion *source, unsigned source_prefixlen) {
        if (int r = fw_ctx_ensure_nftables(ctx); r < 0)
                return r;
        return fw_nftables_add_masquerade(*ctx, add, af, source, source_prefixlen);
}

int fw_nftables_add_local_dnat(FirewallContext *ctx, bool add, int af, int protocol, uint16_t local_port,
                               const InAddrUnion *remote, uint16_t remote_port, const InAddrUnion *previous_remote) {
        assert_return(ctx, -EINVAL);
        assert_return(add || !previous_remote, -EINVAL);

        if (!af_has_kernel_support(af))
                return -EOPNOTSUPP;
        if (!IN_SET(af, AF_INET, AF_INET6))
                return -EAFNOSUPPORT;

        int r = local_dnat_step(ctx, add, af, protocol, local_port, remote, remote_port, previous_remote);
        if (r != -ENOENT)
                return r;

        // A vanished table, or a previous forward that is not there: start again from a fresh table.
        if (int q = fw_nftables_init_family(ctx->nfnl, af); q < 0)
                return q;
        return local_dnat_step(ctx, add, af, protocol, local_port, remote, remote_port, nullptr);
}

int fw_add_local_dnat(FirewallContext **ctx, bool add, int af, int protocol, uint16_t local_port,
                      const InAddrUnion *remote, uint16_t remote_port, const InAddrUnion *previous_remote) {
        if (int r = fw_ctx_ensure_nftables(ctx); r < 0)
                return r;
        return fw_nftables_add_local_dnat(*ctx, add, af, protocol, local_port, remote, remote_port, previous_remote);
}

int nft_set_element_modify_ip(FirewallContext *ctx, bool add, int nfproto, int af, const char *table, const char *set,
                              const InAddrUnion *address) {
        if (!address)
                return -EINVAL;
        if (!IN_SET(af, AF_INET, AF_INET6))
                return -EAFNOSUPPORT;
        return nft_set_element_modify_any(ctx, add, nfproto, table, set, address->bytes, af_address_size(af));
}

int nft_set_element_modify_iprange(FirewallContext *ctx, bool add, int nfproto, int af, const char *table,
                                   const char *set, const InAddrUnion *address, unsigned prefixlen) {
        assert_return(ctx, -EINVAL);
        assert_return(table, -EINVAL);
        assert_return(set, -EINVAL);

        if (!address || prefixlen == 0)
                return -EINVAL;
        if (!IN_SET(af, AF_INET, AF_INET6))
                return -EAFNOSUPPORT;
        if ((af == AF_INET6 && prefixlen < 8) || prefixlen > af_address_size(af) * 8)
                return -EINVAL;

        InAddrUnion start = {}, end = {};
        if (af == AF_INET)
                in4_prefix_interval(&address->in, prefixlen, &start.in, &end.in);
        else if (int r = in_addr_prefix_range(af, address, static_cast<uint8_t>(prefixlen), &start, &end); r < 0)
                return r;

        size_t n = af_address_size(af);
        return modify_setelems(
                ctx, add, nfproto, table, set,
                {{start.bytes, n, nullptr, 0, 0}, {end.bytes, n, nullptr, 0, NFT_SET_ELEM_INTERVAL_END}});
}

int nft_set_element_modify_any(FirewallContext *ctx, bool add, int nfproto, const char *table, const char *set,
                               const void *element, size_t element_size) {
        assert_return(ctx, -EINVAL);
        assert_return(table, -EINVAL);
        assert_return(set, -EINVAL);

        if (!element || element_size == 0)
                return -EINVAL;
        return modify_setelems(ctx, add, nfproto, table, set, {{element, element_size, nullptr, 0, 0}});
}

int nft_set_add(NFTSetContext *s, NFTSetSource source, int nfproto, const char *table, const char *set) {
        assert_return(s, -EINVAL);
        assert_return(source >= 0 && source < _NFT_SET_SOURCE_MAX, -EINVAL);
        assert_return(nfproto_is_valid(nfproto), -EINVAL);
        assert_return(table, -EINVAL);
        assert_return(set, -EINVAL);

        OwnedStr t{strdup(table)}, n{strdup(set)};
        if (!t || !n)
                return -ENOMEM;
        if (!GREEDY_REALLOC(&s->sets, s->n_sets + 1))
                return -ENOMEM;
        s->sets[s->n_sets++] = NFTSet{.source = source, .nfproto = nfproto, .table = TAKE_PTR(t), .set = TAKE_PTR(n)};
        return 0;
}

void nft_set_context_clear(NFTSetContext *s) {
        assert_se(s);
        for (size_t i = 0; i < s->n_sets; i++) {
                free(s->sets[i].table);
                free(s->sets[i].set);
        }
        free(s->sets);
        s->sets = nullptr;
        s->n_sets = 0;
}

int nft_set_context_dup(const NFTSetContext *src, NFTSetContext *dst) {
        assert_return(src, -EINVAL);
        assert_return(dst, -EINVAL);

        NFTSetContext copy = {};
        NFTSetContextGuard undo{&copy};
        for (size_t i = 0; i < src->n_sets; i++) {
                const NFTSet &e = src->sets[i];
                if (int r = nft_set_add(&copy, e.source, e.nfproto, e.table, e.set); r < 0)
                        return r;
        }
        undo.release();

        // Whatever dst held is released rather than lost.
        nft_set_context_clear(dst);
        *dst = copy;
        return 0;
}

int config_parse_nft_set(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                         unsigned /*section_line*/, const char *lvalue, int ltype, const char *rvalue, void *data,
                         void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);
        assert_se(IN_SET(ltype, NFT_SET_PARSE_NETWORK, NFT_SET_PARSE_CGROUP));

        NFTSetContext *c = static_cast<NFTSetContext *>(data);
        if (isempty(rvalue)) {
                nft_set_context_clear(c);
                return 1;
        }

        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
                if (r == 0)
                        return 1;

                OwnedStrv fields;
                r = strv_split_full(fields.put(), word.get(), ":", EXTRACT_EMPTY_FIELDS | EXTRACT_C_ESCAPES);
                if (r == -ENOMEM)
                        return log_oom();
                if (r != 4)
                        return log_nft_set_warning("Failed to parse NFT set %s, ignoring", word.get());

                const char *source_name = fields.get()[0], *family = fields.get()[1], *table = fields.get()[2],
                           *set = fields.get()[3];
                NFTSetSource source = nft_set_source_from_string(source_name);
                if (source < 0 || !nft_set_source_allowed(source, ltype))
                        return log_nft_set_warning("Unknown NFT source %s, ignoring", source_name);
                int nfproto = nfproto_from_string(family);
                if (nfproto < 0)
                        return log_nft_set_warning("Unknown NFT protocol family %s, ignoring", family);
                if (!nft_identifier_valid(table))
                        return log_nft_set_warning("Invalid table name %s, ignoring", table);
                if (!nft_identifier_valid(set))
                        return log_nft_set_warning("Invalid set name %s, ignoring", set);

                if (nft_set_add(c, source, nfproto, table, set) < 0)
                        return log_oom();
        }
}
