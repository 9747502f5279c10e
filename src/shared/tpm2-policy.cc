// TPM2 sessions, authorization values, digests and names, and policy digests computed without a TPM.
#include "tpm2-policy.h"

#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"
#include "ordered-set.h"
#include "sha256.h"
#include "tpm2-blob.h"
#include "tpm2-luks2-token.h"
#include "tpm2-names.h"
#include "tpm2-pcr-read.h"

namespace {

// Parameter encryption of every session: the one symmetric setting all TPMs we accept support.
constexpr TPMT_SYM_DEF session_symmetric = {
        .algorithm = TPM2_ALG_AES,
        .keyBits = {.aes = 128},
        .mode = {.aes = TPM2_ALG_CFB},
};

// The common part of both kinds of session. The primary key encrypts the salt of the session, bind
// ties the session to an object's authorization value, and session1 protects the start command
// itself; ESYS_TR_NONE leaves either of the last two out. ret is assigned on success alone.
int start_session(Tpm2Context *c, const Tpm2Handle *primary, ESYS_TR bind, ESYS_TR session1, TPM2_SE type,
                  OwnedTpm2Handle &ret) {
        OwnedTpm2Handle session;
        if (int r = tpm2_handle_new(c, session.put()); r < 0)
                return r;

        // No caller nonce is passed, so the ESYS library makes one. SHA-256 as the session hash
        // also fixes the size of the session's policy digest at 32 bytes, which the digests
        // calculated without a TPM have to match.
        TSS2_RC rc = sym_Esys_StartAuthSession(c->esys, primary->object, bind, session1, ESYS_TR_NONE, ESYS_TR_NONE,
                                               nullptr, type, &session_symmetric, TPM2_ALG_SHA256, &session->object);
        // A session that an object with dictionary-attack protection takes part in is where lockout shows first.
        if (rc == TPM2_RC_LOCKOUT)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOLCK), "TPM2 device is in dictionary attack lockout mode.");
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to open session in TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        ret = static_cast<OwnedTpm2Handle &&>(session);
        return 0;
}

// The command code as the TPM hashes it into a policy: 4 big-endian bytes.
int marshal_command(TPM2_CC command, const char *name, uint8_t buf[4]) {
        // Callers hash the whole buffer, which they pass uninitialized, so a count other than 4
        // has to fail; otherwise stray bytes would enter the policy digest.
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2_CC_Marshal(command, buf, 4, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal %s command: %s", name,
                                       sym_Tss2_RC_Decode(rc));
        if (offset != 4)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Offset 0x%zx wrong after marshalling %s command", offset, name);
        return 0;
}

// Resolves the sym_ functions, so it has to run before the first of them is called, including the
// one that decodes error codes for the log.
int load_libraries() {
        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");
        return 0;
}

// The name of a public area: its name algorithm (always SHA-256 here) and the digest of its marshalled form.
int name_from_marshalled(const uint8_t *data, size_t size, const char *what, TPM2B_NAME *ret_name) {
        // The digest is written straight into the union and then marshalled behind its algorithm
        // id. A name thus comes to 34 bytes: 2 for the algorithm in big-endian order and 32 for
        // the digest.
        TPMT_HA ha = {.hashAlg = TPM2_ALG_SHA256};
        sha256_direct(data, size, ha.digest.sha256);

        TPM2B_NAME name = {};
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPMT_HA_Marshal(&ha, name.name, sizeof name.name, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal %s name: %s", what,
                                       sym_Tss2_RC_Decode(rc));
        name.size = static_cast<uint16_t>(offset);

        *ret_name = name;
        return 0;
}

} // namespace

// The session can accompany later commands so that their first parameter travels encrypted in
// either direction. ret_session is set once the attributes are in place, so a caller does not
// receive a session that lacks encryption.
int tpm2_make_encryption_session(Tpm2Context *c, const Tpm2Handle *primary, const Tpm2Handle *bind_key,
                                 Tpm2Handle **ret_session) {
        assert_se(c);
        assert_se(primary);
        assert_se(ret_session);

        log_debug("Starting HMAC encryption session.");

        OwnedTpm2Handle session;
        // Binding mixes the authorization value of bind_key into the session key. That value has
        // to be set on the handle before, for instance with tpm2_set_auth(), or both sides derive
        // different keys.
        if (int r = start_session(c, primary, bind_key ? bind_key->object : ESYS_TR_NONE, ESYS_TR_NONE, TPM2_SE_HMAC,
                                  session);
            r < 0)
                return r;

        // Parameters are encrypted both ways, and the session stays open across commands.
        const TPMA_SESSION attributes = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION;
        // The mask 0xff covers the whole attribute byte: the three named bits are set and the
        // others, such as audit, are cleared instead of keeping their former state.
        TSS2_RC rc = sym_Esys_TRSess_SetAttributes(c->esys, session->object, attributes, 0xff);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to configure TPM session: %s",
                                       sym_Tss2_RC_Decode(rc));

        *ret_session = TAKE_PTR(session);
        return 0;
}

int tpm2_make_policy_session(Tpm2Context *c, const Tpm2Handle *primary, const Tpm2Handle *encryption_session,
                             Tpm2Handle **ret_session) {
        assert_se(c);
        assert_se(primary);
        assert_se(encryption_session);
        assert_se(ret_session);

        TPMA_SESSION flags = 0;
        TSS2_RC rc = sym_Esys_TRSess_GetAttributes(c->esys, encryption_session->object, &flags);
        // Both directions must be encrypted; a session with just one of the two flags is refused
        // with -EINVAL. The encryption session protects the command that starts the policy
        // session, so it has to be made first.
        if (rc != TSS2_RC_SUCCESS || !FLAGS_SET(flags, TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Missing encryption session");

        log_debug("Starting policy session.");

        OwnedTpm2Handle session;
        // The policy session is salted by the primary key but bound to no object. Its digest
        // starts as 32 zero bytes and grows with the tpm2_policy_*() calls made on it.
        if (int r = start_session(c, primary, ESYS_TR_NONE, encryption_session->object, TPM2_SE_POLICY, session); r < 0)
                return r;

        *ret_session = TAKE_PTR(session);
        return 0;
}

// The last step of the functions that submit a policy element. A null output is allowed: at debug
// level the digest is still fetched for the log, below it the function returns without talking to
// the TPM. On success the caller owns the digest.
int tpm2_get_policy_digest(Tpm2Context *c, const Tpm2Handle *session, TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);

        // One TPM command fewer per policy element when nobody looks at the digest.
        if (!ret_policy_digest && log_get_max_level() < LOG_DEBUG)
                return 0;

        log_debug("Acquiring policy digest.");

        OwnedEsys<TPM2B_DIGEST> digest;
        TSS2_RC rc = sym_Esys_PolicyGetDigest(c->esys, session->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                              digest.put());
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to get policy digest from TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        tpm2_log_debug_digest(digest.get(), "Session policy digest");

        if (ret_policy_digest)
                *ret_policy_digest = TAKE_PTR(digest);
        return 0;
}

// Makes the policy demand the authorization value of the object it is later used on. The value
// itself is not part of the digest, so changing a PIN does not change the policy.
// tpm2_calculate_policy_auth_value() computes the same step without a TPM.
int tpm2_policy_auth_value(Tpm2Context *c, const Tpm2Handle *session, TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);

        log_debug("Submitting AuthValue policy.");

        TSS2_RC rc = sym_Esys_PolicyAuthValue(c->esys, session->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to add authValue policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// Proves knowledge of an HMAC key to the session. hmac_key must hold the same bytes as the object
// loaded under hmac_key_handle, since the TPM recomputes the HMAC with its own copy;
// tpm2_hmac_key_from_pin() creates such an object.
int tpm2_policy_signed_hmac_sha256(Tpm2Context *c, const Tpm2Handle *session, const Tpm2Handle *hmac_key_handle,
                                   const struct iovec *hmac_key, TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(hmac_key_handle);
        assert_se(hmac_key && hmac_key->iov_base && hmac_key->iov_len > 0);
        // HMAC() takes the key length as an int, so the cast below must not lose bits.
        assert_se(hmac_key->iov_len <= INT_MAX);

        log_debug("Submitting PolicySigned policy for HMAC-SHA256.");

        OwnedEsys<TPM2B_NONCE> nonce;
        // The nonce is the TPM's own for this session. Hashing it in ties the signature to the
        // session, and a signature made for another one does not verify.
        TSS2_RC rc = sym_Esys_TRSess_GetNonceTPM(c->esys, session->object, nonce.put());
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Failed to determine NoneTPM of auth session: %s", sym_Tss2_RC_Decode(rc));

        // aHash = H(nonceTPM || expiration || cpHashA || policyRef), with no expiry and both others empty.
        const int32_t expiration = 0;
        // The TPM hashes integers in big-endian order. For 0 the bytes are the same either way,
        // but the conversion keeps the line right should another expiry be used.
        const uint32_t expiration_be = htobe32(static_cast<uint32_t>(expiration));
        const struct iovec data[] = {
                {.iov_base = nonce->buffer, .iov_len = nonce->size},
                {.iov_base = const_cast<uint32_t *>(&expiration_be), .iov_len = sizeof expiration_be},
        };
        TPM2B_DIGEST ahash = {};
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &ahash, data, ELEMENTSOF(data), false); r < 0)
                return r;

        TPMT_SIGNATURE signature = {
                .sigAlg = TPM2_ALG_HMAC,
                .signature = {.hmac = {.hashAlg = TPM2_ALG_SHA256}},
        };
        unsigned hmac_size = 0;
        // The result goes directly into the signature structure, which has room for the 32 bytes
        // that HMAC-SHA256 produces.
        if (!HMAC(EVP_sha256(), hmac_key->iov_base, static_cast<int>(hmac_key->iov_len), ahash.buffer, ahash.size,
                  signature.signature.hmac.digest.sha256, &hmac_size))
                return -ENOTRECOVERABLE;
        assert_se(hmac_size == SHA256_DIGEST_SIZE);

        const TPM2B_DIGEST empty_cp_hash = {};
        const TPM2B_NONCE empty_policy_ref = {};
        // Nonce, cpHash, policyRef and expiration must be the very values that went into aHash, or
        // the check fails. The two null arguments decline the timeout and the ticket that the
        // command could return.
        rc = sym_Esys_PolicySigned(c->esys, hmac_key_handle->object, session->object, ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, nonce.get(), &empty_cp_hash, &empty_policy_ref, expiration, &signature,
                                   nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to add PolicySigned policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// Stores the value in the ESYS object for use in later commands; the TPM is not asked here, so a
// wrong value shows when the handle is first used. A null auth means no PIN and leaves the handle
// as it is.
int tpm2_set_auth_binary(Tpm2Context *c, const Tpm2Handle *handle, const TPM2B_AUTH *auth) {
        assert_se(c);
        assert_se(handle);

        if (!auth)
                return 0;

        TSS2_RC rc = sym_Esys_TR_SetAuth(c->esys, handle->object, auth);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to load PIN in TPM: %s",
                                       sym_Tss2_RC_Decode(rc));
        return 0;
}

// Hashes the PIN first, so the handle gets the same fixed-size value that was set when the object
// was made. The temporary copy is erased on every way out.
int tpm2_set_auth(Tpm2Context *c, const Tpm2Handle *handle, const char *pin) {
        assert_se(c);
        assert_se(handle);

        if (!pin)
                return 0;

        TPM2B_AUTH auth = {};
        auto erase = ScopeGuard([&] { explicit_bzero_safe(&auth, sizeof auth); });
        if (int r = tpm2_auth_value_from_pin(TPM2_ALG_SHA256, pin, &auth); r < 0)
                return r;
        return tpm2_set_auth_binary(c, handle, &auth);
}

// The value is the plain SHA-256 of the PIN's characters without the terminating NUL, so an empty
// PIN still gives a non-empty value. Another algorithm fails with -EOPNOTSUPP in
// tpm2_digest_many(), and ret_auth is then not written.
int tpm2_auth_value_from_pin(TPMI_ALG_HASH alg, const char *pin, TPM2B_AUTH *ret_auth) {
        assert_se(pin);
        assert_se(ret_auth);

        TPM2B_AUTH auth = {};
        auto erase = ScopeGuard([&] { explicit_bzero_safe(&auth, sizeof auth); });

        const struct iovec data = {.iov_base = const_cast<char *>(pin), .iov_len = strlen(pin)};
        if (int r = tpm2_digest_many(alg, &auth, &data, 1, false); r < 0)
                return r;

        // The TPM drops trailing zeros of an authValue before it uses it: ours must match.
        if (auth.size > 0 && auth.buffer[auth.size - 1] == 0) {
                // A digest ending in the bytes 5a 00 00 goes from size 32 to 30. Zeros further in
                // front are kept. Without this, an HMAC computed here with the full 32 bytes could
                // differ from the TPM's for about one PIN in 256.
                while (auth.size > 0 && auth.buffer[auth.size - 1] == 0)
                        auth.size--;
                log_debug("authValue ends in 0, trimming as required by the TPM2 specification Part 1 section "
                          "'HMAC Computation' authValue Note 2.");
        }

        *ret_auth = auth;
        return 0;
}

// The hash step under the policy and name calculations. Without extend the result is H(data[0] ||
// data[1] ...); with extend the old digest is put in front, which is how a TPM grows a policy. The
// parts are joined without lengths, so their order and exact sizes matter. On failure digest is
// left unchanged.
int tpm2_digest_many(TPMI_ALG_HASH alg, TPM2B_DIGEST *digest, const struct iovec data[], size_t n_data, bool extend) {
        assert_se(digest);
        assert_se(data || n_data == 0);

        if (alg != TPM2_ALG_SHA256)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Hash algorithm not supported: 0x%" PRIx16, alg);
        // Extending needs a full 32-byte digest to start from; a zero-initialized structure with
        // size 0 is refused here, not taken for the zero digest.
        if (extend && digest->size != SHA256_DIGEST_SIZE)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Digest size 0x%" PRIx16 ", require 0x%x",
                                       digest->size, SHA256_DIGEST_SIZE);

        TPM2B_DIGEST result = {.size = SHA256_DIGEST_SIZE};
        // The shortcut applies without extend alone. Extending by no data still hashes: it turns D
        // into H(D), which the PolicySigned and PolicyAuthorize calculations rely on for their
        // empty policyRef.
        if (!extend && n_data == 0) {
                // The zero digest every policy starts from, not the hash of nothing.
                *digest = result;
                return 0;
        }

        Sha256Context ctx;
        // The context buffers input that may be a PIN, so it is wiped as well.
        auto erase = ScopeGuard([&] { explicit_bzero_safe(&ctx, sizeof ctx); });
        sha256_init_ctx(&ctx);
        if (extend)
                sha256_process_bytes(digest->buffer, digest->size, &ctx);
        for (size_t i = 0; i < n_data; i++)
                sha256_process_bytes(data[i].iov_base, data[i].iov_len, &ctx);
        sha256_finish_ctx(&ctx, result.buffer);

        *digest = result;
        return 0;
}

// Hashes the contents of the digests one after another, without their size fields. The vector
// built here merely points into data, so nothing is copied.
int tpm2_digest_many_digests(TPMI_ALG_HASH alg, TPM2B_DIGEST *digest, const TPM2B_DIGEST data[], size_t n_data,
                             bool extend) {
        assert_se(data || n_data == 0);

        // At least one element is requested, because calloc() may return null for zero elements
        // and that would look like a lack of memory.
        Owned<struct iovec, free> iovecs{static_cast<struct iovec *>(calloc(n_data ?: 1, sizeof(struct iovec)))};
        if (!iovecs)
                return log_oom_debug();
        for (size_t i = 0; i < n_data; i++)
                iovecs.get()[i] = {.iov_base = const_cast<uint8_t *>(data[i].buffer), .iov_len = data[i].size};

        return tpm2_digest_many(alg, digest, iovecs.get(), n_data, extend);
}

// Computes the name that the TPM itself gives to a loaded key, so policies can refer to a key that
// is not loaded. Any change to the public area, attributes included, gives another name.
int tpm2_calculate_pubkey_name(const TPMT_PUBLIC *public_, TPM2B_NAME *ret_name) {
        assert_se(public_);
        assert_se(ret_name);

        if (int r = load_libraries(); r < 0)
                return r;

        // name_from_marshalled() hashes with SHA-256 and writes that algorithm id, so a key with
        // another nameAlg would get a name the TPM does not agree with.
        if (public_->nameAlg != TPM2_ALG_SHA256)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported nameAlg: 0x%" PRIx16,
                                       public_->nameAlg);

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(sizeof(TPMT_PUBLIC)))};
        if (!buf)
                return log_oom_debug();
        size_t size = 0;
        // The returned size, not that of the buffer, says how much is hashed: buffers inside the
        // structure are marshalled up to their used length.
        TSS2_RC rc = sym_Tss2_MU_TPMT_PUBLIC_Marshal(public_, buf.get(), sizeof(TPMT_PUBLIC), &size);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal public key: %s",
                                       sym_Tss2_RC_Decode(rc));

        TPM2B_NAME name;
        if (int r = name_from_marshalled(buf.get(), size, "key", &name); r < 0)
                return r;

        tpm2_log_debug_name(&name, "Calculated public key name");
        *ret_name = name;
        return 0;
}

// The NV counterpart of tpm2_calculate_pubkey_name(). The attributes are part of what is hashed,
// so the name of an index changes when the TPM sets its written flag.
int tpm2_calculate_nv_index_name(const TPMS_NV_PUBLIC *nv_public, TPM2B_NAME *ret_name) {
        assert_se(nv_public);
        assert_se(ret_name);

        if (int r = load_libraries(); r < 0)
                return r;

        if (nv_public->nameAlg != TPM2_ALG_SHA256)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported nameAlg: 0x%" PRIx16,
                                       nv_public->nameAlg);

        uint8_t buf[sizeof(TPMS_NV_PUBLIC)];
        size_t size = 0;
        TSS2_RC rc = sym_Tss2_MU_TPMS_NV_PUBLIC_Marshal(nv_public, buf, sizeof buf, &size);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal NV index: %s",
                                       sym_Tss2_RC_Decode(rc));

        TPM2B_NAME name;
        if (int r = name_from_marshalled(buf, size, "NV index", &name); r < 0)
                return r;

        tpm2_log_debug_name(&name, "Calculated NV index name");
        *ret_name = name;
        return 0;
}

// The new digest is H(digest || command code), a hash over 32 + 4 = 36 bytes. The digest must
// already be 32 bytes long; for a new policy that means 32 zeros with the size set.
int tpm2_calculate_policy_auth_value(TPM2B_DIGEST *digest) {
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        if (int r = load_libraries(); r < 0)
                return r;

        uint8_t command[4];
        if (int r = marshal_command(TPM2_CC_PolicyAuthValue, "PolicyAuthValue", command); r < 0)
                return r;

        const struct iovec data = {.iov_base = command, .iov_len = sizeof command};
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, digest, &data, 1, true); r < 0)
                return r;

        tpm2_log_debug_digest(digest, "PolicyAuthValue calculated digest");
        return 0;
}

// Calculates what tpm2_policy_signed_hmac_sha256() does to a session, given the name of the
// signing key. Neither the signature nor the nonce enters the digest, so the result can be
// computed long before a session exists.
int tpm2_calculate_policy_signed(TPM2B_DIGEST *digest, const TPM2B_NAME *name) {
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);
        assert_se(name);

        if (int r = load_libraries(); r < 0)
                return r;

        uint8_t command[4];
        if (int r = marshal_command(TPM2_CC_PolicySigned, "PolicySigned", command); r < 0)
                return r;

        const struct iovec data[] = {
                {.iov_base = command, .iov_len = sizeof command},
                {.iov_base = const_cast<uint8_t *>(name->name), .iov_len = name->size},
        };
        // Both steps work on a copy, so that the caller's digest changes only when both succeed.
        TPM2B_DIGEST d = *digest;
        // With a SHA-256 name this hashes 32 + 4 + 34 = 70 bytes, the old digest, the command code
        // and the name.
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &d, data, ELEMENTSOF(data), true); r < 0)
                return r;
        // The second extension hashes the (empty) policyRef.
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &d, nullptr, 0, true); r < 0)
                return r;

        *digest = d;
        tpm2_log_debug_digest(digest, "PolicySigned calculated digest");
        return 0;
}

// Extends the digest by the command code and the name of the index. What the index contains is not
// part of it, so the policy stored there can be replaced without changing this digest.
int tpm2_calculate_policy_authorize_nv(const TPM2B_NV_PUBLIC *nv_public, TPM2B_DIGEST *digest) {
        assert_se(nv_public);
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        if (int r = load_libraries(); r < 0)
                return r;

        uint8_t command[4];
        if (int r = marshal_command(TPM2_CC_PolicyAuthorizeNV, "PolicyAuthorizeNV", command); r < 0)
                return r;

        // The policy names the index as it is once written.
        TPM2B_NV_PUBLIC written = *nv_public;
        // The TPM sets this flag with the first write, and the name covers it. A digest taken from
        // the public area of a freshly defined index would not match the index in use. The
        // caller's structure keeps its attributes.
        written.nvPublic.attributes |= TPMA_NV_WRITTEN;
        TPM2B_NAME name;
        if (int r = tpm2_calculate_nv_index_name(&written.nvPublic, &name); r < 0)
                return r;

        const struct iovec data[] = {
                {.iov_base = command, .iov_len = sizeof command},
                {.iov_base = name.name, .iov_len = name.size},
        };
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, digest, data, ELEMENTSOF(data), true); r < 0)
                return r;

        tpm2_log_debug_digest(digest, "PolicyAuthorizeNV calculated digest");
        return 0;
}

// Calculates PolicyPCR from expected values instead of the machine's current ones. Two hashes are
// involved: the PCR values are first reduced to one digest, which then extends the policy together
// with the command code and the selection.
int tpm2_calculate_policy_pcr(const Tpm2PCRValue *pcr_values, size_t n_pcr_values, TPM2B_DIGEST *digest) {
        assert_se(pcr_values || n_pcr_values == 0);
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        if (int r = load_libraries(); r < 0)
                return r;

        TPML_PCR_SELECTION selection;
        TPM2B_DIGEST *raw = nullptr;
        size_t n_values = 0;
        int r = tpm2_tpml_pcr_selection_from_pcr_values(pcr_values, n_pcr_values, &selection, &raw, &n_values);
        // Takes ownership before the result is checked, so the array is released on every return
        // below.
        Owned<TPM2B_DIGEST, free> values{raw};
        if (r < 0)
                return log_debug_errno(r, "Could not convert PCR values to TPML_PCR_SELECTION: %m");

        TPM2B_DIGEST pcr_digest = {};
        // The TPM hashes the PCRs in the order of the selection. The values come back in list
        // order, which agrees because the conversion refuses a list that is not sorted by hash and
        // index.
        if (r = tpm2_digest_many_digests(TPM2_ALG_SHA256, &pcr_digest, values.get(), n_values, false); r < 0)
                return r;

        uint8_t buf[sizeof(TPM2_CC) + sizeof(TPML_PCR_SELECTION)];
        if (r = marshal_command(TPM2_CC_PolicyPCR, "PolicyPCR", buf); r < 0)
                return r;
        // The selection is appended right after the 4 bytes of the command code, and offset ends
        // up as the total length. For a single bank that is 14 bytes: 4 command, 4 count, 2
        // algorithm, 1 select size and 3 select bytes.
        size_t offset = sizeof(TPM2_CC);
        TSS2_RC rc = sym_Tss2_MU_TPML_PCR_SELECTION_Marshal(&selection, buf, sizeof buf, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal PCR selection: %s",
                                       sym_Tss2_RC_Decode(rc));

        const struct iovec data[] = {
                {.iov_base = buf, .iov_len = offset},
                {.iov_base = pcr_digest.buffer, .iov_len = pcr_digest.size},
        };
        if (r = tpm2_digest_many(TPM2_ALG_SHA256, digest, data, ELEMENTSOF(data), true); r < 0)
                return r;

        tpm2_log_debug_digest(digest, "PolicyPCR calculated digest");
        return 0;
}

// Calculates a policy that is met when any one of the branches is. The digest's former content is
// not used, just its size is checked; the branches have to be complete policy digests that already
// include the steps before.
int tpm2_calculate_policy_or(const TPM2B_DIGEST *branches, size_t n_branches, TPM2B_DIGEST *digest) {
        assert_se(branches || n_branches == 0);
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        if (int r = dlopen_tpm2(); r < 0)
                return log_error_errno(r, "TPM2 support not installed: %m");

        if (n_branches == 0)
                return -EINVAL;
        if (n_branches == 1)
                log_warning("PolicyOR with a single branch submitted, this is weird.");
        // A TPM accepts no more than 8 digests in one PolicyOR, and the array below has room for
        // the command code and 8 branches.
        if (n_branches > 8)
                return -E2BIG;

        uint8_t command[4];
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2_CC_Marshal(TPM2_CC_PolicyOR, command, sizeof command, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal PolicyOR command: %s",
                                       sym_Tss2_RC_Decode(rc));
        if (offset != sizeof command)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Offset 0x%zx wrong after marshalling PolicyOR command", offset);

        struct iovec data[1 + 8];
        data[0] = {.iov_base = command, .iov_len = sizeof command};
        for (size_t i = 0; i < n_branches; i++) {
                if (log_get_max_level() >= LOG_DEBUG) {
                        OwnedStr h{hexmem(branches[i].buffer, branches[i].size)};
                        log_debug("OR Branch #%zu: %s", i, h ? h.get() : "(null)");
                }
                data[1 + i] = {.iov_base = const_cast<uint8_t *>(branches[i].buffer), .iov_len = branches[i].size};
        }

        // PolicyOR resets the policy: the branches already hold what came before.
        TPM2B_DIGEST d = {.size = SHA256_DIGEST_SIZE};
        // Extending a zero digest gives H(zeros || command || branches). Two branches of 32 bytes
        // make 32 + 4 + 64 = 100 bytes. The order of the branches counts, so tpm2_policy_or() has
        // to be given the same order.
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &d, data, 1 + n_branches, true); r < 0)
                return r;

        *digest = d;
        tpm2_log_debug_digest(digest, "PolicyOR calculated digest");
        return 0;
}

// Calculates a policy that accepts any policy approved by the holder of the key. A null policy_ref
// stands for an empty one. tpm2_policy_authorize() submits the same step with an empty reference.
int tpm2_calculate_policy_authorize(const TPM2B_PUBLIC *public_, const TPM2B_DIGEST *policy_ref, TPM2B_DIGEST *digest) {
        assert_se(public_);
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        if (int r = load_libraries(); r < 0)
                return r;

        uint8_t command[4];
        if (int r = marshal_command(TPM2_CC_PolicyAuthorize, "PolicyAuthorize", command); r < 0)
                return r;

        TPM2B_NAME name;
        if (int r = tpm2_calculate_pubkey_name(&public_->publicArea, &name); r < 0)
                return r;

        const struct iovec data[] = {
                {.iov_base = command, .iov_len = sizeof command},
                {.iov_base = name.name, .iov_len = name.size},
        };
        // PolicyAuthorize starts again from a zero digest, so the caller's digest is replaced, not
        // extended. Elements that should apply in addition have to be added afterwards.
        TPM2B_DIGEST d = {.size = SHA256_DIGEST_SIZE};
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &d, data, ELEMENTSOF(data), true); r < 0)
                return r;

        const struct iovec ref = {
                .iov_base = policy_ref ? const_cast<uint8_t *>(policy_ref->buffer) : nullptr,
                .iov_len = policy_ref ? size_t{policy_ref->size} : 0,
        };
        // The second hash is needed even without a reference: no element is passed then, and the
        // digest d becomes H(d).
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &d, &ref, ref.iov_len > 0 ? 1 : 0, true); r < 0)
                return r;

        *digest = d;
        tpm2_log_debug_digest(digest, "PolicyAuthorize calculated digest");
        return 0;
}

// Puts the policy elements together without a TPM. digest has to come in as the 32-byte zero
// digest, and the order must match tpm2_build_sealing_policy(): signed key or NV index, then fixed
// PCR values, then the PIN. A different order gives a different digest, and the object could not
// be unsealed.
int tpm2_calculate_sealing_policy(const Tpm2PCRValue *pcr_values, size_t n_pcr_values, const TPM2B_PUBLIC *public_,
                                  bool use_pin, const Tpm2PinsealPolicy *pinseal_policy, TPM2B_DIGEST *digest) {
        assert_se(pcr_values || n_pcr_values == 0);
        assert_se(digest);

        if (public_ && pinseal_policy)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "Policies that combined signed PCR and pinseal are not supported.");

        // These two come first because the TPM replaces the session digest when it accepts either
        // command; PCR and PIN elements added before would disappear from it.
        if (public_) {
                if (int r = tpm2_calculate_policy_authorize(public_, nullptr, digest); r < 0)
                        return r;
        } else if (pinseal_policy) {
                TPM2B_NV_PUBLIC nv_public;
                if (int r = tpm2_unmarshal_nv_public(pinseal_policy->nv_public.iov_base,
                                                     pinseal_policy->nv_public.iov_len, &nv_public);
                    r < 0)
                        return r;
                if (int r = tpm2_calculate_policy_authorize_nv(&nv_public, digest); r < 0)
                        return r;
        }

        // With no values the step is left out altogether; an empty PolicyPCR would still change
        // the digest.
        if (n_pcr_values > 0)
                if (int r = tpm2_calculate_policy_pcr(pcr_values, n_pcr_values, digest); r < 0)
                        return r;

        if (use_pin)
                if (int r = tpm2_calculate_policy_auth_value(digest); r < 0)
                        return r;

        return 0;
}

namespace {

// The results of pcr that have a digest in the bank; the others cannot be asserted and are left out.
size_t prediction_values(const Tpm2PCRPrediction *prediction, unsigned pcr, uint16_t algorithm,
                         const TPM2B_DIGEST *ret[8 + 1]) {
        size_t n = 0;
        for (auto *result : ordered_set_items<Tpm2PCRPredictionResult *>(prediction->results[pcr])) {
                const TPM2B_DIGEST *h = tpm2_pcr_prediction_result_get_hash(result, algorithm);
                if (!h)
                        continue;
                if (n < 8 + 1)
                        ret[n] = h;
                n++;
        }
        return n;
}

// One branch per value: digest extended by PolicyPCR of pcr holding it.
int prediction_branches(unsigned pcr, uint16_t algorithm, const TPM2B_DIGEST *const values[], size_t n_values,
                        const TPM2B_DIGEST *digest, TPM2B_DIGEST branches[]) {
        for (size_t i = 0; i < n_values; i++) {
                const Tpm2PCRValue value = {.index = pcr, .hash = algorithm, .value = *values[i]};
                branches[i] = *digest;
                if (int r = tpm2_calculate_policy_pcr(&value, 1, &branches[i]); r < 0)
                        return r;
                log_debug("Calculated PCR policy variant %zu for PCR %u", i + 1, pcr);
        }
        return 0;
}

} // namespace

// Turns a prediction into one policy digest. PCRs with a single predicted value share one
// PolicyPCR; each PCR with 2 to 8 values then adds a PolicyOR over its variants.
// tpm2_policy_super_pcr() must take the same steps in the same order.
int tpm2_calculate_policy_super_pcr(const Tpm2PCRPrediction *prediction, uint16_t algorithm, TPM2B_DIGEST *digest) {
        assert_se(prediction);
        assert_se(digest);
        assert_se(digest->size == SHA256_DIGEST_SIZE);

        Tpm2PCRValue single[TPM2_PCRS_MAX];
        size_t n_single = 0;
        // Say PCRs 0 and 7 have one value and PCR 4 has three: 0 and 7 are gathered here, and 4 is
        // left for the second loop. Going upwards also keeps the list sorted by index, which
        // tpm2_calculate_policy_pcr() requires.
        for (unsigned pcr = 0; pcr < TPM2_PCRS_MAX; pcr++) {
                if (!(prediction->pcrs & (UINT32_C(1) << pcr)))
                        continue;
                const TPM2B_DIGEST *values[8 + 1];
                if (prediction_values(prediction, pcr, algorithm, values) != 1)
                        continue;
                log_debug("Including PCR %u in single value PolicyPCR expression", pcr);
                single[n_single++] = {.index = pcr, .hash = algorithm, .value = *values[0]};
        }

        // Works on a copy, so that the caller's digest is not left half extended when a later PCR
        // fails.
        TPM2B_DIGEST d = *digest;
        if (n_single > 0)
                if (int r = tpm2_calculate_policy_pcr(single, n_single, &d); r < 0)
                        return r;

        for (unsigned pcr = 0; pcr < TPM2_PCRS_MAX; pcr++) {
                if (!(prediction->pcrs & (UINT32_C(1) << pcr)))
                        continue;
                const TPM2B_DIGEST *values[8 + 1];
                size_t n = prediction_values(prediction, pcr, algorithm, values);
                if (n <= 1)
                        continue;
                // 8 is the limit of one PolicyOR. The check also protects branches[], which has 8
                // elements.
                if (n > 8)
                        return log_error_errno(
                                SYNTHETIC_ERRNO(E2BIG),
                                "PCR policies with more than 8 alternatives per PCR are currently not supported.");

                TPM2B_DIGEST branches[8];
                // The variants are calculated on top of d as it stands after the previous PCRs.
                // This keeps the earlier conditions alive, since the PolicyOR that follows
                // replaces d by a hash over the branches.
                if (int r = prediction_branches(pcr, algorithm, values, n, &d, branches); r < 0)
                        return r;
                if (int r = tpm2_calculate_policy_or(branches, n, &d); r < 0)
                        return r;
                log_debug("Combined %zu variants in OR policy.", n);
        }

        *digest = d;
        return 0;
}

// Submits to a session what tpm2_calculate_policy_super_pcr() calculates. The session must be
// fresh, because d below assumes that its digest is still zero. In a real session the current PCR
// values have to be among the predicted ones.
int tpm2_policy_super_pcr(Tpm2Context *c, const Tpm2Handle *session, const Tpm2PCRPrediction *prediction,
                          uint16_t algorithm) {
        assert_se(c);
        assert_se(session);
        assert_se(prediction);

        // Follows the session's digest from step to step. The branches of the next PolicyOR are
        // calculated from it, so it must agree with the TPM at the start of each round.
        TPM2B_DIGEST d = {.size = SHA256_DIGEST_SIZE};

        uint32_t single = 0;
        for (unsigned pcr = 0; pcr < TPM2_PCRS_MAX; pcr++) {
                if (!(prediction->pcrs & (UINT32_C(1) << pcr)))
                        continue;
                const TPM2B_DIGEST *values[8 + 1];
                if (prediction_values(prediction, pcr, algorithm, values) != 1)
                        continue;
                log_debug("Including PCR %u in single value PolicyPCR expression", pcr);
                // For PCRs 0 and 7 the mask becomes 0x81, and both are covered by a single
                // command.
                single |= UINT32_C(1) << pcr;
        }

        if (single != 0) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(single, algorithm, &selection);
                OwnedEsys<TPM2B_DIGEST> current;
                // No values are passed: the TPM takes its current ones. A PCR that differs from
                // its prediction gives another digest but no error here; the mismatch comes out at
                // a later check of the digest.
                if (int r = tpm2_policy_pcr(c, session, &selection, current.put()); r < 0)
                        return r;
                d = *current;
        }

        for (unsigned pcr = 0; pcr < TPM2_PCRS_MAX; pcr++) {
                if (!(prediction->pcrs & (UINT32_C(1) << pcr)))
                        continue;
                const TPM2B_DIGEST *values[8 + 1];
                size_t n = prediction_values(prediction, pcr, algorithm, values);
                // A PCR without a value to assert was passed over when the policy was calculated.
                if (n <= 1)
                        continue;
                if (n > 8)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Number of variants per PCR not in range 1…8");

                log_debug("Submitting PCR/OR policy for PCR %u", pcr);
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(UINT32_C(1) << pcr, algorithm, &selection);
                // This moves the session to d extended by the PCR's current value. It has to come
                // before the PolicyOR, which asks that the session's digest equals one of the
                // branches.
                if (int r = tpm2_policy_pcr(c, session, &selection, nullptr); r < 0)
                        return r;

                TPM2B_DIGEST branches[8];
                // Uses d from before the PolicyPCR above, since each branch already contains that
                // extension.
                if (int r = prediction_branches(pcr, algorithm, values, n, &d, branches); r < 0)
                        return r;
                OwnedEsys<TPM2B_DIGEST> current;
                // If the current value is among the predicted ones, the digest becomes the same
                // hash over the branches whichever of them matched, and the next PCR builds on it.
                // Otherwise the TPM rejects the command and the function fails.
                if (int r = tpm2_policy_or(c, session, branches, n, current.put()); r < 0)
                        return r;
                d = *current;
        }

        return 0;
}

// Extends the session by the current values of the selected PCRs; the null argument means that no
// expected digest is passed for the TPM to compare. A session also notes the state of the PCRs, so
// changes after this call can make it fail later.
int tpm2_policy_pcr(Tpm2Context *c, const Tpm2Handle *session, const TPML_PCR_SELECTION *pcr_selection,
                    TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(pcr_selection);

        log_debug("Submitting PCR hash policy.");

        TSS2_RC rc = sym_Esys_PolicyPCR(c->esys, session->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                        pcr_selection);
        // Kept apart with -EUCLEAN because it is passing: a PCR was extended while the session was
        // in use. Callers can tell it from a lasting TPM failure and begin again with a new
        // session.
        if (rc == TPM2_RC_PCR_CHANGED)
                return log_debug_errno(SYNTHETIC_ERRNO(EUCLEAN), "Failed to add PCR policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to add PCR policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// The session's digest must equal one of the branches, except in a trial session, where the TPM
// does not check. On success the digest is the one tpm2_calculate_policy_or() gives for the same
// branches in the same order.
int tpm2_policy_or(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_DIGEST *branches, size_t n_branches,
                   TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(branches || n_branches == 0);

        // TPML_DIGEST holds 8 digests, so the copy loop below relies on this limit. Fewer branches
        // than the TPM wants are left for the TPM to refuse.
        if (n_branches > 8)
                return -EOPNOTSUPP;

        log_debug("Submitting OR policy.");

        TPML_DIGEST list = {.count = static_cast<uint32_t>(n_branches)};
        for (size_t i = 0; i < n_branches; i++) {
                if (log_get_max_level() >= LOG_DEBUG) {
                        OwnedStr h{hexmem(branches[i].buffer, branches[i].size)};
                        log_debug("Submitting OR Branch #%zu: %s", i, h ? h.get() : "(null)");
                }
                list.digests[i] = branches[i];
        }

        TSS2_RC rc = sym_Esys_PolicyOR(c->esys, session->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &list);
        if (rc != TSS2_RC_SUCCESS)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to add OR policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// Lets the policy stored in an NV index approve what the session has gathered so far: the
// session's digest must equal the stored one. The TPM then replaces it by a digest over the
// index's name, which tpm2_calculate_policy_authorize_nv() computes.
int tpm2_policy_authorize_nv(Tpm2Context *c, const Tpm2Handle *session, const Tpm2Handle *nv_handle,
                             TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(nv_handle);

        log_debug("Submitting AuthorizeNV policy.");

        // The index is read with owner authorization through the password session, which uses
        // whatever value is set for the owner hierarchy in this ESYS context.
        TSS2_RC rc = sym_Esys_PolicyAuthorizeNV(c->esys, ESYS_TR_RH_OWNER, nv_handle->object, session->object,
                                                ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to add AuthorizeNV policy to TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

namespace {

// Whether signature entry e's hex field key holds exactly want: 1, 0 when it is absent or differs, or the
// decoding error.
int hex_field_equals(vx_json_variant *e, const char *key, const void *want, size_t want_size) {
        vx_json_variant *field = vx_json_variant_by_key(e, key);
        if (!field)
                return 0;
        OwnedStr bytes;
        size_t size = 0;
        if (int r = vx_json_variant_unhex(field, reinterpret_cast<void **>(bytes.put()), &size); r < 0)
                return r;
        return size == want_size && (want_size == 0 || memcmp(bytes.get(), want, want_size) == 0);
}

} // namespace

// Picks the signature for one bank, PCR set, key and policy out of JSON shaped as an object of
// banks, each an array of entries. Entries that do not match or lack a field are passed over,
// while malformed ones end the search with an error. The caller owns the decoded signature.
int find_signature(vx_json_variant *v, const TPML_PCR_SELECTION *pcr_selection, const void *fp, size_t fp_size,
                   const void *policy, size_t policy_size, void **ret_signature, size_t *ret_signature_size) {
        assert_se(pcr_selection);
        assert_se(fp || fp_size == 0);
        assert_se(policy || policy_size == 0);
        assert_se(ret_signature);
        assert_se(ret_signature_size);

        if (!vx_json_variant_is_object(v))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Signature is not a JSON object.");

        // Just the first bank of the selection is looked at, so the selection should hold one
        // bank, as tpm2_tpml_pcr_selection_from_mask() builds it.
        uint16_t bank = pcr_selection->count > 0 ? pcr_selection->pcrSelections[0].hash : 0;
        const char *k = tpm2_hash_alg_to_string(bank);
        if (!k)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Don't know PCR bank %u", bank);

        vx_json_variant *b = vx_json_variant_by_key(v, k);
        if (!b)
                return log_debug_errno(SYNTHETIC_ERRNO(ENXIO), "Signature lacks data for PCR bank '%s'.", k);
        if (!vx_json_variant_is_array(b))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Bank data is not a JSON array.");

        const uint32_t want_mask = tpm2_tpml_pcr_selection_to_mask(pcr_selection, bank);
        for (size_t i = 0, n = vx_json_variant_elements(b); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(b, i);
                if (!vx_json_variant_is_object(e))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Bank data element is not a JSON object");

                vx_json_variant *pcrs = vx_json_variant_by_key(e, "pcrs");
                if (!pcrs)
                        continue;
                uint32_t mask;
                if (int r = tpm2_parse_pcr_json_array(pcrs, &mask); r < 0)
                        return log_debug_errno(r, "Failed to parse JSON PCR mask");
                // The sets must be equal, not merely overlap: an entry for PCRs 7 and 11 has mask
                // 0x880 and does not serve a request for PCR 11 alone, 0x800.
                if (mask != want_mask)
                        continue;

                int r = hex_field_equals(e, "pkfp", fp, fp_size);
                if (r < 0)
                        return log_debug_errno(r, "Failed to decode fingerprint in JSON data: %m");
                if (r == 0)
                        continue;
                // One key can have many signatures for the same PCRs, one for each approved state.
                // The policy digest selects the entry that fits the current PCR values.
                r = hex_field_equals(e, "pol", policy, policy_size);
                if (r < 0)
                        return log_debug_errno(r, "Failed to decode policy hash JSON data: %m");
                if (r == 0)
                        continue;

                vx_json_variant *sig = vx_json_variant_by_key(e, "sig");
                if (!sig)
                        continue;
                return vx_json_variant_unbase64(sig, ret_signature, ret_signature_size);
        }

        // The same -ENXIO as for a missing bank, so callers see one code for "no signature for
        // this state".
        return log_debug_errno(SYNTHETIC_ERRNO(ENXIO),
                               "Couldn't find signature for this PCR bank, PCR index and public key.");
}

// Accepts the session's PCR state on the strength of a signature by public_. With signature_json
// the PCR policy is submitted, its signature looked up and verified, and the resulting ticket
// presented. Without it a fixed ticket goes out, which suits a trial session, where the TPM checks
// no ticket. The session must be fresh, as the signed digest covers the PCR policy alone.
int tpm2_policy_authorize(Tpm2Context *c, const Tpm2Handle *session, const TPML_PCR_SELECTION *pcr_selection,
                          const TPM2B_PUBLIC *public_, const void *fp, size_t fp_size, vx_json_variant *signature_json,
                          TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(pcr_selection);
        assert_se(public_);
        assert_se(fp && fp_size > 0);

        log_debug("Adding PCR signature policy.");

        OwnedTpm2Handle key;
        if (int r = tpm2_load_external(c, nullptr, public_, nullptr, key.put()); r < 0)
                return r;
        OwnedEsys<TPM2B_NAME> name;
        // The name is asked from the TPM because PolicyAuthorize takes it to identify the key, and
        // the ticket is tied to the same name.
        if (int r = tpm2_get_name(c, key.get(), name.put()); r < 0)
                return r;

        TPM2B_DIGEST approved = {};
        OwnedEsys<TPMT_TK_VERIFIED> ticket;
        const TPMT_TK_VERIFIED fixed_ticket = {.tag = TPM2_ST_VERIFIED, .hierarchy = TPM2_RH_OWNER};
        if (signature_json) {
                OwnedEsys<TPM2B_DIGEST> pcr_policy;
                // Gives the digest for the PCRs as they are now. It serves as the key for the
                // signature search, as the signed content and as the approved policy below.
                if (int r = tpm2_policy_pcr(c, session, pcr_selection, pcr_policy.put()); r < 0)
                        return r;
                approved = *pcr_policy;

                OwnedStr sig;
                size_t sig_size = 0;
                if (int r = find_signature(signature_json, pcr_selection, fp, fp_size, approved.buffer, approved.size,
                                           reinterpret_cast<void **>(sig.put()), &sig_size);
                    r < 0)
                        return r;

                // The TPM checks the signature over H(approvedPolicy ‖ policyRef), the reference being empty.
                TPM2B_DIGEST ahash = approved;
                if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &ahash, nullptr, 0, true); r < 0)
                        return r;

                TPMT_SIGNATURE signature = {.sigAlg = TPM2_ALG_RSASSA};
                signature.signature.rsassa.hash = TPM2_ALG_SHA256;
                // The size comes from the JSON data, so it is checked before the copy; the check
                // also keeps the cast to 16 bits from losing anything.
                if (sig_size > sizeof signature.signature.rsassa.sig.buffer) {
                        log_debug("Size %zu larger than TPM2B_PUBLIC_KEY_RSA buffer size %zu.", sig_size,
                                  sizeof signature.signature.rsassa.sig.buffer);
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Signature larger than buffer.");
                }
                signature.signature.rsassa.sig.size = static_cast<uint16_t>(sig_size);
                memcpy(signature.signature.rsassa.sig.buffer, sig.get(), sig_size);

                // The ticket is the TPM's own proof that this key signed this digest.
                // PolicyAuthorize checks the ticket instead of the signature itself.
                TSS2_RC rc = sym_Esys_VerifySignature(c->esys, key->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                      &ahash, &signature, ticket.put());
                if (rc != TSS2_RC_SUCCESS)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "Failed to validate signature in TPM: %s", sym_Tss2_RC_Decode(rc));
        }

        const TPM2B_NONCE policy_ref = {};
        // On success the TPM replaces the session's digest by one over the key's name and the
        // empty policyRef, whatever PCR state was approved. This is what keeps a sealed object
        // usable after an update with newly signed values.
        TSS2_RC rc =
                sym_Esys_PolicyAuthorize(c->esys, session->object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &approved,
                                         &policy_ref, name.get(), ticket ? ticket.get() : &fixed_ticket);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to push Authorize policy into TPM: %s",
                                       sym_Tss2_RC_Decode(rc));

        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// Runs the policy elements on a session in the order that tpm2_calculate_sealing_policy() assumes.
// The session should be fresh. It serves a trial session to obtain a digest as well as a real one
// to unlock an object; a failing step ends the function and leaves the session partly advanced.
int tpm2_build_sealing_policy(Tpm2Context *c, const Tpm2Handle *session, uint32_t hash_pcr_mask, uint16_t pcr_bank,
                              const TPM2B_PUBLIC *public_, const void *fp, size_t fp_size, uint32_t pubkey_pcr_mask,
                              vx_json_variant *signature_json, bool use_pin, const Tpm2PinsealPolicy *pinseal_policy,
                              TPM2B_DIGEST **ret_policy_digest) {
        assert_se(c);
        assert_se(session);
        assert_se(pubkey_pcr_mask == 0 || public_);

        log_debug("Building sealing policy.");

        // Both masks are checked together, as they refer to the same bank. PCRs that were not
        // initialized are just noted in the debug log and do not stop the policy.
        if ((hash_pcr_mask | pubkey_pcr_mask) != 0) {
                int r = tpm2_pcr_mask_good(c, pcr_bank, hash_pcr_mask | pubkey_pcr_mask);
                if (r < 0)
                        return r;
                if (r == 0)
                        log_debug("Selected TPM2 PCRs are not initialized on this system.");
        }

        // Comes first because PolicyAuthorize compares the session's digest with the signed PCR
        // policy and then replaces it. Anything submitted earlier would break the comparison.
        if (pubkey_pcr_mask != 0) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(pubkey_pcr_mask, pcr_bank, &selection);
                if (int r = tpm2_policy_authorize(c, session, &selection, public_, fp, fp_size, signature_json,
                                                  nullptr);
                    r < 0)
                        return r;
        }

        if (pinseal_policy) {
                // Brings the session to the digest that the NV index is expected to hold, using
                // the bank recorded in the policy, not pcr_bank. The order is fixed: the authorize
                // step below compares against this digest.
                if (int r = tpm2_policy_super_pcr(c, session, &pinseal_policy->prediction, pinseal_policy->algorithm);
                    r < 0)
                        return r;

                OwnedTpm2Handle nv_handle;
                // The stored bytes are turned back into a handle for this context; the owner
                // releases it at the end of the block.
                if (int r = tpm2_deserialize(c, pinseal_policy->nv_handle.iov_base, pinseal_policy->nv_handle.iov_len,
                                             nv_handle.put());
                    r < 0)
                        return r;
                if (int r = tpm2_policy_authorize_nv(c, session, nv_handle.get(), nullptr); r < 0)
                        return r;
        }

        // Added after the steps that replace the digest, so these PCRs are bound to their current
        // values in addition to what a signature or the NV index approves.
        if (hash_pcr_mask != 0) {
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(hash_pcr_mask, pcr_bank, &selection);
                if (int r = tpm2_policy_pcr(c, session, &selection, nullptr); r < 0)
                        return r;
        }

        if (use_pin)
                if (int r = tpm2_policy_auth_value(c, session, nullptr); r < 0)
                        return r;

        // The intermediate steps are called with a null output, so the final digest is fetched
        // here once for the caller.
        return tpm2_get_policy_digest(c, session, ret_policy_digest);
}

// The level is tested before the hex text is built, so nothing is allocated when debug output is
// off. Empty buffers are not logged, and a failed allocation prints a placeholder instead of
// failing the caller.
void tpm2_log_debug_buffer(const void *buffer, size_t size, const char *msg) {
        if (!buffer || size == 0 || log_get_max_level() < LOG_DEBUG)
                return;
        OwnedStr h{hexmem(buffer, size)};
        log_debug("%s: %s", msg ?: "Buffer", h ? h.get() : "(null)");
}

// A null digest is ignored, so callers can log optional results without a check of their own.
void tpm2_log_debug_digest(const TPM2B_DIGEST *digest, const char *msg) {
        if (digest)
                tpm2_log_debug_buffer(digest->buffer, digest->size, msg ?: "Digest");
}

void tpm2_log_debug_name(const TPM2B_NAME *name, const char *msg) {
        if (name)
                tpm2_log_debug_buffer(name->name, name->size, msg ?: "Name");
}
