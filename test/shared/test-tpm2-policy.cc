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
#include "json-text.h"
#include "memory-util.h"
#include "poisoned.h"
#include "sha256.h"
#include "temp-dir.h"
#include "sandbox.h"
#include "tpm2-blob.h"
#include "tpm2-pcr-read.h"
#include "tpm2-policy.h"
#include "tpm2-test.h"

namespace {

using vxtest::to_hex;

// Converts the first size bytes and nothing after them, so two digests of different lengths give
// different strings even when they share their leading bytes. It serves TPM2B_AUTH values too,
// which have the same layout.
std::string hex(const TPM2B_DIGEST &d) {
        return to_hex({d.buffer, d.size});
}

// Hashes in one call the bytes a test has joined by hand. Most expected digests here come from it,
// so the layout of what is hashed is spelled out in the test rather than taken from the function
// under test.
std::string sha256_hex(const std::vector<uint8_t> &data) {
        uint8_t d[SHA256_DIGEST_SIZE];
        sha256_direct(data.data(), data.size(), d);
        return to_hex(d);
}

// The value each calculated policy is extended from, made by the code under test itself. A failure
// is recorded with EXPECT because ASSERT can't be used in a function that returns a value.
TPM2B_DIGEST zero_digest() {
        TPM2B_DIGEST d = {};
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, nullptr, 0, false), 0);
        return d;
}

TEST(Tpm2Digest, ManyBuffers) {
        // Not extending with nothing: the 32 zero bytes a policy starts from, not the hash of nothing.
        TPM2B_DIGEST d = zero_digest();
        EXPECT_EQ(hex(d), std::string(64, '0'));

        // Split as 2 and 1 bytes but expected to hash like the three bytes "abc" in one piece:
        // neither lengths nor separators go in between. The casts are there because iov_base is
        // not a pointer to const.
        const struct iovec data[] = {{.iov_base = const_cast<char *>("ab"), .iov_len = 2},
                                     {.iov_base = const_cast<char *>("c"), .iov_len = 1}};
        ASSERT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, data, 2, false), 0);
        EXPECT_EQ(hex(d), sha256_hex({'a', 'b', 'c'}));

        // Extending hashes the old value first; with no buffers, the old value alone.
        std::vector<uint8_t> old(d.buffer, d.buffer + 32);
        // The result is written over d, the same object the old value is read from, which is why
        // old was copied out beforehand. From here on d holds the hash of the hash of "abc".
        ASSERT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &d, nullptr, 0, true), 0);
        EXPECT_EQ(hex(d), sha256_hex(old));

        // The array takes copies, so the second element is a digest of 32 zero bytes. In joined
        // those are the bytes 32 to 63, which resize adds as zeros.
        TPM2B_DIGEST digests[] = {d, zero_digest()};
        std::vector<uint8_t> joined(d.buffer, d.buffer + 32);
        joined.resize(64);
        TPM2B_DIGEST e = {};
        ASSERT_EQ(tpm2_digest_many_digests(TPM2_ALG_SHA256, &e, digests, 2, false), 0);
        EXPECT_EQ(hex(e), sha256_hex(joined));

        // Extending needs an old value as long as the algorithm's digest: 20 bytes are not the 32
        // of SHA-256. The refused call must leave the size as it was.
        TPM2B_DIGEST short_digest = {.size = 20, .buffer = {7}};
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA256, &short_digest, data, 2, true), -EOPNOTSUPP);
        EXPECT_EQ(short_digest.size, 20);
        // Another algorithm is refused even without extending, when the old value in d would play
        // no part.
        EXPECT_EQ(tpm2_digest_many(TPM2_ALG_SHA1, &d, data, 2, false), -EOPNOTSUPP);
}

TEST(Tpm2Digest, PinAuthValueIsTrimmed) {
        // PINs whose SHA-256 ends in one and in two zero bytes, found by counting.
        for (size_t zeros : {1, 2}) {
                std::string pin;
                uint8_t d[SHA256_DIGEST_SIZE];
                // The loop needs no bound: about one hash in 256 ends in one zero byte and about
                // one in 65536 in two. Counting from 0 finds the same PINs on each run, so a
                // failure can be repeated.
                for (unsigned i = 0;; i++) {
                        pin = "pin" + std::to_string(i);
                        sha256_direct(pin.data(), pin.size(), d);
                        // The byte before the zeros has to be nonzero, or the trimmed length would
                        // come out shorter than expected. For zeros = 2 this means d[30] and d[31]
                        // are 0 and d[29] is not.
                        if (memeqbyte(0, d + 32 - zeros, zeros) && d[31 - zeros] != 0)
                                break;
                }
                TPM2B_AUTH auth = {};
                ASSERT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA256, pin.c_str(), &auth), 0);
                // Trailing zero bytes are cut from the hash, leaving 31 bytes for one zero and 30
                // for two. The TPM drops trailing zeros of authorization values as well, so an
                // untrimmed value would give a different HMAC key.
                EXPECT_EQ(auth.size, 32 - zeros) << pin;
                EXPECT_EQ(memcmp(auth.buffer, d, auth.size), 0);
        }

        // The hash of "1234" ends in a nonzero byte, so nothing is trimmed and all 32 bytes stay.
        TPM2B_AUTH auth = {};
        ASSERT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA256, "1234", &auth), 0);
        EXPECT_EQ(auth.size, 32);
        EXPECT_EQ(hex(auth), sha256_hex({'1', '2', '3', '4'}));
        // The output memory is marked before the call, so a refusal that had already written part
        // of it would show up.
        vxtest::Poisoned<TPM2B_AUTH> untouched;
        EXPECT_EQ(tpm2_auth_value_from_pin(TPM2_ALG_SHA384, "1234", untouched.put()), -EOPNOTSUPP);
        EXPECT_TRUE(untouched.untouched());
}

TEST(Tpm2PolicyCalculation, FromTheirDefinitions) {
        // SHA-256(32 zero bytes ‖ TPM2_CC_PolicyAuthValue).
        TPM2B_DIGEST d = zero_digest();
        // The calculation extends d in place. What it yields depends on what d held, hence the
        // fresh zero digest first.
        ASSERT_EQ(tpm2_calculate_policy_auth_value(&d), 0);
        std::vector<uint8_t> input(32, 0);
        // The command code goes in as four bytes, most significant first, whatever the byte order
        // of the host. The hash input is 36 bytes long.
        input.insert(input.end(), {0x00, 0x00, 0x01, 0x6B});
        EXPECT_EQ(hex(d), sha256_hex(input));
        // The same digest as a literal, so that a mistake in how input is put together can't pass
        // unseen.
        EXPECT_EQ(hex(d), "8fcd2169ab92694e0c633f1ab772842b8241bbc20288981fc7ac1eddc1fddb0e");

        // PolicySigned extends twice: with the command and the name, then with the empty policyRef alone.
        TPM2B_NAME name = {.size = 34, .name = {0x00, 0x0B, 1, 2, 3}};
        d = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_signed(&d, &name), 0);
        // 32 bytes of old digest, 4 of command code and 34 of name make 70. The name counts as two
        // bytes of algorithm, 0x000B for SHA-256, and 32 of digest; its own size field is not
        // hashed.
        std::vector<uint8_t> first(32, 0);
        first.insert(first.end(), {0x00, 0x00, 0x01, 0x60});
        first.insert(first.end(), name.name, name.name + name.size);
        uint8_t step1[32];
        sha256_direct(first.data(), first.size(), step1);
        // The empty policyRef adds no bytes, but the second hash is still made, so the result is
        // the hash of step1 and not step1 itself.
        EXPECT_EQ(hex(d), sha256_hex({step1, step1 + 32}));

        // An NV index is named as once written, whether or not the area says so already.
        TPM2B_NV_PUBLIC nv = {
                .nvPublic = {
                        .nvIndex = 0x01800001, .nameAlg = TPM2_ALG_SHA256, .attributes = 0x00021008, .dataSize = 34}};
        // Both start from zero, so a difference between them could come from nothing but the
        // attributes, which change between the two calls.
        TPM2B_DIGEST a = zero_digest(), b = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_authorize_nv(&nv, &a), 0);
        // The attributes are part of what the index name hashes. Equal digests therefore show that
        // the calculation sets this bit itself when the caller has not.
        nv.nvPublic.attributes |= TPMA_NV_WRITTEN;
        ASSERT_EQ(tpm2_calculate_policy_authorize_nv(&nv, &b), 0);
        EXPECT_EQ(hex(a), hex(b));
        // Two digests that were both left at zero would also be equal; this rules that out.
        EXPECT_NE(hex(a), std::string(64, '0'));

        TPM2B_NAME nv_name;
        // As with a key, the name is two bytes of algorithm and 32 of SHA-256. An index named with
        // another hash is refused instead of being given a name of another length.
        ASSERT_EQ(tpm2_calculate_nv_index_name(&nv.nvPublic, &nv_name), 0);
        EXPECT_EQ(nv_name.size, 34);
        nv.nvPublic.nameAlg = TPM2_ALG_SHA1;
        EXPECT_EQ(tpm2_calculate_nv_index_name(&nv.nvPublic, &nv_name), -EOPNOTSUPP);
}

TEST(Tpm2PolicyCalculation, MatchesToolsAndSoftwareTpm) {
        // The body is a lambda run against a live software TPM. A failed ASSERT returns from the
        // lambda alone, so whatever follows with_swtpm in a test would still run.
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);

                // tpm2-tools' trial session computes the same PolicyAuthValue digest.
                vxtest::TempDir dir("policy");
                // Started without an option for a real policy session, the tool opens a trial
                // session, which computes a digest but authorizes nothing. Each tool is a process
                // of its own, so the session travels between them in session.ctx, and the flush
                // gives its slot back to the TPM. The / binds tighter than the +, so the path is
                // formed before it is appended.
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
                // Compared with >= 0 because positive results count as success here, unlike the
                // calls checked for exactly 0. The handle in srk is needed by each session made
                // below.
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, srk_public.put(), nullptr, nullptr, srk.put()), 0);
                TPM2B_NAME name;
                ASSERT_EQ(tpm2_calculate_pubkey_name(&srk_public->publicArea, &name), 0);
                ASSERT_EQ(name.size, 34);
                EXPECT_EQ(name.name[0], 0x00);
                EXPECT_EQ(name.name[1], 0x0B);
                // The tool looks the key up by its persistent handle. Equal names mean equal
                // public areas, so this also shows that the SRK returned above is the one stored
                // there.
                tpm.tool("tpm2_readpublic -c 0x81000001 -n " + dir / "name.bin");
                std::string peer_name = vxtest::read_file(dir / "name.bin");
                EXPECT_EQ(to_hex({name.name, name.size}),
                          to_hex({reinterpret_cast<const uint8_t *>(peer_name.data()), peer_name.size()}));

                // A policy session under an encryption session: the TPM's digest is the calculated one.
                OwnedTpm2Handle encryption, policy;
                // The order is fixed by what each step takes: the encryption session needs the
                // SRK, and the policy session needs both.
                ASSERT_EQ(tpm2_make_encryption_session(c.get(), srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), policy.put()), 0);
                OwnedEsys<TPM2B_DIGEST> session_digest;
                // The session starts from the zero digest as the calculation did, so after the
                // same single step it has to hold d.
                ASSERT_EQ(tpm2_policy_auth_value(c.get(), policy.get(), session_digest.put()), 0);
                EXPECT_EQ(hex(*session_digest), hex(d));

                // A session without parameter encryption cannot accompany a policy session.
                OwnedTpm2Handle other;
                // The policy session stands where the encryption session belongs. The call must
                // fail and hand out no handle, which the null check on other confirms.
                EXPECT_EQ(tpm2_make_policy_session(c.get(), srk.get(), policy.get(), other.put()), -EINVAL);
                EXPECT_EQ(other, nullptr);

                // PolicySigned with an HMAC key loaded from outside, against its calculation from the key's name.
                const uint8_t key[32] = {1, 2, 3, 4, 5};
                // A keyed-hash object that signs by HMAC with SHA-256, the hash that
                // tpm2_policy_signed_hmac_sha256 works with. Its unique field stays empty here
                // because it is derived from the private part, which is put together next.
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
                // The key bytes belong in the sensitive part. Their length is set apart from the
                // buffer, and all 32 count, including the zeros after the first five.
                TPM2B_SENSITIVE hmac_private = {.sensitiveArea = {.sensitiveType = TPM2_ALG_KEYEDHASH}};
                hmac_private.sensitiveArea.sensitive.bits.size = sizeof key;
                memcpy(hmac_private.sensitiveArea.sensitive.bits.buffer, key, sizeof key);
                // The public area commits to the key through its unique field: H(seed ‖ key), here with a zero seed.
                hmac_private.sensitiveArea.seedValue.size = 32;
                // The 64 bytes hashed are the seed of 32 zeros, then the key. When both parts of
                // an object are loaded the TPM checks that they belong together, so a unique field
                // made in another order or from the key alone would be turned down.
                std::vector<uint8_t> seeded(32, 0);
                seeded.insert(seeded.end(), key, key + sizeof key);
                hmac_public.publicArea.unique.keyedHash.size = 32;
                sha256_direct(seeded.data(), seeded.size(), hmac_public.publicArea.unique.keyedHash.buffer);

                OwnedTpm2Handle hmac_key;
                ASSERT_EQ(tpm2_load_external(c.get(), nullptr, &hmac_public, &hmac_private, hmac_key.put()), 0);
                // The name comes from the TPM rather than from our own calculation, so a mismatch
                // below points at the policy and not at the naming.
                OwnedEsys<TPM2B_NAME> key_name;
                ASSERT_EQ(tpm2_get_name(c.get(), hmac_key.get(), key_name.put()), 0);

                OwnedTpm2Handle signed_policy;
                // The first session already carries PolicyAuthValue. PolicySigned extends what is
                // there, so it needs a session that still holds the zero digest to match a
                // calculation from zero.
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

// A full-length digest that is easy to tell apart in a failure message. filled(0xAA) equals the
// digest written in hex as 64 times 'a', which lets tests mix text and binary forms.
TPM2B_DIGEST filled(uint8_t byte) {
        TPM2B_DIGEST d = {.size = 32};
        memset(d.buffer, byte, 32);
        return d;
}

// Undoes to_hex two digits at a time: "c5" becomes the byte 0xC5. An odd digit at the end is
// dropped, and a pair that doesn't start with a hex digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string &h) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
                v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return v;
}

// A prediction guarded for the test's scope, read from its JSON form per bank.
struct Prediction : Tpm2PCRPrediction {
        // The base is zeroed so that add can fill it and the destructor has a defined state to
        // release, even if nothing was added.
        Prediction() : Tpm2PCRPrediction{} {}
        ~Prediction() { tpm2_pcr_prediction_done(this); }
        // A copy would share the values with the original, and both destructors would release
        // them.
        Prediction(const Prediction &) = delete;
        // Builds text such as [{"pcr":8,"values":["bb…","cc…"]}] and has it read into the bank
        // alg. Calls add up, so one prediction can cover several PCRs and banks. A failed ASSERT
        // ends add but not the calling test.
        void add(uint16_t alg, unsigned pcr, const std::vector<std::string> &values) {
                std::string text = "[{\"pcr\":" + std::to_string(pcr) + ",\"values\":[";
                for (size_t i = 0; i < values.size(); i++)
                        text += (i ? ",\"" : "\"") + values[i] + "\"";
                text += "]}]";
                ASSERT_EQ(tpm2_pcr_prediction_from_json(this, alg, vxtest::json_parse(text.c_str()).get()), 0) << text;
        }
};

TEST(Tpm2PolicyCalculation, OrResetsAndTakesOneToEightBranches) {
        // One more than a policy OR can take, so that the case with n = 9 still points at real
        // digests. They all differ, which makes a swapped or repeated branch change the result.
        const TPM2B_DIGEST branches[9] = {filled(0xA1), filled(0xB2), filled(3), filled(4), filled(5),
                                          filled(6),    filled(7),    filled(8), filled(9)};
        // Both ends of the range and one step past each. The TPM's digest list has room for eight,
        // and no branches at all would be a policy that nothing can meet.
        struct {
                size_t n;
                int want;
        } cases[] = {{0, -EINVAL}, {1, 0}, {2, 0}, {8, 0}, {9, -E2BIG}};
        for (const auto &t : cases) {
                // Whatever the digest held before, OR starts over from zero.
                TPM2B_DIGEST d = filled(0xEE);
                // A refused count must leave the digest as it was. With 0xEE in it beforehand, a
                // reset to zero done before the check would be noticed.
                EXPECT_EQ(tpm2_calculate_policy_or(branches, t.n, &d), t.want) << t.n;
                if (t.want < 0) {
                        EXPECT_EQ(hex(d), hex(filled(0xEE))) << t.n;
                        continue;
                }
                // The input is the zero digest, the command code and the branches in the order
                // given: 68 bytes for one branch and 292 for eight. A single branch is hashed too
                // and does not stand for itself.
                std::vector<uint8_t> input(32, 0);
                input.insert(input.end(), {0x00, 0x00, 0x01, 0x71});
                for (size_t i = 0; i < t.n; i++)
                        input.insert(input.end(), branches[i].buffer, branches[i].buffer + 32);
                EXPECT_EQ(hex(d), sha256_hex(input)) << t.n;
        }
}

TEST(Tpm2PolicyCalculation, AuthorizeAndSealingPolicyOrder) {
        // Just enough of an RSA public area to be named. The algorithms, attributes and sizes all
        // go into the name, so changing one here changes each digest derived from it.
        TPM2B_PUBLIC key = {.publicArea = {.type = TPM2_ALG_RSA,
                                           .nameAlg = TPM2_ALG_SHA256,
                                           .objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_USERWITHAUTH,
                                           .parameters = {.rsaDetail = {.symmetric = {.algorithm = TPM2_ALG_NULL},
                                                                        .scheme = {.scheme = TPM2_ALG_NULL},
                                                                        .keyBits = 2048}}}};
        // 256 bytes are the 2048 bits declared above. The modulus need not be a real one, as
        // nothing is verified with it and it is merely hashed into the name.
        key.publicArea.unique.rsa.size = 256;
        memset(key.publicArea.unique.rsa.buffer, 0xC5, 256);
        TPM2B_NAME name;
        ASSERT_EQ(tpm2_calculate_pubkey_name(&key.publicArea, &name), 0);

        // SHA-256(SHA-256(zero ‖ PolicyAuthorize ‖ name) ‖ reference); no reference is the empty one.
        std::vector<uint8_t> first(32, 0);
        first.insert(first.end(), {0x00, 0x00, 0x01, 0x6A});
        first.insert(first.end(), name.name, name.name + name.size);
        std::vector<uint8_t> step = unhex(sha256_hex(first));
        // Two digests start at 0x77 and one at zero. That none and empty agree in the end shows
        // that PolicyAuthorize discards what the digest held, as OR does.
        TPM2B_DIGEST none = filled(0x77), empty_ref = zero_digest(), ref = filled(0x42);
        TPM2B_DIGEST with_ref = filled(0x77);
        empty_ref.size = 0;
        TPM2B_DIGEST empty = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_authorize(&key, nullptr, &none), 0);
        ASSERT_EQ(tpm2_calculate_policy_authorize(&key, &empty_ref, &empty), 0);
        ASSERT_EQ(tpm2_calculate_policy_authorize(&key, &ref, &with_ref), 0);
        EXPECT_EQ(hex(none), sha256_hex(step));
        EXPECT_EQ(hex(empty), hex(none));
        std::vector<uint8_t> refd = step;
        // The reference goes into the second hash, after the 32 bytes of step, so that hash covers
        // 64 bytes here and 32 without a reference.
        refd.insert(refd.end(), ref.buffer, ref.buffer + 32);
        EXPECT_EQ(hex(with_ref), sha256_hex(refd));

        // Key, PCRs and PIN in that order; any other order is another digest.
        Tpm2PCRValue pcrs[] = {
                {0, TPM2_ALG_SHA256, filled(1)}, {7, TPM2_ALG_SHA256, filled(2)}, {11, TPM2_ALG_SHA256, filled(3)}};
        // The combined function gets the key, three PCRs and the PIN flag at once; in_order
        // repeats that with the single steps, each extending the result of the one before.
        TPM2B_DIGEST sealing = zero_digest();
        ASSERT_EQ(tpm2_calculate_sealing_policy(pcrs, 3, &key, true, nullptr, &sealing), 0);
        TPM2B_DIGEST in_order = zero_digest(), reordered = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_authorize(&key, nullptr, &in_order), 0);
        ASSERT_EQ(tpm2_calculate_policy_pcr(pcrs, 3, &in_order), 0);
        ASSERT_EQ(tpm2_calculate_policy_auth_value(&in_order), 0);
        EXPECT_EQ(hex(sealing), hex(in_order));
        // PolicyAuthorize starts over, so the PCR step made before it is lost and reordered ends
        // up as the digest of key and PIN alone. With the key first, the PCRs stay part of the
        // policy.
        ASSERT_EQ(tpm2_calculate_policy_pcr(pcrs, 3, &reordered), 0);
        ASSERT_EQ(tpm2_calculate_policy_authorize(&key, nullptr, &reordered), 0);
        ASSERT_EQ(tpm2_calculate_policy_auth_value(&reordered), 0);
        EXPECT_NE(hex(sealing), hex(reordered));

        // Nothing asked for leaves the zero digest; a key and a pinseal policy together are refused.
        TPM2B_DIGEST nothing = zero_digest();
        ASSERT_EQ(tpm2_calculate_sealing_policy(nullptr, 0, nullptr, false, nullptr, &nothing), 0);
        EXPECT_EQ(hex(nothing), std::string(64, '0'));
        // A pointer that isn't null counts as a pinseal policy, even with all its fields zero.
        Tpm2PinsealPolicy pinseal = {};
        EXPECT_EQ(tpm2_calculate_sealing_policy(nullptr, 0, &key, false, &pinseal, &nothing), -EOPNOTSUPP);
}

TEST(Tpm2PolicyCalculation, SuperPcrFromItsParts) {
        // The prediction takes values as hex text and the direct calculation as bytes: 64 times
        // 'a' is the same value as filled(0xAA), and likewise for b and c.
        const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
        TPM2B_DIGEST da = filled(0xAA), db = filled(0xBB), dc = filled(0xCC);

        // PCR 4 holds one value, PCR 8 one of two; PCR 9 is in the mask without values and PCR 5 has a second value
        // only in another bank: both count as what they hold in this bank.
        Prediction p;
        // PCR 5 is added after PCR 8 on purpose of no order being kept here: the expected digest
        // below lists 4 and 5 together, ahead of 8. The SHA-1 value has 40 digits and must not
        // turn PCR 5 into one with two values.
        p.add(TPM2_ALG_SHA256, 4, {a});
        p.add(TPM2_ALG_SHA256, 8, {b, c});
        p.add(TPM2_ALG_SHA256, 5, {c});
        p.add(TPM2_ALG_SHA1, 5, {std::string(40, 'd')});
        p.pcrs |= UINT32_C(1) << 9;
        TPM2B_DIGEST got = zero_digest();
        ASSERT_EQ(tpm2_calculate_policy_super_pcr(&p, TPM2_ALG_SHA256, &got), 0);

        // The expected digest by hand: PCRs with a single value go into one PolicyPCR, in
        // ascending order.
        TPM2B_DIGEST want = zero_digest();
        const Tpm2PCRValue singles[] = {{4, TPM2_ALG_SHA256, da}, {5, TPM2_ALG_SHA256, dc}};
        ASSERT_EQ(tpm2_calculate_policy_pcr(singles, 2, &want), 0);
        // Both branches continue from the digest of the single values. OR forgets what came before
        // it, so PCRs 4 and 5 stay bound only because each branch already contains them.
        TPM2B_DIGEST branches[2] = {want, want};
        const Tpm2PCRValue vb = {8, TPM2_ALG_SHA256, db}, vc = {8, TPM2_ALG_SHA256, dc};
        ASSERT_EQ(tpm2_calculate_policy_pcr(&vb, 1, &branches[0]), 0);
        ASSERT_EQ(tpm2_calculate_policy_pcr(&vc, 1, &branches[1]), 0);
        ASSERT_EQ(tpm2_calculate_policy_or(branches, 2, &want), 0);
        EXPECT_EQ(hex(got), hex(want));

        // Nine values for one PCR are too many; the digest stays as it was.
        Prediction nine;
        std::vector<std::string> values;
        for (char ch = '1'; ch <= '9'; ch++)
                values.emplace_back(64, ch);
        // The digits '1' to '9' give nine distinct values, one more than an OR can hold as
        // branches.
        nine.add(TPM2_ALG_SHA256, 8, values);
        TPM2B_DIGEST d = zero_digest();
        EXPECT_EQ(tpm2_calculate_policy_super_pcr(&nine, TPM2_ALG_SHA256, &d), -E2BIG);
        EXPECT_EQ(hex(d), std::string(64, '0'));
}

// A trial session of tpm2-tools given verb, its policy as hex.
std::string tools_policy(vxtest::Swtpm &tpm, const vxtest::TempDir &dir, const std::string &verb) {
        // One trial session per call, flushed before the result is read so that it takes no slot
        // from the test's own sessions. verb is the command without -S and -L, which are added
        // here. The files in dir are reused, so each call overwrites the result of the last.
        tpm.tool("tpm2_startauthsession -S " + dir / "trial.ctx");
        tpm.tool(verb + " -S " + dir / "trial.ctx" + " -L " + dir / "trial.bin");
        tpm.tool("tpm2_flushcontext " + dir / "trial.ctx");
        std::string peer = vxtest::read_file(dir / "trial.bin");
        return to_hex({reinterpret_cast<const uint8_t *>(peer.data()), peer.size()});
}

// The SRK and one encryption session, shared by the policy sessions of a test. The tests declare
// it after the context, so its handles are released while the context still exists.
struct Sessions {
        OwnedEsys<TPM2B_PUBLIC> srk_public;
        OwnedTpm2Handle srk, encryption;
        // Has to run before policy, which uses both handles. A failed ASSERT here leaves just this
        // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        void open(Tpm2Context *c) {
                ASSERT_GE(tpm2_get_or_create_srk(c, nullptr, srk_public.put(), nullptr, nullptr, srk.put()), 0);
                ASSERT_EQ(tpm2_make_encryption_session(c, srk.get(), nullptr, encryption.put()), 0);
        }
        // Each call gives a new session with the zero digest, as needed for a comparison with a
        // calculation from zero. The caller owns it, and it takes up a place in the TPM until the
        // handle goes.
        OwnedTpm2Handle policy(Tpm2Context *c) {
                OwnedTpm2Handle s;
                EXPECT_EQ(tpm2_make_policy_session(c, srk.get(), encryption.get(), s.put()), 0);
                return s;
        }
};

TEST(Tpm2PolicySession, PcrAndOrAgreeWithCalculationAndTools) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sessions s;
                ASSERT_NO_FATAL_FAILURE(s.open(c.get()));
                vxtest::TempDir dir("policy");
                // Gives PCRs 7 and 11 values of their own, so that mixing them up with each other
                // or with PCR 0 changes the digest.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7') + " 11:sha256=" + std::string(64, 'b'));

                // The mask and the text name the same PCRs for the two implementations; a new case
                // has to keep them in step.
                struct {
                        uint32_t mask;
                        const char *tools;
                } pcr_cases[] = {{UINT32_C(1) << 7, "sha256:7"},
                                 {(UINT32_C(1) << 0) | (UINT32_C(1) << 7) | (UINT32_C(1) << 11), "sha256:0,7,11"}};
                for (const auto &t : pcr_cases) {
                        TPML_PCR_SELECTION selection;
                        tpm2_tpml_pcr_selection_from_mask(t.mask, TPM2_ALG_SHA256, &selection);
                        Tpm2PCRValue *raw = nullptr;
                        size_t n = 0;
                        ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, &raw, &n), 0);
                        // The array from the read is allocated for the caller. Taking it over at
                        // once frees it even when a later ASSERT leaves the lambda.
                        Owned<Tpm2PCRValue, free> values{raw};
                        TPM2B_DIGEST calculated = zero_digest();
                        ASSERT_EQ(tpm2_calculate_policy_pcr(values.get(), n, &calculated), 0);

                        OwnedTpm2Handle session = s.policy(c.get());
                        OwnedEsys<TPM2B_DIGEST> online;
                        // The session gets the selection without the values read above, so the TPM
                        // hashes what its PCRs hold now. The three digests agree because no PCR is
                        // extended between the read and the last of them.
                        ASSERT_EQ(tpm2_policy_pcr(c.get(), session.get(), &selection, online.put()), 0);
                        EXPECT_EQ(hex(*online), hex(calculated)) << t.tools;
                        EXPECT_EQ(tools_policy(tpm, dir, std::string("tpm2_policypcr -l ") + t.tools), hex(calculated))
                                << t.tools;
                }

                // OR of 2 and 8 branches, one of them the session's digest so far.
                TPM2B_DIGEST auth = zero_digest();
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&auth), 0);
                for (size_t n : {2, 8}) {
                        std::vector<TPM2B_DIGEST> branches;
                        std::string list;
                        for (size_t i = 0; i < n; i++) {
                                // The last branch is the digest the session will have after
                                // PolicyAuthValue. The others are fillers, 0x10 for the first and
                                // 0x16 for the seventh, that no session here reaches.
                                branches.push_back(i == n - 1 ? auth : filled(static_cast<uint8_t>(0x10 + i)));
                                std::string f = dir / ("branch" + std::to_string(i));
                                // The tool reads each branch as 32 raw bytes from a file. The
                                // files are listed in the order of the vector, since the order of
                                // branches is part of the hash.
                                vxtest::write_file(f, {reinterpret_cast<const char *>(branches[i].buffer), 32});
                                list += (i ? "," : "") + f;
                        }
                        TPM2B_DIGEST calculated = zero_digest();
                        ASSERT_EQ(tpm2_calculate_policy_or(branches.data(), n, &calculated), 0);

                        OwnedTpm2Handle session = s.policy(c.get());
                        // Brings the session to the digest in auth. Without this step it would
                        // still be at zero, which is none of the branches, and the TPM would
                        // refuse the OR.
                        ASSERT_EQ(tpm2_policy_auth_value(c.get(), session.get(), nullptr), 0);
                        OwnedEsys<TPM2B_DIGEST> online;
                        ASSERT_EQ(tpm2_policy_or(c.get(), session.get(), branches.data(), n, online.put()), 0);
                        EXPECT_EQ(hex(*online), hex(calculated)) << n;
                        EXPECT_EQ(tools_policy(tpm, dir, "tpm2_policyor -l sha256:" + list), hex(calculated)) << n;
                }

                // Nine branches are not sent; a session whose digest is no branch is refused by the TPM.
                TPM2B_DIGEST nine[9] = {};
                OwnedTpm2Handle session = s.policy(c.get());
                // The online call answers -EOPNOTSUPP where the calculation answers -E2BIG.
                // Nothing is sent, so the session stays usable and still holds the zero digest for
                // the next check.
                EXPECT_EQ(tpm2_policy_or(c.get(), session.get(), nine, 9, nullptr), -EOPNOTSUPP);
                TPM2B_DIGEST others[2] = {filled(1), filled(2)};
                EXPECT_EQ(tpm2_policy_or(c.get(), session.get(), others, 2, nullptr), -ENOTRECOVERABLE);
        });
}

TEST(Tpm2PolicySession, AuthorizeNvAgreesWithCalculationAndTools) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sessions s;
                ASSERT_NO_FATAL_FAILURE(s.open(c.get()));
                vxtest::TempDir dir("policy");
                tpm.tool("tpm2_nvdefine 0x01800001 -C o -s 34 -a 'ownerread|ownerwrite'");
                // The index holds a two-byte algorithm, 0x000B for SHA-256, and then a 32-byte
                // policy digest, 34 bytes in all. The digest is zero, the one a new session starts
                // with.
                std::string policy(34, '\0');
                policy[1] = 0x0B;
                vxtest::write_file(dir / "nv.bin", policy);
                tpm.tool("tpm2_nvwrite 0x01800001 -C o -i " + dir / "nv.bin");

                // Has to describe the index as it was defined above, because index, attributes and
                // size all go into its name. The TPM marks the index as written after
                // tpm2_nvwrite; the calculation adds that mark itself, so it is left out here.
                TPM2B_NV_PUBLIC nv = {.nvPublic = {.nvIndex = 0x01800001,
                                                   .nameAlg = TPM2_ALG_SHA256,
                                                   .attributes = TPMA_NV_OWNERREAD | TPMA_NV_OWNERWRITE,
                                                   .dataSize = 34}};
                TPM2B_DIGEST calculated = zero_digest();
                ASSERT_EQ(tpm2_calculate_policy_authorize_nv(&nv, &calculated), 0);
                EXPECT_EQ(tools_policy(tpm, dir, "tpm2_policyauthorizenv -C o 0x01800001"), hex(calculated));
        });
}

TEST(Tpm2PolicySession, SuperPcrReplaysTheCalculation) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sessions s;
                ASSERT_NO_FATAL_FAILURE(s.open(c.get()));
                tpm.tool("tpm2_pcrextend 8:sha256=" + std::string(64, '8'));

                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask((UINT32_C(1) << 4) | (UINT32_C(1) << 8), TPM2_ALG_SHA256, &selection);
                Tpm2PCRValue *raw = nullptr;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, &raw, &n), 0);
                Owned<Tpm2PCRValue, free> values{raw};
                // Values come back in ascending PCR order, so element 0 is PCR 4 and element 1 is
                // PCR 8. The count makes sure both are there before they are indexed.
                ASSERT_EQ(n, 2u);
                std::string pcr4 = hex(values.get()[0].value), pcr8 = hex(values.get()[1].value);

                // In each case the current values of PCRs 4 and 8 are among the predicted ones,
                // since a live session can follow only a branch that is true now. In the cases
                // with two values, that is the second branch.
                struct {
                        const char *name;
                        std::vector<std::string> pcr4, pcr8;
                        bool empty_pcr;
                        int calculated, online;
                } cases[] = {
                        {"single values", {pcr4}, {pcr8}, false, 0, 0},
                        {"two values", {pcr4}, {std::string(64, 'e'), pcr8}, false, 0, 0},
                        {"empty PCR passed over", {pcr4}, {std::string(64, 'e'), pcr8}, true, 0, 0},
                        {"nine values",
                         {pcr4},
                         {"11", "22", "33", "44", "55", "66", "77", "88", pcr8},
                         false,
                         -E2BIG,
                         -EBADMSG},
                };
                for (auto &t : cases) {
                        Prediction p;
                        p.add(TPM2_ALG_SHA256, 4, t.pcr4);
                        // Values of two characters are short for a full one, each character
                        // repeated 32 times: "11" becomes 64 ones. The value read from PCR 8 is 64
                        // long and goes in unchanged.
                        std::vector<std::string> v8;
                        for (const auto &v : t.pcr8)
                                v8.push_back(v.size() == 2 ? std::string(32, v[0]) + std::string(32, v[1]) : v);
                        p.add(TPM2_ALG_SHA256, 8, v8);
                        // PCR 12 is then in the mask without a value. Calculation and session both
                        // have to skip it, or their digests would part.
                        if (t.empty_pcr)
                                p.pcrs |= UINT32_C(1) << 12;

                        TPM2B_DIGEST calculated = zero_digest();
                        EXPECT_EQ(tpm2_calculate_policy_super_pcr(&p, TPM2_ALG_SHA256, &calculated), t.calculated)
                                << t.name;
                        OwnedTpm2Handle session = s.policy(c.get());
                        EXPECT_EQ(tpm2_policy_super_pcr(c.get(), session.get(), &p, TPM2_ALG_SHA256), t.online)
                                << t.name;
                        // After a refusal there is no digest to compare. The two sides report too
                        // many values differently, -E2BIG offline and -EBADMSG online, so each has
                        // its own column.
                        if (t.online < 0)
                                continue;
                        OwnedEsys<TPM2B_DIGEST> online;
                        // tpm2_policy_super_pcr returns no digest, so it is fetched from the
                        // session in a call of its own.
                        ASSERT_EQ(tpm2_get_policy_digest(c.get(), session.get(), online.put()), 0);
                        EXPECT_EQ(hex(*online), hex(calculated)) << t.name;
                }
        });
}

TEST(Tpm2PolicySignature, FindSignatureSkipsWhatDoesNotFit) {
        TPML_PCR_SELECTION selection;
        tpm2_tpml_pcr_selection_from_mask(UINT32_C(1) << 7, TPM2_ALG_SHA256, &selection);
        // The binary forms of "f1f2" and "abcd" in the documents below. Two bytes are enough, as
        // they are only compared.
        const uint8_t fp[] = {0xF1, 0xF2}, pol[] = {0xAB, 0xCD};
        // pcrs is inserted as raw JSON, so it can be a list such as [0,7]; the other three become
        // strings.
        auto entry = [](const char *pcrs, const char *pkfp, const char *p, const char *sig) {
                return std::string("{\"pcrs\":") + pcrs + ",\"pkfp\":\"" + pkfp + "\",\"pol\":\"" + p +
                       "\",\"sig\":\"" + sig + "\"}";
        };
        // A document of the right shape without a fitting entry gives -ENXIO; one whose shape is
        // wrong gives -EINVAL. Entries that must be passed over carry another signature than the
        // one expected, so picking one of them would show in the bytes.
        struct {
                std::string doc;
                int want;
                std::string sig;
        } cases[] = {
                {"{\"sha256\":[" + entry("[7]", "f1f2", "abcd", "AQID") + "]}", 0, "010203"},
                // Another "pol", PCR set or key comes first and is passed over.
                {"{\"sha256\":[" + entry("[7]", "f1f2", "ffff", "BAUG") + "," + entry("[0,7]", "f1f2", "abcd", "BAUG") +
                         "," + entry("[7]", "f1f3", "abcd", "BAUG") + ",{\"pcrs\":[7]}," +
                         entry("[7]", "f1f2", "abcd", "AQID") + "]}",
                 0, "010203"},
                {"{\"sha256\":[" + entry("[7]", "f1f2", "ffff", "AQID") + "]}", -ENXIO, ""},
                {"{\"sha1\":[" + entry("[7]", "f1f2", "abcd", "AQID") + "]}", -ENXIO, ""},
                {"{\"sha256\":{}}", -EINVAL, ""},
                {"{\"sha256\":[1]}", -EINVAL, ""},
                {"[]", -EINVAL, ""},
        };
        for (const auto &t : cases) {
                // Null to begin with, so that the free at the end of the loop also has a defined
                // argument when the call fails without setting it.
                void *sig = nullptr;
                size_t size = 0;
                // The parsed document is a temporary that ends with this statement. The signature
                // is memory of its own that outlives it, and the caller frees it.
                EXPECT_EQ(find_signature(vxtest::json_parse(t.doc.c_str()).get(), &selection, fp, sizeof fp, pol,
                                         sizeof pol, &sig, &size),
                          t.want)
                        << t.doc;
                if (t.want == 0) {
                        EXPECT_EQ(to_hex({static_cast<uint8_t *>(sig), size}), t.sig) << t.doc;
                }
                free(sig);
        }
}

TEST(Tpm2PolicySignature, TpmAcceptsSignedPcrPolicy) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                Sessions s;
                ASSERT_NO_FATAL_FAILURE(s.open(c.get()));
                vxtest::TempDir dir("signed");
                int status = -1;
                // The private key stays in its file for openssl to sign with; the TPM is given
                // just the public half. The commands are joined with &&, so status is nonzero if
                // either fails.
                vxtest::run_command("openssl genrsa -out " + dir / "key.pem" + " 2048 2>/dev/null && openssl rsa -in " +
                                            dir / "key.pem" + " -pubout -out " + dir / "pub.pem" + " 2>/dev/null",
                                    &status);
                ASSERT_EQ(status, 0);
                std::string pem = vxtest::read_file(dir / "pub.pem");
                TPM2B_PUBLIC key;
                ASSERT_EQ(tpm2_tpm2b_public_from_pem(pem.data(), pem.size(), &key), 0);
                void *fp_raw = nullptr;
                size_t fp_size = 0;
                // The fingerprint is how entries in the signature document name their key, so it
                // has to come from the same public area that is later passed to the TPM.
                ASSERT_EQ(tpm2_tpm2b_public_to_fingerprint(&key, &fp_raw, &fp_size), 0);
                Owned<void, free> fp{fp_raw};

                // Sign the PolicyPCR digest of PCR 7 as it is now.
                TPML_PCR_SELECTION selection;
                tpm2_tpml_pcr_selection_from_mask(UINT32_C(1) << 7, TPM2_ALG_SHA256, &selection);
                Tpm2PCRValue *raw = nullptr;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, &raw, &n), 0);
                Owned<Tpm2PCRValue, free> values{raw};
                // The digest a session has after PolicyPCR over PCR 7 alone. It is both the
                // message that gets signed and the "pol" by which the entry is found.
                TPM2B_DIGEST pcr_policy = zero_digest();
                ASSERT_EQ(tpm2_calculate_policy_pcr(values.get(), n, &pcr_policy), 0);
                vxtest::write_file(dir / "pol.bin", {reinterpret_cast<const char *>(pcr_policy.buffer), 32});
                // openssl hashes the 32 bytes again before signing. That is what PolicyAuthorize
                // checks a signature against: the hash of the approved policy followed by the
                // reference, which is empty here.
                std::string sig = vxtest::run_command("openssl dgst -sha256 -sign " + dir / "key.pem" + " " +
                                                              dir / "pol.bin" + " | base64 -w0",
                                                      &status);
                ASSERT_EQ(status, 0);
                // A line break inside the string would make the document invalid JSON.
                while (!sig.empty() && sig.back() == '\n')
                        sig.pop_back();
                std::string fp_hex = to_hex({static_cast<uint8_t *>(fp.get()), fp_size});
                // The first entry has the right key and PCRs but a zero policy, so the search has
                // to go on to the second, which holds the real signature.
                std::string doc = "{\"sha256\":[{\"pcrs\":[7],\"pkfp\":\"" + fp_hex + "\",\"pol\":\"" +
                                  std::string(64, '0') + "\",\"sig\":\"AAAA\"},{\"pcrs\":[7],\"pkfp\":\"" + fp_hex +
                                  "\",\"pol\":\"" + hex(pcr_policy) + "\",\"sig\":\"" + sig + "\"}]}";
                auto json = vxtest::json_parse(doc.c_str());

                // The session ends where the calculated sealing policy with that key and a PIN ends.
                // The TPM holds few sessions at once: each one ends with its block.
                TPM2B_DIGEST calculated = zero_digest();
                // No PCRs are passed, although the session below is bound to PCR 7. They are
                // covered by the signed policy, and PolicyAuthorize replaces that with the key's
                // name, so the final digest stays the same when a new PCR state is signed.
                ASSERT_EQ(tpm2_calculate_sealing_policy(nullptr, 0, &key, true, nullptr, &calculated), 0);
                {
                        OwnedTpm2Handle session = s.policy(c.get());
                        OwnedEsys<TPM2B_DIGEST> online;
                        // The 0 is the mask of PCRs bound directly and 1 << 7 the mask of those
                        // bound through the signature. Only the second is set, matching the
                        // calculation above.
                        ASSERT_EQ(tpm2_build_sealing_policy(c.get(), session.get(), 0, TPM2_ALG_SHA256, &key, fp.get(),
                                                            fp_size, UINT32_C(1) << 7, json.get(), true, nullptr,
                                                            online.put()),
                                  0);
                        EXPECT_EQ(hex(*online), hex(calculated));
                }

                // Without a document the TPM is handed the empty policy, which no key signed for us.
                {
                        OwnedTpm2Handle unsigned_session = s.policy(c.get());
                        EXPECT_EQ(tpm2_policy_authorize(c.get(), unsigned_session.get(), &selection, &key, fp.get(),
                                                        fp_size, nullptr, nullptr),
                                  -ENOTRECOVERABLE);
                }

                // A PCR that changes under a session is reported as such; after it, no signature fits.
                {
                        OwnedTpm2Handle changing = s.policy(c.get());
                        // Ties the session to the PCR state of this moment. Once a PCR is
                        // extended, the TPM no longer accepts a further PolicyPCR in the same
                        // session, and that answer is turned into -EUCLEAN.
                        ASSERT_EQ(tpm2_policy_pcr(c.get(), changing.get(), &selection, nullptr), 0);
                        tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));
                        EXPECT_EQ(tpm2_policy_pcr(c.get(), changing.get(), &selection, nullptr), -EUCLEAN);
                }
                // A new session has no stale state, so the result differs: PCR 7 now gives another
                // PolicyPCR digest, and neither "pol" in the document equals it. These checks come
                // last because the extend can't be taken back while the TPM runs.
                OwnedTpm2Handle later = s.policy(c.get());
                EXPECT_EQ(tpm2_policy_authorize(c.get(), later.get(), &selection, &key, fp.get(), fp_size, json.get(),
                                                nullptr),
                          -ENXIO);
        });
}

} // namespace
