// File-system operations: links, modes and owners, times, temporary directories, listing and removal.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "fs-util.h"
#include "log.h"
#include "poisoned.h"
#include "strv.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::install_seccomp_faults;
using vxtest::lstat_of;
using vxtest::mode_of;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

// The same tmpfs is visible at two mount points, so one inode is writable through /tmp/rw and
// read-only through /tmp/ro. That makes the expected answers depend on the mount each descriptor
// was opened through, not on the file alone.
TEST(AccessFd, ModesAndReadOnlyMounts) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/rw", 0755), 0);
                ASSERT_EQ(mount("tmpfs", "/tmp/rw", "tmpfs", 0, nullptr), 0) << strerror(errno);
                OwnedFd f{open("/tmp/rw/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(f);
                ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                ASSERT_EQ(mount("/tmp/rw", "/tmp/ro", nullptr, MS_BIND, nullptr), 0);
                // A bind mount starts with the flags of its source, so read-only takes this second
                // call. MS_BIND together with MS_REMOUNT limits the change to this one mount;
                // without it the whole tmpfs would turn read-only and the checks through /tmp/rw
                // would fail too.
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

                // O_PATH descriptors carry no read or write access of their own, so the answers
                // below can't come from the open mode. The directory is opened normally, to cover
                // the other kind.
                OwnedFd rw{open("/tmp/rw/f", O_PATH | O_CLOEXEC)}, ro{open("/tmp/ro/f", O_PATH | O_CLOEXEC)},
                        ro_dir{open("/tmp/ro", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(rw && ro && ro_dir);
                constexpr int closed = 4321;
                // -EBADF means something only if this number really is unused, so that is settled
                // before any check relies on it.
                ASSERT_LT(fcntl(closed, F_GETFD), 0);

                // One set of expectations runs twice, first on the kernel as it is and then with
                // the system call made to fail. The results must not differ between the two
                // routes.
                auto check = [&](const char *how) {
                        SCOPED_TRACE(how);
                        EXPECT_EQ(access_fd(rw.get(), F_OK), 0);
                        EXPECT_EQ(access_fd(rw.get(), R_OK | W_OK), 0);
                        EXPECT_EQ(access_fd(rw.get(), X_OK), -EACCES); // even root needs an execute bit
                        EXPECT_EQ(access_fd(ro.get(), R_OK), 0);
                        EXPECT_EQ(access_fd(ro.get(), W_OK), -EROFS);
                        EXPECT_EQ(access_fd(ro_dir.get(), W_OK), -EROFS);
                        EXPECT_EQ(access_fd(closed, F_OK), -EBADF);
                };
                check("faccessat");

                // Kernels that refuse AT_EMPTY_PATH there: through /proc, and without it -ENOSYS.
                run_in_child([&] {
                        // The fault goes into a child because a seccomp filter can't be taken off
                        // again; the parent stays as it was.
                        ASSERT_EQ(install_seccomp_faults({{SYS_faccessat2, EINVAL}}), 0);
                        check("/proc");
                        // The sandbox's /proc may cover the host's.
                        while (umount2("/proc", MNT_DETACH) >= 0)
                                ;
                        // The loop above ends on any umount2() error, so its end alone doesn't
                        // show that /proc is gone. The child shares the sandbox's mounts, which is
                        // why this comes last in the test.
                        ASSERT_NE(access("/proc/self", F_OK), 0);
                        EXPECT_EQ(access_fd(ro.get(), W_OK), -ENOSYS);
                        // This file is accessible, yet the answer is still -ENOSYS: with no way
                        // left to ask, neither success nor -EROFS may be guessed.
                        EXPECT_EQ(access_fd(rw.get(), F_OK), -ENOSYS);
                });
        }));
}

// A scratch directory, with a descriptor on it, removed after the test.
class FsScratch : public ::testing::Test {
      protected:
        // A fatal failure in SetUp() keeps gtest from running the test body, so the tests can use
        // dfd without checking it themselves.
        void SetUp() override { ASSERT_TRUE(dfd); }
        std::string at(const std::string &name) const { return tmp / name; }

        // Members are initialized in the order they are declared: the directory has to exist
        // before dir refers to its path and dfd opens it. Destruction runs backwards, so the
        // descriptor is closed before the directory is removed.
        vxtest::TempDir tmp{"test-fs-util"};
        const std::string &dir = tmp.path();
        OwnedFd dfd{open(dir.c_str(), O_DIRECTORY | O_CLOEXEC)};
};

// 4095 bytes is the longest target Linux accepts, PATH_MAX less the NUL. Together with 4094 it
// tests the edge where a buffer that is one byte short would cut the result or lose its
// terminator.
TEST_F(FsScratch, ReadlinkatMalloc) {
        for (size_t len : {size_t(1), size_t(4094), size_t(4095)}) {
                SCOPED_TRACE(len);
                std::string target(len, 'x');
                ASSERT_EQ(symlinkat(target.c_str(), dfd.get(), "l"), 0);

                char *s = nullptr;
                ASSERT_EQ(readlinkat_malloc(dfd.get(), "l", &s), 0);
                EXPECT_EQ(std::string(s), target);
                free(s);

                // The descriptor of the link itself, with a NULL or an empty path.
                OwnedFd l{openat(dfd.get(), "l", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
                ASSERT_TRUE(l);
                for (const char *p : {(const char *) nullptr, ""}) {
                        s = nullptr;
                        ASSERT_EQ(readlinkat_malloc(l.get(), p, &s), 0);
                        EXPECT_EQ(std::string(s), target);
                        free(s);
                }
                // A NULL output is allowed: the call still reports whether the link can be read.
                EXPECT_EQ(readlinkat_malloc(dfd.get(), "l", nullptr), 0);
                // The name is reused in the next round, where symlinkat() would fail with EEXIST
                // if the link were still there.
                ASSERT_EQ(unlinkat(dfd.get(), "l", 0), 0);
        }

        ASSERT_EQ(mkdirat(dfd.get(), "d", 0755), 0);
        // Passed as the output of calls that must fail; untouched() at the end then tells whether
        // the pointer was left alone.
        vxtest::Poisoned<char *> s;
        // With AT_FDCWD, a NULL or empty path means the working directory itself, reported as
        // -EISDIR. A directory reached by name, like "d" below, gives readlinkat()'s own -EINVAL
        // instead.
        EXPECT_EQ(readlinkat_malloc(AT_FDCWD, nullptr, s.put()), -EISDIR);
        EXPECT_EQ(readlinkat_malloc(AT_FDCWD, "", s.put()), -EISDIR);
        EXPECT_EQ(readlinkat_malloc(dfd.get(), "d", s.put()), -EINVAL);
        EXPECT_EQ(readlinkat_malloc(dfd.get(), "missing", s.put()), -ENOENT);
        EXPECT_TRUE(s.untouched());
}

TEST_F(FsScratch, ReadlinkValueAndMakeAbsolute) {
        // Each target is read in two ways. The value is its last component, so "../up" gives "up";
        // the absolute form joins the target to the directory of the link. A target may be fine
        // for one and not for the other: "dir/" and "/" have no usable last component, but both
        // can be made absolute.
        struct Case {
                const char *target;
                int value_r;
                const char *value;
                const char *absolute; // relative to the scratch directory unless it starts with '/'
        } cases[] = {
                {"x/y", 0, "y", "x/y"},
                {"../up", 0, "up", "../up"},
                {"/abs/t", 0, "t", "/abs/t"},
                {"dir/", -EINVAL, nullptr, "dir/"},
                {"/", -EADDRNOTAVAIL, nullptr, "/"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.target);
                ASSERT_EQ(symlinkat(c.target, dfd.get(), "l"), 0);
                std::string l = at("l");

                // On success take() hands the string to OwnedStr, which frees it; on failure the
                // output has to be unwritten.
                vxtest::Poisoned<char *> value;
                EXPECT_EQ(readlink_value(l.c_str(), value.put()), c.value_r);
                if (c.value_r == 0)
                        EXPECT_STREQ(OwnedStr{value.take()}.get(), c.value);
                else
                        EXPECT_TRUE(value.untouched());

                char *s;
                ASSERT_EQ(readlink_and_make_absolute(l.c_str(), &s), 0);
                // An absolute target is expected back unchanged, a relative one below the scratch
                // directory. For "../up" that is dir/../up, which normalizes to a sibling of the
                // scratch directory.
                std::string want = c.absolute[0] == '/' ? c.absolute : at(c.absolute);
                // The directory part comes out simplified; compare by what the paths name.
                EXPECT_EQ(std::filesystem::path(s).lexically_normal(), std::filesystem::path(want).lexically_normal());
                free(s);
                ASSERT_EQ(unlinkat(dfd.get(), "l", 0), 0);
        }
        vxtest::Poisoned<char *> s;
        EXPECT_EQ(readlink_value(at("missing").c_str(), s.put()), -ENOENT);
        EXPECT_TRUE(s.untouched());
}

TEST(FdGetPath, FilesWorkingDirectoryAndErrors) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/a b", 0755), 0);
                OwnedFd f{open("/tmp/a b/f", O_CREAT | O_RDWR | O_CLOEXEC, 0644)};
                OwnedFd p{open("/tmp/a b", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(f && p);
                // Moves into the directory first, so that AT_FDCWD has a known answer below, the
                // same one the O_PATH descriptor on that directory gives.
                ASSERT_EQ(chdir("/tmp/a b"), 0);

                char *s = nullptr;
                // The space in the directory name has to come back as it is, without escaping.
                ASSERT_EQ(fd_get_path(f.get(), &s), 0);
                EXPECT_STREQ(s, "/tmp/a b/f");
                free(s);
                ASSERT_EQ(fd_get_path(p.get(), &s), 0);
                EXPECT_STREQ(s, "/tmp/a b");
                free(s);
                ASSERT_EQ(fd_get_path(AT_FDCWD, &s), 0);
                EXPECT_STREQ(s, "/tmp/a b");
                free(s);

                constexpr int closed = 4321;
                ASSERT_LT(fcntl(closed, F_GETFD), 0);
                // Two different failures share this output. The closed descriptor is tried while
                // /proc is mounted and gives -EBADF; after the unmount a valid descriptor gives
                // -ENOSYS, so a caller can tell a bad descriptor from a missing /proc.
                vxtest::Poisoned<char *> failed;
                EXPECT_EQ(fd_get_path(closed, failed.put()), -EBADF);
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                EXPECT_EQ(fd_get_path(f.get(), failed.put()), -ENOSYS);
                EXPECT_TRUE(failed.untouched());
        }));
}

TEST_F(FsScratch, FchmodUmaskReadsButNeverChangesTheUmask) {
        // The umask and the mount namespace belong to the process, so all of this runs in a child
        // and the other tests keep theirs.
        run_in_child([&] {
                OwnedFd f{openat(dfd.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
                ASSERT_TRUE(f);
                for (mode_t u : {0022, 0077, 0000, 0027}) {
                        umask(u);
                        // The mode asked for is 0777, so the result shows exactly which bits the
                        // umask took away: with 0027 it is 0750.
                        ASSERT_EQ(fchmod_umask(f.get(), 0777), 0);
                        EXPECT_EQ(mode_of(at("f")), 0777 & ~u);
                        // umask() can't be read without being set. Setting the value it should
                        // already have returns the old one for the comparison and changes nothing.
                        EXPECT_EQ(umask(u), u);
                }

                // Files another thread creates meanwhile get the umask, never a transient one.
                umask(0022);
                // Shared by the two threads: the main one sets it and the creator reads it on
                // every round, including after a failed open.
                std::atomic<bool> stop{false};
                std::thread creator([&] {
                        for (int i = 0; !stop; i++) {
                                std::string n = "c" + std::to_string(i % 64);
                                // O_EXCL makes sure the mode checked is that of a file created in
                                // this very call. Each file is unlinked at the end of its round,
                                // so the 64 names can be used again.
                                OwnedFd c{openat(dfd.get(), n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666)};
                                if (!c)
                                        continue;
                                struct stat st;
                                ASSERT_EQ(fstat(c.get(), &st), 0);
                                // 0666 under umask 0022 is 0644. If the other thread set the umask
                                // to 0 even for a moment, a file created just then would show
                                // 0666.
                                ASSERT_EQ(st.st_mode & 07777, 0644u);
                                ASSERT_EQ(unlinkat(dfd.get(), n.c_str(), 0), 0);
                        }
                });
                for (int i = 0; i < 2000; i++)
                        ASSERT_EQ(fchmod_umask(f.get(), 0666), 0);
                // Has to be set before the join, as the creator's loop has no other normal end.
                stop = true;
                creator.join();

                // Without /proc the umask can't be read without changing it: refuse.
                ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                // Unlike the tests that use a sandbox, this child starts out with the mounts of
                // the test run itself. A new namespace may still pass mount events back to the old
                // one, so all of it is made private before /proc is unmounted.
                ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                EXPECT_EQ(fchmod_umask(f.get(), 0600), -ENOSYS);
                // The refused call changed nothing: 0644 is what the loop above left, 0666 less
                // 0022, and the umask is still 0022.
                EXPECT_EQ(mode_of(at("f")), 0644u);
                EXPECT_EQ(umask(0022), 0022u);
        });
}

// Plain fchmod() refuses an O_PATH descriptor with EBADF. The ways around that are tried in turn:
// the fchmodat2() system call, then /proc, then neither of them.
TEST(FchmodOpath, DirectlyThroughProcAndWithoutIt) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd f{open("/tmp/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                OwnedFd p{open("/tmp/f", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(f && p);
                EXPECT_EQ(fchmod_opath(p.get(), 0600), 0);
                EXPECT_EQ(mode_of("/tmp/f"), 0600u);

                // Both errors count as "this system call is not available" and lead to the /proc
                // route. EPERM is included because some system call filters answer unknown calls
                // with it rather than with ENOSYS.
                for (int e : {ENOSYS, EPERM})
                        run_in_child([&] {
                                ASSERT_EQ(install_seccomp_faults({{452 /* fchmodat2 */, e}}), 0);
                                EXPECT_EQ(fchmod_opath(p.get(), 0640), 0);
                                EXPECT_EQ(mode_of("/tmp/f"), 0640u);
                                ASSERT_EQ(unshare(CLONE_NEWNS), 0); // keep /proc for the next round
                                while (umount2("/proc", MNT_DETACH) >= 0)
                                        ;
                                // With both routes closed the call fails and the mode stays at
                                // 0640.
                                EXPECT_EQ(fchmod_opath(p.get(), 0600), -ENOSYS);
                                EXPECT_EQ(mode_of("/tmp/f"), 0640u);
                        });
                run_in_child([&] {
                        // EACCES counts as a real refusal and is passed on. /proc is still mounted
                        // here, since the children above unmounted it in namespaces of their own,
                        // so a fallback would have worked and hidden the error.
                        ASSERT_EQ(install_seccomp_faults({{452, EACCES}}), 0);
                        EXPECT_EQ(fchmod_opath(p.get(), 0600), -EACCES);
                });
        }));
}

TEST(FchmodAndChown, ModesOwnersAndOrder) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // A row gives the starting mode, the request and the state expected afterwards.
                // MODE_INVALID and an ID of -1 leave that part alone. The result is 1 if something
                // changed, 0 if the file was already as asked, and a negative errno on failure.
                struct Case {
                        const char *name;
                        mode_t initial;
                        // May include the file type, which must then match: S_IFREG passes on a
                        // regular file, while S_IFDIR gives -EINVAL before mode or owner is
                        // touched.
                        mode_t mode;
                        uid_t uid;
                        gid_t gid;
                        int r;
                        // Checked after failures too. In the setuid row no mode is asked for, yet
                        // 04755 has to survive: the kernel clears the setuid bit of an executable
                        // when its group changes, so the mode must be set again after the chown.
                        mode_t final_bits;
                        uid_t final_uid;
                        gid_t final_gid;
                } cases[] = {
                        {"nothing", 0644, MODE_INVALID, (uid_t) -1, (gid_t) -1, 0, 0644, 0, 0},
                        {"same", 0644, 0644, 0, 0, 0, 0644, 0, 0},
                        {"same-with-type", 0644, S_IFREG | 0644, 0, 0, 0, 0644, 0, 0},
                        {"mode", 0644, 0600, (uid_t) -1, (gid_t) -1, 1, 0600, 0, 0},
                        {"dir-type-on-file", 0644, S_IFDIR | 0755, 1000, 1000, -EINVAL, 0644, 0, 0},
                        {"setuid-kept-on-group-change", 04755, MODE_INVALID, (uid_t) -1, 1000, 1, 04755, 0, 1000},
                        {"owner-and-mode", 0666, 0600, 1000, 1000, 1, 0600, 1000, 1000},
                        {"owner-adds-bits", 0600, 0644, 1000, (gid_t) -1, 1, 0644, 1000, 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::string p = std::string("/tmp/") + c.name;
                        OwnedFd f{open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0)};
                        ASSERT_TRUE(f);
                        // The mode passed to open() is cut by the umask, so the file is created
                        // with 0 and then given the exact starting mode.
                        ASSERT_EQ(fchmod(f.get(), c.initial), 0);
                        // Going through an O_PATH descriptor tests the harder case, where fchmod()
                        // on the descriptor itself would be refused.
                        OwnedFd o{open(p.c_str(), O_PATH | O_CLOEXEC)};
                        EXPECT_EQ(fchmod_and_chown_with_fallback(o.get(), nullptr, c.mode, c.uid, c.gid), c.r);
                        struct stat st;
                        ASSERT_EQ(stat(p.c_str(), &st), 0);
                        EXPECT_EQ(st.st_mode & 07777, c.final_bits);
                        EXPECT_EQ(st.st_uid, c.final_uid);
                        EXPECT_EQ(st.st_gid, c.final_gid);
                }

                // Bits the new mode drops are gone before the owner changes: with the chown refused, the
                // file carries old ∩ new.
                OwnedFd f{open("/tmp/order", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0)};
                // 0604 and 0660 share only 0600. The old mode lets others read and the new one
                // lets the group read and write, so either bit showing up after the failed chown
                // would reveal a wrong order.
                ASSERT_EQ(fchmod(f.get(), 0604), 0);
                run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_fchownat, EPERM}}), 0);
                        // The chown fails after the first mode change, and the call returns the
                        // error without undoing that step.
                        EXPECT_EQ(fchmod_and_chown_with_fallback(f.get(), nullptr, 0660, 1000, 1000), -EPERM);
                });
                EXPECT_EQ(mode_of("/tmp/order"), 0600u);
                // Run again without the fault, the same call completes from the half-done state:
                // the owner changes and the group bits are added last.
                EXPECT_EQ(fchmod_and_chown_with_fallback(f.get(), nullptr, 0660, 1000, 1000), 1);
                EXPECT_EQ(mode_of("/tmp/order"), 0660u);

                // Without /proc and fchmodat2() the path given is the last resort.
                run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{452, ENOSYS}}), 0);
                        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                        while (umount2("/proc", MNT_DETACH) >= 0)
                                ;
                        OwnedFd o{open("/tmp/order", O_PATH | O_CLOEXEC)};
                        // NULL for the path leaves nothing to fall back on. The next call differs
                        // only in giving the path, and it succeeds.
                        EXPECT_EQ(fchmod_and_chown_with_fallback(o.get(), nullptr, 0640, (uid_t) -1, (gid_t) -1),
                                  -ENOSYS);
                        EXPECT_EQ(fchmod_and_chown_with_fallback(o.get(), "/tmp/order", 0640, (uid_t) -1, (gid_t) -1),
                                  1);
                        EXPECT_EQ(mode_of("/tmp/order"), 0640u);
                });
        }));
}

TEST(ChmodAndChownAt, PathsDescriptorsAndSymlinks) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                OwnedFd d{open("/tmp/d", O_DIRECTORY | O_CLOEXEC)};
                OwnedFd f{openat(d.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_EQ(symlinkat("f", d.get(), "l"), 0);

                // The name is looked up relative to the directory descriptor. A result of 1 again
                // means that something was changed.
                EXPECT_EQ(chmod_and_chown_at(d.get(), "f", 0600, (uid_t) -1, (gid_t) -1), 1);
                EXPECT_EQ(mode_of("/tmp/d/f"), 0600u);

                // The link itself gets the owner, never a mode; its target is left alone.
                EXPECT_EQ(chmod_and_chown_at(d.get(), "l", 0700, (uid_t) -1, (gid_t) -1), 0);
                // The previous call asked only for a mode and returned 0, as there was nothing to
                // do on a link. Here the owner changes, so the result is 1 although the mode is
                // still ignored.
                EXPECT_EQ(chmod_and_chown_at(d.get(), "l", 0700, 1000, 1000), 1);
                struct stat st;
                ASSERT_EQ(lstat("/tmp/d/l", &st), 0);
                EXPECT_EQ(st.st_uid, 1000u);
                // stat() follows paths, but this one names the target directly: it must still have
                // owner 0 and the 0600 set earlier.
                ASSERT_EQ(stat("/tmp/d/f", &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0600u);

                // A NULL path means the directory behind the descriptor, or with AT_FDCWD the
                // working directory. That is why chdir() comes before the second of these calls.
                EXPECT_EQ(chmod_and_chown_at(d.get(), nullptr, 0700, (uid_t) -1, (gid_t) -1), 1);
                EXPECT_EQ(mode_of("/tmp/d"), 0700u);
                ASSERT_EQ(chdir("/tmp/d"), 0);
                EXPECT_EQ(chmod_and_chown_at(AT_FDCWD, nullptr, 0750, (uid_t) -1, (gid_t) -1), 1);
                EXPECT_EQ(mode_of("/tmp/d"), 0750u);
                EXPECT_EQ(chmod_and_chown_at(AT_FDCWD, "missing", 0750, (uid_t) -1, (gid_t) -1), -ENOENT);
        }));
}

TEST(StatWarnPermissions, Messages) {
        // In a PID namespace the body is PID 1, which also warns about world-inaccessible files.
        for (bool pid1 : {false, true}) {
                SandboxOptions o;
                o.pid_ns = pid1;
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [pid1](Sandbox &) {
                        // Messages have to go to stderr for the capture below to see them.
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_open();
                        // The flags name the warnings expected for a mode. 0755 has execute bits
                        // and 0646 lets others write; 0600 and 0640 give others no read access, so
                        // the group's read bit doesn't count. The directory row expects no warning
                        // at all, even with 0777.
                        struct Case {
                                mode_t mode;
                                bool exec, world_writable, inaccessible;
                        } cases[] = {
                                {S_IFREG | 0644, false, false, false}, {S_IFREG | 0755, true, false, false},
                                {S_IFREG | 0646, false, true, false},  {S_IFREG | 0600, false, false, true},
                                {S_IFREG | 0640, false, false, true},  {S_IFDIR | 0777, false, false, false},
                        };
                        for (const auto &c : cases) {
                                SCOPED_TRACE(c.mode);
                                // Only the mode is filled in: the function judges the structure it
                                // is given, so no /x.conf has to exist.
                                struct stat st = {};
                                st.st_mode = c.mode;
                                // Capture starts anew for each row and ends with
                                // GetCapturedStderr(), so a message from one mode can't be counted
                                // for the next.
                                testing::internal::CaptureStderr();
                                EXPECT_EQ(stat_warn_permissions("/x.conf", &st), 0);
                                std::string out = testing::internal::GetCapturedStderr();
                                // Compares "was the message found" with the flag, which checks
                                // both that a warning appears when due and that it is absent
                                // otherwise.
                                EXPECT_EQ(out.find("Configuration file /x.conf is marked executable. Please remove "
                                                   "executable permission bits. Proceeding anyway.") !=
                                                  std::string::npos,
                                          c.exec);
                                EXPECT_EQ(out.find("Configuration file /x.conf is marked world-writable. Please remove "
                                                   "world writability permission bits. Proceeding anyway.") !=
                                                  std::string::npos,
                                          c.world_writable);
                                EXPECT_EQ(out.find("Configuration file /x.conf is marked world-inaccessible. This has "
                                                   "no effect as configuration data is accessible via APIs without "
                                                   "restrictions. Proceeding anyway.") != std::string::npos,
                                          c.inaccessible && pid1);
                        }
                        // The warnings above leave the result at 0; a descriptor that can't be
                        // examined is a real error.
                        EXPECT_EQ(fd_warn_permissions("/x", 4321), -EBADF);
                }));
        }
}

TEST_F(FsScratch, TouchFd) {
        OwnedFd f{openat(dfd.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
        // futimens() doesn't accept an O_PATH descriptor, so this one needs another route to the
        // same file.
        OwnedFd p{openat(dfd.get(), "f", O_PATH | O_CLOEXEC)};
        ASSERT_TRUE(f && p);
        for (int fd : {f.get(), p.get()}) {
                // The stamp is in microseconds: 1234567890123456 is 1234567890 seconds and 123456
                // microseconds, or 123456000 nanoseconds. Both the access and the modification
                // time get it.
                ASSERT_EQ(touch_fd(fd, 1234567890123456ULL), 0);
                struct stat st;
                ASSERT_EQ(fstat(fd, &st), 0);
                EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
                EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
                EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
                EXPECT_EQ(st.st_atim.tv_nsec, 123456000);

                time_t before = time(nullptr);
                // USEC_INFINITY stands for the current time. The stamp set just before lies far in
                // the past, so the comparison fails if nothing was updated; the second of slack
                // allows for differences between time() and the clock used for files.
                ASSERT_EQ(touch_fd(fd, USEC_INFINITY), 0);
                ASSERT_EQ(fstat(fd, &st), 0);
                EXPECT_GE(st.st_mtim.tv_sec, before - 1);
        }
        EXPECT_EQ(touch_fd(4321, USEC_INFINITY), -EBADF);
}

TEST_F(FsScratch, TouchFile) {
        run_in_child([&] {
                // A strict umask makes mistakes visible: a directory meant to be 0755 would come
                // out as 0700, and a file meant to be 0640 as 0600.
                umask(077);
                const usec_t stamp = 1234567890123456ULL;
                auto expect_stamp = [&](const std::string &p) {
                        struct stat st = {};
                        // lstat() makes sure that the times are those of the named file itself and
                        // not of something a link points to.
                        ASSERT_EQ(lstat(p.c_str(), &st), 0);
                        EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
                        EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
                        EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
                };

                // New file and parents: exact modes whatever the umask, and the umask left alone.
                EXPECT_EQ(touch_file(at("p/q/f").c_str(), true, stamp, (uid_t) -1, (gid_t) -1, 0640), 1);
                EXPECT_EQ(umask(077), 077u);
                EXPECT_EQ(lstat_of(at("p")).st_mode, S_IFDIR | 0755);
                EXPECT_EQ(lstat_of(at("p/q")).st_mode, S_IFDIR | 0755);
                EXPECT_EQ(lstat_of(at("p/q/f")).st_mode, S_IFREG | 0640);
                expect_stamp(at("p/q/f"));
                // Parents are created only on request, so without the flag a missing directory is
                // -ENOENT. With it, a regular file in the middle of the path still can't serve as
                // a directory and gives -ENOTDIR.
                EXPECT_EQ(touch_file(at("missing/f").c_str(), false, stamp, (uid_t) -1, (gid_t) -1, 0640), -ENOENT);
                EXPECT_EQ(touch_file(at("p/q/f/x").c_str(), true, stamp, (uid_t) -1, (gid_t) -1, 0640), -ENOTDIR);

                // Without a mode the umask applies as for any new file.
                EXPECT_EQ(touch_file(at("plain").c_str(), false, stamp, (uid_t) -1, (gid_t) -1, MODE_INVALID), 0);
                // Owner bits remain and 077 removes all the others. The call returned 0 though it
                // created the file: the result tells of a change to mode or owner, not of
                // creation.
                EXPECT_EQ(lstat_of(at("plain")).st_mode, S_IFREG | 0600);

                // Existing file: contents kept, nothing to change gives 0, the owner is changed on request.
                {
                        OwnedFd f{openat(dfd.get(), "p/q/f", O_WRONLY | O_CLOEXEC)};
                        ASSERT_TRUE(f);
                        ASSERT_EQ(write(f.get(), "hello", 5), 5);
                }
                time_t before = time(nullptr);
                // Owner, group and mode are already as asked, so the result is 0 even though the
                // times are updated. The size of 5 afterwards shows that opening the file didn't
                // truncate it.
                EXPECT_EQ(touch_file(at("p/q/f").c_str(), false, USEC_INFINITY, 0, 0, 0640), 0);
                struct stat st = {};
                ASSERT_EQ(stat(at("p/q/f").c_str(), &st), 0);
                EXPECT_EQ(st.st_size, 5);
                EXPECT_GE(st.st_mtim.tv_sec, before - 1);
                // Different numbers for user and group would reveal a mix-up of the two.
                // MODE_INVALID keeps the 0640 from before.
                EXPECT_EQ(touch_file(at("p/q/f").c_str(), false, stamp, 1, 2, MODE_INVALID), 1);
                ASSERT_EQ(stat(at("p/q/f").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 1u);
                EXPECT_EQ(st.st_gid, 2u);
                EXPECT_EQ(st.st_mode, S_IFREG | 0640);
                expect_stamp(at("p/q/f"));

                // A final symlink is touched itself, never its target.
                ASSERT_EQ(symlinkat("p/q/f", dfd.get(), "link"), 0);
                // The link is given a mode it can't take and a new time. The target has to keep
                // both its 0640 and the old stamp, either of which would change if the link were
                // followed.
                EXPECT_EQ(touch_file(at("link").c_str(), false, USEC_INFINITY, (uid_t) -1, (gid_t) -1, 0600), 0);
                EXPECT_EQ(lstat_of(at("p/q/f")).st_mode, S_IFREG | 0640);
                expect_stamp(at("p/q/f"));
        });
}

TEST(TmpDir, EnvironmentAndDefaults) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/t", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/u", 0755), 0);
                ASSERT_EQ(close(open("/tmp/file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
                // The variables are tried in the order TMPDIR, TEMP, TMP, and the first usable one
                // wins. A bad value is skipped, but its error is returned if nothing better
                // follows: "rel" alone gives -ENOTDIR, while "rel" with TEMP=/tmp/u gives 1. Paths
                // that aren't normalized, such as /tmp//t, are refused with -EPERM, yet a trailing
                // slash is accepted and returned as written. With no variable set the result is 0
                // and the value NULL.
                struct Case {
                        const char *tmpdir, *temp, *tmp;
                        int r;
                        const char *value;
                } cases[] = {
                        {nullptr, nullptr, nullptr, 0, nullptr},
                        {"/tmp/t", "/tmp/u", nullptr, 1, "/tmp/t"},
                        {"rel", "/tmp/u", nullptr, 1, "/tmp/u"},
                        {"rel", nullptr, nullptr, -ENOTDIR, nullptr},
                        {"/tmp//t", nullptr, "/tmp/t", 1, "/tmp/t"},
                        {"/tmp//t", nullptr, nullptr, -EPERM, nullptr},
                        {"/tmp/file", "/tmp/../t", nullptr, -ENOTDIR, nullptr},
                        {"/tmp/missing", nullptr, nullptr, -ENOENT, nullptr},
                        {nullptr, nullptr, "/tmp/u/", 1, "/tmp/u/"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(testing::Message()
                                     << (c.tmpdir ?: "-") << " " << (c.temp ?: "-") << " " << (c.tmp ?: "-"));
                        // Unsetting matters as much as setting, because values from the previous
                        // row would otherwise still be in the environment.
                        auto set = [](const char *n, const char *v) {
                                if (v)
                                        setenv(n, v, 1);
                                else
                                        unsetenv(n);
                        };
                        set("TMPDIR", c.tmpdir);
                        set("TEMP", c.temp);
                        set("TMP", c.tmp);

                        vxtest::Poisoned<const char *> env;
                        EXPECT_EQ(getenv_tmp_dir(env.put()), c.r);
                        // A NULL value is a proper result when nothing is set, so it has to be
                        // written; only errors leave the output alone.
                        if (c.r < 0)
                                EXPECT_TRUE(env.untouched());
                        else
                                EXPECT_STREQ(env.get(), c.value);

                        // /tmp stands in whenever the environment offers nothing usable.
                        const char *e = nullptr;
                        EXPECT_EQ(tmp_dir(&e), 0);
                        EXPECT_STREQ(e, c.r > 0 ? c.value : "/tmp");
                }

                // The last row left TMP set, which would otherwise supply a valid directory here.
                unsetenv("TMPDIR");
                unsetenv("TMP");
                setenv("TEMP", "rel", 1);
                // An empty tmpfs hides /var/tmp. The default has to be missing for an error to
                // come out; tmp_dir() returned 0 above even after bad variables because /tmp
                // exists.
                ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, nullptr), 0) << strerror(errno);
                vxtest::Poisoned<const char *> e;
                EXPECT_EQ(var_tmp_dir(e.put()), -ENOTDIR); // the environment's error wins
                unsetenv("TEMP");
                EXPECT_EQ(var_tmp_dir(e.put()), -ENOENT);
                EXPECT_TRUE(e.untouched());
                ASSERT_EQ(mkdir("/var/tmp", 01777), 0);
                EXPECT_EQ(var_tmp_dir(e.put()), 0);
                EXPECT_STREQ(e.get(), "/var/tmp");
        }));
}

TEST_F(FsScratch, GetFilesInDirectory) {
        for (const char *n : {"a", "b.conf", ".hidden", "backup~"})
                ASSERT_EQ(close(openat(dfd.get(), n, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        ASSERT_EQ(mkdirat(dfd.get(), "sub", 0755), 0);
        ASSERT_EQ(symlinkat("a", dfd.get(), "link"), 0);
        ASSERT_EQ(mkfifoat(dfd.get(), "fifo", 0644), 0);

        char **l = nullptr;
        // Three of the seven entries count. The hidden file, the "~" backup, the directory and the
        // FIFO are left out, while the link to a regular file is kept. The count is asserted
        // because the vector below is built from exactly three pointers.
        ASSERT_EQ(get_files_in_directory(dir.c_str(), &l), 3);
        std::vector<std::string> names(l, l + 3);
        EXPECT_EQ(l[3], nullptr);
        strv_free(l);
        // A directory is read in no particular order, so the names are sorted before comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b.conf", "link"}));
        // Without a list to fill, the call only counts.
        EXPECT_EQ(get_files_in_directory(dir.c_str(), nullptr), 3);

        l = nullptr;
        EXPECT_EQ(get_files_in_directory(at("sub").c_str(), &l), 0);
        // An empty directory yields an allocated list holding just the terminator, not NULL, so
        // callers can walk it without a special case.
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l[0], nullptr);
        strv_free(l);

        vxtest::Poisoned<char **> failed;
        EXPECT_EQ(get_files_in_directory(at("missing").c_str(), failed.put()), -ENOENT);
        EXPECT_EQ(get_files_in_directory(at("a").c_str(), failed.put()), -ENOTDIR);
        EXPECT_TRUE(failed.untouched());
}

TEST(UnlinkOrWarn, MissingFilesAndReadOnlyMounts) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                log_set_target(LOG_TARGET_CONSOLE);
                log_open();
                ASSERT_EQ(close(open("/tmp/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                // A file system of its own lets /tmp/d become read-only later without affecting
                // the rest of /tmp.
                ASSERT_EQ(mount("tmpfs", "/tmp/d", "tmpfs", 0, nullptr), 0) << strerror(errno);
                EXPECT_EQ(unlink_or_warn("/tmp/f"), 0);
                EXPECT_NE(access("/tmp/f", F_OK), 0);
                // The file is already gone, and that counts as success: what matters is that it no
                // longer exists.
                EXPECT_EQ(unlink_or_warn("/tmp/f"), 0);

                // Has to be created before the remount, after which nothing can be added.
                ASSERT_EQ(close(open("/tmp/d/g", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
                ASSERT_EQ(mount(nullptr, "/tmp/d", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
                // On a read-only mount unlink() can report EROFS before it has looked for the
                // name. As there is nothing to remove, the result still has to be 0, unlike for
                // the existing file below.
                EXPECT_EQ(unlink_or_warn("/tmp/d/missing"), 0);
                testing::internal::CaptureStderr();
                EXPECT_EQ(unlink_or_warn("/tmp/d/g"), -EROFS);
                EXPECT_THAT(testing::internal::GetCapturedStderr(),
                            testing::HasSubstr("Failed to remove \"/tmp/d/g\": Read-only file system"));
                // /tmp itself is writable, so the read-only mount plays no part here: the call
                // fails because the path is a directory.
                EXPECT_EQ(unlink_or_warn("/tmp/d"), -EISDIR);
        }));
}

TEST_F(FsScratch, UnlinkAndFree) {
        ASSERT_EQ(close(openat(dfd.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        {
                // The destructor runs after errno is set, and it unlinks the file and frees the
                // path. The check after the block shows that this cleanup leaves the errno of the
                // surrounding code intact.
                UnlinkingPath p{strdup(at("f").c_str())};
                errno = EXDEV;
        }
        EXPECT_EQ(errno, EXDEV);
        EXPECT_NE(faccessat(dfd.get(), "f", F_OK, 0), 0);
        // The file no longer exists, so the unlink fails, but the string is freed and NULL
        // returned all the same. The path must come from malloc(), hence strdup(). NULL is
        // accepted and does nothing.
        EXPECT_EQ(unlink_and_free(strdup(at("f").c_str())), nullptr);
        EXPECT_EQ(unlink_and_free(nullptr), nullptr);
}

TEST_F(FsScratch, UnlinkIfSocketKeepsEverythingElse) {
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        std::string sock = at("sock");
        // Strictly less, so that at least one zero byte of the cleared structure remains behind
        // the copied path as its terminator.
        ASSERT_LT(sock.size(), sizeof(un.sun_path));
        memcpy(un.sun_path, sock.c_str(), sock.size());
        {
                // Closing the socket at the end of the block doesn't remove the name that bind()
                // created, so a stale socket file is left for the test.
                OwnedFd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                ASSERT_EQ(bind(s.get(), reinterpret_cast<struct sockaddr *>(&un), sizeof(un)), 0);
        }
        vxtest::write_file(at("file"), "data");
        ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
        // Points at the socket on purpose: -ENOTSOCK for this name shows that the link itself is
        // examined and not what it leads to.
        ASSERT_EQ(symlink(sock.c_str(), at("link").c_str()), 0);
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);

        for (const char *name : {"file", "dir", "link", "fifo"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(unlink_if_socket(at(name).c_str()), -ENOTSOCK);
                EXPECT_TRUE(vxtest::exists(at(name)));
        }
        EXPECT_EQ(unlink_if_socket(at("sock").c_str()), 0);
        EXPECT_FALSE(vxtest::exists(at("sock")));
        // A missing name is an error here, whereas unlink_or_warn() treats it as success.
        EXPECT_EQ(unlink_if_socket(at("sock").c_str()), -ENOENT);
        EXPECT_EQ(vxtest::read_file(at("file")), "data");
}

TEST_F(FsScratch, RmdirParents) {
        // The working directory is changed further down and belongs to the process, so a child
        // keeps the change away from other tests.
        vxtest::run_in_child([&] {
                std::filesystem::create_directories(at("a/b/c/d"));
                ASSERT_EQ(close(openat(dfd.get(), "a/b/keep", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);

                // c goes, b is not empty; a and d are never touched.
                EXPECT_EQ(rmdir_parents(at("a/b/c/d").c_str(), at("a").c_str()), -ENOTEMPTY);
                EXPECT_TRUE(std::filesystem::exists(at("a/b/c/d")));
                // While d existed, c wasn't empty and the first call removed nothing. Now c can
                // go, and the climb stops at b because of "keep"; what was removed before the
                // error stays removed.
                ASSERT_EQ(rmdir(at("a/b/c/d").c_str()), 0);
                EXPECT_EQ(rmdir_parents(at("a/b/c/d").c_str(), at("a").c_str()), -ENOTEMPTY);
                EXPECT_FALSE(std::filesystem::exists(at("a/b/c")));
                EXPECT_TRUE(std::filesystem::exists(at("a/b/keep")));

                ASSERT_EQ(unlinkat(dfd.get(), "a/b/keep", 0), 0);
                std::filesystem::create_directories(at("a/b/c"));
                // The path given needn't exist, only its parents matter: c and b are removed, and
                // the stop directory a is kept.
                EXPECT_EQ(rmdir_parents(at("a/b/c/d").c_str(), at("a").c_str()), 0);
                EXPECT_FALSE(std::filesystem::exists(at("a/b")));
                EXPECT_TRUE(std::filesystem::exists(at("a")));

                // A relative path goes up to its first component, never to the working directory.
                ASSERT_EQ(fchdir(dfd.get()), 0);
                std::filesystem::create_directories(at("r/s"));
                // The stop directory doesn't occur in this path, so the climb ends when the
                // components run out: first r/s is removed, then r.
                EXPECT_EQ(rmdir_parents("r/s/t", "/nowhere"), 0);
                EXPECT_FALSE(std::filesystem::exists(at("r")));
                EXPECT_TRUE(std::filesystem::exists(dir));

                // A ".." in either path is refused, since comparing and shortening paths as text
                // would go wrong with it. An empty path is refused too.
                EXPECT_EQ(rmdir_parents("/x/../y", "/"), -EINVAL);
                EXPECT_EQ(rmdir_parents("/x/y", "/x/.."), -EINVAL);
                EXPECT_EQ(rmdir_parents("", "/"), -EINVAL);
        });
}

TEST_F(FsScratch, PosixFallocateLoop) {
        OwnedFd f{openat(dfd.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0644)};
        ASSERT_TRUE(f);
        // Offset and length add up: 4096 + 8192 gives a file of 12288 bytes, including the part
        // before the offset.
        EXPECT_EQ(posix_fallocate_loop(f.get(), 4096, 8192), 0);
        struct stat st;
        ASSERT_EQ(fstat(f.get(), &st), 0);
        EXPECT_EQ(st.st_size, 4096 + 8192);

        run_in_child([&] {
                // Every attempt is interrupted here, so the retrying has to be limited; with an
                // endless loop this child would hang instead of getting -EINTR.
                ASSERT_EQ(install_seccomp_faults({{SYS_fallocate, EINTR}}), 0);
                EXPECT_EQ(posix_fallocate_loop(f.get(), 0, 65536), -EINTR);
        });
        OwnedFd ro{openat(dfd.get(), "f", O_RDONLY | O_CLOEXEC)};
        // posix_fallocate() returns its errors as positive numbers, while this wrapper gives the
        // usual negative form.
        EXPECT_EQ(posix_fallocate_loop(ro.get(), 0, 65536), -EBADF);
}

TEST(ParseCifsService, Table) {
        // The first two characters must be the same, both "/" or both "\", and they fix the
        // separator for the rest; "\/foo/bar" is refused. Host and service are required and the
        // path is optional, but a separator after the service with nothing behind it is an error.
        // In the path, backslashes become slashes, repeated slashes and "." vanish, and ".." is
        // refused: "//foo/bar///a//b/" gives "a/b".
        static const struct {
                const char *s;
                int r;
                const char *host, *service, *path; // path NULL: none
        } cases[] = {
                {"//foo/bar", 0, "foo", "bar", nullptr},
                {"//foo.example/share", 0, "foo.example", "share", nullptr},
                {"\\\\foo\\bar\\dir\\file", 0, "foo", "bar", "dir/file"},
                {"//foo/bar///a//b/", 0, "foo", "bar", "a/b"},
                {"//foo/bar/./x", 0, "foo", "bar", "x"},
                {"\\\\foo\\bar\\\\x/y", 0, "foo", "bar", "x/y"},
                {"\\\\f\\T\\/etc", 0, "f", "T", "/etc"}, // only the separators are skipped, a "/" stays
                {"//foo", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo/", -EINVAL, nullptr, nullptr, nullptr},
                {"///bar", -EINVAL, nullptr, nullptr, nullptr},
                {"/foo/bar", -EINVAL, nullptr, nullptr, nullptr},
                {"\\/foo/bar", -EINVAL, nullptr, nullptr, nullptr},
                {"foo/bar", -EINVAL, nullptr, nullptr, nullptr},
                {"", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo_x/bar", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo/..", -EINVAL, nullptr, nullptr, nullptr},
                {"\\\\foo\\bar/x", -EINVAL, nullptr, nullptr, nullptr}, // "/" is not the separator here
                {"//foo/bar/../x", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo/bar/a/../b", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo/bar/", -EINVAL, nullptr, nullptr, nullptr},
                {"//foo/bar///", -EINVAL, nullptr, nullptr, nullptr},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *> ph, psv, pp;
                ASSERT_EQ(parse_cifs_service(c.s, ph.put(), psv.put(), pp.put()), c.r) << c.s;
                // Failure may come late: in "//foo/bar/../x" host and service are fine and only
                // the path is bad. Even then none of the three outputs may be set, or a caller
                // would be left with strings to free after an error.
                if (c.r < 0) {
                        EXPECT_TRUE(ph.untouched()) << c.s;
                        EXPECT_TRUE(psv.untouched()) << c.s;
                        EXPECT_TRUE(pp.untouched()) << c.s;
                        continue;
                }
                char *h = ph.take(), *sv = psv.take(), *p = pp.take();
                EXPECT_STREQ(h, c.host) << c.s;
                EXPECT_STREQ(sv, c.service) << c.s;
                // EXPECT_STREQ takes NULL as equal only to NULL, so a service without a path must
                // store NULL and not an empty string. free() accepts that as well.
                EXPECT_STREQ(p, c.path) << c.s;
                free(h);
                free(sv);
                free(p);
        }
        EXPECT_EQ(parse_cifs_service(nullptr, nullptr, nullptr, nullptr), -EINVAL);
        // Every output is optional.
        EXPECT_EQ(parse_cifs_service("//foo/bar/x", nullptr, nullptr, nullptr), 0);
        char *p = nullptr;
        // Asking for the path alone also works, with the host and service results dropped.
        ASSERT_EQ(parse_cifs_service("//foo/bar/x", nullptr, nullptr, &p), 0);
        EXPECT_STREQ(p, "x");
        free(p);
}

} // namespace
