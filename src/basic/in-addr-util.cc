// IP addresses: classification, prefix arithmetic, parsing and formatting, hash operations.
#include "in-addr-util.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "hash-funcs.h"
#include "owned.h"
#include "parse-util.h"
#include "random-util.h"

namespace {

using u128 = unsigned __int128;

// The shared gate of the functions that take a family: it comes before family_bits(), load() and
// store(), which treat each family other than the one they test for as the other.
bool family_ok(int family) {
        return IN_SET(family, AF_INET, AF_INET6);
}

// Gives 32 for anything that is not AF_INET6, so the family must have been checked before.
unsigned family_bits(int family) {
        return family == AF_INET6 ? 128 : 32;
}

// The address as one unsigned number, so that prefix arithmetic is plain integer arithmetic.
u128 load(int family, const InAddrUnion *u) {
        if (family == AF_INET)
                return be32toh(u->in.s_addr);
        u128 v = 0;
        for (uint8_t b : u->bytes)
                v = v << 8 | b;
        return v;
}

// The reverse of load(). For IPv4 the four address bytes are written and the rest of the union is
// left alone; for IPv6 all sixteen are filled from the last one, which holds the lowest bits.
void store(int family, InAddrUnion *u, u128 v) {
        if (family == AF_INET) {
                u->in.s_addr = htobe32(static_cast<uint32_t>(v));
                return;
        }
        for (int i = 15; i >= 0; i--, v >>= 8)
                u->bytes[i] = static_cast<uint8_t>(v);
}

// Shifting a 128-bit number by 128 is undefined, hence the separate case for the full width.
u128 all_ones(unsigned bits) {
        return bits == 128 ? ~u128(0) : (u128(1) << bits) - 1;
}

// The first prefixlen of bits set; prefixlen must not exceed bits.
u128 netmask(unsigned bits, unsigned prefixlen) {
        // A length of 0 is split off because it would shift by the full width. The final mask
        // removes what the shift pushed above the address: for 32 bits and length 24 it leaves
        // 0xffffff00.
        return prefixlen == 0 ? 0 : all_ones(bits) << (bits - prefixlen) & all_ones(bits);
}

} // namespace

// Zero is the same in either byte order, so no conversion is needed.
bool in4_addr_is_null(const struct in_addr *a) {
        assert_se(a);
        return a->s_addr == 0;
}

bool in6_addr_is_null(const struct in6_addr *a) {
        assert_se(a);
        return IN6_IS_ADDR_UNSPECIFIED(a);
}

// Returns 1 or 0, or -EAFNOSUPPORT for another family. A negative value is true in a plain if, so
// callers should compare with > 0; the same goes for the other int-returning checks here.
int in_addr_is_null(int family, const InAddrUnion *u) {
        assert_se(u);
        if (family == AF_INET)
                return in4_addr_is_null(&u->in);
        if (family == AF_INET6)
                return in6_addr_is_null(&u->in6);
        return -EAFNOSUPPORT;
}

bool in4_addr_is_link_local(const struct in_addr *a) {
        assert_se(a);
        return (be32toh(a->s_addr) & UINT32_C(0xffff0000)) == (UINT32_C(169) << 24 | UINT32_C(254) << 16);
}

bool in4_addr_is_link_local_dynamic(const struct in_addr *a) {
        assert_se(a);
        if (!in4_addr_is_link_local(a))
                return false;
        uint8_t third = static_cast<uint8_t>(be32toh(a->s_addr) >> 8);
        return third != 0 && third != 255;
}

// Matches fe80::/10. Only the top two bits of the second byte belong to the prefix, so fe80 up to
// febf pass.
bool in6_addr_is_link_local(const struct in6_addr *a) {
        assert_se(a);
        return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}

int in_addr_is_link_local(int family, const InAddrUnion *u) {
        assert_se(u);
        if (family == AF_INET)
                return in4_addr_is_link_local(&u->in);
        if (family == AF_INET6)
                return in6_addr_is_link_local(&u->in6);
        return -EAFNOSUPPORT;
}

// Compares with the single address ff02::1, not with a range.
bool in6_addr_is_link_local_all_nodes(const struct in6_addr *a) {
        assert_se(a);
        static const struct in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
        return in6_addr_equal(a, &all_nodes);
}

bool in4_addr_is_multicast(const struct in_addr *a) {
        assert_se(a);
        return (be32toh(a->s_addr) >> 28) == 0xe;
}

bool in6_addr_is_multicast(const struct in6_addr *a) {
        assert_se(a);
        return a->s6_addr[0] == 0xff;
}

int in_addr_is_multicast(int family, const InAddrUnion *u) {
        assert_se(u);
        if (family == AF_INET)
                return in4_addr_is_multicast(&u->in);
        if (family == AF_INET6)
                return in6_addr_is_multicast(&u->in6);
        return -EAFNOSUPPORT;
}

bool in4_addr_is_local_multicast(const struct in_addr *a) {
        assert_se(a);
        return (be32toh(a->s_addr) & UINT32_C(0xffffff00)) == UINT32_C(0xe0000000);
}

bool in4_addr_is_localhost(const struct in_addr *a) {
        assert_se(a);
        return (be32toh(a->s_addr) >> 24) == 127;
}

bool in4_addr_is_non_local(const struct in_addr *a) {
        return !in4_addr_is_null(a) && !in4_addr_is_localhost(a);
}

// IPv6 has a single loopback address, ::1, so only the IPv4 side tests a range.
int in_addr_is_localhost(int family, const InAddrUnion *u) {
        assert_se(u);
        if (family == AF_INET)
                return in4_addr_is_localhost(&u->in);
        if (family == AF_INET6)
                return IN6_IS_ADDR_LOOPBACK(&u->in6);
        return -EAFNOSUPPORT;
}

int in_addr_is_localhost_one(int family, const InAddrUnion *u) {
        assert_se(u);
        if (family == AF_INET)
                return be32toh(u->in.s_addr) == INADDR_LOOPBACK;
        if (family == AF_INET6)
                return IN6_IS_ADDR_LOOPBACK(&u->in6);
        return -EAFNOSUPPORT;
}

// Tests the 96-bit prefix ::ffff:0:0/96; the last four bytes, which hold the IPv4 address, may be
// anything.
bool in6_addr_is_ipv4_mapped_address(const struct in6_addr *a) {
        assert_se(a);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(a->s6_addr, mapped, sizeof mapped) == 0;
}

bool in4_addr_equal(const struct in_addr *a, const struct in_addr *b) {
        assert_se(a);
        assert_se(b);
        return a->s_addr == b->s_addr;
}

bool in6_addr_equal(const struct in6_addr *a, const struct in6_addr *b) {
        assert_se(a);
        assert_se(b);
        return memcmp(a, b, sizeof(struct in6_addr)) == 0;
}

// Compares just the bytes of the given family, so leftovers in the rest of an IPv4 union do not
// matter.
int in_addr_equal(int family, const InAddrUnion *a, const InAddrUnion *b) {
        assert_se(a);
        assert_se(b);
        if (family == AF_INET)
                return in4_addr_equal(&a->in, &b->in);
        if (family == AF_INET6)
                return in6_addr_equal(&a->in6, &b->in6);
        return -EAFNOSUPPORT;
}

// Stores the mask in network byte order and returns addr, which lets in4_addr_mask() use the call
// inside an expression. A length above 32 fails the assertion.
struct in_addr *in4_addr_prefixlen_to_netmask(struct in_addr *addr, uint8_t prefixlen) {
        assert_se(addr);
        assert_se(prefixlen <= 32);
        addr->s_addr = htobe32(static_cast<uint32_t>(netmask(32, prefixlen)));
        return addr;
}

struct in6_addr *in6_addr_prefixlen_to_netmask(struct in6_addr *addr, uint8_t prefixlen) {
        assert_se(addr);
        assert_se(prefixlen <= 128);
        InAddrUnion u;
        // Fills all sixteen bytes, so u needs no initial value.
        store(AF_INET6, &u, netmask(128, prefixlen));
        *addr = u.in6;
        return addr;
}

// An unknown family is returned as an error, but a prefix length too long for the family trips the
// assertion in the helper. Lengths from outside have to be checked first, for example with
// in_addr_parse_prefixlen().
int in_addr_prefixlen_to_netmask(int family, InAddrUnion *addr, uint8_t prefixlen) {
        assert_se(addr);
        if (family == AF_INET) {
                in4_addr_prefixlen_to_netmask(&addr->in, prefixlen);
                return 0;
        }
        if (family == AF_INET6) {
                in6_addr_prefixlen_to_netmask(&addr->in6, prefixlen);
                return 0;
        }
        return -EAFNOSUPPORT;
}

uint8_t in4_addr_netmask_to_prefixlen(const struct in_addr *addr) {
        assert_se(addr);
        uint32_t m = be32toh(addr->s_addr);
        // The result of __builtin_ctz() is undefined for 0, so the empty mask is handled apart.
        return m == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_ctz(m));
}

// Applies the old address classes by first byte: 10.x gives 8, 172.x gives 16 and 192.x gives 24.
// From 224 on there is no default, and *prefixlen stays untouched.
int in4_addr_default_prefixlen(const struct in_addr *addr, uint8_t *prefixlen) {
        assert_se(addr);
        assert_se(prefixlen);
        uint8_t first = static_cast<uint8_t>(be32toh(addr->s_addr) >> 24);
        if (first >= 224)
                return -ERANGE;
        *prefixlen = first < 128 ? 8 : first < 192 ? 16 : 24;
        return 0;
}

int in4_addr_default_subnet_mask(const struct in_addr *addr, struct in_addr *mask) {
        assert_se(addr);
        assert_se(mask);
        uint8_t prefixlen;
        if (int r = in4_addr_default_prefixlen(addr, &prefixlen); r < 0)
                return r;
        in4_addr_prefixlen_to_netmask(mask, prefixlen);
        return 0;
}

int in4_addr_mask(struct in_addr *addr, uint8_t prefixlen) {
        assert_se(addr);
        struct in_addr mask;
        addr->s_addr &= in4_addr_prefixlen_to_netmask(&mask, prefixlen)->s_addr;
        return 0;
}

int in6_addr_mask(struct in6_addr *addr, uint8_t prefixlen) {
        assert_se(addr);
        InAddrUnion u = {.in6 = *addr};
        // Lengths above 128 are treated as 128 and leave the address unchanged; this also keeps
        // the shift in netmask() in range.
        store(AF_INET6, &u, load(AF_INET6, &u) & netmask(128, prefixlen < 128 ? prefixlen : 128));
        *addr = u.in6;
        return 0;
}

int in_addr_mask(int family, InAddrUnion *addr, uint8_t prefixlen) {
        assert_se(addr);
        if (family == AF_INET)
                return in4_addr_mask(&addr->in, prefixlen);
        if (family == AF_INET6)
                return in6_addr_mask(&addr->in6, prefixlen);
        return -EAFNOSUPPORT;
}

namespace {

bool prefix_intersect(int family, const InAddrUnion *a, unsigned alen, const InAddrUnion *b, unsigned blen) {
        unsigned bits = family_bits(family), m = alen < blen ? alen : blen;
        // Lengths beyond the address width are cut to it, as netmask() requires.
        if (m > bits)
                m = bits;
        u128 mask = netmask(bits, m);
        return (load(family, a) & mask) == (load(family, b) & mask);
}

bool prefix_covers_full(int family, const InAddrUnion *prefix, uint8_t prefixlen, const InAddrUnion *address,
                        uint8_t address_prefixlen) {
        // A shorter prefix is a larger network and cannot fit, even when the leading bits agree.
        if (address_prefixlen < prefixlen)
                return false;
        // Masking works in place, so it is done on copies and the caller's addresses stay as they
        // are.
        InAddrUnion p = *prefix, a = *address;
        assert_se(in_addr_mask(family, &p, prefixlen) == 0);
        assert_se(in_addr_mask(family, &a, prefixlen) == 0);
        return in_addr_equal(family, &p, &a) > 0;
}

} // namespace

bool in4_addr_prefix_intersect(const struct in_addr *a, unsigned aprefixlen, const struct in_addr *b,
                               unsigned bprefixlen) {
        assert_se(a);
        assert_se(b);
        InAddrUnion x = {.in = *a}, y = {.in = *b};
        return prefix_intersect(AF_INET, &x, aprefixlen, &y, bprefixlen);
}

bool in6_addr_prefix_intersect(const struct in6_addr *a, unsigned aprefixlen, const struct in6_addr *b,
                               unsigned bprefixlen) {
        assert_se(a);
        assert_se(b);
        InAddrUnion x = {.in6 = *a}, y = {.in6 = *b};
        return prefix_intersect(AF_INET6, &x, aprefixlen, &y, bprefixlen);
}

int in_addr_prefix_intersect(int family, const InAddrUnion *a, unsigned aprefixlen, const InAddrUnion *b,
                             unsigned bprefixlen) {
        assert_se(a);
        assert_se(b);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        return prefix_intersect(family, a, aprefixlen, b, bprefixlen);
}

bool in4_addr_prefix_covers_full(const struct in_addr *prefix, uint8_t prefixlen, const struct in_addr *address,
                                 uint8_t address_prefixlen) {
        assert_se(prefix);
        assert_se(address);
        InAddrUnion p = {.in = *prefix}, a = {.in = *address};
        return prefix_covers_full(AF_INET, &p, prefixlen, &a, address_prefixlen);
}

bool in6_addr_prefix_covers_full(const struct in6_addr *prefix, uint8_t prefixlen, const struct in6_addr *address,
                                 uint8_t address_prefixlen) {
        assert_se(prefix);
        assert_se(address);
        InAddrUnion p = {.in6 = *prefix}, a = {.in6 = *address};
        return prefix_covers_full(AF_INET6, &p, prefixlen, &a, address_prefixlen);
}

int in_addr_prefix_covers_full(int family, const InAddrUnion *prefix, uint8_t prefixlen, const InAddrUnion *address,
                               uint8_t address_prefixlen) {
        assert_se(prefix);
        assert_se(address);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        return prefix_covers_full(family, prefix, prefixlen, address, address_prefixlen);
}

int in_addr_prefix_nth(int family, InAddrUnion *u, uint8_t prefixlen, uint64_t nth) {
        assert_se(u);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        unsigned bits = family_bits(family);
        // Length 0 covers the whole address space, so there is no next prefix, and a shift by the
        // full width would be undefined.
        if (prefixlen == 0 || prefixlen > bits)
                return -ERANGE;

        // nth must fit into the prefix bits, else part of it would be shifted out of the address.
        if (prefixlen < 64 && (nth >> prefixlen) != 0)
                return -ERANGE;
        u128 base = load(family, u) & netmask(bits, prefixlen);
        // One step is the size of a prefix: for IPv4 and length 24 that is 1 << 8 = 256 addresses.
        u128 step = u128(nth) << (bits - prefixlen);
        u128 sum = base + step;
        if (sum < base || sum > all_ones(bits))
                return -ERANGE;
        store(family, u, sum);
        return 0;
}

int in_addr_prefix_next(int family, InAddrUnion *u, uint8_t prefixlen) {
        return in_addr_prefix_nth(family, u, prefixlen, 1);
}

int in_addr_prefix_range(int family, const InAddrUnion *in, uint8_t prefixlen, InAddrUnion *ret_start,
                         InAddrUnion *ret_end) {
        assert_se(in);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        if (!ret_start && !ret_end)
                return 0;

        // Working on copies means that neither output is written unless both steps succeed, and
        // that an output may be the input itself.
        InAddrUnion start = *in, end = *in;
        if (int r = in_addr_prefix_nth(family, &start, prefixlen, 0); r < 0)
                return r;
        if (int r = in_addr_prefix_nth(family, &end, prefixlen, 1); r < 0)
                return r;
        if (ret_start)
                *ret_start = start;
        if (ret_end)
                *ret_end = end;
        return 0;
}

int in_addr_random_prefix(int family, InAddrUnion *u, unsigned prefixlen_fixed_part, unsigned prefixlen) {
        assert_se(u);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        unsigned bits = family_bits(family);
        if (prefixlen_fixed_part > bits)
                prefixlen_fixed_part = bits;
        if (prefixlen > bits)
                prefixlen = bits;
        if (prefixlen == 0)
                return 0;
        // With no bits between the two lengths there is nothing left to draw.
        if (prefixlen_fixed_part >= prefixlen)
                return -EINVAL;

        u128 random;
        random_bytes(&random, sizeof random);
        // The two masks do not overlap, so joining the parts with | cannot disturb the fixed bits.
        // For IPv4 the mask also discards the random bits above 32.
        u128 fixed = netmask(bits, prefixlen_fixed_part), varying = netmask(bits, prefixlen) & ~fixed;
        store(family, u, (load(family, u) & fixed) | (random & varying));
        return 1;
}

int in_addr_to_string(int family, const InAddrUnion *u, char **ret) {
        assert_se(u);
        assert_se(ret);
        if (!family_ok(family))
                return -EAFNOSUPPORT;

        char buf[INET6_ADDRSTRLEN];
        // These sizes include the NUL, so buf can hold the longest text of either family.
        static_assert(INET_ADDRSTRLEN == 16 && INET6_ADDRSTRLEN == 46);
        // Cleared so that a failure which leaves errno alone is reported as -EINVAL, not with an
        // old error.
        errno = 0;
        if (!inet_ntop(family, u, buf, family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN))
                return errno > 0 ? -errno : -EINVAL;
        char *s = strdup(buf);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Writes the address and then "/length" into the caller's buffer. When that is too small the call
// fails, and the buffer may already hold part of the text.
int in_addr_prefix_to_string(int family, const InAddrUnion *u, uint8_t prefixlen, char *buf, size_t size) {
        assert_se(u);
        assert_se(buf);
        if (!family_ok(family))
                return -EAFNOSUPPORT;

        errno = 0;
        // The size is capped before the cast, so that a large size_t cannot be cut to a small
        // socklen_t.
        if (!inet_ntop(family, u, buf, static_cast<socklen_t>(size < INET6_ADDRSTRLEN ? size : INET6_ADDRSTRLEN)))
                return errno > 0 ? -errno : -EINVAL;
        size_t l = strlen(buf);
        // snprintf() returns the length it would have needed, so a value equal to the room left
        // already means the NUL pushed out a character.
        if (static_cast<size_t>(snprintf(buf + l, size - l, "/%u", static_cast<unsigned>(prefixlen))) >= size - l)
                return -ENOSPC;
        return 0;
}

int in_addr_port_ifindex_name_to_string(int family, const InAddrUnion *u, uint16_t port, int ifindex,
                                        const char *server_name, char **ret) {
        assert_se(IN_SET(family, AF_INET, AF_INET6));
        assert_se(u);
        assert_se(ret);

        OwnedStr address;
        if (int r = in_addr_to_string(family, u, address.put()); r < 0)
                return r;
        const char *a = address.get();

        // An interface index matters only for IPv6 link-local addresses, which exist once per
        // link; for others it is dropped silently.
        bool use_ifindex = ifindex > 0 && family == AF_INET6 && in6_addr_is_link_local(&u->in6);
        const char *suffix = server_name && *server_name ? server_name : nullptr;

        char *s = nullptr;
        int r;
        // IPv6 addresses contain colons themselves, so they get brackets as soon as a port
        // follows; without a port they stay bare.
        if (port == 0 && !use_ifindex)
                r = asprintf(&s, "%s%s%s", a, suffix ? "#" : "", suffix ?: "");
        else if (port == 0)
                r = asprintf(&s, "%s%%%i%s%s", a, ifindex, suffix ? "#" : "", suffix ?: "");
        else if (family == AF_INET)
                r = asprintf(&s, "%s:%u%s%s", a, static_cast<unsigned>(port), suffix ? "#" : "", suffix ?: "");
        else if (!use_ifindex)
                r = asprintf(&s, "[%s]:%u%s%s", a, static_cast<unsigned>(port), suffix ? "#" : "", suffix ?: "");
        else
                r = asprintf(&s, "[%s]:%u%%%i%s%s", a, static_cast<unsigned>(port), ifindex, suffix ? "#" : "",
                             suffix ?: "");
        // After a failed asprintf() the content of s is not defined, so it must be neither
        // returned nor freed.
        if (r < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Parses into a local buffer, so *ret changes only on success. ret may be NULL to test the text
// alone.
int in_addr_from_string(int family, const char *s, InAddrUnion *ret) {
        assert_se(s);
        if (!family_ok(family))
                return -EAFNOSUPPORT;

        // Every byte: a union initialized with {} may keep bytes beyond its first member, and an IPv4
        // address fills only four.
        InAddrUnion buffer;
        memset(&buffer, 0, sizeof(buffer));
        errno = 0;
        int r = inet_pton(family, s, &buffer);
        if (r < 0)
                return errno > 0 ? -errno : -EINVAL;
        // inet_pton() returns 0 for text that is no address and sets no errno then, so this case
        // needs its own error.
        if (r == 0)
                return -EINVAL;
        if (ret)
                *ret = buffer;
        return 0;
}

// IPv4 is tried first. The order does not change the result, because IPv6 text always has a colon
// and IPv4 text never does. Either output may be NULL.
int in_addr_from_string_auto(const char *s, int *ret_family, InAddrUnion *ret) {
        assert_se(s);
        InAddrUnion buffer;
        int family = AF_INET;
        if (in_addr_from_string(AF_INET, s, &buffer) < 0) {
                family = AF_INET6;
                if (in_addr_from_string(AF_INET6, s, &buffer) < 0)
                        return -EINVAL;
        }
        if (ret_family)
                *ret_family = family;
        if (ret)
                *ret = buffer;
        return 0;
}

// The parser limits the value to 255; the family then narrows it to 32 or 128, and anything above
// returns -ERANGE.
int in_addr_parse_prefixlen(int family, const char *p, uint8_t *ret) {
        assert_se(p);
        if (!family_ok(family))
                return -EAFNOSUPPORT;
        uint8_t u;
        if (int r = safe_atou8_full(p, 0, &u); r < 0)
                return r;
        if (u > family_bits(family))
                return -ERANGE;
        if (ret)
                *ret = u;
        return 0;
}

namespace {

// Splits "address[/length]". family AF_UNSPEC detects it from the address. Returns 1 when a length
// was given, 0 when not (length then 32 or 128).
int parse_prefix(const char *p, int family, int *ret_family, InAddrUnion *ret_prefix, uint8_t *ret_prefixlen) {
        const char *slash = strchr(p, '/');
        OwnedStr address_copy;
        const char *address = p;
        if (slash) {
                // inet_pton() needs a string that ends after the address, so the part before the
                // slash is copied. Without a slash p itself is used and nothing is allocated.
                address_copy.reset(strndup(p, static_cast<size_t>(slash - p)));
                if (!address_copy)
                        return -ENOMEM;
                address = address_copy.get();
        }

        InAddrUnion buffer;
        // The automatic variant writes the detected family back into the local family, which the
        // code below relies on for the default length and the range check.
        int r = family == AF_UNSPEC ? in_addr_from_string_auto(address, &family, &buffer)
                                    : in_addr_from_string(family, address, &buffer);
        if (r < 0)
                return r;

        uint8_t prefixlen = static_cast<uint8_t>(family_bits(family));
        if (slash && (r = in_addr_parse_prefixlen(family, slash + 1, &prefixlen)) < 0)
                return r;

        *ret_family = family;
        *ret_prefix = buffer;
        *ret_prefixlen = prefixlen;
        // The outputs are set in both cases; the value only tells whether the length was written
        // out, which in_addr_prefix_from_string_auto_full() needs for its mode.
        return slash != nullptr;
}

} // namespace

int in_addr_prefix_from_string(const char *p, int family, InAddrUnion *ret_prefix, uint8_t *ret_prefixlen) {
        assert_se(p);
        if (!family_ok(family))
                return -EAFNOSUPPORT;

        InAddrUnion buffer;
        uint8_t prefixlen;
        if (int r = parse_prefix(p, family, &family, &buffer, &prefixlen); r < 0)
                return r;
        if (ret_prefix)
                *ret_prefix = buffer;
        if (ret_prefixlen)
                *ret_prefixlen = prefixlen;
        return 0;
}

int in_addr_prefix_from_string_auto_full(const char *p, PrefixLenMode mode, int *ret_family, InAddrUnion *ret_prefix,
                                         uint8_t *ret_prefixlen) {
        assert_se(p);
        assert_se(IN_SET(mode, PREFIXLEN_USE_FULL, PREFIXLEN_REFUSE_MISSING));

        int family;
        InAddrUnion buffer;
        uint8_t prefixlen;
        int r = parse_prefix(p, AF_UNSPEC, &family, &buffer, &prefixlen);
        if (r < 0)
                return r;
        // -ENOANO separates a valid address that merely lacks its length from text that cannot be
        // parsed.
        if (r == 0 && mode == PREFIXLEN_REFUSE_MISSING)
                return -ENOANO;
        if (ret_family)
                *ret_family = family;
        if (ret_prefix)
                *ret_prefix = buffer;
        if (ret_prefixlen)
                *ret_prefixlen = prefixlen;
        return 0;
}

// Feeds only the bytes the family uses. Bytes behind an IPv4 address may differ between equal
// addresses and would otherwise give them different hashes.
void in_addr_hash_func(const InAddrUnion *u, int family, SipHash *state) {
        assert_se(u);
        assert_se(state);
        siphash24_compress(u->bytes, FAMILY_ADDRESS_SIZE(family), state);
}

// The family goes in first, so it takes part in the hash just as in_addr_data_compare_func() takes
// it into account.
void in_addr_data_hash_func(const InAddrData *a, SipHash *state) {
        assert_se(a);
        assert_se(state);
        siphash24_compress(&a->family, sizeof(a->family), state);
        in_addr_hash_func(&a->address, a->family, state);
}

int in_addr_data_compare_func(const InAddrData *x, const InAddrData *y) {
        assert_se(x);
        assert_se(y);
        if (x->family != y->family)
                return x->family < y->family ? -1 : 1;
        return memcmp(x->address.bytes, y->address.bytes, FAMILY_ADDRESS_SIZE(x->family));
}

void in6_addr_hash_func(const struct in6_addr *addr, SipHash *state) {
        assert_se(addr);
        assert_se(state);
        siphash24_compress(addr, sizeof(*addr), state);
}

int in6_addr_compare_func(const struct in6_addr *a, const struct in6_addr *b) {
        assert_se(a);
        assert_se(b);
        return memcmp(a, b, sizeof(*a));
}

// Pairs the hash and compare functions that belong together and frees nothing, so the entries stay
// owned by whoever made them.
const HashOps in_addr_data_hash_ops = {typed_hash<in_addr_data_hash_func>, typed_compare<in_addr_data_compare_func>,
                                       nullptr, nullptr};
// Same hashing and order, but with free() in the third slot, so what it is applied to must come
// from malloc().
const HashOps in_addr_data_hash_ops_free = {typed_hash<in_addr_data_hash_func>,
                                            typed_compare<in_addr_data_compare_func>, typed_free<free>, nullptr};
const HashOps in6_addr_hash_ops = {typed_hash<in6_addr_hash_func>, typed_compare<in6_addr_compare_func>, nullptr,
                                   nullptr};
const HashOps in6_addr_hash_ops_free = {typed_hash<in6_addr_hash_func>, typed_compare<in6_addr_compare_func>,
                                        typed_free<free>, nullptr};
