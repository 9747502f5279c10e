// How the process was invoked.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "argv-util.h"
#include "log.h"

namespace {

TEST(InvokedByVexmora, FromVexmoraExecPid) {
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
        unsetenv("VEXMORA_EXEC_PID");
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

} // namespace
