// TPM2 objects held through handles, the storage root key, creating and loading objects, public-area marshalling.
#include "tpm2-object.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "time-format.h"
#include "time-util.h"
#include "tpm2-nv.h"
#include "tpm2-policy.h"

namespace {

// Wraps ESYS objects in handles that keep their context referenced, and builds key creation,
// loading and lookup on top. New handles and library-allocated results sit in owning locals and
// reach the caller only on success, so an early return releases them. Without a session, commands
// that need authorization use the password session and the others none, which this helper
// expresses. The storage root key is looked up at a fixed persistent handle; if absent, a
// transient primary is created, made persistent, flushed and looked up again. The marshalling
// functions at the end need the library but no context.
ESYS_TR session_or(const Tpm2Handle *session, ESYS_TR fallback) {
        return session ? session->object : fallback;
}

// The start value has to come from CLOCK_MONOTONIC, as the difference is taken against that clock.
void log_elapsed(const char *what, usec_t start) {
        char buf[FORMAT_TIMESPAN_MAX];
        log_debug("Successfully created %s on TPM in %s.", what,
                  format_timespan(buf, sizeof buf, now(CLOCK_MONOTONIC) - start, USEC_PER_MSEC));
}

// Flushes the TPM object only if there is one to flush. A handle whose TPM call failed still holds
// ESYS_TR_NONE and is skipped, so creating functions can drop it on any error path.
void tpm2_handle_cleanup(Tpm2Handle *h) {
        if (!h->context || h->object == ESYS_TR_NONE || !h->context->esys || !h->flush_on_free)
                return;
        // Freeing has no way to report an error, so a failed flush is logged and the release goes
        // on.
        TSS2_RC rc = sym_Esys_FlushContext(h->context->esys, h->object);
        if (rc != TSS2_RC_SUCCESS)
                log_debug("Failed to %s TPM handle, ignoring: %s", "flush", sym_Tss2_RC_Decode(rc));
}

// A handle the caller may keep after the function returns: objects named by number are the TPM's, not ours.
int handle_new_unflushed(Tpm2Context *c, OwnedTpm2Handle &ret) {
        if (int r = tpm2_handle_new(c, ret.put()); r < 0)
                return r;
        // Cleared before an object is assigned, so no later error path can flush something that
        // belongs to the TPM.
        ret->flush_on_free = false;
        return 0;
}

// Reading a public area needs no authorization, hence no password fallback. ESYS allocates the
// outputs, and the caller owns them.
int tpm2_read_public(Tpm2Context *c, const Tpm2Handle *session, const Tpm2Handle *handle, TPM2B_PUBLIC **ret_public,
                     TPM2B_NAME **ret_name, TPM2B_NAME **ret_qname) {
        TSS2_RC rc = sym_Esys_ReadPublic(c->esys, handle->object, session_or(session, ESYS_TR_NONE), ESYS_TR_NONE,
                                         ESYS_TR_NONE, ret_public, ret_name, ret_qname);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to read public info: %s",
                                       sym_Tss2_RC_Decode(rc));
        return 0;
}

// Hands what o holds to the caller when asked for; otherwise o keeps it and releases it.
template <class T, auto Release>
void set_if(T **p, Owned<T, Release> &o) {
        if (p)
                *p = TAKE_PTR(o);
}

// Serves the case where nothing was found but the call did not fail: the outputs are then defined
// as null.
template <class T>
void set_null_if(T **p) {
        if (p)
                *p = nullptr;
}

} // namespace

// The handle starts without an object and with flushing enabled, which suits transient objects.
// Code that refers to persistent objects or NV indexes must clear the flag itself. The context
// reference keeps the connection alive as long as the handle exists.
int tpm2_handle_new(Tpm2Context *c, Tpm2Handle **ret_handle) {
        assert_se(ret_handle);

        auto *h = static_cast<Tpm2Handle *>(malloc(sizeof(Tpm2Handle)));
        if (!h)
                return log_oom_debug();
        *h = Tpm2Handle{
                .context = tpm2_context_ref(c),
                .object = ESYS_TR_NONE,
                .flush_on_free = true,
        };
        *ret_handle = h;
        return 0;
}

// The order matters: flushing needs the context, and the context pointer must be read before the
// handle's memory is released. Dropping the reference comes last, as it may be the final one. The
// null result lets callers free and reset a variable in one statement.
Tpm2Handle *tpm2_handle_free(Tpm2Handle *h) {
        if (!h)
                return nullptr;
        tpm2_handle_cleanup(h);
        Tpm2Context *c = h->context;
        free(h);
        tpm2_context_unref(c);
        return nullptr;
}

// Takes the address of a handle pointer, as scope cleanup does. The pointer itself is not reset.
void tpm2_handle_freep(Tpm2Handle **h) {
        tpm2_handle_free(*h);
}

// Returns 1 when the object was found, 0 with null outputs when a persistent or NV handle is not
// populated, and a negative errno otherwise. On errors the outputs are left as they were.
int tpm2_index_to_handle(Tpm2Context *c, TPM2_HANDLE tpm_handle, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public,
                         TPM2B_NAME **ret_name, TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle) {
        assert_se(c);

        bool check_present;
        // The top byte of a handle gives its type: 0x81000001 >> 24 is 0x81, a persistent object,
        // and 0x01800000 yields 0x01, an NV index.
        switch (tpm_handle >> TPM2_HR_SHIFT) {
        case TPM2_HT_PCR:
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid handle 0x%08" PRIx32 " (in PCR range).",
                                       tpm_handle);
        case TPM2_HT_HMAC_SESSION:
        case TPM2_HT_POLICY_SESSION:
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid handle 0x%08" PRIx32 " (in session range).",
                                       tpm_handle);
        case TPM2_HT_PERMANENT:
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid handle 0x%08" PRIx32 " (in permanent range).",
                                       tpm_handle);
        case TPM2_HT_TRANSIENT:
                // Transient handles are not looked up beforehand, so a missing one shows up as an
                // error from the call below instead of the result 0.
                check_present = false;
                break;
        case TPM2_HT_NV_INDEX:
        case TPM2_HT_PERSISTENT:
                check_present = true;
                break;
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid handle 0x%08" PRIx32 " (in unknown range).",
                                       tpm_handle);
        }

        if (check_present) {
                Owned<TPM2_HANDLE, free> handles;
                size_t n_handles;
                // The listing starts at the given number but may return a later one: if only
                // 0x81000002 is in use, a query from 0x81000001 returns 0x81000002.
                if (int r = tpm2_get_capability_handles(c, tpm_handle, 1, handles.put(), &n_handles); r < 0)
                        return r;
                // Hence the comparison with the requested handle. The count is tested first
                // because an empty listing leaves no array to read.
                if (n_handles == 0 || handles.get()[0] != tpm_handle) {
                        log_debug("TPM handle 0x%08" PRIx32 " not populated.", tpm_handle);
                        set_null_if(ret_public);
                        set_null_if(ret_name);
                        set_null_if(ret_qname);
                        set_null_if(ret_handle);
                        return 0;
                }
        }

        OwnedTpm2Handle handle;
        if (int r = handle_new_unflushed(c, handle); r < 0)
                return r;

        // Has ESYS build its own object for a handle number that exists in the TPM. Later ESYS
        // calls take this object and not the raw number.
        TSS2_RC rc = sym_Esys_TR_FromTPMPublic(c->esys, tpm_handle, session_or(session, ESYS_TR_NONE), ESYS_TR_NONE,
                                               ESYS_TR_NONE, &handle->object);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to read public info: %s",
                                       sym_Tss2_RC_Decode(rc));

        OwnedEsys<TPM2B_PUBLIC> pub;
        OwnedEsys<TPM2B_NAME> name, qname;
        // One command delivers all three values, so it is sent once if at least one is wanted.
        // Those the caller didn't ask for are released on return.
        if (ret_public || ret_name || ret_qname)
                if (int r = tpm2_read_public(c, session, handle.get(), pub.put(), name.put(), qname.put()); r < 0)
                        return r;

        set_if(ret_public, pub);
        set_if(ret_name, name);
        set_if(ret_qname, qname);
        set_if(ret_handle, handle);
        return 1;
}

// The reverse of the lookup above: gives the TPM's number for an ESYS object.
int tpm2_index_from_handle(Tpm2Context *c, const Tpm2Handle *handle, TPM2_HANDLE *ret_index) {
        assert_se(c);
        assert_se(handle);
        assert_se(ret_index);

        // The function is missing from older libraries, so its pointer can be null even when the
        // library is loaded. The distinct errno lets callers tell this from a TPM failure.
        if (!sym_Esys_TR_GetTpmHandle)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "libtss2-esys too old, does not include Esys_TR_GetTpmHandle.");

        TSS2_RC rc = sym_Esys_TR_GetTpmHandle(c->esys, handle->object, ret_index);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to get handle index: %s",
                                       sym_Tss2_RC_Decode(rc));
        return 0;
}

// Same results as the lookup it calls: 1 when the key is there, 0 with null outputs when it is
// not, negative on errors.
int tpm2_get_srk(Tpm2Context *c, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public, TPM2B_NAME **ret_name,
                 TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle) {
        return tpm2_index_to_handle(c, TPM2_SRK_HANDLE, session, ret_public, ret_name, ret_qname, ret_handle);
}

// A primary key is derived from the hierarchy's seed and its template, so the same template gives
// the same key again. Changing a field here would produce a different storage root key.
int tpm2_get_srk_template(TPMI_ALG_PUBLIC alg, TPMT_PUBLIC *ret_template) {
        assert_se(ret_template);

        // The TCG's storage key templates: a restricted decryption key with AES-128-CFB for its children.
        const TPMT_PUBLIC shared = {
                .nameAlg = TPM2_ALG_SHA256,
                .objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                    TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA,
        };
        // Pins the attribute bits: restricted and decrypt give 0x30000, noDA 0x400, and the
        // remaining four 0x72, together 0x30472.
        static_assert((TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA) == 0x00030472);
        const TPMT_SYM_DEF_OBJECT symmetric = {
                .algorithm = TPM2_ALG_AES,
                .keyBits = {.aes = 128},
                .mode = {.aes = TPM2_ALG_CFB},
        };

        // Filled in locally, so an unsupported algorithm leaves the caller's template untouched.
        TPMT_PUBLIC t = shared;
        switch (alg) {
        case TPM2_ALG_RSA:
                t.type = TPM2_ALG_RSA;
                // The exponent stays 0, which in a TPM template stands for the default of 65537.
                t.parameters.rsaDetail = {
                        .symmetric = symmetric,
                        .scheme = {.scheme = TPM2_ALG_NULL},
                        .keyBits = 2048,
                };
                break;
        case TPM2_ALG_ECC:
                t.type = TPM2_ALG_ECC;
                t.parameters.eccDetail = {
                        .symmetric = symmetric,
                        .scheme = {.scheme = TPM2_ALG_NULL},
                        .curveID = TPM2_ECC_NIST_P256,
                        .kdf = {.scheme = TPM2_ALG_NULL},
                };
                break;
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "No SRK for algorithm 0x%" PRIx16, alg);
        }

        *ret_template = t;
        return 0;
}

// Prefers ECC and falls back to RSA if a check for ECC fails. The output is written only when a
// template was accepted.
int tpm2_get_best_srk_template(Tpm2Context *c, TPMT_PUBLIC *ret_template) {
        assert_se(c);
        assert_se(ret_template);

        TPMT_PUBLIC ecc, rsa;
        // Cannot fail for these two algorithms, since the switch above handles both.
        assert_se(tpm2_get_srk_template(TPM2_ALG_ECC, &ecc) >= 0);
        assert_se(tpm2_get_srk_template(TPM2_ALG_RSA, &rsa) >= 0);

        // The checks go from general to specific: the algorithm, then the curve, then the full
        // parameter set. A TPM may know the algorithm and the curve and still refuse the
        // combination, so the last test is needed as well.
        if (!tpm2_supports_alg(c, TPM2_ALG_ECC))
                log_debug("TPM does not support ECC.");
        else if (!tpm2_supports_ecc_curve(c, ecc.parameters.eccDetail.curveID))
                log_debug("TPM does not support ECC-NIST-P256 curve.");
        else if (!tpm2_test_parms(c, TPM2_ALG_ECC, &ecc.parameters))
                log_debug("TPM does not support SRK ECC template L-2.");
        else {
                *ret_template = ecc;
                return 0;
        }

        // RSA has no curve to check, and its key size is covered by the parameter test.
        if (!tpm2_supports_alg(c, TPM2_ALG_RSA))
                log_debug("TPM does not support RSA.");
        else if (!tpm2_test_parms(c, TPM2_ALG_RSA, &rsa.parameters))
                log_debug("TPM does not support SRK RSA template L-1.");
        else {
                *ret_template = rsa;
                return 0;
        }

        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                               "TPM does not support either SRK template L-1 (RSA) or L-2 (ECC).");
}

namespace {

// Makes a persistent copy of a transient object under the owner's authorization. The transient one
// stays loaded and remains the caller's to flush.
int tpm2_persist_handle(Tpm2Context *c, const Tpm2Handle *transient, const Tpm2Handle *session,
                        TPMI_DH_PERSISTENT persistent_location) {
        // Only receives the object that ESYS creates for the persistent copy. It is dropped on
        // return without a flush, and the caller looks the key up again by number.
        OwnedTpm2Handle persistent;
        if (int r = handle_new_unflushed(c, persistent); r < 0)
                return r;

        TSS2_RC rc = sym_Esys_EvictControl(c->esys, ESYS_TR_RH_OWNER, transient->object,
                                           session_or(session, ESYS_TR_PASSWORD), ESYS_TR_NONE, ESYS_TR_NONE,
                                           persistent_location, &persistent->object);
        // Someone else made it persistent meanwhile: what counts is that it is there.
        if (rc != TSS2_RC_SUCCESS && rc != TPM2_RC_NV_DEFINED)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to persist handle: %s",
                                       sym_Tss2_RC_Decode(rc));
        return 0;
}

} // namespace

// Returns 0 when the key already existed, 1 when this call had to set it up, and a negative errno
// on failure. In the first two cases the requested outputs are filled.
int tpm2_get_or_create_srk(Tpm2Context *c, const Tpm2Handle *session, TPM2B_PUBLIC **ret_public, TPM2B_NAME **ret_name,
                           TPM2B_NAME **ret_qname, Tpm2Handle **ret_handle) {
        assert_se(c);

        // A lookup result of 1 means the key is present and turns into 0 here. Only a result of 0
        // leads on to creation.
        int r = tpm2_get_srk(c, session, ret_public, ret_name, ret_qname, ret_handle);
        if (r != 0)
                return r < 0 ? r : 0;

        TPM2B_PUBLIC template_ = {.size = sizeof(TPMT_PUBLIC)};
        if (r = tpm2_get_best_srk_template(c, &template_.publicArea); r < 0)
                return log_debug_errno(r, "Could not get best SRK template: %m");

        {
                // The transient primary is flushed as soon as it is persistent (or failed to become so).
                OwnedTpm2Handle transient;
                // Neither the public area nor the name is requested at this point, because the
                // outputs come from the lookup after persisting.
                if (r = tpm2_create_primary(c, session, &template_, nullptr, nullptr, transient.put()); r < 0)
                        return r;
                if (r = tpm2_persist_handle(c, transient.get(), session, TPM2_SRK_HANDLE); r < 0)
                        return r;
        }

        // Reads back what is really stored at the handle. If another process was faster, the
        // outputs thus describe its key and not the transient one flushed above.
        r = tpm2_get_srk(c, session, ret_public, ret_name, ret_qname, ret_handle);
        if (r < 0)
                return r;
        // Passing on the 0 would tell the caller that the key had existed all along, with null
        // outputs, so it becomes an error.
        if (r == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "SRK we just persisted couldn't be found.");
        return 1;
}

// Creates a primary key in the owner hierarchy. The result is transient: it lasts as long as the
// handle, unless it is made persistent.
int tpm2_create_primary(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_PUBLIC *template_,
                        const TPM2B_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(template_);

        log_debug("Creating primary key on TPM.");
        usec_t start = now(CLOCK_MONOTONIC);

        // Allocated before the TPM is asked, so running out of memory cannot leave a loaded object
        // that nobody flushes.
        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;

        // Used when the caller passes no sensitive part: an empty authorization value and no data.
        const TPM2B_SENSITIVE_CREATE empty_sensitive = {};
        const TPML_PCR_SELECTION creation_pcr = {};
        OwnedEsys<TPM2B_PUBLIC> pub;
        TSS2_RC rc =
                sym_Esys_CreatePrimary(c->esys, ESYS_TR_RH_OWNER, session_or(session, ESYS_TR_PASSWORD), ESYS_TR_NONE,
                                       ESYS_TR_NONE, sensitive ?: &empty_sensitive, template_, nullptr, &creation_pcr,
                                       &handle->object, pub.put(), nullptr, nullptr, nullptr);
        // A rejected owner authorization gets its own errno, so callers can tell it from other TPM
        // failures.
        if (rc == TPM2_RC_BAD_AUTH)
                return log_debug_errno(SYNTHETIC_ERRNO(EDEADLK),
                                       "Authorization failure while attempting to enroll SRK into TPM.");
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to generate primary key in TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        log_elapsed("primary key", start);

        set_if(ret_public, pub);
        // If the caller doesn't want the handle, the new key is flushed as the local handle goes
        // away.
        set_if(ret_handle, handle);
        return 0;
}

// Creates an object under the parent without loading it. The private part comes back encrypted by
// the parent, so using the object takes tpm2_load() with the same parent.
int tpm2_create(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPMT_PUBLIC *template_,
                const TPMS_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public, TPM2B_PRIVATE **ret_private) {
        assert_se(c);
        assert_se(parent);
        assert_se(template_);

        log_debug("Creating object on TPM.");
        usec_t start = now(CLOCK_MONOTONIC);

        const TPM2B_PUBLIC tpm2b_public = {.size = sizeof(*template_), .publicArea = *template_};
        // The sensitive data may hold a secret: its copy is erased on every path.
        TPM2B_SENSITIVE_CREATE tpm2b_sensitive = {};
        // Without a sensitive part, the zeroed structure goes to the TPM as empty authorization
        // and empty data.
        if (sensitive)
                tpm2b_sensitive = {.size = sizeof(*sensitive), .sensitive = *sensitive};
        // Set up directly after the copy is made, with no return in between. The guard refers to
        // the variable itself, so it wipes the memory that held the secret. The caller's original
        // is not touched.
        auto erase = ScopeGuard([&] { explicit_bzero_safe(&tpm2b_sensitive, sizeof tpm2b_sensitive); });

        const TPML_PCR_SELECTION creation_pcr = {};
        OwnedEsys<TPM2B_PUBLIC> pub;
        OwnedEsys<TPM2B_PRIVATE> priv;
        TSS2_RC rc = sym_Esys_Create(c->esys, parent->object, session_or(session, ESYS_TR_PASSWORD), ESYS_TR_NONE,
                                     ESYS_TR_NONE, &tpm2b_sensitive, &tpm2b_public, nullptr, &creation_pcr, priv.put(),
                                     pub.put(), nullptr, nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to generate object in TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        log_elapsed("object", start);

        set_if(ret_public, pub);
        set_if(ret_private, priv);
        return 0;
}

namespace {

// Creates and loads in a single command. It relies on the caller for the argument checks and for
// knowing that the TPM supports the command.
int _tpm2_create_loaded(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session,
                        const TPMT_PUBLIC *template_, const TPMS_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public,
                        TPM2B_PRIVATE **ret_private, Tpm2Handle **ret_handle) {
        log_debug("Creating loaded object on TPM.");
        usec_t start = now(CLOCK_MONOTONIC);

        // CreateLoaded takes the template marshalled.
        TPM2B_TEMPLATE tpm2b_template = {};
        size_t size = 0;
        // Done before the sensitive data is copied, so a template that cannot be marshalled
        // returns with nothing to erase.
        TSS2_RC rc =
                sym_Tss2_MU_TPMT_PUBLIC_Marshal(template_, tpm2b_template.buffer, sizeof tpm2b_template.buffer, &size);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal public key template: %s",
                                       sym_Tss2_RC_Decode(rc));
        // The size field of the structure has 16 bits, and the cast below must not cut anything
        // off.
        assert_se(size <= UINT16_MAX);
        tpm2b_template.size = static_cast<uint16_t>(size);

        TPM2B_SENSITIVE_CREATE tpm2b_sensitive = {};
        if (sensitive)
                tpm2b_sensitive = {.size = sizeof(*sensitive), .sensitive = *sensitive};
        auto erase = ScopeGuard([&] { explicit_bzero_safe(&tpm2b_sensitive, sizeof tpm2b_sensitive); });

        // Follows the erase guard, so a failed allocation here still wipes the copied secret.
        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;

        OwnedEsys<TPM2B_PUBLIC> pub;
        OwnedEsys<TPM2B_PRIVATE> priv;
        rc = sym_Esys_CreateLoaded(c->esys, parent->object, session_or(session, ESYS_TR_PASSWORD), ESYS_TR_NONE,
                                   ESYS_TR_NONE, &tpm2b_sensitive, &tpm2b_template, &handle->object, priv.put(),
                                   pub.put());
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to generate loaded object in TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        log_elapsed("loaded object", start);

        set_if(ret_public, pub);
        set_if(ret_private, priv);
        set_if(ret_handle, handle);
        return 0;
}

} // namespace

// Uses the combined command where the TPM has it, and otherwise creates and loads in two steps
// with the same outputs.
int tpm2_create_loaded(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session,
                       const TPMT_PUBLIC *template_, const TPMS_SENSITIVE_CREATE *sensitive, TPM2B_PUBLIC **ret_public,
                       TPM2B_PRIVATE **ret_private, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(parent);
        assert_se(template_);

        if (tpm2_supports_command(c, TPM2_CC_CreateLoaded))
                return _tpm2_create_loaded(c, parent, session, template_, sensitive, ret_public, ret_private,
                                           ret_handle);

        // Loading needs both parts, so they are fetched here even if the caller passed null for
        // one of them.
        OwnedEsys<TPM2B_PUBLIC> pub;
        OwnedEsys<TPM2B_PRIVATE> priv;
        if (int r = tpm2_create(c, parent, session, template_, sensitive, pub.put(), priv.put()); r < 0)
                return r;

        OwnedTpm2Handle handle;
        // If loading fails, the parts just created are released as well, and the caller receives
        // nothing.
        if (int r = tpm2_load(c, parent, session, pub.get(), priv.get(), handle.put()); r < 0)
                return r;

        set_if(ret_public, pub);
        set_if(ret_private, priv);
        set_if(ret_handle, handle);
        return 0;
}

// The session authorizes the use of the parent, and a null parent stands for the owner hierarchy.
// The loaded object is transient and is flushed when the returned handle is freed.
int tpm2_load(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
              const TPM2B_PRIVATE *private_, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(public_);
        assert_se(private_);
        assert_se(ret_handle);

        log_debug("Loading object into TPM.");

        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;

        TSS2_RC rc = sym_Esys_Load(c->esys, parent ? parent->object : ESYS_TR_RH_OWNER,
                                   session_or(session, ESYS_TR_PASSWORD), ESYS_TR_NONE, ESYS_TR_NONE, private_, public_,
                                   &handle->object);
        // In lockout the TPM refuses authorizations for a time after too many failures. The
        // separate errno keeps this apart from a key that cannot be loaded.
        if (rc == TPM2_RC_LOCKOUT)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOLCK), "TPM2 device is in dictionary attack lockout mode.");
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to load key into TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        *ret_handle = TAKE_PTR(handle);
        return 0;
}

// Loads a key that was not created under a parent in this TPM. The private part may be null, which
// loads the public key alone. No authorization is involved, so a missing session means none, not
// the password.
int tpm2_load_external(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
                       const TPM2B_SENSITIVE *private_, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(public_);
        assert_se(ret_handle);

        log_debug("Loading external key into TPM.");

        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;

        // A key with its private part can only live in the null hierarchy.
        TSS2_RC rc =
                sym_Esys_LoadExternal(c->esys, session_or(session, ESYS_TR_NONE), ESYS_TR_NONE, ESYS_TR_NONE, private_,
                                      public_, private_ ? ESYS_TR_RH_NULL : ESYS_TR_RH_OWNER, &handle->object);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to load public key into TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        *ret_handle = TAKE_PTR(handle);
        return 0;
}

// For a key, the name is the id of its name algorithm followed by the digest of its public area,
// so it identifies the key independently of its handle number.
int tpm2_get_name(Tpm2Context *c, const Tpm2Handle *handle, TPM2B_NAME **ret_name) {
        assert_se(c);
        assert_se(handle);
        assert_se(ret_name);

        OwnedEsys<TPM2B_NAME> name;
        TSS2_RC rc = sym_Esys_TR_GetName(c->esys, handle->object, name.put());
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Failed to get name of public key from TPM: %s", sym_Tss2_RC_Decode(rc));

        // Logged before the pointer is handed over, as that leaves the local variable empty.
        tpm2_log_debug_name(name.get(), "Object name");
        *ret_name = TAKE_PTR(name);
        return 0;
}

namespace {

// Runs a library marshalling function into a new buffer that the caller releases with free(). The
// outputs are set only on success.
template <class T>
int marshal(const T *in, TSS2_RC (*func)(const T *, uint8_t *, size_t, size_t *), const char *what, void **ret,
            size_t *ret_size) {
        // The in-memory size is enough, because the marshalled form has no padding and includes
        // only the selected member of each union. The size returned is the number of bytes
        // written, usually less than the buffer.
        Owned<uint8_t, free> buf{static_cast<uint8_t *>(calloc(1, sizeof(T)))};
        if (!buf)
                return log_oom_debug();

        size_t size = 0;
        TSS2_RC rc = func(in, buf.get(), sizeof(T), &size);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal %s: %s", what,
                                       sym_Tss2_RC_Decode(rc));

        *ret = TAKE_PTR(buf);
        *ret_size = size;
        return 0;
}

} // namespace

int tpm2_marshal_public(const TPM2B_PUBLIC *public_, void **ret, size_t *ret_size) {
        assert_se(public_);
        assert_se(ret);
        assert_se(ret_size);

        // There is no context parameter whose creation could have loaded the library, so it is
        // loaded here before the marshalling function is used.
        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");
        return marshal(public_, sym_Tss2_MU_TPM2B_PUBLIC_Marshal, "public key", ret, ret_size);
}

// Produces the form that tpm2_unmarshal_nv_public() reads back, and needs the library loaded in
// the same way.
int tpm2_marshal_nv_public(const TPM2B_NV_PUBLIC *nv_public, void **ret, size_t *ret_size) {
        assert_se(nv_public);
        assert_se(ret);
        assert_se(ret_size);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");
        return marshal(nv_public, sym_Tss2_MU_TPM2B_NV_PUBLIC_Marshal, "NV public structure", ret, ret_size);
}

int tpm2_unmarshal_nv_public(const void *data, size_t size, TPM2B_NV_PUBLIC *ret_nv_public) {
        assert_se(data || size == 0);
        assert_se(ret_nv_public);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        // Decoded into a local first, so damaged input leaves the caller's structure unchanged.
        TPM2B_NV_PUBLIC out = {};
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2B_NV_PUBLIC_Unmarshal(static_cast<const uint8_t *>(data), size, &offset, &out);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to unmarshal NV public structure: %s",
                                       sym_Tss2_RC_Decode(rc));
        // The input must hold exactly one structure: if 50 bytes are passed and decoding stops
        // after 48, the call fails instead of ignoring the last two.
        if (offset != size)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Garbage at end of NV public structure marshal data.");

        *ret_nv_public = out;
        return 0;
}
