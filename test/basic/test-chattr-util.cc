// Inode attribute flags, on tmpfs, which keeps some flags (no-atime, no-dump) and refuses the others.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "chattr-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::install_seccomp_faults;
using vxtest::run_in_child;

// Reads the flags with a plain ioctl instead of the functions under test, so the expected values
// do not depend on them. The EXPECT macros do not return: if the open or the ioctl fails, the test
// is marked failed and the caller still goes on with a value, normally the initial 0.
unsigned flags_of(const char *path) {
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        EXPECT_TRUE(fd) << path;
        unsigned f = 0;
        EXPECT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &f), 0) << strerror(errno);
        return f;
}

// Runs body in the private /tmp, which holds a file "f" and a directory "d"; skips where tmpfs has no inode flags.
void in_tmpfs(const std::function<void()> &body) {
        // The ASSERT and GTEST_SKIP macros return from this lambda, so a failed setup or a skip
        // means that body is never run.
        vxtest::run_in_private_tmp([&] {
                OwnedFd f{open("/tmp/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(f);
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                unsigned probe = 0;
                // Only reading is probed here. Which flags can be set is left to the bodies.
                if (ioctl(f.get(), FS_IOC_GETFLAGS, &probe) < 0)
                        GTEST_SKIP() << "tmpfs without inode flags: " << strerror(errno);
                body();
        });
}

TEST(Chattr, SetsAndClearsUnderTheMask) {
        in_tmpfs([] {
                // The nonzero start values expose outputs that are never written: with both left
                // at 1, the check of final below would compare 1 with 0x81 and fail.
                unsigned prev = 1, final = 1;
                // The arguments after the path are the value and the mask: bits in the mask take
                // their state from the value, the others stay as they are. A return of 1 means
                // that the flags were changed. From flags 0, value 0xc0 under mask 0x80 gives
                // 0x80.
                EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", FS_NOATIME_FL | FS_NODUMP_FL, FS_NOATIME_FL, &prev, &final,
                                      (ChattrFlags) 0),
                          1);
                EXPECT_EQ(prev & FS_NOATIME_FL, 0u);
                EXPECT_EQ(final, prev | FS_NOATIME_FL); // FS_NODUMP_FL is outside the mask
                EXPECT_EQ(flags_of("/tmp/f"), final);

                // Nothing to change: 0, both outputs the current flags.
                prev = final = 0;
                // The file still has FS_NOATIME_FL from the call above, so a correct output is at
                // least 0x80 and differs from the 0 just stored.
                EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", FS_NOATIME_FL, FS_NOATIME_FL, &prev, &final, (ChattrFlags) 0),
                          0);
                EXPECT_EQ(prev, flags_of("/tmp/f"));
                EXPECT_EQ(final, prev);

                // Relative to a directory, and through a descriptor of the directory itself (O_PATH too).
                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)}, d{open("/tmp/d", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(tmp && d);
                // Value 0 under a nonzero mask clears the bit, which counts as a change and
                // returns 1. Both outputs are optional.
                EXPECT_EQ(chattr_full(tmp.get(), "f", 0, FS_NOATIME_FL, nullptr, nullptr, (ChattrFlags) 0), 1);
                EXPECT_EQ(flags_of("/tmp/f") & FS_NOATIME_FL, 0u);
                // With a null path the descriptor itself is the target. The kernel refuses ioctls
                // on an O_PATH descriptor, so success here means it was reopened.
                EXPECT_EQ(chattr_full(d.get(), nullptr, FS_NODUMP_FL, FS_NODUMP_FL, nullptr, nullptr, (ChattrFlags) 0),
                          1);
                EXPECT_NE(flags_of("/tmp/d") & FS_NODUMP_FL, 0u);
        });
}

TEST(Chattr, OnlyRegularFilesAndDirectories) {
        in_tmpfs([] {
                ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
                ASSERT_EQ(symlink("f", "/tmp/link"), 0);
                // A marker shared by the four failing calls below; the check after them shows that
                // none of them wrote to the output.
                unsigned prev = 7;
                // A FIFO without a writer must not block the open.
                EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/fifo", FS_NOATIME_FL, FS_NOATIME_FL, &prev, nullptr,
                                      (ChattrFlags) 0),
                          -ENOTTY);
                EXPECT_EQ(chattr_full(AT_FDCWD, "/dev/null", FS_NOATIME_FL, FS_NOATIME_FL, &prev, nullptr,
                                      (ChattrFlags) 0),
                          -ENOTTY);
                // A final symlink is not followed.
                EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/link", FS_NOATIME_FL, FS_NOATIME_FL, &prev, nullptr,
                                      (ChattrFlags) 0),
                          -ELOOP);
                EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/missing", FS_NOATIME_FL, FS_NOATIME_FL, &prev, nullptr,
                                      (ChattrFlags) 0),
                          -ENOENT);
                EXPECT_EQ(prev, 7u);
                // The link points to this file, so following it would have set the flag here.
                EXPECT_EQ(flags_of("/tmp/f") & FS_NOATIME_FL, 0u);

                // Mask 0 and no outputs: no ioctl at all.
                run_in_child([] {
                        // A seccomp filter cannot be removed from a process once installed, hence
                        // the child. With every ioctl failing with EIO, a return of 0 shows that
                        // none was tried.
                        ASSERT_EQ(install_seccomp_faults({{SYS_ioctl, EIO}}), 0);
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", ~0u, 0, nullptr, nullptr, (ChattrFlags) 0), 0);
                        unsigned prev2;
                        // Asking for the previous flags forces a read even though mask 0 changes
                        // nothing, so the injected error comes through.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", ~0u, 0, &prev2, nullptr, (ChattrFlags) 0), -EIO);
                });
        });
}

TEST(Chattr, RefusedBitsAndTheFallback) {
        in_tmpfs([] {
                // One flag that tmpfs keeps and one that it refuses, so setting them together
                // fails while setting them singly succeeds in part.
                const unsigned both = FS_NOATIME_FL | FS_NOCOW_FL;
                unsigned before = flags_of("/tmp/f");

                // All at once or nothing.
                vxtest::Poisoned<unsigned> none_prev, none_final;
                EXPECT_EQ(
                        chattr_full(AT_FDCWD, "/tmp/f", both, both, none_prev.put(), none_final.put(), (ChattrFlags) 0),
                        -EOPNOTSUPP);
                EXPECT_TRUE(none_prev.untouched());
                EXPECT_TRUE(none_final.untouched());
                EXPECT_EQ(flags_of("/tmp/f"), before);

                // Bit by bit: what can be set is, and the output says so. The refused bit is logged.
                unsigned prev = 0, final = 0;
                run_in_child([&] {
                        OwnedFd err{memfd_create("stderr", MFD_CLOEXEC)};
                        ASSERT_TRUE(err);
                        // From here on descriptor 2 is the memory file, so console log output can
                        // be read back below. This happens in the child, along with the changes to
                        // the log settings.
                        ASSERT_EQ(dup2(err.get(), STDERR_FILENO), STDERR_FILENO);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_WARNING);
                        log_open();

                        // The return value is still the refusal although one bit was set; only the
                        // final output tells the caller what was achieved. From flags 0 that is
                        // 0x80, without 0x800000.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", both, both, &prev, &final,
                                              CHATTR_FALLBACK_PER_BIT | CHATTR_WARN_UNSUPPORTED),
                                  -EOPNOTSUPP);
                        EXPECT_EQ(prev, before);
                        EXPECT_EQ(final, before | FS_NOATIME_FL);
                        EXPECT_EQ(flags_of("/tmp/f"), final);

                        // At debug level without CHATTR_WARN_UNSUPPORTED: not shown at warning level.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/d", FS_NOCOW_FL, FS_NOCOW_FL, nullptr, nullptr,
                                              CHATTR_FALLBACK_PER_BIT),
                                  -EOPNOTSUPP);

                        // One byte is held back so that the zeroed buffer always ends in a
                        // terminator. Reading with pread at offset 0 matters because the
                        // descriptors share a file position, which the log writes have moved to
                        // the end.
                        char buf[4096] = {};
                        ASSERT_GE(pread(err.get(), buf, sizeof(buf) - 1, 0), 0);
                        // Comparing the whole text also proves that the second call, on /tmp/d,
                        // logged nothing at this level.
                        EXPECT_EQ(
                                std::string(buf),
                                "Unable to set file attribute 0x800000 on /tmp/f, ignoring: Operation not supported\n");
                });
        });
}

TEST(Chattr, RefusalsThatAreNotUnsupportedGiveENOANO) {
        in_tmpfs([] {
                unsigned before = flags_of("/tmp/f");
                run_in_child([&] {
                        // The rule matches on argument 1, the ioctl request, so only setting flags
                        // fails. Reading them still works, which the outputs checked below rely
                        // on.
                        ASSERT_EQ(install_seccomp_faults({{SYS_ioctl, EINVAL, 1, ~UINT64_C(0), FS_IOC_SETFLAGS}}), 0);
                        unsigned prev = 0, final = 0;
                        // Without the fallback, the kernel's own error is returned unchanged.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", FS_NOATIME_FL, FS_NOATIME_FL, &prev, &final,
                                              (ChattrFlags) 0),
                                  -EINVAL);
                        // With the fallback, the bit is tried alone and refused again, and the
                        // result becomes ENOANO instead of EINVAL. The outputs are written all the
                        // same, and both hold the old flags because no bit could be set.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", FS_NOATIME_FL, FS_NOATIME_FL, &prev, &final,
                                              CHATTR_FALLBACK_PER_BIT),
                                  -ENOANO);
                        EXPECT_EQ(prev, before);
                        EXPECT_EQ(final, before);
                });
                run_in_child([&] {
                        // A fresh child starts without the EINVAL rule of the previous one, so EIO
                        // is the only injected error.
                        ASSERT_EQ(install_seccomp_faults({{SYS_ioctl, EIO, 1, ~UINT64_C(0), FS_IOC_SETFLAGS}}), 0);
                        // Errors other than refusals end at once, fallback or not.
                        EXPECT_EQ(chattr_full(AT_FDCWD, "/tmp/f", FS_NOATIME_FL, FS_NOATIME_FL, nullptr, nullptr,
                                              CHATTR_FALLBACK_PER_BIT),
                                  -EIO);
                });
        });
}

TEST(ReadAttr, FilesDirectoriesAndTheRest) {
        in_tmpfs([] {
                // Gives the directory a nonzero flag word, so that a real read can be told from
                // the 0 that got is reset to before each call.
                ASSERT_EQ(
                        chattr_full(AT_FDCWD, "/tmp/d", FS_NODUMP_FL, FS_NODUMP_FL, nullptr, nullptr, (ChattrFlags) 0),
                        1);
                ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
                ASSERT_EQ(symlink("d", "/tmp/link"), 0);
                const unsigned want = flags_of("/tmp/d");
                ASSERT_NE(want & FS_NODUMP_FL, 0u);

                OwnedFd tmp{open("/tmp", O_DIRECTORY | O_CLOEXEC)}, d{open("/tmp/d", O_DIRECTORY | O_CLOEXEC)},
                        opath{open("/tmp/d", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(tmp && d && opath);
                unsigned got = 0;
                EXPECT_EQ(read_attr_fd(d.get(), &got), 0);
                EXPECT_EQ(got, want);
                // A null path and an empty one both mean the descriptor itself.
                for (const char *empty : {(const char *) nullptr, ""}) {
                        got = 0;
                        // The O_PATH descriptor is reopened: the ioctl refuses it as it is.
                        EXPECT_EQ(read_attr_at(opath.get(), empty, &got), 0);
                        EXPECT_EQ(got, want);
                        got = 0;
                        EXPECT_EQ(read_attr_at(d.get(), empty, &got), 0);
                        EXPECT_EQ(got, want);
                }
                got = 0;
                EXPECT_EQ(read_attr_at(tmp.get(), "d", &got), 0);
                EXPECT_EQ(got, want);
                got = 0;
                EXPECT_EQ(read_attr_at(AT_FDCWD, "/tmp/f", &got), 0);
                EXPECT_EQ(got, flags_of("/tmp/f"));
                // With AT_FDCWD and no path, the current directory is the target, so it has to be
                // the directory whose flags are known.
                ASSERT_EQ(chdir("/tmp/d"), 0);
                got = 0;
                EXPECT_EQ(read_attr_at(AT_FDCWD, nullptr, &got), 0);
                EXPECT_EQ(got, want);

                // No longer reset from here on: each call below must fail and leave the 7 in
                // place.
                got = 7;
                // O_NONBLOCK lets the read end open at once without a writer, and O_PATH does not
                // open the FIFO for I/O at all.
                OwnedFd fifo{open("/tmp/fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC)},
                        fifo_path{open("/tmp/fifo", O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(fifo && fifo_path);
                EXPECT_EQ(read_attr_fd(fifo.get(), &got), -ENOTTY);
                // Without a writer: refused, not blocked.
                EXPECT_EQ(read_attr_at(tmp.get(), "fifo", &got), -ENOTTY);
                EXPECT_EQ(read_attr_at(fifo_path.get(), nullptr, &got), -ENOTTY);
                // Following the link would have reached the directory and returned 0 with its
                // flags.
                EXPECT_EQ(read_attr_at(tmp.get(), "link", &got), -ELOOP);
                EXPECT_EQ(read_attr_at(tmp.get(), "missing", &got), -ENOENT);
                EXPECT_EQ(read_attr_at(AT_FDCWD, "/dev/null", &got), -ENOTTY);
                EXPECT_EQ(got, 7u);
        });
}

TEST(ChattrDeathTest, Preconditions) {
        // AT_FDCWD is itself negative (-100 on Linux), so a plain sign check would reject it; -5
        // is neither that nor a possible descriptor.
        EXPECT_DEATH(chattr_full(-5, "x", 0, 0, nullptr, nullptr, (ChattrFlags) 0),
                     vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
        // The output pointer is null as well, but the expected text is that of the descriptor
        // check, which therefore has to come first.
        EXPECT_DEATH(read_attr_at(-5, "x", nullptr), vxtest::assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
        EXPECT_DEATH(read_attr_fd(-1, nullptr), vxtest::assertion_failed("fd >= 0"));
}

} // namespace
