// Fuzz target for the decompressors: blobs, prefix tests and streams of hostile input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"

namespace {

const Compression kTypes[] = {COMPRESSION_XZ, COMPRESSION_LZ4, COMPRESSION_ZSTD};

// Whatever is decoded stays within the maximum, and a reported prefix match is really there.
void fuzz_blob(Compression c, const uint8_t *data, size_t size, size_t max) {
        void *buf = nullptr;
        size_t n = 0;
        if (decompress_blob(c, data, size, &buf, &n, max) >= 0)
                assert_se(n <= max);
        free(buf);

        buf = nullptr;
        static const char prefix[] = "MESSAGE";
        int r = decompress_startswith(c, data, size, &buf, prefix, strlen(prefix), '=');
        assert_se(r <= 1);
        if (r == 1)
                assert_se(memcmp(buf, "MESSAGE=", 8) == 0);
        free(buf);
}

// Streams go through memory files, so that LZ4 can map its input.
void fuzz_stream(Compression c, const uint8_t *data, size_t size, uint64_t max) {
        OwnedFd in{memfd_create("fuzz-compress-in", MFD_CLOEXEC)}, out{memfd_create("fuzz-compress-out", MFD_CLOEXEC)};
        assert_se(in && out);
        assert_se(write(in.get(), data, size) == (ssize_t) size);
        assert_se(lseek(in.get(), 0, SEEK_SET) == 0);

        using StreamDecoder = int (*)(int, int, uint64_t);
        static const StreamDecoder decoders[] = {nullptr, decompress_stream_xz, decompress_stream_lz4,
                                                 decompress_stream_zstd};
        if (decoders[c](in.get(), out.get(), max) >= 0) {
                struct stat st;
                assert_se(fstat(out.get(), &st) == 0);
                assert_se((uint64_t) st.st_size <= max);
        }
}

} // namespace

// The first byte picks the format and blob or stream, the second the maximum; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 3)
                return 0;
        log_set_max_level(LOG_CRIT);

        Compression c = kTypes[(data[0] & 0x7f) % 3];
        size_t max = (size_t(data[1]) + 1) * 256;
        if (data[0] & 0x80)
                fuzz_stream(c, data + 2, size - 2, max);
        else
                fuzz_blob(c, data + 2, size - 2, max);
        return 0;
}
