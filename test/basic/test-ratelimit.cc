// Rate limits over windows of the monotonic clock.
#include <gtest/gtest.h>

#include <limits.h>

#include "ratelimit.h"

namespace {

// Windows of an hour: a test never runs long enough to leave one by accident.
constexpr usec_t HOUR = USEC_PER_HOUR;

TEST(Ratelimit, BurstThenRefuseAndCountDrops) {
        // Refused calls are counted too: five calls against a burst of 3 leave num at 5, which
        // makes 5 - 3 = 2 drops.
        RateLimit rl = {.interval = HOUR, .burst = 3};
        usec_t t0 = now(CLOCK_MONOTONIC);
        EXPECT_TRUE(ratelimit_below(&rl));
        EXPECT_GE(rl.begin, t0);
        EXPECT_TRUE(ratelimit_below(&rl));
        EXPECT_TRUE(ratelimit_below(&rl));
        EXPECT_EQ(ratelimit_num_dropped(&rl), 0U);
        EXPECT_FALSE(ratelimit_below(&rl));
        EXPECT_EQ(ratelimit_num_dropped(&rl), 1U);
        EXPECT_FALSE(ratelimit_below(&rl));
        EXPECT_EQ(ratelimit_num_dropped(&rl), 2U);
        EXPECT_EQ(rl.num, 5U);

        EXPECT_EQ(ratelimit_end(&rl), rl.begin + HOUR);
        usec_t left = ratelimit_left(&rl);
        EXPECT_GT(left, 0U);
        EXPECT_LE(left, HOUR);
}

TEST(Ratelimit, DisabledNeverRefusesNorChanges) {
        // Either field being 0 switches the limit off. No window is opened then, so begin stays 0
        // and there is no end to wait for.
        for (RateLimit rl : {RateLimit{.interval = HOUR, .burst = 0}, RateLimit{.interval = 0, .burst = 1}}) {
                for (int i = 0; i < 10; i++)
                        EXPECT_TRUE(ratelimit_below(&rl));
                EXPECT_EQ(rl.num, 0U);
                EXPECT_EQ(rl.begin, 0U);
                EXPECT_EQ(ratelimit_end(&rl), 0U);
                EXPECT_EQ(ratelimit_left(&rl), 0U);
        }
}

TEST(Ratelimit, ExpiredWindowStartsAnew) {
        usec_t t0 = now(CLOCK_MONOTONIC);
        usec_t interval = t0 / 2;
        // The window ended at t0 - 1, just before now. Half the clock as interval keeps begin from
        // dropping below zero, and the stale count of 7 must be discarded.
        RateLimit rl = {.interval = interval, .burst = 1, .num = 7, .begin = t0 - interval - 1};
        EXPECT_EQ(ratelimit_left(&rl), 0U);
        EXPECT_TRUE(ratelimit_below(&rl));
        EXPECT_EQ(rl.num, 1U);
        EXPECT_GE(rl.begin, t0);
        EXPECT_FALSE(ratelimit_below(&rl));
}

TEST(Ratelimit, WindowStartedInTheFutureCountsAsCurrent) {
        usec_t t0 = now(CLOCK_MONOTONIC);
        // An unsigned now - begin would wrap to a huge age here and make the window look expired.
        RateLimit rl = {.interval = 1, .burst = 2, .num = 1, .begin = t0 + HOUR};
        EXPECT_TRUE(ratelimit_below(&rl));
        EXPECT_EQ(rl.num, 2U);
        EXPECT_EQ(rl.begin, t0 + HOUR);
        EXPECT_FALSE(ratelimit_below(&rl));
}

TEST(Ratelimit, SaturatedCounter) {
        // One more increment would wrap the counter to 0 and let calls through again, so it has to
        // stay at its maximum.
        RateLimit rl = {.interval = HOUR, .burst = 3, .num = UINT_MAX, .begin = now(CLOCK_MONOTONIC)};
        EXPECT_FALSE(ratelimit_below(&rl));
        EXPECT_EQ(rl.num, UINT_MAX);
        EXPECT_EQ(ratelimit_num_dropped(&rl), UINT_MAX);
}

TEST(Ratelimit, EndAndLeftSaturateAtInfinity) {
        // 5 + (USEC_INFINITY - 1) doesn't fit, and a wrapped sum would look like a window long
        // past.
        RateLimit rl = {.interval = USEC_INFINITY - 1, .burst = 1, .num = 1, .begin = 5};
        EXPECT_EQ(ratelimit_end(&rl), USEC_INFINITY);
        EXPECT_EQ(ratelimit_left(&rl), USEC_INFINITY);

        // This window closed 2 µs into the monotonic clock, so what is left is 0 and not a wrapped
        // difference.
        RateLimit past = {.interval = 1, .burst = 1, .num = 1, .begin = 1};
        EXPECT_EQ(ratelimit_end(&past), 2U);
        EXPECT_EQ(ratelimit_left(&past), 0U);
}

TEST(RatelimitDeathTest, NullAborts) {
        EXPECT_DEATH(ratelimit_below(nullptr), "Assertion 'rl' failed");
}

} // namespace
