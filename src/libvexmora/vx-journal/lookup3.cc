// The lookup3 hash functions. The byte forms read whole blocks through unaligned loads and pad the
// last block with zeros, which adds exactly what the published per-byte tail adds, so the result does
// not depend on the buffer's alignment.
#include "lookup3.h"

#include <string.h>

#include "unaligned.h"

namespace {

constexpr uint32_t rot(uint32_t x, int k) {
        return (x << k) | (x >> (32 - k));
}

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
}

inline void final(uint32_t &a, uint32_t &b, uint32_t &c) {
        c ^= b, c -= rot(b, 14);
        a ^= c, a -= rot(c, 11);
        b ^= a, b -= rot(a, 25);
        c ^= b, c -= rot(b, 16);
        a ^= c, a -= rot(c, 4);
        b ^= a, b -= rot(a, 14);
        c ^= b, c -= rot(b, 24);
}

// The state is worked on in locals: the key may alias the caller's words, which would otherwise send
// every step of the mix through memory.
void hash_words(const uint32_t *k, size_t length, uint32_t &ra, uint32_t &rb, uint32_t &rc) {
        uint32_t a = ra, b = rb, c = rc;
        for (; length > 3; length -= 3, k += 3) {
                a += k[0], b += k[1], c += k[2];
                mix(a, b, c);
        }
        switch (length) {
        case 3:
                c += k[2];
                [[fallthrough]];
        case 2:
                b += k[1];
                [[fallthrough]];
        case 1:
                a += k[0];
                final(a, b, c);
                break;
        default:
                break;
        }
        ra = a, rb = b, rc = c;
}

using ReadWord = uint32_t (*)(const void *);

uint32_t read_be32(const void *p) {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return be32toh(v);
}

// Returns false for an empty input, which skips the final step. The reader is a template argument so
// that it is inlined into the loop.
template <ReadWord read>
bool hash_bytes(const uint8_t *k, size_t length, uint32_t &ra, uint32_t &rb, uint32_t &rc) {
        // In locals, as in hash_words(): bytes may alias anything.
        uint32_t a = ra, b = rb, c = rc;
        for (; length > 12; length -= 12, k += 12) {
                a += read(k), b += read(k + 4), c += read(k + 8);
                mix(a, b, c);
        }
        if (length == 0)
                return false;
        uint8_t tail[12] = {};
        memcpy(tail, k, length);
        a += read(tail), b += read(tail + 4), c += read(tail + 8);
        final(a, b, c);
        ra = a, rb = b, rc = c;
        return true;
}

} // namespace

extern "C" {

uint32_t jenkins_hashword(const uint32_t *k, size_t length, uint32_t initval) {
        uint32_t a, b, c;
        a = b = c = 0xdeadbeef + (static_cast<uint32_t>(length) << 2) + initval;
        hash_words(k, length, a, b, c);
        return c;
}

void jenkins_hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb) {
        uint32_t a, b, c;
        a = b = c = 0xdeadbeef + (static_cast<uint32_t>(length) << 2) + *pc;
        c += *pb;
        hash_words(k, length, a, b, c);
        *pc = c, *pb = b;
}

uint32_t jenkins_hashlittle(const void *key, size_t length, uint32_t initval) {
        uint32_t a, b, c;
        a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
        (void) hash_bytes<unaligned_read_le32>(static_cast<const uint8_t *>(key), length, a, b, c);
        return c;
}

void jenkins_hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb) {
        uint32_t a, b, c;
        a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
        c += *pb;
        (void) hash_bytes<unaligned_read_le32>(static_cast<const uint8_t *>(key), length, a, b, c);
        *pc = c, *pb = b;
}

uint32_t jenkins_hashbig(const void *key, size_t length, uint32_t initval) {
        uint32_t a, b, c;
        a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
        (void) hash_bytes<read_be32>(static_cast<const uint8_t *>(key), length, a, b, c);
        return c;
}

uint64_t lookup3_hash64(const void *data, size_t length) {
        uint32_t a = 0, b = 0;
        jenkins_hashlittle2(data, length, &a, &b);
        return (static_cast<uint64_t>(a) << 32) | b;
}

} // extern "C"
