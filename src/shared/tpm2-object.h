// TPM2 objects held through handles, the storage root key, creating and loading objects, public-area marshalling.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "tpm2-context.h"

// One object or session in the TPM, tied to its context (a reference on it).
typedef struct Tpm2Handle {
        Tpm2Context *context;
        ESYS_TR object;     // ESYS_TR_NONE until set
        bool flush_on_free; // transient objects and sessions: flushed from the TPM when the handle is freed
} Tpm2Handle;

// The TCG-reserved persistent handle of the storage root key.
#define TPM2_SRK_HANDLE UINT32_C(0x81000001)

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0 or -ENOMEM. The handle starts with object ESYS_TR_NONE and flush_on_free set.
int tpm2_handle_new(Tpm2Context *c, Tpm2Handle **ret_handle);
Tpm2Handle *tpm2_handle_free(Tpm2Handle *h);
void tpm2_handle_freep(Tpm2Handle **h);

// The object at a TPM handle number (NV index, transient or persistent): 1 when present (requested outputs set;
// the handle is not flushed when freed), 0 when not present (requested outputs set to NULL), -EINVAL for other
// handle ranges, -ENOTRECOVERABLE. Every output may be NULL; the public area and names are ESYS-allocated.
int tpm2_index_to_handle(Tpm2Context *c, TPM2_HANDLE tpm_handle, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public,
                         TPM2B_NAME **ret_name, TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle);
// -EOPNOTSUPP when the ESYS library is too old to tell.
int tpm2_index_from_handle(Tpm2Context *c, const Tpm2Handle *handle, TPM2_HANDLE *ret_index);

int tpm2_get_srk(Tpm2Context *c, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public, TPM2B_NAME **ret_name,
                 TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle);
// The SRK templates: RSA 2048 ("L-1") and ECC NIST P-256 ("L-2"); -EOPNOTSUPP for other algorithms.
int tpm2_get_srk_template(TPMI_ALG_PUBLIC alg, TPMT_PUBLIC *ret_template);
// ECC when the TPM supports it, else RSA; -EOPNOTSUPP for neither.
int tpm2_get_best_srk_template(Tpm2Context *c, TPMT_PUBLIC *ret_template);
// 0 when the SRK existed, 1 when it was created and made persistent now; outputs as tpm2_get_srk(). -EDEADLK
// when the owner hierarchy refuses the empty authorization.
int tpm2_get_or_create_srk(Tpm2Context *c, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public, TPM2B_NAME **ret_name,
                           TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle);

// A primary key in the owner hierarchy. -EDEADLK on an authorization failure.
int tpm2_create_primary(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_PUBLIC *template_,
                        const TPM2B_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public, Tpm2Handle **ret_handle);
int tpm2_create(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPMT_PUBLIC *template_,
                const TPMS_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public, TPM2B_PRIVATE **ret_private);
// tpm2_create() and tpm2_load() in one command where the TPM has it.
int tpm2_create_loaded(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session,
                       const TPMT_PUBLIC *template_, const TPMS_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public,
                       TPM2B_PRIVATE **ret_private, Tpm2Handle **ret_handle);
// -ENOLCK while the TPM is in dictionary-attack lockout.
int tpm2_load(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
              const TPM2B_PRIVATE *private_, Tpm2Handle **ret_handle);
int tpm2_load_external(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
                       const TPM2B_SENSITIVE *private_, Tpm2Handle **ret_handle);
int tpm2_get_name(Tpm2Context *c, const Tpm2Handle *handle, TPM2B_NAME **ret_name);

// The structures in TPM wire format, in new heap buffers.
int tpm2_marshal_public(const TPM2B_PUBLIC *public_, void **ret, size_t *ret_size);
int tpm2_marshal_nv_public(const TPM2B_NV_PUBLIC *nv_public, void **ret, size_t *ret_size);
// The data must hold exactly one structure: trailing bytes are -ENOTRECOVERABLE.
int tpm2_unmarshal_nv_public(const void *data, size_t size, TPM2B_NV_PUBLIC *ret_nv_public);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedTpm2Handle = Owned<Tpm2Handle, tpm2_handle_free>;
#endif
