// Public keys against the openssl command line: every key and result we make is read by openssl, and every key
// openssl makes is read by us.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include <openssl/objects.h>
#include <openssl/pem.h>

#include "digest-peer.h"
#include "hex.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "poisoned.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vxtest::to_hex;

// Takes over a malloc'd result: copies n bytes out, then frees p. The caller's pointer is dead
// afterwards, so each returned buffer may be passed here once.
Bytes take_bytes(void *p, size_t n) {
        Bytes b(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
        free(p);
        return b;
}

// Copies by iterator, so NUL bytes inside command output or file contents survive. A plain C
// string passed in stops at its terminator, which is not part of the result.
Bytes as_bytes(const std::string &s) {
        return Bytes(s.begin(), s.end());
}

// Frees p, as take_bytes does.
std::string hex_of_digest(void *p, size_t n) {
        return to_hex(take_bytes(p, n));
}

// Keys made by openssl in a scratch directory, and the commands run there.
class PkeyTest : public testing::Test {
      protected:
        // gtest builds a new fixture for each test, so names such as "rsa.pem" cannot clash
        // between tests. Within one test a repeated name replaces the earlier file.
        vxtest::TempDir dir{"openssl-pkey"};

        // The command runs inside the scratch directory, so file names in it are relative. The
        // parentheses make 2>&1 cover a whole "a && b" chain. Since stderr lands in the returned
        // string, a test that compares the full output also fails on a stray warning.
        std::string sh(const std::string &cmd, int *status = nullptr) {
                return vxtest::run_command("cd " + dir.path() + " && (" + cmd + ") 2>&1", status);
        }

        // A private key "<name>.pem" and its public key "<name>.pub" made by openssl.
        void genpkey(const std::string &name, const std::string &args) {
                // The second command runs only if the first succeeded, so a failed generation does
                // not go on to derive a public key. args is pasted in unquoted and may hold
                // several options.
                sh("openssl genpkey " + args + " -out " + name + ".pem && openssl pkey -in " + name +
                   ".pem -pubout -out " + name + ".pub");
        }

        // EXPECT is used because ASSERT cannot return from a function with a result. A failure is
        // recorded and the caller still gets k, so a test that goes on to use the key checks it
        // first.
        OwnedEvpPkey read_pub(const std::string &name) {
                std::string pem = vxtest::read_file(dir / name);
                OwnedEvpPkey k;
                EXPECT_EQ(openssl_pkey_from_pem(pem.data(), pem.size(), k.put()), 0) << name;
                return k;
        }

        // Gives an empty owner if the file cannot be opened or parsed. The private keys made here
        // are unencrypted, so no passphrase callback is supplied.
        OwnedEvpPkey read_priv(const std::string &name) {
                OwnedFile f{fopen((dir / name).c_str(), "re")};
                EXPECT_TRUE(f);
                return OwnedEvpPkey{f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr};
        }

        // ASSERT leaves only this helper: the calling test is marked failed but carries on. The
        // openssl command that follows reads the file by name, so its buffered data must be out by
        // the time f leaves scope.
        void write_pub(EVP_PKEY *k, const std::string &name) {
                OwnedFile f{fopen((dir / name).c_str(), "we")};
                ASSERT_TRUE(f);
                ASSERT_EQ(PEM_write_PUBKEY(f.get(), k), 1);
        }

        void write_priv(EVP_PKEY *k, const std::string &name) {
                OwnedFile f{fopen((dir / name).c_str(), "we")};
                ASSERT_TRUE(f);
                // No cipher and no passphrase: the key is written in the clear, so that pkeyutl
                // can load it without prompting.
                ASSERT_EQ(PEM_write_PrivateKey(f.get(), k, nullptr, nullptr, 0, nullptr, nullptr), 1);
        }

        void write(const std::string &name, const Bytes &b) { dir.file(name, std::string(b.begin(), b.end())); }

        // Hashed by openssl, not by our code, which makes it an independent expected value for our
        // fingerprints.
        std::string sha256_of_file(const std::string &name) {
                return vxtest::openssl_dgst("-sha256", as_bytes(vxtest::read_file(dir / name)));
        }

        // d starts out null so that a failed call gives "" instead of reading an unset pointer.
        // Two failures would compare equal, but the EXPECT has already failed the test by then.
        static std::string fingerprint(EVP_PKEY *k) {
                void *d = nullptr;
                size_t n = 0;
                EXPECT_EQ(pubkey_fingerprint(k, EVP_sha256(), &d, &n), 0);
                return d ? hex_of_digest(d, n) : "";
        }
};

TEST_F(PkeyTest, RsaModulusAndExponentRoundTrip) {
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        OwnedEvpPkey k = read_pub("rsa.pub");
        ASSERT_TRUE(k);

        void *n, *e;
        size_t n_size, e_size;
        // Both numbers come back in buffers that the caller owns; take_bytes copies and frees
        // them.
        ASSERT_EQ(rsa_pkey_to_n_e(k.get(), &n, &n_size, &e, &e_size), 0);
        Bytes nb = take_bytes(n, n_size), eb = take_bytes(e, e_size);
        // 01 00 01 is 65537, the exponent genpkey uses unless told otherwise, in big-endian order
        // and without padding.
        EXPECT_EQ(eb, (Bytes{0x01, 0x00, 0x01}));
        // 2048 bits / 8 = 256 bytes. The modulus has its top bit set, and DER would put a zero
        // byte in front of it to keep it positive; that 257th byte must not show up here.
        ASSERT_EQ(nb.size(), 256u);
        EXPECT_NE(nb[0], 0);
        // openssl prints upper-case hex while to_hex gives lower case, hence the tr. printf %s
        // adds no newline, so the one that ends openssl's line is appended by hand.
        std::string modulus = sh("openssl rsa -pubin -in rsa.pub -noout -modulus");
        EXPECT_EQ(modulus, "Modulus=" + vxtest::run_command("printf %s " + to_hex(nb) + " | tr a-f A-F") + "\n");

        OwnedEvpPkey back;
        ASSERT_EQ(rsa_pkey_from_n_e(nb.data(), nb.size(), eb.data(), eb.size(), back.put()), 0);
        // The fingerprint of an RSA key is taken over the bare RSAPublicKey structure, not over
        // the wrapped form found in the "PUBLIC KEY" file. This command writes exactly that
        // structure.
        sh("openssl rsa -pubin -in rsa.pub -RSAPublicKey_out -outform DER -out rsa.der");
        EXPECT_EQ(fingerprint(back.get()), sha256_of_file("rsa.der"));
        EXPECT_EQ(fingerprint(k.get()), fingerprint(back.get()));

        // The rebuilt key, written out, is the very key openssl made.
        write_pub(back.get(), "back.pub");
        EXPECT_EQ(vxtest::read_file(dir / "back.pub"), vxtest::read_file(dir / "rsa.pub"));

        // A key of ours, read by openssl.
        OwnedEvpPkey ours;
        ASSERT_EQ(rsa_pkey_new(1024, ours.put()), 0);
        write_pub(ours.get(), "ours.pub");
        // The text dump also lists the modulus and exponent, so only the size line is searched
        // for.
        EXPECT_NE(sh("openssl pkey -pubin -in ours.pub -noout -text").find("Public-Key: (1024 bit)"),
                  std::string::npos);
        sh("openssl rsa -pubin -in ours.pub -RSAPublicKey_out -outform DER -out ours.der");
        EXPECT_EQ(fingerprint(ours.get()), sha256_of_file("ours.der"));
}

TEST_F(PkeyTest, RsaSuitableKeySize) {
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        genpkey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        // One holder serves both calls: take() reads the first result, and untouched() then shows
        // that the failing call wrote nothing.
        vxtest::Poisoned<size_t> size;
        EXPECT_EQ(rsa_pkey_to_suitable_key_size(read_pub("rsa.pub").get(), size.put()), 0);
        // Half the modulus length: 1024 / 8 = 128 bytes, and 128 / 2 = 64.
        EXPECT_EQ(size.take(), 64u);
        // An EC key gives -EBADMSG here, whereas ecc_pkey_to_curve_x_y answers an RSA key with
        // -EIO. The temporary key lives until the full expression ends, so the pointer from get()
        // stays valid during the call.
        EXPECT_EQ(rsa_pkey_to_suitable_key_size(read_pub("ec.pub").get(), size.put()), -EBADMSG);
        EXPECT_TRUE(size.untouched());
}

// The uncompressed point openssl prints for an EC key: the bytes after "pub:" up to the curve's name.
Bytes point_from_text(const std::string &text) {
        // The end marker matters because the "A" of "ASN1" is itself a hex digit and would
        // otherwise be taken into the point.
        size_t from = text.find("pub:"), to = text.find("ASN1 OID");
        EXPECT_NE(from, std::string::npos);
        EXPECT_NE(to, std::string::npos);
        Bytes b;
        std::string digits;
        // Starts 4 characters on, past "pub:" itself. Colons, spaces and line breaks between the
        // digits are skipped. The cast keeps a negative char away from isxdigit, where it would be
        // undefined.
        for (char c : text.substr(from + 4, to - from - 4))
                if (isxdigit(static_cast<unsigned char>(c))) {
                        digits += c;
                        // Two digits make one byte: '0' then '4' gives "04", pushed as 0x04, and
                        // digits starts over.
                        if (digits.size() == 2) {
                                b.push_back(static_cast<uint8_t>(strtoul(digits.c_str(), nullptr, 16)));
                                digits.clear();
                        }
                }
        return b;
}

TEST_F(PkeyTest, EccCoordinatesRoundTrip) {
        static const struct {
                const char *curve;
                int nid;
                // Size of one coordinate, rounded up to whole bytes: 521 bits do not fit in 65
                // bytes (520 bits), so P-521 needs 66.
                size_t field_bytes;
        } curves[] = {
                {"P-256", NID_X9_62_prime256v1, 32},
                {"P-384", NID_secp384r1, 48},
                {"P-521", NID_secp521r1, 66},
        };
        for (const auto &c : curves) {
                SCOPED_TRACE(c.curve);
                // Each round overwrites ec.pem and ec.pub of the curve before.
                genpkey("ec", std::string("-algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve);
                OwnedEvpPkey k = read_pub("ec.pub");
                ASSERT_TRUE(k);

                int nid = 0;
                void *x, *y;
                size_t x_size, y_size;
                ASSERT_EQ(ecc_pkey_to_curve_x_y(k.get(), &nid, &x, &x_size, &y, &y_size), 0);
                Bytes xb = take_bytes(x, x_size), yb = take_bytes(y, y_size);
                EXPECT_EQ(nid, c.nid);
                // Minimal length: no leading zero byte, never longer than the field.
                EXPECT_LE(xb.size(), c.field_bytes);
                // About one coordinate in 256 is shorter than the field on P-256 and P-384, so
                // code that uses these bytes must not assume a fixed width.
                EXPECT_NE(xb[0], 0);
                EXPECT_NE(yb[0], 0);

                // The point openssl prints is 04, then x and y padded to the field size.
                Bytes point = point_from_text(sh("openssl ec -pubin -in ec.pub -noout -text"));
                // Rebuilds the fixed-width form from the minimal numbers. If x on P-256 came back
                // as 31 bytes, 32 - 31 = 1 zero goes in before it, and the whole point is still 1
                // + 32 + 32 = 65 bytes.
                Bytes want{0x04};
                want.insert(want.end(), c.field_bytes - xb.size(), 0);
                want.insert(want.end(), xb.begin(), xb.end());
                want.insert(want.end(), c.field_bytes - yb.size(), 0);
                want.insert(want.end(), yb.begin(), yb.end());
                EXPECT_EQ(point, want);

                OwnedEvpPkey back;
                // The unpadded coordinates are passed back as they came, so the two functions must
                // agree on the minimal form.
                ASSERT_EQ(ecc_pkey_from_curve_x_y(nid, xb.data(), xb.size(), yb.data(), yb.size(), back.put()), 0);
                // The fingerprint of an EC key is the hash of the uncompressed point alone, with
                // no DER around it, unlike the RSA case.
                EXPECT_EQ(fingerprint(back.get()), vxtest::openssl_dgst("-sha256", point));
                write_pub(back.get(), "back.pub");
                EXPECT_EQ(vxtest::read_file(dir / "back.pub"), vxtest::read_file(dir / "ec.pub"));

                // No outputs: the key is only checked.
                EXPECT_EQ(ecc_pkey_to_curve_x_y(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);

                // One bit off y, and the point leaves the curve.
                Bytes bad = yb;
                bad.back() ^= 1;
                vxtest::Poisoned<EVP_PKEY *, EVP_PKEY_free> none;
                EXPECT_EQ(ecc_pkey_from_curve_x_y(nid, xb.data(), xb.size(), bad.data(), bad.size(), none.put()), -EIO);
                // NID_sha256 is a valid identifier, but it names a digest and not a curve.
                EXPECT_EQ(ecc_pkey_from_curve_x_y(NID_sha256, xb.data(), xb.size(), yb.data(), yb.size(), none.put()),
                          -EIO);
                EXPECT_TRUE(none.untouched());
        }

        // The key of an RSA key has no curve.
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        // The output is supplied this time, to show that the refusal leaves it unwritten.
        vxtest::Poisoned<int> nid;
        EXPECT_EQ(ecc_pkey_to_curve_x_y(read_pub("rsa.pub").get(), nid.put(), nullptr, nullptr, nullptr, nullptr),
                  -EIO);
        EXPECT_TRUE(nid.untouched());
}

TEST_F(PkeyTest, RsaCiphertextsOpenWithPkeyutl) {
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        OwnedEvpPkey k = read_pub("rsa.pub");
        Bytes secret = vxtest::test_message(32);

        void *c;
        size_t c_size;
        ASSERT_EQ(rsa_encrypt_bytes(k.get(), secret.data(), secret.size(), &c, &c_size), 0);
        // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, however short the
        // secret.
        EXPECT_EQ(c_size, 256u);
        write("pkcs1.bin", take_bytes(c, c_size));
        EXPECT_EQ(as_bytes(sh("openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:pkcs1 -in pkcs1.bin")),
                  secret);

        // The digests differ so that the name passed in must really select the hash. The empty
        // label is a case of its own: with its terminator it is still one byte long.
        static const struct {
                const char *digest;
                const char *label;
        } oaep[] = {{"sha256", "DUPLICATE"}, {"sha1", ""}, {"sha384", "a label"}};
        for (const auto &o : oaep) {
                SCOPED_TRACE(o.digest);
                ASSERT_EQ(rsa_oaep_encrypt_bytes(k.get(), o.digest, o.label, secret.data(), secret.size(), &c, &c_size),
                          0);
                write("oaep.bin", take_bytes(c, c_size));
                // The same digest is named for the OAEP hash and for MGF1, because both must match
                // what the encrypting side used. The option string ends in "rsa_oaep_label:" so
                // that the label can be appended as hex.
                std::string decrypt = std::string("openssl pkeyutl -decrypt -inkey rsa.pem -in oaep.bin") +
                                      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + o.digest +
                                      " -pkeyopt rsa_mgf1_md:" + o.digest + " -pkeyopt rsa_oaep_label:";
                Bytes label = as_bytes(o.label);
                // The label's NUL is part of it: without it the ciphertext does not open.
                int status;
                // A wrong label makes the decryption fail, so here the exit status is what counts
                // and the output is dropped.
                sh(decrypt + to_hex(label), &status);
                EXPECT_NE(status, 0);
                // For "a label" the hex goes from 61206c6162656c to 61206c6162656c00.
                label.push_back(0);
                EXPECT_EQ(as_bytes(sh(decrypt + to_hex(label))), secret);
        }

        vxtest::Poisoned<void *, free> out;
        vxtest::Poisoned<size_t> size;
        EXPECT_EQ(rsa_oaep_encrypt_bytes(k.get(), "no-such-digest", "DUPLICATE", secret.data(), secret.size(),
                                         out.put(), size.put()),
                  -EOPNOTSUPP);
        // More than OAEP can carry in 2048 bits.
        Bytes big(300, 1);
        // With SHA-256 the limit is 256 - 2 * 32 - 2 = 190 bytes, and PKCS#1 v1.5 padding in the
        // next call leaves 256 - 11 = 245. 300 bytes exceed both.
        EXPECT_EQ(rsa_oaep_encrypt_bytes(k.get(), "sha256", "x", big.data(), big.size(), out.put(), size.put()), -EIO);
        EXPECT_EQ(rsa_encrypt_bytes(k.get(), big.data(), big.size(), out.put(), size.put()), -EIO);
        // Checked once for the three failing calls above, which share these outputs.
        EXPECT_TRUE(out.untouched());
        EXPECT_TRUE(size.untouched());
}

TEST_F(PkeyTest, EcdhEqualsPkeyutlDerive) {
        for (int nid : {NID_X9_62_prime256v1, NID_secp384r1}) {
                SCOPED_TRACE(nid);
                std::string curve = nid == NID_secp384r1 ? "P-384" : "P-256";
                genpkey("theirs", "-algorithm EC -pkeyopt ec_paramgen_curve:" + curve);
                OwnedEvpPkey ours;
                ASSERT_EQ(ecc_pkey_new(nid, ours.put()), 0);
                // Both halves of our key go to disk so that openssl can do the derivation from
                // either side.
                write_pub(ours.get(), "ours.pub");
                write_priv(ours.get(), "ours.pem");

                void *s;
                size_t s_size;
                ASSERT_EQ(ecc_ecdh(ours.get(), read_pub("theirs.pub").get(), &s, &s_size), 0);
                Bytes secret = take_bytes(s, s_size);
                // The secret is the x coordinate of the shared point at full field width: 384 / 8
                // = 48 bytes, or 256 / 8 = 32. Unlike the output of ecc_pkey_to_curve_x_y, it
                // keeps leading zeros.
                EXPECT_EQ(secret.size(), nid == NID_secp384r1 ? 48u : 32u);
                // Their private key with our public key, then the reverse: ECDH must give one
                // secret for both pairings and for our own call.
                EXPECT_EQ(as_bytes(sh("openssl pkeyutl -derive -inkey theirs.pem -peerkey ours.pub")), secret);
                EXPECT_EQ(as_bytes(sh("openssl pkeyutl -derive -inkey ours.pem -peerkey theirs.pub")), secret);
        }

        // Keys on different curves share nothing.
        OwnedEvpPkey a, b;
        ASSERT_EQ(ecc_pkey_new(NID_X9_62_prime256v1, a.put()), 0);
        ASSERT_EQ(ecc_pkey_new(NID_secp384r1, b.put()), 0);
        vxtest::Poisoned<void *, free> s;
        vxtest::Poisoned<size_t> size;
        EXPECT_EQ(ecc_ecdh(a.get(), b.get(), s.put(), size.put()), -EIO);
        EXPECT_TRUE(s.untouched());

        vxtest::Poisoned<EVP_PKEY *, EVP_PKEY_free> none;
        EXPECT_EQ(ecc_pkey_new(NID_sha256, none.put()), -EIO);
        EXPECT_TRUE(none.untouched());
}

TEST_F(PkeyTest, SignaturesVerifyWithOpenssl) {
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        genpkey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        genpkey("ed", "-algorithm ED25519");

        // The embedded NUL splits the array: a size of SIZE_MAX means "up to the terminator", so
        // just the first 11 bytes may be signed.
        static const char text[] = "signed text\0not signed";
        const Bytes message = vxtest::test_message(100);
        // data and size are what our function is given; signed_bytes is what openssl must find to
        // have been signed.
        const struct {
                const void *data;
                size_t size;
                Bytes signed_bytes;
        } inputs[] = {
                {message.data(), message.size(), message},
                {nullptr, 0, {}},
                {text, SIZE_MAX, as_bytes("signed text")},
        };
        // Ed25519 hashes internally and takes no separate digest, so its row passes a null EVP_MD
        // and is verified by another command.
        static const struct {
                const char *key;
                bool digest;
        } keys[] = {{"rsa", true}, {"ec", true}, {"ed", false}};

        for (const auto &k : keys)
                for (const auto &in : inputs) {
                        SCOPED_TRACE(std::string(k.key) + " of " + std::to_string(in.signed_bytes.size()) + " bytes");
                        OwnedEvpPkey priv = read_priv(std::string(k.key) + ".pem");
                        void *sig;
                        size_t sig_size;
                        ASSERT_EQ(digest_and_sign(k.digest ? EVP_sha256() : nullptr, priv.get(), in.data, in.size, &sig,
                                                  &sig_size),
                                  0);
                        // sig and msg are replaced on each pass, so both must be written before
                        // the verifying command runs.
                        write("sig", take_bytes(sig, sig_size));
                        write("msg", in.signed_bytes);
                        std::string pub = std::string(k.key) + ".pub";
                        if (!k.digest && in.signed_bytes.empty()) {
                                // pkeyutl cannot read an empty message: libcrypto checks this one.
                                OwnedEvpMdCtx ctx{EVP_MD_CTX_new()};
                                OwnedEvpPkey pk = read_pub(pub);
                                Bytes sb = as_bytes(vxtest::read_file(dir / "sig"));
                                // The digest argument is null for Ed25519. The one-shot
                                // EVP_DigestVerify below is needed because this key type does not
                                // support feeding the message in pieces.
                                ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()), 1);
                                EXPECT_EQ(EVP_DigestVerify(ctx.get(), sb.data(), sb.size(),
                                                           reinterpret_cast<const unsigned char *>(""), 0),
                                          1);
                                continue;
                        }
                        // -rawin tells pkeyutl that msg is the message itself; without it the
                        // input would be taken as an already computed digest.
                        std::string out = k.digest ? sh("openssl dgst -sha256 -verify " + pub + " -signature sig msg")
                                                   : sh("openssl pkeyutl -verify -pubin -inkey " + pub +
                                                        " -rawin -in msg -sigfile sig");
                        // Both commands use the word "Verified" on success, with different text
                        // around it. Their failure messages say "Verification", which this search
                        // does not match.
                        EXPECT_NE(out.find("Verified"), std::string::npos) << out;
                }
}

TEST_F(PkeyTest, X509FingerprintIsSha256OfDer) {
        // -nodes leaves the new key unencrypted and -subj supplies the name, so openssl has
        // nothing to ask and cannot block the test.
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vexmora -days 1"
           " -keyout key.pem -out cert.pem && openssl x509 -in cert.pem -outform DER -out cert.der");
        OwnedFile f{fopen((dir / "cert.pem").c_str(), "re")};
        ASSERT_TRUE(f);
        Owned<X509, X509_free> cert{PEM_read_X509(f.get(), nullptr, nullptr, nullptr)};
        ASSERT_TRUE(cert);

        // This function fills an array the caller provides, unlike pubkey_fingerprint, which
        // returns a buffer to be freed.
        uint8_t digest[SHA256_DIGEST_SIZE];
        ASSERT_EQ(x509_fingerprint(cert.get(), digest), 0);
        // The certificate was loaded from PEM but must hash to the DER file: the fingerprint
        // covers the encoded certificate, not its text armour.
        EXPECT_EQ(to_hex(digest), sha256_of_file("cert.der"));
}

TEST_F(PkeyTest, VolumeKeysAreRecoveredByTheKeyHolder) {
        genpkey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        genpkey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        genpkey("ed", "-algorithm ED25519");

        void *key, *saved;
        size_t key_size, saved_size;
        // Yields two buffers: the volume key itself and a "saved" blob from which the private
        // key's holder can get it back. For RSA the blob is the key encrypted with PKCS#1 v1.5
        // padding.
        ASSERT_EQ(pkey_generate_volume_keys(read_pub("rsa.pub").get(), &key, &key_size, &saved, &saved_size), 0);
        Bytes rsa_key = take_bytes(key, key_size), rsa_saved = take_bytes(saved, saved_size);
        // Half the 256-byte modulus, the same ratio RsaSuitableKeySize expects for 1024 bits. It
        // also stays under the padding limit of 245 bytes.
        EXPECT_EQ(rsa_key.size(), 128u);
        EXPECT_EQ(rsa_saved.size(), 256u);
        write("saved", rsa_saved);
        EXPECT_EQ(as_bytes(sh("openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:pkcs1 -in saved")),
                  rsa_key);

        ASSERT_EQ(pkey_generate_volume_keys(read_pub("ec.pub").get(), &key, &key_size, &saved, &saved_size), 0);
        Bytes ec_key = take_bytes(key, key_size), ec_saved = take_bytes(saved, saved_size);
        EXPECT_EQ(ec_key.size(), 32u);
        // An uncompressed P-256 point: the 04 marker, then 32 bytes of x and 32 of y.
        ASSERT_EQ(ec_saved.size(), 65u);
        EXPECT_EQ(ec_saved[0], 0x04);
        // The saved point is the ephemeral public key: ECDH of the private key with it gives the volume key.
        OwnedEvpPkey ephemeral;
        // x starts at offset 1 and y at 1 + 32 = 33. Both are passed at full width, so leading
        // zeros may occur and must be accepted here.
        ASSERT_EQ(ecc_pkey_from_curve_x_y(NID_X9_62_prime256v1, ec_saved.data() + 1, 32, ec_saved.data() + 33, 32,
                                          ephemeral.put()),
                  0);
        write_pub(ephemeral.get(), "ephemeral.pub");
        EXPECT_EQ(as_bytes(sh("openssl pkeyutl -derive -inkey ec.pem -peerkey ephemeral.pub")), ec_key);

        // Two runs never give the same key.
        ASSERT_EQ(pkey_generate_volume_keys(read_pub("ec.pub").get(), &key, &key_size, &saved, &saved_size), 0);
        EXPECT_NE(take_bytes(key, key_size), ec_key);
        // Only the key was handed to take_bytes in this run; saved still belongs to the test and
        // is freed directly.
        free(saved);

        vxtest::Poisoned<void *, free> k, s;
        vxtest::Poisoned<size_t> ks, ss;
        // Ed25519 is a signature key that can neither encrypt nor do ECDH, so there is no way to
        // make a recoverable volume key for it.
        EXPECT_EQ(pkey_generate_volume_keys(read_pub("ed.pub").get(), k.put(), ks.put(), s.put(), ss.put()),
                  -EOPNOTSUPP);
        EXPECT_TRUE(k.untouched());
        EXPECT_TRUE(ks.untouched());
        EXPECT_TRUE(s.untouched());
        EXPECT_TRUE(ss.untouched());
}

TEST_F(PkeyTest, PemReaderRefusesWhatIsNoPublicKey) {
        genpkey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        std::string pub = vxtest::read_file(dir / "ec.pub");
        // Everything after the BEGIN line: the base64 data and the END line. The last input puts
        // its own BEGIN line and encryption headers in front of it.
        std::string body = pub.substr(pub.find('\n') + 1);
        // The private key is well-formed PEM of the wrong kind, and the half file has lost its END
        // line. All of them must give the same -EIO.
        const std::string inputs[] = {
                "",
                "not a key",
                vxtest::read_file(dir / "ec.pem"),
                pub.substr(0, pub.size() / 2),
                // A block that asks for a passphrase: nobody is asked.
                "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n"
                "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
                        body,
        };
        // Created outside the new session so that both ends can still be used for the check after
        // it.
        vxtest::Pty pty;
        // With a controlling terminal, OpenSSL's own prompt would ask on it and wait for an answer.
        vxtest::run_in_new_session([&] {
                // A session leader without a terminal can acquire one this way, which is why a new
                // session is needed. A failed ASSERT returns from the lambda only.
                ASSERT_EQ(ioctl(pty.slave.get(), TIOCSCTTY, 0), 0);
                for (const auto &in : inputs) {
                        vxtest::Poisoned<EVP_PKEY *, EVP_PKEY_free> k;
                        EXPECT_EQ(openssl_pkey_from_pem(in.data(), in.size(), k.put()), -EIO) << in;
                        EXPECT_TRUE(k.untouched());
                }
        });
        // Nothing was written to the terminal before this.
        vxtest::write_all(pty.slave.get(), "end");
        EXPECT_EQ(vxtest::read_until(pty.master.get(), "end"), "end");
}

} // namespace
