// Slice units on a test-run manager with a scratch unit directory: the perpetual slices, the parent a
// slice's name implies and the names and placements refused, the two states and the serialized key.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cgroup-context.h"
#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "scripted-unit.h"
#include "files.h"
#include "frozen-unit.h"
#include "log-capture.h"
#include "manager.h"
#include "path-lookup.h"
#include "slice.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "scratch-units.h"
#include "unit.h"
#include "virt.h"

namespace {

struct SliceTest : vxtest::ScratchUnitsTest {
        SliceTest() : ScratchUnitsTest("vx-slice") {}
        Manager *new_manager(RuntimeScope scope) { return vxtest::new_scratch_manager(dir, scope); }
        static unsigned mask(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(u->manager, other);
                return o ? unsigned(unit_dependency_info(u, d, o).origin_mask) : 0u;
        }
};

TEST_F(SliceTest, PerpetualSlicesComeUpWithoutAJob) {
        for (RuntimeScope scope : {RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER}) {
                SCOPED_TRACE(scope == RUNTIME_SCOPE_SYSTEM ? "system" : "user");
                Manager *mm = scope == RUNTIME_SCOPE_SYSTEM ? m : new_manager(scope);
                ASSERT_NE(mm, nullptr);
                slice_enumerate_perpetual(mm);
                manager_dispatch_load_queue(mm);

                Unit *root = manager_get_unit(mm, "-.slice");
                ASSERT_NE(root, nullptr);
                EXPECT_EQ(root->load_state, UNIT_LOADED);
                EXPECT_EQ(root->fragment_path, nullptr);
                EXPECT_STREQ(root->description, "Root Slice");
                ASSERT_EQ(strv_length(root->documentation), 1u);
                EXPECT_STREQ(root->documentation[0], "man:vexmora.special(7)");
                EXPECT_TRUE(root->perpetual);
                EXPECT_TRUE(root->ignore_on_isolate);
                EXPECT_EQ(unit_has_dependency(root, UNIT_ATOM_IN_SLICE, nullptr), nullptr);
                EXPECT_EQ(mask(root, UNIT_BEFORE, "shutdown.target"), 0u);
                EXPECT_EQ(root->job, nullptr);
                EXPECT_EQ(slice_coldplug(root), 0);
                EXPECT_EQ(unit_active_state(root), UNIT_ACTIVE);

                // An ordinary slice in a user manager: loaded from no file, in the root slice.
                Unit *system = manager_get_unit(mm, "system.slice");
                if (scope == RUNTIME_SCOPE_SYSTEM) {
                        ASSERT_NE(system, nullptr);
                        EXPECT_STREQ(system->description, "System Slice");
                        EXPECT_TRUE(system->perpetual);
                        EXPECT_EQ(slice_coldplug(system), 0);
                        EXPECT_EQ(unit_active_state(system), UNIT_ACTIVE);
                } else {
                        EXPECT_EQ(system, nullptr);
                        Unit *u = nullptr;
                        ASSERT_EQ(manager_load_unit(mm, "system.slice", nullptr, nullptr, &u), 0);
                        EXPECT_FALSE(u->perpetual);
                        EXPECT_STREQ(u->description, "Slice /system");
                        EXPECT_EQ(unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr), root);
                }
                if (mm != m)
                        manager_free(mm);
        }
}

TEST_F(SliceTest, RootSliceAccountingOnlyWhereTheManagerOwnsTheHostRoot) {
        struct Case {
                const char *cgroup_root;
                bool accounting;
        };
        const Case cases[] = {
                {"", detect_container() <= 0},
                {"/scratch.slice/manager", false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.cgroup_root);
                Manager *mm = new_manager(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(mm, nullptr);
                free(mm->cgroup_root);
                mm->cgroup_root = strdup(c.cgroup_root);
                slice_enumerate_perpetual(mm);
                const CGroupContext *cc = unit_get_cgroup_context(manager_get_unit(mm, "-.slice"));
                // Elsewhere the root slice keeps the defaults any slice gets.
                Unit *plain = nullptr;
                ASSERT_EQ(manager_load_unit(mm, "plain.slice", nullptr, nullptr, &plain), 0);
                const CGroupContext *pc = unit_get_cgroup_context(plain);
                EXPECT_FALSE(pc->cpu_accounting);
                EXPECT_EQ(cc->cpu_accounting, c.accounting);
                EXPECT_EQ(cc->memory_accounting, c.accounting || pc->memory_accounting);
                EXPECT_EQ(cc->tasks_accounting, c.accounting || pc->tasks_accounting);
                EXPECT_EQ(cc->io_accounting, pc->io_accounting);
                manager_free(mm);
        }
}

TEST_F(SliceTest, NameGivesTheParent) {
        Unit *u = load("a-b.slice");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_EQ(mask(u, UNIT_IN_SLICE, "a.slice"), unsigned(UNIT_DEPENDENCY_IMPLICIT));
        EXPECT_EQ(mask(u, UNIT_BEFORE, "shutdown.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(u, UNIT_CONFLICTS, "shutdown.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_STREQ(u->description, "Slice /a/b");
        manager_dispatch_load_queue(m);
        Unit *a = manager_get_unit(m, "a.slice");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->load_state, UNIT_LOADED);
        EXPECT_EQ(mask(a, UNIT_IN_SLICE, "-.slice"), unsigned(UNIT_DEPENDENCY_IMPLICIT));
}

TEST_F(SliceTest, RefusedNamesAndPlacements) {
        // A slice placed anywhere but in the parent its name gives.
        Unit *c = load("c.slice");
        ASSERT_NE(c, nullptr);
        Unit *u = nullptr;
        ASSERT_EQ(unit_new_for_name(m, sizeof(Slice), "a-b.slice", &u), 0);
        ASSERT_GE(unit_add_dependency(u, UNIT_IN_SLICE, c, true, UNIT_DEPENDENCY_FILE), 0);
        std::string log = vxtest::capture_log([&] { (void) unit_load(u); });
        EXPECT_EQ(u->load_error, -ENOEXEC);
        EXPECT_NE(u->load_state, UNIT_LOADED);
        EXPECT_NE(log.find("Located outside of parent slice. Refusing."), std::string::npos) << log;
        // Slice= in a slice's own file is not taken, so it cannot move one either.
        write("x-y.slice", "[Slice]\nSlice=c.slice\n[Unit]\nDescription=Kept\n");
        u = load("x-y.slice");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->description, "Kept");
        EXPECT_EQ(mask(u, UNIT_IN_SLICE, "x.slice"), unsigned(UNIT_DEPENDENCY_IMPLICIT));
        // Names that are no slice path never load.
        for (const char *name : {"a--b.slice", "-a.slice", "a-.slice"}) {
                SCOPED_TRACE(name);
                u = load(name);
                ASSERT_NE(u, nullptr);
                EXPECT_NE(u->load_state, UNIT_LOADED);
                EXPECT_LT(u->load_error, 0);
        }
}

TEST_F(SliceTest, StartStopSerializeAndDump) {
        Unit *u = load("a.slice");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(slice_start(u), 1);
        EXPECT_EQ(unit_active_state(u), UNIT_ACTIVE);
        EXPECT_NE(u->invocation_id_string[0], '\0');
        EXPECT_TRUE(timestamp_is_set(u->active_enter_timestamp.realtime));

        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(slice_serialize(u, f, nullptr), 0);
        slice_dump(u, f, "\t");
        fclose(f);
        EXPECT_EQ(std::string(buf).rfind("state=active\n\tSlice State: active\n", 0), 0u) << buf;
        free(buf);
        EXPECT_EQ(slice_stop(u), 1);
        EXPECT_EQ(unit_active_state(u), UNIT_INACTIVE);

        struct Case {
                const char *key, *value, *logged;
                UnitActiveState after;
        };
        const Case cases[] = {
                {"state", "active", nullptr, UNIT_ACTIVE},
                {"state", "garbage", "Failed to parse state: garbage", UNIT_INACTIVE},
                {"other", "x", "Unknown serialization key: other", UNIT_INACTIVE},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.value);
                Unit *s = load("b.slice");
                ASSERT_NE(s, nullptr);
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(slice_deserialize_item(s, c.key, c.value, nullptr), 0); });
                if (c.logged) {
                        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
                }
                EXPECT_EQ(slice_coldplug(s), 0);
                EXPECT_EQ(unit_active_state(s), c.after);
                unit_free(s);
        }
}

// Freezing a slice freezes its members first and thawing lets them run again; a member that cannot be
// frozen makes the slice refuse before anything is written.
TEST(SliceFreezer, MembersFollowTheSlice) {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType scopes{UNIT_SCOPE}; // no freezer
        services.table().freezer_action = unit_cgroup_freezer_action;
        vxtest::with_layout(vxtest::Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                if (mkdir("/sys/fs/cgroup/init.scope", 0755) < 0) {
                        ASSERT_EQ(errno, EEXIST);
                }
                ASSERT_TRUE(cg_freezer_supported());
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                Slice *slice = vxtest::make_unit<Slice>(m, "p.slice");
                ASSERT_NE(slice, nullptr);
                Unit *s = &slice->meta;
                s->load_state = UNIT_LOADED;
                EXPECT_TRUE(slice_can_freeze(s)); // empty
                ASSERT_EQ(slice_start(s), 1);
                vxtest::ContextUnit *a = vxtest::add_context_unit(m, "a.service", "p.slice");
                ASSERT_NE(a, nullptr);
                Unit *u = &a->meta;
                vxtest::answers_of(u).active_state = UNIT_ACTIVE;
                ASSERT_EQ(unit_realize_cgroup(u), 0);
                {
                        vxtest::CountingChild counter(vxtest::unit_cgroup_dir(u));
                        ASSERT_TRUE(counter.counting());

                        ASSERT_TRUE(slice_can_freeze(s));
                        ASSERT_GE(unit_freezer_action(s, FREEZER_FREEZE), 0);
                        EXPECT_EQ(u->freezer_state, FREEZER_FREEZING_BY_PARENT);
                        vxtest::settle_frozen(s, "1");
                        vxtest::settle_frozen(u, "1");
                        EXPECT_EQ(s->freezer_state, FREEZER_FROZEN);
                        EXPECT_EQ(u->freezer_state, FREEZER_FROZEN_BY_PARENT);
                        EXPECT_FALSE(counter.counting());

                        ASSERT_GE(unit_freezer_action(s, FREEZER_THAW), 0);
                        vxtest::settle_frozen(s, "0");
                        vxtest::settle_frozen(u, "0");
                        EXPECT_EQ(s->freezer_state, FREEZER_RUNNING);
                        EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                        EXPECT_TRUE(counter.counting());
                }

                vxtest::ContextUnit *b = vxtest::add_context_unit(m, "b.scope", "p.slice");
                ASSERT_NE(b, nullptr);
                EXPECT_FALSE(slice_can_freeze(s));
                EXPECT_EQ(unit_freezer_action(s, FREEZER_FREEZE), -EOPNOTSUPP);
                // Reached another way, the slice's own operation warns and changes nothing.
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(slice_freezer_action(s, FREEZER_FREEZE), 0); });
                EXPECT_NE(log.find("Requested freezer operation is not supported by all children of the slice."),
                          std::string::npos)
                        << log;
                EXPECT_EQ(s->freezer_state, FREEZER_RUNNING);
                EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                EXPECT_EQ(vxtest::read_file(vxtest::unit_cgroup_dir(s) + "/cgroup.freeze"), "0\n");
                manager_free(m);
        });
}

} // namespace
