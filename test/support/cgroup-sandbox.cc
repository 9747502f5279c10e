// A cgroup2 tree of a test's own, below a scratch cgroup that is removed afterwards.
#include "cgroup-sandbox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "files.h"

namespace vxtest {
namespace {

constexpr unsigned long kCgroupMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// Deepest first: a cgroup directory goes only once it has no children.
void remove_cgroup_tree(const std::string &path) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
                if (e.is_directory(ec) && !e.is_symlink(ec))
                        remove_cgroup_tree(e.path());
        if (rmdir(path.c_str()) < 0)
                ADD_FAILURE() << "rmdir " << path << ": " << strerror(errno);
}

} // namespace

void run_in_cgroup_sandbox(const std::function<void()> &body, const CgroupSandboxMounts &mounts, Location where) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        run_in_sandbox(
                {},
                [&](Sandbox &) {
                        make_dir("/tmp/cg");
                        if (mount("cgroup2", "/tmp/cg", "cgroup2", kCgroupMountFlags, nullptr) < 0)
                                GTEST_SKIP() << "cannot mount cgroup2: " << strerror(errno);
                        char t[] = "/tmp/cg/vx-test-cgroup-XXXXXX";
                        ASSERT_NE(mkdtemp(t), nullptr) << strerror(errno);
                        std::string scratch = t;

                        pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0) {
                                [&] {
                                        try {
                                                if (mounts.before_join)
                                                        mounts.before_join();
                                                write_file(scratch + "/cgroup.procs", "0");
                                                if (unshare(CLONE_NEWCGROUP) < 0)
                                                        throw std::system_error(errno, std::generic_category(),
                                                                                "unshare");
                                                if (mounts.in_namespace)
                                                        mounts.in_namespace();
                                                else if (mount("cgroup2", "/sys/fs/cgroup", "cgroup2",
                                                               kCgroupMountFlags, nullptr) < 0)
                                                        throw std::system_error(errno, std::generic_category(),
                                                                                "mount cgroup2");
                                                body();
                                        } catch (const CgroupMountRefused &e) {
                                                GTEST_SKIP() << e.what();
                                        } catch (const std::exception &e) {
                                                ADD_FAILURE() << e.what();
                                        }
                                }();
                                _exit(0);
                        }
                        int status;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                        remove_cgroup_tree(scratch);
                },
                where);
}

} // namespace vxtest
