// Random bytes: never-failing ones for keys and names, and ones fit for secrets.
#include "random-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "sha256.h"
#include "time-util.h"

namespace {

// Each flag only ever goes from true to false; a race between threads merely repeats a probe.
std::atomic<bool> have_getrandom{true}, have_grndinsecure{true}, have_getrandom_crypto{true};
// Unlike the flags above, this one goes from false to true: crypto_random_bytes() sets it after it
// has seen "/dev/random" readable, so later calls in any thread skip the wait.
std::atomic<bool> pool_ready{false};

// Goes into the record together with the thread id, so two calls that read the same clock values
// still hash different input.
thread_local uint64_t fallback_calls = 0;

constexpr char FALLBACK_LABEL[] = "vexmora fallback random bytes v1";

struct FallbackRecord {
        char label[32];
        uint64_t call;
        uint64_t block;
        uint64_t monotonic;
        uint64_t realtime;
        int32_t pid;
        int32_t tid;
        uint8_t auxv_random[16];
};
// The literal is 32 characters plus a NUL. The label field takes the 32 and leaves the NUL out.
static_assert(sizeof(FALLBACK_LABEL) - 1 == sizeof(FallbackRecord::label));
// 32 + 4·8 + 2·4 + 16 = 88, so the struct has no padding. The whole record is hashed as raw bytes,
// and padding would feed indeterminate bytes into the digest.
static_assert(sizeof(FallbackRecord) == 88);

// Relaxed order is enough because no other data is published through these flags.
bool flag(const std::atomic<bool> &f) {
        return f.load(std::memory_order_relaxed);
}

void clear(std::atomic<bool> &f) {
        f.store(false, std::memory_order_relaxed);
}

// Used only when the kernel gives nothing: unpredictable enough for hash keys and names.
void fallback_random_bytes(uint8_t *p, size_t n) {
        FallbackRecord rec;
        uint8_t digest[SHA256_DIGEST_SIZE];
        // The record carries the kernel's start-up random bytes, which also seed the stack guard.
        ScopeGuard erase{[&] {
                explicit_bzero_safe(&rec, sizeof(rec));
                explicit_bzero_safe(digest, sizeof(digest));
        }};

        memcpy(rec.label, FALLBACK_LABEL, sizeof(rec.label));
        rec.call = fallback_calls++;
        rec.block = 0;
        rec.monotonic = now(CLOCK_MONOTONIC);
        rec.realtime = now(CLOCK_REALTIME);
        rec.pid = getpid_cached();
        rec.tid = gettid();
        // getauxval() gives 0 when there is no such entry. Zeros then fill the field, so every
        // hashed byte is defined.
        if (const void *auxv = reinterpret_cast<const void *>(getauxval(AT_RANDOM)))
                memcpy(rec.auxv_random, auxv, sizeof(rec.auxv_random));
        else
                memset(rec.auxv_random, 0, sizeof(rec.auxv_random));

        // Hashes the same record once per 32-byte digest, changing only the block number. For n =
        // 40, block 0 gives 32 bytes and block 1 the last 8.
        while (n > 0) {
                sha256_direct(&rec, sizeof(rec), digest);
                size_t m = std::min(n, sizeof(digest));
                memcpy(p, digest, m);
                p += m;
                n -= m;
                rec.block++;
        }
}

// Reads the rest from "/dev/urandom". Returns 0 or a negative errno.
int read_urandom(void *p, size_t n) {
        OwnedFd fd{open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return -errno;
        return loop_read_exact(fd.get(), p, n, false);
}

} // namespace

// Tries getrandom(), then "/dev/urandom", then the hash. q and n move past what getrandom()
// delivered, so a later source fills only the rest.
void random_bytes(void *p, size_t n) {
        uint8_t *q = static_cast<uint8_t *>(p);

        while (n > 0 && flag(have_getrandom)) {
                bool insecure = flag(have_grndinsecure);
                // GRND_INSECURE yields bytes even before the pool is initialized. Kernels that
                // don't know it answer EINVAL, and GRND_NONBLOCK then fails instead of waiting.
                ssize_t l = getrandom(q, n, insecure ? GRND_INSECURE : GRND_NONBLOCK);
                if (l > 0) {
                        q += l;
                        n -= l;
                        continue;
                }
                // Going on after 0 bytes could loop forever, as neither n nor a flag has changed.
                if (l == 0)
                        break;
                if (ERRNO_IS_NOT_SUPPORTED(errno)) {
                        clear(have_getrandom);
                        break;
                }
                // Retries only if the rejected call used GRND_INSECURE. The flag is cleared first,
                // so the next round takes GRND_NONBLOCK, and an EINVAL there ends the loop.
                if (errno == EINVAL && insecure) {
                        clear(have_grndinsecure);
                        continue;
                }
                // The pool is not initialized yet, or a signal came in: don't wait.
                break;
        }
        if (n == 0)
                return;

        // How far a failed read got is not reported back, so the fallback starts again at q and
        // overwrites anything already read.
        if (read_urandom(q, n) >= 0)
                return;

        fallback_random_bytes(q, n);
}

int crypto_random_bytes(void *p, size_t n) {
        uint8_t *q = static_cast<uint8_t *>(p);

        if (n == 0)
                return 0;

        // With flags 0 getrandom() itself waits for the pool to be initialized. The loop is left
        // without returning only when the call is unsupported; the code below then fills whatever
        // is still missing.
        while (flag(have_getrandom_crypto)) {
                ssize_t l = getrandom(q, n, 0);
                if (l > 0) {
                        q += l;
                        n -= l;
                        if (n == 0)
                                return 0;
                        continue;
                }
                if (l == 0)
                        return -EIO;
                if (!ERRNO_IS_NOT_SUPPORTED(errno))
                        return -errno;
                clear(have_getrandom_crypto);
        }

        // "/dev/urandom" hands out bytes before the pool is initialized too, so it may be read
        // here only after the wait on "/dev/random" has succeeded once.
        if (!flag(pool_ready)) {
                OwnedFd fd{open("/dev/random", O_RDONLY | O_CLOEXEC | O_NOCTTY)};
                if (!fd)
                        return -errno;
                // "/dev/random" turns readable once the pool is initialized, and stays so.
                if (int r = fd_wait_for_event(fd.get(), POLLIN, USEC_INFINITY); r < 0)
                        return r;
                pool_ready.store(true, std::memory_order_relaxed);
        }

        return read_urandom(q, n);
}

int crypto_random_bytes_allocate_iovec(size_t size, struct iovec *ret) {
        assert_se(ret);

        // malloc(0) may return NULL. Asking for at least one byte makes NULL mean out of memory,
        // while iov_len still reports the requested size.
        OwnedSecret<void> p{malloc(std::max<size_t>(size, 1))};
        if (!p)
                return -ENOMEM;

        if (int r = crypto_random_bytes(p.get(), size); r < 0)
                return r;

        *ret = {.iov_base = TAKE_PTR(p), .iov_len = size};
        return 0;
}

uint64_t random_u64_range(uint64_t m) {
        uint64_t x;

        // 0 is the only possible result, so no random bytes are drawn.
        if (m == 1)
                return 0;
        if (m == 0) {
                random_bytes(&x, sizeof(x));
                return x;
        }

        // Draws in the top partial range would favour the low residues.
        uint64_t limit = m * (UINT64_MAX / m);
        // limit is the largest multiple of m not above UINT64_MAX. For m = 10 it is
        // 18446744073709551610, so the six highest values are drawn again and each residue is
        // equally likely. At least half of the 64-bit range is accepted for any m.
        do
                random_bytes(&x, sizeof(x));
        while (x >= limit);
        return x % m;
}

size_t random_pool_size(void) {
        constexpr size_t MIN = 1024, MAX = 10 * 1024 * 1024;

        // The kernel states the size in bits.
        OwnedStr s;
        if (int r = read_one_line_file("/proc/sys/kernel/random/poolsize", s.put()); r < 0) {
                log_debug_errno(r, "Failed to read pool size from kernel: %m");
                return MIN;
        }

        unsigned long long bits;
        if (int r = safe_atollu(s.get(), &bits); r < 0) {
                log_debug_errno(r, "Failed to parse pool size: %s", s.get());
                return MIN;
        }

        // 4096 bits are 512 bytes and come out as 1024. Clamping in unsigned long long keeps a
        // huge value from being cut to size_t first.
        return std::clamp<unsigned long long>(bits / 8, MIN, MAX);
}

int random_write_entropy(int fd, const void *seed, size_t size, bool credit) {
        assert_se(seed || size == 0);

        if (size == 0)
                return 0;
        // The credit is an int counted in bits: 268435455 · 8 = 2147483640 still fits, one byte
        // more would not.
        if (credit && size > static_cast<size_t>(INT32_MAX) / 8)
                return -EOVERFLOW;

        // Owns only a descriptor opened here. One passed in by the caller stays open.
        OwnedFd opened;
        if (fd < 0) {
                opened.reset(open("/dev/urandom", O_WRONLY | O_CLOEXEC | O_NOCTTY));
                if (!opened)
                        return -errno;
                fd = opened.get();
        }

        // A plain write mixes the bytes into the pool without raising the kernel's entropy count,
        // so it needs no header and no size limit.
        if (!credit) {
                if (int r = loop_write_full(fd, seed, size, USEC_INFINITY); r < 0)
                        return r;
                return 1;
        }

        // The seed follows the two header fields directly in one block, the form in which
        // RNDADDENTROPY takes it.
        size_t info_size = offsetof(struct rand_pool_info, buf) + size;
        OwnedSecret<void> mem{malloc(info_size)};
        if (!mem)
                return -ENOMEM;
        auto *info = static_cast<struct rand_pool_info *>(mem.get());
        // Each seed byte is credited with the full 8 bits, so 512 bytes count as 4096 bits.
        info->entropy_count = static_cast<int>(size * 8);
        info->buf_size = static_cast<int>(size);
        memcpy(info->buf, seed, size);

        // The kernel demands CAP_SYS_ADMIN for this, so crediting can fail on a descriptor that
        // accepts plain writes.
        if (ioctl(fd, RNDADDENTROPY, info) < 0)
                return -errno;
        return 1;
}
