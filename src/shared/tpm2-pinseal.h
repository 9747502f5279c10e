// Pinseal policies: the local record of a PCR policy kept in a TPM NV index ("pinseal.json" or an encrypted system
// credential), a PIN as a TPM HMAC key, and public areas from files.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>

#include "owned.h"
#include "vexmora/vx-json.h"

#include "tpm2-object.h"
#include "tpm2-pcr-prediction.h"

// Empty (all zero) before loading and after tpm2_pinseal_policy_done().
typedef struct Tpm2PinsealPolicy {
        TPMI_ALG_HASH algorithm; // the PCR bank
        uint32_t nv_index;
        struct iovec nv_handle; // serialized TPM handles and marshalled areas, kept as bytes
        struct iovec nv_public;
        struct iovec srk_handle;
        struct iovec pin_public;
        struct iovec pin_private;
        vx_json_variant *prediction_json; // "pcrValues"
        Tpm2PCRPrediction prediction;     // of prediction_json in the bank of algorithm
} Tpm2PinsealPolicy;

#ifdef __cplusplus
extern "C" {
#endif

// "pinseal.json" (or path); a relative name is looked for in /run/vexmora, then /var/lib/vexmora. Both outputs are
// optional. -ENOENT when there is none.
int tpm2_pinseal_search_file(const char *path, FILE **ret_file, char **ret_path);
// 1 with the policy of the file, 0 with an empty policy when there is no file; else the error of searching,
// parsing or reading it.
int tpm2_pinseal_policy_load(const char *path, Tpm2PinsealPolicy *ret_policy);
// 1, the output untouched otherwise: -ENXIO for a missing field, -EADDRNOTAVAIL for an unknown one, -EINVAL for a
// wrong type or bank, the prediction's errors.
int tpm2_pinseal_policy_from_json(vx_json_variant *v, Tpm2PinsealPolicy *ret_policy);
// The first "pinseal.*" credential among the encrypted system credentials that opens under the host's key or the
// TPM and has the given SRK and NV handles (each optional). 1, 0 with an empty policy when none does, or the error
// of reading the directory. Credentials under the fixed fallback key are skipped: anyone who can put a file there
// could make one.
int tpm2_pinseal_policy_from_credentials(const struct iovec *srk_handle, const struct iovec *nv_handle,
                                         Tpm2PinsealPolicy *ret_policy);
void tpm2_pinseal_policy_done(Tpm2PinsealPolicy *policy);

// Dispatch callback: "sha1", "sha256", "sha384" or "sha512" in any case into a uint16_t.
int json_dispatch_tpm2_algorithm(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata);

// The PIN as an external HMAC-SHA256 key in the null hierarchy.
int tpm2_hmac_key_from_pin(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_AUTH *pin, Tpm2Handle **ret_handle);
// A file holding exactly one marshalled TPM2B_PUBLIC. -EINVAL for anything else, -EOPNOTSUPP without the libraries.
int tpm2_load_public_key_file(const char *path, TPM2B_PUBLIC *ret);

#ifdef __cplusplus
}

// Releases a policy in the caller's frame at scope exit: PinsealPolicyGuard g{&x};
using PinsealPolicyGuard = Owned<Tpm2PinsealPolicy, tpm2_pinseal_policy_done>;
#endif
