// Objects on PKCS#11 tokens: the certificate, private-key and related-object searches, the certificate and
// public-key readers checked against libcrypto, and random seeding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkcs11-util.h"

#include "alloc-util.h"
#include "log-capture.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "pkcs11-sandbox.h"
#include "poisoned.h"

namespace {

using vxtest::p11::bool_bytes;
using vxtest::p11::bytes;
using vxtest::p11::Object;
using vxtest::p11::ulong_bytes;

// The DER of an i2d_* encoder.
template <class T, class F>
std::string der(T *object, F encode) {
        // A null p makes the i2d_* encoder allocate the buffer itself and point p at it. That
        // buffer belongs to libcrypto's allocator, hence OPENSSL_free below instead of free.
        unsigned char *p = nullptr;
        int n = encode(object, &p);
        EXPECT_GT(n, 0);
        // EXPECT_GT records a failure and carries on, so n can still be negative here. It is
        // clamped to 0, since -1 cast straight to size_t would ask for a string of the largest
        // possible size.
        std::string s(reinterpret_cast<char *>(p), static_cast<size_t>(std::max(n, 0)));
        OPENSSL_free(p);
        return s;
}

// The SubjectPublicKeyInfo encoding, a whole public key in one value. PublicKeyReader stores it as
// CKA_PUBLIC_KEY_INFO.
std::string public_key_info(EVP_PKEY *pkey) {
        return der(pkey, [](EVP_PKEY *k, unsigned char **p) { return i2d_PUBKEY(k, p); });
}

std::string encoded_point(const EVP_PKEY *pkey) {
        // For a P-256 key the uncompressed point takes 65 bytes: one format byte and two
        // coordinates of 32 bytes. n receives the real length, so the rest of the buffer never
        // reaches the result.
        unsigned char buf[256];
        size_t n = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n), 1);
        return bytes(buf, n);
}

// CKA_EC_PARAMS and CKA_EC_POINT of an EC key; with explicit, the curve spelled out rather than named.
std::pair<std::string, std::string> ec_attributes(EVP_PKEY *pkey, bool explicit_curve) {
        char name[64];
        EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr), 1);
        // The group is rebuilt from its short name, such as prime256v1, instead of being taken
        // from the key. That gives an object of our own whose encoding flag can be changed without
        // touching pkey.
        OwnedEcGroup group{EC_GROUP_new_by_curve_name(OBJ_sn2nid(name))};
        EXPECT_TRUE(group);
        // The flag changes how the group is written, not the curve itself. A named group is
        // encoded as its object identifier; an explicit one lists the field, the coefficients and
        // the generator.
        if (explicit_curve)
                EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_EXPLICIT_CURVE);
        std::string params = der(group.get(), [](EC_GROUP *g, unsigned char **p) { return i2d_ECPKParameters(g, p); });

        std::string point = encoded_point(pkey);
        // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, not the bare bytes of
        // encoded_point. For P-256 the 65 bytes become 67, with a tag byte and a length byte in
        // front.
        Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octet{ASN1_OCTET_STRING_new()};
        EXPECT_EQ(ASN1_OCTET_STRING_set(octet.get(), reinterpret_cast<const unsigned char *>(point.data()),
                                        static_cast<int>(point.size())),
                  1);
        std::string octet_der =
                der(octet.get(), [](ASN1_OCTET_STRING *o, unsigned char **p) { return i2d_ASN1_OCTET_STRING(o, p); });
        return {params, octet_der};
}

// rsa_pkey_to_n_e hands out both numbers in buffers that the caller frees, so both are released
// whichever one was asked for. The chosen one is copied into the string before that.
std::string rsa_component(EVP_PKEY *pkey, bool modulus) {
        void *n = nullptr, *e = nullptr;
        size_t n_size = 0, e_size = 0;
        EXPECT_EQ(rsa_pkey_to_n_e(pkey, &n, &n_size, &e, &e_size), 0);
        std::string s = modulus ? bytes(n, n_size) : bytes(e, e_size);
        free(n);
        free(e);
        return s;
}

// A self-signed certificate of the key, in DER.
std::string certificate(EVP_PKEY *pkey, const char *cn) {
        Owned<X509, X509_free> x{X509_new()};
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
        // This pointer refers to the name inside the certificate. Adding the entry therefore edits
        // the subject in place, and there is nothing to free. Copying the same name to the issuer
        // is what makes the certificate self-issued.
        X509_NAME *name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        X509_set_issuer_name(x.get(), name);
        X509_set_pubkey(x.get(), pkey);
        // Signing comes last because the signature covers every field set above; a field changed
        // afterwards would no longer match it. X509_sign returns the signature's length, so
        // success is a positive number and not 1.
        EXPECT_GT(X509_sign(x.get(), pkey, EVP_sha256()), 0);
        return der(x.get(), [](X509 *c, unsigned char **p) { return i2d_X509(c, p); });
}

// The label is what object= in a URI selects, and CKA_VALUE is the DER that the certificate reader
// decodes. CertificateSearch later overwrites that value to make the reader fail.
Object cert_object(CK_OBJECT_HANDLE h, const std::string &label, const std::string &value) {
        return {h,
                {{CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)},
                 {CKA_CERTIFICATE_TYPE, ulong_bytes(CKC_X_509)},
                 {CKA_LABEL, label},
                 {CKA_VALUE, value}}};
}

// The two capabilities are set independently of the key type, so a case can give a key the
// capability that does not help it, such as an RSA key that derives but does not decrypt.
Object private_key(CK_OBJECT_HANDLE h, CK_KEY_TYPE type, bool decrypt, bool derive) {
        return {h,
                {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
                 {CKA_KEY_TYPE, ulong_bytes(type)},
                 {CKA_DECRYPT, bool_bytes(decrypt)},
                 {CKA_DERIVE, bool_bytes(derive)}}};
}

// The count covers everything recorded since the state was created or its calls were last cleared,
// so a test that wants the calls of one step has to clear the list first.
size_t count_calls(const vxtest::p11::State &st, const std::string &name) {
        return static_cast<size_t>(std::count(st.calls.begin(), st.calls.end(), name));
}

// The ASSERT_ macros work only in functions returning void, so a string that does not parse is
// reported here together with its text, and the caller continues.
OwnedP11KitUri parse(const char *s) {
        OwnedP11KitUri uri;
        EXPECT_EQ(uri_from_string(s, uri.put()), 0) << s;
        return uri;
}

TEST(Pkcs11Object, CertificateSearch) {
        vxtest::ScriptedPkcs11 mod;
        OwnedEvpPkey key;
        ASSERT_EQ(ecc_pkey_new(NID_X9_62_prime256v1, key.put()), 0);
        // Two certificates make a search without an object name ambiguous. The private key beside
        // them must not count as a match, whatever the URI leaves open. All three handles differ,
        // so a wrong pick shows.
        mod.slot().objects = {cert_object(10, "one", certificate(key.get(), "one")),
                              cert_object(11, "two", certificate(key.get(), "two")),
                              private_key(12, CKK_EC, false, true)};
        CK_SESSION_HANDLE s = mod.open();

        struct Case {
                const char *uri;
                int r;
                CK_OBJECT_HANDLE handle;
        } cases[] = {
                {"pkcs11:token=scripted", -ENOTUNIQ, 0}, // names no object: any certificate
                {"pkcs11:object=two", 0, 11},            // class and type added
                {"pkcs11:object=one;type=cert", 0, 10},  // the type added
                {"pkcs11:object=three", -ENOENT, 0},
        };
        for (const Case &c : cases) {
                // A fresh h for each row keeps a handle found by an earlier row from passing as
                // the result of this one.
                vxtest::Poisoned<CK_OBJECT_HANDLE> h;
                OwnedP11KitUri uri = parse(c.uri);
                EXPECT_EQ(pkcs11_token_find_x509_certificate(mod.m(), s, uri.get(), h.put()), c.r) << c.uri;
                EXPECT_TRUE(h.after(c.r, c.handle)) << c.uri;
        }

        // Another class is refused before the token is asked.
        mod.state().calls.clear();
        vxtest::Poisoned<CK_OBJECT_HANDLE> h;
        OwnedP11KitUri uri = parse("pkcs11:type=private");
        std::string log = vxtest::capture_log(
                [&] { EXPECT_EQ(pkcs11_token_find_x509_certificate(mod.m(), s, uri.get(), h.put()), -EINVAL); });
        EXPECT_LOGGED(log, "Selected PKCS#11 object is not an X.509 certificate, refusing.");
        EXPECT_TRUE(h.untouched());
        // The list was cleared after the loop, whose searches had filled it, so zero here means
        // that the URI's class alone led to the refusal and no search was started.
        EXPECT_EQ(count_calls(mod.state(), "C_FindObjectsInit"), 0u);

        // What is read is the certificate.
        Owned<X509, X509_free> cert;
        log = vxtest::capture_log(
                [&] { EXPECT_EQ(pkcs11_token_read_x509_certificate(mod.m(), s, 11, cert.put()), 0); });
        ASSERT_TRUE(cert);
        // Both certificates carry the same key, so the key comparison below would also pass for
        // object 10. The subject in the log is what shows that object 11 was read.
        EXPECT_LOGGED(log, "Using X.509 certificate issued for '/CN=two'.");
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

        // Object 0 of the list is the certificate with handle 10. The change is made while session
        // s is open, so the test relies on the module serving attributes from this state at the
        // time of the read.
        mod.slot().objects[0].attributes[CKA_VALUE] = "not DER";
        Owned<X509, X509_free> bad;
        EXPECT_EQ(pkcs11_token_read_x509_certificate(mod.m(), s, 10, bad.put()), -EBADMSG);
        EXPECT_FALSE(bad);
}

// An RSA key counts when it may decrypt and an EC key when it may derive. In the first row key 1
// is RSA with derive alone, so it drops out and key 2 is the single match; had both counted, the
// result would be -ENOTUNIQ. A key of another type counts with neither capability, while an object
// without a key type is passed over.
TEST(Pkcs11Object, PrivateKeySearch) {
        struct Case {
                const char *name;
                std::vector<Object> objects;
                int r;
                CK_OBJECT_HANDLE handle;
        } cases[] = {
                {"an RSA key that cannot decrypt beside an EC key that derives",
                 {private_key(1, CKK_RSA, false, true), private_key(2, CKK_EC, true, true)},
                 0,
                 2},
                {"an EC key that cannot derive beside an RSA key that decrypts",
                 {private_key(1, CKK_EC, true, false), private_key(2, CKK_RSA, true, false)},
                 0,
                 2},
                {"no key type", {{3, {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}}}}, -ENOENT, 0},
                {"other key types count", {private_key(4, CKK_DSA, false, false)}, 0, 4},
                {"two usable",
                 {private_key(5, CKK_RSA, true, false), private_key(6, CKK_EC, false, true)},
                 -ENOTUNIQ,
                 0},
                {"none", {}, -ENOENT, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // Each row gets its own module, so neither objects nor sessions carry over from
                // the row before.
                vxtest::ScriptedPkcs11 mod;
                mod.slot().objects = c.objects;
                vxtest::Poisoned<CK_OBJECT_HANDLE> h;
                // The URI names just the token, so the restriction to private keys has to come
                // from the search itself.
                OwnedP11KitUri uri = parse("pkcs11:token=scripted");
                EXPECT_EQ(pkcs11_token_find_private_key(mod.m(), mod.open(), uri.get(), h.put()), c.r);
                EXPECT_TRUE(h.after(c.r, c.handle));
        }

        vxtest::ScriptedPkcs11 mod;
        vxtest::Poisoned<CK_OBJECT_HANDLE> h;
        OwnedP11KitUri uri = parse("pkcs11:type=cert");
        // A URI that asks for a certificate contradicts the search, which gives -EINVAL; -ENOENT
        // is kept for a valid request that finds nothing.
        EXPECT_EQ(pkcs11_token_find_private_key(mod.m(), mod.open(), uri.get(), h.put()), -EINVAL);
        EXPECT_TRUE(h.untouched());
}

TEST(Pkcs11Object, RelatedObject) {
        vxtest::ScriptedPkcs11 mod;
        auto pub = [](CK_OBJECT_HANDLE h, std::string id, std::string label) {
                Object o{h, {{CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)}, {CKA_LABEL, label}}};
                if (!id.empty())
                        o.attributes[CKA_ID] = id;
                return o;
        };
        // Objects 1 to 4 are the prototypes and 20 to 23 the candidates. Object 20 shares the
        // label of prototype 1 and stands before 21, which shares its ID, so a search that tried
        // labels first would return 20. Prototypes 1 and 2 share a label too, but being private
        // keys they must not turn up when a public key is wanted.
        mod.slot().objects = {
                {1, {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_ID, "a"}, {CKA_LABEL, "L"}}},
                {2, {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_LABEL, "L"}}},
                {3, {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}}},
                {4, {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_ID, "twice"}}},
                pub(20, "b", "L"),
                pub(21, "a", "other"),
                pub(22, "twice", "x"),
                pub(23, "twice", "y"),
        };
        CK_SESSION_HANDLE s = mod.open();

        struct Case {
                // The handle of the object whose ID or label is looked up; klass below is the
                // class wanted, not the class of this object.
                CK_OBJECT_HANDLE prototype;
                CK_OBJECT_CLASS klass;
                int r;
                CK_OBJECT_HANDLE handle;
        } cases[] = {
                {1, CKO_PUBLIC_KEY, 0, 21},                                   // by ID, though a label matches too
                {2, CKO_PUBLIC_KEY, 0, 20},                                   // by label
                {3, CKO_PUBLIC_KEY, -EINVAL, 0},                              // neither
                {1, CKO_CERTIFICATE, -ENOENT, 0}, {4, CKO_PUBLIC_KEY, 0, 22}, // the first of two
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<CK_OBJECT_HANDLE> h;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(pkcs11_token_find_related_object(mod.m(), s, c.prototype, c.klass, h.put()), c.r)
                                << c.prototype;
                });
                EXPECT_TRUE(h.after(c.r, c.handle)) << c.prototype;
                // Prototype 4 has the ID of both 22 and 23. Unlike the certificate and private-key
                // searches, which answer -ENOTUNIQ, this one logs the ambiguity and still succeeds
                // with 22.
                if (c.prototype == 4) {
                        EXPECT_LOGGED(log, "Found multiple related objects with class CKO_PUBLIC_KEY, using the first "
                                           "object.");
                }
                // No object in the slot is a certificate, so prototype 1 finds nothing in that
                // class even though its ID matches a public key.
                if (c.klass == CKO_CERTIFICATE) {
                        EXPECT_LOGGED(log, "Failed to find a related object with class CKO_CERTIFICATE");
                }
        }
}

TEST(Pkcs11Object, PublicKeyReader) {
        OwnedEvpPkey rsa, ec;
        ASSERT_EQ(rsa_pkey_new(2048, rsa.put()), 0);
        ASSERT_EQ(ecc_pkey_new(NID_X9_62_prime256v1, ec.put()), 0);
        auto [named_params, point] = ec_attributes(ec.get(), false);
        auto [explicit_params, point_again] = ec_attributes(ec.get(), true);
        // If both encodings were equal, the explicit-curve check at the end would merely repeat
        // the named-curve row without anyone noticing.
        ASSERT_NE(named_params, explicit_params);

        // The first two rows carry the key info and no key type, so that attribute has to suffice
        // by itself. When it is empty or does not decode, the reader turns to the key type and the
        // components, which is why those rows expect success. The failing rows tell bad
        // components, -EINVAL, from an unsupported type, -EOPNOTSUPP, and a type that cannot be
        // read, -EIO.
        struct Case {
                const char *name;
                Object object;
                int r;
                // Borrowed from rsa and ec, which outlive the table; null in the rows that must
                // fail.
                EVP_PKEY *want;
        } cases[] = {
                {"RSA by its key info", {1, {{CKA_PUBLIC_KEY_INFO, public_key_info(rsa.get())}}}, 0, rsa.get()},
                {"EC by its key info", {1, {{CKA_PUBLIC_KEY_INFO, public_key_info(ec.get())}}}, 0, ec.get()},
                {"RSA with an empty key info",
                 {1,
                  {{CKA_PUBLIC_KEY_INFO, ""},
                   {CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
                   {CKA_MODULUS, rsa_component(rsa.get(), true)},
                   {CKA_PUBLIC_EXPONENT, rsa_component(rsa.get(), false)}}},
                 0,
                 rsa.get()},
                {"RSA with a broken key info",
                 {1,
                  {{CKA_PUBLIC_KEY_INFO, "junk"},
                   {CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
                   {CKA_MODULUS, rsa_component(rsa.get(), true)},
                   {CKA_PUBLIC_EXPONENT, rsa_component(rsa.get(), false)}}},
                 0,
                 rsa.get()},
                {"EC on a named curve",
                 {1, {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)}, {CKA_EC_PARAMS, named_params}, {CKA_EC_POINT, point}}},
                 0,
                 ec.get()},
                {"RSA without a modulus",
                 {1,
                  {{CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
                   {CKA_MODULUS, ""},
                   {CKA_PUBLIC_EXPONENT, rsa_component(rsa.get(), false)}}},
                 -EINVAL,
                 nullptr},
                {"EC with parameters that do not decode",
                 {1, {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)}, {CKA_EC_PARAMS, "\x06\x01"}, {CKA_EC_POINT, point}}},
                 -EINVAL,
                 nullptr},
                {"another key type", {1, {{CKA_KEY_TYPE, ulong_bytes(CKK_DSA)}}}, -EOPNOTSUPP, nullptr},
                {"no key type", {1, {}}, -EIO, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::ScriptedPkcs11 mod;
                mod.slot().objects = {c.object};
                vxtest::Poisoned<EVP_PKEY *, EVP_PKEY_free> pkey;
                // Every row gives its object the handle 1, which is the constant passed here.
                EXPECT_EQ(pkcs11_token_read_public_key(mod.m(), mod.open(), 1, pkey.put()), c.r);
                if (c.r < 0)
                        EXPECT_TRUE(pkey.untouched());
                else
                        EXPECT_EQ(EVP_PKEY_eq(pkey.get(), c.want), 1);
        }

        // A curve spelled out yields the same point, on a curve of the same parameters.
        vxtest::ScriptedPkcs11 mod;
        mod.slot().objects = {
                {1, {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)}, {CKA_EC_PARAMS, explicit_params}, {CKA_EC_POINT, point}}}};
        OwnedEvpPkey pkey;
        ASSERT_EQ(pkcs11_token_read_public_key(mod.m(), mod.open(), 1, pkey.put()), 0);
        // The point and the curve parameters are compared separately: the first shows that the
        // public value survived, the second that the spelled-out curve is equivalent to the named
        // one.
        EXPECT_EQ(encoded_point(pkey.get()), encoded_point(ec.get()));
        EXPECT_EQ(EVP_PKEY_parameters_eq(pkey.get(), ec.get()), 1);

        // A named curve keeps its name.
        mod.slot().objects[0].attributes[CKA_EC_PARAMS] = named_params;
        // The same object is read again with one attribute replaced, so a difference in the result
        // comes from the encoding of the curve.
        ASSERT_EQ(pkcs11_token_read_public_key(mod.m(), mod.open(), 1, pkey.put()), 0);
        char name[64];
        ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr),
                  1);
        EXPECT_STREQ(name, "prime256v1");
}

TEST(Pkcs11Object, RandomSeeding) {
        vxtest::ScriptedPkcs11 mod;
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(pkcs11_token_acquire_rng(mod.m(), mod.open()), 0); });
        // One request to the token has to be enough. The log text checked below contains no byte
        // count, so the test does not fix how much data is requested.
        EXPECT_EQ(count_calls(mod.state(), "C_GenerateRandom"), 1u);
        EXPECT_LOGGED(log, "bytes random data acquired via PKCS#11 to kernel random pool.");
}

} // namespace
