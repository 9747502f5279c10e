// Mount units following the kernel's mount table: a test-run manager watches the table of a private
// mount namespace while the test mounts and unmounts tmpfs on scratch directories.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "alloc-util.h"
#include "device.h"
#include "event-run.h"
#include "job.h"
#include "log-capture.h"
#include "loop-image.h"
#include "manager.h"
#include "missing-peer.h"
#include "mount.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "unit-name.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

// Shared by in_namespace and the rate limit cases, through Table, so both run the same kind of
// manager.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The manager lives in the sandbox's child: its table and monitor are the private namespace's.
struct Table {
        vxtest::TempDir scratch{"vx-mount-table"};
        Manager *m = nullptr;

        // A constructor cannot use gtest's fatal assertions, so failures are only recorded here
        // and the users of Table check m themselves before going on.
        Table() {
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                if (m) {
                        // Unit files are looked up below the scratch directory, which is what lets
                        // a test load a name that has no file and get UNIT_NOT_FOUND.
                        EXPECT_EQ(vxtest::set_unit_search_path(m, scratch / "units"), 0);
                }
        }
        // The destructor body runs before the members are destroyed, so the manager is freed while
        // the scratch directory still exists.
        ~Table() { manager_free(m); }

        std::string dir(const std::string &name) { return scratch / name; }
        // Goes from path to unit name to the manager's unit. Null means either that the path has
        // no valid unit name or that no such unit is loaded; callers cannot tell the two apart.
        Mount *unit_of(const std::string &where) {
                OwnedStr name;
                if (unit_name_from_path(where.c_str(), ".mount", name.put()) < 0)
                        return nullptr;
                Unit *u = manager_get_unit(m, name.get());
                // The cast relies on the Unit being the first member of Mount, the same layout
                // that makes &mt->meta equal to the unit's own pointer.
                return u ? reinterpret_cast<Mount *>(u) : nullptr;
        }
        // Runs the loop until the unit of where exists and is in state s.
        Mount *until(const std::string &where, MountState s) {
                // The unit is looked up again on each round, since it may not exist until a scan
                // of the table has created it.
                vxtest::run_event_until(m->event_loop, [&] {
                        Mount *mt = unit_of(where);
                        return mt && mt->state == s;
                });
                return unit_of(where);
        }
        // Counted before and after a call to show that an ignored table entry left no unit behind.
        unsigned n_mount_units() {
                unsigned n = 0;
                m->units_per_type[UNIT_MOUNT].for_each([&](Unit *) { n++; });
                return n;
        }
};

// burst, when given, is the rate limit's, set in the sandbox's child before the monitor is set up.
void in_namespace(const std::function<void(Table &)> &body, const char *burst = nullptr) {
        // The callback runs in the sandbox's child, so variables set here do not reach the other
        // tests.
        vxtest::run_in_private_tmp([&] {
                if (burst)
                        setenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST", burst, 1);
                Table t;
                ASSERT_NE(t.m, nullptr);
                // This call sets up the monitor, so the environment has to be complete by now and
                // the event source can be checked only afterwards.
                mount_enumerate(t.m);
                // A fatal assertion returns from this lambda only: body is skipped, while t is
                // still destroyed and frees the manager.
                ASSERT_NE(t.m->mount_event_source, nullptr) << "the monitor could not be set up";
                body(t);
        });
}

TEST(MountTable, TheMonitorRunsAtItsPriorityAndGoesAwayAtShutdown) {
        in_namespace([](Table &t) {
                // Starts at a value other than the expected one, so a getter that wrote nothing
                // could not pass the comparison.
                int64_t prio = 0;
                EXPECT_EQ(vx_event_source_get_priority(t.m->mount_event_source, &prio), 0);
                EXPECT_EQ(prio, -11);
                const char *desc = nullptr;
                EXPECT_EQ(vx_event_source_get_description(t.m->mount_event_source, &desc), 0);
                EXPECT_STREQ(desc, "mount-monitor-dispatch");
                // The root is in every table; a second enumeration only rereads it.
                mount_enumerate(t.m);
                EXPECT_NE(t.unit_of("/"), nullptr);
                EXPECT_EQ(mount_subsystem_ratelimited(t.m), 0);
                mount_shutdown(t.m);
                // Shutdown has to clear both pointers. The calls below then run without a source,
                // and the rate limit query must answer 0, not an error.
                EXPECT_EQ(t.m->mount_event_source, nullptr);
                EXPECT_EQ(t.m->mount_monitor, nullptr);
                EXPECT_EQ(mount_subsystem_ratelimited(t.m), 0);
                // Without the monitor there is nothing to drain, and nothing to complain about.
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(mount_process_proc_self_mountinfo(t.m), 0); });
                EXPECT_EQ(log.find("Failed to drain"), std::string::npos) << log;
        });
}

TEST(MountTable, FollowsMountsAndUnmountsByAnybody) {
        in_namespace([](Table &t) {
                std::string a = t.dir("a");
                // Mounted directly, without a start job, so the unit can only come from the
                // kernel's table.
                vxtest::mkdir_mount_tmpfs(a);
                Mount *mt = t.until(a, MOUNT_MOUNTED);
                ASSERT_NE(mt, nullptr);
                EXPECT_STREQ(mt->meta.source_path, "/proc/self/mountinfo");
                EXPECT_EQ(mt->meta.load_state, UNIT_LOADED);
                EXPECT_TRUE(mt->from_table);
                EXPECT_STREQ(mt->table_spec.fstype, "tmpfs");
                // An invocation ID is expected even though no job started the unit.
                EXPECT_NE(mt->meta.invocation_id_string[0], '\0');
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                // The flags describe a single scan and are back to zero once the event loop has
                // processed it.
                EXPECT_EQ(mt->table_flags, 0u);

                // An unmount by somebody else never leaves the unit failed.
                mt->result = MOUNT_FAILURE_EXIT_CODE;
                // The result was set to a failure by hand just before, so the success checked
                // below must come from handling the unmount.
                ASSERT_EQ(umount2(a.c_str(), 0), 0);
                mt = t.until(a, MOUNT_DEAD);
                EXPECT_EQ(mt->result, MOUNT_SUCCESS);
                // The unit outlives its mount: it stays loaded as dead, but what the table said
                // about it is dropped.
                EXPECT_FALSE(mt->from_table);
                EXPECT_EQ(mt->table_spec.what, nullptr);

                // Mounted again: a new invocation.
                std::string before = mt->meta.invocation_id_string;
                vxtest::mount_tmpfs(a);
                mt = t.until(a, MOUNT_MOUNTED);
                // The earlier ID was copied into a std::string because the unit's own buffer is
                // rewritten by the new mount.
                EXPECT_NE(before, mt->meta.invocation_id_string);
        });
}

TEST(MountTable, StackedMountsMergeAndTheLastOneWins) {
        in_namespace([](Table &t) {
                std::string s = t.dir("stack");
                vxtest::mkdir_mount_tmpfs(s);
                // The upper mount differs from the lower in being read-only and in its size, so
                // the options tell which of the two entries the unit took. The kernel prints
                // size=2m as size=2048k, 2 * 1024.
                ASSERT_EQ(mount("tmpfs", s.c_str(), "tmpfs", MS_RDONLY, "size=2m"), 0);
                Mount *mt = t.until(s, MOUNT_MOUNTED);
                // MOUNT_MOUNTED holds with either entry, so the options are waited for separately.
                vxtest::run_event_until(t.m->event_loop, [&] {
                        return mt->table_spec.options && strstr(mt->table_spec.options, "size=2048k");
                });
                EXPECT_TRUE(strncmp(mt->table_spec.options, "ro", 2) == 0) << mt->table_spec.options;

                // The upper one goes: the lower one still holds the mount point.
                ASSERT_EQ(umount2(s.c_str(), 0), 0);
                // The state does not change when the upper mount goes, so the switch of the
                // options from ro to rw is the only sign that the table was read again.
                vxtest::run_event_until(t.m->event_loop, [&] { return strncmp(mt->table_spec.options, "rw", 2) == 0; });
                EXPECT_EQ(mt->state, MOUNT_MOUNTED);
        });
}

TEST(MountTable, AUnitWithoutFileIsLoadedWhenItsMountShowsUp) {
        in_namespace([](Table &t) {
                std::string c = t.dir("c");
                OwnedStr name;
                ASSERT_EQ(unit_name_from_path(c.c_str(), ".mount", name.put()), 0);
                Unit *u = nullptr;
                // Loaded before anything is mounted, so the manager already holds a unit marked as
                // not found when the table entry appears.
                ASSERT_GE(manager_load_unit(t.m, name.get(), nullptr, nullptr, &u), 0);
                ASSERT_EQ(u->load_state, UNIT_NOT_FOUND);

                vxtest::mkdir_mount_tmpfs(c);
                Mount *mt = t.until(c, MOUNT_MOUNTED);
                // The existing unit must be turned into a loaded one in place; a replacement would
                // leave u and other references to it pointing at the wrong object.
                EXPECT_EQ(&mt->meta, u);
                EXPECT_EQ(u->load_state, UNIT_LOADED);
                EXPECT_EQ(u->load_error, 0);
                // Its dependencies were built from the table: it sits on the scratch directory's mount.
                EXPECT_NE(manager_get_unit(t.m, "local-fs.target"), nullptr);
        });
}

TEST(MountTable, EntriesTheManagerLeavesAlone) {
        in_namespace([](Table &t) {
                // Built from the manager's own runtime prefix, so that the path lies where this
                // manager keeps credentials.
                std::string creds =
                        std::string(t.m->directory_prefixes[EXEC_DIRECTORY_RUNTIME]) + "/credentials/x.service";
                struct Row {
                        const char *what, *where, *options, *fstype;
                } rows[] = {
                        {"proc", "/proc", "rw", "proc"},         {"cgroup2", "/sys/fs/cgroup/unified", "rw", "cgroup2"},
                        {"tmpfs", creds.c_str(), "ro", "ramfs"}, {"automounter", "/tmp/auto", "fd=5", "autofs"},
                        {"/dev/vda2", "none", "sw", "swap"},
                };
                unsigned before = t.n_mount_units();
                for (const Row &r : rows) {
                        // Being ignored is a success: the call returns 0 and the unit count stays
                        // the same. The invalid path further down returns a negative value
                        // instead.
                        EXPECT_EQ(mount_setup_unit(t.m, r.what, r.where, r.options, r.fstype, true), 0) << r.where;
                        EXPECT_EQ(t.n_mount_units(), before) << r.where;
                }

                // A path without a unit name is skipped with the structured warning.
                std::string log =
                        capture_log([&] { EXPECT_LT(mount_setup_unit(t.m, "x", "/a/../b", "", "tmpfs", true), 0); });
                EXPECT_LOGGED(
                        log,
                        "Failed to generate valid unit name from mount point path '/a/../b', ignoring mount point");
                EXPECT_EQ(t.n_mount_units(), before);

                // An entry without options or type is read as having empty ones.
                EXPECT_EQ(mount_setup_unit(t.m, "src", "/srv/odd", nullptr, nullptr, true), 0);
                Mount *mt = t.unit_of("/srv/odd");
                ASSERT_NE(mt, nullptr);
                // Null is stored as an empty string, so readers of the spec find a string in both
                // fields.
                EXPECT_STREQ(mt->table_spec.options, "");
                EXPECT_STREQ(mt->table_spec.fstype, "");
                // A direct call with true as the last argument leaves its flags on the unit, where
                // a scan through the event loop would have consumed them. A new unit gets all
                // three.
                EXPECT_EQ(mt->table_flags,
                          uint32_t(MOUNT_TABLE_MOUNTED | MOUNT_TABLE_JUST_MOUNTED | MOUNT_TABLE_JUST_CHANGED));

                // A second entry on the same point in one scan keeps the flags and takes its values.
                mt->table_flags = MOUNT_TABLE_MOUNTED;
                // The source goes from src to src2, so JUST_CHANGED is added to the MOUNTED flag
                // set above. JUST_MOUNTED must not come back, as the point was already seen.
                EXPECT_EQ(mount_setup_unit(t.m, "src2", "/srv/odd", "ro", "ext4", true), 0);
                EXPECT_STREQ(mt->table_spec.what, "src2");
                EXPECT_EQ(mt->table_flags, uint32_t(MOUNT_TABLE_MOUNTED | MOUNT_TABLE_JUST_CHANGED));
                mt->table_flags = 0;
        });
}

// A real block device, a file system on a loop device of the test's own mounted twice, is reported found
// by the table while a mounted unit uses it.
TEST(MountTable, ADeviceIsGoneOnlyWhenNoMountedUnitUsesIt) {
        in_namespace([](Table &t) {
                vxtest::FsImage img;
                if (std::string why = vxtest::make_fs_image(t.dir("fs.img"), "ext4", 8 << 20, img); !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                std::string node;
                OwnedFd loop;
                // A fatal failure inside the helper would return from the helper only; this
                // wrapper ends the test body as well.
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop));
                if (!loop)
                        return; // skipped
                // The device unit is named after the loop node, so both mounts below refer to the
                // same unit.
                OwnedStr device;
                ASSERT_EQ(unit_name_from_path(node.c_str(), ".device", device.put()), 0);
                std::string a = t.dir("da"), b = t.dir("db");
                for (const std::string &p : {a, b}) {
                        std::filesystem::create_directories(p);
                        ASSERT_EQ(mount(node.c_str(), p.c_str(), "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);
                }
                Mount *ma = t.until(a, MOUNT_MOUNTED);
                // Both units have to be mounted before the first unmount, or the device would not
                // yet have two users.
                t.until(b, MOUNT_MOUNTED);
                ASSERT_NE(ma, nullptr);
                EXPECT_STREQ(ma->table_spec.what, node.c_str());
                EXPECT_STREQ(ma->table_spec.fstype, "ext4");
                // What the scans reported; a manager that is not running yet keeps it for its catch-up.
                auto found = [&]() -> int {
                        Unit *u = manager_get_unit(t.m, device.get());
                        if (!u)
                                return -1;
                        auto *d = reinterpret_cast<Device *>(u);
                        return static_cast<int>(d->found | d->enumerated_found);
                };
                ASSERT_EQ(found() & DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT) << device.get();

                ASSERT_EQ(umount2(a.c_str(), 0), 0);
                t.until(a, MOUNT_DEAD);
                // One of the two users is gone, but the unit for b is still mounted from the same
                // node, so the flag must stay.
                EXPECT_EQ(found() & DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);
                ASSERT_EQ(umount2(b.c_str(), 0), 0);
                t.until(b, MOUNT_DEAD);
                // Waiting for b to be dead ensures that the scan which drops the last user has
                // been processed before the flag is read.
                EXPECT_EQ(found() & DEVICE_FOUND_MOUNT, 0);
        });
}

// A null interval or burst leaves that variable unset, want_burst 0 means that no limit is
// expected at all, and a null logged skips the log check.
struct RateLimitCase {
        const char *interval, *burst;
        uint64_t want_interval;
        unsigned want_burst;
        const char *logged;
};

class MountTableRateLimit : public testing::TestWithParam<RateLimitCase> {};

TEST_P(MountTableRateLimit, ComesFromTheEnvironment) {
        const RateLimitCase &c = GetParam();
        // in_namespace is not used because it enumerates by itself, while this test must set the
        // interval first and capture the log of that very call.
        vxtest::run_in_private_tmp([&] {
                if (c.interval)
                        setenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_INTERVAL_SEC", c.interval, 1);
                if (c.burst)
                        setenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST", c.burst, 1);
                Table t;
                ASSERT_NE(t.m, nullptr);
                log_set_max_level(LOG_DEBUG);
                std::string log = capture_log([&] { mount_enumerate(t.m); });
                ASSERT_NE(t.m->mount_event_source, nullptr);
                uint64_t interval = 0;
                unsigned burst = 0;
                // The getter must fail exactly when no limit is wanted: with a burst of "0" it
                // returns an error and the values are not compared.
                ASSERT_EQ(vx_event_source_get_ratelimit(t.m->mount_event_source, &interval, &burst) >= 0,
                          c.want_burst != 0);
                if (c.want_burst) {
                        EXPECT_EQ(interval, c.want_interval);
                        EXPECT_EQ(burst, c.want_burst);
                }
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                }
        });
}

// Without settings the limit is 5 per second. "3s" and "7" replace both values, "abc" and "soon"
// are logged and fall back to the default of their own variable, and a burst of "0" turns the
// limit off.
INSTANTIATE_TEST_SUITE_P(
        Settings, MountTableRateLimit,
        testing::Values(RateLimitCase{nullptr, nullptr, USEC_PER_SEC, 5, nullptr},
                        RateLimitCase{"3s", "7", 3 * USEC_PER_SEC, 7, nullptr},
                        RateLimitCase{nullptr, "abc", USEC_PER_SEC, 5,
                                      "Invalid value in $VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST, ignoring: abc"},
                        RateLimitCase{
                                "soon", nullptr, USEC_PER_SEC, 5,
                                "Invalid value in $VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_INTERVAL_SEC, ignoring: soon"},
                        RateLimitCase{nullptr, "0", 0, 0, nullptr}));

TEST(MountTable, ChangesBeyondTheBurstWaitForTheIntervalAndStartsAreTurnedAway) {
        in_namespace(
                [](Table &t) {
                        std::string r = t.dir("r");
                        vxtest::mkdir_mount_tmpfs(r);
                        Mount *mt = t.until(r, MOUNT_MOUNTED);
                        std::string still = t.dir("still");
                        vxtest::mkdir_mount_tmpfs(still);
                        Mount *other = t.until(still, MOUNT_MOUNTED);
                        // Flip the mount until the source is held back; each change is seen before the next.
                        auto flip = [&] {
                                // Chooses the direction from the unit's state and returns the
                                // state the unit should reach, so it may only be called once the
                                // previous change has been seen.
                                if (mt->state == MOUNT_MOUNTED) {
                                        EXPECT_EQ(umount2(r.c_str(), 0), 0);
                                        return MOUNT_DEAD;
                                }
                                vxtest::mount_tmpfs(r);
                                return MOUNT_MOUNTED;
                        };
                        MountState want = MOUNT_MOUNTED;
                        // The bound of 50 makes the test fail at the assertion below, and not loop
                        // forever, if the limit never takes hold.
                        for (int i = 0; i < 50 && !mount_subsystem_ratelimited(t.m); i++) {
                                want = flip();
                                vxtest::run_event_until(t.m->event_loop, [&] {
                                        return mt->state == want || mount_subsystem_ratelimited(t.m);
                                });
                        }
                        ASSERT_EQ(mount_subsystem_ratelimited(t.m), 1);
                        // The last flip has happened in the kernel but not in the unit. If it was
                        // an unmount, want is MOUNT_DEAD while the state is still MOUNT_MOUNTED.
                        EXPECT_NE(mt->state, want);
                        EXPECT_EQ(unit_start(&mt->meta, nullptr), -EAGAIN);

                        // A start job queued meanwhile waits, and runs once the interval is over.
                        Job *j = nullptr;
                        ASSERT_EQ(manager_add_job_full(t.m, JOB_START, &other->meta, JOB_IGNORE_DEPENDENCIES,
                                                       TransactionAddFlags(0), nullptr, nullptr, &j),
                                  0);
                        // The job is followed by its id, since the pointer is no longer valid once
                        // the job has finished and been freed.
                        uint32_t id = j->id;
                        // One round without waiting gives the manager a chance to run the job,
                        // which it must not take while the source is held back.
                        ASSERT_GE(vx_event_run(t.m->event_loop, 0), 0);
                        // The interval may end during that round, and then the job may rightly be
                        // gone, so it is looked for only while the limit still holds.
                        if (mount_subsystem_ratelimited(t.m)) {
                                EXPECT_NE(manager_get_job(t.m, id), nullptr);
                        }

                        // The change that was held back is processed once the interval is over.
                        vxtest::run_event_until(t.m->event_loop, [&] { return mt->state == want; });
                        EXPECT_EQ(mount_subsystem_ratelimited(t.m), 0);
                        // The job disappears from the manager when it is done, so a failed lookup
                        // by id marks its end.
                        vxtest::run_event_until(t.m->event_loop, [&] { return !manager_get_job(t.m, id); });
                },
                "2");
}

} // namespace
