// The hardware watchdog on a real (emulated) device, an i6300ESB: found by automatic selection, its
// timeout programmed, pinged past that timeout without the machine resetting, and disarmed. The kernel's
// own view of the device (its sysfs state) tells whether it runs.
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "files.h"
#include "time-util.h"
#include "watchdog.h"

namespace {

const std::string kClass = "/sys/class/watchdog/watchdog0/";

std::string attribute(const std::string &name) {
        std::string s = vxtest::read_file(kClass + name);
        while (!s.empty() && s.back() == '\n')
                s.pop_back();
        return s;
}

void sleep_for(usec_t t) {
        struct timespec ts = {.tv_sec = static_cast<time_t>(t / USEC_PER_SEC),
                              .tv_nsec = static_cast<long>(t % USEC_PER_SEC * 1000)};
        while (clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, &ts) == EINTR) {
        }
}

TEST(HardwareWatchdog, ArmPingDisarm) {
        ASSERT_EQ(attribute("identity"), "i6300ESB timer") << "the guest has no i6300ESB watchdog";
        ASSERT_EQ(attribute("state"), "inactive");

        ASSERT_EQ(watchdog_setup(3 * USEC_PER_SEC), 0);
        EXPECT_STREQ(watchdog_get_device(), "/dev/watchdog0");
        EXPECT_EQ(attribute("state"), "active");
        EXPECT_EQ(attribute("timeout"), "3");
        EXPECT_LE(watchdog_runtime_wait(), 3 * USEC_PER_SEC / 2);

        // This device has no pretimeout, so no governor to select.
        EXPECT_LT(watchdog_setup_pretimeout(USEC_PER_SEC), 0);
        EXPECT_LE(watchdog_runtime_wait(), 3 * USEC_PER_SEC / 2);

        // Sleeping as the main loop would, then pinging, for three times the timeout: the machine lives on.
        usec_t end = now(CLOCK_BOOTTIME) + 9 * USEC_PER_SEC;
        while (now(CLOCK_BOOTTIME) < end) {
                sleep_for(watchdog_runtime_wait());
                ASSERT_EQ(watchdog_ping(), 0);
        }
        usec_t last = watchdog_get_last_ping(CLOCK_BOOTTIME);
        EXPECT_LE(now(CLOCK_BOOTTIME) - last, 3 * USEC_PER_SEC / 2);

        // Closed without disarming, the device keeps running until it is opened and disarmed again.
        ASSERT_EQ(watchdog_setup(60 * USEC_PER_SEC), 0);
        EXPECT_EQ(attribute("timeout"), "60");
        watchdog_close(false);
        EXPECT_EQ(attribute("state"), "active");
        ASSERT_EQ(watchdog_setup(60 * USEC_PER_SEC), 0);
        watchdog_close(true);
        EXPECT_EQ(attribute("state"), "inactive");
        EXPECT_EQ(watchdog_runtime_wait(), USEC_INFINITY);
}

} // namespace
