// How the process was invoked.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "argv-util.h"
#include "capability-util.h"
#include "files.h"
#include "sandbox.h"
#include "log.h"

namespace {

TEST(InvokedAs, LastPathComponentHoldsTheToken) {
        char path[] = "/usr/lib/foo-bar", bare[] = "foo-bar", dir[] = "/usr/bar/foo", empty[] = "";
        char *with_path[] = {path, nullptr}, *without_path[] = {bare, nullptr}, *in_dir[] = {dir, nullptr},
             *no_name[] = {empty, nullptr}, *none[] = {nullptr};
        const struct {
                char **argv;
                const char *token;
                bool expected;
        } cases[] = {
                {with_path, "bar", true},    {with_path, "foo-bar", true}, {with_path, "o-b", true},
                {with_path, "lib", false},   {with_path, "", false},       {with_path, nullptr, false},
                {without_path, "foo", true}, {in_dir, "bar", false},       {no_name, "bar", false},
                {none, "bar", false},        {nullptr, "bar", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(invoked_as(c.argv, c.token), c.expected)
                        << (c.argv && c.argv[0] ? c.argv[0] : "(null)") << " " << (c.token ?: "(null)");
}

TEST(ArgvLooksLikeHelp, NoArgumentsHelpVerbOrHelpOption) {
        char prog[] = "prog", help[] = "help", x[] = "x", h[] = "-h", long_help[] = "--help", helpx[] = "--helpx";
        const struct {
                std::vector<char *> args;
                bool expected;
        } cases[] = {
                {{prog}, true},
                {{}, true},
                {{prog, help}, true},
                {{prog, x, h}, true},
                {{prog, x, long_help}, true},
                {{prog, x}, false},
                {{prog, x, help}, false}, // only as the verb
                {{prog, helpx}, false},
                {{h, x}, false}, // argv[0] is never an option
        };
        for (auto c : cases) {
                int argc = (int) c.args.size();
                c.args.push_back(nullptr);
                EXPECT_EQ(argv_looks_like_help(argc, c.args.data()), c.expected) << argc;
        }
}

TEST(InvokedByVexmora, FromVexmoraExecPid) {
        vxtest::run_in_child([&] {
                struct {
                        const char *value; // NULL: unset
                        bool expected;
                } const cases[] = {
                        {nullptr, false}, {"*", true},   {"abc", false},       {"", false},
                        {"0", false},     {"-1", false}, {"1", getpid() == 1}, {"**", false},
                };
                for (const auto &c : cases) {
                        if (c.value)
                                setenv("VEXMORA_EXEC_PID", c.value, 1);
                        else
                                unsetenv("VEXMORA_EXEC_PID");
                        EXPECT_EQ(invoked_by_vexmora(), c.expected) << (c.value ?: "(unset)");
                }

                setenv("VEXMORA_EXEC_PID", std::to_string(getpid()).c_str(), 1);
                EXPECT_TRUE(invoked_by_vexmora());
                setenv("VEXMORA_EXEC_PID", std::to_string(getpid() + 1).c_str(), 1);
                EXPECT_FALSE(invoked_by_vexmora());
        });
}

TEST(InvokedByVexmoraDeathTest, UnparsableValueIsLoggedAtDebugLevel) {
        EXPECT_EXIT(
                {
                        setenv("VEXMORA_EXEC_PID", "abc", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        _exit(invoked_by_vexmora() ? 1 : 0);
                },
                ::testing::ExitedWithCode(0), "Failed to parse \"VEXMORA_EXEC_PID=abc\", ignoring: Invalid argument");
}

struct RenameCase {
        const char *name;
        int expected;
        const char *comm; // the kernel keeps 15 characters
};

// Runs in a child: the names it changes belong to the whole process.
TEST(RenameProcess, NameLandsEverywhereAndIsCutWhereItDoesNotFit) {
        const RenameCase cases[] = {
                {"(fifteen-chars)", 1, "(fifteen-chars)"},
                {"(sixteen-chars-)", 0, "(sixteen-chars-"},
                {"(a-name-of-twenty-chars)", 0, "(a-name-of-twen"},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        char arg0[] = "/usr/bin/a-long-test", arg1[] = "secret", arg2[] = "more";
                        char *argv[] = {arg0, arg1, arg2, nullptr};
                        saved_argc = 3;
                        saved_argv = argv;
                        std::string before = program_invocation_name;

                        EXPECT_EQ(rename_process(c.name), c.expected) << c.name;

                        // argv[0] keeps its length: the name, NUL-padded or cut to fit.
                        size_t l = strlen("/usr/bin/a-long-test");
                        std::string expected0(c.name, std::min(strlen(c.name), l));
                        expected0.resize(l, '\0');
                        EXPECT_EQ(std::string(arg0, l), expected0);
                        EXPECT_EQ(std::string(arg1, 6), std::string(6, '\0'));
                        EXPECT_EQ(std::string(arg2, 4), std::string(4, '\0'));

                        char comm[16] = {};
                        ASSERT_EQ(prctl(PR_GET_NAME, comm), 0);
                        EXPECT_STREQ(comm, c.comm);
                        EXPECT_EQ(strlen(program_invocation_name), std::min(strlen(c.name), before.size()));
                });
}

// With the capability (the VM tests cover that) the kernel shows the new name as the command line.
TEST(RenameProcess, KernelCommandLineStaysWithoutCapSysResource) {
        vxtest::run_in_child([] {
                if (have_effective_cap(CAP_SYS_RESOURCE) > 0) {
                        ASSERT_EQ(drop_capability(CAP_SYS_RESOURCE), 0);
                }
                std::string before = vxtest::read_file("/proc/self/cmdline");
                ASSERT_GE(before.find('\0'), 9u);
                EXPECT_EQ(rename_process("(renamed)"), 1);
                // Still the original area, of which argv[0] now reads as the name.
                size_t arg0 = before.find('\0') + 1;
                std::string expected = "(renamed)";
                expected.resize(arg0, '\0');
                expected += before.substr(arg0);
                EXPECT_EQ(vxtest::read_file("/proc/self/cmdline"), expected);
        });
}

TEST(RenameProcess, RefusesEmptyNamesAndOtherThreads) {
        vxtest::run_in_child([] {
                EXPECT_EQ(rename_process(nullptr), -EINVAL);
                EXPECT_EQ(rename_process(""), -EINVAL);
                int r = 0;
                std::thread([&] { r = rename_process("(x)"); }).join();
                EXPECT_EQ(r, -EPERM);
        });
}

} // namespace
