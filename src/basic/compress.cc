// Compression with xz, LZ4 and zstd over libraries opened on first use.
#include "compress.h"

#include <endian.h>
#include <inttypes.h>
#include <limits.h>
#include <lzma.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "io-util.h"
#include "log.h"
#include "owned.h"
#include "string-table.h"
#include "string-util.h"

// Null until dlopen_lzma() has filled them, so a function here calls that and checks its result
// before it touches any of these pointers. Taking the type from the header's declaration keeps
// pointer and library prototype in step.
static decltype(&lzma_code) sym_lzma_code;
static decltype(&lzma_easy_encoder) sym_lzma_easy_encoder;
static decltype(&lzma_end) sym_lzma_end;
static decltype(&lzma_stream_buffer_encode) sym_lzma_stream_buffer_encode;
static decltype(&lzma_stream_decoder) sym_lzma_stream_decoder;

// The LZ4F_ functions handle whole frames and serve the stream functions; the plain LZ4_ ones
// below handle bare blocks and serve the blob functions. dlopen_lz4() fills both groups.
static decltype(&LZ4F_compressBegin) sym_LZ4F_compressBegin;
static decltype(&LZ4F_compressBound) sym_LZ4F_compressBound;
static decltype(&LZ4F_compressEnd) sym_LZ4F_compressEnd;
static decltype(&LZ4F_compressUpdate) sym_LZ4F_compressUpdate;
static decltype(&LZ4F_createCompressionContext) sym_LZ4F_createCompressionContext;
static decltype(&LZ4F_createDecompressionContext) sym_LZ4F_createDecompressionContext;
static decltype(&LZ4F_decompress) sym_LZ4F_decompress;
static decltype(&LZ4F_freeCompressionContext) sym_LZ4F_freeCompressionContext;
static decltype(&LZ4F_freeDecompressionContext) sym_LZ4F_freeDecompressionContext;
static decltype(&LZ4F_isError) sym_LZ4F_isError;
// These four have external linkage, unlike their neighbours. Code elsewhere that uses them must
// call dlopen_lz4() successfully first, as they are null until then.
decltype(&LZ4_compress_default) sym_LZ4_compress_default;
decltype(&LZ4_decompress_safe) sym_LZ4_decompress_safe;
decltype(&LZ4_decompress_safe_partial) sym_LZ4_decompress_safe_partial;
decltype(&LZ4_versionNumber) sym_LZ4_versionNumber;

// Filled by dlopen_zstd() and null before it. Even the error helpers are library calls, so
// zstd_ret_to_errno() also depends on a successful load.
static decltype(&ZSTD_getErrorCode) sym_ZSTD_getErrorCode;
static decltype(&ZSTD_compress) sym_ZSTD_compress;
static decltype(&ZSTD_getFrameContentSize) sym_ZSTD_getFrameContentSize;
static decltype(&ZSTD_decompressStream) sym_ZSTD_decompressStream;
static decltype(&ZSTD_getErrorName) sym_ZSTD_getErrorName;
static decltype(&ZSTD_DStreamOutSize) sym_ZSTD_DStreamOutSize;
static decltype(&ZSTD_CStreamInSize) sym_ZSTD_CStreamInSize;
static decltype(&ZSTD_CStreamOutSize) sym_ZSTD_CStreamOutSize;
static decltype(&ZSTD_CCtx_setParameter) sym_ZSTD_CCtx_setParameter;
static decltype(&ZSTD_compressStream2) sym_ZSTD_compressStream2;
static decltype(&ZSTD_DStreamInSize) sym_ZSTD_DStreamInSize;
static decltype(&ZSTD_freeCCtx) sym_ZSTD_freeCCtx;
static decltype(&ZSTD_freeDCtx) sym_ZSTD_freeDCtx;
static decltype(&ZSTD_isError) sym_ZSTD_isError;
static decltype(&ZSTD_createDCtx) sym_ZSTD_createDCtx;
static decltype(&ZSTD_createCCtx) sym_ZSTD_createCCtx;

// The static handle lives as long as the process, so that later calls can find the library already
// open. A newly used liblzma function needs both a sym_ pointer above and an entry in this list,
// which ends at the nullptr; without the entry its pointer would stay null.
int dlopen_lzma(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "liblzma.so.5", LOG_DEBUG, DLSYM_ARG(lzma_code), DLSYM_ARG(lzma_easy_encoder), DLSYM_ARG(lzma_end),
                DLSYM_ARG(lzma_stream_buffer_encode), DLSYM_ARG(lzma_stream_decoder), nullptr);
}

// Loads the frame and the block functions together, so one successful call is enough for blobs and
// streams alike.
int dlopen_lz4(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "liblz4.so.1", LOG_DEBUG, DLSYM_ARG(LZ4F_compressBegin), DLSYM_ARG(LZ4F_compressBound),
                DLSYM_ARG(LZ4F_compressEnd), DLSYM_ARG(LZ4F_compressUpdate), DLSYM_ARG(LZ4F_createCompressionContext),
                DLSYM_ARG(LZ4F_createDecompressionContext), DLSYM_ARG(LZ4F_decompress),
                DLSYM_ARG(LZ4F_freeCompressionContext), DLSYM_ARG(LZ4F_freeDecompressionContext),
                DLSYM_ARG(LZ4F_isError), DLSYM_ARG(LZ4_compress_default), DLSYM_ARG(LZ4_decompress_safe),
                DLSYM_ARG(LZ4_decompress_safe_partial), DLSYM_ARG(LZ4_versionNumber), nullptr);
}

// Follows the same pattern as dlopen_lzma(): the static handle persists, and the list must name
// each sym_ZSTD_ pointer that is used.
int dlopen_zstd(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "libzstd.so.1", LOG_DEBUG, DLSYM_ARG(ZSTD_getErrorCode), DLSYM_ARG(ZSTD_compress),
                DLSYM_ARG(ZSTD_getFrameContentSize), DLSYM_ARG(ZSTD_decompressStream), DLSYM_ARG(ZSTD_getErrorName),
                DLSYM_ARG(ZSTD_DStreamOutSize), DLSYM_ARG(ZSTD_CStreamInSize), DLSYM_ARG(ZSTD_CStreamOutSize),
                DLSYM_ARG(ZSTD_CCtx_setParameter), DLSYM_ARG(ZSTD_compressStream2), DLSYM_ARG(ZSTD_DStreamInSize),
                DLSYM_ARG(ZSTD_freeCCtx), DLSYM_ARG(ZSTD_freeDCtx), DLSYM_ARG(ZSTD_isError), DLSYM_ARG(ZSTD_createDCtx),
                DLSYM_ARG(ZSTD_createCCtx), nullptr);
}

// Takes the address of the pointer, as scope cleanup handlers do, and does not reset it. A context
// that isn't null can only have come from the loaded library, so the assertion on the symbol
// holds.
void sym_ZSTD_freeCCtxp(ZSTD_CCtx **p) {
        if (!*p)
                return;
        assert_se(sym_ZSTD_freeCCtx);
        sym_ZSTD_freeCCtx(*p);
}

void sym_ZSTD_freeDCtxp(ZSTD_DCtx **p) {
        if (!*p)
                return;
        assert_se(sym_ZSTD_freeDCtx);
        sym_ZSTD_freeDCtx(*p);
}

// The context type is itself a pointer, so p points to a pointer here as in the zstd variants, and
// null means there is nothing to free.
void sym_LZ4F_freeCompressionContextp(LZ4F_compressionContext_t *p) {
        if (!*p)
                return;
        assert_se(sym_LZ4F_freeCompressionContext);
        sym_LZ4F_freeCompressionContext(*p);
}

void sym_LZ4F_freeDecompressionContextp(LZ4F_decompressionContext_t *p) {
        if (!*p)
                return;
        assert_se(sym_LZ4F_freeDecompressionContext);
        sym_LZ4F_freeDecompressionContext(*p);
}

// Indexed by the Compression value, so the order of the names must follow the enumerators. The
// assertion below catches a wrong number of names, but not two that are swapped.
static constexpr const char *const compression_table[] = {
        "NONE",
        "XZ",
        "LZ4",
        "ZSTD",
};
static_assert(ELEMENTSOF(compression_table) == _COMPRESSION_MAX);

DEFINE_STRING_TABLE_LOOKUP(compression, Compression, compression_table)

bool compression_supported(Compression c) {
        return c >= 0 && c < _COMPRESSION_MAX;
}

namespace {

// Adapts the handlers above, which want a pointer to a pointer, to Owned, which hands its deleter
// the plain pointer. The handler gets the address of the local copy.
template <class T, void (*FreeP)(T **)>
void free_through(T *p) {
        FreeP(&p);
}
using OwnedZstdCCtx = Owned<ZSTD_CCtx, free_through<ZSTD_CCtx, sym_ZSTD_freeCCtxp>>;
using OwnedZstdDCtx = Owned<ZSTD_DCtx, free_through<ZSTD_DCtx, sym_ZSTD_freeDCtxp>>;
using OwnedLz4CCtx = Owned<LZ4F_cctx, free_through<LZ4F_cctx, sym_LZ4F_freeCompressionContextp>>;
using OwnedLz4DCtx = Owned<LZ4F_dctx, free_through<LZ4F_dctx, sym_LZ4F_freeDecompressionContextp>>;

// Ends the xz stream on every exit path.
struct LzmaStream {
        // The initializer puts the stream into a state that lzma_end() accepts, so the destructor
        // may run even when setting up a coder failed.
        lzma_stream s = LZMA_STREAM_INIT;
        // Calls through the loaded symbol, so a LzmaStream may be created only after dlopen_lzma()
        // succeeded.
        ~LzmaStream() { sym_lzma_end(&s); }
};

// The most that compress_stream_lz4() feeds into one update; its output buffer is sized from this
// too. In decompress_stream_lz4() it is the output buffer.
constexpr size_t kLz4BufferSize = 512 * 1024;
constexpr size_t kXzBufferSize = 8192;

// Sorts zstd results into out of memory, output too small and bad data. A value that is no error
// code ends in the default case as well, which decompress_stream_zstd() uses for input that stops
// inside a frame.
int zstd_ret_to_errno(size_t ret) {
        switch (sym_ZSTD_getErrorCode(ret)) {
        case ZSTD_error_memory_allocation:
                return -ENOMEM;
        case ZSTD_error_dstSize_tooSmall:
                return -ENOBUFS;
        default:
                return -EBADMSG;
        }
}

// Keeps buffer growth from wrapping around to a small number: above half of SIZE_MAX the result
// sticks at SIZE_MAX, and the allocation is left to fail.
size_t saturating_double(size_t n) {
        return n > SIZE_MAX / 2 ? SIZE_MAX : 2 * n;
}

// Grows *buffer to hold at least need bytes and returns its usable capacity, or 0 on failure.
size_t grow(void **buffer, size_t need) {
        if (!greedy_realloc(buffer, need, 1))
                return 0;
        // The allocator may have given more than was asked for. Reporting the real size lets the
        // decoders fill the surplus before they have to grow again.
        return malloc_usable_size(*buffer);
}

// An empty input would divide by zero, so it counts as 0 percent.
double percent(uint64_t part, uint64_t whole) {
        return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// The buffer must hold prefix_len + 1 decoded bytes. With the prefix "AB", length 2 and extra '=',
// a buffer that starts with "AB=" matches, while "ABC=" doesn't.
bool starts_with_prefix(const void *buffer, const void *prefix, size_t prefix_len, uint8_t extra) {
        return memcmp(buffer, prefix, prefix_len) == 0 && static_cast<const uint8_t *>(buffer)[prefix_len] == extra;
}

} // namespace

// Encodes in a single call into the caller's fixed buffer. Input that is too short, output that
// doesn't fit and any other encoder failure all give -ENOBUFS, and *dst_size is written only on
// success.
int compress_blob_xz(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_alloc_size > 0);
        assert_se(dst_size);

        if (int r = dlopen_lzma(); r < 0)
                return r;

        // Tuned for small journal fields: a big dictionary or strong match finder buys nothing there.
        static const lzma_options_lzma opt = {
                .dict_size = 1u << 20,
                .preset_dict = nullptr,
                .preset_dict_size = 0,
                .lc = LZMA_LC_DEFAULT,
                .lp = LZMA_LP_DEFAULT,
                .pb = LZMA_PB_DEFAULT,
                .mode = LZMA_MODE_FAST,
                .nice_len = 128,
                .mf = LZMA_MF_HC3,
                .depth = 4,
        };
        // The array is closed by the LZMA_VLI_UNKNOWN entry; liblzma reads filters until it meets
        // that.
        lzma_filter filters[] = {
                {LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma *>(&opt)},
                {LZMA_VLI_UNKNOWN, nullptr},
        };

        // Below this the container overhead outweighs any gain.
        if (src_size < 80)
                return -ENOBUFS;

        // The encoder starts writing at this offset and moves it forward, so after success it is
        // the compressed length. LZMA_CHECK_NONE saves the bytes of a checksum, so the decoder has
        // none to verify.
        size_t out_pos = 0;
        lzma_ret ret =
                sym_lzma_stream_buffer_encode(filters, LZMA_CHECK_NONE, nullptr, static_cast<const uint8_t *>(src),
                                              src_size, static_cast<uint8_t *>(dst), &out_pos, dst_alloc_size);
        if (ret != LZMA_OK)
                return -ENOBUFS;

        *dst_size = out_pos;
        return 0;
}

// Writes the original size as 8 little-endian bytes, then a bare LZ4 block, which doesn't record
// that size itself. 100 bytes that compress to 40 make a blob of 48, beginning with the byte 0x64
// and seven zeros. decompress_blob_lz4() and decompress_startswith_lz4() rely on this layout.
int compress_blob_lz4(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_alloc_size > 0);
        assert_se(dst_size);

        if (int r = dlopen_lz4(); r < 0)
                return r;

        // With 8 bytes or fewer the size header alone would be as large as the input.
        if (src_size < 9)
                return -ENOBUFS;
        // The library takes int sizes: more would be cut, and the header would lie about the block.
        if (src_size > INT_MAX || dst_alloc_size <= 8)
                return -ENOBUFS;

        // The block goes behind the space kept for the header, so the capacity offered is 8 less
        // than dst_alloc_size, and it is capped because the parameter is an int.
        int r = sym_LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(dst) + 8,
                                         static_cast<int>(src_size),
                                         static_cast<int>(std::min<size_t>(dst_alloc_size - 8, INT_MAX)));
        // LZ4 reports output that doesn't fit as 0, not as a negative number.
        if (r <= 0)
                return -ENOBUFS;

        // Written last and through memcpy(), as dst need not be aligned for a 64-bit store.
        uint64_t le = htole64(src_size);
        memcpy(dst, &le, sizeof(le));
        *dst_size = static_cast<size_t>(r) + 8;
        return 0;
}

// One call produces a complete frame. The one-shot function knows the input size and records it in
// the frame header, where decompress_blob_zstd() and decompress_startswith_zstd() need to find it.
int compress_blob_zstd(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_alloc_size > 0);
        assert_se(dst_size);

        if (int r = dlopen_zstd(); r < 0)
                return r;

        // Level 0 selects the library's default compression level.
        size_t k = sym_ZSTD_compress(dst, dst_alloc_size, src, src_size, 0);
        if (sym_ZSTD_isError(k))
                return zstd_ret_to_errno(k);

        *dst_size = k;
        return 0;
}

// The xz blob is decoded without knowing its final size, so the buffer starts at twice the input
// and doubles whenever it is full. A dst_max above 0 caps the buffer, and output that reaches the
// cap is cut there with success.
int decompress_blob_xz(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_size);

        if (int r = dlopen_lzma(); r < 0)
                return r;

        LzmaStream z;
        // UINT64_MAX sets no memory limit on the decoder, and flags of 0 make it stop after a
        // single stream.
        if (sym_lzma_stream_decoder(&z.s, UINT64_MAX, 0) != LZMA_OK)
                return -ENOMEM;

        // 1000 bytes of input start with room for 2000, or for dst_max if that is smaller. The
        // comparison guards the doubling against overflow.
        size_t space = src_size > SIZE_MAX / 2 ? SIZE_MAX : static_cast<size_t>(2 * src_size);
        if (dst_max > 0)
                space = std::min(space, dst_max);
        if (!greedy_realloc(dst, space, 1))
                return -ENOMEM;

        z.s.next_in = static_cast<const uint8_t *>(src);
        z.s.avail_in = src_size;
        z.s.next_out = static_cast<uint8_t *>(*dst);
        z.s.avail_out = space;

        for (;;) {
                // The whole input is there from the start, so LZMA_FINISH is right from the first
                // call. If the input is cut short, the decoder stops making progress and returns
                // an error instead of LZMA_OK.
                lzma_ret ret = sym_lzma_code(&z.s, LZMA_FINISH);
                if (ret == LZMA_STREAM_END)
                        break;
                if (ret == LZMA_MEM_ERROR)
                        return -ENOMEM;
                if (ret != LZMA_OK)
                        return -EBADMSG;

                // Computed before the buffer grows, since it is the offset at which decoding
                // resumes. With space 2000 full, used is 2000; the buffer becomes 4000 and
                // avail_out 2000.
                size_t used = space - z.s.avail_out;
                if (dst_max > 0 && used >= dst_max)
                        break;
                // Room left means the input ran short: the next call reports it.
                if (z.s.avail_out > 0)
                        continue;
                if (dst_max > 0 && space == dst_max)
                        return -ENOBUFS;

                space = saturating_double(space);
                if (dst_max > 0)
                        space = std::min(space, dst_max);
                if (!greedy_realloc(dst, space, 1))
                        return -ENOMEM;
                // The reallocation may have moved the buffer, so the output pointer is derived
                // again from *dst and not carried over.
                z.s.next_out = static_cast<uint8_t *>(*dst) + used;
                z.s.avail_out = space - used;
        }

        *dst_size = space - z.s.avail_out;
        return 0;
}

// Reads the layout that compress_blob_lz4() writes. The size in the header decides the allocation,
// so it is checked against the int range, dst_max and the block length beforehand. In contrast to
// xz and zstd, a blob larger than dst_max is refused with -EFBIG and not cut.
int decompress_blob_lz4(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_size);

        if (int r = dlopen_lz4(); r < 0)
                return r;

        // There must be at least one byte of block behind the 8-byte header, which also keeps the
        // subtraction below from wrapping.
        if (src_size <= 8)
                return -EBADMSG;

        uint64_t le;
        memcpy(&le, src, sizeof(le));
        uint64_t size = le64toh(le);
        // From 2^31 on the size no longer fits the int that the decoder takes.
        if (size >= UINT64_C(0x80000000))
                return -EFBIG;
        if (dst_max > 0 && size > dst_max)
                return -EFBIG;

        uint64_t block = src_size - 8;
        if (block > INT_MAX)
                return -EBADMSG;
        // A byte of an LZ4 block yields fewer than 255 bytes, so a larger header is a lie: refuse it
        // before allocating what it claims.
        if (size > 255 * block)
                return -EBADMSG;

        if (!greedy_realloc(dst, size, 1))
                return -ENOMEM;

        int r = sym_LZ4_decompress_safe(static_cast<const char *>(src) + 8, static_cast<char *>(*dst),
                                        static_cast<int>(block), static_cast<int>(size));
        // The block must decode to exactly the announced size; a shorter result is corrupt data
        // too.
        if (r < 0 || static_cast<uint64_t>(r) != size)
                return -EBADMSG;

        *dst_size = size;
        return 0;
}

// Streams the frame into a growing buffer until the announced size is reached, or dst_max if that
// is smaller. In the latter case the result is the first dst_max bytes, returned with success.
int decompress_blob_zstd(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(dst);
        assert_se(dst_size);

        if (int r = dlopen_zstd(); r < 0)
                return r;

        // A frame that doesn't state its content size is refused, as the loop below needs the size
        // to know when it is done.
        unsigned long long content = sym_ZSTD_getFrameContentSize(src, src_size);
        if (IN_SET(content, ZSTD_CONTENTSIZE_UNKNOWN, ZSTD_CONTENTSIZE_ERROR))
                return -EBADMSG;

        uint64_t size = content;
        if (dst_max > 0 && size > dst_max)
                size = dst_max;
        // Matters where size_t is narrower than 64 bits.
        if (size > SIZE_MAX)
                return -EFBIG;

        // The frame header is the sender's word: the buffer grows with what is really decoded, not
        // with what the header announces.
        size_t out_min = sym_ZSTD_DStreamOutSize();
        // Starts with the announced size or twice the input, whichever is smaller, but at least
        // the library's output chunk. If that chunk is 131072 bytes, a 100000-byte blob that
        // claims 1 GiB gets 200000 bytes at first, and one that claims 50 bytes gets 131072.
        size_t start = std::max(out_min, std::min<size_t>(size, saturating_double(src_size)));
        size_t capacity = grow(dst, start);
        if (capacity == 0)
                return -ENOMEM;

        OwnedZstdDCtx dctx{sym_ZSTD_createDCtx()};
        if (!dctx)
                return -ENOMEM;

        ZSTD_inBuffer input = {src, src_size, 0};
        ZSTD_outBuffer output = {*dst, capacity, 0};
        for (;;) {
                // Remembered so that a call which neither reads nor writes anything can be
                // recognised below.
                size_t in_before = input.pos, out_before = output.pos;
                size_t k = sym_ZSTD_decompressStream(dctx.get(), &output, &input);
                if (sym_ZSTD_isError(k)) {
                        log_debug("ZSTD decoder failed: %s", sym_ZSTD_getErrorName(k));
                        return zstd_ret_to_errno(k);
                }
                // The buffer may be larger than size, so output.pos can pass it; the caller is
                // told size, and the surplus is ignored.
                if (output.pos >= size)
                        break;
                // The frame ended, or its input did, short of the size it announced: never report
                // bytes that were not decoded.
                if (k == 0 || input.pos == input.size)
                        return -EBADMSG;
                // With room left, the decoder simply wants another call. If the last one moved
                // neither position, a further call would do the same, so the loop ends with an
                // error.
                if (output.pos < output.size) {
                        if (input.pos == in_before && output.pos == out_before)
                                return -EBADMSG;
                        continue;
                }

                // Doubles, but not beyond what the result needs: from 200000 to 400000, then
                // 800000, until size caps it. Being full while short of size means that the new
                // size is larger than the old.
                capacity = grow(dst, std::min<size_t>(saturating_double(output.size), std::max<size_t>(size, out_min)));
                if (capacity == 0)
                        return -ENOMEM;
                // Only pointer and size are renewed. output.pos stays, so decoding continues
                // behind the bytes that are already there, wherever the buffer has moved.
                output.dst = *dst;
                output.size = capacity;
        }

        *dst_size = size;
        return 0;
}

// Picks the decoder by format. COMPRESSION_NONE has no case of its own, so uncompressed data gets
// -EPROTONOSUPPORT like an unknown value.
int decompress_blob(Compression compression, const void *src, uint64_t src_size, void **dst, size_t *dst_size,
                    size_t dst_max) {
        switch (compression) {
        case COMPRESSION_XZ:
                return decompress_blob_xz(src, src_size, dst, dst_size, dst_max);
        case COMPRESSION_LZ4:
                return decompress_blob_lz4(src, src_size, dst, dst_size, dst_max);
        case COMPRESSION_ZSTD:
                return decompress_blob_zstd(src, src_size, dst, dst_size, dst_max);
        default:
                return -EPROTONOSUPPORT;
        }
}

// Decodes just until prefix_len + 1 bytes are there, which spares unpacking a large blob to look
// at its start. Returns 1 for a match, 0 for none and a negative error. The buffer is the caller's
// and may be grown.
int decompress_startswith_xz(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                             uint8_t extra) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(buffer);
        assert_se(prefix);

        if (int r = dlopen_lzma(); r < 0)
                return r;

        LzmaStream z;
        if (sym_lzma_stream_decoder(&z.s, UINT64_MAX, 0) != LZMA_OK)
                return -EBADMSG;

        // One byte more than the prefix is needed for extra. A prefix of 10 bytes asks for 11,
        // rounded up to 16.
        size_t allocated = grow(buffer, ALIGN_TO(prefix_len + 1, 8));
        if (allocated == 0)
                return -ENOMEM;

        z.s.next_in = static_cast<const uint8_t *>(src);
        z.s.avail_in = src_size;
        z.s.next_out = static_cast<uint8_t *>(*buffer);
        z.s.avail_out = allocated;

        for (;;) {
                lzma_ret ret = sym_lzma_code(&z.s, LZMA_FINISH);
                if (!IN_SET(ret, LZMA_OK, LZMA_STREAM_END))
                        return -EBADMSG;

                // Checked before the end of the stream, since the call that completes the needed
                // bytes may also be the last one.
                size_t produced = allocated - z.s.avail_out;
                if (produced >= prefix_len + 1)
                        return starts_with_prefix(*buffer, prefix, prefix_len, extra);
                // The data ended before prefix and extra byte were complete, so it can't match;
                // that is an answer and no error.
                if (ret == LZMA_STREAM_END)
                        return 0;
                // Room left means the input ran short: the next call reports it.
                if (z.s.avail_out > 0)
                        continue;

                size_t n = grow(buffer, saturating_double(allocated));
                if (n == 0)
                        return -ENOMEM;
                z.s.next_out = static_cast<uint8_t *>(*buffer) + produced;
                z.s.avail_out = n - produced;
                allocated = n;
        }
}

// Asks LZ4 for the first prefix_len + 1 bytes of the block. Falling short of that is conclusive or
// not depending on the library version, so an old library may need the full decoding further down.
int decompress_startswith_lz4(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                              uint8_t extra) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(buffer);
        assert_se(prefix);

        if (int r = dlopen_lz4(); r < 0)
                return r;

        if (src_size <= 8)
                return -EBADMSG;
        // Checked before the length is cast to int below.
        if (src_size - 8 > INT_MAX)
                return -EBADMSG;

        size_t allocated = grow(buffer, ALIGN_TO(prefix_len + 1, 8));
        if (allocated == 0)
                return -ENOMEM;

        size_t target = prefix_len + 1;
        // Skips the size header. The target tells the decoder where it may stop, while the
        // capacity is the hard limit on what it may write.
        int n = sym_LZ4_decompress_safe_partial(static_cast<const char *>(src) + 8, static_cast<char *>(*buffer),
                                                static_cast<int>(src_size - 8),
                                                static_cast<int>(std::min<size_t>(target, INT_MAX)),
                                                static_cast<int>(std::min<size_t>(allocated, INT_MAX)));
        if (n < 0 || static_cast<size_t>(n) < target) {
                // Since 1.8.3 partial decoding stops only at the end of the data; older releases may
                // stop early, so decode everything to be sure.
                if (sym_LZ4_versionNumber() > 10802)
                        return 0;
                // Reached with library 1.8.2 (10802) or older. If the few bytes that were decoded
                // already differ from the prefix, no more of the data can change that, and the
                // full decoding is saved.
                if (n > 0 && memcmp(*buffer, prefix, std::min<size_t>(static_cast<size_t>(n), prefix_len)) != 0)
                        return 0;

                size_t size;
                // Decodes from the start into the same buffer, overwriting the partial result,
                // with no limit on the size.
                if (int r = decompress_blob_lz4(src, src_size, buffer, &size, 0); r < 0)
                        return r;
                if (size < target)
                        return 0;
        }

        return starts_with_prefix(*buffer, prefix, prefix_len, extra);
}

// Unlike decompress_blob_zstd() this needs no growing buffer: it is made large enough for the
// prefix and the extra byte at once, and decoding stops as soon as those are there.
int decompress_startswith_zstd(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                               uint8_t extra) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(buffer);
        assert_se(prefix);

        if (int r = dlopen_zstd(); r < 0)
                return r;

        unsigned long long content = sym_ZSTD_getFrameContentSize(src, src_size);
        if (IN_SET(content, ZSTD_CONTENTSIZE_UNKNOWN, ZSTD_CONTENTSIZE_ERROR))
                return -EBADMSG;
        // The header alone settles this case: content of prefix_len bytes or fewer has no room for
        // the extra byte.
        if (content < prefix_len + 1)
                return 0;

        OwnedZstdDCtx dctx{sym_ZSTD_createDCtx()};
        if (!dctx)
                return -ENOMEM;

        size_t allocated = grow(buffer, std::max(sym_ZSTD_DStreamOutSize(), prefix_len + 1));
        if (allocated == 0)
                return -ENOMEM;

        ZSTD_inBuffer input = {src, src_size, 0};
        ZSTD_outBuffer output = {*buffer, allocated, 0};
        for (;;) {
                size_t in_before = input.pos, out_before = output.pos;
                size_t k = sym_ZSTD_decompressStream(dctx.get(), &output, &input);
                if (sym_ZSTD_isError(k)) {
                        log_debug("ZSTD decoder failed: %s", sym_ZSTD_getErrorName(k));
                        return zstd_ret_to_errno(k);
                }
                // The decoder usually hands out more than was asked for; the rest of the buffer is
                // ignored.
                if (output.pos >= prefix_len + 1)
                        break;
                // Short of the size the frame announced: truncated or lying, so nothing to compare.
                if (k == 0 || input.pos == input.size || (input.pos == in_before && output.pos == out_before))
                        return -EBADMSG;
        }

        return starts_with_prefix(*buffer, prefix, prefix_len, extra);
}

// Picks the decoder by format. Here an unknown format and COMPRESSION_NONE give -EBADMSG, where
// decompress_blob() gives -EPROTONOSUPPORT.
int decompress_startswith(Compression compression, const void *src, uint64_t src_size, void **buffer,
                          const void *prefix, size_t prefix_len, uint8_t extra) {
        assert_se(src);
        assert_se(src_size > 0);
        assert_se(buffer);
        assert_se(prefix);

        switch (compression) {
        case COMPRESSION_XZ:
                return decompress_startswith_xz(src, src_size, buffer, prefix, prefix_len, extra);
        case COMPRESSION_LZ4:
                return decompress_startswith_lz4(src, src_size, buffer, prefix, prefix_len, extra);
        case COMPRESSION_ZSTD:
                return decompress_startswith_zstd(src, src_size, buffer, prefix, prefix_len, extra);
        default:
                return -EBADMSG;
        }
}

// Runs the xz coder from fdf until its stream ends, writing every full or final output buffer to
// fdt while it fits into max_out (UINT64_MAX: no limit). Returns 0, -EBADMSG for a coder failure
// (its code in *ret_code), -EFBIG when the output would exceed max_out, or the I/O errors.
static int xz_pump(lzma_stream *s, int fdf, int fdt, uint64_t max_out, lzma_ret *ret_code) {
        uint8_t buf[kXzBufferSize], out[kXzBufferSize];
        lzma_action action = LZMA_RUN;
        for (;;) {
                // Reads only when the coder has used up its input, as buf would otherwise be
                // overwritten under it. A read of 0 bytes switches to LZMA_FINISH for good, after
                // which the coder is called without new input until it has drained.
                if (s->avail_in == 0 && action == LZMA_RUN) {
                        ssize_t n = read(fdf, buf, sizeof(buf));
                        if (n < 0)
                                return -errno;
                        if (n == 0)
                                action = LZMA_FINISH;
                        else {
                                s->next_in = buf;
                                s->avail_in = static_cast<size_t>(n);
                        }
                }

                // True in the first round, when the stream still has no output buffer.
                if (s->avail_out == 0) {
                        s->next_out = out;
                        s->avail_out = sizeof(out);
                }

                lzma_ret ret = sym_lzma_code(s, action);
                if (!IN_SET(ret, LZMA_OK, LZMA_STREAM_END)) {
                        *ret_code = ret;
                        return -EBADMSG;
                }

                // Partly filled buffers are kept until more arrives, except at the end of the
                // stream. If 5000 of the 8192 bytes are still free then, the last 3192 are
                // written.
                if (s->avail_out == 0 || ret == LZMA_STREAM_END) {
                        size_t n = sizeof(out) - s->avail_out;
                        // The budget is checked before the write, so fdt never gets more than
                        // max_out bytes. With a limit of 10000 the first full buffer leaves 1808,
                        // and a second full one gives -EFBIG.
                        if (max_out != UINT64_MAX) {
                                if (n > max_out)
                                        return -EFBIG;
                                max_out -= n;
                        }
                        if (int r = loop_write_full(fdt, out, n, 0); r < 0)
                                return r;
                        s->next_out = out;
                        s->avail_out = sizeof(out);
                }

                if (ret == LZMA_STREAM_END)
                        return 0;
        }
}

// Sets up an encoder and leaves the copying to xz_pump(). On failure fdt may already hold part of
// a stream; the size output is written only on success.
int compress_stream_xz(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        if (int r = dlopen_lzma(); r < 0)
                return r;

        LzmaStream z;
        lzma_ret ret = sym_lzma_easy_encoder(&z.s, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64);
        if (ret != LZMA_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to initialize XZ encoder: code %u", ret);

        // Like the other compressors, the maximum bounds the output and is never a reason to drop
        // input silently.
        int r = xz_pump(&z.s, fdf, fdt, max_bytes, &ret);
        // xz_pump() has put the coder's own code into ret, which is more telling than the errno.
        if (r == -EBADMSG)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Compression failed: code %u", ret);
        if (r == -EFBIG)
                return log_debug_errno(SYNTHETIC_ERRNO(EFBIG), "Compressed stream longer than %" PRIu64 " bytes",
                                       max_bytes);
        if (r < 0)
                return r;

        // The stream counts the bytes it consumed, which at this point is the whole input.
        if (ret_uncompressed_size)
                *ret_uncompressed_size = z.s.total_in;
        log_debug("XZ compression finished (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", z.s.total_in, z.s.total_out,
                  percent(z.s.total_out, z.s.total_in));
        return 0;
}

// Uses the same pump as the compressor, with max_size limiting the decoded bytes. Input that ends
// early surfaces as -EBADMSG: after end of file the decoder gets LZMA_FINISH without data and
// reports an error.
int decompress_stream_xz(int fdf, int fdt, uint64_t max_size) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        if (int r = dlopen_lzma(); r < 0)
                return r;

        LzmaStream z;
        lzma_ret ret = sym_lzma_stream_decoder(&z.s, UINT64_MAX, 0);
        if (ret != LZMA_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to initialize XZ decoder: code %u", ret);

        int r = xz_pump(&z.s, fdf, fdt, max_size, &ret);
        if (r == -EBADMSG)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Decompression failed: code %u", ret);
        if (r < 0)
                return r;

        log_debug("XZ decompression finished (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", z.s.total_in, z.s.total_out,
                  percent(z.s.total_out, z.s.total_in));
        return 0;
}

// Compares what has been produced so far, including bytes that still wait in the buffer, so that
// the limit takes effect before they are written.
static int lz4_check_maximum(uint64_t total_out, uint64_t max_bytes) {
        if (max_bytes != UINT64_MAX && total_out > max_bytes)
                return log_debug_errno(SYNTHETIC_ERRNO(EFBIG), "Compressed stream longer than %" PRIu64 " bytes",
                                       max_bytes);
        return 0;
}

// Compresses into one frame. Output from several updates collects in out_buff at offset and is
// written in larger pieces; the header comes first in that buffer, and the end mark goes through
// it too.
int compress_stream_lz4(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size) {
        if (int r = dlopen_lz4(); r < 0)
                return r;

        OwnedLz4CCtx ctx;
        if (sym_LZ4F_isError(sym_LZ4F_createCompressionContext(ctx.put(), LZ4F_VERSION)))
                return -ENOMEM;

        LZ4F_preferences_t preferences = {};
        preferences.frameInfo.blockSizeID = LZ4F_max256KB;

        Owned<uint8_t, free> in_buff{static_cast<uint8_t *>(malloc(kLz4BufferSize))};
        if (!in_buff)
                return -ENOMEM;

        // The worst case for one update with a full input buffer. Room for this much must be free
        // before each compressUpdate() call, as the library refuses to work with less. The extra
        // 64 KiB let small results pile up between writes.
        size_t frame_size = sym_LZ4F_compressBound(kLz4BufferSize, &preferences);
        size_t out_allocsize = frame_size + 64 * 1024;
        Owned<uint8_t, free> out_buff{static_cast<uint8_t *>(malloc(out_allocsize))};
        if (!out_buff)
                return -ENOMEM;

        size_t n = sym_LZ4F_compressBegin(ctx.get(), out_buff.get(), out_allocsize, &preferences);
        if (sym_LZ4F_isError(n))
                return -EINVAL;
        log_debug("Buffer size is %zu bytes, header size %zu bytes.", out_allocsize, n);

        // The frame header is output as well, so the total and the buffer offset begin behind it.
        uint64_t total_in = 0, total_out = n;
        size_t offset = n;
        for (;;) {
                ssize_t k = loop_read(fdf, in_buff.get(), kLz4BufferSize, true);
                if (k < 0)
                        return static_cast<int>(k);
                if (k == 0)
                        break;

                n = sym_LZ4F_compressUpdate(ctx.get(), out_buff.get() + offset, out_allocsize - offset, in_buff.get(),
                                            static_cast<size_t>(k), nullptr);
                if (sym_LZ4F_isError(n))
                        return -ENOTRECOVERABLE;

                total_in += static_cast<size_t>(k);
                offset += n;
                total_out += n;

                if (int r = lz4_check_maximum(total_out, max_bytes); r < 0)
                        return r;

                // Writes out once the next update might not fit. As the buffer is frame_size +
                // 65536 bytes, this happens as soon as offset exceeds 65532.
                if (out_allocsize - offset < frame_size + 4) {
                        if (int r = loop_write_full(fdt, out_buff.get(), offset, 0); r < 0)
                                return r;
                        offset = 0;
                }
        }

        // Flushes what the library still holds back and closes the frame; without it a decoder
        // would see truncated input.
        n = sym_LZ4F_compressEnd(ctx.get(), out_buff.get() + offset, out_allocsize - offset, nullptr);
        if (sym_LZ4F_isError(n))
                return -ENOTRECOVERABLE;
        offset += n;
        total_out += n;
        // The frame buffers up to a whole block, so most output may only appear here.
        if (int r = lz4_check_maximum(total_out, max_bytes); r < 0)
                return r;

        if (int r = loop_write_full(fdt, out_buff.get(), offset, 0); r < 0)
                return r;

        if (ret_uncompressed_size)
                *ret_uncompressed_size = total_in;
        log_debug("LZ4 compression finished (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", total_in, total_out,
                  percent(total_out, total_in));
        return 0;
}

// Maps the whole input instead of reading it, so fdf must be a file that can be mapped, and
// decoding starts at its beginning whatever the file position. An empty file fails, since mmap()
// refuses a length of 0.
int decompress_stream_lz4(int fdf, int fdt, uint64_t max_size) {
        if (int r = dlopen_lz4(); r < 0)
                return r;

        OwnedLz4DCtx ctx;
        if (sym_LZ4F_isError(sym_LZ4F_createDecompressionContext(ctx.put(), LZ4F_VERSION)))
                return -ENOMEM;

        struct stat st;
        if (fstat(fdf, &st) < 0)
                return log_debug_errno(errno, "fstat() failed: %m");

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(kLz4BufferSize))};
        if (!buf)
                return -ENOMEM;

        size_t file_size = static_cast<size_t>(st.st_size);
        void *src = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fdf, 0);
        if (src == MAP_FAILED)
                return -errno;
        // Unmaps on each of the returns below, including those for bad data and failed writes.
        ScopeGuard unmap{[&] { munmap(src, file_size); }};

        // last keeps the decoder's latest return value: 0 once a frame is complete, otherwise a
        // hint at how much input it still expects.
        size_t total_in = 0, total_out = 0, last = 0;
        while (total_in < file_size) {
                // Both go in as the space and input available and come back as the amounts
                // actually used, so they must be set again for each call.
                size_t produced = kLz4BufferSize, used = file_size - total_in;
                last = sym_LZ4F_decompress(ctx.get(), buf.get(), &produced, static_cast<uint8_t *>(src) + total_in,
                                           &used, nullptr);
                if (sym_LZ4F_isError(last))
                        return -EBADMSG;
                // No progress in either direction would repeat forever. Whether it is an error is
                // decided after the loop, from last.
                if (used == 0 && produced == 0)
                        break;

                total_in += used;
                total_out += produced;

                // Tested before the write, so the piece that crosses the limit doesn't reach fdt.
                if (max_size != UINT64_MAX && total_out > max_size)
                        return log_debug_errno(SYNTHETIC_ERRNO(EFBIG),
                                               "Decompressed stream longer than %" PRIu64 " bytes", max_size);

                if (produced > 0) {
                        if (int r = loop_write_full(fdt, buf.get(), produced, 0); r < 0)
                                return r;
                }
        }

        // The input ended inside a frame: what was written is incomplete.
        if (last != 0)
                return -EBADMSG;

        log_debug("LZ4 decompression finished (%zu -> %zu bytes, %.1f%%)", total_in, total_out,
                  percent(total_out, total_in));
        return 0;
}

// Reads chunks of the size zstd recommends and writes whatever each call yields. The frame is
// ended by a separate last round with empty input, so an empty file also gives a valid frame.
int compress_stream_zstd(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        if (int r = dlopen_zstd(); r < 0)
                return r;

        size_t in_allocsize = sym_ZSTD_CStreamInSize(), out_allocsize = sym_ZSTD_CStreamOutSize();
        Owned<uint8_t, free> in_buff{static_cast<uint8_t *>(malloc(in_allocsize))};
        Owned<uint8_t, free> out_buff{static_cast<uint8_t *>(malloc(out_allocsize))};
        OwnedZstdCCtx cctx{sym_ZSTD_createCCtx()};
        if (!in_buff || !out_buff || !cctx)
                return -ENOMEM;

        // The checksum is an extra: if it can't be enabled, compression goes on without it.
        size_t z = sym_ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        if (sym_ZSTD_isError(z))
                log_debug("Failed to enable ZSTD checksum, ignoring: %s", sym_ZSTD_getErrorName(z));

        // left is the remaining output budget. As it begins at max_bytes, max_bytes - left is the
        // number of bytes written, which the log messages use.
        uint64_t left = max_bytes, in_bytes = 0;
        for (bool last_chunk = false; !last_chunk;) {
                ssize_t red = loop_read(fdf, in_buff.get(), in_allocsize, true);
                if (red < 0)
                        return static_cast<int>(red);
                // A read of 0 bytes marks the end of the input, but the body still runs once more
                // to send ZSTD_e_end.
                last_chunk = red == 0;
                in_bytes += static_cast<size_t>(red);

                ZSTD_EndDirective mode = last_chunk ? ZSTD_e_end : ZSTD_e_continue;
                ZSTD_inBuffer input = {in_buff.get(), static_cast<size_t>(red), 0};
                // One chunk may need several calls, because the output buffer can fill up before
                // the input is consumed.
                for (bool finished = false; !finished;) {
                        ZSTD_outBuffer output = {out_buff.get(), out_allocsize, 0};
                        size_t remaining = sym_ZSTD_compressStream2(cctx.get(), &output, &input, mode);
                        if (sym_ZSTD_isError(remaining)) {
                                log_debug("ZSTD encoder failed: %s", sym_ZSTD_getErrorName(remaining));
                                return zstd_ret_to_errno(remaining);
                        }

                        // With 100 bytes left and 120 produced, this stops before writing. It also
                        // keeps the subtraction below from wrapping.
                        if (left < output.pos)
                                return -EFBIG;
                        if (int r = loop_write_full(fdt, output.dst, output.pos, USEC_INFINITY); r < 0)
                                return r;
                        left -= output.pos;

                        // While more input follows, a chunk is done when it has been consumed. At
                        // the end there is nothing to consume, and the library returns 0 once its
                        // internal buffers are flushed and the frame is closed.
                        finished = last_chunk ? remaining == 0 : input.pos == input.size;
                }

                assert_se(input.pos == input.size);
        }

        if (ret_uncompressed_size)
                *ret_uncompressed_size = in_bytes;
        // Without input there is no meaningful ratio, so the message leaves the percentage out.
        if (in_bytes > 0)
                log_debug("ZSTD compression finished (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", in_bytes,
                          max_bytes - left, percent(max_bytes - left, in_bytes));
        else
                log_debug("ZSTD compression finished (%" PRIu64 " -> %" PRIu64 " bytes)", in_bytes, max_bytes - left);
        return 0;
}

// Decodes chunk by chunk. The result of the last decoder call is kept across chunks, because only
// at the end of the input does it tell whether the data stopped at a frame boundary.
int decompress_stream_zstd(int fdf, int fdt, uint64_t max_size) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        if (int r = dlopen_zstd(); r < 0)
                return r;

        size_t in_allocsize = sym_ZSTD_DStreamInSize(), out_allocsize = sym_ZSTD_DStreamOutSize();
        Owned<uint8_t, free> in_buff{static_cast<uint8_t *>(malloc(in_allocsize))};
        Owned<uint8_t, free> out_buff{static_cast<uint8_t *>(malloc(out_allocsize))};
        OwnedZstdDCtx dctx{sym_ZSTD_createDCtx()};
        if (!in_buff || !out_buff || !dctx)
                return -ENOMEM;

        uint64_t left = max_size, in_bytes = 0;
        size_t last_result = 0;
        bool has_error = false;
        while (!has_error) {
                ssize_t red = loop_read(fdf, in_buff.get(), in_allocsize, true);
                if (red < 0)
                        return static_cast<int>(red);
                if (red == 0)
                        break;
                in_bytes += static_cast<size_t>(red);

                // zstd keeps the last byte of a frame until everything decoded from it was handed out,
                // so consuming the input also drains the output.
                ZSTD_inBuffer input = {in_buff.get(), static_cast<size_t>(red), 0};
                while (input.pos < input.size) {
                        ZSTD_outBuffer output = {out_buff.get(), out_allocsize, 0};
                        last_result = sym_ZSTD_decompressStream(dctx.get(), &output, &input);
                        // The break leaves just the inner loop; has_error ends the outer one. The
                        // error code stays in last_result, where the check after the loops finds
                        // it.
                        if (sym_ZSTD_isError(last_result)) {
                                has_error = true;
                                break;
                        }

                        // The limit counts decoded bytes and is applied before they are written.
                        if (left < output.pos)
                                return -EFBIG;
                        if (int r = loop_write_full(fdt, output.dst, output.pos, USEC_INFINITY); r < 0)
                                return r;
                        left -= output.pos;
                }
        }

        // An empty input leaves last_result at 0 and would otherwise pass for a complete stream.
        if (in_bytes == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "ZSTD decoder failed: no data read");
        // Not 0 means either a decoder error or, at the end of the input, that the frame still
        // expected data. In the second case zstd_ret_to_errno() falls back to -EBADMSG.
        if (last_result != 0) {
                log_debug("ZSTD decoder failed: %s", sym_ZSTD_getErrorName(last_result));
                return zstd_ret_to_errno(last_result);
        }

        log_debug("ZSTD decompression finished (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", in_bytes, max_size - left,
                  percent(max_size - left, in_bytes));
        return 0;
}

// Goes by the file name's suffix alone and doesn't look at the content. A name with none of the
// three suffixes gives -EPROTONOSUPPORT before anything is read or written.
int decompress_stream(const char *filename, int fdf, int fdt, uint64_t max_bytes) {
        if (endswith(filename, ".lz4"))
                return decompress_stream_lz4(fdf, fdt, max_bytes);
        if (endswith(filename, ".xz"))
                return decompress_stream_xz(fdf, fdt, max_bytes);
        if (endswith(filename, ".zst"))
                return decompress_stream_zstd(fdf, fdt, max_bytes);
        return -EPROTONOSUPPORT;
}
