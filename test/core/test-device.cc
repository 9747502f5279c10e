// Device units: the found-mask steps, the dependencies other units take on device nodes, and (below)
// the device manager's announcements dispatched into units.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device.h"
#include "hevo-util.h"
#include "manager.h"
#include "path-lookup.h"
#include "scripted-unit.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

constexpr DeviceFound NONE = DEVICE_NOT_FOUND, HEVO = DEVICE_FOUND_HEVO, MOUNT = DEVICE_FOUND_MOUNT,
                      SWAP = DEVICE_FOUND_SWAP, ALL = DEVICE_FOUND_MASK;

constexpr DeviceFound operator|(DeviceFound a, DeviceFound b) {
        return static_cast<DeviceFound>(unsigned(a) | unsigned(b));
}

TEST(DeviceFoundTransition, StateFollowsWhoSeesTheDevice) {
        struct Row {
                const char *what;
                DeviceFound old, found, mask;
                bool changed;
                DeviceFound now;
                DeviceState state;
                bool new_invocation;
        } rows[] = {
                {"mounted before the device manager reported it", NONE, MOUNT, MOUNT, true, MOUNT, DEVICE_TENTATIVE,
                 true},
                {"then reported ready", MOUNT, HEVO, HEVO, true, HEVO | MOUNT, DEVICE_PLUGGED, false},
                {"then not ready while still mounted", HEVO | MOUNT, NONE, HEVO, true, MOUNT, DEVICE_DEAD, false},
                {"removed: every bit goes, the mount bit too", HEVO | MOUNT, NONE, ALL, true, NONE, DEVICE_DEAD, false},
                {"unmounted, never seen by the device manager", MOUNT, NONE, MOUNT, true, NONE, DEVICE_DEAD, false},
                {"swap only", NONE, SWAP, SWAP, true, SWAP, DEVICE_TENTATIVE, true},
                {"ready from nothing", NONE, HEVO, HEVO, true, HEVO, DEVICE_PLUGGED, true},
                {"found bits outside the mask are ignored", MOUNT, HEVO | SWAP, SWAP, true, MOUNT | SWAP,
                 DEVICE_TENTATIVE, false},
                {"nothing moves", HEVO, HEVO, HEVO, false, HEVO, DEVICE_DEAD, false},
                {"an empty mask moves nothing", MOUNT, NONE, NONE, false, MOUNT, DEVICE_DEAD, false},
        };
        for (const Row &r : rows) {
                DeviceFoundTransition t = device_found_transition(r.old, r.found, r.mask);
                EXPECT_EQ(t.changed, r.changed) << r.what;
                EXPECT_EQ(t.found, r.now) << r.what;
                if (r.changed) {
                        EXPECT_EQ(t.state, r.state) << r.what;
                }
                EXPECT_EQ(t.new_invocation, r.new_invocation) << r.what;
        }
}

// A test-run manager whose unit files come from a scratch directory; mounts are scripted.
struct DeviceManagerTest : testing::Test {
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::TempDir scratch{"vx-device"};
        std::string dir = scratch / "units";
        Manager *m = nullptr;
        RuntimeScope scope = RUNTIME_SCOPE_SYSTEM;

        void SetUp() override {
                if (hevo_available() <= 0)
                        GTEST_SKIP() << "/sys is read-only here: device units are off";
                std::filesystem::create_directories(dir);
                start();
        }
        void start() {
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                ASSERT_EQ(manager_new(scope,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                const char *saved = getenv("VEXMORA_UNIT_PATH");
                std::string old = saved ? saved : "";
                ASSERT_EQ(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1), 0);
                int r = lookup_paths_init(&m->lookup_paths, scope, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr);
                if (saved)
                        setenv("VEXMORA_UNIT_PATH", old.c_str(), 1);
                else
                        unsetenv("VEXMORA_UNIT_PATH");
                ASSERT_EQ(r, 0);
        }
        void TearDown() override { manager_free(m); }

        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0) << name;
                return u;
        }
        bool has(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o && unit_dependency_info(u, d, o).origin_mask != 0;
        }
};

TEST_F(DeviceManagerTest, LoadsWithoutFileDescribedByItsPath) {
        Unit *u = load("dev-disk-by\\x2dlabel-data.device");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->description, "/dev/disk/by-label/data");
        EXPECT_TRUE(u->ignore_on_isolate);
        EXPECT_EQ(u->job_running_timeout, m->unit_defaults.device_timeout_usec);
        EXPECT_EQ(unit_active_state(u), UNIT_INACTIVE);
        EXPECT_STREQ(unit_sub_state_to_string(u), "dead");
}

TEST_F(DeviceManagerTest, NodeDependencyBindsMountsOnlyWhenTheDeviceAsks) {
        Unit *mnt = load("data.mount");
        Unit *svc = load("a.service");
        ASSERT_NE(mnt, nullptr);
        ASSERT_NE(svc, nullptr);
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        Unit *dev = manager_get_unit(m, "dev-sda1.device");
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(has(mnt, UNIT_AFTER, "dev-sda1.device"));
        EXPECT_TRUE(has(mnt, UNIT_REQUIRES, "dev-sda1.device"));
        EXPECT_FALSE(has(mnt, UNIT_BINDS_TO, "dev-sda1.device"));

        reinterpret_cast<Device *>(dev)->bind_mounts = true;
        EXPECT_TRUE(device_shall_be_bound_by(dev, mnt));
        EXPECT_FALSE(device_shall_be_bound_by(dev, svc)); // only mounts are bound
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_BINDS_TO, "dev-sda1.device"));
        ASSERT_GE(unit_add_node_dependency(svc, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(svc, UNIT_REQUIRES, "dev-sda1.device"));
        EXPECT_FALSE(has(svc, UNIT_BINDS_TO, "dev-sda1.device"));
        // Another kind asked for stays what it is.
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sdb", UNIT_WANTS, UNIT_DEPENDENCY_FILE), 0);
        reinterpret_cast<Device *>(manager_get_unit(m, "dev-sdb.device"))->bind_mounts = true;
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sdb", UNIT_WANTS, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_WANTS, "dev-sdb.device"));
        EXPECT_FALSE(has(mnt, UNIT_BINDS_TO, "dev-sdb.device"));

        for (const char *p : {"", "/srv/file", "dev/sda"})
                EXPECT_EQ(unit_add_node_dependency(svc, p, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0) << p;
        EXPECT_EQ(unit_add_node_dependency(svc, nullptr, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
}

TEST_F(DeviceManagerTest, UserManagerOnlyWantsDevices) {
        manager_free(m);
        m = nullptr;
        scope = RUNTIME_SCOPE_USER;
        start();
        Unit *mnt = load("data.mount");
        ASSERT_NE(mnt, nullptr);
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_AFTER, "dev-sda1.device"));
        EXPECT_TRUE(has(mnt, UNIT_WANTS, "dev-sda1.device"));
        EXPECT_FALSE(has(mnt, UNIT_REQUIRES, "dev-sda1.device"));
}

} // namespace
