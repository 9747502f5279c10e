// Starting, stopping, reloading, cleaning and live-mounting units on a test-run manager with a scripted
// unit type: the refusals in their order, the start rate limit, following, and the capability tests.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <string>

#include "activation-details.h"
#include "condition.h"
#include "job.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "scripted-activation-details.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-bus-error.h"

namespace {

using vxtest::answers_of;
using vxtest::capture_log;

// Each test makes units on a minimal test-run manager whose service and timer types are scripted,
// then calls a unit operation and compares what it left behind. answers_of(u) sets the state a
// unit reports and the results its type gives, and counts the calls that reach the type; table()
// swaps the operations and hooks of the service type. A refusal therefore shows in three places:
// the errno, a counter that did not move and, in some tests, the captured log. The service table
// is shared by the service units of a test, so a hook set for one unit applies to the others too,
// and loops put it back between rows.
constexpr const char *kMissing = "/nonexistent/start-test";

// The type objects are members, so they exist before SetUp() creates the manager and are destroyed
// after TearDown() has freed it. Units can still reach their type's table while manager_free()
// runs.
struct UnitStartTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        Manager *m = nullptr;

        void SetUp() override {
                // A failed ASSERT in SetUp() keeps the test body from running, so the bodies use m
                // without checking it.
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // With this on, an emergency action is really carried out; StartLimit turns it off
                // to get a log line instead.
                m->service_watchdogs = true;
        }
        void TearDown() override { manager_free(m); }

        // Sets UNIT_LOADED by hand, without any unit file being read. The start tests need it
        // because unit_start() answers -EINVAL for a unit that is not loaded. A null from
        // make_unit() is passed on.
        Unit *loaded(const char *name) {
                Unit *u = vxtest::make_unit(m, name);
                if (u)
                        u->load_state = UNIT_LOADED;
                return u;
        }
        UnitVTable &table() { return services.table(); }
};

// The condition holds when path exists. With trigger set it joins the group of which one member
// has to hold, otherwise it has to hold by itself. The new node belongs to the list afterwards.
// The ASSERT leaves this helper and not the calling test.
void add_condition(Condition **list, const char *path, bool trigger = false) {
        Condition *c = condition_new(CONDITION_PATH_EXISTS, path, trigger, false);
        ASSERT_NE(c, nullptr);
        // Appended, so that the list is tested in the order it was written.
        Condition **tail = list;
        Condition *prev = nullptr;
        // tail is the address of the link to fill, so an empty list needs no special case. With no
        // entries it stays at list and prev stays null; with one entry A it ends at the address of
        // A's next, and prev is A.
        while (*tail) {
                prev = *tail;
                tail = &(*tail)->next;
        }
        c->prev = prev;
        *tail = c;
}

// One non-zero clock is enough; a timestamp counts as unset while both realtime and monotonic are
// zero.
bool is_set(const DualTimestamp &ts) {
        return ts.realtime != 0 || ts.monotonic != 0;
}

// Each row puts one or more obstacles in the way of a unit that could otherwise start. Rows with
// two obstacles fix the order of the checks, because the errno tells which of them was looked at
// first.
TEST_F(UnitStartTest, RefusalsInOrder) {
        struct Row {
                const char *what;
                std::function<void(UnitStartTest &, Unit *)> setup;
                int r;
                // Needed besides r because a return value does not say where it came from: a
                // test_startable hook that returns 0 yields 0 without start() being called.
                bool reaches_start;
        };
        const Row rows[] = {
                {"subsystem rate limited",
                 [](UnitStartTest &t, Unit *) { t.table().subsystem_ratelimited = [](Manager *) { return 1; }; },
                 -EAGAIN, false},
                {"subsystem rate limit unknown",
                 [](UnitStartTest &t, Unit *) { t.table().subsystem_ratelimited = [](Manager *) { return -EIO; }; },
                 -EIO, false},
                {"active before the load state",
                 [](UnitStartTest &, Unit *u) {
                         // Two obstacles at once: -EALREADY comes from the active state, while the
                         // load state alone would give -EINVAL. The state is thus judged first.
                         answers_of(u).active_state = UNIT_ACTIVE;
                         u->load_state = UNIT_NOT_FOUND;
                 },
                 -EALREADY, false},
                {"reloading", [](UnitStartTest &, Unit *u) { answers_of(u).active_state = UNIT_RELOADING; }, -EALREADY,
                 false},
                {"refreshing", [](UnitStartTest &, Unit *u) { answers_of(u).active_state = UNIT_REFRESHING; },
                 -EALREADY, false},
                {"deactivating", [](UnitStartTest &, Unit *u) { answers_of(u).active_state = UNIT_DEACTIVATING; },
                 -EAGAIN, false},
                {"maintenance", [](UnitStartTest &, Unit *u) { answers_of(u).active_state = UNIT_MAINTENANCE; },
                 -EAGAIN, false},
                {"not loaded", [](UnitStartTest &, Unit *u) { u->load_state = UNIT_MASKED; }, -EINVAL, false},
                {"once-only after it stopped",
                 [](UnitStartTest &t, Unit *u) {
                         // Having both times set means that the unit left the inactive state and
                         // came back to it, which uses up the single start a once-only type
                         // allows.
                         t.table().once_only = true;
                         dual_timestamp_now(&u->inactive_exit_timestamp);
                         dual_timestamp_now(&u->inactive_enter_timestamp);
                 },
                 -ESTALE, false},
                {"once-only still starting",
                 [](UnitStartTest &t, Unit *u) {
                         // Without an enter time the unit has not come back to inactive since it
                         // left, so the start goes through to the type and its 7 is returned.
                         t.table().once_only = true;
                         dual_timestamp_now(&u->inactive_exit_timestamp);
                 },
                 7, true},
                {"conditions before the type's support",
                 [](UnitStartTest &t, Unit *u) {
                         // An unsupported type alone gives -EOPNOTSUPP. Here -ECOMM wins, so the
                         // conditions are tested before supported() is asked.
                         t.table().supported = [] { return false; };
                         add_condition(&u->conditions, kMissing);
                 },
                 -ECOMM, false},
                {"asserts", [](UnitStartTest &, Unit *u) { add_condition(&u->asserts, kMissing); }, -EPROTO, false},
                {"unsupported", [](UnitStartTest &t, Unit *) { t.table().supported = [] { return false; }; },
                 -EOPNOTSUPP, false},
                {"activating skips conditions and asserts",
                 [](UnitStartTest &, Unit *u) {
                         // The same failing lists stop an inactive unit with -ECOMM or -EPROTO.
                         // For a unit that is already activating they are passed over, and the
                         // call reaches start().
                         answers_of(u).active_state = UNIT_ACTIVATING;
                         add_condition(&u->conditions, kMissing);
                         add_condition(&u->asserts, kMissing);
                 },
                 7, true},
                {"frozen", [](UnitStartTest &, Unit *u) { u->freezer_state = FREEZER_FROZEN; }, -EDEADLK, false},
                {"test-startable refuses",
                 [](UnitStartTest &t, Unit *) { t.table().test_startable = [](Unit *) { return -ECANCELED; }; },
                 -ECANCELED, false},
                {"test-startable says nothing to do",
                 [](UnitStartTest &t, Unit *) { t.table().test_startable = [](Unit *) { return 0; }; }, 0, false},
                {"test-startable admits",
                 [](UnitStartTest &t, Unit *) { t.table().test_startable = [](Unit *) { return 1; }; }, 7, true},
                {"no start operation", [](UnitStartTest &t, Unit *) { t.table().start = nullptr; }, -EBADR, false},
                {"the type's answer", [](UnitStartTest &, Unit *) {}, 7, true},
        };
        // A copy of the whole table, so that a row may change any hook without having to undo it.
        // Otherwise the refusing subsystem_ratelimited of the first row would decide all the later
        // ones.
        const UnitVTable saved = table();
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                table() = saved;
                Unit *u = loaded("a.service");
                ASSERT_NE(u, nullptr);
                // None of the checks answers 7, so seeing it means that the type's own result came
                // through unchanged. It is set before the row's setup, which may then add to the
                // answers.
                answers_of(u).start_result = 7;
                row.setup(*this, u);
                EXPECT_EQ(unit_start(u, nullptr), row.r);
                EXPECT_EQ(answers_of(u).starts, row.reaches_start ? 1u : 0u);
                // Freeing the unit makes the name a.service available to the next row, and
                // clearing the answers sets the count of starts back to zero. The check above
                // expects 1 for a single start and not a running total.
                unit_free(u);
                vxtest::scripted_answers().clear();
        }
        table() = saved;
}

// Starts the same unit twice, first with both lists failing and then with the asserts alone, and
// checks what the attempts leave in the unit: a result and a timestamp for each list that was
// tested.
TEST_F(UnitStartTest, ConditionAndAssertResultsAreStored) {
        Unit *u = loaded("a.service");
        add_condition(&u->conditions, kMissing);
        add_condition(&u->asserts, kMissing);
        std::string log = capture_log([&] { EXPECT_EQ(unit_start(u, nullptr), -ECOMM); });
        EXPECT_LOGGED(log, "Starting requested but condition not met. Not starting unit.");
        EXPECT_FALSE(u->condition_result);
        EXPECT_TRUE(is_set(u->condition_timestamp));
        // Conditions failed: the asserts are never looked at.
        EXPECT_FALSE(is_set(u->assert_timestamp));

        // The whole list goes, whatever the type of its entries. An empty list counts as met, so
        // the next start gets as far as the asserts and condition_result turns true.
        u->conditions = condition_free_list_type(u->conditions, _CONDITION_TYPE_INVALID);
        log = capture_log([&] { EXPECT_EQ(unit_start(u, nullptr), -EPROTO); });
        EXPECT_LOGGED(log, "Starting requested but asserts failed.");
        EXPECT_TRUE(u->condition_result);
        EXPECT_FALSE(u->assert_result);
        EXPECT_TRUE(is_set(u->assert_timestamp));
}

// A binding blocks a start when the unit is also ordered after the one it is bound to, since b
// would then have to be up already. Starting does not change the scripted active state, which is
// why the same unit can be started again and again here.
TEST_F(UnitStartTest, BoundToAnInactiveUnitOrderedBefore) {
        Unit *u = loaded("a.service"), *b = loaded("b.service");
        ASSERT_GE(unit_add_dependency(u, UNIT_BINDS_TO, b, true, UNIT_DEPENDENCY_FILE), 0);
        // Bound but not ordered: the start goes ahead together.
        EXPECT_EQ(unit_start(u, nullptr), 0);
        ASSERT_GE(unit_add_dependency(u, UNIT_AFTER, b, true, UNIT_DEPENDENCY_FILE), 0);
        std::string log = capture_log([&] { EXPECT_EQ(unit_start(u, nullptr), -ENOLINK); });
        EXPECT_LOGGED(log, "Bound to unit b.service, but unit isn't active.");
        answers_of(b).active_state = UNIT_ACTIVE;
        EXPECT_EQ(unit_start(u, nullptr), 0);
        // Two of the three requests reached the type; the one refused with -ENOLINK ended before
        // it.
        EXPECT_EQ(answers_of(u).starts, 2u);
}

// Lives at namespace scope because the following hook below captures nothing and has to find its
// target here.
Unit *followed = nullptr;

// With a following b, a request for a is checked against b, carried out on b and recorded in b.
// The test shows this for a refusal first, then for two starts, and last for stop and reload.
TEST_F(UnitStartTest, FollowedUnitDecidesAndGetsTheDetails) {
        vxtest::ScriptedActivationDetailsType details_type;
        Unit *u = loaded("a.service"), *b = loaded("b.service");
        Unit *t1 = loaded("one.timer"), *t2 = loaded("two.timer");
        followed = b;
        // b gets null, meaning that it follows no one, and this ends the redirection. Every other
        // service unit is sent to b.
        table().following = [](Unit *x) { return x == followed ? nullptr : followed; };
        // The test owns one reference to each of the two. b takes its own reference to the first
        // when it is started, hence three unrefs at the end for two objects.
        ActivationDetails *first = activation_details_new(t1), *second = activation_details_new(t2);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);

        // The failing condition sits on b, so -ECOMM for a start of a means that b's checks
        // decide. a has no conditions, and its own result is good.
        add_condition(&b->conditions, kMissing);
        std::string log = capture_log([&] { EXPECT_EQ(unit_start(u, first), -ECOMM); });
        EXPECT_LOGGED(log, "Redirecting start request from a.service to b.service.");
        EXPECT_FALSE(b->condition_result);
        EXPECT_TRUE(u->condition_result);

        b->conditions = condition_free_list_type(b->conditions, _CONDITION_TYPE_INVALID);
        EXPECT_EQ(unit_start(u, first), 0);
        EXPECT_EQ(unit_start(u, second), 0);
        EXPECT_EQ(answers_of(b).starts, 2u);
        EXPECT_EQ(answers_of(u).starts, 0u);
        // The first details stay; the following unit gets none.
        EXPECT_EQ(b->activation_details, first);
        EXPECT_EQ(u->activation_details, nullptr);

        // Stop and reload follow the same way.
        answers_of(u).active_state = answers_of(b).active_state = UNIT_ACTIVE;
        // Both units have to be active at this point: an inactive one would refuse the stop with
        // -EALREADY and the reload with -ENOEXEC.
        log = capture_log([&] {
                EXPECT_EQ(unit_stop(u), 0);
                EXPECT_EQ(unit_reload(u), 0);
        });
        EXPECT_LOGGED(log, "Redirecting stop request from a.service to b.service.");
        EXPECT_LOGGED(log, "Redirecting reload request from a.service to b.service.");
        EXPECT_EQ(answers_of(b).stops, 1u);
        EXPECT_EQ(answers_of(b).reloads, 1u);
        // Dropped while the scripted details' table is still in place.
        b->activation_details = activation_details_unref(b->activation_details);
        activation_details_unref(first);
        activation_details_unref(second);
        table().following = nullptr;
        followed = nullptr;
}

// Follows one unit through its start budget: two starts pass, two more are refused, and a reset
// gives the budget back.
TEST_F(UnitStartTest, StartLimit) {
        Unit *u = loaded("a.service");
        // Two starts in ten seconds. The calls below come well within one interval, so the first
        // and second pass, and the third and fourth are refused.
        u->start_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 2};
        u->start_limit_action = EMERGENCY_ACTION_EXIT_FORCE;
        m->service_watchdogs = false; // the action then only says what it would not do, with the reason
        // The two functions use 0 differently. unit_test_start_limit() returns 0 when the start is
        // within the limit, but a test_startable hook returning 0 tells unit_start() that there is
        // nothing to do. It is turned into 1 here, without which no start would reach the type.
        table().test_startable = [](Unit *x) {
                int r = unit_test_start_limit(x);
                return r < 0 ? r : 1;
        };
        EXPECT_EQ(unit_start(u, nullptr), 0);
        EXPECT_EQ(unit_start(u, nullptr), 0);
        // Using up the budget does not set the flag; the first refused start does.
        EXPECT_FALSE(u->start_limit_hit);
        // Two rounds, to see that a later refusal logs the reason again and does not pass silently
        // because start_limit_hit is already set.
        for (int i = 0; i < 2; i++) {
                std::string log = capture_log([&] { EXPECT_EQ(unit_start(u, nullptr), -ECANCELED); });
                EXPECT_LOGGED(log, "Start request repeated too quickly.");
                EXPECT_LOGGED(log, "Not acting on: unit a.service failed");
                EXPECT_TRUE(u->start_limit_hit);
        }
        EXPECT_EQ(answers_of(u).starts, 2u);

        u->debug_invocation = true;
        // Clears the flags and also the counter and the start of the interval. Without the latter
        // two the next start would still be refused, as the ten seconds are not over.
        unit_reset_failed(u);
        EXPECT_FALSE(u->start_limit_hit);
        EXPECT_FALSE(u->debug_invocation);
        EXPECT_EQ(u->start_ratelimit.num, 0u);
        EXPECT_EQ(u->start_ratelimit.begin, 0u);
        EXPECT_EQ(unit_start(u, nullptr), 0);
        EXPECT_EQ(answers_of(u).starts, 3u);
        table().test_startable = nullptr;
}

// Calls the limit check directly, without unit_start(), to watch the action itself.
// service_watchdogs is still on from SetUp(), so the exit is carried out and not merely logged.
TEST_F(UnitStartTest, StartLimitRunsTheActionOnEveryRefusal) {
        Unit *u = loaded("a.service");
        u->start_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 1};
        u->start_limit_action = EMERGENCY_ACTION_EXIT_FORCE;
        m->scope = RUNTIME_SCOPE_USER; // exit means exit for a user manager
        // With a burst of 1 this call uses up the whole budget, and both calls in the loop are
        // refused.
        EXPECT_EQ(unit_test_start_limit(u), 0);
        for (int i = 0; i < 2; i++) {
                // Reset in each round: otherwise the MANAGER_EXIT left by the first refusal would
                // satisfy the second check even if the action had not run again.
                m->objective = MANAGER_OK;
                std::string log = capture_log([&] { EXPECT_EQ(unit_test_start_limit(u), -ECANCELED); });
                EXPECT_LOGGED(log, "Exiting immediately: unit a.service failed");
                EXPECT_EQ(m->objective, MANAGER_EXIT);
        }
        // Put back so that TearDown() frees the manager with the scope it was created with.
        m->objective = MANAGER_OK;
        m->scope = RUNTIME_SCOPE_SYSTEM;
}

// The rows fix the order of the checks: a frozen unit that is inactive gets -EALREADY, so the
// state comes before the freezer. An active or deactivating unit that is not frozen gets the
// type's answer.
TEST_F(UnitStartTest, Stop) {
        struct Row {
                UnitActiveState state;
                FreezerState freezer;
                // False takes the stop operation out of the table for this row, which turns the
                // result into -EBADR.
                bool has_stop;
                int r;
        };
        const Row rows[] = {
                {UNIT_INACTIVE, FREEZER_FROZEN, true, -EALREADY}, {UNIT_FAILED, FREEZER_RUNNING, true, -EALREADY},
                {UNIT_ACTIVE, FREEZER_FROZEN, true, -EDEADLK},    {UNIT_ACTIVE, FREEZER_RUNNING, false, -EBADR},
                {UNIT_ACTIVE, FREEZER_RUNNING, true, 5},          {UNIT_DEACTIVATING, FREEZER_RUNNING, true, 5},
        };
        auto stop = table().stop;
        for (const Row &row : rows) {
                SCOPED_TRACE(unit_active_state_to_string(row.state));
                Unit *u = loaded("a.service");
                answers_of(u).active_state = row.state;
                // 5 marks the type's own answer. The check of the counter relies on it: one stop
                // is expected where the row's result is 5, none elsewhere.
                answers_of(u).stop_result = 5;
                u->freezer_state = row.freezer;
                table().stop = row.has_stop ? stop : nullptr;
                EXPECT_EQ(unit_stop(u), row.r);
                EXPECT_EQ(answers_of(u).stops, row.r == 5 ? 1u : 0u);
                unit_free(u);
                vxtest::scripted_answers().clear();
        }
        table().stop = stop;
}

// A unit that is already reloading gets -EAGAIN, while an inactive or activating one gets -ENOEXEC
// and a log line. Except for the last row, each one is refused before the type's reload operation
// gives its 3.
TEST_F(UnitStartTest, Reload) {
        struct Row {
                const char *what;
                UnitLoadState load;
                UnitActiveState state;
                FreezerState freezer;
                bool has_reload, propagates;
                int r;
                const char *logged;
        };
        const Row rows[] = {
                {"not loaded", UNIT_NOT_FOUND, UNIT_ACTIVE, FREEZER_RUNNING, true, false, -EINVAL, nullptr},
                {"cannot reload", UNIT_LOADED, UNIT_ACTIVE, FREEZER_RUNNING, false, false, -EBADR, nullptr},
                {"reloading", UNIT_LOADED, UNIT_RELOADING, FREEZER_RUNNING, true, false, -EAGAIN, nullptr},
                {"inactive", UNIT_LOADED, UNIT_INACTIVE, FREEZER_RUNNING, true, false, -ENOEXEC,
                 "Unit cannot be reloaded because it is inactive."},
                {"activating", UNIT_LOADED, UNIT_ACTIVATING, FREEZER_RUNNING, true, false, -ENOEXEC,
                 "Unit cannot be reloaded because it is inactive."},
                {"frozen", UNIT_LOADED, UNIT_ACTIVE, FREEZER_FROZEN, true, false, -EDEADLK, nullptr},
                {"the type's answer", UNIT_LOADED, UNIT_ACTIVE, FREEZER_RUNNING, true, false, 3, nullptr},
        };
        // Kept aside because the "cannot reload" row sets the table entry to null, and the rows
        // after it need the operation back.
        auto reload = table().reload;
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                Unit *u = loaded("a.service");
                u->load_state = row.load;
                answers_of(u).active_state = row.state;
                answers_of(u).reload_result = 3;
                u->freezer_state = row.freezer;
                table().reload = row.has_reload ? reload : nullptr;
                std::string log = capture_log([&] { EXPECT_EQ(unit_reload(u), row.r); });
                // Rows without a message check the reverse, that the complaint about an inactive
                // unit was not logged for another reason of refusal.
                if (row.logged)
                        EXPECT_LOGGED(log, row.logged);
                else
                        EXPECT_EQ(log.find("cannot be reloaded"), std::string::npos) << log;
                unit_free(u);
                vxtest::scripted_answers().clear();
        }
        table().reload = reload;
}

// A type without a reload operation still counts as reloadable if the unit passes reloads on to
// another one. A can_reload hook, where the type has one, overrules that.
TEST_F(UnitStartTest, CanReloadThroughPropagation) {
        Unit *u = loaded("a.service"), *b = loaded("b.service");
        auto reload = table().reload;
        // Both units lose the operation, as they share the table. The true results below can then
        // come from nothing but the dependency.
        table().reload = nullptr;
        EXPECT_FALSE(unit_can_reload(u));
        EXPECT_FALSE(unit_job_is_applicable(u, JOB_RELOAD));
        ASSERT_GE(unit_add_dependency(u, UNIT_PROPAGATES_RELOAD_TO, b, true, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(unit_can_reload(u));
        EXPECT_TRUE(unit_job_is_applicable(u, JOB_TRY_RELOAD));
        // The dependency is still there, so this false shows that the hook's answer goes before
        // it.
        table().can_reload = [](Unit *) { return false; };
        EXPECT_FALSE(unit_can_reload(u));
        table().can_reload = nullptr;
        table().reload = reload;
}

// The flags pile up from top to bottom, so each block is read together with those set before it.
// The main point is the difference between what a unit can do, what a manual request may ask for,
// and which jobs apply to it.
TEST_F(UnitStartTest, CapabilitiesAndApplicableJobs) {
        Unit *u = loaded("a.service");
        EXPECT_TRUE(unit_can_start(u));
        EXPECT_TRUE(unit_can_stop(u));
        EXPECT_FALSE(unit_can_isolate(u));
        u->allow_isolate = true;
        EXPECT_TRUE(unit_can_isolate_refuse_manual(u));
        // Affects the manual variants and leaves unit_can_start() true. Isolating includes
        // starting, so the manual isolate is refused as well, although allow_isolate is still set.
        u->refuse_manual_start = true;
        EXPECT_TRUE(unit_can_start(u));
        EXPECT_FALSE(unit_can_start_refuse_manual(u));
        EXPECT_FALSE(unit_can_isolate_refuse_manual(u));
        u->refuse_manual_stop = true;
        EXPECT_FALSE(unit_can_stop_refuse_manual(u));

        // A once-only unit cannot be started again once it left the inactive state.
        table().once_only = true;
        // Restart and reload-or-start stop being applicable, but a plain start job still is: its
        // refusal is left to unit_start(), which answers -ESTALE for such a unit once it is
        // inactive again.
        dual_timestamp_now(&u->inactive_exit_timestamp);
        EXPECT_FALSE(unit_can_start(u));
        EXPECT_FALSE(unit_job_is_applicable(u, JOB_RESTART));
        EXPECT_FALSE(unit_job_is_applicable(u, JOB_RELOAD_OR_START));
        EXPECT_TRUE(unit_job_is_applicable(u, JOB_START));
        table().once_only = false;

        // A perpetual unit cannot be stopped, which rules out the stop job and the try-restart
        // job. The jobs in the loop below involve no stop and still apply.
        u->perpetual = true;
        EXPECT_FALSE(unit_can_stop(u));
        EXPECT_FALSE(unit_job_is_applicable(u, JOB_STOP));
        EXPECT_FALSE(unit_job_is_applicable(u, JOB_TRY_RESTART));
        for (int t : {JOB_START, JOB_VERIFY_ACTIVE, JOB_NOP, JOB_RELOAD, JOB_TRY_RELOAD, JOB_RELOAD_OR_START})
                EXPECT_TRUE(unit_job_is_applicable(u, t)) << job_type_to_string(static_cast<JobType>(t));

        // The load state changes unit_can_start() but not whether a start job applies, the same
        // split as for the once-only unit above.
        u->load_state = UNIT_NOT_FOUND;
        EXPECT_FALSE(unit_can_start(u));
        EXPECT_TRUE(unit_job_is_applicable(u, JOB_START));
        // _JOB_TYPE_MAX is the first value outside the valid range. The assertion aborts the
        // process, so the death test lets it happen in a child and matches the text it prints.
        EXPECT_DEATH(unit_job_is_applicable(u, _JOB_TYPE_MAX), "j >= 0 && j < _JOB_TYPE_MAX");
}

TEST_F(UnitStartTest, PendingTests) {
        Unit *u = loaded("a.service");
        struct Row {
                UnitActiveState state;
                bool inactive_or_pending, active_or_pending;
        };
        // No job is queued, so the state alone decides. Deactivating counts as inactive and
        // activating as active, while maintenance belongs to neither side: the two functions are
        // not each other's opposite.
        const Row rows[] = {
                {UNIT_INACTIVE, true, false},   {UNIT_FAILED, true, false},       {UNIT_DEACTIVATING, true, false},
                {UNIT_ACTIVE, false, true},     {UNIT_RELOADING, false, true},    {UNIT_ACTIVATING, false, true},
                {UNIT_REFRESHING, false, true}, {UNIT_MAINTENANCE, false, false},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(unit_active_state_to_string(row.state));
                answers_of(u).active_state = row.state;
                EXPECT_EQ(unit_inactive_or_pending(u), row.inactive_or_pending);
                EXPECT_EQ(unit_active_or_pending(u), row.active_or_pending);
        }
        EXPECT_FALSE(unit_stop_pending(u));
        EXPECT_FALSE(unit_will_restart_default(u));
}

TEST_F(UnitStartTest, Clean) {
        Unit *u = loaded("a.service");
        // Starts as ALL so that the NONE expected below has to be written by unit_can_clean(). A
        // type without a clean operation gives an empty mask and success there, but -EOPNOTSUPP
        // from unit_clean().
        ExecCleanMask mask = EXEC_CLEAN_ALL;
        EXPECT_EQ(unit_clean(u, EXEC_CLEAN_STATE), -EOPNOTSUPP);
        EXPECT_EQ(unit_can_clean(u, &mask), 0);
        EXPECT_EQ(mask, EXEC_CLEAN_NONE);

        table().clean = [](Unit *, ExecCleanMask) { return 4; };
        table().can_clean = [](Unit *, ExecCleanMask *ret) {
                *ret = EXEC_CLEAN_CACHE;
                return 0;
        };
        // An empty mask is refused with -EUNATCH, and the 4 on the next line is the type's own
        // answer.
        EXPECT_EQ(unit_clean(u, EXEC_CLEAN_NONE), -EUNATCH);
        EXPECT_EQ(unit_clean(u, EXEC_CLEAN_STATE), 4);
        EXPECT_EQ(unit_can_clean(u, &mask), 0);
        EXPECT_EQ(mask, EXEC_CLEAN_CACHE);
        // Of the states tried here, cleaning is allowed in the inactive one; even a failed unit is
        // busy. The second check shows that an empty mask is noticed before the state is.
        for (UnitActiveState s : {UNIT_FAILED, UNIT_ACTIVE, UNIT_DEACTIVATING}) {
                answers_of(u).active_state = s;
                EXPECT_EQ(unit_clean(u, EXEC_CLEAN_STATE), -EBUSY) << unit_active_state_to_string(s);
                EXPECT_EQ(unit_clean(u, EXEC_CLEAN_NONE), -EUNATCH);
        }
        answers_of(u).active_state = UNIT_INACTIVE;
        // An improper load state also makes the unit busy. unit_can_clean() reports it as success
        // with NONE, without using the hook's CACHE; mask still held CACHE from before, so the
        // NONE is newly written.
        u->load_state = UNIT_BAD_SETTING;
        EXPECT_EQ(unit_clean(u, EXEC_CLEAN_STATE), -EBUSY);
        EXPECT_EQ(unit_can_clean(u, &mask), 0);
        EXPECT_EQ(mask, EXEC_CLEAN_NONE);
        table().clean = nullptr;
        table().can_clean = nullptr;
}

// Goes through the refusals of unit_can_live_mount() first, and then those that depend on the
// moment: the active state and a job in progress. The error's name and message are what a bus
// client would see; the log has its own wording.
TEST_F(UnitStartTest, LiveMount) {
        Unit *u = loaded("a.service");
        {
                vx_bus_error e = {};
                EXPECT_EQ(unit_can_live_mount(u, &e), -EOPNOTSUPP);
                EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.NotSupported");
                EXPECT_STREQ(e.message, "Live mounting not supported by unit type 'service'");
                vx_bus_error_free(&e);
        }
        // The 9 stands for the type's answer and comes back at the very end, once nothing is in
        // the way any more.
        table().live_mount = [](Unit *, const char *, const char *, vx_bus_message *, MountInNamespaceFlags,
                                const MountOptions *, vx_bus_error *) { return 9; };
        // A null error pointer is accepted here, as it is in the last call of the test.
        EXPECT_EQ(unit_can_live_mount(u, nullptr), 0);
        u->load_state = UNIT_NOT_FOUND;
        {
                vx_bus_error e = {};
                EXPECT_EQ(unit_can_live_mount(u, &e), -ENOENT);
                EXPECT_STREQ(e.message, "Unit 'a.service' not loaded, cannot live mount");
                vx_bus_error_free(&e);
        }
        u->load_state = UNIT_LOADED;

        struct Row {
                UnitActiveState state;
                bool job;
                // Two rows share the UnitBusy name, so it takes the message and the log line to
                // tell a running live mount from a queued job.
                const char *name, *message, *logged;
        };
        const Row rows[] = {
                {UNIT_INACTIVE, false, "org.freedesktop.vexmora1.UnitInactive",
                 "Live mounting '/a' on '/b' for unit 'a.service' cannot be scheduled: unit not active",
                 "Unit not active, cannot perform live mount."},
                {UNIT_REFRESHING, false, "org.freedesktop.vexmora1.UnitBusy",
                 "Live mounting '/a' on '/b' for unit 'a.service' cannot be scheduled: another live mount in progress",
                 "Unit already live mounting, refusing further requests."},
                {UNIT_ACTIVE, true, "org.freedesktop.vexmora1.UnitBusy",
                 "Live mounting '/a' on '/b' for unit 'a.service' cannot be scheduled: another operation in progress",
                 "Unit already has a job in progress, cannot live mount"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                answers_of(u).active_state = row.state;
                Job *j = nullptr;
                // The job is hung on the unit directly, without a queue or transaction, since its
                // mere presence is what has to cause the refusal.
                if (row.job) {
                        j = job_new(u, JOB_RELOAD);
                        ASSERT_NE(j, nullptr);
                        u->job = j;
                }
                vx_bus_error e = {};
                std::string log = capture_log([&] {
                        EXPECT_LT(unit_live_mount(u, "/a", "/b", nullptr, MountInNamespaceFlags(0), nullptr, &e), 0);
                });
                EXPECT_STREQ(e.name, row.name);
                EXPECT_STREQ(e.message, row.message);
                EXPECT_LOGGED(log, row.logged);
                vx_bus_error_free(&e);
                if (j) {
                        // Taken off the unit before the job is freed, so that u->job does not
                        // point to freed memory in the rest of the test or in TearDown().
                        u->job = nullptr;
                        job_free(j);
                }
        }
        // A reloading unit can be live-mounted, unlike a refreshing one, and the call gets through
        // to the type.
        answers_of(u).active_state = UNIT_RELOADING;
        EXPECT_EQ(unit_live_mount(u, "/a", "/b", nullptr, MountInNamespaceFlags(0), nullptr, nullptr), 9);
        table().live_mount = nullptr;
}

// Covers the three stages of a timer's target: none at all, one that is not loaded, and one that
// is. The first two share -ENOENT, so the log line has to tell them apart.
TEST_F(UnitStartTest, TriggerLoaded) {
        Unit *t = loaded("a.timer");
        std::string log = capture_log([&] { EXPECT_EQ(unit_test_trigger_loaded(t), -ENOENT); });
        EXPECT_LOGGED(log, "Refusing to start, no unit to trigger.");
        // Made with make_unit() and not loaded(), because the next check needs a target that
        // exists but is not loaded.
        Unit *s = vxtest::make_unit(m, "a.service");
        ASSERT_GE(unit_add_dependency(t, UNIT_TRIGGERS, s, true, UNIT_DEPENDENCY_IMPLICIT), 0);
        log = capture_log([&] { EXPECT_EQ(unit_test_trigger_loaded(t), -ENOENT); });
        EXPECT_LOGGED(log, "Refusing to start, unit a.service to trigger not loaded.");
        s->load_state = UNIT_LOADED;
        EXPECT_EQ(unit_test_trigger_loaded(t), 0);
}

// Looks for the condition that explains a refused start. Plain conditions must each hold, whereas
// of the trigger conditions one is enough, so a failed trigger is to blame only when no trigger
// held.
TEST_F(UnitStartTest, FailedConditionToBlame) {
        struct Row {
                const char *what;
                std::vector<std::pair<const char *, bool>> clauses; // path, trigger
                int blamed;                                         // index, -1 for none
        };
        // "/" exists and the other paths do not. In the second row both fail, and the plain one at
        // index 1 is blamed though the trigger comes first. In the third no plain one failed, so
        // it is the first failed trigger, again index 1. In the last row "/" satisfies the trigger
        // group and nothing is to blame.
        const Row rows[] = {
                {"plain failure", {{"/", false}, {kMissing, false}}, 1},
                {"plain before a failed trigger", {{kMissing, true}, {kMissing, false}}, 1},
                {"only failed triggers", {{"/", false}, {kMissing, true}, {"/nonexistent/2", true}}, 1},
                {"one trigger held", {{kMissing, true}, {"/", true}}, -1},
        };
        Unit *u = loaded("a.service");
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                u->conditions = condition_free_list_type(u->conditions, _CONDITION_TYPE_INVALID);
                for (auto &[path, trigger] : row.clauses)
                        add_condition(&u->conditions, path, trigger);
                // This start is more than a check: it tests the conditions and stores a result in
                // each, and unit_find_failed_condition() reads those results afterwards.
                EXPECT_EQ(unit_start(u, nullptr), row.blamed < 0 ? 0 : -ECOMM);
                Condition *want = nullptr;
                if (row.blamed >= 0) {
                        // Walks to the expected node, since the comparison is by address: for
                        // index 1 that is one step from the head.
                        want = u->conditions;
                        for (int i = 0; i < row.blamed; i++)
                                want = want->next;
                }
                EXPECT_EQ(unit_find_failed_condition(u), want);
        }
        // The blame walk takes the stored results: a held trigger clears a failed group.
        u->condition_result = false;
        // The list is still that of the last row, one missing and one held trigger, so no
        // condition is blamed even though condition_result now says that they failed.
        EXPECT_EQ(unit_find_failed_condition(u), nullptr);
}

// Translates a unit's load state into an errno and a bus error. UNIT_ERROR passes on the stored
// load_error, here -EACCES with its system text; stub and merged, which are not expected at this
// point, share one message under NoSuchUnit.
TEST_F(UnitStartTest, ValidateLoadState) {
        struct Row {
                UnitLoadState state;
                int load_error;
                int r;
                const char *name, *message;
        };
        const Row rows[] = {
                {UNIT_LOADED, 0, 0, nullptr, nullptr},
                {UNIT_NOT_FOUND, 0, -ENOENT, "org.freedesktop.vexmora1.NoSuchUnit", "Unit a.service not found."},
                {UNIT_BAD_SETTING, 0, -ENOEXEC, "org.freedesktop.vexmora1.BadUnitSetting",
                 "Unit a.service has a bad unit file setting."},
                {UNIT_ERROR, -EACCES, -EACCES, nullptr,
                 "Unit a.service failed to load properly, please adjust/correct and reload service manager: "
                 "Permission denied"},
                {UNIT_MASKED, 0, -ERFKILL, "org.freedesktop.vexmora1.UnitMasked", "Unit a.service is masked."},
                {UNIT_STUB, 0, -ENOENT, "org.freedesktop.vexmora1.NoSuchUnit",
                 "Unexpected load state of unit a.service"},
                {UNIT_MERGED, 0, -ENOENT, "org.freedesktop.vexmora1.NoSuchUnit",
                 "Unexpected load state of unit a.service"},
        };
        Unit *u = loaded("a.service");
        for (const Row &row : rows) {
                SCOPED_TRACE(unit_load_state_to_string(row.state));
                u->load_state = row.state;
                u->load_error = row.load_error;
                // Starts empty for each row. For the loaded unit it has to stay so: name and
                // message are then null, which EXPECT_STREQ accepts as equal to the null in the
                // row.
                vx_bus_error e = {};
                EXPECT_EQ(bus_unit_validate_load_state(u, &e), row.r);
                // A load error's name is the errno's own.
                if (row.state == UNIT_ERROR)
                        EXPECT_EQ(vx_bus_error_get_errno(&e), EACCES);
                else
                        EXPECT_STREQ(e.name, row.name);
                EXPECT_STREQ(e.message, row.message);
                vx_bus_error_free(&e);
        }
        // The loop ends with UNIT_MERGED, so the unit is set back to loaded before TearDown()
        // frees it.
        u->load_state = UNIT_LOADED;
}

} // namespace
