// Random bytes: never-failing ones for keys and names, and ones fit for secrets.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct iovec;

#ifdef __cplusplus
extern "C" {
#endif

// Fills n bytes without failing or blocking: the kernel's bytes when it gives them, else a hash of
// process state. Not for secrets.
void random_bytes(void *p, size_t n);
// Fills n bytes from the initialized kernel pool, waiting for it if needed, never from a weaker
// source. Returns 0 or a negative errno (-EIO when getrandom gives nothing).
int crypto_random_bytes(void *p, size_t n);
// A new malloc'd block of size bytes (one byte for 0) filled by crypto_random_bytes(), stored with
// size in ret. Returns 0, -ENOMEM or the error of crypto_random_bytes().
int crypto_random_bytes_allocate_iovec(size_t size, struct iovec *ret);
// A uniform value in 0…m−1 without modulo bias; m == 0 gives any 64-bit value.
uint64_t random_u64_range(uint64_t m);
// The kernel pool size in bytes, clamped to 1 KiB…10 MiB; 1024 when it can't be read.
size_t random_pool_size(void);
// Adds size bytes to the kernel pool through fd (negative: "/dev/urandom" opened here), credited as
// entropy when `credit`. Returns 1, 0 for size 0, -EOVERFLOW for a credited size above 268435455,
// -ENOMEM, or -errno.
int random_write_entropy(int fd, const void *seed, size_t size, bool credit);

#ifdef __cplusplus
}
#endif
