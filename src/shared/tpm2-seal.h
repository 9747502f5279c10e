// Secrets sealed on a TPM: HMAC key shards bound to policy digests, and caller-given data under a primary key.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "tpm2-object.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where the TPM's random bytes were already fed to the kernel pool during this boot.
#define TPM2_RNG_CREDITED_PATH "/run/vexmora/tpm-rng-credited"

// A fresh secret of 32 bytes per policy digest (one shard without any), each shard sealed under its policy and,
// with pin, under the PIN. ret_srk selects sealing under the SRK or the persistent or transient key at
// seal_key_handle (-ENOENT when none is there, -EINVAL for another range) and receives its serialized handle;
// without it a transient primary key is made, ECC when the TPM takes it, else RSA, and its algorithm returned. The
// caller owns every output.
int tpm2_seal(Tpm2Context *c, uint32_t seal_key_handle, const TPM2B_DIGEST policy_hash[], size_t n_policy,
              const char *pin, struct iovec *ret_secret, struct iovec **ret_blobs, size_t *ret_n_blobs,
              uint16_t *ret_primary_alg, struct iovec *ret_srk);
// Up to 255 bytes sealed under primary; -E2BIG for more. Both outputs are optional.
int tpm2_seal_data(Tpm2Context *c, const struct iovec *data, const Tpm2Handle *primary, const Tpm2Handle *session,
                   const TPM2B_DIGEST *policy, struct iovec *ret_public, struct iovec *ret_private);

#ifdef __cplusplus
}
#endif
