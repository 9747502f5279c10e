// Link-layer hardware addresses: parsing, text forms and hash operations.
#include "ether-addr-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hash-funcs.h"
#include "hexdecoct.h"
#include "in-addr-util.h"
#include "log.h"

// Hardware addresses are held as a length and that many bytes, and are converted from and to text,
// compared and hashed in that form. The general parser first tries IP address notation where the
// expected length allows it, then hex fields; the Ethernet parser calls it with a fixed length of
// six. The formatters write into a buffer that the caller has made large enough. The hash
// operation tables at the end pair each hash function with a comparison that looks at the same
// bytes, so equal addresses hash alike.
HwAddr *hw_addr_set(HwAddr *addr, const uint8_t *bytes, size_t length) {
        assert_se(addr);
        assert_se(length <= HW_ADDR_MAX_SIZE);

        // Bytes behind the new length keep their old content, which is why comparing and hashing
        // must stop at length.
        addr->length = length;
        if (length > 0)
                memcpy(addr->bytes, bytes, length);
        return addr;
}

int hw_addr_compare(const HwAddr *a, const HwAddr *b) {
        // Length decides first, so a 4-byte address sorts before any 6-byte one, whatever their
        // bytes. This also keeps memcmp() within the bytes in use on both sides.
        if (a->length != b->length)
                return a->length < b->length ? -1 : 1;
        return memcmp(a->bytes, b->bytes, a->length);
}

void hw_addr_hash_func(const HwAddr *p, SipHash *state) {
        assert_se(p);
        assert_se(p->length <= HW_ADDR_MAX_SIZE);

        // The length goes into the hash as well, in a fixed 64-bit type, because addresses of
        // different length are different keys even if one begins with the other.
        uint64_t length = p->length;
        siphash24_compress(&length, sizeof length, state);
        siphash24_compress(p->bytes, p->length, state);
}

// With colons the buffer needs three bytes per address byte, the last one's third being the NUL:
// 18 for six bytes. An empty address still needs one byte. Text without colons is not accepted
// back by the hex form of parse_hw_addr_full(), which needs a separator.
char *hw_addr_to_string_full(const HwAddr *addr, HwAddrToStringFlags flags, char *buffer) {
        assert_se(addr);
        assert_se(buffer);
        assert_se(addr->length <= HW_ADDR_MAX_SIZE);

        char *p = buffer;
        for (size_t i = 0; i < addr->length; i++) {
                if (i > 0 && !(flags & HW_ADDR_TO_STRING_NO_COLON))
                        *p++ = ':';
                *p++ = hexchar(addr->bytes[i] >> 4);
                *p++ = hexchar(addr->bytes[i] & 15);
        }
        *p = 0;
        return buffer;
}

char *ether_addr_to_string(const struct ether_addr *addr, char *buffer) {
        assert_se(addr);
        assert_se(buffer);

        const uint8_t *a = addr->ether_addr_octet;
        snprintf(buffer, ETHER_ADDR_TO_STRING_MAX, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        return buffer;
}

// On success the caller owns the string and releases it with free(); on failure *ret is left
// alone.
int ether_addr_to_string_alloc(const struct ether_addr *addr, char **ret) {
        assert_se(addr);
        assert_se(ret);

        char *s = static_cast<char *>(malloc(ETHER_ADDR_TO_STRING_MAX));
        if (!s)
                return -ENOMEM;
        *ret = ether_addr_to_string(addr, s);
        return 0;
}

int ether_addr_compare(const struct ether_addr *a, const struct ether_addr *b) {
        return memcmp(a, b, sizeof(struct ether_addr));
}

void ether_addr_hash_func(const struct ether_addr *p, SipHash *state) {
        siphash24_compress(p, sizeof(struct ether_addr), state);
}

// The address is changed in place, and only in the two lowest bits of its first byte: 0x01 becomes
// 0x02, and 0xff becomes 0xfe.
struct ether_addr *ether_addr_mark_random(struct ether_addr *addr) {
        assert_se(addr);

        addr->ether_addr_octet[0] &= 0xfe; // not a group address
        addr->ether_addr_octet[0] |= 0x02; // locally administered
        return addr;
}

namespace {

// The IP address forms an expected length admits; true when s is one, with its bytes in ret.
bool parse_hw_addr_as_ip(const char *s, size_t expected_len, HwAddr *ret) {
        int family;
        InAddrUnion u;
        // Length 0 admits either family. Lengths such as 6 or 20, and SIZE_MAX, match no IP
        // address and leave the text to the hex parser.
        switch (expected_len) {
        case 0:
                if (in_addr_from_string_auto(s, &family, &u) < 0)
                        return false;
                break;
        case 4:
                family = AF_INET;
                if (in_addr_from_string(AF_INET, s, &u) < 0)
                        return false;
                break;
        case 16:
                family = AF_INET6;
                if (in_addr_from_string(AF_INET6, s, &u) < 0)
                        return false;
                break;
        default:
                return false;
        }
        hw_addr_set(ret, u.bytes, family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr));
        return true;
}

} // namespace

int parse_hw_addr_full(const char *s, size_t expected_len, HwAddr *ret) {
        assert_se(s);
        assert_se(ret);
        assert_se(expected_len <= HW_ADDR_MAX_SIZE || expected_len == SIZE_MAX);

        HwAddr a;
        // IP notation has to be tried first because the two forms overlap: with length 0,
        // "1:2:3:4:5:6:7:8" is a 16-byte IPv6 address, while as hex it would be eight single
        // bytes.
        if (parse_hw_addr_as_ip(s, expected_len, &a)) {
                *ret = a;
                return 0;
        }

        // Without an expected length, the limit is the longest of the lengths accepted at the end.
        size_t max_len = expected_len == 0 ? 20 : expected_len == SIZE_MAX ? HW_ADDR_MAX_SIZE : expected_len;

        // The first character that is no hex digit picks the form; the text must have one.
        const char *p = s;
        while (unhexchar(*p) >= 0)
                p++;
        // A text of hex digits alone stops at the NUL here and is refused, so "001122334455" is
        // not an address.
        char sep = *p;
        size_t field_size;
        if (sep == '.')
                field_size = 2;
        else if (sep == ':' || sep == '-')
                field_size = 1;
        else
                return -EINVAL;
        // Dotted fields hold two bytes each, so they can't make up an odd length.
        if (max_len % field_size != 0)
                return -EINVAL;

        size_t max_digits = field_size * 2, n_fields = 0;
        a.length = 0;
        for (p = s;;) {
                unsigned value = 0;
                size_t n_digits = 0;
                for (int d; (d = unhexchar(*p)) >= 0; p++) {
                        // The limit of two or four digits also keeps value within the one or two
                        // bytes stored below.
                        if (++n_digits > max_digits)
                                return -EINVAL;
                        value = value << 4 | static_cast<unsigned>(d);
                }
                // This refuses empty fields, and so a separator at the start, at the end or
                // doubled.
                if (n_digits == 0)
                        return -EINVAL;

                // The high byte comes first: "1234" gives 12 34, and a short field such as "1"
                // gives 00 01.
                if (field_size == 2)
                        a.bytes[a.length++] = static_cast<uint8_t>(value >> 8);
                a.bytes[a.length++] = static_cast<uint8_t>(value);
                n_fields++;

                if (*p == 0)
                        break;
                // The first separator binds the rest, so "00:11-22" is refused.
                if (*p != sep)
                        return -EINVAL;
                // A further separator after the last permitted field is refused before another
                // byte is stored, which keeps the writes within max_len.
                if (n_fields == max_len / field_size)
                        return -EINVAL;
                p++;
        }

        if (expected_len == 0) {
                if (!IN_SET(a.length, 4U, 6U, 16U, 20U))
                        return -EINVAL;
        } else if (expected_len != SIZE_MAX && a.length != expected_len)
                return -EINVAL;

        *ret = a;
        return 0;
}

int parse_ether_addr(const char *s, struct ether_addr *ret) {
        assert_se(s);
        assert_se(ret);

        HwAddr a;
        // Six bytes rule out the IP forms, so only hex is read here: "0011.2233.4455" and
        // "00:11:22:33:44:55" give the same address.
        if (int r = parse_hw_addr_full(s, sizeof(struct ether_addr), &a); r < 0)
                return r;
        *ret = a.ether;
        return 0;
}

const HashOps ether_addr_hash_ops = {typed_hash<ether_addr_hash_func>, typed_compare<ether_addr_compare>, nullptr,
                                     nullptr};
// The third entry releases with free(), so what is handed over through this table must come from
// malloc(); with the plain table above, the memory stays the caller's to manage.
const HashOps ether_addr_hash_ops_free = {typed_hash<ether_addr_hash_func>, typed_compare<ether_addr_compare>,
                                          typed_free<free>, nullptr};
const HashOps hw_addr_hash_ops = {typed_hash<hw_addr_hash_func>, typed_compare<hw_addr_compare>, nullptr, nullptr};
const HashOps hw_addr_hash_ops_free = {typed_hash<hw_addr_hash_func>, typed_compare<hw_addr_compare>, typed_free<free>,
                                       nullptr};
