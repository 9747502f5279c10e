// Device units: the found-mask steps, the dependencies other units take on device nodes, and (below)
// the device manager's announcements dispatched into units.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "device-private.h"
#include "device.h"
#include "hevo-util.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "path-lookup.h"
#include "scripted-unit.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// Drives device units at three depths: a table over device_found_transition(), direct calls such
// as unit_add_node_dependency() and device_found_node(), and made-up uevents sent through
// device_dispatch_io(). The fixture builds a test-run manager that looks for unit files in a
// scratch directory, and its helpers look units up there by escaped name. dispatch() builds an
// event with uevent(), hands it to the manager and returns the captured log; the tests then read
// back state, found bits, dependencies and jobs. m->objective decides whether found bits are
// applied or only collected: dispatch() sets it to MANAGER_OK, while tests that call
// device_found_node() first set it themselves.
constexpr DeviceFound NONE = DEVICE_NOT_FOUND, HEVO = DEVICE_FOUND_HEVO, MOUNT = DEVICE_FOUND_MOUNT,
                      SWAP = DEVICE_FOUND_SWAP, ALL = DEVICE_FOUND_MASK;

// Or-ing two enumerators gives an integer in C++, which does not convert back to DeviceFound by
// itself; the cast lets the rows below write HEVO | MOUNT directly.
constexpr DeviceFound operator|(DeviceFound a, DeviceFound b) {
        return static_cast<DeviceFound>(unsigned(a) | unsigned(b));
}

// The rows pin one formula: the new bits are the old ones outside the mask plus the reported ones
// inside it. With old MOUNT, found HEVO | SWAP and mask SWAP, MOUNT stays, SWAP comes in and HEVO
// is dropped. The state is plugged when HEVO is in the result, dead when HEVO has just been lost
// or nothing is left, and tentative when only MOUNT or SWAP speak for the device.
TEST(DeviceFoundTransition, StateFollowsWhoSeesTheDevice) {
        struct Row {
                const char *what;
                DeviceFound old, found, mask;
                bool changed;
                DeviceFound now;
                DeviceState state;
                // True just for the rows that go from NONE to some bit. Gaining HEVO on top of
                // MOUNT continues the same invocation.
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
                // Rows without a change carry DEVICE_DEAD merely to fill the column, so the state
                // is compared only after a change.
                if (r.changed) {
                        EXPECT_EQ(t.state, r.state) << r.what;
                }
                EXPECT_EQ(t.new_invocation, r.new_invocation) << r.what;
        }
}

// A test-run manager whose unit files come from a scratch directory; mounts are scripted.
struct DeviceManagerTest : testing::Test {
        // Members are built before SetUp() and destroyed after TearDown(), so the scripted types
        // and the scratch directory exist for the manager's whole life.
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::TempDir scratch{"vx-device"};
        std::string dir = scratch / "units";
        // Owned by the fixture. It stays null when SetUp() skips, and TearDown() still runs then.
        Manager *m = nullptr;
        // Read by start(), so a test can change it and start a second manager in another scope.
        RuntimeScope scope = RUNTIME_SCOPE_SYSTEM;

        void SetUp() override {
                // An error (negative) and a plain no (zero) both skip the test, because no device
                // unit could be made.
                if (hevo_available() <= 0)
                        GTEST_SKIP() << "/sys is read-only here: device units are off";
                std::filesystem::create_directories(dir);
                start();
        }
        // Creates the manager and then fills its lookup paths while VEXMORA_UNIT_PATH points at
        // the scratch directory. A failed assertion only leaves this function; when that happens
        // during SetUp(), the framework does not run the test body.
        void start() {
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                ASSERT_EQ(manager_new(scope,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                const char *saved = getenv("VEXMORA_UNIT_PATH");
                // Copied before setenv(), which may invalidate the string getenv() returned. From
                // here on the saved pointer only tells "was unset" from "was set, perhaps to
                // nothing".
                std::string old = saved ? saved : "";
                ASSERT_EQ(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1), 0);
                // The result is checked only after the variable is restored; asserting here would
                // return early and leak the scratch path into later tests.
                int r = lookup_paths_init(&m->lookup_paths, scope, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr);
                if (saved)
                        setenv("VEXMORA_UNIT_PATH", old.c_str(), 1);
                else
                        unsetenv("VEXMORA_UNIT_PATH");
                ASSERT_EQ(r, 0);
        }
        void TearDown() override {
                // Units are freed one by one: jobs still queued would compare against freed ones.
                if (m)
                        manager_clear_jobs(m);
                manager_free(m);
        }

        // Fatal assertions cannot be used in a function that returns a value, so a failure is
        // recorded here and callers test the pointer before using it.
        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0) << name;
                return u;
        }
        // False both when the edge is missing and when the manager knows no unit by that name, so
        // a negative answer does not show that the other unit exists.
        bool has(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o && unit_dependency_info(u, d, o).origin_mask != 0;
        }
        // Device keeps its Unit as the member meta, and the cast goes from that Unit to the whole
        // Device. It holds only for units of this type, hence the check first.
        Device *device(const char *name) {
                Unit *u = manager_get_unit(m, name);
                return u && u->type == UNIT_DEVICE ? reinterpret_cast<Device *>(u) : nullptr;
        }
        // A missing unit reads as "none", so a comparison fails with a readable message instead of
        // dereferencing null.
        const char *state(const char *name) {
                Device *d = device(name);
                return d ? device_state_to_string(d->state) : "none";
        }

        // A uevent of the device manager about /sys/devices/<devpath>, tagged "vexmora" unless the
        // properties say otherwise; the node names below don't exist, so nothing of the machine is read.
        std::list<std::vector<std::string>> storage;
        // With devpath "vxtest" the event is about /sys/devices/vxtest, whose unit is
        // sys-devices-vxtest.device; a DEVNAME property adds a second unit for the node.
        OwnedDevice uevent(const char *action, const std::string &devpath, std::vector<std::string> props = {},
                           bool tagged = true) {
                // Static, so the numbers keep rising across all tests in the process and no two
                // events share one.
                static unsigned seqnum = 0;
                // A list does not move its elements when it grows, so the strings of earlier
                // events keep their addresses until the fixture goes, whether or not the device
                // copied them.
                std::vector<std::string> &v = storage.emplace_back();
                v = {"ACTION=" + std::string(action), "DEVPATH=/devices/" + devpath, "SUBSYSTEM=block",
                     "SEQNUM=" + std::to_string(++seqnum)};
                if (tagged) {
                        v.push_back("TAGS=:vexmora:");
                        v.push_back("CURRENT_TAGS=:vexmora:");
                }
                v.insert(v.end(), props.begin(), props.end());
                // The pointers are taken only once v is complete, since another push_back could
                // reallocate the vector and move the strings away from them.
                std::vector<char *> strv;
                for (std::string &e : v)
                        strv.push_back(e.data());
                strv.push_back(nullptr);
                OwnedDevice dev;
                EXPECT_EQ(device_new_from_strv(dev.put(), strv.data()), 0);
                return dev;
        }
        // Dispatched as the monitor would, with the manager up.
        std::string dispatch(const char *action, const std::string &devpath, std::vector<std::string> props = {},
                             bool tagged = true) {
                // dev owns the device and lives until the end of this function; the dispatcher is
                // handed a borrowed pointer.
                OwnedDevice dev = uevent(action, devpath, std::move(props), tagged);
                // This stays set for the rest of the test, so direct device_found_node() calls
                // after a dispatch are applied at once.
                m->objective = MANAGER_OK;
                return vxtest::capture_log([&] { EXPECT_EQ(device_dispatch_io(nullptr, dev.get(), m), 0); });
        }
};

// In a unit name a plain "-" stands for "/" and \x2d for a real dash, which is how
// dev-disk-by\x2dlabel-data turns into /dev/disk/by-label/data.
TEST_F(DeviceManagerTest, LoadsWithoutFileDescribedByItsPath) {
        Unit *u = load("dev-disk-by\\x2dlabel-data.device");
        ASSERT_NE(u, nullptr);
        // The scratch directory holds no file of this name, yet the unit counts as loaded: a
        // device unit needs none.
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->description, "/dev/disk/by-label/data");
        EXPECT_TRUE(u->ignore_on_isolate);
        // Compared with the manager's field rather than a number, so the check holds whatever the
        // default is.
        EXPECT_EQ(u->job_running_timeout, m->unit_defaults.device_timeout_usec);
        EXPECT_EQ(unit_active_state(u), UNIT_INACTIVE);
        EXPECT_STREQ(unit_sub_state_to_string(u), "dead");
}

TEST_F(DeviceManagerTest, NodeDependencyBindsMountsOnlyWhenTheDeviceAsks) {
        Unit *mnt = load("data.mount");
        Unit *svc = load("a.service");
        ASSERT_NE(mnt, nullptr);
        ASSERT_NE(svc, nullptr);
        // The call also creates the device unit if needed, which is why the lookup on the next
        // line finds it. An ordering edge comes along with the kind asked for.
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        Unit *dev = manager_get_unit(m, "dev-sda1.device");
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(has(mnt, UNIT_AFTER, "dev-sda1.device"));
        EXPECT_TRUE(has(mnt, UNIT_REQUIRES, "dev-sda1.device"));
        EXPECT_FALSE(has(mnt, UNIT_BINDS_TO, "dev-sda1.device"));

        reinterpret_cast<Device *>(dev)->bind_mounts = true;
        EXPECT_TRUE(device_shall_be_bound_by(dev, mnt));
        EXPECT_FALSE(device_shall_be_bound_by(dev, svc)); // only mounts are bound
        // The same request as before, now with bind_mounts set: for a mount, Requires is
        // strengthened to BindsTo. The service below makes the same request and keeps plain
        // Requires.
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_BINDS_TO, "dev-sda1.device"));
        ASSERT_GE(unit_add_node_dependency(svc, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(svc, UNIT_REQUIRES, "dev-sda1.device"));
        EXPECT_FALSE(has(svc, UNIT_BINDS_TO, "dev-sda1.device"));
        // Another kind asked for stays what it is.
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sdb", UNIT_WANTS, UNIT_DEPENDENCY_FILE), 0);
        // The flag can be set only after the first call has brought dev-sdb.device into being, so
        // the request is made once before it and once after.
        reinterpret_cast<Device *>(manager_get_unit(m, "dev-sdb.device"))->bind_mounts = true;
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sdb", UNIT_WANTS, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_WANTS, "dev-sdb.device"));
        EXPECT_FALSE(has(mnt, UNIT_BINDS_TO, "dev-sdb.device"));

        // An empty path, an absolute path outside /dev and a path without its leading slash are no
        // device nodes: the result is exactly 0 and not an error.
        for (const char *p : {"", "/srv/file", "dev/sda"})
                EXPECT_EQ(unit_add_node_dependency(svc, p, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0) << p;
        EXPECT_EQ(unit_add_node_dependency(svc, nullptr, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
}

TEST_F(DeviceManagerTest, UserManagerOnlyWantsDevices) {
        manager_free(m);
        // SetUp() has already built a system manager. The pointer is cleared so that a failing
        // start() does not leave TearDown() freeing the old one twice.
        m = nullptr;
        scope = RUNTIME_SCOPE_USER;
        start();
        Unit *mnt = load("data.mount");
        ASSERT_NE(mnt, nullptr);
        // Requires is asked for, but in user scope it is weakened to Wants; the ordering stays.
        ASSERT_GE(unit_add_node_dependency(mnt, "/dev/sda1", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_TRUE(has(mnt, UNIT_AFTER, "dev-sda1.device"));
        EXPECT_TRUE(has(mnt, UNIT_WANTS, "dev-sda1.device"));
        EXPECT_FALSE(has(mnt, UNIT_REQUIRES, "dev-sda1.device"));
}

// The node's bits go MOUNT, HEVO | MOUNT, MOUNT, HEVO | MOUNT, NONE. "Not ready" clears only the
// HEVO bit, whereas "remove" clears the whole mask.
TEST_F(DeviceManagerTest, MountedBeforeReportedThenReadyThenNotReady) {
        // device_found_node() comes before any dispatch() here, so the objective has to be set by
        // hand for the mount bit to take effect.
        m->objective = MANAGER_OK;
        device_found_node(m, "/dev/vxtest-a", DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "tentative");
        dispatch("add", "vxtest", {"DEVNAME=/dev/vxtest-a"});
        Device *node = device("dev-vxtest\\x2da.device");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->found, HEVO | MOUNT);
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "plugged");
        EXPECT_STREQ(state("sys-devices-vxtest.device"), "plugged");
        dispatch("change", "vxtest", {"DEVNAME=/dev/vxtest-a", "VEXMORA_READY=0"});
        // Still mounted, but the device manager said no: dead, not tentative.
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "dead");
        EXPECT_EQ(node->found, MOUNT);
        // Not ready also detaches the unit from its sysfs path, although the event was a "change"
        // and not a "remove".
        EXPECT_EQ(node->sysfs, nullptr);

        dispatch("add", "vxtest", {"DEVNAME=/dev/vxtest-a"});
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "plugged");
        dispatch("remove", "vxtest", {"DEVNAME=/dev/vxtest-a"});
        EXPECT_EQ(node->found, NONE); // the mount bit goes too
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "dead");
        EXPECT_STREQ(state("sys-devices-vxtest.device"), "dead");
        // With both units detached the index must not keep an entry for the path, or a later
        // lookup would hand out stale units.
        EXPECT_EQ(hashmap_get(m->devices_by_sysfs, "/sys/devices/vxtest"), nullptr);
}

TEST_F(DeviceManagerTest, TableBitsWaitForCatchupAndComeBackAsNewInvocation) {
        // Not running yet: collected, nothing applied.
        device_found_node(m, "/dev/vxtest-b", DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
        Device *d = device("dev-vxtest\\x2db.device");
        ASSERT_NE(d, nullptr);
        // found holds the applied bits and enumerated_found those waiting. The state is derived
        // from found, so the unit has not moved yet.
        EXPECT_EQ(d->found, NONE);
        EXPECT_EQ(d->enumerated_found, MOUNT);
        m->objective = MANAGER_OK;
        // Applies the waiting bits: found goes from NONE to MOUNT, which makes the unit tentative
        // and gives it its first invocation ID.
        device_catchup(&d->meta);
        EXPECT_STREQ(state("dev-vxtest\\x2db.device"), "tentative");
        vx_id128_t first = d->meta.invocation_id;
        EXPECT_FALSE(vx_id128_is_null(first));
        // Nothing found under the mask MOUNT clears just that bit. No other bit is left, so the
        // unit is dead and the swap bit below starts from NONE with a fresh ID.
        device_found_node(m, "/dev/vxtest-b", DEVICE_NOT_FOUND, DEVICE_FOUND_MOUNT);
        EXPECT_STREQ(state("dev-vxtest\\x2db.device"), "dead");
        device_found_node(m, "/dev/vxtest-b", DEVICE_FOUND_SWAP, DEVICE_FOUND_SWAP);
        EXPECT_STREQ(state("dev-vxtest\\x2db.device"), "tentative");
        EXPECT_FALSE(vx_id128_equal(d->meta.invocation_id, first));
        // A path that is no device path makes no unit.
        device_found_node(m, "/srv/file", DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
        EXPECT_EQ(manager_get_unit(m, "srv-file.device"), nullptr);
}

TEST_F(DeviceManagerTest, ChangePropagatesReloadAddDoesNot) {
        // The first event only brings the device unit into being, so that the service has
        // something to be linked to.
        dispatch("add", "vxtest", {});
        Unit *dev = manager_get_unit(m, "sys-devices-vxtest.device");
        ASSERT_NE(dev, nullptr);
        Unit *svc = load("r.service");
        ASSERT_NE(svc, nullptr);
        // The service is made to look running and reloadable, so that a missing job after the
        // second "add" is down to the action and not to the service's condition.
        vxtest::answers_of(svc).active_state = UNIT_ACTIVE;
        services.table().can_reload = [](Unit *) { return true; };
        ASSERT_GE(unit_add_dependency(svc, UNIT_RELOAD_PROPAGATED_FROM, dev, true, UNIT_DEPENDENCY_FILE), 0);
        dispatch("add", "vxtest", {});
        EXPECT_EQ(svc->job, nullptr);
        dispatch("change", "vxtest", {});
        ASSERT_NE(svc->job, nullptr);
        // Only a start is ruled out; the exact kind of reload job is left open.
        EXPECT_NE(svc->job->type, JOB_START);
}

TEST_F(DeviceManagerTest, WantsInstantiateTemplatesAndStartWhatIsNew) {
        Unit *bar = load("bar.service");
        ASSERT_NE(bar, nullptr);
        // The template foo@.service takes the device's unit name as its instance, giving
        // foo@sys-devices-x.service, and plain "bar" gains the .service suffix.
        dispatch("add", "x", {"VEXMORA_WANTS=foo@.service bar"});
        Unit *dev = manager_get_unit(m, "sys-devices-x.device");
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(has(dev, UNIT_WANTS, "foo@sys-devices-x.service"));
        EXPECT_TRUE(has(dev, UNIT_WANTS, "bar.service"));
        // The expanded names are what is stored, in the order of the property; strv_compare()
        // gives 0 only when both content and order agree.
        EXPECT_EQ(strv_compare(device("sys-devices-x.device")->wants_property,
                               STRV_MAKE("foo@sys-devices-x.service", "bar.service")),
                  0);
        ASSERT_NE(bar->job, nullptr);
        EXPECT_EQ(bar->job->type, JOB_START);

        // bar runs now: a change that keeps it and adds baz starts baz only.
        (void) job_finish_and_invalidate(bar->job, JOB_CANCELED, false, false);
        vxtest::answers_of(bar).active_state = UNIT_ACTIVE;
        Unit *baz = load("baz.service");
        ASSERT_NE(baz, nullptr);
        // The old list is foo@sys-devices-x.service and bar.service, the new one bar.service and
        // baz.service. Only baz is new, so only baz may get a job.
        dispatch("change", "x", {"VEXMORA_WANTS=bar baz"});
        EXPECT_EQ(bar->job, nullptr);
        ASSERT_NE(baz->job, nullptr);
        EXPECT_EQ(baz->job->type, JOB_START);
        // The dependencies of the old list went with it.
        EXPECT_FALSE(has(dev, UNIT_WANTS, "foo@sys-devices-x.service"));
        EXPECT_TRUE(has(dev, UNIT_WANTS, "baz.service"));
}

// The property is split at spaces with quotes respected, so the third alias keeps its inner space,
// which the unit name writes as \x20. A rejected alias does not stop the ones after it.
TEST_F(DeviceManagerTest, UnsafeAliasesAreIgnoredWithWarnings) {
        std::string log = dispatch("add", "x", {"VEXMORA_ALIAS=relative/alias /dev/../etc/shadow \"/dev/good alias\""});
        EXPECT_LOGGED(log,
                      "The alias \"relative/alias\" specified in VEXMORA_ALIAS is not an absolute path, ignoring.");
        EXPECT_LOGGED(log, "The alias \"/dev/../etc/shadow\" specified in VEXMORA_ALIAS is not safe, ignoring.");
        EXPECT_STREQ(state("dev-good\\x20alias.device"), "plugged");
        // etc-shadow.device is the name the second alias would get if ".." were resolved instead
        // of refused.
        EXPECT_EQ(manager_get_unit(m, "etc-shadow.device"), nullptr);
        EXPECT_EQ(manager_get_unit(m, "relative-alias.device"), nullptr);
        // An alias the device no longer has is not ready any more.
        dispatch("change", "x", {});
        EXPECT_STREQ(state("dev-good\\x20alias.device"), "dead");
        EXPECT_STREQ(state("sys-devices-x.device"), "plugged");
}

TEST_F(DeviceManagerTest, UnitInBothSetsEndsNotReady) {
        // The link cannot be opened as a node here: its existing unit is not ready, the alias says ready.
        std::vector<std::string> props = {"DEVLINKS=/dev/disk/vxtest", "VEXMORA_ALIAS=/dev/disk/vxtest"};
        dispatch("add", "x", props);
        EXPECT_STREQ(state("dev-disk-vxtest.device"), "plugged");
        // Repeating the event unchanged is enough. The first time no unit existed for the link, so
        // only the alias counted; now the same unit lands in both sets, and not ready wins.
        std::string log = dispatch("change", "x", props);
        EXPECT_LOGGED(log, "Cannot activate and deactivate the unit simultaneously. Deactivating.");
        EXPECT_STREQ(state("dev-disk-vxtest.device"), "dead");
}

TEST_F(DeviceManagerTest, WorkerFailureChangesNothing) {
        dispatch("add", "x", {});
        Device *d = device("sys-devices-x.device");
        ASSERT_NE(d, nullptr);
        struct Row {
                std::vector<std::string> props;
                // For the errno row the text stops at the colon, because what follows is a system
                // error string that can differ between environments.
                const char *message;
        } rows[] = {
                {{"HEVO_WORKER_FAILED=1", "HEVO_WORKER_ERRNO=5"},
                 "vexmora-hevod failed to process the device, ignoring: "},
                {{"HEVO_WORKER_FAILED=1", "HEVO_WORKER_EXIT_STATUS=3"},
                 "vexmora-hevod failed to process the device with exit status 3, ignoring."},
                {{"HEVO_WORKER_FAILED=1", "HEVO_WORKER_SIGNAL=9", "HEVO_WORKER_SIGNAL_NAME=KILL"},
                 "vexmora-hevod failed to process the device with signal 9(KILL), ignoring."},
                {{"HEVO_WORKER_FAILED=1"}, "vexmora-hevod failed to process the device with unknown result, ignoring."},
        };
        for (Row &r : rows) {
                std::vector<std::string> props = r.props;
                // Were the event processed, this property would take the device down, so the unit
                // staying plugged shows that it was dropped as a whole.
                props.push_back("VEXMORA_READY=0");
                props.push_back("DEVNAME=/dev/vxtest-w");
                std::string log = dispatch("change", "x", props);
                EXPECT_LOGGED(log, r.message);
                // The first and the last match are at the same position, so the phrase occurs
                // once; the check above already requires that it occurs at all.
                EXPECT_EQ(log.find("failed to process"), log.rfind("failed to process")) << log; // one warning
                EXPECT_STREQ(state("sys-devices-x.device"), "plugged");
                EXPECT_EQ(manager_get_unit(m, "dev-vxtest\\x2dw.device"), nullptr);
        }
}

TEST_F(DeviceManagerTest, NodeFollowsTheSysfsUnitElseTheFirst) {
        // One sysfs path gets four units here: the sysfs one, the node and two aliases.
        dispatch("add", "x", {"DEVNAME=/dev/vxtest-n", "VEXMORA_ALIAS=/dev/alias-one /dev/alias-two"});
        Unit *sys = manager_get_unit(m, "sys-devices-x.device");
        Unit *node = manager_get_unit(m, "dev-vxtest\\x2dn.device");
        Unit *one = manager_get_unit(m, "dev-alias\\x2done.device");
        ASSERT_NE(sys, nullptr);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(device_following(sys), nullptr);
        EXPECT_EQ(device_following(node), sys);
        EXPECT_EQ(device_following(one), sys);
        Set *others = nullptr;
        // Of the four units the set holds the three others, the leader among them, and leaves out
        // the unit asked about. The caller owns the set and frees it.
        ASSERT_EQ(device_following_set(node, &others), 1);
        EXPECT_EQ(set_size(others), 3u);
        EXPECT_TRUE(set_contains(others, sys));
        EXPECT_FALSE(set_contains(others, node));
        set_free(others);

        // Without the sysfs unit in the list, the first one (the last set up) leads.
        unit_free(sys);
        // sys dangles from here on. The three remaining units still share the path, and their new
        // leader follows nobody, just as the sysfs unit did.
        Unit *two = manager_get_unit(m, "dev-alias\\x2dtwo.device");
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(device_following(node), two);
        EXPECT_EQ(device_following(one), two);
        EXPECT_EQ(device_following(two), nullptr);
}

} // namespace
