// Asymmetric keys over OpenSSL 3.
#include "openssl-pkey.h"

#include <endian.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"
#include "random-util.h"

namespace {

// Contexts are made from keys the interface only borrows: OpenSSL takes them as non-const, but neither
// derivation nor encryption changes the key.
EVP_PKEY *mutable_pkey(const EVP_PKEY *pkey) {
        return const_cast<EVP_PKEY *>(pkey);
}

// Big-number parameters of a key as minimal big-endian bytes.
struct BnBytes {
        // The buffer comes from malloc(), so releasing it hands the interface's caller something
        // that free() accepts.
        OwnedStr data;
        size_t size = 0;
};

// Pairs an OpenSSL parameter name with the message to log when that parameter cannot be read.
struct BnParam {
        const char *name;
        const char *step;
};

// Reads two numbers in the order of params: n and e for RSA, x and y for EC. Each array has
// exactly two entries, and ret is left alone unless both numbers were fetched and converted.
int pkey_bn_params(const EVP_PKEY *pkey, const BnParam (&params)[2], BnBytes (&ret)[2]) {
        // EVP_PKEY_get_bn_param() allocates the number when handed an empty pointer; the owners
        // free both numbers on every return.
        OwnedBignum bn[2];
        for (size_t i = 0; i < 2; i++)
                if (!EVP_PKEY_get_bn_param(pkey, params[i].name, bn[i].put()))
                        return log_openssl_errors(params[i].step);

        BnBytes out[2];
        for (size_t i = 0; i < 2; i++) {
                // BN_num_bytes() counts significant bytes only: 65537 takes 3 bytes (01 00 01),
                // and zero takes 0. The allocation is at least 1 byte, because malloc(0) may
                // return null and would then look like a lack of memory.
                size_t size = static_cast<size_t>(BN_num_bytes(bn[i].get()));
                out[i].data.reset(static_cast<char *>(malloc(size ?: 1)));
                if (!out[i].data)
                        return log_oom_debug();
                // BN_bn2bin() writes exactly as many bytes as BN_num_bytes() announced, so a
                // different count would mean the buffer and its recorded size disagree.
                assert_se(static_cast<size_t>(BN_bn2bin(bn[i].get(),
                                                        reinterpret_cast<unsigned char *>(out[i].data.get()))) == size);
                out[i].size = size;
        }

        // Moving only after both conversions means a failure on the second number cannot leave the
        // caller with just the first.
        for (size_t i = 0; i < 2; i++)
                ret[i] = static_cast<BnBytes &&>(out[i]);
        return 0;
}

// The key's curve name, as OpenSSL names the group.
int pkey_group_name(const EVP_PKEY *pkey, const char *size_step, const char *name_step, OwnedStr &ret) {
        // With no buffer the call reports the name's length without its NUL, which is why the
        // allocation below adds one. An empty name counts as a failure, since no curve can be
        // looked up from it.
        size_t size = 0;
        if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0, &size) || size == 0)
                return log_openssl_errors(size_step);

        OwnedStr name{static_cast<char *>(malloc(size + 1))};
        if (!name)
                return log_oom_debug();
        // The capacity passed must include the NUL: a 10-character name such as "prime256v1" needs
        // 11 bytes.
        if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name.get(), size + 1, nullptr))
                return log_openssl_errors(name_step);

        ret = static_cast<OwnedStr &&>(name);
        return 0;
}

// A passphrase is never asked for: the input is outside data and there is nobody to ask.
int refuse_passphrase(char *, int, int, void *) {
        // A negative length tells the PEM reader that there is no passphrase. Passing no callback
        // instead would select OpenSSL's default one, which prompts on the terminal.
        return -1;
}

// The context of a key-generation by key type.
int keygen_context(int type, OwnedEvpPkeyCtx &ret) {
        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new_id(type, nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_PKEY_CTX");
        // Key-generation settings are accepted only on a context initialized for that operation,
        // so rsa_pkey_new() and ecc_pkey_new() call this helper first, then set the size or curve,
        // then call keygen().
        if (EVP_PKEY_keygen_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize EVP_PKEY_CTX");
        ret = static_cast<OwnedEvpPkeyCtx &&>(ctx);
        return 0;
}

// The last step after keygen_context() and the type's own settings. The new key belongs to the
// caller, and step is the message logged if generation fails.
int keygen(EVP_PKEY_CTX *ctx, const char *step, EVP_PKEY **ret) {
        // Starting from null makes OpenSSL allocate the key rather than fill an existing one.
        EVP_PKEY *pkey = nullptr;
        if (EVP_PKEY_keygen(ctx, &pkey) <= 0)
                return log_openssl_errors(step);
        *ret = pkey;
        return 0;
}

// The size query and the encryption itself, both steps named by the caller.
int pkey_encrypt(EVP_PKEY_CTX *ctx, const void *in, size_t in_size, const char *size_step, const char *step, void **ret,
                 size_t *ret_size) {
        // The context must already be initialized for encryption and have its padding set, because
        // both calls work from those settings. For RSA the size is that of the modulus, for
        // example 256 bytes for a 2048-bit key, whatever the input length.
        size_t size = 0;
        if (EVP_PKEY_encrypt(ctx, nullptr, &size, static_cast<const unsigned char *>(in), in_size) <= 0)
                return log_openssl_errors(size_step);

        OwnedStr buf{static_cast<char *>(malloc(size ?: 1))};
        if (!buf)
                return -ENOMEM;

        // On entry size is the capacity of buf, on return the number of bytes written; the latter
        // is what the caller gets.
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(buf.get()), &size,
                             static_cast<const unsigned char *>(in), in_size) <= 0)
                return log_openssl_errors(step);

        *ret = TAKE_PTR(buf);
        *ret_size = size;
        return 0;
}

// The DER form by an i2d_*() function: a first call for the size, then into a buffer of that size.
template <class T>
int der_encode(int (*i2d)(const T *, unsigned char **), const T *object, const char *step, OwnedStr &ret,
               size_t &ret_size) {
        // With a null output pointer an i2d function only returns the encoded length; a negative
        // value means the object could not be encoded.
        int size = i2d(object, nullptr);
        if (size < 0)
                return log_openssl_errors(step);
        OwnedStr der{static_cast<char *>(malloc(static_cast<size_t>(size) ?: 1))};
        if (!der)
                return log_oom_debug();
        // The second call moves the pointer it is given past what it wrote.
        auto *p = reinterpret_cast<unsigned char *>(der.get());
        // Only the copy p advances, so der still owns the start of the buffer. The length reported
        // is the one from this call.
        size = i2d(object, &p);
        if (size < 0)
                return log_openssl_errors(step);
        ret = static_cast<OwnedStr &&>(der);
        ret_size = static_cast<size_t>(size);
        return 0;
}

} // namespace

int openssl_pkey_from_pem(const void *pem, size_t pem_size, EVP_PKEY **ret) {
        assert_se(pem);
        assert_se(ret);

        // The PEM reader wants a stream, so the memory is wrapped in one. Mode "r" does not write
        // to it, which makes casting away const acceptable, and the explicit size means the text
        // needs no terminating NUL.
        OwnedFile f{fmemopen(const_cast<void *>(pem), pem_size, "r")};
        if (!f)
                return log_oom_debug();

        // The key returned is independent of the stream, which is closed on return while the key
        // lives on with the caller.
        EVP_PKEY *pkey = PEM_read_PUBKEY(f.get(), nullptr, refuse_passphrase, nullptr);
        if (!pkey)
                return log_openssl_errors("Failed to parse PEM");

        *ret = pkey;
        return 0;
}

int rsa_pkey_to_suitable_key_size(EVP_PKEY *pkey, size_t *ret_suitable_key_size) {
        assert_se(pkey);
        assert_se(ret_suitable_key_size);

        // The base id of an RSA-PSS key differs from that of a plain RSA key, so such keys are
        // refused here as well.
        if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "X.509 certificate does not refer to RSA key.");

        // Both divisions below round down: 2048 bits give 256 bytes and then 128, while 15 bits
        // give 1 and then 0, which is reported as too short.
        int bits = EVP_PKEY_get_bits(pkey);
        log_debug("Bits in RSA key: %i", bits);

        // One half of the modulus: the padding needs the rest.
        int size = bits / 8 / 2;
        if (size <= 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Uh, RSA key size too short?");

        *ret_suitable_key_size = static_cast<size_t>(size);
        return 0;
}

int rsa_encrypt_bytes(EVP_PKEY *pkey, const void *decrypted_key, size_t decrypted_key_size, void **ret_encrypt_key,
                      size_t *ret_encrypt_key_size) {
        assert_se(pkey);
        // A null pointer is accepted only together with a length of zero.
        assert_se(decrypted_key || decrypted_key_size == 0);
        assert_se(ret_encrypt_key);
        assert_se(ret_encrypt_key_size);

        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new(pkey, nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to allocate public key context");
        // The operation has to be chosen before the padding, as the padding setting applies to an
        // initialized RSA operation.
        if (EVP_PKEY_encrypt_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize public key context");
        // This padding takes at least 11 bytes of the modulus, so a 2048-bit key encrypts at most
        // 256 - 11 = 245 bytes; longer input fails in pkey_encrypt(). The 128 bytes suggested by
        // rsa_pkey_to_suitable_key_size() for such a key fit.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
                return log_openssl_errors("Failed to configure PKCS#1 padding");

        return pkey_encrypt(ctx.get(), decrypted_key, decrypted_key_size, "Failed to determine encrypted key size",
                            "Failed to encrypt key", ret_encrypt_key, ret_encrypt_key_size);
}

int rsa_oaep_encrypt_bytes(const EVP_PKEY *pkey, const char *digest_alg, const char *label, const void *decrypted_key,
                           size_t decrypted_key_size, void **ret_encrypt_key, size_t *ret_encrypt_key_size) {
        assert_se(pkey);
        assert_se(digest_alg);
        assert_se(label);
        assert_se(decrypted_key);
        // Unlike rsa_encrypt_bytes(), this function treats empty input as a programming error and
        // aborts.
        assert_se(decrypted_key_size > 0);
        assert_se(ret_encrypt_key);
        assert_se(ret_encrypt_key_size);

        // The digest is fetched first, so an unknown name returns its own error before any key
        // context exists. The owner keeps it alive until the encryption is done.
        OwnedEvpMd md;
        if (int r = openssl_digest_fetch(digest_alg, md); r < 0)
                return r;

        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new(mutable_pkey(pkey), nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_PKEY_CTX");
        if (EVP_PKEY_encrypt_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize EVP_PKEY_CTX");
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
                return log_openssl_errors("Failed to configure RSA-OAEP padding");
        // MGF1 gets no digest of its own and so follows this one. The digest also limits the
        // input: with SHA-256 and a 2048-bit key at most 256 - 2 * 32 - 2 = 190 bytes fit.
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md.get()) <= 0)
                return log_openssl_errors("Failed to configure RSA-OAEP MD");

        // The NUL goes into the label too, as the TPM expects of labels such as "DUPLICATE".
        size_t label_size = strlen(label) + 1;
        // The setter takes the length as an int, so this bound keeps the cast below from turning
        // negative. "DUPLICATE" gives 9 + 1 = 10.
        if (label_size > INT_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "RSA-OAEP label too long.");
        // The copy has to come from OpenSSL's own allocator, because the context will release it
        // with OPENSSL_free().
        char *copy = OPENSSL_strdup(label);
        if (!copy)
                return log_oom_debug();
        // Owned by the context once accepted.
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label_size)) <= 0) {
                // A refused label was not taken over by the context, so it is still ours to free.
                // After success, freeing it here would be a double free.
                OPENSSL_free(copy);
                return log_openssl_errors("Failed to configure RSA-OAEP label");
        }

        return pkey_encrypt(ctx.get(), decrypted_key, decrypted_key_size,
                            "Failed to determine RSA-OAEP encrypted key size", "Failed to RSA-OAEP encrypt",
                            ret_encrypt_key, ret_encrypt_key_size);
}

int rsa_pkey_to_n_e(const EVP_PKEY *pkey, void **ret_n, size_t *ret_n_size, void **ret_e, size_t *ret_e_size) {
        assert_se(pkey);
        assert_se(ret_n);
        assert_se(ret_n_size);
        assert_se(ret_e);
        assert_se(ret_e_size);

        // Index 0 is n and index 1 is e, matching the order of the names below. For a 2048-bit key
        // with exponent 65537 the sizes come out as 256 and 3.
        BnBytes ne[2];
        if (int r = pkey_bn_params(
                    pkey,
                    {{OSSL_PKEY_PARAM_RSA_N, "Failed to get RSA n"}, {OSSL_PKEY_PARAM_RSA_E, "Failed to get RSA e"}},
                    ne);
            r < 0)
                return r;

        *ret_n = ne[0].data.release();
        *ret_n_size = ne[0].size;
        *ret_e = ne[1].data.release();
        *ret_e_size = ne[1].size;
        return 0;
}

int rsa_pkey_from_n_e(const void *n, size_t n_size, const void *e, size_t e_size, EVP_PKEY **ret) {
        assert_se(n);
        assert_se(n_size > 0);
        assert_se(e);
        assert_se(e_size > 0);
        assert_se(ret);

        // Builds the key from its parts, the reverse of rsa_pkey_to_n_e(), so the output of that
        // function can be passed straight in.
        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_PKEY_CTX");
        if (EVP_PKEY_fromdata_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize EVP_PKEY_CTX");

                // OpenSSL's big-number parameters hold unsigned integers in the machine's own byte order.
#if __BYTE_ORDER == __LITTLE_ENDIAN
        OwnedStr native_n{static_cast<char *>(memdup_reverse(n, n_size))};
        // On a little-endian machine the big-endian input is reversed: the bytes 01 00 03 become
        // 03 00 01, both standing for 65539.
        OwnedStr native_e{static_cast<char *>(memdup_reverse(e, e_size))};
#else
        // On a big-endian machine the input is already in native order and a plain copy will do.
        OwnedStr native_n{static_cast<char *>(memdup(n, n_size))};
        OwnedStr native_e{static_cast<char *>(memdup(e, e_size))};
#endif
        if (!native_n || !native_e)
                return log_oom_debug();

        // The array holds pointers into native_n and native_e, not copies, so both buffers must
        // stay alive until EVP_PKEY_fromdata() has returned.
        OSSL_PARAM params[] = {
                OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, reinterpret_cast<unsigned char *>(native_n.get()),
                                        n_size),
                OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, reinterpret_cast<unsigned char *>(native_e.get()),
                                        e_size),
                OSSL_PARAM_construct_end(),
        };

        EVP_PKEY *pkey = nullptr;
        // The selection names the public part alone, which is what params supplies; the result can
        // encrypt or verify but not decrypt or sign.
        if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
                return log_openssl_errors("Failed to create RSA EVP_PKEY");

        *ret = pkey;
        return 0;
}

int rsa_pkey_new(size_t bits, EVP_PKEY **ret) {
        assert_se(ret);

        OwnedEvpPkeyCtx ctx;
        if (int r = keygen_context(EVP_PKEY_RSA, ctx); r < 0)
                return r;
        // The setter takes an int. Without this check 2147483648 would turn negative in the cast
        // below; here it gives -ERANGE.
        if (bits > INT_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(ERANGE), "Failed to set RSA bits to %zu", bits);
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
                return log_openssl_errorsf("Failed to set RSA bits to %zu", bits);

        return keygen(ctx.get(), "Failed to generate RSA key", ret);
}

int ecc_pkey_from_curve_x_y(int curve_id, const void *x, size_t x_size, const void *y, size_t y_size, EVP_PKEY **ret) {
        assert_se(x);
        assert_se(y);
        assert_se(ret);

        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_PKEY_CTX");

        // BN_bin2bn() takes its length as an int, so larger sizes are refused before the casts.
        if (x_size > INT_MAX || y_size > INT_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "ECC coordinates too long.");
        // The bytes are read as an unsigned big-endian number. Leading zeros do not change it, so
        // a coordinate may come padded to the field width or in minimal form.
        OwnedBignum bn_x{BN_bin2bn(static_cast<const unsigned char *>(x), static_cast<int>(x_size), nullptr)};
        if (!bn_x)
                return log_openssl_errors("Failed to create BIGNUM x");
        OwnedBignum bn_y{BN_bin2bn(static_cast<const unsigned char *>(y), static_cast<int>(y_size), nullptr)};
        if (!bn_y)
                return log_openssl_errors("Failed to create BIGNUM y");

        // The group and point are needed to check the coordinates and to encode them; the key
        // itself is built from parameters further down.
        OwnedEcGroup group{EC_GROUP_new_by_curve_name(curve_id)};
        if (!group)
                return log_openssl_errorsf("ECC curve id %d not supported", curve_id);

        OwnedEcPoint point{EC_POINT_new(group.get())};
        if (!point)
                return log_openssl_errors("Failed to create new EC_POINT");
        // This also checks that the point lies on the curve.
        if (!EC_POINT_set_affine_coordinates(group.get(), point.get(), bn_x.get(), bn_y.get(), nullptr))
                return log_openssl_errors("Failed to set ECC coordinates");

        if (EVP_PKEY_fromdata_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize EVP_PKEY_CTX");

        OwnedOsslParamBld bld{OSSL_PARAM_BLD_new()};
        if (!bld)
                return log_openssl_errors("Failed to create new OSSL_PARAM_BLD");
        // The key's parameters identify the curve by name, so the NID is translated back. The
        // length 0 passed with the name makes the builder measure the string itself.
        const char *group_name = OSSL_EC_curve_nid2name(curve_id);
        if (!group_name || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0))
                return log_openssl_errors("Failed to add ECC OSSL_PKEY_PARAM_GROUP_NAME");

        unsigned char *pub = nullptr;
        // The uncompressed form is the byte 04 followed by x and y, each padded to the field
        // width: 1 + 32 + 32 = 65 bytes on P-256. The buffer is allocated by OpenSSL and must go
        // back through OPENSSL_free().
        size_t pub_size = EC_POINT_point2buf(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, &pub, nullptr);
        if (pub_size == 0)
                return log_openssl_errors("Failed to convert ECC point to buffer");
        // The result is kept rather than acted on at once, so that the single OPENSSL_free() below
        // covers success and failure alike.
        bool pushed = OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_size);
        // The builder keeps only a reference: the point's bytes must live until the parameters are built.
        OwnedOsslParam params{pushed ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr};
        // The built parameters hold their own copy of the point, so its buffer can go now, but not
        // any earlier.
        OPENSSL_free(pub);
        if (!pushed)
                return log_openssl_errors("Failed to add ECC OSSL_PKEY_PARAM_PUB_KEY");
        if (!params)
                return log_openssl_errors("Failed to build ECC OSSL_PARAM");

        EVP_PKEY *pkey = nullptr;
        if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
                return log_openssl_errors("Failed to create ECC EVP_PKEY");

        *ret = pkey;
        return 0;
}

int ecc_pkey_to_curve_x_y(const EVP_PKEY *pkey, int *ret_curve_id, void **ret_x, size_t *ret_x_size, void **ret_y,
                          size_t *ret_y_size) {
        // Only the key is asserted, since each output pointer is optional.
        assert_se(pkey);

        OwnedStr name;
        if (int r = pkey_group_name(pkey, "Failed to get ECC group name size", "Failed to get ECC group name", name);
            r < 0)
                return r;

        // The lookup goes by short name, for example "prime256v1". A group whose name is not a
        // registered short name is reported as an error.
        int curve_id = OBJ_sn2nid(name.get());
        if (curve_id == NID_undef)
                return log_openssl_errors("Failed to get ECC curve id");

        // The coordinates come back in minimal form: a P-256 x whose top byte is zero has 31
        // bytes, not 32. Code that needs a fixed width has to pad on the left.
        BnBytes xy[2];
        if (int r = pkey_bn_params(pkey,
                                   {{OSSL_PKEY_PARAM_EC_PUB_X, "Failed to get ECC point x"},
                                    {OSSL_PKEY_PARAM_EC_PUB_Y, "Failed to get ECC point y"}},
                                   xy);
            r < 0)
                return r;

        // Nothing can fail from here on, so the requested outputs are written all together or not
        // at all.
        if (ret_curve_id)
                *ret_curve_id = curve_id;
        // A buffer the caller did not ask for stays with xy and is freed on return; its size can
        // still be requested alone.
        if (ret_x)
                *ret_x = xy[0].data.release();
        if (ret_x_size)
                *ret_x_size = xy[0].size;
        if (ret_y)
                *ret_y = xy[1].data.release();
        if (ret_y_size)
                *ret_y_size = xy[1].size;
        return 0;
}

int ecc_pkey_new(int curve_id, EVP_PKEY **ret) {
        assert_se(ret);

        OwnedEvpPkeyCtx ctx;
        if (int r = keygen_context(EVP_PKEY_EC, ctx); r < 0)
                return r;
        // The curve must be set between keygen_context() and keygen(), as an EC key cannot be
        // generated without one.
        if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve_id) <= 0)
                return log_openssl_errorsf("Failed to set ECC curve %d", curve_id);

        return keygen(ctx.get(), "Failed to generate ECC key", ret);
}

int ecc_ecdh(const EVP_PKEY *private_pkey, const EVP_PKEY *peer_pkey, void **ret_shared_secret,
             size_t *ret_shared_secret_size) {
        assert_se(private_pkey);
        assert_se(peer_pkey);
        assert_se(ret_shared_secret);
        assert_se(ret_shared_secret_size);

        // The context is made from our private key; the peer's public key is added once derivation
        // is initialized.
        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new(mutable_pkey(private_pkey), nullptr)};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_PKEY_CTX");
        if (EVP_PKEY_derive_init(ctx.get()) <= 0)
                return log_openssl_errors("Failed to initialize EVP_PKEY_CTX");
        // A peer key on another curve is rejected here, before any secret is computed.
        if (EVP_PKEY_derive_set_peer(ctx.get(), mutable_pkey(peer_pkey)) <= 0)
                return log_openssl_errors("Failed to set ECC derive peer");

        // The first call only asks for the size. The secret is the shared point's x coordinate at
        // full field width, so on P-256 it is 32 bytes even when the top byte is zero.
        size_t size = 0;
        if (EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0)
                return log_openssl_errors("Failed to get ECC shared secret size");

        // Held in a secret owner so that a failing derivation erases the buffer. Once released
        // below, erasing it is up to the caller.
        OwnedSecret<unsigned char> secret{static_cast<unsigned char *>(malloc(size ?: 1))};
        if (!secret)
                return log_oom_debug();
        if (EVP_PKEY_derive(ctx.get(), secret.get(), &size) <= 0)
                return log_openssl_errors("Failed to derive ECC shared secret");

        *ret_shared_secret = secret.release();
        *ret_shared_secret_size = size;
        return 0;
}

int pubkey_fingerprint(EVP_PKEY *pkey, const EVP_MD *md, void **ret, size_t *ret_size) {
        assert_se(pkey);
        assert_se(md);
        assert_se(ret);
        assert_se(ret_size);

        // This encoding lacks the algorithm identifier found in a PEM "PUBLIC KEY" block, so the
        // result differs from a digest over that block's DER content.
        OwnedStr der;
        size_t der_size;
        if (int r = der_encode(i2d_PublicKey, pkey, "Unable to convert public key to DER format", der, der_size); r < 0)
                return r;

        const char *name = EVP_MD_get0_name(md);
        OwnedEvpMdCtx ctx{EVP_MD_CTX_new()};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_MD_CTX");
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
                return log_openssl_errorsf("Failed to initialize %s context", name);
        if (EVP_DigestUpdate(ctx.get(), der.get(), der_size) != 1)
                return log_openssl_errorsf("Failed to run %s context", name);

        // The output buffer is sized from the digest, for example 32 bytes for SHA-256.
        int size = EVP_MD_get_size(md);
        assert_se(size > 0);
        OwnedStr h{static_cast<char *>(malloc(static_cast<size_t>(size)))};
        if (!h)
                return log_oom_debug();
        unsigned written = 0;
        if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(h.get()), &written) != 1)
                return log_openssl_errors("Failed to finalize hash context");
        // The caller is told size rather than written, so the two must agree.
        assert_se(written == static_cast<unsigned>(size));

        *ret = TAKE_PTR(h);
        *ret_size = static_cast<size_t>(size);
        return 0;
}

int x509_fingerprint(X509 *cert, uint8_t buffer[SHA256_DIGEST_SIZE]) {
        assert_se(cert);
        assert_se(buffer);

        OwnedStr der;
        size_t der_size;
        // An encoding failure returns before buffer is touched.
        if (int r = der_encode(i2d_X509, cert, "Unable to convert PEM certificate to DER format", der, der_size); r < 0)
                return r;

        sha256_direct(der.get(), der_size, buffer);
        return 0;
}

int digest_and_sign(const EVP_MD *md, EVP_PKEY *privkey, const void *data, size_t size, void **ret, size_t *ret_size) {
        assert_se(privkey);
        assert_se(ret);
        assert_se(ret_size);

        // Three cases: size 0 replaces data, which may then be null; SIZE_MAX measures the text,
        // so "abc" is signed as 3 bytes without its NUL; any other size is taken as given and
        // needs a non-null data.
        if (size == 0)
                data = "";
        else if (size == SIZE_MAX) {
                assert_se(data);
                size = strlen(static_cast<const char *>(data));
        } else
                assert_se(data);

        OwnedEvpMdCtx ctx{EVP_MD_CTX_new()};
        if (!ctx)
                return log_openssl_errors("Failed to create new EVP_MD_CTX");
        if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, privkey) != 1)
                return log_openssl_errors("Failed to initialize signature context");

        size_t sig_size = 0;
        // The one-shot call is used instead of separate update and final steps because Ed25519
        // supports no other way. With a null buffer it only reports the largest size the signature
        // may have.
        if (EVP_DigestSign(ctx.get(), nullptr, &sig_size, static_cast<const unsigned char *>(data), size) != 1)
                return log_openssl_errors("Failed to determine size of signature");
        OwnedStr sig{static_cast<char *>(malloc(sig_size ?: 1))};
        if (!sig)
                return log_oom_debug();
        // This call replaces sig_size with the real length, which can be smaller: a DER-encoded
        // ECDSA signature on P-256 has room for 72 bytes but often takes 70 or 71.
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.get()), &sig_size,
                           static_cast<const unsigned char *>(data), size) != 1)
                return log_openssl_errors("Failed to sign data");

        *ret = TAKE_PTR(sig);
        *ret_size = sig_size;
        return 0;
}

namespace {

int rsa_generate_volume_keys(EVP_PKEY *pkey, OwnedSecret<void> &ret_key, size_t &ret_key_size, OwnedStr &ret_saved,
                             size_t &ret_saved_size) {
        // The key length follows from the modulus: a 2048-bit key gives a 128-byte volume key and
        // a 256-byte saved key.
        size_t key_size;
        if (int r = rsa_pkey_to_suitable_key_size(pkey, &key_size); r < 0)
                return log_debug_errno(r, "Failed to determine RSA public key size.");

        log_debug("Generating %zu bytes random key.", key_size);

        // The size is at least 1 here, because the helper fails on anything smaller, so null can
        // only mean a lack of memory.
        OwnedSecret<void> key{malloc(key_size)};
        if (!key)
                return log_oom_debug();
        if (int r = crypto_random_bytes(key.get(), key_size); r < 0)
                return log_debug_errno(r, "Failed to generate random key: %m");

        // These stay unset if encryption fails, and are read only after it has succeeded.
        void *saved;
        size_t saved_size;
        if (int r = rsa_encrypt_bytes(pkey, key.get(), key_size, &saved, &saved_size); r < 0)
                return log_debug_errno(r, "Failed to encrypt random key: %m");

        ret_key = static_cast<OwnedSecret<void> &&>(key);
        ret_key_size = key_size;
        // The owner takes over the malloc() buffer made by pkey_encrypt(); no step that can fail
        // lies between the two.
        ret_saved.reset(static_cast<char *>(saved));
        ret_saved_size = saved_size;
        return 0;
}

int ec_generate_volume_keys(EVP_PKEY *pkey, OwnedSecret<void> &ret_key, size_t &ret_key_size, OwnedStr &ret_saved,
                            size_t &ret_saved_size) {
        // The new key pair has to be on the same curve as pkey, otherwise the two could not be
        // combined by ECDH.
        OwnedStr name;
        if (int r = pkey_group_name(pkey, "Failed to determine PKEY group name length", "Failed to get PKEY group name",
                                    name);
            r < 0)
                return r;

        // The private half of this pair is dropped when the function returns and only its public
        // half is saved. After that, recovering the volume key takes the private key belonging to
        // pkey.
        OwnedEvpPkey ephemeral;
        if (int r = ecc_pkey_new(OBJ_sn2nid(name.get()), ephemeral.put()); r < 0)
                return log_debug_errno(r, "Failed to generate a new EC keypair: %m");

        void *secret;
        size_t secret_size;
        // ECDH gives the same secret from either side: here from the ephemeral private key and
        // pkey, later from the private key of pkey and the saved public key. On P-256 this makes a
        // 32-byte volume key.
        if (int r = ecc_ecdh(ephemeral.get(), pkey, &secret, &secret_size); r < 0)
                return log_debug_errno(r, "Failed to derive shared secret: %m");
        // Taken into an owner at once, so that the failures below erase the secret.
        OwnedSecret<void> key{secret};

        unsigned char *pub = nullptr;
        // The encoded point is allocated by OpenSSL, and a size of 0 signals failure. For P-256 in
        // uncompressed form it is 65 bytes.
        size_t pub_size = EVP_PKEY_get1_encoded_public_key(ephemeral.get(), &pub);
        if (pub_size == 0) {
                OPENSSL_free(pub);
                return log_openssl_errors("Failed to convert the generated public key to SEC1 format");
        }
        // OpenSSL's allocator need not be malloc: the caller gets a copy it can free().
        OwnedStr saved{static_cast<char *>(memdup(pub, pub_size))};
        OPENSSL_free(pub);
        if (!saved)
                return log_oom_debug();

        ret_key = static_cast<OwnedSecret<void> &&>(key);
        ret_key_size = secret_size;
        ret_saved = static_cast<OwnedStr &&>(saved);
        ret_saved_size = pub_size;
        return 0;
}

} // namespace

int pkey_generate_volume_keys(EVP_PKEY *pkey, void **ret_decrypted_key, size_t *ret_decrypted_key_size,
                              void **ret_saved_key, size_t *ret_saved_key_size) {
        assert_se(pkey);
        assert_se(ret_decrypted_key);
        assert_se(ret_decrypted_key_size);
        assert_se(ret_saved_key);
        assert_se(ret_saved_key_size);

        // The helpers fill these local owners, so an error in either branch frees what was made
        // and leaves the caller's pointers untouched.
        OwnedSecret<void> key;
        OwnedStr saved;
        size_t key_size = 0, saved_size = 0;

        // The key type picks the scheme: RSA encrypts a random key, EC derives one through an
        // ephemeral pair.
        int type = EVP_PKEY_get_base_id(pkey);
        switch (type) {
        case EVP_PKEY_RSA:
                if (int r = rsa_generate_volume_keys(pkey, key, key_size, saved, saved_size); r < 0)
                        return r;
                break;
        case EVP_PKEY_EC:
                if (int r = ec_generate_volume_keys(pkey, key, key_size, saved, saved_size); r < 0)
                        return r;
                break;
        // Kept apart from the default case so that a key without a known type gives -EINVAL rather
        // than -EOPNOTSUPP.
        case NID_undef:
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to determine a type of public key.");
        default: {
                // OBJ_nid2sn() may return null for a number it does not know, hence the fallback
                // text in the message.
                const char *sn = OBJ_nid2sn(type);
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported public key type: %s", sn ?: "unknown");
        }
        }

        *ret_decrypted_key = key.release();
        *ret_decrypted_key_size = key_size;
        *ret_saved_key = saved.release();
        *ret_saved_key_size = saved_size;
        return 0;
}
