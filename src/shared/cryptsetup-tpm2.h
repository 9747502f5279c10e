// The TPM2 side of unlocking a LUKS2 volume: finding its "vexmora-tpm2" token and unsealing the volume key.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "ask-password.h"
#include "cryptsetup-util.h"
#include "time-util.h"
#include "tpm2-luks2-token.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first "vexmora-tpm2" token from start_token on whose literal PCR mask is search_pcr_mask (0xFFFFFFFF: any).
// Tokens whose key slot can't be read are skipped. Every output is written on success only and owned by the caller.
// Returns 0, -ENXIO when no token fits, or the error of reading or parsing a token.
int find_tpm2_auto_data(struct crypt_device *cd, uint32_t search_pcr_mask, int start_token, uint32_t *ret_hash_pcr_mask,
                        uint16_t *ret_pcr_bank, struct iovec *ret_pubkey, uint32_t *ret_pubkey_pcr_mask,
                        uint16_t *ret_primary_alg, struct iovec **ret_blobs, size_t *ret_n_blobs,
                        struct iovec **ret_policy_hash, size_t *ret_n_policy_hash, struct iovec *ret_salt,
                        struct iovec *ret_srk, struct iovec *ret_pinseal_nv, Tpm2Flags *ret_flags, int *ret_keyslot,
                        int *ret_token);

// Unseals the volume key of a token (without blobs: the one blob in key_file, at key_file_offset, key_file_size
// bytes or all). A PIN comes from $PIN, which is taken out of the environment and erased at once (until then any
// process that may read our environment can see it), else from a prompt. Returns 0 with the key (erase it); -EAGAIN
// when no device was given and there is no TPM yet; -EREMOTE when a pinseal policy is asked for and neither the file
// nor the credentials have one; -ENOPKG when a PIN is needed, headless is set and $PIN is unset; -EACCES after five
// wrong PINs; -ENOLCK in dictionary-attack lockout; -EPERM when the policy does not match; or the error of a step.
int acquire_tpm2_key(const char *volume_name, const char *device, uint32_t hash_pcr_mask, uint16_t pcr_bank,
                     const struct iovec *pubkey, uint32_t pubkey_pcr_mask, const char *signature_path,
                     const char *pinseal_path, uint16_t primary_alg, const char *key_file, size_t key_file_size,
                     uint64_t key_file_offset, const struct iovec blobs[], size_t n_blobs,
                     const struct iovec policy_hash[], size_t n_policy_hash, const struct iovec *salt,
                     const struct iovec *srk, const struct iovec *pinseal_nv, Tpm2Flags flags, usec_t until,
                     const char *askpw_credential, AskPasswordFlags askpw_flags, struct iovec *ret_decrypted_key);

#ifdef __cplusplus
}
#endif
