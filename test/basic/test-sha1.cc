// SHA-1 against published vectors and openssl, streaming in misaligned pieces, and the wiped context.
#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "digest-peer.h"
#include "hex.h"
#include "sha1.h"

namespace {

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;
using vxtest::openssl_dgst;
using vxtest::test_message;
using vxtest::to_hex;

// Runs init, one process call per piece and finish on a single context, then returns the digest as
// hex. The pieces must add up to m.size(): the copy in the loop takes n bytes at off without
// looking at the end of m, and the sum is compared only afterwards.
std::string sha1_hex(std::span<const uint8_t> m, const std::vector<size_t> &pieces) {
        Sha1Context ctx;
        sha1_init_ctx(&ctx);
        size_t off = 0;
        for (size_t n : pieces) {
                // The spare byte moves the data to an odd address and keeps the pointer valid when
                // n is 0.
                std::vector<uint8_t> buf(n + 1);
                if (n > 0)
                        memcpy(buf.data() + 1, m.data() + off, n);
                sha1_process_bytes(buf.data() + 1, n, &ctx);
                off += n;
        }
        EXPECT_EQ(off, m.size());
        Digest d;
        // The finish call hands back the result pointer it was given, which callers may rely on.
        EXPECT_EQ(sha1_finish_ctx(&ctx, d.data()), d.data());
        return to_hex(d);
}

TEST(Sha1, PublishedVectors) {
        struct {
                const char *msg, *hex;
        } cases[] = {
                {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        };
        for (auto c : cases) {
                auto m = std::span(reinterpret_cast<const uint8_t *>(c.msg), strlen(c.msg));
                EXPECT_EQ(sha1_hex(m, {m.size()}), c.hex) << '"' << c.msg << '"';
        }
}

TEST(Sha1, MatchesOpensslWholeAndSplit) {
        // Padding adds at least 9 bytes (a marker and the 8-byte length), so 55 is the longest
        // message that fits one 64-byte block and 56 spills into a second. 119 and 120 are the
        // same limit one block on.
        for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
                auto m = test_message(n, 11);
                std::string want = openssl_dgst("-sha1", m);
                EXPECT_EQ(sha1_hex(m, {n}), want) << n;

                std::vector<size_t> pieces;
                size_t left = n;
                for (size_t p : {1, 63, 64, 5}) {
                        // Short messages run out early and give empty pieces: n = 65 is fed as 1,
                        // 63, 1, 0 and a last 0, while n = 1000 leaves 867 for the end.
                        size_t take = std::min(p, left);
                        pieces.push_back(take);
                        left -= take;
                }
                pieces.push_back(left);
                EXPECT_EQ(sha1_hex(m, pieces), want) << n;
        }
}

TEST(Sha1, FinishZeroesTheContext) {
        Sha1Context ctx;
        sha1_init_ctx(&ctx);
        sha1_process_bytes("secret", 6, &ctx);
        Digest d;
        sha1_finish_ctx(&ctx, d.data());
        // Covers the whole object, so padding bytes inside the context must be zero as well as its
        // fields.
        std::array<uint8_t, sizeof(ctx)> bytes;
        memcpy(bytes.data(), &ctx, sizeof(ctx));
        for (uint8_t b : bytes)
                EXPECT_EQ(b, 0);
}

} // namespace
