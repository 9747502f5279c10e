// Tests of switching into a new root file system.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "log-capture.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "switch-root.h"

namespace {

bool is_mount_point(const char *path) {
        return path_is_mount_point_full(path, nullptr, 0) > 0;
}

long fs_type(const char *path) {
        struct statfs s;
        return statfs(path, &s) < 0 ? -errno : static_cast<long>(s.f_type);
}

// A sandbox whose root is a tmpfs holding "old-file", with /run/credentials and /run/extra mounted, and a new
// tmpfs root prepared at /newroot.
void with_two_roots(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.pivot_root = true;
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                vxtest::write_file("/old-file", "old");
                vxtest::mkdir_mount_tmpfs("/run/credentials");
                vxtest::mkdir_mount_tmpfs("/run/extra");
                vxtest::mkdir_mount_tmpfs("/newroot");
                vxtest::write_file("/newroot/new-file", "new");
                // The harness keeps captured output in /tmp: the new root sees the same one.
                vxtest::make_dir("/newroot/tmp");
                vxtest::bind_mount_plain("/tmp", "/newroot/tmp");
                body();
        });
}

TEST(SwitchRoot, PivotOrMove) {
        const struct {
                bool refuse_pivot;
                const char *old_root_after; // NULL: detached
                unsigned flags;
                bool extra_below_run; // /run/extra comes along
        } cases[] = {
                {false, nullptr, SWITCH_ROOT_DESTROY_OLD_ROOT, false},
                {true, nullptr, SWITCH_ROOT_DESTROY_OLD_ROOT | SWITCH_ROOT_DONT_SYNC, false},
                {false, "/mnt/oldroot", SWITCH_ROOT_RECURSIVE_RUN, true},
                {true, "/mnt/oldroot", 0, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.refuse_pivot ? "move" : "pivot") + " to " + (c.old_root_after ?: "(none)"));
                with_two_roots([&c] {
                        // The new root mounted its own /proc already: that one stays.
                        vxtest::mkdir_mount_tmpfs("/newroot/proc");
                        if (c.refuse_pivot) {
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_pivot_root, EINVAL}}), 0);
                        }
                        int old_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                        ASSERT_GE(old_root, 0);

                        std::string log = vxtest::capture_log(
                                [&] { ASSERT_EQ(switch_root("/newroot", c.old_root_after, c.flags), 0); });
                        EXPECT_EQ(c.refuse_pivot, log.find("Pivoting root file system failed, moving mounts instead") !=
                                                          std::string::npos)
                                << log;

                        EXPECT_EQ(vxtest::read_file("/new-file"), "new");
                        EXPECT_FALSE(vxtest::exists("/old-file"));
                        EXPECT_TRUE(S_ISDIR(vxtest::lstat_of("/var").st_mode)); // the skeleton
                        EXPECT_EQ(fs_type("/proc"), TMPFS_MAGIC);
                        EXPECT_TRUE(is_mount_point("/dev"));
                        EXPECT_TRUE(vxtest::exists("/dev/null"));
                        EXPECT_TRUE(is_mount_point("/run"));
                        EXPECT_TRUE(is_mount_point("/run/credentials"));
                        EXPECT_EQ(is_mount_point("/run/extra"), c.extra_below_run);

                        if (c.old_root_after) {
                                std::string old = std::string(c.old_root_after) + "/old-file";
                                EXPECT_EQ(vxtest::read_file(old), "old");
                                EXPECT_EQ(vxtest::mode_of("/mnt"), 0755u);
                        }
                        // A detached old root on tmpfs was emptied when asked; one kept reachable never is.
                        bool emptied = c.flags & SWITCH_ROOT_DESTROY_OLD_ROOT;
                        EXPECT_EQ(faccessat(old_root, "old-file", F_OK, AT_SYMLINK_NOFOLLOW) < 0, emptied);
                        close(old_root);
                });
        }
}

TEST(SwitchRoot, SameRootIsNothingToDo) {
        with_two_roots([] {
                std::string log = vxtest::capture_log([] { EXPECT_EQ(switch_root("/", nullptr, 0), 0); });
                EXPECT_LOGGED(log, "Skipping switch root, as old and new root directories/mounts are the same.");
                EXPECT_EQ(vxtest::read_file("/old-file"), "old");
        });
}

TEST(SwitchRoot, Errors) {
        with_two_roots([] {
                EXPECT_EQ(switch_root("/missing", nullptr, 0), -ENOENT);
                // A refused bind of the API file systems ends the switch before anything is pivoted.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_mount, EPERM, 3, MS_BIND | MS_REC, MS_BIND | MS_REC}}),
                          0);
                EXPECT_EQ(switch_root("/newroot", nullptr, 0), -EPERM);
                EXPECT_EQ(vxtest::read_file("/old-file"), "old");
        });
}

} // namespace
