// Timer units loaded from a scratch unit directory on a test-run manager: their loading, the next elapse at
// given clocks, the random delay, persistent stamps, the states and the serialized keys.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "activation-details.h"
#include "event-run.h"
#include "files.h"
#include "fs-util.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "timer.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "unit.h"
#include "user-util.h"

namespace {

constexpr usec_t SEC = USEC_PER_SEC;
// 2030-01-01 12:00:00 UTC, and the midnight after it.
constexpr usec_t NOON = UINT64_C(1893499200) * SEC;
// Half a day, 12 * 3600 = 43200 s, after NOON. SetUp pins the time zone to UTC, so
// OnCalendar=daily must elapse exactly here when it counts from NOON.
constexpr usec_t NEXT_MIDNIGHT = NOON + 12 * 3600 * SEC;

// The timer code under test is the real one, fed from unit files that load() writes. The services
// it triggers belong to a scripted type, so a test sets their state and timestamps by hand instead
// of running anything.
struct TimerTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::TempDir scratch{"vx-timer"};
        std::string dir = scratch / "units";
        Manager *m = nullptr;

        void SetUp() override {
                // Calendar expressions are worked out in local time. With another zone "daily"
                // would elapse at a different instant than NEXT_MIDNIGHT.
                setenv("TZ", "UTC", 1);
                tzset();
                // The section names are separated by NUL bytes, and the literal's implicit
                // terminator adds the empty string that ends the list.
                services.table().sections = "Unit\0Service\0Install\0";
                services.table().load = [](Unit *u) { return unit_load_fragment_and_dropin(u, false); };
                std::filesystem::create_directories(dir);
                make_manager(RUNTIME_SCOPE_SYSTEM);
        }
        void TearDown() override { manager_free(m); }

        // Frees the manager made before, so a test can switch to another scope; timers loaded from
        // the old manager must not be used afterwards. Clearing m in between means that a failing
        // manager_new does not leave TearDown a freed pointer.
        void make_manager(RuntimeScope scope) {
                manager_free(m);
                m = nullptr;
                ASSERT_EQ(manager_new(scope,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, dir), 0);
        }
        void file(const std::string &name, const std::string &content) {
                vxtest::write_file(dir + "/" + name, content);
        }
        // Writes the file first, as the lookup reads it from disk, and adds the [Timer] header so
        // that callers pass settings alone. The cast depends on the Unit being the first member of
        // Timer; tests go back to it with &t->meta. A failed load is recorded but does not stop
        // the caller.
        Timer *load(const char *name, const std::string &timer_section) {
                file(name, "[Timer]\n" + timer_section);
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                manager_dispatch_load_queue(m);
                return reinterpret_cast<Timer *>(u);
        }
        // The origin bits tell why a dependency exists, for instance implicit or default. Zero is
        // returned for a unit the manager does not know as well as for one without that
        // dependency.
        unsigned mask(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o ? unsigned(unit_dependency_info(u, d, o).origin_mask) : 0u;
        }
};

// A fixed source in place of a random one. Seven is below the delay ranges used here, so an added
// delay shows as exactly 7 µs in the expected times.
uint64_t random_7(Timer *) {
        return 7;
}

// A machine whose clocks stand at: realtime NOON, monotonic 1000 s, boot time 1500 s; user space
// started at monotonic 20 s.
TimerClocks clocks_at_noon(bool in_container = false) {
        // User space started 1000 - 20 = 980 s ago, which on the wall clock is NOON - 980 s; the
        // calendar cases for an earlier boot expect that value as their lower bound.
        return TimerClocks{.now = {.realtime = NOON, .monotonic = 1000 * SEC, .boottime = 1500 * SEC},
                           .userspace_monotonic = 20 * SEC,
                           .in_container = in_container,
                           .random = random_7};
}

TEST_F(TimerTest, LoadAddsTheServiceOfItsNameAndTheDefaultOrdering) {
        Timer *t = load("a.timer", "OnCalendar=daily\n");
        ASSERT_NE(t, nullptr);
        Unit *u = &t->meta;
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        Unit *s = manager_get_unit(m, "a.service");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr), s);
        EXPECT_EQ(mask(u, UNIT_BEFORE, "a.service"), unsigned(UNIT_DEPENDENCY_IMPLICIT));
        EXPECT_EQ(mask(u, UNIT_BEFORE, "timers.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(u, UNIT_REQUIRES, "sysinit.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(u, UNIT_AFTER, "time-sync.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(u, UNIT_AFTER, "time-set.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(u, UNIT_CONFLICTS, "shutdown.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));

        // Unit= names the triggered unit instead; a span alone needs no clock synchronisation.
        Timer *b = load("b.timer", "OnBootSec=5min\nUnit=other.service\n");
        EXPECT_EQ(unit_has_dependency(&b->meta, UNIT_ATOM_TRIGGERS, nullptr), manager_get_unit(m, "other.service"));
        // Unit= replaces the default altogether: the service of the timer's own name is not even
        // created.
        EXPECT_EQ(manager_get_unit(m, "b.service"), nullptr);
        // Loading a.timer has already made this target known to the manager, so zero here does
        // mean that b.timer has no ordering on it.
        EXPECT_EQ(mask(&b->meta, UNIT_AFTER, "time-sync.target"), 0u);
}

TEST_F(TimerTest, ValuesOfTheFileAndTheirDump) {
        Timer *t = load("v.timer", "OnActiveSec=1min\nOnCalendar=nonsense\nOnUnitInactiveSec=2h\n"
                                   "OnCalendar=*-*-* 03:00:00\nRandomizedDelaySec=30s\nPersistent=yes\n");
        ASSERT_EQ(t->meta.load_state, UNIT_LOADED);
        EXPECT_EQ(t->random_usec, 30 * SEC);
        EXPECT_EQ(t->stamp_path, std::string("/var/lib/vexmora/timers/stamp-v.timer"));
        char *f = nullptr;
        size_t n = 0;
        // The stream manages the growing buffer until it is closed; f is complete after fclose and
        // must then be released with free.
        FILE *out = open_memstream(&f, &n);
        timer_dump(&t->meta, out, "  ");
        fclose(out);
        std::string dump(f);
        free(f);
        // The values are listed newest first; the bad calendar expression was dropped.
        EXPECT_NE(dump.find("  Timer State: dead\n  Result: success\n  Unit: v.service\n  Persistent: yes\n"),
                  std::string::npos)
                << dump;
        // Searching for three lines in one string also checks that they are neighbours. The
        // settings were written as 1min, nonsense, 2h, 03:00:00, so a kept bad value would appear
        // between the last two lines.
        EXPECT_NE(dump.find("  OnCalendar: *-*-* 03:00:00\n  OnUnitInactiveSec: 2h\n  OnActiveSec: 1min\n"),
                  std::string::npos)
                << dump;

        // An empty assignment drops every value of every base.
        Timer *e = nullptr;
        // OnBootSec= with nothing after it also removes the OnCalendar value above it. That leaves
        // the timer without a condition, and it ends in the bad-setting state although the load
        // call itself returns 0.
        std::string log = vxtest::capture_log([&] { e = load("e.timer", "OnCalendar=daily\nOnBootSec=\n"); });
        EXPECT_EQ(e->meta.load_state, UNIT_BAD_SETTING);
        EXPECT_NE(log.find("Timer unit lacks value setting. Refusing."), std::string::npos) << log;
        // Waiting for the clock alone is a condition too.
        EXPECT_EQ(load("c.timer", "OnClockChange=yes\n")->meta.load_state, UNIT_LOADED);
}

struct ElapseCase {
        const char *name;
        const char *settings;
        bool in_container;
        usec_t trigger_exit, trigger_enter; // monotonic inactive-exit/-enter of the triggered unit
        bool found_monotonic;
        usec_t monotonic; // with the random delay of 7 µs when RandomizedDelaySec= is set
        // Expected true in the rows that count from the triggered unit, including the one where it
        // never ran, as a later run of that unit gives the timer something to count from again.
        bool leave_around;
};

TEST_F(TimerTest, MonotonicBasesAtGivenClocks) {
        // Base plus span, in seconds: active 1000 + 10 = 1010, boot 0 + 600 = 600, startup 20 + 5
        // = 25, unit active 900 + 3600 = 4500, unit inactive 950 + 3600 = 4550. With several
        // values the earliest wins, min(2000, 1005) = 1005. An elapse before now, such as 600, is
        // still reported because the timer has not fired yet.
        const ElapseCase cases[] = {
                {"active", "OnActiveSec=10s", false, 0, 0, true, 1010 * SEC, false},
                {"boot", "OnBootSec=10min", false, 0, 0, true, 600 * SEC, false},
                // In a container the boot is the manager's start.
                {"boot-container", "OnBootSec=10min", true, 0, 0, true, 620 * SEC, false},
                {"startup", "OnStartupSec=5s", false, 0, 0, true, 25 * SEC, false},
                {"unit-active", "OnUnitActiveSec=1h", false, 900 * SEC, 0, true, 4500 * SEC, true},
                {"unit-inactive", "OnUnitInactiveSec=1h", false, 0, 950 * SEC, true, 4550 * SEC, true},
                // The triggered unit never ran: nothing to count from.
                {"unit-active-unset", "OnUnitActiveSec=1h", false, 0, 0, false, 0, true},
                {"earliest", "OnBootSec=2000s\nOnActiveSec=5s", false, 0, 0, true, 1005 * SEC, false},
                {"random", "OnActiveSec=10s\nRandomizedDelaySec=1min", false, 0, 0, true, 1010 * SEC + 7, false},
        };
        for (const ElapseCase &c : cases) {
                SCOPED_TRACE(c.name);
                std::string name = std::string(c.name) + ".timer";
                Timer *t = load(name.c_str(), std::string(c.settings) + "\n");
                ASSERT_EQ(t->meta.load_state, UNIT_LOADED);
                Unit *trigger = unit_has_dependency(&t->meta, UNIT_ATOM_TRIGGERS, nullptr);
                ASSERT_NE(trigger, nullptr);
                // These services do not run, so their history is written straight into the unit;
                // zero stands for a transition that did not happen.
                trigger->inactive_exit_timestamp.monotonic = c.trigger_exit;
                trigger->inactive_enter_timestamp.monotonic = c.trigger_enter;
                TimerClocks clocks = clocks_at_noon(c.in_container);
                TimerElapse e;
                timer_compute_elapse(t, trigger, &clocks, false, &e);
                EXPECT_EQ(e.found_monotonic, c.found_monotonic);
                EXPECT_FALSE(e.found_realtime);
                if (c.found_monotonic) {
                        EXPECT_EQ(e.monotonic, c.monotonic);
                }
                EXPECT_EQ(e.leave_around, c.leave_around);
        }
}

TEST_F(TimerTest, WakeSystemCountsOnTheBootClock) {
        Timer *t = load("w.timer", "OnActiveSec=10s\nWakeSystem=yes\n");
        TimerClocks clocks = clocks_at_noon();
        TimerElapse e;
        // The triggered unit is left out, as OnActiveSec= does not look at it. 1500 s of boot time
        // + 10 s gives 1510 s, where the monotonic clock would give 1010 s.
        timer_compute_elapse(t, nullptr, &clocks, false, &e);
        EXPECT_EQ(e.monotonic, 1510 * SEC);
}

TEST_F(TimerTest, OneShotThatFiredIsDisposableButNotAfterATimeChange) {
        for (bool remain : {true, false}) {
                SCOPED_TRACE(remain);
                Timer *t = load(remain ? "r.timer" : "n.timer",
                                std::string("OnStartupSec=10s\nRemainAfterElapse=") + (remain ? "yes" : "no") + "\n");
                // The value elapses at 20 + 10 = 30 s and the timer last fired at 100 s, after it,
                // so this value is used up. Both stamps name the same instant, 900 s before the
                // fixed clocks' now.
                t->last_trigger = {.realtime = NOON - 900 * SEC, .monotonic = 100 * SEC};
                TimerClocks clocks = clocks_at_noon();
                TimerElapse e;
                // A recalculation caused by a clock change must not retire the value: it is found
                // again and stays usable. The second call is the one that marks it disposable.
                timer_compute_elapse(t, nullptr, &clocks, /* time_change= */ true, &e);
                EXPECT_TRUE(e.found_monotonic);
                EXPECT_FALSE(t->values->disposable);
                timer_compute_elapse(t, nullptr, &clocks, /* time_change= */ false, &e);
                EXPECT_FALSE(e.found_monotonic);
                EXPECT_TRUE(t->values->disposable);

                // At the real clock, with user space started long ago, the timer has nothing left.
                m->timestamps[MANAGER_TIMESTAMP_USERSPACE].monotonic = 1;
                // timer_start reads the machine's clocks, not the fixed ones above. With the user
                // space start set to 1 µs the value lies at about 10 s of uptime, which has to be
                // past by now; RemainAfterElapse= then decides between the two end states.
                ASSERT_EQ(timer_start(&t->meta), 1);
                EXPECT_EQ(t->state, remain ? TIMER_ELAPSED : TIMER_DEAD);
        }

        // Start makes an OnActiveSec= value count again.
        Timer *a = load("a.timer", "OnActiveSec=1h\n");
        // Looks like a timer whose value has fired; starting must clear the mark, or nothing would
        // be left to wait for.
        a->last_trigger = {.realtime = NOON, .monotonic = 1};
        a->values->disposable = true;
        ASSERT_EQ(timer_start(&a->meta), 1);
        EXPECT_EQ(a->state, TIMER_WAITING);
        EXPECT_FALSE(a->values->disposable);
        EXPECT_NE(a->monotonic_event_source, nullptr);
        EXPECT_EQ(a->realtime_event_source, nullptr);
        EXPECT_EQ(timer_active_state(&a->meta), UNIT_ACTIVE);
        // Cleaning needs a stopped, persistent timer.
        EXPECT_EQ(timer_clean(&a->meta, EXEC_CLEAN_STATE), -EBUSY);
        // Stopping has to release the event source as well, or a stopped timer could still fire.
        ASSERT_EQ(timer_stop(&a->meta), 1);
        EXPECT_EQ(a->state, TIMER_DEAD);
        EXPECT_EQ(a->monotonic_event_source, nullptr);
        // Now that the timer is dead the busy check passes, and the refusal comes from its having
        // no stamp to clean.
        EXPECT_EQ(timer_clean(&a->meta, EXEC_CLEAN_STATE), -EUNATCH);
}

TEST_F(TimerTest, CalendarBases) {
        // A last_trigger whose monotonic part is 0 stands for one read from a stamp of an earlier
        // boot, while 30 s marks one from this boot. None of the rows sets Persistent=, as the
        // stamps are put into the timer directly.
        struct {
                const char *name;
                const char *settings;
                DualTimestamp last_trigger, trigger_inactive_enter;
                usec_t realtime;
        } cases[] = {
                // Never triggered: from now.
                {"fresh", "OnCalendar=daily", {}, {}, NEXT_MIDNIGHT},
                // Triggered in this boot: from the last trigger.
                {"last", "OnCalendar=daily", {NOON - 86400 * SEC, 30 * SEC}, {}, NEXT_MIDNIGHT - 86400 * SEC},
                // A stamp from before this boot that missed an event: at once, but not before user space started
                // (980 s ago on the wall clock).
                {"persistent", "OnCalendar=daily", {NOON - 3 * 86400 * SEC, 0}, {}, NOON - 980 * SEC},
                // With DeferReactivation= the triggered unit's end counts, when it is later.
                {"defer",
                 "OnCalendar=hourly\nDeferReactivation=yes",
                 {NOON - 7200 * SEC, 30 * SEC},
                 {NOON - 1800 * SEC, 40 * SEC},
                 NOON},
                {"no-defer",
                 "OnCalendar=hourly",
                 {NOON - 7200 * SEC, 30 * SEC},
                 {NOON - 1800 * SEC, 40 * SEC},
                 NOON - 3600 * SEC},
                {"persistent-random",
                 "OnCalendar=daily\nRandomizedDelaySec=1h",
                 {NOON - 3 * 86400 * SEC, 0},
                 {},
                 NOON - 980 * SEC + 7},
        };
        // On the wall clock, "defer" counts from the unit's end at 11:30 and gets 12:00,
        // "no-defer" from the trigger at 10:00 and gets 11:00. "last" gives the past midnight
        // unchanged, whereas the rows from an earlier boot are raised to NOON - 980 s, with the 7
        // µs delay added after that.
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                Timer *t = load((std::string(c.name) + ".timer").c_str(), std::string(c.settings) + "\n");
                ASSERT_EQ(t->meta.load_state, UNIT_LOADED);
                Unit *trigger = unit_has_dependency(&t->meta, UNIT_ATOM_TRIGGERS, nullptr);
                t->last_trigger = c.last_trigger;
                trigger->inactive_enter_timestamp = c.trigger_inactive_enter;
                TimerClocks clocks = clocks_at_noon();
                TimerElapse e;
                timer_compute_elapse(t, trigger, &clocks, false, &e);
                EXPECT_TRUE(e.found_realtime);
                EXPECT_FALSE(e.found_monotonic);
                EXPECT_EQ(e.realtime, c.realtime);
        }
}

TEST_F(TimerTest, RandomDelay) {
        vx_id128_t machine = {.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76,
                                        0x54, 0x32, 0x10}};
        // The fixed key decides when fixed-delay timers fire everywhere: these values never change.
        EXPECT_EQ(timer_fixed_random_number(machine, true, 0, "backup.timer"), UINT64_C(1904409857798370858));
        EXPECT_EQ(timer_fixed_random_number(machine, false, 1000, "backup.timer"), UINT64_C(12204412555787824347));
        EXPECT_EQ(timer_fixed_random_number(machine, true, 0, ""), UINT64_C(10738832360890348317));
        EXPECT_NE(timer_fixed_random_number(machine, true, 0, "backup.timer"),
                  timer_fixed_random_number(machine, true, 0, "other.timer"));

        Timer *t = load("f.timer", "OnActiveSec=1s\nRandomizedDelaySec=1h\nFixedRandomDelay=yes\n");
        // The number is reduced to the delay range: 3600 s + 5 µs leaves 5 µs of a 1 h range, and
        // 100 + 5 = 105.
        EXPECT_EQ(timer_add_random(t, 100, 3600 * SEC + 5), 105u);
        EXPECT_EQ(timer_add_random(t, USEC_INFINITY, 5), USEC_INFINITY);
        // The sum would pass the infinity value; it is held one below it, so that a finite time
        // does not turn into "never".
        EXPECT_EQ(timer_add_random(t, USEC_INFINITY - 3, 5), USEC_INFINITY - 1);
        // Without a range the time is returned as it is, so no remainder by zero is taken.
        t->random_usec = 0;
        EXPECT_EQ(timer_add_random(t, 100, 5), 100u);
}

TEST_F(TimerTest, ClockChangeAloneWaitsThenStartsTheUnit) {
        Timer *t = load("c.timer", "OnClockChange=yes\n");
        ASSERT_EQ(timer_start(&t->meta), 1);
        EXPECT_EQ(t->state, TIMER_WAITING);
        // Nothing here has a point in time to wait for, so neither source is armed and the timer
        // relies on the notification alone.
        EXPECT_EQ(t->monotonic_event_source, nullptr);
        EXPECT_EQ(t->realtime_event_source, nullptr);

        // A time zone change counts under OnTimezoneChange= and not under OnClockChange=, so this
        // must not start anything.
        timer_timezone_change(&t->meta);
        EXPECT_EQ(t->state, TIMER_WAITING);

        timer_time_change(&t->meta);
        EXPECT_EQ(t->state, TIMER_RUNNING);
        Unit *s = manager_get_unit(m, "c.service");
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->job, nullptr);
        EXPECT_EQ(s->job->type, JOB_START);
        EXPECT_TRUE(timestamp_is_set(t->last_trigger.realtime));

        // The job carries when the timer fired.
        char **env = nullptr;
        ASSERT_EQ(activation_details_append_env(s->job->activation_details, &env), 3);
        Owned<char *, strv_free> owned{env};
        EXPECT_STREQ(env[0], "TRIGGER_UNIT=c.timer");
        EXPECT_EQ(std::string(env[1]), "TRIGGER_TIMER_REALTIME_USEC=" + std::to_string(t->last_trigger.realtime));
        EXPECT_EQ(std::string(env[2]), "TRIGGER_TIMER_MONOTONIC_USEC=" + std::to_string(t->last_trigger.monotonic));
}

TEST_F(TimerTest, TimezoneChangeStartsTheUnitOnlyWhenAsked) {
        Timer *z = load("z.timer", "OnTimezoneChange=yes\n");
        Timer *d = load("d.timer", "OnCalendar=daily\n");
        for (Timer *t : {z, d})
                ASSERT_EQ(timer_start(&t->meta), 1);
        ASSERT_NE(d->realtime_event_source, nullptr);
        for (Timer *t : {z, d})
                timer_timezone_change(&t->meta);
        EXPECT_EQ(z->state, TIMER_RUNNING);
        EXPECT_NE(manager_get_unit(m, "z.service")->job, nullptr);
        // The other one recomputes its elapse and keeps waiting.
        EXPECT_EQ(d->state, TIMER_WAITING);
        EXPECT_EQ(manager_get_unit(m, "d.service")->job, nullptr);
}

TEST_F(TimerTest, ElapseOnTheEventLoopQueuesTheStart) {
        // A short accuracy window keeps the wake-up close to the 100 ms; a wide one would let the
        // event loop put it off.
        Timer *t = load("e.timer", "OnActiveSec=100ms\nAccuracySec=1ms\n");
        ASSERT_EQ(timer_start(&t->meta), 1);
        ASSERT_EQ(t->state, TIMER_WAITING);
        const char *description = nullptr;
        ASSERT_EQ(vx_event_source_get_description(t->monotonic_event_source, &description), 0);
        EXPECT_STREQ(description, "timer-monotonic");
        vxtest::run_event_until(m->event_loop, [&] { return t->state == TIMER_RUNNING; });
        Unit *s = manager_get_unit(m, "e.service");
        ASSERT_NE(s->job, nullptr);
        EXPECT_EQ(s->job->type, JOB_START);
        // The source is dropped on firing, so the same elapse cannot come twice.
        EXPECT_EQ(t->monotonic_event_source, nullptr);

        // The one-shot fired; once the service is done the timer has nothing left but stays around.
        vxtest::scripted_answers()["e.service"].active_state = UNIT_INACTIVE;
        // The notification is delivered by hand, and the scripted state has to be inactive by
        // then, as the timer looks at it to see that the service is done.
        timer_trigger_notify(&t->meta, s);
        EXPECT_EQ(t->state, TIMER_ELAPSED);
}

TEST_F(TimerTest, SerializationRoundTripAndAVanishedTrigger) {
        Timer *t = load("s.timer", "OnActiveSec=1h\n");
        ASSERT_EQ(timer_start(&t->meta), 1);
        t->last_trigger = {.realtime = 123456789, .monotonic = 4567};
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        timer_serialize(&t->meta, f, nullptr);
        fclose(f);
        EXPECT_STREQ(buf, "state=waiting\nresult=success\nlast-trigger-realtime=123456789\n"
                          "last-trigger-monotonic=4567\n");
        free(buf);

        Timer *c = load("copy.timer", "OnActiveSec=1h\nUnit=s.service\n");
        // The last two items are an unknown key and an unknown state. Both return 0, so lines that
        // make no sense are passed over, and the bad state leaves the earlier "waiting" in place.
        for (auto [k, v] : {std::pair{"state", "waiting"},
                            {"result", "resources"},
                            {"last-trigger-realtime", "123456789"},
                            {"last-trigger-monotonic", "4567"},
                            {"bogus", "1"},
                            {"state", "bogus"}})
                EXPECT_EQ(timer_deserialize_item(&c->meta, k, v, nullptr), 0);
        EXPECT_EQ(c->deserialized_state, TIMER_WAITING);
        EXPECT_EQ(c->result, TIMER_FAILURE_RESOURCES);
        EXPECT_EQ(c->last_trigger.realtime, 123456789u);
        EXPECT_EQ(c->last_trigger.monotonic, 4567u);

        // The unit it triggers is gone when it comes back up.
        c->result = TIMER_SUCCESS;
        // The link came from Unit= in the file, so removing that origin leaves nothing to trigger.
        // The result was set back to success first, which means the failure below is coldplug's
        // own.
        unit_remove_dependencies(&c->meta, UNIT_DEPENDENCY_FILE);
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(timer_coldplug(&c->meta), 0); });
        EXPECT_NE(log.find("Unit to trigger vanished."), std::string::npos) << log;
        EXPECT_EQ(c->state, TIMER_FAILED);
        EXPECT_EQ(c->result, TIMER_FAILURE_RESOURCES);
        timer_reset_failed(&c->meta);
        EXPECT_EQ(c->state, TIMER_DEAD);
        EXPECT_EQ(c->result, TIMER_SUCCESS);
}

TEST_F(TimerTest, StartLimitHitEndsFailed) {
        Timer *t = load("l.timer", "OnActiveSec=1h\n");
        t->meta.start_ratelimit.interval = 3600 * SEC;
        t->meta.start_ratelimit.burst = 1;
        EXPECT_EQ(timer_test_startable(&t->meta), 1);
        EXPECT_EQ(timer_test_startable(&t->meta), -ECANCELED);
        EXPECT_EQ(t->state, TIMER_FAILED);
        EXPECT_EQ(t->result, TIMER_FAILURE_START_LIMIT_HIT);
}

TEST_F(TimerTest, ActivationDetailsKeys) {
        Timer *t = load("d.timer", "OnActiveSec=1h\n");
        Owned<ActivationDetails, activation_details_unref> details{activation_details_new(&t->meta)};
        ASSERT_TRUE(details);
        char **pairs = nullptr;
        EXPECT_EQ(activation_details_append_pair(details.get(), &pairs), 1); // no trigger time yet
        Owned<char *, strv_free> owned_pairs{pairs};
        reinterpret_cast<ActivationDetailsTimer *>(details.get())->last_trigger = {.realtime = 11, .monotonic = 22};

        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        activation_details_serialize(details.get(), f);
        fclose(f);
        EXPECT_STREQ(buf, "activation-details-unit-type=timer\nactivation-details-unit-name=d.timer\n"
                          "activation-details-timer-last-trigger=11 22\n");
        free(buf);

        // The unit type has to come first: it creates the object of the right kind, which the
        // later keys fill in.
        ActivationDetails *back = nullptr;
        EXPECT_EQ(activation_details_deserialize("activation-details-unit-type", "timer", &back), 0);
        Owned<ActivationDetails, activation_details_unref> owned_back{back};
        EXPECT_EQ(activation_details_deserialize("activation-details-timer-last-trigger", "11 22", &back), 0);
        // A key of another unit type is refused, and so is a time that does not parse; neither
        // disturbs the 11 and 22 already read, as the pairs below show.
        EXPECT_EQ(activation_details_deserialize("activation-details-path-what", "x", &back), -EINVAL);
        EXPECT_NE(activation_details_deserialize("activation-details-timer-last-trigger", "eleven", &back), 0);
        char **p2 = nullptr;
        // No unit name was fed back, so the two pairs are the times, four strings in all.
        EXPECT_EQ(activation_details_append_pair(back, &p2), 2);
        Owned<char *, strv_free> owned_p2{p2};
        EXPECT_STREQ(p2[0], "trigger_timer_realtime_usec");
        EXPECT_STREQ(p2[1], "11");
        EXPECT_STREQ(p2[2], "trigger_timer_monotonic_usec");
        EXPECT_STREQ(p2[3], "22");
}

TEST_F(TimerTest, PersistentStampOfAUserTimer) {
        std::string data = scratch / "data";
        std::string runtime = scratch / "run";
        std::filesystem::create_directories(runtime);
        // Set before the manager is made, so that the user manager created next finds its
        // directories inside scratch and not in the home of whoever runs the test.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        make_manager(RUNTIME_SCOPE_USER);
        Timer *t = load("p.timer", "OnCalendar=daily\nPersistent=yes\n");
        std::string stamp = data + "/vexmora/timers/stamp-p.timer";
        ASSERT_EQ(t->stamp_path, stamp);
        ExecCleanMask mask;
        ASSERT_EQ(timer_can_clean(&t->meta, &mask), 0);
        EXPECT_EQ(mask, EXEC_CLEAN_STATE);

        // The first start creates the stamp with its directories.
        ASSERT_EQ(timer_start(&t->meta), 1);
        EXPECT_TRUE(std::filesystem::exists(stamp));
        ASSERT_EQ(timer_stop(&t->meta), 1);

        // A stamp in the past is the last trigger; one in the future is not used.
        usec_t past = now(CLOCK_REALTIME) - 3600 * SEC;
        ASSERT_EQ(touch_file(stamp.c_str(), false, past, UID_INVALID, GID_INVALID, MODE_INVALID), 0);
        t->last_trigger = {};
        ASSERT_EQ(timer_start(&t->meta), 1);
        EXPECT_EQ(t->last_trigger.realtime, past);
        ASSERT_EQ(timer_stop(&t->meta), 1);

        usec_t future = now(CLOCK_REALTIME) + 86400 * SEC;
        ASSERT_EQ(touch_file(stamp.c_str(), false, future, UID_INVALID, GID_INVALID, MODE_INVALID), 0);
        t->last_trigger = {};
        std::string log = vxtest::capture_log([&] { ASSERT_EQ(timer_start(&t->meta), 1); });
        EXPECT_NE(log.find("Not using persistent file timestamp"), std::string::npos) << log;
        EXPECT_NE(log.find("as it is in the future."), std::string::npos) << log;
        // Left at zero, so a clock that once ran ahead does not hold the timer back.
        EXPECT_EQ(t->last_trigger.realtime, 0u);
        ASSERT_EQ(timer_stop(&t->meta), 1);

        // Firing moves the stamp to the trigger time; clean removes it.
        timer_enter_running(t);
        ASSERT_EQ(t->state, TIMER_RUNNING);
        struct stat st;
        ASSERT_EQ(stat(stamp.c_str(), &st), 0);
        EXPECT_EQ(timespec_load(&st.st_mtim), t->last_trigger.realtime);
        ASSERT_EQ(timer_stop(&t->meta), 1);
        EXPECT_EQ(timer_clean(&t->meta, EXEC_CLEAN_STATE), 0);
        EXPECT_FALSE(std::filesystem::exists(stamp));
        // A missing stamp counts as cleaned; the cache, asked for next, is a kind of data that
        // this timer does not have.
        EXPECT_EQ(timer_clean(&t->meta, EXEC_CLEAN_STATE), 0);
        EXPECT_EQ(timer_clean(&t->meta, EXEC_CLEAN_CACHE), -EUNATCH);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(TimerNames, BasesAndResults) {
        // The trip to the name and back must give the same base, so a new enumerator without a
        // name of its own fails here.
        for (int i = 0; i < _TIMER_BASE_MAX; i++)
                EXPECT_EQ(timer_base_from_string(timer_base_to_string(TimerBase(i))), i);
        // The trailing "Sec" becomes "USec"; the calendar base has no such ending and keeps its
        // name.
        Owned<char, free> s{timer_base_to_usec_string(TIMER_UNIT_INACTIVE)};
        EXPECT_STREQ(s.get(), "OnUnitInactiveUSec");
        Owned<char, free> c{timer_base_to_usec_string(TIMER_CALENDAR)};
        EXPECT_STREQ(c.get(), "OnCalendar");
        EXPECT_STREQ(timer_result_to_string(TIMER_FAILURE_START_LIMIT_HIT), "start-limit-hit");
}

} // namespace
