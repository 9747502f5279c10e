// Tests for time values and clocks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "time-util.h"

using vxtest::assertion_failed;

namespace {

// USEC_INFINITY is the largest value of the unsigned 64-bit type, so INF - 1 is the largest
// ordinary time. The tables below use both to tell a real time near the top from infinity.
constexpr usec_t INF = USEC_INFINITY;

// Tests that switch the time zone, which they do in a child so that the process keeps its own.
class TimeZone : public ::testing::Test {
      protected:
        // Runs body in a child in Europe/Berlin.
        void in_zone(const std::function<void()> &body, vxtest::Location where = vxtest::Location::current()) {
                // The environment and the C library's zone settings belong to the whole process,
                // so the change has to end with the child. The default for where is evaluated at
                // the call, which lets the child helper be given the test's own location and not
                // this one.
                vxtest::run_in_child(
                        [&] {
                                use("Europe/Berlin");
                                body();
                        },
                        std::chrono::seconds(120), where);
        }
        // The third argument 1 replaces a TZ that is already set. Without tzset() the C library
        // may go on using the zone it read earlier, because localtime_r() need not look at the
        // variable again.
        static void use(const char *tz) {
                setenv("TZ", tz, 1);
                tzset();
        }
};

// The three clocks read at one moment.
struct Clocks {
        usec_t realtime, monotonic, boottime;

        // Braces evaluate their elements from left to right, so the wall clock is read first and
        // the boot clock last. The three readings lie a little apart, and expect_moved() allows
        // for that by taking one set from before the call and one from after it.
        static Clocks read() { return {now(CLOCK_REALTIME), now(CLOCK_MONOTONIC), now(CLOCK_BOOTTIME)}; }
        // Whatever is neither CLOCK_REALTIME nor CLOCK_MONOTONIC gets the boot clock's reading, so
        // callers must pass one of the three base clocks. The result is signed because the
        // differences formed from it may be below zero.
        int64_t of(clockid_t c) const {
                return (int64_t) (c == CLOCK_REALTIME ? realtime : c == CLOCK_MONOTONIC ? monotonic : boottime);
        }
};

// v must be x moved from one clock to another, each read once somewhere between `before` and `after`.
void expect_moved(usec_t v, usec_t x, clockid_t from, clockid_t to, const Clocks &before, const Clocks &after) {
        // A move computes x + to - from. The result is smallest with the earliest reading of `to`
        // and the latest of `from`, and largest the other way round. With x = 100, `to` read as 50
        // and then 52, and `from` as 30 and then 31, v must lie between 100 + 50 - 31 = 119 and
        // 100 + 52 - 30 = 122. This holds only for results that were neither floored at 0 nor
        // saturated, and while nobody sets the wall clock back between the readings.
        int64_t lo = (int64_t) x + before.of(to) - after.of(from), hi = (int64_t) x + after.of(to) - before.of(from);
        EXPECT_GE((int64_t) v, lo) << "moving " << x << " from clock " << from << " to " << to;
        EXPECT_LE((int64_t) v, hi) << "moving " << x << " from clock " << from << " to " << to;
}

// timerfd_gettime() tells the time left and the interval but not the clock or the flags the timer
// was set with. The kernel shows those in this text.
std::string fdinfo(int fd) {
        return vxtest::read_file("/proc/self/fdinfo/" + std::to_string(fd));
}

// Open descriptors of this process that are timerfds.
int count_timerfds() {
        int n = 0;
        // The listing may include the descriptor that was opened to read the directory. If it is
        // closed by the time its link is read, readlink() fails and the entry is passed over.
        for (const std::string &name : vxtest::entries("/proc/self/fd")) {
                // readlink() does not terminate what it writes. Zeroing the buffer and holding
                // back its last byte keeps the text a valid C string.
                char target[PATH_MAX] = {};
                std::string link = "/proc/self/fd/" + name;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                    std::string(target) == "anon_inode:[timerfd]")
                        n++;
        }
        return n;
}

} // namespace

// Sums that reach or pass INF become INF, and differences stop at 0. Infinity less anything stays
// infinity, and that rule comes before the floor: INF - INF is INF, not 0, while 0 - INF is 0.
TEST(TimeUtil, UsecArithmeticSaturates) {
        const struct {
                usec_t a, b, sum, difference;
        } cases[] = {
                {0, 0, 0, 0},
                {5, 3, 8, 2},
                {3, 5, 8, 0},
                {INF - 1, 0, INF - 1, INF - 1},
                {INF - 1, 1, INF, INF - 2},
                {INF - 2, 3, INF, INF - 5},
                {1, INF - 1, INF, 0},
                {INF, 0, INF, INF},
                {INF, INF, INF, INF},
                {0, INF, INF, 0},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(usec_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
                EXPECT_EQ(usec_sub_unsigned(c.a, c.b), c.difference) << c.a << " - " << c.b;
        }
        // Both ends of the range mean "not set": 0 and infinity. The values next to them, 1 and
        // INF - 1, are already proper times.
        EXPECT_FALSE(timestamp_is_set(0));
        EXPECT_FALSE(timestamp_is_set(INF));
        EXPECT_TRUE(timestamp_is_set(1));
        EXPECT_TRUE(timestamp_is_set(INF - 1));
}

// Only the two alarm clocks are folded into their base clocks. CLOCK_TAI stays itself although it
// also follows civil time, and so does a CPU clock.
TEST(TimeUtil, MapClockId) {
        EXPECT_EQ(map_clock_id(CLOCK_REALTIME_ALARM), CLOCK_REALTIME);
        EXPECT_EQ(map_clock_id(CLOCK_BOOTTIME_ALARM), CLOCK_BOOTTIME);
        for (clockid_t c : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI, CLOCK_PROCESS_CPUTIME_ID})
                EXPECT_EQ(map_clock_id(c), c);
}

TEST(TimeUtil, Now) {
        usec_t a = now(CLOCK_MONOTONIC), b = now(CLOCK_MONOTONIC);
        EXPECT_GT(a, 0U);
        // Equality is allowed because both readings can fall into the same microsecond.
        EXPECT_LE(a, b);

        // The alarm clocks read as their base clocks, without needing the right to set alarms.
        usec_t r1 = now(CLOCK_REALTIME), ra = now(CLOCK_REALTIME_ALARM), r2 = now(CLOCK_REALTIME);
        // Putting the alarm reading between two readings of the base clock shows that it comes
        // from the same clock: a value from another clock would fall far outside. It needs a wall
        // clock that is not set back meanwhile.
        EXPECT_LE(r1, ra);
        EXPECT_LE(ra, r2);
        usec_t b1 = now(CLOCK_BOOTTIME), ba = now(CLOCK_BOOTTIME_ALARM), b2 = now(CLOCK_BOOTTIME);
        EXPECT_LE(b1, ba);
        EXPECT_LE(ba, b2);

        usec_t m1 = now(CLOCK_MONOTONIC);
        nsec_t n = now_nsec(CLOCK_MONOTONIC);
        usec_t m2 = now(CLOCK_MONOTONIC);
        // Microseconds are cut, not rounded, so the bounds differ in form. A clock at 5999 ns
        // reads as 5 us. A nanosecond reading taken then is at least 5 * 1000 but may exceed it by
        // up to 999, hence the strict bound of (5 + 1) * 1000 above.
        EXPECT_GE(n, m1 * NSEC_PER_USEC);
        EXPECT_LT(n, (m2 + 1) * NSEC_PER_USEC);
        usec_t r3 = now(CLOCK_REALTIME);
        nsec_t nr = now_nsec(CLOCK_REALTIME_ALARM);
        usec_t r4 = now(CLOCK_REALTIME);
        EXPECT_GE(nr, r3 * NSEC_PER_USEC);
        EXPECT_LT(nr, (r4 + 1) * NSEC_PER_USEC);
}

TEST(TimeUtilDeathTest, NowBadClock) {
        // The text is a regular expression, so the parentheses of the asserted expression are
        // escaped. Both functions must stop at an assertion with this same wording, and
        // EXPECT_DEATH runs the call in a process of its own, so the test itself goes on.
        const char *text = "clock_gettime\\(map_clock_id\\(clock_id\\), &ts\\) == 0";
        EXPECT_DEATH(now((clockid_t) 4711), text);
        EXPECT_DEATH(now_nsec((clockid_t) 4711), text);
}

TEST(TimeUtil, ClockSupported) {
        clockid_t cpu_clock;
        // On Linux the id of a process's CPU clock is a computed, negative number. It makes sure
        // that an id is not refused merely for being negative or missing from the list of named
        // clocks, while -1 still is refused.
        ASSERT_EQ(clock_getcpuclockid(getpid(), &cpu_clock), 0);

        const struct {
                clockid_t clock;
                bool supported;
        } cases[] = {
                {CLOCK_REALTIME, true}, {CLOCK_MONOTONIC, true},     {CLOCK_BOOTTIME, true},
                {CLOCK_TAI, true},      {CLOCK_MONOTONIC_RAW, true}, {CLOCK_PROCESS_CPUTIME_ID, true},
                {cpu_clock, true},      {(clockid_t) 4711, false},   {(clockid_t) -1, false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(clock_supported(c.clock), c.supported) << c.clock;
}

// The expected value is to_base plus the distance of from to from_base. 15 lies 5 after 10, so 3
// becomes 8. 4 lies 6 before 10, so 7 becomes 1, and 3 lies 7 before it, which uses up the whole
// base and gives 0. Infinity in from gets no special treatment here: with from and from_base both
// INF the distance is 0 and the result is the target base 5.
TEST(TimeUtil, MapClockUsecRaw) {
        const struct {
                usec_t from, from_base, to_base, expected;
        } cases[] = {
                {15, 10, 3, 8},
                {10, 10, 3, 3},
                {5, 10, 3, 0},
                // Backwards: the distance must stay below the target base, else the result floors at 0.
                {4, 10, 7, 1},
                {3, 10, 7, 0},
                {0, INF, INF - 1, 0},
                // Forwards: a sum that reaches infinity is infinity, never a wrapped value.
                {INF - 2, 0, 1, INF - 1},
                {INF - 1, 0, 1, INF},
                {INF - 1, 0, 0, INF - 1},
                {INF - 1, 1, 2, INF},
                {INF, 0, 0, INF},
                {INF, INF, 5, 5},
                {10, 10, INF, INF},
                {100, 0, INF - 50, INF},
        };
        for (const auto &c : cases)
                EXPECT_EQ(map_clock_usec_raw(c.from, c.from_base, c.to_base), c.expected)
                        << c.from << " " << c.from_base << " " << c.to_base;
}

// Both movers share their shortcuts and saturation rules; on real clocks they agree.
struct Mover {
        const char *name;
        // Takes the time, the clock it is on and the clock wanted. Both functions fit this type,
        // so one table of cases can be run through either of them.
        usec_t (*fn)(usec_t, clockid_t, clockid_t);
};
const Mover movers[] = {{"map_clock_usec", map_clock_usec}, {"usec_shift_clock", usec_shift_clock}};

TEST(TimeUtil, MoveBetweenClocksShortcuts) {
        for (const Mover &m : movers) {
                SCOPED_TRACE(m.name);
                // Clocks with one base leave every value alone, even values a mapping would change.
                for (usec_t x : {(usec_t) 0, (usec_t) 5, INF - 1, INF}) {
                        // Exact equality leaves no room for time passing between two clock
                        // readings, so the value must come back as it went in. 0 and INF - 1 are
                        // the values that a small shift would floor or saturate.
                        EXPECT_EQ(m.fn(x, CLOCK_REALTIME_ALARM, CLOCK_REALTIME), x);
                        EXPECT_EQ(m.fn(x, CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM), x);
                        EXPECT_EQ(m.fn(x, CLOCK_MONOTONIC, CLOCK_MONOTONIC), x);
                }
                EXPECT_EQ(m.fn(INF, CLOCK_MONOTONIC, CLOCK_REALTIME), INF);
                // The wall clock is normally far ahead of the boot clock, so plain subtraction
                // would turn infinity into a large finite time. It has to be recognized before any
                // arithmetic.
                EXPECT_EQ(m.fn(INF, CLOCK_REALTIME, CLOCK_BOOTTIME), INF);
                // Far ahead saturates to infinity; long before boot floors at 0.
                EXPECT_EQ(m.fn(INF - 1, CLOCK_MONOTONIC, CLOCK_REALTIME), INF);
                // One microsecond after the epoch is long before boot on a machine whose wall
                // clock is set. The target clock has no negative times, so the answer is its zero.
                EXPECT_EQ(m.fn(1, CLOCK_REALTIME, CLOCK_MONOTONIC), 0U);
                EXPECT_EQ(m.fn(1, CLOCK_REALTIME, CLOCK_BOOTTIME_ALARM), 0U);
        }
}

TEST(TimeUtil, MoveBetweenClocks) {
        for (const Mover &m : movers) {
                SCOPED_TRACE(m.name);
                // The offsets put x behind, at and ahead of the present. The first case looks ten
                // seconds back on the wall clock and needs a machine that has been up for longer
                // than that: otherwise the result is floored at 0 and the bounds of expect_moved()
                // no longer apply.
                const struct {
                        clockid_t from, to;
                        int64_t offset; // from the current reading of `from`
                } cases[] = {
                        {CLOCK_REALTIME, CLOCK_MONOTONIC, -10 * (int64_t) USEC_PER_SEC},
                        {CLOCK_MONOTONIC, CLOCK_REALTIME, 10 * (int64_t) USEC_PER_SEC},
                        {CLOCK_MONOTONIC, CLOCK_REALTIME, -(int64_t) USEC_PER_MSEC},
                        {CLOCK_BOOTTIME, CLOCK_REALTIME, USEC_PER_HOUR},
                        {CLOCK_REALTIME, CLOCK_BOOTTIME, 0},
                };
                for (const auto &c : cases) {
                        // This reading serves twice: it gives the x to be moved and the lower end
                        // of the interval in which the function reads the clocks.
                        Clocks before = Clocks::read();
                        usec_t x = (usec_t) (before.of(c.from) + c.offset);
                        usec_t v = m.fn(x, c.from, c.to);
                        // v was computed in a statement of its own, so the second set of readings
                        // is certain to come after the move. Calling the function inside this
                        // argument list would leave the order open.
                        expect_moved(v, x, c.from, c.to, before, Clocks::read());
                }
        }
}

TEST(TimeUtil, TimestampRecordsSaturate) {
        using Fields = std::vector<usec_t>; // realtime, monotonic, [boottime]
        // Turns a constructor for two-clock records into a function from a time to a plain list of
        // fields. With triple() doing the same for three clocks, both kinds fit into one table and
        // are compared in one step.
        auto dual = [](DualTimestamp *(*f)(DualTimestamp *, usec_t)) {
                return [f](usec_t u) {
                        // The fields start with a value that no case expects, so one the
                        // constructor forgets to write shows up as a mismatch.
                        DualTimestamp ts = {4711, 4711};
                        // The constructors return the pointer they were given, which lets a call
                        // be used directly as an argument.
                        EXPECT_EQ(f(&ts, u), &ts);
                        return Fields{ts.realtime, ts.monotonic};
                };
        };
        auto triple = [](TripleTimestamp *(*f)(TripleTimestamp *, usec_t)) {
                return [f](usec_t u) {
                        TripleTimestamp ts = {4711, 4711, 4711};
                        EXPECT_EQ(f(&ts, u), &ts);
                        return Fields{ts.realtime, ts.monotonic, ts.boottime};
                };
        };
        // The clock a record is made from keeps its value exactly, and the others are derived by
        // the moving rules. From wall-clock time 1 comes {1, 0}, as that lies before boot. From
        // monotonic INF - 1 comes {INF, INF - 1}, as only the wall clock runs past the end.
        // Infinity fills the whole record.
        const struct {
                const char *name;
                std::function<Fields(usec_t)> make;
                usec_t u;
                Fields expected;
        } cases[] = {
                // An unset wall-clock time passes through unchanged; the other constructors map 0 like any value.
                {"dual from realtime", dual(dual_timestamp_from_realtime), 0, {0, 0}},
                {"dual from realtime", dual(dual_timestamp_from_realtime), INF, {INF, INF}},
                {"dual from realtime", dual(dual_timestamp_from_realtime), 1, {1, 0}},
                {"dual from monotonic", dual(dual_timestamp_from_monotonic), INF, {INF, INF}},
                {"dual from monotonic", dual(dual_timestamp_from_monotonic), INF - 1, {INF, INF - 1}},
                {"dual from boottime", dual(dual_timestamp_from_boottime), INF, {INF, INF}},
                {"triple from realtime", triple(triple_timestamp_from_realtime), 0, {0, 0, 0}},
                {"triple from realtime", triple(triple_timestamp_from_realtime), INF, {INF, INF, INF}},
                {"triple from realtime", triple(triple_timestamp_from_realtime), 1, {1, 0, 0}},
                {"triple from boottime", triple(triple_timestamp_from_boottime), INF, {INF, INF, INF}},
        };
        for (const auto &c : cases)
                EXPECT_EQ(c.make(c.u), c.expected) << c.name << " of " << c.u;
}

TEST(TimeUtil, TimestampRecordsFollowTheClocks) {
        Clocks before = Clocks::read();
        DualTimestamp d;
        TripleTimestamp t;
        EXPECT_EQ(dual_timestamp_now(&d), &d);
        EXPECT_EQ(triple_timestamp_now(&t), &t);
        Clocks after = Clocks::read();
        for (clockid_t c : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME}) {
                // Going through triple_timestamp_by_clock() checks two things at once: that the
                // record was read between the two sets of readings and that the right field is
                // returned for the clock.
                EXPECT_GE((int64_t) triple_timestamp_by_clock(&t, c), before.of(c));
                EXPECT_LE((int64_t) triple_timestamp_by_clock(&t, c), after.of(c));
        }
        EXPECT_GE((int64_t) d.realtime, before.of(CLOCK_REALTIME));
        EXPECT_LE((int64_t) d.realtime, after.of(CLOCK_REALTIME));
        EXPECT_GE((int64_t) d.monotonic, before.of(CLOCK_MONOTONIC));
        EXPECT_LE((int64_t) d.monotonic, after.of(CLOCK_MONOTONIC));

        // The readings are taken anew so that the interval spans just the conversions below. A
        // wider one would loosen the bounds of expect_moved().
        before = Clocks::read();
        // Both times lie in the recent past, so that moving them needs a real subtraction. The
        // machine must have been up for more than five seconds, else rt falls before boot and its
        // monotonic value is floored at 0.
        usec_t rt = before.realtime - 5 * USEC_PER_SEC, boot = before.boottime - USEC_PER_SEC;
        DualTimestamp dr, dm, db;
        TripleTimestamp tr, tb;
        dual_timestamp_from_realtime(&dr, rt);
        dual_timestamp_from_monotonic(&dm, 0);
        dual_timestamp_from_boottime(&db, boot);
        triple_timestamp_from_realtime(&tr, rt);
        triple_timestamp_from_boottime(&tb, boot);
        after = Clocks::read();

        // The source field must be the given time to the microsecond. Only the derived fields get
        // the tolerance of expect_moved().
        EXPECT_EQ(dr.realtime, rt);
        expect_moved(dr.monotonic, rt, CLOCK_REALTIME, CLOCK_MONOTONIC, before, after);
        // 0 on the monotonic clock is boot time on the wall clock.
        EXPECT_EQ(dm.monotonic, 0U);
        expect_moved(dm.realtime, 0, CLOCK_MONOTONIC, CLOCK_REALTIME, before, after);
        expect_moved(db.monotonic, boot, CLOCK_BOOTTIME, CLOCK_MONOTONIC, before, after);
        expect_moved(db.realtime, boot, CLOCK_BOOTTIME, CLOCK_REALTIME, before, after);
        EXPECT_EQ(tr.realtime, rt);
        expect_moved(tr.monotonic, rt, CLOCK_REALTIME, CLOCK_MONOTONIC, before, after);
        expect_moved(tr.boottime, rt, CLOCK_REALTIME, CLOCK_BOOTTIME, before, after);
        EXPECT_EQ(tb.boottime, boot);
        expect_moved(tb.monotonic, boot, CLOCK_BOOTTIME, CLOCK_MONOTONIC, before, after);
        expect_moved(tb.realtime, boot, CLOCK_BOOTTIME, CLOCK_REALTIME, before, after);

        // Far ahead on the boot clock is infinity on the wall clock. The monotonic clock lags the boot clock by
        // the time spent suspended, so there it stays just short of infinity.
        before = Clocks::read();
        dual_timestamp_from_boottime(&db, INF - 1);
        triple_timestamp_from_boottime(&tb, INF - 1);
        after = Clocks::read();
        // The later boot reading less the earlier monotonic one can only overstate the distance
        // between the clocks. With a true distance of 100 and 20 passing between the readings, lag
        // is 120, and the monotonic field may not lie further than that below INF - 1.
        usec_t lag = after.boottime - before.monotonic;
        EXPECT_EQ(db.realtime, INF);
        EXPECT_GE(db.monotonic, INF - 1 - lag);
        EXPECT_EQ(tb.realtime, INF);
        EXPECT_GE(tb.monotonic, INF - 1 - lag);
        EXPECT_EQ(tb.boottime, INF - 1);
}

// Three different small numbers show which field was picked. A clock the record does not hold
// gives infinity. CLOCK_TAI and CLOCK_MONOTONIC_RAW are such clocks: they are not answered with
// the related field.
TEST(TimeUtil, TripleTimestampByClock) {
        const TripleTimestamp ts = {1, 2, 3};
        const struct {
                clockid_t clock;
                usec_t expected;
        } cases[] = {
                {CLOCK_REALTIME, 1},        {CLOCK_REALTIME_ALARM, 1}, {CLOCK_MONOTONIC, 2},
                {CLOCK_BOOTTIME, 3},        {CLOCK_BOOTTIME_ALARM, 3}, {CLOCK_TAI, INF},
                {CLOCK_MONOTONIC_RAW, INF}, {(clockid_t) 4711, INF},
        };
        for (const auto &c : cases)
                EXPECT_EQ(triple_timestamp_by_clock(&ts, c.clock), c.expected) << c.clock;
}

TEST(TimeUtilDeathTest, RecordPointersAsserted) {
        // The pointer is checked before anything else. The values 0 and INF in the next two calls
        // take shortcuts in the constructors, and even on those paths a null record must end at
        // the assertion.
        EXPECT_DEATH(dual_timestamp_now(nullptr), assertion_failed("ts"));
        EXPECT_DEATH(dual_timestamp_from_realtime(nullptr, 0), assertion_failed("ts"));
        EXPECT_DEATH(triple_timestamp_from_boottime(nullptr, INF), assertion_failed("ts"));
        // Kept in a volatile: a pure function's unused result may be optimized away with the call.
        volatile usec_t v;
        EXPECT_DEATH(v = triple_timestamp_by_clock(nullptr, CLOCK_REALTIME), assertion_failed("ts"));
        EXPECT_DEATH(v = timespec_load(nullptr), assertion_failed("ts"));
        (void) v;
        EXPECT_DEATH(timeval_store(nullptr, 0), assertion_failed("tv"));
        // Only the record is required here. The last argument, where the time is written, may be
        // null, as MktimeOrTimegm shows.
        EXPECT_DEATH(mktime_or_timegm_usec(nullptr, true, nullptr), assertion_failed("tm"));
}

TEST(TimeUtil, TimespecLoad) {
        // A negative value in either field loads as infinity, which matches what the store
        // functions write for it. Nanoseconds below a full microsecond are cut: 1 s and 999 ns
        // load as 1000000 us. The two units run out at different points, so 18446744074 s is
        // infinity in nanoseconds while it is an ordinary time in microseconds.
        const struct {
                time_t sec;
                long nsec;
                usec_t usec;
                nsec_t nsec_loaded;
        } cases[] = {
                {0, 0, 0, 0},
                {-1, 0, INF, NSEC_INFINITY},
                {0, -1, INF, NSEC_INFINITY},
                {-1, -1, INF, NSEC_INFINITY},
                {1, 999, 1000000, 1000000999},
                {1, 1000, 1000001, 1000001000},
                {1706698800, 123456789, 1706698800123456ULL, 1706698800123456789ULL},
                // The largest values that still fit each unit, and the first that don't.
                {18446744073, 709551614, 18446744073709551ULL, NSEC_INFINITY - 1},
                {18446744073, 709551615, 18446744073709551ULL, NSEC_INFINITY},
                {18446744074, 0, 18446744074000000ULL, NSEC_INFINITY},
                {18446744073709, 551614000, INF - 1, NSEC_INFINITY},
                {18446744073710, 0, INF, NSEC_INFINITY},
                {std::numeric_limits<time_t>::max(), 0, INF, NSEC_INFINITY},
        };
        for (const auto &c : cases) {
                struct timespec ts = {c.sec, c.nsec};
                EXPECT_EQ(timespec_load(&ts), c.usec) << c.sec << "." << c.nsec;
                EXPECT_EQ(timespec_load_nsec(&ts), c.nsec_loaded) << c.sec << "." << c.nsec;
        }
}

TEST(TimeUtil, TimevalLoad) {
        // The same rules as for timespec, with microseconds as the finer field. 18446744073709 s
        // and 551615 us add up to exactly INF, so the first time that no longer counts as finite
        // has the same number as infinity itself.
        const struct {
                time_t sec;
                suseconds_t usec;
                usec_t expected;
        } cases[] = {
                {0, 0, 0},
                {-1, 0, INF},
                {0, -1, INF},
                {1, 999999, 1999999},
                {1706698800, 123456, 1706698800123456ULL},
                {18446744073709, 551614, INF - 1},
                {18446744073709, 551615, INF},
                {18446744073710, 0, INF},
                {std::numeric_limits<time_t>::max(), 0, INF},
        };
        for (const auto &c : cases) {
                struct timeval tv = {c.sec, c.usec};
                EXPECT_EQ(timeval_load(&tv), c.expected) << c.sec << "." << c.usec;
        }
}

TEST(TimeUtil, StoreAndLoadBack) {
        struct timespec ts;
        struct timeval tv;
        // Infinity is stored as -1 in both fields. As the load functions read negative fields as
        // infinity, the value survives the way there and back.
        EXPECT_EQ(timespec_store(&ts, INF), &ts);
        EXPECT_EQ(ts.tv_sec, -1);
        EXPECT_EQ(ts.tv_nsec, -1);
        EXPECT_EQ(timespec_load(&ts), INF);
        EXPECT_EQ(timespec_store_nsec(&ts, NSEC_INFINITY), &ts);
        EXPECT_EQ(ts.tv_sec, -1);
        EXPECT_EQ(ts.tv_nsec, -1);
        EXPECT_EQ(timespec_load_nsec(&ts), NSEC_INFINITY);
        EXPECT_EQ(timeval_store(&tv, INF), &tv);
        EXPECT_EQ(tv.tv_sec, -1);
        EXPECT_EQ(tv.tv_usec, -1);
        EXPECT_EQ(timeval_load(&tv), INF);

        // The list has both sides of the one-second mark, a present-day time and the largest
        // finite value. The same number is read as microseconds in the first two blocks of the
        // loop and as nanoseconds in the last.
        for (uint64_t u : {UINT64_C(0), UINT64_C(1), UINT64_C(999999), UINT64_C(1000000), UINT64_C(1500000),
                           UINT64_C(1706698800123456), UINT64_MAX - 1}) {
                SCOPED_TRACE(u);
                timespec_store(&ts, u);
                EXPECT_EQ((uint64_t) ts.tv_sec, u / USEC_PER_SEC);
                // 1500000 us split into 1 s and 500000 us, stored as 500000000 ns. Nothing is lost
                // on the way, so loading it must give back the very same number.
                EXPECT_EQ((uint64_t) ts.tv_nsec, (u % USEC_PER_SEC) * NSEC_PER_USEC);
                EXPECT_EQ(timespec_load(&ts), u);

                timeval_store(&tv, u);
                EXPECT_EQ((uint64_t) tv.tv_sec, u / USEC_PER_SEC);
                EXPECT_EQ((uint64_t) tv.tv_usec, u % USEC_PER_SEC);
                EXPECT_EQ(timeval_load(&tv), u);

                // Read as nanoseconds, 1500000 stays below one second: tv_sec is 0 and tv_nsec
                // takes the whole number.
                timespec_store_nsec(&ts, u);
                EXPECT_EQ((uint64_t) ts.tv_sec, u / NSEC_PER_SEC);
                EXPECT_EQ((uint64_t) ts.tv_nsec, u % NSEC_PER_SEC);
                EXPECT_EQ(timespec_load_nsec(&ts), u);
        }
}

TEST(TimeUtil, Jiffies) {
        long hz = sysconf(_SC_CLK_TCK);
        EXPECT_EQ(sysconf_clock_ticks_cached(), hz);
        // The second call must give the same answer from the cached value as the first, which may
        // have had to ask the system.
        EXPECT_EQ(sysconf_clock_ticks_cached(), hz);
        // The tables below hold literal results for ticks of 10000 us, so with another tick rate
        // they would be wrong, not merely imprecise.
        if (hz != 100)
                GTEST_SKIP() << "the table is for 100 ticks per second, this system has " << hz;

        const struct {
                uint64_t j;
                usec_t usec;
        } to_usec[] = {
                {0, 0},
                {1, 10000},
                {100, USEC_PER_SEC},
                {UINT32_MAX, 42949672950000ULL},
                // Beyond 32 bits (497 days of uptime), and where microseconds no longer fit.
                {UINT32_MAX + 1ULL, 42949672960000ULL},
                {UINT64_MAX, USEC_INFINITY},
        };
        for (const auto &c : to_usec)
                EXPECT_EQ(jiffies_to_usec(c.j), c.usec) << c.j;

        // Parts of a tick are rounded up: 1 us already takes one tick and 10001 us take two, so a
        // converted time does not come out shorter than it was. INF / 10000 is 1844674407370955
        // with a remainder, hence 1844674407370956. Adding 9999 before dividing would wrap around
        // to a tiny result.
        const struct {
                usec_t usec, j;
        } to_jiffies[] = {
                {0, 0},
                {1, 1},
                {10000, 1},
                {10001, 2},
                {USEC_PER_SEC, 100},
                // Rounding up must not wrap near the top.
                {INF, 1844674407370956ULL},
        };
        for (const auto &c : to_jiffies)
                EXPECT_EQ(usec_to_jiffies(c.usec), c.j) << c.usec;
}

TEST_F(TimeZone, LocaltimeOrGmtime) {
        in_zone([&] {
                struct tm tm;
                // This is 11:00:00 UTC on 31 January 2024 plus 999999 us. The fraction is cut, so
                // the second stays 0 and is not rounded up to 1. In struct tm years count from
                // 1900, months from 0 and weekdays from Sunday, so 124, 0 and 3 stand for 2024,
                // January and Wednesday.
                ASSERT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, true, &tm), 0);
                EXPECT_EQ(tm.tm_year, 124);
                EXPECT_EQ(tm.tm_mon, 0);
                EXPECT_EQ(tm.tm_mday, 31);
                EXPECT_EQ(tm.tm_hour, 11);
                EXPECT_EQ(tm.tm_sec, 0);
                EXPECT_EQ(tm.tm_wday, 3);

                // The same instant in local time is an hour later on the clock, since Berlin is
                // one hour ahead of UTC in winter.
                ASSERT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, false, &tm), 0);
                EXPECT_EQ(tm.tm_hour, 12);
                EXPECT_STREQ(tm.tm_zone, "CET");

                // The output record may be null for a caller that only wants to know whether the
                // time can be converted.
                EXPECT_EQ(localtime_or_gmtime_usec(1706698800999999ULL, false, nullptr), 0);
        });
}

TEST_F(TimeZone, MktimeOrTimegm) {
        in_zone([&] {
                struct Case {
                        // These are raw struct tm fields. There is no column for minutes, which
                        // stay 0 in all the cases.
                        int year, mon, mday, hour, sec;
                        bool utc;
                        int r;
                        usec_t expected;
                };
                // 12:00 in Berlin in January is 11:00 UTC, and 14:00 in July is 12:00 UTC, because
                // summer time adds a second hour. In the overflow case 213503982 days of 86400 s
                // plus 28908 s make 18446744073708 s, and one second more is refused. Such a day
                // number shows that the limit is checked on the computed time and not just on the
                // year.
                const Case cases[] = {
                        {70, 0, 1, 0, 0, true, 0, 0},
                        {124, 0, 31, 11, 0, true, 0, 1706698800000000ULL},
                        {124, 0, 31, 12, 0, false, 0, 1706698800000000ULL},
                        {124, 6, 1, 14, 0, false, 0, 1719835200000000ULL},
                        // Before the epoch, in the first year accepted and before it.
                        {69, 11, 31, 0, 0, true, -ERANGE, 0},
                        {69, 11, 31, 23, 59, true, -ERANGE, 0},
                        {68, 0, 1, 0, 0, true, -ERANGE, 0},
                        // The last second usec_t holds and the first it doesn't, reached by normalizing the day.
                        {70, 0, 1 + 213503982, 0, 28908, true, 0, 18446744073708000000ULL},
                        {70, 0, 1 + 213503982, 0, 28909, true, -ERANGE, 0},
                        {582642, 0, 1, 0, 0, true, 0, 18384196665600000000ULL},
                        {582642, 0, 1000000, 0, 0, true, -ERANGE, 0},
                        {582643, 0, 1, 0, 0, true, -ERANGE, 0},
                        {INT_MAX, 0, 1, 0, 0, false, -ERANGE, 0},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.year << "-" << c.mon << "-" << c.mday << " " << c.hour
                                                        << ":" << c.sec << (c.utc ? " UTC" : " local"));
                        struct tm tm = {};
                        tm.tm_year = c.year, tm.tm_mon = c.mon, tm.tm_mday = c.mday, tm.tm_hour = c.hour,
                        tm.tm_sec = c.sec;
                        // -1 makes mktime() work out whether summer time applies. With 0 the July
                        // case would be taken as standard time and come out an hour late.
                        tm.tm_isdst = -1;

                        // The conversion may normalize the record it is given. The copy keeps tm
                        // as it was for the second call, so that both calls start from the same
                        // input.
                        struct tm copy = tm;
                        EXPECT_EQ(mktime_or_timegm_usec(&copy, c.utc, nullptr), c.r);
                        vxtest::Poisoned<usec_t> u;
                        // With an output the return code must be the same as without one, and the
                        // output is checked against both that code and the expected time.
                        ASSERT_EQ(mktime_or_timegm_usec(&tm, c.utc, u.put()), c.r);
                        EXPECT_TRUE(u.after(c.r, c.expected));
                }

                // Local time normalizes the record: the 32nd of January is the 1st of February.
                struct tm tm = {};
                // Noon on that day in Berlin is 11:00 UTC on 1 February, exactly 86400 s after the
                // time used in the table. The weekday was not given, so the 4 for Thursday must
                // have been filled in.
                tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 32, tm.tm_hour = 12, tm.tm_isdst = -1;
                usec_t u;
                ASSERT_EQ(mktime_or_timegm_usec(&tm, false, &u), 0);
                EXPECT_EQ(u, 1706785200000000ULL);
                EXPECT_EQ(tm.tm_mon, 1);
                EXPECT_EQ(tm.tm_mday, 1);
                EXPECT_EQ(tm.tm_wday, 4);

                // Round trip with the breaking down, to the second.
                for (bool utc : {false, true}) {
                        // Breaking down drops the 999999 us, which is why the result ends in
                        // zeros. It also fills in whether summer time applies, so the local round
                        // trip needs no tm_isdst set by hand.
                        ASSERT_EQ(localtime_or_gmtime_usec(1719835200999999ULL, utc, &tm), 0);
                        ASSERT_EQ(mktime_or_timegm_usec(&tm, utc, &u), 0);
                        EXPECT_EQ(u, 1719835200000000ULL) << utc;
                }
        });
}

TEST_F(TimeZone, InUtcTimezone) {
        in_zone([&] {
                // Zone rules in the TZ variable itself, so that the answer does not depend on the installed zone files.
                const struct {
                        const char *tz;
                        bool utc;
                } cases[] = {
                        {"UTC0", true},
                        {"<GMT>0", true},
                        {"<ABC>-1", false},
                        {"<XYZ>5", false},
                        // No offset in winter, but a daylight-saving rule.
                        {"<WET>0<WEST>,M3.5.0/1,M10.5.0", false},
                        {"<CET>-1<CEST>,M3.5.0,M10.5.0/3", false},
                };
                // A zone counts as UTC by its offset and rules, not by its name, so <GMT>0
                // qualifies. In this notation a negative offset lies east of Greenwich: <ABC>-1 is
                // an hour ahead of UTC. A zone with 0 in winter and a summer rule fails at any
                // time of year, so the answer does not change with the date of the run.
                for (const auto &c : cases) {
                        // in_utc_timezone() re-reads the settings itself: no tzset() here.
                        setenv("TZ", c.tz, 1);
                        EXPECT_EQ(in_utc_timezone(), c.utc) << c.tz;
                }
        });
}

TEST(TimeUtil, TimeChangeFd) {
        OwnedFd fd{time_change_fd()};
        // A failed call returns a negative error number, which the holder keeps as its value, so
        // it can be negated here for the message.
        ASSERT_GE(fd.get(), 0) << strerror(-fd.get());

        EXPECT_EQ(fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
        // Without this flag the read() at the end of the test would wait for the timer instead of
        // returning.
        EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
        std::string info = fdinfo(fd.get());
        // Clock 0 is CLOCK_REALTIME, the one clock of the three that can be set and so the one to
        // watch.
        EXPECT_NE(info.find("clockid: 0\n"), std::string::npos) << info;
        // Absolute and cancelled when the clock is set.
        EXPECT_NE(info.find("settime flags: 03\n"), std::string::npos) << info;

        // Armed without repetition, far beyond any lifetime of the machine.
        struct itimerspec its;
        ASSERT_EQ(timerfd_gettime(fd.get(), &its), 0);
        EXPECT_EQ(its.it_interval.tv_sec, 0);
        EXPECT_EQ(its.it_interval.tv_nsec, 0);
        // timerfd_gettime() reports the time left even for a timer set to an absolute time, so
        // this compares a distance from now and not a date.
        EXPECT_GT(its.it_value.tv_sec, (time_t) (200 * USEC_PER_YEAR / USEC_PER_SEC));

        // Not readable until the wall clock is set (which only the VM test may do).
        struct pollfd p = {fd.get(), POLLIN, 0};
        // A timeout of 0 makes poll() return at once, and a result of 0 means that no descriptor
        // is ready.
        EXPECT_EQ(poll(&p, 1, 0), 0);
        uint64_t ticks;
        EXPECT_EQ(read(fd.get(), &ticks, sizeof ticks), -1);
        EXPECT_EQ(errno, EAGAIN);
}

TEST(TimeUtil, TimeChangeFdFailures) {
        const struct {
                long nr;
                int error;
        } cases[] = {
                {SYS_timerfd_create, EMFILE},
                {SYS_timerfd_settime, ENODEV},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        // The child must start without timerfds, or the count after the failure
                        // would say nothing about a leak.
                        ASSERT_EQ(count_timerfds(), 0);
                        // A seccomp filter can't be taken off again, so the two faults need
                        // separate children. The first case fails at creating the descriptor, the
                        // second after it exists, when the timer is to be armed.
                        ASSERT_EQ(vxtest::install_seccomp_faults({{c.nr, c.error}}), 0);
                        // The error of the system call that failed has to reach the caller
                        // unchanged, as a negative number. Cleaning up after a failed arming must
                        // not replace it.
                        EXPECT_EQ(time_change_fd(), -c.error) << c.nr;
                        // The descriptor whose arming failed is gone.
                        EXPECT_EQ(count_timerfds(), 0);
                });
}
