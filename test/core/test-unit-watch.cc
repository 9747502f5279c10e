// The processes and bus names units watch: the manager's two process tables and their keys, the tidying
// of stale watches on cgroup v1, which processes may join a unit, and bus-name watches on a private bus.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus-error.h"
#include "bus-peer.h"
#include "cgroup-sandbox.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "event-run.h"
#include "files.h"
#include "live-child.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "pidref.h"
#include "scripted-unit.h"
#include "set.h"
#include "temp-dir.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

PidRef by_pid(pid_t pid) {
        return PidRef{.pid = pid, .fd = -EBADF, .pidfd_id = 0};
}

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

struct UnitWatchTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }
};

// The units the tables list for pid, after checking what must hold of every entry: the first watcher's
// entry is keyed by that unit's own copy, the further watchers' by the copy of one of them, and each
// listed unit's set holds the process.
std::set<std::string> watchers(Manager *m, const PidRef *pid) {
        std::set<std::string> ids;
        void *key = nullptr;
        if (auto *first = static_cast<Unit *>(hashmap_get2(m->watch_pids, pid, &key))) {
                EXPECT_EQ(key, set_get(first->pids, pid)) << first->id;
                ids.insert(first->id);
        }
        if (auto *more = static_cast<Unit **>(hashmap_get2(m->watch_pids_more, pid, &key))) {
                EXPECT_NE(more[0], nullptr) << "an empty array is left";
                bool keyed_by_listed = false;
                for (Unit **u = more; *u; u++) {
                        EXPECT_NE(set_get((*u)->pids, pid), nullptr) << (*u)->id;
                        keyed_by_listed |= key == set_get((*u)->pids, pid);
                        EXPECT_TRUE(ids.insert((*u)->id).second) << (*u)->id << " listed twice";
                }
                EXPECT_TRUE(keyed_by_listed) << "the key is no listed unit's copy";
        }
        // The lookup a child's exit takes finds the same units.
        Unit **found = nullptr;
        int n = manager_get_units_for_pidref(m, pid, &found);
        EXPECT_EQ(n, static_cast<int>(ids.size()));
        std::set<std::string> looked_up;
        for (int i = 0; i < n; i++)
                looked_up.insert(found[i]->id);
        free(found);
        EXPECT_EQ(looked_up, ids);
        return ids;
}

// Each row is a sequence of steps on one live process: "+a" a watches, "!a" a watches exclusively,
// "-a" a unwatches, "=a" a watches again. After each step the tables list exactly the expected units.
TEST_F(UnitWatchTest, TablesFollowEveryStep) {
        struct Row {
                const char *steps;
                std::vector<int> results;        // of the watches, in order
                std::vector<const char *> after; // the watchers after each step, as one string
        };
        const Row rows[] = {
                {"+a =a", {1, 0}, {"a", "a"}},
                {"+a +b +c -b -c", {1, 0, 0}, {"a", "ab", "abc", "ac", "a"}},
                // b's copy keys the array; c's takes over when b goes.
                {"+a +b +c -b", {1, 0, 0}, {"a", "ab", "abc", "ac"}},
                // The first watcher goes; the others stay in the array and are still found.
                {"+a +b +c -a -b -c", {1, 0, 0}, {"a", "ab", "abc", "bc", "c", ""}},
                // A newcomer takes the free first place while the array still lists b.
                {"+a +b -a +c -b", {1, 0, 1}, {"a", "ab", "b", "bc", "c"}},
                {"+a +b +c !d", {1, 0, 0, 1}, {"a", "ab", "abc", "d"}},
                {"+a +b !b", {1, 0, 1}, {"a", "ab", "b"}},
                {"-a +a", {1}, {"", "a"}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.steps);
                vxtest::LiveChild child;
                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&pid, child.pid()), 0);
                PidRefGuard guard{&pid};
                std::map<char, Unit *> units;
                for (char c : std::string("abcd"))
                        units[c] = vxtest::make_unit(m, (std::string(1, c) + ".service").c_str());

                std::istringstream steps(row.steps);
                std::string step;
                size_t i = 0, w = 0;
                while (steps >> step) {
                        Unit *u = units[step[1]];
                        if (step[0] == '-')
                                unit_unwatch_pidref(u, &pid);
                        else {
                                ASSERT_LT(w, row.results.size());
                                EXPECT_EQ(unit_watch_pidref(u, &pid, step[0] == '!'), row.results[w++]) << step;
                        }
                        std::string want;
                        for (const std::string &id : watchers(m, &pid))
                                want += id[0];
                        ASSERT_LT(i, row.after.size());
                        EXPECT_EQ(want, row.after[i++]) << step;
                }
                // Freeing the units leaves nothing behind in either table.
                for (auto &[c, u] : units)
                        unit_free(u);
                EXPECT_TRUE(hashmap_isempty(m->watch_pids));
                EXPECT_TRUE(hashmap_isempty(m->watch_pids_more));
        }
}

TEST_F(UnitWatchTest, PlainPidsAndHeldReferences) {
        Unit *u = vxtest::make_unit(m, "u.service");
        vxtest::LiveChild child;
        EXPECT_EQ(unit_watch_pid(u, child.pid(), false), 1);
        const PidRef pid_only = by_pid(child.pid());
        EXPECT_NE(set_get(u->pids, &pid_only), nullptr);
        unit_unwatch_pid(u, child.pid());
        EXPECT_TRUE(set_isempty(u->pids));

        // A held reference is unwatched and released; an unset one is left alone.
        PidRef held = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&held, child.pid()), 0);
        ASSERT_EQ(unit_watch_pidref(u, &held, false), 1);
        unit_unwatch_pidref_done(u, &held);
        EXPECT_FALSE(pidref_is_set(&held));
        EXPECT_TRUE(hashmap_isempty(m->watch_pids));
        unit_unwatch_pidref_done(u, &held);

        // A process that is gone cannot be opened, so nothing is watched.
        pid_t gone = child.pid();
        child.reap();
        EXPECT_EQ(unit_watch_pid(u, gone, false), -ESRCH);
        EXPECT_TRUE(set_isempty(u->pids));
}

TEST_F(UnitWatchTest, MainAndControlProcess) {
        static PidRef main_pid, control_pid;
        vxtest::LiveChild a, b;
        ASSERT_EQ(pidref_set_pid(&main_pid, a.pid()), 0);
        ASSERT_EQ(pidref_set_pid(&control_pid, b.pid()), 0);
        Unit *u = vxtest::make_unit(m, "u.service");

        bool alien = true;
        EXPECT_EQ(unit_main_pid_full(u, &alien), nullptr);
        EXPECT_FALSE(alien);
        EXPECT_EQ(unit_control_pid(u), nullptr);
        Set *pids = nullptr;
        ASSERT_EQ(set_ensure_put(&pids, nullptr, INT_TO_PTR(12345)), 1);
        EXPECT_EQ(unit_pid_set(u, &pids), 0);
        EXPECT_TRUE(set_isempty(pids));

        services.table().main_pid = [](Unit *, bool *ret_is_alien) {
                if (ret_is_alien)
                        *ret_is_alien = true;
                return &main_pid;
        };
        services.table().control_pid = [](Unit *) { return &control_pid; };
        EXPECT_EQ(unit_main_pid_full(u, &alien), &main_pid);
        EXPECT_TRUE(alien);
        EXPECT_EQ(unit_control_pid(u), &control_pid);
        EXPECT_EQ(unit_pid_set(u, &pids), 0);
        EXPECT_EQ(set_size(pids), 2u);
        EXPECT_TRUE(set_contains(pids, INT_TO_PTR(a.pid())));
        EXPECT_TRUE(set_contains(pids, INT_TO_PTR(b.pid())));
        set_free(pids);
        pidref_done(&main_pid);
        pidref_done(&control_pid);
}

TEST_F(UnitWatchTest, Attachable) {
        Unit *u = vxtest::make_unit(m, "u.service");
        vxtest::LiveChild live, gone;
        pid_t gone_pid = gone.pid();
        PidRef gone_ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&gone_ref, gone_pid), 0);
        PidRefGuard gone_guard{&gone_ref};
        gone.reap();
        const bool have_kthreadd = vxtest::read_file("/proc/2/comm") == "kthreadd\n";

        struct Row {
                const char *what;
                PidRef ref;
                bool applies;
                const char *error; // NULL: may join
                std::string text;
        };
        const Row rows[] = {
                {"no process", PIDREF_NULL, true, BUS_ERROR_INVALID_ARGS, "Process identifier is not valid."},
                {"PID 1", by_pid(1), true, BUS_ERROR_INVALID_ARGS, "Process 1 is a manager process, refusing."},
                {"the manager", by_pid(getpid()), true, BUS_ERROR_INVALID_ARGS,
                 "Process " + std::to_string(getpid()) + " is a manager process, refusing."},
                {"gone", gone_ref, true, "org.freedesktop.DBus.Error.UnixProcessIdUnknown",
                 "Process with ID " + std::to_string(gone_pid) + " does not exist."},
                {"kernel thread", by_pid(2), have_kthreadd, BUS_ERROR_INVALID_ARGS,
                 "Process 2 is a kernel thread, refusing."},
                {"a plain process", by_pid(live.pid()), true, nullptr, ""},
        };
        for (const Row &row : rows) {
                if (!row.applies)
                        continue;
                SCOPED_TRACE(row.what);
                vx_bus_error error = {};
                int r = unit_pid_attachable(u, row.what == std::string("no process") ? nullptr : &row.ref, &error);
                if (!row.error) {
                        EXPECT_EQ(r, 0);
                        EXPECT_FALSE(vx_bus_error_is_set(&error));
                } else {
                        EXPECT_LT(r, 0);
                        EXPECT_STREQ(error.name, row.error);
                        EXPECT_EQ(std::string(error.message ?: ""), row.text);
                }
                vx_bus_error_free(&error);
        }
}

// The tidying of watches on cgroup v1, and that it is not needed on cgroup2.
struct RewatchTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        static inline PidRef main_pid = PIDREF_NULL;

        ~RewatchTest() override { manager_free(m); }
        void make_manager() {
                ASSERT_GE(cg_unified_cached(true), 0);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
        }
        Unit *add(const char *name, bool realize) {
                vxtest::ContextUnit *cu = vxtest::make_context_unit(m, name);
                if (!cu)
                        return nullptr;
                Unit *u = &cu->meta;
                u->load_state = UNIT_LOADED;
                vxtest::answers_of(u).active_state = UNIT_ACTIVE;
                if (realize) {
                        EXPECT_EQ(unit_realize_cgroup(u), 0);
                }
                return u;
        }
};

TEST_F(RewatchTest, NothingToDoOnCgroup2) {
        with_layout(Layout::Full, [&] {
                make_manager();
                EXPECT_EQ(unit_enqueue_rewatch_pids(add("bare.service", false)), -ENOENT);
                Unit *u = add("u.service", true);
                EXPECT_EQ(unit_enqueue_rewatch_pids(u), 0);
                EXPECT_EQ(u->rewatch_pids_event_source, nullptr);
        });
}

TEST_F(RewatchTest, LegacyDropsVanishedProcesses) {
        with_layout(Layout::Legacy, [&] {
                make_manager();
                EXPECT_EQ(unit_enqueue_rewatch_pids(add("bare.service", false)), -ENOENT);
                Unit *u = add("u.service", true);
                const char *path = unit_get_cgroup_runtime(u)->cgroup_path;

                // alive: kept; vanished: dropped; main: vanished too, but the unit's main process; inside:
                // in the cgroup, not watched before.
                vxtest::LiveChild alive, vanished, main, inside;
                auto watch = [&](pid_t pid) {
                        PidRef p = PIDREF_NULL;
                        ASSERT_EQ(pidref_set_pid(&p, pid), 0);
                        EXPECT_GE(unit_watch_pidref(u, &p, false), 0);
                        pidref_done(&p);
                };
                watch(alive.pid());
                watch(vanished.pid());
                watch(main.pid());
                ASSERT_EQ(pidref_set_pid(&main_pid, main.pid()), 0);
                services.table().main_pid = [](Unit *, bool *) { return &main_pid; };
                ASSERT_EQ(cg_attach(VEXMORA_CGROUP_CONTROLLER, path, inside.pid()), 0);
                const pid_t vanished_pid = vanished.pid(), main_process = main.pid();
                vanished.reap();
                main.reap();

                ASSERT_EQ(unit_enqueue_rewatch_pids(u), 0);
                vx_event_source *s = u->rewatch_pids_event_source;
                ASSERT_NE(s, nullptr);
                int64_t priority = 0;
                const char *description = nullptr;
                int enabled = 0;
                EXPECT_EQ(vx_event_source_get_priority(s, &priority), 0);
                EXPECT_EQ(priority, 100);
                EXPECT_EQ(vx_event_source_get_description(s, &description), 0);
                EXPECT_STREQ(description, "tidy-watch-pids");
                EXPECT_GE(vx_event_source_get_enabled(s, &enabled), 0);
                EXPECT_EQ(enabled, VX_EVENT_ONESHOT);
                // Queued twice, it stays one source.
                ASSERT_EQ(unit_enqueue_rewatch_pids(u), 0);
                EXPECT_EQ(u->rewatch_pids_event_source, s);

                vxtest::run_event_until(m->event_loop, [&] {
                        int e = VX_EVENT_ONESHOT;
                        return vx_event_source_get_enabled(s, &e) >= 0 && e == VX_EVENT_OFF;
                });
                std::set<pid_t> left;
                for (PidRef *p : set_items<PidRef *>(u->pids))
                        left.insert(p->pid);
                EXPECT_EQ(left, (std::set<pid_t>{alive.pid(), main_process, inside.pid()}));
                EXPECT_FALSE(left.contains(vanished_pid));
                const PidRef inside_ref = by_pid(inside.pid());
                EXPECT_EQ(static_cast<Unit *>(hashmap_get(m->watch_pids, &inside_ref)), u);

                unit_dequeue_rewatch_pids(u);
                EXPECT_EQ(u->rewatch_pids_event_source, nullptr);
                unit_unwatch_all_pids(u);
                pidref_done(&main_pid);
        });
}

// Owner changes the watching unit's type heard: the owner, or "-" for none.
std::vector<std::string> owners;

struct BusNameTest : UnitWatchTest {
        std::unique_ptr<vxtest::TempDir> dir;
        std::unique_ptr<vxtest::DbusBroker> broker;
        Owned<vx_bus, vx_bus_flush_close_unref> bus;

        void SetUp() override {
                UnitWatchTest::SetUp();
                if (!vxtest::DbusBroker::available()) {
                        VX_SKIP_MISSING_PEER() << "no dbus-daemon here";
                }
                owners.clear();
                services.table().bus_name_owner_change = [](Unit *, const char *owner) {
                        owners.push_back(owner ? owner : "-");
                };
                dir = std::make_unique<vxtest::TempDir>("vx-unit-watch-bus");
                broker = std::make_unique<vxtest::DbusBroker>(dir->path());
                ASSERT_EQ(broker->connect_client(bus.put()), 0);
        }
        // Processes the bus until the type heard n owner changes.
        void heard(size_t n) {
                for (int i = 0; i < 1000 && owners.size() < n; i++) {
                        int r = vx_bus_process(bus.get(), nullptr);
                        ASSERT_GE(r, 0);
                        if (r == 0) {
                                ASSERT_GE(vx_bus_wait(bus.get(), 10000), 0);
                        }
                }
                ASSERT_EQ(owners.size(), n);
        }
};

constexpr const char *kWatched = "io.vexmora.Watched";

const char *kNameTaker = R"(import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


class Test(dbus.service.Object):
    @dbus.service.method("io.vexmora.Test", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(loop.quit)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("io.vexmora.Watched", bus)
test = Test(bus, "/")
loop = GLib.MainLoop()
print("ready", bus.get_unique_name(), os.getpid(), flush=True)
loop.run()
)";

TEST_F(BusNameTest, OwnerChangesReachTheUnit) {
        Unit *u = vxtest::make_unit(m, "u.service");
        m->api_bus = vx_bus_ref(bus.get());

        std::string log = vxtest::capture_log([&] {
                ASSERT_EQ(unit_watch_bus_name(u, kWatched), 0);
                EXPECT_EQ(hashmap_get(m->watch_bus, kWatched), u);
                ASSERT_NE(u->match_bus_slot, nullptr);
                ASSERT_NE(u->get_name_owner_slot, nullptr);

                // With the query pending nothing more is installed.
                vx_bus_slot *match = u->match_bus_slot, *query = u->get_name_owner_slot;
                EXPECT_EQ(unit_install_bus_match(u, bus.get(), "io.vexmora.Other"), -EBUSY);
                EXPECT_EQ(u->match_bus_slot, match);
                EXPECT_EQ(u->get_name_owner_slot, query);

                // Nobody has the name yet: the type hears of no owner, and nothing is logged about it.
                heard(1);
                EXPECT_EQ(u->get_name_owner_slot, nullptr);
        });
        EXPECT_LOGGED(log, "Watching D-Bus name 'io.vexmora.Watched'.");
        EXPECT_EQ(log.find("Unexpected error response"), std::string::npos) << log;
        EXPECT_EQ(owners[0], "-");

        // A peer takes the name and gives it back by leaving.
        std::string taker = dir->path() + "/take-name.py";
        vxtest::write_file(taker, kNameTaker);
        std::string peer_name;
        vxtest::with_python_peer(taker, bus.get(), broker->address(), [&](const std::string &unique, pid_t) {
                peer_name = unique;
                heard(2);
        });
        heard(3);
        EXPECT_EQ(owners, (std::vector<std::string>{"-", peer_name, "-"}));

        unit_unwatch_bus_name(u, kWatched);
        EXPECT_EQ(hashmap_get(m->watch_bus, kWatched), nullptr);
        EXPECT_EQ(u->match_bus_slot, nullptr);
}

TEST_F(BusNameTest, OneUnitPerName) {
        Unit *u = vxtest::make_unit(m, "u.service"), *other = vxtest::make_unit(m, "other.service");

        // Without the API bus only the table entry is made; the bus's set-up installs the rest.
        ASSERT_EQ(unit_watch_bus_name(u, kWatched), 0);
        EXPECT_EQ(u->match_bus_slot, nullptr);
        EXPECT_EQ(u->get_name_owner_slot, nullptr);

        m->api_bus = vx_bus_ref(bus.get());
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_watch_bus_name(other, kWatched), -EEXIST); });
        EXPECT_LOGGED(log, "Failed to put bus name to hashmap");
        EXPECT_EQ(other->match_bus_slot, nullptr);
        EXPECT_EQ(other->get_name_owner_slot, nullptr);

        // Only the unit the entry names removes it.
        unit_unwatch_bus_name(other, kWatched);
        EXPECT_EQ(hashmap_get(m->watch_bus, kWatched), u);
        unit_unwatch_bus_name(u, kWatched);
        EXPECT_TRUE(hashmap_isempty(m->watch_bus));

        // Any other error from the query is logged, here the time-out the type's start time-out sets; the
        // type still hears of no owner.
        services.table().get_timeout_start_usec = [](Unit *) -> usec_t { return 1; };
        log = vxtest::capture_log([&] {
                ASSERT_EQ(unit_install_bus_match(u, bus.get(), kWatched), 0);
                heard(1);
        });
        EXPECT_LOGGED(log, "Unexpected error response from GetNameOwner(): ");
        EXPECT_EQ(owners, std::vector<std::string>{"-"});
        unit_unwatch_bus_name(u, kWatched);
}

} // namespace
