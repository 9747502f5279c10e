// Policy digests and names computed without a TPM, checked against hashes of their definitions, tpm2-tools and a
// software TPM's policy sessions; authorization values from PINs.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "digest-peer.h"
#include "hex.h"
#include "memory-util.h"
#include "poisoned.h"
#include "sha256.h"
#include "temp-dir.h"
#include "tpm2-policy.h"
#include "tpm2-test.h"

namespace {

using vxtest::to_hex;

std::string hex(const TPM2B_DIGEST &d) {
        return to_hex({d.buffer, d.size});
}

std::string sha256_hex(const std::vector<uint8_t> &data) {
        uint8_t d[SHA256_DIGEST_SIZE];
        sha256_direct(data.data(), data.size(), d);
        return to_hex(d);
}

TPM2B_DIGEST zero_digest() {
        TPM2B_DIGEST d = {};
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, nullptr, 0, false), 0);
        return d;
}

OwnedTpm2Context open(vxtest::Swtpm &tpm) {
        OwnedTpm2Context c;
        EXPECT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
        return c;
}

TEST(Tpm2Digest, ManyBuffers) {
        // Not extending with nothing: the 32 zero bytes a policy starts from, not the hash of nothing.
        TPM2B_DIGEST d = zero_digest();
        EXPECT_EQ(hex(d), std::string(64, '0'));

        const struct iovec data[] = {{.iov_base = const_cast<char *>("ab"), .iov_len = 2},
                                     {.iov_base = const_cast<char *>("c"), .iov_len = 1}};
        ASSERT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, data, 2, false), 0);
        EXPECT_EQ(hex(d), sha256_hex({'a', 'b', 'c'}));

        // Extending hashes the old value first; with no buffers, the old value alone.
        std::vector<uint8_t> old(d.buffer, d.buffer + 32);
        ASSERT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, nullptr, 0, true), 0);
        EXPECT_EQ(hex(d), sha256_hex(old));

        TPM2B_DIGEST digests[] = {d, zero_digest()};
        std::vector<uint8_t> joined(d.buffer, d.buffer + 32);
        joined.resize(64);
        TPM2B_DIGEST e = {};
        ASSERT_EQ(tpm2_digest_many_digests(TPM2_ALG_SHA256, &e, digests, 2, false), 0);
        EXPECT_EQ(hex(e), sha256_hex(joined));

        TPM2B_DIGEST short_digest = {.size = 20, .buffer = {7}};
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &short_digest, data, 2, true), -EOPNOTSUPP);
        EXPECT_EQ(short_digest.size, 20);
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA1, &d, data, 2, false), -EOPNOTSUPP);
}

TEST(Tpm2Digest, PinAuthValueIsTrimmed) {
        // PINs whose SHA-256 ends in one and in two zero bytes, found by counting.
        for (size_t zeros : {1, 2}) {
                std::string pin;
                uint8_t d[SHA256_DIGEST_SIZE];
                for (unsigned i = 0;; i++) {
                        pin = "pin" + std::to_string(i);
                        sha256_direct(pin.data(), pin.size(), d);
                        if (memeqbyte(0, d + 32 - zeros, zeros) && d[31 - zeros] != 0)
                                break;
                }
                TPM2B_AUTH auth = {};
                ASSERT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA256, pin.c_str(), &auth), 0);
                EXPECT_EQ(auth.size, 32 - zeros) << pin;
                EXPECT_EQ(memcmp(auth.buffer, d, auth.size), 0);
        }

        TPM2B_AUTH auth = {};
        ASSERT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA256, "1234", &auth), 0);
        EXPECT_EQ(auth.size, 32);
        EXPECT_EQ(hex(auth), sha256_hex({'1', '2', '3', '4'}));
        vxtest::Poisoned<TPM2B_AUTH> untouched;
        EXPECT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA384, "1234", untouched.put()), -EOPNOTSUPP);
        EXPECT_TRUE(untouched.untouched());
}

TEST(Tpm2PolicyCalculation, FromTheirDefinitions) {
        // SHA-256(32 zero bytes ‖ TPM2_CC_PolicyAuthValue).
        TPM2B_DIGEST d = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_auth_value(&d), 0);
        std::vector<uint8_t> input(32, 0);
        input.insert(input.end(), {0x00, 0x00, 0x01, 0x6B});
        EXPECT_EQ(hex(d), sha256_hex(input));
        EXPECT_EQ(hex(d), "8fcd2169ab92694e0c633f1ab772842b8241bbc20288981fc7ac1eddc1fddb0e");

        // PolicySigned extends twice: with the command and the name, then with the empty policyRef alone.
        TPM2B_NAME name = {.size = 34, .name = {0x00, 0x0B, 1, 2, 3}};
        d = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_signed(&d, &name), 0);
        std::vector<uint8_t> first(32, 0);
        first.insert(first.end(), {0x00, 0x00, 0x01, 0x60});
        first.insert(first.end(), name.name, name.name + name.size);
        uint8_t step1[32];
        sha256_direct(first.data(), first.size(), step1);
        EXPECT_EQ(hex(d), sha256_hex({step1, step1 + 32}));

        // An NV index is named as once written, whether or not the area says so already.
        TPM2B_NV_PUBLIC nv = {
                .nvPublic = {
                        .nvIndex = 0x01800001, .nameAlg = TPM2_ALG_SHA256, .attributes = 0x00021008, .dataSize = 34}};
        TPM2B_DIGEST a = zero_digest(), b = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_authorize_nv(&nv, &a), 0);
        nv.nvPublic.attributes |= TPMA_NV_WRITTEN;
        ASSERT_EQ(tpm2_calculate_policy_authorize_nv(&nv, &b), 0);
        EXPECT_EQ(hex(a), hex(b));
        EXPECT_NE(hex(a), std::string(64, '0'));

        TPM2B_NAME nv_name;
        ASSERT_EQ(tpm2_calculate_nv_index_name(&nv.nvPublic, &nv_name), 0);
        EXPECT_EQ(nv_name.size, 34);
        nv.nvPublic.nameAlg = TPM2_ALG_SHA1;
        EXPECT_EQ(tpm2_calculate_nv_index_name(&nv.nvPublic, &nv_name), -EOPNOTSUPP);
}

TEST(Tpm2PolicyCalculation, MatchesToolsAndSoftwareTpm) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = open(tpm);

                // tpm2-tools' trial session computes the same PolicyAuthValue digest.
                vxtest::TempDir dir("policy");
                tpm.tool("tpm2_startauthsession -S " + dir / "session.ctx");
                tpm.tool("tpm2_policyauthvalue -S " + dir / "session.ctx" + " -L " + dir / "policy.bin");
                tpm.tool("tpm2_flushcontext " + dir / "session.ctx");
                std::string peer = vxtest::read_file(dir / "policy.bin");
                TPM2B_DIGEST d = zero_digest();
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&d), 0);
                EXPECT_EQ(hex(d), to_hex({reinterpret_cast<const uint8_t *>(peer.data()), peer.size()}));

                // Our name of the SRK's public area is the one tpm2-tools reads from the TPM.
                OwnedEsys<TPM2B_PUBLIC> srk_public;
                OwnedTpm2Handle srk;
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, srk_public.put(), nullptr, nullptr, srk.put()), 0);
                TPM2B_NAME name;
                ASSERT_EQ(tpm2_calculate_pubkey_name(&srk_public->publicArea, &name), 0);
                ASSERT_EQ(name.size, 34);
                EXPECT_EQ(name.name[0], 0x00);
                EXPECT_EQ(name.name[1], 0x0B);
                tpm.tool("tpm2_readpublic -c 0x81000001 -n " + dir / "name.bin");
                std::string peer_name = vxtest::read_file(dir / "name.bin");
                EXPECT_EQ(to_hex({name.name, name.size}),
                          to_hex({reinterpret_cast<const uint8_t *>(peer_name.data()), peer_name.size()}));

                // A policy session under an encryption session: the TPM's digest is the calculated one.
                OwnedTpm2Handle encryption, policy;
                ASSERT_EQ(tpm2_make_encryption_session(c.get(), srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), policy.put()), 0);
                OwnedEsys<TPM2B_DIGEST> session_digest;
                ASSERT_EQ(tpm2_policy_auth_value(c.get(), policy.get(), session_digest.put()), 0);
                EXPECT_EQ(hex(*session_digest), hex(d));

                // A session without parameter encryption cannot accompany a policy session.
                OwnedTpm2Handle other;
                EXPECT_EQ(tpm2_make_policy_session(c.get(), srk.get(), policy.get(), other.put()), -EINVAL);
                EXPECT_EQ(other, nullptr);

                // PolicySigned with an HMAC key loaded from outside, against its calculation from the key's name.
                const uint8_t key[32] = {1, 2, 3, 4, 5};
                TPM2B_PUBLIC hmac_public = {
                        .publicArea =
                                {
                                        .type = TPM2_ALG_KEYEDHASH,
                                        .nameAlg = TPM2_ALG_SHA256,
                                        .objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_USERWITHAUTH,
                                        .parameters =
                                                {.keyedHashDetail =
                                                         {.scheme = {.scheme = TPM2_ALG_HMAC,
                                                                     .details = {.hmac = {.hashAlg =
                                                                                                  TPM2_ALG_SHA256}}}}},
                                },
                };
                TPM2B_SENSITIVE hmac_private = {.sensitiveArea = {.sensitiveType = TPM2_ALG_KEYEDHASH}};
                hmac_private.sensitiveArea.sensitive.bits.size = sizeof key;
                memcpy(hmac_private.sensitiveArea.sensitive.bits.buffer, key, sizeof key);
                // The public area commits to the key through its unique field: H(seed ‖ key), here with a zero seed.
                hmac_private.sensitiveArea.seedValue.size = 32;
                std::vector<uint8_t> seeded(32, 0);
                seeded.insert(seeded.end(), key, key + sizeof key);
                hmac_public.publicArea.unique.keyedHash.size = 32;
                sha256_direct(seeded.data(), seeded.size(), hmac_public.publicArea.unique.keyedHash.buffer);

                OwnedTpm2Handle hmac_key;
                ASSERT_EQ(tpm2_load_external(c.get(), nullptr, &hmac_public, &hmac_private, hmac_key.put()), 0);
                OwnedEsys<TPM2B_NAME> key_name;
                ASSERT_EQ(tpm2_get_name(c.get(), hmac_key.get(), key_name.put()), 0);

                OwnedTpm2Handle signed_policy;
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), signed_policy.put()), 0);
                const struct iovec key_iov = {.iov_base = const_cast<uint8_t *>(key), .iov_len = sizeof key};
                OwnedEsys<TPM2B_DIGEST> signed_digest;
                ASSERT_EQ(tpm2_policy_signed_hmac_sha256(c.get(), signed_policy.get(), hmac_key.get(), &key_iov,
                                                         signed_digest.put()),
                          0);
                TPM2B_DIGEST calculated = zero_digest();
                ASSERT_EQ(tpm2_calculate_policy_signed(&calculated, key_name.get()), 0);
                EXPECT_EQ(hex(*signed_digest), hex(calculated));
        });
}

} // namespace
