// The manager's state derived from its special units, boot completion and failures, and the set of
// failed units it rests on.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "log-listeners.h"
#include "manager.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "virt.h"
#include "set.h"
#include "unit.h"

namespace {

// Each manager made by the fixture starts with these flags. Tests that need the effects of a real
// run set m->test_run to 0 for a few calls and put the saved value back before manager_free().
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// As a transaction that hit an ordering cycle remembers its id: the set owns it.
const HashOps kCycleIdOps = {uint64_hash_func, uint64_compare_func, typed_free<free>, nullptr};

// The id is allocated with malloc() because the hash operations above release it with free(). An
// ASSERT that fails in here leaves only this helper, so the calling test goes on to its next
// statement.
void remember_cycle(Manager *m, uint64_t id) {
        auto *p = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
        ASSERT_NE(p, nullptr);
        *p = id;
        ASSERT_GE(set_ensure_consume(&m->transactions_with_ordering_cycle, &kCycleIdOps, p), 0);
}

// Each test calls make() once per manager and then shapes it through unit(), install() and
// finish(). The scripted unit types are members, so they exist before make() runs and outlive
// TearDown(), which frees the manager and its units.
struct StateTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        // Null until make() fills it. TearDown() frees whatever is here, so a test that frees its
        // manager early has to set this back to null.
        Manager *m = nullptr;

        // Overwrites m without freeing it. A loop that makes one manager per row must therefore
        // free the last one first.
        void make(RuntimeScope scope = RUNTIME_SCOPE_SYSTEM) {
                // The third argument of setenv() is 0, so a runtime directory already in the
                // environment is kept and /tmp serves only when there is none.
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
        }
        // The manager goes before the answers are cleared, so its units still have their scripted
        // answers while they are torn down. After the looping tests m is already null here.
        void TearDown() override {
                manager_free(m);
                vxtest::scripted_answers().clear();
        }

        // Sets only what the scripted type will answer for this unit. The manager is not told of
        // any change, so a unit made as UNIT_FAILED still has to be reported through
        // manager_update_failed_units().
        Unit *unit(const std::string &name, UnitActiveState state = UNIT_INACTIVE) {
                Unit *u = vxtest::make_unit(m, name.c_str());
                vxtest::answers_of(u).active_state = state;
                return u;
        }
        // Puts a job in place without a transaction. The job has to be in the manager's map under
        // its own id as well as on its unit, since the state looks at the unit's job while
        // progress and finishing look at the map.
        void install(Unit *u, JobType t) {
                Job *j = job_new(u, t);
                ASSERT_NE(j, nullptr);
                ASSERT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                // Getting j itself back shows that the new job was installed as it is and not
                // merged into one the unit already had.
                ASSERT_EQ(job_install(j), j);
        }
        // Only the monotonic half is set, which is enough to count as finished. The 5 has no
        // meaning beyond being neither 0 nor USEC_INFINITY.
        void finish() { m->timestamps[MANAGER_TIMESTAMP_FINISH] = {.realtime = 0, .monotonic = 5}; }
};

TEST_F(StateTest, DerivedFromSpecialUnitsAndFailures) {
        struct Case {
                const char *what;
                RuntimeScope scope;
                bool finished;
                // Units to create, with the active state each one answers. The special targets are
                // found by name, so a row that leaves one out also covers the case where it is not
                // loaded.
                std::map<std::string, UnitActiveState> units;
                // Must name a unit that is also in the map above, because the job is installed on
                // what manager_get_unit() finds. Null means no job, and job_type is then ignored.
                const char *job_unit; // gets a job of job_type
                JobType job_type;
                // Two independent reasons for being degraded: a unit in the failed set, and a
                // remembered transaction id. Rows set one, both or neither, to show that either is
                // enough and that neither counts before the finish.
                bool failed_unit, ordering_cycle;
                ManagerState state;
        } cases[] = {
                {"nothing yet",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 {},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_INITIALIZING},
                {"basic.target on its way",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 {{"basic.target", UNIT_ACTIVATING}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_INITIALIZING},
                {"basic.target up",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 {{"basic.target", UNIT_ACTIVE}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_STARTING},
                {"basic.target refreshing",
                 RUNTIME_SCOPE_USER,
                 false,
                 {{"basic.target", UNIT_REFRESHING}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_STARTING},
                {"failures count only once finished",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 {},
                 nullptr,
                 JOB_START,
                 true,
                 true,
                 MANAGER_INITIALIZING},
                {"finished",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"basic.target", UNIT_ACTIVE}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_RUNNING},
                {"a failed unit", RUNTIME_SCOPE_SYSTEM, true, {}, nullptr, JOB_START, true, false, MANAGER_DEGRADED},
                {"an ordering cycle", RUNTIME_SCOPE_USER, true, {}, nullptr, JOB_START, false, true, MANAGER_DEGRADED},
                {"rescue",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"rescue.target", UNIT_ACTIVE}},
                 nullptr,
                 JOB_START,
                 true,
                 false,
                 MANAGER_MAINTENANCE},
                {"emergency pending",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"emergency.target", UNIT_INACTIVE}},
                 "emergency.target",
                 JOB_START,
                 false,
                 false,
                 MANAGER_MAINTENANCE},
                {"a user manager has no maintenance",
                 RUNTIME_SCOPE_USER,
                 true,
                 {{"emergency.target", UNIT_ACTIVE}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_RUNNING},
                {"rescue on its way out",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"rescue.target", UNIT_DEACTIVATING}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_RUNNING},
                {"shutdown queued over failures",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"shutdown.target", UNIT_INACTIVE}},
                 "shutdown.target",
                 JOB_START,
                 true,
                 true,
                 MANAGER_STOPPING},
                {"shutdown restart queued while booting",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 {{"shutdown.target", UNIT_INACTIVE}, {"basic.target", UNIT_ACTIVE}},
                 "shutdown.target",
                 JOB_RESTART,
                 false,
                 false,
                 MANAGER_STOPPING},
                {"shutdown active",
                 RUNTIME_SCOPE_USER,
                 false,
                 {{"shutdown.target", UNIT_ACTIVE}},
                 nullptr,
                 JOB_START,
                 false,
                 false,
                 MANAGER_STOPPING},
                {"shutdown with a stop job",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 {{"shutdown.target", UNIT_INACTIVE}},
                 "shutdown.target",
                 JOB_STOP,
                 false,
                 false,
                 MANAGER_RUNNING},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                make(c.scope);
                for (const auto &[name, state] : c.units)
                        unit(name, state);
                // Runs after the units exist, since the unit is looked up by name. A start or
                // restart job on an inactive shutdown.target already means stopping, while a stop
                // job on it leaves the manager running.
                if (c.job_unit)
                        install(manager_get_unit(m, c.job_unit), c.job_type);
                // The scripted state alone would not do: the failed set is filled by this call,
                // and the manager's state rests on that set.
                if (c.failed_unit) {
                        ASSERT_EQ(manager_update_failed_units(m, unit("bad.service", UNIT_FAILED), true), 0);
                }
                if (c.ordering_cycle)
                        remember_cycle(m, 7);
                if (c.finished)
                        finish();
                // The state is computed anew on each call; the second call only gives a readable
                // name when the comparison fails.
                EXPECT_EQ(manager_state(m), c.state) << manager_state_to_string(manager_state(m));
                // Each row needs a manager of its own, as units, jobs and stamps would carry over.
                // The pointer is cleared so that TearDown() does not free it again, and the
                // answers are cleared because rows reuse names such as basic.target.
                manager_free(m);
                m = nullptr;
                vxtest::scripted_answers().clear();
        }
}

// There are no units here, so an unfinished manager reads as initializing and a finished one as
// running; the stamp is the only thing that changes.
TEST_F(StateTest, FinishedByEitherClock) {
        make();
        // Both 0 and USEC_INFINITY mean that a clock was not taken, in either combination. The
        // pairs are in the order realtime, monotonic.
        for (DualTimestamp t :
             {DualTimestamp{0, 0}, DualTimestamp{USEC_INFINITY, USEC_INFINITY}, DualTimestamp{0, USEC_INFINITY}}) {
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = t;
                EXPECT_EQ(manager_state(m), MANAGER_INITIALIZING);
        }
        // One usable clock is enough: {1, 0} has only the realtime half and {USEC_INFINITY, 1}
        // only the monotonic half, yet both count as finished.
        for (DualTimestamp t : {DualTimestamp{1, 0}, DualTimestamp{USEC_INFINITY, 1}}) {
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = t;
                EXPECT_EQ(manager_state(m), MANAGER_RUNNING);
        }
}

TEST_F(StateTest, FailedUnitsComeAndGo) {
        // A type's reset forgets the failure and says so, as a state change does.
        services.table().reset_failed = [](Unit *u) { (void) manager_update_failed_units(u->manager, u, false); };
        make();
        finish();
        // Both units answer failed from the start, but the set stays as it is until the calls
        // below add them one by one.
        Unit *a = unit("a.service", UNIT_FAILED), *b = unit("b.service", UNIT_FAILED);
        EXPECT_EQ(manager_update_failed_units(m, a, true), 0);
        // Adding a unit that is already there returns 0 as the first time did, so callers need not
        // check first. The size of 2 below, after three calls, shows that it was not counted
        // twice.
        EXPECT_EQ(manager_update_failed_units(m, a, true), 0); // once only
        EXPECT_EQ(manager_update_failed_units(m, b, true), 0);
        EXPECT_EQ(set_size(m->failed_units), 2u);
        EXPECT_EQ(manager_state(m), MANAGER_DEGRADED);

        EXPECT_EQ(manager_update_failed_units(m, a, false), 0);
        // Removing a unit that is no longer in the set is harmless as well and returns 0; b
        // remains, so the size is 1.
        EXPECT_EQ(manager_update_failed_units(m, a, false), 0);
        EXPECT_EQ(set_size(m->failed_units), 1u);
        // A freed unit leaves the set with it.
        unit_free(b);
        // Nobody reported b as recovered, so the set can only be empty because freeing the unit
        // took it out. Otherwise it would hold a dangling pointer. From here on b must not be
        // used.
        EXPECT_TRUE(set_isempty(m->failed_units));
        EXPECT_EQ(manager_state(m), MANAGER_RUNNING);

        Unit *c = unit("c.service", UNIT_FAILED);
        ASSERT_EQ(manager_update_failed_units(m, c, true), 0);
        // Adds the second reason for being degraded beside the failed unit. Running after the
        // reset then proves that both were dropped, since either one left over would keep the
        // manager degraded.
        remember_cycle(m, 3);
        EXPECT_EQ(manager_state(m), MANAGER_DEGRADED);
        // The unit leaves the set through the reset_failed callback set at the top of the test.
        // The remembered cycle has no unit behind it and has to be forgotten by the manager
        // itself.
        manager_reset_failed(m);
        EXPECT_TRUE(set_isempty(m->failed_units));
        EXPECT_EQ(manager_state(m), MANAGER_RUNNING);
}

// The supervisor hears of basic.target (user manager only) and of the empty job map (both); the finish stamp
// is taken once, and the progress counts the jobs that are gone.
TEST_F(StateTest, ReadinessAndFinish) {
        // Both scopes run the same steps. They differ in the first message: the user manager
        // reports readiness as soon as basic.target is up, the system manager only when its last
        // job is gone.
        for (RuntimeScope scope : {RUNTIME_SCOPE_USER, RUNTIME_SCOPE_SYSTEM}) {
                SCOPED_TRACE(scope);
                vxtest::SandboxOptions o;
                o.net_ns = false;
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        vxtest::NotifyReceiver receiver(vxtest::NotifyReceiver::abstract_name());
                        ASSERT_EQ(setenv("NOTIFY_SOCKET", receiver.address().c_str(), 1), 0);
                        make(scope);
                        // Without any job the progress is complete, not a division by zero.
                        EXPECT_EQ(manager_get_progress(m), 1.0);
                        Unit *basic = unit("basic.target", UNIT_ACTIVE);
                        Unit *a = unit("a.service"), *b = unit("b.service");
                        install(a, JOB_START);
                        install(b, JOB_START);
                        // Progress is the share of installed jobs that are gone: 0 of 2 gives 0.0
                        // here, then 1 of 2 gives 0.5 and 2 of 2 gives 1.0 below.
                        EXPECT_EQ(manager_get_progress(m), 0.0);

                        // Before start-up is over nothing is told.
                        manager_check_finished(m);
                        EXPECT_FALSE(receiver.next(50).has_value());

                        // The check above ran with the objective manager_new() left and stayed
                        // silent. With MANAGER_OK the same call, on the same units and jobs, may
                        // speak.
                        m->objective = MANAGER_OK;
                        manager_check_finished(m);
                        // Two jobs are still waiting, so this message comes from basic.target
                        // being active and not from the end of start-up.
                        if (scope == RUNTIME_SCOPE_USER) {
                                auto msg = receiver.next();
                                ASSERT_TRUE(msg.has_value());
                                EXPECT_EQ(msg->payload, "READY=1\nSTATUS=Reached basic.target.");
                        }
                        // For the user manager this shows that one message was sent and no more;
                        // for the system manager, that nothing was sent although basic.target is
                        // up.
                        EXPECT_FALSE(receiver.next(50).has_value());
                        EXPECT_TRUE(m->readiness_sent == (scope == RUNTIME_SCOPE_USER));

                        // One job remains, so the map is not empty: no message, no finish, and
                        // with basic.target active the state is starting.
                        ASSERT_EQ(job_finish_and_invalidate(a->job, JOB_DONE, false, false), 0);
                        EXPECT_EQ(manager_get_progress(m), 0.5);
                        EXPECT_FALSE(receiver.next(50).has_value());
                        EXPECT_EQ(manager_state(m), MANAGER_STARTING);

                        // The test does not call manager_check_finished() here. Finishing the last
                        // job brings the check on by itself, and the message and the stamp follow
                        // from it. For the user manager this is a second READY=1, with a new
                        // status text.
                        ASSERT_EQ(job_finish_and_invalidate(b->job, JOB_DONE, false, false), 0);
                        auto msg = receiver.next();
                        ASSERT_TRUE(msg.has_value());
                        EXPECT_EQ(msg->payload, "READY=1\nSTATUS=Ready.");
                        EXPECT_TRUE(timestamp_is_set(m->timestamps[MANAGER_TIMESTAMP_FINISH].monotonic));
                        EXPECT_EQ(manager_state(m), MANAGER_RUNNING);
                        EXPECT_EQ(manager_get_progress(m), 1.0);
                        EXPECT_EQ(m->first_boot, 0);
                        EXPECT_EQ(m->confirm_spawn, nullptr);
                        EXPECT_EQ(m->jobs, nullptr); // grown past the unit map, so it went
                        (void) basic;

                        // Once told, a further check stays quiet and keeps the stamp; a reload asks again.
                        DualTimestamp finished = m->timestamps[MANAGER_TIMESTAMP_FINISH];
                        // The map is empty and the stamp is set, so this takes the same path as
                        // the check that sent the message. Only readiness already being sent keeps
                        // it quiet.
                        manager_check_finished(m);
                        EXPECT_FALSE(receiver.next(50).has_value());
                        // Stands in for a reload by clearing the flag by hand. The next check
                        // reports readiness again, in the user manager first with the basic.target
                        // text.
                        m->readiness_sent = false;
                        manager_check_finished(m);
                        msg = receiver.next();
                        ASSERT_TRUE(msg.has_value());
                        EXPECT_EQ(msg->payload, scope == RUNTIME_SCOPE_USER ? "READY=1\nSTATUS=Reached basic.target."
                                                                            : "READY=1\nSTATUS=Ready.");
                        // The message went out again but the boot did not finish again: the stamp
                        // still holds the first value.
                        EXPECT_EQ(m->timestamps[MANAGER_TIMESTAMP_FINISH].monotonic, finished.monotonic);
                        // Freed inside the callback, while the sandbox and the receiver still
                        // exist, and before the next scope's make() overwrites m.
                        manager_free(m);
                        m = nullptr;
                });
        }
}

// The end of start-up takes the first-boot marker away, but a test run leaves the machine's /run alone.
TEST_F(StateTest, FirstBootMarkerGoesWithStartUp) {
        // Both passes create the marker for real; they differ only in the flags in force when
        // start-up ends.
        for (bool test_run : {false, true}) {
                SCOPED_TRACE(test_run);
                vxtest::SandboxOptions o;
                o.net_ns = false;
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        make();
                        m->objective = MANAGER_OK;
                        m->taint_logged = true;
                        ManagerTestRunFlags saved = m->test_run;
                        m->test_run = ManagerTestRunFlags(0); // the sandbox's /run is its own
                        // Runs with the flags at 0 in both passes so that the file is really
                        // written. The access() check below makes sure of it, or its absence later
                        // would prove nothing.
                        manager_set_first_boot(m, true);
                        ASSERT_EQ(access("/run/vexmora/first-boot", F_OK), 0);
                        // The second pass becomes a test run again only now, after the marker is
                        // on disk and before the check that would remove it.
                        if (test_run)
                                m->test_run = saved;
                        // No job was installed, so a single check already finds the map empty and
                        // ends start-up.
                        manager_check_finished(m);
                        EXPECT_EQ(m->first_boot, 0);
                        // The flag in memory is reset in both passes. The file is gone after the
                        // real run and still there after the test run, hence the comparison with
                        // test_run.
                        EXPECT_EQ(access("/run/vexmora/first-boot", F_OK) == 0, test_run);
                        m->test_run = saved;
                        manager_free(m);
                        m = nullptr;
                });
        }
}

// The expected times are differences of the stamps. Firmware and loader are counted back from the
// kernel's start, the others forward from it. In the second row firmware is 10 - 4 = 6s, loader
// 4s, kernel 1s, initrd 3 - 1 = 2s and userspace 5 - 3 = 2s, and the total is 10 + 5 = 15s.
TEST_F(StateTest, FinishedRecord) {
        bool container = detect_container() > 0;
        constexpr usec_t S = USEC_PER_SEC;
        struct Row {
                const char *what;
                RuntimeScope scope;
                bool needs_bare_metal;
                // Any count above 0 switches to the soft-reboot message, which measures from the
                // start of the shutdown: 5 - 4 = 1s. The firmware, loader and initrd stamps of
                // that row are ignored.
                unsigned soft_reboots;
                // Given in microseconds, with 0 for a stamp that was not taken. Without an initrd
                // stamp the kernel's share runs up to userspace, 3s in the first row.
                usec_t firmware, loader, initrd, userspace, shutdown_start, finish; // monotonic parts
                const char *message;
                vxtest::ExpectedFields fields;
        } rows[] = {
                {"no firmware or loader stamps",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 0,
                 0,
                 0,
                 0,
                 3 * S,
                 0,
                 5 * S,
                 "Startup finished in 3s (kernel) + 2s (userspace) = 5s.",
                 {{"MESSAGE_ID", "b07a249cd024414a82dd00cd181378ff"},
                  {"KERNEL_USEC", "3000000"},
                  {"INITRD_USEC", std::nullopt},
                  {"USERSPACE_USEC", "2000000"}}},
                {"firmware, loader and initrd",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 0,
                 10 * S,
                 4 * S,
                 1 * S,
                 3 * S,
                 0,
                 5 * S,
                 "Startup finished in 6s (firmware) + 4s (loader) + 1s (kernel) + 2s (initrd) + 2s (userspace) = 15s.",
                 {{"MESSAGE_ID", "b07a249cd024414a82dd00cd181378ff"},
                  {"KERNEL_USEC", "1000000"},
                  {"INITRD_USEC", "2000000"},
                  {"USERSPACE_USEC", "2000000"}}},
                {"soft reboot",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 2,
                 10 * S,
                 4 * S,
                 1 * S,
                 3 * S,
                 4 * S,
                 5 * S,
                 "Soft-reboot finished in 1s, counter is now at 2.",
                 {{"MESSAGE_ID", "b07a249cd024414a82dd00cd181378ff"},
                  {"KERNEL_USEC", std::nullopt},
                  {"USERSPACE_USEC", "1000000"}}},
                {"user manager",
                 RUNTIME_SCOPE_USER,
                 false,
                 0,
                 10 * S,
                 4 * S,
                 0,
                 2 * S,
                 0,
                 5 * S,
                 "Startup finished in 3s.",
                 {{"MESSAGE_ID", "eed00a68ffd84e31882105fd973abdd1"},
                  {"KERNEL_USEC", std::nullopt},
                  {"USERSPACE_USEC", "3000000"}}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                if (row.needs_bare_metal && container)
                        continue; // a container's system manager reports as a user manager does
                vxtest::with_journal([&](vxtest::JournalListener &journal) {
                        make(row.scope);
                        m->taint_logged = true; // the machine's own taint is not this record's business
                        m->soft_reboots_count = row.soft_reboots;
                        // A 0 leaves both clocks unset. Otherwise the realtime half is the
                        // monotonic one plus a fixed offset, so differences come out the same on
                        // either clock.
                        auto stamp = [&](ManagerTimestamp t, usec_t mono) {
                                m->timestamps[t] = {.realtime = mono ? 1700000000 * S + mono : 0, .monotonic = mono};
                        };
                        stamp(MANAGER_TIMESTAMP_FIRMWARE, row.firmware);
                        stamp(MANAGER_TIMESTAMP_LOADER, row.loader);
                        // The kernel's start is the origin of the monotonic clock, so the other
                        // stamps can be read as times since then.
                        stamp(MANAGER_TIMESTAMP_KERNEL, 0);
                        stamp(MANAGER_TIMESTAMP_INITRD, row.initrd);
                        stamp(MANAGER_TIMESTAMP_USERSPACE, row.userspace);
                        stamp(MANAGER_TIMESTAMP_SHUTDOWN_START, row.shutdown_start);
                        stamp(MANAGER_TIMESTAMP_FINISH, row.finish);
                        // Set before the drain, which throws away what making the manager logged.
                        // What the journal holds afterwards comes from the two calls below.
                        log_set_max_level(LOG_INFO);
                        (void) journal.drain();

                        manager_notify_finished(m); // a test run reports nothing
                        EXPECT_TRUE(vxtest::logged(journal, nullptr));
                        // The flags are lifted for this one call only, so that the record is
                        // written while the rest, manager_free() included, stays a test run.
                        ManagerTestRunFlags saved = m->test_run;
                        m->test_run = ManagerTestRunFlags(0);
                        manager_notify_finished(m);
                        m->test_run = saved;
                        EXPECT_TRUE(vxtest::logged(journal, row.message, row.fields));
                        manager_free(m);
                        m = nullptr;
                });
        }
}

// While jobs remain, a check only moves the progress display's next tick.
TEST_F(StateTest, JobsInProgressTickMoves) {
        struct Row {
                RuntimeScope scope;
                ShowStatus show;
                // How far ahead of the check the next tick has to land, in microseconds. The
                // system manager waits 2s where status is shown and 25s in automatic mode.
                usec_t delay;
        } rows[] = {
                {RUNTIME_SCOPE_USER, SHOW_STATUS_NO, 1333333},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_YES, 2 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_TEMPORARY, 2 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_AUTO, 25 * USEC_PER_SEC},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.delay);
                make(row.scope);
                m->objective = MANAGER_OK;
                m->show_status = row.show;
                // One waiting job is enough to keep the map from being empty, so the check cannot
                // finish start-up.
                install(unit("a.service"), JOB_START);
                // Armed for microsecond 1, which is long past. A later time read back can only
                // have been set by the check. The loop is not run here, so the source does not
                // fire.
                ASSERT_EQ(vx_event_add_time(m->event_loop, &m->jobs_in_progress_source, CLOCK_MONOTONIC, 1, 0, nullptr,
                                            nullptr),
                          0);
                // The check reads the clock itself, at an unknown moment between this reading and
                // the one taken after it. The new time must lie between those two readings plus
                // the delay, with no tolerance to guess.
                usec_t before = now(CLOCK_MONOTONIC);
                manager_check_finished(m);
                uint64_t t = 0;
                ASSERT_EQ(vx_event_source_get_time(m->jobs_in_progress_source, &t), 0);
                EXPECT_GE(t, before + row.delay);
                EXPECT_LE(t, now(CLOCK_MONOTONIC) + row.delay);
                // The remaining job held back the finish as well: only the tick has moved.
                EXPECT_FALSE(timestamp_is_set(m->timestamps[MANAGER_TIMESTAMP_FINISH].monotonic));
                manager_free(m);
                m = nullptr;
                vxtest::scripted_answers().clear();
        }
}

} // namespace
