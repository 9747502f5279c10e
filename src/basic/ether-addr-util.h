// Link-layer hardware addresses: Ethernet and variable-length addresses, their text forms and hash operations.
#pragma once

#include <net/ethernet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

typedef struct HashOps HashOps;
typedef struct SipHash SipHash;

#define HW_ADDR_MAX_SIZE 32U
// Room for the text of any hardware address: two digits and a colon per byte.
#define HW_ADDR_TO_STRING_MAX (3U * HW_ADDR_MAX_SIZE)
#define ETHER_ADDR_TO_STRING_MAX (3U * 6U)

// The address types of other links are views of the same bytes; only the first length bytes count.
typedef struct hw_addr_data {
        size_t length;
        union {
                struct ether_addr ether;
                uint8_t infiniband[20];
                struct in_addr in;
                struct in6_addr in6;
                uint8_t bytes[HW_ADDR_MAX_SIZE];
        };
} HwAddr;

static_assert(sizeof(struct ether_addr) == 6);
static_assert(offsetof(HwAddr, bytes) == sizeof(size_t) && sizeof(HwAddr) == sizeof(size_t) + HW_ADDR_MAX_SIZE);

typedef enum HwAddrToStringFlags : unsigned {
        HW_ADDR_TO_STRING_NO_COLON = 1 << 0,
} HwAddrToStringFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(HwAddrToStringFlags)

extern "C" {
#endif

// Stores length and copies length bytes (asserted: length <= HW_ADDR_MAX_SIZE). Returns addr.
HwAddr *hw_addr_set(HwAddr *addr, const uint8_t *bytes, size_t length);
// Shorter addresses first, then the bytes.
int hw_addr_compare(const HwAddr *a, const HwAddr *b) _pure_;
// The length as 8 bytes, then the address bytes.
void hw_addr_hash_func(const HwAddr *p, SipHash *state);
// Two lower-case hex digits per byte, separated by ':' unless HW_ADDR_TO_STRING_NO_COLON, into buffer of
// at least 3 * length bytes and 1 (HW_ADDR_TO_STRING_MAX fits every address). Returns buffer.
char *hw_addr_to_string_full(const HwAddr *addr, HwAddrToStringFlags flags, char *buffer);

// "xx:xx:xx:xx:xx:xx" into buffer of ETHER_ADDR_TO_STRING_MAX bytes. Returns buffer.
char *ether_addr_to_string(const struct ether_addr *addr, char *buffer);
// The same in a new string; -ENOMEM.
int ether_addr_to_string_alloc(const struct ether_addr *addr, char **ret);
int ether_addr_compare(const struct ether_addr *a, const struct ether_addr *b) _pure_;
void ether_addr_hash_func(const struct ether_addr *p, SipHash *state);
// Makes addr a unicast, locally administered address. Returns addr.
struct ether_addr *ether_addr_mark_random(struct ether_addr *addr);

// Hexadecimal bytes separated by ':' or '-' (1 or 2 digits each), or 2-byte groups separated by '.' (1 to 4
// digits each, big-endian); for expected_len 0, 4 and 16 also an IP address of the fitting family.
// expected_len 0 accepts 4, 6, 16 or 20 bytes, SIZE_MAX any length up to HW_ADDR_MAX_SIZE, any other value
// exactly that length (asserted: at most HW_ADDR_MAX_SIZE). Returns 0 or -EINVAL.
int parse_hw_addr_full(const char *s, size_t expected_len, HwAddr *ret);
// A 6-byte address in the forms above. Returns 0 or -EINVAL.
int parse_ether_addr(const char *s, struct ether_addr *ret);

extern const HashOps ether_addr_hash_ops;
extern const HashOps ether_addr_hash_ops_free;
extern const HashOps hw_addr_hash_ops;
extern const HashOps hw_addr_hash_ops_free;

#ifdef __cplusplus
}
#endif
