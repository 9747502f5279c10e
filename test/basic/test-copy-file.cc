// Copying files and trees: exact modes under any umask, atomic and locked copies, hard links, deny lists,
// merging, mount boundaries, depth, nodes and attributes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "btrfs-util.h"
#include "copy-file.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "hashmap.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "set.h"
#include "stat-util.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::current_umask;
using vxtest::entries;
using vxtest::exists;
using vxtest::install_seccomp_faults;
using vxtest::lstat_of;
using vxtest::mkdir_mount_tmpfs;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// Runs body in the private /tmp with umask 022. Mounted noatime, so that reading a file leaves the access time that
// a test set.
void in_tmp(const std::function<void()> &body) {
        // The ASSERT sits inside the lambda, so a failed remount returns from the lambda alone and
        // body does not run at all.
        vxtest::run_in_private_tmp([&] {
                // A remount with MS_BIND changes only the flags of this mount point, not the file
                // system below it, which is why source and type can be null.
                ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME, nullptr), 0);
                // The tests count on this exact value. It strips group and other write from any
                // mode passed to a plain create call, so 0666 would come out as 0644, and a copy
                // that let the umask through shows up as a wrong mode.
                umask(022);
                body();
        });
}

// The nanoseconds 111 and 222 are fixed on purpose: expect_times looks for the 222, so a copy that
// carries whole seconds only is caught. AT_SYMLINK_NOFOLLOW stamps a symlink itself and leaves its
// target alone.
void set_times(const std::string &path, time_t atime, time_t mtime) {
        struct timespec ts[2] = {{atime, 111}, {mtime, 222}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Fits only paths whose times come from set_times, directly or through a copy, because the
// modification time must carry its 222 nanoseconds. The access time is compared in whole seconds.
// Symlinks are examined themselves, not followed.
void expect_times(const std::string &path, time_t atime, time_t mtime) {
        struct stat st = lstat_of(path);
        EXPECT_EQ(st.st_atim.tv_sec, atime) << path;
        EXPECT_EQ(st.st_mtim.tv_sec, mtime) << path;
        EXPECT_EQ(st.st_mtim.tv_nsec, 222) << path;
}

// Shorthand for the common case: both paths are relative to the working directory, an owner and
// group of -1 keep those of the source, and no subvolume set or callbacks are given. The deny map
// stays the caller's.
int copy_tree(const char *from, const char *to, CopyFlags flags, Hashmap *deny = nullptr) {
        return copy_tree_at_full(AT_FDCWD, from, AT_FDCWD, to, (uid_t) -1, (gid_t) -1, flags, deny, nullptr, nullptr,
                                 nullptr, nullptr);
}

// Files

TEST(CopyFile, ExactModeWithoutTouchingTheUmask) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data", 0600));
                // With umask 022 a plain create would turn 0666 into 0644, so that value shows
                // whether the umask leaks in. 04711 adds the set-user-ID bit, which a chown done
                // after the chmod would clear.
                for (mode_t mode : {0666u, 0755u, 04711u}) {
                        SCOPED_TRACE(mode);
                        // O_EXCL needs the name to be free. In the first round there is nothing to
                        // remove and the error is ignored.
                        unlink("dst");
                        EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", O_EXCL, mode, 0, 0, (CopyFlags) 0,
                                                    nullptr, nullptr),
                                  0);
                        EXPECT_EQ(lstat_of("dst").st_mode & 07777, mode);
                        EXPECT_EQ(vxtest::read_file("dst"), "data");
                        // Catches an implementation that reaches the exact mode by clearing the
                        // process umask and not putting it back.
                        EXPECT_EQ(current_umask(), 022u);
                }
                // All bits set: the source's mode; also without O_EXCL for a new file.
                unlink("dst");
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", 0, (mode_t) -1, 0, 0, (CopyFlags) 0,
                                            nullptr, nullptr),
                          0);
                // 0600 is the mode src was written with, while the previous target had 04711, so
                // the value can only come from the source.
                EXPECT_EQ(lstat_of("dst").st_mode & 07777, 0600u);
                // An existing target keeps its mode and gets the new content (with O_TRUNC).
                ASSERT_EQ(chmod("dst", 0640), 0);
                // The new content is one byte shorter than the old on purpose: without truncation,
                // writing "new" over "data" would leave "newa".
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "new", 0600));
                // The mode 0666 is passed but has no effect here, since dst exists and was set to
                // 0640 just before.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", O_TRUNC, 0666, 0, 0, (CopyFlags) 0,
                                            nullptr, nullptr),
                          0);
                EXPECT_EQ(lstat_of("dst").st_mode & 07777, 0640u);
                EXPECT_EQ(vxtest::read_file("dst"), "new");
                EXPECT_EQ(current_umask(), 022u);
        });
}

// Each case must fail with its exact error and leave the directory as it was, which is checked
// once after the loop.
TEST(CopyFile, Refusals) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("old", "old"));
                ASSERT_EQ(mkdir("dir", 0755), 0);
                struct Case {
                        const char *from, *to;
                        int open_flags, expected;
                };
                // The first two cases fail because of the target, the last two because of the
                // source. Both source failures name the same target "new", so neither may create
                // it.
                for (Case c : {Case{"src", "old", O_EXCL, -EEXIST}, Case{"src", "dir", 0, -EISDIR},
                               Case{"dir", "new", O_EXCL, -EISDIR}, Case{"missing", "new", O_EXCL, -ENOENT}}) {
                        SCOPED_TRACE(c.from + std::string(" -> ") + c.to);
                        EXPECT_EQ(copy_file_at_full(AT_FDCWD, c.from, AT_FDCWD, c.to, c.open_flags, 0644, 0, 0,
                                                    (CopyFlags) 0, nullptr, nullptr),
                                  c.expected);
                }
                // The EEXIST case must not have truncated or overwritten the target it refused.
                EXPECT_EQ(vxtest::read_file("old"), "old");
                EXPECT_FALSE(exists("new"));
        });
}

// Byte progress callback that cancels the copy at its first call. The tests rely on the negative
// value coming back unchanged as the result of the whole copy, and on the callback being reached
// only when there are bytes to copy.
int fail_progress(uint64_t, void *) {
        return -ECANCELED;
}

TEST(CopyFile, FailedCopyRemovesOnlyWhatItCreated) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                // O_EXCL guarantees that this call made the target, so the failure has to take it
                // away again.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "new", O_EXCL, 0644, 0, 0, (CopyFlags) 0,
                                            fail_progress, nullptr),
                          -ECANCELED);
                EXPECT_FALSE(exists("new"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("old", "old"));
                // Without O_EXCL the existing file is opened, so a failure must not delete it.
                // Just its existence is checked, not what it contains after the broken-off copy.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "old", 0, 0644, 0, 0, (CopyFlags) 0,
                                            fail_progress, nullptr),
                          -ECANCELED);
                EXPECT_TRUE(exists("old"));
        });
}

// Byte progress callback that removes the source in the middle of a copy; userdata is its path,
// relative to the working directory. A second call would find no file and return -ENOENT, so the
// tests depend on their four byte source causing a single call.
int unlink_source(uint64_t, void *userdata) {
        return unlink(static_cast<const char *>(userdata)) < 0 ? -errno : 0;
}

TEST(CopyFile, VerifyLinked) {
        in_tmp([] {
                // The source loses its name while being copied.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                // The source is open by the time its name goes away, so reading it still works. It
                // is the flag that turns the lost name into -EIDRM, and the target made so far is
                // removed.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "new", O_EXCL, 0644, 0, 0, COPY_VERIFY_LINKED,
                                            unlink_source, (void *) "src"),
                          -EIDRM);
                EXPECT_FALSE(exists("new"));

                // The callback has deleted src, so it has to be written anew before each further
                // copy.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                OwnedFd t{open("t", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                // Here the caller opened the target, so just the error is checked and nothing is
                // said about the file "t".
                EXPECT_EQ(copy_file_fd_at_full(AT_FDCWD, "src", t.get(), COPY_VERIFY_LINKED, unlink_source,
                                               (void *) "src"),
                          -EIDRM);

                // Without the flag nobody asks.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                // O_EXCL on "new" can succeed only because the first failed copy cleaned up after
                // itself. The data still arrives in full, although the name vanished on the way.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "new", O_EXCL, 0644, 0, 0, (CopyFlags) 0,
                                            unlink_source, (void *) "src"),
                          0);
                EXPECT_EQ(vxtest::read_file("new"), "data");
        });
}

TEST(CopyFile, LockBsdHandsBackTheLockedTarget) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                // With COPY_LOCK_BSD a success is a descriptor, not 0, and the caller has to close
                // it.
                int fd = copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", O_EXCL, 0600, 0, 0, COPY_LOCK_BSD, nullptr,
                                           nullptr);
                ASSERT_GE(fd, 0);
                OwnedFd locked{fd};
                // A second open is essential: BSD locks belong to the open file description, so a
                // duplicate of the returned descriptor would share the lock and show no conflict.
                OwnedFd other{open("dst", O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(other);
                EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1);
                EXPECT_EQ(errno, EWOULDBLOCK);
                EXPECT_EQ(vxtest::read_file("dst"), "data");
                EXPECT_EQ(lstat_of("dst").st_mode & 07777, 0600u);
                // Closing the returned descriptor must free the lock. If the copy had left another
                // descriptor of the same open file around, the next flock would still fail.
                locked.reset();
                EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
        });
}

TEST(CopyFile, Atomic) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "new", 0600));
                ASSERT_EQ(mkdir("d", 0755), 0);
                // The target gets a directory of its own, so that listing it reveals a stray
                // temporary file under whatever name.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("d/t", "old"));

                // Without COPY_REPLACE an existing target is refused, and it must keep both its
                // content and its place.
                EXPECT_EQ(copy_file_atomic_at_full(AT_FDCWD, "src", AT_FDCWD, "d/t", 0640, 0, 0, (CopyFlags) 0, nullptr,
                                                   nullptr),
                          -EEXIST);
                EXPECT_EQ(vxtest::read_file("d/t"), "old");
                EXPECT_EQ(entries("d"), std::vector<std::string>{"t"}); // no temporary file left

                // Replacing puts a new file in the place of the old one, so the mode asked for
                // applies. That differs from the plain copy with O_TRUNC, where an existing target
                // keeps its own mode.
                EXPECT_EQ(copy_file_atomic_at_full(AT_FDCWD, "src", AT_FDCWD, "d/t", 0751, 0, 0,
                                                   COPY_REPLACE | COPY_FSYNC_FULL, nullptr, nullptr),
                          0);
                EXPECT_EQ(vxtest::read_file("d/t"), "new");
                EXPECT_EQ(lstat_of("d/t").st_mode & 07777, 0751u);
                EXPECT_EQ(entries("d"), std::vector<std::string>{"t"});
                EXPECT_EQ(current_umask(), 022u);

                // A failed copy leaves nothing behind either.
                EXPECT_EQ(copy_file_atomic_at_full(AT_FDCWD, "src", AT_FDCWD, "d/u", 0640, 0, 0, (CopyFlags) 0,
                                                   fail_progress, nullptr),
                          -ECANCELED);
                // The unchanged listing proves two things at once: "u" was not created, and no
                // temporary file is left.
                EXPECT_EQ(entries("d"), std::vector<std::string>{"t"});
        });
}

TEST(CopyFile, IntoDescriptorKeepsDeviceAttributes) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                ASSERT_EQ(setxattr("src", "user.k", "v", 1, 0), 0);
                // These times differ from those given to the device below, so a mix-up between
                // source and target cannot pass unnoticed.
                ASSERT_NO_FATAL_FAILURE(set_times("src", 2000, 1000));
                // Device 1:3 is the null device on Linux. It swallows the data, so the copy itself
                // succeeds, and what is tested is that the node does not take over the times of
                // the source. Making the node needs privileges.
                ASSERT_EQ(mknod("null", S_IFCHR | 0666, makedev(1, 3)), 0);
                ASSERT_NO_FATAL_FAILURE(set_times("null", 6000, 5000));
                OwnedFd null{open("null", O_WRONLY | O_CLOEXEC)};
                ASSERT_TRUE(null);
                // Copying into a descriptor must not treat a device node like a fresh file: 6000
                // and 5000 have to survive, rather than turn into the 2000 and 1000 of src.
                EXPECT_EQ(copy_file_fd_at_full(AT_FDCWD, "src", null.get(), (CopyFlags) 0, nullptr, nullptr), 0);
                expect_times("null", 6000, 5000);

                // A regular target gets times and extended attributes.
                OwnedFd reg{open("reg", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                EXPECT_EQ(copy_file_fd_at_full(AT_FDCWD, "src", reg.get(), (CopyFlags) 0, nullptr, nullptr), 0);
                expect_times("reg", 2000, 1000);
                EXPECT_EQ(vxtest::read_file("reg"), "data");
                char v[8];
                // getxattr returns the length of the value, here the single byte "v", or -1 when
                // the attribute is absent.
                EXPECT_EQ(getxattr("reg", "user.k", v, sizeof(v)), 1);

                // The source must be a regular file.
                EXPECT_EQ(copy_file_fd_at_full(AT_FDCWD, "/tmp", reg.get(), (CopyFlags) 0, nullptr, nullptr), -EISDIR);
        });
}

// Reads the inode flags of path. It returns a value, so it cannot use ASSERT: a failure is
// recorded and 0 comes back. With O_NOFOLLOW a symlink cannot be opened, which makes the ioctl
// fail as well.
unsigned attrs_of(const char *path) {
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        // The kernel writes 32 bits for this request, although its macro is declared with long, so
        // an unsigned is the right size.
        unsigned a = 0;
        EXPECT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &a), 0) << path;
        return a;
}

TEST(CopyFile, InodeAttributes) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                {
                        // Support for inode flags on tmpfs depends on the kernel, so it is tried
                        // on the source first. The skip leaves the lambda, and nothing follows it
                        // in the test.
                        OwnedFd probe{open("src", O_RDONLY | O_CLOEXEC)};
                        unsigned a;
                        if (ioctl(probe.get(), FS_IOC_GETFLAGS, &a) < 0)
                                GTEST_SKIP() << "tmpfs without inode flags";
                }
                // One attribute of the early set, one applied after the data; only the masked ones.
                const unsigned flags = FS_NOATIME_FL | FS_NODUMP_FL | FS_APPEND_FL;
                // flags holds three bits but the mask just two, so FS_APPEND_FL is asked for and
                // must still be ignored.
                EXPECT_EQ(copy_file_at_full(AT_FDCWD, "src", AT_FDCWD, "a", O_EXCL, 0644, flags,
                                            FS_NOATIME_FL | FS_NODUMP_FL, (CopyFlags) 0, nullptr, nullptr),
                          0);
                // Masking with all three flags lets a wrongly applied FS_APPEND_FL show up, while
                // other bits the file system may set stay out of the comparison.
                EXPECT_EQ(attrs_of("a") & flags, FS_NOATIME_FL | FS_NODUMP_FL);
                EXPECT_EQ(vxtest::read_file("a"), "data");
                // The same rule for the atomic variant, which takes the flags and the mask in the
                // same order.
                EXPECT_EQ(copy_file_atomic_at_full(AT_FDCWD, "src", AT_FDCWD, "b", 0644, flags,
                                                   FS_NOATIME_FL | FS_NODUMP_FL, (CopyFlags) 0, nullptr, nullptr),
                          0);
                EXPECT_EQ(attrs_of("b") & flags, FS_NOATIME_FL | FS_NODUMP_FL);
        });
}

TEST(CopyXattr, UserNamespaceUnlessAll) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("a", ""));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("b", ""));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("c", ""));
                ASSERT_EQ(setxattr("a", "user.one", "1", 1, 0), 0);
                // Setting a trusted attribute needs CAP_SYS_ADMIN. Its value is two bytes long
                // against one for user.one, so the returned length tells the two apart.
                ASSERT_EQ(setxattr("a", "trusted.two", "22", 2, 0), 0);
                char v[8];
                // Without flags the trusted attribute is left out silently: the call still returns
                // 0.
                EXPECT_EQ(copy_xattr(AT_FDCWD, "a", AT_FDCWD, "b", (CopyFlags) 0), 0);
                EXPECT_EQ(getxattr("b", "user.one", v, sizeof(v)), 1);
                EXPECT_EQ(getxattr("b", "trusted.two", v, sizeof(v)), -1);
                // "c" has not been copied to before, so a trusted attribute found on it can come
                // from this call alone.
                EXPECT_EQ(copy_xattr(AT_FDCWD, "a", AT_FDCWD, "c", COPY_ALL_XATTRS), 0);
                EXPECT_EQ(getxattr("c", "trusted.two", v, sizeof(v)), 2);
                EXPECT_EQ(copy_xattr(AT_FDCWD, "missing", AT_FDCWD, "c", (CopyFlags) 0), -ENOENT);
        });
}

TEST(CopyAttributes, TimesAccessRights) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("a", ""));
                // The owner has to be set before the mode: Linux clears the set-user-ID bit of an
                // executable file when its owner changes, even for root, and 04750 would shrink to
                // 0750.
                ASSERT_EQ(chown("a", 12, 34), 0);
                ASSERT_EQ(chmod("a", 04750), 0);
                ASSERT_NO_FATAL_FAILURE(set_times("a", 200, 100));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("b", ""));
                OwnedFd a{open("a", O_RDONLY | O_CLOEXEC)}, b{open("b", O_RDWR | O_CLOEXEC)};
                EXPECT_EQ(copy_times(a.get(), b.get(), (CopyFlags) 0), 0);
                expect_times("b", 200, 100);
                // Takes over the mode, including the set-user-ID bit. The owner is not checked
                // until the copy of all rights below.
                EXPECT_EQ(copy_access(a.get(), b.get()), 0);
                EXPECT_EQ(lstat_of("b").st_mode & 07777, 04750u);
                // Undoes the result of copy_access, so that the mode seen afterwards must have
                // been set by copy_rights_with_fallback.
                ASSERT_EQ(chmod("b", 0600), 0);
                EXPECT_EQ(copy_rights_with_fallback(a.get(), b.get(), "b"), 0);
                struct stat st = lstat_of("b");
                // The 04000 bit here also proves the order inside the call: had the owner been
                // changed after the mode, the bit would be gone.
                EXPECT_EQ(st.st_mode & 07777, 04750u);
                EXPECT_EQ(st.st_uid, 12u);
                EXPECT_EQ(st.st_gid, 34u);
        });
}

// Trees

// A source tree of every kind of entry, with owners, modes, times and an attribute.
void make_tree() {
        // Needs root, for the device nodes and foreign owners, and /tmp as working directory,
        // since the socket is bound by an absolute path while the rest is relative. It uses
        // ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it fails.
        ASSERT_EQ(mkdir("src", 0750), 0);
        ASSERT_EQ(mkdir("src/sub", 0777), 0);
        // The umask cuts the 0777 of mkdir to 0755, so the mode is set again. The fifo below needs
        // the same, as its 0620 would become 0600. Such modes reveal a copy that lets the umask
        // through.
        ASSERT_EQ(chmod("src/sub", 0777), 0);
        ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/sub/file", "hello", 0604));
        ASSERT_EQ(chown("src/sub/file", 1000, 2000), 0);
        ASSERT_EQ(setxattr("src/sub/file", "user.tag", "x", 1, 0), 0);
        ASSERT_EQ(symlink("sub/file", "src/link"), 0);
        // The owner of the link differs from that of the file it points to, so a copy that follows
        // the link when changing owners is noticed.
        ASSERT_EQ(lchown("src/link", 1001, 2001), 0);
        ASSERT_EQ(mkfifo("src/fifo", 0620), 0);
        ASSERT_EQ(chmod("src/fifo", 0620), 0);
        ASSERT_EQ(mknod("src/null", S_IFCHR | 0640, makedev(1, 3)), 0);
        ASSERT_EQ(mknod("src/blk", S_IFBLK | 0600, makedev(7, 200)), 0);
        // bind creates the socket node. The descriptor closes at the end of the function, but the
        // node stays in the directory.
        OwnedFd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/tmp/src/sock");
        ASSERT_EQ(bind(s.get(), (struct sockaddr *) &sa, sizeof(sa)), 0);
        // Times come last because creating an entry updates the modification time of its
        // directory. The block device and the socket are not stamped, so the tests do not compare
        // their times.
        for (const char *p : {"src/sub/file", "src/link", "src/fifo", "src/null", "src/sub"})
                ASSERT_NO_FATAL_FAILURE(set_times(p, 2000, 1000));
        ASSERT_NO_FATAL_FAILURE(set_times("src", 4000, 3000));
}

TEST(CopyTree, KeepsEveryKindOfEntry) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(make_tree());
                ASSERT_EQ(copy_tree("src", "dst", (CopyFlags) 0), 0);
                EXPECT_EQ(current_umask(), 022u);

                // Comparing the listings catches both a missing entry and an extra one left by the
                // copy.
                EXPECT_EQ(entries("dst"), entries("src"));
                struct Expect {
                        const char *path;
                        mode_t mode;
                        uid_t uid;
                };
                // The whole st_mode is compared, so the file type is checked with the permissions.
                // Entries with owner 0 were made by root and not changed; the file with 1000 shows
                // that owners are carried over.
                for (Expect e : {Expect{"dst", S_IFDIR | 0750, 0}, Expect{"dst/sub", S_IFDIR | 0777, 0},
                                 Expect{"dst/sub/file", S_IFREG | 0604, 1000}, Expect{"dst/fifo", S_IFIFO | 0620, 0},
                                 Expect{"dst/null", S_IFCHR | 0640, 0}, Expect{"dst/blk", S_IFBLK | 0600, 0}}) {
                        SCOPED_TRACE(e.path);
                        struct stat st = lstat_of(e.path);
                        EXPECT_EQ(st.st_mode, e.mode);
                        EXPECT_EQ(st.st_uid, e.uid);
                }
                EXPECT_EQ(lstat_of("dst/sub/file").st_gid, 2000u);
                EXPECT_EQ(lstat_of("dst/null").st_rdev, makedev(1, 3));
                EXPECT_EQ(lstat_of("dst/blk").st_rdev, makedev(7, 200));
                // For the socket just the type is checked. The copy is a node that nobody listens
                // on.
                EXPECT_TRUE(S_ISSOCK(lstat_of("dst/sock").st_mode));
                EXPECT_EQ(vxtest::read_file("dst/sub/file"), "hello");
                // The text of the link must be copied as it is, not resolved or rewritten for the
                // new place.
                EXPECT_EQ(std::filesystem::read_symlink("dst/link"), "sub/file");
                EXPECT_EQ(lstat_of("dst/link").st_uid, 1001u);
                char v[4];
                EXPECT_EQ(getxattr("dst/sub/file", "user.tag", v, sizeof(v)), 1);
                // Reading dst/sub/file above did not disturb its access time, thanks to the
                // noatime mount.
                for (const char *p : {"dst/sub/file", "dst/link", "dst/fifo", "dst/null", "dst/sub"})
                        expect_times(p, 2000, 1000);
                // A directory shows these old times only if they are applied after its last child
                // was created.
                expect_times("dst", 4000, 3000);

                // The owner override applies to everything.
                ASSERT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "dst2", 7, 8, (CopyFlags) 0, nullptr, nullptr,
                                            nullptr, nullptr, nullptr),
                          0);
                // In the source the file belongs to 1000 and the link to 1001, so 7 everywhere
                // proves the override wins over the source. The link is examined itself.
                for (const char *p : {"dst2", "dst2/sub/file", "dst2/link", "dst2/fifo"}) {
                        EXPECT_EQ(lstat_of(p).st_uid, 7u) << p;
                        EXPECT_EQ(lstat_of(p).st_gid, 8u) << p;
                }

                // A single leaf, and the source given by descriptor alone.
                EXPECT_EQ(copy_tree("src/sub/file", "single", (CopyFlags) 0), 0);
                EXPECT_EQ(vxtest::read_file("single"), "hello");
                OwnedFd sub{open("src/sub", O_DIRECTORY | O_CLOEXEC)};
                // An empty source path means the directory behind the descriptor, so the content
                // of sub lands directly in "bydir".
                EXPECT_EQ(copy_tree_at_full(sub.get(), "", AT_FDCWD, "bydir", (uid_t) -1, (gid_t) -1, (CopyFlags) 0,
                                            nullptr, nullptr, nullptr, nullptr, nullptr),
                          0);
                EXPECT_EQ(vxtest::read_file("bydir/file"), "hello");
        });
}

TEST(CopyTree, HardLinks) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                ASSERT_EQ(mkdir("src/a", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/one", "1"));
                // The second name lies in a subdirectory, so the link has to be recognised across
                // directories, whichever of the two names is visited first.
                ASSERT_EQ(link("src/one", "src/a/two"), 0);
                ASSERT_EQ(mkfifo("src/f1", 0600), 0);
                // Hard links are not limited to regular files, so a fifo with two names is part of
                // the test.
                ASSERT_EQ(link("src/f1", "src/a/f2"), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/single", "s"));
                ASSERT_NO_FATAL_FAILURE(set_times("src", 400, 300));

                ASSERT_EQ(copy_tree("src", "linked", COPY_HARDLINKS), 0);
                EXPECT_EQ(entries("linked"), entries("src")); // no store left behind
                expect_times("linked", 400, 300);             // nor a trace of it in the times
                // Source and target are all on the private /tmp, so equal inode numbers mean one
                // and the same file.
                EXPECT_EQ(lstat_of("linked/one").st_ino, lstat_of("linked/a/two").st_ino);
                // Exactly two: a third link would betray a helper name still held somewhere.
                EXPECT_EQ(lstat_of("linked/one").st_nlink, 2u);
                EXPECT_EQ(lstat_of("linked/f1").st_ino, lstat_of("linked/a/f2").st_ino);
                EXPECT_EQ(lstat_of("linked/single").st_nlink, 1u);

                // Without the flag each name becomes a file of its own, with the full content and
                // a link count of 1.
                ASSERT_EQ(copy_tree("src", "plain", (CopyFlags) 0), 0);
                EXPECT_NE(lstat_of("plain/one").st_ino, lstat_of("plain/a/two").st_ino);
                EXPECT_EQ(lstat_of("plain/one").st_nlink, 1u);
                EXPECT_EQ(vxtest::read_file("plain/a/two"), "1");

                // Relative to a target directory descriptor.
                ASSERT_EQ(mkdir("out", 0755), 0);
                OwnedFd out_dir{open("out", O_DIRECTORY | O_CLOEXEC)};
                // The source is relative to the working directory but the target to out_dir, so
                // linking must use the right base for the target names.
                ASSERT_EQ(copy_tree_at_full(AT_FDCWD, "src", out_dir.get(), "t", (uid_t) -1, (gid_t) -1, COPY_HARDLINKS,
                                            nullptr, nullptr, nullptr, nullptr, nullptr),
                          0);
                EXPECT_EQ(lstat_of("out/t/one").st_ino, lstat_of("out/t/a/two").st_ino);
                EXPECT_EQ(entries("out/t"), entries("src"));
        });
}

// Adds the inode behind path to the map, with the type stored directly in the value pointer. The
// key is allocated because the map owns it and frees it. lstat makes a symlink stand for itself,
// and path must exist when this is called.
void deny(Hashmap *h, const char *path, DenyType type) {
        struct stat *st = (struct stat *) malloc(sizeof(struct stat));
        ASSERT_TRUE(st);
        ASSERT_EQ(lstat(path, st), 0);
        ASSERT_GE(hashmap_put(h, st, INT_TO_PTR(type)), 0);
}

TEST(CopyTree, DenyList) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(make_tree());
                // A distinct owner on the directory shows that denying its contents still copies
                // its own attributes.
                ASSERT_EQ(chown("src/sub", 55, 66), 0);
                ASSERT_NO_FATAL_FAILURE(set_times("src/sub", 2000, 1000));
                OwnedHashmap h{hashmap_new(&inode_hash_ops)}; // frees the keys
                ASSERT_TRUE(h);
                // DENY_INODE leaves the entry out altogether, while DENY_CONTENTS creates the
                // directory but nothing inside it.
                ASSERT_NO_FATAL_FAILURE(deny(h.get(), "src/fifo", DENY_INODE));
                ASSERT_NO_FATAL_FAILURE(deny(h.get(), "src/sub", DENY_CONTENTS));
                ASSERT_NO_FATAL_FAILURE(deny(h.get(), "src/null", DENY_CONTENTS)); // not a directory: copied

                ASSERT_EQ(copy_tree("src", "dst", (CopyFlags) 0, h.get()), 0);
                EXPECT_FALSE(exists("dst/fifo"));
                EXPECT_TRUE(exists("dst/null"));
                // file exists in src/sub, so the empty listing is the work of the deny entry.
                EXPECT_TRUE(entries("dst/sub").empty());
                struct stat st = lstat_of("dst/sub");
                EXPECT_EQ(st.st_mode & 07777, 0777u);
                EXPECT_EQ(st.st_uid, 55u);
                EXPECT_EQ(st.st_gid, 66u);
                expect_times("dst/sub", 2000, 1000);

                // The top itself.
                ASSERT_NO_FATAL_FAILURE(deny(h.get(), "src/sub/file", DENY_INODE));
                // A denied top counts as success with nothing to do: the result is 0 and no target
                // appears.
                EXPECT_EQ(copy_tree("src/sub/file", "top", (CopyFlags) 0, h.get()), 0);
                EXPECT_FALSE(exists("top"));
        });
}

TEST(CopyTree, MergeAndReplace) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/f", "new"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/g", "g"));
                ASSERT_EQ(mkdir("empty", 0700), 0);
                ASSERT_EQ(mkdir("full", 0700), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("full/f", "old"));

                // Without a merge flag even an empty existing directory is refused.
                EXPECT_EQ(copy_tree("src", "empty", (CopyFlags) 0), -EEXIST);
                // COPY_MERGE_EMPTY accepts an existing directory only while it is empty; "full"
                // already holds f.
                EXPECT_EQ(copy_tree("src", "full", COPY_MERGE_EMPTY), -EEXIST);
                EXPECT_TRUE(entries("empty").empty());

                EXPECT_EQ(copy_tree("src", "empty", COPY_MERGE_EMPTY), 0);
                EXPECT_EQ(vxtest::read_file("empty/f"), "new");
                // src has mode 0755, so 0700 shows that the target was left as it was.
                EXPECT_EQ(lstat_of("empty").st_mode & 07777, 0700u); // an existing directory keeps its mode

                // Existing files keep their content without COPY_REPLACE.
                EXPECT_EQ(copy_tree("src", "full", COPY_MERGE), 0);
                // With COPY_MERGE a name that already exists is no error: f is passed over with
                // "old" in it, and the copy goes on to add g.
                EXPECT_EQ(vxtest::read_file("full/f"), "old");
                EXPECT_EQ(vxtest::read_file("full/g"), "g");
                EXPECT_EQ(copy_tree("src", "full", COPY_MERGE | COPY_REPLACE), 0);
                EXPECT_EQ(vxtest::read_file("full/f"), "new");

                // Times of an existing directory.
                ASSERT_EQ(unlink("full/g"), 0);
                // Must come after the unlink, which itself changes the modification time of the
                // directory.
                ASSERT_NO_FATAL_FAILURE(set_times("full", 20, 10));
                // Since g was removed, the copy has to create it again, which sets the
                // modification time of "full" to now. Without the flag the old 10 would be lost.
                EXPECT_EQ(copy_tree("src", "full", COPY_MERGE | COPY_RESTORE_DIRECTORY_TIMESTAMPS), 0);
                expect_times("full", 20, 10);
        });
}

TEST(CopyTree, SameMount) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/f", "f"));
                // A separate tmpfs has its own device number, so this is the simple kind of
                // boundary.
                ASSERT_NO_FATAL_FAILURE(mkdir_mount_tmpfs("/tmp/src/mnt"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/mnt/inside", "x"));
                // A bind mount from the same file system: same device, still a mount point.
                ASSERT_EQ(mkdir("elsewhere", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("elsewhere/e", "e"));
                ASSERT_EQ(mkdir("src/bind", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/elsewhere", "/tmp/src/bind"));

                ASSERT_EQ(copy_tree("src", "dst", COPY_SAME_MOUNT), 0);
                // The mount points are left out entirely, not even created as empty directories.
                EXPECT_EQ(entries("dst"), std::vector<std::string>{"f"});

                // Without the flag the copy descends into both mounts and takes their files like
                // any others.
                ASSERT_EQ(copy_tree("src", "all", (CopyFlags) 0), 0);
                EXPECT_EQ(vxtest::read_file("all/mnt/inside"), "x");
                EXPECT_EQ(vxtest::read_file("all/bind/e"), "e");
        });
}

// Makes levels nested directories "d" below dir_fd.
void make_deep(int dir_fd, unsigned levels) {
        // Works on a duplicate, so the caller's descriptor stays open and usable. The minimum of 3
        // keeps the duplicate off the standard streams.
        OwnedFd cur{fcntl(dir_fd, F_DUPFD_CLOEXEC, 3)};
        for (unsigned i = 0; i < levels; i++) {
                ASSERT_EQ(mkdirat(cur.get(), "d", 0755), 0);
                // The next level is opened through the current descriptor before cur is replaced,
                // so the walk needs no growing path.
                cur = OwnedFd{openat(cur.get(), "d", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(cur);
        }
}

// How many nested "d" levels there are below dir_fd.
unsigned count_deep(int dir_fd) {
        // Walks on a duplicate for the same reason as make_deep, leaving the caller's descriptor
        // alone.
        OwnedFd cur{fcntl(dir_fd, F_DUPFD_CLOEXEC, 3)};
        unsigned n = 0;
        for (;;) {
                OwnedFd next{openat(cur.get(), "d", O_DIRECTORY | O_CLOEXEC)};
                // Any failed open ends the count, not just a missing level. With no "d" at all the
                // result is 0.
                if (!next)
                        return n;
                cur = std::move(next);
                n++;
        }
}

TEST(CopyTree, DepthLimit) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                OwnedFd src{open("src", O_DIRECTORY | O_CLOEXEC)};
                // 1023 levels below src make 1024 directories with the top included, the deepest
                // tree that is still copied whole.
                ASSERT_NO_FATAL_FAILURE(make_deep(src.get(), 1023));
                ASSERT_EQ(copy_tree("src", "ok", (CopyFlags) 0), 0);
                OwnedFd ok{open("ok", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(count_deep(ok.get()), 1023u);

                // One level more: that level is not created, all shallower ones are.
                ASSERT_EQ(mkdir("src2", 0755), 0);
                OwnedFd src2{open("src2", O_DIRECTORY | O_CLOEXEC)};
                // 1024 levels below the top make 1025 directories, one too many.
                ASSERT_NO_FATAL_FAILURE(make_deep(src2.get(), 1024));
                EXPECT_EQ(copy_tree("src2", "deep", (CopyFlags) 0), -ENAMETOOLONG);
                OwnedFd deep{open("deep", O_DIRECTORY | O_CLOEXEC)};
                // The error does not undo what was copied before: the target keeps 1023 levels,
                // and just the last one is missing.
                EXPECT_EQ(count_deep(deep.get()), 1023u);
        });
}

TEST(CopyTree, GracefulWarnSkipsRefusedNodes) {
        for (bool graceful : {true, false}) {
                SCOPED_TRACE(graceful);
                in_tmp([graceful] {
                        // The tree must exist before the faults are installed, because make_tree
                        // makes device nodes itself, and a seccomp filter cannot be removed from a
                        // process again.
                        ASSERT_NO_FATAL_FAILURE(make_tree());
                        // Both calls are covered, since the C library may use either one for
                        // mknod, depending on the architecture.
                        ASSERT_EQ(install_seccomp_faults({{SYS_mknodat, EPERM}, {SYS_mknod, EPERM}}), 0);
                        // The flag changes the result, not the amount of work: without it the
                        // first error is reported at the end, but the remaining entries are still
                        // copied.
                        EXPECT_EQ(copy_tree("src", "dst", graceful ? COPY_GRACEFUL_WARN : (CopyFlags) 0),
                                  graceful ? 0 : -EPERM);
                        // Everything else is copied either way.
                        EXPECT_EQ(vxtest::read_file("dst/sub/file"), "hello");
                        EXPECT_TRUE(exists("dst/link"));
                        EXPECT_FALSE(exists("dst/null"));
                        EXPECT_FALSE(exists("dst/blk"));
                });
        }
}

// What record_path collects. With stop_at left null it does not cancel the copy.
struct Seen {
        std::vector<std::string> paths;
        const char *stop_at = nullptr;
};

// Path progress callback; userdata is a Seen. The path is stored before the comparison, so the one
// that stops the copy is in the list too. Comparing through std::string matches the text, not the
// pointer.
int record_path(const char *path, const struct stat *, void *userdata) {
        Seen *s = static_cast<Seen *>(userdata);
        s->paths.push_back(path);
        return s->stop_at && s->paths.back() == s->stop_at ? -ECANCELED : 0;
}

TEST(CopyTree, PathProgress) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                ASSERT_EQ(mkdir("src/a", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/a/b", ""));
                Seen seen;
                ASSERT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", (uid_t) -1, (gid_t) -1, (CopyFlags) 0,
                                            nullptr, nullptr, record_path, nullptr, &seen),
                          0);
                // Paths are relative to the top of the source, the top itself is not reported, and
                // a directory comes before what it contains.
                EXPECT_EQ(seen.paths, (std::vector<std::string>{"a", "a/b"}));

                // "a" passes and is copied, then "a/b" cancels. The second target has a name of
                // its own, because "dst" exists by now and would be refused.
                Seen stop{{}, "a/b"};
                EXPECT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "dst2", (uid_t) -1, (gid_t) -1, (CopyFlags) 0,
                                            nullptr, nullptr, record_path, nullptr, &stop),
                          -ECANCELED);
                // An entry whose callback cancels must not be left in the target.
                EXPECT_FALSE(exists("dst2/a/b"));
        });
}

TEST(CopyTree, FailedFileCopyGoesOnWithTheRest) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0755), 0);
                // This is the one entry with bytes to copy, and therefore the one that fails.
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/data", "data"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/empty", ""));
                ASSERT_EQ(mkfifo("src/fifo", 0600), 0);
                // Only a file with bytes reaches the byte callback: it fails and is removed; the rest is copied.
                EXPECT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", (uid_t) -1, (gid_t) -1, (CopyFlags) 0,
                                            nullptr, nullptr, nullptr, fail_progress, nullptr),
                          -ECANCELED);
                // The error for "data" is kept and returned, yet the empty file and the fifo are
                // there.
                EXPECT_EQ(entries("dst"), (std::vector<std::string>{"empty", "fifo"}));
        });
}

// A file copy that fails after its target was made takes the target away again.
TEST(CopyTree, AFailedFileCopyLeavesNoFile) {
        // The expected result also selects how the failure is produced: -EIO installs a seccomp
        // fault, -EIDRM passes the callback that removes the source. A new row with another result
        // would run without any fault.
        struct {
                const char *what;
                CopyFlags flags;
                int result;
        } const rows[] = {
                {"the source lost its name meanwhile", COPY_VERIFY_LINKED, -EIDRM},
                {"the source's attributes cannot be read", CopyFlags(0), -EIO},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                in_tmp([&] {
                        ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src", "data"));
                        if (row.result == -EIO) {
                                // Fails just the one ioctl request and lets the others through.
                                // Argument 1, counted from 0, is the request number, and the mask
                                // compares its low 32 bits. Installed after the source is written,
                                // so that preparing it is not affected.
                                ASSERT_EQ(install_seccomp_faults({{.nr = SYS_ioctl,
                                                                   .error = EIO,
                                                                   .arg = 1,
                                                                   .mask = 0xffffffff,
                                                                   .value = FS_IOC_GETFLAGS}}),
                                          0);
                        }
                        // The source is a single file at the top of the tree, so the target is
                        // that file and nothing else may be left. userdata is passed in both rows,
                        // but without a callback nobody reads it.
                        EXPECT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", (uid_t) -1, (gid_t) -1, row.flags,
                                                    nullptr, nullptr, nullptr,
                                                    row.result == -EIDRM ? unlink_source : nullptr, (void *) "src"),
                                  row.result);
                        EXPECT_FALSE(exists("dst"));
                });
        }
}

TEST(CopyTree, PendingSignalCancels) {
        in_tmp([] {
                ASSERT_NO_FATAL_FAILURE(make_tree());
                sigset_t ss;
                sigemptyset(&ss);
                sigaddset(&ss, SIGTERM);
                // Blocking has to come before raise: SIGTERM then stays pending, where it would
                // otherwise end the process.
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &ss, nullptr), 0);
                ASSERT_EQ(raise(SIGTERM), 0);
                // Only a watched signal counts.
                EXPECT_EQ(copy_tree("src", "a", COPY_SIGINT), 0);
                // The signal was raised before the copy began, so a pending one is enough and no
                // handler is needed.
                EXPECT_EQ(copy_tree("src", "b", COPY_SIGTERM), -EINTR);
                sigset_t pending;
                ASSERT_EQ(sigpending(&pending), 0);
                // The copy consumed the signal, so unblocking it later would not end the process.
                EXPECT_FALSE(sigismember(&pending, SIGTERM)); // taken
        });
}

TEST(CopyTree, SubvolumeSet) {
        vxtest::TempDir tmp{"test-copy-file"};
        vxtest::FsImage img;
        // The size is 128 << 20 = 134217728 bytes, or 128 MiB. The function returns the reason
        // when no image can be made, and an empty string on success.
        if (std::string why = vxtest::make_fs_image(tmp / "btrfs.img", "btrfs", 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;

        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/b"));
                // The paths below are relative: src lies in /tmp itself and the targets lie in b,
                // on the btrfs image.
                ASSERT_EQ(chdir("/tmp"), 0);
                ASSERT_EQ(mkdir("src", 0755), 0);
                ASSERT_EQ(mkdir("src/vol", 0755), 0);
                ASSERT_EQ(mkdir("src/plain", 0755), 0);
                {
                        // btrfs takes the attribute only while the file is empty.
                        OwnedFd n{open("b/nocow", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
                        unsigned a = FS_NOCOW_FL;
                        ASSERT_EQ(ioctl(n.get(), FS_IOC_SETFLAGS, &a), 0);
                        // One byte of data, so that the later copies have something to transfer
                        // and not just an attribute.
                        ASSERT_EQ(write(n.get(), "n", 1), 1);
                }
                // Checks the starting point: if the attribute had not stuck, the checks on the
                // copies would say nothing about the copying.
                ASSERT_NE(attrs_of("b/nocow") & FS_NOCOW_FL, 0u);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/vol/f", "f"));

                // The set names directories of the source by inode. They need not be subvolumes
                // themselves, and here they are plain directories outside btrfs.
                OwnedSet subvolumes{set_new(&inode_hash_ops)};
                ASSERT_TRUE(subvolumes);
                for (const char *p : {"src", "src/vol"}) {
                        // Each key is allocated on its own and handed over to the set.
                        struct stat *st = (struct stat *) malloc(sizeof(struct stat));
                        ASSERT_EQ(lstat(p, st), 0);
                        ASSERT_GE(set_put(subvolumes.get(), st), 0);
                }
                ASSERT_EQ(copy_tree_at_full(AT_FDCWD, "src", AT_FDCWD, "b/dst", (uid_t) -1, (gid_t) -1, (CopyFlags) 0,
                                            nullptr, subvolumes.get(), nullptr, nullptr, nullptr),
                          0);
                // The two listed directories, the top included, become subvolumes in the target,
                // while "plain" is not in the set and stays an ordinary directory.
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "b/dst"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "b/dst/vol"), 1);
                EXPECT_EQ(btrfs_is_subvol_at(AT_FDCWD, "b/dst/plain"), 0);
                EXPECT_EQ(vxtest::read_file("b/dst/vol/f"), "f");

                // The no-copy-on-write attribute travels with the file, also in the file copies.
                ASSERT_EQ(copy_tree("b/nocow", "b/nocow-tree", (CopyFlags) 0), 0);
                // No attribute flags are requested in either copy, so the flag must come from the
                // source file.
                EXPECT_NE(attrs_of("b/nocow-tree") & FS_NOCOW_FL, 0u);
                ASSERT_EQ(copy_file_at_full(AT_FDCWD, "b/nocow", AT_FDCWD, "b/nocow-file", O_EXCL, 0644, 0, 0,
                                            (CopyFlags) 0, nullptr, nullptr),
                          0);
                EXPECT_NE(attrs_of("b/nocow-file") & FS_NOCOW_FL, 0u);
                // The counterpart: a file whose source lacks the attribute must not gain it.
                EXPECT_EQ(attrs_of("b/dst/vol/f") & FS_NOCOW_FL, 0u);
        }));
}

TEST(CopyDirectory, LockedAndRefusals) {
        in_tmp([] {
                ASSERT_EQ(mkdir("src", 0700), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("src/f", "f"));
                ASSERT_NO_FATAL_FAILURE(vxtest::write_file("file", "x"));
                ASSERT_EQ(symlink("src", "link"), 0);

                // As with files, COPY_LOCK_BSD makes success a descriptor that the caller owns,
                // here of the new directory.
                int fd = copy_directory_at_full(AT_FDCWD, "src", AT_FDCWD, "dst", COPY_LOCK_BSD | COPY_FSYNC_FULL,
                                                nullptr, nullptr, nullptr);
                ASSERT_GE(fd, 0);
                OwnedFd locked{fd};
                EXPECT_EQ(vxtest::read_file("dst/f"), "f");
                EXPECT_EQ(lstat_of("dst").st_mode, S_IFDIR | 0700);
                // Opened separately, because a duplicate would share the lock instead of running
                // into it.
                OwnedFd other{open("dst", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1);
                EXPECT_EQ(errno, EWOULDBLOCK);

                // Without the lock flag a success is plain 0.
                EXPECT_EQ(copy_directory_at_full(AT_FDCWD, "src", AT_FDCWD, "dst2", COPY_SYNCFS, nullptr, nullptr,
                                                 nullptr),
                          0);
                // What the refused copies leave is compared, not a name: a checkout below /tmp is bound back
                // into the private /tmp, and its first directory may have any name.
                const std::vector<std::string> before = vxtest::entries(".");
                EXPECT_EQ(copy_directory_at_full(AT_FDCWD, "file", AT_FDCWD, "x", (CopyFlags) 0, nullptr, nullptr,
                                                 nullptr),
                          -ENOTDIR);
                // The link points to a perfectly good directory, so -ELOOP shows that a symlink as
                // source is not followed.
                EXPECT_EQ(copy_directory_at_full(AT_FDCWD, "link", AT_FDCWD, "x", (CopyFlags) 0, nullptr, nullptr,
                                                 nullptr),
                          -ELOOP);
                EXPECT_EQ(vxtest::entries("."), before);
        });
}

TEST(CopyTreeDeathTest, RefusesLockBsd) {
        // The flag must be refused before any work starts, as these calls run outside the private
        // /tmp and name the real one as source. The expected text is the asserted expression
        // itself, so rewording the assertion means changing it here too.
        EXPECT_DEATH(copy_tree_at_full(AT_FDCWD, "/tmp", AT_FDCWD, "x", (uid_t) -1, (gid_t) -1, COPY_LOCK_BSD, nullptr,
                                       nullptr, nullptr, nullptr, nullptr),
                     assertion_failed("!FLAGS_SET(copy_flags, COPY_LOCK_BSD)"));
        EXPECT_DEATH(
                copy_file_atomic_at_full(AT_FDCWD, "/tmp", AT_FDCWD, "x", 0644, 0, 0, COPY_LOCK_BSD, nullptr, nullptr),
                assertion_failed("!FLAGS_SET(copy_flags, COPY_LOCK_BSD)"));
}

} // namespace
