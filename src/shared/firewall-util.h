// The firewall: a context over a netfilter connection, the NAT table of each IP family with its
// masquerade set and local port-forward map, elements of any named NFT set, and the NFTSet= setting.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "in-addr-util.h"
#include "vexmora/vx-netlink.h"

// Where the elements of an NFT set come from.
typedef enum NFTSetSource {
        NFT_SET_SOURCE_ADDRESS,
        NFT_SET_SOURCE_PREFIX,
        NFT_SET_SOURCE_IFINDEX,
        NFT_SET_SOURCE_CGROUP,
        NFT_SET_SOURCE_USER,
        NFT_SET_SOURCE_GROUP,
        _NFT_SET_SOURCE_MAX,
        _NFT_SET_SOURCE_INVALID = -EINVAL,
} NFTSetSource;

// The table each IP family's NAT chains, masquerade set and port-forward map live in.
#define NFT_NAT_TABLE_NAME "io.vexmora.nat"

typedef enum FirewallBackend {
        FW_BACKEND_NONE,
        FW_BACKEND_NFTABLES,
        _FW_BACKEND_MAX,
        _FW_BACKEND_INVALID = -EINVAL, // not chosen yet
} FirewallBackend;

typedef struct FirewallContext {
        FirewallBackend backend;
        vx_netlink *nfnl; // NULL when none is open
} FirewallContext;

// The ltype of an NFTSet= table row: which sources the setting accepts.
typedef enum NFTSetParseFlags {
        NFT_SET_PARSE_NETWORK, // address, prefix, ifindex
        NFT_SET_PARSE_CGROUP,  // cgroup, user, group
} NFTSetParseFlags;

// One named set to fill: the table and set of a netfilter family, and what fills it.
typedef struct NFTSet {
        NFTSetSource source;
        int nfproto;
        char *table;
        char *set;
} NFTSet;

// Embedded in its owner's settings; owns its entries.
typedef struct NFTSetContext {
        NFTSet *sets;
        size_t n_sets;
} NFTSetContext;

#ifdef __cplusplus
extern "C" {
#endif

// The nftables name of an NFPROTO_* family ("inet", "ip", "arp", "netdev", "bridge", "ip6"); NULL for
// any other number.
const char *nfproto_to_string(int i);
// The family of a name, or -EINVAL.
int nfproto_from_string(const char *s);

// "address", "prefix", "ifindex", "cgroup", "user" or "group"; NULL for any other value.
const char *nft_set_source_to_string(NFTSetSource i);
// The source of a name, or -EINVAL.
NFTSetSource nft_set_source_from_string(const char *s);

// "none" or "nftables"; NULL for any other value.
const char *firewall_backend_to_string(FirewallBackend b);

// A context with its backend chosen: nftables when $VEXMORA_FIREWALL_BACKEND says so or when a
// netfilter connection opens (and, with init_tables, the NAT tables can be set up), else none. Returns
// 0 whatever the backend, or -ENOMEM: callers test the backend.
int fw_ctx_new_full(FirewallContext **ret, bool init_tables);
int fw_ctx_new(FirewallContext **ret);
FirewallContext *fw_ctx_free(FirewallContext *ctx);
// Replies the context's connection still waits for; 0 without a context or connection.
size_t fw_ctx_get_reply_callback_count(FirewallContext *ctx);

// Opens the netfilter connection of a context that has none (else -EBUSY) and, with init_tables, sets
// up the IPv4 NAT table and, where the kernel has IPv6, the IPv6 one. Returns 0, or the error of the
// socket or the set-up with no connection kept.
int fw_nftables_init_full(FirewallContext *ctx, bool init_tables);
int fw_nftables_init(FirewallContext *ctx);
// Releases the connection.
void fw_nftables_exit(FirewallContext *ctx);
// Creates the NAT table of af (AF_INET or AF_INET6, else -EAFNOSUPPORT) in one batch; a table that
// exists already counts as success. Returns 0 or the kernel's error.
int fw_nftables_init_family(vx_netlink *nfnl, int af);

// Adds or removes the range source/prefixlen in the masquerade set of af; a vanished table is set up
// again for one more try. -EOPNOTSUPP without IPv6 in the kernel for AF_INET6, otherwise the errors of
// nft_set_element_modify_iprange(). fw_add_masquerade() creates the context in *ctx when there is none
// (-EOPNOTSUPP when its backend is not nftables).
int fw_nftables_add_masquerade(FirewallContext *ctx, bool add, int af, const InAddrUnion *source,
                               unsigned source_prefixlen);
int fw_add_masquerade(FirewallContext **ctx, bool add, int af, const InAddrUnion *source, unsigned source_prefixlen);

// Forwards connections of protocol (IPPROTO_TCP or IPPROTO_UDP, else -EPROTONOSUPPORT) to local_port
// (0: -EINVAL) of a local address to remote:remote_port (NULL remote: -EOPNOTSUPP; port 0: -EINVAL), or
// removes that forward. previous_remote (only when adding) is the remote the forward pointed to
// before: it is replaced in the same batch. -EOPNOTSUPP for IPv6 where the kernel cannot do it. A
// vanished table is set up again for one more try. fw_add_local_dnat() creates the context as
// fw_add_masquerade() does.
int fw_nftables_add_local_dnat(FirewallContext *ctx, bool add, int af, int protocol, uint16_t local_port,
                               const InAddrUnion *remote, uint16_t remote_port, const InAddrUnion *previous_remote);
int fw_add_local_dnat(FirewallContext **ctx, bool add, int af, int protocol, uint16_t local_port,
                      const InAddrUnion *remote, uint16_t remote_port, const InAddrUnion *previous_remote);

// Add or remove one element of set in table of family nfproto; each waits one second for the kernel.
// All give -EOPNOTSUPP on a context without connection and return the kernel's error as it is.
// The address of af (AF_INET or AF_INET6, else -EAFNOSUPPORT) as key; NULL address: -EINVAL.
int nft_set_element_modify_ip(FirewallContext *ctx, bool add, int nfproto, int af, const char *table, const char *set,
                              const InAddrUnion *address);
// The interval address/prefixlen of an interval set. -EINVAL for a NULL address, a length of 0 or beyond
// the family's and an IPv6 length below 8; -ERANGE for the last prefix of the address space.
int nft_set_element_modify_iprange(FirewallContext *ctx, bool add, int nfproto, int af, const char *table,
                                   const char *set, const InAddrUnion *address, unsigned prefixlen);
// element_size bytes as key (none: -EINVAL).
int nft_set_element_modify_any(FirewallContext *ctx, bool add, int nfproto, const char *table, const char *set,
                               const void *element, size_t element_size);

// Appends an entry with copies of the names. Returns 0 or -ENOMEM (nothing appended).
int nft_set_add(NFTSetContext *s, NFTSetSource source, int nfproto, const char *table, const char *set);
// Frees every entry; the context is empty after.
void nft_set_context_clear(NFTSetContext *s);
// Replaces what dst holds with a copy of src. Returns 0 or -ENOMEM (dst unchanged).
int nft_set_context_dup(const NFTSetContext *src, NFTSetContext *dst);

// NFTSet=: words "source:family:table:set", appended to the NFTSetContext at data; ltype is an
// NFTSetParseFlags. An empty value clears the list. The first bad word is logged and ends the parse,
// keeping the words before it (0).
int config_parse_nft_set(const char *unit, const char *filename, unsigned line, const char *section,
                         unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                         void *userdata);

// Releases every message of the NULL-terminated array and empties each slot.
void netlink_message_unref_manyp(vx_netlink_message **messages);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedFirewallContext = Owned<FirewallContext, fw_ctx_free>;

// Releases a set context in the caller's frame at scope exit: NFTSetContextGuard g{&x};
using NFTSetContextGuard = Owned<NFTSetContext, nft_set_context_clear>;
#endif
