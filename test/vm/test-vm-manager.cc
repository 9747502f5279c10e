// The system manager's console on a whole machine: outside a test run its signal set-up asks the kernel
// for ctrl-alt-del as a signal and for keyboard requests on the real /dev/tty0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>

#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

TEST(ManagerGuest, ConsoleSignalsOfASystemManager) {
        ASSERT_EQ(access("/dev/tty0", F_OK), 0);
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        // Only the signals' set-up acts as outside a test run.
        m->test_run = ManagerTestRunFlags(0);
        int r = 1;
        std::string log = vxtest::capture_log([&] { r = manager_setup_signals(m); });
        m->test_run = kTestRun;
        ASSERT_EQ(r, 0);
        EXPECT_EQ(log.find("ctrl-alt-del handling"), std::string::npos) << log;
        EXPECT_EQ(log.find("/dev/tty0"), std::string::npos) << log;
        EXPECT_EQ(log.find("kbrequest handling"), std::string::npos) << log;

        // A press reaches the manager as SIGINT and starts the target.
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        log = vxtest::capture_log([&] { EXPECT_EQ(manager_dispatch_signal_fd(nullptr, m->signal_fd, EPOLLIN, m), 0); });
        EXPECT_LOGGED(log, "Activating special unit ctrl-alt-del.target...");
        manager_free(m);
}

} // namespace
