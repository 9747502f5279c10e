// The lookup3 functions: the published values, alignment, block boundaries, and agreement with an
// independent python3 implementation (with SipHash-2-4, the keyed hash) on random inputs.
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.h"
#include "lookup3.h"
#include "sandbox.h"
#include "siphash24.h"
#include "unaligned.h"
#include "temp-dir.h"

namespace {

// Checks the lookup3 variants in two ways: against fixed constants and against each other, then
// against a python3 program on generated data. The last test collects inputs and keys, sends them
// all to one process as lines of text, and reads the results back in the same order, so the
// position in the output is what ties a result to its input.
const char kFourScore[] = "Four score and seven years ago";

TEST(Lookup3, PublishedValues) {
        EXPECT_EQ(jenkins_hashlittle("", 0, 0), 0xdeadbeefU);
        EXPECT_EQ(lookup3_hash64("", 0), UINT64_C(0xdeadbeefdeadbeef));
        EXPECT_EQ(jenkins_hashlittle(kFourScore, 30, 0), 0x17770551U);
        EXPECT_EQ(jenkins_hashlittle(kFourScore, 30, 1), 0xcd628161U);
        // The high half of the 64-bit hash is the 32-bit hash with seed 0.
        EXPECT_EQ(lookup3_hash64(kFourScore, 30) >> 32, 0x17770551U);

        uint32_t pc = 0, pb = 0;
        jenkins_hashlittle2("", 0, &pc, &pb);
        EXPECT_EQ(pc, 0xdeadbeefU);
        EXPECT_EQ(pb, 0xdeadbeefU);
        // Both words are seeds on entry and results on return. With no input they are simply
        // added: 0xdeadbeef + 0xdeadbeef, cut to 32 bits, is 0xbd5b7dde.
        pc = 0, pb = 0xdeadbeef;
        jenkins_hashlittle2("", 0, &pc, &pb);
        EXPECT_EQ(pc, 0xbd5b7ddeU);
        EXPECT_EQ(jenkins_hashword(nullptr, 0, 7), 0xdeadbeefU + 7);
}

TEST(Lookup3, AnyAlignment) {
        alignas(8) char buf[64];
        // buf is 8-aligned, so shift is the real misalignment; the largest use is 7 + 30 bytes of
        // the 64.
        for (size_t shift = 0; shift < 8; shift++) {
                memcpy(buf + shift, kFourScore, 30);
                EXPECT_EQ(jenkins_hashlittle(buf + shift, 30, 1), 0xcd628161U) << shift;
                EXPECT_EQ(lookup3_hash64(buf + shift, 30), lookup3_hash64(kFourScore, 30)) << shift;
                EXPECT_EQ(jenkins_hashbig(buf + shift, 30, 1), jenkins_hashbig(kFourScore, 30, 1)) << shift;
        }
}

TEST(Lookup3, BigEndianWords) {
        // Groups of four reversed give the little-endian result; a trailing byte lands elsewhere.
        const char in[] = "abcdefghijklmnop", reversed[] = "dcbahgfelkjiponm";
        for (size_t n : {4, 12, 16})
                EXPECT_EQ(jenkins_hashbig(in, n, 3), jenkins_hashlittle(reversed, n, 3)) << n;
        EXPECT_NE(jenkins_hashbig("a", 1, 0), jenkins_hashlittle("a", 1, 0));
        // Words agree with the bytes they are made of, on a little-endian host.
        uint32_t words[4];
        memcpy(words, in, 16);
        if (htole32(1) == 1) {
                // hashword counts words, not bytes: 4 here stands for the same 16 bytes.
                EXPECT_EQ(jenkins_hashword(words, 4, 5), jenkins_hashlittle(in, 16, 5));
        }
}

TEST(Lookup3, MatchesIndependentImplementation) {
        // The fixed seed gives the same inputs on each run, so a failure can be repeated.
        std::mt19937_64 rng(20261219);
        std::vector<std::string> inputs;
        std::vector<std::string> keys;
        for (size_t n = 0; n < 200; n++) {
                // Every length up to 40 (each block boundary), then random ones.
                size_t len = n <= 40 ? n : rng() % 3000;
                std::string s(len, '\0');
                for (char &ch : s)
                        ch = static_cast<char>(rng());
                std::string k(16, '\0');
                for (char &ch : k)
                        ch = static_cast<char>(rng());
                inputs.push_back(s);
                keys.push_back(k);
        }

        vxtest::TempDir dir("test-lookup3");
        std::string lines;
        // Hex keeps NUL and newline bytes from breaking the line format.
        for (size_t i = 0; i < inputs.size(); i++)
                lines += vxtest::to_hex(keys[i]) + " " + vxtest::to_hex(inputs[i]) + "\n";
        std::string in = dir.file("inputs", lines);
        std::istringstream out(vxtest::run_command("python3 " VX_TEST_LOOKUP3_CHECK " < " + in));

        for (size_t i = 0; i < inputs.size(); i++) {
                SCOPED_TRACE(inputs[i].size());
                std::string h64, little, big, word, sip;
                // Stops at short output; std::stoull would throw on an empty string.
                ASSERT_TRUE(out >> h64 >> little >> big >> word >> sip);
                const std::string &s = inputs[i];
                EXPECT_EQ(std::stoull(h64, nullptr, 16), lookup3_hash64(s.data(), s.size()));
                EXPECT_EQ(std::stoul(little, nullptr, 16), jenkins_hashlittle(s.data(), s.size(), 1));
                EXPECT_EQ(std::stoul(big, nullptr, 16), jenkins_hashbig(s.data(), s.size(), 1));
                // Only whole words are hashed, so up to 3 trailing bytes are dropped: 10 bytes
                // give 2 words.
                std::vector<uint32_t> words(s.size() / 4);
                for (size_t w = 0; w < words.size(); w++)
                        words[w] = le32toh(unaligned_read_ne32(s.data() + 4 * w));
                EXPECT_EQ(std::stoul(word, nullptr, 16), jenkins_hashword(words.data(), words.size(), 1));
                EXPECT_EQ(std::stoull(sip, nullptr, 16),
                          siphash24(s.data(), s.size(), reinterpret_cast<const uint8_t *>(keys[i].data())));
                // Fresh zeros for each input, since the call overwrites both; pc then forms the
                // high half.
                uint32_t pc = 0, pb = 0;
                jenkins_hashlittle2(s.data(), s.size(), &pc, &pb);
                EXPECT_EQ(lookup3_hash64(s.data(), s.size()), (static_cast<uint64_t>(pc) << 32) | pb);
        }
}

} // namespace
