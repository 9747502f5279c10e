// SHA-1, streaming.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA1_DIGEST_SIZE 20

// Caller-owned. The fill level of buffer is the bit count divided by 8, modulo 64.
typedef struct Sha1Context {
        uint32_t H[5];
        uint32_t bits[2]; // message length in bits: low word, high word
        uint8_t buffer[64];
} Sha1Context;

#ifdef __cplusplus
static_assert(offsetof(Sha1Context, bits) == 20);
static_assert(offsetof(Sha1Context, buffer) == 28);
static_assert(sizeof(Sha1Context) == 92);

extern "C" {
#endif

// Returns ctx.
Sha1Context *sha1_init_ctx(Sha1Context *ctx);
// The compression function: folds one 64-byte block into ctx->H.
void sha1_do_transform(Sha1Context *ctx, const uint8_t block[64]);
void sha1_process_bytes(const void *buffer, size_t len, Sha1Context *ctx);
// Writes the digest, zeroes the whole context and returns result.
uint8_t *sha1_finish_ctx(Sha1Context *ctx, uint8_t result[SHA1_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif
