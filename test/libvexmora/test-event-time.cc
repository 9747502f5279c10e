// Timer sources: where coalesced wake-ups fall, what adding and changing a timer refuses, firing
// order, arming the clock's timerfd only when the outcome changes, rate limits that move a timer to
// the monotonic clock and back, and the reusable-timer and clock-change helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "event-source.h"
#include "event-util.h"
#include "files.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "time-util.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

namespace {

using vxtest::run_in_child;

// Address 1 stands for the default loop and is no real object, so it may be passed on but not
// dereferenced. No default loop exists in these tests, which is what -ENOPKG below reports.
vx_event *const DEFAULT_LOOP = reinterpret_cast<vx_event *>(1);

// The names of the timers whose callbacks ran, in order, with the time each was given.
struct Recorder {
        // callback adds to names and times together, so equal indexes describe one firing. The
        // rate limit test puts an entry into names alone, which ends that match.
        std::vector<std::string> names;
        std::vector<uint64_t> times;

        // The userdata of one timer. Several tags can point to one Recorder, which puts the
        // firings of different timers in a single order.
        struct Tag {
                Recorder *r;
                std::string name;
        };
        static int callback(vx_event_source *, uint64_t usec, void *userdata) {
                auto *t = static_cast<Tag *>(userdata);
                t->r->names.push_back(t->name);
                t->r->times.push_back(usec);
                return 0;
        }
        // Joins the names with single spaces: high, then low, gives "high low"; no firing gives
        // the empty string.
        std::string log() const {
                std::string s;
                for (const std::string &n : names)
                        s += (s.empty() ? "" : " ") + n;
                return s;
        }
};

OwnedEvent new_loop() {
        OwnedEvent e;
        EXPECT_EQ(vx_event_new(e.put()), 0);
        return e;
}

// The CLOCK_MONOTONIC time a timerfd of that clock is set to, as near as it can be told; 0 when
// disarmed.
double armed_for(int fd) {
        // timerfd_gettime gives the time left, even for a timer that was set to an absolute time,
        // so the current time has to be added back: 3600 s left at 50 s means 3650 s.
        struct itimerspec its;
        EXPECT_EQ(timerfd_gettime(fd, &its), 0) << strerror(errno);
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
                return 0;
        // What is left, from about now.
        return static_cast<double>(now(CLOCK_MONOTONIC) + timespec_load(&its.it_value));
}
constexpr double NEAR = 100 * USEC_PER_MSEC;

constexpr usec_t S = USEC_PER_SEC;
constexpr usec_t MS = USEC_PER_MSEC;

TEST(EventTime, SleepBetweenPicksTheLatestInstantOnTheBootsOffset) {
        OwnedEvent e = new_loop();
        // 17.3 s into every minute; 7.3 s into every ten, 0.3 s into every second, 0.05 s into every quarter.
        e->perturb = 17 * S + 300 * MS;
        // A whole number of minutes, so T itself is offset 0 in the minute, the ten seconds, the
        // second and the quarter, and the offsets can simply be added to it.
        const usec_t T = 10 * 3600 * S; // 10:00:00
        // a is the earliest and b the latest permitted instant. With a = T + 20 s and b = T + 29
        // s, the minute's instant T + 17.3 s comes too early and the next one, T + 77.3 s, too
        // late; the ten-second step offers T + 27.3 s, which fits. A coarser step wins over finer
        // ones whenever it fits.
        struct Case {
                usec_t a, b, want;
        } cases[] = {
                {USEC_INFINITY, USEC_INFINITY, USEC_INFINITY},
                {T, T, T},                                                  // no window
                {T, T + 1, T},                                              // one microsecond: the exact time
                {T + 5 * S, T + 90 * S, T + 77 * S + 300 * MS},             // the minute's offset within the window
                {T + 20 * S, T + 29 * S, T + 27 * S + 300 * MS},            // else ten seconds'
                {T + 21 * S, T + 22 * S + 500 * MS, T + 22 * S + 300 * MS}, // else a second's
                {T + 100 * MS, T + 320 * MS, T + 300 * MS},                 // the second's offset is the quarter's too
                {T + 310 * MS, T + 400 * MS, T + 400 * MS},                 // nothing fits: the latest time
                {T + 310 * MS, T + 600 * MS, T + 550 * MS},                 // a quarter second's
                {1, 100 * MS, 100 * MS}, // the offset lies beyond b, before the first minute
        };
        for (const Case &c : cases)
                EXPECT_EQ(sleep_between(e.get(), c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(EventTime, PerturbComesFromTheBootId) {
        OwnedEvent e = new_loop();
        // USEC_INFINITY marks the offset as not worked out yet; the first sleep_between below
        // fills it in.
        EXPECT_EQ(e->perturb, USEC_INFINITY);
        vx_id128_t boot;
        // The file holds a 36-character UUID and a newline; substr cuts the newline off before
        // parsing.
        ASSERT_EQ(
                vx_id128_from_string(vxtest::read_file("/proc/sys/kernel/random/boot_id").substr(0, 36).c_str(), &boot),
                0);
        uint64_t halves[2];
        memcpy(halves, boot.bytes, sizeof halves);
        (void) sleep_between(e.get(), 0, USEC_PER_HOUR);
        // The two 64-bit halves of the id are XORed and reduced to less than a minute, so the
        // offset lies between 0 and 59999999 microseconds.
        EXPECT_EQ(e->perturb, (halves[0] ^ halves[1]) % USEC_PER_MINUTE);
}

TEST(EventTime, AddingAndChangingRefuses) {
        OwnedEvent e = new_loop();
        Recorder rec;
        Recorder::Tag tag{&rec, "t"};
        vx_event_source *s = nullptr;
        EXPECT_EQ(vx_event_add_time(nullptr, &s, CLOCK_MONOTONIC, 0, 0, Recorder::callback, &tag), -EINVAL);
        EXPECT_EQ(vx_event_add_time(DEFAULT_LOOP, &s, CLOCK_MONOTONIC, 0, 0, Recorder::callback, &tag), -ENOPKG);
        EXPECT_EQ(vx_event_add_time(e.get(), &s, CLOCK_MONOTONIC, 0, UINT64_MAX, Recorder::callback, &tag), -EINVAL);
        for (clockid_t c : {CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, CLOCK_MONOTONIC_RAW,
                            CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_TAI, static_cast<clockid_t>(-1)})
                EXPECT_EQ(vx_event_add_time(e.get(), &s, c, 0, 0, Recorder::callback, &tag), -EOPNOTSUPP) << c;
        // A relative UINT64_MAX is an overflow when adding, whereas
        // vx_event_source_set_time_relative accepts that value as never, as the timerfd test
        // shows.
        EXPECT_EQ(vx_event_add_time_relative(e.get(), &s, CLOCK_MONOTONIC, UINT64_MAX, 0, Recorder::callback, &tag),
                  -EOVERFLOW);
        EXPECT_EQ(vx_event_add_time_relative(e.get(), &s, CLOCK_TAI, 0, 0, Recorder::callback, &tag), -EOPNOTSUPP);
        EXPECT_EQ(s, nullptr);

        // The alarm clocks need an RTC that can wake the system; without one the clock itself is missing.
        for (clockid_t c : {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM}) {
                struct timespec ts;
                // The time UINT64_MAX keeps the timer from ever being due. Creating a timerfd on
                // an alarm clock takes a privilege, so -EPERM is accepted next to success.
                int r = vx_event_add_time(e.get(), nullptr, c, UINT64_MAX, 0, Recorder::callback, &tag);
                if (clock_gettime(c, &ts) < 0)
                        EXPECT_EQ(r, -EOPNOTSUPP) << c;
                else
                        EXPECT_TRUE(r == 0 || r == -EPERM) << c << ": " << r;
        }

        OwnedEventSource t;
        ASSERT_EQ(vx_event_add_time(e.get(), t.put(), CLOCK_BOOTTIME, 1234, 0, Recorder::callback, &tag), 0);
        uint64_t v = 0;
        // Accuracy 0 at creation asks for the default, which reads back as 250 ms.
        EXPECT_EQ(vx_event_source_get_time_accuracy(t.get(), &v), 0);
        EXPECT_EQ(v, 250 * MS);
        EXPECT_EQ(vx_event_source_set_time_accuracy(t.get(), UINT64_MAX), -EINVAL);
        EXPECT_EQ(vx_event_source_set_time_accuracy(t.get(), 7), 0);
        EXPECT_EQ(vx_event_source_get_time_accuracy(t.get(), &v), 0);
        EXPECT_EQ(v, 7u);
        EXPECT_EQ(vx_event_source_get_time(t.get(), &v), 0);
        EXPECT_EQ(v, 1234u);
        // UINT64_MAX - 1 plus the current time does not fit in 64 bits. The refusal leaves the
        // stored time alone, so the timer keeps 1234.
        EXPECT_EQ(vx_event_source_set_time_relative(t.get(), UINT64_MAX - 1), -EOVERFLOW);
        EXPECT_EQ(vx_event_source_get_time(t.get(), &v), 0);
        EXPECT_EQ(v, 1234u);
        clockid_t clock;
        EXPECT_EQ(vx_event_source_get_time_clock(t.get(), &clock), 0);
        EXPECT_EQ(clock, CLOCK_BOOTTIME);
        // The result tells whether the source is enabled at all, and the optional pointer receives
        // the mode. A new timer starts as VX_EVENT_ONESHOT.
        EXPECT_EQ(vx_event_source_get_enabled(t.get(), nullptr), 1);
        int enabled = 0;
        EXPECT_EQ(vx_event_source_get_enabled(t.get(), &enabled), 1);
        EXPECT_EQ(enabled, VX_EVENT_ONESHOT);
        EXPECT_EQ(vx_event_source_get_time(t.get(), nullptr), -EINVAL);

        // Other kinds have no time.
        OwnedEventSource d;
        ASSERT_EQ(vx_event_add_defer(e.get(), d.put(), nullptr, nullptr), 0);
        EXPECT_EQ(vx_event_source_get_time(d.get(), &v), -EDOM);
        EXPECT_EQ(vx_event_source_set_time(d.get(), 0), -EDOM);
        EXPECT_EQ(vx_event_source_set_time_relative(d.get(), 0), -EDOM);
        EXPECT_EQ(vx_event_source_set_time_accuracy(d.get(), 0), -EDOM);
        EXPECT_EQ(vx_event_source_get_time_clock(d.get(), &clock), -EDOM);

        // The loop was made by the parent, so in the child even a plain getter answers -ECHILD.
        run_in_child([&] {
                EXPECT_EQ(vx_event_source_set_time(t.get(), 0), -ECHILD);
                EXPECT_EQ(vx_event_source_get_time(t.get(), &v), -ECHILD);
                EXPECT_EQ(vx_event_add_time(e.get(), nullptr, CLOCK_MONOTONIC, 0, 0, nullptr, nullptr), -ECHILD);
        });
}

TEST(EventTime, DueTimersFireInPriorityOrderWithTheirTime) {
        OwnedEvent e = new_loop();
        Recorder rec;
        Recorder::Tag low{&rec, "low"}, high{&rec, "high"}, zero{&rec, "zero"};
        OwnedEventSource a, b, z;
        // One second in the past, so both timers are due at the first iteration. Their accuracy of
        // 1 leaves no room for coalescing, where 0 would mean the default.
        usec_t past = now(CLOCK_MONOTONIC) - S;
        ASSERT_EQ(vx_event_add_time(e.get(), a.put(), CLOCK_MONOTONIC, past, 1, Recorder::callback, &low), 0);
        ASSERT_EQ(vx_event_add_time(e.get(), b.put(), CLOCK_MONOTONIC, past, 1, Recorder::callback, &high), 0);
        ASSERT_EQ(vx_event_source_set_priority(a.get(), 5), 0);
        ASSERT_EQ(vx_event_source_set_priority(b.get(), -5), 0);

        // One wake-up makes both pending; each iteration dispatches one.
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(rec.log(), "high");
        EXPECT_EQ(vx_event_source_get_pending(a.get()), 1);
        ASSERT_EQ(vx_event_run(e.get(), 0), 1);
        EXPECT_EQ(rec.log(), "high low");
        // The callback is given the time the timer was set to, not the time at which it ran.
        EXPECT_EQ(rec.times, (std::vector<uint64_t>{past, past}));
        EXPECT_EQ(vx_event_run(e.get(), 0), 0);

        // Both are off now; a new time and enabling make one due again.
        EXPECT_EQ(vx_event_source_get_enabled(a.get(), nullptr), 0);
        ASSERT_EQ(vx_event_source_set_time(a.get(), past + 1), 0);
        ASSERT_EQ(vx_event_source_set_enabled(a.get(), VX_EVENT_ONESHOT), 0);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(rec.log(), "high low low");

        // Time 0 is armed as one nanosecond: an all-zero expiry would never fire.
        ASSERT_EQ(vx_event_add_time(e.get(), z.put(), CLOCK_REALTIME, 0, 0, Recorder::callback, &zero), 0);
        ASSERT_EQ(vx_event_prepare(e.get()), 0);
        // The loop records the requested 0 in next; the one nanosecond appears only in what the
        // kernel is told.
        EXPECT_EQ(e->realtime.next, 0u);
        ASSERT_EQ(vx_event_wait(e.get(), UINT64_MAX), 1);
        ASSERT_EQ(vx_event_dispatch(e.get()), 1);
        EXPECT_EQ(rec.log(), "high low low zero");
}

TEST(EventTime, ANewTimeTakesThePendingMarkAway) {
        OwnedEvent e = new_loop();
        Recorder rec;
        Recorder::Tag tag{&rec, "t"};
        OwnedEventSource t;
        usec_t past = now(CLOCK_MONOTONIC) - S;
        ASSERT_EQ(vx_event_add_time(e.get(), t.put(), CLOCK_MONOTONIC, past, 1, Recorder::callback, &tag), 0);
        // The run stops after wait, when the timer is marked pending but its callback has not run;
        // only then is there a mark to take away.
        ASSERT_EQ(vx_event_prepare(e.get()), 0);
        ASSERT_EQ(vx_event_wait(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(vx_event_source_get_pending(t.get()), 1);

        // A new time takes the mark away: the timer is due by its new time only.
        ASSERT_EQ(vx_event_source_set_time(t.get(), past + USEC_PER_HOUR), 0);
        EXPECT_EQ(vx_event_source_get_pending(t.get()), 0);
        // Dispatch still returns 1 though the timer is no longer pending; the empty log is what
        // shows that the callback did not run.
        EXPECT_EQ(vx_event_dispatch(e.get()), 1);
        EXPECT_EQ(rec.log(), "");
}

TEST(EventTime, TheTimerfdIsSetOnlyWhenItsTimeChanges) {
        // A seccomp filter cannot be removed once installed, so the faults have to stay in a
        // child.
        run_in_child([] {
                OwnedEvent e = new_loop();
                Recorder rec;
                Recorder::Tag tag{&rec, "t"};
                OwnedEventSource a, b;
                usec_t t = now(CLOCK_MONOTONIC) + USEC_PER_HOUR;
                ASSERT_EQ(vx_event_add_time(e.get(), a.put(), CLOCK_MONOTONIC, t, 1, Recorder::callback, &tag), 0);
                ASSERT_EQ(vx_event_run(e.get(), 0), 0);
                // Accuracy 1 gives a window of one microsecond, for which sleep_between picks the
                // exact time, so next is t itself.
                EXPECT_EQ(e->monotonic.next, t);
                EXPECT_NEAR(armed_for(e->monotonic.fd), t, NEAR);

                // Never due: disarmed.
                ASSERT_EQ(vx_event_source_set_time_relative(a.get(), UINT64_MAX), 0);
                uint64_t v;
                ASSERT_EQ(vx_event_source_get_time(a.get(), &v), 0);
                EXPECT_EQ(v, USEC_INFINITY);
                ASSERT_EQ(vx_event_run(e.get(), 0), 0);
                EXPECT_EQ(e->monotonic.next, USEC_INFINITY);
                EXPECT_EQ(armed_for(e->monotonic.fd), 0);
                // Armed for t again before the faults begin, because the checks below need a
                // timerfd that already has the right time.
                ASSERT_EQ(vx_event_source_set_time(a.get(), t), 0);
                ASSERT_EQ(vx_event_run(e.get(), 0), 0);
                EXPECT_NEAR(armed_for(e->monotonic.fd), t, NEAR);

                // From here on setting the timerfd fails: an iteration that tried would say so.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_timerfd_settime, EIO}}), 0);
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                ASSERT_EQ(vx_event_source_set_time(a.get(), t), 0); // the same again
                // needs_rearm only asks for the wake-up to be worked out again. The answer is t
                // once more, equal to next, so the run leaves the timerfd alone and does not meet
                // EIO.
                EXPECT_TRUE(e->monotonic.needs_rearm);
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                // A later timer changes neither end of the window.
                ASSERT_EQ(vx_event_add_time(e.get(), b.put(), CLOCK_MONOTONIC, t + S, 1, Recorder::callback, &tag), 0);
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);
                // An earlier one does.
                ASSERT_EQ(vx_event_source_set_time(b.get(), t - S), 0);
                // The window now begins at t - 1 s, so the timerfd must be set, and the injected
                // error comes back through vx_event_run. The loop returns to its initial state and
                // is not left halfway through an iteration.
                EXPECT_EQ(vx_event_run(e.get(), 0), -EIO);
                EXPECT_EQ(vx_event_get_state(e.get()), VX_EVENT_INITIAL);
        });
}

TEST(EventTime, ARateLimitedTimerWaitsOnTheMonotonicClock) {
        OwnedEvent e = new_loop();
        Recorder rec;
        Recorder::Tag tag{&rec, "t"};
        OwnedEventSource t;
        // Due at every iteration.
        ASSERT_EQ(vx_event_add_time(e.get(), t.put(), CLOCK_REALTIME, 0, 0, Recorder::callback, &tag), 0);
        // A timer starts as oneshot; VX_EVENT_ON keeps it enabled after a firing, so time 0 makes
        // it due again at once and the limit of two per second is soon reached.
        ASSERT_EQ(vx_event_source_set_enabled(t.get(), VX_EVENT_ON), 0);
        ASSERT_EQ(vx_event_source_set_ratelimit(t.get(), S, 2), 0);
        ASSERT_EQ(vx_event_source_set_ratelimit_expire_callback(
                          t.get(),
                          [](vx_event_source *, void *u) {
                                  static_cast<Recorder::Tag *>(u)->r->names.push_back("expired");
                                  return 0;
                          }),
                  0);

        // Taken before the first firing, so the whole window of one second lies after it.
        usec_t start = now(CLOCK_MONOTONIC);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1); // over the limit: suspended, no callback
        EXPECT_EQ(rec.log(), "t t");
        EXPECT_EQ(vx_event_source_is_ratelimited(t.get()), 1);
        // The suspended timer changes queues: what it waits for now is the end of the window,
        // measured on the monotonic clock, so its own clock has nothing left to wake up for.
        EXPECT_EQ(prioq_size(e->realtime.earliest), 0u);
        EXPECT_EQ(prioq_size(e->monotonic.earliest), 1u);
        EXPECT_EQ(vx_event_run(e.get(), 0), 0);

        // Asleep until the window ends; the expiry callback is that iteration's work.
        EXPECT_EQ(vx_event_run(e.get(), UINT64_MAX), 0);
        EXPECT_GE(now(CLOCK_MONOTONIC) - start, S);
        EXPECT_EQ(rec.log(), "t t expired");
        EXPECT_EQ(vx_event_source_is_ratelimited(t.get()), 0);
        // Back in its own clock's queue and still due, so the next run fires it without a new
        // time.
        EXPECT_EQ(prioq_size(e->realtime.earliest), 1u);
        EXPECT_EQ(prioq_size(e->monotonic.earliest), 0u);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(rec.log(), "t t expired t");
}

TEST(EventTime, ResetTimeCreatesOnceAndRearmsOnlyWhatIsOff) {
        OwnedEvent e = new_loop();
        Recorder rec;
        Recorder::Tag first{&rec, "first"}, second{&rec, "second"};
        vx_event_source *s = nullptr;
        // 1 says that a source was made, 0 that an existing one was used.
        ASSERT_EQ(event_reset_time(e.get(), &s, CLOCK_MONOTONIC, 100, 5, Recorder::callback, &first, 7, "timer", false),
                  1);
        // owner releases the source at the end, while s stays the slot that the helper works on.
        // The helper must therefore keep the same source in it, which the last check confirms.
        OwnedEventSource owner{s};
        int64_t prio;
        const char *d;
        uint64_t v;
        ASSERT_EQ(vx_event_source_get_priority(s, &prio), 0);
        EXPECT_EQ(prio, 7);
        ASSERT_EQ(vx_event_source_get_description(s, &d), 0);
        EXPECT_STREQ(d, "timer");

        // Still armed: left alone.
        EXPECT_EQ(
                event_reset_time(e.get(), &s, CLOCK_MONOTONIC, 200, 5, Recorder::callback, &second, 7, nullptr, false),
                0);
        ASSERT_EQ(vx_event_source_get_time(s, &v), 0);
        EXPECT_EQ(v, 100u);
        // Forced: new time, accuracy and userdata, with the handler it was made with.
        EXPECT_EQ(event_reset_time(e.get(), &s, CLOCK_MONOTONIC, 200, 9, nullptr, &second, 3, nullptr, true), 0);
        ASSERT_EQ(vx_event_source_get_time(s, &v), 0);
        EXPECT_EQ(v, 200u);
        ASSERT_EQ(vx_event_source_get_time_accuracy(s, &v), 0);
        EXPECT_EQ(v, 9u);
        ASSERT_EQ(vx_event_source_get_priority(s, &prio), 0);
        EXPECT_EQ(prio, 3);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(rec.log(), "second");

        // Off after firing: re-armed without force, enabled again.
        EXPECT_EQ(event_reset_time_relative(e.get(), &s, CLOCK_MONOTONIC, 0, 1, nullptr, &first, 3, nullptr, false), 0);
        // A relative time of 0 is stored as absolute 0, not as the current time; the timer is due
        // at once.
        ASSERT_EQ(vx_event_source_get_time(s, &v), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(vx_event_source_get_enabled(s, nullptr), 1);
        ASSERT_EQ(vx_event_run(e.get(), UINT64_MAX), 1);
        EXPECT_EQ(rec.log(), "second first");

        uint64_t base;
        // Relative times count from the loop's own now, which stands still between iterations, so
        // the sum can be compared exactly.
        ASSERT_EQ(vx_event_now(e.get(), CLOCK_MONOTONIC, &base), 0);
        EXPECT_EQ(event_reset_time_relative(e.get(), &s, CLOCK_MONOTONIC, USEC_PER_HOUR, 1, nullptr, &first, 3, nullptr,
                                            false),
                  0);
        ASSERT_EQ(vx_event_source_get_time(s, &v), 0);
        EXPECT_EQ(v, base + USEC_PER_HOUR);
        // Saturating, unlike the call it is built on.
        EXPECT_EQ(event_reset_time_relative(e.get(), &s, CLOCK_MONOTONIC, UINT64_MAX - 1, 1, nullptr, &first, 3,
                                            nullptr, true),
                  0);
        // The sum is clamped to USEC_INFINITY, so the timer is never due. Force was needed, since
        // the timer was still armed for an hour ahead.
        ASSERT_EQ(vx_event_source_get_time(s, &v), 0);
        EXPECT_EQ(v, USEC_INFINITY);

        // Another clock is not this timer.
        EXPECT_EQ(event_reset_time(e.get(), &s, CLOCK_REALTIME, 0, 1, nullptr, &first, 3, nullptr, true), -EINVAL);
        EXPECT_EQ(owner.get(), s);
}

TEST(EventTime, TheClockChangeWatchIsACancellingTimerfd) {
        OwnedEvent e = new_loop();
        OwnedEventSource s;
        ASSERT_EQ(event_add_time_change(e.get(), s.put(), nullptr, nullptr), 0);
        const char *d;
        ASSERT_EQ(vx_event_source_get_description(s.get(), &d), 0);
        EXPECT_STREQ(d, "time-change");
        // The source owns its descriptor and closes it when released, which the fcntl below
        // checks.
        EXPECT_EQ(vx_event_source_get_io_fd_own(s.get()), 1);
        int fd = vx_event_source_get_io_fd(s.get());
        ASSERT_GE(fd, 3);
        // Setting the clock here would change the machine's: the kernel's record of the timer must do.
        std::string info = vxtest::read_file("/proc/self/fdinfo/" + std::to_string(fd));
        // clockid 0 is CLOCK_REALTIME. The settime flags are printed in octal: 03 is
        // TFD_TIMER_ABSTIME, 1, plus TFD_TIMER_CANCEL_ON_SET, 2.
        EXPECT_NE(info.find("clockid: 0\n"), std::string::npos) << info;
        EXPECT_NE(info.find("settime flags: 03\n"), std::string::npos) << info; // absolute, cancelled on set
        s.reset();
        // This has to follow the release directly: a descriptor opened in between could take the
        // same number.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);

        // Without a slot the loop owns it.
        ASSERT_EQ(event_add_time_change(e.get(), nullptr, nullptr, nullptr), 0);
        // The first source is gone, so the count of 1 is the new one, held by the loop alone.
        EXPECT_EQ(e->n_sources, 1u);
}

TEST(EventTime, DualTimestampIsTheIterationsTime) {
        OwnedEvent e = new_loop();
        struct State {
                DualTimestamp ts;
                uint64_t realtime, monotonic;
        } st{};
        ASSERT_EQ(vx_event_add_defer(
                          e.get(), nullptr,
                          [](vx_event_source *s, void *u) {
                                  auto *got = static_cast<State *>(u);
                                  vx_event *l = vx_event_source_get_event(s);
                                  event_dual_timestamp_now(l, &got->ts);
                                  EXPECT_EQ(vx_event_now(l, CLOCK_REALTIME, &got->realtime), 0);
                                  EXPECT_EQ(vx_event_now(l, CLOCK_MONOTONIC, &got->monotonic), 0);
                                  return 0;
                          },
                          &st),
                  0);
        ASSERT_EQ(vx_event_run(e.get(), 0), 1);
        // Exact equality holds only if both ways give the time stored for the iteration; separate
        // clock readings could differ by microseconds.
        EXPECT_EQ(st.ts.realtime, st.realtime);
        EXPECT_EQ(st.ts.monotonic, st.monotonic);
        // st starts out as zeros, so without this check two times that were never filled in would
        // pass as equal.
        EXPECT_NE(st.ts.monotonic, 0u);
}

} // namespace
