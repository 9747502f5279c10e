// The unit queues: one entry per unit, the adders' conditions, the collector's test in its order, the
// automatic start and stop tests, releasing resources, coldplug and catch-up.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "job.h"
#include "live-child.h"
#include "log-capture.h"
#include "manager.h"
#include "pidref.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit-queue.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// Puts units on the manager's queues and checks what lets them on, what takes them off, and what
// the functions for collection, automatic start and stop, release and coldplug decide. The units
// are stand-alone objects whose active state and other answers a test scripts, and hooks in the
// service type's table count their calls in the globals here. Table-driven tests change one thing
// at a time and, where rows must not affect each other, undo it before the next. The cgroup test
// stands apart, with its own manager, a real cgroup tree and a live process.
unsigned type_gc_asked, type_coldplugs, type_catchups;
// What the type's coldplug hook returns; a negative errno plays a type that fails.
int type_coldplug_result;

// TearDown frees the manager while the service type, a member, is still there, since units of that
// type may remain in it until then.
struct UnitQueueTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        UnitQueueTest() {
                // The counters are globals and outlive the fixture, which is built anew for each
                // test, so they have to be reset here.
                type_gc_asked = type_coldplugs = type_catchups = 0;
                type_coldplug_result = 0;
                // The table takes plain function pointers, so the lambdas can capture nothing;
                // this is why counters and result are globals and the may_gc answer is looked up
                // from the unit.
                UnitVTable &t = services.table();
                t.may_gc = [](Unit *u) {
                        // Counting the calls lets a test show not just that a unit was refused,
                        // but that it was refused before its type was asked.
                        type_gc_asked++;
                        return vxtest::answers_of(u).may_gc;
                };
                t.coldplug = [](Unit *) {
                        type_coldplugs++;
                        return type_coldplug_result;
                };
                t.catchup = [](Unit *) { type_catchups++; };
        }
        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        Unit *unit(const char *name) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name);
                // The result is checked before the address of a member is taken, so that a failure
                // comes out as null.
                return u ? &u->meta : nullptr;
        }
        vxtest::ScriptedAnswers &answers(Unit *u) { return vxtest::answers_of(u); }
};

// A bus client on a broker of the test's own, for a tracker that holds one name; none where no broker
// can be run here.
struct Tracker {
        // The order of the members matters: they are destroyed from last to first, so the bus
        // connection is closed while its broker still runs, and the broker goes before its
        // directory.
        std::unique_ptr<vxtest::TempDir> dir;
        std::unique_ptr<vxtest::DbusBroker> broker;
        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        const char *name = nullptr;

        // Has to succeed before track() is used. False means there is no broker or the client got
        // no name, and callers then leave out the rows that need one.
        bool start() {
                if (!vxtest::DbusBroker::available())
                        return false;
                dir = std::make_unique<vxtest::TempDir>("vx-unit-queue-track");
                broker = std::make_unique<vxtest::DbusBroker>(dir->path());
                EXPECT_EQ(broker->connect_client(bus.put()), 0);
                // The name tracked is the client's own, which stays on the bus as long as its
                // connection is open. Nothing here frees it.
                EXPECT_GE(vx_bus_get_unique_name(bus.get(), &name), 0);
                return name;
        }
        void track(Unit *u) {
                // The field is overwritten, so the unit must not have a tracker yet; untrack()
                // gives the reference back.
                ASSERT_GE(vx_bus_track_new(bus.get(), &u->bus_track, nullptr, nullptr), 0);
                ASSERT_GE(vx_bus_track_add_name(u->bus_track, name), 0);
        }
        static void untrack(Unit *u) { u->bus_track = vx_bus_track_unref(u->bus_track); }
};

// Each row holds the collector back at its own step with every earlier step passing; the rows are in
// the order the steps are tested, and no row before the type's own is the type asked.
TEST_F(UnitQueueTest, MayGcInOrder) {
        Unit *u = unit("u.service");
        Unit *on_success = unit("on-success.service"), *on_failure = unit("on-failure.service");
        // Neither unit matters while it has no job. They are here for the two rows that give one
        // of them a job and expect u to be held back by it.
        ASSERT_EQ(unit_add_dependency(u, UNIT_ON_SUCCESS, on_success, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(u, UNIT_ON_FAILURE, on_failure, false, UNIT_DEPENDENCY_FILE), 1);
        Tracker tracker;
        bool have_bus = tracker.start();

        // Gives a pair of functions, one that fills a job slot and one that empties it. The slot
        // is a pointer to member, so the same helper serves job and nop_job. The undo clears the
        // slot before the job is freed, so the unit does not point to a freed job.
        auto with_job = [](Job *Unit::*slot, Unit *x, JobType t) {
                return std::pair<std::function<void()>, std::function<void()>>{
                        [=] { x->*slot = job_new(x, t); }, [=] { job_free(std::exchange(x->*slot, nullptr)); }};
        };
        auto state = [&](CollectMode mode, UnitActiveState s) {
                // The inner lambdas copy mode, s and u, because they run long after this call and
                // its parameters are gone. The undo goes back to the mode and state in which the
                // unit may be collected.
                return std::pair<std::function<void()>, std::function<void()>>{[=, this] {
                                                                                       u->collect_mode = mode;
                                                                                       answers(u).active_state = s;
                                                                               },
                                                                               [=, this] {
                                                                                       u->collect_mode =
                                                                                               COLLECT_INACTIVE;
                                                                                       answers(u).active_state =
                                                                                               UNIT_INACTIVE;
                                                                               }};
        };
        // Takes the two functions as they are, whatever they return; the wrapping lambdas drop the
        // result, so they fit a function that returns nothing.
        auto queue = [&](auto add, auto remove) {
                return std::pair<std::function<void()>, std::function<void()>>{[=] { add(u); }, [=] { remove(u); }};
        };
        struct Row {
                const char *what;
                std::pair<std::function<void()>, std::function<void()>> change; // do, undo
                bool want;
                bool needs_bus = false;
        };
        // A single row expects true: a failed unit is collected under inactive-or-failed, while
        // the same state is refused under the inactive mode.
        const Row rows[] = {
                {"job", with_job(&Unit::job, u, JOB_START), false},
                {"nop job", with_job(&Unit::nop_job, u, JOB_NOP), false},
                {"perpetual", {[&] { u->perpetual = true; }, [&] { u->perpetual = false; }}, false},
                {"cgroup empty queue",
                 queue(unit_queue_add<UnitQueue::CgroupEmpty>, unit_queue_remove<UnitQueue::CgroupEmpty>), false},
                {"cgroup OOM queue",
                 queue(unit_queue_add<UnitQueue::CgroupOom>, unit_queue_remove<UnitQueue::CgroupOom>), false},
                {"bus queue", queue(unit_queue_add<UnitQueue::Dbus>, unit_queue_remove<UnitQueue::Dbus>), false},
                {"tracked client", {[&] { tracker.track(u); }, [&] { Tracker::untrack(u); }}, false, true},
                {"inactive mode, failed", state(COLLECT_INACTIVE, UNIT_FAILED), false},
                {"inactive mode, activating", state(COLLECT_INACTIVE, UNIT_ACTIVATING), false},
                {"inactive-or-failed mode, failed", state(COLLECT_INACTIVE_OR_FAILED, UNIT_FAILED), true},
                {"inactive-or-failed mode, deactivating", state(COLLECT_INACTIVE_OR_FAILED, UNIT_DEACTIVATING), false},
                {"OnSuccess= unit with a job", with_job(&Unit::job, on_success, JOB_START), false},
                {"OnFailure= unit with a nop job", with_job(&Unit::nop_job, on_failure, JOB_NOP), false},
                {"the type says no", {[&] { answers(u).may_gc = false; }, [&] { answers(u).may_gc = true; }}, false},
        };
        // The starting point: with nothing in the way the unit may be collected, so a refusal in a
        // row comes from that row's own change.
        ASSERT_TRUE(unit_may_gc(u));
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                if (r.needs_bus && !have_bus)
                        continue; // no broker here to track a client with
                type_gc_asked = 0;
                r.change.first();
                EXPECT_EQ(unit_may_gc(u), r.want);
                // The type is asked last, so a refusal at an earlier step must leave the counter
                // at 0. The row where the type itself refuses is exempt, and so is the row that
                // expects true.
                if (!r.want && strcmp(r.what, "the type says no") != 0) {
                        EXPECT_EQ(type_gc_asked, 0u);
                }
                unit_add_to_gc_queue(u);
                // The queue follows the same decision. The unit is taken off again straight away,
                // or its membership would leak into the next row: after the one row that expects
                // true, the deactivating row would find in_gc_queue still set.
                EXPECT_EQ(u->in_gc_queue, r.want);
                (void) unit_queue_remove<UnitQueue::Gc>(u);
                r.change.second();
                // Checks that the undo worked, since a leftover would make later rows pass for the
                // wrong reason.
                EXPECT_TRUE(unit_may_gc(u));
        }
        // A unit on its way out is not queued for collection again.
        unit_add_to_cleanup_queue(u);
        unit_add_to_gc_queue(u);
        EXPECT_FALSE(u->in_gc_queue);
        EXPECT_EQ(collect_mode_from_string("inactive-or-failed"), COLLECT_INACTIVE_OR_FAILED);
        // An unknown name gives the invalid value and not some default mode.
        EXPECT_EQ(collect_mode_from_string("always"), _COLLECT_MODE_INVALID);
}

// The collector waits for a unit's cgroup to run empty: a real cgroup2 tree with a live process in it.
TEST(UnitQueueCgroupTest, MayGcWaitsForPopulatedCgroup) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                // Flushes the cached answer, so that the cgroup layout set up for this test is the
                // one seen.
                ASSERT_GE(cg_unified_cached(true), 0);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                Unit *u = &vxtest::add_context_unit(m, "busy.service")->meta;
                EXPECT_TRUE(unit_may_gc(u)); // no cgroup runtime yet

                // Held by pointer, so that the process can be ended in the middle of the test.
                auto child = std::make_unique<vxtest::LiveChild>();
                // The unit's cgroup has to exist before a process can be moved into it.
                ASSERT_EQ(unit_realize_cgroup(u), 0);
                Set *pids = set_new(&pidref_hash_ops);
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, child->pid()), 0);
                // The set stores the address of p, not a copy. So p has to stay alive while the
                // set is in use, and it is released separately once the set is gone.
                ASSERT_EQ(set_put(pids, &p), 1);
                EXPECT_EQ(unit_attach_pids_to_cgroup(u, pids, nullptr), 1);
                set_free(pids);
                pidref_done(&p);
                // The answer is 0 with a process inside, 1 once the cgroup is empty and
                // -EOWNERDEAD when the runtime has no path. Only the 0 holds the collector back;
                // the error does not.
                EXPECT_EQ(unit_cgroup_is_empty(u), 0);
                EXPECT_FALSE(unit_may_gc(u));

                child.reset(); // reaped: the cgroup holds nothing
                EXPECT_EQ(unit_cgroup_is_empty(u), 1);
                EXPECT_TRUE(unit_may_gc(u));
                unit_release_cgroup(u, /* drop_cgroup_runtime= */ false); // a runtime without a path
                EXPECT_EQ(unit_cgroup_is_empty(u), -EOWNERDEAD);
                EXPECT_TRUE(unit_may_gc(u));
                manager_free(m);
        });
}

// Each adder, asked twice under its condition, leaves its queue with one entry; freeing the unit takes
// it off every queue.
TEST_F(UnitQueueTest, AddersQueueOnce) {
        Unit *u = unit("u.service"), *other = unit("other.service");
        // These two dependencies are what the "stop when bound" and "start when upheld" rows work
        // on: u is bound to other, and other upholds u.
        ASSERT_EQ(unit_add_dependency(u, UNIT_BINDS_TO, other, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(other, UNIT_UPHOLDS, u, false, UNIT_DEPENDENCY_FILE), 1);
        Tracker tracker;
        bool have_bus = tracker.start();

        // The head and tail functions read the manager's queue each time they are called, so the
        // same rows serve before and after the unit is freed.
        struct Row {
                const char *what;
                std::function<void()> set_up;
                void (*add)(Unit *);
                std::function<Unit *()> head, tail;
        };
// Expands to two lambdas and so fills both the head and tail members of a row.
#define HEAD_TAIL(field) [&] { return m->field.head; }, [&] { return m->field.tail; }
        // The set-ups are not undone, so the order of the rows is part of the test. The unit is a
        // stub for the load queue and loaded from then on. Collection comes before the bus row,
        // whose tracker would hold the collector back. The upheld row needs a unit that is not
        // active, the two stop rows an active one. Cleanup is last, since a unit on its way out is
        // no longer queued for collection.
        const Row rows[] = {
                {"load", [&] { u->load_state = UNIT_STUB; }, unit_add_to_load_queue, HEAD_TAIL(load_queue)},
                {"gc", [&] { u->load_state = UNIT_LOADED; }, unit_add_to_gc_queue, HEAD_TAIL(gc_unit_queue)},
                {"target deps", nullptr, unit_add_to_target_deps_queue, HEAD_TAIL(target_deps_queue)},
                {"bus", [&] { tracker.track(u); }, unit_add_to_dbus_queue, HEAD_TAIL(dbus_unit_queue)},
                {"release resources", nullptr, unit_submit_to_release_resources_queue,
                 HEAD_TAIL(release_resources_queue)},
                {"start when upheld", nullptr, unit_submit_to_start_when_upheld_queue,
                 HEAD_TAIL(start_when_upheld_queue)},
                {"stop when bound", [&] { answers(u).active_state = UNIT_ACTIVE; },
                 unit_submit_to_stop_when_bound_queue, HEAD_TAIL(stop_when_bound_queue)},
                {"stop when unneeded", [&] { u->stop_when_unneeded = true; }, unit_submit_to_stop_when_unneeded_queue,
                 HEAD_TAIL(stop_when_unneeded_queue)},
                {"cleanup", nullptr, unit_add_to_cleanup_queue, HEAD_TAIL(cleanup_queue)},
        };
#undef HEAD_TAIL
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Without a tracker nobody is listening, and the adder would not queue the unit.
                if (r.add == unit_add_to_dbus_queue && !have_bus)
                        continue;
                if (r.set_up)
                        r.set_up();
                r.add(u);
                r.add(u);
                // Head and tail being the same unit means the queue holds exactly one entry, so
                // the second call added nothing.
                EXPECT_EQ(r.head(), u);
                EXPECT_EQ(r.tail(), u);
        }
        (void) unit_queue_add<UnitQueue::CgroupEmpty>(u);
        (void) unit_queue_add<UnitQueue::CgroupOom>(u);
        (void) unit_queue_add_tail<UnitQueue::CgroupRealize>(u);
        if (have_bus)
                Tracker::untrack(u);
        // Kept only to compare addresses after the unit is freed; it must not be dereferenced. For
        // the same reason the loop below calls head alone and no set_up, which would write to u.
        const Unit *gone = u;
        unit_free(u); // other, no longer referenced, may be queued for collection now
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // The queue need not be empty, only without the freed unit.
                EXPECT_NE(r.head(), gone);
        }
        EXPECT_TRUE(m->cgroup_empty_queue.empty() && m->cgroup_oom_queue.empty() && m->cgroup_realize_queue.empty());
}

// All queues add at the head; a pop clears the membership, so the unit may come back.
TEST_F(UnitQueueTest, AddAtHeadAndPop) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        // The queue, head first, goes through these states: a; then b, a; then a after the pop;
        // then b, a again; and finally b alone once a is removed from the tail.
        unit_add_to_target_deps_queue(a);
        unit_add_to_target_deps_queue(b);
        EXPECT_EQ(m->target_deps_queue.first(), b);
        EXPECT_EQ(unit_queue_pop<UnitQueue::TargetDeps>(m), b);
        EXPECT_FALSE(b->in_target_deps_queue);
        EXPECT_TRUE(a->in_target_deps_queue);
        unit_add_to_target_deps_queue(b);
        EXPECT_EQ(m->target_deps_queue.first(), b);
        EXPECT_TRUE(unit_queue_remove<UnitQueue::TargetDeps>(a));
        // Removing a unit that is not queued does nothing and says so by returning false.
        EXPECT_FALSE(unit_queue_remove<UnitQueue::TargetDeps>(a));
        EXPECT_EQ(m->target_deps_queue.tail, b);
}

// With nobody listening, no signal is queued and a later subscriber is not sent UnitNew; a stub never
// counts as announced.
TEST_F(UnitQueueTest, BusQueueWithNobodyListening) {
        Unit *u = unit("u.service");
        unit_add_to_dbus_queue(u);
        EXPECT_FALSE(u->in_dbus_queue);
        EXPECT_TRUE(m->dbus_unit_queue.empty());
        // The flag is set although nothing was sent.
        EXPECT_TRUE(u->sent_dbus_new_signal);

        Unit *stub = &vxtest::make_context_unit(m, "stub.service")->meta;
        // For a stub the flag stays off as well as the queue empty, so its announcement is still
        // to come.
        unit_add_to_dbus_queue(stub);
        EXPECT_FALSE(stub->in_dbus_queue);
        EXPECT_FALSE(stub->sent_dbus_new_signal);
}

TEST_F(UnitQueueTest, LoadQueueTakesTypedStubsOnly) {
        Unit *u = &vxtest::make_context_unit(m, "stub.service")->meta;
        // Has the bare size of a Unit and was given no name, so it has no type that could load it;
        // the adder must turn it away.
        Unit *typeless = unit_new(m, sizeof(Unit));
        ASSERT_NE(typeless, nullptr);
        unit_add_to_load_queue(typeless);
        EXPECT_FALSE(typeless->in_load_queue);
        unit_free(typeless);
        Unit *loaded = unit("loaded.service");
        // Already loaded, so there is nothing left to do for it on this queue.
        unit_add_to_load_queue(loaded);
        EXPECT_FALSE(loaded->in_load_queue);
        unit_add_to_load_queue(u);
        EXPECT_TRUE(u->in_load_queue);
}

TEST_F(UnitQueueTest, AutomaticQueuesNameTheDecidingUnit) {
        Unit *u = unit("u.service"), *other = unit("other.service"), *wanter = unit("wanter.service");
        // A reference to the scripted answers of u: writing to it changes what u reports from then
        // on, in all three parts of this test.
        vxtest::ScriptedAnswers &a = answers(u);

        // StopWhenUnneeded=: only an active, reloading or refreshing unit is submitted.
        u->stop_when_unneeded = true;
        a.active_state = UNIT_ACTIVATING;
        unit_submit_to_stop_when_unneeded_queue(u);
        EXPECT_FALSE(u->in_stop_when_unneeded_queue);
        EXPECT_FALSE(unit_is_unneeded(u)); // not exactly active
        // Submitting and deciding have different rules: three states get a unit on the queue, but
        // it counts as unneeded only when it is exactly active.
        a.active_state = UNIT_ACTIVE;
        unit_submit_to_stop_when_unneeded_queue(u);
        EXPECT_TRUE(u->in_stop_when_unneeded_queue);
        EXPECT_TRUE(unit_is_unneeded(u));
        ASSERT_EQ(unit_add_dependency(wanter, UNIT_WANTS, u, false, UNIT_DEPENDENCY_FILE), 1);
        EXPECT_TRUE(unit_is_unneeded(u)); // wanted only by an inactive unit
        // Reloading counts as being up, so the wanter now needs u.
        answers(wanter).active_state = UNIT_RELOADING;
        EXPECT_FALSE(unit_is_unneeded(u));
        answers(wanter).active_state = UNIT_FAILED;
        // A failed unit does not need u by itself, but with a job pending it does; once the job is
        // gone, u is unneeded again.
        wanter->job = job_new(wanter, JOB_START);
        EXPECT_FALSE(unit_is_unneeded(u));
        job_free(std::exchange(wanter->job, nullptr));
        EXPECT_TRUE(unit_is_unneeded(u));

        // BindsTo=: bound by an inactive or failed unit without a job, which is named.
        Unit *culprit = u;
        // The pointer starts out as u, not null, so finding null afterwards shows that a negative
        // answer clears it.
        EXPECT_FALSE(unit_is_bound_by_inactive(u, &culprit));
        EXPECT_EQ(culprit, nullptr);
        unit_submit_to_stop_when_bound_queue(u);
        EXPECT_FALSE(u->in_stop_when_bound_queue); // nothing it is bound to
        ASSERT_EQ(unit_add_dependency(u, UNIT_BINDS_TO, other, false, UNIT_DEPENDENCY_FILE), 1);
        unit_submit_to_stop_when_bound_queue(u);
        EXPECT_TRUE(u->in_stop_when_bound_queue);
        // Failed is treated like inactive for this purpose.
        answers(other).active_state = UNIT_FAILED;
        EXPECT_TRUE(unit_is_bound_by_inactive(u, &culprit));
        EXPECT_EQ(culprit, other);
        // A caller that does not want the name may pass null.
        EXPECT_TRUE(unit_is_bound_by_inactive(u, nullptr));
        // With a job pending on other, its state is not final, and u does not yet count as bound
        // by an inactive unit.
        other->job = job_new(other, JOB_START);
        EXPECT_FALSE(unit_is_bound_by_inactive(u, &culprit));
        job_free(std::exchange(other->job, nullptr));

        // Upholds=: an inactive or failed unit upheld by an active one, which is named.
        ASSERT_EQ(unit_add_dependency(other, UNIT_UPHOLDS, u, false, UNIT_DEPENDENCY_FILE), 1);
        unit_submit_to_start_when_upheld_queue(u); // u is active
        EXPECT_FALSE(u->in_start_when_upheld_queue);
        a.active_state = UNIT_FAILED;
        // Getting on the queue takes the state of u and the dependency only. Whether the upholding
        // unit is up is not looked at yet: other is still failed here, so the decision below is
        // negative.
        unit_submit_to_start_when_upheld_queue(u);
        EXPECT_TRUE(u->in_start_when_upheld_queue);
        EXPECT_FALSE(unit_is_upheld_by_active(u, &culprit)); // other is failed
        EXPECT_EQ(culprit, nullptr);
        // Refreshing counts as active for the upholding unit, and the answer then names it.
        answers(other).active_state = UNIT_REFRESHING;
        EXPECT_TRUE(unit_is_upheld_by_active(u, &culprit));
        EXPECT_EQ(culprit, other);
}

// Released only when nothing may still need them; a type without its own release is still queued when
// its runtime directories are kept across restarts only, and they go.
TEST_F(UnitQueueTest, ReleaseResources) {
        Unit *u = unit("u.service");
        struct Row {
                const char *what;
                std::function<void()> change, undo;
        };
        // Each undo puts u back to a state without job, perpetual flag or activity, so that one
        // reason at a time stands in the way.
        const Row refusals[] = {
                {"job", [&] { u->job = job_new(u, JOB_START); }, [&] { job_free(std::exchange(u->job, nullptr)); }},
                {"perpetual", [&] { u->perpetual = true; }, [&] { u->perpetual = false; }},
                {"active", [&] { answers(u).active_state = UNIT_ACTIVE; },
                 [&] { answers(u).active_state = UNIT_INACTIVE; }},
                {"deactivating", [&] { answers(u).active_state = UNIT_DEACTIVATING; },
                 [&] { answers(u).active_state = UNIT_INACTIVE; }},
        };
        for (const Row &r : refusals) {
                SCOPED_TRACE(r.what);
                r.change();
                unit_release_resources(u);
                // The counter runs over the whole test: 0 after each refused attempt and 1 after
                // the first one that goes through.
                EXPECT_EQ(answers(u).releases, 0u);
                r.undo();
        }
        // Failed is as good as inactive here: the unit is down, so its resources may go.
        answers(u).active_state = UNIT_FAILED;
        unit_release_resources(u);
        EXPECT_EQ(answers(u).releases, 1u);

        // Runtime directories are removed from a temporary file system only: a private /tmp.
        vxtest::run_in_private_tmp([&] {
                // With this prefix the directory named "kept" below is /tmp/kept, the one made on
                // the next line.
                ASSERT_GE(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], "/tmp"), 0);
                ASSERT_EQ(mkdir("/tmp/kept", 0755), 0);
                ExecContext *c = unit_get_exec_context(u);
                ASSERT_GE(exec_directory_add(&c->directories[EXEC_DIRECTORY_RUNTIME], "kept", nullptr,
                                             ExecDirectoryFlags(0)),
                          0);
                // Without the type's own hook, only the runtime directories can give a reason to
                // queue the unit.
                services.table().release_resources = nullptr;
                unit_submit_to_release_resources_queue(u);
                EXPECT_FALSE(u->in_release_resources_queue); // nothing to release
                // Kept across restarts only: the directory survives a restart but has to go when
                // the unit is released. This setting alone makes the same call queue the unit.
                c->runtime_directory_preserve_mode = EXEC_PRESERVE_RESTART;
                unit_submit_to_release_resources_queue(u);
                EXPECT_TRUE(u->in_release_resources_queue);
                // Returns the number of units handled.
                EXPECT_EQ(manager_dispatch_release_resources_queue(m), 1u);
                EXPECT_FALSE(u->in_release_resources_queue);
                struct stat st;
                EXPECT_EQ(stat("/tmp/kept", &st), -1);
                // ENOENT shows that the directory is gone, and not that the stat failed for some
                // other reason.
                EXPECT_EQ(errno, ENOENT);
        });
}

// Once per unit; every step runs after an error and the first error comes back.
TEST_F(UnitQueueTest, ColdplugOnceEveryStep) {
        Unit *u = unit("u.service");
        // A reference in the form of a unique bus name. This manager has no API bus to track it
        // on, so coldplug logs that and drops it.
        ASSERT_EQ(strv_extend(&u->deserialized_refs, ":1.42"), 0);
        Job *j = job_new(u, JOB_START);
        ASSERT_NE(j, nullptr);
        ASSERT_EQ(job_install(j), j);
        // The job is installed but not queued to run, so finding it on the run queue later shows
        // that coldplug put it there.
        ASSERT_FALSE(j->in_run_queue);
        // Makes the type's step fail, with the job's step still to come after it.
        type_coldplug_result = -EIO;

        std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_coldplug(u), -EIO); });
        EXPECT_LOGGED(log, "u.service: No API bus to track the 1 deserialized bus references on, dropping them.");
        EXPECT_EQ(u->deserialized_refs, nullptr);
        EXPECT_EQ(type_coldplugs, 1u);
        EXPECT_TRUE(j->in_run_queue); // the job came back after the type's error
        EXPECT_TRUE(u->coldplugged);

        type_coldplug_result = 0;
        // The returned 0 alone would prove little, as the hook would now return 0 too; the counter
        // still at 1 shows that the type was not asked again.
        EXPECT_EQ(unit_coldplug(u), 0);
        EXPECT_EQ(type_coldplugs, 1u);

        unit_catchup(u);
        EXPECT_EQ(type_catchups, 1u);
        // Taken off the unit before it is freed, so that the unit does not keep a pointer to it
        // when the manager is torn down.
        job_uninstall(j);
        job_free(j);
}

} // namespace
