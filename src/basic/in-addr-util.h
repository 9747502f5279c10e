// IP addresses: the family-tagged address value, its classification, prefix arithmetic, text forms and hash operations.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "log.h"
#include "macro.h"

typedef struct HashOps HashOps;
typedef struct SipHash SipHash;

// An IPv4 address in the first 4 bytes (the rest ignored) or an IPv6 address in all 16, network byte order.
// It carries no family: every operation takes one next to it.
typedef union in_addr_union {
        struct in_addr in;
        struct in6_addr in6;
        uint8_t bytes[16];
} InAddrUnion;

// The keyed form used in hash sets.
typedef struct InAddrData {
        int family;
        InAddrUnion address;
} InAddrData;

static_assert(sizeof(InAddrUnion) == 16);
static_assert(offsetof(InAddrData, address) == 4 && sizeof(InAddrData) == 20);

// What parsing does with an address that has no "/length".
typedef enum PrefixLenMode {
        PREFIXLEN_USE_FULL = 0,       // take 32 or 128
        PREFIXLEN_REFUSE_MISSING = 1, // fail with -ENOANO
        _PREFIXLEN_MODE_MAX,
        _PREFIXLEN_MODE_INVALID = -EINVAL,
} PrefixLenMode;

#ifdef __cplusplus
// 4 for AF_INET, 16 for AF_INET6; any other family is a caller error.
static inline size_t FAMILY_ADDRESS_SIZE(int family) {
        assert_se(IN_SET(family, AF_INET, AF_INET6));
        return family == AF_INET6 ? 16 : 4;
}

extern "C" {
#endif

// Pointer arguments of the predicates are asserted. The forms taking a family return 1 or 0, or
// -EAFNOSUPPORT for a family other than AF_INET and AF_INET6.
bool in4_addr_is_null(const struct in_addr *a) _pure_;
bool in6_addr_is_null(const struct in6_addr *a) _pure_;
int in_addr_is_null(int family, const InAddrUnion *u) _pure_;
// 169.254.0.0/16; the dynamic form leaves out 169.254.0.x and 169.254.255.x, reserved for other uses.
bool in4_addr_is_link_local(const struct in_addr *a) _pure_;
bool in4_addr_is_link_local_dynamic(const struct in_addr *a) _pure_;
// fe80::/10.
bool in6_addr_is_link_local(const struct in6_addr *a) _pure_;
int in_addr_is_link_local(int family, const InAddrUnion *u) _pure_;
// Exactly ff02::1.
bool in6_addr_is_link_local_all_nodes(const struct in6_addr *a) _pure_;
// 224.0.0.0/4, ff00::/8.
bool in4_addr_is_multicast(const struct in_addr *a) _pure_;
bool in6_addr_is_multicast(const struct in6_addr *a) _pure_;
int in_addr_is_multicast(int family, const InAddrUnion *u) _pure_;
// 224.0.0.0/24.
bool in4_addr_is_local_multicast(const struct in_addr *a) _pure_;
// 127.0.0.0/8.
bool in4_addr_is_localhost(const struct in_addr *a) _pure_;
// Neither 0.0.0.0 nor in 127.0.0.0/8.
bool in4_addr_is_non_local(const struct in_addr *a) _pure_;
// IPv4 127.0.0.0/8, IPv6 exactly ::1.
int in_addr_is_localhost(int family, const InAddrUnion *u) _pure_;
// IPv4 exactly 127.0.0.1, IPv6 exactly ::1.
int in_addr_is_localhost_one(int family, const InAddrUnion *u) _pure_;
// ::ffff:0:0/96.
bool in6_addr_is_ipv4_mapped_address(const struct in6_addr *a) _pure_;
bool in4_addr_equal(const struct in_addr *a, const struct in_addr *b) _pure_;
bool in6_addr_equal(const struct in6_addr *a, const struct in6_addr *b) _pure_;
int in_addr_equal(int family, const InAddrUnion *a, const InAddrUnion *b) _pure_;

// The netmask of prefixlen leading one bits, stored in addr, which is returned. A length above 32
// (128) is an assertion failure.
struct in_addr *in4_addr_prefixlen_to_netmask(struct in_addr *addr, uint8_t prefixlen);
struct in6_addr *in6_addr_prefixlen_to_netmask(struct in6_addr *addr, uint8_t prefixlen);
// Returns 0 or -EAFNOSUPPORT.
int in_addr_prefixlen_to_netmask(int family, InAddrUnion *addr, uint8_t prefixlen);
// 32 minus the trailing zero bits of the mask; holes in the mask go unnoticed.
uint8_t in4_addr_netmask_to_prefixlen(const struct in_addr *addr) _pure_;
// The classful prefix length of addr (8, 16 or 24 by its first byte). Returns 0, or -ERANGE for
// 224.0.0.0 and above.
int in4_addr_default_prefixlen(const struct in_addr *addr, uint8_t *prefixlen);
// The netmask of that length. Returns 0 or -ERANGE.
int in4_addr_default_subnet_mask(const struct in_addr *addr, struct in_addr *mask);
// Clears the bits after the first prefixlen of addr in place; returns 0 (-EAFNOSUPPORT for the family
// form). IPv4 lengths above 32 are an assertion failure; IPv6 lengths of 128 and more keep everything.
int in4_addr_mask(struct in_addr *addr, uint8_t prefixlen);
int in6_addr_mask(struct in6_addr *addr, uint8_t prefixlen);
int in_addr_mask(int family, InAddrUnion *addr, uint8_t prefixlen);
// Whether the two prefixes overlap: their first min(alen, blen) bits agree (lengths clamped).
bool in4_addr_prefix_intersect(const struct in_addr *a, unsigned aprefixlen, const struct in_addr *b,
                               unsigned bprefixlen) _pure_;
bool in6_addr_prefix_intersect(const struct in6_addr *a, unsigned aprefixlen, const struct in6_addr *b,
                               unsigned bprefixlen) _pure_;
int in_addr_prefix_intersect(int family, const InAddrUnion *a, unsigned aprefixlen, const InAddrUnion *b,
                             unsigned bprefixlen) _pure_;
// Whether address/address_prefixlen lies wholly inside prefix/prefixlen.
bool in4_addr_prefix_covers_full(const struct in_addr *prefix, uint8_t prefixlen, const struct in_addr *address,
                                 uint8_t address_prefixlen);
bool in6_addr_prefix_covers_full(const struct in6_addr *prefix, uint8_t prefixlen, const struct in6_addr *address,
                                 uint8_t address_prefixlen);
int in_addr_prefix_covers_full(int family, const InAddrUnion *prefix, uint8_t prefixlen, const InAddrUnion *address,
                               uint8_t address_prefixlen);

// Moves u, in place, nth prefixes of length prefixlen further and clears its host bits. Returns 0,
// -EAFNOSUPPORT, or -ERANGE for a length of 0 or above 32/128 and for a result past the end of the
// address space (u is then left in an unspecified state).
int in_addr_prefix_nth(int family, InAddrUnion *u, uint8_t prefixlen, uint64_t nth);
// in_addr_prefix_nth() with nth 1.
int in_addr_prefix_next(int family, InAddrUnion *u, uint8_t prefixlen);
// The first address of the prefix of in and the first address after it; both outputs optional.
// Returns 0, -EAFNOSUPPORT or -ERANGE (length 0, or the last prefix of the address space).
int in_addr_prefix_range(int family, const InAddrUnion *in, uint8_t prefixlen, InAddrUnion *ret_start,
                         InAddrUnion *ret_end);
// Keeps the first prefixlen_fixed_part bits of u, randomizes the bits up to prefixlen and clears the
// rest, in place. Returns 1, 0 for a prefixlen of 0 (u unchanged), -EINVAL when the fixed part is not
// shorter than prefixlen, or -EAFNOSUPPORT.
int in_addr_random_prefix(int family, InAddrUnion *u, unsigned prefixlen_fixed_part, unsigned prefixlen);

// The address as text in a new string. Returns 0, -EAFNOSUPPORT, -ENOMEM or inet_ntop()'s error.
int in_addr_to_string(int family, const InAddrUnion *u, char **ret);
// "address/length" into the caller's buffer. Returns 0, -EAFNOSUPPORT, or -ENOSPC when it does not fit.
int in_addr_prefix_to_string(int family, const InAddrUnion *u, uint8_t prefixlen, char *buf, size_t size);
// The address with an optional port, interface index (IPv6 link-local addresses only) and "#server
// name" suffix, in a new string: "1.2.3.4:53#ns1", "[fe80::1]:853%2". Returns 0, -ENOMEM or the error
// of in_addr_to_string().
int in_addr_port_ifindex_name_to_string(int family, const InAddrUnion *u, uint16_t port, int ifindex,
                                        const char *server_name, char **ret);

// The whole of s as an address of the family: no whitespace, prefix or zone. ret is optional.
// Returns 0, -EAFNOSUPPORT or -EINVAL.
int in_addr_from_string(int family, const char *s, InAddrUnion *ret);
// IPv4, else IPv6. Both outputs optional. Returns 0 or -EINVAL.
int in_addr_from_string_auto(const char *s, int *ret_family, InAddrUnion *ret);
// A prefix length for the family (leading whitespace and base prefixes accepted). Returns 0,
// -EAFNOSUPPORT, -EINVAL, or -ERANGE above 32/128.
int in_addr_parse_prefixlen(int family, const char *p, uint8_t *ret);
// "address" or "address/length" of the family; a missing length is 32 or 128. The address is
// returned as written, not masked. Outputs optional. Returns 0, -EAFNOSUPPORT, -ENOMEM, -EINVAL or -ERANGE.
int in_addr_prefix_from_string(const char *p, int family, InAddrUnion *ret_prefix, uint8_t *ret_prefixlen);
// The same with the family taken from the address; a missing length is handled by mode
// (-ENOANO under PREFIXLEN_REFUSE_MISSING).
int in_addr_prefix_from_string_auto_full(const char *p, PrefixLenMode mode, int *ret_family, InAddrUnion *ret_prefix,
                                         uint8_t *ret_prefixlen);

// Feeds the 4 or 16 address bytes into state; any family but AF_INET and AF_INET6 is a caller error.
void in_addr_hash_func(const InAddrUnion *u, int family, SipHash *state);
// The family as a 4-byte int, then the address bytes.
void in_addr_data_hash_func(const InAddrData *a, SipHash *state);
// By family, then memcmp() of the address bytes.
int in_addr_data_compare_func(const InAddrData *x, const InAddrData *y) _pure_;
void in6_addr_hash_func(const struct in6_addr *addr, SipHash *state);
int in6_addr_compare_func(const struct in6_addr *a, const struct in6_addr *b) _pure_;

extern const HashOps in_addr_data_hash_ops;
extern const HashOps in_addr_data_hash_ops_free;
extern const HashOps in6_addr_hash_ops;
extern const HashOps in6_addr_hash_ops_free;

#ifdef __cplusplus
}
#endif
