// Secrets sealed by tpm2_seal() or tpm2_calculate_seal() opened again on the TPM, and data sealed by tpm2_seal_data().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "tpm2-object.h"
#include "tpm2-pinseal.h"
#include "vexmora/vx-json.h"

#ifdef __cplusplus
extern "C" {
#endif

// One blob per policy shard (two with both a public key and a pinseal policy, else one); each blob's policy is
// satisfied on a fresh session and compared with its known digest, when given, before the TPM unseals it. The
// shards' data, in order, is the secret, which the caller owns. A PCR change during a session starts over, up to
// 30 times. pcr_bank 0xFFFF picks the best bank. -EPERM when the policy digests do not match, -ENOLCK in
// dictionary-attack lockout, -ENOTRECOVERABLE for other TPM failures (a wrong PIN among them).
int tpm2_unseal(Tpm2Context *c, uint32_t hash_pcr_mask, uint16_t pcr_bank, const struct iovec *pubkey,
                uint32_t pubkey_pcr_mask, vx_json_variant *signature, const char *pin,
                const Tpm2PinsealPolicy *pinseal_policy, uint16_t primary_alg, const struct iovec blobs[],
                size_t n_blobs, const struct iovec known_policy_hash[], size_t n_known_policy_hash,
                const struct iovec *srk, struct iovec *ret_secret);

// Data from separate public and private blobs (each used to its last byte) loaded under primary. -ESTALE when a
// PCR changed under the policy session.
int tpm2_unseal_data(Tpm2Context *c, const struct iovec *public_blob, const struct iovec *private_blob,
                     const Tpm2Handle *primary, const Tpm2Handle *policy_session, const Tpm2Handle *encryption_session,
                     struct iovec *ret_data);

// Imports a duplicated object (with its encrypted seed) under parent; the private part the TPM returns is
// ESYS-allocated.
int tpm2_import(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
                const TPM2B_PRIVATE *private_, const TPM2B_ENCRYPTED_SECRET *seed, TPM2B_PRIVATE **ret_private);

// Tests only: called after each shard's policy was built and before the TPM unseals it.
typedef void (*Tpm2UnsealHook)(Tpm2Context *c, void *userdata);
void tpm2_unseal_set_test_hook(Tpm2UnsealHook hook, void *userdata);

#ifdef __cplusplus
}
#endif
