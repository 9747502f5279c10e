// Inode and file-system questions asked of stat results, paths and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "stat-util.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::SyscallFault;

// Two separate files and a second hard link to the first, with the stat result of the first kept
// in a. Tests copy a and change one field at a time, so that a different answer can only come from
// that field.
class StatInodeSame : public ::testing::Test {
      protected:
        // A failed ASSERT here is a fatal failure in SetUp(), after which the test body is not
        // run, so tests can rely on the files and on a being filled in.
        void SetUp() override {
                for (const char *name : {"/a", "/b"})
                        vxtest::make_file(dir + name, 0600);
                ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/a-link").c_str()), 0);
                ASSERT_EQ(stat((dir + "/a").c_str(), &a), 0);
        }

        // ASSERT macros need a void function, so a failed stat is only recorded here and the
        // caller goes on with a zeroed buffer.
        struct stat lookup(const char *name) {
                struct stat st = {};
                EXPECT_EQ(stat((dir + name).c_str(), &st), 0) << name;
                return st;
        }

        vxtest::TempDir tmp{"test-stat-util"};
        // A reference into tmp, so tmp has to stay declared before it: members are initialized in
        // order of declaration.
        const std::string &dir = tmp.path();
        struct stat a = {};
};

TEST_F(StatInodeSame, RealFiles) {
        struct stat link_st = lookup("/a-link"), b = lookup("/b");
        EXPECT_TRUE(stat_inode_same(&a, &a));
        EXPECT_TRUE(stat_inode_same(&a, &link_st));
        EXPECT_FALSE(stat_inode_same(&a, &b));

        // The same inode reached through a descriptor instead of a name has to compare equal as
        // well.
        int fd = open((dir + "/a").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat via_fd;
        ASSERT_EQ(fstat(fd, &via_fd), 0);
        close(fd);
        EXPECT_TRUE(stat_inode_same(&a, &via_fd));
}

// Unset buffers never match, not even each other; nor does the same number with another type.
TEST_F(StatInodeSame, UnsetOrDifferentType) {
        struct stat zero = {};
        EXPECT_FALSE(stat_inode_same(&zero, &zero));
        EXPECT_FALSE(stat_inode_same(nullptr, &a));
        EXPECT_FALSE(stat_inode_same(&a, nullptr));

        struct stat invalid = a;
        // Device and inode number are still the real ones of a, so only the all-ones mode can turn
        // the answer to false.
        invalid.st_mode = (mode_t) -1;
        EXPECT_FALSE(stat_inode_same(&invalid, &invalid));

        struct stat no_dev = a;
        // The other half of the rule: type and inode number are valid, and a device of 0 alone
        // prevents a match.
        no_dev.st_dev = 0;
        EXPECT_FALSE(stat_inode_same(&no_dev, &no_dev));

        struct stat as_dir = a;
        // Replaces the type bits and keeps the permissions, so that the two buffers differ in
        // nothing but the file type.
        as_dir.st_mode = (a.st_mode & ~S_IFMT) | S_IFDIR;
        EXPECT_FALSE(stat_inode_same(&a, &as_dir));
        // Permission bits don't matter.
        struct stat chmodded = a;
        // Flips all nine permission bits, for example 0600 to 0177, and leaves the type bits
        // alone.
        chmodded.st_mode ^= 0777;
        EXPECT_TRUE(stat_inode_same(&a, &chmodded));
}

// A scratch directory with one inode of every kind the stat helpers tell apart.
class InodeKinds : public ::testing::Test {
      protected:
        // Link targets are relative, so the links resolve inside the scratch directory wherever
        // that is created.
        void SetUp() override {
                vxtest::write_file(dir + "/reg", "data", 0600);
                vxtest::make_file(dir + "/empty", 0600);
                ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
                ASSERT_EQ(symlink("reg", (dir + "/lnk-reg").c_str()), 0);
                ASSERT_EQ(symlink("dir", (dir + "/lnk-dir").c_str()), 0);
                ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
                // Opened for reading and not with O_PATH, because the tests also list the
                // directory through this descriptor.
                dfd.reset(open(dir.c_str(), O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(dfd);
        }
        std::string path(const char *name) const { return dir + "/" + name; }

        vxtest::TempDir tmp{"test-stat-util"};
        const std::string &dir = tmp.path();
        // Declared last and so destroyed first: the descriptor is closed before the temporary
        // directory object goes away.
        OwnedFd dfd;
};

TEST_F(InodeKinds, VerifyFamilyOnRealInodes) {
        struct Case {
                const char *name;
                bool follow;
                // What each verify function returns for the name: 0 if the type fits, otherwise an
                // error that tells what was found instead. An unfollowed link gives -ELOOP except
                // to the symlink check, while the same link followed gives the results of its
                // target.
                int regular, directory, symlink, device;
        } cases[] = {
                {"reg", false, 0, -ENOTDIR, -ENOLINK, -ENOTTY},
                {"dir", false, -EISDIR, 0, -EISDIR, -EISDIR},
                {"lnk-reg", false, -ELOOP, -ELOOP, 0, -ELOOP},
                {"lnk-reg", true, 0, -ENOTDIR, -ENOLINK, -ENOTTY},
                {"lnk-dir", true, -EISDIR, 0, -EISDIR, -EISDIR},
                {"fifo", false, -EBADFD, -ENOTDIR, -ENOLINK, -ENOTTY},
                {"missing", false, -ENOENT, -ENOENT, -ENOENT, -ENOENT},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (c.follow ? " (followed)" : ""));
                EXPECT_EQ(verify_regular_at(dfd.get(), c.name, c.follow), c.regular);
                EXPECT_EQ(verify_stat_at(dfd.get(), c.name, c.follow, stat_verify_directory, true), c.directory);
                EXPECT_EQ(verify_stat_at(dfd.get(), c.name, c.follow, stat_verify_symlink, true), c.symlink);
                EXPECT_EQ(verify_stat_at(dfd.get(), c.name, c.follow, stat_verify_device_node, true), c.device);
                // As a question: 1 or 0, only a failed stat is an error.
                int expect_dir = c.directory == -ENOENT ? -ENOENT : c.directory == 0;
                // The verify results for directories collapse to a yes or no: 0 becomes 1,
                // -ENOTDIR and -ELOOP become 0, and -ENOENT stays as it is. The variant that takes
                // a full path has to agree.
                EXPECT_EQ(is_dir_at(dfd.get(), c.name, c.follow), expect_dir);
                EXPECT_EQ(is_dir(path(c.name).c_str(), c.follow), expect_dir);
        }

        // The target is a directory, so 1 shows that the link itself was examined and not
        // followed.
        EXPECT_EQ(is_symlink(path("lnk-dir").c_str()), 1);
        EXPECT_EQ(is_symlink(path("dir").c_str()), 0);
        EXPECT_EQ(is_symlink(path("missing").c_str()), -ENOENT);
        EXPECT_EQ(is_device_node("/dev/null"), 1);
        EXPECT_EQ(is_device_node(path("reg").c_str()), 0);
}

TEST_F(InodeKinds, DescriptorsAreNotFollowed) {
        // O_PATH together with O_NOFOLLOW gives a descriptor for the link itself; without O_PATH
        // the open would fail with ELOOP.
        OwnedFd lnk{openat(dfd.get(), "lnk-dir", O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        ASSERT_TRUE(lnk);
        EXPECT_EQ(fd_verify_directory(lnk.get()), -ELOOP);
        EXPECT_EQ(fd_verify_regular(lnk.get()), -ELOOP);
        EXPECT_EQ(fd_verify_directory(dfd.get()), 0);
        EXPECT_EQ(fd_verify_regular(dfd.get()), -EISDIR);
        // An empty path means the descriptor itself.
        EXPECT_EQ(is_dir_at(dfd.get(), "", false), 1);
        // A null path counts like an empty one. Asked as a question, a link is simply no directory
        // and gives 0, where fd_verify_directory() above returned -ELOOP.
        EXPECT_EQ(is_dir_at(lnk.get(), nullptr, false), 0);

        OwnedFd reg{openat(dfd.get(), "reg", O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(reg);
        EXPECT_EQ(fd_verify_regular(reg.get()), 0);
        EXPECT_EQ(fd_verify_linked(reg.get()), 0);
        // The descriptor has to be opened before this. It keeps the inode alive after the last
        // name is gone, with a link count of 0, which is what the next check reports as -EIDRM.
        ASSERT_EQ(unlinkat(dfd.get(), "reg", 0), 0);
        EXPECT_EQ(fd_verify_linked(reg.get()), -EIDRM);
}

TEST_F(InodeKinds, NullOrEmpty) {
        struct {
                std::string path;
                bool expected;
        } cases[] = {
                {path("empty"), true}, {path("reg"), false},  {"/dev/null", true},
                {path("dir"), false},  {path("fifo"), false},
        };
        // Size alone does not decide: a fifo has size 0 too but is not accepted, while a regular
        // file without content and a character device are.
        for (const auto &c : cases) {
                struct stat st;
                ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
                EXPECT_EQ(null_or_empty(&st), c.expected) << c.path;
        }
}

TEST_F(InodeKinds, NullOrEmptyPathWithRoot) {
        // An absolute link resolves below the root, where the host has nothing of that name.
        ASSERT_EQ(symlink("/empty", path("lnk-abs").c_str()), 0);
        struct Case {
                std::string fn;
                bool with_root;
                // 1 for null or empty, 0 for anything else that exists, or a negative errno. The
                // two /dev/zero rows show the limit of matching by name: without a root the device
                // is found and counts, below the root there is no such file, and only /dev/null is
                // recognized without one.
                int r;
        } cases[] = {
                {dir + "/dev/null", true, 1}, // by name: there is no dev/ below the root
                {dir + "//dev/./null", true, 1},
                {"/dev/null", true, 1}, // taken below the root, by name too
                {"dev/null", true, 1},
                {"/dev/null", false, 1},
                {"/dev/zero", false, 1},
                {path("empty"), false, 1},
                {path("reg"), false, 0},
                {"/empty", true, 1},
                {"/reg", true, 0},
                {"/lnk-reg", true, 0},
                {"/lnk-abs", true, 1},
                {"/dir", true, 0},
                {"/missing", true, -ENOENT},
                {"/dev/zero", true, -ENOENT},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.fn + (c.with_root ? " under the root" : ""));
                // A null root means that the name is looked up on the host as it stands.
                EXPECT_EQ(null_or_empty_path_with_root(c.fn.c_str(), c.with_root ? dir.c_str() : nullptr), c.r);
        }
}

TEST_F(InodeKinds, UnmodifiedTracksSizeTimeAndDevice) {
        struct stat before, st;
        ASSERT_EQ(stat(path("reg").c_str(), &before), 0);
        ASSERT_EQ(stat(path("reg").c_str(), &st), 0);
        // Two stat calls with nothing written between them; the baseline for the changes that
        // follow.
        EXPECT_TRUE(stat_inode_unmodified(&before, &st));

        // Grown: the size differs even if the time stamp were coarse.
        vxtest::write_file(path("reg"), "more data", 0600);
        ASSERT_EQ(stat(path("reg").c_str(), &st), 0);
        // Copies the old time back so that only the size, 4 bytes against 9, can reveal the
        // change.
        st.st_mtim = before.st_mtim;
        EXPECT_FALSE(stat_inode_unmodified(&before, &st));

        // Same size, other time stamp.
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
        // UTIME_OMIT leaves the access time alone; only the modification time is set, to 12345
        // seconds and 678 nanoseconds.
        ASSERT_EQ(utimensat(dfd.get(), "reg", times, 0), 0);
        ASSERT_EQ(stat(path("reg").c_str(), &before), 0);
        // A single nanosecond more, with the size unchanged: comparing whole seconds would miss
        // it. The scratch directory therefore has to be on a file system that stores nanoseconds.
        times[1].tv_nsec = 679;
        ASSERT_EQ(utimensat(dfd.get(), "reg", times, 0), 0);
        ASSERT_EQ(stat(path("reg").c_str(), &st), 0);
        EXPECT_FALSE(stat_inode_unmodified(&before, &st));

        // Directory sizes don't count; device numbers of device nodes do.
        ASSERT_EQ(stat(path("dir").c_str(), &before), 0);
        // Starts from an exact copy, so the enlarged size is the only difference and has to be
        // ignored for a directory.
        st = before;
        st.st_size += 4096;
        EXPECT_TRUE(stat_inode_unmodified(&before, &st));
        ASSERT_EQ(stat("/dev/null", &before), 0);
        st = before;
        // /dev/null is device 1:3 on Linux, so 1:5 makes this look like another device node whose
        // other fields are all equal.
        st.st_rdev = makedev(1, 5);
        EXPECT_FALSE(stat_inode_unmodified(&before, &st));
        EXPECT_FALSE(stat_inode_unmodified(nullptr, &before));
}

TEST(ErrnoFromMode, MaskDecides) {
        const uint32_t dir = INODE_TYPE_MASK(S_IFDIR), reg = INODE_TYPE_MASK(S_IFREG);
        struct {
                // The set of accepted types, one bit for each. It picks the error as well as
                // success: a mask of directory alone gives -ENOTDIR even for a symlink, but with
                // regular files also accepted the same symlink gives -ELOOP. When nothing more
                // specific fits, as with a fifo where a regular file is wanted, the result is
                // -EBADF.
                uint32_t mask;
                mode_t mode;
                int expected;
        } cases[] = {
                {dir, S_IFDIR | 0755, 0},
                {dir | reg, S_IFREG, 0},
                {dir, S_IFREG, -ENOTDIR},
                {dir, S_IFLNK, -ENOTDIR},
                {INODE_TYPE_MASK(S_IFBLK), S_IFCHR, -ENOTBLK},
                {INODE_TYPE_MASK(S_IFSOCK), S_IFDIR, -ENOTSOCK},
                {dir | reg, S_IFLNK, -ELOOP},
                {reg, S_IFLNK, -ELOOP},
                {reg, S_IFDIR, -EISDIR},
                {reg, S_IFIFO, -EBADF},
                {0, S_IFREG, -EBADF},
                {0, S_IFDIR, -EISDIR},
        };
        for (const auto &c : cases)
                EXPECT_EQ(errno_from_mode(c.mask, c.mode), c.expected) << std::hex << c.mask << " " << c.mode;
        // S_IFREG is 0100000 in octal; shifted down by 12 bits that is 8, and 1 << 8 is 0x100.
        EXPECT_EQ(reg, 0x100U);
}

TEST(InodeType, Names) {
        struct {
                const char *name;
                mode_t type;
        } cases[] = {
                {"reg", S_IFREG}, {"dir", S_IFDIR},  {"lnk", S_IFLNK},   {"chr", S_IFCHR},
                {"blk", S_IFBLK}, {"fifo", S_IFIFO}, {"sock", S_IFSOCK},
        };
        for (const auto &c : cases) {
                // Permission bits are mixed in to show that only the type bits select the name.
                // The way back yields the bare type without them.
                EXPECT_STREQ(inode_type_to_string(c.type | 0644), c.name);
                EXPECT_EQ(inode_type_from_string(c.name), c.type);
        }
        // Neither no type bits nor all of them set is a file type, so there is no name to return.
        EXPECT_EQ(inode_type_to_string(0), nullptr);
        EXPECT_EQ(inode_type_to_string(0170000), nullptr);
        // Names have to match exactly: the long form, upper case, an empty string and null are all
        // refused. The error value is -1 cast to mode_t, an unsigned type, so callers can't test
        // for a negative result.
        for (const char *bad : {"socket", "REG", "", (const char *) nullptr})
                EXPECT_EQ(inode_type_from_string(bad), (mode_t) -1) << (bad ?: "NULL");
}

// Adds nothing to the fixture; the separate class only gives these tests a suite name of their
// own.
class DirIsEmpty : public InodeKinds {};

TEST_F(DirIsEmpty, HiddenAndBackupNames) {
        std::string d = path("dir");
        EXPECT_EQ(dir_is_empty(d.c_str(), false), 1);
        EXPECT_EQ(dir_is_empty(d.c_str(), true), 1);

        vxtest::write_file(d + "/.hidden", "", 0600);
        // With the flag set both names are skipped, the one for its leading dot and the other for
        // its trailing tilde. Without it either one makes the directory count as filled.
        vxtest::write_file(d + "/x~", "", 0600);
        EXPECT_EQ(dir_is_empty(d.c_str(), false), 0);
        EXPECT_EQ(dir_is_empty(d.c_str(), true), 1);

        // One ordinary name is enough to give 0, even with ignorable entries next to it.
        vxtest::write_file(d + "/visible", "", 0600);
        EXPECT_EQ(dir_is_empty(d.c_str(), true), 0);
}

// More ignorable entries than one read returns, around the one that counts: on tmpfs entries come
// in creation order (or its reverse), so the answer needs further reads either way.
TEST(DirIsEmptyAt, IgnoredEntriesSpanSeveralReads) {
        SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                // Names of more than 200 characters make every directory record large, so that few
                // of them fit into one read. The number at the end keeps them distinct.
                auto hidden = [](int from, int to) {
                        for (int i = from; i < to; i++)
                                vxtest::write_file("/tmp/d/." + std::string(200, 'h') + std::to_string(i), "", 0600);
                };
                ASSERT_NO_FATAL_FAILURE(hidden(0, 64));
                // With only hidden names present, the answer 1 is right only after every entry has
                // been read to the end.
                EXPECT_EQ(dir_is_empty("/tmp/d", true), 1);
                vxtest::write_file("/tmp/d/" + std::string(200, 'v'), "", 0600);
                // Puts as many hidden entries after the visible one as before it, so it sits in
                // the middle whichever way the directory is listed.
                ASSERT_NO_FATAL_FAILURE(hidden(64, 128));
                EXPECT_EQ(dir_is_empty("/tmp/d", true), 0);
        }));
}

TEST_F(DirIsEmpty, DescriptorAndErrors) {
        OwnedFd sub{openat(dfd.get(), "dir", O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(sub);
        // An empty or null path means the directory behind the descriptor. The subdirectory has no
        // entries, the fixture directory itself has several, hence 1 here and 0 below.
        EXPECT_EQ(dir_is_empty_at(sub.get(), "", false), 1);
        EXPECT_EQ(dir_is_empty_at(dfd.get(), nullptr, false), 0);
        // The caller's descriptor keeps its own read position.
        EXPECT_EQ(dir_is_empty_at(dfd.get(), nullptr, false), 0);
        EXPECT_EQ(dir_is_empty_at(dfd.get(), "reg", false), -ENOTDIR);
        EXPECT_EQ(dir_is_empty_at(dfd.get(), "missing", false), -ENOENT);
        // Unlike the type checks on unfollowed names, this one goes through the symlink: 1 is the
        // answer for the empty target directory.
        EXPECT_EQ(dir_is_empty_at(dfd.get(), "lnk-dir", false), 1);
}

TEST_F(InodeKinds, InodeSameAtPlainFiles) {
        ASSERT_EQ(link(path("reg").c_str(), path("hard").c_str()), 0);
        // O_PATH is enough, since only the identity of the inode is asked for and never its
        // content.
        OwnedFd reg{openat(dfd.get(), "reg", O_PATH | O_CLOEXEC)};
        ASSERT_TRUE(reg);
        struct Case {
                int fda;
                const char *a;
                int fdb;
                const char *b;
                // Expected is 1 for the same inode, 0 for different ones, or a negative errno.
                // Links are followed by default, so lnk-reg equals reg until AT_SYMLINK_NOFOLLOW
                // compares the link itself. A missing or empty name on either side needs
                // AT_EMPTY_PATH, otherwise the result is -EINVAL, even with a valid descriptor.
                int flags, expected;
        } cases[] = {
                {dfd.get(), "reg", dfd.get(), "hard", 0, 1},
                {dfd.get(), "reg", dfd.get(), "empty", 0, 0},
                {dfd.get(), "reg", dfd.get(), "lnk-reg", 0, 1},
                {dfd.get(), "reg", dfd.get(), "lnk-reg", AT_SYMLINK_NOFOLLOW, 0},
                {dfd.get(), "reg", dfd.get(), "hard", AT_NO_AUTOMOUNT, 1},
                {dfd.get(), "lnk-reg", dfd.get(), "reg", AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, 0},
                {reg.get(), "", dfd.get(), "hard", AT_EMPTY_PATH, 1},
                {reg.get(), nullptr, dfd.get(), "empty", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, 0},
                {dfd.get(), "", AT_FDCWD, dir.c_str(), AT_EMPTY_PATH, 1},
                {reg.get(), "", dfd.get(), "hard", 0, -EINVAL},
                {dfd.get(), "reg", dfd.get(), nullptr, 0, -EINVAL},
                {dfd.get(), "missing", dfd.get(), "reg", 0, -ENOENT},
                {dfd.get(), "reg", dfd.get(), "missing", AT_NO_AUTOMOUNT, -ENOENT},
        };
        for (const Case &c : cases)
                EXPECT_EQ(inode_same_at(c.fda, c.a, c.fdb, c.b, c.flags), c.expected)
                        << (c.a ?: "NULL") << " " << (c.b ?: "NULL") << " flags " << std::hex << c.flags;

        EXPECT_EQ(inode_same(path("reg").c_str(), path("hard").c_str(), 0), 1);
}

// The same descriptor with no names and no symlink following is the same inode without asking the
// kernel: even a number that is not open answers 1.
TEST(InodeSameAt, SameDescriptorShortcut) {
        // Both ways to give no name, empty and null, count as equal here.
        EXPECT_EQ(inode_same_at(999, "", 999, nullptr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 1);
        // Without AT_SYMLINK_NOFOLLOW the shortcut is not taken, so the kernel gets to see the
        // number and reports that it is not open.
        EXPECT_EQ(inode_same_at(999, "", 999, "", AT_EMPTY_PATH), -EBADF);
}

TEST(InodeSameAtDeathTest, FailedStatIsLoggedAtDebugLevel) {
        // The statement runs in a child process, so the changed log target and level don't leak
        // into other tests. Exit status 0 stands for the expected -ENOENT, and the text has to
        // appear on standard error. AT_NO_AUTOMOUNT is the flag under which answers don't depend
        // on file handles, so that stat is what fails.
        EXPECT_EXIT(
                {
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        _exit(inode_same_at(AT_FDCWD, "/", AT_FDCWD, "/nonexistent-test-stat-util", AT_NO_AUTOMOUNT) ==
                                              -ENOENT
                                      ? 0
                                      : 1);
                },
                ::testing::ExitedWithCode(0), "Cannot stat /nonexistent-test-stat-util: No such file or directory");
}

TEST(InodeSameAtDeathTest, Preconditions) {
        // Negative descriptors other than the special AT_FDCWD are a programming error and abort,
        // in contrast to -EBADF for a number that is merely not open.
        EXPECT_DEATH(inode_same_at(-5, "a", AT_FDCWD, "b", 0), vxtest::assertion_failed("fda >= 0 || fda == AT_FDCWD"));
        // AT_SYMLINK_FOLLOW is a real flag for other calls, but not one of the three accepted
        // here.
        EXPECT_DEATH(
                inode_same_at(AT_FDCWD, "a", AT_FDCWD, "b", AT_SYMLINK_FOLLOW),
                vxtest::assertion_failed("(flags & ~(AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT)) == 0"));
        // An empty path names the descriptor itself, which leaves nothing to follow, so asking for
        // both aborts.
        EXPECT_DEATH(verify_stat_at(AT_FDCWD, "", true, stat_verify_regular, true),
                     vxtest::assertion_failed("!isempty(path) || !follow"));
        EXPECT_DEATH(is_dir("", false), vxtest::assertion_failed("!isempty(path)"));
}

// The stat syscalls the fallbacks use, refused to prove an answer came from file handles.
#ifdef SYS_newfstatat
constexpr long SYS_fstatat_nr = SYS_newfstatat;
#else
// Architectures without newfstatat have the same call under this name.
constexpr long SYS_fstatat_nr = SYS_fstatat64;
#endif

// Bind mounts and separate mounts, compared by file handle first and by stat when handles can't
// decide or are refused.
TEST(InodeSameAt, MountsAtEveryLevel) {
        // Which way to an answer is left open in a round: handles with stat refused, both
        // available, handles failing with one of two errors that lead to stat, or the flag that
        // avoids handles.
        enum Level { HANDLES_ONLY, HANDLES, HANDLES_UNSUPPORTED, HANDLES_REFUSED, NO_AUTOMOUNT };
        // A marker for the table and not a result: it is outside 0, 1 and the errors expected
        // here, and is translated for each level before the comparison.
        constexpr int BOTH = -1000; // decided by stat, which HANDLES_ONLY refuses
        struct Case {
                const char *a, *b;
                // Differing handles are enough for 0, and equal handles on the same mount are
                // enough for 1. A bind mount shows the same inode under another mount, where equal
                // handles prove nothing yet, so those rows need stat. /tmp/m/f has the same name
                // and content as /tmp/f but lives on its own tmpfs.
                int expected;
        } cases[] = {
                {"/tmp/f", "/tmp/f-hard", 1},    {"/tmp/f", "/tmp/g", 0},
                {"/tmp/f", "/tmp/m/f", 0},       {"/tmp/f", "/tmp/f-bind", BOTH},
                {"/tmp/d", "/tmp/d-bind", BOTH}, {"/tmp/d/inner", "/tmp/d-bind/inner", BOTH},
                {"/tmp/m", "/tmp/m-bind", BOTH},
        };
        // Every level gets a fresh sandbox, because an installed seccomp filter can't be removed
        // again: HANDLES needs the stat calls that HANDLES_ONLY has just refused.
        for (Level level : {HANDLES_ONLY, HANDLES, HANDLES_UNSUPPORTED, HANDLES_REFUSED, NO_AUTOMOUNT}) {
                SCOPED_TRACE("level " + std::to_string(level));
                SandboxOptions o;
                o.pid_ns = false;
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [&](Sandbox &) {
                        vxtest::write_file("/tmp/f", "f", 0600);
                        vxtest::write_file("/tmp/g", "g", 0600);
                        ASSERT_EQ(link("/tmp/f", "/tmp/f-hard"), 0);
                        // A file can only be bind-mounted onto an existing file, so an empty one
                        // is created as the mount point.
                        vxtest::write_file("/tmp/f-bind", "", 0600);
                        ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/f", "/tmp/f-bind"));
                        ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
                        // Reached later both directly and through /tmp/d-bind, to compare an inode
                        // below a bind mount and not just the mounted one.
                        ASSERT_EQ(mkdir("/tmp/d/inner", 0755), 0);
                        ASSERT_EQ(mkdir("/tmp/d-bind", 0755), 0);
                        ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/d", "/tmp/d-bind"));
                        ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/m"));
                        vxtest::write_file("/tmp/m/f", "f", 0600);
                        ASSERT_EQ(mkdir("/tmp/m-bind", 0755), 0);
                        ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/m", "/tmp/m-bind"));

                        int flags = 0;
                        // The faults come after all the setup, so that creating files and mounts
                        // is not disturbed by refused calls.
                        switch (level) {
                        case HANDLES_ONLY:
                                // With fstatat and statx both failing, any answer other than -EIO
                                // must have come from file handles.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_fstatat_nr, EIO}, {SYS_statx, EIO}}), 0);
                                break;
                        case HANDLES:
                                break;
                        case HANDLES_UNSUPPORTED:
                                // As on a file system without file handles: the error has to lead
                                // to stat and not to the caller.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_name_to_handle_at, EOPNOTSUPP}}), 0);
                                break;
                        case HANDLES_REFUSED:
                                // As under a filter that forbids the call; this too has to fall
                                // back to stat.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_name_to_handle_at, EPERM}}), 0);
                                break;
                        case NO_AUTOMOUNT:
                                // Handles fail here as well, but the flag is set, so the results
                                // have to come out right without them.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_name_to_handle_at, EIO}}), 0);
                                flags = AT_NO_AUTOMOUNT;
                                break;
                        }
                        for (const Case &c : cases) {
                                // A BOTH row turns into -EIO when stat is refused and into 1 at
                                // the other levels. The remaining rows expect the same answer at
                                // every level.
                                int expected = c.expected == BOTH ? (level == HANDLES_ONLY ? -EIO : 1) : c.expected;
                                EXPECT_EQ(inode_same_at(AT_FDCWD, c.a, AT_FDCWD, c.b, flags), expected)
                                        << c.a << " " << c.b;
                        }
                }));
        }
}

TEST(InodeSameAt, FatalHandleErrorsAreReturned) {
        // The filter stays for the rest of the process, so it is installed in a child.
        run_in_child([] {
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_name_to_handle_at, ENOMEM}}), 0);
                // ENOMEM says nothing about support for handles, so it is passed on and not hidden
                // by a fallback.
                EXPECT_EQ(inode_same_at(AT_FDCWD, "/", AT_FDCWD, "/", 0), -ENOMEM);
                // The same refusal in force, but with this flag the answer doesn't depend on
                // handles.
                EXPECT_EQ(inode_same_at(AT_FDCWD, "/", AT_FDCWD, "/", AT_NO_AUTOMOUNT), 1);
        });
}

TEST(StatxSame, RealResults) {
        auto get = [](const char *path, unsigned mask) {
                struct statx sx = {};
                EXPECT_EQ(statx(AT_FDCWD, path, 0, mask, &sx), 0) << path;
                return sx;
        };
        // The parent of the root directory is the root itself, so "/" and "/.." are the same inode
        // on the same mount, while /proc differs in both.
        struct statx root = get("/", STATX_BASIC_STATS | STATX_MNT_ID),
                     dot_dot = get("/..", STATX_BASIC_STATS | STATX_MNT_ID),
                     proc = get("/proc", STATX_BASIC_STATS | STATX_MNT_ID);
        EXPECT_TRUE(statx_inode_same(&root, &dot_dot));
        EXPECT_FALSE(statx_inode_same(&root, &proc));
        EXPECT_FALSE(statx_inode_same(&root, nullptr));

        struct statx no_ino = root;
        // The number itself stays in the buffer and still equals that of root; only the mask says
        // that it is not valid, and the mask has to be believed.
        no_ino.stx_mask &= ~STATX_INO;
        EXPECT_FALSE(statx_inode_same(&no_ino, &root));
        struct statx empty = {};
        // Two zeroed buffers agree in every field, but with no valid fields in the mask that is no
        // match, neither for the inode nor for the mount.
        EXPECT_FALSE(statx_inode_same(&empty, &empty));
        EXPECT_FALSE(statx_mount_same(&empty, &empty));

        EXPECT_TRUE(statx_mount_same(&root, &dot_dot));
        EXPECT_FALSE(statx_mount_same(&root, &proc));
        // Without mount ids the devices decide.
        struct statx proc_no_id = proc;
        // One side without a mount id is enough to fall back to devices. /proc is on another
        // device than the root, so the answer stays false.
        proc_no_id.stx_mask &= ~STATX_MNT_ID;
        EXPECT_FALSE(statx_mount_same(&root, &proc_no_id));
        struct statx root_other_id = root;
        // Devices are equal but both mount ids are marked valid and differ, so the ids win.
        root_other_id.stx_mnt_id++;
        EXPECT_FALSE(statx_mount_same(&root, &root_other_id));
        // Now the differing id is no longer marked valid, the equal devices decide, and the answer
        // turns to true.
        root_other_id.stx_mask &= ~STATX_MNT_ID;
        EXPECT_TRUE(statx_mount_same(&root, &root_other_id));
}

// The emulation fills exactly the basic fields, from the same inode statx would have looked at.
void expect_emulated(const struct statx &sx, const struct stat &st) {
        // The full basic set, whatever the caller asked for: the calls checked with this function
        // request only STATX_TYPE.
        EXPECT_EQ(sx.stx_mask, (unsigned) STATX_BASIC_STATS);
        EXPECT_EQ(sx.stx_mode, st.st_mode);
        EXPECT_EQ(sx.stx_ino, st.st_ino);
        EXPECT_EQ(sx.stx_nlink, st.st_nlink);
        EXPECT_EQ(sx.stx_uid, st.st_uid);
        EXPECT_EQ(sx.stx_size, (uint64_t) st.st_size);
        EXPECT_EQ(sx.stx_blocks, (uint64_t) st.st_blocks);
        EXPECT_EQ(sx.stx_mtime.tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(sx.stx_mtime.tv_nsec, (uint32_t) st.st_mtim.tv_nsec);
        // statx reports devices as separate major and minor numbers, stat as one value, so the
        // parts are joined before comparing.
        EXPECT_EQ(makedev(sx.stx_dev_major, sx.stx_dev_minor), st.st_dev);
        EXPECT_EQ(makedev(sx.stx_rdev_major, sx.stx_rdev_minor), st.st_rdev);
        // Fields that stat can't supply have to be cleared, not just left out of the mask. Callers
        // pass a poisoned buffer, so a 0 here shows that the field was written.
        EXPECT_EQ(sx.stx_mnt_id, 0U);
        EXPECT_EQ(sx.stx_attributes_mask, 0U);
        EXPECT_EQ(sx.stx_btime.tv_sec, 0);
}

TEST(StatxFallback, UsesStatxWhileItWorks) {
        struct statx sx;
        ASSERT_EQ(statx_fallback(AT_FDCWD, "/dev/null", 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx), 0);
        // The emulation reports only the basic fields, so the mount id bit proves that the real
        // statx answered.
        EXPECT_TRUE(sx.stx_mask & STATX_MNT_ID);
        EXPECT_EQ(statx_fallback(AT_FDCWD, "/nonexistent-test-stat-util", 0, STATX_TYPE, &sx), -ENOENT);
}

TEST(StatxFallback, EmulatesWhenUnsupportedForGood) {
        // (ENOSYS never arrives: the C library emulates statx itself then.)
        for (int error : {EPERM, EOPNOTSUPP})
                run_in_child([error] {
                        SCOPED_TRACE(strerror(error));
                        // Refused only when asked for the mount id: every later call is emulated.
                        ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, error, 3, STATX_MNT_ID, STATX_MNT_ID}}),
                                  0);
                        // Poisoned, so that a field the emulation leaves alone shows.
                        vxtest::Poisoned<struct statx> sx;
                        // This call meets the refusal and switches to emulation for good. The
                        // emulated stat then fails by itself, and a failure has to leave the
                        // result buffer alone.
                        EXPECT_EQ(statx_fallback(AT_FDCWD, "/nonexistent", 0, STATX_MNT_ID, sx.put()), -ENOENT);
                        EXPECT_TRUE(sx.untouched());

                        struct stat st;
                        ASSERT_EQ(stat("/dev/null", &st), 0);
                        // The filter would let this request through, so a result in emulated form
                        // shows that the earlier refusal was remembered. The synchronization flag
                        // has to be accepted although fstatat has no such flag.
                        ASSERT_EQ(statx_fallback(AT_FDCWD, "/dev/null", AT_STATX_DONT_SYNC, STATX_TYPE, sx.put()), 0);
                        expect_emulated(sx.get(), st);

                        // Reset before the next call, so that values left by the previous one
                        // can't pass for new ones.
                        sx.reset();
                        OwnedFd fd{open("/dev/null", O_PATH | O_CLOEXEC)};
                        // The emulation has to support a descriptor with an empty path too, here
                        // one opened with O_PATH.
                        ASSERT_EQ(statx_fallback(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE, sx.put()), 0);
                        expect_emulated(sx.get(), st);
                        // Flags fstatat can't honour.
                        sx.reset();
                        // Refused with an error instead of being dropped silently, again without
                        // touching the buffer.
                        EXPECT_EQ(statx_fallback(AT_FDCWD, "/dev/null", AT_SYMLINK_FOLLOW, STATX_TYPE, sx.put()),
                                  -EOPNOTSUPP);
                        EXPECT_TRUE(sx.untouched());
                });
}

TEST(StatxFallback, InvalidArgumentDependsOnFlags) {
        run_in_child([] {
                // Fails only requests for the birth time, which leaves other requests as a probe
                // for whether statx is still in use.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, EINVAL, 3, STATX_BTIME, STATX_BTIME}}), 0);
                struct statx sx;
                // Plain flags: the caller's mistake, and statx stays in use.
                EXPECT_EQ(statx_fallback(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), -EINVAL);
                // The mount id bit can only come from the real statx, so the error before did not
                // switch to emulation. This has to be checked before the next step, which can't be
                // undone within the process.
                ASSERT_EQ(statx_fallback(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx), 0);
                EXPECT_TRUE(sx.stx_mask & STATX_MNT_ID);
                // With a synchronization flag an old kernel may be refusing the flag: emulate from now on.
                ASSERT_EQ(statx_fallback(AT_FDCWD, "/", AT_STATX_FORCE_SYNC, STATX_BTIME, &sx), 0);
                // The birth time asked for is missing from the mask: the caller gets success with
                // fewer fields and has to look at stx_mask.
                EXPECT_EQ(sx.stx_mask, (unsigned) STATX_BASIC_STATS);
                // The very request that returned a mount id above now yields basic fields only, so
                // the switch is permanent and not limited to the failing call.
                ASSERT_EQ(statx_fallback(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx), 0);
                EXPECT_EQ(sx.stx_mask, (unsigned) STATX_BASIC_STATS);
        });
}

TEST(FsType, StatfsResults) {
        struct {
                statfs_f_type_t magic;
                // At most one of the three holds in each row; the last two types belong to none of
                // them.
                bool cgroup, temporary, network;
        } cases[] = {
                {CGROUP_SUPER_MAGIC, true, false, false}, {CGROUP2_SUPER_MAGIC, true, false, false},
                {TMPFS_MAGIC, false, true, false},        {RAMFS_MAGIC, false, true, false},
                {NFS_SUPER_MAGIC, false, false, true},    {(statfs_f_type_t) 0xFF534D42, false, false, true},
                {EXT4_SUPER_MAGIC, false, false, false},  {PROC_SUPER_MAGIC, false, false, false},
        };
        for (const auto &c : cases) {
                // Everything but the type stays zero, so the answers can depend on f_type alone.
                struct statfs s = {};
                s.f_type = c.magic;
                EXPECT_EQ(is_cgroup_fs(&s), c.cgroup) << std::hex << c.magic;
                EXPECT_EQ(is_temporary_fs(&s), c.temporary) << std::hex << c.magic;
                EXPECT_EQ(is_network_fs(&s), c.network) << std::hex << c.magic;
                EXPECT_TRUE(is_fs_type(&s, c.magic));
                EXPECT_FALSE(is_fs_type(&s, c.magic + 1));
        }
}

TEST(FsType, InGroup) {
        struct {
                statfs_f_type_t magic;
                FilesystemGroups group;
                // Ext4 appears twice to show both a hit and a miss for one type. Type 0, which a
                // zeroed statfs carries, must not be found as a known file system.
                bool in;
        } cases[] = {
                {PROC_SUPER_MAGIC, FILESYSTEM_SET_BASIC_API, true},
                {TMPFS_MAGIC, FILESYSTEM_SET_BASIC_API, true}, // devtmpfs shares tmpfs' magic
                {RAMFS_MAGIC, FILESYSTEM_SET_BASIC_API, false},
                {(statfs_f_type_t) 0xFE534D42, FILESYSTEM_SET_NETWORK, true}, // a name's second magic
                {(statfs_f_type_t) 0x2478, FILESYSTEM_SET_HISTORICAL_BLOCK, true},
                {EXT4_SUPER_MAGIC, FILESYSTEM_SET_COMMON_BLOCK, true},
                {EXT4_SUPER_MAGIC, FILESYSTEM_SET_NETWORK, false},
                {0, FILESYSTEM_SET_KNOWN, false},
        };
        for (const auto &c : cases) {
                struct statfs s = {};
                s.f_type = c.magic;
                EXPECT_EQ(fs_in_group(&s, c.group), c.in)
                        << std::hex << c.magic << " in " << filesystem_sets[c.group].name;
        }
}

TEST(FsType, RealMounts) {
        SandboxOptions o;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mkdir_mount_tmpfs("/tmp/t"));
                ASSERT_EQ(mkdir("/tmp/sys", 0755), 0);
                ASSERT_EQ(mount("sysfs", "/tmp/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
                ASSERT_EQ(mkdir("/tmp/t/ro", 0755), 0);
                // Read-only as a file system of its own, in contrast to the bind mount below,
                // where only the mount is.
                ASSERT_EQ(mount("tmpfs", "/tmp/t/ro", "tmpfs", MS_RDONLY, nullptr), 0);
                ASSERT_EQ(mkdir("/tmp/t/ro-bind", 0755), 0);
                ASSERT_NO_FATAL_FAILURE(vxtest::bind_mount_plain("/tmp/t", "/tmp/t/ro-bind"));
                // A second step is needed, since the kernel ignores MS_RDONLY when a bind mount is
                // first made. It affects this mount only: /tmp/t, the same file system, stays
                // writable, as the read_only column expects.
                ASSERT_EQ(mount(nullptr, "/tmp/t/ro-bind", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
                // Lets the checks show that a symlink is followed to the file system of its
                // target.
                ASSERT_EQ(symlink("/proc", "/tmp/t/to-proc"), 0);

                struct {
                        const char *path;
                        statfs_f_type_t magic;
                        int temporary, read_only;
                } cases[] = {
                        {"/tmp/t", TMPFS_MAGIC, 1, 0},
                        {"/tmp/t/ro", TMPFS_MAGIC, 1, 1},
                        {"/tmp/t/ro-bind", TMPFS_MAGIC, 1, 1},
                        {"/proc", PROC_SUPER_MAGIC, 0, 0},
                        {"/tmp/t/to-proc", PROC_SUPER_MAGIC, 0, 0},
                        {"/tmp/sys", SYSFS_MAGIC, 0, 0},
                        {"/tmp/sys/kernel", SYSFS_MAGIC, 0, 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.path);
                        EXPECT_EQ(is_fs_type_at(AT_FDCWD, c.path, c.magic), 1);
                        // Flipping the lowest bit gives a value that surely differs from the real
                        // type.
                        EXPECT_EQ(is_fs_type_at(AT_FDCWD, c.path, c.magic ^ 1), 0);
                        struct statfs s;
                        ASSERT_EQ(xstatfsat(AT_FDCWD, c.path, &s), 0);
                        EXPECT_EQ(s.f_type, c.magic);
                        EXPECT_EQ(path_is_temporary_fs(c.path), c.temporary);
                        EXPECT_EQ(path_is_network_fs(c.path), 0);
                        EXPECT_EQ(path_is_read_only_fs(c.path), c.read_only);
                        // O_PATH is enough for the descriptor variants, which have to agree with
                        // the answers for the path.
                        OwnedFd fd{open(c.path, O_PATH | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        EXPECT_EQ(is_fs_type_at(fd.get(), "", c.magic), 1);
                        EXPECT_EQ(fd_is_temporary_fs(fd.get()), c.temporary);
                        EXPECT_EQ(fd_is_network_fs(fd.get()), 0);
                        EXPECT_EQ(fd_is_cgroup_fs(fd.get()), 0);
                        EXPECT_EQ(fd_is_read_only_fs(fd.get()), c.read_only);
                }

                // Relative to a directory, and the working directory itself.
                OwnedFd t{open("/tmp/t", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(is_fs_type_at(t.get(), "ro", TMPFS_MAGIC), 1);
                EXPECT_EQ(is_fs_type_at(t.get(), "to-proc", PROC_SUPER_MAGIC), 1);
                // A name that can't be looked up is an error, not a 0 for some other file system.
                EXPECT_EQ(is_fs_type_at(t.get(), "missing", TMPFS_MAGIC), -ENOENT);
                ASSERT_EQ(chdir("/tmp/sys"), 0);
                // AT_FDCWD with no path asks about the working directory, which is why the test
                // has just moved into sysfs.
                EXPECT_EQ(is_fs_type_at(AT_FDCWD, nullptr, SYSFS_MAGIC), 1);
                vxtest::Poisoned<struct statfs> s;
                EXPECT_EQ(xstatfsat(AT_FDCWD, "/tmp/t/missing", s.put()), -ENOENT);
                // On failure the result buffer has to stay exactly as it was.
                EXPECT_TRUE(s.untouched());

                // An invalid descriptor comes back as an error and doesn't abort, unlike the
                // negative number given to inode_same_at().
                EXPECT_EQ(fd_is_temporary_fs(-EBADF), -EBADF);
                EXPECT_EQ(path_is_temporary_fs("/tmp/t/missing"), -ENOENT);

                // cgroup2 is only looked at, never written.
                ASSERT_EQ(mkdir("/tmp/cg", 0755), 0);
                // Mounting cgroup2 may be refused, depending on the kernel and its settings; the
                // positive check is then skipped without failing the test.
                if (mount("cgroup2", "/tmp/cg", "cgroup2", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) >=
                    0) {
                        OwnedFd cg{open("/tmp/cg", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                        EXPECT_EQ(fd_is_cgroup_fs(cg.get()), 1);
                }
        }));
}

TEST(ProcMounted, PresentMissingOrSomethingElse) {
        SandboxOptions o;
        // The steps below unmount and even remove /proc, so they need a root directory that
        // belongs to the sandbox.
        o.pivot_root = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(o, [](Sandbox &) {
                EXPECT_EQ(proc_mounted(), 1);
                // A lazy unmount succeeds even if something still uses the mount. What remains is
                // the plain directory underneath.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0) << strerror(errno);
                EXPECT_EQ(proc_mounted(), 0);
                // Something is mounted on /proc now, but it is no procfs, so the mere presence of
                // a mount must not count.
                ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0);
                EXPECT_EQ(proc_mounted(), 0);
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                // The directory can be removed only once the tmpfs is gone from it. A missing
                // /proc is then reported as 0 and not as -ENOENT.
                ASSERT_EQ(rmdir("/proc"), 0);
                EXPECT_EQ(proc_mounted(), 0);
        }));
}

TEST(FdIsNs, NamespaceFiles) {
        OwnedFd net{open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)},
                mnt{open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)},
                reg{open("/proc/self/status", O_RDONLY | O_CLOEXEC)}, dev{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(net && mnt && reg && dev);
        EXPECT_EQ(fd_is_ns(net.get(), CLONE_NEWNET), 1);
        // A namespace, but of another type: CLONE_NEWNS stands for mount namespaces and the file
        // is a network one.
        EXPECT_EQ(fd_is_ns(net.get(), CLONE_NEWNS), 0);
        EXPECT_EQ(fd_is_ns(mnt.get(), CLONE_NEWNS), 1);
        // On procfs, but namespace files live elsewhere: not one.
        EXPECT_EQ(fd_is_ns(reg.get(), CLONE_NEWNET), 0);
        EXPECT_EQ(fd_is_ns(dev.get(), CLONE_NEWNET), 0);
        EXPECT_EQ(fd_is_ns(-EBADF, CLONE_NEWNET), -EBADF);

        run_in_child([&] {
                // Argument 1 of ioctl is the request number. The all-ones mask compares it as a
                // whole, so only the question for the namespace type fails and other ioctls work
                // as before.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_ioctl, ENOTTY, 1, ~UINT64_C(0), NS_GET_NSTYPE}}), 0);
                // The file is on the namespace file system, yet its type can't be learned. That
                // contradiction is an error, where a file of another kind gives a plain 0. The
                // check above got 1 from the same descriptor without the filter.
                EXPECT_EQ(fd_is_ns(net.get(), CLONE_NEWNET), -EUCLEAN);
        });
}

// Keys are the same key when device and inode number match, whatever else the buffers hold; the order
// is by device, then inode, both unsigned.
TEST_F(StatInodeSame, InodeHashOps) {
        // Any fixed value will do: the hashes are compared only with others made from the same
        // key.
        constexpr uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // Starts from a fresh state each time, so that one result can't influence the next.
        auto hash = [&](const struct stat *st) {
                SipHash state;
                siphash24_init(&state, key);
                inode_hash_ops.hash(st, &state);
                return siphash24_finalize(&state);
        };

        struct stat link_st = lookup("/a-link"), b = lookup("/b"), changed = a;
        // Size and permissions differ from a while device and inode number stay, so both compare
        // and hash have to ignore the change.
        changed.st_size += 100;
        changed.st_mode ^= 0111;
        for (const struct stat *same : {&link_st, &changed}) {
                EXPECT_EQ(inode_hash_ops.compare(&a, same), 0);
                EXPECT_EQ(hash(&a), hash(same));
        }
        EXPECT_NE(inode_hash_ops.compare(&a, &b), 0);
        EXPECT_NE(hash(&a), hash(&b));

        // Pins down what is hashed: the device, then the inode number, as two 64-bit values and
        // nothing else. Hashing the whole buffer, or the two in reverse order, would give another
        // result.
        uint64_t fed[2] = {uint64_t(a.st_dev), uint64_t(a.st_ino)};
        EXPECT_EQ(hash(&a), siphash24(fed, sizeof(fed), key));

        struct {
                dev_t dev_a;
                ino_t ino_a;
                dev_t dev_b;
                ino_t ino_b;
                // In the first row the device decides, 1 before 2, although the inode numbers 5
                // and 1 point the other way. The rows with bit 63 set would be negative if
                // compared as signed numbers and would come out as -1.
                int sign;
        } cases[] = {
                {1, 5, 2, 1, -1},
                {2, 1, 1, 5, 1},
                {1, 2, 1, 3, -1},
                {1, ino_t(1) << 63, 1, 1, 1},
                {dev_t(1) << 63, 1, 1, 1, 1},
                {7, 7, 7, 7, 0},
        };
        for (auto &c : cases) {
                struct stat x = {}, y = {};
                x.st_dev = c.dev_a, x.st_ino = c.ino_a, y.st_dev = c.dev_b, y.st_ino = c.ino_b;
                int r = inode_hash_ops.compare(&x, &y);
                // Reduces the result to -1, 0 or 1, since a compare function only promises the
                // sign and not the size.
                EXPECT_EQ((r > 0) - (r < 0), c.sign)
                        << c.dev_a << ":" << c.ino_a << " vs " << c.dev_b << ":" << c.ino_b;
        }

        // The table owns its keys (the leak checker sees one that is not released).
        EXPECT_EQ(inode_hash_ops.free_value, nullptr);
        // Checked with ASSERT, because the next line calls through this pointer.
        ASSERT_NE(inode_hash_ops.free_key, nullptr);
        // The key has to come from the heap, as the table's own keys do, because this call
        // releases it.
        inode_hash_ops.free_key(calloc(1, sizeof(struct stat)));
}

} // namespace
