// The reboot argument file in a private /run, dry runs, real restarts that end a PID namespace of their own, and the
// shutdown switches over a made-up /sys and kernel command line.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "files.h"
#include "log-capture.h"
#include "reboot-util.h"
#include "sandbox.h"

namespace {

using vxtest::capture_log;

constexpr const char *kParamFile = "/run/vexmora/reboot-param";

// The limit counts bytes: 255 pass and 256 do not. Control bytes such as 0x01 and 0x7f pass, while
// bytes from outside ASCII and line breaks are refused. A line break would also clash with the
// file format, where a newline ends the parameter.
TEST(RebootParameter, Valid) {
        const struct {
                std::string s;
                bool valid;
        } cases[] = {
                {"", true},
                {std::string(255, 'a'), true},
                {std::string(256, 'a'), false},
                {"\x01\x7f", true},
                {"a\x80", false},
                {"a\nb", false},
                {"a\rb", false},
                {"dm-verity device corrupted", true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(reboot_parameter_is_valid(c.s.c_str()), c.valid) << c.s.size() << ": " << c.s;
}

TEST(RebootParameter, FileKeepAndRemove) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/vexmora");
                // Under this mask a file created with mode 0644 would come out as 0600, so the
                // mode check below fails unless the function deals with the mask itself.
                umask(0077);
                ASSERT_EQ(update_reboot_parameter_and_warn("recovery", false), 0);
                // The file holds the parameter plus a newline, and read_reboot_parameter() hands
                // it back without that newline.
                EXPECT_EQ(vxtest::read_file(kParamFile), "recovery\n");
                EXPECT_EQ(vxtest::mode_of(kParamFile) & 07777, 0644u);
                // umask() can be read only by setting it: the call returns the previous mask, and
                // passing the same value leaves it unchanged.
                EXPECT_EQ(umask(0077), 0077u) << "the caller's umask is restored";

                char *p = nullptr;
                ASSERT_EQ(read_reboot_parameter(&p), 0);
                EXPECT_STREQ(p, "recovery");
                free(p);

                std::string log;
                int r;
                log = capture_log([&] { r = update_reboot_parameter_and_warn("a\nb", false); });
                EXPECT_EQ(r, -EINVAL);
                EXPECT_LOGGED(log, "Invalid reboot parameter 'a\nb'.");
                // The refused parameter must not have truncated or replaced the file, so the
                // earlier value is still there.
                EXPECT_EQ(vxtest::read_file(kParamFile), "recovery\n");

                // An empty parameter means there is nothing to store, and the second argument then
                // decides about an existing file: true keeps it, false removes it. Null and the
                // empty string are treated alike when removing.
                EXPECT_EQ(update_reboot_parameter_and_warn("", true), 0);
                EXPECT_TRUE(vxtest::exists(kParamFile)) << "kept";
                EXPECT_EQ(update_reboot_parameter_and_warn(nullptr, false), 0);
                EXPECT_FALSE(vxtest::exists(kParamFile));
                EXPECT_EQ(update_reboot_parameter_and_warn("", false), 0) << "a missing file is fine";

                // The pointer still holds the string freed above, so it is cleared first. With the
                // file gone, reading counts as success and yields null.
                p = nullptr;
                EXPECT_EQ(read_reboot_parameter(&p), 0);
                EXPECT_EQ(p, nullptr);
        });
}

// A null logged means the call stays silent: with neither a parameter nor REBOOT_PARAM_FALLBACK
// there is no reboot left to announce. The full stop in "Rebooting." matters, because "Rebooting
// with argument 'fw'." does not contain it, so the two messages can be told apart.
TEST(RebootWithParameter, DryRuns) {
        const struct {
                const char *container, *param;
                RebootParameterFlags flags;
                const char *logged, *not_logged;
        } cases[] = {
                {"", "fw", REBOOT_PARAM_DRY_RUN | REBOOT_PARAM_FALLBACK, "Rebooting with argument 'fw'.",
                 "Rebooting.\n"},
                {"", nullptr, REBOOT_PARAM_DRY_RUN | REBOOT_PARAM_FALLBACK, "Rebooting.", "argument"},
                {"", nullptr, REBOOT_PARAM_DRY_RUN, nullptr, "Rebooting"},
                // In a container the file is not read: only the plain reboot is left.
                {"lxc", "fw", REBOOT_PARAM_DRY_RUN | REBOOT_PARAM_FALLBACK, "Rebooting.", "argument"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.container) + " " + (c.param ? c.param : "-"));
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // The variable is set in each case, also to the empty string, so that a
                        // value inherited from the environment of the test run cannot change which
                        // branch is taken.
                        setenv("container", c.container, 1);
                        vxtest::make_dirs("/run/vexmora");
                        if (c.param)
                                vxtest::write_file(kParamFile, std::string(c.param) + "\n");
                        // Starting at -1 makes the 0 expected below a value that the call itself
                        // returned.
                        int r = -1;
                        std::string log =
                                capture_log([&] { r = reboot_with_parameter(c.flags | REBOOT_PARAM_VERBOSE); });
                        EXPECT_EQ(r, 0);
                        if (c.logged) {
                                EXPECT_LOGGED(log, c.logged);
                        }
                        EXPECT_EQ(log.find(c.not_logged), std::string::npos) << log;
                });
        }
}

// Inside a PID namespace a restart ends the namespace's init with SIGHUP, whichever reboot call is made.
TEST(RebootWithParameter, RestartEndsThePidNamespace) {
        // The cast gives both list elements the type const char *. With a bare nullptr the
        // compiler could not deduce one element type for the loop.
        for (const char *param : {"recovery", static_cast<const char *>(nullptr)}) {
                SCOPED_TRACE(param ? param : "plain");
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // With a container set, the parameter file would not be read, and the
                        // "recovery" round would then be the same as the plain one.
                        setenv("container", "", 1);
                        vxtest::make_dirs("/run/vexmora");
                        if (param)
                                vxtest::write_file(kParamFile, std::string(param) + "\n");
                        // A child takes the new PID namespace, so that this process can still start threads.
                        pid_t outer = fork();
                        ASSERT_GE(outer, 0);
                        if (outer == 0) {
                                // unshare() leaves the caller in its old PID namespace and moves
                                // just the children it forks afterwards. The first of them becomes
                                // process 1 of the new namespace, which is why a second fork
                                // follows.
                                if (unshare(CLONE_NEWPID) < 0)
                                        vxtest::exit_child(77);
                                pid_t pid = fork();
                                if (pid < 0)
                                        vxtest::exit_child(76);
                                if (pid == 0) {
                                        // Never reboot anything but a namespace of our own.
                                        if (getpid() != 1)
                                                vxtest::exit_child(99);
                                        (void) reboot_with_parameter(REBOOT_PARAM_FALLBACK);
                                        // A successful restart kills this process inside the call,
                                        // so this exit is reached when the reboot call came back.
                                        vxtest::exit_child(98);
                                }
                                int status;
                                if (waitpid(pid, &status, 0) != pid)
                                        vxtest::exit_child(75);
                                // The result is folded into one exit status: death by SIGHUP gives
                                // 0, an ordinary exit passes its own code on, such as 98 for a
                                // reboot call that returned, and death by another signal gives 74.
                                // Halting or powering off would end the namespace's init with
                                // SIGINT and so show up as 74.
                                vxtest::exit_child(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP ? 0
                                                   : WIFEXITED(status) ? WEXITSTATUS(status)
                                                                       : 74);
                        }
                        int status;
                        ASSERT_EQ(waitpid(outer, &status, 0), outer);
                        ASSERT_TRUE(WIFEXITED(status));
                        // Status 77 comes from a failed unshare() and means the machine does not
                        // allow the namespace. That skips the test, while the other codes count as
                        // failures below.
                        if (WEXITSTATUS(status) == 77)
                                GTEST_SKIP() << "no PID namespace";
                        EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace's init did not end by SIGHUP";
                });
        }
}

TEST(ShutdownSwitches, KexecAndNologin) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // The empty tmpfs covers the real /sys, so the answers depend on the files written
                // here and not on whether the machine has a kexec kernel loaded. A missing file
                // counts as not loaded.
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                EXPECT_FALSE(kexec_loaded()) << "missing";
                vxtest::make_dirs("/sys/kernel");
                vxtest::write_file("/sys/kernel/kexec_loaded", "0\n");
                EXPECT_FALSE(kexec_loaded());
                vxtest::write_file("/sys/kernel/kexec_loaded", "1\n");
                EXPECT_TRUE(kexec_loaded());

                ASSERT_EQ(create_shutdown_run_nologin_or_warn(), 0);
                EXPECT_EQ(vxtest::read_file("/run/nologin"),
                          "System is going down. Unprivileged users are not permitted to log in anymore. For technical "
                          "details, see pam_nologin(8).\n");
        });
}

// Restoring is the default, and an explicit 0 turns it off. The switch without a value and a value
// that is not a boolean both leave it on.
TEST(ShutdownSwitches, RestoreState) {
        const struct {
                const char *cmdline;
                bool want;
        } cases[] = {
                {"quiet", true},
                {"vexmora.restore_state=0", false},
                {"vexmora.restore_state", true},
                {"vexmora.restore_state=nonsense", true},
        };
        // Each case needs a process of its own because the first answer is remembered for the life
        // of the process. In a shared process, the later cases would get the answer of "quiet".
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        EXPECT_EQ(shall_restore_state(), c.want) << c.cmdline;
                        // The command line is swapped for one that would give the opposite answer:
                        // after a true it says restore_state=0, and after a false it is empty,
                        // which means true. An unchanged result can therefore only come from the
                        // remembered value.
                        setenv("VEXMORA_PROC_CMDLINE", c.want ? "vexmora.restore_state=0" : "", 1);
                        EXPECT_EQ(shall_restore_state(), c.want) << "cached";
                });
}

} // namespace
