// The unit freezer: who may be frozen, the refusals in their order, the state a request moves a unit to,
// the kernel's confirmation with the answer to the waiting call, and real freezing in a sandboxed cgroup
// tree with children that count while they run.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bus-client.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "cgroup-util.h"
#include "context-unit.h"
#include "death-text.h"
#include "files.h"
#include "frozen-unit.h"
#include "job.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "scripted-unit.h"
#include "unit-dependency.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// Still sets the cgroup tree up, so that units' cgroups are realized and their events read.
constexpr ManagerTestRunFlags kWithCgroups = MANAGER_TEST_DONT_OPEN_EXECUTOR;

constexpr FreezerState kStates[] = {FREEZER_RUNNING,          FREEZER_FREEZING,
                                    FREEZER_FROZEN,           FREEZER_FREEZING_BY_PARENT,
                                    FREEZER_FROZEN_BY_PARENT, FREEZER_THAWING};

// The kernel's freezer as the manager finds it: the cgroup2 layout, init.scope's freeze file.
void ensure_freezer() {
        ASSERT_GE(cg_unified_cached(true), 0);
        if (mkdir("/sys/fs/cgroup/init.scope", 0755) < 0) {
                ASSERT_EQ(errno, EEXIST);
        }
        ASSERT_TRUE(cg_freezer_supported());
}

struct UnitFreezerTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ContextUnitType scopes{UNIT_SCOPE};
        Manager *m = nullptr;

        UnitFreezerTest() {
                // The cgroup freezer is what the real types use as their freezer operation.
                for (vxtest::ContextUnitType *t : {&services, &slices, &scopes})
                        t->table().freezer_action = unit_cgroup_freezer_action;
        }
        ~UnitFreezerTest() override { manager_free(m); }

        void make_manager(ManagerTestRunFlags flags = kMinimal) {
                if (flags == kWithCgroups) {
                        ASSERT_GE(cg_unified_cached(true), 0);
                }
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, flags, &m), 0);
        }
        // A loaded unit in the active state given, in slice when one is named.
        Unit *add(const char *name, const char *slice = nullptr, UnitActiveState state = UNIT_ACTIVE) {
                vxtest::ContextUnit *c = vxtest::add_context_unit(m, name, slice);
                if (!c)
                        return nullptr;
                vxtest::answers_of(&c->meta).active_state = state;
                return &c->meta;
        }
        Unit *realized(const char *name, const char *slice = nullptr) {
                Unit *u = add(name, slice);
                EXPECT_EQ(unit_realize_cgroup(u), 0);
                return u;
        }
        vxtest::ContextUnitType &type_of(Unit *u) {
                return u->type == UNIT_SLICE ? slices : u->type == UNIT_SCOPE ? scopes : services;
        }
        void give_job(Unit *u) {
                Job *j = job_new(u, JOB_START);
                ASSERT_NE(j, nullptr);
                ASSERT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                ASSERT_EQ(job_install(j), j);
        }
};

// Every action from every state, with the slice running or frozen: where the unit goes and where it ends.
TEST_F(UnitFreezerTest, NextStateTable) {
        make_manager();
        add("s.slice");
        Unit *u = add("a.service", "s.slice"), *s = manager_get_unit(m, "s.slice"), *lone = add("lone.service");
        constexpr FreezerState R = FREEZER_RUNNING, F = FREEZER_FREEZING, Z = FREEZER_FROZEN,
                               PF = FREEZER_FREEZING_BY_PARENT, PZ = FREEZER_FROZEN_BY_PARENT, T = FREEZER_THAWING;
        struct Case {
                FreezerAction action;
                FreezerState current, next_parent_running, next_parent_frozen;
        };
        const Case cases[] = {
                {FREEZER_FREEZE, R, F, F},
                {FREEZER_FREEZE, F, F, F},
                {FREEZER_FREEZE, Z, Z, Z},
                {FREEZER_FREEZE, PF, F, F},
                {FREEZER_FREEZE, PZ, Z, Z},
                {FREEZER_FREEZE, T, F, F},
                {FREEZER_THAW, R, R, R},
                {FREEZER_THAW, F, T, PF},
                {FREEZER_THAW, Z, T, PZ},
                {FREEZER_THAW, PF, PF, PF},
                {FREEZER_THAW, PZ, PZ, PZ},
                {FREEZER_THAW, T, T, T},
                {FREEZER_PARENT_FREEZE, R, PF, PF},
                {FREEZER_PARENT_FREEZE, F, F, F},
                {FREEZER_PARENT_FREEZE, Z, Z, Z},
                {FREEZER_PARENT_FREEZE, PF, PF, PF},
                {FREEZER_PARENT_FREEZE, PZ, PZ, PZ},
                {FREEZER_PARENT_FREEZE, T, PF, PF},
                {FREEZER_PARENT_THAW, R, R, R},
                {FREEZER_PARENT_THAW, F, F, F},
                {FREEZER_PARENT_THAW, Z, Z, Z},
                {FREEZER_PARENT_THAW, PF, T, T},
                {FREEZER_PARENT_THAW, PZ, T, T},
                {FREEZER_PARENT_THAW, T, T, T},
        };
        // The objective is where the next state ends, held by the slice or not.
        auto objective_of = [&](FreezerState next) { return IN_SET(next, R, T) ? R : Z; };
        for (const Case &c : cases) {
                for (FreezerState parent : kStates) {
                        SCOPED_TRACE(testing::Message()
                                     << "action " << c.action << " from " << freezer_state_to_string(c.current)
                                     << ", slice " << freezer_state_to_string(parent));
                        u->freezer_state = c.current;
                        s->freezer_state = parent;
                        FreezerState next, objective;
                        unit_next_freezer_state(u, c.action, &next, &objective);
                        FreezerState want = IN_SET(parent, R, T) ? c.next_parent_running : c.next_parent_frozen;
                        EXPECT_EQ(next, want);
                        EXPECT_EQ(objective, objective_of(want));
                }
                // No slice counts as a running one.
                lone->freezer_state = c.current;
                FreezerState next, objective;
                unit_next_freezer_state(lone, c.action, &next, &objective);
                EXPECT_EQ(next, c.next_parent_running) << c.action << " " << freezer_state_to_string(c.current);
        }
}

using UnitFreezerDeathTest = UnitFreezerTest;

TEST_F(UnitFreezerDeathTest, OutOfRange) {
        make_manager();
        Unit *u = add("a.service");
        FreezerState next, objective;
        EXPECT_DEATH(unit_next_freezer_state(u, _FREEZER_ACTION_MAX, &next, &objective),
                     vxtest::assertion_failed("action >= 0 && action < _FREEZER_ACTION_MAX"));
        EXPECT_DEATH(unit_set_freezer_state(u, _FREEZER_STATE_MAX),
                     vxtest::assertion_failed("state >= 0 && state < _FREEZER_STATE_MAX"));
}

// A change is logged and offered to the bus queue once; the same state again does neither. (With nobody
// listening the queue only marks the unit announced: that mark shows the offer.)
TEST_F(UnitFreezerTest, SetStateOnce) {
        make_manager();
        Unit *u = add("a.service");
        u->sent_dbus_new_signal = false;
        std::string log = vxtest::capture_log([&] { unit_set_freezer_state(u, FREEZER_FREEZING); });
        EXPECT_LOGGED(log, "a.service: Freezer state changed running -> freezing");
        EXPECT_TRUE(u->sent_dbus_new_signal);
        u->sent_dbus_new_signal = false;
        log = vxtest::capture_log([&] { unit_set_freezer_state(u, FREEZER_FREEZING); });
        EXPECT_EQ(log.find("Freezer state changed"), std::string::npos) << log;
        EXPECT_FALSE(u->sent_dbus_new_signal);
}

TEST_F(UnitFreezerTest, CanFreeze) {
        make_manager();
        static bool type_says;
        struct Case {
                const char *name;
                bool freezer, ask_type, type_answer, expected;
        };
        const Case cases[] = {
                {"-.slice", true, false, false, false},    // never the root slice
                {"init.scope", true, true, true, false},   // nor the manager's own scope
                {"a.service", true, false, false, true},   // a freezer and nobody to ask
                {"b.service", false, false, false, false}, // no freezer
                {"c.slice", true, true, false, false},     // the type says no, freezer or not
                {"d.slice", false, true, true, true},      // the type says yes
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Unit *u = add(c.name);
                ASSERT_NE(u, nullptr);
                UnitVTable &t = type_of(u).table();
                t.freezer_action = c.freezer ? unit_cgroup_freezer_action : nullptr;
                t.can_freeze = c.ask_type ? +[](Unit *) { return type_says; } : nullptr;
                type_says = c.type_answer;
                EXPECT_EQ(unit_can_freeze(u), c.expected);
        }
}

// Each refusal also breaks every later check, so that the order shows.
TEST_F(UnitFreezerTest, Refusals) {
        with_layout(Layout::Full, [&] {
                ensure_freezer();
                make_manager();
                slices.table().can_freeze = [](Unit *u) { return !unit_has_name(u, "deny.slice"); };
                struct Case {
                        const char *name;
                        FreezerAction action;
                        FreezerState state;
                        UnitActiveState active;
                        bool job;
                        int expected;
                };
                const Case cases[] = {
                        {"init.scope", FREEZER_FREEZE, FREEZER_FREEZING, UNIT_ACTIVATING, true, -EOPNOTSUPP},
                        {"-.slice", FREEZER_THAW, FREEZER_THAWING, UNIT_ACTIVATING, true, -EOPNOTSUPP},
                        {"deny.slice", FREEZER_FREEZE, FREEZER_RUNNING, UNIT_ACTIVE, false, -EOPNOTSUPP},
                        {"job.service", FREEZER_FREEZE, FREEZER_FREEZING, UNIT_ACTIVATING, true, -EBUSY},
                        {"starting.service", FREEZER_THAW, FREEZER_THAWING, UNIT_ACTIVATING, false, -EHOSTDOWN},
                        {"stopped.service", FREEZER_FREEZE, FREEZER_RUNNING, UNIT_INACTIVE, false, -EHOSTDOWN},
                        {"freezing.service", FREEZER_FREEZE, FREEZER_FREEZING, UNIT_ACTIVE, false, -EALREADY},
                        {"parent.service", FREEZER_FREEZE, FREEZER_FREEZING_BY_PARENT, UNIT_ACTIVE, false, -EALREADY},
                        {"thawing.service", FREEZER_THAW, FREEZER_THAWING, UNIT_ACTIVE, false, -EALREADY},
                        {"held.service", FREEZER_THAW, FREEZER_FROZEN_BY_PARENT, UNIT_ACTIVE, false, -EDEADLK},
                        {"holding.service", FREEZER_THAW, FREEZER_FREEZING_BY_PARENT, UNIT_ACTIVE, false, -EDEADLK},
                        // No cgroup: the type settles the state at once.
                        {"plain.service", FREEZER_FREEZE, FREEZER_RUNNING, UNIT_ACTIVE, false, 0},
                        {"thawed.service", FREEZER_THAW, FREEZER_RUNNING, UNIT_ACTIVE, false, 0},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        Unit *u = add(c.name, nullptr, c.active);
                        ASSERT_NE(u, nullptr);
                        u->freezer_state = c.state;
                        if (c.job)
                                give_job(u);
                        EXPECT_EQ(unit_freezer_action(u, c.action), c.expected);
                }
                EXPECT_EQ(manager_get_unit(m, "plain.service")->freezer_state, FREEZER_FROZEN);

                // Not loaded, although active.
                Unit *u = add("masked.service");
                u->load_state = UNIT_MASKED;
                EXPECT_EQ(unit_freezer_action(u, FREEZER_FREEZE), -EHOSTDOWN);

                // The type's own error comes back as it is.
                services.table().freezer_action = [](Unit *, FreezerAction) { return -EIO; };
                EXPECT_EQ(unit_freezer_action(add("broken.service"), FREEZER_FREEZE), -EIO);
        });
        // A tree without the kernel's freezer.
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager();
                EXPECT_EQ(unit_freezer_action(add("a.service"), FREEZER_FREEZE), -EOPNOTSUPP);
        });
}

// A client's Freeze or Thaw call waiting on a unit, over a socket pair.
struct PendingCall {
        vxtest::DirectPair pair;
        uint64_t cookie = 0;

        explicit PendingCall(Unit *u) {
                pair.run();
                OwnedBusMessage call =
                        pair.new_call("/org/freedesktop/vexmora1/unit/a", "org.freedesktop.vexmora1.Unit", "Freeze");
                EXPECT_EQ(vx_bus_send(pair.client.get(), call.get(), &cookie), 1);
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                u->pending_freezer_invocation = got.release();
        }
        // The answer's error name, "" for a plain return.
        std::string answer() {
                OwnedBusMessage a = pair.answer_to(cookie);
                if (!a)
                        return "(none)";
                const vx_bus_error *e = vx_bus_message_get_error(a.get());
                return e ? e->name : "";
        }
};

// The kernel's report against the transition the unit is in: the state it settles on, what is logged and
// how the waiting call is answered.
TEST_F(UnitFreezerTest, Complete) {
        make_manager();
        Unit *u = add("a.service");
        constexpr const char *kCancelled = "org.freedesktop.vexmora1.FreezeCancelled";
        struct Case {
                FreezerState state, kernel, result;
                const char *logged, *answer;
        };
        const Case cases[] = {
                {FREEZER_FREEZING, FREEZER_FROZEN, FREEZER_FROZEN, "Unit now frozen.", ""},
                {FREEZER_FREEZING, FREEZER_RUNNING, FREEZER_RUNNING, "Unit now thawed.", kCancelled},
                {FREEZER_THAWING, FREEZER_RUNNING, FREEZER_RUNNING, "Unit now thawed.", ""},
                {FREEZER_THAWING, FREEZER_FROZEN, FREEZER_FROZEN, "Unit now frozen.", kCancelled},
                {FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT, "Unit now frozen-by-parent.",
                 ""},
                {FREEZER_FREEZING_BY_PARENT, FREEZER_RUNNING, FREEZER_RUNNING, "Unit now thawed.", kCancelled},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message()
                             << freezer_state_to_string(c.state) << " told " << freezer_state_to_string(c.kernel));
                u->freezer_state = c.state;
                PendingCall call(u);
                std::string log = vxtest::capture_log([&] { unit_freezer_complete(u, c.kernel); });
                EXPECT_EQ(u->freezer_state, c.result);
                EXPECT_LOGGED(log, std::string("a.service: ") + c.logged);
                EXPECT_EQ(u->pending_freezer_invocation, nullptr);
                EXPECT_EQ(call.answer(), c.answer);
        }
        // Nobody waiting: settled all the same.
        u->freezer_state = FREEZER_FREEZING;
        unit_freezer_complete(u, FREEZER_FROZEN);
        EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
}

// A client's freeze stops the processes and its thaw lets them go on; a second freeze while the first is
// on its way is refused; a thaw behind the unit's back while it freezes cancels the waiting call.
TEST_F(UnitFreezerTest, RealFreezeAndThaw) {
        with_layout(Layout::Full, [&] {
                ensure_freezer();
                make_manager(kWithCgroups);
                realized("p.slice");
                Unit *u = realized("a.service", "p.slice");
                vxtest::CountingChild counter(vxtest::unit_cgroup_dir(u));
                ASSERT_TRUE(counter.counting());

                PendingCall freeze(u);
                ASSERT_EQ(unit_freezer_action(u, FREEZER_FREEZE), 1);
                EXPECT_EQ(u->freezer_state, FREEZER_FREEZING);
                EXPECT_EQ(unit_freezer_action(u, FREEZER_FREEZE), -EALREADY);
                std::string log = vxtest::capture_log([&] { vxtest::settle_frozen(u, "1"); });
                EXPECT_LOGGED(log, "a.service: Unit now frozen.");
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                EXPECT_EQ(freeze.answer(), "");
                EXPECT_FALSE(counter.counting());

                PendingCall thaw(u);
                ASSERT_EQ(unit_freezer_action(u, FREEZER_THAW), 1);
                EXPECT_EQ(u->freezer_state, FREEZER_THAWING);
                log = vxtest::capture_log([&] { vxtest::settle_frozen(u, "0"); });
                EXPECT_LOGGED(log, "a.service: Unit now thawed.");
                EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                EXPECT_EQ(thaw.answer(), "");
                EXPECT_TRUE(counter.counting());

                // Thawed behind the unit's back before it read the confirmation.
                PendingCall cancelled(u);
                ASSERT_EQ(unit_freezer_action(u, FREEZER_FREEZE), 1);
                vxtest::write_file(vxtest::unit_cgroup_dir(u) + "/cgroup.freeze", "0");
                vxtest::settle_frozen(u, "0");
                EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                EXPECT_EQ(cancelled.answer(), "org.freedesktop.vexmora1.FreezeCancelled");
                EXPECT_TRUE(counter.counting());
        });
}

// The slice's freeze and the unit's own: which one holds the unit, and who may let it go.
TEST_F(UnitFreezerTest, RealFreezeInSlice) {
        with_layout(Layout::Full, [&] {
                ensure_freezer();
                make_manager(kWithCgroups);
                Unit *s = realized("p.slice");
                Unit *u = realized("a.service", "p.slice");
                vxtest::CountingChild counter(vxtest::unit_cgroup_dir(u));
                ASSERT_TRUE(counter.counting());
                // What the slice's freezer does: its own cgroup first, then each member.
                auto slice_does = [&](FreezerAction a, const char *value) {
                        ASSERT_EQ(unit_cgroup_freezer_action(s, a), 1);
                        vxtest::settle_frozen(s, value);
                        EXPECT_GE(unit_cgroup_freezer_action(u, a == FREEZER_FREEZE ? FREEZER_PARENT_FREEZE
                                                                                    : FREEZER_PARENT_THAW),
                                  0);
                };

                // Frozen by its slice: the unit may not thaw, but may take the freeze over.
                slice_does(FREEZER_FREEZE, "1");
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN_BY_PARENT);
                EXPECT_FALSE(counter.counting());
                EXPECT_EQ(unit_freezer_action(u, FREEZER_THAW), -EDEADLK);
                EXPECT_EQ(unit_freezer_action(u, FREEZER_FREEZE), 0);
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                // The kernel reported it frozen already, for the slice's sake: the freeze is written all the
                // same, so that the unit stays frozen when the slice thaws.
                EXPECT_EQ(vxtest::read_file(vxtest::unit_cgroup_dir(u) + "/cgroup.freeze"), "1\n");
                slice_does(FREEZER_THAW, "0");
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                EXPECT_FALSE(counter.counting());
                slice_does(FREEZER_FREEZE, "1");

                // Its own thaw inside the frozen slice hands the freeze back to the slice.
                FreezerState next, objective;
                unit_next_freezer_state(u, FREEZER_THAW, &next, &objective);
                EXPECT_EQ(next, FREEZER_FROZEN_BY_PARENT);
                EXPECT_EQ(objective, FREEZER_FROZEN);
                EXPECT_EQ(unit_freezer_action(u, FREEZER_THAW), 0);
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN_BY_PARENT);
                EXPECT_FALSE(counter.counting());

                // The slice's thaw then thaws it.
                slice_does(FREEZER_THAW, "0");
                vxtest::settle_frozen(u, "0");
                EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                EXPECT_TRUE(counter.counting());

                // Frozen on its own request, the unit stays so through the slice's freeze and thaw.
                ASSERT_EQ(unit_freezer_action(u, FREEZER_FREEZE), 1);
                vxtest::settle_frozen(u, "1");
                slice_does(FREEZER_FREEZE, "1");
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                slice_does(FREEZER_THAW, "0");
                EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
                EXPECT_FALSE(counter.counting());
                ASSERT_EQ(unit_freezer_action(u, FREEZER_THAW), 1);
                vxtest::settle_frozen(u, "0");
                EXPECT_TRUE(counter.counting());
        });
}

} // namespace
