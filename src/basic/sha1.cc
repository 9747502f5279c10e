// SHA-1, streaming.
#include "sha1.h"

#include <endian.h>
#include <string.h>

#include <bit>

#include "log.h"
#include "memory-util.h"

namespace {

// Computes a SHA-1 digest over a message that arrives in pieces of any length. Input is gathered
// in the context's 64-byte buffer, and each time that is full it is folded into the running hash
// H. How full the buffer is follows from the bit count alone, so count and buffer have to advance
// together. Finishing sends the padding and the length down the same path as the data, then writes
// H in big-endian order. A context must be initialized before its first use and again after
// finishing, which wipes it.
constexpr uint32_t H0[5] = {0x67452301U, 0xefcdab89U, 0x98badcfeU, 0x10325476U, 0xc3d2e1f0U};

// The low word is enough, because 2^32 bits is a whole number of 512-bit blocks. After 100 bytes
// it holds 800, and 800 / 8 % 64 gives 36.
size_t fill_level(const Sha1Context *ctx) {
        return (ctx->bits[0] / 8) % 64;
}

} // namespace

Sha1Context *sha1_init_ctx(Sha1Context *ctx) {
        assert_se(ctx);

        memcpy(ctx->H, H0, sizeof(H0));
        // A zero count also marks the buffer as empty, so its old bytes need no clearing.
        ctx->bits[0] = ctx->bits[1] = 0;
        return ctx;
}

void sha1_do_transform(Sha1Context *ctx, const uint8_t block[64]) {
        assert_se(ctx);
        assert_se(block);

        uint32_t W[80];
        for (size_t t = 0; t < 16; t++) {
                uint32_t w;
                // Copying puts no alignment demand on block; SHA-1 reads its words as big-endian.
                memcpy(&w, block + 4 * t, sizeof(w));
                W[t] = be32toh(w);
        }
        for (size_t t = 16; t < 80; t++)
                W[t] = std::rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

        uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3], e = ctx->H[4];
        for (size_t t = 0; t < 80; t++) {
                uint32_t f, k;
                if (t < 20) {
                        f = (b & c) | (~b & d);
                        k = 0x5a827999U;
                } else if (t < 40) {
                        f = b ^ c ^ d;
                        k = 0x6ed9eba1U;
                } else if (t < 60) {
                        f = (b & c) | (b & d) | (c & d);
                        k = 0x8f1bbcdcU;
                } else {
                        f = b ^ c ^ d;
                        k = 0xca62c1d6U;
                }
                // Computed before the shift below overwrites e and a; the unsigned sums wrap
                // modulo 2^32, as SHA-1 requires.
                uint32_t temp = std::rotl(a, 5) + f + e + k + W[t];
                e = d;
                d = c;
                c = std::rotl(b, 30);
                b = a;
                a = temp;
        }
        // Added to the old state, not assigned, so that the hash depends on the earlier blocks as
        // well.
        ctx->H[0] += a;
        ctx->H[1] += b;
        ctx->H[2] += c;
        ctx->H[3] += d;
        ctx->H[4] += e;
}

void sha1_process_bytes(const void *buffer, size_t len, Sha1Context *ctx) {
        assert_se(ctx);
        assert_se(buffer || len == 0);

        const uint8_t *p = static_cast<const uint8_t *>(buffer);
        // Must be read before the count is raised. With 60 bytes held and 10 arriving, reading it
        // afterwards would give 6 instead of 60.
        size_t fill = fill_level(ctx);

        // 64-bit bit count kept as two words; len * 8 may itself exceed 32 bits.
        uint64_t count = (static_cast<uint64_t>(ctx->bits[1]) << 32 | ctx->bits[0]) + static_cast<uint64_t>(len) * 8;
        ctx->bits[0] = static_cast<uint32_t>(count);
        ctx->bits[1] = static_cast<uint32_t>(count >> 32);

        while (len > 0) {
                // In that example the first pass takes 4 bytes and compresses the block, and the
                // second stores the other 6.
                size_t add = len < 64 - fill ? len : 64 - fill;
                memcpy(ctx->buffer + fill, p, add);
                fill += add;
                p += add;
                len -= add;
                if (fill == 64) {
                        sha1_do_transform(ctx, ctx->buffer);
                        fill = 0;
                }
        }
}

uint8_t *sha1_finish_ctx(Sha1Context *ctx, uint8_t result[SHA1_DIGEST_SIZE]) {
        assert_se(ctx);
        assert_se(result);

        // Saved first, since the padding below goes through sha1_process_bytes() and is counted
        // too.
        uint64_t bits = static_cast<uint64_t>(ctx->bits[1]) << 32 | ctx->bits[0];

        static const uint8_t one = 0x80, zero = 0;
        sha1_process_bytes(&one, 1, ctx);
        // Stops with 8 bytes free for the length. A 3-byte message gets 52 zeros; a 60-byte one
        // gets 59, running into a second block.
        while (fill_level(ctx) != 56)
                sha1_process_bytes(&zero, 1, ctx);

        uint64_t be_bits = htobe64(bits);
        // Fills the block to exactly 64 bytes, which triggers the last compression.
        sha1_process_bytes(&be_bits, sizeof(be_bits), ctx);

        for (size_t i = 0; i < 5; i++) {
                uint32_t w = htobe32(ctx->H[i]);
                memcpy(result + 4 * i, &w, sizeof(w));
        }
        explicit_bzero_safe(ctx, sizeof(*ctx));
        return result;
}
