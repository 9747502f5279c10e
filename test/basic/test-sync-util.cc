// Flushing to disk: which descriptor each call flushes, special files, the working directory and a missing /proc.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "log.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "sync-util.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SyscallFault;
using vxtest::TempDir;

// The lowest free descriptor number: unchanged across a call that closes all it opened.
int next_fd() {
        // With a minimum of 0 the kernel hands back the lowest number not in use: with 0 to 5 and
        // 7 open, that is 6. Descriptor 0 must itself be open, or the duplication fails and the
        // expectation below reports it.
        int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        close(fd);
        // The number is free again by now, so it serves both as a baseline for leak checks and as
        // a descriptor known to be closed, as long as nothing is opened in between.
        return fd;
}

// A fault that refuses `call` on descriptor `fd` only.
SyscallFault on_fd(long call, int fd, int error) {
        // The descriptor is the first argument of both fsync() and syncfs(), the two calls faulted
        // here. It must not be negative: the cast would sign-extend it beyond 32 bits.
        return {call, error, 0, 0xffffffffu, static_cast<uint64_t>(fd)};
}

// Gives each test a fresh directory "d" with a regular file, a FIFO, a symlink to the file and a
// symlink to nothing, plus open descriptors for "d" and "f". A failed assertion in the setup keeps
// the test body from running.
class SyncScratch : public ::testing::Test {
      protected:
        void SetUp() override {
                ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
                dir = OwnedFd{open((tmp / "d").c_str(), O_DIRECTORY | O_CLOEXEC)};
                file = OwnedFd{open((tmp / "d/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)};
                ASSERT_TRUE(dir && file);
                ASSERT_EQ(mkfifo((tmp / "d/fifo").c_str(), 0600), 0);
                // Relative link targets resolve from the directory holding the link, so this one
                // reaches d/f whatever the working directory is.
                ASSERT_EQ(symlink("f", (tmp / "d/link").c_str()), 0);
                ASSERT_EQ(symlink("missing", (tmp / "d/dangling").c_str()), 0);
        }

        // Declared before the descriptors, so it is destroyed after them and both are closed by
        // then.
        TempDir tmp{"test-sync-util"};
        OwnedFd dir, file;
};

TEST_F(SyncScratch, EverySuccessClosesWhatItOpened) {
        // O_PATH only locates the FIFO, so this open does not wait for a writer. Such a descriptor
        // cannot itself be passed to fsync().
        OwnedFd opath_fifo{openat(dir.get(), "fifo", O_PATH | O_CLOEXEC)};
        // O_PATH together with O_NOFOLLOW yields a descriptor for the symlink itself instead of
        // for "f".
        OwnedFd opath_link{openat(dir.get(), "link", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        ASSERT_TRUE(opath_fifo && opath_link);
        // Taken once the two extra descriptors are open, so they belong to the baseline compared
        // at the end.
        int before = next_fd();
        EXPECT_EQ(fsync_full(file.get()), 0);
        EXPECT_EQ(fsync_full(dir.get()), 0);
        EXPECT_EQ(fsync_directory_of_file(file.get()), 0);
        EXPECT_EQ(fsync_directory_of_file(dir.get()), 0);
        // Opened by name: their directory can be found and is flushed.
        EXPECT_EQ(fsync_directory_of_file(opath_fifo.get()), 0);
        EXPECT_EQ(fsync_directory_of_file(opath_link.get()), 0);
        for (const char *p : {"", "f", "link"}) {
                SCOPED_TRACE(p);
                EXPECT_EQ(fsync_path_at(dir.get(), p), 0);
                EXPECT_EQ(fsync_parent_at(dir.get(), p), 0);
                EXPECT_EQ(syncfs_path(dir.get(), p), 0);
        }
        // Opened without blocking for a writer.
        EXPECT_EQ(fsync_parent_at(dir.get(), "fifo"), 0);
        EXPECT_EQ(syncfs_path(dir.get(), "fifo"), 0);
        EXPECT_EQ(fsync_path_at(dir.get(), nullptr), 0);
        EXPECT_EQ(fsync_path_and_parent_at(dir.get(), ""), 0);
        EXPECT_EQ(fsync_path_and_parent_at(dir.get(), nullptr), 0);
        EXPECT_EQ(fsync_path_and_parent_at(dir.get(), "f"), 0);
        EXPECT_EQ(fsync_path_at(AT_FDCWD, (tmp / "d/f").c_str()), 0);
        EXPECT_EQ(next_fd(), before);
}

TEST_F(SyncScratch, SpecialFilesHaveNoDirectoryToFlush) {
        // On Linux, opening a FIFO for both reading and writing does not wait for a peer. Unlike
        // the O_PATH descriptor in the test above, this one refers to the opened pipe, and the
        // directory lookup is expected to refuse it.
        OwnedFd fifo{openat(dir.get(), "fifo", O_RDWR | O_CLOEXEC)};
        OwnedFd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
        ASSERT_TRUE(fifo && null);
        for (int fd : {fifo.get(), null.get()}) {
                SCOPED_TRACE(fd);
                EXPECT_EQ(fsync_directory_of_file(fd), -ENOTTY);
                // The file's own fsync decides.
                int own = fsync(fd) < 0 ? -errno : 0;
                EXPECT_EQ(fsync_full(fd), own);
        }
}

TEST_F(SyncScratch, Errors) {
        struct Case {
                const char *path;
                int error;
        } cases[] = {{"missing", -ENOENT}, {"f/x", -ENOTDIR}};
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                EXPECT_EQ(fsync_path_at(dir.get(), c.path), c.error);
                EXPECT_EQ(syncfs_path(dir.get(), c.path), c.error);
                EXPECT_EQ(fsync_path_and_parent_at(dir.get(), c.path), c.error);
        }
        EXPECT_EQ(fsync_path_at(dir.get(), "dangling"), -ENOENT);
        EXPECT_EQ(syncfs_path(dir.get(), "dangling"), -ENOENT);
        // These do not follow a final symlink.
        EXPECT_EQ(fsync_path_and_parent_at(dir.get(), "link"), -ELOOP);
        EXPECT_EQ(fsync_path_and_parent_at(dir.get(), "dangling"), -ELOOP);
        // Only the entry has to exist, not what it points to. A name with no entry fails, even
        // though the directory that would hold it is there.
        EXPECT_EQ(fsync_parent_at(dir.get(), "dangling"), 0);
        EXPECT_EQ(fsync_parent_at(dir.get(), "missing"), -ENOENT);

        // A non-negative number that is not open gives an ordinary error, whereas a negative one
        // trips an assertion.
        int closed = next_fd();
        EXPECT_EQ(fsync_directory_of_file(closed), -EBADF);
}

using SyncScratchDeathTest = SyncScratch;
TEST_F(SyncScratchDeathTest, NegativeDescriptor) {
        EXPECT_DEATH(fsync_directory_of_file(-1), assertion_failed("fd >= 0"));
}

// Which descriptor each call flushes, told apart by refusing fsync() with a different error for each.
TEST_F(SyncScratch, FlushesTheRightDescriptor) {
        run_in_child([this] {
                // Installed in a child because a seccomp filter cannot be removed again. EIO marks
                // the held file, EROFS the held directory, and ENOSPC any other descriptor, so the
                // error returned names the one that was flushed.
                ASSERT_EQ(install_seccomp_faults({on_fd(SYS_fsync, file.get(), EIO),
                                                  on_fd(SYS_fsync, dir.get(), EROFS),
                                                  on_fd(SYS_syncfs, dir.get(), EDQUOT),
                                                  {SYS_fsync, ENOSPC}}),
                          0);
                // The file's error wins over its directory's.
                EXPECT_EQ(fsync_full(file.get()), -EIO);
                // The directory of the file, and the parent of a directory, are opened anew.
                EXPECT_EQ(fsync_directory_of_file(file.get()), -ENOSPC);
                EXPECT_EQ(fsync_directory_of_file(dir.get()), -ENOSPC);
                EXPECT_EQ(fsync_parent_at(dir.get(), ""), -ENOSPC);
                // The parent of "f" is "d" itself, yet the result is not EROFS: the directory is
                // flushed through a new descriptor, not through the one passed in.
                EXPECT_EQ(fsync_parent_at(dir.get(), "f"), -ENOSPC);
                // An empty path means the descriptor itself.
                EXPECT_EQ(fsync_path_at(dir.get(), ""), -EROFS);
                EXPECT_EQ(fsync_path_at(dir.get(), nullptr), -EROFS);
                // The directory's own flush fails first; had the parent been flushed before it,
                // the result would be ENOSPC.
                EXPECT_EQ(fsync_path_and_parent_at(dir.get(), ""), -EROFS);
                EXPECT_EQ(syncfs_path(dir.get(), ""), -EDQUOT);
                EXPECT_EQ(fsync_path_at(dir.get(), "f"), -ENOSPC);
                // The syncfs() fault covers the held directory only, so the newly opened "f" goes
                // through to the real call.
                EXPECT_EQ(syncfs_path(dir.get(), "f"), 0);
                // A special file's missing directory is no error, its own fsync's is.
                OwnedFd fifo{openat(dir.get(), "fifo", O_RDWR | O_CLOEXEC)};
                ASSERT_TRUE(fifo);
                EXPECT_EQ(fsync_full(fifo.get()), -ENOSPC);
        });
}

TEST_F(SyncScratch, WorkingDirectory) {
        run_in_child([this] {
                // The working directory belongs to the whole process, so it is changed in the
                // child only.
                ASSERT_EQ(fchdir(dir.get()), 0);
                EXPECT_EQ(fsync_parent_at(AT_FDCWD, ""), 0);
                EXPECT_EQ(fsync_parent_at(AT_FDCWD, nullptr), 0);
                EXPECT_EQ(fsync_path_at(AT_FDCWD, ""), 0);
                EXPECT_EQ(fsync_path_and_parent_at(AT_FDCWD, nullptr), 0);
                EXPECT_EQ(syncfs_path(AT_FDCWD, ""), 0);
                EXPECT_EQ(fsync_parent_at(AT_FDCWD, "f"), 0);
                EXPECT_EQ(fsync_path_and_parent_at(AT_FDCWD, "f"), 0);

                // Every one of them opens "." or ".." and flushes that; none touches the descriptors we hold.
                ASSERT_EQ(install_seccomp_faults({on_fd(SYS_fsync, dir.get(), EROFS), {SYS_fsync, ENOSPC}}), 0);
                // Measured again with the faults in place, to check that the failing paths close
                // what they opened too.
                int before = next_fd();
                EXPECT_EQ(fsync_parent_at(AT_FDCWD, ""), -ENOSPC);
                EXPECT_EQ(fsync_path_at(AT_FDCWD, ""), -ENOSPC);
                EXPECT_EQ(next_fd(), before);
        });
}

TEST(SyncWithoutProc, NothingToFlushForAFileIsSuccess) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd file{open("/tmp/f", O_CREAT | O_RDWR | O_CLOEXEC, 0644)};
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                OwnedFd dir{open("/tmp/d", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(file && dir);
                // Mounts can be stacked on one path, so this detaches them until the call fails.
                // MNT_DETACH works even while the mount is busy.
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                ASSERT_NE(access("/proc/self", F_OK), 0);

                log_set_target(LOG_TARGET_CONSOLE);
                log_set_max_level(LOG_DEBUG);
                log_open();
                // Every fsync() is now refused, so a result of 0 below means that none was
                // attempted.
                ASSERT_EQ(install_seccomp_faults({on_fd(SYS_fsync, file.get(), EIO), {SYS_fsync, ENOSPC}}), 0);

                testing::internal::CaptureStderr();
                EXPECT_EQ(fsync_directory_of_file(file.get()), 0);
                EXPECT_THAT(testing::internal::GetCapturedStderr(),
                            testing::HasSubstr("Failed to query /proc/self/fd/" + std::to_string(file.get()) +
                                               ", ignoring"));
                // The failed directory lookup is ignored, but the file's own flush still takes
                // place and its error is returned.
                EXPECT_EQ(fsync_full(file.get()), -EIO);
                // A directory's parent is reached through ".." and needs no /proc.
                EXPECT_EQ(fsync_directory_of_file(dir.get()), -ENOSPC);
        }));
}

} // namespace
