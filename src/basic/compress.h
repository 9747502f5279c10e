// Compression with xz, LZ4 and zstd: memory blobs, prefix tests and descriptor streams, over
// libraries opened on first use.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <lz4.h>
#include <lz4frame.h>
#include <zstd.h>

#include "macro.h"

typedef enum Compression {
        COMPRESSION_NONE,
        COMPRESSION_XZ,
        COMPRESSION_LZ4,
        COMPRESSION_ZSTD,
        _COMPRESSION_MAX,
        _COMPRESSION_INVALID = -EINVAL,
} Compression;

#ifdef __cplusplus
extern "C" {
#endif

// LZ4 block functions, bound by dlopen_lz4(); callable once it succeeded.
extern decltype(&LZ4_compress_default) sym_LZ4_compress_default;
extern decltype(&LZ4_decompress_safe) sym_LZ4_decompress_safe;
extern decltype(&LZ4_decompress_safe_partial) sym_LZ4_decompress_safe_partial;
extern decltype(&LZ4_versionNumber) sym_LZ4_versionNumber;

// Scope-exit helpers: free the context *p through its slot when it is non-NULL.
void sym_ZSTD_freeCCtxp(ZSTD_CCtx **p);
void sym_ZSTD_freeDCtxp(ZSTD_DCtx **p);
void sym_LZ4F_freeCompressionContextp(LZ4F_compressionContext_t *p);
void sym_LZ4F_freeDecompressionContextp(LZ4F_decompressionContext_t *p);

// Each returns 1 when the library was loaded now, 0 when it was loaded before, -EOPNOTSUPP when it
// is not installed, -ELIBBAD when it lacks a function.
int dlopen_lzma(void);
int dlopen_lz4(void);
int dlopen_zstd(void);

const char *compression_to_string(Compression c) _const_;
Compression compression_from_string(const char *s) _pure_;
bool compression_supported(Compression c) _const_;

// Compress src into dst and store the compressed size. -ENOBUFS when the data is too small to be
// worth it or the result does not fit; -EOPNOTSUPP when the library is missing.
int compress_blob_xz(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size);
int compress_blob_lz4(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size);
int compress_blob_zstd(const void *src, uint64_t src_size, void *dst, size_t dst_alloc_size, size_t *dst_size);

// Decode src into the caller's growable heap buffer *dst (may start NULL), storing the decoded size.
// dst_max (0: none) bounds the output: xz cuts the output there, LZ4 refuses a larger blob with -EFBIG,
// zstd reports at most dst_max bytes. -EBADMSG for corrupt or truncated input.
int decompress_blob_xz(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max);
int decompress_blob_lz4(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max);
int decompress_blob_zstd(const void *src, uint64_t src_size, void **dst, size_t *dst_size, size_t dst_max);
// -EPROTONOSUPPORT for a type other than XZ, LZ4 and ZSTD.
int decompress_blob(Compression compression, const void *src, uint64_t src_size, void **dst, size_t *dst_size,
                    size_t dst_max);

// 1 when the decoded data starts with prefix followed by the byte extra, 0 when not (or when it is
// shorter), negative on error. Decodes only as much as needed into the growable *buffer.
int decompress_startswith_xz(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                             uint8_t extra);
int decompress_startswith_lz4(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                              uint8_t extra);
int decompress_startswith_zstd(const void *src, uint64_t src_size, void **buffer, const void *prefix, size_t prefix_len,
                               uint8_t extra);
// -EBADMSG for a type other than XZ, LZ4 and ZSTD.
int decompress_startswith(Compression compression, const void *src, uint64_t src_size, void **buffer,
                          const void *prefix, size_t prefix_len, uint8_t extra);

// Compress everything readable from fdf to fdt. max_bytes (UINT64_MAX: none) bounds the compressed
// output: more gives -EFBIG. The number of bytes read is stored in *ret_uncompressed_size if given.
int compress_stream_xz(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size);
int compress_stream_lz4(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size);
int compress_stream_zstd(int fdf, int fdt, uint64_t max_bytes, uint64_t *ret_uncompressed_size);

// Decode fdf to fdt; more than max_size (UINT64_MAX: none) decoded bytes give -EFBIG, corrupt or
// truncated input -EBADMSG. The LZ4 one maps the whole file behind fdf, whatever its offset.
int decompress_stream_xz(int fdf, int fdt, uint64_t max_size);
int decompress_stream_lz4(int fdf, int fdt, uint64_t max_size);
int decompress_stream_zstd(int fdf, int fdt, uint64_t max_size);
// Picks the decoder by the suffix of filename (".lz4", ".xz", ".zst"); else -EPROTONOSUPPORT.
int decompress_stream(const char *filename, int fdf, int fdt, uint64_t max_bytes);

#ifdef __cplusplus
}
#endif
