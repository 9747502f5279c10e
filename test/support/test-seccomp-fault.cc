// The seccomp fault injector: chosen calls fail with the chosen errno, only for the chosen argument values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fd-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::install_seccomp_faults;
using vxtest::run_in_child;

TEST(SeccompFault, OpenatFailsOnlyWhenTheMaskedFlagsMatch) {
        // Once installed, a seccomp filter stays for the life of its process, so the tests install
        // theirs in a child and leave the test process with its calls intact.
        run_in_child([] {
                // The C library's open() issues openat, whose argument 2 holds the flags. The mask
                // and the value are both O_TMPFILE, so O_RDWR and O_CLOEXEC are masked away before
                // the comparison and can't prevent the match.
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, ENOMEDIUM, 2, O_TMPFILE, O_TMPFILE}}), 0);
                errno = 0;
                EXPECT_EQ(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), -1);
                EXPECT_EQ(errno, ENOMEDIUM);
                // O_DIRECTORY is part of O_TMPFILE's bits: a partial match must not fail.
                OwnedFd dir{open("/tmp", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
                EXPECT_TRUE(dir) << strerror(errno);
                OwnedFd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
                EXPECT_TRUE(null) << strerror(errno);
        });
}

TEST(SeccompFault, UnconditionalFaultAndOtherCallsUntouched) {
        run_in_child([] {
                // Without an argument condition a fault hits its call whatever the arguments are.
                // One list may hold faults for several calls.
                ASSERT_EQ(install_seccomp_faults({{SYS_close_range, ENOSYS}, {SYS_dup, EMFILE}}), 0);
                errno = 0;
                // close_range() succeeds on a range with no open descriptors, so the -1 can only
                // come from the filter.
                EXPECT_EQ(close_range(1000, 1001, 0), -1);
                EXPECT_EQ(errno, ENOSYS);
                EXPECT_EQ(dup(0), -1);
                EXPECT_EQ(errno, EMFILE);
                // This duplicates a descriptor as dup() does, but under another system call
                // number, so the fault for dup must not touch it; nor may the one for close_range
                // touch close().
                int fd = fcntl(0, F_DUPFD_CLOEXEC, 10);
                EXPECT_GE(fd, 10);
                EXPECT_EQ(close(fd), 0);
        });
}

TEST(SeccompFault, SixtyFourBitArgumentsCompareBothHalves) {
        run_in_child([] {
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(null);
                // A seccomp filter loads 32 bits at a time, so a 64-bit argument takes two
                // comparisons. The value has 1 in its high half and 2 in its low half: 0x2 and
                // 0x200000002 agree only in the low half, 0x100000003 and 0x100000000 only in the
                // high one, and a filter that looked at one half would fail some of them.
                ASSERT_EQ(install_seccomp_faults({{SYS_lseek, ESPIPE, 1, ~UINT64_C(0), UINT64_C(0x100000002)}}), 0);
                struct {
                        uint64_t offset;
                        bool fails;
                } cases[] = {
                        {0x100000002, true},  {0x2, false},         {0x200000002, false},
                        {0x100000003, false}, {0x100000000, false},
                };
                for (auto c : cases) {
                        errno = 0;
                        off_t r = lseek(null.get(), static_cast<off_t>(c.offset), SEEK_SET);
                        EXPECT_EQ(r == -1 && errno == ESPIPE, c.fails) << std::hex << c.offset;
                }
        });
}

TEST(SeccompFault, FirstMatchingFaultWins) {
        run_in_child([] {
                // A write-only open gives O_WRONLY under O_ACCMODE and stops at the first entry
                // with EROFS; a read-only one gives 0, passes it and gets EACCES from the second.
                // In the reverse order the unconditional entry would take both.
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, EROFS, 2, O_ACCMODE, O_WRONLY}, {SYS_openat, EACCES}}),
                          0);
                errno = 0;
                EXPECT_EQ(open("/dev/null", O_WRONLY | O_CLOEXEC), -1);
                EXPECT_EQ(errno, EROFS);
                EXPECT_EQ(open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
                EXPECT_EQ(errno, EACCES);
        });
}

TEST(SeccompFault, FaultsAreInheritedByForkedChildren) {
        run_in_child([] {
                ASSERT_EQ(install_seccomp_faults({{SYS_dup, EMFILE}}), 0);
                // The inner child installs nothing itself: its dup() fails only because fork()
                // hands the filter on.
                run_in_child([] { EXPECT_EQ(dup(0), -1); });
        });
}

// A skipped call reports success without taking effect: the signal never arrives.
TEST(SeccompFault, SkippedCallsSucceedWithoutEffect) {
        run_in_child([] {
                ASSERT_EQ(install_seccomp_faults({{SYS_kill, 0, 1, ~UINT64_C(0), SIGTERM, true}}), 0);
                // The child signals itself, so a delivered SIGTERM would end it here by the
                // default action.
                EXPECT_EQ(kill(getpid(), SIGTERM), 0);
                // A signal the filter lets through is delivered (and ignored) as usual.
                ASSERT_NE(signal(SIGUSR1, SIG_IGN), SIG_ERR);
                EXPECT_EQ(kill(getpid(), SIGUSR1), 0);
        });
        // A skipped call has no error to report, so a fault that asks for both a skip and an errno
        // is refused.
        run_in_child([] { EXPECT_EQ(install_seccomp_faults({{SYS_dup, EPERM, -1, 0, 0, true}}), -EINVAL); });
}

TEST(SeccompFault, InvalidFaultsAreRefusedBeforeAnythingIsInstalled) {
        // Among the limits tried: 4095 is the kernel's largest errno, system call arguments are
        // numbered 0 to 5, and an argument masked with 0xf0 can't equal 0x0f, so such a fault
        // would never match.
        struct {
                vxtest::SyscallFault fault;
                const char *what;
        } cases[] = {
                {{SYS_dup, 0}, "no errno"},
                {{SYS_dup, 4096}, "errno too large"},
                {{SYS_dup, -EPERM}, "negative errno"},
                {{SYS_dup, EPERM, 6, 1, 1}, "argument index too large"},
                {{SYS_dup, EPERM, -2}, "argument index negative"},
                {{SYS_dup, EPERM, 0, 0xf0, 0x0f}, "value outside the mask"},
                {{-1, EPERM}, "negative system call number"},
        };
        for (auto c : cases)
                run_in_child([&] {
                        // The valid close_range fault comes first on purpose: were faults
                        // installed one by one, it would already be active when the bad one is
                        // refused. No-new-privileges can't be cleared once set, so it would also
                        // betray an install that was begun.
                        EXPECT_EQ(install_seccomp_faults({{SYS_close_range, ENOSYS}, c.fault}), -EINVAL) << c.what;
                        EXPECT_EQ(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0) << c.what;
                        EXPECT_EQ(close_range(1000, 1001, 0), 0) << c.what;
                });
}

} // namespace
