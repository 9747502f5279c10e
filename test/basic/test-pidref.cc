// Process references: construction from a PID and from a pidfd, release, and the PID behind a pidfd.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "pidref.h"
#include "poisoned.h"
#include "process-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "set.h"
#include "strv.h"

namespace {

using vxtest::fd_is_cloexec;
using vxtest::fd_is_open;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::SandboxOptions;

// The raw system call returns -1 with errno set on failure, so callers check the result before
// use. On success the caller owns the new descriptor, which the kernel creates close-on-exec
// without being asked by a flag.
int open_pidfd(pid_t pid) {
        return (int) syscall(SYS_pidfd_open, pid, 0);
}

TEST(PidrefSetPid, LiveChildGetsItsPidfd) {
        vxtest::LiveChild c;
        vxtest::Poisoned<PidRef> set;
        // Throughout these tests put() hands over the target, take() reads a result out of it, and
        // untouched() checks that a failing call wrote nothing.
        ASSERT_EQ(pidref_set_pid(set.put(), c.pid()), 0);
        PidRef p = set.take();
        EXPECT_EQ(p.pid, c.pid());
        ASSERT_GE(p.fd, 0);
        EXPECT_TRUE(fd_is_cloexec(p.fd));
        // The id is not read when the reference is made. It stays 0 until
        // pidref_acquire_pidfd_id() or a comparison fills it in.
        EXPECT_EQ(p.pidfd_id, 0u);
        EXPECT_TRUE(pidref_is_set(&p));

        // Asking the descriptor itself shows that it and the pid field agree, which comparing
        // p.pid alone would not.
        pid_t got = 0;
        EXPECT_EQ(pidfd_get_pid(p.fd, &got), 0);
        EXPECT_EQ(got, c.pid());

        // Release resets p.fd to -EBADF, so the number has to be saved first to check afterwards
        // that the descriptor was closed.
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
        // The 0 is resolved on the way in: the reference stores the caller's real PID, since a
        // stored 0 would count as unset.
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
                // The inner scope ends the child before its PID is used again below, so by then
                // the number names no process.
                vxtest::LiveChild c;
                reaped = c.pid();
        }
        // A number that can't be a PID and one whose process is gone give the same error, and
        // neither may leave a half-filled reference.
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
        // The first seven errors are absorbed and the last two passed on. With EMFILE the call
        // returns 0 and leaves fd at -EBADF; with EIO it returns -EIO and leaves the target as it
        // was.
        for (Case t : {Case{ENOSYS, 0}, Case{EOPNOTSUPP, 0}, Case{EPERM, 0}, Case{EACCES, 0}, Case{EMFILE, 0},
                       Case{ENFILE, 0}, Case{ENOMEM, 0}, Case{EINVAL, -EINVAL}, Case{EIO, -EIO}}) {
                SCOPED_TRACE(t.error);
                // An installed seccomp filter can't be removed again, so each case gets a process
                // of its own and the fault ends with it.
                run_in_child([t] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_pidfd_open, t.error}}), 0);
                        vxtest::Poisoned<PidRef> set;
                        // The parent is a convenient process that exists and is not the caller, so
                        // the PID itself gives no reason to fail.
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
        // The descriptor is adopted, not duplicated: the reference holds the very same number, and
        // releasing the reference closes it.
        EXPECT_EQ(p.fd, fd);
        EXPECT_EQ(p.pidfd_id, 0u);
        pidref_done(&p);
        EXPECT_FALSE(fd_is_open(fd));
}

TEST(PidrefSetPidfd, FailuresAndWhoClosesTheDescriptor) {
        vxtest::Poisoned<PidRef> p;
        // Any negative descriptor is reported as -EBADF by both forms, whether it is -1 or an
        // error code such as -EBADF.
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), -EBADF), -EBADF);
        EXPECT_EQ(pidref_set_pidfd_take(p.put(), -1), -EBADF);

        // Not a pidfd: take leaves it to the caller, consume closes it.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pidref_set_pidfd_take(p.put(), fd), -ENOTTY);
        EXPECT_TRUE(fd_is_open(fd));
        // The same descriptor can be tried a second time because take left it open. The order
        // matters, as consume closes it even though it fails.
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), fd), -ENOTTY);
        EXPECT_FALSE(fd_is_open(fd));

        // The process has exited and been reaped.
        vxtest::LiveChild c;
        // The pidfd must be opened while the child still exists, because pidfd_open() on a reaped
        // PID would fail. Once open, it stays a valid descriptor for a process that is gone.
        fd = open_pidfd(c.pid());
        ASSERT_GE(fd, 0);
        c.reap();
        vxtest::Poisoned<pid_t> got;
        EXPECT_EQ(pidfd_get_pid(fd, got.put()), -ESRCH);
        EXPECT_TRUE(got.untouched());
        // Consume closes the descriptor on this path too, so the caller must not close it again
        // after an error.
        EXPECT_EQ(pidref_set_pidfd_consume(p.put(), fd), -ESRCH);
        EXPECT_FALSE(fd_is_open(fd));

        // The one target went through all five failing calls above, so a write by any of them
        // would show here.
        EXPECT_TRUE(p.untouched());
}

TEST(PidfdGetPid, ClosedDescriptorAndAssertion) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The closed number is still non-negative, so it gets past the assertion on fd and is
        // reported as an ordinary error.
        close(fd);
        vxtest::Poisoned<pid_t> got;
        EXPECT_EQ(pidfd_get_pid(fd, got.put()), -EBADF);
        EXPECT_TRUE(got.untouched());
}

TEST(PidfdGetPidDeathTest, NegativeDescriptor) {
        pid_t got;
        // Here a negative descriptor is a programming error that aborts, unlike in the
        // pidref_set_pidfd family, which returns -EBADF for it.
        EXPECT_DEATH(pidfd_get_pid(-1, &got), vxtest::assertion_failed("fd >= 0"));
}

// A process whose PID our PID namespace can't name shows up as remote.
TEST(PidfdGetPid, ProcessOutsideOurPidNamespace) {
        vxtest::LiveChild c;
        // The pidfd is opened out here because the child's PID can't be named inside the sandbox.
        // The sandboxed process inherits the descriptor and uses it through the captured number.
        OwnedFd pidfd{open_pidfd(c.pid())};
        ASSERT_TRUE(pidfd);
        int fd = pidfd.get();

        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [fd](vxtest::Sandbox &) {
                vxtest::Poisoned<pid_t> got;
                EXPECT_EQ(pidfd_get_pid(fd, got.put()), -EREMOTE);
                EXPECT_TRUE(got.untouched());
                vxtest::Poisoned<PidRef> p;
                // The take form leaves the descriptor alone on failure, so its ownership stays
                // with the OwnedFd outside.
                EXPECT_EQ(pidref_set_pidfd_take(p.put(), fd), -EREMOTE);
                EXPECT_TRUE(p.untouched());
        });
}

TEST(PidfdGetPid, WithoutProc) {
        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [](vxtest::Sandbox &) {
                OwnedFd pidfd{open_pidfd(getpid())};
                ASSERT_TRUE(pidfd);
                // Mounts can be stacked on /proc and each call removes the topmost one, so the
                // loop runs until nothing is left to unmount. MNT_DETACH makes this work even
                // while files below it are in use.
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                // Confirms that no fdinfo can be reached any more; otherwise the next result would
                // say nothing about a missing /proc.
                ASSERT_NE(access("/proc/self/fdinfo", F_OK), 0);
                vxtest::Poisoned<pid_t> got;
                // The descriptor is a good pidfd, so the error must tell a missing /proc apart
                // from a bad descriptor (-EBADF) or a wrong one (-ENOTTY).
                EXPECT_EQ(pidfd_get_pid(pidfd.get(), got.put()), -ENOSYS);
                EXPECT_TRUE(got.untouched());
        });
}

TEST(PidrefSetPidstr, ParsesThePid) {
        vxtest::LiveChild c;
        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pidstr(&p, std::to_string(c.pid()).c_str()), 0);
        EXPECT_EQ(p.pid, c.pid());
        EXPECT_GE(p.fd, 0);
        pidref_done(&p);

        // Text that parses as a number but names no process gives -ERANGE, and text that is no
        // number gives -EINVAL. "0" is refused here, although pidref_set_pid() takes 0 for the
        // caller.
        for (auto [text, r] : {std::pair{"0", -ERANGE}, {"-5", -ERANGE}, {"x", -EINVAL}, {"", -EINVAL}}) {
                vxtest::Poisoned<PidRef> q;
                EXPECT_EQ(pidref_set_pidstr(q.put(), text), r) << text;
                EXPECT_TRUE(q.untouched());
        }
}

// The borrowed descriptor stays the caller's; a reference of its own is made from a duplicate, or
// from the PID alone when no descriptor is left.
TEST(PidrefSetPidfd, DuplicatesTheBorrowedDescriptor) {
        vxtest::LiveChild c;
        OwnedFd borrowed{open_pidfd(c.pid())};
        ASSERT_TRUE(borrowed);

        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pidfd(&p, borrowed.get()), 0);
        EXPECT_EQ(p.pid, c.pid());
        // Numbers 0 to 2 belong to the standard streams, so the duplicate has to land at 3 or
        // above even if one of those happens to be closed.
        EXPECT_GE(p.fd, 3);
        EXPECT_NE(p.fd, borrowed.get());
        EXPECT_TRUE(fd_is_cloexec(p.fd));
        pidref_done(&p);
        // Releasing the reference closes the duplicate and must not reach the descriptor it was
        // made from.
        EXPECT_TRUE(fd_is_open(borrowed.get()));

        vxtest::Poisoned<PidRef> q;
        EXPECT_EQ(pidref_set_pidfd(q.put(), -1), -EBADF);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A descriptor of the wrong kind is refused, and even then it remains open for the caller
        // to close.
        EXPECT_EQ(pidref_set_pidfd(q.put(), null), -ENOTTY);
        EXPECT_TRUE(fd_is_open(null));
        close(null);
        EXPECT_TRUE(q.untouched());
}

// Without descriptors left, references and copies fall back to the PID; other failures of the
// duplication are errors.
TEST(PidrefSetPidfd, DuplicationFailures) {
        struct Case {
                int error, expected;
        };
        // The first three errors mean that no further descriptor can be had, and the PID alone
        // will do. EINVAL has no such meaning and comes back as -EINVAL.
        for (Case t : {Case{EMFILE, 0}, Case{ENFILE, 0}, Case{ENOMEM, 0}, Case{EINVAL, -EINVAL}}) {
                SCOPED_TRACE(t.error);
                run_in_child([t] {
                        vxtest::LiveChild c;
                        PidRef src = PIDREF_NULL;
                        // The source gets its pidfd before the fault is installed, so there is a
                        // real descriptor whose duplication can then fail.
                        ASSERT_EQ(pidref_set_pid(&src, c.pid()), 0);
                        ASSERT_GE(src.fd, 0);
                        // The last three values limit the fault to calls whose argument 1, the
                        // fcntl() command, is F_DUPFD_CLOEXEC with all bits compared. Other
                        // fcntl() commands keep working in this process.
                        ASSERT_EQ(install_seccomp_faults({{SYS_fcntl, t.error, 1, ~0ULL, F_DUPFD_CLOEXEC}}), 0);

                        for (bool copy : {false, true}) {
                                vxtest::Poisoned<PidRef> p;
                                // Both ways to a second reference have to treat a failed
                                // duplication alike: first from the bare descriptor, then from the
                                // whole reference.
                                int r = copy ? pidref_copy(&src, p.put()) : pidref_set_pidfd(p.put(), src.fd);
                                ASSERT_EQ(r, t.expected) << copy;
                                if (r < 0) {
                                        EXPECT_TRUE(p.untouched());
                                        continue;
                                }
                                // With the duplication refused, the result holds no descriptor, so
                                // it needs no release. Only src does.
                                PidRef got = p.take();
                                EXPECT_EQ(got.pid, c.pid());
                                EXPECT_EQ(got.fd, -EBADF);
                        }
                        pidref_done(&src);
                });
        }
}

TEST(PidrefCopy, DuplicatesLocalKeepsRemoteAndDropsTheId) {
        vxtest::LiveChild c;
        PidRef src = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&src, c.pid()), 0);
        // The id is filled in first so that the copy has something to drop; with 0 in the source
        // the check on copy.pidfd_id would prove nothing.
        ASSERT_EQ(pidref_acquire_pidfd_id(&src), 0);

        PidRef copy = PIDREF_NULL;
        ASSERT_EQ(pidref_copy(&src, &copy), 0);
        EXPECT_EQ(copy.pid, src.pid);
        EXPECT_GE(copy.fd, 3);
        EXPECT_NE(copy.fd, src.fd);
        EXPECT_TRUE(fd_is_cloexec(copy.fd));
        EXPECT_EQ(copy.pidfd_id, 0u);
        // Comparing also fills in missing ids: copy.pidfd_id is 0 just before this call and equals
        // the source's id just after it.
        EXPECT_TRUE(pidref_equal(&src, &copy));
        EXPECT_EQ(copy.pidfd_id, src.pidfd_id);
        pidref_done(&copy);

        // A remote reference carries -EREMOTE in place of a descriptor. Copying keeps that marker
        // and the PID 17, duplicates nothing and turns the id 5 into 0.
        PidRef remote = {.pid = 17, .fd = -EREMOTE, .pidfd_id = 5};
        ASSERT_EQ(pidref_copy(&remote, &copy), 0);
        EXPECT_EQ(copy.pid, 17);
        EXPECT_EQ(copy.fd, -EREMOTE);
        EXPECT_EQ(copy.pidfd_id, 0u);

        // A null source is accepted and gives an unset reference, with success as the result. The
        // target held just the remote marker, so overwriting it loses no descriptor.
        ASSERT_EQ(pidref_copy(nullptr, &copy), 0);
        EXPECT_FALSE(pidref_is_set(&copy));
        EXPECT_EQ(copy.fd, -EBADF);

        // INT32_MIN in pid marks the automatic reference, which names no process. A copy comes out
        // plainly unset, with pid 0, and does not carry the marker over.
        PidRef automatic = {.pid = INT32_MIN, .fd = -EBADF, .pidfd_id = 0};
        EXPECT_TRUE(pidref_is_automatic(&automatic));
        ASSERT_EQ(pidref_copy(&automatic, &copy), 0);
        EXPECT_EQ(copy.pid, 0);
        EXPECT_FALSE(pidref_is_automatic(&copy));
        pidref_done(&src);

        // On the heap.
        PidRef *dup = nullptr;
        ASSERT_EQ(pidref_dup(&remote, &dup), 0);
        EXPECT_EQ(dup->pid, 17);
        EXPECT_EQ(dup->fd, -EREMOTE);
        // The free function returns null, so a caller can clear its pointer in the same statement,
        // and it accepts null itself.
        EXPECT_EQ(pidref_free(dup), nullptr);
        EXPECT_EQ(pidref_free(nullptr), nullptr);
}

TEST(PidrefNewFromPid, HeapReferences) {
        vxtest::LiveChild c;
        OwnedPidRef p;
        ASSERT_EQ(pidref_new_from_pid(c.pid(), p.put()), 0);
        EXPECT_EQ(p->pid, c.pid());
        EXPECT_GE(p->fd, 0);

        vxtest::Poisoned<PidRef *> q;
        EXPECT_EQ(pidref_new_from_pid(-1, q.put()), -ESRCH);
        c.reap();
        // The reference in p keeps the old number after the child is reaped, but a new reference
        // can't be made from that number.
        EXPECT_EQ(pidref_new_from_pid(p->pid, q.put()), -ESRCH);
        EXPECT_TRUE(q.untouched());
}

// The parent, by its pidfd; a parent in a PID namespace we can't see is refused rather than taken
// for ourselves (getppid() says 0 there).
TEST(PidrefSetParent, ParentAndParentOutsideOurNamespace) {
        // In a forked child the parent is known to exist: it is the test process, in the same PID
        // namespace.
        run_in_child([] {
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_parent(&p), 0);
                EXPECT_EQ(p.pid, getppid());
                ASSERT_GE(p.fd, 0);
                pid_t behind = 0;
                EXPECT_EQ(pidfd_get_pid(p.fd, &behind), 0);
                EXPECT_EQ(behind, getppid());
                pidref_done(&p);
        });

        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [](vxtest::Sandbox &) {
                // Checks the setup: the parent lives outside the sandbox's PID namespace, so there
                // is no number for it in here.
                ASSERT_EQ(getppid(), 0);
                vxtest::Poisoned<PidRef> p;
                EXPECT_EQ(pidref_set_parent(p.put()), -EADDRNOTAVAIL);
                EXPECT_TRUE(p.untouched());
        });
}

TEST(PidrefEqual, UnsetRemoteAndLocalReferences) {
        vxtest::LiveChild c;
        PidRef a = PIDREF_NULL, b = PIDREF_NULL, unset = PIDREF_NULL, unset2 = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&a, c.pid()), 0);
        ASSERT_EQ(pidref_set_pid(&b, c.pid()), 0);
        // The guards release both references when the test returns, including an early return from
        // a later ASSERT. The unset ones hold nothing and need no guard.
        PidRefGuard ga{&a}, gb{&b};

        EXPECT_TRUE(pidref_equal(&unset, &unset2));
        // A null pointer compares like an unset reference: equal to another unset one or to null,
        // and different from a set one.
        EXPECT_TRUE(pidref_equal(nullptr, &unset));
        EXPECT_TRUE(pidref_equal(nullptr, nullptr));
        EXPECT_FALSE(pidref_equal(&unset, &a));
        EXPECT_FALSE(pidref_equal(&a, nullptr));

        // Obtained separately, the same live process.
        EXPECT_TRUE(pidref_equal(&a, &b));
        // The comparison above read the ids of both pidfds and stored them in the references,
        // which started out with 0.
        EXPECT_NE(a.pidfd_id, 0u);
        EXPECT_EQ(a.pidfd_id, b.pidfd_id);
        struct stat st;
        ASSERT_EQ(fstat(a.fd, &st), 0);
        // The id is the inode number of the pidfd, so two descriptors opened separately for one
        // process share it.
        EXPECT_EQ(a.pidfd_id, st.st_ino);

        PidRef remote = {.pid = c.pid(), .fd = -EREMOTE, .pidfd_id = 0};
        PidRef remote_id = {.pid = c.pid(), .fd = -EREMOTE, .pidfd_id = 7};
        PidRef remote_other = {.pid = c.pid(), .fd = -EREMOTE, .pidfd_id = 8};
        PidRef remote_pid = {.pid = c.pid() + 1, .fd = -EREMOTE, .pidfd_id = 7};
        // The PIDs are the same number, but one belongs elsewhere, so a local and a remote
        // reference differ whichever comes first.
        EXPECT_FALSE(pidref_equal(&remote, &a));
        EXPECT_FALSE(pidref_equal(&a, &remote));
        // An id of 0 means unknown, and then the PID decides. With both ids known they must match
        // as well: 7 against 7 is equal, 7 against 8 is not, and the same id 7 with another PID is
        // not either.
        EXPECT_TRUE(pidref_equal(&remote, &remote_id));
        EXPECT_TRUE(pidref_equal(&remote_id, &remote_id));
        EXPECT_FALSE(pidref_equal(&remote_id, &remote_other));
        EXPECT_FALSE(pidref_equal(&remote_id, &remote_pid));

        // Without a pidfd the PID is all there is.
        PidRef bare = {.pid = c.pid(), .fd = -EBADF, .pidfd_id = 0};
        EXPECT_TRUE(pidref_equal(&a, &bare));
        // There is no descriptor to read an id from, so the comparison leaves this side at 0.
        EXPECT_EQ(bare.pidfd_id, 0u);
}

TEST(PidrefAcquirePidfdId, Refusals) {
        PidRef unset = PIDREF_NULL;
        PidRef remote = {.pid = 5, .fd = -EREMOTE, .pidfd_id = 0};
        PidRef bare = {.pid = getpid(), .fd = -EBADF, .pidfd_id = 0};
        EXPECT_EQ(pidref_acquire_pidfd_id(&unset), -ESRCH);
        EXPECT_EQ(pidref_acquire_pidfd_id(&remote), -EREMOTE);
        // A local reference without a pidfd is valid but has nothing to read the id from, so it
        // gets an error of its own rather than -ESRCH.
        EXPECT_EQ(pidref_acquire_pidfd_id(&bare), -ENOMEDIUM);
        EXPECT_EQ(remote.pidfd_id, 0u);
        EXPECT_EQ(bare.pidfd_id, 0u);
}

TEST(PidrefHashOps, OneKeyPerPid) {
        vxtest::LiveChild c, d;
        PidRef a = PIDREF_NULL, b = PIDREF_NULL, other = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&a, c.pid()), 0);
        ASSERT_EQ(pidref_set_pid(&b, c.pid()), 0);
        ASSERT_EQ(pidref_set_pid(&other, d.pid()), 0);
        PidRefGuard ga{&a}, gb{&b}, go{&other};

        // The set stores pointers to the references above and does not own them. It is declared
        // after the guards and so destroyed before they release those references.
        OwnedSet s{set_new(&pidref_hash_ops)};
        ASSERT_TRUE(s);
        EXPECT_EQ(set_put(s.get(), &a), 1);
        // The second reference to the same child counts as a key already present, so 0 is returned
        // and nothing is added.
        EXPECT_EQ(set_put(s.get(), &b), 0);
        EXPECT_EQ(set_put(s.get(), &other), 1);
        EXPECT_EQ(set_size(s.get()), 2u);
        // Looking up with the second reference yields the first: the stored key was not replaced
        // by the later put.
        EXPECT_EQ(set_get(s.get(), &b), &a);

        // The freeing form releases its keys.
        PidRef *heap = nullptr;
        ASSERT_EQ(pidref_dup(&a, &heap), 0);
        // The heap reference disappears together with the set, so its descriptor number is noted
        // beforehand.
        int fd = heap->fd;
        Set *owning = set_new(&pidref_hash_ops_free);
        ASSERT_TRUE(owning);
        ASSERT_EQ(set_put(owning, heap), 1);
        set_free(owning);
        EXPECT_FALSE(fd_is_open(fd));
}

TEST(PidrefVerify, TheNumberStillNamesTheProcess) {
        EXPECT_EQ(pidref_verify(nullptr), -ESRCH);
        PidRef unset = PIDREF_NULL;
        EXPECT_EQ(pidref_verify(&unset), -ESRCH);
        PidRef remote = {.pid = 5, .fd = -EREMOTE, .pidfd_id = 0};
        EXPECT_EQ(pidref_verify(&remote), -EREMOTE);
        PidRef init = {.pid = 1, .fd = -EBADF, .pidfd_id = 0};
        // PID 1 can't pass to another process while its namespace exists, so the number alone is
        // enough to confirm it.
        EXPECT_EQ(pidref_verify(&init), 1);

        vxtest::LiveChild c;
        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&p, c.pid()), 0);
        PidRefGuard g{&p};
        PidRef bare = {.pid = c.pid(), .fd = -EBADF, .pidfd_id = 0};
        EXPECT_EQ(pidref_verify(&p), 1);
        // Without a pidfd an ordinary PID can't be confirmed, as the number may have been reused.
        // The answer is 0, between the 1 for confirmed and a negative error.
        EXPECT_EQ(pidref_verify(&bare), 0);
        EXPECT_EQ(pidfd_verify_pid(p.fd, c.pid()), 0);
        // This PID exists, but the pidfd refers to the child, so the mismatch is reported as if
        // the process were gone.
        EXPECT_EQ(pidfd_verify_pid(p.fd, getpid()), -ESRCH);

        c.reap();
        EXPECT_EQ(pidref_verify(&p), -ESRCH);
}

TEST(PidrefVerifyDeathTest, Assertions) {
        EXPECT_DEATH(pidfd_verify_pid(-1, 5), vxtest::assertion_failed("pidfd >= 0"));
        // Descriptor 0 satisfies the first assertion, so it is the PID check that ends the process
        // here.
        EXPECT_DEATH(pidfd_verify_pid(0, 0), vxtest::assertion_failed("pid > 0"));
}

// Attributes come back only while the reference still names its process.
TEST(PidrefAttributes, ReadThenVerified) {
        // The function runs in the child, giving it a name and a UID that the getters below can
        // recognise. The name has eight characters, within the kernel's limit of 15.
        vxtest::LiveChild c{[] {
                prctl(PR_SET_NAME, "attr-kid");
                (void) !setresuid(65534, 65534, 65534);
        }};
        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&p, c.pid()), 0);
        PidRefGuard g{&p};

        char *comm = nullptr;
        ASSERT_EQ(pidref_get_comm(&p, &comm), 0);
        EXPECT_STREQ(comm, "attr-kid");
        free(comm);
        char *line = nullptr;
        // SIZE_MAX sets no practical limit on the width, so the line isn't shortened. The caller
        // frees the string, as it does the name and the argument list.
        ASSERT_EQ(pidref_get_cmdline(&p, SIZE_MAX, ProcessCmdlineFlags(0), &line), 0);
        EXPECT_STRNE(line, "");
        free(line);
        char **args = nullptr;
        ASSERT_EQ(pidref_get_cmdline_strv(&p, ProcessCmdlineFlags(0), &args), 0);
        EXPECT_GE(strv_length(args), 1u);
        strv_free(args);
        uid_t uid = 0;
        ASSERT_EQ(pidref_get_uid(&p, &uid), 0);
        EXPECT_EQ(uid, 65534u);
        usec_t start = 0;
        ASSERT_EQ(pidref_get_start_time(&p, &start), 0);
        EXPECT_GT(start, 0u);
        EXPECT_EQ(pidref_is_kernel_thread(&p), 0);
        EXPECT_EQ(pidref_is_my_child(&p), 1);
        EXPECT_EQ(pidref_is_alive(&p), 1);
        // The output is optional for this getter; with null it just reports whether the process
        // could be read.
        EXPECT_EQ(pidref_get_comm(&p, nullptr), 0);

        PidRef remote = {.pid = c.pid(), .fd = -EREMOTE, .pidfd_id = 0};
        PidRef unset = PIDREF_NULL;
        // Every getter and predicate must refuse these references with the same error, before
        // looking anything up. The remote one carries the PID of a live local child, so a lookup
        // by number would wrongly succeed.
        for (auto [ref, error] : {std::pair{&remote, -EREMOTE}, {&unset, -ESRCH}, {nullptr, -ESRCH}}) {
                vxtest::Poisoned<char *> s;
                vxtest::Poisoned<uid_t> u;
                vxtest::Poisoned<usec_t> t;
                vxtest::Poisoned<char **> v;
                EXPECT_EQ(pidref_get_comm(ref, s.put()), error);
                EXPECT_EQ(pidref_get_cmdline(ref, SIZE_MAX, ProcessCmdlineFlags(0), s.put()), error);
                EXPECT_EQ(pidref_get_cmdline_strv(ref, ProcessCmdlineFlags(0), v.put()), error);
                EXPECT_EQ(pidref_get_uid(ref, u.put()), error);
                EXPECT_EQ(pidref_get_start_time(ref, t.put()), error);
                EXPECT_EQ(pidref_is_kernel_thread(ref), error);
                EXPECT_EQ(pidref_is_my_child(ref), error);
                EXPECT_EQ(pidref_is_alive(ref), error);
                EXPECT_TRUE(s.untouched() && u.untouched() && t.untouched() && v.untouched());
        }
}

// A process that ended and was reaped: signals find nothing, and it is neither alive nor unwaited.
TEST(PidrefSignals, GoneZombieAndRunningProcesses) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(3);
        PidRef p = PIDREF_NULL;
        // The child may have exited already, but until it is waited for its PID stays taken, so
        // the reference can't land on another process.
        ASSERT_EQ(pidref_set_pid(&p, pid), 0);
        PidRefGuard g{&p};
        siginfo_t si = {};
        // WNOWAIT waits for the exit but leaves the zombie in place. Without it the child would be
        // reaped here, and the checks on a zombie and the later wait would have nothing to work
        // on.
        ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);

        // A zombie is dead but not yet waited for.
        EXPECT_EQ(pidref_is_alive(&p), 0);
        EXPECT_EQ(pidref_is_unwaited(&p), 1);
        // Signal 0 delivers nothing and merely checks the target, and a zombie still counts as
        // one.
        EXPECT_EQ(pidref_kill(&p, 0), 0);

        vxtest::Poisoned<siginfo_t> got;
        // This wait reaps the child and brings the exit status 3. From here on the pidfd refers to
        // a process that no longer exists.
        ASSERT_EQ(pidref_wait_for_terminate(&p, got.put()), 0);
        si = got.take();
        EXPECT_EQ(si.si_pid, pid);
        EXPECT_EQ(si.si_code, CLD_EXITED);
        EXPECT_EQ(si.si_status, 3);

        EXPECT_EQ(pidref_kill(&p, SIGTERM), -ESRCH);
        EXPECT_EQ(pidref_kill_and_sigcont(&p, SIGTERM), -ESRCH);
        EXPECT_EQ(pidref_sigqueue(&p, SIGUSR1, 1), -ESRCH);
        EXPECT_EQ(pidref_is_unwaited(&p), 0);
        EXPECT_EQ(pidref_is_alive(&p), 0);
        // A null result pointer is accepted. WNOHANG keeps the call from blocking, and with the
        // child already reaped there is nothing left to wait for.
        EXPECT_EQ(pidref_wait(&p, nullptr, WEXITED | WNOHANG), -ECHILD);
}

// Whether a process is our child, asked of a live child, a zombie (which must stay waitable), the
// same zombie once reaped, processes that are not our children, and a child with no exit signal.
TEST(PidrefIsMyChild, ChildrenZombiesAndOthers) {
        vxtest::LiveChild live;
        PidRef p = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&p, live.pid()), 0);
        EXPECT_EQ(pidref_is_my_child(&p), 1);
        // The loop below sets p again, so the descriptor must be released first or it would be
        // lost.
        pidref_done(&p);

        for (bool exit_signal : {true, false}) {
                // Raw clone() with the flags as its only argument: a fork whose child sends no signal.
                pid_t pid = exit_signal ? fork() : (pid_t) syscall(SYS_clone, 0, 0, 0, 0, 0);
                ASSERT_GE(pid, 0);
                if (pid == 0)
                        _exit(3);
                ASSERT_EQ(pidref_set_pid(&p, pid), 0);
                PidRefGuard g{&p};
                siginfo_t si = {};
                // __WALL is needed for the child made by clone(): a plain wait skips children
                // whose exit signal isn't SIGCHLD. WNOWAIT keeps the zombie for the question that
                // follows.
                ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT | __WALL), 0);
                EXPECT_EQ(pidref_is_my_child(&p), 1) << exit_signal;
                si = {};
                // Shows that asking did not reap the zombie, and this time reaps it. Since WNOHANG
                // returns 0 even when nothing is ready, si is cleared before and si_pid checked
                // after.
                ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOHANG | __WALL), 0) << "the zombie is still ours to reap";
                EXPECT_EQ(si.si_pid, pid);
                EXPECT_EQ(pidref_is_my_child(&p), -ESRCH);
        }

        // The process itself, its parent and PID 1 all exist without being its children, which
        // gives a plain 0 and not an error.
        for (pid_t other : {getpid(), getppid(), (pid_t) 1}) {
                ASSERT_EQ(pidref_set_pid(&p, other), 0);
                PidRefGuard g{&p};
                EXPECT_EQ(pidref_is_my_child(&p), 0) << other;
        }

        // Without a descriptor the answer is the same.
        PidRef bare = {.pid = live.pid(), .fd = -EBADF, .pidfd_id = 0};
        EXPECT_EQ(pidref_is_my_child(&bare), 1);
        bare.pid = getppid();
        EXPECT_EQ(pidref_is_my_child(&bare), 0);
}

TEST(PidrefSignals, RefusedReferences) {
        PidRef remote = {.pid = 5, .fd = -EREMOTE, .pidfd_id = 0};
        PidRef unset = PIDREF_NULL;
        PidRef self = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&self, 0), 0);
        PidRefGuard g{&self};
        PidRef init = {.pid = 1, .fd = -EBADF, .pidfd_id = 0};

        EXPECT_EQ(pidref_kill(nullptr, 0), -ESRCH);
        EXPECT_EQ(pidref_kill(&unset, 0), -ESRCH);
        EXPECT_EQ(pidref_kill(&remote, 0), -EREMOTE);
        EXPECT_EQ(pidref_sigqueue(&remote, SIGUSR1, 0), -EREMOTE);
        EXPECT_EQ(pidref_is_unwaited(&remote), -EREMOTE);
        EXPECT_EQ(pidref_is_unwaited(&unset), -ESRCH);
        // Being unwaited doesn't depend on being a child: a running process counts, so the caller
        // and PID 1 both give 1.
        EXPECT_EQ(pidref_is_unwaited(&self), 1);
        EXPECT_EQ(pidref_is_unwaited(&init), 1);

        vxtest::Poisoned<siginfo_t> si;
        // Waiting works for one's own children, so even references to existing processes are
        // refused, with -ECHILD.
        EXPECT_EQ(pidref_wait(&self, si.put(), WEXITED), -ECHILD);
        EXPECT_EQ(pidref_wait(&init, si.put(), WEXITED), -ECHILD);
        EXPECT_EQ(pidref_wait(&remote, si.put(), WEXITED), -EREMOTE);
        EXPECT_EQ(pidref_wait(&unset, si.put(), WEXITED), -ESRCH);
        EXPECT_TRUE(si.untouched());

        EXPECT_TRUE(pidref_is_self(&self));
        EXPECT_FALSE(pidref_is_self(&init));
        EXPECT_FALSE(pidref_is_self(&unset));
        EXPECT_FALSE(pidref_is_self(nullptr));
        // The number matches the caller's PID, but on a remote reference that says nothing about
        // this process.
        PidRef remote_self = {.pid = getpid(), .fd = -EREMOTE, .pidfd_id = 0};
        EXPECT_FALSE(pidref_is_self(&remote_self));
}

// Signals to ourselves, blocked and then taken: queued ones carry their value, by pidfd or by PID.
TEST(PidrefSignals, QueuedValueAndSigcont) {
        run_in_child([] {
                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGUSR1);
                sigaddset(&ss, SIGUSR2);
                sigaddset(&ss, SIGCONT);
                // Blocking comes before sending: unblocked, SIGUSR1 would end the process by
                // default. Blocked, the signals stay pending until they are taken, and the changed
                // mask stays in this child.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);

                PidRef with_fd = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&with_fd, 0), 0);
                PidRefGuard g{&with_fd};
                PidRef bare = {.pid = getpid(), .fd = -EBADF, .pidfd_id = 0};

                // A zero timeout makes sigtimedwait() poll. That is enough, because a signal sent
                // to oneself is already pending when the send returns.
                const struct timespec zero = {};
                // The same steps run once through the pidfd and once by number, and a receiver
                // must see no difference.
                for (PidRef *p : {&with_fd, &bare}) {
                        ASSERT_EQ(pidref_sigqueue(p, SIGUSR1, 4711), 0);
                        siginfo_t si = {};
                        ASSERT_EQ(sigtimedwait(&ss, &si, &zero), SIGUSR1);
                        EXPECT_EQ(si.si_code, SI_QUEUE);
                        EXPECT_EQ(si.si_pid, getpid());
                        EXPECT_EQ(si.si_value.sival_int, 4711);

                        // SIGCONT follows the signal, except after SIGKILL and SIGCONT.
                        ASSERT_EQ(pidref_kill_and_sigcont(p, SIGUSR2), 0);
                        EXPECT_EQ(sigtimedwait(&ss, nullptr, &zero), SIGUSR2);
                        // Both signals are pending together and are taken one by one. Linux gives
                        // out the lower number first, on x86 SIGUSR2 (12) before SIGCONT (18).
                        EXPECT_EQ(sigtimedwait(&ss, nullptr, &zero), SIGCONT);
                        ASSERT_EQ(pidref_kill_and_sigcont(p, SIGCONT), 0);
                        EXPECT_EQ(sigtimedwait(&ss, nullptr, &zero), SIGCONT);
                        // A result of -1 means that nothing is pending any more, so the next round
                        // starts with a clean slate.
                        EXPECT_EQ(sigtimedwait(&ss, nullptr, &zero), -1);
                }
        });
}

// Kernels that can't wait on a pidfd refuse the id type: the PID serves then.
TEST(PidrefWait, FallsBackToThePid) {
        run_in_child([] {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0)
                        vxtest::exit_child(9);
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, pid), 0);
                PidRefGuard g{&p};
                // Only waits whose argument 0, the id type, is P_PIDFD fail, and a wait by P_PID
                // still works. The filter goes in after the fork, so the child runs without it.
                ASSERT_EQ(install_seccomp_faults({{SYS_waitid, EINVAL, 0, ~0ULL, P_PIDFD}}), 0);
                siginfo_t si = {};
                // The refused attempt must stay hidden: the caller sees success and the full
                // result of the second one, including exit status 9.
                ASSERT_EQ(pidref_wait_for_terminate(&p, &si), 0);
                EXPECT_EQ(si.si_pid, pid);
                EXPECT_EQ(si.si_status, 9);
        });
}

// A PID handed to a new process, forced inside a PID namespace of our own: the old reference and
// the new one differ, and the old one no longer reaches anything.
TEST(PidrefEqual, AcrossPidReuse) {
        SandboxOptions opts;
        opts.net_ns = false;
        run_in_sandbox(opts, [](vxtest::Sandbox &) {
                PidRef old = PIDREF_NULL;
                pid_t pid;
                {
                        vxtest::LiveChild first;
                        pid = first.pid();
                        ASSERT_EQ(pidref_set_pid(&old, pid), 0);
                        // The pidfd is what the rest depends on. A reference by number alone would
                        // match the second process as well.
                        ASSERT_GE(old.fd, 0);
                }
                PidRefGuard g{&old};

                FILE *f = fopen("/proc/sys/kernel/ns_last_pid", "we");
                ASSERT_TRUE(f);
                // The kernel looks for the next free PID starting after the last one used. If the
                // first child had PID 7, writing 6 makes the next fork get 7, provided no other
                // process is created in between.
                fprintf(f, "%i", pid - 1);
                // The text sits in the stdio buffer until the file is closed, so a refusal by the
                // kernel shows up here and not at fprintf().
                ASSERT_EQ(fclose(f), 0);
                vxtest::LiveChild second;
                ASSERT_EQ(second.pid(), pid);

                PidRef now = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&now, pid), 0);
                PidRefGuard gn{&now};
                // Both hold the same number, yet their pidfds have different ids, and that settles
                // it.
                EXPECT_FALSE(pidref_equal(&old, &now));
                EXPECT_EQ(pidref_is_alive(&now), 1);

                EXPECT_EQ(pidref_verify(&old), -ESRCH);
                EXPECT_EQ(pidref_is_alive(&old), 0);
                // The signal goes through the old pidfd and finds its process gone, even though
                // the number now belongs to a running one.
                EXPECT_EQ(pidref_kill(&old, 0), -ESRCH);
                EXPECT_EQ(pidref_is_unwaited(&old), 0);
                vxtest::Poisoned<char *> comm;
                EXPECT_EQ(pidref_get_comm(&old, comm.put()), -ESRCH);
                EXPECT_TRUE(comm.untouched());

                // A reference by number alone can't tell them apart.
                PidRef bare = {.pid = pid, .fd = -EBADF, .pidfd_id = 0};
                EXPECT_TRUE(pidref_equal(&bare, &now));
        });
}

// A pidfd on a process of a sibling PID namespace: the kernel shows its PID as 0.
TEST(PidfdGetPid, ProcessInASiblingPidNamespace) {
        // One pipe brings the PID of the inner process to the test. The other carries no data:
        // closing its last write end is the sign for that process to exit.
        int ready[2], release[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        OwnedFd ready_read{ready[0]}, release_write{release[1]};
        pid_t helper = fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
                // The helper and its child must not keep a write end, or the read below would
                // never see the end of the pipe.
                close(release[1]);
                // The new namespace applies to children forked afterwards, not to the helper
                // itself. The helper therefore still sees its child under a number that is valid
                // for the test process too.
                if (unshare(CLONE_NEWPID) < 0)
                        vxtest::exit_child(77);
                pid_t x = fork();
                if (x == 0) {
                        char c;
                        (void) !read(release[0], &c, 1);
                        vxtest::exit_child(0);
                }
                (void) !write(ready[1], &x, sizeof x);
                // The helper outlives its child, so once the helper has been waited for, both are
                // gone.
                waitpid(x, nullptr, 0);
                vxtest::exit_child(0);
        }
        // With the test's own write end closed, the read below returns 0 if the helper exits
        // without writing, instead of blocking.
        close(ready[1]);
        close(release[0]);

        pid_t x = 0;
        // A whole PID means the namespace was created. A read of 0 bytes means unshare() or an
        // earlier step failed and there is no process to open.
        bool refused = read(ready_read.get(), &x, sizeof x) != (ssize_t) sizeof x;
        // The inner process is blocked reading the release pipe, so it is still alive when its
        // pidfd is opened.
        OwnedFd pidfd{refused ? -EBADF : open_pidfd(x)};
        int fd = pidfd.get();
        if (!refused) {
                ASSERT_TRUE(pidfd);
                SandboxOptions opts;
                opts.net_ns = false;
                // The sandbox brings a PID namespace of its own next to the helper's, so neither
                // contains the other's processes.
                run_in_sandbox(opts, [fd](vxtest::Sandbox &) {
                        vxtest::Poisoned<pid_t> got;
                        EXPECT_EQ(pidfd_get_pid(fd, got.put()), -EREMOTE);
                        EXPECT_TRUE(got.untouched());
                });
        }
        // Has to come before the wait: the inner process ends when this write end closes, and the
        // helper waits for it. The other way round, both sides would block.
        release_write.reset();
        int status = 0;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        // The skip comes last so that the helper has been collected in this case too.
        if (refused)
                GTEST_SKIP() << "no PID namespace to be had";
}

TEST(Pidref, IsSetAndDoneOnUnsetOrRemote) {
        EXPECT_FALSE(pidref_is_set(nullptr));
        PidRef p = PIDREF_NULL;
        EXPECT_FALSE(pidref_is_set(&p));
        // Releasing an unset reference is allowed and leaves it unset, so cleanup code need not
        // check first.
        pidref_done(&p);
        EXPECT_EQ(p.fd, -EBADF);

        PidRef automatic = {.pid = INT32_MIN, .fd = -EBADF, .pidfd_id = 0};
        // The pid field is not 0 here, but the automatic marker names no process and so doesn't
        // count as set.
        EXPECT_FALSE(pidref_is_set(&automatic));

        // A remote reference holds no descriptor: release must not try to close -EREMOTE.
        PidRef remote = {.pid = 17, .fd = -EREMOTE, .pidfd_id = 5};
        EXPECT_TRUE(pidref_is_set(&remote));
        pidref_done(&remote);
        // All three fields go back to the unset state, the marker and the id included, so nothing
        // of the remote reference remains.
        EXPECT_EQ(remote.pid, 0);
        EXPECT_EQ(remote.fd, -EBADF);
        EXPECT_EQ(remote.pidfd_id, 0u);
}

} // namespace
