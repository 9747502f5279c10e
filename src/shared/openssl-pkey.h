// Asymmetric keys over OpenSSL: PEM public keys, RSA and EC components, key generation, RSA encryption,
// ECDH, fingerprints, signing, and volume keys bound to a public key.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every function returns 0 or a negative errno: -EIO when an OpenSSL step fails (its errors logged at debug
// level and drained), -ENOMEM, or the error named. Keys are borrowed; a new key is the caller's to release
// with EVP_PKEY_free(), a new buffer the caller's to free(). Integers are unsigned big-endian bytes, written
// with no leading zeros. Outputs are written only on success.

// The key of a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo). A block that asks for a passphrase fails.
int openssl_pkey_from_pem(const void *pem, size_t pem_size, EVP_PKEY **ret);

// Half the modulus size in bytes, the size of a volume key bound to the key. -EBADMSG for a key that is not
// RSA, -EIO for one under 16 bits.
int rsa_pkey_to_suitable_key_size(EVP_PKEY *pkey, size_t *ret_suitable_key_size);
// Encrypts with PKCS#1 v1.5 padding.
int rsa_encrypt_bytes(EVP_PKEY *pkey, const void *decrypted_key, size_t decrypted_key_size, void **ret_encrypt_key,
                      size_t *ret_encrypt_key_size);
// Encrypts with OAEP padding, digest_alg for both OAEP and MGF1; the label's NUL is part of the OAEP label.
// -EOPNOTSUPP for a digest OpenSSL does not know.
int rsa_oaep_encrypt_bytes(const EVP_PKEY *pkey, const char *digest_alg, const char *label, const void *decrypted_key,
                           size_t decrypted_key_size, void **ret_encrypt_key, size_t *ret_encrypt_key_size);
int rsa_pkey_to_n_e(const EVP_PKEY *pkey, void **ret_n, size_t *ret_n_size, void **ret_e, size_t *ret_e_size);
// A public key from its modulus and exponent, both non-empty.
int rsa_pkey_from_n_e(const void *n, size_t n_size, const void *e, size_t e_size, EVP_PKEY **ret);
int rsa_pkey_new(size_t bits, EVP_PKEY **ret);

// A public key on the curve (an OpenSSL NID) from its affine coordinates; a point off the curve is -EIO.
int ecc_pkey_from_curve_x_y(int curve_id, const void *x, size_t x_size, const void *y, size_t y_size, EVP_PKEY **ret);
// Any of the outputs may be NULL; with all NULL the key is only checked.
int ecc_pkey_to_curve_x_y(const EVP_PKEY *pkey, int *ret_curve_id, void **ret_x, size_t *ret_x_size, void **ret_y,
                          size_t *ret_y_size);
int ecc_pkey_new(int curve_id, EVP_PKEY **ret);
// The shared secret of the own private key and the peer's public key, erased when freed by a failing call.
int ecc_ecdh(const EVP_PKEY *private_pkey, const EVP_PKEY *peer_pkey, void **ret_shared_secret,
             size_t *ret_shared_secret_size);

// The digest of the key's own encoding (PKCS#1 RSAPublicKey for RSA, the encoded point for EC).
int pubkey_fingerprint(EVP_PKEY *pkey, const EVP_MD *md, void **ret, size_t *ret_size);
// The SHA-256 of the certificate's DER form.
int x509_fingerprint(X509 *cert, uint8_t buffer[SHA256_DIGEST_SIZE]);

// Signs size bytes at data, digested with md (NULL lets OpenSSL choose by key type, as Ed25519 needs). Size 0
// signs the empty message, SIZE_MAX the NUL-terminated text at data.
int digest_and_sign(const EVP_MD *md, EVP_PKEY *privkey, const void *data, size_t size, void **ret, size_t *ret_size);

// A new random volume key and the saved key from which only the private key's holder recovers it: for RSA
// the volume key encrypted with PKCS#1 v1.5, for EC an ephemeral public key in SEC1 form whose ECDH with the
// key is the volume key. -EOPNOTSUPP for other key types, -EINVAL for a key of no known type.
int pkey_generate_volume_keys(EVP_PKEY *pkey, void **ret_decrypted_key, size_t *ret_decrypted_key_size,
                              void **ret_saved_key, size_t *ret_saved_key_size);

#ifdef __cplusplus
}
#endif
