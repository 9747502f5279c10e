// The manager's watchdog settings on a real (emulated) i6300ESB: a value set twice programs the device
// once, an override wins over the configured value and hands back to it when it goes, and a user
// manager leaves the device alone. The kernel's sysfs view of the device tells what was programmed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "watchdog.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
const std::string kClass = "/sys/class/watchdog/watchdog0/";

std::string attribute(const std::string &name) {
        std::string s = vxtest::read_file(kClass + name);
        while (!s.empty() && s.back() == '\n')
                s.pop_back();
        return s;
}

size_t occurrences(const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
                n++;
        return n;
}

class ManagerWatchdog : public testing::Test {
      protected:
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(attribute("identity"), "i6300ESB timer") << "the guest has no i6300ESB watchdog";
                ASSERT_EQ(attribute("state"), "inactive");
        }
        void TearDown() override {
                manager_free(m);
                // A device left armed would reset the guest under the next test.
                watchdog_close(true);
                EXPECT_EQ(attribute("state"), "inactive");
        }
};

TEST_F(ManagerWatchdog, OverrideWinsAndHandsBack) {
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);

        std::string log = vxtest::capture_log([&] {
                manager_set_watchdog(m, WATCHDOG_RUNTIME, 10 * USEC_PER_SEC);
                manager_set_watchdog(m, WATCHDOG_RUNTIME, 10 * USEC_PER_SEC);
        });
        EXPECT_EQ(occurrences(log, "Using hardware watchdog 'i6300ESB timer'"), 1u) << log;
        EXPECT_EQ(occurrences(log, "Watchdog running with a hardware timeout of 10s."), 1u) << log;
        EXPECT_EQ(attribute("state"), "active");
        EXPECT_EQ(attribute("timeout"), "10");

        log = vxtest::capture_log([&] {
                manager_override_watchdog(m, WATCHDOG_RUNTIME, 20 * USEC_PER_SEC);
                manager_override_watchdog(m, WATCHDOG_RUNTIME, 20 * USEC_PER_SEC);
        });
        EXPECT_EQ(occurrences(log, "Watchdog running with a hardware timeout of 20s."), 1u) << log;
        EXPECT_EQ(occurrences(log, "Using hardware watchdog"), 0u) << log;
        EXPECT_EQ(attribute("timeout"), "20");

        // A configured value changed under the override waits for the override to go.
        log = vxtest::capture_log([&] { manager_set_watchdog(m, WATCHDOG_RUNTIME, 30 * USEC_PER_SEC); });
        EXPECT_EQ(log, "");
        EXPECT_EQ(attribute("timeout"), "20");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_RUNTIME), 20 * USEC_PER_SEC);

        log = vxtest::capture_log([&] { manager_override_watchdog(m, WATCHDOG_RUNTIME, USEC_INFINITY); });
        EXPECT_EQ(occurrences(log, "Watchdog running with a hardware timeout of 30s."), 1u) << log;
        EXPECT_EQ(attribute("timeout"), "30");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_RUNTIME), 30 * USEC_PER_SEC);

        // The shutdown timeouts are only recorded: the running device keeps its timeout.
        log = vxtest::capture_log([&] {
                manager_set_watchdog(m, WATCHDOG_REBOOT, 10 * USEC_PER_MINUTE);
                manager_override_watchdog(m, WATCHDOG_KEXEC, 5 * USEC_PER_MINUTE);
        });
        EXPECT_EQ(log, "");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_REBOOT), 10 * USEC_PER_MINUTE);
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_KEXEC), 5 * USEC_PER_MINUTE);
        EXPECT_EQ(attribute("timeout"), "30");

        // Configured off, the device is disarmed.
        manager_set_watchdog(m, WATCHDOG_RUNTIME, 0);
        EXPECT_EQ(attribute("state"), "inactive");
}

// An override that goes while nothing is configured switches the device off again.
TEST_F(ManagerWatchdog, OverrideOfAnUnconfiguredWatchdog) {
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        manager_override_watchdog(m, WATCHDOG_RUNTIME, 15 * USEC_PER_SEC);
        EXPECT_EQ(attribute("state"), "active");
        EXPECT_EQ(attribute("timeout"), "15");
        manager_override_watchdog(m, WATCHDOG_RUNTIME, USEC_INFINITY);
        EXPECT_EQ(attribute("state"), "inactive");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_RUNTIME), 0u);
}

// The i6300ESB has no pretimeout of its own; the kernel times one for it, with the noop governor the
// guest loads. The pretimeout follows the same rules as the runtime timeout.
TEST_F(ManagerWatchdog, PretimeoutOverrideWinsAndHandsBack) {
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        manager_set_watchdog(m, WATCHDOG_RUNTIME, 10 * USEC_PER_SEC);
        ASSERT_EQ(attribute("pretimeout_governor"), "noop");

        std::string log = vxtest::capture_log([&] {
                manager_set_watchdog(m, WATCHDOG_PRETIMEOUT, 6 * USEC_PER_SEC);
                manager_set_watchdog(m, WATCHDOG_PRETIMEOUT, 6 * USEC_PER_SEC);
        });
        EXPECT_EQ(occurrences(log, "Watchdog running with a pretimeout of 6s with governor 'noop'."), 1u) << log;
        EXPECT_EQ(attribute("pretimeout"), "6");
        EXPECT_EQ(attribute("timeout"), "10");
        // Pings are spaced by half the time left before the pretimeout fires.
        EXPECT_LE(watchdog_runtime_wait(), 2 * USEC_PER_SEC);

        log = vxtest::capture_log([&] {
                manager_override_watchdog(m, WATCHDOG_PRETIMEOUT, 3 * USEC_PER_SEC);
                manager_override_watchdog(m, WATCHDOG_PRETIMEOUT, 3 * USEC_PER_SEC);
        });
        EXPECT_EQ(occurrences(log, "Watchdog running with a pretimeout of 3s with governor 'noop'."), 1u) << log;
        EXPECT_EQ(attribute("pretimeout"), "3");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_PRETIMEOUT), 3 * USEC_PER_SEC);

        log = vxtest::capture_log([&] { manager_override_watchdog(m, WATCHDOG_PRETIMEOUT, USEC_INFINITY); });
        EXPECT_EQ(occurrences(log, "Watchdog running with a pretimeout of 6s with governor 'noop'."), 1u) << log;
        EXPECT_EQ(attribute("pretimeout"), "6");
        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_PRETIMEOUT), 6 * USEC_PER_SEC);

        log = vxtest::capture_log([&] { manager_set_watchdog(m, WATCHDOG_PRETIMEOUT, 0); });
        EXPECT_EQ(occurrences(log, "Watchdog pretimeout is disabled."), 1u) << log;
        EXPECT_EQ(attribute("pretimeout"), "0");
        EXPECT_EQ(attribute("timeout"), "10");
}

TEST_F(ManagerWatchdog, UserManagerTouchesNothing) {
        setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kTestRun, &m), 0);
        std::string log = vxtest::capture_log([&] {
                for (int i = 0; i < _WATCHDOG_TYPE_MAX; i++) {
                        auto t = static_cast<WatchdogType>(i);
                        manager_set_watchdog(m, t, 10 * USEC_PER_SEC);
                        manager_override_watchdog(m, t, 20 * USEC_PER_SEC);
                        EXPECT_EQ(manager_get_watchdog(m, t), USEC_INFINITY) << i;
                }
                manager_override_watchdog(m, WATCHDOG_RUNTIME, USEC_INFINITY);
        });
        EXPECT_EQ(log, "");
        EXPECT_EQ(attribute("state"), "inactive");
}

} // namespace
