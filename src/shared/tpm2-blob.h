// The stored forms of TPM2 objects: key blobs, separate public and private blobs and serialized handles; and
// public areas to and from OpenSSL keys.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "tpm2-object.h"

#ifdef __cplusplus
extern "C" {
#endif

// The private part, the public part and, when seed is not NULL, the encrypted duplication seed, in TPM wire
// format one after the other; the buffer is the caller's to free(). -ENOTRECOVERABLE, -ENOMEM.
int tpm2_marshal_blob(const TPM2B_PUBLIC *public_, const TPM2B_PRIVATE *private_, const TPM2B_ENCRYPTED_SECRET *seed,
                      void **ret_blob, size_t *ret_blob_size);
// The three parts of a key blob; the seed has size 0 when the blob ends after the public part. Bytes after
// the seed are not read. -ENOTRECOVERABLE for a blob that does not hold them.
int tpm2_unmarshal_blob(const void *blob, size_t blob_size, TPM2B_PUBLIC *ret_public, TPM2B_PRIVATE *ret_private,
                        TPM2B_ENCRYPTED_SECRET *ret_seed);

// One TPM2B_PRIVATE in wire format, in a new buffer.
int tpm2_marshal_private(const TPM2B_PRIVATE *private_, void **ret, size_t *ret_size);
// Exactly one structure, filling the data: trailing bytes are -ENOTRECOVERABLE.
int tpm2_unmarshal_public(const void *data, size_t size, TPM2B_PUBLIC *ret_public);
int tpm2_unmarshal_private(const void *data, size_t size, TPM2B_PRIVATE *ret_private);

// The software stack's serialization of the handle's object; the buffer is released with Esys_Free.
int tpm2_serialize(Tpm2Context *c, const Tpm2Handle *handle, void **ret_serialized, size_t *ret_serialized_size);
// A handle from such a serialization. It is never flushed when freed: the object is a persistent one.
int tpm2_deserialize(Tpm2Context *c, const void *serialized, size_t serialized_size, Tpm2Handle **ret_handle);
// The serialization that the stack gives a key object at handle with this name and public area, made
// without a TPM; the buffer is the caller's to free().
int tpm2_calculate_serialize(TPM2_HANDLE handle, const TPM2B_NAME *name, const TPM2B_PUBLIC *public_,
                             void **ret_serialized, size_t *ret_serialized_size);

// RSA and ECC public areas as OpenSSL keys and back (-EOPNOTSUPP for other types and unknown curves, -EINVAL
// for a key too large for a public area).
int tpm2_tpm2b_public_to_openssl_pkey(const TPM2B_PUBLIC *public_, EVP_PKEY **ret);
int tpm2_tpm2b_public_from_openssl_pkey(const EVP_PKEY *pkey, TPM2B_PUBLIC *ret);
// The SHA-256 fingerprint of the key, 32 bytes the caller frees.
int tpm2_tpm2b_public_to_fingerprint(const TPM2B_PUBLIC *public_, void **ret_fingerprint, size_t *ret_fingerprint_size);
// The public area of a PEM "PUBLIC KEY".
int tpm2_tpm2b_public_from_pem(const void *pem, size_t pem_size, TPM2B_PUBLIC *ret);

#ifdef __cplusplus
}
#endif
