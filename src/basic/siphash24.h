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
#endif
