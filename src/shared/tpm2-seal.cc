// Secrets sealed on a TPM: HMAC key shards bound to policy digests, and caller-given data under a primary key.
#include "tpm2-seal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "fs-util.h"
#include "iovec-util.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "random-util.h"
#include "time-format.h"
#include "time-util.h"
#include "tpm2-blob.h"
#include "tpm2-names.h"
#include "tpm2-policy.h"
#include "user-util.h"

// The transient primary keys of the legacy mode; unsealing rebuilds the same key from the algorithm alone.
int tpm2_get_legacy_template(TPMI_ALG_PUBLIC alg, TPMT_PUBLIC *ret_template) {
        // Rejecting other algorithms here means the else branch below can take RSA for granted,
        // and that the two calls in seal_primary() with fixed algorithms can ignore the result.
        assert_se(ret_template);
        if (!IN_SET(alg, TPM2_ALG_ECC, TPM2_ALG_RSA))
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported legacy SRK alg: 0x%x", alg);
        // A TPM derives a primary key from its internal seed and the template, so the same
        // template gives the same key again. Changing an attribute, the curve or the key size
        // yields a different key, and blobs sealed under the earlier one no longer load.
        TPMT_PUBLIC t = {
                .type = alg,
                .nameAlg = TPM2_ALG_SHA256,
                .objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                    TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                    TPMA_OBJECT_USERWITHAUTH,
        };
        // A restricted decryption key is a storage parent, and a parent must name the symmetric
        // cipher that protects its children. The asymmetric scheme must be null for such a key,
        // which is why both branches set it so.
        const TPMT_SYM_DEF_OBJECT aes = {
                .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
        if (alg == TPM2_ALG_ECC) {
                t.parameters.eccDetail.symmetric = aes;
                t.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
                t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
                t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
        } else {
                t.parameters.rsaDetail.symmetric = aes;
                t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
                // The exponent stays zero, which a TPM reads as the default of 65537.
                t.parameters.rsaDetail.keyBits = 2048;
        }
        *ret_template = t;
        return 0;
}

namespace {

// Objects made by the TPM itself are tied to it and to their parent. TPMA_OBJECT_USERWITHAUTH is
// left out, so using such an object takes a policy session that matches its authPolicy; the
// authorization value alone does not do.
constexpr TPMA_OBJECT sealed_attributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT;

// Feeds as many bytes of TPM randomness to the kernel as random_pool_size() reports, unless the
// flag file says it was done before. Failures are logged and not returned, because sealing can go
// on without this. The flag file is touched after the full amount went in, so a run that stopped
// half way is tried again by the next tpm2_seal().
void credit_random(Tpm2Context *c) {
        if (access(TPM2_RNG_CREDITED_PATH, F_OK) >= 0) {
                log_debug("Not adding TPM2 entropy to the kernel random pool again.");
                return;
        }
        // ENOENT is the normal first run. With another error it is unknown whether the work was
        // done, and the code goes on, at worst adding entropy a second time.
        if (errno != ENOENT)
                log_debug_errno(errno, "Failed to detect if '" TPM2_RNG_CREDITED_PATH "' exists, ignoring: %m");

        usec_t start = now(CLOCK_MONOTONIC);
        // Both count bytes: want is what is still missing and shrinks, done is the total for the
        // log line.
        size_t want = random_pool_size(), done = 0;
        for (;;) {
                TPM2B_DIGEST *raw = nullptr;
                // A TPM may return fewer bytes than asked for, so the loop counts by buffer->size
                // and not by the request. With 80 bytes wanted and full answers the requests are
                // 32, 32 and 16, and want goes from 80 to 48 to 16 before the loop ends.
                TSS2_RC rc = sym_Esys_GetRandom(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                static_cast<UINT16>(std::min(want, size_t{32})), &raw);
                OwnedEsys<TPM2B_DIGEST> buffer{raw};
                if (rc != TSS2_RC_SUCCESS) {
                        log_debug("Failed to acquire entropy from TPM: %s", sym_Tss2_RC_Decode(rc));
                        return;
                }
                // An empty answer would leave want unchanged and the loop would not end.
                if (buffer->size == 0) {
                        log_debug("Zero-sized entropy returned from TPM.");
                        return;
                }
                if (int r = random_write_entropy(-1, buffer->buffer, buffer->size, false); r < 0) {
                        // The wording is kept: it is what the logs have always said.
                        log_debug_errno(r, "Failed wo write entropy to kernel: %m");
                        return;
                }
                done += buffer->size;
                // The comparison comes before the subtraction because want is unsigned: an answer
                // longer than the rest would wrap it to a huge number.
                if (buffer->size >= want)
                        break;
                want -= buffer->size;
        }

        char took[FORMAT_TIMESPAN_MAX];
        log_debug("Added %zu bytes of TPM2 entropy to the kernel random pool in %s.", done,
                  format_timespan(took, sizeof took, now(CLOCK_MONOTONIC) - start, 1));
        if (int r = touch_file(TPM2_RNG_CREDITED_PATH, true, USEC_INFINITY, UID_INVALID, GID_INVALID, MODE_INVALID);
            r < 0)
                log_debug_errno(r, "Failed to touch '" TPM2_RNG_CREDITED_PATH "', ignoring: %m");
}

// The primary key to seal under, and its algorithm.
int seal_primary(Tpm2Context *c, uint32_t seal_key_handle, bool srk_mode, OwnedTpm2Handle &ret, uint16_t *ret_alg) {
        // In this mode the parent is a key that others can find again by its handle, and its
        // algorithm is read from the public area the TPM reports. tpm2_seal() selects the mode by
        // whether its caller asked for the serialized key.
        if (srk_mode) {
                OwnedEsys<TPM2B_PUBLIC> public_;
                // Zero means no choice was made and is treated like 0x81000001. These two values
                // go to tpm2_get_or_create_srk(); another handle is just looked up, and its
                // absence is an error. The top byte of a handle is its type: 0x81000001 >> 24 is
                // 0x81, persistent, while an NV index such as 0x01800000 gives 0x01 and ends in
                // -EINVAL.
                if (seal_key_handle == 0 || seal_key_handle == 0x81000001) {
                        if (int r = tpm2_get_or_create_srk(c, nullptr, public_.put(), nullptr, nullptr, ret.put());
                            r < 0)
                                return r;
                } else if (IN_SET(seal_key_handle >> 24, TPM2_HT_TRANSIENT, TPM2_HT_PERSISTENT)) {
                        int r = tpm2_index_to_handle(c, seal_key_handle, nullptr, public_.put(), nullptr, nullptr,
                                                     ret.put());
                        if (r < 0)
                                return r;
                        // The lookup reports a missing handle as 0 and not as a negative value, so
                        // it needs its own check; otherwise public_ would be read below without
                        // having been filled.
                        if (r == 0)
                                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "No handle found at index 0x%x",
                                                       seal_key_handle);
                } else
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Seal key handle 0x%x is neither transient nor persistent.",
                                               seal_key_handle);
                *ret_alg = public_->publicArea.type;
                return 0;
        }

        // The legacy key is built from a template, so a handle has no meaning here. It is logged
        // and dropped, not refused.
        if (seal_key_handle != 0)
                log_debug("Using primary alg sealing, but seal key handle also provided; ignoring seal key handle.");

        // ECC is tried first and RSA is the fallback. The template function assigns the whole
        // structure, so nothing of the ECC parameters remains in the union when RSA replaces them.
        // The chosen type goes back to the caller, who must keep it to rebuild the same key.
        TPM2B_PUBLIC t = {};
        (void) tpm2_get_legacy_template(TPM2_ALG_ECC, &t.publicArea);
        if (!tpm2_test_parms(c, TPM2_ALG_ECC, &t.publicArea.parameters)) {
                (void) tpm2_get_legacy_template(TPM2_ALG_RSA, &t.publicArea);
                if (!tpm2_test_parms(c, TPM2_ALG_RSA, &t.publicArea.parameters))
                        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "TPM does not support either ECC or RSA legacy template.");
        }
        if (int r = tpm2_create_primary(c, nullptr, &t, nullptr, nullptr, ret.put()); r < 0)
                return r;
        *ret_alg = t.publicArea.type;
        return 0;
}

// Owns the array of marshalled shards while tpm2_seal() fills it. The count n covers the filled
// entries alone, as the array comes uninitialized from malloc_array(); raising it early would make
// the destructor free garbage pointers.
struct Blobs {
        struct iovec *v = nullptr;
        size_t n = 0;
        ~Blobs() { iovec_array_free(v, n); }
};

} // namespace

// Makes a random secret of 32 bytes per policy and stores each 32-byte piece as a keyed-hash
// object of its own, bound to the policy with the same index. With three policies the secret is 96
// bytes in three blobs, and all three policies must be met to get it back. The order of blobs is
// the order of policy_hash, and the pieces must be joined in that order. A non-NULL ret_srk also
// selects the SRK as parent. Outputs are set on success alone, and the caller frees them.
int tpm2_seal(Tpm2Context *c, uint32_t seal_key_handle, const TPM2B_DIGEST policy_hash[], size_t n_policy,
              const char *pin, struct iovec *ret_secret, struct iovec **ret_blobs, size_t *ret_n_blobs,
              uint16_t *ret_primary_alg, struct iovec *ret_srk) {
        assert_se(c);
        assert_se(policy_hash || n_policy == 0);
        assert_se(ret_secret);
        assert_se(ret_blobs);
        assert_se(ret_n_blobs);

        usec_t start = now(CLOCK_MONOTONIC);

        // This template serves all shards; the loop replaces authPolicy and leaves the rest. A PIN
        // can be guessed, so with one TPMA_OBJECT_NODA stays unset and wrong attempts count
        // towards the TPM's dictionary attack lockout.
        TPMT_PUBLIC hmac_template = {
                .type = TPM2_ALG_KEYEDHASH,
                .nameAlg = TPM2_ALG_SHA256,
                // Without a PIN there is nothing to guess, and no reason to lock the TPM out.
                .objectAttributes = sealed_attributes | (pin ? 0 : TPMA_OBJECT_NODA),
                .parameters = {.keyedHashDetail = {.scheme = {.scheme = TPM2_ALG_NULL}}},
                .unique = {.keyedHash = {.size = 32}},
        };
        TPMS_SENSITIVE_CREATE sensitive = {};
        // The structure holds the PIN's hash and, in the loop, a piece of the secret. It has no
        // destructor that clears it, so each return from here to the end of the loop must call
        // this first.
        auto wipe = [&]() { explicit_bzero_safe(&sensitive, sizeof sensitive); };
        if (pin)
                if (int r = tpm2_auth_value_from_pin(TPM2_ALG_SHA256, pin, &sensitive.userAuth); r < 0) {
                        wipe();
                        return r;
                }

        // This comes before the secret is drawn below, so that the kernel generator has already
        // been given the TPM's bytes by then.
        credit_random(c);

        // Declared before the encryption session, which is salted with this key: C++ destroys in
        // reverse order, so the session handle is released before the key's.
        OwnedTpm2Handle primary;
        uint16_t primary_alg = 0;
        if (int r = seal_primary(c, seal_key_handle, ret_srk, primary, &primary_alg); r < 0) {
                wipe();
                return r;
        }

        OwnedTpm2Handle encryption;
        // The session encrypts command parameters, so the PIN's hash and the secret pieces do not
        // cross the bus to the TPM in the clear.
        if (int r = tpm2_make_encryption_session(c, primary.get(), nullptr, encryption.put()); r < 0) {
                wipe();
                return r;
        }

        // Without a policy there is still one shard, so the secret is at least 32 bytes long and
        // at least one blob is returned.
        const size_t n = std::max(n_policy, size_t{1});
        log_debug("Generating secret key data.");
        struct iovec secret = {};
        if (int r = crypto_random_bytes_allocate_iovec(n * 32, &secret); r < 0) {
                wipe();
                return log_debug_errno(r, "Failed to generate secret key: %m");
        }
        // From here on the guard owns the bytes, while secret keeps a plain pointer and the length
        // for the loop and for the final hand-over.
        OwnedSecret<void> secret_guard{secret.iov_base};

        Blobs blobs;
        blobs.v = malloc_array<struct iovec>(n);
        if (!blobs.v) {
                wipe();
                return log_oom_debug();
        }
        for (size_t i = 0; i < n; i++) {
                // With no policy given the shard gets 32 zero bytes, the digest a policy session
                // has before its first assertion. A fresh session without assertions therefore
                // matches it.
                if (n_policy > 0)
                        hmac_template.authPolicy = policy_hash[i];
                else
                        hmac_template.authPolicy = {.size = 32};
                // Shard i is the slice that starts at 32 * i: shard 2 of three takes bytes 64 to
                // 95. The userAuth set above stays in place, so each shard asks for the same PIN.
                sensitive.data.size = 32;
                memcpy(sensitive.data.buffer, static_cast<uint8_t *>(secret.iov_base) + 32 * i, 32);

                log_debug("Creating HMAC key on TPM for shard %zu.", i);
                OwnedEsys<TPM2B_PUBLIC> public_;
                OwnedEsys<TPM2B_PRIVATE> private_;
                int r = tpm2_create(c, primary.get(), encryption.get(), &hmac_template, &sensitive, public_.put(),
                                    private_.put());
                if (r < 0) {
                        wipe();
                        return r;
                }

                log_debug("Marshalling private and public part of HMAC key for shard %zu.", i);
                void *blob = nullptr;
                size_t blob_size = 0;
                // No encrypted seed goes into these blobs. The TPM made the private part itself
                // under the primary key, so it can be loaded directly, unlike the result of
                // tpm2_calculate_seal().
                if (r = tpm2_marshal_blob(public_.get(), private_.get(), nullptr, &blob, &blob_size); r < 0) {
                        wipe();
                        return log_debug_errno(r, "Could not create sealed blob: %m");
                }
                // The count rises together with the store, so a failure on a later shard frees
                // exactly the blobs made so far.
                blobs.v[blobs.n++] = {.iov_base = blob, .iov_len = blob_size};
        }
        wipe();

        char took[FORMAT_TIMESPAN_MAX];
        log_debug("Completed TPM2 key sealing in %s.",
                  format_timespan(took, sizeof took, now(CLOCK_MONOTONIC) - start, 1));

        // This is the last step that can fail, and it comes before the other outputs are assigned;
        // on an error the guards still own the secret and the blobs.
        if (ret_srk) {
                void *srk = nullptr;
                size_t srk_size = 0;
                if (int r = tpm2_serialize(c, primary.get(), &srk, &srk_size); r < 0)
                        return r;
                *ret_srk = {.iov_base = srk, .iov_len = srk_size};
        }

        *ret_secret = {.iov_base = secret_guard.release(), .iov_len = secret.iov_len};
        *ret_blobs = blobs.v;
        *ret_n_blobs = blobs.n;
        // The array now belongs to the caller. Without this reset the destructor would free it on
        // return.
        blobs.v = nullptr;
        blobs.n = 0;
        if (ret_primary_alg)
                *ret_primary_alg = primary_alg;
        return 0;
}

// Seals up to 255 bytes of the caller's data in a single object and returns its public and private
// parts separately, each only if asked for. Parent and session come from the caller, so the data
// is encrypted on the way to the TPM only if that session does so. There is no PIN here: userAuth
// stays empty and access rests on the policy.
int tpm2_seal_data(Tpm2Context *c, const struct iovec *data, const Tpm2Handle *primary, const Tpm2Handle *session,
                   const TPM2B_DIGEST *policy, struct iovec *ret_public, struct iovec *ret_private) {
        assert_se(c);
        assert_se(data);
        assert_se(primary);

        TPMS_SENSITIVE_CREATE sensitive = {};
        // The length is checked before the copy into the fixed buffer and before the cast to 16
        // bits. Nothing secret is in the structure yet, so this return needs no wiping.
        if (data->iov_len > 255)
                return -E2BIG;

        TPMT_PUBLIC t = {
                .type = TPM2_ALG_KEYEDHASH,
                .nameAlg = TPM2_ALG_SHA256,
                .objectAttributes = sealed_attributes,
                .authPolicy = policy ? *policy : TPM2B_DIGEST{.size = 32},
                .parameters = {.keyedHashDetail = {.scheme = {.scheme = TPM2_ALG_NULL}}},
                // The TPM fills in the unique field; a size above a digest's would be refused.
                .unique = {.keyedHash = {.size = 32}},
        };
        sensitive.data.size = static_cast<UINT16>(data->iov_len);
        // Empty data may come with a null pointer, which memcpy() must not be given even for zero
        // bytes.
        if (data->iov_len > 0)
                memcpy(sensitive.data.buffer, data->iov_base, data->iov_len);

        OwnedEsys<TPM2B_PUBLIC> public_;
        OwnedEsys<TPM2B_PRIVATE> private_;
        int r = tpm2_create(c, primary, session, &t, &sensitive, public_.put(), private_.put());
        // Cleared before the result is looked at, so success and failure both pass through it.
        explicit_bzero_safe(&sensitive, sizeof sensitive);
        if (r < 0)
                return r;

        struct iovec pub = {}, priv = {};
        if (ret_public)
                if (r = tpm2_marshal_public(public_.get(), &pub.iov_base, &pub.iov_len); r < 0)
                        return r;
        // Holds the marshalled public part while the private part can still fail. Once both exist
        // it is released, and plain pointers go to the caller. It is null when ret_public was not
        // given.
        Owned<uint8_t, free> pub_data{static_cast<uint8_t *>(pub.iov_base)};
        if (ret_private)
                if (r = tpm2_marshal_private(private_.get(), &priv.iov_base, &priv.iov_len); r < 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal private key: %m");
        (void) pub_data.release();

        if (ret_public)
                *ret_public = pub;
        if (ret_private)
                *ret_private = priv;
        return 0;
}

namespace {

// Digest length in bytes, with 0 for an unsupported algorithm. hash_name() relies on that 0, so
// adding an algorithm here also admits it in both key derivations.
size_t hash_size(TPMI_ALG_HASH alg) {
        switch (alg) {
        case TPM2_ALG_SHA1:
                return 20;
        case TPM2_ALG_SHA256:
                return 32;
        case TPM2_ALG_SHA384:
                return 48;
        case TPM2_ALG_SHA512:
                return 64;
        default:
                return 0;
        }
}

const char *hash_name(TPMI_ALG_HASH alg) {
        return hash_size(alg) > 0 ? tpm2_hash_alg_to_string(alg) : nullptr;
}

// Creates the seed from which the protection keys of an imported object are derived, plus the form
// of it that the parent's private key can recover. For RSA the seed is random and is encrypted
// with OAEP. For ECC it is derived from a Diffie-Hellman exchange with a one-time key, and the
// "encrypted" form is that key's public point. The seed is as long as the digest of the parent's
// name algorithm.
int calculate_seal_seed(const TPM2B_PUBLIC *parent, TPM2B_DIGEST *ret_seed, TPM2B_ENCRYPTED_SECRET *ret_encrypted) {
        const TPMI_ALG_HASH alg = parent->publicArea.nameAlg;
        const char *hash = hash_name(alg);
        if (!hash)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported hash algorithm 0x%x", alg);
        const size_t size = hash_size(alg);

        OwnedEvpPkey parent_pkey;
        // Other parent types leave parent_pkey empty and are refused by the switch below before it
        // is used.
        if (IN_SET(parent->publicArea.type, TPM2_ALG_RSA, TPM2_ALG_ECC))
                if (int r = tpm2_tpm2b_public_to_openssl_pkey(parent, parent_pkey.put()); r < 0)
                        return log_debug_errno(r, "Could not convert TPM2B_PUBLIC to OpenSSL PKEY: %m");

        TPM2B_DIGEST seed = {.size = static_cast<UINT16>(size)};
        TPM2B_ENCRYPTED_SECRET encrypted = {};
        switch (parent->publicArea.type) {
        case TPM2_ALG_RSA: {
                log_debug("Calculating encrypted seed for RSA sealed object.");
                if (int r = crypto_random_bytes(seed.buffer, size); r < 0)
                        return log_debug_errno(r, "Failed to generate random seed: %m");
                OwnedStr out;
                size_t out_size = 0;
                // "DUPLICATE" is the label the TPM 2.0 specification sets for this use. The TPM
                // expects the same label when it decrypts, so it is part of the format, as it is
                // in the KDFe call for ECC.
                if (int r = rsa_oaep_encrypt_bytes(parent_pkey.get(), hash, "DUPLICATE", seed.buffer, size,
                                                   reinterpret_cast<void **>(out.put()), &out_size);
                    r < 0)
                        return log_debug_errno(r, "Could not RSA-OAEP encrypt random seed: %m");
                if (out_size > sizeof encrypted.secret)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Encrypted seed too large.");
                encrypted.size = static_cast<UINT16>(out_size);
                memcpy(encrypted.secret, out.get(), out_size);
                break;
        }
        case TPM2_ALG_ECC: {
                log_debug("Calculating encrypted seed for ECC sealed object.");
                int curve = 0;
                OwnedStr px, py;
                size_t px_size = 0, py_size = 0;
                if (int r = ecc_pkey_to_curve_x_y(parent_pkey.get(), &curve, reinterpret_cast<void **>(px.put()),
                                                  &px_size, reinterpret_cast<void **>(py.put()), &py_size);
                    r < 0)
                        return log_debug_errno(r, "Could not get ECC get x/y: %m");
                OwnedEvpPkey ephemeral;
                // The one-time key must lie on the parent's curve for the exchange to work. Its
                // private half is dropped on return; the TPM reaches the same shared value from
                // the public point and its own private key.
                if (int r = ecc_pkey_new(curve, ephemeral.put()); r < 0)
                        return r;
                OwnedSecret<void> z;
                size_t z_size = 0;
                if (int r = ecc_ecdh(ephemeral.get(), parent_pkey.get(), z.put(), &z_size); r < 0)
                        return log_debug_errno(r, "Could not generate ECC shared secret: %m");
                OwnedStr ex, ey;
                size_t ex_size = 0, ey_size = 0;
                if (int r = ecc_pkey_to_curve_x_y(ephemeral.get(), nullptr, reinterpret_cast<void **>(ex.put()),
                                                  &ex_size, reinterpret_cast<void **>(ey.put()), &ey_size);
                    r < 0)
                        return log_debug_errno(r, "Could not get ECC get x/y: %m");

                TPMS_ECC_POINT point = {};
                // The coordinates come from OpenSSL with their own lengths, so they are checked
                // against the TPM structure's fixed buffers before being copied.
                if (ex_size > sizeof point.x.buffer) {
                        log_debug("Size %zu larger than TPM2B_ECC_PARAMETER buffer size %zu.", ex_size,
                                  sizeof point.x.buffer);
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "ECC point x size %zu is too large: %m",
                                               ex_size);
                }
                if (ey_size > sizeof point.y.buffer) {
                        log_debug("Size %zu larger than TPM2B_ECC_PARAMETER buffer size %zu.", ey_size,
                                  sizeof point.y.buffer);
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "ECC point y size %zu is too large: %m",
                                               ey_size);
                }
                point.x.size = static_cast<UINT16>(ex_size);
                memcpy(point.x.buffer, ex.get(), ex_size);
                point.y.size = static_cast<UINT16>(ey_size);
                memcpy(point.y.buffer, ey.get(), ey_size);
                size_t offset = 0;
                // Marshalling writes each coordinate with its size in front. For two 32-byte
                // coordinates offset ends at 68, which becomes the size of the encrypted seed.
                TSS2_RC rc =
                        sym_Tss2_MU_TPMS_ECC_POINT_Marshal(&point, encrypted.secret, sizeof encrypted.secret, &offset);
                if (rc != TSS2_RC_SUCCESS)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal ECC point: %s",
                                               sym_Tss2_RC_Decode(rc));
                encrypted.size = static_cast<UINT16>(offset);

                // The TPM derives the seed with the parent's x as it holds it, padded to the curve's size, where
                // OpenSSL gives the shortest form: one parent in 256 would never import what is sealed to it.
                const size_t field = (static_cast<size_t>(EVP_PKEY_get_bits(parent_pkey.get())) + 7) / 8;
                // Zero-filled, so that writing x at the right end of the field leaves the padding
                // in front. For P-256 the field is 32 bytes; an x of 31 bytes is copied to offset
                // 1 and byte 0 stays zero.
                uint8_t party_v[sizeof point.x.buffer] = {};
                if (px_size > sizeof party_v || field > sizeof party_v)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "ECC parent x size %zu is too large.",
                                               std::max(px_size, field));
                const size_t v_size = std::max(px_size, field);
                memcpy(party_v + v_size - px_size, px.get(), px_size);
                void *k = nullptr;
                size_t k_size = 0;
                // The one-time key's x comes first and the parent's second, as the TPM orders
                // them; swapped, the seed would differ and the import would fail. The x passed
                // here is the same byte string that went into the point. The length is given in
                // bits, so k holds exactly size bytes for the copy below.
                if (int r = tpm2_kdfe(alg, z.get(), z_size, "DUPLICATE", ex.get(), ex_size, party_v, v_size, size * 8,
                                      &k, &k_size);
                    r < 0)
                        return log_debug_errno(r, "Could not calculate KDFe: %m");
                OwnedSecret<void> key{k};
                memcpy(seed.buffer, k, size);
                break;
        }
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported parent key type 0x%x",
                                       parent->publicArea.type);
        }

        *ret_seed = seed;
        *ret_encrypted = encrypted;
        // The caller now has its own copy in ret_seed and must clear that one itself.
        explicit_bzero_safe(&seed, sizeof seed);
        return 0;
}

// Builds the private part as a TPM would wrap it for import: the sensitive area encrypted with one
// key, then an HMAC over the ciphertext and the object's name with another. Both keys come from
// the seed. The name must be final, since the TPM recomputes it from the public area and refuses
// the object if anything differs.
int calculate_seal_private(const TPM2B_PUBLIC *parent, const TPM2B_NAME *name, const char *pin,
                           const TPM2B_DIGEST *seed, const struct iovec *secret, TPM2B_PRIVATE *ret_private) {
        const TPMI_ALG_HASH alg = parent->publicArea.nameAlg;
        const char *hash = hash_name(alg);
        // The symmetric definition is the first member of both the RSA and the ECC parameters, so
        // asymDetail reads it for either type of parent.
        const TPMT_SYM_DEF_OBJECT *sym = &parent->publicArea.parameters.asymDetail.symmetric;
        const char *sym_alg = tpm2_sym_alg_to_string(sym->algorithm),
                   *sym_mode = tpm2_sym_mode_to_string(sym->mode.sym);
        if (!hash || !sym_alg || !sym_mode)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported parent algorithms.");

        void *k = nullptr;
        size_t k_size = 0;
        // The name is the context of this key, so each object gets its own encryption key. The
        // integrity key below has no context; there the name enters through the HMAC data instead.
        if (int r = tpm2_kdfa(alg, seed->buffer, seed->size, "STORAGE", name->name, name->size, sym->keyBits.sym, &k,
                              &k_size);
            r < 0)
                return log_debug_errno(r, "Could not calculate storage key KDFa: %m");
        OwnedSecret<void> sym_key{k};
        if (int r = tpm2_kdfa(alg, seed->buffer, seed->size, "INTEGRITY", nullptr, 0, hash_size(alg) * 8, &k, &k_size);
            r < 0)
                return log_debug_errno(r, "Could not calculate integrity key KDFa: %m");
        OwnedSecret<void> hmac_key{k};
        // k_size belongs to the second derivation by now, so the length of the first key is worked
        // out again from its bits: 128 bits give 16 bytes.
        const size_t hmac_key_size = k_size, sym_key_size = (sym->keyBits.sym + 7) / 8;

        // This is the structure the TPM would otherwise fill in itself. seedValue must be the same
        // seed that tpm2_calculate_seal() hashes into the unique field, because the TPM checks
        // that the two parts belong together.
        TPM2B_SENSITIVE sensitive = {.sensitiveArea = {.sensitiveType = TPM2_ALG_KEYEDHASH}};
        auto wipe = [&]() { explicit_bzero_safe(&sensitive, sizeof sensitive); };
        if (pin)
                if (int r = tpm2_auth_value_from_pin(alg, pin, &sensitive.sensitiveArea.authValue); r < 0) {
                        wipe();
                        return r;
                }
        sensitive.sensitiveArea.seedValue.size = seed->size;
        memcpy(sensitive.sensitiveArea.seedValue.buffer, seed->buffer, seed->size);
        // The length was limited to 128 bytes by tpm2_calculate_seal(); there is no check of its
        // own here.
        sensitive.sensitiveArea.sensitive.bits.size = static_cast<UINT16>(secret->iov_len);
        memcpy(sensitive.sensitiveArea.sensitive.bits.buffer, secret->iov_base, secret->iov_len);

        uint8_t marshalled[1418];
        size_t marshalled_size = 0;
        // The marshalled form starts with its own size, and that size is encrypted too. A 32-byte
        // secret without a PIN and with a SHA-256 seed gives 2 + 2 + 2 + 34 + 34 = 74 bytes: size,
        // type, empty authorization, seed and secret.
        TSS2_RC rc = sym_Tss2_MU_TPM2B_SENSITIVE_Marshal(&sensitive, marshalled, sizeof marshalled, &marshalled_size);
        wipe();
        if (rc != TSS2_RC_SUCCESS) {
                explicit_bzero_safe(marshalled, sizeof marshalled);
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal sensitive: %s",
                                       sym_Tss2_RC_Decode(rc));
        }

        // The TPM uses a zero IV for this layer, so the ciphertext must be made with one. The key
        // differs from call to call, as it is derived from a new seed.
        const uint8_t iv[16] = {};
        const struct iovec plain = {.iov_base = marshalled, .iov_len = marshalled_size};
        void *e = nullptr;
        size_t e_size = 0;
        int r = openssl_cipher_many(sym_alg, sym->keyBits.sym, sym_mode, sym_key.get(), sym_key_size, iv, sizeof iv,
                                    &plain, 1, &e, &e_size);
        // The plaintext is cleared before the result is checked, so a failed encryption does not
        // leave it on the stack.
        explicit_bzero_safe(marshalled, sizeof marshalled);
        if (r < 0)
                return r;
        OwnedStr enc{static_cast<char *>(e)};

        // The TPM checks this HMAC before it decrypts, over the ciphertext first and the name
        // second. Covering the name ties the private part to one public area.
        const struct iovec hmac_data[] = {
                {.iov_base = e, .iov_len = e_size},
                {.iov_base = const_cast<uint8_t *>(name->name), .iov_len = name->size},
        };
        void *h = nullptr;
        size_t h_size = 0;
        if (r = openssl_hmac_many(hash, hmac_key.get(), hmac_key_size, hmac_data, ELEMENTSOF(hmac_data), &h, &h_size);
            r < 0)
                return r;
        OwnedStr hmac{static_cast<char *>(h)};

        TPM2B_DIGEST outer = {.size = static_cast<UINT16>(h_size)};
        memcpy(outer.buffer, h, h_size);
        TPM2B_PRIVATE priv = {};
        size_t offset = 0;
        // The private part is the HMAC with its size in front, followed directly by the
        // ciphertext, which has no size of its own. With SHA-256 offset is 34 after this call, so
        // 74 bytes of ciphertext in CFB mode make a private part of 108 bytes.
        rc = sym_Tss2_MU_TPM2B_DIGEST_Marshal(&outer, priv.buffer, sizeof priv.buffer, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal digest: %s",
                                       sym_Tss2_RC_Decode(rc));
        if (offset + e_size > sizeof priv.buffer)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Private part too large.");
        memcpy(priv.buffer + offset, e, e_size);
        priv.size = static_cast<UINT16>(offset + e_size);

        *ret_private = priv;
        return 0;
}

} // namespace

// The TPM's KDFa, an HMAC-based derivation in counter mode, used here for the storage and
// integrity keys. The label goes in without its terminating zero, because the OpenSSL derivation
// puts a zero byte between label and context itself. The caller frees the key.
int tpm2_kdfa(TPMI_ALG_HASH hash_alg, const void *key, size_t key_len, const char *label, const void *context,
              size_t context_len, size_t bits, void **ret_key, size_t *ret_key_len) {
        assert_se(key);
        assert_se(label);
        assert_se(context || context_len == 0);
        assert_se(bits > 0);
        assert_se(ret_key);
        assert_se(ret_key_len);

        log_debug("Calculating KDFa().");
        const char *hash = hash_name(hash_alg);
        if (!hash)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported hash algorithm 0x%x", hash_alg);

        const size_t size = (bits + 7) / 8;
        void *out = nullptr;
        if (int r = kdf_kb_hmac_derive("COUNTER", hash, key, key_len, label, strlen(label), context, context_len,
                                       nullptr, 0, size, &out);
            r < 0)
                return r;
        // The length is rounded up to whole bytes, and the surplus bits are cleared at the top of
        // the first byte. For 12 bits the key has 2 bytes and the mask is 0x0f, so the upper four
        // bits of byte 0 become zero.
        if (bits % 8 != 0)
                static_cast<uint8_t *>(out)[0] &= static_cast<uint8_t>((1U << (bits % 8)) - 1);

        *ret_key = out;
        *ret_key_len = size;
        return 0;
}

// The TPM's KDFe, a single-step hash derivation that turns an ECDH shared value into a seed. It
// builds the info string itself from the label and the two contexts. The length must be a multiple
// of eight bits, so unlike tpm2_kdfa() it needs no masking. The caller frees the key.
int tpm2_kdfe(TPMI_ALG_HASH hash_alg, const void *shared_secret, size_t shared_secret_len, const char *label,
              const void *context_u, size_t context_u_size, const void *context_v, size_t context_v_size, size_t bits,
              void **ret_key, size_t *ret_key_len) {
        assert_se(shared_secret);
        assert_se(label);
        assert_se(context_u || context_u_size == 0);
        assert_se(context_v || context_v_size == 0);
        assert_se(bits > 0 && bits % 8 == 0);
        assert_se(ret_key);
        assert_se(ret_key_len);

        log_debug("Calculating KDFe().");
        const char *hash = hash_name(hash_alg);
        if (!hash)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported hash algorithm 0x%x", hash_alg);

        // The terminating zero of the label counts here, since this derivation hashes the info as
        // given and adds no separator. "DUPLICATE" takes 10 bytes, and with two 32-byte x
        // coordinates the info is 74 bytes.
        const size_t label_size = strlen(label) + 1, info_size = label_size + context_u_size + context_v_size;
        Owned<uint8_t, free> info{malloc_array<uint8_t>(info_size)};
        if (!info)
                return log_oom_debug();
        memcpy(info.get(), label, label_size);
        if (context_u_size > 0)
                memcpy(info.get() + label_size, context_u, context_u_size);
        if (context_v_size > 0)
                memcpy(info.get() + label_size + context_u_size, context_v, context_v_size);

        void *out = nullptr;
        if (int r = kdf_ss_derive(hash, shared_secret, shared_secret_len, nullptr, 0, info.get(), info_size, bits / 8,
                                  &out);
            r < 0)
                return r;
        *ret_key = out;
        *ret_key_len = bits / 8;
        return 0;
}

// Seals without a TPM, from the parent's public key alone; the blob is made to be imported later
// by the TPM that holds the parent. The steps depend on one another: the seed goes into the unique
// field, the public area gives the name, and the name goes into the private part. Outputs are set
// once nothing can fail any more, and the caller frees them.
int tpm2_calculate_seal(TPM2_HANDLE parent_handle, const TPM2B_PUBLIC *parent_public, const TPMA_OBJECT *attributes,
                        const struct iovec *secret, const TPM2B_DIGEST *policy, const char *pin,
                        struct iovec *ret_secret, struct iovec *ret_blob, struct iovec *ret_serialized_parent) {
        assert_se(parent_public);
        // Exactly one of the two must be given: either the caller brings the secret, or it takes
        // back the one generated here.
        assert_se(!!secret != !!ret_secret);
        assert_se(ret_blob);
        assert_se(ret_serialized_parent);

        log_debug("Calculating sealed object.");

        if (parent_handle == 0)
                parent_handle = 0x81000001;
        // A transient handle does not survive a TPM reset, so the parent may not be found under it
        // later; that is worth a warning but no refusal.
        if ((parent_handle >> 24) == TPM2_HT_TRANSIENT)
                log_warning("Handle is transient, sealed secret may not be recoverable.");
        else if ((parent_handle >> 24) != TPM2_HT_PERSISTENT)
                // An NV index cannot be a parent: nothing would ever import the secret under it.
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Handle 0x%x not persistent, transient, or NV.",
                                       parent_handle);

        struct iovec generated = {};
        if (secret) {
                if (secret->iov_len > 128)
                        return log_debug_errno(SYNTHETIC_ERRNO(EOVERFLOW),
                                               "Secret size %zu too large, limit is %d bytes.", secret->iov_len, 128);
        } else {
                // The generated secret is 32 bytes, the size of one shard in tpm2_seal(). From
                // here on secret points to it, so the rest treats both cases alike.
                if (int r = crypto_random_bytes_allocate_iovec(32, &generated); r < 0)
                        return log_debug_errno(r, "Failed to generate secret key: %m");
                secret = &generated;
        }
        // Null when the caller brought the secret, whose memory is therefore not touched on
        // return.
        OwnedSecret<void> generated_guard{generated.iov_base};

        const TPMI_ALG_HASH alg = parent_public->publicArea.nameAlg;
        // Narrower than hash_size(), because the names and digests computed below support SHA-256
        // alone.
        if (alg != TPM2_ALG_SHA256)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported name algorithm 0x%x", alg);

        log_debug("Calculating encrypted seed for sealed object.");
        TPM2B_DIGEST seed;
        TPM2B_ENCRYPTED_SECRET encrypted_seed;
        if (int r = calculate_seal_seed(parent_public, &seed, &encrypted_seed); r < 0)
                return log_debug_errno(r, "Could not calculate encrypted seed: %m");
        // Each return between here and the end of calculate_seal_private() must call this; the
        // seed is enough to derive the keys that protect the secret.
        auto wipe = [&]() { explicit_bzero_safe(&seed, sizeof seed); };

        log_debug("Calculating public part of sealed object.");
        // The attributes are taken as given, and none are set by default. TPM2_Import refuses
        // objects marked as fixed to a TPM or a parent, so sealed_attributes would not fit here. A
        // PIN does not change them either: whether wrong attempts count towards the lockout is the
        // caller's choice.
        TPM2B_PUBLIC pub = {.publicArea = {
                                    .type = TPM2_ALG_KEYEDHASH,
                                    .nameAlg = alg,
                                    .objectAttributes = attributes ? *attributes : 0,
                                    .parameters = {.keyedHashDetail = {.scheme = {.scheme = TPM2_ALG_NULL}}},
                            }};
        // For a keyed-hash object the unique field is the hash of seed and sensitive data in this
        // order. A TPM computes it in the same way and rejects an object where it does not match.
        const struct iovec unique_data[] = {
                {.iov_base = seed.buffer, .iov_len = seed.size},
                {.iov_base = secret->iov_base, .iov_len = secret->iov_len},
        };
        TPM2B_DIGEST unique = {};
        if (int r = tpm2_digest_many(alg, &unique, unique_data, ELEMENTSOF(unique_data), false); r < 0) {
                wipe();
                return r;
        }
        pub.publicArea.unique.keyedHash = unique;
        pub.publicArea.authPolicy = policy ? *policy : TPM2B_DIGEST{.size = unique.size};

        TPM2B_NAME name;
        // The name is a hash over the whole public area, so policy and unique field must be in
        // place before this call. A change to pub after it would make the private part fail its
        // integrity check.
        if (int r = tpm2_calculate_pubkey_name(&pub.publicArea, &name); r < 0) {
                wipe();
                return r;
        }

        log_debug("Calculating private part of sealed object.");
        TPM2B_PRIVATE priv;
        int r = calculate_seal_private(parent_public, &name, pin, &seed, secret, &priv);
        wipe();
        if (r < 0)
                return r;

        void *blob = nullptr;
        size_t blob_size = 0;
        // Unlike in tpm2_seal() the encrypted seed goes along, since the TPM needs it to derive
        // the keys of the private part during import.
        if (r = tpm2_marshal_blob(&pub, &priv, &encrypted_seed, &blob, &blob_size); r < 0)
                return log_debug_errno(r, "Could not create sealed blob: %m");
        OwnedStr blob_guard{static_cast<char *>(blob)};

        TPM2B_NAME parent_name;
        if (r = tpm2_calculate_pubkey_name(&parent_public->publicArea, &parent_name); r < 0)
                return r;
        void *serialized = nullptr;
        size_t serialized_size = 0;
        // Stands in for tpm2_serialize() in tpm2_seal(), which needs a live handle. Handle, name
        // and public area of the parent are supplied here instead, with 0x81000001 in place of a
        // zero handle.
        if (r = tpm2_calculate_serialize(parent_handle, &parent_name, parent_public, &serialized, &serialized_size);
            r < 0)
                return r;

        if (ret_secret)
                *ret_secret = {.iov_base = generated_guard.release(), .iov_len = generated.iov_len};
        *ret_blob = {.iov_base = blob_guard.release(), .iov_len = blob_size};
        *ret_serialized_parent = {.iov_base = serialized, .iov_len = serialized_size};
        return 0;
}
