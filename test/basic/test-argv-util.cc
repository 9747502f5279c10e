// How the process was invoked.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <string>
#include <thread>
#include <unistd.h>

#include "argv-util.h"
#include "sandbox.h"
#include "log.h"

namespace {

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
