// Wall-clock changes on a whole machine: setting the realtime clock, which no namespace confines, must wake the
// descriptors that watch for it.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "clock-util.h"
#include "fd-util.h"
#include "sandbox.h"
#include "time-util.h"

namespace {

// Sets the wall clock to what it reads: a change of nothing that still counts as a setting.
void set_clock_to_now() {
        struct timespec ts;
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
        ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0) << strerror(errno);
}

bool readable(int fd, int timeout_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        EXPECT_GE(r, 0) << strerror(errno);
        return r == 1 && (p.revents & POLLIN);
}

TEST(TimeChangeFd, EverySettingOfTheClockWakesEveryWatcher) {
        OwnedFd a{time_change_fd()}, b{time_change_fd()};
        ASSERT_GE(a.get(), 0) << strerror(-a.get());
        ASSERT_GE(b.get(), 0) << strerror(-b.get());
        EXPECT_FALSE(readable(a.get(), 0));
        EXPECT_FALSE(readable(b.get(), 0));

        ASSERT_NO_FATAL_FAILURE(set_clock_to_now());
        // The kernel cancels the timers while setting the clock; the time-out only bounds a failure.
        for (int fd : {a.get(), b.get()}) {
                EXPECT_TRUE(readable(fd, 10000));
                uint64_t ticks;
                EXPECT_EQ(read(fd, &ticks, sizeof ticks), -1);
                EXPECT_EQ(errno, ECANCELED);
        }

        // A watcher armed after the setting has nothing to report until the next one.
        OwnedFd c{time_change_fd()};
        ASSERT_GE(c.get(), 0) << strerror(-c.get());
        EXPECT_FALSE(readable(c.get(), 0));
        ASSERT_NO_FATAL_FAILURE(set_clock_to_now());
        EXPECT_TRUE(readable(c.get(), 10000));
}

// The kernel's time zone is the whole machine's: only a guest may move it.
TEST(ClockSetTimezone, KernelLearnsTheOffset) {
        const struct {
                const char *tz; // POSIX form: the offset is west of UTC
                int minutes_east;
        } cases[] = {
                {"XYZ-2", 120},
                {"ABC+5:30", -330},
                {"UTC0", 0},
        };
        for (const auto &c : cases) {
                ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
                tzset();
                int minutes = 12345;
                ASSERT_EQ(clock_set_timezone(&minutes), 0) << c.tz;
                EXPECT_EQ(minutes, c.minutes_east) << c.tz;
                struct timeval tv;
                struct timezone tz = {};
                ASSERT_EQ(gettimeofday(&tv, &tz), 0);
                EXPECT_EQ(tz.tz_minuteswest, -c.minutes_east) << c.tz;
                EXPECT_EQ(tz.tz_dsttime, 0);
        }
        EXPECT_EQ(clock_set_timezone(nullptr), 0);
}

} // namespace
