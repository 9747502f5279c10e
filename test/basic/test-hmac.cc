// HMAC-SHA256 against openssl across key and message sizes, and the long-key rule.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "digest-peer.h"
#include "hex.h"
#include "hmac.h"

namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;
using vxtest::openssl_dgst;
using vxtest::test_message;
using vxtest::to_hex;

// Keys up to the block size are padded, longer ones hashed first; messages around block borders.
TEST(HmacSha256, MatchesOpenssl) {
        for (size_t key_size : {1, 32, 63, 64, 65, 200}) {
                auto key = test_message(key_size, 99);
                // SHA-256 padding adds one byte and an 8-byte length, so 55 message bytes still
                // end in their own 64-byte block while 56 spill into another.
                for (size_t n : {0, 1, 55, 56, 64, 1000}) {
                        auto m = test_message(n, 5);
                        // The message at an odd address.
                        std::vector<uint8_t> shifted(n + 1);
                        // For n 0 the vector still holds one byte, so data() + 1 is a valid
                        // pointer with nothing to read behind it.
                        std::copy(m.begin(), m.end(), shifted.begin() + 1);
                        Digest d;
                        hmac_sha256(key.data(), key.size(), shifted.data() + 1, n, d.data());
                        EXPECT_EQ(to_hex(d), openssl_dgst("-sha256 -mac HMAC -macopt hexkey:" + to_hex(key), m))
                                << "key " << key_size << " message " << n;
                }
        }
}

TEST(HmacSha256, RfcVectorAndEmptyMessageWithoutBuffer) {
        // RFC 4231, test case 2.
        Digest d;
        hmac_sha256("Jefe", 4, "what do ya want for nothing?", 28, d.data());
        EXPECT_EQ(to_hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

        Digest a, b;
        // A null message pointer is allowed as long as its size is 0; it must give the same digest
        // as an empty string.
        hmac_sha256("Jefe", 4, nullptr, 0, a.data());
        hmac_sha256("Jefe", 4, "", 0, b.data());
        EXPECT_EQ(a, b);
}

TEST(HmacSha256, LongKeyEqualsItsDigest) {
        // 65 is the first size over the 64-byte block, so this key is hashed first. Its 32-byte
        // digest is short enough to be only padded, and both calls then work from the same block.
        auto key = test_message(65, 3);
        Digest key_digest;
        sha256_direct(key.data(), key.size(), key_digest.data());

        auto m = test_message(100);
        Digest a, b;
        hmac_sha256(key.data(), key.size(), m.data(), m.size(), a.data());
        hmac_sha256(key_digest.data(), key_digest.size(), m.data(), m.size(), b.data());
        EXPECT_EQ(a, b);
}

TEST(HmacSha256DeathTest, KeyIsMandatory) {
        Digest d;
        // Each call breaks one precondition only, so the expected text shows which check stopped
        // it.
        EXPECT_DEATH(hmac_sha256(nullptr, 1, "x", 1, d.data()), "Assertion 'key' failed");
        EXPECT_DEATH(hmac_sha256("k", 0, "x", 1, d.data()), "Assertion 'key_size > 0' failed");
}

} // namespace
