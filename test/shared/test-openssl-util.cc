// Digests, HMACs, key derivation and encryption against the openssl command line, and the argument rules.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "digest-peer.h"
#include "hex.h"
#include "openssl-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::test_message;
using vxtest::to_hex;

using Bytes = std::vector<uint8_t>;

// The message cut into pieces of the given sizes (the last piece takes the rest), some of them empty.
std::vector<struct iovec> scatter(const Bytes &m, std::initializer_list<size_t> sizes) {
        // The pieces point into m, so m has to outlive the returned vector; const_cast is there
        // because iov_base is a pointer to non-const.
        std::vector<struct iovec> v;
        size_t at = 0;
        for (size_t s : sizes) {
                // Clamping keeps at within the message, so the subtraction cannot wrap. One byte
                // cut by {0, 7, 0, 64} gives pieces of 0, 1, 0, 0 and a final 0 bytes; 1000 bytes
                // give 0, 7, 0, 64 and 929.
                s = std::min(s, m.size() - at);
                v.push_back({.iov_base = const_cast<uint8_t *>(m.data() + at), .iov_len = s});
                at += s;
        }
        // Pushed even when nothing is left, so scatter(m, {}) is the whole message in one piece.
        v.push_back({.iov_base = const_cast<uint8_t *>(m.data() + at), .iov_len = m.size() - at});
        return v;
}

// Takes over p, which must come from malloc, and frees it on return. Callers therefore pass each
// result once and don't touch it afterwards.
std::string hex_of(void *p, size_t n) {
        Owned<void, free> owner{p};
        return to_hex({static_cast<const uint8_t *>(p), n});
}

// Runs "openssl <args>" with the message as input file and returns what it prints, lowercase hex without colons.
std::string openssl_hex(const std::string &args, const Bytes &message = {}) {
        // The command changes into this directory first, which is why the callers can name the
        // message simply as "-in in".
        vxtest::TempDir dir("openssl-peer");
        vxtest::write_file(dir / "in", std::string(message.begin(), message.end()));
        // With stderr merged in, the hex letters of an error message end up in the result too, so
        // a failing command shows as a mismatch in the comparison.
        std::string out = vxtest::run_command("cd " + dir.path() + " && openssl " + args + " 2>&1");
        std::string hex;
        // Separators, spaces and line ends are dropped and the case folded to suit to_hex():
        // "0A:1B" and " 0a 1b" both become "0a1b". No output gives an empty string.
        for (char c : out)
                if (isxdigit(static_cast<unsigned char>(c)))
                        hex += static_cast<char>(tolower(c));
        return hex;
}

// 64 bytes is exactly one block for sha256 and sha1 but a partial one for the other two; 1000
// spans several blocks of each, and 0 passes five empty pieces.
TEST(OpensslDigest, MatchesOpensslDgstAndScatteredInput) {
        for (const char *alg : {"sha256", "sha1", "sha512", "sha3-256"})
                for (size_t n : {0, 1, 64, 1000}) {
                        Bytes m = test_message(n);
                        auto pieces = scatter(m, {0, 7, 0, 64});
                        void *d = nullptr;
                        size_t size = 0;
                        ASSERT_EQ(openssl_digest_many(alg, pieces.data(), pieces.size(), &d, &size), 0);
                        size_t expected_size = 0;
                        ASSERT_EQ(openssl_digest_size(alg, &expected_size), 0);
                        // The size handed back with the digest must agree with the one asked for
                        // by name alone.
                        EXPECT_EQ(size, expected_size);
                        EXPECT_EQ(hex_of(d, size), vxtest::openssl_dgst(std::string("-") + alg, m))
                                << alg << " of " << n << " bytes";
                }

        // No buffers at all: the digest of nothing, and the size is optional.
        void *d = nullptr;
        ASSERT_EQ(openssl_digest_many("sha256", nullptr, 0, &d, nullptr), 0);
        // The length is written out because the call above was not asked for it; a SHA-256 digest
        // has 32 bytes.
        EXPECT_EQ(hex_of(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

        char *s = nullptr;
        ASSERT_EQ(string_hashsum("abc", 3, "sha256", &s), 0);
        // Owns the string from here on, so it is freed even if the comparison below fails; s stays
        // usable until the end of the test.
        OwnedStr text{s};
        EXPECT_STREQ(s, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The outputs are shared between the calls, so one look at each at the end shows that none of the
// failing functions wrote to it.
TEST(OpensslDigest, UnknownAlgorithmLeavesOutputsAlone) {
        const struct iovec iov = {.iov_base = const_cast<char *>("x"), .iov_len = 1};
        vxtest::Poisoned<void *, free> d;
        vxtest::Poisoned<size_t> size;
        vxtest::Poisoned<char *, free> s;
        EXPECT_EQ(openssl_digest_size("no-such-digest", size.put()), -EOPNOTSUPP);
        EXPECT_EQ(openssl_digest_many("no-such-digest", &iov, 1, d.put(), size.put()), -EOPNOTSUPP);
        EXPECT_EQ(openssl_hmac_many("no-such-digest", "k", 1, &iov, 1, d.put(), size.put()), -EOPNOTSUPP);
        EXPECT_EQ(string_hashsum("x", 1, "no-such-digest", s.put()), -EOPNOTSUPP);
        EXPECT_TRUE(d.untouched());
        EXPECT_TRUE(size.untouched());
        EXPECT_TRUE(s.untouched());
}

// HMAC pads a key up to the digest's block size and hashes a longer one first. 64 bytes fills the
// block of sha256 and half the 128 of sha512, while 200 is too long for both.
TEST(OpensslHmac, MatchesOpensslMac) {
        for (const char *alg : {"sha256", "sha512"})
                for (size_t key_size : {1, 64, 200})
                        for (size_t n : {0, 100}) {
                                Bytes key = test_message(key_size, 7), m = test_message(n, 3);
                                // 100 bytes become pieces of 1, 0, 50 and 49; an empty message
                                // becomes four empty ones.
                                auto pieces = scatter(m, {1, 0, 50});
                                void *d = nullptr;
                                size_t size = 0;
                                ASSERT_EQ(openssl_hmac_many(alg, key.data(), key.size(), pieces.data(), pieces.size(),
                                                            &d, &size),
                                          0);
                                EXPECT_EQ(hex_of(d, size),
                                          openssl_hex("mac -digest " + std::string(alg) +
                                                              " -macopt hexkey:" + to_hex(key) + " -in in HMAC",
                                                      m));
                        }
}

TEST(OpensslKdf, SingleStepMatchesOpenssl) {
        Bytes key = test_message(32, 1), info = test_message(11, 2);
        // SHA-256 yields 32 bytes a round: 16 cuts the first round short, 32 takes it whole, and
        // 100 needs four rounds with 4 bytes used of the last.
        for (size_t derive_size : {16, 32, 100}) {
                void *out = nullptr;
                ASSERT_EQ(kdf_ss_derive("sha256", key.data(), key.size(), nullptr, 0, info.data(), info.size(),
                                        derive_size, &out),
                          0);
                EXPECT_EQ(hex_of(out, derive_size), openssl_hex("kdf -keylen " + std::to_string(derive_size) +
                                                                " -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(key) +
                                                                " -kdfopt hexinfo:" + to_hex(info) + " SSKDF"));
        }

        // Without info nothing is passed, which OpenSSL derives from differently than from an empty info.
        void *a = nullptr;
        ASSERT_EQ(kdf_ss_derive("sha256", key.data(), key.size(), nullptr, 0, nullptr, 0, 32, &a), 0);
        EXPECT_EQ(hex_of(a, 32),
                  openssl_hex("kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(key) + " SSKDF"));
}

TEST(OpensslKdf, KeyBasedMatchesOpensslInEitherCaseOfMode) {
        Bytes key = test_message(32, 4), salt = test_message(8, 5), info = test_message(13, 6);
        const std::string peer_args = " -kdfopt mac:HMAC -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(key);
        // The same spelling goes to openssl, so both sides have to ignore case. 48 bytes take two
        // HMAC-SHA256 blocks, the second cut to 16. That matters because, with no seed, counter
        // and feedback mode agree on the first block and part only at the second.
        for (const char *mode : {"COUNTER", "counter", "Feedback"}) {
                void *out = nullptr;
                ASSERT_EQ(kdf_kb_hmac_derive(mode, "sha256", key.data(), key.size(), salt.data(), salt.size(),
                                             info.data(), info.size(), nullptr, 0, 48, &out),
                          0);
                EXPECT_EQ(hex_of(out, 48), openssl_hex("kdf -keylen 48" + peer_args + " -kdfopt mode:" + mode +
                                                       " -kdfopt hexsalt:" + to_hex(salt) +
                                                       " -kdfopt hexinfo:" + to_hex(info) + " KBKDF"))
                        << mode;
        }

        // Salt and info are left out on both sides, rather than passed as empty values.
        void *out = nullptr;
        ASSERT_EQ(kdf_kb_hmac_derive("COUNTER", "sha256", key.data(), key.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                     32, &out),
                  0);
        EXPECT_EQ(hex_of(out, 32), openssl_hex("kdf -keylen 32" + peer_args + " -kdfopt mode:COUNTER KBKDF"));
}

// Returns the ciphertext in hex, or "error", which no hex string can equal. A failing call must
// also leave both outputs as they were; ret, if given, receives the result code in either case.
std::string encrypt(const char *alg, size_t bits, const char *mode, const Bytes &key, const void *iv, size_t iv_size,
                    const std::vector<struct iovec> &data, int *ret = nullptr) {
        vxtest::Poisoned<void *> out;
        vxtest::Poisoned<size_t> size;
        int r = openssl_cipher_many(alg, bits, mode, key.data(), key.size(), iv, iv_size, data.data(), data.size(),
                                    out.put(), size.put());
        if (ret)
                *ret = r;
        if (r < 0) {
                EXPECT_TRUE(out.untouched());
                EXPECT_TRUE(size.untouched());
                return "error";
        }
        return hex_of(out.take(), size.take());
}

TEST(OpensslCipher, MatchesOpensslEncAndScatteredInput) {
        Bytes key = test_message(32, 8), iv = test_message(16, 9);
        for (const char *mode : {"ctr", "cbc", "cfb"})
                for (size_t n : {0, 1, 16, 1000}) {
                        Bytes m = test_message(n, 10);
                        std::string whole = encrypt("aes", 256, mode, key, iv.data(), iv.size(), scatter(m, {}));
                        // The pieces 1, 0 and 15 together fill the first 16-byte block, so a block
                        // has to be carried across buffers; the 3 after them leaves the rest
                        // misaligned.
                        EXPECT_EQ(whole,
                                  encrypt("aes", 256, mode, key, iv.data(), iv.size(), scatter(m, {1, 0, 15, 3})));
                        // od needs -An, or its offsets would be taken for ciphertext, and -v, or
                        // repeated lines would shrink to an asterisk.
                        EXPECT_EQ(whole, openssl_hex("enc -aes-256-" + std::string(mode) + " -K " + to_hex(key) +
                                                             " -iv " + to_hex(iv) + " -in in | od -An -tx1 -v",
                                                     m))
                                << mode << " " << n;
                }
}

TEST(OpensslCipher, KeyAndIvRules) {
        Bytes m = test_message(40, 11);
        // key32 is the start of the 40-byte key, so cutting the long key to 32 bytes must give the
        // same ciphertext as key32 itself.
        Bytes key = test_message(40, 12), zero_iv(16, 0);
        Bytes key32(key.begin(), key.begin() + 32), key31(key.begin(), key.begin() + 31);

        // No IV: an all-zero one. A longer key is cut to the cipher's length.
        std::string zero = encrypt("aes", 256, "ctr", key32, zero_iv.data(), zero_iv.size(), scatter(m, {}));
        EXPECT_EQ(encrypt("aes", 256, "ctr", key32, nullptr, 0, scatter(m, {})), zero);
        EXPECT_EQ(encrypt("aes", 256, "ctr", key, nullptr, 0, scatter(m, {})), zero);

        int r;
        // One byte short of the 32 that AES-256 needs: a long key is cut, but a short one is
        // refused, not padded. The 15-byte IV below is likewise one short of 16.
        EXPECT_EQ(encrypt("aes", 256, "ctr", key31, nullptr, 0, scatter(m, {}), &r), "error");
        EXPECT_EQ(r, -EINVAL);
        EXPECT_EQ(encrypt("aes", 256, "ctr", key32, zero_iv.data(), 15, scatter(m, {}), &r), "error");
        EXPECT_EQ(r, -EINVAL);
        // An IV given without its size would be the zero IV again, repeating the keystream of the key.
        Bytes iv = test_message(16, 13);
        EXPECT_EQ(encrypt("aes", 256, "ctr", key32, iv.data(), 0, scatter(m, {}), &r), "error");
        EXPECT_EQ(r, -EINVAL);
        // AES has no 255-bit variant, so this counts as an unknown cipher, not as a bad argument.
        EXPECT_EQ(encrypt("aes", 255, "ctr", key32, nullptr, 0, scatter(m, {}), &r), "error");
        EXPECT_EQ(r, -EOPNOTSUPP);
}

// EXPECT_DEATH runs each call in a child process and matches its stderr. The outputs can stay
// uninitialized, as the assertion ends the call first.
TEST(OpensslDeathTest, ArgumentsAreAsserted) {
        Bytes key(32, 1);
        void *out;
        size_t size;
        EXPECT_DEATH(kdf_ss_derive("sha256", key.data(), key.size(), nullptr, 0, nullptr, 0, 0, &out),
                     "Assertion 'derive_size > 0' failed");
        EXPECT_DEATH(kdf_kb_hmac_derive("DOUBLE", "sha256", key.data(), key.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                        32, &out),
                     "Assertion 'strcasecmp");
        // A null array is accepted with a count of 0, as the digest of nothing shows, but not with
        // a count of 1. The pattern is a regular expression, hence the escaped bars.
        EXPECT_DEATH(openssl_digest_many("sha256", nullptr, 1, &out, &size),
                     "Assertion 'data \\|\\| n_data == 0' failed");
}

} // namespace
