// The TPM2 software stack opened at run time, and a connection to a TPM with the capabilities it reported.
#include "tpm2-context.h"

#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "log.h"
#include "memory-util.h"
#include "path-util.h"
#include "string-util.h"

decltype(&Esys_Create) sym_Esys_Create;
decltype(&Esys_CreateLoaded) sym_Esys_CreateLoaded;
decltype(&Esys_CreatePrimary) sym_Esys_CreatePrimary;
decltype(&Esys_EvictControl) sym_Esys_EvictControl;
decltype(&Esys_Finalize) sym_Esys_Finalize;
decltype(&Esys_FlushContext) sym_Esys_FlushContext;
decltype(&Esys_Free) sym_Esys_Free;
decltype(&Esys_GetCapability) sym_Esys_GetCapability;
decltype(&Esys_GetRandom) sym_Esys_GetRandom;
decltype(&Esys_Import) sym_Esys_Import;
decltype(&Esys_Initialize) sym_Esys_Initialize;
decltype(&Esys_Load) sym_Esys_Load;
decltype(&Esys_LoadExternal) sym_Esys_LoadExternal;
decltype(&Esys_NV_DefineSpace) sym_Esys_NV_DefineSpace;
decltype(&Esys_NV_UndefineSpace) sym_Esys_NV_UndefineSpace;
decltype(&Esys_NV_Write) sym_Esys_NV_Write;
decltype(&Esys_PCR_Extend) sym_Esys_PCR_Extend;
decltype(&Esys_PCR_Read) sym_Esys_PCR_Read;
decltype(&Esys_PolicyAuthValue) sym_Esys_PolicyAuthValue;
decltype(&Esys_PolicyAuthorize) sym_Esys_PolicyAuthorize;
decltype(&Esys_PolicyAuthorizeNV) sym_Esys_PolicyAuthorizeNV;
decltype(&Esys_PolicyGetDigest) sym_Esys_PolicyGetDigest;
decltype(&Esys_PolicyOR) sym_Esys_PolicyOR;
decltype(&Esys_PolicyPCR) sym_Esys_PolicyPCR;
decltype(&Esys_PolicySigned) sym_Esys_PolicySigned;
decltype(&Esys_ReadPublic) sym_Esys_ReadPublic;
decltype(&Esys_StartAuthSession) sym_Esys_StartAuthSession;
decltype(&Esys_Startup) sym_Esys_Startup;
decltype(&Esys_TestParms) sym_Esys_TestParms;
decltype(&Esys_TR_Close) sym_Esys_TR_Close;
decltype(&Esys_TR_Deserialize) sym_Esys_TR_Deserialize;
decltype(&Esys_TR_FromTPMPublic) sym_Esys_TR_FromTPMPublic;
decltype(&Esys_TR_GetName) sym_Esys_TR_GetName;
decltype(&Esys_TR_Serialize) sym_Esys_TR_Serialize;
decltype(&Esys_TR_SetAuth) sym_Esys_TR_SetAuth;
decltype(&Esys_TRSess_GetAttributes) sym_Esys_TRSess_GetAttributes;
decltype(&Esys_TRSess_GetNonceTPM) sym_Esys_TRSess_GetNonceTPM;
decltype(&Esys_TRSess_SetAttributes) sym_Esys_TRSess_SetAttributes;
decltype(&Esys_Unseal) sym_Esys_Unseal;
decltype(&Esys_VerifySignature) sym_Esys_VerifySignature;
decltype(&Esys_TR_GetTpmHandle) sym_Esys_TR_GetTpmHandle;

decltype(&Tss2_RC_Decode) sym_Tss2_RC_Decode;

decltype(&Tss2_MU_TPM2_CC_Marshal) sym_Tss2_MU_TPM2_CC_Marshal;
decltype(&Tss2_MU_TPM2_HANDLE_Marshal) sym_Tss2_MU_TPM2_HANDLE_Marshal;
decltype(&Tss2_MU_TPM2B_DIGEST_Marshal) sym_Tss2_MU_TPM2B_DIGEST_Marshal;
decltype(&Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal) sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal;
decltype(&Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal) sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal;
decltype(&Tss2_MU_TPM2B_NAME_Marshal) sym_Tss2_MU_TPM2B_NAME_Marshal;
decltype(&Tss2_MU_TPM2B_PRIVATE_Marshal) sym_Tss2_MU_TPM2B_PRIVATE_Marshal;
decltype(&Tss2_MU_TPM2B_PRIVATE_Unmarshal) sym_Tss2_MU_TPM2B_PRIVATE_Unmarshal;
decltype(&Tss2_MU_TPM2B_PUBLIC_Marshal) sym_Tss2_MU_TPM2B_PUBLIC_Marshal;
decltype(&Tss2_MU_TPM2B_PUBLIC_Unmarshal) sym_Tss2_MU_TPM2B_PUBLIC_Unmarshal;
decltype(&Tss2_MU_TPM2B_SENSITIVE_Marshal) sym_Tss2_MU_TPM2B_SENSITIVE_Marshal;
decltype(&Tss2_MU_TPML_PCR_SELECTION_Marshal) sym_Tss2_MU_TPML_PCR_SELECTION_Marshal;
decltype(&Tss2_MU_TPMS_NV_PUBLIC_Marshal) sym_Tss2_MU_TPMS_NV_PUBLIC_Marshal;
decltype(&Tss2_MU_TPM2B_NV_PUBLIC_Marshal) sym_Tss2_MU_TPM2B_NV_PUBLIC_Marshal;
decltype(&Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal) sym_Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal;
decltype(&Tss2_MU_TPMS_ECC_POINT_Marshal) sym_Tss2_MU_TPMS_ECC_POINT_Marshal;
decltype(&Tss2_MU_TPMT_HA_Marshal) sym_Tss2_MU_TPMT_HA_Marshal;
decltype(&Tss2_MU_TPMT_PUBLIC_Marshal) sym_Tss2_MU_TPMT_PUBLIC_Marshal;
decltype(&Tss2_MU_UINT32_Marshal) sym_Tss2_MU_UINT32_Marshal;

namespace {

void *esys_dl = nullptr;

} // namespace

int dlopen_tpm2_esys() {
        int r = dlopen_many_sym_or_warn_sentinel(
                &esys_dl, "libtss2-esys.so.0", LOG_DEBUG, DLSYM_ARG(Esys_Create), DLSYM_ARG(Esys_CreateLoaded),
                DLSYM_ARG(Esys_CreatePrimary), DLSYM_ARG(Esys_EvictControl), DLSYM_ARG(Esys_Finalize),
                DLSYM_ARG(Esys_FlushContext), DLSYM_ARG(Esys_Free), DLSYM_ARG(Esys_GetCapability),
                DLSYM_ARG(Esys_GetRandom), DLSYM_ARG(Esys_Import), DLSYM_ARG(Esys_Initialize), DLSYM_ARG(Esys_Load),
                DLSYM_ARG(Esys_LoadExternal), DLSYM_ARG(Esys_NV_DefineSpace), DLSYM_ARG(Esys_NV_UndefineSpace),
                DLSYM_ARG(Esys_NV_Write), DLSYM_ARG(Esys_PCR_Extend), DLSYM_ARG(Esys_PCR_Read),
                DLSYM_ARG(Esys_PolicyAuthValue), DLSYM_ARG(Esys_PolicyAuthorize), DLSYM_ARG(Esys_PolicyAuthorizeNV),
                DLSYM_ARG(Esys_PolicyGetDigest), DLSYM_ARG(Esys_PolicyOR), DLSYM_ARG(Esys_PolicyPCR),
                DLSYM_ARG(Esys_PolicySigned), DLSYM_ARG(Esys_ReadPublic), DLSYM_ARG(Esys_StartAuthSession),
                DLSYM_ARG(Esys_Startup), DLSYM_ARG(Esys_TestParms), DLSYM_ARG(Esys_TR_Close),
                DLSYM_ARG(Esys_TR_Deserialize), DLSYM_ARG(Esys_TR_FromTPMPublic), DLSYM_ARG(Esys_TR_GetName),
                DLSYM_ARG(Esys_TR_Serialize), DLSYM_ARG(Esys_TR_SetAuth), DLSYM_ARG(Esys_TRSess_GetAttributes),
                DLSYM_ARG(Esys_TRSess_GetNonceTPM), DLSYM_ARG(Esys_TRSess_SetAttributes), DLSYM_ARG(Esys_Unseal),
                DLSYM_ARG(Esys_VerifySignature), nullptr);
        if (r <= 0)
                return r;

        // Added in a later release: everything else works without it.
        if (dlsym_many_or_warn_sentinel(esys_dl, LOG_DEBUG, DLSYM_ARG(Esys_TR_GetTpmHandle), nullptr) < 0)
                log_debug("libtss2-esys too old, does not include Esys_TR_GetTpmHandle.");
        return r;
}

int dlopen_tpm2_rc() {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(&dl, "libtss2-rc.so.0", LOG_DEBUG, DLSYM_ARG(Tss2_RC_Decode), nullptr);
}

int dlopen_tpm2_mu() {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "libtss2-mu.so.0", LOG_DEBUG, DLSYM_ARG(Tss2_MU_TPM2_CC_Marshal),
                DLSYM_ARG(Tss2_MU_TPM2_HANDLE_Marshal), DLSYM_ARG(Tss2_MU_TPM2B_DIGEST_Marshal),
                DLSYM_ARG(Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal), DLSYM_ARG(Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal),
                DLSYM_ARG(Tss2_MU_TPM2B_NAME_Marshal), DLSYM_ARG(Tss2_MU_TPM2B_PRIVATE_Marshal),
                DLSYM_ARG(Tss2_MU_TPM2B_PRIVATE_Unmarshal), DLSYM_ARG(Tss2_MU_TPM2B_PUBLIC_Marshal),
                DLSYM_ARG(Tss2_MU_TPM2B_PUBLIC_Unmarshal), DLSYM_ARG(Tss2_MU_TPM2B_SENSITIVE_Marshal),
                DLSYM_ARG(Tss2_MU_TPML_PCR_SELECTION_Marshal), DLSYM_ARG(Tss2_MU_TPMS_NV_PUBLIC_Marshal),
                DLSYM_ARG(Tss2_MU_TPM2B_NV_PUBLIC_Marshal), DLSYM_ARG(Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal),
                DLSYM_ARG(Tss2_MU_TPMS_ECC_POINT_Marshal), DLSYM_ARG(Tss2_MU_TPMT_HA_Marshal),
                DLSYM_ARG(Tss2_MU_TPMT_PUBLIC_Marshal), DLSYM_ARG(Tss2_MU_UINT32_Marshal), nullptr);
}

int dlopen_tpm2(void) {
        if (int r = dlopen_tpm2_esys(); r < 0)
                return r;
        if (int r = dlopen_tpm2_rc(); r < 0)
                return r;
        if (int r = dlopen_tpm2_mu(); r < 0)
                return r;
        return 0;
}

Tpm2Context *tpm2_context_ref(Tpm2Context *c) {
        if (!c)
                return nullptr;
        assert_se(c->n_ref > 0 && c->n_ref < UINT_MAX);
        c->n_ref++;
        return c;
}

Tpm2Context *tpm2_context_unref(Tpm2Context *c) {
        if (!c)
                return nullptr;
        assert_se(c->n_ref > 0);
        if (--c->n_ref > 0)
                return nullptr;

        if (c->esys)
                sym_Esys_Finalize(&c->esys);
        // ESYS leaves a TCTI it was given alone: without the module's finalize its connection would stay open.
        if (c->tcti) {
// g++ blames the macro's C-style casts of its bare argument on this line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
                Tss2_Tcti_Finalize(c->tcti);
#pragma GCC diagnostic pop
        }
        free(c->tcti);
        safe_dlclose(c->tcti_module);
        free(c->algorithms);
        free(c->commands);
        free(c->ecc_curves);
        free(c);
        return nullptr;
}

void tpm2_context_unrefp(Tpm2Context **c) {
        tpm2_context_unref(*c);
}

void Esys_Freep(void *p) {
        void *q = *static_cast<void **>(p);
        if (q)
                sym_Esys_Free(q);
}

void tpm2b_sensitive_data_erase_and_esys_freep(TPM2B_SENSITIVE_DATA **p) {
        if (!*p)
                return;
        explicit_bzero_safe((*p)->buffer, (*p)->size);
        sym_Esys_Free(*p);
}

int tpm2_get_capability(Tpm2Context *c, TPM2_CAP capability, uint32_t property, uint32_t count,
                        TPMU_CAPABILITIES *ret_data) {
        assert_se(c);

        log_debug("Getting TPM2 capability 0x%04" PRIx32 " property 0x%04" PRIx32 " count %" PRIu32 ".", capability,
                  property, count);

        TPMI_YES_NO more;
        OwnedEsys<TPMS_CAPABILITY_DATA> data;
        TSS2_RC rc = sym_Esys_GetCapability(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, capability, property,
                                            count, &more, data.put());
        if (rc == TPM2_RC_VALUE)
                return log_debug_errno(SYNTHETIC_ERRNO(ENXIO),
                                       "Requested TPM2 capability 0x%04" PRIx32 " property 0x%04" PRIx32
                                       " apparently doesn't exist: %s",
                                       capability, property, sym_Tss2_RC_Decode(rc));
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Failed to get TPM2 capability 0x%04" PRIx32 " property 0x%04" PRIx32 ": %s",
                                       capability, property, sym_Tss2_RC_Decode(rc));
        if (data->capability != capability)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "TPM provided wrong capability: 0x%04" PRIx32 " instead of 0x%04" PRIx32 ".",
                                       data->capability, capability);

        if (ret_data)
                *ret_data = data->data;
        return more == TPM2_YES;
}

namespace {

template <class T>
int append_entries(T **array, size_t *n, const T *from, size_t n_from) {
        if (!GREEDY_REALLOC_APPEND(array, n, from, n_from))
                return log_oom_debug();
        return 0;
}

// A list that the TPM says goes on must make progress, or asking again would loop for ever.
int check_progress(uint32_t count, uint32_t next, uint32_t current, const char *what) {
        if (count == 0 || next <= current)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "TPM reported more %s without listing any beyond 0x%04" PRIx32 ".", what,
                                       current);
        return 0;
}

int tpm2_cache_capabilities(Tpm2Context *c) {
        for (uint32_t current = TPM2_ALG_FIRST;;) {
                TPMU_CAPABILITIES capability;
                int r = tpm2_get_capability(c, TPM2_CAP_ALGS, current, TPM2_MAX_CAP_ALGS, &capability);
                if (r < 0)
                        return r;
                const TPML_ALG_PROPERTY &algs = capability.algorithms;
                if (int k = append_entries(&c->algorithms, &c->n_algorithms, algs.algProperties, algs.count); k < 0)
                        return k;
                if (r == 0)
                        break;
                uint32_t next =
                        algs.count > 0 ? static_cast<uint32_t>(algs.algProperties[algs.count - 1].alg) + 1 : current;
                if (int k = check_progress(algs.count, next, current, "algorithms"); k < 0)
                        return k;
                current = next;
        }

        for (uint32_t current = TPM2_CC_FIRST;;) {
                TPMU_CAPABILITIES capability;
                int r = tpm2_get_capability(c, TPM2_CAP_COMMANDS, current, TPM2_MAX_CAP_CC, &capability);
                if (r < 0)
                        return r;
                const TPML_CCA &cmds = capability.command;
                if (int k = append_entries(&c->commands, &c->n_commands, cmds.commandAttributes, cmds.count); k < 0)
                        return k;
                if (r == 0)
                        break;
                uint32_t next = cmds.count > 0
                                        ? (cmds.commandAttributes[cmds.count - 1] & TPMA_CC_COMMANDINDEX_MASK) + 1
                                        : current;
                if (int k = check_progress(cmds.count, next, current, "commands"); k < 0)
                        return k;
                current = next;
        }

        for (uint32_t current = 0;;) {
                TPMU_CAPABILITIES capability;
                int r = tpm2_get_capability(c, TPM2_CAP_ECC_CURVES, current, TPM2_MAX_ECC_CURVES, &capability);
                if (r == -ENXIO) // TPM without ECC
                        break;
                if (r < 0)
                        return r;
                const TPML_ECC_CURVE &curves = capability.eccCurves;
                if (curves.count == 0)
                        break;
                if (int k = append_entries(&c->ecc_curves, &c->n_ecc_curves, curves.eccCurves, curves.count); k < 0)
                        return k;
                if (r == 0)
                        break;
                uint32_t next = static_cast<uint32_t>(curves.eccCurves[curves.count - 1]) + 1;
                if (int k = check_progress(curves.count, next, current, "ECC curves"); k < 0)
                        return k;
                current = next;
        }

        TPMU_CAPABILITIES capability;
        int r = tpm2_get_capability(c, TPM2_CAP_PCRS, 0, 1, &capability);
        if (r < 0)
                return r;
        if (r == 1)
                log_debug("TPM bug: reported multiple PCR sets; using only first set.");
        c->pcr_banks = capability.assignedPCR;
        return 0;
}

template <class T>
bool contains(const T *array, size_t n, uint32_t value, uint32_t mask = UINT32_MAX) {
        for (size_t i = 0; i < n; i++)
                if ((static_cast<uint32_t>(array[i]) & mask) == value)
                        return true;
        return false;
}

// Splits the device string into the TCTI driver and its configuration.
int parse_device(const char *device, OwnedStr &ret_driver, const char **ret_config) {
        const char *colon = strchr(device, ':');
        OwnedStr driver;
        const char *config = nullptr;
        if (colon) {
                if (colon == device)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 driver name is empty, refusing.");
                driver.reset(strndup(device, static_cast<size_t>(colon - device)));
                config = colon + 1;
        } else if (device[0] == '/' && path_is_valid_full(device, true)) {
                driver.reset(strdup("device"));
                config = device;
        } else
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid TPM2 driver string, refusing.");
        if (!driver)
                return log_oom_debug();

        log_debug("Using TPM2 TCTI driver '%s' with device '%s'.", driver.get(), config);
        ret_driver = static_cast<OwnedStr &&>(driver);
        *ret_config = config;
        return 0;
}

// Loads the module libtss2-tcti-<driver>.so.0 and initialises a TCTI context with config. The driver only
// selects a file name, which the loader looks up on its own path: it can name no file elsewhere.
int open_tcti(Tpm2Context *c, const char *driver, const char *config) {
        OwnedStr fn{strjoin("libtss2-tcti-", driver, ".so.0")};
        if (!fn)
                return log_oom_debug();
        if (!filename_is_valid(fn.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 driver name '%s' not valid, refusing.", driver);

        c->tcti_module = dlopen(fn.get(), RTLD_NOW | RTLD_NODELETE);
        if (!c->tcti_module)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOPKG), "Failed to load %s: %s", fn.get(), dlerror());
        log_debug("Loaded '%s' via dlopen()", fn.get());

        auto info_func = reinterpret_cast<TSS2_TCTI_INFO_FUNC>(dlsym(c->tcti_module, TSS2_TCTI_INFO_SYMBOL));
        if (!info_func)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Failed to find TCTI info symbol " TSS2_TCTI_INFO_SYMBOL ": %s", dlerror());

        const TSS2_TCTI_INFO *info = info_func();
        if (!info)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Unable to get TCTI info data.");
        log_debug("Loaded TCTI module '%s' (%s) [Version %" PRIu32 "]", info->name, info->description, info->version);

        size_t size = 0;
        TSS2_RC rc = info->init(nullptr, &size, nullptr);
        if (rc != TPM2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to initialize TCTI context: %s",
                                       sym_Tss2_RC_Decode(rc));

        Owned<TSS2_TCTI_CONTEXT, free> tcti{static_cast<TSS2_TCTI_CONTEXT *>(calloc(1, std::max<size_t>(size, 1)))};
        if (!tcti)
                return log_oom_debug();

        rc = info->init(tcti.get(), &size, config);
        if (rc != TPM2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to initialize TCTI context: %s",
                                       sym_Tss2_RC_Decode(rc));

        // Only an initialised context is kept, so that freeing the context finalizes exactly what was set up.
        c->tcti = TAKE_PTR(tcti);
        return 0;
}

int context_open(Tpm2Context *c, const char *device) {
        if (!device) {
                device = secure_getenv("VEXMORA_TPM2_DEVICE");
                if (!device)
                        device = "device:/dev/tpmrm0";
                else if (device[0] == '\0')
                        device = nullptr; // ESYS's own default transport
        }

        if (device) {
                OwnedStr driver;
                const char *config = nullptr;
                if (int r = parse_device(device, driver, &config); r < 0)
                        return r;
                if (int r = open_tcti(c, driver.get(), config); r < 0)
                        return r;
        }

        TSS2_RC rc = sym_Esys_Initialize(&c->esys, c->tcti, nullptr);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to initialize TPM context: %s",
                                       sym_Tss2_RC_Decode(rc));

        rc = sym_Esys_Startup(c->esys, TPM2_SU_CLEAR);
        if (rc == TPM2_RC_INITIALIZE)
                log_debug("TPM already started up.");
        else if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to start up TPM: %s",
                                       sym_Tss2_RC_Decode(rc));
        else
                log_debug("TPM successfully started up.");

        if (int r = tpm2_cache_capabilities(c); r < 0)
                return log_debug_errno(r, "Failed to cache TPM capabilities: %m");

        // Sessions encrypt their parameters with AES-128-CFB: a TPM without it is no use to us.
        if (!tpm2_supports_alg(c, TPM2_ALG_AES))
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "TPM does not support AES.");
        if (!tpm2_supports_alg(c, TPM2_ALG_CFB))
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "TPM does not support CFB.");
        const TPMU_PUBLIC_PARMS parms = {
                .symDetail = {.sym = {.algorithm = TPM2_ALG_AES,
                                      .keyBits = {.aes = 128},
                                      .mode = {.aes = TPM2_ALG_CFB}}},
        };
        if (!tpm2_test_parms(c, TPM2_ALG_SYMCIPHER, &parms))
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "TPM does not support AES-128-CFB.");
        return 0;
}

} // namespace

int tpm2_context_new(const char *device, Tpm2Context **ret_context) {
        assert_se(ret_context);

        OwnedTpm2Context c{static_cast<Tpm2Context *>(calloc(1, sizeof(Tpm2Context)))};
        if (!c)
                return log_oom_debug();
        c->n_ref = 1;

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        if (int r = context_open(c.get(), device); r < 0)
                return r;

        *ret_context = TAKE_PTR(c);
        return 0;
}

int tpm2_context_new_or_warn(const char *device, Tpm2Context **ret_context) {
        int r = tpm2_context_new(device, ret_context);
        switch (r) {
        case -EOPNOTSUPP:
                return log_error_errno(r, "TPM device not usable as it does not support the required functionality "
                                          "(AES-128-CFB missing?).");
        case -ENOPKG:
                return log_error_errno(r, "TPM TCTI driver not available.");
        case -ENOENT:
                return log_error_errno(r, "TPM device not found.");
        default:
                if (r < 0)
                        return log_error_errno(r, "Failed to create TPM2 context: %m");
                return r;
        }
}

bool tpm2_supports_alg(Tpm2Context *c, TPM2_ALG_ID alg) {
        assert_se(c);
        for (size_t i = 0; i < c->n_algorithms; i++)
                if (c->algorithms[i].alg == alg)
                        return true;
        log_debug("TPM does not support alg 0x%02" PRIx16 ".", alg);
        return false;
}

bool tpm2_supports_command(Tpm2Context *c, TPM2_CC command) {
        assert_se(c);
        if (contains(c->commands, c->n_commands, command, TPMA_CC_COMMANDINDEX_MASK))
                return true;
        log_debug("TPM does not support command 0x%04" PRIx32 ".", command);
        return false;
}

bool tpm2_supports_ecc_curve(Tpm2Context *c, TPM2_ECC_CURVE curve) {
        assert_se(c);
        if (contains(c->ecc_curves, c->n_ecc_curves, curve))
                return true;
        log_debug("TPM does not support ECC curve 0x%" PRIx16 ".", curve);
        return false;
}

bool tpm2_test_parms(Tpm2Context *c, TPMI_ALG_PUBLIC alg, const TPMU_PUBLIC_PARMS *parms) {
        assert_se(c);
        assert_se(parms);

        const TPMT_PUBLIC_PARMS in = {.type = alg, .parameters = *parms};
        TSS2_RC rc = sym_Esys_TestParms(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &in);
        if (rc != TSS2_RC_SUCCESS) {
                log_debug("TPM does not support tested parms: %s", sym_Tss2_RC_Decode(rc));
                return false;
        }
        return true;
}
