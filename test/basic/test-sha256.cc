// SHA-256 against published vectors and openssl, streaming in misaligned pieces, over descriptors,
// and parsing of hex digests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "digest-peer.h"
#include "hex.h"
#include "poisoned.h"
#include "sha256.h"
#include "temp-dir.h"

namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;
using vxtest::openssl_dgst;
using vxtest::test_message;
using vxtest::to_hex;

std::string direct_hex(std::span<const uint8_t> m) {
        Digest d;
        // A valid pointer also for the empty message.
        static const uint8_t empty = 0;
        // data() of an empty vector may be null, and NullArgumentsAbort below shows that the
        // streaming call refuses a null buffer even for length 0.
        sha256_direct(m.empty() ? &empty : m.data(), m.size(), d.data());
        return to_hex(d);
}

// Feeds m in the given pieces, each copied to an odd address of its own buffer.
std::string split_hex(std::span<const uint8_t> m, const std::vector<size_t> &pieces) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        size_t off = 0;
        for (size_t n : pieces) {
                // One byte more than needed: the data starts at index 1, which is an odd address
                // because the allocation itself is aligned. An empty piece still gets a non-null
                // pointer this way.
                std::vector<uint8_t> buf(n + 1);
                // memcpy must not be given a null source even for zero bytes, and m.data() can be
                // null for an empty message.
                if (n > 0)
                        memcpy(buf.data() + 1, m.data() + off, n);
                sha256_process_bytes(buf.data() + 1, n, &ctx);
                off += n;
        }
        // Guards the test itself: pieces that fall short of the message would otherwise look like
        // a wrong digest.
        EXPECT_EQ(off, m.size());
        Digest d;
        EXPECT_EQ(sha256_finish_ctx(&ctx, d.data()), d.data());
        return to_hex(d);
}

TEST(Sha256, PublishedVectors) {
        struct {
                const char *msg, *hex;
        } cases[] = {
                {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        };
        for (auto c : cases) {
                Digest d;
                EXPECT_EQ(sha256_direct(c.msg, strlen(c.msg), d.data()), d.data());
                EXPECT_EQ(to_hex(d), c.hex) << '"' << c.msg << '"';
        }
}

// 55 bytes pad within their block, 56 and 63 need a second one; 64 and 1000 cross block borders.
TEST(Sha256, MatchesOpensslAtBlockBoundariesWholeAndSplit) {
        // 119 and 120 repeat the 55/56 limit one block later, and 70000 is a length that no longer
        // fits in 16 bits.
        for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
                auto m = test_message(n);
                std::string want = openssl_dgst("-sha256", m);
                EXPECT_EQ(direct_hex(m), want) << n;

                // Pieces around block borders, with the remainder last.
                std::vector<size_t> pieces;
                size_t left = n;
                // The running totals are 1, 64, 128, 131, 192 and 321: a block filled up exactly,
                // a whole block taken from an empty buffer, a partial one completed, then two
                // blocks and one byte in a single call.
                for (size_t p : {1, 63, 64, 3, 61, 129}) {
                        // Once the message is used up the remaining pieces have length 0, so short
                        // messages also test empty calls.
                        size_t take = std::min(p, left);
                        pieces.push_back(take);
                        left -= take;
                }
                pieces.push_back(left);
                EXPECT_EQ(split_hex(m, pieces), want) << n;
        }
}

TEST(Sha256, ThousandBytesInPiecesAtOddAddresses) {
        auto m = test_message(1000, 7);
        std::string want = openssl_dgst("-sha256", m);
        EXPECT_EQ(split_hex(m, {1, 63, 64, 872}), want);
        // In this order 872 bytes are 13 blocks and 40 bytes, so each later piece meets a partly
        // filled block, unlike the line before, where the first two pieces complete one.
        EXPECT_EQ(split_hex(m, {872, 64, 63, 1}), want);
        EXPECT_EQ(split_hex(m, std::vector<size_t>(1000, 1)), want);
        // Empty pieces before and after the data must leave the digest as it is.
        EXPECT_EQ(split_hex(m, {0, 1000, 0}), want);
}

class Sha256Fd : public ::testing::Test {
      protected:
        void SetUp() override {
                fd_ = open((tmp_ / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                // A fatal failure here skips the test body, but TearDown still runs, which is why
                // it checks fd_ before closing.
                ASSERT_GE(fd_, 0);
        }
        void TearDown() override {
                if (fd_ >= 0)
                        close(fd_);
        }
        // Leaves the file offset at 0, so a reader starts at the first byte. The assertions only
        // return from this helper; the calling test goes on after a failure.
        void fill(std::span<const uint8_t> m) {
                ASSERT_EQ(write(fd_, m.data(), m.size()), (ssize_t) m.size());
                ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
        }

        // Cases of this fixture may run at the same time, each in a process of its own.
        vxtest::TempDir tmp_{"test-sha256-fd"};
        int fd_ = -1;
};

TEST_F(Sha256Fd, LimitIsInclusive) {
        // Several read chunks, the last one partial.
        auto m = test_message(3 * 65536 + 17);
        fill(m);

        Digest d;
        // The limit equals the file size of 196625 bytes and is accepted; one byte less, further
        // down, gives -EFBIG.
        ASSERT_EQ(sha256_fd(fd_, m.size(), d.data()), 0);
        EXPECT_EQ(to_hex(d), direct_hex(m));

        // The first run has read up to the end of the file, so the second needs the offset back at
        // the start.
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
        vxtest::Poisoned<Digest> e;
        EXPECT_EQ(sha256_fd(fd_, m.size() - 1, e.put()->data()), -EFBIG);
        // On failure the caller's digest buffer must stay unwritten, even though the excess shows
        // up only at the end of the data.
        EXPECT_TRUE(e.untouched());
}

TEST_F(Sha256Fd, EmptyFileAndReadErrors) {
        Digest d;
        ASSERT_EQ(sha256_fd(fd_, 0, d.data()), 0);
        EXPECT_EQ(to_hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

        vxtest::Poisoned<Digest> e;
        // A directory can be opened for reading, but read() on it fails with EISDIR, so the error
        // comes from the read itself.
        int dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        // The largest possible limit rules out -EFBIG as the reason for failing.
        EXPECT_EQ(sha256_fd(dir, UINT64_MAX, e.put()->data()), -EISDIR);
        close(dir);
        EXPECT_EQ(sha256_fd(-EBADF, UINT64_MAX, e.put()->data()), -EBADF);
        EXPECT_TRUE(e.untouched());
}

TEST(ParseSha256, AcceptsExactlySixtyFourHexDigits) {
        const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        std::string upper = lower;
        for (auto &c : upper)
                c = (char) toupper(c);
        Digest want;
        static const uint8_t empty = 0;
        // The text above is the digest of the empty message, so the expected bytes come from the
        // hash function and not from a second table.
        sha256_direct(&empty, 0, want.data());

        for (const std::string &s : {lower, upper, std::string("E3b0") + lower.substr(4)}) {
                Digest d{};
                EXPECT_EQ(parse_sha256(s.c_str(), d.data()), 0) << s;
                EXPECT_EQ(d, want) << s;
        }

        // The first three have the wrong length (63, 65 and 0). The others are exactly 64
        // characters long, so only a check of each character can refuse them; a prefix, blank or
        // newline is not skipped.
        const std::string bad[] = {
                lower.substr(1),
                lower + "0",
                "",
                lower.substr(0, 63) + "g",
                lower.substr(0, 32) + " " + lower.substr(33),
                " " + lower.substr(1),
                lower.substr(0, 63) + "\n",
                "0x" + lower.substr(2),
        };
        for (const std::string &s : bad) {
                // Fresh for each string: even when 63 good digits come before the bad one, no
                // partly parsed digest may reach the caller.
                vxtest::Poisoned<Digest> d;
                EXPECT_EQ(parse_sha256(s.c_str(), d.put()->data()), -EINVAL) << '"' << s << '"';
                EXPECT_TRUE(d.untouched());
        }
        vxtest::Poisoned<Digest> d;
        EXPECT_EQ(parse_sha256(nullptr, d.put()->data()), -EINVAL);
        EXPECT_TRUE(d.untouched());
}

TEST(Sha256DeathTest, NullArgumentsAbort) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        EXPECT_DEATH(sha256_init_ctx(nullptr), "Assertion 'ctx' failed");
        // Length 0 is no excuse for a null buffer, so callers with empty data must still pass a
        // real pointer.
        EXPECT_DEATH(sha256_process_bytes(nullptr, 0, &ctx), "Assertion 'buffer' failed");
        EXPECT_DEATH(sha256_process_bytes("x", 1, nullptr), "Assertion 'ctx' failed");
}

} // namespace
