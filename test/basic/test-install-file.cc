// Installing staged files and directories: replacement, directory exchange and its fallback, read-only, flushing.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "btrfs-util.h"
#include "fd-util.h"
#include "files.h"
#include "install-file.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::exists;
using vxtest::install_seccomp_faults;
using vxtest::lstat_of;
using vxtest::mode_of;
using vxtest::run_in_private_tmp;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// A staged directory with one file, and a non-empty old target directory with a subdirectory.
void make_dirs() {
        // The paths are relative, so the caller has to be in its private directory already. No
        // name occurs in both trees, which lets the tests tell a replacement from a merge.
        ASSERT_EQ(mkdir("new", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(vxtest::write_file("new/file", "new"));
        ASSERT_EQ(mkdir("old", 0755), 0);
        // A nested, non-empty directory means that neither rmdir() nor a plain rename over "old"
        // can succeed; the old tree has to be removed recursively.
        ASSERT_EQ(mkdir("old/sub", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(vxtest::write_file("old/sub/file", "old"));
        ASSERT_NO_FATAL_FAILURE(vxtest::write_file("old/other", "old"));
}

TEST(InstallFile, FileOverFile) {
        run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("staged", "new"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("final", "old"));

                // Without REPLACE both stay as they are.
                EXPECT_EQ(install_file(AT_FDCWD, "staged", AT_FDCWD, "final", (InstallFileFlags) 0), -EEXIST);
                EXPECT_EQ(vxtest::read_file("staged"), "new");
                EXPECT_EQ(vxtest::read_file("final"), "old");

                // The same call with REPLACE succeeds, so the refusal above came from the existing
                // target alone.
                EXPECT_EQ(install_file(AT_FDCWD, "staged", AT_FDCWD, "final", INSTALL_FILE_REPLACE), 0);
                EXPECT_FALSE(exists("staged"));
                EXPECT_EQ(vxtest::read_file("final"), "new");

                // Into a directory descriptor, no target in the way.
                ASSERT_EQ(mkdir("dir", 0755), 0);
                OwnedFd dir{open("dir", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                // The target name is resolved against the directory descriptor, the source against
                // the working directory.
                EXPECT_EQ(install_file(AT_FDCWD, "final", dir.get(), "moved", (InstallFileFlags) 0), 0);
                EXPECT_EQ(vxtest::read_file("dir/moved"), "new");

                // REPLACE concerns the target only; a missing source is still an error.
                EXPECT_EQ(install_file(AT_FDCWD, "missing", AT_FDCWD, "x", INSTALL_FILE_REPLACE), -ENOENT);
        });
}

TEST(InstallFile, DirectoryOverNonEmptyDirectory) {
        run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(make_dirs());
                EXPECT_EQ(install_file(AT_FDCWD, "new", AT_FDCWD, "old", (InstallFileFlags) 0), -EEXIST);
                EXPECT_EQ(vxtest::read_file("old/other"), "old");
                EXPECT_EQ(vxtest::read_file("new/file"), "new");

                // rename() refuses a non-empty directory as its target, so REPLACE takes more than
                // one rename here.
                EXPECT_EQ(install_file(AT_FDCWD, "new", AT_FDCWD, "old", INSTALL_FILE_REPLACE), 0);
                // After an exchange the old tree sits under the staged name, so this also checks
                // that it was cleaned up there.
                EXPECT_FALSE(exists("new"));
                EXPECT_EQ(vxtest::read_file("old/file"), "new");
                // The old contents are gone rather than merged with the new ones.
                EXPECT_FALSE(exists("old/other"));
                EXPECT_FALSE(exists("old/sub"));
        });
}

TEST(InstallFile, ReplacesAcrossTypes) {
        run_in_private_tmp([] {
                // A directory over a file, and a file over a directory tree.
                ASSERT_EQ(mkdir("d", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("d/x", "in d"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("f", "file"));
                // A plain rename() would fail with ENOTDIR here, and with EISDIR in the opposite
                // case below.
                EXPECT_EQ(install_file(AT_FDCWD, "d", AT_FDCWD, "f", INSTALL_FILE_REPLACE), 0);
                EXPECT_TRUE(S_ISDIR(lstat_of("f").st_mode));
                EXPECT_EQ(vxtest::read_file("f/x"), "in d");
                EXPECT_FALSE(exists("d"));

                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("g", "file g"));
                // "f" is now the directory installed above and still holds "x", so a whole tree
                // has to make way for a file.
                EXPECT_EQ(install_file(AT_FDCWD, "g", AT_FDCWD, "f", INSTALL_FILE_REPLACE), 0);
                EXPECT_TRUE(S_ISREG(lstat_of("f").st_mode));
                EXPECT_EQ(vxtest::read_file("f"), "file g");
                EXPECT_FALSE(exists("g"));
        });
}

TEST(InstallFile, DirectoryReplacementWithoutExchange) {
        // Where the file system refuses RENAME_EXCHANGE, the old directory is removed first; any other
        // refusal of the exchange is returned and leaves both in place.
        struct Case {
                int error;
                int expected;
        };
        // The first three errors count as "exchange not supported" and lead to the fallback. EIO
        // stands for a real failure and must not cause the old directory to be removed.
        for (Case c : {Case{EOPNOTSUPP, 0}, Case{EINVAL, 0}, Case{ENOSYS, 0}, Case{EIO, -EIO}}) {
                SCOPED_TRACE(c.error);
                run_in_private_tmp([c] {
                        ASSERT_NO_FATAL_FAILURE(make_dirs());
                        // The fault looks at argument 4 of renameat2, counted from 0, which is the
                        // flags. Only calls with RENAME_EXCHANGE fail, so the plain rename of the
                        // fallback still gets through.
                        ASSERT_EQ(
                                install_seccomp_faults({{SYS_renameat2, c.error, 4, RENAME_EXCHANGE, RENAME_EXCHANGE}}),
                                0);
                        EXPECT_EQ(install_file(AT_FDCWD, "new", AT_FDCWD, "old", INSTALL_FILE_REPLACE), c.expected);
                        if (c.expected == 0) {
                                EXPECT_FALSE(exists("new"));
                                EXPECT_EQ(vxtest::read_file("old/file"), "new");
                                EXPECT_FALSE(exists("old/sub"));
                        } else {
                                // The failed exchange is returned before anything is deleted, so a
                                // caller can try again with both trees intact.
                                EXPECT_EQ(vxtest::read_file("new/file"), "new");
                                EXPECT_EQ(vxtest::read_file("old/sub/file"), "old");
                        }
                });
        }
}

TEST(InstallFile, ReadOnlyFile) {
        run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("a", "a", 0664));
                // The write bits are taken away: 0664 without 0222 is 0444.
                EXPECT_EQ(install_file(AT_FDCWD, "a", AT_FDCWD, "b", INSTALL_FILE_READ_ONLY), 0);
                EXPECT_EQ(mode_of("b"), 0444u);

                // In place (no target), keeping the other bits.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("c", "c", 04755));
                EXPECT_EQ(install_file(AT_FDCWD, "c", AT_FDCWD, nullptr, INSTALL_FILE_READ_ONLY), 0);
                // Of 04755 only the owner's 0200 is a write bit, so 04555 remains and the setuid
                // bit survives.
                EXPECT_EQ(mode_of("c"), 04555u);

                // Already read-only: no fchmod at all (a refused one would fail the call).
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("d", "d", 0444));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("f", "f", 0644));
                // Both system calls are made to fail, so the test does not depend on which one
                // changes the mode. The files are created beforehand, out of reach of the fault.
                ASSERT_EQ(install_seccomp_faults({{SYS_fchmod, EIO}, {SYS_fchmodat, EIO}}), 0);
                // 0444 has no write bit to remove, so the call succeeds despite the fault.
                EXPECT_EQ(install_file(AT_FDCWD, "d", AT_FDCWD, "e", INSTALL_FILE_READ_ONLY), 0);
                EXPECT_EQ(mode_of("e"), 0444u);
                // 0644 needs a mode change, which runs into the fault.
                EXPECT_EQ(install_file(AT_FDCWD, "f", AT_FDCWD, "g", INSTALL_FILE_READ_ONLY), -EIO);
                // Marking comes after the rename: the writable object is at the target.
                EXPECT_FALSE(exists("f"));
                // An error therefore does not mean that the target is untouched: "g" exists, still
                // writable.
                EXPECT_EQ(mode_of("g"), 0644u);
        });
}

TEST(InstallFile, ReadOnlyDirectoryIsImmutable) {
        run_in_private_tmp([] {
                ASSERT_EQ(mkdir("d", 0755), 0);
                OwnedFd probe{open("d", O_DIRECTORY | O_CLOEXEC)};
                unsigned attrs = 0;
                // Not every file system keeps inode flags, so their support is probed before the
                // test relies on them.
                if (ioctl(probe.get(), FS_IOC_GETFLAGS, &attrs) < 0)
                        GTEST_SKIP() << "tmpfs without inode flags";
                probe.reset();

                // An immutable directory can't be renamed, so the flag has to be set after the
                // move to "e".
                EXPECT_EQ(install_file(AT_FDCWD, "d", AT_FDCWD, "e", INSTALL_FILE_READ_ONLY | INSTALL_FILE_FSYNC), 0);
                OwnedFd e{open("e", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(e);
                ASSERT_EQ(ioctl(e.get(), FS_IOC_GETFLAGS, &attrs), 0);
                EXPECT_NE(attrs & FS_IMMUTABLE_FL, 0u);
                EXPECT_EQ(mkdirat(e.get(), "x", 0755), -1);
                // EPERM comes from the immutable flag; mode bits that forbid writing would give
                // EACCES.
                EXPECT_EQ(errno, EPERM);
                // The flag would also keep the directory from being deleted. Only this bit is
                // cleared from the flags just read, so the others are written back unchanged.
                attrs &= ~FS_IMMUTABLE_FL;
                EXPECT_EQ(ioctl(e.get(), FS_IOC_SETFLAGS, &attrs), 0);
        });
}

TEST(InstallFile, ReadOnlySubvolume) {
        vxtest::TempDir tmp{"test-install-file"};
        vxtest::FsImage img;
        // The image is 128 MiB (128 << 20 bytes) and is made before the sandbox starts. A
        // non-empty string gives the reason why it could not be made, and the test is skipped.
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/b"));
                // Everything below uses relative names, which now lie on the btrfs image.
                ASSERT_EQ(chdir("/tmp/b"), 0);
                OwnedFd b{open(".", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_EQ(btrfs_subvol_make(b.get(), "staged"), 0);
                ASSERT_EQ(mkdir("plain", 0755), 0);

                EXPECT_EQ(install_file(AT_FDCWD, "staged", AT_FDCWD, "final",
                                       INSTALL_FILE_READ_ONLY | INSTALL_FILE_SYNCFS),
                          0);
                // A read-only subvolume, not an immutable directory.
                EXPECT_EQ(mkdir("final/x", 0755), -1);
                // The error tells the two kinds of protection apart: EROFS for a read-only
                // subvolume, EPERM for an immutable directory.
                EXPECT_EQ(errno, EROFS);
                OwnedFd f{open("final", O_DIRECTORY | O_CLOEXEC)};
                unsigned attrs = 0;
                ASSERT_EQ(ioctl(f.get(), FS_IOC_GETFLAGS, &attrs), 0);
                EXPECT_EQ(attrs & FS_IMMUTABLE_FL, 0u);
                // With a null name the call applies to the descriptor's own subvolume, which is
                // made writable again.
                EXPECT_EQ(btrfs_subvol_set_read_only_at(f.get(), nullptr, false), 0);

                // Any other directory becomes immutable.
                EXPECT_EQ(install_file(AT_FDCWD, "plain", AT_FDCWD, nullptr, INSTALL_FILE_READ_ONLY), 0);
                OwnedFd p{open("plain", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_EQ(ioctl(p.get(), FS_IOC_GETFLAGS, &attrs), 0);
                EXPECT_NE(attrs & FS_IMMUTABLE_FL, 0u);
                attrs &= ~FS_IMMUTABLE_FL;
                EXPECT_EQ(ioctl(p.get(), FS_IOC_SETFLAGS, &attrs), 0);
        }));
}

TEST(InstallFile, FlushesBeforeRenaming) {
        // A failed flush is returned before the rename: nothing moves.
        struct Case {
                // nr is the system call that is made to fail, and so the one this combination of
                // flags and object must use to flush.
                InstallFileFlags flags;
                long nr;
                bool directory;
        };
        // SYNCFS depends on the object: a regular file is flushed with fsync, a directory with
        // syncfs. The other two flags use fsync for both.
        for (Case c : {Case{INSTALL_FILE_FSYNC, SYS_fsync, false}, Case{INSTALL_FILE_FSYNC_FULL, SYS_fsync, false},
                       Case{INSTALL_FILE_SYNCFS, SYS_fsync, false}, Case{INSTALL_FILE_FSYNC, SYS_fsync, true},
                       Case{INSTALL_FILE_FSYNC_FULL, SYS_fsync, true}, Case{INSTALL_FILE_SYNCFS, SYS_syncfs, true}}) {
                SCOPED_TRACE(testing::Message() << c.flags << " " << c.directory);
                run_in_private_tmp([c] {
                        if (c.directory)
                                ASSERT_EQ(mkdir("s", 0755), 0);
                        else
                                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("s", "s"));
                        {
                                // Without the fault it succeeds.
                                EXPECT_EQ(install_file(AT_FDCWD, "s", AT_FDCWD, "t", c.flags), 0);
                                EXPECT_TRUE(exists("t"));
                                // Moved back so that the second call starts from the same state,
                                // with "t" absent.
                                ASSERT_EQ(rename("t", "s"), 0);
                        }
                        // Installed only after the successful run, since the filter stays in force
                        // once loaded.
                        ASSERT_EQ(install_seccomp_faults({{c.nr, EIO}}), 0);
                        EXPECT_EQ(install_file(AT_FDCWD, "s", AT_FDCWD, "t", c.flags), -EIO);
                        EXPECT_TRUE(exists("s"));
                        EXPECT_FALSE(exists("t"));
                });
        }
}

TEST(InstallFile, NoTargetOnlyPrepares) {
        run_in_private_tmp([] {
                ASSERT_EQ(mkdir("dir", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("dir/f", "f"));
                ASSERT_EQ(symlink("f", "dir/link"), 0);
                // Opening a FIFO for reading normally blocks until a writer appears. There is none
                // here, so the call has to get by without such an open.
                ASSERT_EQ(mkfifo("dir/fifo", 0600), 0);
                for (const char *name : {"f", "link", "fifo"}) {
                        SCOPED_TRACE(name);
                        OwnedFd dir{open("dir", O_DIRECTORY | O_CLOEXEC)};
                        // The name is resolved against dir, not the working directory. With a null
                        // target nothing is renamed, so each entry must still be there afterwards.
                        EXPECT_EQ(install_file(dir.get(), name, AT_FDCWD, nullptr,
                                               INSTALL_FILE_FSYNC_FULL | INSTALL_FILE_READ_ONLY),
                                  0);
                        EXPECT_TRUE(exists((std::string("dir/") + name).c_str()));
                }
                // Read-only marking doesn't touch a FIFO (nor a symlink's target).
                EXPECT_EQ(mode_of("dir/fifo"), 0600u);
                // This mode comes from the round for "f" itself: the target was marked, in place.
                EXPECT_EQ(mode_of("dir/f"), 0444u);
        });
}

TEST(UnlinkatMaybeDir, FilesAndDirectories) {
        run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("f", "f"));
                ASSERT_EQ(mkdir("d", 0755), 0);
                ASSERT_EQ(mkdir("full", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("full/x", "x"));
                EXPECT_EQ(unlinkat_maybe_dir(AT_FDCWD, "f"), 0);
                // On Linux unlink() fails with EISDIR on a directory, so this one has to be
                // removed as a directory.
                EXPECT_EQ(unlinkat_maybe_dir(AT_FDCWD, "d"), 0);
                EXPECT_FALSE(exists("f") || exists("d"));
                // The removal is not recursive: a directory with contents is refused, and its
                // contents stay the caller's business.
                EXPECT_EQ(unlinkat_maybe_dir(AT_FDCWD, "full"), -ENOTEMPTY);
                // A missing name is reported rather than taken as already removed.
                EXPECT_EQ(unlinkat_maybe_dir(AT_FDCWD, "missing"), -ENOENT);
        });
}

} // namespace
