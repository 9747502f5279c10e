// The units `cmake --install` puts into the vendor's unit directory: every name the manager starts or orders
// against loads from there, with the dependencies the way up and the way down need, and a start of each way
// down ends the manager's loop with its objective.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "files.h"
#include "job.h"
#include "manager.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// The runtime component installed below a DESTDIR of the test's own, once for all cases.
class InstalledUnits : public testing::Test {
      protected:
        static void SetUpTestSuite() {
                root_ = new vxtest::TempDir("installed-units");
                int status = -1;
                std::string out =
                        vxtest::run_command("DESTDIR=" + root_->path() + " " VX_CMAKE_COMMAND " --install " +
                                                    VX_TEST_BINARY_DIR + " --prefix /usr --component runtime 2>&1",
                                            &status);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        }
        static void TearDownTestSuite() {
                delete root_;
                root_ = nullptr;
        }
        void SetUp() override {
                ASSERT_NE(root_, nullptr);
                m = vxtest::new_scratch_manager(dir());
                ASSERT_NE(m, nullptr);
        }
        void TearDown() override { manager_free(m); }

        static std::string dir() { return root_->path() + "/usr/lib/vexmora/system"; }
        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_GE(manager_load_unit(m, name, nullptr, nullptr, &u), 0) << name;
                return u;
        }
        // Whether u's own file gave it dependency d on other.
        bool has(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o && unit_dependency_info(u, d, o).origin_mask != 0;
        }

        static vxtest::TempDir *root_;
        Manager *m = nullptr;
};

vxtest::TempDir *InstalledUnits::root_ = nullptr;

// What the manager starts or orders against by name: default dependencies, signals, emergency actions,
// the boot's state, the way down, and the mounts of the initrd.
constexpr const char *kNamed[] = {
        "default.target",        "basic.target",         "sysinit.target",        "sockets.target",
        "timers.target",         "paths.target",         "local-fs.target",       "local-fs-pre.target",
        "swap.target",           "shutdown.target",      "umount.target",         "final.target",
        "poweroff.target",       "reboot.target",        "halt.target",           "kexec.target",
        "soft-reboot.target",    "exit.target",          "emergency.target",      "rescue.target",
        "ctrl-alt-del.target",   "network.target",       "network-online.target", "remote-fs.target",
        "remote-fs-pre.target",  "time-set.target",      "time-sync.target",      "sigpwr.target",
        "kbrequest.target",      "graphical.target",     "multi-user.target",     "initrd-root-device.target",
        "initrd-root-fs.target", "initrd-usr-fs.target", "initrd-fs.target",
};

TEST_F(InstalledUnits, EveryNameTheManagerUsesLoadsFromTheVendorDirectory) {
        for (const char *name : kNamed) {
                Unit *u = load(name);
                ASSERT_NE(u, nullptr) << name;
                EXPECT_EQ(u->load_state, UNIT_LOADED) << name;
                ASSERT_NE(u->fragment_path, nullptr) << name;
                EXPECT_TRUE(std::string(u->fragment_path).starts_with(dir() + "/")) << u->fragment_path;
        }
        // The aliases are the units they name.
        EXPECT_STREQ(load("default.target")->id, "multi-user.target");
        EXPECT_STREQ(load("ctrl-alt-del.target")->id, "reboot.target");
        // The manager makes the slice itself, without a file.
        Unit *slice = load("system.slice");
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(slice->load_state, UNIT_LOADED);
        // The targets the signals isolate allow it.
        for (const char *name : {"default.target", "rescue.target", "emergency.target"})
                EXPECT_TRUE(load(name)->allow_isolate) << name;
}

TEST_F(InstalledUnits, DependenciesOfTheWayUpAndDown) {
        const struct {
                const char *unit;
                UnitDependency d;
                const char *other;
        } rows[] = {
                // Up: a service's default dependencies reach the root of the boot through these.
                {"multi-user.target", UNIT_REQUIRES, "basic.target"},
                {"multi-user.target", UNIT_AFTER, "basic.target"},
                {"graphical.target", UNIT_REQUIRES, "multi-user.target"},
                {"graphical.target", UNIT_AFTER, "multi-user.target"},
                {"basic.target", UNIT_REQUIRES, "sysinit.target"},
                {"basic.target", UNIT_AFTER, "sysinit.target"},
                {"basic.target", UNIT_WANTS, "sockets.target"},
                {"basic.target", UNIT_WANTS, "timers.target"},
                {"basic.target", UNIT_WANTS, "paths.target"},
                {"basic.target", UNIT_AFTER, "sockets.target"},
                {"sysinit.target", UNIT_WANTS, "local-fs.target"},
                {"sysinit.target", UNIT_WANTS, "swap.target"},
                {"sysinit.target", UNIT_AFTER, "local-fs.target"},
                {"sysinit.target", UNIT_AFTER, "swap.target"},
                {"rescue.target", UNIT_REQUIRES, "sysinit.target"},
                {"multi-user.target", UNIT_CONFLICTS, "rescue.target"},
                // The mounts' and timers' pairs, in the order their units take between them.
                {"local-fs.target", UNIT_AFTER, "local-fs-pre.target"},
                {"remote-fs.target", UNIT_AFTER, "remote-fs-pre.target"},
                {"network-online.target", UNIT_AFTER, "network.target"},
                {"time-sync.target", UNIT_AFTER, "time-set.target"},
                {"initrd-fs.target", UNIT_AFTER, "initrd-root-fs.target"},
                {"initrd-root-fs.target", UNIT_AFTER, "initrd-root-device.target"},
                // Down: what each ending stops first, and the service that ends the loop.
                {"final.target", UNIT_AFTER, "umount.target"},
                {"final.target", UNIT_AFTER, "shutdown.target"},
                {"poweroff.target", UNIT_REQUIRES, "vexmora-poweroff.service"},
                {"poweroff.target", UNIT_AFTER, "vexmora-poweroff.service"},
                {"vexmora-poweroff.service", UNIT_REQUIRES, "shutdown.target"},
                {"vexmora-poweroff.service", UNIT_REQUIRES, "umount.target"},
                {"vexmora-poweroff.service", UNIT_REQUIRES, "final.target"},
                {"vexmora-poweroff.service", UNIT_AFTER, "final.target"},
                {"reboot.target", UNIT_REQUIRES, "vexmora-reboot.service"},
                {"vexmora-reboot.service", UNIT_REQUIRES, "umount.target"},
                {"halt.target", UNIT_REQUIRES, "vexmora-halt.service"},
                {"vexmora-halt.service", UNIT_REQUIRES, "umount.target"},
                {"kexec.target", UNIT_REQUIRES, "vexmora-kexec.service"},
                {"vexmora-kexec.service", UNIT_REQUIRES, "umount.target"},
                {"soft-reboot.target", UNIT_REQUIRES, "vexmora-soft-reboot.service"},
                {"vexmora-soft-reboot.service", UNIT_REQUIRES, "shutdown.target"},
                {"exit.target", UNIT_REQUIRES, "vexmora-exit.service"},
                {"vexmora-exit.service", UNIT_REQUIRES, "shutdown.target"},
        };
        for (const auto &r : rows) {
                Unit *u = load(r.unit);
                ASSERT_NE(u, nullptr);
                EXPECT_TRUE(has(u, r.d, r.other)) << r.unit << " " << unit_dependency_to_string(r.d) << " " << r.other;
        }
        // A soft reboot keeps the file systems that user space comes back to.
        EXPECT_FALSE(has(load("vexmora-soft-reboot.service"), UNIT_REQUIRES, "umount.target"));
        // The targets of the way down are not themselves stopped by it; the others are.
        for (const char *name : {"shutdown.target", "umount.target", "final.target", "poweroff.target",
                                 "vexmora-poweroff.service", "local-fs.target", "swap.target"})
                EXPECT_FALSE(has(load(name), UNIT_CONFLICTS, "shutdown.target")) << name;
        for (const char *name : {"basic.target", "sysinit.target", "multi-user.target", "sockets.target"})
                EXPECT_TRUE(has(load(name), UNIT_CONFLICTS, "shutdown.target")) << name;
}

// A service with default dependencies finds every target and slice they name, loaded from the installed files
// (the log daemon's socket it is only ordered after is not the manager's to install).
TEST_F(InstalledUnits, DefaultDependenciesOfAServiceAllResolve) {
        vxtest::TempDir extra{"installed-units-extra"};
        vxtest::write_file(extra / "hello.service", "[Service]\nExecStart=/bin/true\n");
        manager_free(m);
        m = vxtest::new_scratch_manager(extra.path() + ":" + dir());
        ASSERT_NE(m, nullptr);
        Unit *u = load("hello.service");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        for (UnitDependency d : {UNIT_AFTER, UNIT_REQUIRES, UNIT_BEFORE, UNIT_CONFLICTS})
                for (auto e : hashmap_entries<Unit *, void *>(unit_get_dependency_hashmap_per_type(u, d))) {
                        Unit *other = e.key;
                        if (!IN_SET(other->type, UNIT_TARGET, UNIT_SLICE))
                                continue;
                        EXPECT_EQ(other->load_state, UNIT_LOADED)
                                << "hello.service " << unit_dependency_to_string(d) << " " << other->id;
                        if (other->type == UNIT_TARGET) {
                                EXPECT_TRUE(std::string(other->fragment_path ?: "").starts_with(dir())) << other->id;
                        }
                }
        for (const char *t : {"sysinit.target", "basic.target"})
                EXPECT_NE(manager_get_unit(m, t), nullptr) << t;
}

// Each way down, started as the emergency actions and signals start it, stops what runs and ends the loop
// with its objective through its service's SuccessAction=.
TEST_F(InstalledUnits, EachWayDownEndsTheLoopWithItsObjective) {
        const struct {
                const char *target;
                ManagerObjective objective;
        } ways[] = {
                {"poweroff.target", MANAGER_POWEROFF},   {"reboot.target", MANAGER_REBOOT},
                {"ctrl-alt-del.target", MANAGER_REBOOT}, {"halt.target", MANAGER_HALT},
                {"kexec.target", MANAGER_KEXEC},         {"soft-reboot.target", MANAGER_SOFT_REBOOT},
        };
        for (const auto &w : ways) {
                SCOPED_TRACE(w.target);
                manager_free(m);
                m = vxtest::new_scratch_manager(dir());
                ASSERT_NE(m, nullptr);
                ASSERT_GE(manager_add_job_by_name_and_warn(m, JOB_START, w.target, JOB_REPLACE_IRREVERSIBLY, nullptr,
                                                           nullptr),
                          0);
                m->objective = MANAGER_OK;
                EXPECT_EQ(manager_loop(m), w.objective);
        }
}

} // namespace
