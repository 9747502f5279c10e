// SipHash-2-4: the reference vectors, long messages, and incremental feeding in any split.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "death-text.h"
#include "siphash24.h"

namespace {

using vxtest::assertion_failed;

constexpr uint8_t kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The published SipHash-2-4 test vectors: key 00..0f, message 00..n-1 for n = 0..63, the 8-byte
// result read little-endian.
constexpr uint64_t kVectors[64] = {
        UINT64_C(0x726fdb47dd0e0e31), UINT64_C(0x74f839c593dc67fd), UINT64_C(0x0d6c8009d9a94f5a),
        UINT64_C(0x85676696d7fb7e2d), UINT64_C(0xcf2794e0277187b7), UINT64_C(0x18765564cd99a68d),
        UINT64_C(0xcbc9466e58fee3ce), UINT64_C(0xab0200f58b01d137), UINT64_C(0x93f5f5799a932462),
        UINT64_C(0x9e0082df0ba9e4b0), UINT64_C(0x7a5dbbc594ddb9f3), UINT64_C(0xf4b32f46226bada7),
        UINT64_C(0x751e8fbc860ee5fb), UINT64_C(0x14ea5627c0843d90), UINT64_C(0xf723ca908e7af2ee),
        UINT64_C(0xa129ca6149be45e5), UINT64_C(0x3f2acc7f57c29bdb), UINT64_C(0x699ae9f52cbe4794),
        UINT64_C(0x4bc1b3f0968dd39c), UINT64_C(0xbb6dc91da77961bd), UINT64_C(0xbed65cf21aa2ee98),
        UINT64_C(0xd0f2cbb02e3b67c7), UINT64_C(0x93536795e3a33e88), UINT64_C(0xa80c038ccd5ccec8),
        UINT64_C(0xb8ad50c6f649af94), UINT64_C(0xbce192de8a85b8ea), UINT64_C(0x17d835b85bbb15f3),
        UINT64_C(0x2f2e6163076bcfad), UINT64_C(0xde4daaaca71dc9a5), UINT64_C(0xa6a2506687956571),
        UINT64_C(0xad87a3535c49ef28), UINT64_C(0x32d892fad841c342), UINT64_C(0x7127512f72f27cce),
        UINT64_C(0xa7f32346f95978e3), UINT64_C(0x12e0b01abb051238), UINT64_C(0x15e034d40fa197ae),
        UINT64_C(0x314dffbe0815a3b4), UINT64_C(0x027990f029623981), UINT64_C(0xcadcd4e59ef40c4d),
        UINT64_C(0x9abfd8766a33735c), UINT64_C(0x0e3ea96b5304a7d0), UINT64_C(0xad0c42d6fc585992),
        UINT64_C(0x187306c89bc215a9), UINT64_C(0xd4a60abcf3792b95), UINT64_C(0xf935451de4f21df2),
        UINT64_C(0xa9538f0419755787), UINT64_C(0xdb9acddff56ca510), UINT64_C(0xd06c98cd5c0975eb),
        UINT64_C(0xe612a3cb9ecba951), UINT64_C(0xc766e62cfcadaf96), UINT64_C(0xee64435a9752fe72),
        UINT64_C(0xa192d576b245165a), UINT64_C(0x0a8787bf8ecb74b2), UINT64_C(0x81b3e73d20b49b6f),
        UINT64_C(0x7fa8220ba3b2ecea), UINT64_C(0x245731c13ca42499), UINT64_C(0xb78dbfaf3a8d83bd),
        UINT64_C(0xea1ad565322a1a0b), UINT64_C(0x60e61c23a3795013), UINT64_C(0x6606d7e446282b93),
        UINT64_C(0x6ca4ecb15c5f91e1), UINT64_C(0x9f626da15c9625f3), UINT64_C(0xe51b38608ef25f57),
        UINT64_C(0x958a324ceb064572),
};

// Byte i has the value i, so a shorter message is always the beginning of a longer one, as the
// vector table expects.
std::vector<uint8_t> message(size_t n) {
        std::vector<uint8_t> m(n);
        for (size_t i = 0; i < n; i++)
                m[i] = uint8_t(i);
        return m;
}

// Feeds m in the pieces given by cut points, each piece copied to an odd address first.
uint64_t hash_in_pieces(const std::vector<uint8_t> &m, std::initializer_list<size_t> cuts, const uint8_t *key) {
        SipHash state;
        siphash24_init(&state, key);
        size_t start = 0;
        // Passes on the bytes from start up to end and moves start along. Cut points must not
        // decrease, since end - start is unsigned and would wrap; two equal ones give an empty
        // piece.
        auto feed = [&](size_t end) {
                // The 8 spare bytes leave room for the shift by 3 and keep the pointer non-null
                // for an empty piece, which siphash24_compress would otherwise refuse.
                std::vector<uint8_t> buf(end - start + 8);
                uint8_t *odd = buf.data() + 3; // the heap block itself is 16-byte aligned
                if (end > start)
                        memcpy(odd, m.data() + start, end - start);
                siphash24_compress(odd, end - start, &state);
                start = end;
        };
        for (size_t c : cuts)
                feed(c);
        // Runs even when the last cut is at the end of the message; the tail is then an empty
        // piece.
        feed(m.size());
        return siphash24_finalize(&state);
}

TEST(Siphash24, ReferenceVectors) {
        for (size_t n = 0; n < 64; n++) {
                std::vector<uint8_t> m = message(n);
                uint8_t empty = 0;
                // An empty message still needs a valid pointer.
                EXPECT_EQ(siphash24(n ? m.data() : &empty, n, kKey), kVectors[n]) << "length " << n;
        }
}

TEST(Siphash24, EverySplitIntoThreePiecesMatchesOneShot) {
        for (size_t n = 0; n < 64; n++) {
                std::vector<uint8_t> m = message(n);
                // j starts at i, so the cuts stay in order and any of the three pieces may be
                // empty. A message of 10 bytes gives 66 pairs. ASSERT ends the test at the first
                // mismatch, which keeps one fault from printing thousands of failures.
                for (size_t i = 0; i <= n; i++)
                        for (size_t j = i; j <= n; j++)
                                ASSERT_EQ(hash_in_pieces(m, {i, j}, kKey), kVectors[n])
                                        << "length " << n << " cut at " << i << " and " << j;
        }
}

TEST(Siphash24, SplitsOfTenBytes) {
        std::vector<uint8_t> m = message(10);
        // The hash works on 8-byte words. {3} leaves 3 bytes waiting that the next piece
        // completes, {8} ends exactly on a word, {0, 3, 3, 10} has empty pieces at the start, in
        // the middle and at the end, and the last list feeds single bytes.
        for (auto cuts : std::vector<std::vector<size_t>>{{3}, {8}, {0, 3, 3, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
                SipHash state;
                siphash24_init(&state, kKey);
                size_t start = 0;
                for (size_t c : cuts) {
                        // Reads straight from m without the copy that hash_in_pieces makes, so the
                        // cut alone decides the alignment.
                        siphash24_compress(m.data() + start, c - start, &state);
                        start = c;
                }
                // After a last cut at 10 this is a zero-length call with a pointer just past the
                // data, which is still not null.
                siphash24_compress(m.data() + start, m.size() - start, &state);
                EXPECT_EQ(siphash24_finalize(&state), kVectors[10]);
        }
}

// Past 255 bytes only the low 8 bits of the length go into the last block.
TEST(Siphash24, LongMessages) {
        // 1000 is 3 * 256 + 232, so the length byte is 232. It is also 125 whole words, so the
        // final block holds no message bytes, only that length.
        std::vector<uint8_t> m(1000);
        // The value wraps at 256: byte 36 is 252 and byte 37 is 3.
        for (size_t i = 0; i < m.size(); i++)
                m[i] = uint8_t(i * 7);
        // A second key over the same message shows that the result follows the key passed in.
        constexpr uint8_t other_key[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                           0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
        struct {
                const uint8_t *key;
                uint64_t expected;
        } cases[] = {
                {kKey, UINT64_C(0x025bfeafa357e2d4)},
                {other_key, UINT64_C(0x0a7ba14b49e2604c)},
        };
        for (auto &c : cases) {
                EXPECT_EQ(siphash24(m.data(), m.size(), c.key), c.expected);
                // The pieces are 1, 99, 7, 793 and 100 bytes long, and none of the cuts falls on a
                // multiple of 8, so each later piece first has to complete a waiting word.
                EXPECT_EQ(hash_in_pieces(m, {1, 100, 107, 900}, c.key), c.expected);

                SipHash state;
                siphash24_init(&state, c.key);
                // A thousand calls of one byte: each word is put together from eight separate
                // calls.
                for (uint8_t b : m)
                        siphash24_compress(&b, 1, &state);
                EXPECT_EQ(siphash24_finalize(&state), c.expected);
        }
}

TEST(Siphash24DeathTest, NullPointers) {
        SipHash state;
        // Set up properly, so that in the compress call below only the null input can trigger the
        // assertion.
        siphash24_init(&state, kKey);
        // The pointer is checked even for length 0, which is why ReferenceVectors passes the
        // address of a dummy byte for the empty message.
        EXPECT_DEATH(siphash24(nullptr, 0, kKey), assertion_failed("in"));
        EXPECT_DEATH(siphash24_compress(nullptr, 0, &state), assertion_failed("in"));
        EXPECT_DEATH(siphash24_init(nullptr, kKey), assertion_failed("state"));
}

} // namespace
