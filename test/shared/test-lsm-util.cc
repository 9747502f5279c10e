// Detection of the other security modules, on a sandbox's real securityfs and on made-up kernel files.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "lsm-util.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::mount_tmpfs;

// Every call gets a new sandbox with default options, so mounts and files made for one table row
// cannot influence the next.
void in_sandbox(const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) { body(); });
}

TEST(Lsm, RealSecurityfs) {
        in_sandbox([] {
                // A kernel or container may refuse this mount. That says nothing about the
                // detection code, so the test is skipped and not failed.
                if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr) < 0)
                        GTEST_SKIP() << "cannot mount securityfs: " << strerror(errno);
                std::string list = vxtest::read_file("/sys/kernel/security/lsm");
                // The positive check below needs a module known to be active, and bpf serves as
                // that module.
                if (list.find("bpf") == std::string::npos)
                        GTEST_SKIP() << "this kernel has no BPF security module: " << list;
                EXPECT_EQ(lsm_supported("bpf"), 1);
                EXPECT_EQ(lsm_supported("selinux"), 0);
                // "bp" is the beginning of "bpf", so this catches a prefix or substring match. A
                // name counts when it equals a whole entry of the comma-separated list.
                EXPECT_EQ(lsm_supported("bp"), 0);
                EXPECT_EQ(lsm_supported(""), 0);
        });
}

TEST(Lsm, ModuleList) {
        // "capability,landlock" stands in the list letter for letter, yet gives 0 because it spans
        // two entries. "lockdown" and "bpf" cover the first entry and the last one, which is
        // followed by a newline. A missing file means "not supported" and gives 0, while a file
        // that exists but cannot be read, here a directory, passes its error on.
        struct {
                const char *content; // nullptr: no file; "/": a directory
                const char *name;
                int r;
        } table[] = {
                {"lockdown,capability,landlock,yama,bpf\n", "bpf", 1},
                {"lockdown,capability,landlock,yama,bpf\n", "selinux", 0},
                {"lockdown,capability,landlock,yama,bpf\n", "lockdown", 1},
                {"lockdown,capability,landlock,yama,bpf\n", "capability,landlock", 0},
                {"", "bpf", 0},
                {nullptr, "bpf", 0},
                {"/", "bpf", -EISDIR},
        };
        for (auto &t : table) {
                // A std::string must not be built from a null pointer, hence the substitute text
                // for the row without a file.
                SCOPED_TRACE(std::string(t.content ?: "(none)") + " " + t.name);
                in_sandbox([&] {
                        // The empty tmpfs hides the real securityfs and allows a made-up lsm file.
                        // The wrapper is needed because an ASSERT inside a helper returns from
                        // that helper alone, and the test would carry on without the mount.
                        ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/kernel/security"));
                        // The "/" marker has to be tested before the general case, which would
                        // write it to the file as content.
                        if (t.content && strcmp(t.content, "/") == 0) {
                                ASSERT_EQ(mkdir("/sys/kernel/security/lsm", 0755), 0);
                        } else if (t.content)
                                vxtest::write_file("/sys/kernel/security/lsm", t.content);
                        EXPECT_EQ(lsm_supported(t.name), t.r);
                });
        }
}

TEST(Lsm, Modules) {
        // Each row builds one situation and states the answer of all three detectors, so a
        // detector that reacts to another module's files is noticed too. AppArmor counts when its
        // parameter reads "Y", not merely when the file exists. For TOMOYO the directory is not
        // enough without its version file.
        struct {
                const char *name;
                std::function<void()> make;
                bool apparmor, ima, tomoyo;
        } table[] = {
                {"none", [] {}, false, false, false},
                {"apparmor Y",
                 [] {
                         ASSERT_EQ(system("mkdir -p /sys/module/apparmor/parameters"), 0);
                         vxtest::write_file("/sys/module/apparmor/parameters/enabled", "Y\n");
                 },
                 true, false, false},
                {"apparmor N",
                 [] {
                         ASSERT_EQ(system("mkdir -p /sys/module/apparmor/parameters"), 0);
                         vxtest::write_file("/sys/module/apparmor/parameters/enabled", "N\n");
                 },
                 false, false, false},
                {"ima", [] { ASSERT_EQ(mkdir("/sys/kernel/security/ima", 0755), 0); }, false, true, false},
                {"tomoyo",
                 [] {
                         ASSERT_EQ(mkdir("/sys/kernel/security/tomoyo", 0755), 0);
                         vxtest::write_file("/sys/kernel/security/tomoyo/version", "2.6.0\n");
                 },
                 false, false, true},
                {"tomoyo without version", [] { ASSERT_EQ(mkdir("/sys/kernel/security/tomoyo", 0755), 0); }, false,
                 false, false},
        };
        for (auto &t : table) {
                SCOPED_TRACE(t.name);
                in_sandbox([&] {
                        // Both mounts come before make(), which creates its files inside them.
                        // They also hide the modules of the running kernel, so the "none" row
                        // holds on any machine.
                        ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/module"));
                        ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/kernel/security"));
                        ASSERT_NO_FATAL_FAILURE(t.make());
                        EXPECT_EQ(mac_apparmor_use(), t.apparmor);
                        EXPECT_EQ(use_ima(), t.ima);
                        EXPECT_EQ(mac_tomoyo_use(), t.tomoyo);
                });
        }
}

} // namespace
