// The stored forms of TPM2 objects: key blobs, separate public and private blobs and serialized handles; and
// public areas to and from OpenSSL keys.
#include "tpm2-blob.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>

#include "alloc-util.h"
#include "log.h"
#include "openssl-pkey.h"
#include "openssl-util.h"

namespace {

// Room for the largest private and public parts, and for the largest seed after them.
constexpr size_t BLOB_MAX = 2168;
// Exceeds BLOB_MAX by 514 bytes, which is the room for the seed.
constexpr size_t BLOB_WITH_SEED_MAX = 2682;
// For a private part stored on its own, by tpm2_marshal_private.
constexpr size_t PRIVATE_MAX = 1552;
// Has to hold the four pieces that tpm2_calculate_serialize writes one after the other.
constexpr size_t SERIALIZED_MAX = 694;

// The stack's resource type of a key object.
constexpr uint32_t RESOURCE_TYPE_KEY = 1;

// Searched in both directions by the two functions below. No curve and no nid occurs twice, so
// converting there and back gives the same value. A new curve needs just one more row.
constexpr struct {
        TPM2_ECC_CURVE tpm;
        int nid;
} ecc_curves[] = {
        {TPM2_ECC_NIST_P192, NID_X9_62_prime192v1}, {TPM2_ECC_NIST_P224, NID_secp224r1},
        {TPM2_ECC_NIST_P256, NID_X9_62_prime256v1}, {TPM2_ECC_NIST_P384, NID_secp384r1},
        {TPM2_ECC_NIST_P521, NID_secp521r1},        {TPM2_ECC_SM2_P256, NID_sm2},
};

// *ret is written only on a match; an unlisted curve gives -EOPNOTSUPP.
int ecc_curve_to_nid(TPM2_ECC_CURVE curve, int *ret) {
        for (const auto &c : ecc_curves)
                if (c.tpm == curve) {
                        *ret = c.nid;
                        return 0;
                }
        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "TPM2 ECC curve %u not supported.", curve);
}

// The reverse lookup, used when a key comes from OpenSSL; it too leaves *ret alone when nothing
// matches.
int ecc_curve_from_nid(int nid, TPM2_ECC_CURVE *ret) {
        for (const auto &c : ecc_curves)
                if (c.nid == nid) {
                        *ret = c.tpm;
                        return 0;
                }
        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "OpenSSL ECC curve id %d not supported.", nid);
}

// Turns a TSS2 return code, which is not an errno value, into -ENOTRECOVERABLE and keeps the
// library's own text in the debug log. The decoder is a symbol resolved at run time, so
// dlopen_tpm2() must have succeeded before.
int marshal_failed(const char *what, TSS2_RC rc) {
        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal %s: %s", what,
                               sym_Tss2_RC_Decode(rc));
}

// Same rules as marshal_failed, for the reading direction.
int unmarshal_failed(const char *what, TSS2_RC rc) {
        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to unmarshal %s: %s", what,
                               sym_Tss2_RC_Decode(rc));
}

// One structure filling data to its last byte. Needs dlopen_tpm2() to have succeeded.
template <class T>
int unmarshal_exact(const void *data, size_t size, TSS2_RC (*func)(const uint8_t *, size_t, size_t *, T *),
                    const char *what, const char *garbage, T *ret) {
        assert_se(data || size == 0);
        assert_se(ret);

        // Decoded into a local first, so that the caller's structure stays untouched when decoding
        // fails or bytes are left over.
        T out = {};
        size_t offset = 0;
        TSS2_RC rc = func(static_cast<const uint8_t *>(data), size, &offset, &out);
        if (rc != TSS2_RC_SUCCESS)
                return unmarshal_failed(what, rc);
        // The decoder stops at the end of the structure and reports how far it got. With size 100
        // and offset 98 two bytes are left, and the input is rejected instead of being silently
        // cut.
        if (offset != size)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "%s", garbage);

        *ret = out;
        return 0;
}

} // namespace

// The blob is the private part, then the public part, then the seed if there is one, without a
// header or a marker for the seed. tpm2_unmarshal_blob relies on just this order. The caller frees
// *ret_blob; on failure neither output is written.
int tpm2_marshal_blob(const TPM2B_PUBLIC *public_, const TPM2B_PRIVATE *private_, const TPM2B_ENCRYPTED_SECRET *seed,
                      void **ret_blob, size_t *ret_blob_size) {
        assert_se(public_);
        assert_se(private_);
        assert_se(ret_blob);
        assert_se(ret_blob_size);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        // The limit is also passed to the marshal calls, which fail instead of writing past it.
        size_t max = seed ? BLOB_WITH_SEED_MAX : BLOB_MAX;
        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(max))};
        if (!buf)
                return log_oom_debug();

        // Each marshal call writes at offset and moves it on, so the parts follow each other
        // without gaps and the final value is the size of the blob.
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2B_PRIVATE_Marshal(private_, buf.get(), max, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("private key", rc);
        rc = sym_Tss2_MU_TPM2B_PUBLIC_Marshal(public_, buf.get(), max, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("public key", rc);
        if (seed) {
                rc = sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal(seed, buf.get(), max, &offset);
                if (rc != TSS2_RC_SUCCESS)
                        return marshal_failed("encrypted seed", rc);
        }

        *ret_blob = TAKE_PTR(buf);
        *ret_blob_size = offset;
        return 0;
}

// Reads what tpm2_marshal_blob writes. The outputs are set together at the end, so a failure in
// any part leaves all three as they were.
int tpm2_unmarshal_blob(const void *blob, size_t blob_size, TPM2B_PUBLIC *ret_public, TPM2B_PRIVATE *ret_private,
                        TPM2B_ENCRYPTED_SECRET *ret_seed) {
        assert_se(blob || blob_size == 0);
        assert_se(ret_public);
        assert_se(ret_private);
        assert_se(ret_seed);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        const auto *p = static_cast<const uint8_t *>(blob);
        TPM2B_PRIVATE private_ = {};
        TPM2B_PUBLIC public_ = {};
        // Stays all zero when the blob has no seed, so callers recognise that case by a size of 0.
        TPM2B_ENCRYPTED_SECRET seed = {};
        size_t offset = 0;

        TSS2_RC rc = sym_Tss2_MU_TPM2B_PRIVATE_Unmarshal(p, blob_size, &offset, &private_);
        if (rc != TSS2_RC_SUCCESS)
                return unmarshal_failed("private key", rc);
        rc = sym_Tss2_MU_TPM2B_PUBLIC_Unmarshal(p, blob_size, &offset, &public_);
        if (rc != TSS2_RC_SUCCESS)
                return unmarshal_failed("public key", rc);
        // Bytes left after the public part are what tells that a seed is present; a blob that ends
        // right there is complete without one.
        if (offset < blob_size) {
                rc = sym_Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal(p, blob_size, &offset, &seed);
                if (rc != TSS2_RC_SUCCESS)
                        return unmarshal_failed("encrypted seed", rc);
        }

        *ret_public = public_;
        *ret_private = private_;
        *ret_seed = seed;
        return 0;
}

// Writes the private part alone, for storing it apart from the public one. The result is read back
// with tpm2_unmarshal_private, and the caller frees *ret.
int tpm2_marshal_private(const TPM2B_PRIVATE *private_, void **ret, size_t *ret_size) {
        assert_se(private_);
        assert_se(ret);
        assert_se(ret_size);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(PRIVATE_MAX))};
        if (!buf)
                return log_oom_debug();
        // Doubles as the write position and the resulting length: it starts at 0 because nothing
        // precedes the structure.
        size_t size = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2B_PRIVATE_Marshal(private_, buf.get(), PRIVATE_MAX, &size);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("private key", rc);

        *ret = TAKE_PTR(buf);
        *ret_size = size;
        return 0;
}

// The library has to be loaded before unmarshal_exact is called, as its function pointer argument
// is read from a symbol that dlopen_tpm2() fills in.
int tpm2_unmarshal_public(const void *data, size_t size, TPM2B_PUBLIC *ret_public) {
        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");
        return unmarshal_exact(data, size, sym_Tss2_MU_TPM2B_PUBLIC_Unmarshal, "public key",
                               "Garbage at end of public key marshal data.", ret_public);
}

// Like tpm2_unmarshal_public, it accepts exactly one structure and leaves *ret_private alone on
// failure.
int tpm2_unmarshal_private(const void *data, size_t size, TPM2B_PRIVATE *ret_private) {
        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");
        return unmarshal_exact(data, size, sym_Tss2_MU_TPM2B_PRIVATE_Unmarshal, "private key",
                               "Garbage at end of private key marshal data.", ret_private);
}

// Records how to find an object again, not its key material: the result is given to
// tpm2_deserialize later. No library loading is needed here, since a context with an open ESYS
// connection implies it.
int tpm2_serialize(Tpm2Context *c, const Tpm2Handle *handle, void **ret_serialized, size_t *ret_serialized_size) {
        assert_se(c);
        assert_se(handle);
        assert_se(ret_serialized);
        assert_se(ret_serialized_size);

        uint8_t *buf = nullptr;
        size_t size = 0;
        // The library allocates the buffer itself, and it is passed on to the caller, who has to
        // free it.
        TSS2_RC rc = sym_Esys_TR_Serialize(c->esys, handle->object, &buf, &size);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to serialize: %s",
                                       sym_Tss2_RC_Decode(rc));

        *ret_serialized = buf;
        *ret_serialized_size = size;
        return 0;
}

// Turns bytes from tpm2_serialize or tpm2_calculate_serialize back into a handle usable with this
// context. On failure the half-made handle is released on return and *ret_handle is not written.
int tpm2_deserialize(Tpm2Context *c, const void *serialized, size_t serialized_size, Tpm2Handle **ret_handle) {
        assert_se(c);
        assert_se(serialized || serialized_size == 0);
        assert_se(ret_handle);

        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;
        // A persistent object: freeing the handle must leave it in the TPM.
        handle->flush_on_free = false;

        // Fills in the object number inside the new handle, which has no object of its own until
        // then.
        TSS2_RC rc = sym_Esys_TR_Deserialize(c->esys, static_cast<const uint8_t *>(serialized), serialized_size,
                                             &handle->object);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to deserialize: %s",
                                       sym_Tss2_RC_Decode(rc));

        *ret_handle = TAKE_PTR(handle);
        return 0;
}

// Builds the serialized form without a context or a TPM, from the handle number, name and public
// area alone. The layout must match what Esys_TR_Serialize produces for a key, because
// tpm2_deserialize hands it to the same library.
int tpm2_calculate_serialize(TPM2_HANDLE handle, const TPM2B_NAME *name, const TPM2B_PUBLIC *public_,
                             void **ret_serialized, size_t *ret_serialized_size) {
        assert_se(name);
        assert_se(public_);
        assert_se(ret_serialized);
        assert_se(ret_serialized_size);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support not installed: %m");

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(SERIALIZED_MAX))};
        if (!buf)
                return log_oom_debug();

        // The four pieces go in the order handle, name, resource type, public area. They share
        // this offset, so moving a call changes the format.
        size_t offset = 0;
        TSS2_RC rc = sym_Tss2_MU_TPM2_HANDLE_Marshal(handle, buf.get(), SERIALIZED_MAX, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("tpm handle", rc);
        rc = sym_Tss2_MU_TPM2B_NAME_Marshal(name, buf.get(), SERIALIZED_MAX, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("name", rc);
        // Tells the library what follows: for a key, a public area.
        rc = sym_Tss2_MU_UINT32_Marshal(RESOURCE_TYPE_KEY, buf.get(), SERIALIZED_MAX, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("esys resource id", rc);
        rc = sym_Tss2_MU_TPM2B_PUBLIC_Marshal(public_, buf.get(), SERIALIZED_MAX, &offset);
        if (rc != TSS2_RC_SUCCESS)
                return marshal_failed("public", rc);

        *ret_serialized = TAKE_PTR(buf);
        *ret_serialized_size = offset;
        return 0;
}

// Only the public numbers are carried over; name algorithm, attributes and policy of the TPM
// object have no place in an OpenSSL key and are dropped. The caller frees *ret.
int tpm2_tpm2b_public_to_openssl_pkey(const TPM2B_PUBLIC *public_, EVP_PKEY **ret) {
        assert_se(public_);
        assert_se(ret);

        const TPMT_PUBLIC *p = &public_->publicArea;
        // The members of parameters and unique are unions, so type decides which of them may be
        // read.
        switch (p->type) {
        case TPM2_ALG_RSA: {
                // A stored public area may lack the modulus; OpenSSL must not be handed an empty one.
                if (p->unique.rsa.size == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "TPM2 RSA public key has no modulus.");
                // 0 stands for the TPM's default exponent.
                uint32_t e = p->parameters.rsaDetail.exponent ?: 65537;
                // OpenSSL's helper takes big-endian bytes, so the number is split by shifting,
                // whatever the byte order of the machine. 65537 is 0x00010001 and gives 00 01 00
                // 01.
                const uint8_t be[4] = {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                                       static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
                return rsa_pkey_from_n_e(p->unique.rsa.buffer, p->unique.rsa.size, be, sizeof be, ret);
        }
        case TPM2_ALG_ECC: {
                int nid = 0;
                // Done first, because without a known curve the coordinates mean nothing to
                // OpenSSL.
                if (int r = ecc_curve_to_nid(p->parameters.eccDetail.curveID, &nid); r < 0)
                        return r;
                return ecc_pkey_from_curve_x_y(nid, p->unique.ecc.x.buffer, p->unique.ecc.x.size,
                                               p->unique.ecc.y.buffer, p->unique.ecc.y.size, ret);
        }
        // Other object types, such as symmetric keys, have no public key to convert.
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "TPM2 asymmetric algorithm 0x%x not supported.",
                                       p->type);
        }
}

// Builds a public area as a description of the key, with fixed attributes that do not depend on
// how the key was made. *ret is written once at the very end, so it is untouched on errors.
int tpm2_tpm2b_public_from_openssl_pkey(const EVP_PKEY *pkey, TPM2B_PUBLIC *ret) {
        assert_se(pkey);
        assert_se(ret);

        // Fields not named here start as zero, so the policy is empty and the unused ends of the
        // number buffers are clean zeros.
        TPMT_PUBLIC p = {
                .nameAlg = TPM2_ALG_SHA256,
                .objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_USERWITHAUTH,
        };

        // The base id is the plain key family, so the two comparisons below need not know about
        // variants.
        int type = EVP_PKEY_get_base_id(pkey);
        if (type == EVP_PKEY_RSA) {
                Owned<void, free> n, e;
                size_t n_size = 0, e_size = 0;
                if (int r = rsa_pkey_to_n_e(pkey, n.put(), &n_size, e.put(), &e_size); r < 0)
                        return log_debug_errno(r, "Could not get RSA key n/e: %m");
                // Must be checked before the memcpy below, as the size comes from the key and the
                // buffer is fixed.
                if (n_size > sizeof(p.unique.rsa.buffer)) {
                        log_debug("Size %zu larger than TPM2B_PUBLIC_KEY_RSA buffer size %zu.", n_size,
                                  sizeof(p.unique.rsa.buffer));
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "RSA key n size %zu too large.", n_size);
                }
                // The TPM structure has a 32-bit exponent, so a longer one cannot be represented.
                if (e_size > sizeof(uint32_t))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "RSA key e size %zu too large.", e_size);

                // Big-endian bytes are folded in from the front: 01 00 01 gives 1, then 256, then
                // 65537. Working with e_size bytes copes with exponents shorter than four.
                uint32_t exponent = 0;
                for (size_t i = 0; i < e_size; i++)
                        exponent = exponent << 8 | static_cast<const uint8_t *>(e.get())[i];

                p.type = TPM2_ALG_RSA;
                // TPM2_ALG_NULL ties the key to no particular symmetric cipher or scheme; zero
                // would not be the same, as it is a different algorithm id.
                p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
                p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
                // The modulus length is counted in bytes and the field in bits: 256 bytes become
                // 2048.
                p.parameters.rsaDetail.keyBits = static_cast<TPMI_RSA_KEY_BITS>(n_size * 8);
                p.parameters.rsaDetail.exponent = exponent;
                // The cast loses nothing, as the size was checked against the buffer above.
                p.unique.rsa.size = static_cast<uint16_t>(n_size);
                memcpy(p.unique.rsa.buffer, n.get(), n_size);
        } else if (type == EVP_PKEY_EC) {
                int nid = 0;
                Owned<void, free> x, y;
                size_t x_size = 0, y_size = 0;
                if (int r = ecc_pkey_to_curve_x_y(pkey, &nid, x.put(), &x_size, y.put(), &y_size); r < 0)
                        return log_debug_errno(r, "Could not get ECC key curve/x/y: %m");
                TPM2_ECC_CURVE curve = 0;
                // A curve that the table lacks ends the conversion here with -EOPNOTSUPP.
                if (int r = ecc_curve_from_nid(nid, &curve); r < 0)
                        return r;
                const size_t max = sizeof(p.unique.ecc.x.buffer);
                // Both coordinates go through the same check, and the axis name tells in the log
                // which one was too long.
                const struct {
                        size_t size;
                        const char *axis;
                } coordinates[] = {{x_size, "x"}, {y_size, "y"}};
                for (const auto &k : coordinates)
                        if (k.size > max) {
                                log_debug("Size %zu larger than TPM2B_ECC_PARAMETER buffer size %zu.", k.size, max);
                                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "ECC key %s size %zu too large.",
                                                       k.axis, k.size);
                        }

                p.type = TPM2_ALG_ECC;
                p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
                p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
                p.parameters.eccDetail.curveID = curve;
                // Unlike an RSA area, an ECC one also has a key derivation scheme, which has to be
                // declared as none too.
                p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
                // Each coordinate keeps its own length, since x and y need not have the same
                // number of bytes.
                p.unique.ecc.x.size = static_cast<uint16_t>(x_size);
                memcpy(p.unique.ecc.x.buffer, x.get(), x_size);
                p.unique.ecc.y.size = static_cast<uint16_t>(y_size);
                memcpy(p.unique.ecc.y.buffer, y.get(), y_size);
        } else
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "EVP_PKEY type %d not supported.", type);

        *ret = TPM2B_PUBLIC{.size = sizeof(TPMT_PUBLIC), .publicArea = p};
        return 0;
}

// Hashes the OpenSSL form and not the TPM structure, so two public areas that differ only in
// attributes or policy give the same fingerprint. The digest is SHA-256, and the caller frees the
// result.
int tpm2_tpm2b_public_to_fingerprint(const TPM2B_PUBLIC *public_, void **ret_fingerprint,
                                     size_t *ret_fingerprint_size) {
        assert_se(public_);
        assert_se(ret_fingerprint);
        assert_se(ret_fingerprint_size);

        OwnedEvpPkey pkey;
        if (int r = tpm2_tpm2b_public_to_openssl_pkey(public_, pkey.put()); r < 0)
                return r;
        return pubkey_fingerprint(pkey.get(), EVP_sha256(), ret_fingerprint, ret_fingerprint_size);
}

// Parses the PEM text with OpenSSL and converts the key, so the limits of
// tpm2_tpm2b_public_from_openssl_pkey apply: RSA or a listed curve, anything else is an error. The
// intermediate key is freed on return.
int tpm2_tpm2b_public_from_pem(const void *pem, size_t pem_size, TPM2B_PUBLIC *ret) {
        assert_se(pem);
        assert_se(ret);

        OwnedEvpPkey pkey;
        if (int r = openssl_pkey_from_pem(pem, pem_size, pkey.put()); r < 0)
                return r;
        return tpm2_tpm2b_public_from_openssl_pkey(pkey.get(), ret);
}
