// Memory-backed files: the retry without execute-permission flags on kernels that refuse them, default
// names, seals, sizes and mappings.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "memfd-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::fd_target;
using vxtest::install_seccomp_faults;
using vxtest::read_fd_at;
using vxtest::run_in_child;

// The link target of a memfd ends in " (deleted)", so rfind() with position 0 serves as a prefix
// test: it returns 0 only if the target starts with the given text.
TEST(MemfdCreateWrapper, CreatesANamedCloseOnExecMemfd) {
        OwnedFd fd{memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC | MFD_NOEXEC_SEAL)};
        ASSERT_GE(fd.get(), 3);
        EXPECT_EQ(fd_target(fd.get()).rfind("/memfd:vx-test-memfd", 0), 0u) << fd_target(fd.get());
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// A seccomp filter cannot be taken off again, so each case installs its own in a child. In the
// first case the call with the bit fails with EINVAL, the retry without it does not match the
// fault and gives a descriptor. In the second the retry fails as well and its -EINVAL comes back.
// For ENOSYS and EMFILE a retry would succeed, as only calls with the bit are refused, so getting
// the error back proves that none was made.
TEST(MemfdCreateWrapper, RetriesWithoutExecFlagsOnlyForEinval) {
        struct Case {
                int error;      // what memfd_create() with MFD_NOEXEC_SEAL fails with
                bool all_calls; // every memfd_create() fails, not only those with the bit
                int expected;   // ≥ 0: a descriptor
        } cases[] = {
                {EINVAL, false, 0},
                {EINVAL, true, -EINVAL},
                {ENOSYS, false, -ENOSYS},
                {EMFILE, false, -EMFILE},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.error);
                run_in_child([&] {
                        vxtest::SyscallFault fault{SYS_memfd_create, c.error};
                        if (!c.all_calls) {
                                // Argument 1, counting from zero, is the flags argument of
                                // memfd_create(). With mask and value both set to the bit, flags
                                // that lack it do not match and reach the kernel.
                                fault.arg = 1;
                                fault.mask = fault.value = MFD_NOEXEC_SEAL;
                        }
                        ASSERT_EQ(install_seccomp_faults({fault}), 0);

                        // The raw result is kept in r so that a negative errno can be compared
                        // exactly, while fd owns the descriptor when there is one.
                        int r = memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
                        OwnedFd fd{r};
                        if (c.expected < 0) {
                                EXPECT_EQ(r, c.expected);
                                return;
                        }
                        ASSERT_GE(r, 3);
                        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC); // the other flags are kept
                });
        }
}

TEST(MemfdCreateWrapper, NeverHandsOutAStandardDescriptor) {
        run_in_child([] {
                // The kernel hands out the lowest free number, which is 0 once stdin is closed. A
                // result of 3 or more therefore shows that the descriptor was moved up. The child
                // keeps the test runner's own stdin open.
                ASSERT_EQ(close(STDIN_FILENO), 0);
                OwnedFd fd{memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC)};
                EXPECT_GE(fd.get(), 3);
        });
}

// The permission field of the mapping that holds addr, as /proc/self/maps shows it ("rw-s").
std::string mapping_perms(const void *addr) {
        // The end address in a maps line is exclusive, hence a < end: for "1000-3000 rw-s" the
        // address 2fff matches and 3000 belongs to the next mapping, if there is one. The width in
        // %7s leaves room for the terminating NUL in perms. An address that no mapping holds gives
        // an empty string, which equals none of the expected fields.
        std::ifstream maps("/proc/self/maps");
        unsigned long a = (unsigned long) addr, start, end;
        char perms[8];
        for (std::string line; std::getline(maps, line);)
                if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && start <= a && a < end)
                        return perms;
        return "";
}

// With no name passed, the process name follows "vx-"; an empty process name also drops the hyphen
// and leaves just "vx". A name that is passed is used as it stands, without the prefix.
TEST(MemfdNew, NamesTheMemfdAfterTheProcess) {
        struct Case {
                const char *comm; // the process name set first
                const char *name; // passed to memfd_new()
                const char *expected;
        } cases[] = {
                {"worker", nullptr, "/memfd:vx-worker"},
                {"", nullptr, "/memfd:vx"},
                {"a\xffz", nullptr, "/memfd:vx-a\xef\xbf\xbdz"}, // invalid UTF-8 becomes U+FFFD
                {"worker", "explicit", "/memfd:explicit"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.comm);
                run_in_child([&] {
                        // PR_SET_NAME changes the calling thread's name for good, so it is done in
                        // the child and does not leak into the next case.
                        ASSERT_EQ(prctl(PR_SET_NAME, c.comm), 0);
                        OwnedFd fd{memfd_new(c.name)};
                        ASSERT_GE(fd.get(), 3);
                        // The whole target is compared, not a prefix, so stray bytes after the
                        // name would show up.
                        EXPECT_EQ(fd_target(fd.get()), std::string(c.expected) + " (deleted)");
                });
        }
}

TEST(MemfdNew, IsCloseOnExecSealableAndUnsealed) {
        OwnedFd fd{memfd_new("vx-test")};
        ASSERT_GE(fd.get(), 3);
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(memfd_get_sealed(fd.get()), 0);
        // Adding a seal works only on a memfd that was created to allow sealing; otherwise the
        // kernel starts it with F_SEAL_SEAL and answers EPERM.
        EXPECT_EQ(memfd_add_seals(fd.get(), F_SEAL_GROW), 0);
        unsigned seals = 0;
        ASSERT_EQ(memfd_get_seals(fd.get(), &seals), 0);
        // The mask keeps the four classic seals (seal, shrink, grow, write). Higher bits may be
        // set by the kernel, for instance F_SEAL_EXEC for a memfd made with MFD_NOEXEC_SEAL, and
        // must not upset the comparison.
        EXPECT_EQ(seals & 0xfu, (unsigned) F_SEAL_GROW);
        // A single seal does not make the file count as sealed.
        EXPECT_EQ(memfd_get_sealed(fd.get()), 0);
}

// The same error has to come through each of the three ways to create a memfd, and the mapping
// variant must leave its output pointer alone when it fails.
TEST(MemfdNew, ReportsTheKernelsRefusal) {
        run_in_child([] {
                ASSERT_EQ(install_seccomp_faults({{SYS_memfd_create, ENOSYS}}), 0);
                EXPECT_EQ(memfd_new(nullptr), -ENOSYS);
                EXPECT_EQ(memfd_new_and_seal("x", "a", 1), -ENOSYS);
                vxtest::Poisoned<void *> p;
                EXPECT_EQ(memfd_new_and_map("x", 4096, p.put()), -ENOSYS);
                EXPECT_TRUE(p.untouched());
        });
}

TEST(MemfdNewAndSeal, HoldsTheDataAtOffsetZeroAndRefusesChanges) {
        // The sizes cover an empty file, a few bytes, and data that spans many pages.
        for (std::string data : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
                SCOPED_TRACE(data.size());
                OwnedFd fd{memfd_new_and_seal("vx-test", data.data(), data.size())};
                ASSERT_GE(fd.get(), 3);
                EXPECT_EQ(memfd_get_sealed(fd.get()), 1);
                unsigned seals = 0;
                ASSERT_EQ(memfd_get_seals(fd.get(), &seals), 0);
                EXPECT_EQ(seals & 0xfu, 0xfu); // no further seals either
                // Checked before anything is read: a receiver of the descriptor can read from the
                // start without seeking, although the data was put in beforehand.
                EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
                EXPECT_EQ(read_fd_at(fd.get()), data);

                // Starts at 1 so that the empty file's size of 0 must really have been stored.
                uint64_t size = 1;
                ASSERT_EQ(memfd_get_size(fd.get(), &size), 0);
                EXPECT_EQ(size, data.size());
                // Growing by a single byte is enough to run into F_SEAL_GROW.
                EXPECT_EQ(memfd_set_size(fd.get(), data.size() + 1), -EPERM);
                EXPECT_LT(write(fd.get(), "y", 1), 0);
                // This seal is already present, yet adding it fails, because F_SEAL_SEAL refuses
                // any further call that adds seals.
                EXPECT_EQ(memfd_add_seals(fd.get(), F_SEAL_GROW), -EPERM);
        }
}

TEST(MemfdSeals, NonMemfdsAreRefusedAndOutputsUntouched) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // Both ends get an owner at once, so a test that stops early still closes them.
        OwnedFd r{p[0]}, w{p[1]};
        vxtest::Poisoned<unsigned> seals;
        EXPECT_EQ(memfd_get_seals(r.get(), seals.put()), -EINVAL);
        EXPECT_TRUE(seals.untouched());
        // A null output pointer is no assertion failure here: the caller gets the same error as
        // with a real one.
        EXPECT_EQ(memfd_get_seals(r.get(), nullptr), -EINVAL);
        EXPECT_EQ(memfd_get_sealed(r.get()), -EINVAL);
        EXPECT_EQ(memfd_add_seals(w.get(), F_SEAL_WRITE), -EINVAL);
        EXPECT_EQ(memfd_set_sealed(w.get()), -EINVAL);
        vxtest::Poisoned<void *> addr;
        EXPECT_EQ(memfd_map(r.get(), 0, 4096, addr.put()), -EINVAL);
        EXPECT_TRUE(addr.untouched());
        EXPECT_EQ(memfd_set_size(r.get(), 10), -EINVAL);
}

TEST(MemfdMap, SharedWritableUnlessWriteSealed) {
        const size_t size = 8192;
        void *p = nullptr;
        OwnedFd fd{memfd_new_and_map("vx-test", size, &p)};
        ASSERT_GE(fd.get(), 3);
        ASSERT_NE(p, nullptr);
        uint64_t got = 0;
        ASSERT_EQ(memfd_get_size(fd.get(), &got), 0);
        EXPECT_EQ(got, size);
        EXPECT_EQ(mapping_perms(p), "rw-s");
        // Written through the mapping and read back through the descriptor, which works only if
        // the mapping is shared. The text lies at offset 4096 so that the second mapping below can
        // start exactly there.
        memcpy((char *) p + 4096, "mapped", 6);
        char buf[6];
        ASSERT_EQ(pread(fd.get(), buf, 6, 4096), 6);
        EXPECT_EQ(std::string(buf, 6), "mapped");

        // The writable shared mapping has to go first: the kernel refuses F_SEAL_WRITE with EBUSY
        // while one exists.
        ASSERT_EQ(munmap(p, size), 0);
        ASSERT_EQ(memfd_set_sealed(fd.get()), 0);
        void *q = nullptr;
        ASSERT_EQ(memfd_map(fd.get(), 4096, 4096, &q), 0);
        // A write-sealed memfd cannot be mapped shared and writable, so the mapping has to be
        // read-only and private here.
        EXPECT_EQ(mapping_perms(q), "r--p");
        EXPECT_EQ(memcmp(q, "mapped", 6), 0); // the offset is honoured
        ASSERT_EQ(munmap(q, 4096), 0);
}

TEST(MemfdSize, SetAndGet) {
        OwnedFd fd{memfd_new(nullptr)};
        ASSERT_GE(fd.get(), 3);
        // The order grows the file, empties it and grows it again. The last size, 2^32, would turn
        // into 0 if it were cut to 32 bits anywhere; the file is sparse, so it takes no such
        // amount of memory.
        for (uint64_t size : {UINT64_C(12345), UINT64_C(0), UINT64_C(1) << 32}) {
                ASSERT_EQ(memfd_set_size(fd.get(), size), 0);
                uint64_t got = 1;
                ASSERT_EQ(memfd_get_size(fd.get(), &got), 0);
                EXPECT_EQ(got, size);
        }
        // UINT64_MAX does not fit the signed file offset and becomes negative, which the kernel
        // rejects.
        EXPECT_EQ(memfd_set_size(fd.get(), UINT64_MAX), -EINVAL);
}

// Each call breaks one precondition and keeps the others, so that the expected assertion is the
// one that fires: stdin's number, for example, satisfies fd >= 0. Null data is refused only
// together with a non-zero size.
TEST(MemfdDeathTest, Assertions) {
        void *p;
        uint64_t size;
        EXPECT_DEATH(memfd_new_and_map("x", 0, &p), vxtest::assertion_failed("sz > 0"));
        EXPECT_DEATH(memfd_new_and_map("x", 1, nullptr), vxtest::assertion_failed("p"));
        EXPECT_DEATH(memfd_map(STDIN_FILENO, 0, 0, &p), vxtest::assertion_failed("size > 0"));
        EXPECT_DEATH(memfd_new_and_seal("x", nullptr, 1), vxtest::assertion_failed("data || sz == 0"));
        EXPECT_DEATH(memfd_get_size(STDIN_FILENO, nullptr), vxtest::assertion_failed("sz"));
        EXPECT_DEATH(memfd_get_size(-1, &size), vxtest::assertion_failed("fd >= 0"));
}

} // namespace
