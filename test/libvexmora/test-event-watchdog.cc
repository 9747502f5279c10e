// What a loop offers on top of its iterations: the watchdog keep-alive against a stand-in for the service
// manager (the loop's record of the last keep-alive standing in for a clock we can move), exit on SIGTERM, and
// the histogram of gaps between iterations.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <bit>
#include <string>

#include "event-source.h"
#include "log-listeners.h"
#include "log.h"
#include "notify-receiver.h"
#include "owned.h"
#include "sandbox.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

namespace {

// When the watchdog timer fires, as CLOCK_MONOTONIC time.
usec_t watchdog_expiry(vx_event *e) {
        struct itimerspec its;
        EXPECT_EQ(timerfd_gettime(e->watchdog_fd, &its), 0);
        return now(CLOCK_MONOTONIC) + timespec_load(&its.it_value);
}

// The wake-up lies between a half and three quarters of the period after the last keep-alive (the
// timer's reading rounds to the microsecond).
void expect_armed_for_next_keep_alive(vx_event *e) {
        usec_t t = watchdog_expiry(e);
        EXPECT_GE(t + 1, e->watchdog_last + 10 * USEC_PER_SEC);
        EXPECT_LE(t, e->watchdog_last + 15 * USEC_PER_SEC);
}

TEST(EventWatchdog, OffWithoutTheManagersInterval) {
        vxtest::run_in_child([] {
                ASSERT_EQ(unsetenv("WATCHDOG_USEC"), 0);
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                EXPECT_EQ(vx_event_set_watchdog(e.get(), 1), 0);
                EXPECT_EQ(vx_event_get_watchdog(e.get()), 0);
                EXPECT_LT(e->watchdog_fd, 0);
        });
}

TEST(EventWatchdog, KeepAliveTiming) {
        vxtest::NotifyReceiver rx(vxtest::NotifyReceiver::abstract_name());
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("NOTIFY_SOCKET", rx.address().c_str(), 1), 0);
                ASSERT_EQ(setenv("WATCHDOG_USEC", "20000000", 1), 0);
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);

                EXPECT_EQ(vx_event_set_watchdog(e.get(), 1), 1);
                EXPECT_EQ(vx_event_get_watchdog(e.get()), 1);
                EXPECT_EQ(vx_event_set_watchdog(e.get(), 1), 1);
                auto m = rx.next();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->payload, "WATCHDOG=1");
                EXPECT_EQ(e->watchdog_period, 20 * USEC_PER_SEC);
                expect_armed_for_next_keep_alive(e.get());
                // The environment stays for whoever asks next.
                EXPECT_TRUE(getenv("WATCHDOG_USEC") && getenv("NOTIFY_SOCKET"));

                // An iteration 4 s after the last keep-alive sends none.
                e->watchdog_last = now(CLOCK_MONOTONIC) - 4 * USEC_PER_SEC;
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                EXPECT_FALSE(rx.next(0));

                // One 5 s after does, and the timer follows it.
                e->watchdog_last = now(CLOCK_MONOTONIC) - 5 * USEC_PER_SEC - 1;
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                m = rx.next();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->payload, "WATCHDOG=1");
                uint64_t iteration_now;
                ASSERT_EQ(vx_event_now(e.get(), CLOCK_MONOTONIC, &iteration_now), 0);
                EXPECT_EQ(e->watchdog_last, iteration_now);
                expect_armed_for_next_keep_alive(e.get());

                // The timer firing only wakes the loop; it is the iteration that pings.
                e->watchdog_last = now(CLOCK_MONOTONIC) - 20 * USEC_PER_SEC;
                struct itimerspec soon = {.it_interval = {}, .it_value = {.tv_sec = 0, .tv_nsec = 1}};
                ASSERT_EQ(timerfd_settime(e->watchdog_fd, 0, &soon, nullptr), 0);
                EXPECT_EQ(vx_event_run(e.get(), 5 * USEC_PER_SEC), 0);
                m = rx.next();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->payload, "WATCHDOG=1");
                EXPECT_FALSE(rx.next(0));

                EXPECT_EQ(vx_event_set_watchdog(e.get(), 0), 0);
                EXPECT_EQ(vx_event_get_watchdog(e.get()), 0);
                EXPECT_LT(e->watchdog_fd, 0);
        });
}

TEST(EventWatchdog, SignalExit) {
        vxtest::run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 1), 1);
                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 1), 0);
                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 0), 1);
                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 0), 0);

                // Released, the sources unblock what they blocked.
                sigset_t mask;
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
                EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
                EXPECT_EQ(sigismember(&mask, SIGINT), 0);

                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 1), 1);
                ASSERT_EQ(kill(getpid(), SIGTERM), 0);
                EXPECT_EQ(vx_event_loop(e.get()), 0);
        });
        // A loop freed with the sources in place releases them.
        vxtest::run_in_child([] {
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                EXPECT_EQ(vx_event_set_signal_exit(e.get(), 1), 1);
                e.reset();
                sigset_t mask;
                ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
                EXPECT_EQ(sigismember(&mask, SIGINT), 0);
        });
}

unsigned slot_of(usec_t gap) {
        return gap <= 1 ? 0 : static_cast<unsigned>(std::bit_width(gap)) - 1;
}

TEST(EventWatchdog, DelayProfiling) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                ASSERT_EQ(setenv("VX_EVENT_PROFILE_DELAYS", "1", 1), 0);
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                ASSERT_TRUE(e->profiling);

                // The first iteration has no gap before it.
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                for (unsigned d : e->delays)
                        EXPECT_EQ(d, 0u);

                // A gap of about 0.7 s: slot 19 (2^19 µs ≈ 0.52 s), unless the machine took its time.
                usec_t start = now(CLOCK_MONOTONIC);
                e->last_log_usec = start;
                e->last_run_usec = start - 700 * USEC_PER_MSEC;
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                usec_t end = now(CLOCK_MONOTONIC);
                unsigned lo = slot_of(start - (start - 700 * USEC_PER_MSEC)),
                         hi = slot_of(end - start + 700 * USEC_PER_MSEC);
                unsigned total = 0, in_range = 0;
                for (unsigned i = 0; i < 64; i++) {
                        total += e->delays[i];
                        if (i >= lo && i <= hi)
                                in_range += e->delays[i];
                }
                EXPECT_EQ(total, 1u);
                EXPECT_EQ(in_range, 1u);
                EXPECT_EQ(lo, 19u);
                (void) journal.drain();

                // Five seconds after the last histogram the next is logged, and the counters start over.
                e->last_log_usec = now(CLOCK_MONOTONIC) - 5 * USEC_PER_SEC;
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                for (unsigned d : e->delays)
                        EXPECT_EQ(d, 0u);
                bool found = false;
                for (const auto &[priority, message] : vxtest::drain_messages(journal))
                        if (message.starts_with("Event loop iterations: ")) {
                                found = true;
                                // 64 counters, each followed by a blank.
                                std::string counters = message.substr(23);
                                EXPECT_EQ(std::count(counters.begin(), counters.end(), ' '), 64);
                        }
                EXPECT_TRUE(found);
        });
}

} // namespace
