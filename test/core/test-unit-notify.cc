// State changes of units on a test-run manager with a scripted unit type and the real job engine: job
// completion, timestamps, what a reloading manager leaves alone, retroactive jobs, OnSuccess= and
// OnFailure=, emergency actions, notifications and the deferred re-checks.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "audit-fd.h"
#include "context-unit.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "unit-queue.h"
#include "unit.h"

namespace {

using vxtest::answers_of;
using vxtest::capture_log;

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// As members, the scripted types outlive the manager that TearDown() frees. The timer type is
// created able to trigger, which the test with a UNIT_TRIGGERS dependency builds on.
struct UnitNotifyTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        Manager *m = nullptr;

        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }

        // The unit is marked loaded without any file, and the state is only what the scripted type
        // will answer. No notification is sent, so timestamps start at zero and no job or queue
        // reacts to the starting state.
        Unit *unit(const std::string &name, UnitActiveState state = UNIT_INACTIVE) {
                Unit *u = vxtest::make_unit(m, name.c_str());
                if (u) {
                        u->load_state = UNIT_LOADED;
                        answers_of(u).active_state = state;
                }
                return u;
        }
        // Puts a job in place by hand, without a transaction, so that a test can choose its type
        // and state freely. The entry in m->jobs is needed because job_lookup() finds jobs there
        // by id. job_install() must return the same job; another pointer would mean it was folded
        // into one the unit already had.
        Job *install(Unit *u, JobType t, JobState state = JOB_RUNNING) {
                Job *j = job_new(u, t);
                EXPECT_NE(j, nullptr);
                EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                EXPECT_EQ(job_install(j), j);
                job_set_state(j, state);
                return j;
        }
        // ASSERT works only in functions returning void, and it leaves just this helper: the
        // calling test goes on after a failure here.
        void depend(Unit *a, UnitDependency d, Unit *b) {
                ASSERT_GE(unit_add_dependency(a, d, b, true, UNIT_DEPENDENCY_FILE), 0);
        }
        // What a type's state-setting operation does: the new state first, then the report.
        static void change(Unit *u, UnitActiveState os, UnitActiveState ns,
                           UnitNotifyFlags flags = UnitNotifyFlags(0)) {
                // Code reached from unit_notify() may ask the type for the state again. If the
                // answer were changed afterwards, it would still see the old state and decide
                // against the arguments it was given.
                answers_of(u).active_state = ns;
                unit_notify(u, os, ns, flags);
        }
        // Empties the queues the re-checks fill, so that a test sees what one change put there.
        void clear_queues() {
                while (unit_queue_pop<UnitQueue::StartWhenUpheld>(m)) {
                }
                while (unit_queue_pop<UnitQueue::StopWhenBound>(m)) {
                }
                while (unit_queue_pop<UnitQueue::StopWhenUnneeded>(m)) {
                }
                while (unit_queue_pop<UnitQueue::Gc>(m)) {
                }
                while (unit_queue_pop<UnitQueue::ReleaseResources>(m)) {
                }
        }
        // Reads the unit's present job only, so a job that has finished and one that was never
        // queued both come out as "none".
        static std::string job_of(Unit *u) { return u->job ? std::string(job_type_to_string(u->job->type)) : "none"; }
};

// One clock being set is enough; a timestamp counts as unset only when both are zero.
bool is_set(const DualTimestamp &ts) {
        return ts.realtime != 0 || ts.monotonic != 0;
}

TEST_F(UnitNotifyTest, ProcessJobTable) {
        struct Row {
                JobType type;
                JobState state;
                UnitActiveState ns;
                bool reload_success;
                const char *outcome; // "kept", or the result the job finished with
                // What unit_process_job() returns: true when the new state is not what the job was
                // working towards, which is what lets the caller react to it as a change nobody
                // asked for.
                bool unexpected;
        };
        // State and result are judged separately. A running start job that ends in UNIT_INACTIVE
        // is done and still unexpected, while one in UNIT_MAINTENANCE is unexpected and kept. A
        // waiting start job is kept on UNIT_FAILED, since it has not begun, yet a waiting verify
        // job finishes as soon as the unit is up. The reload flag decides for an active unit, but
        // cannot turn UNIT_FAILED into success.
        const Row rows[] = {
                {JOB_START, JOB_RUNNING, UNIT_ACTIVE, false, "done", false},
                {JOB_VERIFY_ACTIVE, JOB_WAITING, UNIT_REFRESHING, false, "done", false},
                {JOB_START, JOB_RUNNING, UNIT_INACTIVE, false, "done", true},
                {JOB_START, JOB_RUNNING, UNIT_FAILED, false, "failed", true},
                {JOB_START, JOB_RUNNING, UNIT_MAINTENANCE, false, "kept", true},
                {JOB_START, JOB_RUNNING, UNIT_DEACTIVATING, false, "kept", true},
                {JOB_START, JOB_RUNNING, UNIT_ACTIVATING, false, "kept", false},
                {JOB_START, JOB_WAITING, UNIT_FAILED, false, "kept", false},
                {JOB_RELOAD, JOB_RUNNING, UNIT_ACTIVE, true, "done", false},
                {JOB_RELOAD, JOB_RUNNING, UNIT_ACTIVE, false, "failed", false},
                {JOB_RELOAD, JOB_RUNNING, UNIT_RELOADING, false, "kept", false},
                {JOB_RELOAD, JOB_RUNNING, UNIT_ACTIVATING, false, "kept", false},
                {JOB_RELOAD, JOB_RUNNING, UNIT_INACTIVE, false, "done", true},
                {JOB_RELOAD, JOB_RUNNING, UNIT_FAILED, true, "failed", true},
                {JOB_RELOAD, JOB_RUNNING, UNIT_MAINTENANCE, false, "kept", true},
                {JOB_RELOAD, JOB_WAITING, UNIT_ACTIVE, true, "kept", false},
                {JOB_STOP, JOB_RUNNING, UNIT_FAILED, false, "done", false},
                {JOB_STOP, JOB_WAITING, UNIT_INACTIVE, false, "done", false},
                {JOB_STOP, JOB_RUNNING, UNIT_DEACTIVATING, false, "kept", false},
                {JOB_STOP, JOB_RUNNING, UNIT_ACTIVATING, false, "failed", true},
                {JOB_RESTART, JOB_RUNNING, UNIT_ACTIVE, false, "failed", true},
                {JOB_STOP, JOB_WAITING, UNIT_ACTIVE, false, "kept", false},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(job_type_to_string(row.type)) + " " + job_state_to_string(row.state) + " " +
                             unit_active_state_to_string(row.ns) + (row.reload_success ? " reload ok" : ""));
                Unit *u = unit("a.service", row.ns);
                Job *j = install(u, row.type, row.state);
                // A job that finishes is gone after the call, so its id is saved first and looked
                // up afterwards. The pointer j may be used again only in the "kept" branch, once
                // the lookup has returned it.
                JobId id = job_id(j);
                bool unexpected = false;
                std::string log = capture_log([&] { unexpected = unit_process_job(j, row.ns, row.reload_success); });
                EXPECT_EQ(unexpected, row.unexpected);
                Job *left = job_lookup(m, id);
                if (std::string(row.outcome) == "kept") {
                        ASSERT_EQ(left, j);
                        // A waiting job is given its turn again.
                        EXPECT_EQ(j->in_run_queue, row.state == JOB_WAITING);
                } else {
                        EXPECT_EQ(left, nullptr);
                        EXPECT_LOGGED(log, std::string("finished, result=") + row.outcome);
                }
                // Order matters: a kept job still points at its unit, so jobs go before the unit.
                // The scripted answers are cleared last, so that the next row's a.service does not
                // inherit any.
                manager_clear_jobs(m);
                unit_free(u);
                vxtest::scripted_answers().clear();
        }
}

TEST_F(UnitNotifyTest, TimestampsByTransition) {
        struct Row {
                UnitActiveState os, ns;
                bool inactive_exit, active_enter, active_exit, inactive_enter;
        };
        // Stamps belong to crossings between groups of states, not to single states. UNIT_FAILED
        // counts as inactive and UNIT_RELOADING as active, so active to reloading sets none. A
        // jump without the phase between sets two at once: failed to active both leaves inactive
        // and enters active.
        const Row rows[] = {
                {UNIT_INACTIVE, UNIT_ACTIVATING, true, false, false, false},
                {UNIT_ACTIVATING, UNIT_ACTIVE, false, true, false, false},
                {UNIT_ACTIVE, UNIT_ACTIVE, false, false, false, false},
                {UNIT_ACTIVE, UNIT_RELOADING, false, false, false, false},
                {UNIT_ACTIVE, UNIT_DEACTIVATING, false, false, true, false},
                {UNIT_DEACTIVATING, UNIT_FAILED, false, false, false, true},
                {UNIT_FAILED, UNIT_ACTIVE, true, true, false, false},
                {UNIT_ACTIVE, UNIT_INACTIVE, false, false, true, true},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(unit_active_state_to_string(row.os)) + " -> " +
                             unit_active_state_to_string(row.ns));
                // Each row uses a new unit whose stamps are all zero, so a stamp found set can
                // only come from this one change.
                Unit *u = unit("a.service", row.os);
                change(u, row.os, row.ns);
                EXPECT_TRUE(is_set(u->state_change_timestamp));
                EXPECT_EQ(is_set(u->inactive_exit_timestamp), row.inactive_exit);
                EXPECT_EQ(is_set(u->active_enter_timestamp), row.active_enter);
                EXPECT_EQ(is_set(u->active_exit_timestamp), row.active_exit);
                EXPECT_EQ(is_set(u->inactive_enter_timestamp), row.inactive_enter);
                if (row.active_enter) {
                        // Both stamps have to come from one reading of the clock, so they must be
                        // equal and not merely close.
                        EXPECT_EQ(u->active_enter_timestamp.monotonic, u->state_change_timestamp.monotonic);
                }
                unit_free(u);
                vxtest::scripted_answers().clear();
        }
}

// Active to active: the bus signal, the console, trigger notification and the active-side queues, and
// only the state-change stamp.
TEST_F(UnitNotifyTest, ActiveToActive) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        Unit *timer = unit("t.timer", UNIT_ACTIVE);
        Unit *upheld = unit("up.service", UNIT_INACTIVE);
        depend(timer, UNIT_TRIGGERS, u);
        depend(u, UNIT_UPHOLDS, upheld);
        // Two conditions put u itself into queues later: this BindsTo= for the stop-when-bound
        // queue, and the flag set next for the stop-when-unneeded queue.
        depend(u, UNIT_BINDS_TO, unit("base.service", UNIT_ACTIVE));
        u->stop_when_unneeded = true;
        timers.table().trigger_notify = [](Unit *t, Unit *other) {
                vxtest::scripted_events().push_back(std::string("trigger ") + t->id + " " + other->id);
        };
        services.table().needs_console = [](Unit *) { return true; };
        // Events and queues are emptied only after the set-up, because the event list is compared
        // as a whole and the queue flags must stem from the change alone.
        vxtest::scripted_events().clear();
        clear_queues();

        change(u, UNIT_ACTIVE, UNIT_ACTIVE);
        EXPECT_TRUE(u->on_console);
        // The manager keeps a count while the unit keeps a flag. The flag records whether this
        // unit is in the count, so that it is added once and taken off once.
        EXPECT_EQ(m->n_on_console, 1u);
        EXPECT_EQ(vxtest::scripted_events(), std::vector<std::string>{"trigger t.timer a.service"});
        EXPECT_TRUE(upheld->in_start_when_upheld_queue);
        EXPECT_TRUE(u->in_stop_when_unneeded_queue);
        EXPECT_TRUE(u->in_stop_when_bound_queue);
        EXPECT_TRUE(is_set(u->state_change_timestamp));
        EXPECT_FALSE(is_set(u->active_enter_timestamp));
        EXPECT_FALSE(is_set(u->inactive_exit_timestamp));

        // Leaving gives the console reference back.
        change(u, UNIT_ACTIVE, UNIT_INACTIVE);
        EXPECT_FALSE(u->on_console);
        EXPECT_EQ(m->n_on_console, 0u);
}

// While the manager reloads, only what describes the present state runs.
TEST_F(UnitNotifyTest, ReloadingManagerTouchesNoJobsOrTimes) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        Unit *req = unit("req.service", UNIT_INACTIVE);
        Unit *bound = unit("bound.service", UNIT_ACTIVE);
        Unit *on_failure = unit("rescue.service");
        depend(u, UNIT_REQUIRES, req);
        depend(bound, UNIT_BINDS_TO, u);
        depend(u, UNIT_ON_FAILURE, on_failure);
        // If the action ran, the objective would change; that is how its absence is checked below.
        u->failure_action = EMERGENCY_ACTION_POWEROFF_FORCE;
        u->markers = 3;
        // A running stop job would normally finish with "done" when its unit fails, as the job
        // table has it. Finding it still there therefore proves that jobs are not processed during
        // a reload.
        Job *j = install(u, JOB_STOP);
        JobId id = job_id(j);
        clear_queues();

        // Raised by hand only after the set-up, so that just the changes below are seen as
        // happening during a reload.
        m->n_reloading = 1;
        ManagerObjective objective = m->objective;
        std::string log = capture_log([&] { change(u, UNIT_ACTIVE, UNIT_FAILED); });
        EXPECT_EQ(job_lookup(m, id), j);
        EXPECT_FALSE(is_set(u->state_change_timestamp));
        EXPECT_FALSE(is_set(u->inactive_enter_timestamp));
        EXPECT_EQ(job_of(on_failure), "none");
        EXPECT_EQ(m->objective, objective);
        EXPECT_EQ(log.find("Triggering"), std::string::npos) << log;
        // The bookkeeping still runs.
        EXPECT_TRUE(set_contains(m->failed_units, u));
        EXPECT_EQ(u->markers, 0u);
        EXPECT_TRUE(bound->in_stop_when_bound_queue);

        // After a reload, an active unit whose job is gone pulls in nothing.
        manager_clear_jobs(m);
        // The counter is still 1. With it at 0, coming up without a job would start req.service,
        // since it is required, inactive and not ordered before u.
        change(u, UNIT_FAILED, UNIT_ACTIVE);
        EXPECT_EQ(job_of(req), "none");
        EXPECT_FALSE(set_contains(m->failed_units, u));
        // Put back by hand, so that TearDown() frees a manager that no longer counts as reloading.
        m->n_reloading = 0;
}

TEST_F(UnitNotifyTest, MarkersOnReloadAndStop) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        u->markers = 3;
        change(u, UNIT_ACTIVE, UNIT_RELOADING);
        // Starting a reload settles only the reload marker, so of the two bits in 3 the one asking
        // for a restart remains.
        EXPECT_EQ(u->markers, 1u << UNIT_MARKER_NEEDS_RESTART);
        u->markers = 3;
        // No marker is cleared this time because the unit was reloading already: only entering the
        // state counts. Going inactive then clears both.
        change(u, UNIT_RELOADING, UNIT_RELOADING);
        EXPECT_EQ(u->markers, 3u);
        change(u, UNIT_RELOADING, UNIT_INACTIVE);
        EXPECT_EQ(u->markers, 0u);
}

// A unit that comes up without a job pulls in what it requires and stops what it conflicts with; one
// that goes down unasked stops what is bound to it.
TEST_F(UnitNotifyTest, RetroactiveJobs) {
        Unit *u = unit("a.service");
        Unit *req = unit("req.service");
        Unit *before = unit("before.service");
        Unit *already = unit("already.service", UNIT_ACTIVATING);
        Unit *conflict = unit("conflict.service", UNIT_ACTIVE);
        Unit *bound = unit("bound.service", UNIT_ACTIVE);
        depend(u, UNIT_REQUIRES, req);
        depend(u, UNIT_REQUIRES, before);
        // Requires= combined with After= must start nothing: u is already up, so before.service
        // could no longer come first.
        depend(u, UNIT_AFTER, before);
        depend(u, UNIT_REQUIRES, already);
        depend(u, UNIT_CONFLICTS, conflict);
        depend(bound, UNIT_BINDS_TO, u);
        // Requires= pulls in with mode replace, Wants= with mode fail: a pending stop job is replaced
        // only for the first.
        Unit *req_stopping = unit("req-stopping.service"), *want_stopping = unit("want-stopping.service");
        depend(u, UNIT_REQUIRES, req_stopping);
        depend(u, UNIT_WANTS, want_stopping);
        // Both units get the same pending stop job, so the different outcomes can only come from
        // the kind of dependency.
        install(req_stopping, JOB_STOP, JOB_WAITING);
        install(want_stopping, JOB_STOP, JOB_WAITING);

        change(u, UNIT_INACTIVE, UNIT_ACTIVE);
        EXPECT_EQ(job_of(req_stopping), "start");
        EXPECT_EQ(job_of(want_stopping), "stop");
        EXPECT_EQ(job_of(req), "start");
        EXPECT_EQ(job_of(before), "none");
        EXPECT_EQ(job_of(already), "none");
        EXPECT_EQ(job_of(conflict), "stop");
        EXPECT_EQ(job_of(bound), "none");

        manager_clear_jobs(m);
        // u has no job, so leaving the active state counts as unexpected, and bound.service is
        // stopped as soon as u is deactivating, without waiting for it to be inactive. The jobs
        // were cleared before, so this stop job can only stem from this change.
        change(u, UNIT_ACTIVE, UNIT_DEACTIVATING);
        EXPECT_EQ(job_of(bound), "stop");

        // A change the unit's job asked for moves nobody.
        manager_clear_jobs(m);
        // The state is set back without a notification, so nothing reacts to it. The running start
        // job then makes the next change an expected one: it finishes the job and pulls in
        // nothing, although the dependencies are the same as in the first step.
        answers_of(u).active_state = UNIT_INACTIVE;
        install(u, JOB_START);
        change(u, UNIT_INACTIVE, UNIT_ACTIVE);
        EXPECT_EQ(job_of(u), "none");
        EXPECT_EQ(job_of(req), "none");
}

TEST_F(UnitNotifyTest, TerminationDependenciesAndActions) {
        struct Row {
                UnitActiveState os, ns;
                const char *on_success_job, *on_failure_job;
                ManagerObjective objective;
        };
        // FailureAction= powers off, SuccessAction= soft-reboots, both at once.
        const Row rows[] = {
                {UNIT_ACTIVE, UNIT_INACTIVE, "start", "none", MANAGER_SOFT_REBOOT},
                {UNIT_DEACTIVATING, UNIT_INACTIVE, "start", "none", MANAGER_SOFT_REBOOT},
                {UNIT_MAINTENANCE, UNIT_INACTIVE, "none", "none", MANAGER_SOFT_REBOOT},
                {UNIT_INACTIVE, UNIT_INACTIVE, "none", "none", MANAGER_OK},
                {UNIT_FAILED, UNIT_INACTIVE, "none", "none", MANAGER_OK},
                {UNIT_INACTIVE, UNIT_FAILED, "none", "start", MANAGER_POWEROFF},
                {UNIT_ACTIVE, UNIT_FAILED, "none", "start", MANAGER_POWEROFF},
                {UNIT_FAILED, UNIT_FAILED, "none", "none", MANAGER_OK},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(unit_active_state_to_string(row.os)) + " -> " +
                             unit_active_state_to_string(row.ns));
                Manager *um = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &um), 0);
                // Each row needs its own manager, because an objective set by an action would
                // carry over into the next row. Swapping it into m lets unit(), depend() and
                // job_of() work on it; swapping back below returns the fixture's manager to
                // TearDown().
                std::swap(m, um);
                m->objective = MANAGER_OK; // as once started
                Unit *u = unit("a.service", row.os);
                Unit *ok = unit("ok.service"), *bad = unit("bad.service");
                depend(u, UNIT_ON_SUCCESS, ok);
                depend(u, UNIT_ON_FAILURE, bad);
                // With the forced kinds the action shows directly in the manager's objective, so
                // no job or shutdown unit has to be looked for.
                u->success_action = EMERGENCY_ACTION_SOFT_REBOOT_FORCE;
                u->failure_action = EMERGENCY_ACTION_POWEROFF_FORCE;
                std::string log = capture_log([&] { change(u, row.os, row.ns); });
                EXPECT_EQ(job_of(ok), row.on_success_job);
                EXPECT_EQ(job_of(bad), row.on_failure_job);
                EXPECT_EQ(m->objective, row.objective);
                if (row.objective == MANAGER_POWEROFF) {
                        EXPECT_LOGGED(log, "unit a.service failed");
                } else if (row.objective == MANAGER_SOFT_REBOOT) {
                        EXPECT_LOGGED(log, "unit a.service succeeded");
                }
                std::swap(m, um);
                manager_free(um);
                vxtest::scripted_answers().clear();
        }
}

TEST_F(UnitNotifyTest, OnFailureEnqueueFailuresAreLoggedAndCounted) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        for (const char *name : {"x.service", "y.service", "z.service"}) {
                Unit *other = unit(name);
                // Set after unit() has marked it loaded. A masked unit refuses start jobs, so each
                // of the three requests fails, and the loop has to go on past every failure.
                other->load_state = UNIT_MASKED; // a start job cannot be had
                depend(u, UNIT_ON_FAILURE, other);
        }
        std::string log = capture_log([&] { unit_start_on_termination_deps(u, UNIT_ATOM_ON_FAILURE); });
        size_t first = log.find("Triggering OnFailure= dependencies.");
        ASSERT_NE(first, std::string::npos) << log;
        // The opening message belongs to the walk as a whole: with three dependencies it may still
        // appear only once.
        EXPECT_EQ(log.find("Triggering OnFailure= dependencies.", first + 1), std::string::npos) << log;
        for (const char *name : {"x.service", "y.service", "z.service"})
                EXPECT_LOGGED(log, std::string("Failed to enqueue OnFailure=") + name + " job, ignoring: ");
        // The number counts requests, not successes: all three failed and it still says 3.
        EXPECT_LOGGED(log, "Triggering OnFailure= dependencies done (3 jobs).");

        // A second unit with a single dependency covers the singular wording, and a request that
        // does succeed.
        Unit *one = unit("one.service", UNIT_ACTIVE);
        depend(one, UNIT_ON_SUCCESS, unit("next.service"));
        log = capture_log([&] { unit_start_on_termination_deps(one, UNIT_ATOM_ON_SUCCESS); });
        EXPECT_LOGGED(log, "Triggering OnSuccess= dependencies done (1 job).");
        EXPECT_EQ(job_of(manager_get_unit(m, "next.service")), "start");
}

// Queueing an OnFailure= job that loads its unit again may add dependencies to the failing unit: the
// walk must not trip over them.
TEST_F(UnitNotifyTest, OnFailureUnitReloadedOrderedAfterTheFailingUnit) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        Unit *handler = unit("handler.service");
        depend(u, UNIT_ON_FAILURE, handler);
        // Not loaded: the job request loads it, and its new file orders it after the failing unit.
        handler->load_state = UNIT_NOT_FOUND;
        // Any value other than the manager's present hash makes the earlier "not found" result out
        // of date, so the job request tries to load the unit again. With equal hashes that result
        // would stand and on_load would not run.
        handler->fragment_not_found_timestamp_hash = m->unit_dirs_timestamp_hash + 1;
        // Adding After= on the handler also stores Before= on u, so u's dependencies change while
        // they are being walked for OnFailure=.
        answers_of(handler).on_load = [u](Unit *h) {
                ASSERT_GE(unit_add_dependency(h, UNIT_AFTER, u, true, UNIT_DEPENDENCY_FILE), 0);
        };
        uint64_t generation = u->dependency_generation;
        change(u, UNIT_ACTIVE, UNIT_FAILED);
        // Proves that the case really occurred: had the dependencies of u stayed the same during
        // the walk, the test would pass without testing anything. The count of loads shows that
        // the handler was loaded once and not again after the change.
        EXPECT_NE(u->dependency_generation, generation);
        EXPECT_EQ(answers_of(handler).loads, 1u);
        EXPECT_EQ(job_of(handler), "start");
}

TEST_F(UnitNotifyTest, DeferredRechecks) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        Unit *unneeded = unit("unneeded.service", UNIT_ACTIVE);
        Unit *bound = unit("bound.service", UNIT_ACTIVE);
        Unit *upheld = unit("upheld.service");
        unneeded->stop_when_unneeded = true;
        u->stop_when_unneeded = true;
        depend(u, UNIT_REQUIRES, unneeded);
        depend(bound, UNIT_BINDS_TO, u);
        // base.service gives u something it is bound to, and upholder.service something that wants
        // it up. Without them u would have no reason to enter the stop-when-bound queue when
        // active or the start-when-upheld queue when inactive.
        depend(u, UNIT_BINDS_TO, unit("base.service", UNIT_ACTIVE));
        depend(u, UNIT_UPHOLDS, upheld);
        depend(unit("upholder.service", UNIT_ACTIVE), UNIT_UPHOLDS, u);

        clear_queues();
        change(u, UNIT_ACTIVE, UNIT_INACTIVE);
        EXPECT_TRUE(unneeded->in_stop_when_unneeded_queue);
        EXPECT_TRUE(bound->in_stop_when_bound_queue);
        EXPECT_TRUE(u->in_start_when_upheld_queue);
        EXPECT_TRUE(u->in_gc_queue);
        EXPECT_TRUE(u->in_release_resources_queue);
        // Upholding works only while the upholder is up. u has just gone down, so what it upholds
        // must not be queued, whereas u itself is, because its own upholder is active.
        EXPECT_FALSE(upheld->in_start_when_upheld_queue);

        clear_queues();
        change(u, UNIT_INACTIVE, UNIT_ACTIVE);
        EXPECT_TRUE(upheld->in_start_when_upheld_queue);
        EXPECT_TRUE(u->in_stop_when_unneeded_queue);
        EXPECT_TRUE(u->in_stop_when_bound_queue);
        EXPECT_FALSE(u->in_gc_queue);
        // The direction is reversed now: u is checked against what it binds to, while units bound
        // to u need no check, since it has just come up.
        EXPECT_FALSE(bound->in_stop_when_bound_queue);

        // Activating and deactivating queue nothing.
        clear_queues();
        change(u, UNIT_ACTIVE, UNIT_DEACTIVATING);
        EXPECT_FALSE(u->in_stop_when_unneeded_queue);
        EXPECT_FALSE(u->in_gc_queue);
}

// The supervisor hears of a unit coming up and going down, and the audit records pair up; a failed
// start without an activating phase sends neither the supervisor nor an audit stop record.
TEST_F(UnitNotifyTest, SupervisorAndAuditPairing) {
        services.table().notify_supervisor = true;
        // Audit records go nowhere: the socket is closed for good in this child before anything opens it.
        services.table().audit_start_message_type = 1130;
        services.table().audit_stop_message_type = 1131;
        // The closed audit socket and the changed environment stay confined to the child process,
        // so the other tests keep theirs.
        vxtest::run_in_child([&] {
                close_audit_fd();
                vxtest::NotifyReceiver supervisor(vxtest::NotifyReceiver::abstract_name());
                // The receiver is created first, as its address is what goes into the variable,
                // and the variable must be set before the first state change sends anything.
                setenv("NOTIFY_SOCKET", supervisor.address().c_str(), 1);
                Unit *u = unit("a.service");

                change(u, UNIT_INACTIVE, UNIT_ACTIVATING);
                change(u, UNIT_ACTIVATING, UNIT_ACTIVE);
                // The flag remembers that a start record was made and no stop record has followed
                // yet. Going inactive clears it, and the later failure must not set it again.
                EXPECT_TRUE(u->in_audit);
                change(u, UNIT_ACTIVE, UNIT_INACTIVE);
                EXPECT_FALSE(u->in_audit);
                // A start that fails at once, without activating: the supervisor was never told
                // that the unit came up again, so it must not be told that it went down.
                change(u, UNIT_INACTIVE, UNIT_FAILED);
                EXPECT_FALSE(u->in_audit);

                // Five states give two messages: one for reaching active, one for leaving it. The
                // third call is given a limited wait and has to come back empty.
                auto up = supervisor.next(), down = supervisor.next(), more = supervisor.next(200);
                ASSERT_TRUE(up && down);
                EXPECT_EQ(up->payload, "X_VEXMORA_UNIT_ACTIVE=a.service");
                EXPECT_EQ(down->payload, "X_VEXMORA_UNIT_INACTIVE=a.service");
                EXPECT_FALSE(more) << more->payload;
                unsetenv("NOTIFY_SOCKET");
        });
}

// A unit that only passes reloads on finishes its reload job at once.
TEST_F(UnitNotifyTest, ReloadOfAUnitThatOnlyPropagatesReloads) {
        Unit *u = unit("a.service", UNIT_ACTIVE);
        Unit *other = unit("b.service", UNIT_ACTIVE);
        depend(u, UNIT_PROPAGATES_RELOAD_TO, other);
        // The type now has no reload operation at all, so the unit can only pass the reload on to
        // b.service.
        services.table().reload = nullptr;
        EXPECT_EQ(unit_reload(u), 0);
        // Nothing was reloaded in the unit itself, but the stamp shows that a state change was
        // reported, and that report is what finishes a reload job.
        EXPECT_TRUE(is_set(u->state_change_timestamp));

        // The same once more through the job engine: the job starts out waiting, is run by the
        // dispatch, and the active-to-active report ends it as "done" within that same dispatch.
        // The id is saved because j is gone by then.
        Job *j = install(u, JOB_RELOAD, JOB_WAITING);
        JobId id = job_id(j);
        job_add_to_run_queue(j);
        std::string log = capture_log([&] { manager_dispatch_run_queue(m); });
        EXPECT_EQ(job_lookup(m, id), nullptr);
        EXPECT_LOGGED(log, "a.service/reload finished, result=done");
}

// The console is the type's to claim; without its answer the execution settings decide, and nobody
// inactive holds it.
TEST(UnitNeedsConsole, StateTypeAndSettings) {
        // Declared before the manager is made, and the manager is freed by hand at the end of the
        // test, so the type outlives it here too.
        vxtest::ContextUnitType sockets{UNIT_SOCKET};
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        struct Row {
                UnitActiveState state;
                int type_says; // -1: the type has no answer
                bool tty_reset;
                bool needs;
        };
        // The state is asked first: a failed unit gets no console even if its type says yes. Next
        // comes the type: its no beats tty_reset for an activating unit, and its yes needs no
        // setting. Only without an answer does tty_reset decide, as the two rows for UNIT_ACTIVE
        // with -1 show.
        const Row rows[] = {
                {UNIT_FAILED, 1, true, false},      {UNIT_INACTIVE, -1, true, false},
                {UNIT_ACTIVATING, 0, true, false},  {UNIT_DEACTIVATING, 1, false, true},
                {UNIT_ACTIVE, -1, true, true},      {UNIT_ACTIVE, -1, false, false},
                {UNIT_MAINTENANCE, -1, true, true},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(unit_active_state_to_string(row.state)) + " type " +
                             std::to_string(row.type_says) + (row.tty_reset ? " TTYReset=yes" : ""));
                vxtest::ContextUnit *c = vxtest::make_context_unit(m, "a.socket");
                ASSERT_NE(c, nullptr);
                answers_of(&c->meta).active_state = row.state;
                // A console tty is touched by resetting it; the default TTYPath= is the console.
                c->exec.tty_reset = row.tty_reset;
                // A null operation is how a type gives no answer, which is not the same as
                // answering no. The table is shared by all units of the type, so it is set anew
                // for every row.
                if (row.type_says < 0)
                        sockets.table().needs_console = nullptr;
                else if (row.type_says)
                        sockets.table().needs_console = [](Unit *) { return true; };
                else
                        sockets.table().needs_console = [](Unit *) { return false; };
                EXPECT_EQ(unit_needs_console(&c->meta), row.needs);
                unit_free(&c->meta);
                vxtest::scripted_answers().clear();
        }
        manager_free(m);
}

} // namespace
