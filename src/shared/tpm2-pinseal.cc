// Pinseal policies: the local record of a PCR policy kept in a TPM NV index, a PIN as a TPM HMAC key, and public
// areas from files.
#include "tpm2-pinseal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "creds-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "json-util.h"
#include "log.h"
#include "memory-util.h"
#include "recurse-dir.h"
#include "string-util.h"
#include "time-util.h"
#include "tpm2-names.h"
#include "tpm2-policy.h"
#include "user-util.h"

namespace {

// Frees the buffer and clears pointer and length, so a second call finds a null pointer and has
// nothing to do. With erase set the bytes are overwritten first, which has to happen before free()
// while the length is still known.
void iovec_free_contents(struct iovec *v, bool erase) {
        if (erase && v->iov_base)
                explicit_bzero_safe(v->iov_base, v->iov_len);
        free(v->iov_base);
        *v = {};
}

// Lengths are compared before contents. Two empty buffers are equal whatever their pointers are,
// and memcmp() is not reached for them, as it must not be given a null pointer.
bool iovec_equal(const struct iovec *a, const struct iovec *b) {
        return a->iov_len == b->iov_len && (a->iov_len == 0 || memcmp(a->iov_base, b->iov_base, a->iov_len) == 0);
}

// One credential file into a policy: 1, 0 when it is to be skipped silently, negative when it failed.
int policy_from_credential(int dfd, const char *dir, const char *filename, Tpm2PinsealPolicy *ret) {
        OwnedSecret<char> data;
        size_t size = 0;
        // Reads relative to the directory descriptor and undoes the Base64; a file above the limit
        // fails instead of being cut short. Read failures become 0, so the caller goes on with the
        // next entry. A file that vanished after the directory was listed is passed over without a
        // log line.
        int r = read_full_file_full(dfd, filename, UINT64_MAX, 0x120000,
                                    READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_FAIL_WHEN_LARGER, nullptr, data.put(),
                                    &size);
        if (r == -ENOENT)
                return 0;
        if (r < 0) {
                log_warning_errno(r, "Failed to read credentials file %s/%s, skipping: %m", dir, filename);
                return 0;
        }

        // The decrypter gets the name in lower case because the caller matches the prefix without
        // regard to case: "PINSEAL.Foo" is handed on as "pinseal.foo". The message about a failed
        // read keeps the spelling on disk.
        OwnedStr name{strdup(filename)};
        if (!name)
                return log_oom();
        ascii_strlower(name.get());

        // A credential under the well-known key proves nothing of where it came from, and the decrypter accepts
        // those on machines without a TPM2 even without CREDENTIAL_ACCEPT_NULL_KEY: refuse them before.
        const vx_id128_t null_key = CRED_KEY_NULL;
        // The comparison covers the leading bytes of the decoded credential. The size test keeps
        // memcmp() inside the buffer; a shorter file skips the comparison and is left to the
        // decrypter to judge.
        if (size >= sizeof(null_key.bytes) && memcmp(data.get(), null_key.bytes, sizeof(null_key.bytes)) == 0)
                return log_error_errno(SYNTHETIC_ERRNO(EPERM),
                                       "Credential '%s' is encrypted with the fixed fallback key, refusing.", filename);

        struct iovec in = {data.get(), size}, plain = {};
        r = decrypt_credential_and_warn(name.get(), now(CLOCK_REALTIME), nullptr, nullptr, UID_INVALID, &in,
                                        CredentialCryptFlags(0), &plain);
        if (r < 0)
                return r;
        OwnedSecret<char> text{static_cast<char *>(plain.iov_base)};

        // The parser below is given a C string without a length and would stop at an embedded NUL,
        // silently dropping whatever follows it.
        if (memchr(text.get(), 0, plain.iov_len))
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Credential '%s' contains embedded NUL byte, refusing.", name.get());

        OwnedJsonVariant v;
        // Parsed with the sensitive flag because the text carries pinPrivate, the one buffer that
        // tpm2_pinseal_policy_done() also erases.
        if (r = vx_json_parse(text.get(), VX_JSON_PARSE_SENSITIVE, v.put(), nullptr, nullptr); r < 0)
                return log_error_errno(r, "Failed to parse pinseal policy: %m");

        // On failure ret stays as it was, so the guard in the caller then has just an empty policy
        // to release.
        if (r = tpm2_pinseal_policy_from_json(v.get(), ret); r < 0)
                return r;
        return 1;
}

} // namespace

// Used for the pcrBank row of the table in tpm2_pinseal_policy_from_json(), where userdata points
// at the algorithm member. The member is written after the check, so a rejected value leaves it
// alone.
int json_dispatch_tpm2_algorithm(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata) {
        auto *alg = static_cast<uint16_t *>(userdata);
        assert_se(variant);

        // A value that is not a string is turned into -EINVAL here, so that it shares the error
        // path and message with an unknown name.
        int r = vx_json_variant_is_string(variant) ? tpm2_hash_alg_from_string(vx_json_variant_string(variant))
                                                   : -EINVAL;
        if (r < 0)
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "Invalid hash algorithm: %s",
                                vx_json_variant_is_string(variant) ? vx_json_variant_string(variant)
                                                                   : "(not a string)");
        (void) name;
        *alg = static_cast<uint16_t>(r);
        return 0;
}

// Stream and path are collected in local owners and handed over once the search has succeeded; on
// failure the outputs are untouched and nothing leaks. The caller then owns both.
int tpm2_pinseal_search_file(const char *path, FILE **ret_file, char **ret_path) {
        const char *name = path ?: "pinseal.json";

        Owned<FILE, fclose> f;
        OwnedStr found;
        // The directory list is a sequence of NUL-terminated strings closed by an empty one, which
        // the literal's own terminator supplies. A caller that wants just the path passes no
        // ret_file, and then neither a mode nor a place for a stream is given.
        int r = search_and_fopen_nulstr(name, ret_file ? "re" : nullptr, nullptr, "/run/vexmora\0/var/lib/vexmora\0",
                                        ret_file ? f.put() : nullptr, ret_path ? found.put() : nullptr);
        if (r < 0)
                return log_debug_errno(r, "Failed to find TPM2 pinseal policy file '%s': %m", name);

        if (ret_file)
                *ret_file = f.release();
        if (ret_path)
                *ret_path = found.release();
        return 0;
}

int tpm2_pinseal_policy_from_json(vx_json_variant *v, Tpm2PinsealPolicy *ret_policy) {
        assert_se(ret_policy);

        // Rows write into the policy by member offset, and the empty row ends the table. The
        // Base64 rows allocate buffers that the policy then owns. pcrValues is merely kept as JSON
        // at this stage, so the order of the fields in the input does not matter.
        static const vx_json_dispatch_field table[] = {
                {"pcrBank", VX_JSON_VARIANT_STRING, json_dispatch_tpm2_algorithm,
                 offsetof(Tpm2PinsealPolicy, algorithm), VX_JSON_MANDATORY},
                {"pcrValues", VX_JSON_VARIANT_ARRAY, vx_json_dispatch_variant,
                 offsetof(Tpm2PinsealPolicy, prediction_json), VX_JSON_MANDATORY},
                {"nvIndex", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32, offsetof(Tpm2PinsealPolicy, nv_index),
                 VX_JSON_MANDATORY},
                {"nvHandle", VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec,
                 offsetof(Tpm2PinsealPolicy, nv_handle), VX_JSON_MANDATORY},
                {"nvPublic", VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec,
                 offsetof(Tpm2PinsealPolicy, nv_public), VX_JSON_MANDATORY},
                {"srkHandle", VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec,
                 offsetof(Tpm2PinsealPolicy, srk_handle), VX_JSON_MANDATORY},
                {"pinPublic", VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec,
                 offsetof(Tpm2PinsealPolicy, pin_public), VX_JSON_MANDATORY},
                {"pinPrivate", VX_JSON_VARIANT_STRING, json_dispatch_unbase64_iovec,
                 offsetof(Tpm2PinsealPolicy, pin_private), VX_JSON_MANDATORY},
                {},
        };

        // A partly read policy is released on every exit path.
        Tpm2PinsealPolicy policy = {};
        PinsealPolicyGuard guard{&policy};
        if (int r = vx_json_dispatch(v, table, VX_JSON_LOG, &policy); r < 0)
                return r;
        // Has to follow the dispatch: the digests belong to one bank, and that bank is known once
        // pcrBank has been read. The policy keeps the JSON form next to the prediction built from
        // it.
        if (int r = tpm2_pcr_prediction_from_json(&policy.prediction, policy.algorithm, policy.prediction_json); r < 0)
                return r;

        *ret_policy = *guard.release();
        return 1;
}

int tpm2_pinseal_policy_load(const char *path, Tpm2PinsealPolicy *ret_policy) {
        assert_se(ret_policy);

        Owned<FILE, fclose> f;
        OwnedStr found;
        int r = tpm2_pinseal_search_file(path, f.put(), found.put());
        // No file is an ordinary state, not an error. The zeroed policy handed out may still be
        // passed to tpm2_pinseal_policy_done().
        if (r == -ENOENT) {
                *ret_policy = {};
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to load TPM2 pinseal policy file: %m");

        OwnedJsonVariant v;
        if (r = vx_json_parse_file(f.get(), found.get(), 0, v.put(), nullptr, nullptr); r < 0)
                return log_error_errno(r, "Failed to parse existing pinseal policy file '%s': %m", found.get());

        return tpm2_pinseal_policy_from_json(v.get(), ret_policy);
}

int tpm2_pinseal_policy_from_credentials(const struct iovec *srk_handle, const struct iovec *nv_handle,
                                         Tpm2PinsealPolicy *ret_policy) {
        assert_se(ret_policy);

        // secure_getenv() ignores the variable when the process runs with raised privileges, and
        // the default directory is used then.
        const char *dir =
                secure_getenv("VEXMORA_ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY") ?: "/run/credentials/@encrypted";

        OwnedFd dfd{open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!dfd) {
                // A missing directory means that no credentials were passed and yields 0; any
                // other failure to open it is reported as an error.
                if (errno == ENOENT) {
                        log_debug("No encrypted system credentials passed.");
                        *ret_policy = {};
                        return 0;
                }
                return log_error_errno(errno, "Failed to open system credentials directory.");
        }

        Owned<DirEntryArray, free> entries;
        if (int r = readdir_all(dfd.get(), RECURSE_DIR_FLAG_NO_HIDDEN, entries.put()); r < 0)
                return log_error_errno(r, "Failed to enumerate system credentials: %m");

        for (size_t i = 0; i < entries->n_entries; i++) {
                const char *filename = entries->entries[i]->d_name;
                if (!startswith_no_case(filename, "pinseal."))
                        continue;

                // Policy and guard live for one iteration, so a policy that is read but then
                // skipped is released before the next entry is tried.
                Tpm2PinsealPolicy policy = {};
                PinsealPolicyGuard guard{&policy};
                int r = policy_from_credential(dfd.get(), dir, filename, &policy);
                if (r == 0)
                        continue;
                // Lack of memory says nothing about the credential and ends the search. Other
                // failures stay confined to their file, so a damaged one does not hide a usable
                // one after it.
                if (r == -ENOMEM)
                        return r;
                if (r < 0) {
                        log_warning("Loading of pinseal policy from credential '%s/%s' failed, skipping.", dir,
                                    filename);
                        continue;
                }

                // A null argument matches everything. With srk_handle given and nv_handle null,
                // the first policy made for that SRK is taken whatever its NV index. The
                // serialized bytes are compared, so no TPM is needed here.
                if ((srk_handle && !iovec_equal(srk_handle, &policy.srk_handle)) ||
                    (nv_handle && !iovec_equal(nv_handle, &policy.nv_handle)))
                        continue;

                *ret_policy = *guard.release();
                return 1;
        }

        log_info("No pinseal policy found among system credentials.");
        *ret_policy = {};
        return 0;
}

// Copes with a zeroed or partly filled policy, as the guards need, and leaves it zeroed, so that a
// repeated call has nothing left to release.
void tpm2_pinseal_policy_done(Tpm2PinsealPolicy *policy) {
        assert_se(policy);

        iovec_free_contents(&policy->nv_handle, false);
        iovec_free_contents(&policy->nv_public, false);
        iovec_free_contents(&policy->srk_handle, false);
        iovec_free_contents(&policy->pin_public, false);
        iovec_free_contents(&policy->pin_private, true);
        policy->prediction_json = vx_json_variant_unref(policy->prediction_json);
        tpm2_pcr_prediction_done(&policy->prediction);
        *policy = {};
}

// Builds the public and the sensitive half of a keyed-hash object by hand and loads them together.
// The key bytes are the PIN's authorization value as passed in; the resulting handle is of the
// kind tpm2_policy_signed_hmac_sha256() takes.
int tpm2_hmac_key_from_pin(Tpm2Context *c, const Tpm2Handle *session, const TPM2B_AUTH *pin, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(pin);
        assert_se(ret_handle);

        log_debug("Converting PIN into TPM2 HMAC-SHA256 object.");

        TPM2B_PUBLIC auth_hmac_public = {
                .size = 0,
                .publicArea =
                        {
                                .type = TPM2_ALG_KEYEDHASH,
                                .nameAlg = TPM2_ALG_SHA256,
                                .objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT,
                                .authPolicy = {},
                                .parameters = {.keyedHashDetail =
                                                       {.scheme = {.scheme = TPM2_ALG_HMAC,
                                                                   .details = {.hmac = {.hashAlg = TPM2_ALG_SHA256}}}}},
                                .unique = {.keyedHash = {.size = 32, .buffer = {}}},
                        },
        };

        TPM2B_SENSITIVE auth_hmac_private = {};
        // Set up before the PIN is copied in, so that the return on a failed digest wipes it as
        // well.
        ScopeGuard erase{[&] { explicit_bzero_safe(&auth_hmac_private, sizeof(auth_hmac_private)); }};
        auth_hmac_private.sensitiveArea.sensitiveType = TPM2_ALG_KEYEDHASH;
        auth_hmac_private.sensitiveArea.sensitive.bits.size = pin->size;
        // The seed is not random but keeps what the initializer gave it. The same PIN therefore
        // yields the same public area and the same name, and a policy that refers to the key by
        // name can be met again later.
        auth_hmac_private.sensitiveArea.seedValue.size = 32;
        memcpy(auth_hmac_private.sensitiveArea.sensitive.bits.buffer, pin->buffer, pin->size);

        // The TPM checks that unique is the digest of the seed followed by the key.
        const struct iovec data[] = {
                {auth_hmac_private.sensitiveArea.seedValue.buffer, auth_hmac_private.sensitiveArea.seedValue.size},
                {const_cast<uint8_t *>(pin->buffer), pin->size},
        };
        // With a PIN value of 32 bytes this hashes 64 bytes, 32 of seed and 32 of key, into the 32
        // bytes of unique. A digest over other bytes would make the TPM refuse the pair.
        TPM2B_DIGEST digest = {};
        if (int r = tpm2_digest_many(TPM2_ALG_SHA256, &digest, data, 2, false); r < 0)
                return r;
        static_assert(sizeof(digest.buffer) >= 32);
        memcpy(auth_hmac_public.publicArea.unique.keyedHash.buffer, digest.buffer, 32);

        if (int r = tpm2_load_external(c, session, &auth_hmac_public, &auth_hmac_private, ret_handle); r < 0)
                return log_error_errno(r, "Failed to load PIN into TPM2: %m");
        return 0;
}

int tpm2_load_public_key_file(const char *path, TPM2B_PUBLIC *ret) {
        assert_se(path);
        assert_se(ret);

        // Has to come first: the sym_ function used below is resolved by loading the libraries.
        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        OwnedStr data;
        size_t size = 0;
        if (int r = read_full_file(path, data.put(), &size); r < 0)
                return log_error_errno(r, "Failed to read device key from file '%s': %m", path);

        TPM2B_PUBLIC pub = {};
        size_t offset = 0;
        TSS2_RC rc =
                sym_Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t *>(data.get()), size, &offset, &pub);
        if (rc != TSS2_RC_SUCCESS)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Could not unmarshal public key from file.");
        // The unmarshaller stops at the end of the structure and reports how far it got. If the
        // structure takes 280 bytes of a 282-byte file, the file is refused with 2 bytes left
        // over.
        if (offset != size)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Found %zu bytes of trailing garbage in public key file.", size - offset);

        *ret = pub;
        return 0;
}
