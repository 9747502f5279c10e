// Memory-backed files: the retry without execute-permission flags on kernels that refuse them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "memfd-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::Fd;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;

std::string fd_target(int fd) {
        char buf[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
        return n < 0 ? std::string() : std::string(buf, (size_t) n);
}

TEST(MemfdCreateWrapper, CreatesANamedCloseOnExecMemfd) {
        Fd fd{memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC | MFD_NOEXEC_SEAL)};
        ASSERT_GE(fd.get(), 3);
        EXPECT_EQ(fd_target(fd.get()).rfind("/memfd:vx-test-memfd", 0), 0u) << fd_target(fd.get());
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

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
                                fault.arg = 1;
                                fault.mask = fault.value = MFD_NOEXEC_SEAL;
                        }
                        ASSERT_EQ(install_seccomp_faults({fault}), 0);

                        int r = memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
                        Fd fd{r};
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
                ASSERT_EQ(close(STDIN_FILENO), 0);
                Fd fd{memfd_create_wrapper("vx-test-memfd", MFD_CLOEXEC)};
                EXPECT_GE(fd.get(), 3);
        });
}

} // namespace
