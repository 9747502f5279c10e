// Device units: the found-mask steps, the dependencies other units take on device nodes, and (below)
// the device manager's announcements dispatched into units.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "device-manager-stand-in.h"
#include "device-private.h"
#include "device.h"
#include "event-run.h"
#include "sandbox.h"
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
        void TearDown() override {
                // Units are freed one by one: jobs still queued would compare against freed ones.
                if (m)
                        manager_clear_jobs(m);
                manager_free(m);
        }

        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0) << name;
                return u;
        }
        bool has(Unit *u, UnitDependency d, const char *other) {
                Unit *o = manager_get_unit(m, other);
                return o && unit_dependency_info(u, d, o).origin_mask != 0;
        }
        Device *device(const char *name) {
                Unit *u = manager_get_unit(m, name);
                return u && u->type == UNIT_DEVICE ? reinterpret_cast<Device *>(u) : nullptr;
        }
        const char *state(const char *name) {
                Device *d = device(name);
                return d ? device_state_to_string(d->state) : "none";
        }

        // A uevent of the device manager about /sys/devices/<devpath>, tagged "vexmora" unless the
        // properties say otherwise; the node names below don't exist, so nothing of the machine is read.
        std::list<std::vector<std::string>> storage;
        OwnedDevice uevent(const char *action, const std::string &devpath, std::vector<std::string> props = {},
                           bool tagged = true) {
                static unsigned seqnum = 0;
                std::vector<std::string> &v = storage.emplace_back();
                v = {"ACTION=" + std::string(action), "DEVPATH=/devices/" + devpath, "SUBSYSTEM=block",
                     "SEQNUM=" + std::to_string(++seqnum)};
                if (tagged) {
                        v.push_back("TAGS=:vexmora:");
                        v.push_back("CURRENT_TAGS=:vexmora:");
                }
                v.insert(v.end(), props.begin(), props.end());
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
                OwnedDevice dev = uevent(action, devpath, std::move(props), tagged);
                m->objective = MANAGER_OK;
                return vxtest::capture_log([&] { EXPECT_EQ(device_dispatch_io(nullptr, dev.get(), m), 0); });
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

TEST_F(DeviceManagerTest, DeviceThatAsksBindsMountsMadeBeforeIt) {
        Unit *mnt = load("data.mount");
        Unit *svc = load("a.service");
        ASSERT_NE(mnt, nullptr);
        ASSERT_NE(svc, nullptr);
        for (Unit *u : {mnt, svc})
                ASSERT_GE(unit_add_node_dependency(u, "/sys/devices/x", UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_FALSE(has(mnt, UNIT_BINDS_TO, "sys-devices-x.device"));
        dispatch("add", "x", {"VEXMORA_MOUNT_DEVICE_BOUND=1"});
        EXPECT_TRUE(has(mnt, UNIT_BINDS_TO, "sys-devices-x.device"));
        EXPECT_FALSE(has(svc, UNIT_BINDS_TO, "sys-devices-x.device"));
        // A value that is no boolean binds nothing, with a warning.
        std::string log = dispatch("change", "x", {"VEXMORA_MOUNT_DEVICE_BOUND=perhaps"});
        EXPECT_LOGGED(log, "Failed to parse VEXMORA_MOUNT_DEVICE_BOUND= hevo property, ignoring");
        EXPECT_FALSE(device("sys-devices-x.device")->bind_mounts);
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

TEST_F(DeviceManagerTest, MountedBeforeReportedThenReadyThenNotReady) {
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
        EXPECT_EQ(node->sysfs, nullptr);

        dispatch("add", "vxtest", {"DEVNAME=/dev/vxtest-a"});
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "plugged");
        dispatch("remove", "vxtest", {"DEVNAME=/dev/vxtest-a"});
        EXPECT_EQ(node->found, NONE); // the mount bit goes too
        EXPECT_STREQ(state("dev-vxtest\\x2da.device"), "dead");
        EXPECT_STREQ(state("sys-devices-vxtest.device"), "dead");
        EXPECT_EQ(hashmap_get(m->devices_by_sysfs, "/sys/devices/vxtest"), nullptr);
}

TEST_F(DeviceManagerTest, TableBitsWaitForCatchupAndComeBackAsNewInvocation) {
        // Not running yet: collected, nothing applied.
        device_found_node(m, "/dev/vxtest-b", DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
        Device *d = device("dev-vxtest\\x2db.device");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->found, NONE);
        EXPECT_EQ(d->enumerated_found, MOUNT);
        m->objective = MANAGER_OK;
        device_catchup(&d->meta);
        EXPECT_STREQ(state("dev-vxtest\\x2db.device"), "tentative");
        vx_id128_t first = d->meta.invocation_id;
        EXPECT_FALSE(vx_id128_is_null(first));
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
        dispatch("add", "vxtest", {});
        Unit *dev = manager_get_unit(m, "sys-devices-vxtest.device");
        ASSERT_NE(dev, nullptr);
        Unit *svc = load("r.service");
        ASSERT_NE(svc, nullptr);
        vxtest::answers_of(svc).active_state = UNIT_ACTIVE;
        services.table().can_reload = [](Unit *) { return true; };
        ASSERT_GE(unit_add_dependency(svc, UNIT_RELOAD_PROPAGATED_FROM, dev, true, UNIT_DEPENDENCY_FILE), 0);
        dispatch("add", "vxtest", {});
        EXPECT_EQ(svc->job, nullptr);
        dispatch("change", "vxtest", {});
        ASSERT_NE(svc->job, nullptr);
        EXPECT_NE(svc->job->type, JOB_START);
}

TEST_F(DeviceManagerTest, WantsInstantiateTemplatesAndStartWhatIsNew) {
        Unit *bar = load("bar.service");
        ASSERT_NE(bar, nullptr);
        dispatch("add", "x", {"VEXMORA_WANTS=foo@.service bar"});
        Unit *dev = manager_get_unit(m, "sys-devices-x.device");
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(has(dev, UNIT_WANTS, "foo@sys-devices-x.service"));
        EXPECT_TRUE(has(dev, UNIT_WANTS, "bar.service"));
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
        dispatch("change", "x", {"VEXMORA_WANTS=bar baz"});
        EXPECT_EQ(bar->job, nullptr);
        ASSERT_NE(baz->job, nullptr);
        EXPECT_EQ(baz->job->type, JOB_START);
        // The dependencies of the old list went with it.
        EXPECT_FALSE(has(dev, UNIT_WANTS, "foo@sys-devices-x.service"));
        EXPECT_TRUE(has(dev, UNIT_WANTS, "baz.service"));
}

TEST_F(DeviceManagerTest, UnsafeAliasesAreIgnoredWithWarnings) {
        std::string log = dispatch("add", "x", {"VEXMORA_ALIAS=relative/alias /dev/../etc/shadow \"/dev/good alias\""});
        EXPECT_LOGGED(log,
                      "The alias \"relative/alias\" specified in VEXMORA_ALIAS is not an absolute path, ignoring.");
        EXPECT_LOGGED(log, "The alias \"/dev/../etc/shadow\" specified in VEXMORA_ALIAS is not safe, ignoring.");
        EXPECT_STREQ(state("dev-good\\x20alias.device"), "plugged");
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
                props.push_back("VEXMORA_READY=0");
                props.push_back("DEVNAME=/dev/vxtest-w");
                std::string log = dispatch("change", "x", props);
                EXPECT_LOGGED(log, r.message);
                EXPECT_EQ(log.find("failed to process"), log.rfind("failed to process")) << log; // one warning
                EXPECT_STREQ(state("sys-devices-x.device"), "plugged");
                EXPECT_EQ(manager_get_unit(m, "dev-vxtest\\x2dw.device"), nullptr);
        }
}

TEST_F(DeviceManagerTest, NodeFollowsTheSysfsUnitElseTheFirst) {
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
        ASSERT_EQ(device_following_set(node, &others), 1);
        EXPECT_EQ(set_size(others), 3u);
        EXPECT_TRUE(set_contains(others, sys));
        EXPECT_FALSE(set_contains(others, node));
        set_free(others);

        // Without the sysfs unit in the list, the first one (the last set up) leads.
        unit_free(sys);
        Unit *two = manager_get_unit(m, "dev-alias\\x2dtwo.device");
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(device_following(node), two);
        EXPECT_EQ(device_following(one), two);
        EXPECT_EQ(device_following(two), nullptr);
}

TEST_F(DeviceManagerTest, SerializedStateComesBackAtColdplug) {
        dispatch("add", "virtual/net/lo", {"VEXMORA_WANTS=bar"});
        Device *d = device("sys-devices-virtual-net-lo.device");
        ASSERT_NE(d, nullptr);
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(device_serialize(&d->meta, f, nullptr), 0);
        fclose(f);
        std::string text(buf, size);
        free(buf);
        EXPECT_EQ(text, "sysfs=/sys/devices/virtual/net/lo\npath=/sys/devices/virtual/net/lo\nstate=plugged\n"
                        "found=found-hevo\n");
        std::string dump = vxtest::printed([&] { device_dump(&d->meta, stdout, "> "); });
        EXPECT_EQ(dump, "> Device State: plugged\n> Device Path: /sys/devices/virtual/net/lo\n"
                        "> Sysfs Path: /sys/devices/virtual/net/lo\n> Found: found-hevo\n"
                        "> hevo VEXMORA_WANTS: bar.service\n");

        // Read back into fresh units, as after a reload or a switch of the root.
        struct Row {
                const char *what;
                bool switching_root;
                DeviceFound enumerated;
                const char *sysfs;
                const char *state;
                DeviceFound found;
        } rows[] = {
                {"reload", false, NONE, "/sys/devices/virtual/net/lo", "plugged", HEVO | MOUNT},
                {"switch-root, seen by the host's device manager", true, HEVO, "/sys/devices/virtual/net/lo", "plugged",
                 HEVO | MOUNT},
                {"switch-root, not in the host's database", true, NONE, "/sys/devices/virtual/net/lo", "tentative",
                 MOUNT},
                {"switch-root, sysfs path gone", true, NONE, "/sys/devices/vxtest-gone", "dead", MOUNT},
        };
        int i = 0;
        for (const Row &r : rows) {
                std::string name = "dev-vxtest\\x2dr" + std::to_string(i++) + ".device";
                Unit *u = load(name.c_str());
                ASSERT_NE(u, nullptr);
                Device *n = reinterpret_cast<Device *>(u);
                for (auto [k, v] : {std::pair{"sysfs", r.sysfs},
                                    {"path", "/dev/x"},
                                    {"state", "plugged"},
                                    {"found", "found-hevo,found-mount"},
                                    {"bogus", "1"}})
                        EXPECT_EQ(device_deserialize_item(u, k, v, nullptr), 0);
                n->enumerated_found = r.enumerated;
                m->switching_root = r.switching_root;
                m->objective = _MANAGER_OBJECTIVE_INVALID;
                ASSERT_EQ(device_coldplug(u), 0);
                EXPECT_STREQ(device_sub_state_to_string(u), r.state) << r.what;
                EXPECT_EQ(n->found, r.found) << r.what;
                EXPECT_STREQ(n->path, "/dev/x");
                // No new invocation: the serialized one comes back with the unit's generic keys.
                EXPECT_TRUE(vx_id128_is_null(u->invocation_id)) << r.what;
        }
        m->switching_root = false;
}

TEST_F(DeviceManagerTest, FoundKeyWithAnUnknownWordStoresNothing) {
        Unit *u = load("dev-vxtest\\x2df.device");
        ASSERT_NE(u, nullptr);
        Device *d = reinterpret_cast<Device *>(u);
        std::string log = vxtest::capture_log([&] {
                EXPECT_EQ(device_deserialize_item(u, "found", "found-hevo,found-nothing", nullptr), 0);
                EXPECT_EQ(device_deserialize_item(u, "state", "unplugged", nullptr), 0);
        });
        EXPECT_EQ(d->deserialized_found, NONE);
        EXPECT_EQ(d->deserialized_state, _DEVICE_STATE_INVALID);
        EXPECT_LOGGED(log, "Failed to parse found value 'found-hevo,found-nothing', ignoring");
        EXPECT_LOGGED(log, "Failed to parse state value, ignoring: unplugged");
        ASSERT_EQ(device_coldplug(u), 0); // nothing read back: nothing done
        EXPECT_STREQ(device_sub_state_to_string(u), "dead");

        DeviceFound f = SWAP;
        EXPECT_EQ(device_found_from_string_many("", &f), 0);
        EXPECT_EQ(f, NONE);
        EXPECT_EQ(device_found_from_string_many("found-swap,found-hevo", &f), 0);
        EXPECT_EQ(f, HEVO | SWAP);
        char *text = nullptr;
        ASSERT_EQ(device_found_to_string_many(ALL, &text), 0);
        EXPECT_STREQ(text, "found-hevo,found-mount,found-swap");
        free(text);
}

// A system manager made inside a sandbox, with no unit directories.
Manager *sandboxed_manager() {
        Manager *m = nullptr;
        EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        setenv("VEXMORA_UNIT_PATH", "/run/vxtest-units", 1);
        vxtest::make_dirs("/run/vxtest-units");
        EXPECT_EQ(lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr),
                  0);
        return m;
}

Device *device_of(Manager *m, const char *name) {
        Unit *u = manager_get_unit(m, name);
        return u && u->type == UNIT_DEVICE ? reinterpret_cast<Device *>(u) : nullptr;
}

bool list_holds(Manager *m, const std::string &sysfs, Device *d) {
        for (auto *o = static_cast<Device *>(hashmap_get(m->devices_by_sysfs, sysfs.c_str())); o;
             o = o->same_sysfs_next)
                if (o == d)
                        return true;
        return false;
}

// Keeps CAP_NET_ADMIN, so that sending on the group stays allowed, while the credentials say uid 1000.
std::string become_other_user() {
        FORK_CHECK(prctl(PR_SET_KEEPCAPS, 1) == 0);
        FORK_CHECK(setresuid(1000, 1000, 1000) == 0);
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2];
        FORK_CHECK(syscall(SYS_capget, &h, caps) == 0);
        caps[CAP_NET_ADMIN / 32].effective |= 1u << (CAP_NET_ADMIN % 32);
        FORK_CHECK(syscall(SYS_capset, &h, caps) == 0);
        return "";
}

TEST(DeviceManagerStandIn, EnumeratedThenFollowedFromTheMonitor) {
        if (hevo_available() <= 0)
                GTEST_SKIP() << "/sys is read-only here: device units are off";
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::with_fake_sysfs(
                [] {
                        vxtest::DeviceManagerStandIn hevo;
                        vxtest::StandInDisk sda{"sda", 8, 0, {"disk/by-label/data"}},
                                sdb{"sdb", 8, 16, {}, {"ID_MODEL=Stand-in", "ID_FS_LABEL=spare"}};
                        hevo.put(sda);
                        hevo.put(sdb);
                        Manager *m = sandboxed_manager();
                        ASSERT_NE(m, nullptr);

                        // Start-up: enumerated while the manager is not running, applied at catchup.
                        device_enumerate(m);
                        ASSERT_NE(m->device_monitor, nullptr);
                        Device *sys_a = device_of(m, "sys-devices-vxtest-block-sda.device"),
                               *node_a = device_of(m, "dev-sda.device"),
                               *link = device_of(m, "dev-disk-by\\x2dlabel-data.device"),
                               *sys_b = device_of(m, "sys-devices-vxtest-block-sdb.device");
                        ASSERT_TRUE(sys_a && node_a && link && sys_b);
                        EXPECT_EQ(link->state, DEVICE_DEAD);
                        EXPECT_EQ(link->enumerated_found, HEVO);
                        manager_dispatch_load_queue(m);
                        m->objective = MANAGER_OK;
                        for (Device *d : {sys_a, node_a, link, sys_b})
                                device_catchup(&d->meta);
                        EXPECT_EQ(link->state, DEVICE_PLUGGED);
                        EXPECT_EQ(device_following(&link->meta), &sys_a->meta);
                        EXPECT_EQ(device_following(&node_a->meta), &sys_a->meta);
                        EXPECT_STREQ(sys_b->meta.description, "Stand-in spare");

                        // The link moves to the other disk.
                        sda.links.clear();
                        sdb.links = {"disk/by-label/data"};
                        hevo.put(sda);
                        hevo.put(sdb);
                        ASSERT_GT(hevo.announce("change", sdb), 0);
                        vxtest::run_event_until(m->event_loop,
                                                [&] { return streq_ptr(link->sysfs, sdb.syspath().c_str()); });
                        EXPECT_TRUE(list_holds(m, sdb.syspath(), link));
                        EXPECT_FALSE(list_holds(m, sda.syspath(), link));
                        EXPECT_EQ(link->state, DEVICE_PLUGGED);
                        EXPECT_EQ(device_following(&link->meta), &sys_b->meta);

                        // Another uid's message on the group changes nothing: the one after it proves it
                        // was read.
                        std::string failure = vxtest::in_fork([&] {
                                if (std::string f = become_other_user(); !f.empty())
                                        return f;
                                FORK_CHECK(hevo.announce("remove", sda) > 0);
                                return std::string();
                        });
                        ASSERT_EQ(failure, "");
                        ASSERT_GT(hevo.announce("change", sdb, {"VEXMORA_ALIAS=/dev/vxtest-marker"}), 0);
                        vxtest::run_event_until(m->event_loop,
                                                [&] { return device_of(m, "dev-vxtest\\x2dmarker.device"); });
                        EXPECT_EQ(sys_a->state, DEVICE_PLUGGED);
                        EXPECT_EQ(node_a->state, DEVICE_PLUGGED);

                        // The device manager's own remove takes the disk's units down.
                        ASSERT_GT(hevo.announce("remove", sda), 0);
                        vxtest::run_event_until(m->event_loop, [&] { return sys_a->state == DEVICE_DEAD; });
                        EXPECT_EQ(node_a->state, DEVICE_DEAD);
                        manager_clear_jobs(m);
                        manager_free(m);
                },
                opts);
}

TEST(DeviceManagerStandIn, ReloadKeepsPluggedDevicesAndTheirInvocation) {
        if (hevo_available() <= 0)
                GTEST_SKIP() << "/sys is read-only here: device units are off";
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::with_fake_sysfs(
                [] {
                        vxtest::DeviceManagerStandIn hevo;
                        hevo.put({"sda", 8, 0, {"disk/by-label/data"}});
                        setenv("VEXMORA_UNIT_PATH", "/run/vxtest-units", 1);
                        vxtest::make_dirs("/run/vxtest-units");
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL |
                                                                  MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                              &m),
                                  0);
                        Owned<Manager, manager_free> owned{m};
                        ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);
                        const char *names[] = {"sys-devices-vxtest-block-sda.device", "dev-sda.device",
                                               "dev-disk-by\\x2dlabel-data.device"};
                        std::vector<vx_id128_t> ids;
                        for (const char *name : names) {
                                Device *d = device_of(m, name);
                                ASSERT_NE(d, nullptr) << name;
                                EXPECT_EQ(d->state, DEVICE_PLUGGED) << name;
                                EXPECT_FALSE(vx_id128_is_null(d->meta.invocation_id)) << name;
                                ids.push_back(d->meta.invocation_id);
                        }
                        // As the main loop hands a reload over: not running until ready again.
                        m->objective = MANAGER_RELOAD;
                        ASSERT_EQ(manager_reload(m), 0);
                        for (size_t i = 0; i < ELEMENTSOF(names); i++) {
                                Device *d = device_of(m, names[i]);
                                ASSERT_NE(d, nullptr) << names[i];
                                EXPECT_EQ(d->state, DEVICE_PLUGGED) << names[i];
                                EXPECT_EQ(d->found, HEVO) << names[i];
                                EXPECT_TRUE(vx_id128_equal(d->meta.invocation_id, ids[i])) << names[i];
                        }
                        EXPECT_EQ(device_following(&device_of(m, "dev-sda.device")->meta),
                                  &device_of(m, names[0])->meta);
                },
                opts);
}

TEST(DeviceManagerStandIn, ReadOnlySysTurnsTheTypeOff) {
        vxtest::with_fake_sysfs([] {
                ASSERT_EQ(mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
                reset_cached_hevo_availability();
                EXPECT_FALSE(unit_type_supported(UNIT_DEVICE));
                Manager *m = sandboxed_manager();
                ASSERT_NE(m, nullptr);
                m->objective = MANAGER_OK;
                device_found_node(m, "/dev/vxtest-ro", DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
                EXPECT_EQ(manager_get_unit(m, "dev-vxtest\\x2dro.device"), nullptr);
                manager_free(m);
        });
}

} // namespace
