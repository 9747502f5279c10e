// Tests for compression: blobs, prefix tests and streams, proven against the xz, lz4 and zstd tools.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compress.h"
#include "death-text.h"
#include "fd-util.h"
#include "log-listeners.h"
#include "log.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using BlobCompressor = int (*)(const void *, uint64_t, void *, size_t, size_t *);
using StreamCompressor = int (*)(int, int, uint64_t, uint64_t *);
using StreamDecompressor = int (*)(int, int, uint64_t);

// Pairs the direct entry points of one algorithm with its Compression value, so a test can call
// the algorithm's own function or go through the dispatcher for the same data.
struct Algo {
        Compression type;
        const char *name;
        BlobCompressor blob;
        StreamCompressor compress_stream;
        StreamDecompressor decompress_stream;
        const char *tool;   // decodes to stdout with -dc, encodes with -c
        const char *suffix; // what decompress_stream() picks it by
};

// The order matters: tests that are not parameterised pick xz, LZ4 and zstd as kAlgos[0], [1] and
// [2].
const Algo kAlgos[] = {
        {COMPRESSION_XZ, "xz", compress_blob_xz, compress_stream_xz, decompress_stream_xz, "xz", ".xz"},
        {COMPRESSION_LZ4, "lz4", compress_blob_lz4, compress_stream_lz4, decompress_stream_lz4, "lz4", ".lz4"},
        {COMPRESSION_ZSTD, "zstd", compress_blob_zstd, compress_stream_zstd, decompress_stream_zstd, "zstd", ".zst"},
};

// Owns a buffer that the decompressors grow.
struct Buffer {
        // Stays null until a decompressor allocates, which is how tests tell that a call was
        // refused before any allocation.
        void *p = nullptr;
        ~Buffer() { free(p); }
        // Reads p afresh at each call, so it remains right after a decompressor has replaced the
        // buffer.
        const char *data() const { return static_cast<const char *>(p); }
};

// Text that compresses somewhat, like log records: words, numbers, and some noise.
std::string make_text(size_t size, unsigned seed) {
        // The repeated words are what gives the compressors something to shorten.
        static const char *const words[] = {"MESSAGE=",     "unit ",     "started ", "failed ",
                                            "PRIORITY=6\n", "/usr/lib/", "."};
        // The standard fixes the sequence of this generator, so a given size and seed yield the
        // same text in every run.
        std::mt19937 rng(seed);
        std::string s;
        while (s.size() < size) {
                s += words[rng() % std::size(words)];
                s += std::to_string(rng() % 100000);
                // About one round in eight adds an arbitrary byte, possibly NUL, so results must
                // be compared by length and not as C strings.
                if (rng() % 8 == 0)
                        s += char(rng());
        }
        // The loop ends at or beyond the wanted size, in the middle of a word or number, so the
        // surplus is cut off.
        s.resize(size);
        return s;
}

std::string make_random(size_t size, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(size, '\0');
        // Independent bytes leave no repetition to exploit, so the compressed form is about as
        // long as the input.
        for (auto &c : s)
                c = char(rng());
        return s;
}

// Throws instead of using ASSERT_*, which needs a function returning void.
OwnedFd open_read(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (!fd)
                throw std::runtime_error("open " + path);
        return fd;
}

// O_TRUNC matters because tests reuse output names: without it, a shorter result would keep the
// tail of the previous one.
OwnedFd open_write(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (!fd)
                throw std::runtime_error("open " + path);
        return fd;
}

// Runs a stream function from file `in` to file `out`.
int compress_file(StreamCompressor f, const std::string &in, const std::string &out, uint64_t max,
                  uint64_t *size = nullptr) {
        // Opening both files anew starts each run at offset 0, and both descriptors are closed on
        // return. The result of f is passed on as it is, so callers can check exact errno values.
        OwnedFd i = open_read(in), o = open_write(out);
        return f(i.get(), o.get(), max, size);
}

// Without an explicit maximum, UINT64_MAX leaves the output practically unlimited.
int decompress_file(StreamDecompressor f, const std::string &in, const std::string &out, uint64_t max = UINT64_MAX) {
        OwnedFd i = open_read(in), o = open_write(out);
        return f(i.get(), o.get(), max);
}

std::string compress_blob(const Algo &a, const std::string &data) {
        // Leaves room for input that grows when compressed: 100 bytes get 100 + 50 + 1024 = 1174.
        // Running out of room would show up as an exception below.
        std::string out(data.size() + data.size() / 2 + 1024, '\0');
        size_t n = 0;
        int r = a.blob(data.data(), data.size(), out.data(), out.size(), &n);
        if (r < 0)
                throw std::runtime_error(std::string(a.name) + " blob: " + strerror(-r));
        // Only the first n bytes are the blob; the rest is unused room that a decoder would take
        // for trailing data.
        out.resize(n);
        return out;
}

// Builds an LZ4 blob with a freely chosen size claim, so that tests can make header and block
// disagree.
std::string lz4_blob_header(uint64_t size, std::string block) {
        std::string h(8, '\0');
        // Lowest byte first, whatever the byte order of the host: 1000 is 0x3e8 and becomes e8 03
        // followed by six zero bytes.
        for (int i = 0; i < 8; i++)
                h[i] = char(size >> (8 * i));
        return h + block;
}

// Names each instance after its algorithm, as in All/CompressAlgo.StartsWith/xz. GoogleTest
// requires these names to be unique and made of letters, digits and underscores.
std::string algo_name(const testing::TestParamInfo<Algo> &info) {
        return info.param.name;
}

// Carries no state of its own; it only hands the current Algo to the TEST_P bodies through
// GetParam().
class CompressAlgo : public testing::TestWithParam<Algo> {};
// Runs each TEST_P of this fixture once per row of kAlgos, so a new row is covered without further
// code.
INSTANTIATE_TEST_SUITE_P(All, CompressAlgo, testing::ValuesIn(kAlgos), algo_name);

} // namespace

TEST(Compression, Names) {
        struct {
                Compression c;
                const char *name;
        } cases[] = {{COMPRESSION_NONE, "NONE"},
                     {COMPRESSION_XZ, "XZ"},
                     {COMPRESSION_LZ4, "LZ4"},
                     {COMPRESSION_ZSTD, "ZSTD"}};
        // Both directions are checked, so the names must survive a round trip.
        for (auto &c : cases) {
                EXPECT_STREQ(compression_to_string(c.c), c.name);
                EXPECT_EQ(compression_from_string(c.name), c.c);
                EXPECT_TRUE(compression_supported(c.c));
        }
        // The value just past the last entry and the one below zero probe both ends of the range
        // check.
        EXPECT_EQ(compression_to_string(_COMPRESSION_MAX), nullptr);
        EXPECT_EQ(compression_to_string(Compression(-1)), nullptr);
        EXPECT_FALSE(compression_supported(_COMPRESSION_MAX));
        EXPECT_FALSE(compression_supported(Compression(-1)));
        // Lookup is case-sensitive: "ZSTD" is known, "zstd" is not.
        EXPECT_EQ(compression_from_string("zstd"), -EINVAL);
        EXPECT_EQ(compression_from_string(""), -EINVAL);
}

TEST(Compression, LoadersBindOnce) {
        // An earlier test in the same process may have loaded the library already, so the first
        // call may return 0 or more. The second call must return exactly 0.
        for (auto loader : {dlopen_lzma, dlopen_lz4, dlopen_zstd}) {
                ASSERT_GE(loader(), 0);
                EXPECT_EQ(loader(), 0);
        }
        // Called through a symbol that the lz4 loader binds, so the loop has to come first.
        EXPECT_GE(sym_LZ4_versionNumber(), 10900);
}

TEST_P(CompressAlgo, BlobRoundTrip) {
        const Algo &a = GetParam();
        Buffer buf; // shared across the cases: the decompressors grow what the caller keeps
        // The sizes go up to 300000 and then down to 70000, so the buffer is reused while larger
        // than needed, and n must still report the decoded size rather than the capacity.
        for (const std::string &data : {make_text(100, 1), make_text(4096, 2), make_text(300000, 3),
                                        make_random(70000, 4), std::string(200000, 'x')}) {
                SCOPED_TRACE(data.size());
                std::string blob = compress_blob(a, data);
                size_t n = 0;
                // A maximum of 0 means no limit.
                ASSERT_EQ(decompress_blob(a.type, blob.data(), blob.size(), &buf.p, &n, 0), 0);
                ASSERT_EQ(n, data.size());
                EXPECT_EQ(memcmp(buf.data(), data.data(), n), 0);

                // Ten bytes of prefix and then the byte at index 10 must match. The contents were
                // compared before this, as the call is handed the same buffer.
                EXPECT_EQ(decompress_startswith(a.type, blob.data(), blob.size(), &buf.p, data.data(), 10,
                                                uint8_t(data[10])),
                          1);
                // The cast wraps 255 + 1 to 0, so the extra byte differs from the real one for any
                // value.
                EXPECT_EQ(decompress_startswith(a.type, blob.data(), blob.size(), &buf.p, data.data(), 10,
                                                uint8_t(data[10] + 1)),
                          0);
        }
}

TEST(CompressBlob, SizeFloors) {
        std::string data = make_text(200, 5);
        char dst[512];
        // Each row compresses the first src_size bytes of the same text. The source floors sit
        // between 79 and 80 bytes for xz and between 8 and 9 for LZ4, while zstd accepts a single
        // byte if the target has room.
        struct {
                BlobCompressor f;
                size_t src_size, dst_size;
                int r;
        } cases[] = {
                {compress_blob_xz, 79, sizeof(dst), -ENOBUFS}, {compress_blob_xz, 80, sizeof(dst), 0},
                {compress_blob_xz, 200, 20, -ENOBUFS},         {compress_blob_lz4, 8, sizeof(dst), -ENOBUFS},
                {compress_blob_lz4, 9, sizeof(dst), 0},        {compress_blob_lz4, 200, 8, -ENOBUFS},
                {compress_blob_lz4, 200, 12, -ENOBUFS},        {compress_blob_zstd, 1, 64, 0},
                {compress_blob_zstd, 1, 1, -ENOBUFS},          {compress_blob_zstd, 200, 5, -ENOBUFS},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.src_size << " into " << c.dst_size);
                // No successful row can produce 7777, since the target holds 512 bytes at most.
                // Finding it afterwards shows that a failing call left the size alone.
                size_t n = 7777;
                EXPECT_EQ(c.f(data.data(), c.src_size, dst, c.dst_size, &n), c.r);
                if (c.r < 0)
                        EXPECT_EQ(n, 7777u);
                else
                        EXPECT_LE(n, c.dst_size);
        }
}

TEST(CompressBlob, OthersDecodeThem) {
        vxtest::TempDir dir("compress-blob");
        std::string data = make_text(50000, 6);

        // xz and zstd blobs are plain xz streams and zstd frames.
        for (const Algo &a : kAlgos) {
                // LZ4 blobs have a header of their own instead of the frame format that the lz4
                // tool reads, so they are checked separately below.
                if (a.type == COMPRESSION_LZ4)
                        continue;
                SCOPED_TRACE(a.name);
                // The / operator binds tighter than +, here and in the commands below, so the path
                // is built before it joins the string.
                vxtest::write_file(dir / "blob", compress_blob(a, data));
                EXPECT_EQ(vxtest::run_command(std::string(a.tool) + " -dc < " + dir / "blob"), data);
        }

        // An LZ4 blob: the size as 64-bit little-endian, then one block.
        std::string blob = compress_blob(kAlgos[1], data);
        // Has to hold before 8 is subtracted below, as the size is unsigned and would wrap.
        ASSERT_GT(blob.size(), 8u);
        // 50000 is 0xc350, so the blob must begin with 50 c3 and six zero bytes.
        EXPECT_EQ(blob.substr(0, 8), lz4_blob_header(data.size(), ""));
        std::string out(data.size(), '\0');
        // Returns the number of bytes decoded or a negative value, so equality shows that the
        // block is complete and holds nothing beyond the announced size.
        EXPECT_EQ(sym_LZ4_decompress_safe(blob.data() + 8, out.data(), int(blob.size() - 8), int(out.size())),
                  int(data.size()));
        EXPECT_EQ(out, data);
}

TEST(DecompressBlob, Lz4HeaderIsNotTrusted) {
        ASSERT_GE(dlopen_lz4(), 0);
        std::string data = make_text(1000, 7);
        // Drops the true 8-byte header and keeps the bare block, to be combined with other size
        // claims.
        std::string block = compress_blob(kAlgos[1], data).substr(8);
        // The first claim is one more than an int can hold. The second just fits, but one byte of
        // LZ4 data cannot expand that far. For the 1000-byte text, a claim of 1001 is not filled
        // by the block and a claim of 999 is too small for it.
        struct {
                const char *what;
                std::string blob;
                size_t max;
                int r;
                // True where the refusal must come before any allocation; false makes no demand
                // either way.
                bool no_allocation;
        } cases[] = {
                {"2 GiB", lz4_blob_header(UINT64_C(0x80000000), "x"), 0, -EFBIG, true},
                // Nine bytes that claim almost 2 GiB: refused before anything is allocated.
                {"claim beyond what a block can hold", lz4_blob_header(0x7fffffff, std::string(1, '\0')), 0, -EBADMSG,
                 true},
                {"above the maximum", lz4_blob_header(data.size(), block), data.size() - 1, -EFBIG, true},
                {"shorter than claimed", lz4_blob_header(data.size() + 1, block), 0, -EBADMSG, false},
                {"longer than claimed", lz4_blob_header(data.size() - 1, block), 0, -EBADMSG, false},
                {"header only", lz4_blob_header(0, ""), 0, -EBADMSG, false},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // A new buffer for each case, since a shared one could hold memory from an earlier
                // case and the null check would mean nothing.
                Buffer buf;
                size_t n = 7777;
                EXPECT_EQ(decompress_blob_lz4(c.blob.data(), c.blob.size(), &buf.p, &n, c.max), c.r);
                EXPECT_EQ(n, 7777u);
                if (c.no_allocation) {
                        EXPECT_EQ(buf.p, nullptr);
                }
        }

        // At the maximum exactly, it decodes.
        Buffer buf;
        size_t n = 0;
        std::string blob = lz4_blob_header(data.size(), block);
        // The limit is inclusive: 1000 bytes pass with a maximum of 1000, while the row above with
        // 999 gets -EFBIG.
        EXPECT_EQ(decompress_blob_lz4(blob.data(), blob.size(), &buf.p, &n, data.size()), 0);
        EXPECT_EQ(std::string(buf.data(), n), data);
}

TEST(DecompressBlob, XzMaximumAndCorruption) {
        std::string data = make_text(100000, 8);
        std::string blob = compress_blob(kAlgos[0], data);
        Buffer buf;
        size_t n = 0;
        // For xz the maximum cuts the result short instead of failing as LZ4 does: 5000 yields the
        // first 5000 bytes and returns 0, and 200000 yields all 100000.
        for (size_t max : {size_t(1), size_t(5000), size_t(99999), size_t(100000), size_t(200000)}) {
                SCOPED_TRACE(max);
                ASSERT_EQ(decompress_blob_xz(blob.data(), blob.size(), &buf.p, &n, max), 0);
                ASSERT_EQ(n, std::min(max, data.size()));
                EXPECT_EQ(memcmp(buf.data(), data.data(), n), 0);
        }

        // Corrupt input is not a memory shortage.
        std::string garbage = blob.substr(0, 12) + make_random(500, 9);
        // Three kinds of damage: a stream cut in half, an intact 12-byte stream header followed by
        // noise, and text that is not xz at all.
        for (const std::string &bad : {blob.substr(0, blob.size() / 2), garbage, std::string(100, 'x')}) {
                n = 7777;
                EXPECT_EQ(decompress_blob_xz(bad.data(), bad.size(), &buf.p, &n, 0), -EBADMSG);
                // The halved blob may still decode far enough to answer the prefix question, so
                // any result is accepted for it, recognised by its size. The other two must fail.
                EXPECT_EQ(decompress_startswith_xz(bad.data(), bad.size(), &buf.p, "x", 1, 'y') < 0 ||
                                  bad.size() == blob.size() / 2,
                          true);
                EXPECT_EQ(n, 7777u);
        }
}

TEST(DecompressBlob, ZstdFrameIsNotTrusted) {
        // 16 MiB of zeros in a few bytes: with a maximum, only that much is decoded and allocated.
        std::string zeros(16 << 20, '\0');
        std::string blob = compress_blob(kAlgos[2], zeros);
        // Makes sure the premise holds: under 4 KiB of input announces 16 MiB of output.
        ASSERT_LT(blob.size(), 4096u);
        Buffer buf;
        size_t n = 0;
        ASSERT_EQ(decompress_blob_zstd(blob.data(), blob.size(), &buf.p, &n, 100), 0);
        EXPECT_EQ(n, 100u);
        // The buffer must be sized by the maximum of 100 and not by the announced 16 MiB; 1 MiB
        // leaves ample slack for the allocator.
        EXPECT_LT(malloc_usable_size(buf.p), size_t(1 << 20));
        // With the limit lifted, the same small buffer has to grow to the full size.
        ASSERT_EQ(decompress_blob_zstd(blob.data(), blob.size(), &buf.p, &n, 0), 0);
        EXPECT_EQ(n, zeros.size());
        EXPECT_EQ(memcmp(buf.data(), zeros.data(), n), 0);

        // A truncated frame announces bytes it does not carry: none are reported.
        std::string data = make_random(300000, 10);
        // Noise hardly shrinks, so the frame is about as long as the data and a cut at half its
        // length really loses content.
        std::string full = compress_blob(kAlgos[2], data);
        // The cuts leave little more than the start of the frame, half of it, and all but its last
        // byte.
        for (size_t cut : {size_t(20), full.size() / 2, full.size() - 1}) {
                SCOPED_TRACE(cut);
                std::string part = full.substr(0, cut);
                n = 7777;
                EXPECT_EQ(decompress_blob_zstd(part.data(), part.size(), &buf.p, &n, 0), -EBADMSG);
                EXPECT_EQ(n, 7777u);
                // A maximum below the announced size is no way around it either, unless that much was decoded.
                if (cut < full.size() - 1) {
                        // Half the frame holds roughly 150000 bytes, far less than the maximum of
                        // 299999, so the call still fails. With only the last byte missing that
                        // many bytes may already be decoded, hence the condition.
                        EXPECT_EQ(decompress_blob_zstd(part.data(), part.size(), &buf.p, &n, data.size() - 1),
                                  -EBADMSG);
                        EXPECT_EQ(n, 7777u);
                }
        }
        std::string head = full.substr(0, 20);
        // An incomplete frame must be an error here, because 0 would claim that the data was read
        // and does not match.
        EXPECT_EQ(decompress_startswith_zstd(head.data(), head.size(), &buf.p, data.data(), 10, uint8_t(data[10])),
                  -EBADMSG);

        // Without a content size in the header, a blob is refused.
        vxtest::TempDir dir("compress-zstd");
        vxtest::write_file(dir / "data", data);
        // The tool sees only standard input and a pipe, so it writes a frame that does not
        // announce its content size.
        std::string streamed = vxtest::run_command("zstd -q -c < " + dir / "data" + " | cat");
        // The frame is complete and valid, yet the blob functions need the announced size.
        EXPECT_EQ(decompress_blob_zstd(streamed.data(), streamed.size(), &buf.p, &n, 0), -EBADMSG);
        EXPECT_EQ(decompress_startswith_zstd(streamed.data(), streamed.size(), &buf.p, "x", 1, 'y'), -EBADMSG);
}

TEST(DecompressBlob, UnknownType) {
        const char src[] = "data";
        Buffer buf;
        size_t n = 7777;
        // COMPRESSION_NONE has a name but nothing to decode with, so it is treated like the values
        // outside the range.
        for (Compression c : {COMPRESSION_NONE, _COMPRESSION_MAX, Compression(-1)}) {
                EXPECT_EQ(decompress_blob(c, src, sizeof(src), &buf.p, &n, 0), -EPROTONOSUPPORT);
                // The two dispatchers report an unknown type differently: -EPROTONOSUPPORT for
                // whole blobs, -EBADMSG for prefix tests. Callers cannot check both for the same
                // code.
                EXPECT_EQ(decompress_startswith(c, src, sizeof(src), &buf.p, "d", 1, 'a'), -EBADMSG);
        }
        EXPECT_EQ(n, 7777u);
        EXPECT_EQ(buf.p, nullptr);
}

TEST_P(CompressAlgo, StartsWith) {
        const Algo &a = GetParam();
        // The fixed start makes the first bytes known, which the rows for "MESSAGE" and the empty
        // prefix depend on.
        std::string data = "MESSAGE=" + make_text(200, 11);
        std::string blob = compress_blob(a, data);
        // The answer is 1 only if the prefix and then the extra byte are found. With an empty
        // prefix the extra byte alone decides. The data is 208 bytes long, so using all of it as
        // prefix asks for a 209th byte, which gives 0 and not an error.
        struct {
                std::string prefix;
                char extra;
                int r;
        } cases[] = {
                {"MESSAGE", '=', 1},
                {"MESSAGE", '_', 0},
                {"MESSAGX", '=', 0},
                {"", 'M', 1},
                {data.substr(0, data.size() - 1), data.back(), 1},
                {data, 'x', 0}, // all of the data, the extra byte missing
                {data + "more", 'x', 0},
        };
        Buffer buf;
        for (auto &c : cases) {
                SCOPED_TRACE(c.prefix.size());
                EXPECT_EQ(decompress_startswith(a.type, blob.data(), blob.size(), &buf.p, c.prefix.data(),
                                                c.prefix.size(), uint8_t(c.extra)),
                          c.r);
        }
}

TEST_P(CompressAlgo, StreamsInteroperate) {
        const Algo &a = GetParam();
        vxtest::TempDir dir("compress-stream");
        // The lz4 tool writes blocks of 4 MiB, larger than our output buffer: go past one. xz is slow,
        // and shows its buffer changes within far less.
        std::string data = make_text(a.type == COMPRESSION_LZ4 ? 5 << 20 : 1 << 20, 12) + make_random(300000, 13);
        // That is 5542880 bytes for LZ4 and 1348576 for the others, ending in noise so that
        // incompressible input is covered too.
        vxtest::write_file(dir / "data", data);

        // Ours, decoded by the tool.
        uint64_t size = 0;
        ASSERT_EQ(compress_file(a.compress_stream, dir / "data", dir / "ours", UINT64_MAX, &size), 0);
        // The reported size counts the uncompressed bytes, not those written to the output.
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(vxtest::run_command(std::string(a.tool) + " -q -dc < " + dir / "ours"), data);

        // The tool's, decoded by ours; also through the dispatch by file name.
        vxtest::run_command(std::string(a.tool) + " -q -c < " + dir / "data" + " > " + dir / "theirs");
        ASSERT_EQ(decompress_file(a.decompress_stream, dir / "theirs", dir / "out"), 0);
        EXPECT_EQ(vxtest::read_file(dir / "out"), data);
        {
                // The name serves only to choose the decoder; the data comes from the descriptors.
                // Opening the output again empties it, so the comparison after this block cannot
                // pass on the previous result.
                OwnedFd i = open_read(dir / "theirs"), o = open_write(dir / "out");
                ASSERT_EQ(decompress_stream((std::string("core") + a.suffix).c_str(), i.get(), o.get(), UINT64_MAX), 0);
        }
        EXPECT_EQ(vxtest::read_file(dir / "out"), data);

        // Our own output back through ours, with the maximum at exactly the size and one below it.
        ASSERT_EQ(decompress_file(a.decompress_stream, dir / "ours", dir / "out", data.size()), 0);
        EXPECT_EQ(vxtest::read_file(dir / "out"), data);
        // For streams, unlike xz and zstd blobs, output beyond the maximum is an error and not a
        // cut.
        EXPECT_EQ(decompress_file(a.decompress_stream, dir / "ours", dir / "out", data.size() - 1), -EFBIG);

        // A truncated stream is an error, never a short success.
        std::string theirs = vxtest::read_file(dir / "theirs");
        // With just the last byte gone, most or all of the data can be decoded, but the end of the
        // stream is incomplete and must still be noticed.
        for (size_t cut : {theirs.size() / 2, theirs.size() - 1}) {
                SCOPED_TRACE(cut);
                vxtest::write_file(dir / "cut", theirs.substr(0, cut));
                EXPECT_EQ(decompress_file(a.decompress_stream, dir / "cut", dir / "out"), -EBADMSG);
        }
}

TEST_P(CompressAlgo, StreamMaximumBoundsOutput) {
        const Algo &a = GetParam();
        vxtest::TempDir dir("compress-max");
        // Noise of 100000 bytes hardly shrinks, so 10 and 50000 lie below both the input and the
        // compressed size, while 200000 leaves room for either.
        std::string data = make_random(100000, 14);
        vxtest::write_file(dir / "data", data);

        // Never a silently shortened result: every compressor refuses with -EFBIG.
        EXPECT_EQ(compress_file(a.compress_stream, dir / "data", dir / "out", 10), -EFBIG);
        EXPECT_EQ(compress_file(a.compress_stream, dir / "data", dir / "out", 50000), -EFBIG);

        uint64_t size = 0;
        ASSERT_EQ(compress_file(a.compress_stream, dir / "data", dir / "out", 200000, &size), 0);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(vxtest::run_command(std::string(a.tool) + " -q -dc < " + dir / "out"), data);
}

TEST_P(CompressAlgo, EmptyStreams) {
        const Algo &a = GetParam();
        vxtest::TempDir dir("compress-empty");
        vxtest::write_file(dir / "empty", "");

        // Starts at a value other than 0, so the check below proves that the call stored the size.
        uint64_t size = 7;
        ASSERT_EQ(compress_file(a.compress_stream, dir / "empty", dir / "out", UINT64_MAX, &size), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(vxtest::run_command(std::string(a.tool) + " -q -dc < " + dir / "out"), "");
        // Compressing nothing still produces a well-formed stream, which decodes to nothing. A
        // file of zero bytes, tried next, contains no such stream and is refused.
        EXPECT_EQ(decompress_file(a.decompress_stream, dir / "out", dir / "back"), 0);
        EXPECT_EQ(vxtest::read_file(dir / "back"), "");

        // Nothing at all to decode: LZ4 cannot map an empty file.
        EXPECT_EQ(decompress_file(a.decompress_stream, dir / "empty", dir / "back"),
                  a.type == COMPRESSION_LZ4 ? -EINVAL : -EBADMSG);
}

TEST(DecompressStream, ZstdConcatenatedFrames) {
        vxtest::TempDir dir("compress-frames");
        std::string one = make_text(200000, 15), two = make_random(50000, 16);
        vxtest::write_file(dir / "one", one);
        vxtest::write_file(dir / "two", two);
        // This command creates the file and the later ones append to it, so their order fixes the
        // expected result: one, two, one.
        vxtest::run_command("zstd -q -c < " + dir / "one" + " > " + dir / "both");
        vxtest::run_command("zstd -q -c < " + dir / "two" + " >> " + dir / "both");
        // The third frame comes from our own compressor, so frames of both origins are joined in
        // one file.
        ASSERT_EQ(compress_file(compress_stream_zstd, dir / "one", dir / "ours", UINT64_MAX), 0);
        vxtest::run_command("cat " + dir / "ours" + " >> " + dir / "both");

        ASSERT_EQ(decompress_file(decompress_stream_zstd, dir / "both", dir / "out"), 0);
        // A decoder that stopped at the end of the first frame would deliver only the first part
        // and still look successful.
        EXPECT_EQ(vxtest::read_file(dir / "out"), one + two + one);
}

TEST(DecompressStream, PicksBySuffix) {
        vxtest::TempDir dir("compress-suffix");
        vxtest::write_file(dir / "in", "whatever");
        OwnedFd i = open_read(dir / "in"), o = open_write(dir / "out");
        // Near misses: the suffix must be at the very end, be spelled exactly (".zst", not
        // ".zstd") and include its dot.
        for (const char *name : {"core.gz", "core.xz.bak", "core", "core.zstd", "lz4"})
                EXPECT_EQ(decompress_stream(name, i.get(), o.get(), UINT64_MAX), -EPROTONOSUPPORT) << name;
}

TEST(DecompressStream, Lz4MapsWholeFile) {
        vxtest::TempDir dir("compress-lz4-map");
        std::string data = make_text(10000, 17);
        vxtest::write_file(dir / "data", data);
        ASSERT_EQ(compress_file(compress_stream_lz4, dir / "data", dir / "c", UINT64_MAX), 0);
        OwnedFd i = open_read(dir / "c"), o = open_write(dir / "out");
        // Moves the file position past the start. The full result below shows that the LZ4 decoder
        // works from the beginning of the file regardless, so callers cannot use the offset to
        // skip a header.
        ASSERT_EQ(lseek(i.get(), 11, SEEK_SET), 11);
        ASSERT_EQ(decompress_stream_lz4(i.get(), o.get(), UINT64_MAX), 0);
        EXPECT_EQ(vxtest::read_file(dir / "out"), data);
}

TEST(DecompressStream, NonBlockingTargetThatWouldBlock) {
        // The xz and LZ4 writers do not wait: a full pipe gives -EAGAIN.
        vxtest::TempDir dir("compress-pipe");
        // Far more than a Linux pipe holds by default, and nothing reads from it, so the writer is
        // bound to find it full.
        std::string data = make_random(300000, 18);
        vxtest::write_file(dir / "data", data);
        ASSERT_EQ(compress_file(compress_stream_xz, dir / "data", dir / "c.xz", UINT64_MAX), 0);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        // The read end must stay open although it is unused: with no reader left, writing would
        // raise SIGPIPE instead of returning EAGAIN.
        OwnedFd r{p[0]}, w{p[1]};
        OwnedFd i = open_read(dir / "c.xz");
        EXPECT_EQ(decompress_stream_xz(i.get(), w.get(), UINT64_MAX), -EAGAIN);
}

TEST(CompressDeathTest, HardAssertions) {
        char dst[64];
        size_t n;
        Buffer buf;
        // EXPECT_DEATH runs each call in a child process, so the abort does not end the test. An
        // empty source is a caller's mistake and aborts, whereas the small sizes in SizeFloors get
        // -ENOBUFS.
        EXPECT_DEATH(compress_blob_zstd("x", 0, dst, sizeof(dst), &n), vxtest::assertion_failed("src_size > 0"));
        EXPECT_DEATH(compress_blob_xz(nullptr, 1, dst, sizeof(dst), &n), vxtest::assertion_failed("src"));
        EXPECT_DEATH(compress_blob_lz4("x", 1, dst, 0, &n), vxtest::assertion_failed("dst_alloc_size > 0"));
        EXPECT_DEATH(compress_blob_lz4("x", 1, dst, sizeof(dst), nullptr), vxtest::assertion_failed("dst_size"));
        EXPECT_DEATH(decompress_blob_xz("x", 1, nullptr, &n, 0), vxtest::assertion_failed("dst"));
        // The prefix pointer must not be null even when its length is 0; an empty prefix is passed
        // as "".
        EXPECT_DEATH(decompress_startswith_zstd("x", 1, &buf.p, nullptr, 0, 0), vxtest::assertion_failed("prefix"));
        EXPECT_DEATH(compress_stream_xz(-1, 1, UINT64_MAX, nullptr), vxtest::assertion_failed("fdf >= 0"));
        EXPECT_DEATH(decompress_stream_zstd(0, -1, UINT64_MAX), vxtest::assertion_failed("fdt >= 0"));
}

// A library that is not installed fails only its own algorithm: run in a fresh process (so nothing is
// loaded yet) whose mount namespace has an empty file over the library.
namespace {

// Carries the name of the hidden library across the exec and also tells the probe that it is meant
// to run.
const char kHiddenEnv[] = "VX_TEST_COMPRESS_HIDDEN";

// Finds the file behind a soname by letting the dynamic linker load it and asking where it came
// from, so no directory has to be assumed.
std::string library_path(const char *soname) {
        void *dl = dlopen(soname, RTLD_NOW);
        if (!dl)
                throw std::runtime_error(dlerror());
        struct link_map *lm = nullptr;
        if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) < 0)
                throw std::runtime_error(dlerror());
        // Resolves symlinks, since the soname is usually a link to the actual library file. If
        // that fails the result is empty, which the caller checks.
        char *real = realpath(lm->l_name, nullptr);
        std::string s = real ? real : "";
        free(real);
        return s;
}

} // namespace

TEST(CompressHidden, EveryCallFails) {
        for (const char *soname : {"liblzma.so.5", "liblz4.so.1", "libzstd.so.1"}) {
                SCOPED_TRACE(soname);
                vxtest::SandboxOptions o;
                o.pid_ns = false;
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        // Looked up before the mount, while the soname still leads to the real
                        // library.
                        std::string path = library_path(soname);
                        ASSERT_FALSE(path.empty());
                        vxtest::write_file("/tmp/empty", "");
                        // An empty file is not a valid ELF object, so a process that has yet to
                        // load the library will fail to do so.
                        vxtest::bind_mount("/tmp/empty", path);
                        // Listening has to begin before the child starts, or its messages would
                        // have no receiver.
                        vxtest::JournalListener journal;

                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                setenv(kHiddenEnv, soname, 1);
                                // Runs this same test binary again, limited to the probe. A fork
                                // alone would not do, because the library was loaded into this
                                // process by library_path() and the child would inherit it.
                                execl("/proc/self/exe", "test-compress", "--gtest_filter=CompressHiddenProbe.*",
                                      (char *) nullptr);
                                // Reached only if the exec failed. The child must not return into
                                // the parent's remaining tests, and 127 makes the status check
                                // fail.
                                _exit(127);
                        }
                        int status = 0;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        // A GoogleTest program exits with 0 only if its tests passed, so this
                        // covers the expectations inside the probe.
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

                        // One message for each of the probe's five calls, and nothing about the others.
                        std::vector<std::string> messages;
                        // Read after waitpid(), when the child has sent everything it is going to
                        // send.
                        for (auto &r : journal.drain()) {
                                std::string msg = r.get("MESSAGE").value_or("");
                                if (msg.find("is not installed") == std::string::npos)
                                        continue;
                                // Searching backwards from position 0 can match only at the very
                                // start, so a message about one of the other libraries fails here.
                                EXPECT_EQ(msg.rfind(std::string(soname) + " is not installed: ", 0), 0u) << msg;
                                EXPECT_FALSE(r.get("ERRNO").has_value());
                                // Priority 7 is debug level, which is why the probe raises the
                                // maximum level before its calls.
                                EXPECT_EQ(r.get("PRIORITY"), "7");
                                messages.push_back(msg);
                        }
                        // Five messages for five calls also show that a failed load is reported
                        // each time and not just once.
                        EXPECT_EQ(messages.size(), 5u);
                });
        }
}

// Only runs inside the process started above, which logs to the journal socket of its sandbox.
TEST(CompressHiddenProbe, Probe) {
        const char *hidden = getenv(kHiddenEnv);
        // In an ordinary run of all tests the variable is unset and every library is available, so
        // there is nothing to probe.
        if (!hidden)
                GTEST_SKIP() << "run by CompressHidden.EveryCallFails";

        // Must precede the first library call, because the parent counts the messages that arrive
        // in the journal.
        log_set_target_and_open(LOG_TARGET_JOURNAL);
        log_set_max_level(LOG_DEBUG);

        vxtest::TempDir dir("compress-hidden");
        vxtest::write_file(dir / "data", make_text(1000, 19));
        for (const Algo &a : kAlgos) {
                bool gone = (a.type == COMPRESSION_XZ && strcmp(hidden, "liblzma.so.5") == 0) ||
                            (a.type == COMPRESSION_LZ4 && strcmp(hidden, "liblz4.so.1") == 0) ||
                            (a.type == COMPRESSION_ZSTD && strcmp(hidden, "libzstd.so.1") == 0);
                SCOPED_TRACE(a.name);
                if (!gone) {
                        // The others still work.
                        EXPECT_EQ(compress_file(a.compress_stream, dir / "data", dir / "out", UINT64_MAX), 0);
                        continue;
                }

                // Plain text is no valid compressed data, so a decoder that got as far as looking
                // at it would return -EBADMSG. Getting -EOPNOTSUPP shows that the missing library
                // is noticed first.
                std::string data = make_text(1000, 20);
                char dst[2000];
                size_t n = 7777;
                Buffer buf;
                // The parent expects one message per entry, so its count has to change together
                // with this list.
                const std::function<int()> calls[] = {
                        [&] { return a.blob(data.data(), data.size(), dst, sizeof(dst), &n); },
                        [&] { return decompress_blob(a.type, data.data(), data.size(), &buf.p, &n, 0); },
                        [&] { return decompress_startswith(a.type, data.data(), data.size(), &buf.p, "M", 1, 'E'); },
                        [&] { return compress_file(a.compress_stream, dir / "data", dir / "out", UINT64_MAX); },
                        [&] { return decompress_file(a.decompress_stream, dir / "data", dir / "out"); },
                };
                for (auto &call : calls)
                        EXPECT_EQ(call(), -EOPNOTSUPP);
                EXPECT_EQ(n, 7777u);
                EXPECT_EQ(buf.p, nullptr);
                // The two stream calls empty the file when they open it, even if another algorithm
                // filled it before. Finding it empty shows that neither wrote anything.
                EXPECT_EQ(vxtest::read_file(dir / "out"), "");
        }
}
