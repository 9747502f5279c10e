// Units and their dependencies on a test-run manager, with scripted unit types.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

struct UnitTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        vxtest::ScriptedUnitType devices{UNIT_DEVICE, /* can_fail= */ false};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        Unit *unit(const char *name) { return vxtest::make_unit(m, name); }
};

TEST_F(UnitTest, AddName) {
        struct Case {
                const char *first, *second;
                int want;
        };
        const Case cases[] = {
                {"a.service", "a.service", 0},           {"a.service", "b.service", 0}, // services take aliases
                {"a.service", "a.mount", -EINVAL},                                      // another type
                {"a.mount", "b.mount", -EEXIST},                                        // mounts do not
                {"a.service", "not a name", -EINVAL},    {"a@x.service", "b@x.service", 0},
                {"a@x.service", "b@y.service", -EINVAL}, // instances differ
                {"a@x.service", "b@.service", 0},        // the template takes the unit's instance
                {"a.service", "b@.service", -EINVAL},    // a template without an instance
                {"a.service", "b@x.service", -EINVAL},   {"a@x.mount", nullptr, -EINVAL}, // mounts take no templates
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.first) + " + " + (c.second ? c.second : "-"));
                Unit *u = unit_new(m, sizeof(Unit));
                ASSERT_NE(u, nullptr);
                int r = unit_add_name(u, c.first);
                if (!c.second) {
                        EXPECT_EQ(r, c.want);
                        EXPECT_EQ(u->id, nullptr);
                        unit_free(u);
                        continue;
                }
                ASSERT_EQ(r, 0);
                unsigned names = hashmap_size(m->units);
                EXPECT_EQ(unit_add_name(u, c.second), c.want);
                EXPECT_STREQ(u->id, c.first); // the first name stays the id
                EXPECT_EQ(hashmap_size(m->units), names + (c.want == 0 && strcmp(c.first, c.second) != 0));
                if (c.want < 0) {
                        EXPECT_FALSE(unit_has_name(u, c.second));
                }
                unit_free(u);
                EXPECT_TRUE(hashmap_isempty(m->units));
        }

        Unit *a = unit("a.service");
        Unit *b = unit_new(m, sizeof(Unit));
        EXPECT_EQ(unit_add_name(b, "a.service"), -EEXIST);
        EXPECT_EQ(b->type, _UNIT_TYPE_INVALID);
        unit_free(b);
        ASSERT_EQ(unit_add_name(a, "b@.service"), -EINVAL);
        EXPECT_EQ(a->type, UNIT_SERVICE);
        EXPECT_EQ(m->units_per_type[UNIT_SERVICE].first(), a);
}

TEST_F(UnitTest, FreeUnlinksFromEveryQueueAndMap) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_EQ(unit_add_name(a, "alias.service"), 0);
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, true, UNIT_DEPENDENCY_FILE), 1);
        unit_add_to_load_queue(a);
        unit_add_to_load_queue(a); // once only
        unit_add_to_gc_queue(a);
        unit_add_to_target_deps_queue(a);
        unit_add_to_cleanup_queue(a);
        unit_add_to_load_queue(b);
        EXPECT_EQ(m->load_queue.first(), b); // queues add at the head
        uint64_t generation = b->dependency_generation;

        unit_free(a);
        EXPECT_EQ(m->load_queue.first(), b);
        EXPECT_EQ(m->load_queue.tail, b);
        EXPECT_TRUE(m->gc_unit_queue.empty() || m->gc_unit_queue.first() == b);
        EXPECT_TRUE(m->target_deps_queue.empty());
        EXPECT_TRUE(m->cleanup_queue.empty());
        EXPECT_EQ(hashmap_get(m->units, "alias.service"), nullptr);
        EXPECT_EQ(hashmap_get(m->units, "a.service"), nullptr);
        EXPECT_EQ(m->units_per_type[UNIT_SERVICE].first(), b);
        EXPECT_EQ(unit_has_dependency(b, UNIT_ATOM_REFERENCED_BY, nullptr), nullptr);
        EXPECT_EQ(b->dependencies == nullptr || hashmap_isempty(b->dependencies), true);
        EXPECT_GT(b->dependency_generation, generation);
        EXPECT_EQ(unit_free(nullptr), nullptr);
}

TEST_F(UnitTest, Load) {
        struct Case {
                const char *name;
                int result;
                bool loads_first; // the type reached loaded before failing
                UnitLoadState want;
        };
        const Case cases[] = {
                {"ok.service", 0, false, UNIT_LOADED},
                {"missing.service", -ENOENT, false, UNIT_NOT_FOUND},
                {"stub-bad.service", -ENOEXEC, false, UNIT_NOT_FOUND},
                {"bad.service", -ENOEXEC, true, UNIT_BAD_SETTING},
                {"broken.service", -EIO, true, UNIT_ERROR},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::ScriptedAnswers &a = vxtest::scripted_answers()[c.name];
                a.load_result = c.result;
                if (c.loads_first)
                        a.on_load = [](Unit *u) { u->load_state = UNIT_LOADED; };
                Unit *u = unit(c.name);
                unit_add_to_load_queue(u);
                EXPECT_EQ(unit_load(u), c.result);
                EXPECT_FALSE(u->in_load_queue);
                EXPECT_TRUE(m->load_queue.empty());
                EXPECT_EQ(u->load_state, c.want);
                EXPECT_EQ(u->load_error, c.result);
                EXPECT_EQ(u->in_target_deps_queue, c.result == 0);
                // Loaded or failed once: never loaded again.
                EXPECT_EQ(unit_load(u), 0);
                EXPECT_EQ(a.loads, 1u);
                unit_free(u);
        }
        Unit *stub = unit_new(m, sizeof(Unit));
        EXPECT_EQ(unit_load(stub), -EINVAL);
        unit_free(stub);
}

TEST_F(UnitTest, FollowMerge) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service");
        a->load_state = b->load_state = UNIT_MERGED;
        a->merged_into = b;
        b->merged_into = c;
        EXPECT_EQ(unit_follow_merge(a), c);
        EXPECT_EQ(unit_follow_merge(c), c);
        // Dependencies land on the unit merged into.
        Unit *d = unit("d.service");
        ASSERT_EQ(unit_add_dependency(d, UNIT_AFTER, a, false, UNIT_DEPENDENCY_FILE), 1);
        EXPECT_EQ(unit_has_dependency(d, UNIT_ATOM_AFTER, nullptr), c);
        a->load_state = b->load_state = UNIT_STUB;
}

TEST_F(UnitTest, AtomTable) {
        EXPECT_EQ(unit_dependency_to_atom(UNIT_REQUIRES), 0x100821u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_BOUND_BY), 0x24c140u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_STOP_PROPAGATED_FROM), 0u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_SLICE_OF), UINT64_C(0x800000000));
        EXPECT_EQ(unit_dependency_to_atom(_UNIT_DEPENDENCY_INVALID), _UNIT_DEPENDENCY_ATOM_INVALID);
        struct {
                uint64_t atom;
                UnitDependency want;
        } unique[] = {
                {0x100821, _UNIT_DEPENDENCY_INVALID},
                {0x80, UNIT_BINDS_TO},
                {0x1008a1, UNIT_BINDS_TO},
                {0x10000, UNIT_CONFLICTED_BY},
                {0x200000, _UNIT_DEPENDENCY_INVALID},
                {0x400000, UNIT_ON_FAILURE},
                {UINT64_C(1) << 33, UNIT_REFERENCED_BY},
                {UINT64_C(1) << 35, UNIT_SLICE_OF},
                {0x40000, _UNIT_DEPENDENCY_INVALID},
                {0x6000000, _UNIT_DEPENDENCY_INVALID},
        };
        for (auto [atom, want] : unique)
                EXPECT_EQ(unit_dependency_from_unique_atom(static_cast<UnitDependencyAtom>(atom)), want) << atom;
        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++) {
                auto k = static_cast<UnitDependency>(d);
                EXPECT_EQ(unit_dependency_inverse(unit_dependency_inverse(k)), k);
        }
}

TEST_F(UnitTest, AddDependencyRules) {
        Unit *s = unit("s.service"), *dev = unit("sda.device"), *t = unit("t.timer");
        struct Case {
                Unit *from;
                UnitDependency d;
                Unit *to;
                int want;
                const char *logged;
        };
        const Case cases[] = {
                {s, UNIT_AFTER, s, 0, "s.service: Dependency After=s.service is dropped."},
                {s, UNIT_WANTS, s, 0, nullptr},
                {s, UNIT_BEFORE, dev, 0, "Dependency Before=sda.device ignored (.device units cannot be delayed)"},
                {dev, UNIT_ON_FAILURE, s, 0,
                 "Requested dependency OnFailure=s.service ignored (device units cannot fail)."},
                {s, UNIT_TRIGGERS, t, -EINVAL,
                 "Requested dependency Triggers=t.timer refused (service units cannot trigger other units)."},
                {t, UNIT_TRIGGERS, s, 1, nullptr},
                {s, UNIT_IN_SLICE, t, -EINVAL,
                 "Requested dependency Slice=t.timer refused (t.timer is not a slice unit)."},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.from->id) + " " + unit_dependency_to_string(c.d) + " " + c.to->id);
                uint64_t generation = c.from->dependency_generation;
                int r = 0;
                std::string log = vxtest::capture_log(
                        [&] { r = unit_add_dependency(c.from, c.d, c.to, false, UNIT_DEPENDENCY_FILE); });
                EXPECT_EQ(r, c.want);
                EXPECT_EQ(c.from->dependency_generation != generation, c.want > 0);
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                } else {
                        EXPECT_EQ(log.find("Dependency"), std::string::npos) << log;
                }
        }
        EXPECT_EQ(unit_has_dependency(t, UNIT_ATOM_TRIGGERS, s), s);
        EXPECT_EQ(unit_has_dependency(s, UNIT_ATOM_TRIGGERED_BY, t), t);
        EXPECT_EQ(unit_has_dependency(s, UNIT_ATOM_TRIGGERED_BY, dev), nullptr);
}

TEST_F(UnitTest, MasksAreOredOnBothSidesAndRemovedByReason) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, false, UNIT_DEPENDENCY_FILE), 1);
        uint64_t ga = a->dependency_generation, gb = b->dependency_generation;
        EXPECT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, false, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_EQ(a->dependency_generation, ga);
        EXPECT_EQ(b->dependency_generation, gb);

        EXPECT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, true, UNIT_DEPENDENCY_DEFAULT), 1);
        UnitDependencyInfo ours = unit_dependency_info(a, UNIT_REQUIRES, b);
        UnitDependencyInfo theirs = unit_dependency_info(b, UNIT_REQUIRED_BY, a);
        EXPECT_EQ(ours.origin_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(ours.destination_mask, 0);
        EXPECT_EQ(theirs.destination_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(a, UNIT_REFERENCES, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REFERENCED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);

        unit_remove_dependencies(a, UNIT_DEPENDENCY_FILE);
        EXPECT_EQ(unit_dependency_info(a, UNIT_REQUIRES, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REQUIRED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);
        unit_remove_dependencies(a, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_has_dependency(a, static_cast<UnitDependencyAtom>(~UINT64_C(0) >> 28), nullptr), nullptr);
        EXPECT_EQ(unit_has_dependency(b, static_cast<UnitDependencyAtom>(~UINT64_C(0) >> 28), nullptr), nullptr);
        EXPECT_EQ(unit_get_dependency_hashmap_per_type(a, UNIT_REQUIRES), nullptr); // empty maps go
}

TEST_F(UnitTest, WalksRestartWhenTheGenerationMoves) {
        Unit *a = unit("a.service");
        std::vector<Unit *> others;
        for (const char *n : {"b.service", "c.service", "d.service"}) {
                others.push_back(unit(n));
                ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, others.back(), false, UNIT_DEPENDENCY_FILE), 1);
        }
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, others[0], false, UNIT_DEPENDENCY_FILE), 1);

        // A unit reached through two matching kinds comes twice.
        Unit **array = nullptr;
        EXPECT_EQ(unit_get_dependency_array(
                          a, static_cast<UnitDependencyAtom>(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_AFTER), &array),
                  4);
        free(array);

        unsigned calls = 0;
        bool first = true;
        EXPECT_TRUE(unit_foreach_dependency_restarting(a, UNIT_ATOM_START_OPTIONAL, [&](Unit *) {
                calls++;
                if (first) {
                        first = false;
                        a->dependency_generation++; // the callback changed a's dependencies
                }
                return true;
        }));
        EXPECT_EQ(calls, 4u);

        calls = 0;
        EXPECT_FALSE(unit_foreach_dependency_restarting(a, UNIT_ATOM_START_OPTIONAL, [&](Unit *) {
                calls++;
                a->dependency_generation++;
                return true;
        }));
        EXPECT_EQ(calls, MAX_FOREACH_DEPENDENCY_RESTART);
}

TEST_F(UnitTest, MayGcByCollectModeAndState) {
        struct Case {
                CollectMode mode;
                UnitActiveState state;
                bool type_says, want;
        };
        const Case cases[] = {
                {COLLECT_INACTIVE, UNIT_INACTIVE, true, true},
                {COLLECT_INACTIVE, UNIT_FAILED, true, false},
                {COLLECT_INACTIVE_OR_FAILED, UNIT_FAILED, true, true},
                {COLLECT_INACTIVE_OR_FAILED, UNIT_ACTIVATING, true, false},
                {COLLECT_INACTIVE, UNIT_INACTIVE, false, false},
        };
        Unit *u = unit("u.service");
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(collect_mode_to_string(c.mode)) + " " + unit_active_state_to_string(c.state));
                u->collect_mode = c.mode;
                vxtest::scripted_answers()["u.service"].active_state = c.state;
                vxtest::scripted_answers()["u.service"].may_gc = c.type_says;
                EXPECT_EQ(unit_may_gc(u), c.want);
                unit_add_to_gc_queue(u);
                EXPECT_EQ(u->in_gc_queue, c.want);
                if (u->in_gc_queue) {
                        m->gc_unit_queue.remove(u);
                        u->in_gc_queue = false;
                }
        }
        u->perpetual = true;
        vxtest::scripted_answers()["u.service"] = {};
        EXPECT_FALSE(unit_may_gc(u));
        EXPECT_EQ(collect_mode_from_string("inactive-or-failed"), COLLECT_INACTIVE_OR_FAILED);
        EXPECT_EQ(collect_mode_from_string("always"), _COLLECT_MODE_INVALID);
}

TEST_F(UnitTest, AutomaticQueuesTakeOnlyUnitsTheirConditionMayHoldFor) {
        Unit *u = unit("u.service"), *other = unit("other.service");
        vxtest::ScriptedAnswers &a = vxtest::scripted_answers()["u.service"];
        u->stop_when_unneeded = true;
        a.active_state = UNIT_ACTIVATING;
        unit_submit_to_stop_when_unneeded_queue(u);
        EXPECT_FALSE(u->in_stop_when_unneeded_queue);
        a.active_state = UNIT_ACTIVE;
        unit_submit_to_stop_when_unneeded_queue(u);
        unit_submit_to_stop_when_unneeded_queue(u);
        EXPECT_TRUE(u->in_stop_when_unneeded_queue);
        EXPECT_EQ(m->stop_when_unneeded_queue.first(), m->stop_when_unneeded_queue.tail);
        EXPECT_TRUE(unit_is_unneeded(u));
        // A unit that wants it and is not inactive keeps it needed.
        ASSERT_EQ(unit_add_dependency(other, UNIT_WANTS, u, false, UNIT_DEPENDENCY_FILE), 1);
        vxtest::scripted_answers()["other.service"].active_state = UNIT_RELOADING;
        EXPECT_FALSE(unit_is_unneeded(u));

        // Bound and upheld need a dependency that carries the atom.
        unit_submit_to_stop_when_bound_queue(u);
        EXPECT_FALSE(u->in_stop_when_bound_queue);
        ASSERT_EQ(unit_add_dependency(u, UNIT_BINDS_TO, other, false, UNIT_DEPENDENCY_FILE), 1);
        unit_submit_to_stop_when_bound_queue(u);
        EXPECT_TRUE(u->in_stop_when_bound_queue);
        EXPECT_FALSE(unit_is_bound_by_inactive(u, nullptr)); // other is reloading

        ASSERT_EQ(unit_add_dependency(other, UNIT_UPHOLDS, u, false, UNIT_DEPENDENCY_FILE), 1);
        unit_submit_to_start_when_upheld_queue(u); // u is active
        EXPECT_FALSE(u->in_start_when_upheld_queue);
        a.active_state = UNIT_FAILED;
        unit_submit_to_start_when_upheld_queue(u);
        EXPECT_TRUE(u->in_start_when_upheld_queue);
        Unit *culprit = nullptr;
        EXPECT_TRUE(unit_is_upheld_by_active(u, &culprit));
        EXPECT_EQ(culprit, other);
}

} // namespace
