// Whether the process runs in the initial RAM disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "initrd-util.h"
#include "log.h"
#include "sandbox.h"

namespace {

// The answer is cached per process, so every case runs in a sandbox of its own, with a private
// /etc that holds an initrd-release file or not.
void check_in_initrd(const char *env, bool release_file, bool expected) {
        vxtest::run_in_sandbox({}, [=](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/etc", 0755), 0);
                if (release_file) {
                        int fd = open("/tmp/etc/initrd-release", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                        ASSERT_GE(fd, 0);
                        close(fd);
                }
                vxtest::bind_mount("/tmp/etc", "/etc");

                if (env)
                        setenv("VEXMORA_IN_INITRD", env, 1);
                else
                        unsetenv("VEXMORA_IN_INITRD");

                EXPECT_EQ(in_initrd(), expected);

                // Decided once: neither the variable nor the file is consulted again.
                setenv("VEXMORA_IN_INITRD", expected ? "0" : "1", 1);
                (void) unlink("/etc/initrd-release");
                EXPECT_EQ(in_initrd(), expected);

                EXPECT_EQ(in_initrd_force(!expected), !expected);
                EXPECT_EQ(in_initrd(), !expected);
        });
}

TEST(InInitrd, EnvironmentThenReleaseFile) {
        check_in_initrd("1", false, true);
        check_in_initrd("yes", false, true);
        check_in_initrd("0", true, false);
        check_in_initrd(nullptr, true, true);
        check_in_initrd(nullptr, false, false);
        check_in_initrd("maybe", true, true);
        check_in_initrd("maybe", false, false);
}

TEST(InInitrdDeathTest, UnparsableVariableIsLoggedAtDebugLevel) {
        EXPECT_EXIT(
                {
                        setenv("VEXMORA_IN_INITRD", "maybe", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        (void) in_initrd();
                        _exit(0);
                },
                ::testing::ExitedWithCode(0), "Failed to parse \\$VEXMORA_IN_INITRD, ignoring: Invalid argument");
}

} // namespace
