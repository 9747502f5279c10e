// SipHash-2-4: initialization, incremental compression of 8-byte blocks and finalization.
#include "siphash24.h"

#include <endian.h>
#include <string.h>

#include "log.h"

namespace {

constexpr uint64_t rotl(uint64_t x, unsigned b) {
        return (x << b) | (x >> (64 - b));
}

inline void sipround(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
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

inline uint64_t load_le64(const uint8_t *p) {
        uint64_t m;
        memcpy(&m, p, sizeof(m));
        return le64toh(m);
}

// One message block: two compression rounds.
inline void compress_block(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3, uint64_t m) {
        v3 ^= m;
        sipround(v0, v1, v2, v3);
        sipround(v0, v1, v2, v3);
        v0 ^= m;
}

} // namespace

void siphash24_init(SipHash *state, const uint8_t k[16]) {
        assert_se(state);
        assert_se(k);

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

void siphash24_compress(const void *in, size_t inlen, SipHash *state) {
        assert_se(in);
        assert_se(state);

        const uint8_t *p = static_cast<const uint8_t *>(in), *end = p + inlen;
        unsigned left = unsigned(state->inlen & 7);
        state->inlen += inlen;

        uint64_t v0 = state->v0, v1 = state->v1, v2 = state->v2, v3 = state->v3;

        // Complete the block an earlier call left unfinished.
        if (left > 0) {
                for (; p < end && left < 8; p++, left++)
                        state->padding |= uint64_t(*p) << (left * 8);
                if (left < 8)
                        return;
                compress_block(v0, v1, v2, v3, state->padding);
                state->padding = 0;
        }

        for (; end - p >= 8; p += 8)
                compress_block(v0, v1, v2, v3, load_le64(p));

        for (unsigned i = 0; p < end; p++, i++)
                state->padding |= uint64_t(*p) << (i * 8);

        state->v0 = v0;
        state->v1 = v1;
        state->v2 = v2;
        state->v3 = v3;
}

uint64_t siphash24_finalize(SipHash *state) {
        assert_se(state);

        uint64_t v0 = state->v0, v1 = state->v1, v2 = state->v2, v3 = state->v3;
        // Only the low 8 bits of the length go into the last block.
        uint64_t b = state->padding | (state->inlen << 56);

        compress_block(v0, v1, v2, v3, b);
        v2 ^= 0xff;
        for (int i = 0; i < 4; i++)
                sipround(v0, v1, v2, v3);

        return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash24(const void *in, size_t inlen, const uint8_t k[16]) {
        assert_se(in);

        SipHash state;
        siphash24_init(&state, k);
        siphash24_compress(in, inlen, &state);
        return siphash24_finalize(&state);
}
