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
#include "random-util.h"
#include "time-util.h"
#include "tpm2-blob.h"
#include "tpm2-policy.h"
#include "user-util.h"

namespace {

constexpr TPMA_OBJECT sealed_attributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT;

// The transient primary keys of the legacy mode; unsealing rebuilds the same key from the algorithm alone.
TPM2B_PUBLIC legacy_template(TPMI_ALG_PUBLIC alg) {
        TPM2B_PUBLIC t = {.publicArea = {
                                  .type = alg,
                                  .nameAlg = TPM2_ALG_SHA256,
                                  .objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT |
                                                      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                                      TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH,
                          }};
        const TPMT_SYM_DEF_OBJECT aes = {
                .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
        if (alg == TPM2_ALG_ECC) {
                t.publicArea.parameters.eccDetail.symmetric = aes;
                t.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
                t.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
                t.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
        } else {
                t.publicArea.parameters.rsaDetail.symmetric = aes;
                t.publicArea.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
                t.publicArea.parameters.rsaDetail.keyBits = 2048;
        }
        return t;
}

void credit_random(Tpm2Context *c) {
        if (access(TPM2_RNG_CREDITED_PATH, F_OK) >= 0) {
                log_debug("Not adding TPM2 entropy to the kernel random pool again.");
                return;
        }
        if (errno != ENOENT)
                log_debug_errno(errno, "Failed to detect if '" TPM2_RNG_CREDITED_PATH "' exists, ignoring: %m");

        usec_t start = now(CLOCK_MONOTONIC);
        size_t want = random_pool_size(), done = 0;
        for (;;) {
                TPM2B_DIGEST *raw = nullptr;
                TSS2_RC rc = sym_Esys_GetRandom(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                static_cast<UINT16>(std::min(want, size_t{32})), &raw);
                OwnedEsys<TPM2B_DIGEST> buffer{raw};
                if (rc != TSS2_RC_SUCCESS) {
                        log_debug("Failed to acquire entropy from TPM: %s", sym_Tss2_RC_Decode(rc));
                        return;
                }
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
                if (buffer->size >= want)
                        break;
                want -= buffer->size;
        }

        log_debug("Added %zu bytes of TPM2 entropy to the kernel random pool in %" PRIu64 "us.", done,
                  now(CLOCK_MONOTONIC) - start);
        if (int r = touch_file(TPM2_RNG_CREDITED_PATH, true, USEC_INFINITY, UID_INVALID, GID_INVALID, MODE_INVALID);
            r < 0)
                log_debug_errno(r, "Failed to touch '" TPM2_RNG_CREDITED_PATH "', ignoring: %m");
}

// The primary key to seal under, and its algorithm.
int seal_primary(Tpm2Context *c, uint32_t seal_key_handle, bool srk_mode, OwnedTpm2Handle &ret, uint16_t *ret_alg) {
        if (srk_mode) {
                OwnedEsys<TPM2B_PUBLIC> public_;
                if (seal_key_handle == 0 || seal_key_handle == 0x81000001) {
                        if (int r = tpm2_get_or_create_srk(c, nullptr, public_.put(), nullptr, nullptr, ret.put());
                            r < 0)
                                return r;
                } else if (IN_SET(seal_key_handle >> 24, TPM2_HT_TRANSIENT, TPM2_HT_PERSISTENT)) {
                        int r = tpm2_index_to_handle(c, seal_key_handle, nullptr, public_.put(), nullptr, nullptr,
                                                     ret.put());
                        if (r < 0)
                                return r;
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

        if (seal_key_handle != 0)
                log_debug("Using primary alg sealing, but seal key handle also provided; ignoring seal key handle.");

        TPM2B_PUBLIC t = legacy_template(TPM2_ALG_ECC);
        if (!tpm2_test_parms(c, TPM2_ALG_ECC, &t.publicArea.parameters)) {
                t = legacy_template(TPM2_ALG_RSA);
                if (!tpm2_test_parms(c, TPM2_ALG_RSA, &t.publicArea.parameters))
                        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "TPM does not support either ECC or RSA legacy template.");
        }
        if (int r = tpm2_create_primary(c, nullptr, &t, nullptr, nullptr, ret.put()); r < 0)
                return r;
        *ret_alg = t.publicArea.type;
        return 0;
}

struct Blobs {
        struct iovec *v = nullptr;
        size_t n = 0;
        ~Blobs() { iovec_array_free(v, n); }
};

} // namespace

int tpm2_seal(Tpm2Context *c, uint32_t seal_key_handle, const TPM2B_DIGEST policy_hash[], size_t n_policy,
              const char *pin, struct iovec *ret_secret, struct iovec **ret_blobs, size_t *ret_n_blobs,
              uint16_t *ret_primary_alg, struct iovec *ret_srk) {
        assert_se(c);
        assert_se(policy_hash || n_policy == 0);
        assert_se(ret_secret);
        assert_se(ret_blobs);
        assert_se(ret_n_blobs);

        usec_t start = now(CLOCK_MONOTONIC);

        TPMT_PUBLIC hmac_template = {
                .type = TPM2_ALG_KEYEDHASH,
                .nameAlg = TPM2_ALG_SHA256,
                // Without a PIN there is nothing to guess, and no reason to lock the TPM out.
                .objectAttributes = sealed_attributes | (pin ? 0 : TPMA_OBJECT_NODA),
                .parameters = {.keyedHashDetail = {.scheme = {.scheme = TPM2_ALG_NULL}}},
                .unique = {.keyedHash = {.size = 32}},
        };
        TPMS_SENSITIVE_CREATE sensitive = {};
        auto wipe = [&]() { explicit_bzero_safe(&sensitive, sizeof sensitive); };
        if (pin)
                if (int r = tpm2_auth_value_from_pin(TPM2_ALG_SHA256, pin, &sensitive.userAuth); r < 0) {
                        wipe();
                        return r;
                }

        credit_random(c);

        OwnedTpm2Handle primary;
        uint16_t primary_alg = 0;
        if (int r = seal_primary(c, seal_key_handle, ret_srk, primary, &primary_alg); r < 0) {
                wipe();
                return r;
        }

        OwnedTpm2Handle encryption;
        if (int r = tpm2_make_encryption_session(c, primary.get(), nullptr, encryption.put()); r < 0) {
                wipe();
                return r;
        }

        const size_t n = std::max(n_policy, size_t{1});
        log_debug("Generating secret key data.");
        struct iovec secret = {};
        if (int r = crypto_random_bytes_allocate_iovec(n * 32, &secret); r < 0) {
                wipe();
                return log_debug_errno(r, "Failed to generate secret key: %m");
        }
        OwnedSecret<void> secret_guard{secret.iov_base};

        Blobs blobs;
        blobs.v = malloc_array<struct iovec>(n);
        if (!blobs.v) {
                wipe();
                return log_oom_debug();
        }
        for (size_t i = 0; i < n; i++) {
                if (n_policy > 0)
                        hmac_template.authPolicy = policy_hash[i];
                else
                        hmac_template.authPolicy = {.size = 32};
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
                if (r = tpm2_marshal_blob(public_.get(), private_.get(), nullptr, &blob, &blob_size); r < 0) {
                        wipe();
                        return log_debug_errno(r, "Could not create sealed blob: %m");
                }
                blobs.v[blobs.n++] = {.iov_base = blob, .iov_len = blob_size};
        }
        wipe();

        log_debug("Completed TPM2 key sealing in %" PRIu64 "us.", now(CLOCK_MONOTONIC) - start);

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
        blobs.v = nullptr;
        blobs.n = 0;
        if (ret_primary_alg)
                *ret_primary_alg = primary_alg;
        return 0;
}

int tpm2_seal_data(Tpm2Context *c, const struct iovec *data, const Tpm2Handle *primary, const Tpm2Handle *session,
                   const TPM2B_DIGEST *policy, struct iovec *ret_public, struct iovec *ret_private) {
        assert_se(c);
        assert_se(data);
        assert_se(primary);

        TPMS_SENSITIVE_CREATE sensitive = {};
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
        if (data->iov_len > 0)
                memcpy(sensitive.data.buffer, data->iov_base, data->iov_len);

        OwnedEsys<TPM2B_PUBLIC> public_;
        OwnedEsys<TPM2B_PRIVATE> private_;
        int r = tpm2_create(c, primary, session, &t, &sensitive, public_.put(), private_.put());
        explicit_bzero_safe(&sensitive, sizeof sensitive);
        if (r < 0)
                return r;

        struct iovec pub = {}, priv = {};
        if (ret_public)
                if (r = tpm2_marshal_public(public_.get(), &pub.iov_base, &pub.iov_len); r < 0)
                        return r;
        if (ret_private)
                if (r = tpm2_marshal_private(private_.get(), &priv.iov_base, &priv.iov_len); r < 0) {
                        free(pub.iov_base);
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal private key: %m");
                }

        if (ret_public)
                *ret_public = pub;
        if (ret_private)
                *ret_private = priv;
        return 0;
}
