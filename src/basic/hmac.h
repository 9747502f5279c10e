// HMAC with SHA-256.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

// key must not be NULL and key_size must be above 0.
void hmac_sha256(const void *key, size_t key_size, const void *input, size_t input_size,
                 uint8_t res[SHA256_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif
