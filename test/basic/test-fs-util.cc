// File-system operations: access through descriptors, creating opens and parent directories.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "death-text.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "label.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::assertion_failed;
using vxtest::Fd;
using vxtest::install_seccomp_faults;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

bool exists(int dir_fd, const char *path) {
        struct stat st;
        return fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) >= 0;
}

struct stat stat_of(int fd, const char *path = "") {
        struct stat st = {};
        EXPECT_EQ(fstatat(fd, path, &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0) << path << ": " << strerror(errno);
        return st;
}

bool same_inode(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class TempDir : public ::testing::Test {
      protected:
        void SetUp() override {
                char tmpl[] = "/tmp/test-fs-util.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                path = tmpl;
                dir = Fd{open(tmpl, O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
        }
        void TearDown() override { std::filesystem::remove_all(path); }

        void touch(const char *name) {
                Fd fd{openat(dir.get(), name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(fd) << name;
        }

        std::string path;
        Fd dir;
};

// Label hooks that record what they were given.
struct HookCall {
        bool pre;
        bool at_dir; // called with the directory descriptor (else with the new descriptor)
        std::string path;
        long arg; // mode for pre, created for post
};
std::vector<HookCall> hook_calls;
int hook_dir_fd = -EBADF;
int pre_result, post_result;

int test_pre(int dir_fd, const char *path, mode_t mode) {
        hook_calls.push_back({true, dir_fd == hook_dir_fd, path ?: "(null)", (long) mode});
        return pre_result;
}

int test_post(int fd, const char *path, bool created) {
        hook_calls.push_back({false, fd == hook_dir_fd, path ?: "(null)", (long) created});
        return post_result;
}

const LabelOps test_label_ops = {test_pre, test_post};

class XOpenat : public TempDir {
      protected:
        void SetUp() override {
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

constexpr int DIR_FLAGS = O_CREAT | O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr int FILE_FLAGS = O_CREAT | O_WRONLY | O_CLOEXEC;

TEST_F(XOpenat, CreatesOrOpensDirectoriesAndReportsWhich) {
        mode_t old_umask = umask(022);
        Fd made{xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0777)};
        umask(old_umask);
        ASSERT_TRUE(made) << strerror(-made.get());
        struct stat st = stat_of(made.get());
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(same_inode(st, stat_of(dir.get(), "d")));

        // An existing directory is opened, and nothing counts as created.
        Fd again{xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0700)};
        ASSERT_TRUE(again);
        EXPECT_TRUE(same_inode(st, stat_of(again.get())));
        EXPECT_EQ(stat_of(again.get()).st_mode & 07777, 0755u);

        // With O_EXCL it fails before the open, so no post hook follows the pre hook.
        EXPECT_EQ(xopenat_full(dir.get(), "d", DIR_FLAGS | O_EXCL, XOPEN_LABEL, 0755), -EEXIST);

        ASSERT_EQ(hook_calls.size(), 5u);
        EXPECT_TRUE(hook_calls[0].pre && hook_calls[0].at_dir);
        EXPECT_EQ(hook_calls[0].path, "d");
        EXPECT_EQ(hook_calls[0].arg, (long) S_IFDIR);
        EXPECT_FALSE(hook_calls[1].pre || hook_calls[1].at_dir);
        EXPECT_EQ(hook_calls[1].path, "(null)");
        EXPECT_EQ(hook_calls[1].arg, 1);
        EXPECT_EQ(hook_calls[3].arg, 0); // opened, not created
        EXPECT_TRUE(hook_calls[4].pre);

        // Without XOPEN_LABEL, or without O_CREAT, the hooks stay out of it.
        hook_calls.clear();
        Fd plain{xopenat_full(dir.get(), "d2", DIR_FLAGS, (XOpenFlags) 0, 0755)};
        ASSERT_TRUE(plain);
        Fd opened{xopenat_full(dir.get(), "d2", O_DIRECTORY | O_RDONLY | O_CLOEXEC, XOPEN_LABEL, 0)};
        ASSERT_TRUE(opened);
        EXPECT_TRUE(hook_calls.empty());

        // Something else in the way of a directory.
        ASSERT_NO_FATAL_FAILURE(touch("f"));
        EXPECT_EQ(xopenat(dir.get(), "f", DIR_FLAGS), -ENOTDIR);
        EXPECT_TRUE(S_ISREG(stat_of(dir.get(), "f").st_mode));
        EXPECT_EQ(xopenat_full(dir.get(), "missing/d", DIR_FLAGS, (XOpenFlags) 0, 0755), -ENOENT);
}

TEST_F(XOpenat, FilesAreLabelledAsFiles) {
        Fd made{xopenat_full(dir.get(), "f", FILE_FLAGS, XOPEN_LABEL, 0600)};
        ASSERT_TRUE(made);
        EXPECT_TRUE(S_ISREG(stat_of(made.get()).st_mode));
        Fd again{xopenat_full(dir.get(), "f", FILE_FLAGS, XOPEN_LABEL, 0600)};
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
        hook_calls.clear();
        EXPECT_EQ(xopenat_full(dir.get(), "new-dir", DIR_FLAGS, XOPEN_LABEL, 0755), -EACCES);
        EXPECT_FALSE(exists(dir.get(), "new-dir"));
        ASSERT_EQ(hook_calls.size(), 1u);
        EXPECT_TRUE(hook_calls[0].pre);
}

TEST_F(XOpenat, FailedOpenAfterMkdirRemovesTheDirectory) {
        run_in_child([&] {
                ASSERT_EQ(install_seccomp_faults({{SYS_openat, EIO}}), 0);
                EXPECT_EQ(xopenat_full(dir.get(), "d", DIR_FLAGS, XOPEN_LABEL, 0755), -EIO);
                EXPECT_FALSE(exists(dir.get(), "d"));
                // The post hook heard of the directory that was made, at its path.
                ASSERT_EQ(hook_calls.size(), 2u);
                EXPECT_TRUE(hook_calls[1].at_dir);
                EXPECT_EQ(hook_calls[1].path, "d");
                EXPECT_EQ(hook_calls[1].arg, 1);
        });
}

TEST_F(TempDir, XOpenatEmptyPathReopensTheDirectory) {
        for (const char *p : {"", (const char *) nullptr}) {
                Fd fd{xopenat(dir.get(), p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(-fd.get());
                EXPECT_NE(fd.get(), dir.get());
                EXPECT_TRUE(same_inode(stat_of(fd.get()), stat_of(dir.get())));
        }
        // The directory exists, so create-or-open opens it.
        Fd created{xopenat(dir.get(), "", O_CREAT | O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(created) << strerror(-created.get());
        EXPECT_TRUE(same_inode(stat_of(created.get()), stat_of(dir.get())));

        EXPECT_DEATH(xopenat(dir.get(), "", O_CREAT | O_EXCL | O_RDONLY),
                     assertion_failed("!FLAGS_SET(open_flags, O_CREAT|O_EXCL)"));
        EXPECT_DEATH(xopenat(-1, "x", O_RDONLY), assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

TEST_F(TempDir, OpenatReportNew) {
        bool created = true;
        Fd made{openat_report_new(dir.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(made);
        EXPECT_TRUE(created);
        Fd again{openat_report_new(dir.get(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(again);
        EXPECT_FALSE(created);
        EXPECT_TRUE(same_inode(stat_of(made.get()), stat_of(again.get())));

        created = true;
        Fd plain{openat_report_new(dir.get(), "f", O_RDONLY | O_CLOEXEC, 0, &created)};
        ASSERT_TRUE(plain);
        EXPECT_FALSE(created);
        Fd excl{openat_report_new(dir.get(), "g", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, &created)};
        ASSERT_TRUE(excl);
        EXPECT_TRUE(created);
        Fd unreported{openat_report_new(dir.get(), "h", O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr)};
        EXPECT_TRUE(unreported);

        // Failures leave the report alone. A dangling symlink is never followed by the creating
        // open, so the attempts run out.
        ASSERT_EQ(symlinkat("nowhere", dir.get(), "dangling"), 0);
        created = true;
        EXPECT_EQ(openat_report_new(dir.get(), "dangling", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created), -EEXIST);
        EXPECT_FALSE(exists(dir.get(), "nowhere"));
        EXPECT_EQ(openat_report_new(dir.get(), "missing", O_RDONLY | O_CLOEXEC, 0, &created), -ENOENT);
        EXPECT_EQ(openat_report_new(dir.get(), "f/x", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &created), -ENOTDIR);
        EXPECT_TRUE(created);
}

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
                Fd fd{open_parent_at(c.dir_fd, c.path, O_PATH | O_CLOEXEC, 0)};
                ASSERT_TRUE(fd) << strerror(-fd.get());
                struct stat want;
                ASSERT_EQ(stat(c.expect.c_str(), &want), 0);
                EXPECT_TRUE(same_inode(stat_of(fd.get()), want));
        }

        // The parent must be a directory.
        EXPECT_EQ(open_parent_at(dir.get(), "a/file/x", O_PATH | O_CLOEXEC, 0), -ENOTDIR);
        EXPECT_EQ(open_parent_at(dir.get(), "missing/x", O_RDONLY | O_CLOEXEC, 0), -ENOENT);
        EXPECT_EQ(open_parent_at(dir.get(), "", O_PATH | O_CLOEXEC, 0), -EINVAL);

        // An unnamed file in the parent.
        Fd tmp{open_parent_at(dir.get(), "a/b/name", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_TRUE(tmp) << strerror(-tmp.get());
        struct stat st = stat_of(tmp.get());
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_dev, stat_of(dir.get(), "a/b").st_dev);
        EXPECT_FALSE(exists(dir.get(), "a/b/name"));
}

TEST(AccessFd, ModesAndReadOnlyMounts) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/rw", 0755), 0);
                ASSERT_EQ(mount("tmpfs", "/tmp/rw", "tmpfs", 0, nullptr), 0) << strerror(errno);
                Fd f{open("/tmp/rw/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(f);
                ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
                ASSERT_EQ(mount("/tmp/rw", "/tmp/ro", nullptr, MS_BIND, nullptr), 0);
                ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

                Fd rw{open("/tmp/rw/f", O_PATH | O_CLOEXEC)}, ro{open("/tmp/ro/f", O_PATH | O_CLOEXEC)},
                        ro_dir{open("/tmp/ro", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(rw && ro && ro_dir);
                constexpr int closed = 4321;
                ASSERT_LT(fcntl(closed, F_GETFD), 0);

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
                        ASSERT_EQ(install_seccomp_faults({{SYS_faccessat2, EINVAL}}), 0);
                        check("/proc");
                        // The sandbox's /proc may cover the host's.
                        while (umount2("/proc", MNT_DETACH) >= 0)
                                ;
                        ASSERT_NE(access("/proc/self", F_OK), 0);
                        EXPECT_EQ(access_fd(ro.get(), W_OK), -ENOSYS);
                        EXPECT_EQ(access_fd(rw.get(), F_OK), -ENOSYS);
                });
        }));
}

// The inode-attribute and subvolume steps, on tmpfs, which has neither no-copy-on-write nor subvolumes.
TEST(XOpenatTmpfs, SubvolumeAndNocowSteps) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                Fd dir{open("/tmp", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);

                mode_t old_umask = umask(027);
                Fd sub{xopenat_full(dir.get(), "sub", DIR_FLAGS, XOPEN_SUBVOLUME, 0777)};
                umask(old_umask);
                ASSERT_TRUE(sub) << strerror(-sub.get());
                struct stat st = stat_of(sub.get());
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0750u);
                EXPECT_EQ(umask(old_umask), old_umask);
                EXPECT_EQ(xopenat_full(dir.get(), "sub", DIR_FLAGS | O_EXCL, XOPEN_SUBVOLUME, 0755), -EEXIST);

                // Not supported here: ignored.
                Fd nocow_dir{xopenat_full(dir.get(), "nocow-dir", DIR_FLAGS, XOPEN_NOCOW, 0755)};
                EXPECT_TRUE(nocow_dir) << strerror(-nocow_dir.get());
                Fd nocow_file{xopenat_full(dir.get(), "nocow-file", FILE_FLAGS, XOPEN_NOCOW, 0644)};
                EXPECT_TRUE(nocow_file) << strerror(-nocow_file.get());

                // Any other failure takes back what the call made.
                Fd old{open("/tmp/old", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(old);
                run_in_child([&] {
                        ASSERT_EQ(install_seccomp_faults({{SYS_ioctl, EIO, 1, ~UINT64_C(0), FS_IOC_SETFLAGS}}), 0);
                        EXPECT_EQ(xopenat_full(dir.get(), "new-file", FILE_FLAGS, XOPEN_NOCOW, 0644), -EIO);
                        EXPECT_FALSE(exists(dir.get(), "new-file"));
                        EXPECT_EQ(xopenat_full(dir.get(), "new-dir", DIR_FLAGS, XOPEN_NOCOW, 0755), -EIO);
                        EXPECT_FALSE(exists(dir.get(), "new-dir"));
                        EXPECT_EQ(xopenat_full(dir.get(), "old", FILE_FLAGS, XOPEN_NOCOW, 0644), -EIO);
                        EXPECT_TRUE(exists(dir.get(), "old"));
                });
        }));
}

} // namespace
