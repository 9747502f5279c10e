// Random bytes with the kernel's sources taken away one by one, uniform ranges, pool size and
// entropy writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "log.h"
#include "random-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::SyscallFault;

using Bytes = std::vector<uint8_t>;

// The cast wraps at 256, so the bytes run 1, 8, 15 and so on without repeating inside 256 bytes.
// The content depends only on the index, so a shorter pattern is always a prefix of a longer one.
Bytes pattern(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
                b[i] = (uint8_t) (i * 7 + 1);
        return b;
}

// The length is passed along with the pointer because the data may hold zero bytes: in
// pattern(100), index 73 gives 73 * 7 + 1 = 512, which is stored as 0.
void write_bytes(const char *path, const Bytes &b) {
        vxtest::write_file(path, std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
}

Bytes read_bytes(const char *path) {
        std::string s = vxtest::read_file(path);
        return Bytes(s.begin(), s.end());
}

// An empty vector also counts as all zero, so a check for false needs at least one byte.
bool all_zero(const Bytes &b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Runs body in a private mount namespace with an empty tmpfs over /dev, in which it lays out the
// random devices it wants (as regular files), and with the given getrandom faults installed.
void with_dev(const std::function<void()> &setup, std::initializer_list<SyscallFault> faults,
              const std::function<void()> &body) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                // The order matters here. The tmpfs has to cover /dev before setup creates files
                // there, and the faults come last because setup opens files itself and a seccomp
                // filter can't be removed once it is installed.
                ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), 0) << strerror(errno);
                // A failed assertion inside setup would only return from setup; this wrapper also
                // stops the body from running on a half-built /dev.
                ASSERT_NO_FATAL_FAILURE(setup());
                ASSERT_EQ(install_seccomp_faults(faults), 0);
                body();
        }));
}

TEST(RandomBytes, FillsAndVaries) {
        // A null buffer has to be accepted as long as the size is 0.
        random_bytes(nullptr, 0);

        // Two honest draws of 64 bytes are equal with odds of 1 in 2^512, so a match means that
        // the buffers weren't filled independently.
        Bytes a(64), b(64);
        random_bytes(a.data(), a.size());
        random_bytes(b.data(), b.size());
        EXPECT_NE(a, b);
        EXPECT_FALSE(all_zero(a));
}

// Whatever getrandom answers short of bytes, "/dev/urandom" comes next.
TEST(RandomBytes, GetrandomFailuresFallToUrandom) {
        for (int error : {ENOSYS, EOPNOTSUPP, EAGAIN, EINTR, EPERM}) {
                SCOPED_TRACE(strerror(error));
                // The file holds exactly the 100 bytes that are asked for, so a match proves both
                // the source and that the whole buffer was filled.
                with_dev([] { write_bytes("/dev/urandom", pattern(100)); }, {{SYS_getrandom, error}},
                         [] {
                                 // The second round shows that nothing remembered from the first
                                 // failure changes the result, and that reading starts at the
                                 // beginning of the file again.
                                 for (int i = 0; i < 2; i++) {
                                         Bytes b(100);
                                         random_bytes(b.data(), b.size());
                                         EXPECT_EQ(b, pattern(100));
                                 }
                         });
        }
}

// A kernel that knows getrandom but not GRND_INSECURE answers EINVAL: the call is retried without
// it, not given up for "/dev/urandom".
TEST(RandomBytes, InsecureFlagRefusedRetriesNonblocking) {
        // The fault looks at argument 2 of getrandom, its flags, and hits only calls that have the
        // GRND_INSECURE bit set. A retry without that bit reaches the real kernel.
        with_dev([] { write_bytes("/dev/urandom", pattern(64)); },
                 {{SYS_getrandom, EINVAL, 2, GRND_INSECURE, GRND_INSECURE}},
                 [] {
                         Bytes b(64);
                         random_bytes(b.data(), b.size());
                         // Equality would mean that the bytes came from the file and not from the
                         // retried getrandom.
                         EXPECT_NE(b, pattern(64));
                         EXPECT_FALSE(all_zero(b));
                 });
}

// No getrandom and no "/dev/urandom" (missing, or shorter than asked): the buffer is still filled,
// differently on every call and in every 32-byte block.
TEST(RandomBytes, FallbackWhenTheKernelGivesNothing) {
        for (bool short_urandom : {false, true}) {
                SCOPED_TRACE(short_urandom ? "short /dev/urandom" : "no /dev/urandom");
                with_dev(
                        [&] {
                                // Ten zero bytes are one less than the smallest request below, and
                                // they make it visible if a partly read buffer is handed out as it
                                // is.
                                if (short_urandom)
                                        write_bytes("/dev/urandom", Bytes(10, 0));
                        },
                        {{SYS_getrandom, ENOSYS}},
                        [] {
                                // Longer than the short file, so that its read fails.
                                for (size_t n : {11, 31, 32, 33, 100}) {
                                        // The sizes sit around the 32-byte block: 31 cuts a block
                                        // short, 32 fills one exactly, 33 spills one byte into a
                                        // second, and 100 ends with a partial fourth.
                                        Bytes a(n), b(n);
                                        random_bytes(a.data(), n);
                                        random_bytes(b.data(), n);
                                        EXPECT_NE(a, b) << n;
                                        // What a failed read left behind is overwritten too.
                                        EXPECT_FALSE(all_zero(Bytes(a.begin(), a.begin() + 10))) << n;
                                }
                                // 96 bytes are three whole blocks. Comparing neighbours catches a
                                // generator that hands out the same block again within one call.
                                Bytes c(96);
                                random_bytes(c.data(), c.size());
                                EXPECT_NE(Bytes(c.begin(), c.begin() + 32), Bytes(c.begin() + 32, c.begin() + 64));
                                EXPECT_NE(Bytes(c.begin() + 32, c.begin() + 64), Bytes(c.begin() + 64, c.end()));
                        });
        }
}

TEST(CryptoRandomBytes, ZeroBytesTouchesNothing) {
        run_in_child([] {
                // With both getrandom and openat refused, a result of 0 is possible only if
                // neither is needed for an empty request.
                ASSERT_EQ(install_seccomp_faults({{SYS_getrandom, EPERM}, {SYS_openat, EPERM}}), 0);
                EXPECT_EQ(crypto_random_bytes(nullptr, 0), 0);
        });
}

TEST(CryptoRandomBytes, FillsFromTheKernel) {
        Bytes a(64), b(64);
        ASSERT_EQ(crypto_random_bytes(a.data(), a.size()), 0);
        ASSERT_EQ(crypto_random_bytes(b.data(), b.size()), 0);
        EXPECT_NE(a, b);
}

// Where random_bytes would fall back to weak bytes, crypto_random_bytes fails.
TEST(CryptoRandomBytes, FailsInsteadOfWeakBytes) {
        // Each case pairs the error injected into getrandom with the result expected from
        // crypto_random_bytes. ENOSYS alone leads on to the device files; the other three errors
        // come back negated.
        struct {
                int getrandom_error;
                int expected;
        } cases[] = {
                {ENOSYS, -ENOENT}, // no "/dev/random" to wait on
                {EAGAIN, -EAGAIN},
                {EINTR, -EINTR},
                {EPERM, -EPERM},
        };
        for (auto c : cases) {
                SCOPED_TRACE(strerror(c.getrandom_error));
                // The urandom file holds the full 32 bytes asked for, yet it must not be used:
                // with getrandom missing, the absent "/dev/random" already ends the call.
                with_dev([] { write_bytes("/dev/urandom", pattern(32)); }, {{SYS_getrandom, c.getrandom_error}},
                         [&] {
                                 Bytes b(32);
                                 EXPECT_EQ(crypto_random_bytes(b.data(), b.size()), c.expected);
                         });
        }

        // The pool is ready, but "/dev/urandom" is missing or gives too little.
        for (bool present : {false, true}) {
                with_dev(
                        [&] {
                                // An empty regular file is enough for "/dev/random", since it is
                                // only waited on and no bytes are taken from it.
                                write_bytes("/dev/random", {});
                                if (present)
                                        write_bytes("/dev/urandom", pattern(10));
                        },
                        {{SYS_getrandom, ENOSYS}},
                        [&] {
                                Bytes b(32);
                                // Ten bytes where 32 are wanted give -EIO, a missing file gives
                                // -ENOENT. A short read is never passed off as success.
                                EXPECT_EQ(crypto_random_bytes(b.data(), b.size()), present ? -EIO : -ENOENT);
                        });
        }
}

TEST(CryptoRandomBytes, WithoutGetrandomWaitsForThePoolOnceThenReadsUrandom) {
        // Both calls run in one process on purpose, because the readiness seen by the first has to
        // carry over to the second.
        with_dev(
                [] {
                        write_bytes("/dev/random", {});
                        write_bytes("/dev/urandom", pattern(48));
                },
                {{SYS_getrandom, ENOSYS}},
                [] {
                        Bytes b(48);
                        ASSERT_EQ(crypto_random_bytes(b.data(), b.size()), 0);
                        EXPECT_EQ(b, pattern(48));
                        // Readiness is remembered: "/dev/random" is not needed again.
                        ASSERT_EQ(unlink("/dev/random"), 0);
                        // The same 48 bytes are expected again, so this call too has to read
                        // "/dev/urandom" from its start.
                        Bytes c(48);
                        EXPECT_EQ(crypto_random_bytes(c.data(), c.size()), 0);
                        EXPECT_EQ(c, pattern(48));
                });
}

TEST(CryptoRandomBytesAllocateIovec, AllocatesAndFills) {
        struct iovec iov = {};
        // A size of 0 still yields a pointer that isn't null, so success looks the same to the
        // caller for any size, and the result has to be freed here as well.
        ASSERT_EQ(crypto_random_bytes_allocate_iovec(0, &iov), 0);
        EXPECT_NE(iov.iov_base, nullptr);
        EXPECT_EQ(iov.iov_len, 0U);
        // The caller owns the buffer. It is freed before iov is used again, because the next call
        // overwrites the pointer.
        free(iov.iov_base);

        ASSERT_EQ(crypto_random_bytes_allocate_iovec(64, &iov), 0);
        ASSERT_NE(iov.iov_base, nullptr);
        EXPECT_EQ(iov.iov_len, 64U);
        const uint8_t *p = static_cast<const uint8_t *>(iov.iov_base);
        EXPECT_FALSE(all_zero(Bytes(p, p + 64)));
        free(iov.iov_base);
}

TEST(CryptoRandomBytesAllocateIovec, FailureLeavesResultAlone) {
        // The filter would stay in force for later tests, so it is installed in a child.
        run_in_child([] {
                ASSERT_EQ(install_seccomp_faults({{SYS_getrandom, EAGAIN}}), 0);
                int marker;
                // The address of a local and the length 7 can't come from a 16-byte allocation, so
                // a write to either field on failure would show.
                struct iovec iov = {.iov_base = &marker, .iov_len = 7};
                EXPECT_EQ(crypto_random_bytes_allocate_iovec(16, &iov), -EAGAIN);
                EXPECT_EQ(iov.iov_base, &marker);
                EXPECT_EQ(iov.iov_len, 7U);
        });
}

TEST(CryptoRandomBytesAllocateIovecDeathTest, NullResultAborts) {
        // The call aborts in the death test's own process; the text is matched against what that
        // process prints to stderr.
        EXPECT_DEATH(crypto_random_bytes_allocate_iovec(1, nullptr), "Assertion 'ret' failed");
}

TEST(RandomU64Range, StaysInRangeWithoutBias) {
        // With m = 1 the only value below m is 0, so the result is fixed.
        EXPECT_EQ(random_u64_range(1), 0U);

        // m = 0 is the full range: some draw lands in the top half.
        bool high = false;
        // Each draw lands in the top half with a chance of one half, so 64 misses in a row have
        // odds of 2^-64. The loop stops at the first hit.
        for (int i = 0; i < 64 && !high; i++)
                high = random_u64_range(0) > UINT64_MAX / 2;
        EXPECT_TRUE(high);

        // For m = 2^63 + 1 a plain remainder would be badly uneven: m fits into 2^64 once and
        // leaves 2^63 - 1 values over, which would come up twice as often as the rest.
        for (uint64_t m : {UINT64_C(2), UINT64_C(3), (UINT64_C(1) << 63) + 1, UINT64_MAX})
                for (int i = 0; i < 100; i++)
                        ASSERT_LT(random_u64_range(m), m) << m;

        // Every residue turns up (missing one in 600 draws has odds of about 1e-47).
        std::array<int, 6> seen{};
        for (int i = 0; i < 600; i++)
                seen[random_u64_range(6)]++;
        for (int n : seen)
                EXPECT_GT(n, 0);
}

// The kernel states bits; the answer is bytes, clamped to 1 KiB…10 MiB, and 1 KiB when unreadable.
TEST(RandomPoolSize, BitsToClampedBytes) {
        // The host's pool size isn't known here, so only the limits of the clamp can be checked.
        size_t host = random_pool_size();
        EXPECT_GE(host, 1024U);
        EXPECT_LE(host, 10485760U);

        // The division by 8 rounds down before the clamp: 8200 / 8 = 1025 is kept, 8191 / 8 = 1023
        // is raised to 1024, and 83886095 / 8 = 10485761 is lowered to 10485760. Negative, empty
        // or trailing text doesn't parse and gives 1024.
        struct {
                const char *content;
                size_t expected;
        } cases[] = {
                {"256\n", 1024},
                {"4096000\n", 512000},
                {"8191", 1024},
                {"8200", 1025},
                {"83886087", 10485760},
                {"83886095", 10485760},
                {"99999999999", 10485760},
                {"-8192", 1024},
                {"4096 bits", 1024},
                {"", 1024},
        };
        for (auto c : cases) {
                SandboxOptions o;
                o.pid_ns = false;
                o.files = {{"/proc/sys/kernel/random/poolsize", c.content}};
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(
                        o, [&](Sandbox &) { EXPECT_EQ(random_pool_size(), c.expected) << '"' << c.content << '"'; }));
        }
}

// Both failures say why at debug level.
TEST(RandomPoolSize, UnreadableOrMalformedIsLogged) {
        SandboxOptions o;
        o.pid_ns = false;
        o.files = {{"/proc/sys/kernel/random/poolsize", "4096 bits"}};
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                // The target and level have to be set before stderr is captured: the messages are
                // at debug level and are looked for on the console.
                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();

                testing::internal::CaptureStderr();
                EXPECT_EQ(random_pool_size(), 1024U);
                EXPECT_THAT(testing::internal::GetCapturedStderr(),
                            testing::HasSubstr("Failed to parse pool size: 4096 bits"));

                // An empty tmpfs over the directory hides the poolsize file, so opening it fails
                // with ENOENT rather than yielding bad text.
                ASSERT_EQ(mount("tmpfs", "/proc/sys/kernel/random", "tmpfs", MS_NOSUID, nullptr), 0) << strerror(errno);
                testing::internal::CaptureStderr();
                EXPECT_EQ(random_pool_size(), 1024U);
                EXPECT_THAT(testing::internal::GetCapturedStderr(),
                            testing::HasSubstr("Failed to read pool size from kernel: No such file or directory"));
        }));
}

TEST(RandomWriteEntropy, WritesWithoutCredit) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r{p[0]}, w{p[1]};
        Bytes seed = pattern(100);
        // The result is 1 when data was written, as opposed to 0 for an empty seed. A pipe will do
        // because no credit is requested.
        EXPECT_EQ(random_write_entropy(w.get(), seed.data(), seed.size(), false), 1);
        // With the write end closed, the read below gets end of file instead of blocking if
        // nothing was written.
        w.reset();
        // The buffer is twice the size of the seed, so surplus bytes would show up in the count.
        Bytes got(200);
        EXPECT_EQ(read(r.get(), got.data(), got.size()), 100);
        got.resize(100);
        EXPECT_EQ(got, seed);
}

TEST(RandomWriteEntropy, Boundaries) {
        run_in_child([] {
                // Size 0 opens nothing.
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, EPERM}}), 0);
                // -EBADF stands for "no descriptor given", which would normally lead to opening
                // the device; with openat refused, 0 proves that this didn't happen.
                EXPECT_EQ(random_write_entropy(-EBADF, nullptr, 0, true), 0);
                EXPECT_EQ(random_write_entropy(-EBADF, nullptr, 0, false), 0);
        });

        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd r{p[0]}, w{p[1]};
        // Only one byte exists behind the pointer although a huge size is claimed. 268435456 * 8 =
        // 2^31 bits, one more than a signed 32-bit integer holds.
        uint8_t byte = 1;
        // The credit counts bits in a 32-bit field; the size is refused before the seed is read.
        EXPECT_EQ(random_write_entropy(w.get(), &byte, 268435456, true), -EOVERFLOW);
        // A pipe is no random device.
        EXPECT_EQ(random_write_entropy(w.get(), &byte, 1, true), -ENOTTY);
}

TEST(RandomWriteEntropy, OpensUrandomWhenGivenNoDescriptor) {
        // With /dev empty the open fails with -ENOENT, which also shows that a missing device
        // isn't created as a regular file.
        with_dev([] {}, {},
                 [] {
                         uint8_t byte = 1;
                         EXPECT_EQ(random_write_entropy(-EBADF, &byte, 1, false), -ENOENT);
                 });
        with_dev([] { write_bytes("/dev/urandom", {}); }, {},
                 [] {
                         Bytes seed = pattern(20);
                         EXPECT_EQ(random_write_entropy(-EBADF, seed.data(), seed.size(), false), 1);
                         EXPECT_EQ(read_bytes("/dev/urandom"), seed);
                         // Asking for credit on the regular file fails just as it does on a pipe,
                         // because neither takes the random device's ioctl.
                         EXPECT_EQ(random_write_entropy(-EBADF, seed.data(), seed.size(), true), -ENOTTY);
                 });
}

TEST(RandomWriteEntropyDeathTest, SeedIsMandatoryForData) {
        // The expected text is a regular expression, so the two bars are escaped to match
        // literally.
        EXPECT_DEATH(random_write_entropy(-EBADF, nullptr, 1, false), "Assertion 'seed \\|\\| size == 0' failed");
}

} // namespace
