// Digests, HMACs, key derivation and encryption over OpenSSL libcrypto, algorithms named as OpenSSL names them.
#pragma once

#include <stddef.h>
#include <sys/uio.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every function fetches its algorithm anew from the default library context and returns 0, -EOPNOTSUPP for an
// algorithm OpenSSL does not know, -EIO when an OpenSSL call fails (its error queue logged at debug level and
// drained), -ENOMEM; outputs are written only on success and are the caller's to free.

int openssl_digest_size(const char *digest_alg, size_t *ret_digest_size);
// The digest of the n_data buffers one after the other; ret_digest_size may be NULL.
int openssl_digest_many(const char *digest_alg, const struct iovec data[], size_t n_data, void **ret_digest,
                        size_t *ret_digest_size);
int openssl_hmac_many(const char *digest_alg, const void *key, size_t key_size, const struct iovec data[],
                      size_t n_data, void **ret_digest, size_t *ret_digest_size);
// The single-step KDF: salt and info are passed to OpenSSL only when their pointers are given.
int kdf_ss_derive(const char *digest, const void *key, size_t key_size, const void *salt, size_t salt_size,
                  const void *info, size_t info_size, size_t derive_size, void **ret);
// The key-based KDF in HMAC mode; mode is "COUNTER" or "FEEDBACK" in any case.
int kdf_kb_hmac_derive(const char *mode, const char *digest, const void *key, size_t key_size, const void *salt,
                       size_t salt_size, const void *info, size_t info_size, const void *seed, size_t seed_size,
                       size_t derive_size, void **ret);
// Encrypts with the cipher "<alg>-<bits>-<mode>". Only the cipher's key length of key is used (-EINVAL when key
// is shorter). A NULL iv means an all-zero IV, which is safe only with a key used once; an iv given with
// iv_size 0, or shorter than the cipher's IV, is -EINVAL.
int openssl_cipher_many(const char *alg, size_t bits, const char *mode, const void *key, size_t key_size,
                        const void *iv, size_t iv_size, const struct iovec data[], size_t n_data, void **ret,
                        size_t *ret_size);
// The lowercase hex digest of the len bytes at s.
int string_hashsum(const char *s, size_t len, const char *md_algorithm, char **ret);

#ifdef __cplusplus
}

#include "owned.h"

// Logs every error queued by OpenSSL as "<step>: <error>" at debug level ("<step>: No OpenSSL errors." for none),
// draining the queue, and returns -EIO. For every OpenSSL helper of the library.
int log_openssl_errors(const char *step);
// The same for a step whose message is formatted.
int log_openssl_errorsf(const char *format, ...) _printf_(1, 2);

using OwnedEvpMd = Owned<EVP_MD, EVP_MD_free>;
using OwnedEvpMdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using OwnedEvpMac = Owned<EVP_MAC, EVP_MAC_free>;
using OwnedEvpMacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using OwnedEvpKdf = Owned<EVP_KDF, EVP_KDF_free>;
using OwnedEvpKdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using OwnedEvpCipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using OwnedEvpCipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using OwnedOsslParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedOsslParam = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using OwnedEvpPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedEvpPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBignum = Owned<BIGNUM, BN_free>;
using OwnedEcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using OwnedEcPoint = Owned<EC_POINT, EC_POINT_free>;
using OwnedBio = Owned<BIO, BIO_free>;

// Fetches a digest by name into ret. Returns 0, or -EOPNOTSUPP (logged at debug level) for a name OpenSSL does
// not know.
int openssl_digest_fetch(const char *digest_alg, OwnedEvpMd &ret);
#endif
