// The manager's life cycle and main loop on a test-run manager with scripted unit types: the queues'
// order and budgets, unit garbage collection and the rate limit of automatic starts and stops.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "context-unit.h"
#include "environment.h"
#include "event-run.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// Passing these flags to manager_new() makes it skip pinning the executor binary, so executor_fd
// stays -EBADF. LateFailuresLeaveNothingBehind leaves the second flag out to reach that very step.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The unit types are members, so they are installed before SetUp() makes the manager and go away
// after TearDown() has freed it. Units that are still listed at the end of a test can therefore be
// freed while their type exists. Each test gets its own fixture, so scripts and queues start out
// fresh.
struct LoopTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        // If manager_new() fails, the assertion skips the test body but TearDown() still runs. m
        // is then still null, which manager_free() accepts.
        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }

        // Makes the unit in the fixture's manager. The suffix of the name decides which of the two
        // scripted types it belongs to.
        Unit *unit(const std::string &name) { return vxtest::make_unit(m, name.c_str()); }
        // Looks a unit up without making it. A null result means the unit is gone, which is how
        // tests check for collection without touching a pointer to a freed unit.
        Unit *find(const std::string &name) { return static_cast<Unit *>(hashmap_get(m->units, name.c_str())); }

        // What a transaction does with one job: list it by id and install it on its unit.
        Job *install(Unit *u, JobType t) {
                Job *j = job_new(u, t);
                EXPECT_NE(j, nullptr);
                // The job's id is the map's key. Clearing and collecting jobs are checked against
                // this map as well as the unit's job pointer, so a job must be in both places, as
                // it would be after a transaction.
                EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                // Getting j itself back means that this very job now sits on the unit. Use the
                // helper on a unit without a job, or the pointer the test keeps may not be the
                // installed one.
                EXPECT_EQ(job_install(j), j);
                return j;
        }

        // Queues u's change signal as a bus client's subscription would.
        void queue_signal(Unit *u) {
                // The flag mirrors membership of the list. Testing it first keeps a unit that is
                // already queued from being linked in a second time.
                if (!u->in_dbus_queue) {
                        m->dbus_unit_queue.prepend(u);
                        u->in_dbus_queue = true;
                }
        }

        // Runs the loop until its queues are empty, then ends it with objective.
        int loop_until_idle(ManagerObjective objective = MANAGER_EXIT) {
                // A fresh manager has an invalid objective and an earlier call leaves MANAGER_EXIT
                // behind. The loop runs while the objective is MANAGER_OK, so it is set back
                // before each run.
                m->objective = MANAGER_OK;
                vx_event_source *s = nullptr;
                // A lambda without captures converts to the plain function pointer the event loop
                // takes. The manager reaches it through userdata.
                auto end = [](vx_event_source *, void *userdata) {
                        auto *mm = static_cast<Manager *>(userdata);
                        // The event loop runs only once every queue is empty.
                        EXPECT_TRUE(mm->load_queue.empty() && mm->gc_unit_queue.empty() && mm->cleanup_queue.empty() &&
                                    mm->release_resources_queue.empty() && mm->dbus_unit_queue.empty());
                        mm->objective = MANAGER_EXIT;
                        return 0;
                };
                // A deferred source is ready at once, but the manager turns to its event loop only
                // after its own queues. The callback thus fires at the first idle moment.
                EXPECT_EQ(vx_event_add_defer(m->event_loop, &s, end, m), 0);
                EXPECT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ONESHOT), 0);
                int r = manager_loop(m);
                // s holds its own reference to the source. It is dropped once the loop has
                // returned, so a second call in the same test starts with a source of its own.
                vx_event_source_unref(s);
                // The callback ends the loop with MANAGER_EXIT, which is translated to the
                // objective the caller asked for. Another result means something else ended the
                // loop and is passed on as it is.
                return r == MANAGER_EXIT ? objective : r;
        }
};

// Checks the defaults that depend on the scope next to those that don't. Both scopes get the same
// environment, so the differing prefixes come from the scope alone.
TEST(ManagerLifecycle, NewGivesAFreshManager) {
        EXPECT_EQ(manager_free(nullptr), nullptr);
        for (RuntimeScope scope : {RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER}) {
                // The child keeps the changed environment and any descriptors away from the tests
                // that follow.
                vxtest::run_in_child([scope] {
                        // A user manager derives its prefixes from these two: runtime data goes to
                        // /run/user/4711 and logs to /home/u/.local/state/log. The system manager
                        // must ignore them and use /run and /var/log.
                        vxtest::set_environment({}, {{"XDG_RUNTIME_DIR", "/run/user/4711"}, {"HOME", "/home/u"}});
                        // Counted after the environment is set up and right before the manager is
                        // made. A difference after manager_free() is then a descriptor the manager
                        // kept.
                        size_t fds = vxtest::count_open_fds();
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
                        EXPECT_EQ(m->objective, _MANAGER_OBJECTIVE_INVALID);
                        EXPECT_EQ(m->previous_objective, _MANAGER_OBJECTIVE_INVALID);
                        // Job ids start at 1, so an id turned into a pointer as a map key does not
                        // come out as null.
                        EXPECT_EQ(m->current_job_id, 1u);
                        EXPECT_EQ(m->first_boot, -1);
                        EXPECT_EQ(m->executor_fd, -EBADF);
                        EXPECT_EQ(m->status_unit_format, STATUS_UNIT_FORMAT_COMBINED);
                        EXPECT_EQ(m->ctrl_alt_del_rate.burst, 7u);
                        EXPECT_NE(m->run_queue_event_source, nullptr);
                        // A user manager reports an infinite runtime watchdog, the system manager
                        // 0. The two values are distinct and must not be mixed up when the setting
                        // is read.
                        EXPECT_EQ(manager_get_watchdog(m, WATCHDOG_RUNTIME),
                                  scope == RUNTIME_SCOPE_USER ? USEC_INFINITY : 0);
                        bool system = scope == RUNTIME_SCOPE_SYSTEM;
                        EXPECT_STREQ(m->unit_log_field_name, system ? "UNIT=" : "USER_UNIT=");
                        EXPECT_STREQ(m->invocation_log_field_name, system ? "INVOCATION_ID=" : "USER_INVOCATION_ID=");
                        EXPECT_STREQ(m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], system ? "/run" : "/run/user/4711");
                        EXPECT_STREQ(m->directory_prefixes[EXEC_DIRECTORY_LOGS],
                                     system ? "/var/log" : "/home/u/.local/state/log");
                        EXPECT_NE(m->transient_environment, nullptr);
                        manager_free(m);
                        EXPECT_EQ(vxtest::count_open_fds(), fds);
                });
        }
}

// The firmware and loader stamps come from the firmware's performance table, here one in a private /sys.
TEST(ManagerLifecycle, FirmwareAndLoaderStampsOutsideContainersOnly) {
        // The stamps need both the system scope and a host outside a container. Each of the last
        // two cases breaks one of these conditions, so neither check can hide behind the other.
        struct Case {
                RuntimeScope scope;
                const char *container; // PID 1's $container; empty: on the host
                bool stamped;
        } cases[] = {
                {RUNTIME_SCOPE_SYSTEM, "", true},
                {RUNTIME_SCOPE_SYSTEM, "lxc", false},
                {RUNTIME_SCOPE_USER, "", false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.container) + (c.scope == RUNTIME_SCOPE_USER ? " user" : " system"));
                // The sandbox makes the test PID 1, whose $container is what counts, and keeps the
                // mount on /sys away from the machine.
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        ASSERT_EQ(getpid(), 1);
                        setenv("container", c.container, 1);
                        setenv("XDG_RUNTIME_DIR", "/run/user/4711", 1);
                        // The empty tmpfs hides the real /sys. The two files written next are then
                        // the one source of boot times, whatever firmware the machine has.
                        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        vxtest::make_dirs("/sys/firmware/acpi/fpdt/boot");
                        // Both files hold nanoseconds since the firmware started. The loader was
                        // launched at 2 s and the kernel took over at 5 s, which puts the loader's
                        // start 5 - 2 = 3 s before the kernel. In microseconds the stamps are
                        // 5000000 and 3000000.
                        vxtest::write_file("/sys/firmware/acpi/fpdt/boot/bootloader_launch_ns", "2000000000\n");
                        vxtest::write_file("/sys/firmware/acpi/fpdt/boot/exitbootservice_end_ns", "5000000000\n");

                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(c.scope, kTestRun, &m), 0);
                        // For these two entries the monotonic field counts backwards from the
                        // kernel's start, so the earlier event has the larger number.
                        const DualTimestamp &fw = m->timestamps[MANAGER_TIMESTAMP_FIRMWARE];
                        const DualTimestamp &loader = m->timestamps[MANAGER_TIMESTAMP_LOADER];
                        // Counted back from the kernel's start: the firmware ran 5 s, the loader its last 3 s.
                        EXPECT_EQ(fw.monotonic, c.stamped ? 5000000u : 0u);
                        // In the cases without stamps both fields must stay 0, which marks a
                        // timestamp as not set.
                        EXPECT_EQ(loader.monotonic, c.stamped ? 3000000u : 0u);
                        // Their wall-clock times too, though user space was not stamped yet.
                        EXPECT_EQ(fw.realtime != 0, c.stamped);
                        // On the wall clock the order is the usual one again: 3 s before the
                        // kernel is later than 5 s before it. Without stamps both are 0 and the
                        // comparison is false, as expected.
                        EXPECT_EQ(loader.realtime > fw.realtime, c.stamped);
                        EXPECT_EQ(m->timestamps[MANAGER_TIMESTAMP_USERSPACE].monotonic, 0u);
                        manager_free(m);
                });
        }
}

// Each part makes manager_new() fail at a different step. The rules are the same for all: a
// negative errno comes back, the caller's pointer is not written, and every descriptor opened on
// the way is closed again.
TEST(ManagerLifecycle, LateFailuresLeaveNothingBehind) {
        // The executor's path comes from the environment, as the main program's own does.
        vxtest::run_in_child([] {
                setenv("VEXMORA_EXECUTOR_PATH", "/nonexistent/vexmora-executor", 1);
                size_t fds = vxtest::count_open_fds();
                // A value no real manager can have shows whether the output is written on failure,
                // even with null. The pointer is compared but must not be dereferenced or freed.
                Manager *m = reinterpret_cast<Manager *>(0x1);
                std::string log = vxtest::capture_log(
                        [&] { EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_MINIMAL, &m), -ENOENT); });
                EXPECT_EQ(m, reinterpret_cast<Manager *>(0x1));
                EXPECT_LOGGED(log, "Failed to pin executor binary: No such file or directory");
                EXPECT_EQ(vxtest::count_open_fds(), fds);
        });

        // A user manager without a runtime directory has nowhere to put its units' runtime directories.
        vxtest::run_in_child([] {
                // This is the one input taken away. The remaining flags are those of the tests
                // that succeed, so the failure comes from looking up the runtime directory.
                unsetenv("XDG_RUNTIME_DIR");
                size_t fds = vxtest::count_open_fds();
                Manager *m = nullptr;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = manager_new(RUNTIME_SCOPE_USER, kTestRun, &m); });
                // Just the sign is checked, because the errno is not part of what this case pins
                // down.
                EXPECT_LT(r, 0);
                EXPECT_EQ(m, nullptr);
                EXPECT_LOGGED(log, "Failed to lookup RuntimeDirectory path: ");
                EXPECT_EQ(vxtest::count_open_fds(), fds);
        });

        // A full run sets the cgroup tree up first: in a tree of the test's own.
        vxtest::with_layout(vxtest::Layout::Full, [] {
                ASSERT_GE(cg_unified_cached(true), 0);
                // This directory has to exist before the next line turns /run read-only, as it
                // could not be made afterwards.
                vxtest::make_dirs("/run/vexmora");
                // From here on anything manager_new() tries to create below /run fails with EROFS.
                // That is the error it has to hand back, after the cgroup set-up has already taken
                // resources that must be given up again.
                ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
                size_t fds = vxtest::count_open_fds();
                Manager *m = nullptr;
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_NORMAL, &m), -EROFS);
                EXPECT_EQ(m, nullptr);
                EXPECT_EQ(vxtest::count_open_fds(), fds);
        });
}

// The maps are filled twice. The first round is freed by manager_free_unit_name_maps() and checked
// by hand; the second is left to manager_free() in TearDown().
TEST_F(LoopTest, UnitNameMapsAreFreedWithTheirContents) {
        auto fill = [this] {
                // Keys and values are separate heap strings that the map owns and frees through
                // its hash operations. A result of 1 means a new entry was made, so the map took
                // both strings.
                ASSERT_EQ(hashmap_ensure_put(&m->unit_file_ids, &string_hash_ops_free_free, strdup("a.service"),
                                             strdup("/etc/vexmora/system/a.service")),
                          1);
                ASSERT_EQ(hashmap_ensure_put(&m->unit_file_names, &string_hash_ops_free_free, strdup("a.service"),
                                             strdup("b.service")),
                          1);
                ASSERT_EQ(set_ensure_consume(&m->unit_file_paths, &path_hash_ops_free, strdup("/etc/vexmora/system")),
                          1);
                // A nonzero value makes the reset to 0 visible. The hash describes the state of
                // the unit directories the maps were built from and has to go with them.
                m->unit_dirs_timestamp_hash = 42;
        };
        fill();
        manager_free_unit_name_maps(m);
        EXPECT_EQ(m->unit_file_ids, nullptr);
        EXPECT_EQ(m->unit_file_names, nullptr);
        EXPECT_EQ(m->unit_file_paths, nullptr);
        // A hash that outlived the maps would make the empty maps look up to date.
        EXPECT_EQ(m->unit_dirs_timestamp_hash, 0u);
        fill(); // and manager_free() takes what is left, which the leak checker sees
}

// The load hook of a.service queues b.service while the queue is being dispatched. The outer
// dispatch has to pick b up itself, since the nested call refuses to run.
TEST_F(LoopTest, LoadingThatLoadsMoreEndsInTheSameDispatch) {
        vxtest::scripted_answers()["a.service"].on_load = [this](Unit *) {
                EXPECT_EQ(manager_dispatch_load_queue(m), 0u); // no recursion
                // Queued in the middle of the dispatch, after a was taken off. The result of 2
                // below is a plus this unit.
                Unit *b = unit("b.service");
                unit_add_to_load_queue(b);
        };
        unit_add_to_load_queue(unit("a.service"));
        EXPECT_EQ(manager_dispatch_load_queue(m), 2u);
        EXPECT_EQ(find("a.service")->load_state, UNIT_LOADED);
        EXPECT_EQ(find("b.service")->load_state, UNIT_LOADED);
        EXPECT_TRUE(m->load_queue.empty());
        // The flag makes nested calls return 0. If it stayed set, later dispatches would do
        // nothing either.
        EXPECT_FALSE(m->load_queue_dispatching);
}

// A target is ordered after the units it wants unless an ordering already exists. s has none and
// gets the default one; early.service has the opposite one, and adding After= on top would make a
// cycle.
TEST_F(LoopTest, TargetsAreOrderedAfterWhatTheyPullIn) {
        Unit *t = unit("multi-user.target"), *s = unit("s.service"), *before = unit("early.service");
        ASSERT_EQ(unit_add_dependency(t, UNIT_WANTS, s, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(t, UNIT_WANTS, before, false, UNIT_DEPENDENCY_FILE), 1);
        // The target comes before early.service here, which is the explicit ordering that has to
        // win.
        ASSERT_EQ(unit_add_dependency(t, UNIT_BEFORE, before, false, UNIT_DEPENDENCY_FILE), 1);
        for (Unit *u : {t, s, before})
                unit_add_to_load_queue(u);
        EXPECT_EQ(manager_dispatch_load_queue(m), 3u);
        // Dispatching the load queue also works off the queue of targets waiting for their default
        // orderings. No separate call is needed.
        EXPECT_TRUE(m->target_deps_queue.empty());
        // The origin is exactly the default bit, so the ordering was added by the manager and is
        // not confused with one from a unit file.
        EXPECT_EQ(unit_dependency_info(t, UNIT_AFTER, s).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_has_dependency(t, UNIT_ATOM_AFTER, before), nullptr);
}

// Counting references would keep this pair alive for ever. Collection instead asks whether some
// unit that must stay can be reached through the references, and none can.
TEST_F(LoopTest, CollectionFreesUnitsReferencingOnlyEachOther) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, true, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(b, UNIT_WANTS, a, true, UNIT_DEPENDENCY_FILE), 1);
        // Queueing one of the two is enough. The walk from a reaches b, which is why the dispatch
        // below reports 2.
        unit_add_to_gc_queue(a);
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(manager_dispatch_gc_unit_queue(m), 2u); });
        // Dispatching the collection queue just moves the units to the clean-up queue, so both
        // pointers can still be read here. They are freed by manager_dispatch_cleanup_queue()
        // further down and must not be used after it.
        EXPECT_TRUE(a->in_cleanup_queue && b->in_cleanup_queue);
        EXPECT_LOGGED(log, "a.service: Collecting.");
        EXPECT_LOGGED(log, "b.service: Collecting.");
        EXPECT_EQ(manager_dispatch_cleanup_queue(m), 2u);
        EXPECT_TRUE(hashmap_isempty(m->units));
}

// keep wants mid and mid wants leaf, so leaf is held across two steps. loose also wants leaf, but
// what a unit references does not protect the unit itself.
TEST_F(LoopTest, CollectionKeepsWhatAKeptUnitReferences) {
        Unit *keep = unit("keep.service"), *mid = unit("mid.service"), *leaf = unit("leaf.service");
        Unit *loose = unit("loose.service");
        // This makes keep the root that must stay. All other units here depend on being reachable
        // from it.
        vxtest::scripted_answers()["keep.service"].may_gc = false;
        ASSERT_EQ(unit_add_dependency(keep, UNIT_WANTS, mid, true, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(mid, UNIT_WANTS, leaf, true, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(loose, UNIT_WANTS, leaf, true, UNIT_DEPENDENCY_FILE), 1);
        unit_add_to_gc_queue(leaf);
        unit_add_to_gc_queue(loose);
        // The result is not checked, as the markers below tell more: the walk from leaf marks mid
        // and keep too, though neither was queued.
        manager_dispatch_gc_unit_queue(m);
        // A marker is the generation of the pass plus an offset for the verdict. It can be read
        // only against the current generation, so g is fetched after the dispatch.
        unsigned g = m->gc_generation_marker;
        EXPECT_EQ(leaf->gc_marker, g + GC_OFFSET_GOOD);
        EXPECT_EQ(mid->gc_marker, g + GC_OFFSET_GOOD);
        EXPECT_EQ(keep->gc_marker, g + GC_OFFSET_GOOD);
        EXPECT_FALSE(leaf->in_cleanup_queue || mid->in_cleanup_queue || keep->in_cleanup_queue);
        EXPECT_TRUE(loose->in_cleanup_queue); // nothing references it
}

TEST_F(LoopTest, CollectionWalksLongChainsWithoutRecursion) {
        // Each unit referenced by the next: unit files decide the length, not PID 1's stack.
        constexpr int kUnits = 100000;
        std::vector<Unit *> chain;
        chain.reserve(kUnits);
        for (int i = 0; i < kUnits; i++) {
                // The name carries the index, which lets the last unit be addressed as
                // chain-99999.service when its script is changed.
                chain.push_back(unit("chain-" + std::to_string(i) + ".service"));
                if (i > 0) {
                        ASSERT_EQ(unit_add_dependency(chain[i], UNIT_WANTS, chain[i - 1], true, UNIT_DEPENDENCY_FILE),
                                  1);
                }
        }
        // The last unit is the one that nothing references, and it decides for the whole chain.
        // The walk starts at chain[0], so it has to pass 99999 references to find this answer.
        vxtest::scripted_answers()["chain-99999.service"].may_gc = false;
        unit_add_to_gc_queue(chain[0]);
        manager_dispatch_gc_unit_queue(m);
        unsigned g = m->gc_generation_marker;
        EXPECT_EQ(chain[0]->gc_marker, g + GC_OFFSET_GOOD);
        // The verdict must reach the units in between as well, and not just the two ends.
        EXPECT_EQ(chain[kUnits / 2]->gc_marker, g + GC_OFFSET_GOOD);
        EXPECT_TRUE(m->cleanup_queue.empty());

        vxtest::scripted_answers()["chain-99999.service"].may_gc = true;
        // With the last unit released, the same single queue entry now condemns the whole chain.
        // Clean-up then frees all 100000 units.
        unit_add_to_gc_queue(chain[0]);
        manager_dispatch_gc_unit_queue(m);
        EXPECT_EQ(manager_dispatch_cleanup_queue(m), static_cast<unsigned>(kUnits));
}

// Generations go up in steps of 4, as from 1 to 5 here. After UINT32_MAX - 5 the next would be
// UINT32_MAX - 1, which leaves too little room for the offsets added to it, so the count restarts
// at 1.
TEST_F(LoopTest, MarkerWrapsWithoutMisreadingOldMarkers) {
        m->gc_generation_marker = UINT32_MAX - 5;
        EXPECT_EQ(manager_gc_marker_advance(m), 1u);
        EXPECT_EQ(manager_gc_marker_advance(m), 5u);

        // A marker from the passes before the wrap is not current for the new pass.
        m->gc_generation_marker = UINT32_MAX - 9;
        Unit *a = unit("a.service");
        // The unit carries a good verdict from the generation just before. The pass moves on to
        // UINT32_MAX - 5 and has to judge it anew: nothing references it, so the verdict becomes
        // bad.
        a->gc_marker = UINT32_MAX - 9 + GC_OFFSET_GOOD;
        unit_add_to_gc_queue(a);
        manager_dispatch_gc_unit_queue(m);
        EXPECT_EQ(m->gc_generation_marker, UINT32_MAX - 5);
        EXPECT_EQ(a->gc_marker, UINT32_MAX - 5 + GC_OFFSET_BAD);

        Unit *b = unit("b.service");
        // This old marker is numerically far above the new generation of 1. Code that took a
        // larger marker for a current one would keep b by mistake.
        b->gc_marker = UINT32_MAX - 5 + GC_OFFSET_GOOD;
        unit_add_to_gc_queue(b);
        manager_dispatch_gc_unit_queue(m);
        EXPECT_EQ(m->gc_generation_marker, 1u);
        EXPECT_EQ(b->gc_marker, 1u + GC_OFFSET_BAD);
}

// One dispatch sends at most 100 signals so that a flood of changes cannot hold up the loop. 150
// queued units therefore take two calls, 100 and then 50.
TEST_F(LoopTest, BusQueueBudget) {
        std::vector<Unit *> units;
        auto queue_all = [&] {
                // The units are linked in without looking at their flags, so this may be called
                // only while the queue is empty. Each call below follows a dispatch that drained
                // it, or the start of the test.
                for (Unit *u : units) {
                        m->dbus_unit_queue.prepend(u);
                        u->in_dbus_queue = true;
                }
        };
        for (int i = 0; i < 150; i++)
                units.push_back(unit("u" + std::to_string(i) + ".service"));

        EXPECT_EQ(manager_dispatch_dbus_queue(m), 0u); // both queues empty
        queue_all();
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 100u);
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 50u);
        // The two calls together must empty the queue; none of the units may be lost between them.
        EXPECT_TRUE(m->dbus_unit_queue.empty());

        // While reloading every signal goes out at once, and the reload's own messages after them.
        queue_all();
        // A nonzero count lifts the budget, so the same 150 units go out in one call.
        m->n_reloading = 1;
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 150u);
        m->n_reloading = 0;
        queue_all();
        // The pending message lifts the budget too, even though the count is back at 0. It counts
        // as one more item: 150 units and the message make 151.
        m->reloading_done_pending = true;
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 151u);
        // Cleared when the message goes out, or each later dispatch would send it again.
        EXPECT_FALSE(m->reloading_done_pending);
}

// A connection whose peer never reads: the messages sent on it stay queued. The peer's end goes to peers.
vx_bus *stalled_bus(unsigned queued, std::vector<int> &peers) {
        int s[2];
        // The sockets don't block, so a send that finds no room returns and the message stays in
        // the connection's own queue instead of hanging the test.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s) < 0) {
                ADD_FAILURE() << "socketpair: " << strerror(errno);
                return nullptr;
        }
        // The peer's end has to stay open. Closing it would break the connection rather than stall
        // it, so the caller keeps it until the end and closes it.
        peers.push_back(s[1]);
        vx_bus *b = nullptr;
        EXPECT_EQ(vx_bus_new(&b), 0);
        // One socket serves for reading and writing. The connection owns it from here on and
        // closes it when it is freed.
        EXPECT_EQ(vx_bus_set_fd(b, s[0], s[0]), 0);
        EXPECT_EQ(vx_bus_start(b), 0);
        vx_bus_message *msg = nullptr;
        EXPECT_EQ(vx_bus_message_new_signal(b, &msg, "/a", "a.b", "C"), 0);
        // The same message is sent again and again. Each send queues it once more and takes its
        // own reference, which is why the caller's can be dropped right after the loop.
        for (unsigned i = 0; i < queued; i++)
                EXPECT_EQ(vx_bus_send(b, msg, nullptr), 1);
        vx_bus_message_unref(msg);
        return b;
}

// A large backlog of unsent messages stops change signals from being added to it. 1200 messages
// are over the limit and 600 are under it, which the test reaches by closing one of two
// connections.
TEST_F(LoopTest, BusBacklogHoldsChangeSignalsBack) {
        // Counted before the sockets are made, so the comparison at the end covers both ends of
        // both connections.
        size_t fds = vxtest::count_open_fds();
        std::vector<int> peers;
        m->api_bus = stalled_bus(600, peers);
        vx_bus *direct = stalled_bus(600, peers);
        // The direct connection goes into the manager's set, whose members bus_done_private()
        // closes and releases later. The test gives up its own claim to it here.
        ASSERT_GE(ordered_set_ensure_put(&m->private_bus_connections, nullptr, direct), 0);
        // The backlog is the sum over the API bus and the direct connections, 600 + 600. Neither
        // of them alone is over the limit.
        EXPECT_EQ(manager_bus_n_queued_write(m), 1200u);

        std::vector<Unit *> units;
        for (const char *name : {"a.service", "b.service", "c.service"}) {
                units.push_back(unit(name));
                queue_signal(units.back());
        }
        // Nothing is sent, and nothing is dropped: the units stay queued with their flags set,
        // ready for a later pass.
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 0u);
        for (Unit *u : units)
                EXPECT_TRUE(u->in_dbus_queue) << u->id;

        // The loop waits on its events meanwhile rather than spin.
        struct Probe {
                Manager *m;
                bool waited;
        } probe{m, false};
        vx_event_source *s = nullptr;
        // If the loop treated the held-back units as work it would keep restarting its pass, never
        // reach this source and never end.
        ASSERT_EQ(vx_event_add_defer(
                          m->event_loop, &s,
                          [](vx_event_source *, void *userdata) {
                                  auto *p = static_cast<Probe *>(userdata);
                                  // True if units were still queued when the event loop got its
                                  // turn, so the loop waited with work pending rather than after
                                  // draining it.
                                  p->waited = !p->m->dbus_unit_queue.empty();
                                  p->m->objective = MANAGER_EXIT;
                                  return 0;
                          },
                          &probe),
                  0);
        ASSERT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ONESHOT), 0);
        m->objective = MANAGER_OK;
        EXPECT_EQ(manager_loop(m), MANAGER_EXIT);
        EXPECT_TRUE(probe.waited);
        vx_event_source_unref(s);

        // A reload sends everything at once.
        m->n_reloading = 1;
        // The backlog is still over the limit here; the reload overrides it in the same way as it
        // overrides the budget.
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 3u);
        m->n_reloading = 0;

        // Once the backlog shrinks the signals go out.
        queue_signal(units[0]);
        // The signal is held back again as soon as the count of reloads is 0, so the exception
        // ends with the reload.
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 0u);
        // Closing the direct connections throws away their 600 unsent messages. The API bus alone
        // is under the limit, and the waiting signal goes out on the next call.
        bus_done_private(m);
        EXPECT_EQ(m->private_bus_connections, nullptr);
        EXPECT_EQ(manager_bus_n_queued_write(m), 600u);
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 1u);
        EXPECT_FALSE(units[0]->in_dbus_queue);

        bus_done(m);
        EXPECT_EQ(m->api_bus, nullptr);
        // The test owns the peers' ends. They are closed last, once both connections are gone.
        for (int fd : peers)
                safe_close(fd);
        EXPECT_EQ(vxtest::count_open_fds(), fds);
}

// Runs the whole loop twice: first a load followed by collection, then a release of resources.
TEST_F(LoopTest, LoopDrainsTheQueuesBeforeTheEventLoop) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        unit_add_to_load_queue(a);
        unit_add_to_load_queue(b);
        // Both units are unreferenced, so being active is what sets b apart and saves it.
        vxtest::scripted_answers()["b.service"].active_state = UNIT_ACTIVE;
        // Loading queues both for collection; the inactive one goes, the active one stays.
        EXPECT_EQ(loop_until_idle(), MANAGER_EXIT);
        // a was freed during the loop and its pointer is dangling, so the check goes by name.
        EXPECT_EQ(find("a.service"), nullptr);
        EXPECT_EQ(find("b.service"), b);
        EXPECT_EQ(b->load_state, UNIT_LOADED);

        unit_submit_to_release_resources_queue(b);
        EXPECT_TRUE(b->in_release_resources_queue);
        // The state changes after the unit was queued, and the release is decided when the queue
        // is worked off.
        vxtest::scripted_answers()["b.service"].active_state = UNIT_INACTIVE;
        // Being active no longer protects b. Without this it could be collected like a and could
        // not be looked at afterwards.
        vxtest::scripted_answers()["b.service"].may_gc = false;
        EXPECT_EQ(loop_until_idle(), MANAGER_EXIT);
        // Exactly one release, so the unit was taken off the queue and not handled again in a
        // later pass.
        EXPECT_EQ(vxtest::scripted_answers()["b.service"].releases, 1u);
}

TEST_F(LoopTest, QueuesDrainInTheirFixedOrder) {
        // One unit on each queue, queued in the reverse of the order they are drained in.
        Unit *release = unit("release.service"), *clean = unit("clean.service"), *load = unit("load.service");
        vxtest::scripted_answers()["release.service"].may_gc = false;
        unit_submit_to_release_resources_queue(release);
        unit_add_to_cleanup_queue(clean);
        unit_add_to_load_queue(load);
        // Drops what the set-up above recorded, so the list compared below holds the loop's own
        // steps.
        vxtest::scripted_events().clear();

        EXPECT_EQ(loop_until_idle(), MANAGER_EXIT);
        // Loading queued the loaded unit for collection, which put it at the head of the clean-up queue;
        // both went before any resources were released.
        EXPECT_EQ(vxtest::scripted_events(),
                  (std::vector<std::string>{"load load.service", "free load.service", "free clean.service",
                                            "release release.service"}));
}

// Two actions are allowed per 100 ms. The third one is refused and leaves a timer that queues the
// unit again when the window is over.
TEST_F(LoopTest, AutomaticStopsAreRateLimited) {
        Unit *bound = unit("bound.service"), *gone = unit("gone.service");
        ASSERT_EQ(unit_add_dependency(bound, UNIT_BINDS_TO, gone, false, UNIT_DEPENDENCY_FILE), 1);
        vxtest::scripted_answers()["bound.service"].active_state = UNIT_ACTIVE;
        bound->auto_start_stop_ratelimit = RateLimit{.interval = 100 * USEC_PER_MSEC, .burst = 2};

        Unit *culprit = nullptr;
        // The call also names the unit that is to blame, which ends up in the log message of an
        // automatic stop.
        EXPECT_TRUE(unit_is_bound_by_inactive(bound, &culprit));
        EXPECT_EQ(culprit, gone);
        EXPECT_EQ(manager_ratelimit_check_and_queue(bound), 1);
        EXPECT_EQ(manager_ratelimit_check_and_queue(bound), 1);
        // 1 means the action may go ahead now and 0 that it has to wait. With a burst of 2 the
        // third call is the first to be refused, and it makes the timer.
        EXPECT_EQ(manager_ratelimit_check_and_queue(bound), 0);
        vx_event_source *timer = bound->auto_start_stop_event_source;
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(manager_ratelimit_check_and_queue(bound), 0);
        EXPECT_EQ(bound->auto_start_stop_event_source, timer); // one retry timer

        // When the window ends the unit is looked at again.
        vxtest::run_event_until(m->event_loop, [&] { return !bound->auto_start_stop_event_source; });
        // The timer's callback offers the unit to the automatic queues, and only a queue whose
        // condition holds takes it. bound is still bound to an inactive unit but nothing upholds
        // it.
        EXPECT_TRUE(bound->in_stop_when_bound_queue);
        EXPECT_FALSE(bound->in_start_when_upheld_queue);
        // The window has passed, so the count starts over and the action is allowed again.
        EXPECT_EQ(manager_ratelimit_check_and_queue(bound), 1);
}

// One unit is over its limit and two are within it. Only the latter get jobs: a start for the
// upheld unit and a stop for the bound one.
TEST_F(LoopTest, AutomaticQueuesEnqueueTheirJobsWithinTheRateLimit) {
        Unit *up = unit("up.service"), *held = unit("held.service"), *bound = unit("bound.service"),
             *gone = unit("gone.service"), *busy = unit("busy.service");
        ASSERT_EQ(unit_add_dependency(up, UNIT_UPHOLDS, held, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(bound, UNIT_BINDS_TO, gone, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(busy, UNIT_BINDS_TO, gone, false, UNIT_DEPENDENCY_FILE), 1);
        // held and gone stay inactive. That is what calls for a start of the one and for a stop of
        // the units bound to the other.
        for (const char *name : {"up.service", "bound.service", "busy.service"})
                vxtest::scripted_answers()[name].active_state = UNIT_ACTIVE;
        for (Unit *u : {held, bound})
                u->load_state = UNIT_LOADED; // jobs are only for loaded units

        // The one action the window allows is used up: the unit waits for the retry timer, without a job.
        busy->auto_start_stop_ratelimit = RateLimit{.interval = 60 * USEC_PER_SEC, .burst = 1};
        // With a burst of 1 this call uses up the minute's allowance, so the dispatch below is
        // refused.
        ASSERT_EQ(manager_ratelimit_check_and_queue(busy), 1);
        unit_submit_to_stop_when_bound_queue(busy);
        // The result counts units taken off the queue, not jobs made. It is 1 although the stop
        // was put off.
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(manager_dispatch_stop_when_bound_queue(m), 1u); });
        EXPECT_LOGGED(log,
                      "busy.service: Unit needs to be stopped because it is bound to inactive unit gone.service it, "
                      "but not stopping since we tried this too often recently. Will retry later.");
        EXPECT_EQ(busy->job, nullptr);
        // The unit has left the queue, so the timer is what makes sure that it is looked at again.
        EXPECT_NE(busy->auto_start_stop_event_source, nullptr);

        unit_submit_to_start_when_upheld_queue(held);
        unit_submit_to_stop_when_bound_queue(bound);
        EXPECT_EQ(manager_dispatch_start_when_upheld_queue(m), 1u);
        EXPECT_EQ(manager_dispatch_stop_when_bound_queue(m), 1u);
        ASSERT_NE(held->job, nullptr);
        EXPECT_EQ(held->job->type, JOB_START);
        ASSERT_NE(bound->job, nullptr);
        EXPECT_EQ(bound->job->type, JOB_STOP);
        EXPECT_FALSE(held->in_start_when_upheld_queue || bound->in_stop_when_bound_queue);
}

// The units sit on more than one queue at a time: all five on the first two and units 1 and 3 on
// the clean-up queue as well. Each must be unlinked everywhere before it is freed.
TEST_F(LoopTest, ClearingEmptiesEveryQueueAndCounter) {
        for (int i = 0; i < 5; i++) {
                Unit *u = unit("u" + std::to_string(i) + ".service");
                unit_add_to_load_queue(u);
                unit_add_to_target_deps_queue(u);
                if (i % 2)
                        unit_add_to_cleanup_queue(u);
        }
        // No jobs exist, so the counters cannot reach 0 by counting jobs down. Clearing has to
        // reset them outright.
        m->n_installed_jobs = m->n_failed_jobs = m->n_running_jobs = 3;
        m->n_on_console = 2;
        manager_clear_jobs_and_units(m);
        EXPECT_TRUE(hashmap_isempty(m->units));
        EXPECT_TRUE(m->load_queue.empty() && m->target_deps_queue.empty() && m->cleanup_queue.empty());
        // The lists by type link the units directly and would hold dangling pointers if a unit
        // were left on them.
        for (const auto &q : m->units_per_type)
                EXPECT_TRUE(q.empty());
        EXPECT_EQ(m->n_installed_jobs + m->n_failed_jobs + m->n_running_jobs + m->n_on_console, 0u);
}

// A negative result means that the first unit goes first. The type decides before the name, so
// a.target precedes a.service.
TEST_F(LoopTest, PriorityByTypeThenName) {
        Unit *svc_b = unit("b.service"), *svc_a = unit("a.service"), *tgt = unit("a.target");
        EXPECT_LT(unit_compare_priority(tgt, svc_a), 0); // the higher type index first
        EXPECT_GT(unit_compare_priority(svc_a, tgt), 0);
        EXPECT_LT(unit_compare_priority(svc_a, svc_b), 0);
        EXPECT_EQ(unit_compare_priority(svc_a, svc_a), 0);
}

// Within a type the CPU weight for the manager's state decides, then Nice=, then the name.
TEST_F(LoopTest, PriorityByWeightThenNice) {
        // Installed by the test body, so it is gone before TearDown() frees the manager. All mount
        // units have to be freed within the test.
        vxtest::ContextUnitType mounts{UNIT_MOUNT};
        // UINT64_MAX stands for a weight that is not set. An unset startup weight falls back to
        // the normal one, and an unset normal weight counts as 100.
        struct Spec {
                const char *name;
                uint64_t weight, startup_weight;
                int nice;
        };
        // With a at 200 and b having just a startup weight of 300, b goes first during startup.
        // Once startup has finished b falls back to 100 and a goes first. A weight of 100 ties
        // with an unset one, so then Nice= decides, or the name if that is equal too.
        struct Case {
                Spec a, b;
                bool finished;
                int order; // the sign of comparing a with b
        } cases[] = {
                {{"a.mount", 200, UINT64_MAX, 0}, {"b.mount", UINT64_MAX, UINT64_MAX, 0}, true, -1},
                {{"a.mount", 100, UINT64_MAX, 0}, {"b.mount", 200, UINT64_MAX, 0}, true, 1},
                {{"a.mount", 200, UINT64_MAX, 0}, {"b.mount", UINT64_MAX, 300, 0}, false, 1}, // starting up
                {{"a.mount", 200, UINT64_MAX, 0}, {"b.mount", UINT64_MAX, 300, 0}, true, -1},
                {{"a.mount", 100, UINT64_MAX, 0}, {"b.mount", UINT64_MAX, UINT64_MAX, -5}, true, 1},
                {{"a.mount", 100, UINT64_MAX, 5}, {"b.mount", 100, UINT64_MAX, 0}, false, 1},
                {{"a.mount", 50, 50, -20}, {"b.mount", 50, UINT64_MAX, -20}, false, -1},
                {{"b.mount", 100, UINT64_MAX, 0}, {"a.mount", UINT64_MAX, UINT64_MAX, 0}, false, 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.a.name) + " " + std::to_string(&c - cases));
                // The manager counts as starting up while this stamp is 0. Any nonzero monotonic
                // time ends that, so 1 is enough.
                m->timestamps[MANAGER_TIMESTAMP_FINISH] = {.realtime = 0, .monotonic = c.finished ? 1u : 0u};
                Unit *u[2];
                for (int i = 0; i < 2; i++) {
                        const Spec &s = i == 0 ? c.a : c.b;
                        vxtest::ContextUnit *cu = vxtest::make_context_unit(m, s.name);
                        ASSERT_NE(cu, nullptr);
                        cu->cgroup.cpu_weight = s.weight;
                        cu->cgroup.startup_cpu_weight = s.startup_weight;
                        cu->exec.nice = s.nice;
                        // The comparison takes the generic unit, which is a member of the larger
                        // context unit.
                        u[i] = &cu->meta;
                }
                int r = unit_compare_priority(u[0], u[1]);
                // The size of the result has no meaning, so it is reduced to -1, 0 or 1 before
                // comparing.
                EXPECT_EQ((r > 0) - (r < 0), c.order);
                // Swapping the arguments must flip the sign, or a priority queue built on this
                // comparison would lose its order.
                r = unit_compare_priority(u[1], u[0]);
                EXPECT_EQ((r > 0) - (r < 0), -c.order);
                // Freed after each case, since the next one uses the same two names again with
                // other settings.
                for (Unit *v : u)
                        unit_free(v);
        }

        // The type comes before any weight; without contexts the name decides.
        vxtest::ContextUnit *heavy = vxtest::make_context_unit(m, "heavy.mount");
        ASSERT_NE(heavy, nullptr);
        // Both settings would put this unit first within its type. The target must still win,
        // which shows that the type is looked at before either of them.
        heavy->cgroup.cpu_weight = 10000;
        heavy->exec.nice = -20;
        Unit *a = unit("a.target"), *b = unit("b.target");
        EXPECT_GT(unit_compare_priority(&heavy->meta, b), 0);
        EXPECT_LT(unit_compare_priority(a, b), 0);
        unit_free(&heavy->meta); // while its type is still installed
}

TEST_F(LoopTest, QueuedJobsCompareAsTheirUnits) {
        // Names that share their first eight or sixteen bytes, end within them or differ in them, and
        // another type.
        const char *names[] = {"abcdefgh2.service",
                               "a.service",
                               "abcdefgh1.service",
                               "abcdefg.service",
                               "ab.service",
                               "abcdefgh.service",
                               "abcdefghijklmnop2.service",
                               "abcdefghijklmnop1.service",
                               "abcdefghijklmno.service",
                               "b.target",
                               "abcdefgh.target"};
        std::vector<Job *> jobs;
        for (const char *n : names) {
                Job *j = install(unit(n), JOB_START);
                // The jobs are compared while they are on the run queue, the state in which the
                // queue itself compares them.
                job_add_to_run_queue(j);
                jobs.push_back(j);
        }
        // Every ordered pair is tried, including each job with itself: 11 names make 121
        // comparisons. abcdefgh1 and abcdefgh2, for example, agree in eight bytes and differ in
        // the ninth, so a comparison that stopped after eight would call them equal.
        for (Job *a : jobs)
                for (Job *b : jobs) {
                        SCOPED_TRACE(std::string(a->unit->id) + " " + b->unit->id);
                        // The unit comparison is the reference. The jobs' version may take
                        // shortcuts but must give the same sign, or the run order would change.
                        int r = compare_job_priority(a, b), s = unit_compare_priority(a->unit, b->unit);
                        EXPECT_EQ((r > 0) - (r < 0), (s > 0) - (s < 0));
                }
}

TEST_F(LoopTest, CollectionOfJobsWaitsForTheirChangeSignal) {
        // Jobs of this type may now be collected. Set before the jobs are installed, so that
        // installing them queues them for collection.
        services.table().gc_jobs = true;
        Unit *a = unit("a.service"), *b = unit("b.service");
        Job *owed = install(a, JOB_START), *sent = install(b, JOB_START);
        // Both were queued for collection when installed; a job still owed its change signal is taken
        // off the queue but stays.
        ASSERT_TRUE(owed->in_gc_queue && sent->in_gc_queue);
        ASSERT_TRUE(owed->in_dbus_queue && sent->in_dbus_queue);
        // Sending the signal takes the job off the bus queue, which is the one difference between
        // the two jobs.
        bus_job_send_change_signal(sent);

        // Both jobs are taken off the queue and counted, but only the one that clients have been
        // told about is freed.
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(manager_dispatch_gc_job_queue(m), 2u); });
        EXPECT_LOGGED(log, "b.service: Collecting job.");
        EXPECT_LOGGED(log, "b.service/start finished, result=collected");
        EXPECT_EQ(log.find("a.service: Collecting job."), std::string::npos) << log;
        // sent has been freed, so the check goes through the unit's pointer and not through the
        // job.
        EXPECT_EQ(b->job, nullptr);
        EXPECT_EQ(a->job, owed);
        EXPECT_FALSE(owed->in_gc_queue);
        EXPECT_TRUE(m->gc_job_queue.empty());
        EXPECT_EQ(manager_dispatch_gc_job_queue(m), 0u);
}

// Units and jobs share one budget of 100, and units go first. With 150 units and one job the first
// call sends 100 units, the second the other 50 and the job, which makes 51.
TEST_F(LoopTest, BusQueueSendsJobsWithWhatUnitsLeave) {
        std::vector<Unit *> units;
        for (int i = 0; i < 150; i++)
                units.push_back(unit("u" + std::to_string(i) + ".service"));
        Job *j = install(unit("job.service"), JOB_START);
        ASSERT_TRUE(j->in_dbus_queue);
        ASSERT_TRUE(m->dbus_unit_queue.empty());
        // Jobs alone are work for the step too.
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 1u);
        EXPECT_FALSE(j->in_dbus_queue);

        // The call above took the job off the queue, so it has to be added again for the second
        // half.
        job_add_to_dbus_queue(j);
        for (Unit *u : units)
                queue_signal(u);
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 100u);
        EXPECT_TRUE(j->in_dbus_queue); // the units used the whole budget
        EXPECT_EQ(manager_dispatch_dbus_queue(m), 51u);
        EXPECT_FALSE(j->in_dbus_queue);
        EXPECT_TRUE(m->dbus_unit_queue.empty() && m->dbus_job_queue.empty());
}

TEST_F(LoopTest, QueuesDrainInTheirFixedOrderWithJobs) {
        services.table().gc_jobs = true;
        // The hook is a plain function in the type's table, so it captures nothing and finds the
        // manager through the unit. It logs whether change signals are still waiting, which proves
        // that the bus comes after the release.
        services.table().release_resources = [](Unit *u) {
                bool bus_waits = u->manager->dbus_unit_queue.first() != nullptr;
                log_info("step release %s, bus %s", u->id, bus_waits ? "waiting" : "sent");
        };
        Unit *bus = unit("bus.service"), *release = unit("release.service"), *load = unit("load.service");
        Unit *job_unit = unit("job.service");
        // load.service is left out on purpose, because its collection is one of the steps to be
        // seen.
        for (const char *kept : {"bus.service", "release.service", "job.service"})
                vxtest::scripted_answers()[kept].may_gc = false;
        Job *j = install(job_unit, JOB_START);
        // A job that still owes its change signal would not be collected, and the second step
        // would be missing from the log.
        bus_job_send_change_signal(j);
        // Queued in the reverse of the order they are drained in.
        queue_signal(bus);
        unit_submit_to_release_resources_queue(release);
        job_add_to_gc_queue(j);
        ASSERT_TRUE(j->in_gc_queue);
        // Runs during loading and records whether the job is still there, which places loading
        // before the collection of jobs.
        vxtest::scripted_answers()["load.service"].on_load = [&](Unit *) {
                log_info("step load, job %s", job_unit->job ? "installed" : "gone");
        };
        unit_add_to_load_queue(load);

        std::string log = vxtest::capture_log([&] { EXPECT_EQ(loop_until_idle(), MANAGER_EXIT); });
        std::vector<size_t> at;
        // The steps are listed in the order expected. Each is found by its position in the log,
        // and sorted positions mean that the steps ran in that order.
        for (const char *step : {"step load, job installed", "job.service: Collecting job.",
                                 "load.service: Collecting.", "step release release.service, bus waiting"}) {
                at.push_back(log.find(step));
                EXPECT_NE(at.back(), std::string::npos) << step << "\n" << log;
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
        EXPECT_EQ(find("load.service"), nullptr);
        // The signal did go out in the end, after the release that saw it waiting.
        EXPECT_FALSE(bus->in_dbus_queue);
        EXPECT_TRUE(m->dbus_job_queue.empty() && m->gc_job_queue.empty());
}

// The automatic start and stop queues come after the clean-up and before resources are released, in their
// own order; each one that did work starts the pass over.
TEST_F(LoopTest, AutomaticQueuesDrainBetweenCleanUpAndRelease) {
        services.table().release_resources = [](Unit *u) { log_info("step release %s", u->id); };
        Unit *up = unit("up.service"), *held = unit("held.service"), *bound = unit("bound.service");
        Unit *gone = unit("gone.service"), *idle = unit("idle.service"), *release = unit("release.service");
        Unit *load = unit("load.service");
        ASSERT_EQ(unit_add_dependency(up, UNIT_UPHOLDS, held, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(bound, UNIT_BINDS_TO, gone, false, UNIT_DEPENDENCY_FILE), 1);
        // Nothing needs this unit, so with the setting it qualifies for an automatic stop once it
        // is active.
        idle->stop_when_unneeded = true;
        // Jobs need loaded units, and none of these may be collected before their queue has its
        // turn. load.service is missing here since it has to go through the load queue.
        for (Unit *u : {up, held, bound, gone, idle, release}) {
                u->load_state = UNIT_LOADED;
                vxtest::answers_of(u).may_gc = false;
        }
        // up must be active to uphold held, and the other two must be active to have something to
        // stop. held and gone stay inactive.
        for (Unit *u : {up, bound, idle})
                vxtest::answers_of(u).active_state = UNIT_ACTIVE;
        // Queued in the reverse of the order they are drained in.
        unit_submit_to_release_resources_queue(release);
        unit_submit_to_stop_when_unneeded_queue(idle);
        unit_submit_to_stop_when_bound_queue(bound);
        unit_submit_to_start_when_upheld_queue(held);
        unit_add_to_load_queue(load);
        // Makes sure that the units really were queued, so a step missing from the log below
        // points at the loop and not at the set-up.
        ASSERT_TRUE(idle->in_stop_when_unneeded_queue && bound->in_stop_when_bound_queue &&
                    held->in_start_when_upheld_queue);

        std::string log = vxtest::capture_log([&] { EXPECT_EQ(loop_until_idle(), MANAGER_EXIT); });
        std::vector<size_t> at;
        for (const char *step :
             {"load.service: Collecting.", "held.service: Unit is started because upheld by active unit up.service.",
              "bound.service: Unit is stopped because bound to inactive unit gone.service.",
              "idle.service: Unit is not needed anymore.", "step release release.service"}) {
                at.push_back(log.find(step));
                EXPECT_NE(at.back(), std::string::npos) << step << "\n" << log;
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
        // The texts end before the job's id, which the test does not depend on.
        for (const char *job : {"Enqueued job held.service/start as ", "Enqueued job bound.service/stop as ",
                                "Enqueued job idle.service/stop as "})
                EXPECT_LOGGED(log, job);
        EXPECT_TRUE(m->start_when_upheld_queue.empty() && m->stop_when_bound_queue.empty() &&
                    m->stop_when_unneeded_queue.empty());
}

// Covers waiting and running jobs alike: a and b are installed but not on the run queue, while t's
// start is under way.
TEST_F(LoopTest, ClearingJobsCancelsEveryOne) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *t = unit("t.target");
        for (Unit *u : {a, b, t})
                u->load_state = UNIT_LOADED; // a start reaches the type for loaded units only
        install(a, JOB_START);
        install(b, JOB_STOP);
        Job *running = install(t, JOB_START);
        job_add_to_run_queue(running);
        // Only t's job was queued, so exactly one job is running afterwards. The two others still
        // wait.
        manager_dispatch_run_queue(m);
        ASSERT_EQ(m->n_running_jobs, 1u);

        std::string log = vxtest::capture_log([&] { manager_clear_jobs(m); });
        EXPECT_TRUE(hashmap_isempty(m->jobs));
        EXPECT_EQ(m->n_running_jobs, 0u);
        // With no running job left the progress timer has nothing to report and must be gone.
        EXPECT_EQ(m->jobs_in_progress_source, nullptr);
        for (Unit *u : {a, b, t})
                EXPECT_EQ(u->job, nullptr) << u->id;
        EXPECT_LOGGED(log, "a.service/start finished, result=canceled");
        EXPECT_LOGGED(log, "b.service/stop finished, result=canceled");
        EXPECT_LOGGED(log, "t.target/start finished, result=canceled");
        manager_clear_jobs(m); // nothing left
}

TEST_F(LoopTest, RunQueueRunsByTypeThenName) {
        std::vector<std::string> started;
        Unit *svc_b = unit("b.service"), *svc_a = unit("a.service"), *tgt = unit("z.target");
        for (Unit *u : {svc_b, svc_a, tgt}) {
                u->load_state = UNIT_LOADED; // a start reaches the type for loaded units only
                // The hook records the id at the moment the unit is started, so the list is the
                // order in which the jobs ran.
                vxtest::answers_of(u).on_start = [&](Unit *v) { started.push_back(v->id); };
        }
        // Queued lowest priority first; every unit has the default CPU weight and Nice=.
        for (Unit *u : {svc_b, svc_a, tgt})
                job_add_to_run_queue(install(u, JOB_START));
        EXPECT_EQ(manager_dispatch_run_queue(m), 1);
        // z.target comes first in spite of its name because its type outranks services. Within the
        // services the name decides, against the order of queueing.
        EXPECT_EQ(started, (std::vector<std::string>{"z.target", "a.service", "b.service"}));
        EXPECT_TRUE(prioq_isempty(m->run_queue));
}

TEST_F(LoopTest, LoopEndsWithTheObjectiveAStartSets) {
        // The child-exit source stands in for the one the manager makes outside a test run.
        vx_event_source *sigchld = nullptr;
        ASSERT_EQ(vx_event_add_time(
                          m->event_loop, &sigchld, CLOCK_MONOTONIC, USEC_INFINITY - 1, 0,
                          [](vx_event_source *, uint64_t, void *) { return 0; }, nullptr),
                  0);
        // Switched off first, so that finding it on at the end shows that running the job enabled
        // it.
        ASSERT_EQ(vx_event_source_set_enabled(sigchld, VX_EVENT_OFF), 0);
        // The manager takes over the reference, so the test does not drop it.
        m->sigchld_event_source = sigchld;

        Unit *u = unit("reboot.target");
        u->load_state = UNIT_LOADED; // a start reaches the type for loaded units only
        // The objective changes in the middle of a dispatch, from within a unit's start, and the
        // loop has to notice that and return it.
        vxtest::answers_of(u).on_start = [this](Unit *) { m->objective = MANAGER_REBOOT; };
        job_add_to_run_queue(install(u, JOB_START));
        m->objective = MANAGER_OK;
        EXPECT_EQ(manager_loop(m), MANAGER_REBOOT);
        EXPECT_EQ(vxtest::answers_of(u).starts, 1u);
        int enabled = VX_EVENT_OFF;
        ASSERT_EQ(vx_event_source_get_enabled(sigchld, &enabled), 1);
        EXPECT_EQ(enabled, VX_EVENT_ON);
}

TEST_F(LoopTest, JobsInProgressTimer) {
        // The delay is 2 s for the system when status is shown and 25 s when it is not, while the
        // user manager waits 1 1/3 s, or 1333333 us. Confirming spawns suppresses the timer,
        // unless the marker file has switched the confirmation off.
        struct Case {
                RuntimeScope scope;
                ShowStatus show_status;
                bool confirm_spawn, marker;
                usec_t delay; // USEC_INFINITY: no timer
        } cases[] = {
                {RUNTIME_SCOPE_USER, SHOW_STATUS_YES, false, false, 1333333},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_YES, false, false, 2 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_TEMPORARY, false, false, 2 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_AUTO, false, false, 25 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_NO, false, false, 25 * USEC_PER_SEC},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_YES, true, false, USEC_INFINITY},
                {RUNTIME_SCOPE_SYSTEM, SHOW_STATUS_YES, true, true, 2 * USEC_PER_SEC},
        };
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        o.private_dev = true; // the status lines of the display go to no console of the machine's
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                setenv("XDG_RUNTIME_DIR", "/run/user/4711", 1);
                for (const Case &c : cases) {
                        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
                        Manager *mm = nullptr;
                        ASSERT_EQ(manager_new(c.scope, kTestRun, &mm), 0);
                        mm->show_status = c.show_status;
                        // The question of whether to spawn uses the console, where a progress
                        // display would get in its way.
                        mm->confirm_spawn = c.confirm_spawn ? "/dev/console" : nullptr;
                        (void) unlink("/run/vexmora/confirm_spawn_disabled");
                        if (c.marker) {
                                ASSERT_EQ(manager_disable_confirm_spawn(), 0);
                        }

                        Unit *u = vxtest::make_unit(mm, "a.service");
                        u->load_state = UNIT_LOADED; // a start reaches the type for loaded units only
                        Job *j = job_new(u, JOB_START);
                        ASSERT_GE(hashmap_ensure_put(&mm->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                        ASSERT_EQ(job_install(j), j);
                        job_add_to_run_queue(j);
                        // Taken before the job runs. The timer is set at some point between this
                        // and the later reading of the clock, so its due time lies between both
                        // readings plus the delay, and no tolerance is needed.
                        usec_t before = now(CLOCK_MONOTONIC);
                        manager_dispatch_run_queue(mm);
                        ASSERT_EQ(mm->n_running_jobs, 1u);
                        if (c.delay == USEC_INFINITY) {
                                EXPECT_EQ(mm->jobs_in_progress_source, nullptr);
                        } else {
                                ASSERT_NE(mm->jobs_in_progress_source, nullptr);
                                uint64_t due = 0;
                                ASSERT_EQ(vx_event_source_get_time(mm->jobs_in_progress_source, &due), 0);
                                EXPECT_GE(due, before + c.delay);
                                EXPECT_LT(due, now(CLOCK_MONOTONIC) + c.delay);

                                // Once due it ticks every third of a second.
                                vx_event_source *s = mm->jobs_in_progress_source;
                                // Moves the timer to the present, so the test need not sit out a
                                // delay of up to 25 s.
                                ASSERT_EQ(vx_event_source_set_time(s, now(CLOCK_MONOTONIC)), 0);
                                vxtest::run_event_until(mm->event_loop, [&] { return mm->jobs_in_progress_step == 1; });
                                ASSERT_EQ(vx_event_source_get_time(s, &due), 0);
                                // The next tick is about 333 ms away. Asking for more than 200 ms
                                // leaves a slow machine some room and still rules out a timer that
                                // fires without pause.
                                EXPECT_GT(due, now(CLOCK_MONOTONIC) + 200 * USEC_PER_MSEC);
                                manager_dispatch_run_queue(mm);
                                // Another run of the queue with the job still running must not add
                                // a second timer.
                                EXPECT_EQ(mm->jobs_in_progress_source, s); // one timer
                        }
                        manager_free(mm);
                }
        });
}

// The source is made when a unit owns the console and the pipes exist. Both conditions are tested
// alone and together.
TEST_F(LoopTest, IdlePipeIsWatchedWhileUnitsOwnTheConsole) {
        size_t fds = vxtest::count_open_fds();
        // The array holds two pipes, descriptors 0 and 1 and descriptors 2 and 3. An assertion in
        // the lambda leaves just the lambda, so the caller checks for fatal failures itself.
        auto open_pipes = [&] {
                ASSERT_EQ(pipe2(m->idle_pipe, O_CLOEXEC | O_NONBLOCK), 0);
                ASSERT_EQ(pipe2(m->idle_pipe + 2, O_CLOEXEC | O_NONBLOCK), 0);
        };
        ASSERT_NO_FATAL_FAILURE(open_pipes());
        manager_dispatch_run_queue(m);
        EXPECT_EQ(m->idle_pipe_source, nullptr); // nobody on the console

        m->n_on_console = 1;
        manager_dispatch_run_queue(m);
        vx_event_source *s = m->idle_pipe_source;
        ASSERT_NE(s, nullptr);
        manager_dispatch_run_queue(m);
        // The same source again: a second run of the queue must not replace it or add another.
        EXPECT_EQ(m->idle_pipe_source, s);
        // The pipe's reading end is closed when the idle units are done with it.
        ASSERT_EQ(write(m->idle_pipe[3], "x", 1), 1);
        // The byte written to descriptor 3 makes descriptor 2 readable, which is what the source
        // watches. Its callback removes the source.
        vxtest::run_event_until(m->event_loop, [&] { return !m->idle_pipe_source; });
        EXPECT_TRUE(m->console_output_suppressed);
        // All four are closed and marked as such, which keeps a later close from hitting a
        // descriptor number that has been reused.
        for (int fd : m->idle_pipe)
                EXPECT_EQ(fd, -EBADF);
        EXPECT_EQ(vxtest::count_open_fds(), fds);

        // Without the pipes there is nothing to watch.
        manager_dispatch_run_queue(m);
        // n_on_console is still 1, so it is the missing pipes alone that prevent a new source.
        EXPECT_EQ(m->idle_pipe_source, nullptr);
}

} // namespace
