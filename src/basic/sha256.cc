// SHA-256: streaming, one-shot and over a descriptor, and parsing of a digest written in hex.
#include "sha256.h"

#include <endian.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "hexdecoct.h"
#include "log.h"
#include "owned.h"

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr uint32_t K[64] = {
        0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
        0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
        0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
        0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
        0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
        0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
        0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
        0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U,
};

// First 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr uint32_t H0[8] = {
        0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU, 0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U,
};

// Has to be a power of two: sha256_process_bytes() rounds lengths down with a mask made from it.
constexpr size_t BLOCK = 64;
// A multiple of BLOCK (1024 blocks), so a full read that meets an empty context buffer leaves no
// tail behind.
constexpr size_t FD_CHUNK = 65536;

// Goes through memcpy, so p may have any alignment.
uint32_t load_be32(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        return be32toh(v);
}

// Compresses len bytes, a multiple of the block size.
void process_blocks(const uint8_t *data, size_t len, Sha256Context *ctx) {
        // Counts all of len up front, while the loop hashes whole blocks only; a remainder would
        // be counted but never hashed.
        ctx->total += len;

        for (; len >= BLOCK; data += BLOCK, len -= BLOCK) {
                uint32_t W[64];
                for (size_t t = 0; t < 16; t++)
                        W[t] = load_be32(data + 4 * t);
                // Stretches the 16 message words to 64, each new one built from four earlier ones,
                // so the order of t matters.
                for (size_t t = 16; t < 64; t++) {
                        uint32_t s0 = std::rotr(W[t - 15], 7) ^ std::rotr(W[t - 15], 18) ^ (W[t - 15] >> 3);
                        uint32_t s1 = std::rotr(W[t - 2], 17) ^ std::rotr(W[t - 2], 19) ^ (W[t - 2] >> 10);
                        W[t] = W[t - 16] + s0 + W[t - 7] + s1;
                }

                uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
                uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
                for (size_t t = 0; t < 64; t++) {
                        uint32_t S1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
                        uint32_t ch = (e & f) ^ (~e & g);
                        // T1 and T2 are taken from the old a to h before the shift below moves
                        // every variable down one place. All sums wrap modulo 2^32.
                        uint32_t T1 = h + S1 + ch + K[t] + W[t];
                        uint32_t S0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
                        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
                        uint32_t T2 = S0 + maj;
                        h = g;
                        g = f;
                        f = e;
                        e = d + T1;
                        d = c;
                        c = b;
                        b = a;
                        a = T1 + T2;
                }
                // Adding to the previous state chains this block to the ones before it.
                ctx->H[0] += a;
                ctx->H[1] += b;
                ctx->H[2] += c;
                ctx->H[3] += d;
                ctx->H[4] += e;
                ctx->H[5] += f;
                ctx->H[6] += g;
                ctx->H[7] += h;
        }
}

} // namespace

Sha256Context *sha256_init_ctx(Sha256Context *ctx) {
        assert_se(ctx);

        memcpy(ctx->H, H0, sizeof(H0));
        ctx->total = 0;
        // Marks the buffer as empty; its contents are never read beyond buflen, so they are left
        // as they are.
        ctx->buflen = 0;
        return ctx;
}

// Works in three steps: complete a block left over from earlier calls, compress the whole blocks
// in the new data, and keep the rest. On return buflen is below 64, which sha256_finish_ctx()
// relies on for its padding.
void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx) {
        assert_se(buffer);
        assert_se(ctx);

        const uint8_t *p = static_cast<const uint8_t *>(buffer);

        if (ctx->buflen > 0) {
                // With 50 bytes waiting and 100 arriving, 14 complete the block. Of the other 86,
                // 64 are compressed below and 22 are kept.
                size_t add = std::min(len, BLOCK - ctx->buflen);
                memcpy(ctx->buffer + ctx->buflen, p, add);
                ctx->buflen += add;
                p += add;
                len -= add;
                // The new data is used up. Going on would reach the final copy, which resets
                // buflen and would lose the waiting bytes.
                if (ctx->buflen < BLOCK)
                        return;
                process_blocks(ctx->buffer, BLOCK, ctx);
                ctx->buflen = 0;
        }

        if (len >= BLOCK) {
                // Aligned input is compressed in place with one call. Other input is copied block
                // by block into ctx->buffer, which is free at this point because any waiting bytes
                // have been compressed. The digest is the same either way.
                if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
                        // Rounds down to whole blocks: 200 becomes 192, leaving 8 bytes.
                        size_t whole = len & ~(BLOCK - 1);
                        process_blocks(p, whole, ctx);
                        p += whole;
                        len -= whole;
                } else
                        for (; len >= BLOCK; p += BLOCK, len -= BLOCK) {
                                memcpy(ctx->buffer, p, BLOCK);
                                process_blocks(ctx->buffer, BLOCK, ctx);
                        }
        }

        // Fewer than 64 bytes are left here, and they go to the start of the buffer. With none
        // left this just sets buflen to 0.
        memcpy(ctx->buffer, p, len);
        ctx->buflen = len;
}

// Pads the waiting bytes in place to one or two blocks, compresses them and writes H in big-endian
// order. H then holds the finished hash, so the context must be initialized again before it takes
// another message.
uint8_t *sha256_finish_ctx(Sha256Context *ctx, uint8_t result[SHA256_DIGEST_SIZE]) {
        assert_se(ctx);
        assert_se(result);

        size_t bytes = ctx->buflen;
        // total leaves out the bytes still waiting, so they are added here. The length covers the
        // message only, not the padding.
        uint64_t bits = (ctx->total + bytes) * 8;
        // Padding plus the 8-byte length must end on a block boundary: 56 mod 64 before the length.
        size_t pad = bytes >= 56 ? BLOCK + 56 - bytes : 56 - bytes;

        ctx->total += bytes;
        // pad is at least 1, so this marker always has room. 3 waiting bytes give pad 53 and one
        // block of 64; 60 give pad 60 and two blocks, 128 bytes, which is all of buffer.
        ctx->buffer[bytes] = 0x80;
        memset(ctx->buffer + bytes + 1, 0, pad - 1);
        uint64_t be_bits = htobe64(bits);
        memcpy(ctx->buffer + bytes + pad, &be_bits, sizeof(be_bits));

        // process_blocks() counts what it compresses; total already holds the message length.
        uint64_t total = ctx->total;
        process_blocks(ctx->buffer, bytes + pad + 8, ctx);
        ctx->total = total;
        ctx->buflen = 0;

        for (size_t i = 0; i < 8; i++) {
                uint32_t w = htobe32(ctx->H[i]);
                memcpy(result + 4 * i, &w, sizeof(w));
        }
        return result;
}

uint8_t *sha256_direct(const void *buffer, size_t len, uint8_t result[SHA256_DIGEST_SIZE]) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes(buffer, len, &ctx);
        return sha256_finish_ctx(&ctx, result);
}

// Reads from the current offset and leaves fd open. result is written only on success.
int sha256_fd(int fd, uint64_t max_size, uint8_t result[SHA256_DIGEST_SIZE]) {
        assert_se(result);

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(FD_CHUNK))};
        if (!buf)
                return -ENOMEM;

        Sha256Context ctx;
        sha256_init_ctx(&ctx);

        uint64_t total = 0;
        for (;;) {
                ssize_t n = read(fd, buf.get(), FD_CHUNK);
                if (n < 0)
                        return -errno;
                if (n == 0)
                        break;
                // Subtracting from the limit avoids an overflowing sum, and total never passes
                // max_size, so the difference cannot wrap. Data of exactly max_size bytes is
                // accepted. With max_size 100000, a first read of 65536 leaves 34464, and a second
                // full read gives -EFBIG.
                if (static_cast<uint64_t>(n) > max_size - total ||
                    static_cast<uint64_t>(n) > static_cast<uint64_t>(INT64_MAX) - total)
                        return -EFBIG;
                total += n;
                sha256_process_bytes(buf.get(), n, &ctx);
        }

        sha256_finish_ctx(&ctx, result);
        return 0;
}

int parse_sha256(const char *s, uint8_t result[SHA256_DIGEST_SIZE]) {
        assert_se(result);

        // Length and alphabet are both checked before decoding, so the decoder sees nothing but 64
        // hex digits.
        if (!s || strlen(s) != SHA256_DIGEST_SIZE * 2 || strspn(s, "0123456789abcdefABCDEF") != SHA256_DIGEST_SIZE * 2)
                return -EINVAL;

        Owned<void, free> data;
        size_t size = 0;
        if (int r = unhexmem_full(s, SHA256_DIGEST_SIZE * 2, false, data.put(), &size); r < 0)
                return r;
        // Guards the fixed-size copy below. result stays untouched on every failure.
        if (size != SHA256_DIGEST_SIZE)
                return -EINVAL;

        memcpy(result, data.get(), SHA256_DIGEST_SIZE);
        return 0;
}
