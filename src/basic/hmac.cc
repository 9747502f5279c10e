// HMAC with SHA-256.
#include "hmac.h"

#include <string.h>

#include "log.h"
#include "memory-util.h"
#include "owned.h"

namespace {

// Computes a keyed SHA-256 digest in two passes over one reused context: the first hashes the
// inner pad and the message, the second the outer pad and the first digest. Keys are brought to
// this block size first, and all intermediate buffers are wiped when the function returns.
constexpr size_t HMAC_BLOCK_SIZE = 64;

} // namespace

void hmac_sha256(const void *key, size_t key_size, const void *input, size_t input_size,
                 uint8_t res[SHA256_DIGEST_SIZE]) {
        assert_se(key);
        assert_se(key_size > 0);
        assert_se(res);

        uint8_t inner_pad[HMAC_BLOCK_SIZE] = {}, outer_pad[HMAC_BLOCK_SIZE] = {};
        uint8_t inner_digest[SHA256_DIGEST_SIZE];
        Sha256Context ctx;
        // Everything here is derived from the key.
        ScopeGuard erase{[&] {
                explicit_bzero_safe(inner_pad, sizeof(inner_pad));
                explicit_bzero_safe(outer_pad, sizeof(outer_pad));
                explicit_bzero_safe(inner_digest, sizeof(inner_digest));
                explicit_bzero_safe(&ctx, sizeof(ctx));
        }};

        // A key longer than a block is replaced by its 32-byte digest; a 64-byte key is still used
        // as it is. The bytes behind it stay zero from the initialization.
        if (key_size > HMAC_BLOCK_SIZE) {
                sha256_direct(key, key_size, inner_pad);
                memcpy(outer_pad, inner_pad, SHA256_DIGEST_SIZE);
        } else {
                memcpy(inner_pad, key, key_size);
                memcpy(outer_pad, key, key_size);
        }
        for (size_t i = 0; i < HMAC_BLOCK_SIZE; i++) {
                inner_pad[i] ^= 0x36;
                outer_pad[i] ^= 0x5c;
        }

        sha256_init_ctx(&ctx);
        sha256_process_bytes(inner_pad, sizeof(inner_pad), &ctx);
        // An empty message may come as NULL; a non-empty one may not.
        if (input_size > 0)
                sha256_process_bytes(input, input_size, &ctx);
        sha256_finish_ctx(&ctx, inner_digest);

        // The context must be started afresh, since it still holds the finished inner hash.
        sha256_init_ctx(&ctx);
        sha256_process_bytes(outer_pad, sizeof(outer_pad), &ctx);
        sha256_process_bytes(inner_digest, sizeof(inner_digest), &ctx);
        sha256_finish_ctx(&ctx, res);
}
