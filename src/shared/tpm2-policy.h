// TPM2 sessions, authorization values, digests and names, and policy digests computed without a TPM.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/uio.h>

#include "tpm2-object.h"
#include "tpm2-pcr-prediction.h"
#include "tpm2-pcr.h"
#include "tpm2-pinseal.h"

#ifdef __cplusplus
extern "C" {
#endif

// A salted HMAC session under primary with command and response parameters encrypted (AES-128-CFB).
int tpm2_make_encryption_session(Tpm2Context *c, const Tpm2Handle *primary, const Tpm2Handle *bind_key,
                                 Tpm2Handle **ret_session);
// A policy session accompanied by an encryption session from tpm2_make_encryption_session() (-EINVAL for another).
int tpm2_make_policy_session(Tpm2Context *c, const Tpm2Handle *primary, const Tpm2Handle *encryption_session,
                             Tpm2Handle **ret_session);
// The policy commands extend the session's policy; each digest output may be NULL (ESYS-allocated otherwise).
int tpm2_policy_auth_value(Tpm2Context *c, const Tpm2Handle *session, TPM2B_DIGEST **ret_policy_digest);
int tpm2_policy_signed_hmac_sha256(Tpm2Context *c, const Tpm2Handle *session, const Tpm2Handle *hmac_key_handle,
                                   const struct iovec *hmac_key, TPM2B_DIGEST **ret_policy_digest);
int tpm2_get_policy_digest(Tpm2Context *c, const Tpm2Handle *session, TPM2B_DIGEST **ret_policy_digest);

// The authorization of handle: from a PIN (hashed and trimmed), or as given. NULL does nothing.
int tpm2_set_auth(Tpm2Context *c, const Tpm2Handle *handle, const char *pin);
int tpm2_set_auth_binary(Tpm2Context *c, const Tpm2Handle *handle, const TPM2B_AUTH *auth);
// SHA-256 of the PIN with trailing zero bytes removed, as the TPM compares authorization values.
int tpm2_auth_value_from_pin(TPMI_ALG_HASH alg, const char *pin, TPM2B_AUTH *ret_auth);

// SHA-256 over the buffers; extending hashes the digest's old value first. Not extending with no buffers gives the
// 32 zero bytes a policy starts from. -EOPNOTSUPP for another algorithm or an extended digest not of 32 bytes.
int tpm2_digest_many(TPMI_ALG_HASH alg, TPM2B_DIGEST *digest, const struct iovec data[], size_t n_data, bool extend);
int tpm2_digest_many_digests(TPMI_ALG_HASH alg, TPM2B_DIGEST *digest, const TPM2B_DIGEST data[], size_t n_data,
                             bool extend);

// The names the TPM gives these public areas (SHA-256 name algorithm only).
int tpm2_calculate_pubkey_name(const TPMT_PUBLIC *public_, TPM2B_NAME *ret_name);
int tpm2_calculate_nv_index_name(const TPMS_NV_PUBLIC *nv_public, TPM2B_NAME *ret_name);

// Extend a 32-byte policy digest in place as the TPM would for the command.
int tpm2_calculate_policy_auth_value(TPM2B_DIGEST *digest);
int tpm2_calculate_policy_signed(TPM2B_DIGEST *digest, const TPM2B_NAME *name);
int tpm2_calculate_policy_authorize_nv(const TPM2B_NV_PUBLIC *nv_public, TPM2B_DIGEST *digest);

// The policy assertions the sealed secrets use, calculated (extending *digest in place) and on a policy session
// (ret_policy_digest as for tpm2_get_policy_digest()). A PolicyOR takes 1 to 8 branches: 0 is -EINVAL, more is
// -E2BIG calculated and -EOPNOTSUPP on a session. A PolicyPCR whose PCRs changed under the session is -EUCLEAN.
int tpm2_calculate_policy_pcr(const Tpm2PCRValue *pcr_values, size_t n_pcr_values, TPM2B_DIGEST *digest);
int tpm2_calculate_policy_or(const TPM2B_DIGEST *branches, size_t n_branches, TPM2B_DIGEST *digest);
// Without a reference as with an empty one.
int tpm2_calculate_policy_authorize(const TPM2B_PUBLIC *public_, const TPM2B_DIGEST *policy_ref, TPM2B_DIGEST *digest);
// Authorize (public_) or AuthorizeNV (pinseal policy, not both: -EOPNOTSUPP), then PolicyPCR, then AuthValue.
int tpm2_calculate_sealing_policy(const Tpm2PCRValue *pcr_values, size_t n_pcr_values, const TPM2B_PUBLIC *public_,
                                  bool use_pin, const Tpm2PinsealPolicy *pinseal_policy, TPM2B_DIGEST *digest);
// One PolicyPCR over the PCRs with a single predicted value, then a PolicyOR of its values for each other PCR. PCRs
// without a value in the bank are passed over; more than 8 values are -E2BIG calculated, -EBADMSG on a session.
int tpm2_calculate_policy_super_pcr(const Tpm2PCRPrediction *prediction, uint16_t algorithm, TPM2B_DIGEST *digest);
int tpm2_policy_super_pcr(Tpm2Context *c, const Tpm2Handle *session, const Tpm2PCRPrediction *prediction,
                          uint16_t algorithm);

int tpm2_policy_pcr(Tpm2Context *c, const Tpm2Handle *session, const TPML_PCR_SELECTION *pcr_selection,
                    TPM2B_DIGEST **ret_policy_digest);
int tpm2_policy_or(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_DIGEST *branches, size_t n_branches,
                   TPM2B_DIGEST **ret_policy_digest);
int tpm2_policy_authorize_nv(Tpm2Context *c, const Tpm2Handle *session, const Tpm2Handle *nv_handle,
                             TPM2B_DIGEST **ret_policy_digest);

// The signature in a signed PCR policy document for the selection's bank and PCRs, the key fingerprint and the
// policy digest: -ENXIO when there is none, -EINVAL for a malformed document. The caller frees it.
int find_signature(vx_json_variant *v, const TPML_PCR_SELECTION *pcr_selection, const void *fp, size_t fp_size,
                   const void *policy, size_t policy_size, void **ret_signature, size_t *ret_signature_size);
// PolicyAuthorize by public_: of the current PCRs' policy when the document holds a signature of it, else of nothing.
int tpm2_policy_authorize(Tpm2Context *c, const Tpm2Handle *session, const TPML_PCR_SELECTION *pcr_selection,
                          const TPM2B_PUBLIC *public_, const void *fp, size_t fp_size, vx_json_variant *signature_json,
                          TPM2B_DIGEST **ret_policy_digest);
// The session counterpart of tpm2_calculate_sealing_policy(): signed PCRs, pinseal, literal PCRs, PIN.
int tpm2_build_sealing_policy(Tpm2Context *c, const Tpm2Handle *session, uint32_t hash_pcr_mask, uint16_t pcr_bank,
                              const TPM2B_PUBLIC *public_, const void *fp, size_t fp_size, uint32_t pubkey_pcr_mask,
                              vx_json_variant *signature_json, bool use_pin, const Tpm2PinsealPolicy *pinseal_policy,
                              TPM2B_DIGEST **ret_policy_digest);

void tpm2_log_debug_buffer(const void *buffer, size_t size, const char *msg);
void tpm2_log_debug_digest(const TPM2B_DIGEST *digest, const char *msg);
void tpm2_log_debug_name(const TPM2B_NAME *name, const char *msg);

#ifdef __cplusplus
}
#endif
