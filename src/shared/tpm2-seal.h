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
// The template of the transient primary key of the legacy mode for ECC or RSA; -EOPNOTSUPP for other algorithms.
int tpm2_get_legacy_template(TPMI_ALG_PUBLIC alg, TPMT_PUBLIC *ret_template);
// Up to 255 bytes sealed under primary; -E2BIG for more. Both outputs are optional.
int tpm2_seal_data(Tpm2Context *c, const struct iovec *data, const Tpm2Handle *primary, const Tpm2Handle *session,
                   const TPM2B_DIGEST *policy, struct iovec *ret_public, struct iovec *ret_private);

// A secret sealed for the TPM holding the parent key without talking to it: a blob with a seed, which the TPM
// imports under the parent (handle 0 is the SRK at 0x81000001; a transient one warns; other than transient or
// persistent is -EINVAL), and the parent's serialized handle. Either the secret is given (up to 128 bytes, else
// -EOVERFLOW) or 32 random bytes are returned in ret_secret.
int tpm2_calculate_seal(TPM2_HANDLE parent_handle, const TPM2B_PUBLIC *parent_public, const TPMA_OBJECT *attributes,
                        const struct iovec *secret, const TPM2B_DIGEST *policy, const char *pin,
                        struct iovec *ret_secret, struct iovec *ret_blob, struct iovec *ret_serialized_parent);
// The key derivations of the duplication format: the counter-mode HMAC KDF (bits not a multiple of 8 keep only
// the low bits of the first byte) and the single-step hash KDF with the label and both parties' infos.
int tpm2_kdfa(TPMI_ALG_HASH hash_alg, const void *key, size_t key_len, const char *label, const void *context,
              size_t context_len, size_t bits, void **ret_key, size_t *ret_key_len);
int tpm2_kdfe(TPMI_ALG_HASH hash_alg, const void *shared_secret, size_t shared_secret_len, const char *label,
              const void *context_u, size_t context_u_size, const void *context_v, size_t context_v_size, size_t bits,
              void **ret_key, size_t *ret_key_len);

#ifdef __cplusplus
}
#endif
