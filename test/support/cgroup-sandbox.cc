// A cgroup2 tree of a test's own, below a scratch cgroup that is removed afterwards.
#include "cgroup-sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cgroup-util.h"
#include "files.h"

namespace vxtest {
namespace {

constexpr unsigned long kCgroupMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

constexpr char kScratchPrefix[] = "vx-test-cgroup-";

// Deepest first: a cgroup directory goes only once it has no children.
void remove_cgroup_tree(const std::string &path, bool quiet = false) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
                if (e.is_directory(ec) && !e.is_symlink(ec))
                        remove_cgroup_tree(e.path(), quiet);
        // A process the body left behind on its way out (an asynchronous closer, a reaped child the
        // kernel has not yet unlinked) keeps the cgroup busy for a moment.
        for (int tries = 0;; tries++) {
                if (rmdir(path.c_str()) == 0)
                        return;
                if (errno != EBUSY || tries == 1000) {
                        if (!quiet)
                                ADD_FAILURE() << "rmdir " << path << ": " << strerror(errno);
                        return;
                }
                if (quiet)
                        return;
                usleep(10 * 1000);
        }
}

// A test killed while it ran (a time-out) leaves its scratch cgroup behind. Each name carries the PID of
// the test that made it; those of tests that are gone are removed, as far as nothing runs in them.
// proc_fd is the test's own /proc: the sandbox's PID namespace sees none of the others.
void remove_abandoned_scratch(const std::string &root, int proc_fd) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root, ec)) {
                std::string name = e.path().filename();
                if (name.rfind(kScratchPrefix, 0) != 0)
                        continue;
                std::string rest = name.substr(sizeof(kScratchPrefix) - 1);
                size_t dash = rest.find('-');
                if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash)
                        continue; // made before names carried their owner
                std::string owner = rest.substr(0, dash);
                if (faccessat(proc_fd, owner.c_str(), F_OK, 0) == 0 || errno != ENOENT)
                        continue;
                remove_cgroup_tree(e.path(), true);
        }
}

void run_within(std::chrono::milliseconds timeout, const std::function<void()> &body, const CgroupSandboxMounts &mounts,
                Location where) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        const std::string owner = std::to_string(getpid());
        int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc_fd, 0) << strerror(errno);
        SandboxOptions options;
        options.timeout = timeout;
        run_in_sandbox(
                options,
                [&](Sandbox &) {
                        // Units' output falls back to the kernel log, and a terminal defaults to the
                        // console: neither may be the machine's.
                        for (const char *dev : {"/dev/kmsg", "/dev/console"})
                                if (access(dev, F_OK) == 0)
                                        bind_mount_plain("/dev/null", dev);
                        // A fresh name, which the checkout's path cannot have.
                        std::string machine_tree = "/tmp/vxtest-cgroup-XXXXXX";
                        ASSERT_NE(mkdtemp(machine_tree.data()), nullptr) << strerror(errno);
                        if (mount("cgroup2", machine_tree.c_str(), "cgroup2", kCgroupMountFlags, nullptr) < 0)
                                GTEST_SKIP() << "cannot mount cgroup2: " << strerror(errno);
                        remove_abandoned_scratch(machine_tree, proc_fd);
                        std::string scratch = machine_tree + "/" + std::string(kScratchPrefix) + owner + "-XXXXXX";
                        ASSERT_NE(mkdtemp(scratch.data()), nullptr) << strerror(errno);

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
                                                // What the test process found of the machine's tree before
                                                // the fork is not what the body has.
                                                (void) cg_unified_cached(true);
                                                body();
                                        } catch (const CgroupMountRefused &e) {
                                                GTEST_SKIP() << e.what();
                                        } catch (const std::exception &e) {
                                                ADD_FAILURE() << e.what();
                                        }
                                }();
                                vxtest::exit_child(0);
                        }
                        int status;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                        remove_cgroup_tree(scratch);
                },
                where);
        close(proc_fd);
}

} // namespace

void run_in_cgroup_sandbox(const std::function<void()> &body, const CgroupSandboxMounts &mounts, Location where) {
        run_within(SandboxOptions().timeout, body, mounts, where);
}

void run_in_cgroup_sandbox(std::chrono::milliseconds timeout, const std::function<void()> &body, Location where) {
        run_within(timeout, body, {}, where);
}

const char *layout_name(Layout l) {
        switch (l) {
        case Layout::Full:
                return "full";
        case Layout::Hybrid:
                return "hybrid";
        case Layout::HybridOlder:
                return "hybrid (older variant)";
        case Layout::Legacy:
                return "legacy";
        case Layout::TmpfsOnly:
                return "tmpfs only";
        case Layout::Nothing:
                return "nothing";
        }
        return "?";
}

void mount_cgroup2(const std::string &where) {
        if (mount("cgroup2", where.c_str(), "cgroup2", kCgroupMountFlags, nullptr) < 0)
                throw std::system_error(errno, std::generic_category(), "mount cgroup2 on " + where);
}

// The mounts of the layout that come before the cgroup namespace: a named v1 hierarchy is made in the
// namespace the machine's hierarchies live in.
static void mount_layout_base(Layout layout) {
        if (layout == Layout::Nothing) {
                if (umount2("/sys/fs/cgroup", MNT_DETACH) < 0)
                        throw std::system_error(errno, std::generic_category(), "umount /sys/fs/cgroup");
                return;
        }
        if (layout == Layout::Full)
                return;
        if (mount("tmpfs", "/sys/fs/cgroup", "tmpfs", kCgroupMountFlags, "mode=0755") < 0)
                throw std::system_error(errno, std::generic_category(), "mount tmpfs on /sys/fs/cgroup");
        if (layout == Layout::Legacy) {
                make_dir("/sys/fs/cgroup/vexmora");
                // A hierarchy of its own name binds no controller, so nothing of the machine's v1 trees is touched.
                if (mount("cgroup", "/sys/fs/cgroup/vexmora", "cgroup", kCgroupMountFlags, "none,name=vexmora") < 0)
                        throw CgroupMountRefused(std::string("cannot mount a named cgroup v1 hierarchy: ") +
                                                 strerror(errno));
        }
}

// The cgroup2 mounts of the layout, made inside the cgroup namespace so that their root is its root.
static void mount_layout_unified(Layout layout) {
        switch (layout) {
        case Layout::Full:
                mount_cgroup2("/sys/fs/cgroup");
                break;
        case Layout::Hybrid:
                make_dir("/sys/fs/cgroup/unified");
                mount_cgroup2("/sys/fs/cgroup/unified");
                break;
        case Layout::HybridOlder:
                make_dir("/sys/fs/cgroup/vexmora");
                mount_cgroup2("/sys/fs/cgroup/vexmora");
                break;
        default:
                break;
        }
}

// Runs body in a sandbox where /sys/fs/cgroup has the layout, its process in a scratch cgroup of its own that
// is the root of its cgroup namespace: /proc/self/cgroup reads "0::/".
void with_layout(Layout layout, const std::function<void()> &body, Location where) {
        SCOPED_TRACE(layout_name(layout));
        run_in_cgroup_sandbox(body,
                              {.before_join = [layout] { mount_layout_base(layout); },
                               .in_namespace = [layout] { mount_layout_unified(layout); }},
                              where);
}

FakeFile::FakeFile(const std::string &target, const std::string &content) : target_(target) {
        static unsigned n = 0;
        std::string source = "/tmp/fake-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        write_file(source, content);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) < 0)
                throw std::system_error(errno, std::generic_category(), "bind " + target);
}

FakeFile::~FakeFile() {
        (void) umount2(target_.c_str(), MNT_DETACH);
}

} // namespace vxtest
