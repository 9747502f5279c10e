// Process references: construction from a PID and from a pidfd, release, and the PID behind a pidfd.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "death-text.h"
#include "live-child.h"
#include "pidref.h"
#include "poisoned.h"
#include "process-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::Fd;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::SandboxOptions;

bool fd_is_open(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

bool fd_is_cloexec(int fd) {
        int fl = fcntl(fd, F_GETFD);
        return fl >= 0 && (fl & FD_CLOEXEC);
}

int open_pidfd(pid_t pid) {
        return (int) syscall(SYS_pidfd_open, pid, 0);
}

TEST(PidrefSetPid, LiveChildGetsItsPidfd) {
        vxtest::LiveChild c;
        vxtest::Poisoned<PidRef> set;
        ASSERT_EQ(pidref_set_pid(set.put(), c.pid()), 0);
        PidRef p = set.take();
        EXPECT_EQ(p.pid, c.pid());
        ASSERT_GE(p.fd, 0);
        EXPECT_TRUE(fd_is_cloexec(p.fd));
        EXPECT_EQ(p.pidfd_id, 0u);
        EXPECT_TRUE(pidref_is_set(&p));

        pid_t got = 0;
        EXPECT_EQ(pidfd_get_pid(p.fd, &got), 0);
        EXPECT_EQ(got, c.pid());

        int fd = p.fd;
        pidref_done(&p);
        EXPECT_FALSE(fd_is_open(fd));
        EXPECT_EQ(p.pid, 0);
        EXPECT_EQ(p.fd, -EBADF);
        EXPECT_FALSE(pidref_is_set(&p));
}

TEST(PidrefSetPid, ZeroMeansTheCaller) {
        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&p, 0), 0);
        EXPECT_EQ(p.pid, getpid());
        ASSERT_GE(p.fd, 0);
        pid_t got = 0;
        EXPECT_EQ(pidfd_get_pid(p.fd, &got), 0);
        EXPECT_EQ(got, getpid());
        pidref_done(&p);
}

TEST(PidrefSetPid, NegativeAndGoneProcessesLeaveTheTargetAlone) {
        pid_t reaped;
        {
                vxtest::LiveChild c;
                reaped = c.pid();
        }
        for (pid_t pid : {-1, reaped}) {
                vxtest::Poisoned<PidRef> p;
                EXPECT_EQ(pidref_set_pid(p.put(), pid), -ESRCH) << pid;
                EXPECT_TRUE(p.untouched());
        }
}

// Without pidfds, without the privilege or out of descriptors a reference still works by PID alone;
// other refusals are errors.
TEST(PidrefSetPid, PidfdOpenFailures) {
        struct Case {
                int error;
                int expected;
        };
        for (Case t : {Case{ENOSYS, 0}, Case{EOPNOTSUPP, 0}, Case{EPERM, 0}, Case{EACCES, 0}, Case{EMFILE, 0},
                       Case{ENFILE, 0}, Case{ENOMEM, 0}, Case{EINVAL, -EINVAL}, Case{EIO, -EIO}}) {
                SCOPED_TRACE(t.error);
                run_in_child([t] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_pidfd_open, t.error}}), 0);
                        vxtest::Poisoned<PidRef> set;
                        ASSERT_EQ(pidref_set_pid(set.put(), getppid()), t.expected);
                        if (t.expected < 0) {
                                EXPECT_TRUE(set.untouched());
                                return;
                        }
                        PidRef p = set.take();
                        EXPECT_EQ(p.pid, getppid());
                        EXPECT_EQ(p.fd, -EBADF);
                        EXPECT_EQ(p.pidfd_id, 0u);
                        EXPECT_TRUE(pidref_is_set(&p));
                        pidref_done(&p); // nothing to close
                });
        }
}

TEST(PidrefSetPidfd, PidComesFromTheDescriptor) {
        vxtest::LiveChild c;
        int fd = open_pidfd(c.pid());
        ASSERT_GE(fd, 0);

        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pidfd_consume(&p, fd), 0);
        EXPECT_EQ(p.pid, c.pid());
        EXPECT_EQ(p.fd, fd);
        EXPECT_EQ(p.pidfd_id, 0u);
        pidref_done(&p);
        EXPECT_FALSE(fd_is_open(fd));
}

TEST(PidrefSetPidfd, FailuresAndWhoClosesTheDescriptor) {
        vxtest::Poisoned<PidRef> p;
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), -EBADF), -EBADF);
        EXPECT_EQ(pidref_set_pidfd_take(p.put(), -1), -EBADF);

        // Not a pidfd: take leaves it to the caller, consume closes it.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pidref_set_pidfd_take(p.put(), fd), -ENOTTY);
        EXPECT_TRUE(fd_is_open(fd));
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), fd), -ENOTTY);
        EXPECT_FALSE(fd_is_open(fd));

        // The process has exited and been reaped.
        vxtest::LiveChild c;
        fd = open_pidfd(c.pid());
        ASSERT_GE(fd, 0);
        c.reap();
        vxtest::Poisoned<pid_t> got;
        EXPECT_EQ(pidfd_get_pid(fd, got.put()), -ESRCH);
        EXPECT_TRUE(got.untouched());
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), fd), -ESRCH);
        EXPECT_FALSE(fd_is_open(fd));

        EXPECT_TRUE(p.untouched());
}

TEST(PidfdGetPid, ClosedDescriptorAndAssertion) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
        vxtest::Poisoned<pid_t> got;
        EXPECT_EQ(pidfd_get_pid(fd, got.put()), -EBADF);
        EXPECT_TRUE(got.untouched());
}

TEST(PidfdGetPidDeathTest, NegativeDescriptor) {
        pid_t got;
        EXPECT_DEATH(pidfd_get_pid(-1, &got), vxtest::assertion_failed("fd >= 0"));
}

// A process whose PID our PID namespace can't name shows up as remote.
TEST(PidfdGetPid, ProcessOutsideOurPidNamespace) {
        vxtest::LiveChild c;
        Fd pidfd{open_pidfd(c.pid())};
        ASSERT_TRUE(pidfd);
        int fd = pidfd.get();

        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [fd](vxtest::Sandbox &) {
                vxtest::Poisoned<pid_t> got;
                EXPECT_EQ(pidfd_get_pid(fd, got.put()), -EREMOTE);
                EXPECT_TRUE(got.untouched());
                vxtest::Poisoned<PidRef> p;
                EXPECT_EQ(pidref_set_pidfd_take(p.put(), fd), -EREMOTE);
                EXPECT_TRUE(p.untouched());
        });
}

TEST(PidfdGetPid, WithoutProc) {
        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [](vxtest::Sandbox &) {
                Fd pidfd{open_pidfd(getpid())};
                ASSERT_TRUE(pidfd);
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                ASSERT_NE(access("/proc/self/fdinfo", F_OK), 0);
                vxtest::Poisoned<pid_t> got;
                EXPECT_EQ(pidfd_get_pid(pidfd.get(), got.put()), -ENOSYS);
                EXPECT_TRUE(got.untouched());
        });
}

TEST(Pidref, IsSetAndDoneOnUnsetOrRemote) {
        EXPECT_FALSE(pidref_is_set(nullptr));
        PidRef p = PIDREF_NULL;
        EXPECT_FALSE(pidref_is_set(&p));
        pidref_done(&p);
        EXPECT_EQ(p.fd, -EBADF);

        PidRef automatic = {.pid = INT32_MIN, .fd = -EBADF, .pidfd_id = 0};
        EXPECT_FALSE(pidref_is_set(&automatic));

        // A remote reference holds no descriptor: release must not try to close -EREMOTE.
        PidRef remote = {.pid = 17, .fd = -EREMOTE, .pidfd_id = 5};
        EXPECT_TRUE(pidref_is_set(&remote));
        pidref_done(&remote);
        EXPECT_EQ(remote.pid, 0);
        EXPECT_EQ(remote.fd, -EBADF);
        EXPECT_EQ(remote.pidfd_id, 0u);
}

} // namespace
