// TPM2 NV indexes and the listing of populated TPM handles.
#pragma once

#include <stddef.h>

#include "tpm2-object.h"

#ifdef __cplusplus
extern "C" {
#endif

// Defines an NV index that holds one policy digest (a SHA-256 TPMT_HA, 34 bytes), writable only under its own
// write policy, readable by the owner: the requested index (-EEXIST when taken) or, for 0, a free one picked at
// random from 0x01800000-0x01BFFFFF. Every output may be NULL; the handle is never flushed when freed.
int tpm2_define_policy_nv_index(Tpm2Context *c, const Tpm2Handle *session, TPM2_HANDLE requested_nv_index,
                                const TPM2B_DIGEST *write_policy, TPM2_HANDLE *ret_nv_index, Tpm2Handle **ret_nv_handle,
                                TPM2B_NV_PUBLIC *ret_nv_public);
// Writes a 32-byte policy digest (else -EINVAL) into the index, authorized by the policy session.
int tpm2_write_policy_nv_index(Tpm2Context *c, const Tpm2Handle *policy_session, TPM2_HANDLE nv_index,
                               const Tpm2Handle *nv_handle, const TPM2B_DIGEST *policy_digest);
int tpm2_undefine_policy_nv_index(Tpm2Context *c, const Tpm2Handle *session, TPM2_HANDLE nv_index,
                                  const Tpm2Handle *nv_handle);

// Lists up to max populated handles from first_handle on into a new array. 1 when the TPM has more handles, 0 when
// the list is complete, or a negative errno (-ENOTRECOVERABLE when the TPM lists more than asked for).
int tpm2_get_capability_handles(Tpm2Context *c, TPM2_HANDLE first_handle, size_t max, TPM2_HANDLE **ret_handles,
                                size_t *ret_n_handles);

#ifdef __cplusplus
}
#endif
