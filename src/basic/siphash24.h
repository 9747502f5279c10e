// SipHash-2-4, the keyed hash of every hash table, fed incrementally through a state on the stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"

// Streaming state: the four words, the bytes of an unfinished 8-byte block (little-endian) and
// the number of bytes fed so far. Owns nothing.
typedef struct SipHash {
        uint64_t v0;
        uint64_t v1;
        uint64_t v2;
        uint64_t v3;
        uint64_t padding;
        uint64_t inlen;
} SipHash;

#ifdef __cplusplus
extern "C" {
#endif

// Starts a hash under the 16-byte key k.
void siphash24_init(SipHash *state, const uint8_t k[16]);
// Feeds inlen bytes; in must not be NULL, even for inlen 0. Any split of a message gives the
// same result as feeding it at once.
void siphash24_compress(const void *in, size_t inlen, SipHash *state);
uint64_t siphash24_finalize(SipHash *state);
// The hash of inlen bytes under the key k in one call.
uint64_t siphash24(const void *in, size_t inlen, const uint8_t k[16]);

#ifdef __cplusplus
}

#include <endian.h>
#include <string.h>

// The same hash without calls, for hot paths that hash a whole key at once (the hash tables' own
// hashing); the exported functions above are built from these steps too.
namespace siphash24_inline {

constexpr uint64_t rotl(uint64_t x, unsigned b) {
        return (x << b) | (x >> (64 - b));
}

_always_inline_ void sipround(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
}

_always_inline_ uint64_t load_le64(const void *p) {
        uint64_t m;
        memcpy(&m, p, sizeof(m));
        return le64toh(m);
}

_always_inline_ void init(SipHash *state, const uint8_t k[16]) {
        uint64_t k0 = load_le64(k), k1 = load_le64(k + 8);
        *state = SipHash{
                .v0 = 0x736f6d6570736575ULL ^ k0,
                .v1 = 0x646f72616e646f6dULL ^ k1,
                .v2 = 0x6c7967656e657261ULL ^ k0,
                .v3 = 0x7465646279746573ULL ^ k1,
                .padding = 0,
                .inlen = 0,
        };
}

// One message block: two compression rounds.
_always_inline_ void compress_block(SipHash *s, uint64_t m) {
        s->v3 ^= m;
        sipround(s->v0, s->v1, s->v2, s->v3);
        sipround(s->v0, s->v1, s->v2, s->v3);
        s->v0 ^= m;
}

// The last block b (the tail bytes and the length byte), then the four finalization rounds.
_always_inline_ uint64_t finish(SipHash *s, uint64_t b) {
        compress_block(s, b);
        s->v2 ^= 0xff;
        sipround(s->v0, s->v1, s->v2, s->v3);
        sipround(s->v0, s->v1, s->v2, s->v3);
        sipround(s->v0, s->v1, s->v2, s->v3);
        sipround(s->v0, s->v1, s->v2, s->v3);
        return s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}

// Only the low 8 bits of the length go into the last block.
_always_inline_ uint64_t finalize(SipHash *s) {
        return finish(s, s->padding | (s->inlen << 56));
}

// siphash24() of the 8 bytes of x as they lie in memory.
_always_inline_ uint64_t hash_word(uint64_t x, const uint8_t k[16]) {
        SipHash s;
        init(&s, k);
        compress_block(&s, le64toh(x));
        return finish(&s, uint64_t{8} << 56);
}

// siphash24() of inlen bytes at in.
_always_inline_ uint64_t hash(const void *in, size_t inlen, const uint8_t k[16]) {
        const uint8_t *p = static_cast<const uint8_t *>(in);
        SipHash s;
        init(&s, k);
        size_t n = inlen;
        for (; n >= 8; p += 8, n -= 8)
                compress_block(&s, load_le64(p));
        uint64_t tail = 0;
        if (n > 0 && inlen >= 8)
                // The last 8 bytes of the message, without the ones already compressed.
                tail = load_le64(p + n - 8) >> (64 - 8 * n);
        else
                for (size_t i = 0; i < n; i++)
                        tail |= uint64_t{p[i]} << (8 * i);
        return finish(&s, tail | (uint64_t{inlen} << 56));
}

} // namespace siphash24_inline
#endif
