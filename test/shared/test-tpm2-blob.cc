// Key blobs, separate public and private blobs and serialized handles, read back and checked against the
// software stack and tpm2-tools; public areas made from and turned into keys that openssl generated.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "files.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "poisoned.h"
#include "tpm2-blob.h"
#include "tpm2-policy.h"
#include "tpm2-test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ownership of p: the bytes are copied first and the buffer is then released with free(), so
// it must come from malloc and the caller must not touch it again. A null pointer with size 0,
// which is how the callers initialise theirs, gives an empty vector.
Bytes take_bytes(void *p, size_t n) {
        Bytes b(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
        free(p);
        return b;
}

// What openssl writes for a generated key: the public PEM and, for RSA, its PKCS#1 DER form.
struct GeneratedKey {
        // Text of the public key only; the private key stays in the temporary directory and is
        // never returned.
        std::string pem;
        // Empty unless generate() was called with rsa set.
        Bytes pkcs1;
};

// Runs openssl in a temporary directory and reads the results into memory before that directory
// goes out of scope. Failures are recorded with EXPECT and do not stop the caller, which then gets
// whatever was read, so callers check the parsing of the PEM themselves. Set rsa only for RSA
// keys, since the second command asks for a PKCS#1 form that other key types do not have.
GeneratedKey generate(const std::string &genpkey_args, bool rsa) {
        vxtest::TempDir dir("tpm2-blob");
        std::string key = dir.path() + "/key.pem", pub = dir.path() + "/pub.pem", der = dir.path() + "/pub.der";
        int status = -1;
        vxtest::run_command("openssl genpkey " + genpkey_args + " -out " + key + " 2>/dev/null && openssl pkey -in " +
                                    key + " -pubout -out " + pub,
                            &status);
        EXPECT_EQ(status, 0) << genpkey_args;
        GeneratedKey k{vxtest::read_file(pub), {}};
        if (rsa) {
                vxtest::run_command("openssl rsa -pubin -in " + pub + " -RSAPublicKey_out -outform DER -out " + der +
                                            " 2>/dev/null",
                                    &status);
                EXPECT_EQ(status, 0);
                std::string d = vxtest::read_file(der);
                k.pkcs1.assign(d.begin(), d.end());
        }
        return k;
}

// Gives the wire form, which the tests use to compare public areas. The structure holds unions and
// fixed-size buffers whose unused bytes may differ between equal keys, so a memcmp() of two
// TPM2B_PUBLIC would not be reliable.
Bytes marshal_public(const TPM2B_PUBLIC &p) {
        void *buf = nullptr;
        size_t size = 0;
        EXPECT_EQ(tpm2_marshal_public(&p, &buf, &size), 0);
        return take_bytes(buf, size);
}

// Makes a private part of n equal bytes. It is no real key, which is enough where the content is
// only carried along and no TPM loads it. n must not exceed the size of the buffer, as memset()
// does not check it.
TPM2B_PRIVATE private_of(size_t n, uint8_t fill) {
        TPM2B_PRIVATE p = {.size = static_cast<uint16_t>(n)};
        memset(p.buffer, fill, n);
        return p;
}

TPM2B_PUBLIC rsa_public(const char *pem) {
        TPM2B_PUBLIC p = {};
        EXPECT_EQ(tpm2_tpm2b_public_from_pem(pem, strlen(pem), &p), 0);
        return p;
}

// A fixed key, for the tests that need any key: generating one each time costs more than the test.
const char *rsa2048_pem() {
        // Generated on the first call and kept until the process ends, so the returned pointer
        // stays valid for every test. The PKCS#1 form is not requested, so a test that compares
        // fingerprints with openssl needs a key of its own.
        static const GeneratedKey k = generate("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", false);
        return k.pem.c_str();
}

TEST(Tpm2Blob, KeyBlobs) {
        ASSERT_EQ(dlopen_tpm2(), 0);
        const TPM2B_PUBLIC pub = rsa_public(rsa2048_pem());
        const TPM2B_PRIVATE priv = private_of(222, 0x5a);
        const Bytes pub_bytes = marshal_public(pub);

        const struct {
                const char *why;
                // Whether a seed is passed at all. This differs from seed_size 0: a null pointer
                // adds nothing to the blob, while an empty seed still adds its two-byte size
                // field. With 222 private bytes and P public ones the rows give 224 + P, 226 + P
                // and, for a seed of 256, 482 + P bytes.
                bool with_seed;
                size_t seed_size;
        } rows[] = {
                {"no seed", false, 0},
                // An empty seed reads back as no seed: such a blob is loaded directly.
                {"empty seed", true, 0},
                {"seed", true, 256},
                {"largest seed", true, sizeof(TPM2B_ENCRYPTED_SECRET::secret)},
        };
        for (const auto &r : rows) {
                TPM2B_ENCRYPTED_SECRET seed = {.size = static_cast<uint16_t>(r.seed_size)};
                memset(seed.secret, 0xc3, r.seed_size);

                void *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(tpm2_marshal_blob(&pub, &priv, r.with_seed ? &seed : nullptr, &buf, &size), 0) << r.why;
                Bytes blob = take_bytes(buf, size);
                // Private part, public part, seed.
                ASSERT_EQ(blob.size(), 2 + priv.size + pub_bytes.size() + (r.with_seed ? 2 + r.seed_size : 0));
                // The private part takes two size bytes and 222 data bytes, so the public part
                // starts at offset 224 and must equal what marshalling it alone gives.
                EXPECT_EQ(Bytes(blob.begin() + 2 + priv.size, blob.begin() + 2 + priv.size + pub_bytes.size()),
                          pub_bytes);

                TPM2B_PUBLIC p;
                TPM2B_PRIVATE q;
                TPM2B_ENCRYPTED_SECRET s;
                // Starts the seed with a size of 0xffff, so that the size 0 expected for a blob
                // without seed must have been written by the call and cannot be left over from the
                // stack.
                memset(&s, 0xff, sizeof s);
                ASSERT_EQ(tpm2_unmarshal_blob(blob.data(), blob.size(), &p, &q, &s), 0) << r.why;
                EXPECT_EQ(marshal_public(p), pub_bytes);
                EXPECT_EQ(q.size, priv.size);
                EXPECT_EQ(memcmp(q.buffer, priv.buffer, priv.size), 0);
                EXPECT_EQ(s.size, r.seed_size) << r.why;
                EXPECT_EQ(memcmp(s.secret, seed.secret, r.seed_size), 0);

                // Cut short anywhere: never read as a smaller blob. Cut after the public part: a blob without seed.
                for (size_t cut = 0; cut < blob.size(); cut += 37) {
                        bool is_unseeded = cut == 2 + priv.size + pub_bytes.size();
                        EXPECT_EQ(tpm2_unmarshal_blob(blob.data(), cut, &p, &q, &s), is_unseeded ? 0 : -ENOTRECOVERABLE)
                                << r.why << " cut at " << cut;
                }
        }

        // One trailing byte after a blob without seed is taken for a seed that cannot be there.
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(tpm2_marshal_blob(&pub, &priv, nullptr, &buf, &size), 0);
        Bytes blob = take_bytes(buf, size);
        // A seed begins with a two-byte size, and one byte is only half of it. Two zero bytes
        // would be the empty seed of the table above, which is accepted.
        blob.push_back(0);
        TPM2B_PUBLIC p;
        TPM2B_PRIVATE q;
        TPM2B_ENCRYPTED_SECRET s;
        EXPECT_EQ(tpm2_unmarshal_blob(blob.data(), blob.size(), &p, &q, &s), -ENOTRECOVERABLE);
}

TEST(Tpm2Blob, SeparatePublicAndPrivate) {
        ASSERT_EQ(dlopen_tpm2(), 0);
        const TPM2B_PUBLIC pub = rsa_public(rsa2048_pem());
        // Fills the private buffer completely, so the largest size the structure can hold goes
        // through both directions.
        const TPM2B_PRIVATE priv = private_of(sizeof(TPM2B_PRIVATE::buffer), 0x11);

        Bytes pub_bytes = marshal_public(pub);
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(tpm2_marshal_private(&priv, &buf, &size), 0);
        Bytes priv_bytes = take_bytes(buf, size);
        EXPECT_EQ(priv_bytes.size(), 2 + priv.size);

        TPM2B_PUBLIC p;
        TPM2B_PRIVATE q;
        ASSERT_EQ(tpm2_unmarshal_public(pub_bytes.data(), pub_bytes.size(), &p), 0);
        EXPECT_EQ(marshal_public(p), pub_bytes);
        ASSERT_EQ(tpm2_unmarshal_private(priv_bytes.data(), priv_bytes.size(), &q), 0);
        // The size field is directly followed by the buffer, so a single comparison of 2 + size
        // bytes covers both the length and the content.
        EXPECT_EQ(memcmp(&q, &priv, 2 + priv.size), 0);

        // Exactly one structure: neither a byte more nor a byte less.
        for (Bytes *b : {&pub_bytes, &priv_bytes}) {
                b->push_back(0);
                bool is_pub = b == &pub_bytes;
                EXPECT_EQ(is_pub ? tpm2_unmarshal_public(b->data(), b->size(), &p)
                                 : tpm2_unmarshal_private(b->data(), b->size(), &q),
                          -ENOTRECOVERABLE);
                // Undoes the byte added above and removes one more: a structure of n bytes is
                // tried with n + 1 and then with n - 1.
                b->resize(b->size() - 2);
                EXPECT_EQ(is_pub ? tpm2_unmarshal_public(b->data(), b->size(), &p)
                                 : tpm2_unmarshal_private(b->data(), b->size(), &q),
                          -ENOTRECOVERABLE);
        }
}

TEST(Tpm2Blob, PublicAreasOfGeneratedKeys) {
        ASSERT_EQ(dlopen_tpm2(), 0);
        vxtest::TempDir dir("tpm2-blob");
        const struct {
                const char *args;
                TPMI_ALG_PUBLIC type;
                // The modulus length in bits for RSA rows, the TPM's curve identifier for EC rows.
                unsigned bits_or_curve;
                // The number OpenSSL gives the curve, which is not the TPM's identifier; 0 and
                // unused for RSA.
                int nid;
        } rows[] = {
                {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", TPM2_ALG_RSA, 2048, 0},
                {"-algorithm RSA -pkeyopt rsa_keygen_bits:4096", TPM2_ALG_RSA, 4096, 0},
                {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3", TPM2_ALG_RSA, 2048, 0},
                {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", TPM2_ALG_ECC, TPM2_ECC_NIST_P256, 415},
                {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", TPM2_ALG_ECC, TPM2_ECC_NIST_P384, 715},
                {"-algorithm EC -pkeyopt ec_paramgen_curve:P-521", TPM2_ALG_ECC, TPM2_ECC_NIST_P521, 716},
        };
        for (const auto &r : rows) {
                bool rsa = r.type == TPM2_ALG_RSA;
                GeneratedKey k = generate(r.args, rsa);
                TPM2B_PUBLIC pub = {};
                ASSERT_EQ(tpm2_tpm2b_public_from_pem(k.pem.data(), k.pem.size(), &pub), 0) << r.args;
                const TPMT_PUBLIC &a = pub.publicArea;
                EXPECT_EQ(a.type, r.type);
                EXPECT_EQ(a.nameAlg, TPM2_ALG_SHA256);
                EXPECT_EQ(a.objectAttributes, 0x00060040u);
                if (rsa) {
                        EXPECT_EQ(a.parameters.rsaDetail.keyBits, r.bits_or_curve) << r.args;
                        // The modulus is counted in bytes here: 2048 bits make 256, and 4096 make
                        // 512.
                        EXPECT_EQ(a.unique.rsa.size, r.bits_or_curve / 8);
                        EXPECT_EQ(a.parameters.rsaDetail.symmetric.algorithm, TPM2_ALG_NULL);
                        EXPECT_EQ(a.parameters.rsaDetail.scheme.scheme, TPM2_ALG_NULL);
                        // The exponent must be stored as its value even when it is the default
                        // 65537. Writing 0 instead would describe the same key but change the name
                        // of the object, as PublicAreaLimits shows.
                        EXPECT_EQ(a.parameters.rsaDetail.exponent, strstr(r.args, "pubexp:3") ? 3u : 65537u);
                } else {
                        EXPECT_EQ(a.parameters.eccDetail.curveID, r.bits_or_curve) << r.args;
                        EXPECT_EQ(a.parameters.eccDetail.kdf.scheme, TPM2_ALG_NULL);
                }

                // Back to a key: the one openssl wrote.
                OwnedEvpPkey original, back;
                ASSERT_EQ(openssl_pkey_from_pem(k.pem.data(), k.pem.size(), original.put()), 0);
                ASSERT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&pub, back.put()), 0) << r.args;
                // Compared with 1 and not used as a truth value, because EVP_PKEY_eq() also
                // returns negative numbers, for instance when the key types differ.
                EXPECT_EQ(EVP_PKEY_eq(original.get(), back.get()), 1) << r.args;
                if (!rsa) {
                        int nid = 0;
                        ASSERT_EQ(ecc_pkey_to_curve_x_y(back.get(), &nid, nullptr, nullptr, nullptr, nullptr), 0);
                        EXPECT_EQ(nid, r.nid);
                }

                // The fingerprint is the SHA-256 of the key's own encoding, for RSA its PKCS#1 form.
                void *fp = nullptr;
                size_t fp_size = 0;
                ASSERT_EQ(tpm2_tpm2b_public_to_fingerprint(&pub, &fp, &fp_size), 0);
                Bytes fingerprint = take_bytes(fp, fp_size);
                // Has to stop the test on failure, because the comparison below reads 32 bytes
                // from this vector.
                ASSERT_EQ(fingerprint.size(), 32u);
                if (rsa) {
                        uint8_t want[SHA256_DIGEST_LENGTH];
                        // Hashes the DER that openssl wrote, so the expected value does not depend
                        // on the code under test. For EC keys only the length of the fingerprint
                        // is checked.
                        SHA256(k.pkcs1.data(), k.pkcs1.size(), want);
                        EXPECT_EQ(memcmp(fingerprint.data(), want, sizeof want), 0) << r.args;
                }

                // tpm2-tools reads the marshalled public area as ours.
                Bytes bytes = marshal_public(pub);
                std::string file = dir.path() + "/pub.bin";
                // The length is passed explicitly because the marshalled bytes contain zeros, at
                // which a C string would end.
                vxtest::write_file(file, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
                int status = -1;
                std::string out =
                        vxtest::run_command(vxtest::tss2_tool("tpm2_print") + " -t TPM2B_PUBLIC " + file, &status);
                EXPECT_EQ(status, 0) << out;
                EXPECT_NE(out.find(rsa ? "rsa" : "ecc"), std::string::npos) << out;
                EXPECT_NE(out.find("sha256"), std::string::npos) << out;
        }
}

TEST(Tpm2Blob, PublicAreaLimits) {
        ASSERT_EQ(dlopen_tpm2(), 0);
        TPM2B_PUBLIC pub = rsa_public(rsa2048_pem());

        // Exponent 0 is the TPM's default 65537: the same key and fingerprint, but another public area and name.
        TPM2B_PUBLIC zero = pub;
        zero.publicArea.parameters.rsaDetail.exponent = 0;
        OwnedEvpPkey a, b;
        ASSERT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&pub, a.put()), 0);
        ASSERT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&zero, b.put()), 0);
        EXPECT_EQ(EVP_PKEY_eq(a.get(), b.get()), 1);
        void *f1 = nullptr, *f2 = nullptr;
        size_t n1 = 0, n2 = 0;
        ASSERT_EQ(tpm2_tpm2b_public_to_fingerprint(&pub, &f1, &n1), 0);
        ASSERT_EQ(tpm2_tpm2b_public_to_fingerprint(&zero, &f2, &n2), 0);
        EXPECT_EQ(take_bytes(f1, n1), take_bytes(f2, n2));
        TPM2B_NAME name1, name2;
        ASSERT_EQ(tpm2_calculate_pubkey_name(&pub.publicArea, &name1), 0);
        ASSERT_EQ(tpm2_calculate_pubkey_name(&zero.publicArea, &name2), 0);
        // Equal sizes are checked first, so the memcmp() below compares names of the same length
        // and a difference lies in their content.
        EXPECT_EQ(name1.size, name2.size);
        EXPECT_NE(memcmp(name1.name, name2.name, name1.size), 0);

        // A 4097-bit modulus does not fit a public area; neither does a 5-byte exponent.
        Bytes n4097(513, 0xff), n4096(512, 0xff), e65537 = {1, 0, 1}, e5 = {1, 0, 0, 0, 1};
        // Leaves one set bit in the first of 513 bytes, so the modulus has 512 * 8 + 1 = 4097
        // bits.
        n4097[0] = 0x01;
        const struct {
                const char *why;
                // References to the vectors above, which must outlive the table.
                const Bytes &n, &e;
                int want;
        } rsa_rows[] = {
                {"4097 bits", n4097, e65537, -EINVAL},
                {"5-byte exponent", n4096, e5, -EINVAL},
                {"4096 bits", n4096, e65537, 0},
        };
        for (const auto &r : rsa_rows) {
                OwnedEvpPkey k;
                // OpenSSL itself accepts all three keys, so a refusal can only come from the
                // conversion below.
                ASSERT_EQ(rsa_pkey_from_n_e(r.n.data(), r.n.size(), r.e.data(), r.e.size(), k.put()), 0) << r.why;
                vxtest::Poisoned<TPM2B_PUBLIC> out;
                int got = tpm2_tpm2b_public_from_openssl_pkey(k.get(), out.put());
                EXPECT_EQ(got, r.want) << r.why;
                if (got < 0) {
                        // A failed conversion must leave the caller's structure as it was; on
                        // success it is naturally overwritten.
                        EXPECT_TRUE(out.untouched()) << r.why;
                }
        }

        // Other key types and curves.
        GeneratedKey ed = generate("-algorithm ED25519", false);
        TPM2B_PUBLIC out;
        EXPECT_EQ(tpm2_tpm2b_public_from_pem(ed.pem.data(), ed.pem.size(), &out), -EOPNOTSUPP);
        OwnedEvpPkey k1;
        // A valid elliptic curve key, so it is the curve that gets refused and not the key type as
        // with ED25519.
        ASSERT_EQ(ecc_pkey_new(NID_secp256k1, k1.put()), 0);
        EXPECT_EQ(tpm2_tpm2b_public_from_openssl_pkey(k1.get(), &out), -EOPNOTSUPP);

        TPM2B_PUBLIC other = pub;
        other.publicArea.type = TPM2_ALG_KEYEDHASH;
        OwnedEvpPkey none;
        EXPECT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&other, none.put()), -EOPNOTSUPP);
        // A stored RSA public area without a modulus is refused, not handed on.
        TPM2B_PUBLIC empty = pub;
        // The type is still a supported one, so the error is -EINVAL for bad content and not
        // -EOPNOTSUPP.
        empty.publicArea.unique.rsa.size = 0;
        EXPECT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&empty, none.put()), -EINVAL);
        other.publicArea.type = TPM2_ALG_ECC;
        // The parameters are a union, so this overwrites part of the RSA details copied from pub;
        // the type is switched to ECC along with it.
        other.publicArea.parameters.eccDetail.curveID = 0x7;
        EXPECT_EQ(tpm2_tpm2b_public_to_openssl_pkey(&other, none.put()), -EOPNOTSUPP);
}

TEST(Tpm2Blob, SerializedSrk) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                OwnedEsys<TPM2B_PUBLIC> pub;
                OwnedEsys<TPM2B_NAME> name;
                OwnedTpm2Handle srk;
                // Success may also be a positive value, so only negative results count as failure.
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, pub.put(), name.put(), nullptr, srk.put()), 0);

                // What the stack writes for the SRK, and the same made without a TPM.
                void *s = nullptr;
                size_t s_size = 0;
                ASSERT_EQ(tpm2_serialize(c.get(), srk.get(), &s, &s_size), 0);
                // This buffer comes from the stack and is released through its own owner type,
                // while the one from tpm2_calculate_serialize() below goes to free() in
                // take_bytes().
                OwnedEsys<uint8_t> serialized{static_cast<uint8_t *>(s)};
                void *calc = nullptr;
                size_t calc_size = 0;
                ASSERT_EQ(tpm2_calculate_serialize(TPM2_SRK_HANDLE, name.get(), pub.get(), &calc, &calc_size), 0);
                Bytes calculated = take_bytes(calc, calc_size);
                EXPECT_EQ(Bytes(serialized.get(), serialized.get() + s_size), calculated);
                ASSERT_GE(calculated.size(), 6u);
                // The persistent handle 0x81000001 comes first, then the size of the name, both
                // big-endian. A name of 34 bytes gives 00 22 for the size.
                EXPECT_EQ(Bytes(calculated.begin(), calculated.begin() + 6),
                          (Bytes{0x81, 0x00, 0x00, 0x01, static_cast<uint8_t>(name->size >> 8),
                                 static_cast<uint8_t>(name->size)}));

                // Our serialization names the SRK again; freeing that handle leaves the SRK in the TPM.
                srk.reset();
                // The handle is freed at the end of each round, so the second round succeeds only
                // if the first did not remove the SRK.
                for (int round = 0; round < 2; round++) {
                        OwnedTpm2Handle h;
                        ASSERT_EQ(tpm2_deserialize(c.get(), calculated.data(), calculated.size(), h.put()), 0);
                        EXPECT_FALSE(h->flush_on_free);
                        TPM2_HANDLE index = 0;
                        ASSERT_EQ(tpm2_index_from_handle(c.get(), h.get(), &index), 0);
                        EXPECT_EQ(index, TPM2_SRK_HANDLE);
                }
                EXPECT_NE(tpm.tool("tpm2_getcap handles-persistent").find("0x81000001"), std::string::npos);

                // A damaged serialization creates no handle.
                vxtest::Poisoned<Tpm2Handle *> h;
                // Three bytes are not even a whole four-byte handle. The output pointer must stay
                // as it was, or a caller could go on to free a handle that was never made.
                EXPECT_EQ(tpm2_deserialize(c.get(), calculated.data(), 3, h.put()), -ENOTRECOVERABLE);
                EXPECT_TRUE(h.untouched());
        });
}

} // namespace
