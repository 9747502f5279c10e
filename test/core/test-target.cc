// Target units loaded from a scratch unit directory on a test-run manager: their default ordering, their
// two states and their one serialized key.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"
#include "target.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "scratch-units.h"
#include "unit.h"

namespace {

struct TargetTest : vxtest::ScratchUnitsTest {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};

        TargetTest() : ScratchUnitsTest("vx-target") {}
        void SetUp() override {
                services.table().sections = "Unit\0Service\0Install\0";
                services.table().load = [](Unit *u) { return unit_load_fragment_and_dropin(u, true); };
                ScratchUnitsTest::SetUp();
        }
        unsigned mask(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o ? unsigned(unit_dependency_info(u, d, o).origin_mask) : 0u;
        }
};

TEST_F(TargetTest, DefaultOrderingAfterWhatItPullsIn) {
        write("t.target", "[Unit]\n"
                          "Wants=a.service b.service c.service missing.service\n"
                          "Requires=a.service\n"
                          "PartOf=a.service\n");
        write("a.service", "[Unit]\n");
        // Ordered after the target: ordering the target after it too would be a cycle.
        write("b.service", "[Unit]\nAfter=t.target\n");
        write("c.service", "[Unit]\nDefaultDependencies=no\n");
        Unit *t = load("t.target");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->load_state, UNIT_LOADED);
        manager_dispatch_load_queue(m);

        // a.service is reached through three kinds and gets one default After=.
        EXPECT_EQ(mask(t, UNIT_AFTER, "a.service"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        for (const char *other : {"b.service", "c.service", "missing.service"})
                EXPECT_FALSE(dep(t, UNIT_AFTER, other)) << other;
        EXPECT_EQ(mask(t, UNIT_BEFORE, "shutdown.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
        EXPECT_EQ(mask(t, UNIT_CONFLICTS, "shutdown.target"), unsigned(UNIT_DEPENDENCY_DEFAULT));
}

TEST_F(TargetTest, NoDefaultsForShutdownItselfOrWhenTurnedOff) {
        struct Case {
                const char *name;
                bool shutdown_deps, after_a;
        };
        write("a.service", "[Unit]\n");
        write("shutdown.target", "[Unit]\nWants=a.service\n");
        write("off.target", "[Unit]\nDefaultDependencies=no\nWants=a.service\n");
        write("halt.target", "[Unit]\nWants=a.service\n");
        // An alias of shutdown.target counts as shutdown.target.
        std::filesystem::create_symlink(dir + "/shutdown.target", dir + "/final.target");
        const Case cases[] = {
                {"shutdown.target", false, true},
                {"final.target", false, true},
                {"off.target", false, false},
                {"halt.target", true, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Unit *t = load(c.name);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->load_state, UNIT_LOADED);
                EXPECT_EQ(dep(t, UNIT_BEFORE, "shutdown.target"), c.shutdown_deps);
                EXPECT_EQ(dep(t, UNIT_CONFLICTS, "shutdown.target"), c.shutdown_deps);
                EXPECT_EQ(dep(t, UNIT_AFTER, "a.service"), c.after_a);
        }
}

TEST_F(TargetTest, MaskedOrMissingFile) {
        std::filesystem::create_symlink("/dev/null", dir + "/masked.target");
        Unit *t = load("masked.target");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->load_state, UNIT_MASKED);
        EXPECT_EQ(t->dependencies, nullptr);
        // The fragment is required.
        t = load("nofile.target");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->load_state, UNIT_NOT_FOUND);
}

TEST_F(TargetTest, StartStopAndDump) {
        write("t.target", "[Unit]\n");
        Unit *u = load("t.target");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(unit_active_state(u), UNIT_INACTIVE);
        EXPECT_EQ(target_start(u), 1);
        EXPECT_EQ(unit_active_state(u), UNIT_ACTIVE);
        EXPECT_STREQ(target_sub_state_to_string(u), "active");
        EXPECT_NE(u->invocation_id_string[0], '\0');
        EXPECT_TRUE(timestamp_is_set(u->active_enter_timestamp.realtime));

        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        target_dump(u, f, "\t");
        fclose(f);
        EXPECT_STREQ(buf, "\tTarget State: active\n");
        free(buf);

        EXPECT_EQ(target_stop(u), 1);
        EXPECT_EQ(unit_active_state(u), UNIT_INACTIVE);
        EXPECT_TRUE(timestamp_is_set(u->inactive_enter_timestamp.realtime));
}

TEST_F(TargetTest, DeserializedStateComesUpAtColdplug) {
        struct Case {
                const char *key, *value;
                UnitActiveState after;
                const char *logged;
        };
        const Case cases[] = {
                {"state", "active", UNIT_ACTIVE, nullptr},
                {"state", "garbage", UNIT_INACTIVE, "Failed to parse state: garbage"},
                {"other", "x", UNIT_INACTIVE, "Unknown serialization key: other"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.value);
                write("t.target", "[Unit]\n");
                Unit *u = load("t.target");
                ASSERT_NE(u, nullptr);
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(target_deserialize_item(u, c.key, c.value, nullptr), 0); });
                if (c.logged) {
                        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
                }
                EXPECT_EQ(target_coldplug(u), 0);
                EXPECT_EQ(unit_active_state(u), c.after);
                // unit_notify saw inactive -> active.
                EXPECT_EQ(timestamp_is_set(u->active_enter_timestamp.realtime), c.after == UNIT_ACTIVE);

                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(target_serialize(u, f, nullptr), 0);
                fclose(f);
                EXPECT_EQ(std::string(buf), std::string("state=") + target_sub_state_to_string(u) + "\n");
                free(buf);
                unit_free(u);
        }
}

} // namespace
