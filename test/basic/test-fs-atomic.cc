// Atomic creation and opening: reporting creation, creating directories, labels, parents, linking and renaming.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "label.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::install_seccomp_faults;
using vxtest::read_file_at;
using vxtest::read_link_at;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::write_file_at;

// AT_SYMLINK_NOFOLLOW makes a dangling symlink count as existing, because the name itself is what
// matters here. A failing fstatat() for whatever reason reads as "not there".
bool exists(int dir_fd, const char *path) {
        struct stat st;
        return fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) >= 0;
}

// With the default empty path, AT_EMPTY_PATH makes this describe fd itself; with a name it
// describes that entry in the directory fd, without following a final symlink. A failure is
// recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and the
// caller then gets a zeroed struct.
struct stat stat_of(int fd, const char *path = "") {
        struct stat st = {};
        EXPECT_EQ(fstatat(fd, path, &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0) << path << ": " << strerror(errno);
        return st;
}

// Inode numbers are unique only within one file system, so the device has to match as well. The
// result means something only while both files exist, as the number of a deleted file can be
// handed out again.
bool same_inode(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class TempDir : public ::testing::Test {
      protected:
        // The directory is opened by a member initializer, which can't abort a test. Checking it
        // here keeps the test body from running with an invalid descriptor.
        void SetUp() override { ASSERT_TRUE(dir); }

        void touch(const char *name) { write_file_at(dir.get(), name, ""); }

        // The order of these three members matters: path refers to a string owned by tmp, and dir
        // opens path, so each needs the one before it to be initialised. Destruction runs the
        // other way, closing the descriptor before the temporary directory object goes.
        vxtest::TempDir tmp{"test-fs-atomic"};
        const std::string &path = tmp.path();
        OwnedFd dir{open(path.c_str(), O_DIRECTORY | O_CLOEXEC)};
};

// Label hooks that record what they were given.
struct HookCall {
        // True for an entry made by test_pre, false for one made by test_post. The tests index
        // into hook_calls by position, so the order of entries is part of what they check.
        bool pre;
        bool at_dir; // called with the directory descriptor (else with the new descriptor)
        std::string path;
        long arg; // mode for pre, created for post
};
// The hooks are plain functions without a user-data argument, so what they record and what they
// return has to live in globals. XOpenat::SetUp() puts all of it back to a known state before each
// of its tests.
std::vector<HookCall> hook_calls;
// The starting value is negative and so equals no open descriptor. SetUp() replaces it with the
// descriptor of the current test's directory, against which at_dir is computed.
int hook_dir_fd = -EBADF;
// What the hooks return: 0 lets the operation go on, a negative errno makes it fail at that point.
// Tests set these just before the call they want to break.
int pre_result, post_result;

// The path may be null, and building a std::string from a null pointer is undefined, so null is
// recorded as the text "(null)", which tests can compare against.
int test_pre(int dir_fd, const char *path, mode_t mode) {
        hook_calls.push_back({true, dir_fd == hook_dir_fd, path ?: "(null)", (long) mode});
        return pre_result;
}

// The fd is either the parent directory, with the path naming the object, or the new object
// itself, with a null path. Comparing it to hook_dir_fd tells the two forms apart.
int test_post(int fd, const char *path, bool created) {
        hook_calls.push_back({false, fd == hook_dir_fd, path ?: "(null)", (long) created});
        return post_result;
}

const LabelOps test_label_ops = {test_pre, test_post};

// Runs each test with the recording hooks installed. TearDown() takes them off again even when the
// test failed, so that tests using the plain TempDir fixture in the same process aren't affected
// by a leftover pre_result or post_result.
class XOpenat : public TempDir {
      protected:
        void SetUp() override {
                // A fatal failure in the base SetUp() only returns from that function. The wrapper
                // turns it into a return from here too, before dir.get() is used below.
                ASSERT_NO_FATAL_FAILURE(TempDir::SetUp());
                label_ops_reset();
                ASSERT_EQ(label_ops_set(&test_label_ops), 0);
                hook_calls.clear();
                hook_dir_fd = dir.get();
                pre_result = post_result = 0;
        }
        void TearDown() override {
                label_ops_reset();
                TempDir::TearDown();
        }
};

// For xopenat() this combination means "make the directory or open the existing one". Plain open()
// never makes a directory, so the mkdir and the open are separate steps, and the tests below
// provoke failures between them.
constexpr int DIR_FLAGS = O_CREAT | O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr int FILE_FLAGS = O_CREAT | O_WRONLY | O_CLOEXEC;

TEST_F(XOpenat, CreatesOrOpensDirectoriesAndReportsWhich) {
        vxtest::run_in_child([&] {
                // The umask is pinned so that the resulting mode is predictable: 0777 & ~022 =
                // 0755. It belongs to the whole process, hence the child and the prompt restore
                // after the call.
                mode_t old_umask = umask(022);
                OwnedFd made{xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0777)};
                umask(old_umask);
                // On failure the call returns a negative errno, which OwnedFd simply carries.
                // Negating it gives strerror() the error number, so the message names the cause.
                ASSERT_TRUE(made) << strerror(-made.get());
                struct stat st = stat_of(made.get());
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                EXPECT_TRUE(same_inode(st, stat_of(dir.get(), "d")));

                // An existing directory is opened, and nothing counts as created.
                OwnedFd again{xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0700)};
                ASSERT_TRUE(again);
                EXPECT_TRUE(same_inode(st, stat_of(again.get())));
                // The mode argument counts only for a directory that gets created: this call asked
                // for 0700, yet the existing directory stays at 0755.
                EXPECT_EQ(stat_of(again.get()).st_mode & 07777, 0755u);

                // With O_EXCL it fails before the open, so no post hook follows the pre hook.
                EXPECT_EQ(xopenat_full(dir.get(), "d", DIR_FLAGS | O_EXCL, XOPEN_LABEL, 0755), -EEXIST);

                // The five entries are pre and post for the creation (0 and 1), pre and post for
                // the reopening (2 and 3), and a lone pre for the O_EXCL attempt (4). The size is
                // asserted fatally because the lines below index into the vector.
                ASSERT_EQ(hook_calls.size(), 5u);
                EXPECT_TRUE(hook_calls[0].pre && hook_calls[0].at_dir);
                EXPECT_EQ(hook_calls[0].path, "d");
                // The pre hook is told the type of the object alone. The permission bits 0777 of
                // the request don't show up in the value.
                EXPECT_EQ(hook_calls[0].arg, (long) S_IFDIR);
                // After a successful open the post hook works on the new descriptor and gets no
                // path, so it can't be misled by somebody replacing the name in between.
                EXPECT_FALSE(hook_calls[1].pre || hook_calls[1].at_dir);
                EXPECT_EQ(hook_calls[1].path, "(null)");
                EXPECT_EQ(hook_calls[1].arg, 1);
                EXPECT_EQ(hook_calls[3].arg, 0); // opened, not created
                EXPECT_TRUE(hook_calls[4].pre);

                // Without XOPEN_LABEL, or without O_CREAT, the hooks stay out of it.
                hook_calls.clear();
                OwnedFd plain{xopenat_full(dir.get(), "d2", DIR_FLAGS, (XOpenFlags) 0, 0755)};
                ASSERT_TRUE(plain);
                OwnedFd opened{xopenat_full(dir.get(), "d2", O_DIRECTORY | O_RDONLY | O_CLOEXEC, XOPEN_LABEL, 0)};
                ASSERT_TRUE(opened);
                EXPECT_TRUE(hook_calls.empty());

                // Something else in the way of a directory.
                ASSERT_NO_FATAL_FAILURE(touch("f"));
                EXPECT_EQ(xopenat(dir.get(), "f", DIR_FLAGS), -ENOTDIR);
                EXPECT_TRUE(S_ISREG(stat_of(dir.get(), "f").st_mode));
                // Only the last component is ever created. A missing directory further up is an
                // error, not something to be filled in.
                EXPECT_EQ(xopenat_full(dir.get(), "missing/d", DIR_FLAGS, (XOpenFlags) 0, 0755), -ENOENT);
        });
}

// The same hook protocol as for directories, but with S_IFREG, and with one difference: a failed
// O_EXCL open of a file is still followed by a post call. That makes three full pairs, six
// entries, where the directory test sees five.
TEST_F(XOpenat, FilesAreLabelledAsFiles) {
        OwnedFd made{xopenat_full(dir.get(), "f", FILE_FLAGS, XOPEN_LABEL, 0600)};
        ASSERT_TRUE(made);
        EXPECT_TRUE(S_ISREG(stat_of(made.get()).st_mode));
        OwnedFd again{xopenat_full(dir.get(), "f", FILE_FLAGS, XOPEN_LABEL, 0600)};
        ASSERT_TRUE(again);
        EXPECT_EQ(xopenat_full(dir.get(), "f", FILE_FLAGS | O_EXCL, XOPEN_LABEL, 0600), -EEXIST);

        ASSERT_EQ(hook_calls.size(), 6u);
        EXPECT_EQ(hook_calls[0].arg, (long) S_IFREG);
        EXPECT_EQ(hook_calls[1].arg, 1);
        EXPECT_EQ(hook_calls[3].arg, 0);
        // A failed open ends the labelling at the directory and path that pre was given.
        EXPECT_FALSE(hook_calls[5].pre);
        EXPECT_TRUE(hook_calls[5].at_dir);
        EXPECT_EQ(hook_calls[5].path, "f");
        EXPECT_EQ(hook_calls[5].arg, 0);
}

// The post hook runs when the object already exists, so its failure has to be undone by removing
// the object. That may only happen if this very call created it: the two "new" names must vanish,
// while the two "old" ones survive the same error.
TEST_F(XOpenat, FailingHooksTakeBackOnlyWhatThisCallMade) {
        ASSERT_EQ(mkdirat(dir.get(), "old-dir", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(touch("old-file"));

        post_result = -EPERM;
        EXPECT_EQ(xopenat_full(dir.get(), "new-dir", DIR_FLAGS, XOPEN_LABEL, 0755), -EPERM);
        EXPECT_FALSE(exists(dir.get(), "new-dir"));
        EXPECT_EQ(xopenat_full(dir.get(), "new-file", FILE_FLAGS, XOPEN_LABEL, 0644), -EPERM);
        EXPECT_FALSE(exists(dir.get(), "new-file"));
        EXPECT_EQ(xopenat_full(dir.get(), "old-dir", DIR_FLAGS, XOPEN_LABEL, 0755), -EPERM);
        EXPECT_TRUE(exists(dir.get(), "old-dir"));
        EXPECT_EQ(xopenat_full(dir.get(), "old-file", FILE_FLAGS, XOPEN_LABEL, 0644), -EPERM);
        EXPECT_TRUE(exists(dir.get(), "old-file"));

        // A refusing pre hook stops everything before anything is made.
        post_result = 0;
        pre_result = -EACCES;
        // Dropping the entries of the four calls above lets the count of 1 below prove that the
        // refused call reached the pre hook and nothing after it.
        hook_calls.clear();
        EXPECT_EQ(xopenat_full(dir.get(), "new-dir", DIR_FLAGS, XOPEN_LABEL, 0755), -EACCES);
        EXPECT_FALSE(exists(dir.get(), "new-dir"));
        ASSERT_EQ(hook_calls.size(), 1u);
        EXPECT_TRUE(hook_calls[0].pre);
}

// Covers the gap between making the directory and opening it. The mkdir works, the open fails, and
// the directory must not stay behind, since the caller gets no descriptor and couldn't know that
// it was made.
TEST_F(XOpenat, FailedOpenAfterMkdirRemovesTheDirectory) {
        run_in_child([&] {
                // A seccomp filter can't be removed from a process once installed, so faults are
                // set up in a child. Only openat() is refused; the stat call inside exists() still
                // works and can look at the result.
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, EIO}}), 0);
                EXPECT_EQ(xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0755), -EIO);
                EXPECT_FALSE(exists(dir.get(), "d"));
                // The post hook heard of the directory that was made, at its path.
                ASSERT_EQ(hook_calls.size(), 2u);
                // With the open failed there is no descriptor of the new directory to hand over,
                // so the hook is given the parent and the name instead, still with created set to
                // 1.
                EXPECT_TRUE(hook_calls[1].at_dir);
                EXPECT_EQ(hook_calls[1].path, "d");
                EXPECT_EQ(hook_calls[1].arg, 1);
        });
}

TEST_F(TempDir, XOpenatEmptyPathReopensTheDirectory) {
        // A null path and an empty one must behave alike: both mean the directory behind the
        // descriptor.
        for (const char *p : {"", (const char *) nullptr}) {
                OwnedFd fd{xopenat(dir.get(), p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(-fd.get());
                // The result has to be a descriptor of its own. If the same number came back, the
                // two OwnedFd objects would both close it.
                EXPECT_NE(fd.get(), dir.get());
                EXPECT_TRUE(same_inode(stat_of(fd.get()), stat_of(dir.get())));
        }
        // The directory exists, so create-or-open opens it.
        OwnedFd created{xopenat(dir.get(), "", O_CREAT | O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(created) << strerror(-created.get());
        EXPECT_TRUE(same_inode(stat_of(created.get()), stat_of(dir.get())));
}

using TempDirDeathTest = TempDir;
// Misuse by the caller is stopped by an assertion and not reported as an errno. An empty path
// names something that already exists, so demanding exclusive creation of it can't make sense. The
// suite name ends in DeathTest because googletest runs such suites first, before other tests may
// have started threads.
TEST_F(TempDirDeathTest, XopenatCreateWithEmptyPathAndBadDescriptor) {
        EXPECT_DEATH(xopenat(dir.get(), "", O_CREAT | O_EXCL | O_RDONLY),
                     assertion_failed("!FLAGS_SET(open_flags, O_CREAT|O_EXCL)"));
        // AT_FDCWD is the one negative value accepted for the directory. Other negative values,
        // like -1 here, usually are an error code that was never checked.
        EXPECT_DEATH(xopenat(-1, "x", O_RDONLY), assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

TEST_F(TempDir, OpenatReportNew) {
        bool created = true;
        OwnedFd made{openat_report_new(dir.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(made);
        EXPECT_TRUE(created);
        OwnedFd again{openat_report_new(dir.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(again);
        EXPECT_FALSE(created);
        EXPECT_TRUE(same_inode(stat_of(made.get()), stat_of(again.get())));

        // Set to the opposite of the expected answer, so that the check below proves the call
        // wrote false and didn't just leave the variable as it was. Without O_CREAT nothing can be
        // created, but the report is still filled in.
        created = true;
        OwnedFd plain{openat_report_new(dir.get(), "f", O_RDONLY | O_CLOEXEC, 0, &created)};
        ASSERT_TRUE(plain);
        EXPECT_FALSE(created);
        OwnedFd excl{openat_report_new(dir.get(), "g", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(excl);
        EXPECT_TRUE(created);
        OwnedFd unreported{openat_report_new(dir.get(), "h", O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr)};
        EXPECT_TRUE(unreported);

        // Failures leave the report alone. A dangling symlink is never followed by the creating
        // open, so the attempts run out.
        ASSERT_EQ(symlinkat("nowhere", dir.get(), "dangling"), 0);
        // Set once for the three failing calls that follow; the single check at the end shows that
        // none of them touched it.
        created = true;
        // A plain open() with O_CREAT would follow the link and create "nowhere". Here opening
        // finds no target and exclusive creation finds the link in the way, so neither step can
        // succeed and the last error is -EEXIST.
        EXPECT_EQ(openat_report_new(dir.get(), "dangling", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created), -EEXIST);
        EXPECT_FALSE(exists(dir.get(), "nowhere"));
        EXPECT_EQ(openat_report_new(dir.get(), "missing", O_RDONLY | O_CLOEXEC, 0, &created), -ENOENT);
        EXPECT_EQ(openat_report_new(dir.get(), "f/x", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created), -ENOTDIR);
        EXPECT_TRUE(created);
}

// The last component is cut off and what remains is opened, so that component need not exist:
// "a/b/c" gives "a/b" although there is no "c". A trailing slash doesn't count as a component,
// which is why "a/b/" gives "a". Each result is compared by inode with the directory that the
// expected path leads to.
TEST_F(TempDir, OpenParentAt) {
        ASSERT_EQ(mkdirat(dir.get(), "a", 0755), 0);
        ASSERT_EQ(mkdirat(dir.get(), "a/b", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(touch("a/file"));

        std::string absolute = path + "/a/x";
        struct {
                int dir_fd;
                const char *path;
                std::string expect; // the directory that must come back
        } cases[] = {
                {dir.get(), "a/b/c", path + "/a/b"},
                {dir.get(), "a/b/", path + "/a"},
                {dir.get(), "c", path},        // a bare name: "."
                {dir.get(), "/", "/"},         // "/" is its own parent
                {dir.get(), "/etc/x", "/etc"}, // absolute paths ignore the descriptor
                {AT_FDCWD, absolute.c_str(), path + "/a"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                OwnedFd fd{open_parent_at(c.dir_fd, c.path, O_PATH | O_CLOEXEC, 0)};
                ASSERT_TRUE(fd) << strerror(-fd.get());
                struct stat want;
                ASSERT_EQ(stat(c.expect.c_str(), &want), 0);
                EXPECT_TRUE(same_inode(stat_of(fd.get()), want));
        }

        // The parent must be a directory.
        EXPECT_EQ(open_parent_at(dir.get(), "a/file/x", O_PATH | O_CLOEXEC, 0), -ENOTDIR);
        EXPECT_EQ(open_parent_at(dir.get(), "missing/x", O_RDONLY | O_CLOEXEC, 0), -ENOENT);
        // An empty path has no last component to cut off, hence no parent.
        EXPECT_EQ(open_parent_at(dir.get(), "", O_PATH | O_CLOEXEC, 0), -EINVAL);

        // An unnamed file in the parent.
        OwnedFd tmp{open_parent_at(dir.get(), "a/b/name", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(tmp) << strerror(-tmp.get());
        struct stat st = stat_of(tmp.get());
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_dev, stat_of(dir.get(), "a/b").st_dev);
        EXPECT_FALSE(exists(dir.get(), "a/b/name"));
}

// The inode-attribute and subvolume steps, on tmpfs, which has neither no-copy-on-write nor subvolumes.
TEST(XOpenatTmpfs, SubvolumeAndNocowSteps) {
        // The sandbox supplies the /tmp that the test relies on, so the outcome doesn't depend on
        // the file system under the usual temporary directory.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);

                mode_t old_umask = umask(027);
                // Where there are no subvolumes the request falls back to an ordinary directory,
                // which must still honour the umask: 0777 & ~027 = 0750.
                OwnedFd sub{xopenat_full(dir.get(), "sub", DIR_FLAGS, XOPEN_SUBVOLUME, 0777)};
                umask(old_umask);
                ASSERT_TRUE(sub) << strerror(-sub.get());
                struct stat st = stat_of(sub.get());
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0750u);
                EXPECT_EQ(umask(old_umask), old_umask);
                EXPECT_EQ(xopenat_full(dir.get(), "sub", DIR_FLAGS | O_EXCL, XOPEN_SUBVOLUME, 0755), -EEXIST);

                // Not supported here: ignored.
                OwnedFd nocow_dir{xopenat_full(dir.get(), "nocow-dir", DIR_FLAGS, XOPEN_NOCOW, 0755)};
                EXPECT_TRUE(nocow_dir) << strerror(-nocow_dir.get());
                OwnedFd nocow_file{xopenat_full(dir.get(), "nocow-file", FILE_FLAGS, XOPEN_NOCOW, 0644)};
                EXPECT_TRUE(nocow_file) << strerror(-nocow_file.get());

                // Any other failure takes back what the call made.
                OwnedFd old{open("/tmp/old", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(old);
                run_in_child([&] {
                        // The last three fields narrow the fault to ioctl() calls whose argument
                        // 1, the request number, equals FS_IOC_SETFLAGS under a full mask. Other
                        // ioctl() calls go through. EIO is chosen because it doesn't mean "not
                        // supported" and so mustn't be ignored.
                        ASSERT_EQ(install_seccomp_faults({{SYS_ioctl, EIO, 1, ~UINT64_C(0), FS_IOC_SETFLAGS}}), 0);
                        EXPECT_EQ(xopenat_full(dir.get(), "new-file", FILE_FLAGS, XOPEN_NOCOW, 0644), -EIO);
                        EXPECT_FALSE(exists(dir.get(), "new-file"));
                        EXPECT_EQ(xopenat_full(dir.get(), "new-dir", DIR_FLAGS, XOPEN_NOCOW, 0755), -EIO);
                        EXPECT_FALSE(exists(dir.get(), "new-dir"));
                        // Setting the attribute fails here as well, but the file was there before
                        // the call, so the error is returned and the file stays.
                        EXPECT_EQ(xopenat_full(dir.get(), "old", FILE_FLAGS, XOPEN_NOCOW, 0644), -EIO);
                        EXPECT_TRUE(exists(dir.get(), "old"));
                });
        }));
}

// Names this module's temporary objects would have left in a directory.
std::vector<std::string> leftovers(const std::string &dir) {
        // Only the directory itself is searched, not what lies below it. A helper working in a
        // subdirectory needs its own call with that path.
        std::vector<std::string> r;
        for (const auto &e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string().starts_with(".#"))
                        r.push_back(e.path().filename());
        return r;
}

// Both renaming system calls fail, so the final step of the atomic helpers fails.
void refuse_renames(int error) {
        // Both calls are refused because a helper may use either one. The filter stays for the
        // life of the process, so call this in a child only, and wrap it in
        // ASSERT_NO_FATAL_FAILURE, since a failure here merely returns from this function.
        ASSERT_EQ(install_seccomp_faults({{SYS_renameat, error}, {SYS_renameat2, error}}), 0);
}

TEST_F(TempDir, OpenMkdirAtFull) {
        vxtest::run_in_child([&] {
                ASSERT_EQ(mkdirat(dir.get(), "a", 0755), 0);
                mode_t old_umask = umask(022);
                OwnedFd made{open_mkdir_at_full(dir.get(), "a/b", O_CLOEXEC, (XOpenFlags) 0, 0777)};
                umask(old_umask);
                ASSERT_TRUE(made) << strerror(-made.get());
                struct stat st = stat_of(made.get());
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                EXPECT_TRUE(same_inode(st, stat_of(dir.get(), "a/b")));

                // Opening what already exists leaves it unchanged, and the flags of the caller,
                // here O_PATH, are used for the open. The mode 0700 has no effect.
                OwnedFd again{open_mkdir_at_full(dir.get(), "a/b", O_PATH | O_CLOEXEC, (XOpenFlags) 0, 0700)};
                ASSERT_TRUE(again);
                EXPECT_TRUE(same_inode(st, stat_of(again.get())));
                // A path without a slash is the case where the parent is the given directory
                // itself. The check goes through the longer path to prove that "c" landed inside
                // "a/b".
                OwnedFd bare{open_mkdir_at_full(made.get(), "c", O_CLOEXEC, (XOpenFlags) 0, 0755)};
                ASSERT_TRUE(bare);
                EXPECT_TRUE(same_inode(stat_of(bare.get()), stat_of(dir.get(), "a/b/c")));
                // The root has no name that could be created in a parent, so it can only be
                // opened.
                OwnedFd root{open_mkdir_at_full(AT_FDCWD, "/", O_PATH | O_CLOEXEC, (XOpenFlags) 0, 0755)};
                ASSERT_TRUE(root);
                EXPECT_TRUE(same_inode(stat_of(root.get()), stat_of(AT_FDCWD, "/")));

                touch("file");
                ASSERT_EQ(symlinkat("a", dir.get(), "link"), 0);
                ASSERT_EQ(symlinkat("missing", dir.get(), "dangling"), 0);
                // A symlink is refused even when it leads to a directory, as "link" does: only a
                // real directory under that name will do. Write access and O_TRUNC make no sense
                // for a directory and are rejected up front, which the check for "a/new" after the
                // loop confirms.
                struct Case {
                        const char *path;
                        int flags, error;
                } cases[] = {
                        {"a/b", O_EXCL | O_CLOEXEC, -EEXIST},   {"file", O_CLOEXEC, -EEXIST},
                        {"link", O_CLOEXEC, -EEXIST},           {"dangling", O_CLOEXEC, -EEXIST},
                        {"a/new", O_RDWR | O_CLOEXEC, -EINVAL}, {"a/new", O_TRUNC | O_CLOEXEC, -EINVAL},
                        {"missing/new", O_CLOEXEC, -ENOENT},    {"file/new", O_CLOEXEC, -ENOTDIR},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.path);
                        EXPECT_EQ(open_mkdir_at_full(dir.get(), c.path, c.flags, (XOpenFlags) 0, 0755), c.error);
                }
                EXPECT_FALSE(exists(dir.get(), "a/new"));
                EXPECT_EQ(read_link_at(dir.get(), "dangling"), "missing");
        });
}

// Repeating the call with the same target succeeds, while a different target is an error and
// leaves the old link alone.
TEST_F(TempDir, SymlinkatIdempotent) {
        EXPECT_EQ(symlinkat_idempotent("/x/target", dir.get(), "l", false), 0);
        EXPECT_EQ(symlinkat_idempotent("/x/target", dir.get(), "l", false), 0);
        EXPECT_EQ(symlinkat_idempotent("/x/other", dir.get(), "l", false), -EEXIST);
        EXPECT_EQ(read_link_at(dir.get(), "l"), "/x/target");

        // The link's own directory /x isn't there, so nothing can be created. The path is
        // absolute, so the descriptor plays no part.
        EXPECT_EQ(symlinkat_idempotent("/x/y/target", dir.get(), "/x/link", true), -ENOENT);
        // The target is rewritten relative to the directory holding the link: both share the
        // temporary directory as prefix, leaving "sub/target". The target itself doesn't exist and
        // needn't.
        EXPECT_EQ(symlinkat_idempotent((path + "/sub/target").c_str(), AT_FDCWD, (path + "/rel").c_str(), true), 0);
        EXPECT_EQ(read_link_at(dir.get(), "rel"), "sub/target");
        // The second call has to compare the stored "sub/target" with the relative form of its
        // argument. Comparing with the absolute path as passed would wrongly give -EEXIST.
        EXPECT_EQ(symlinkat_idempotent((path + "/sub/target").c_str(), AT_FDCWD, (path + "/rel").c_str(), true), 0);

        touch("file");
        EXPECT_EQ(symlinkat_idempotent("/x/target", dir.get(), "file", false), -EEXIST);
        EXPECT_TRUE(S_ISREG(stat_of(dir.get(), "file").st_mode));
}

TEST_F(TempDir, SymlinkatAtomicReplacesWhateverNonDirectoryIsThere) {
        touch("file");
        // The three rounds cover a free name, an existing symlink and a regular file. The random
        // suffix gives the second "new" a target other than the first, so reading it back proves
        // that the link was replaced.
        for (const char *name : {"new", "new", "file"}) {
                SCOPED_TRACE(name);
                std::string target = std::string("/target-of-") + name + std::to_string(rand());
                ASSERT_EQ(symlinkat_atomic_full(target.c_str(), dir.get(), name, false), 0);
                EXPECT_EQ(read_link_at(dir.get(), name), target);
        }
        ASSERT_EQ(symlinkat_atomic_full((path + "/a/b").c_str(), AT_FDCWD, (path + "/rel").c_str(), true), 0);
        EXPECT_EQ(read_link_at(dir.get(), "rel"), "a/b");
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

// One name goes from regular file to FIFO to character device, each step replacing a node of
// another type. Making a device node needs CAP_MKNOD, so this test depends on running with that
// privilege.
TEST_F(TempDir, NodesAtomic) {
        touch("fifo");
        ASSERT_EQ(mkfifoat_atomic(dir.get(), "fifo", 0600), 0);
        EXPECT_TRUE(S_ISFIFO(stat_of(dir.get(), "fifo").st_mode));

        ASSERT_EQ(mknodat_atomic(dir.get(), "fifo", S_IFCHR | 0600, makedev(1, 3)), 0);
        struct stat st = stat_of(dir.get(), "fifo");
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        ASSERT_EQ(mknodat_atomic(dir.get(), "reg", S_IFREG | 0640, 0), 0);
        EXPECT_TRUE(S_ISREG(stat_of(dir.get(), "reg").st_mode));
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

// Every failure, early or in the final rename, leaves no temporary name behind and the target alone.
TEST_F(TempDir, AtomicHelpersLeaveNoTemporaryNames) {
        // The directory is given a file inside, so even an operation that removes empty
        // directories couldn't clear it out of the way.
        ASSERT_EQ(mkdirat(dir.get(), "d", 0755), 0);
        touch("d/inside");
        touch("file");
        touch("other");

        // The final rename fails: a non-directory can't replace a directory.
        EXPECT_EQ(symlinkat_atomic_full("/t", dir.get(), "d", false), -EISDIR);
        EXPECT_EQ(mkfifoat_atomic(dir.get(), "d", 0600), -EISDIR);
        EXPECT_EQ(mknodat_atomic(dir.get(), "d", S_IFCHR | 0600, makedev(1, 3)), -EISDIR);
        // The creation fails.
        EXPECT_EQ(symlinkat_atomic_full("/t", dir.get(), "missing/l", false), -ENOENT);
        // Linux refuses to make directories with mknod() and reports EPERM. The error comes from
        // the creation, before there is a temporary name to clean up.
        EXPECT_EQ(mknodat_atomic(dir.get(), "n", S_IFDIR | 0600, 0), -EPERM);
        EXPECT_TRUE(S_ISDIR(stat_of(dir.get(), "d").st_mode));
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});

        run_in_child([&] {
                ASSERT_NO_FATAL_FAILURE(refuse_renames(EIO));
                EXPECT_EQ(symlinkat_atomic_full("/t", dir.get(), "file", false), -EIO);
                EXPECT_EQ(mkfifoat_atomic(dir.get(), "file", 0600), -EIO);
                EXPECT_EQ(mknodat_atomic(dir.get(), "file", S_IFREG | 0600, 0), -EIO);
                // Linking over an existing name also ends in a rename, as the injected error
                // coming back shows. Had the link replaced "file" anyway, it would share its inode
                // with "other" and have a link count above 1.
                EXPECT_EQ(linkat_replace(dir.get(), "other", dir.get(), "file"), -EIO);
                EXPECT_TRUE(S_ISREG(stat_of(dir.get(), "file").st_mode));
                EXPECT_EQ(stat_of(dir.get(), "file").st_nlink, 1u);
                EXPECT_EQ(leftovers(path), std::vector<std::string>{});
        });
}

// True once /proc/locks shows somebody waiting for a lock on inode ino.
bool lock_waiter_on(ino_t ino) {
        std::ifstream locks("/proc/locks");
        // The file appears in /proc/locks as major:minor:inode, followed by a space and the locked
        // range, and a blocked request is marked with "->". The delimiters keep 42 from matching
        // 142 or 421: the tag is ":42 ". The device numbers aren't compared.
        std::string line, tag = ":" + std::to_string(ino) + " ";
        while (std::getline(locks, line))
                if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos)
                        return true;
        return false;
}

TEST_F(TempDir, XopenatLockFull) {
        OwnedFd fd{xopenat_lock_full(dir.get(), "lock", O_CREAT | O_RDWR | O_CLOEXEC, (XOpenFlags) 0, 0600,
                                     LOCK_TYPE_BSD, LOCK_EX)};
        ASSERT_TRUE(fd) << strerror(-fd.get());
        EXPECT_TRUE(same_inode(stat_of(fd.get()), stat_of(dir.get(), "lock")));
        // flock() locks belong to the open file description, not to the process. A second open in
        // the same process therefore conflicts with the first, and no child is needed to see the
        // lock held.
        OwnedFd other{openat(dir.get(), "lock", O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(other);
        EXPECT_EQ(flock(other.get(), LOCK_SH | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        // With LOCK_NB the conflict is returned at once. Linux gives EWOULDBLOCK and EAGAIN the
        // same value, so this is the error that flock() itself reported above.
        EXPECT_EQ(xopenat_lock_full(dir.get(), "lock", O_RDWR | O_CLOEXEC, (XOpenFlags) 0, 0, LOCK_TYPE_BSD,
                                    LOCK_SH | LOCK_NB),
                  -EAGAIN);

        // POSIX and OFD write locks need a descriptor open for writing, which a directory can't
        // have. The combination is refused, and no directory remains from the attempt; flock() has
        // no such demand and works below.
        for (LockType t : {LOCK_TYPE_POSIX, LOCK_TYPE_OFD})
                EXPECT_EQ(xopenat_lock_full(dir.get(), "d", O_CREAT | O_DIRECTORY | O_CLOEXEC, (XOpenFlags) 0, 0755, t,
                                            LOCK_EX),
                          -EBADF);
        EXPECT_FALSE(exists(dir.get(), "d"));
        OwnedFd d{xopenat_lock_full(dir.get(), "d", O_CREAT | O_DIRECTORY | O_CLOEXEC, (XOpenFlags) 0, 0755,
                                    LOCK_TYPE_BSD, LOCK_SH)};
        EXPECT_TRUE(d) << strerror(-d.get());
        EXPECT_EQ(
                xopenat_lock_full(dir.get(), "missing", O_RDWR | O_CLOEXEC, (XOpenFlags) 0, 0, LOCK_TYPE_BSD, LOCK_EX),
                -ENOENT);
}

TEST_F(TempDirDeathTest, XopenatLockFullUnlock) {
        // LOCK_NB is masked off before the check, leaving only exclusive and shared as valid
        // operations. The file "lock" doesn't exist here, so dying instead of returning -ENOENT
        // shows that the check precedes the open.
        EXPECT_DEATH(
                xopenat_lock_full(dir.get(), "lock", O_RDWR | O_CLOEXEC, (XOpenFlags) 0, 0, LOCK_TYPE_BSD, LOCK_UN),
                assertion_failed("IN_SET(operation & ~LOCK_NB, LOCK_EX, LOCK_SH)"));
}

// The holder removes the lock file before letting go: the waiter must not end up locking a file
// nobody else can find.
TEST_F(TempDir, XopenatLockFullSkipsFilesRemovedWhileWaiting) {
        OwnedFd held{openat(dir.get(), "lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(held);
        ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
        // Remembered so that the main thread can recognise the waiter in /proc/locks; after the
        // unlink the name no longer leads to this inode.
        ino_t old_ino = stat_of(held.get()).st_ino;

        // Written by the thread and read only after join(), which orders the two accesses, so no
        // further synchronisation is needed.
        int result = -1;
        std::thread waiter{[&] {
                result = xopenat_lock_full(dir.get(), "lock", O_CREAT | O_RDWR | O_CLOEXEC, (XOpenFlags) 0, 0600,
                                           LOCK_TYPE_BSD, LOCK_EX);
        }};
        // The unlink must not happen before the waiter blocks on the old file, or the case under
        // test would never arise. Polling sees that moment without a fixed sleep, and the deadline
        // keeps a waiter that never blocks from hanging the test here.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!lock_waiter_on(old_ino) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        EXPECT_TRUE(lock_waiter_on(old_ino));
        // The name goes first and the lock second. The waiter then wakes up holding a lock on a
        // file without links and has to notice that, open the path again, and create a new file
        // through O_CREAT.
        ASSERT_EQ(unlinkat(dir.get(), "lock", 0), 0);
        held.reset();
        waiter.join();

        OwnedFd fd{result};
        ASSERT_TRUE(fd) << strerror(-result);
        struct stat st = stat_of(fd.get());
        // (Inode numbers are reused, so only the links tell the files apart.)
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(same_inode(st, stat_of(dir.get(), "lock")));
}

// With and without renameat2(), and without hard links either.
TEST_F(TempDir, RenameNoreplace) {
        // Each row switches off one more mechanism, so that the next fallback has to do the work.
        // Refusing hard links implies refusing renameat2() as well, since otherwise linking would
        // never be tried.
        struct Case {
                const char *name;
                bool refuse_renameat2, refuse_link;
        } cases[] = {
                {"renameat2", false, false},
                {"link and unlink", true, false},
                {"check and rename", true, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                write_file_at(dir.get(), "old", "old");
                write_file_at(dir.get(), "taken", "taken");
                run_in_child([&] {
                        if (c.refuse_link) {
                                // ENOSYS stands for a kernel without renameat2(), EPERM for a file
                                // system without hard links.
                                ASSERT_EQ(install_seccomp_faults({{SYS_renameat2, ENOSYS}, {SYS_linkat, EPERM}}), 0);
                        } else if (c.refuse_renameat2) {
                                ASSERT_EQ(install_seccomp_faults({{SYS_renameat2, ENOSYS}}), 0);
                        }

                        EXPECT_EQ(rename_noreplace(dir.get(), "old", dir.get(), "taken"), -EEXIST);
                        EXPECT_EQ(read_file_at(dir.get(), "old"), "old");
                        EXPECT_EQ(read_file_at(dir.get(), "taken"), "taken");

                        EXPECT_EQ(rename_noreplace(dir.get(), "old", dir.get(), "new"), 0);
                        EXPECT_FALSE(exists(dir.get(), "old"));
                        EXPECT_EQ(read_file_at(dir.get(), "new"), "old");
                        // After linking and unlinking, a count of 2 would mean that the old name
                        // or a temporary one had been left behind.
                        EXPECT_EQ(stat_of(dir.get(), "new").st_nlink, 1u);

                        EXPECT_EQ(rename_noreplace(dir.get(), "missing", dir.get(), "x"), -ENOENT);
                        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
                });
                // Frees the target name for the next round, where "new" must not exist when the
                // rename starts.
                ASSERT_EQ(unlinkat(dir.get(), "new", 0), 0);
        }

        // Directories can't be hard-linked: the last resort moves them. Other link errors are returned.
        ASSERT_EQ(mkdirat(dir.get(), "d", 0755), 0);
        write_file_at(dir.get(), "old", "old");
        run_in_child([&] {
                ASSERT_EQ(install_seccomp_faults({{SYS_renameat2, EINVAL}}), 0);
                EXPECT_EQ(rename_noreplace(dir.get(), "d", dir.get(), "d2"), 0);
                EXPECT_FALSE(exists(dir.get(), "d"));
                EXPECT_TRUE(S_ISDIR(stat_of(dir.get(), "d2").st_mode));
        });
        run_in_child([&] {
                // EIO is a real failure and not a sign that hard links are unsupported. It has to
                // be returned, without falling back to the check-and-rename step, and neither name
                // may change.
                ASSERT_EQ(install_seccomp_faults({{SYS_renameat2, ENOSYS}, {SYS_linkat, EIO}}), 0);
                EXPECT_EQ(rename_noreplace(dir.get(), "old", dir.get(), "new"), -EIO);
                EXPECT_EQ(read_file_at(dir.get(), "old"), "old");
                EXPECT_FALSE(exists(dir.get(), "new"));
        });
}

TEST_F(TempDir, ConservativeRenameat) {
        // big has 3 * 16384 + 17 = 49169 bytes, so it ends in a partial block of 16384; blocks has
        // 32768 bytes and ends exactly on a boundary. Together they cover both ways a block-wise
        // comparison can reach the end of the files.
        std::string big(3 * 16384 + 17, 'x'), blocks(2 * 16384, 'y');
        struct Case {
                const char *name;
                std::string old_data, new_data;
                mode_t old_mode, new_mode;
                // 0 means that both files were alike and the target was kept, 1 that the target
                // was replaced by the old file.
                int result;
        } cases[] = {
                {"identical", "same", "same", 0644, 0644, 0},
                {"identical, several blocks", big, big, 0644, 0644, 0},
                {"identical, whole blocks", blocks, blocks, 0644, 0644, 0},
                {"empty", "", "", 0644, 0644, 0},
                {"one byte differs", "same", "sbme", 0644, 0644, 1},
                {"differs in a later block", big, big.substr(0, big.size() - 1) + "z", 0644, 0644, 1},
                {"mode differs", "same", "same", 0644, 0600, 1},
                {"size differs", "same", "same!", 0644, 0644, 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                write_file_at(dir.get(), "old", c.old_data, c.old_mode);
                write_file_at(dir.get(), "new", c.new_data, c.new_mode);
                // Taken before the call, because the content can't tell the outcomes apart: in
                // both cases "new" ends up holding the old data and "old" is gone. Only the inode
                // shows whether the target was kept or replaced.
                struct stat before = stat_of(dir.get(), "new");
                EXPECT_EQ(conservative_renameat(dir.get(), "old", dir.get(), "new"), c.result);
                EXPECT_FALSE(exists(dir.get(), "old"));
                EXPECT_EQ(read_file_at(dir.get(), "new"), c.old_data);
                EXPECT_EQ(same_inode(before, stat_of(dir.get(), "new")), c.result == 0);
        }

        // No target: a plain rename.
        write_file_at(dir.get(), "old", "abc");
        EXPECT_EQ(conservative_renameat(dir.get(), "old", dir.get(), "missing"), 1);
        EXPECT_EQ(read_file_at(dir.get(), "missing"), "abc");

        // The same inode under both names: only the old name goes.
        ASSERT_EQ(linkat(dir.get(), "missing", dir.get(), "hardlink", 0), 0);
        // rename() between two links to the same inode does nothing and reports success, which
        // would leave both names. The helper has to remove the old name itself.
        EXPECT_EQ(conservative_renameat(dir.get(), "hardlink", dir.get(), "missing"), 0);
        EXPECT_FALSE(exists(dir.get(), "hardlink"));
        EXPECT_EQ(read_file_at(dir.get(), "missing"), "abc");

        EXPECT_EQ(conservative_renameat(dir.get(), "absent", dir.get(), "missing"), -ENOENT);
}

TEST_F(TempDir, LinkFd) {
        // O_TMPFILE gives a file without a name, which the kernel allows to be linked in later.
        // Adding O_EXCL would forbid that.
        OwnedFd tmp{openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(tmp);
        ASSERT_EQ(link_fd(tmp.get(), dir.get(), "named"), 0);
        EXPECT_TRUE(same_inode(stat_of(tmp.get()), stat_of(dir.get(), "named")));
        // The target is not replaced, not even when it already is a link to the same file.
        EXPECT_EQ(link_fd(tmp.get(), dir.get(), "named"), -EEXIST);

        // A removed file that is no O_TMPFILE file can't get a name back.
        OwnedFd gone{openat(dir.get(), "gone", O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(gone);
        ASSERT_EQ(unlinkat(dir.get(), "gone", 0), 0);
        EXPECT_EQ(link_fd(gone.get(), dir.get(), "back"), -EBADF);
        EXPECT_FALSE(exists(dir.get(), "back"));
}

TEST(LinkFdWithoutProc, LinksThroughTheDescriptor) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                OwnedFd tmp{open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
                ASSERT_TRUE(dir && tmp);
                // Several mounts can be stacked on /proc, so unmounting goes on until it fails.
                // MNT_DETACH lets it succeed while something in there is still in use.
                while (umount2("/proc", MNT_DETACH) >= 0)
                        ;
                // Guards the premise of the test: with /proc still present, the link could be made
                // through /proc/self/fd and the other way would go untested.
                ASSERT_NE(access("/proc/self", F_OK), 0);
                ASSERT_EQ(link_fd(tmp.get(), dir.get(), "named"), 0);
                EXPECT_TRUE(same_inode(stat_of(tmp.get()), stat_of(dir.get(), "named")));
        }));
}

TEST_F(TempDir, LinkatReplace) {
        write_file_at(dir.get(), "src", "src");
        write_file_at(dir.get(), "victim", "victim");
        ASSERT_EQ(mkdirat(dir.get(), "d", 0755), 0);

        EXPECT_EQ(linkat_replace(dir.get(), "src", dir.get(), "fresh"), 0);
        EXPECT_EQ(linkat_replace(dir.get(), "src", dir.get(), "victim"), 0);
        struct stat src = stat_of(dir.get(), "src");
        EXPECT_TRUE(same_inode(src, stat_of(dir.get(), "victim")));
        EXPECT_TRUE(same_inode(src, stat_of(dir.get(), "fresh")));
        // The names are "src", "fresh" and "victim". A temporary link that wasn't cleaned up would
        // make it four.
        EXPECT_EQ(stat_of(dir.get(), "src").st_nlink, 3u);
        // Already that link.
        EXPECT_EQ(linkat_replace(dir.get(), "src", dir.get(), "victim"), 0);

        // The descriptor's own file, also over an existing name.
        OwnedFd tmp{openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(tmp);
        // A null old path means the file behind the descriptor, which has no name of its own yet.
        EXPECT_EQ(linkat_replace(tmp.get(), nullptr, dir.get(), "victim"), 0);
        EXPECT_TRUE(same_inode(stat_of(tmp.get()), stat_of(dir.get(), "victim")));

        // A directory can't be a hard link's source, nor be replaced as its target. Names ending
        // in "/" or "/." ask for a directory, and an empty or null path with AT_FDCWD is the
        // current directory, so these fail with -EISDIR too.
        struct Case {
                int old_dir_fd;
                const char *oldpath, *newpath;
                int error;
        } cases[] = {
                {dir.get(), "src", "d", -EEXIST},     {dir.get(), "d", "x", -EPERM},
                {dir.get(), "d", "src", -EISDIR},     {dir.get(), "src/", "x", -EISDIR},
                {dir.get(), "src", "x/", -EISDIR},    {dir.get(), "src", "x/.", -EISDIR},
                {AT_FDCWD, nullptr, "x", -EISDIR},    {AT_FDCWD, "", "x", -EISDIR},
                {dir.get(), "missing", "x", -ENOENT},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.oldpath ?: "(null)") + " -> " + c.newpath);
                EXPECT_EQ(linkat_replace(c.old_dir_fd, c.oldpath, dir.get(), c.newpath), c.error);
        }
        EXPECT_TRUE(S_ISDIR(stat_of(dir.get(), "d").st_mode));
        // The name "x" is the target of most failing cases, so one check after the loop shows that
        // none of them created it.
        EXPECT_FALSE(exists(dir.get(), "x"));
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

TEST_F(TempDirDeathTest, LinkatReplaceEmptyName) {
        // An empty new name can't name anything to create, so it counts as a programming error,
        // unlike the bad paths in the table above.
        EXPECT_DEATH(linkat_replace(dir.get(), "src", dir.get(), ""), assertion_failed("!isempty(newpath)"));
}

TEST(UnlinkatDeallocate, ReleasesSpaceUnlessOtherLinksRemain) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                OwnedFd dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                std::string data(100000, 'd');

                // Held open elsewhere: the name goes and the space is released, the size stays.
                write_file_at(dir.get(), "held", data);
                // Opened before the removal, as this descriptor is the only way to look at the
                // inode once its name is gone.
                OwnedFd held{openat(dir.get(), "held", O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(held);
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "held", (UnlinkDeallocateFlags) 0), 0);
                EXPECT_FALSE(exists(dir.get(), "held"));
                struct stat st = stat_of(held.get());
                // Punching a hole over the whole file gives back the blocks but keeps the size, so
                // st_blocks drops to 0 while st_size is still 100000. Truncation would have
                // changed the size as well.
                EXPECT_EQ(st.st_blocks, 0);
                EXPECT_EQ(st.st_size, (off_t) data.size());

                // A second link keeps the data, even with erasing asked for.
                write_file_at(dir.get(), "linked", data);
                ASSERT_EQ(linkat(dir.get(), "linked", dir.get(), "second", 0), 0);
                // Erasing works on the inode and would destroy the content seen through "second"
                // too. The link count therefore decides, and the call does no more than remove the
                // name.
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "linked", UNLINK_ERASE), 0);
                EXPECT_FALSE(exists(dir.get(), "linked"));
                EXPECT_EQ(read_file_at(dir.get(), "second"), data);

                // Where the hole can't be punched, the file is truncated; with erasing, the data is gone first.
                run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_fallocate, EOPNOTSUPP}}), 0);
                        write_file_at(dir.get(), "f", data);
                        OwnedFd f{openat(dir.get(), "f", O_RDONLY | O_CLOEXEC)};
                        EXPECT_EQ(unlinkat_deallocate(dir.get(), "f", (UnlinkDeallocateFlags) 0), 0);
                        EXPECT_EQ(stat_of(f.get()).st_size, 0);
                });
                run_in_child([&] {
                        // With both ways of releasing space blocked, the call still returns 0 and
                        // the name still goes: giving back the space is a best effort. It also
                        // keeps the file at full length, so the test can see what happened to its
                        // bytes.
                        ASSERT_EQ(install_seccomp_faults({{SYS_fallocate, EOPNOTSUPP}, {SYS_ftruncate, EPERM}}), 0);
                        for (UnlinkDeallocateFlags flags : {(UnlinkDeallocateFlags) 0, UNLINK_ERASE}) {
                                write_file_at(dir.get(), "f", data);
                                OwnedFd f{openat(dir.get(), "f", O_RDONLY | O_CLOEXEC)};
                                EXPECT_EQ(unlinkat_deallocate(dir.get(), "f", flags), 0);
                                EXPECT_FALSE(exists(dir.get(), "f"));
                                // One byte more than the file should hold, so that a read of
                                // exactly 100000 bytes also proves that overwriting didn't make
                                // the file longer.
                                std::string left(data.size() + 1, '\0');
                                ASSERT_EQ(pread(f.get(), left.data(), left.size(), 0), (ssize_t) data.size());
                                left.resize(data.size());
                                EXPECT_EQ(left == data, flags == 0);
                                // A stricter check than the comparison above, which a single
                                // changed byte would satisfy. Untouched data has its first run of
                                // 64 at position 0; after erasing, no such run may remain
                                // anywhere.
                                EXPECT_EQ(left.find(std::string(64, 'd')), flags == 0 ? 0 : std::string::npos);
                        }
                });

                // Names without data of their own, and refusals.
                ASSERT_EQ(symlinkat("held", dir.get(), "link"), 0);
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "link", (UnlinkDeallocateFlags) 0), 0);
                EXPECT_FALSE(exists(dir.get(), "link"));
                // Opening a FIFO can block until the other end is opened, so this also shows that
                // the call gets by without waiting for a peer.
                ASSERT_EQ(mkfifoat(dir.get(), "fifo", 0600), 0);
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "fifo", (UnlinkDeallocateFlags) 0), 0);
                EXPECT_FALSE(exists(dir.get(), "fifo"));
                ASSERT_EQ(mkdirat(dir.get(), "d", 0755), 0);
                // As with unlinkat(), a directory goes only when UNLINK_REMOVEDIR is given.
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "d", (UnlinkDeallocateFlags) 0), -EISDIR);
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "d", UNLINK_REMOVEDIR), 0);
                EXPECT_FALSE(exists(dir.get(), "d"));
                EXPECT_EQ(unlinkat_deallocate(dir.get(), "missing", (UnlinkDeallocateFlags) 0), -ENOENT);
        }));
}

TEST(UnlinkatDeallocateDeathTest, UnknownFlags) {
        // The value 4 lies outside the two known flags. The assertion fires before the path is
        // looked at, so it doesn't matter whether "x" exists.
        EXPECT_DEATH(unlinkat_deallocate(AT_FDCWD, "x", (UnlinkDeallocateFlags) 4),
                     assertion_failed("(flags & ~(UNLINK_REMOVEDIR|UNLINK_ERASE)) == 0"));
}

} // namespace
