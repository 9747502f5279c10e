// The PKCS#11 token walk on softhsm2 tokens and the scripted module: URIs that pick tokens, the automatic choice,
// public keys from key objects and certificates made with openssl, and the listing of hardware tokens.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkcs11-util.h"

#include "alloc-util.h"
#include "files.h"
#include "log-capture.h"
#include "memory-util.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "pkcs11-sandbox.h"
#include "poisoned.h"

namespace {

using Labels = std::vector<std::string>;

int collect_label(CK_FUNCTION_LIST *, CK_SESSION_HANDLE, CK_SLOT_ID, const CK_SLOT_INFO *, const CK_TOKEN_INFO *info,
                  P11KitUri *, void *userdata) {
        // A token label is a fixed-size field padded with blanks and without a terminating NUL, so
        // it cannot be used as a C string directly. The helper returns an allocated string, which
        // label frees after push_back has copied it.
        OwnedStr label{pkcs11_token_label(info)};
        static_cast<Labels *>(userdata)->push_back(label.get());
        // -EAGAIN tells the walk to go on to the next token. When no callback settles the matter,
        // the walk itself returns -EAGAIN too, as UrisPickTokens expects.
        return -EAGAIN;
}

int collect_label_and_stop(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE s, CK_SLOT_ID id, const CK_SLOT_INFO *slot,
                           const CK_TOKEN_INFO *info, P11KitUri *uri, void *userdata) {
        collect_label(m, s, id, slot, info, uri, userdata);
        // Any result other than -EAGAIN ends the walk and becomes its return value. 7 differs from
        // the 1 of a walk without a callback, so seeing it proves that the callback ran.
        return 7;
}

// A digest in a string can be compared after the key is gone, which is what lets acquire free its
// key before returning.
std::string fingerprint(EVP_PKEY *pkey) {
        void *d = nullptr;
        size_t n = 0;
        EXPECT_EQ(pubkey_fingerprint(pkey, EVP_sha256(), &d, &n), 0);
        std::string s(static_cast<char *>(d), n);
        free(d);
        return s;
}

// An openssl key pair and its DER forms in dir.
OwnedEvpPkey openssl_key(const std::string &dir, const std::string &name, const std::string &algorithm) {
        // For the name rsa this leaves rsa.pem, rsa.der, rsa.pub.der and rsa.pub.pem in dir. The
        // DER files are what gets imported into a token, rsa.pem is what openssl_certificate signs
        // with, and the last one is read back below. The && chain stops at the first command that
        // fails.
        vxtest::run_command("cd '" + dir + "' && openssl genpkey " + algorithm + " -out " + name +
                            ".pem 2>&1 && openssl pkey -in " + name + ".pem -outform DER -out " + name +
                            ".der && openssl pkey -in " + name + ".pem -pubout -outform DER -out " + name +
                            ".pub.der && openssl pkey -in " + name + ".pem -pubout -out " + name + ".pub.pem");
        // The key returned is read from the public file, so it holds no private part. That is
        // enough for a reference whose fingerprint is compared with what the token yields.
        std::string pem = vxtest::read_file(dir + "/" + name + ".pub.pem");
        OwnedEvpPkey pkey;
        EXPECT_EQ(openssl_pkey_from_pem(pem.data(), pem.size(), pkey.put()), 0);
        return pkey;
}

// A self-signed certificate of the key name made, in DER.
std::string openssl_certificate(const std::string &dir, const std::string &key, const std::string &cn) {
        // The path is returned, not the contents, because write_object takes a file name. The file
        // is named after cn, so two certificates in one directory need different names. The PEM
        // file of key must already exist, which means calling openssl_key first.
        std::string path = dir + "/" + cn + ".crt.der";
        vxtest::run_command("cd '" + dir + "' && openssl req -new -x509 -key " + key + ".pem -subj /CN=" + cn +
                            " -days 1 -outform DER -out '" + path + "' 2>&1");
        return path;
}

// What one call of acquire produced, as copies that need no cleanup. After a failure fingerprint
// and pin stay empty, while log is filled either way.
struct Acquired {
        int r;
        std::string fingerprint, pin, log;
};

Acquired acquire(const std::string &uri) {
        Acquired a{};
        EVP_PKEY *pkey = nullptr;
        char *pin = nullptr;
        // The run is headless, so the PIN is supplied through the environment. It is set for this
        // one call and removed right after, so it does not linger for later steps.
        setenv("PIN", vxtest::SoftHsm::kPin, 1);
        a.log = vxtest::capture_log([&] {
                a.r = pkcs11_acquire_public_key(uri.c_str(), "the test", nullptr, nullptr, ASK_PASSWORD_HEADLESS, &pkey,
                                                &pin);
        });
        unsetenv("PIN");
        if (a.r >= 0) {
                a.fingerprint = fingerprint(pkey);
                // The pin may be null even on success, and a std::string must not be built from a
                // null pointer. The marker also keeps a missing PIN distinct from an empty one in
                // a failed comparison.
                a.pin = pin ?: "(null)";
        } else {
                // Both pointers started out null, so these checks show that a failing call hands
                // nothing back to its caller.
                EXPECT_EQ(pkey, nullptr);
                EXPECT_EQ(pin, nullptr);
        }
        EVP_PKEY_free(pkey);
        erase_and_free(pin);
        return a;
}

TEST(Pkcs11Token, NoModules) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &) {
                // With no module there is no token to visit, and the walk ends in the same -EAGAIN
                // as when every token was declined.
                EXPECT_EQ(pkcs11_find_token(nullptr, nullptr, nullptr), -EAGAIN);
                vxtest::Poisoned<char *, free> uri;
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(pkcs11_find_token_auto(uri.put()), -ENODEV); });
                EXPECT_TRUE(uri.untouched());
                EXPECT_LOGGED(log, "No suitable PKCS#11 tokens found.");
                // Finding no token is an error for the automatic choice, -ENODEV, but not for the
                // listing, which returns 0 with the same message.
                log = vxtest::capture_log([] { EXPECT_EQ(pkcs11_list_tokens(), 0); });
                EXPECT_LOGGED(log, "No suitable PKCS#11 tokens found.");
        });
}

TEST(Pkcs11Token, UrisPickTokens) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                hsm.init_token("alpha");
                hsm.init_token("beta");

                // Kept in the order of the walk, because the automatic choice is compared with its
                // first element further down. Sorting is done on a copy for that reason.
                Labels all;
                EXPECT_EQ(pkcs11_find_token(nullptr, collect_label, &all), -EAGAIN);
                Labels sorted = all; // in the order of softhsm2's slot IDs, which come from random serial numbers
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, (Labels{"alpha", "beta"}));

                Labels picked;
                EXPECT_EQ(pkcs11_find_token("pkcs11:token=beta", collect_label_and_stop, &picked), 7);
                EXPECT_EQ(picked, Labels{"beta"});
                // Without a callback the first matching token ends the walk with 1, which makes
                // this form a plain test for presence. For gamma no token matches and the result
                // is -EAGAIN.
                EXPECT_EQ(pkcs11_find_token("pkcs11:token=beta", nullptr, nullptr), 1);
                EXPECT_EQ(pkcs11_find_token("pkcs11:token=gamma", nullptr, nullptr), -EAGAIN);

                // The digits after % must be hexadecimal, so %zz makes the URI itself invalid.
                // That gives -EINVAL, distinct from the -EAGAIN of a valid URI without a match.
                std::string log = vxtest::capture_log(
                        [] { EXPECT_EQ(pkcs11_find_token("pkcs11:id=%zz", nullptr, nullptr), -EINVAL); });
                EXPECT_LOGGED(log, "Failed to parse PKCS#11 URI 'pkcs11:id=%zz': Invalid argument");

                // The automatic choice names the first token of the walk, in a URI that finds it again.
                OwnedStr uri;
                ASSERT_EQ(pkcs11_find_token_auto(uri.put()), 0);
                EXPECT_TRUE(pkcs11_uri_valid(uri.get())) << uri.get();
                picked.clear();
                // The generated URI goes back into the search to show that it identifies its
                // token. Whichever of alpha and beta came first in the walk, the label picked has
                // to be that one.
                EXPECT_EQ(pkcs11_find_token(uri.get(), collect_label_and_stop, &picked), 7);
                EXPECT_EQ(picked, Labels{all.at(0)});
        });
}

TEST(Pkcs11Token, PublicKeys) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                // A reference into hsm, valid for as long as hsm lives.
                const std::string &dir = hsm.dir();
                hsm.init_token("alpha");
                hsm.init_token("beta");

                // A key pair made by openssl and imported, and one made on the token.
                OwnedEvpPkey rsa = openssl_key(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
                // Both halves get the same ID and label, so a URI with id=%01 matches a private
                // and a public object. The lookup further down has to settle on the public one.
                hsm.write_object("alpha", dir + "/rsa.der", "privkey", "01", "imported");
                hsm.write_object("alpha", dir + "/rsa.pub.der", "pubkey", "01", "imported");
                hsm.tool("alpha", "--keypairgen --key-type EC:prime256v1 --id 02 --label made");

                // Certificates only, on the other token.
                OwnedEvpPkey ec = openssl_key(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
                // The two certificates are made from different keys, ec and the rsa key from
                // above, so the fingerprint tells which of them was used. No key objects are
                // stored on beta, so the key can come from nowhere but a certificate.
                hsm.write_object("beta", openssl_certificate(dir, "ec", "first"), "cert", "03", "first");
                hsm.write_object("beta", openssl_certificate(dir, "rsa", "second"), "cert", "04", "second");

                Acquired a = acquire("pkcs11:token=alpha;object=imported;type=public");
                EXPECT_EQ(a.r, 0) << a.log;
                EXPECT_EQ(a.fingerprint, fingerprint(rsa.get()));
                EXPECT_EQ(a.pin, vxtest::SoftHsm::kPin);

                // Key objects of either class: the public one, read from its components.
                a = acquire("pkcs11:token=alpha;id=%01");
                EXPECT_EQ(a.r, 0) << a.log;
                EXPECT_EQ(a.fingerprint, fingerprint(rsa.get()));

                a = acquire("pkcs11:token=alpha;object=made");
                EXPECT_EQ(a.r, 0) << a.log;
                // This pair was generated on the token, and there is no copy outside to compare
                // with, so the test settles for a fingerprint being there at all.
                EXPECT_FALSE(a.fingerprint.empty());

                // A certificate gives its key.
                a = acquire("pkcs11:token=beta;object=first");
                EXPECT_EQ(a.r, 0) << a.log;
                EXPECT_EQ(a.fingerprint, fingerprint(ec.get()));

                // On alpha the public keys imported and made both match type=public, and on beta
                // both certificates match, hence the two -ENOTUNIQ rows. An absent token gives
                // -ENXIO here, where the bare walk in UrisPickTokens returns -EAGAIN.
                struct Case {
                        const char *uri;
                        int r;
                        const char *message;
                } cases[] = {
                        {"pkcs11:token=beta", -ENOTUNIQ, "Provided URI matches multiple certificates, refusing."},
                        {"pkcs11:token=alpha;type=public", -ENOTUNIQ,
                         "Provided URI matches multiple public keys, refusing."},
                        {"pkcs11:token=alpha;object=nothing", -ENOENT,
                         "Failed to find selected public key or X.509 certificate."},
                        {"pkcs11:token=alpha;type=private", -EINVAL,
                         "Selected PKCS#11 object is not a public key or certificate, refusing."},
                        {"pkcs11:token=gamma", -ENXIO,
                         "Specified PKCS#11 token with URI 'pkcs11:token=gamma' not found."},
                };
                for (const Case &c : cases) {
                        a = acquire(c.uri);
                        EXPECT_EQ(a.r, c.r) << c.uri;
                        EXPECT_LOGGED(a.log, c.message);
                }

                // The certificate search sees both certificates of a URI that names only the token.
                setenv("PIN", vxtest::SoftHsm::kPin, 1);
                // The callback's -ENOTUNIQ ends the walk and comes back as r. A lambda without
                // captures is required, since it has to convert to a plain function pointer.
                int r = pkcs11_find_token(
                        "pkcs11:token=beta",
                        [](CK_FUNCTION_LIST *m, CK_SESSION_HANDLE s, CK_SLOT_ID, const CK_SLOT_INFO *,
                           const CK_TOKEN_INFO *, P11KitUri *uri, void *) {
                                CK_OBJECT_HANDLE h;
                                return pkcs11_token_find_x509_certificate(m, s, uri, &h);
                        },
                        nullptr);
                EXPECT_EQ(r, -ENOTUNIQ);
        });
}

// On softhsm2: of two RSA keys, the one that may not decrypt does not count.
TEST(Pkcs11Token, PrivateKeyThatCannotDecrypt) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                hsm.init_token("alpha");
                hsm.tool("alpha", "--keypairgen --key-type rsa:2048 --id 01 --label signer");
                hsm.tool("alpha", "--keypairgen --key-type rsa:2048 --id 02 --label decrypter");

                // Filled by the callback through userdata, since a lambda used as a C callback
                // cannot capture it.
                std::string found;
                int r = pkcs11_find_token(
                        "pkcs11:token=alpha;type=private",
                        [](CK_FUNCTION_LIST *m, CK_SESSION_HANDLE s, CK_SLOT_ID slot, const CK_SLOT_INFO *,
                           const CK_TOKEN_INFO *, P11KitUri *uri, void *userdata) {
                                // The tools make every private key a decrypting one: take that from the signer.
                                CK_SESSION_HANDLE rw;
                                // A token object can be modified only from a read-write session,
                                // so one is opened beside s, the session that the walk provides.
                                EXPECT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                           &rw),
                                          CKR_OK);
                                // Login state belongs to the token and is shared by all of the
                                // application's sessions on it, so s can see the private keys
                                // after this as well. CKR_OK also requires that nobody has logged
                                // in before. The PIN is passed with its length and without the
                                // terminating NUL.
                                EXPECT_EQ(m->C_Login(rw, CKU_USER,
                                                     reinterpret_cast<CK_UTF8CHAR *>(
                                                             const_cast<char *>(vxtest::SoftHsm::kPin)),
                                                     strlen(vxtest::SoftHsm::kPin)),
                                          CKR_OK);
                                CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
                                char label[] = "signer";
                                // The label is matched by its exact bytes, so strlen leaves out
                                // the NUL that sizeof would count.
                                CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                                                       {CKA_LABEL, label, strlen(label)}};
                                CK_OBJECT_HANDLE signer = CK_INVALID_HANDLE;
                                CK_ULONG n = 0;
                                // A session can run one search at a time. C_FindObjectsFinal has
                                // to close this one before another can start on rw.
                                EXPECT_EQ(m->C_FindObjectsInit(rw, tmpl, 2), CKR_OK);
                                // At most one handle is requested, so n is 0 or 1: the check below
                                // catches a missing signer.
                                EXPECT_EQ(m->C_FindObjects(rw, &signer, 1, &n), CKR_OK);
                                EXPECT_EQ(m->C_FindObjectsFinal(rw), CKR_OK);
                                EXPECT_EQ(n, 1u);
                                CK_BBOOL no = CK_FALSE;
                                CK_ATTRIBUTE off = {CKA_DECRYPT, &no, sizeof no};
                                // From here on the decrypter is the one RSA key left that may
                                // decrypt. Without this step both keys would qualify and the
                                // search below would end in -ENOTUNIQ, like the row with two
                                // usable keys in the scripted test.
                                EXPECT_EQ(m->C_SetAttributeValue(rw, signer, &off, 1), CKR_OK);

                                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                                int k = pkcs11_token_find_private_key(m, s, uri, &h);
                                if (k < 0)
                                        return k;
                                // The module writes the label without a terminator. Zeroing the
                                // buffer and offering one byte less than its size, 63 of 64,
                                // leaves a NUL after even the longest label that fits.
                                char buf[64] = {};
                                CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf - 1};
                                EXPECT_EQ(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
                                *static_cast<std::string *>(userdata) = buf;
                                EXPECT_EQ(m->C_CloseSession(rw), CKR_OK);
                                // 0 ends the walk as a success, whereas -EAGAIN would move it on
                                // to another token.
                                return 0;
                        },
                        &found);
                // This 0 is the callback's own result. Had the URI matched no token, the walk
                // would have returned -EAGAIN and found would still be empty.
                EXPECT_EQ(r, 0);
                EXPECT_EQ(found, "decrypter");
        });
}

TEST(Pkcs11Token, ListingShowsHardwareTokensOnly) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                hsm.init_token("alpha");
                vxtest::ScriptedPkcs11 mod;
                mod.slot().label = "scripted hw";
                // A second slot that is hardware but holds no token. The listing has to get past
                // it and still return 0.
                mod.state().slots.emplace_back();
                mod.slot(1).id = 2;
                mod.slot(1).slot_flags = CKF_HW_SLOT; // no token in it
                vxtest::add_p11_module("scripted", vxtest::ScriptedPkcs11::path());

                // Capturing has to be ended by GetCapturedStdout, so nothing in between may leave
                // the function early. The result is therefore kept in r and checked after the
                // output has been collected.
                testing::internal::CaptureStdout();
                int r = pkcs11_list_tokens();
                std::string out = testing::internal::GetCapturedStdout();
                EXPECT_EQ(r, 0);
                EXPECT_NE(out.find("URI"), std::string::npos) << out;
                EXPECT_NE(out.find("MANUFACTURER"), std::string::npos) << out;
                // The blank in the label scripted hw appears percent-encoded, because the listing
                // prints a URI and not the label itself.
                EXPECT_NE(out.find("token=scripted%20hw"), std::string::npos) << out;
                EXPECT_NE(out.find("vexmora tests"), std::string::npos) << out;
                // The token alpha exists and is reachable, so its absence here, along with that of
                // its manufacturer, shows that software tokens are filtered out and not merely
                // missing.
                EXPECT_EQ(out.find("alpha"), std::string::npos) << out;
                EXPECT_EQ(out.find("SoftHSM"), std::string::npos) << out;

                // A token without both a random number generator and a login is no automatic choice.
                mod.slot().token_flags = CKF_RNG;
                // Assigning the flags replaced the whole set, which leaves the scripted token with
                // a random number generator but no login. That leaves alpha as the candidate in
                // whatever order the modules are walked, and it shows that the automatic choice
                // accepts a software token that the listing hides.
                OwnedStr uri;
                ASSERT_EQ(pkcs11_find_token_auto(uri.put()), 0);
                EXPECT_NE(strstr(uri.get(), "token=alpha"), nullptr) << uri.get();
        });
}

} // namespace
