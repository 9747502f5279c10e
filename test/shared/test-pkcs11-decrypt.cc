// Recovering volume keys with PKCS#11 private keys: RSA and EC keys on softhsm2 against volume keys made from their
// public keys, and on the scripted module short output buffers, compressed-only ECDH and refused keys.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "pkcs11-util.h"

#include "alloc-util.h"
#include "hex.h"
#include "log-capture.h"
#include "memory-util.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "pkcs11-sandbox.h"
#include "poisoned.h"

namespace {

using vxtest::to_hex;

using vxtest::p11::bool_bytes;
using vxtest::p11::bytes;
using vxtest::p11::Object;
using vxtest::p11::ulong_bytes;

size_t count_calls(const vxtest::p11::State &st, const std::string &prefix) {
        return static_cast<size_t>(std::count_if(st.calls.begin(), st.calls.end(),
                                                 [&](const std::string &c) { return c.starts_with(prefix); }));
}

// The walk callback of disk unlocking, followed by a look for secret keys left in the session.
struct Unlock {
        Pkcs11CryptDeviceCallbackData data;
        CK_ULONG secrets_left = CK_UNAVAILABLE_INFORMATION;
};

int unlock_and_look(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE s, CK_SLOT_ID slot, const CK_SLOT_INFO *slot_info,
                    const CK_TOKEN_INFO *token_info, P11KitUri *uri, void *userdata) {
        auto *u = static_cast<Unlock *>(userdata);
        int r = pkcs11_crypt_device_callback(m, s, slot, slot_info, token_info, uri, &u->data);
        CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
        CK_ATTRIBUTE tmpl = {CKA_CLASS, &klass, sizeof klass};
        CK_OBJECT_HANDLE h[4];
        EXPECT_EQ(m->C_FindObjectsInit(s, &tmpl, 1), CKR_OK);
        EXPECT_EQ(m->C_FindObjects(s, h, 4, &u->secrets_left), CKR_OK);
        EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
        return r;
}

TEST(Pkcs11Decrypt, SoftHsmUnlocks) {
        vxtest::in_pkcs11_sandbox([](vxtest::Sandbox &sb) {
                vxtest::SoftHsm hsm(sb);
                hsm.init_token("alpha");
                hsm.tool("alpha", "--keypairgen --key-type rsa:2048 --id 01 --label rsa");
                hsm.tool("alpha", "--keypairgen --key-type EC:prime256v1 --id 02 --label ec");

                for (std::string label : {"rsa", "ec"}) {
                        SCOPED_TRACE(label);
                        // The volume key, made from the token's public key as enrolment makes it.
                        setenv("PIN", vxtest::SoftHsm::kPin, 1);
                        OwnedEvpPkey pkey;
                        std::string uri = "pkcs11:token=alpha;object=" + label;
                        ASSERT_EQ(pkcs11_acquire_public_key((uri + ";type=public").c_str(), "vol", nullptr, nullptr,
                                                            ASK_PASSWORD_HEADLESS, pkey.put(), nullptr),
                                  0);
                        void *volume_key = nullptr, *saved = nullptr;
                        size_t volume_key_size = 0, saved_size = 0;
                        ASSERT_EQ(pkey_generate_volume_keys(pkey.get(), &volume_key, &volume_key_size, &saved,
                                                            &saved_size),
                                  0);
                        std::string want = bytes(volume_key, volume_key_size);
                        erase_and_free(volume_key);

                        setenv("PIN", vxtest::SoftHsm::kPin, 1);
                        Unlock u = {.data = {.friendly_name = "vol",
                                             .until = USEC_INFINITY,
                                             .encrypted_key = saved,
                                             .encrypted_key_size = saved_size,
                                             .decrypted_key = nullptr,
                                             .decrypted_key_size = 0,
                                             .free_encrypted_key = true,
                                             .askpw_credential = nullptr,
                                             .askpw_flags = ASK_PASSWORD_HEADLESS}};
                        std::string log = vxtest::capture_log(
                                [&] { EXPECT_EQ(pkcs11_find_token(uri.c_str(), unlock_and_look, &u), 0); });
                        ASSERT_NE(u.data.decrypted_key, nullptr) << log;
                        EXPECT_EQ(bytes(u.data.decrypted_key, u.data.decrypted_key_size), want);
                        EXPECT_EQ(u.secrets_left, 0u);
                        EXPECT_LOGGED(log, label == "rsa" ? "Successfully decrypted key with security token."
                                                          : "Successfully derived key with security token.");
                        pkcs11_crypt_device_callback_data_release(&u.data);
                        EXPECT_EQ(u.data.decrypted_key, nullptr);
                        EXPECT_EQ(u.data.encrypted_key, nullptr);
                }

                std::string objects = hsm.tool("alpha", "--list-objects");
                EXPECT_EQ(objects.find("Secret Key Object"), std::string::npos) << objects;
                EXPECT_NE(objects.find("Private Key Object; EC"), std::string::npos) << objects;
        });
}

TEST(Pkcs11Decrypt, ShortBufferTakesTwoCalls) {
        vxtest::ScriptedPkcs11 mod;
        mod.slot().objects = {{1, {{CKA_KEY_TYPE, ulong_bytes(CKK_RSA)}, {CKA_DECRYPT, bool_bytes(true)}}}};
        void *out = nullptr;
        size_t size = 0;
        ASSERT_EQ(pkcs11_token_decrypt_data(mod.m(), mod.open(), 1, "abc", 3, &out, &size), 0);
        EXPECT_EQ(bytes(out, size), "abcabc");
        erase_and_free(out);
        EXPECT_EQ(count_calls(mod.state(), "C_Decrypt"), 2u);
}

class Pkcs11DecryptEc : public testing::Test {
      protected:
        void SetUp() override {
                ASSERT_EQ(ecc_pkey_new(NID_X9_62_prime256v1, peer.put()), 0);
                unsigned char buf[128];
                size_t n = 0;
                ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n), 1);
                uncompressed = bytes(buf, n);
                ASSERT_EQ(EVP_PKEY_set_utf8_string_param(peer.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                         "compressed"),
                          1);
                ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n), 1);
                compressed = bytes(buf, n);
                ASSERT_EQ(compressed.size(), 33u);

                // A private key without CKA_EC_PARAMS; its public key, of the same ID, has them.
                mod.slot().objects = {
                        {2, {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)}, {CKA_DERIVE, bool_bytes(true)}, {CKA_ID, "k"}}},
                        {3,
                         {{CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
                          {CKA_ID, "k"},
                          {CKA_EC_PARAMS, std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10)}}},
                };
        }

        struct Derived {
                int r;
                std::string secret, log;
        };
        Derived derive(const std::string &point) {
                Derived d{};
                void *out = nullptr;
                size_t size = 0;
                d.log = vxtest::capture_log([&] {
                        d.r = pkcs11_token_decrypt_data(mod.m(), mod.open(), 2, point.data(), point.size(), &out,
                                                        &size);
                });
                if (d.r >= 0)
                        d.secret = bytes(out, size);
                erase_and_free(out);
                return d;
        }

        vxtest::ScriptedPkcs11 mod;
        OwnedEvpPkey peer;
        std::string uncompressed, compressed;
};

TEST_F(Pkcs11DecryptEc, CompressedPointsOnly) {
        mod.slot().ecdh_flags = CKF_DERIVE | CKF_EC_COMPRESS;
        Derived d = derive(uncompressed);
        EXPECT_EQ(d.r, 0) << d.log;
        EXPECT_EQ(d.secret, "secret:" + compressed);
        EXPECT_LOGGED(d.log, "CKM_ECDH1_DERIVE accepts compressed EC points only, trying to convert.");
        EXPECT_EQ(count_calls(mod.state(), "C_DeriveKey " + to_hex(compressed)), 1u);
        // The derived object is gone from the token again.
        EXPECT_EQ(count_calls(mod.state(), "C_DestroyObject"), 1u);
        EXPECT_EQ(mod.slot().objects.size(), 2u);
}

TEST_F(Pkcs11DecryptEc, PointFormsAsTheMechanismSays) {
        for (CK_FLAGS flags :
             {CKF_DERIVE | CKF_EC_UNCOMPRESS, CKF_DERIVE | CKF_EC_UNCOMPRESS | CKF_EC_COMPRESS, CKF_DERIVE}) {
                mod.slot().ecdh_flags = flags;
                Derived d = derive(uncompressed);
                EXPECT_EQ(d.r, 0) << d.log;
                EXPECT_EQ(d.secret, "secret:" + uncompressed);
        }
        EXPECT_EQ(mod.slot().objects.size(), 2u);
}

TEST_F(Pkcs11DecryptEc, RefusedBeforeTheToken) {
        mod.slot().ecdh_flags = CKF_DERIVE | CKF_EC_COMPRESS;
        std::string off_curve = uncompressed;
        off_curve.back() ^= 1;
        Derived d = derive(off_curve);
        EXPECT_EQ(d.r, -EINVAL);
        EXPECT_LOGGED(d.log, "Unable to decode an uncompressed EC point");

        // Neither RSA nor EC.
        mod.slot().objects[0].attributes[CKA_KEY_TYPE] = ulong_bytes(CKK_DSA);
        d = derive(uncompressed);
        EXPECT_EQ(d.r, -EOPNOTSUPP);
        EXPECT_LOGGED(d.log, "Unsupported private key type: 1");

        EXPECT_EQ(count_calls(mod.state(), "C_DeriveKey"), 0u);
        EXPECT_EQ(count_calls(mod.state(), "C_Decrypt"), 0u);
}

TEST(Pkcs11Decrypt, CallbackDataRelease) {
        // A borrowed buffer (here on the stack, which free() would not survive) stays alone.
        char borrowed[4] = "key";
        Pkcs11CryptDeviceCallbackData data = {};
        data.encrypted_key = borrowed;
        data.encrypted_key_size = sizeof borrowed;
        data.decrypted_key = strdup("secret");
        data.decrypted_key_size = 6;
        pkcs11_crypt_device_callback_data_release(&data);
        EXPECT_EQ(data.decrypted_key, nullptr);
        EXPECT_EQ(data.encrypted_key, borrowed);
        EXPECT_STREQ(borrowed, "key");

        data.encrypted_key = strdup("owned");
        data.free_encrypted_key = true;
        pkcs11_crypt_device_callback_data_release(&data);
        EXPECT_EQ(data.encrypted_key, nullptr);
}

} // namespace
