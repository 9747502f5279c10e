// The TPM2 software stack opened at run time, and a connection to a TPM with the capabilities it reported.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti.h>

#include "macro.h"

// One connection to a TPM. Read-only once built, except for its reference count.
typedef struct Tpm2Context {
        unsigned n_ref;
        void *tcti_module;       // NULL when ESYS picked its own transport
        TSS2_TCTI_CONTEXT *tcti; // initialised by the module; NULL with ESYS's own transport
        ESYS_CONTEXT *esys;
        TPMS_ALG_PROPERTY *algorithms;
        size_t n_algorithms;
        TPMA_CC *commands; // the low 16 bits are the command index
        size_t n_commands;
        TPM2_ECC_CURVE *ecc_curves; // may be empty
        size_t n_ecc_curves;
        TPML_PCR_SELECTION pcr_banks;
} Tpm2Context;

#ifdef __cplusplus
extern "C" {
#endif

// The functions of the stack's libraries, bound by dlopen_tpm2() for every TPM2 module.
extern decltype(&Esys_Create) sym_Esys_Create;
extern decltype(&Esys_CreateLoaded) sym_Esys_CreateLoaded;
extern decltype(&Esys_CreatePrimary) sym_Esys_CreatePrimary;
extern decltype(&Esys_EvictControl) sym_Esys_EvictControl;
extern decltype(&Esys_Finalize) sym_Esys_Finalize;
extern decltype(&Esys_FlushContext) sym_Esys_FlushContext;
extern decltype(&Esys_Free) sym_Esys_Free;
extern decltype(&Esys_GetCapability) sym_Esys_GetCapability;
extern decltype(&Esys_GetRandom) sym_Esys_GetRandom;
extern decltype(&Esys_Import) sym_Esys_Import;
extern decltype(&Esys_Initialize) sym_Esys_Initialize;
extern decltype(&Esys_Load) sym_Esys_Load;
extern decltype(&Esys_LoadExternal) sym_Esys_LoadExternal;
extern decltype(&Esys_NV_DefineSpace) sym_Esys_NV_DefineSpace;
extern decltype(&Esys_NV_UndefineSpace) sym_Esys_NV_UndefineSpace;
extern decltype(&Esys_NV_Write) sym_Esys_NV_Write;
extern decltype(&Esys_PCR_Extend) sym_Esys_PCR_Extend;
extern decltype(&Esys_PCR_Read) sym_Esys_PCR_Read;
extern decltype(&Esys_PolicyAuthValue) sym_Esys_PolicyAuthValue;
extern decltype(&Esys_PolicyAuthorize) sym_Esys_PolicyAuthorize;
extern decltype(&Esys_PolicyAuthorizeNV) sym_Esys_PolicyAuthorizeNV;
extern decltype(&Esys_PolicyGetDigest) sym_Esys_PolicyGetDigest;
extern decltype(&Esys_PolicyOR) sym_Esys_PolicyOR;
extern decltype(&Esys_PolicyPCR) sym_Esys_PolicyPCR;
extern decltype(&Esys_PolicySigned) sym_Esys_PolicySigned;
extern decltype(&Esys_ReadPublic) sym_Esys_ReadPublic;
extern decltype(&Esys_StartAuthSession) sym_Esys_StartAuthSession;
extern decltype(&Esys_Startup) sym_Esys_Startup;
extern decltype(&Esys_TestParms) sym_Esys_TestParms;
extern decltype(&Esys_TR_Close) sym_Esys_TR_Close;
extern decltype(&Esys_TR_Deserialize) sym_Esys_TR_Deserialize;
extern decltype(&Esys_TR_FromTPMPublic) sym_Esys_TR_FromTPMPublic;
extern decltype(&Esys_TR_GetName) sym_Esys_TR_GetName;
extern decltype(&Esys_TR_Serialize) sym_Esys_TR_Serialize;
extern decltype(&Esys_TR_SetAuth) sym_Esys_TR_SetAuth;
extern decltype(&Esys_TRSess_GetAttributes) sym_Esys_TRSess_GetAttributes;
extern decltype(&Esys_TRSess_GetNonceTPM) sym_Esys_TRSess_GetNonceTPM;
extern decltype(&Esys_TRSess_SetAttributes) sym_Esys_TRSess_SetAttributes;
extern decltype(&Esys_Unseal) sym_Esys_Unseal;
extern decltype(&Esys_VerifySignature) sym_Esys_VerifySignature;
// NULL with an ESYS library too old to have it.
extern decltype(&Esys_TR_GetTpmHandle) sym_Esys_TR_GetTpmHandle;

extern decltype(&Tss2_RC_Decode) sym_Tss2_RC_Decode;

extern decltype(&Tss2_MU_TPM2_CC_Marshal) sym_Tss2_MU_TPM2_CC_Marshal;
extern decltype(&Tss2_MU_TPM2_HANDLE_Marshal) sym_Tss2_MU_TPM2_HANDLE_Marshal;
extern decltype(&Tss2_MU_TPM2B_DIGEST_Marshal) sym_Tss2_MU_TPM2B_DIGEST_Marshal;
extern decltype(&Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal) sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal;
extern decltype(&Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal) sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal;
extern decltype(&Tss2_MU_TPM2B_NAME_Marshal) sym_Tss2_MU_TPM2B_NAME_Marshal;
extern decltype(&Tss2_MU_TPM2B_PRIVATE_Marshal) sym_Tss2_MU_TPM2B_PRIVATE_Marshal;
extern decltype(&Tss2_MU_TPM2B_PRIVATE_Unmarshal) sym_Tss2_MU_TPM2B_PRIVATE_Unmarshal;
extern decltype(&Tss2_MU_TPM2B_PUBLIC_Marshal) sym_Tss2_MU_TPM2B_PUBLIC_Marshal;
extern decltype(&Tss2_MU_TPM2B_PUBLIC_Unmarshal) sym_Tss2_MU_TPM2B_PUBLIC_Unmarshal;
extern decltype(&Tss2_MU_TPM2B_SENSITIVE_Marshal) sym_Tss2_MU_TPM2B_SENSITIVE_Marshal;
extern decltype(&Tss2_MU_TPML_PCR_SELECTION_Marshal) sym_Tss2_MU_TPML_PCR_SELECTION_Marshal;
extern decltype(&Tss2_MU_TPMS_NV_PUBLIC_Marshal) sym_Tss2_MU_TPMS_NV_PUBLIC_Marshal;
extern decltype(&Tss2_MU_TPM2B_NV_PUBLIC_Marshal) sym_Tss2_MU_TPM2B_NV_PUBLIC_Marshal;
extern decltype(&Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal) sym_Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal;
extern decltype(&Tss2_MU_TPMS_ECC_POINT_Marshal) sym_Tss2_MU_TPMS_ECC_POINT_Marshal;
extern decltype(&Tss2_MU_TPMT_HA_Marshal) sym_Tss2_MU_TPMT_HA_Marshal;
extern decltype(&Tss2_MU_TPMT_PUBLIC_Marshal) sym_Tss2_MU_TPMT_PUBLIC_Marshal;
extern decltype(&Tss2_MU_UINT32_Marshal) sym_Tss2_MU_UINT32_Marshal;

// Loads the ESYS, RC and MU libraries once per process. 0, or -EOPNOTSUPP when one is not installed, -ELIBBAD
// when one lacks a function.
int dlopen_tpm2(void);
// Each library alone, as dlopen_tpm2() loads them.
int dlopen_tpm2_esys(void);
int dlopen_tpm2_rc(void);
int dlopen_tpm2_mu(void);

// Opens the TPM named by device ("driver:configuration" or a device path; NULL: $VEXMORA_TPM2_DEVICE, else
// "device:/dev/tpmrm0"; an empty variable lets ESYS pick its transport), starts it up and caches its
// capabilities. Returns 0, -EINVAL for a bad device string, -ENOPKG when the TCTI module cannot be loaded,
// -ENOTRECOVERABLE when the module or the TPM fails, -EOPNOTSUPP without AES-128-CFB or without the libraries.
int tpm2_context_new(const char *device, Tpm2Context **ret_context);
// As tpm2_context_new(), logging every failure at error level.
int tpm2_context_new_or_warn(const char *device, Tpm2Context **ret_context);
Tpm2Context *tpm2_context_ref(Tpm2Context *c);
Tpm2Context *tpm2_context_unref(Tpm2Context *c);
void tpm2_context_unrefp(Tpm2Context **c);

// One TPM2_GetCapability call: 1 when the TPM has more data, 0 when not, -ENXIO when the capability does not
// exist, -ENOTRECOVERABLE on failure. ret_data may be NULL.
int tpm2_get_capability(Tpm2Context *c, TPM2_CAP capability, uint32_t property, uint32_t count,
                        TPMU_CAPABILITIES *ret_data);
// Answered from the capabilities cached at creation.
bool tpm2_supports_alg(Tpm2Context *c, TPM2_ALG_ID alg);
bool tpm2_supports_command(Tpm2Context *c, TPM2_CC command);
bool tpm2_supports_ecc_curve(Tpm2Context *c, TPM2_ECC_CURVE curve);
// Asks the TPM whether it accepts these public parameters for the object type alg.
bool tpm2_test_parms(Tpm2Context *c, TPMI_ALG_PUBLIC alg, const TPMU_PUBLIC_PARMS *parms);

// Scope clean-up: p is the address of a pointer to an ESYS-allocated reply, released when set.
void Esys_Freep(void *p);
// As Esys_Freep() for a TPM2B_SENSITIVE_DATA, whose bytes are erased first.
void tpm2b_sensitive_data_erase_and_esys_freep(TPM2B_SENSITIVE_DATA **p);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedTpm2Context = Owned<Tpm2Context, tpm2_context_unref>;

// Releases an ESYS-allocated reply.
static inline void esys_free(void *p) {
        sym_Esys_Free(p);
}
template <class T>
using OwnedEsys = Owned<T, esys_free>;
#endif
