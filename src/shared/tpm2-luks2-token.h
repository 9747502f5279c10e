// The "vexmora-tpm2" LUKS2 token: its JSON record, and the PCR arrays and shard arrays it is made of.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vexmora/vx-json.h"

// What a TPM2 token asks of the unlocking side.
typedef enum Tpm2Flags : uint32_t {
        TPM2_FLAGS_USE_PIN = 1 << 0,     // "tpm2-pin"
        TPM2_FLAGS_USE_PINSEAL = 1 << 1, // "tpm2_pinseal"
} Tpm2Flags;

#ifdef __cplusplus
extern "C" {
#endif

// [0, 7, …] of the bits of mask, ascending; [] for 0.
int tpm2_make_pcr_json_array(uint32_t mask, vx_json_variant **ret);
// The mask of an array of PCR numbers 0…23 (repeats allowed). -EINVAL for anything else. ret may be NULL.
int tpm2_parse_pcr_json_array(vx_json_variant *v, uint32_t *ret);

// n (at least 1) byte strings through encoder: one as a plain value, more as an array.
int tpm2_make_shard_array(const struct iovec data[], size_t n, int (*encoder)(vx_json_variant **, const void *, size_t),
                          vx_json_variant **ret);
// The reverse through decoder; a plain value is one shard. -EINVAL for an empty array, the decoder's errors,
// -ENOMEM. The caller frees the array with iovec_array_free().
int tpm2_parse_shard_array(vx_json_variant *v, const char *name, int (*decoder)(vx_json_variant *, struct iovec *),
                           struct iovec **ret_data, size_t *ret_n);

// The token object. pubkey, salt, srk and pinseal_nv may be NULL or empty: they are then left out. -EINVAL
// for a public-key PCR mask without a public key (no reader takes such a token), or the errors of building.
int tpm2_make_luks2_json(int keyslot, uint32_t hash_pcr_mask, uint16_t pcr_bank, const struct iovec *pubkey,
                         uint32_t pubkey_pcr_mask, uint16_t primary_alg, const struct iovec blobs[], size_t n_blobs,
                         const struct iovec policy_hash[], size_t n_policy_hash, const struct iovec *salt,
                         const struct iovec *srk, const struct iovec *pinseal_nv, Tpm2Flags flags,
                         vx_json_variant **ret);
// Reads and checks a token; every output may be NULL and is written only on success. A missing bank reads as
// 0xffff, a missing primary algorithm as ECC. Returns 0, -EUCLEAN when the key slot is asked for and can't be
// read, -EINVAL for a malformed field, the decoders' errors, -ENOMEM.
int tpm2_parse_luks2_json(vx_json_variant *v, int *ret_keyslot, uint32_t *ret_hash_pcr_mask, uint16_t *ret_pcr_bank,
                          struct iovec *ret_pubkey, uint32_t *ret_pubkey_pcr_mask, uint16_t *ret_primary_alg,
                          struct iovec **ret_blobs, size_t *ret_n_blobs, struct iovec **ret_policy_hash,
                          size_t *ret_n_policy_hash, struct iovec *ret_salt, struct iovec *ret_srk,
                          struct iovec *ret_pinseal_nv, Tpm2Flags *ret_flags);

#ifdef __cplusplus
}
#endif
