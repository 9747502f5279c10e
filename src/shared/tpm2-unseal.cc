// Secrets sealed by tpm2_seal() or tpm2_calculate_seal() opened again on the TPM, and data sealed by tpm2_seal_data().
#include "tpm2-unseal.h"

#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "time-format.h"
#include "time-util.h"
#include "tpm2-blob.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-seal.h"

namespace {

// Process-wide hook, called by unseal_shard() after the policy digest has passed its check and
// before the Unseal command. While it is null the call is skipped. A test can change a PCR in
// exactly that window and so exercise the restart path.
Tpm2UnsealHook test_hook = nullptr;
void *test_hook_userdata = nullptr;

// Counts retries, not attempts: tpm2_unseal() gives up when an attempt asks for a restart with the
// counter at 0, so up to 31 attempts can run.
constexpr unsigned UNSEAL_RETRIES = 30;
// As pcr_bank this value asks tpm2_unseal() to pick the bank itself. It is replaced before any
// attempt starts, so unseal_shard() sees the chosen bank.
constexpr uint16_t BEST_PCR_BANK = UINT16_MAX;

// The secret as it grows shard by shard; erased whenever it is dropped.
struct Secret {
        // Owned heap buffer, or null while nothing has been appended. The destructor frees it, so
        // the struct is passed by reference, and whoever takes the buffer over must reset both
        // fields.
        uint8_t *data = nullptr;
        size_t size = 0;
        ~Secret() { clear(); }
        void clear() {
                if (data)
                        erase_and_free(data);
                data = nullptr;
                size = 0;
        }
        // Copies into a new buffer instead of calling realloc(), which could move the data and
        // leave the old secret bytes behind in freed memory. On -ENOMEM the existing contents stay
        // as they were.
        int append(const void *p, size_t n) {
                // The extra byte keeps the request above zero, since malloc(0) may return null and
                // would look like a failure. It is not counted in size.
                auto *grown = static_cast<uint8_t *>(malloc(size + n + 1));
                if (!grown)
                        return -ENOMEM;
                if (size > 0)
                        memcpy(grown, data, size);
                if (n > 0)
                        memcpy(grown + size, p, n);
                size_t total = size + n;
                // The old buffer is erased only after its bytes were copied. This also resets
                // size, which is why the total is computed beforehand.
                clear();
                data = grown;
                size = total;
                return 0;
        }
};

// How one attempt ended: done, failed (r < 0) or asked to start over.
enum class Attempt { done, failed, restart, restart_quietly };

// Everything the shards and attempts of one tpm2_unseal() call share. The pointers are borrowed
// from that call's arguments and locals, so the struct must not outlive it. Two things change
// between attempts: the key's exponent behind public_ and exponent_retried.
struct UnsealRequest {
        Tpm2Context *c;
        const Tpm2Handle *primary;
        uint32_t hash_pcr_mask;
        uint16_t pcr_bank;
        TPM2B_PUBLIC *public_; // NULL without a public key; its exponent may be changed for the retry
        const void *fp;
        size_t fp_size;
        uint32_t pubkey_pcr_mask;
        vx_json_variant *signature;
        const char *pin;
        const Tpm2PinsealPolicy *pinseal_policy;
        const struct iovec *blobs;
        size_t n_blobs;
        // Either empty, which turns the digest comparison off, or one expected digest per shard in
        // shard order. tpm2_unseal() checks the count, so indexing by shard stays in range.
        const struct iovec *known;
        size_t n_known;
        bool exponent_retried = false;
};

// Loads one blob, rebuilds its policy in a fresh session, unseals it and appends the bytes to
// secret. ret_error is written for every outcome except done. The TPM objects and sessions are
// owned locally, so each attempt starts with new ones.
Attempt unseal_shard(UnsealRequest &q, size_t i, Secret &secret, int *ret_error) {
        Tpm2Context *c = q.c;
        auto fail = [&](int r) {
                *ret_error = r;
                return Attempt::failed;
        };

        TPM2B_PUBLIC public_;
        TPM2B_PRIVATE private_;
        TPM2B_ENCRYPTED_SECRET seed;
        if (int r = tpm2_unmarshal_blob(q.blobs[i].iov_base, q.blobs[i].iov_len, &public_, &private_, &seed); r < 0)
                return fail(log_debug_errno(r, "Could not extract parts from blob: %m"));

        // A seed marks a blob that was sealed without the TPM, as tpm2_calculate_seal() does. Its
        // private part is in the duplication format and has to be imported under the primary key,
        // which yields a private part that the load below accepts. A blob made on the TPM has no
        // seed and is loaded as it is.
        if (seed.size > 0) {
                OwnedEsys<TPM2B_PRIVATE> imported;
                if (int r = tpm2_import(c, q.primary, nullptr, &public_, &private_, &seed, imported.put()); r < 0)
                        return fail(r);
                private_ = *imported;
        }

        log_debug("Loading HMAC key into TPM for shard %zu.", i);
        OwnedTpm2Handle object;
        if (int r = tpm2_load(c, q.primary, nullptr, &public_, &private_, object.put()); r < 0)
                return fail(r);

        // The PIN is attached to the loaded object before the sessions are made and before Unseal,
        // where the object's authorization is needed. A null pin is passed on too, and the policy
        // below is then built without the PIN requirement.
        if (int r = tpm2_set_auth(c, object.get(), q.pin); r < 0)
                return fail(r);

        OwnedTpm2Handle encryption, policy;
        if (int r = tpm2_make_encryption_session(c, q.primary, object.get(), encryption.put()); r < 0)
                return fail(r);
        if (int r = tpm2_make_policy_session(c, q.primary, encryption.get(), policy.put()); r < 0)
                return fail(r);

        // Shard 0 carries the signed PCR policy, else the pinseal policy; a second shard the pinseal policy.
        const bool signed_shard = i == 0 && q.public_;
        // With a public key and a pinseal policy, shard 0 gets the signed policy and shard 1 the
        // pinseal policy. With just one of them, the single shard 0 gets that one. The PCR mask
        // and the PIN go into the policy of both shards.
        const Tpm2PinsealPolicy *pinseal = signed_shard ? nullptr : q.pinseal_policy;
        OwnedEsys<TPM2B_DIGEST> digest;
        int r = tpm2_build_sealing_policy(
                c, policy.get(), q.hash_pcr_mask, q.pcr_bank, signed_shard ? q.public_ : nullptr,
                signed_shard ? q.fp : nullptr, signed_shard ? q.fp_size : 0, signed_shard ? q.pubkey_pcr_mask : 0,
                signed_shard ? q.signature : nullptr, q.pin != nullptr, pinseal, digest.put());
        // Treated like a PCR change during Unseal: this policy session is given up and the whole
        // attempt repeated, whereas other errors end the operation.
        if (r == -EUCLEAN) {
                *ret_error = r;
                return Attempt::restart;
        }
        if (r < 0)
                return fail(r);

        // Comparing before Unseal lets a blob whose policy cannot match be turned down without
        // sending that command. The lengths are compared first, so memcmp() reads no further than
        // either digest.
        if (q.n_known > 0) {
                const struct iovec &want = q.known[i];
                if (want.iov_len != digest->size || memcmp(want.iov_base, digest->buffer, digest->size) != 0) {
                        TPMT_PUBLIC *pk = q.public_ ? &q.public_->publicArea : nullptr;
                        // Tried once, and just for shard 0, the shard whose policy includes the
                        // public key. If the digest still differs with exponent 0,
                        // exponent_retried is already set and the call ends with -EPERM.
                        if (i == 0 && pk && !q.exponent_retried && pk->type == TPM2_ALG_RSA &&
                            pk->parameters.rsaDetail.exponent == 65537) {
                                // Enrolments of some versions stored the policy of the key with the exponent
                                // field 0, which the TPM reads as the same 65537 but names differently.
                                log_debug("Policy hash mismatch, retrying with RSA pubkey exponent set to 0.");
                                // This changes the key held by tpm2_unseal(), so later attempts
                                // keep exponent 0, including those restarted for a PCR change. The
                                // fingerprint was computed before the first attempt and stays the
                                // same.
                                pk->parameters.rsaDetail.exponent = 0;
                                q.exponent_retried = true;
                                *ret_error = -EPERM;
                                return Attempt::restart_quietly;
                        }
                        return fail(log_debug_errno(SYNTHETIC_ERRNO(EPERM),
                                                    "Current policy digest does not match stored policy digest, "
                                                    "cancelling TPM2 authentication attempt."));
                }
        }

        if (test_hook)
                test_hook(c, test_hook_userdata);

        log_debug("Unsealing HMAC key for shard %zu.", i);
        TPM2B_SENSITIVE_DATA *raw = nullptr;
        TSS2_RC rc = sym_Esys_Unseal(c->esys, object->object, policy->object, encryption->object, ESYS_TR_NONE, &raw);
        // The TPM reports this when a PCR was updated after the policy session had checked the
        // PCRs. That session can no longer authorize the command, so a new one has to be built
        // from the current values.
        if (rc == TPM2_RC_PCR_CHANGED) {
                *ret_error = log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to unseal HMAC key in TPM: %s",
                                             sym_Tss2_RC_Decode(rc));
                return Attempt::restart;
        }
        // Dictionary-attack lockout is its own error, whichever command meets it.
        if (rc == TPM2_RC_LOCKOUT)
                return fail(
                        log_debug_errno(SYNTHETIC_ERRNO(ENOLCK), "TPM2 device is in dictionary attack lockout mode."));
        if (rc != TSS2_RC_SUCCESS)
                return fail(log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to unseal HMAC key in TPM: %s",
                                            sym_Tss2_RC_Decode(rc)));

        r = secret.append(raw->buffer, raw->size);
        // The response buffer belongs to the ESYS library and holds the plain secret, so it is
        // erased and freed before the append result is looked at, which covers the failure path
        // too.
        tpm2b_sensitive_data_erase_and_esys_freep(&raw);
        if (r < 0)
                return fail(log_oom_debug());
        return Attempt::done;
}

} // namespace

void tpm2_unseal_set_test_hook(Tpm2UnsealHook hook, void *userdata) {
        test_hook = hook;
        test_hook_userdata = userdata;
}

// Turns a duplicated key into a private part wrapped for parent, without loading it. Without a
// session the parent is authorized by its password. On success the caller owns ret_private, which
// ESYS allocated.
int tpm2_import(Tpm2Context *c, const Tpm2Handle *parent, const Tpm2Handle *session, const TPM2B_PUBLIC *public_,
                const TPM2B_PRIVATE *private_, const TPM2B_ENCRYPTED_SECRET *seed, TPM2B_PRIVATE **ret_private) {
        assert_se(c);
        assert_se(parent);
        assert_se(public_);
        assert_se(private_);
        assert_se(seed);
        assert_se(ret_private);

        log_debug("Importing key into TPM.");
        // The null algorithm says that the duplicate has no inner encryption layer, matching the
        // null encryption key passed below. The seed alone protects it.
        const TPMT_SYM_DEF_OBJECT symmetric = {.algorithm = TPM2_ALG_NULL};
        TSS2_RC rc =
                sym_Esys_Import(c->esys, parent->object, session ? session->object : ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                ESYS_TR_NONE, nullptr, public_, private_, seed, &symmetric, ret_private);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to import key into TPM: %s",
                                       sym_Tss2_RC_Decode(rc));
        return 0;
}

// Checks the counts, settles the PCR bank and the primary key, then runs attempts until all shards
// are open or an error is final. The shards are joined in order, so two shards of 32 bytes give a
// 64-byte secret. ret_secret is written on success alone, and the caller then owns and frees it.
int tpm2_unseal(Tpm2Context *c, uint32_t hash_pcr_mask, uint16_t pcr_bank, const struct iovec *pubkey,
                uint32_t pubkey_pcr_mask, vx_json_variant *signature, const char *pin,
                const Tpm2PinsealPolicy *pinseal_policy, uint16_t primary_alg, const struct iovec blobs[],
                size_t n_blobs, const struct iovec known_policy_hash[], size_t n_known_policy_hash,
                const struct iovec *srk, struct iovec *ret_secret) {
        assert_se(c);
        assert_se(blobs || n_blobs == 0);
        assert_se(known_policy_hash || n_known_policy_hash == 0);
        assert_se(ret_secret);
        assert_se((hash_pcr_mask & ~TPM2_PCRS_MASK) == 0);
        assert_se((pubkey_pcr_mask & ~TPM2_PCRS_MASK) == 0);

        usec_t start = now(CLOCK_MONOTONIC);

        const bool have_pubkey = pubkey && pubkey->iov_len > 0;
        // Two shards are needed just when both a public key and a pinseal policy are given;
        // otherwise there is one, even with neither. One blob passed along with both policies is
        // therefore refused with -EINVAL.
        const size_t shards = have_pubkey && pinseal_policy ? 2 : 1;
        if (n_blobs != shards)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Number of provided key blobs (%zu) does not match policy requirements (%zu).",
                                       n_blobs, shards);
        if (n_known_policy_hash != 0 && n_known_policy_hash != shards)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Number of provided known policy hashes (%zu) does not match policy "
                                       "requirements (%zu or 0).",
                                       n_known_policy_hash, shards);

        if (pcr_bank == BEST_PCR_BANK) {
                TPMI_ALG_HASH best;
                // The bank has to serve both PCR selections, so the masks are combined. For
                // example, masks 0x80 and 0x800 ask for a bank suited to 0x880.
                if (int r = tpm2_get_best_pcr_bank(c, hash_pcr_mask | pubkey_pcr_mask, &best); r < 0)
                        return r;
                pcr_bank = best;
        }

        OwnedTpm2Handle primary;
        // A serialized handle takes precedence, and primary_alg is then ignored. Without one, the
        // transient primary key is created again from the same template that sealing uses, as the
        // blobs can be loaded only under the same parent.
        if (srk && srk->iov_len > 0) {
                if (int r = tpm2_deserialize(c, srk->iov_base, srk->iov_len, primary.put()); r < 0)
                        return r;
        } else if (primary_alg != 0) {
                TPM2B_PUBLIC t = {};
                if (int r = tpm2_get_legacy_template(primary_alg, &t.publicArea); r < 0)
                        return log_debug_errno(r, "Could not get legacy template: %m");
                if (int r = tpm2_create_primary(c, nullptr, &t, nullptr, nullptr, primary.put()); r < 0)
                        return r;
        } else
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "No SRK or primary alg provided.");

        TPM2B_PUBLIC public_ = {};
        Owned<void, free> fp;
        size_t fp_size = 0;
        if (have_pubkey) {
                if (int r = tpm2_tpm2b_public_from_pem(pubkey->iov_base, pubkey->iov_len, &public_); r < 0)
                        return log_debug_errno(r, "Could not create TPMT_PUBLIC: %m");
                if (int r = tpm2_tpm2b_public_to_fingerprint(&public_, fp.put(), &fp_size); r < 0)
                        return log_debug_errno(r, "Could not get key fingerprint: %m");
        }

        UnsealRequest q = {
                .c = c,
                .primary = primary.get(),
                .hash_pcr_mask = hash_pcr_mask,
                .pcr_bank = pcr_bank,
                .public_ = have_pubkey ? &public_ : nullptr,
                .fp = fp.get(),
                .fp_size = fp_size,
                .pubkey_pcr_mask = pubkey_pcr_mask,
                .signature = signature,
                .pin = pin,
                .pinseal_policy = pinseal_policy,
                .blobs = blobs,
                .n_blobs = n_blobs,
                .known = known_policy_hash,
                .n_known = n_known_policy_hash,
        };

        Secret secret;
        // A restart repeats all shards, not just the one that failed. The inner loop stops at the
        // first shard that is not done, leaving its error code in error.
        for (unsigned retry = UNSEAL_RETRIES;;) {
                Attempt a = Attempt::done;
                int error = 0;
                for (size_t i = 0; i < shards && a == Attempt::done; i++)
                        a = unseal_shard(q, i, secret, &error);
                if (a == Attempt::done)
                        break;
                // Without this, a restart at shard 1 would append shard 0 a second time and return
                // 96 bytes instead of 64.
                secret.clear();
                if (a == Attempt::failed || retry == 0)
                        return error;
                if (a == Attempt::restart)
                        log_debug("A PCR value changed during the TPM2 policy session, restarting HMAC key "
                                  "unsealing (%u tries left).",
                                  retry);
                retry--;
        }

        char took[FORMAT_TIMESPAN_MAX];
        log_debug("Completed TPM2 key unsealing in %s.",
                  format_timespan(took, sizeof took, now(CLOCK_MONOTONIC) - start, 1));

        *ret_secret = {.iov_base = secret.data, .iov_len = secret.size};
        // The buffer now belongs to the caller. Resetting the fields keeps the destructor from
        // erasing and freeing it on return.
        secret.data = nullptr;
        secret.size = 0;
        return 0;
}

// Opens an object stored as separate public and private parts, in one try. The sessions come from
// the caller and stay the caller's; ret_data is set on success alone and is freed by the caller.
int tpm2_unseal_data(Tpm2Context *c, const struct iovec *public_blob, const struct iovec *private_blob,
                     const Tpm2Handle *primary, const Tpm2Handle *policy_session, const Tpm2Handle *encryption_session,
                     struct iovec *ret_data) {
        assert_se(c);
        assert_se(public_blob);
        assert_se(private_blob);
        assert_se(primary);
        assert_se(ret_data);

        TPM2B_PUBLIC public_;
        if (int r = tpm2_unmarshal_public(public_blob->iov_base, public_blob->iov_len, &public_); r < 0)
                return r;
        TPM2B_PRIVATE private_;
        if (int r = tpm2_unmarshal_private(private_blob->iov_base, private_blob->iov_len, &private_); r < 0)
                return r;

        OwnedTpm2Handle object;
        if (int r = tpm2_load(c, primary, nullptr, &public_, &private_, object.put()); r < 0)
                return r;

        TPM2B_SENSITIVE_DATA *raw = nullptr;
        TSS2_RC rc =
                sym_Esys_Unseal(c->esys, object->object, policy_session ? policy_session->object : ESYS_TR_NONE,
                                encryption_session ? encryption_session->object : ESYS_TR_NONE, ESYS_TR_NONE, &raw);
        // Nothing is retried here, because the policy session was built by the caller. The
        // separate code -ESTALE lets the caller tell this case apart and try again with a new
        // session.
        if (rc == TPM2_RC_PCR_CHANGED)
                return log_debug_errno(SYNTHETIC_ERRNO(ESTALE), "PCR changed while unsealing.");
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to unseal data: %s",
                                       sym_Tss2_RC_Decode(rc));

        // The result moves to ordinary heap memory so that the ESYS buffer can be erased. Empty
        // data still gets a one-byte allocation, so a null copy means out of memory and the caller
        // receives a valid pointer with length 0.
        void *copy = raw->size > 0 ? memdup(raw->buffer, raw->size) : malloc(1);
        size_t size = raw->size;
        tpm2b_sensitive_data_erase_and_esys_freep(&raw);
        if (!copy)
                return log_oom_debug();
        *ret_data = {.iov_base = copy, .iov_len = size};
        return 0;
}
