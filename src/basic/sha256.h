// SHA-256: streaming, one-shot and over a descriptor, and parsing of a digest written in hex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "macro.h"

#define SHA256_DIGEST_SIZE 32

// Caller-owned, usually on the stack.
typedef struct Sha256Context {
        uint32_t H[8];       // running hash
        uint64_t total;      // bytes already compressed
        uint32_t buflen;     // bytes waiting in buffer
        uint8_t buffer[128]; // two blocks, so that finishing can pad into a second one
} Sha256Context;

#ifdef __cplusplus
static_assert(offsetof(Sha256Context, total) == 32);
static_assert(offsetof(Sha256Context, buflen) == 40);
static_assert(offsetof(Sha256Context, buffer) == 44);
static_assert(sizeof(Sha256Context) == 176);

extern "C" {
#endif

// Returns ctx.
Sha256Context *sha256_init_ctx(Sha256Context *ctx);
// buffer must not be NULL, even for len 0.
void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx);
// Writes the digest and returns result. The context is not wiped.
uint8_t *sha256_finish_ctx(Sha256Context *ctx, uint8_t result[SHA256_DIGEST_SIZE]);
// Returns result.
uint8_t *sha256_direct(const void *buffer, size_t len, uint8_t result[SHA256_DIGEST_SIZE]);

// Hashes what fd holds up to its end. Returns 0; -errno when a read fails (EINTR included);
// -EFBIG when the data is longer than max_size; -ENOMEM.
int sha256_fd(int fd, uint64_t max_size, uint8_t result[SHA256_DIGEST_SIZE]);

// Returns 0, or -EINVAL unless s is exactly 64 hexadecimal digits (either case).
int parse_sha256(const char *s, uint8_t result[SHA256_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif
