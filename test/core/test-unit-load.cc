// Loading units and the dependencies they get implicitly, on a test-run manager with scripted unit types
// whose load calls the helpers a real type's load calls.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/capability.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cgroup-context.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "exec-context.h"
#include "alloc-util.h"
#include "files.h"
#include "job.h"
#include "kill.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "manager.h"
#include "path-lookup.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// A context unit with a kill context too, as services have.
struct LoadUnit {
        // Must stay the first member: SetUp() overrides just object_size, kill_context_offset and
        // load in the service table, so the other context offsets it holds are still those of a
        // plain ContextUnit and have to fit this struct as well.
        vxtest::ContextUnit c;
        KillContext kill;
};

// What the scripted load does besides loading: the helpers a type with execution settings calls.
bool load_calls_helpers = true;

// Follows the order of a real type's load: read the unit, settle its load state, patch its
// contexts, then derive dependencies and slice from the patched contexts. What it answers comes
// from the ScriptedAnswers of the unit, so a test picks the outcome by filling those in before
// unit_load().
int scripted_load_with_helpers(Unit *u) {
        vxtest::ScriptedAnswers &a = vxtest::answers_of(u);
        // Counted before any return, so a failing load counts too. Tests rely on this to prove
        // that a second unit_load() does not ask the type again, and that a failed flush of the
        // transient file stops before the type.
        a.loads++;
        // The hook runs before the result is looked at. A test can therefore set the unit to
        // UNIT_LOADED here and still let the load fail, which is how the "failed after loading"
        // cases are made.
        if (a.on_load)
                a.on_load(u);
        // A failure leaves load_state as the hook left it. unit_load() picks the final state from
        // that: -ENOEXEC on a unit still a stub ends as UNIT_NOT_FOUND, the same error on a loaded
        // one as UNIT_BAD_SETTING.
        if (a.load_result < 0)
                return a.load_result;
        u->load_state = a.load_state;
        if (!load_calls_helpers)
                return 0;
        // Patching comes before the dependencies because it fills in settings they are derived
        // from. DynamicUser=, for instance, changes private_tmp, and private_tmp decides whether
        // /tmp and /var/tmp are wanted.
        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        if (int r = unit_add_exec_dependencies(u, unit_get_exec_context(u)); r < 0)
                return r;
        // Returns 1 when a slice was picked and 0 when the unit had one already. Both are success
        // to unit_load(), which still reports 0 to its caller.
        return unit_set_default_slice(u);
}

// Each test gets a fresh system manager and its own set of unit types. gtest runs TearDown()
// before the fixture's members are destroyed, so the type objects still exist while the manager
// and its units are freed. Tests that need a user manager make a second one and free it
// themselves.
struct UnitLoadTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ContextUnitType scopes{UNIT_SCOPE};
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        vxtest::ScriptedUnitType sockets{UNIT_SOCKET};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        void SetUp() override {
                // The flag is a global that outlives the fixture. A test that turns it off would
                // otherwise change the loads of whichever test runs next in the same process.
                load_calls_helpers = true;
                UnitVTable &v = services.table();
                // The kill context lies behind the end of a plain ContextUnit, so object_size has
                // to grow together with kill_context_offset. Both are set before the manager
                // exists, hence before any unit of this type is made.
                v.object_size = sizeof(LoadUnit);
                v.kill_context_offset = offsetof(LoadUnit, kill);
                v.load = scripted_load_with_helpers;
                m = new_manager(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(m, nullptr);
        }
        void TearDown() override { manager_free(m); }

        // The caller owns the result and releases it with manager_free(). On failure a test
        // failure is recorded and NULL comes back, so callers check the pointer before use.
        static Manager *new_manager(RuntimeScope scope) {
                // The last argument 0 keeps a runtime directory that is already in the
                // environment; /tmp is filled in just when the variable is unset.
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                Manager *mm = nullptr;
                // An EXPECT and not an ASSERT: gtest's ASSERT macros return without a value, which
                // a function returning a pointer cannot do.
                EXPECT_EQ(manager_new(scope,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &mm),
                          0);
                return mm;
        }

        // A unit of any type, room enough for every context; NULL (with a test failure) on error.
        Unit *unit(const char *name, Manager *mm = nullptr) {
                // The whole LoadUnit is allocated even for mounts, sockets and targets, whose
                // tables know nothing of the contexts. The NULL check comes before the member
                // address is taken, so an allocation failure stays NULL for the caller's ASSERT.
                LoadUnit *u = vxtest::make_unit<LoadUnit>(mm ? mm : m, name);
                return u ? &u->c.meta : nullptr;
        }
        // A unit in the loaded state, as if its type had read it.
        Unit *loaded(const char *name, const char *fragment = nullptr) {
                Unit *u = unit(name);
                if (u) {
                        // Set by hand, without unit_load(), so the type's load does not run and
                        // nothing is derived: such a unit has just the dependencies a test gives
                        // it. A later unit_load() finds it past the stub state and leaves it
                        // alone.
                        u->load_state = UNIT_LOADED;
                        if (fragment)
                                u->fragment_path = strdup(fragment);
                }
                return u;
        }
        static ExecContext *exec(Unit *u) { return unit_get_exec_context(u); }
        static CGroupContext *cgroup(Unit *u) { return unit_get_cgroup_context(u); }
        // True when the unit has exactly this kind of dependency on the other, from whatever
        // origin. Callers that care where it came from compare origin_mask themselves. A NULL unit
        // counts as no dependency, which the overload taking a name relies on.
        static bool has(Unit *u, UnitDependency d, Unit *other) {
                return other && unit_dependency_info(u, d, other).origin_mask != 0;
        }
        // Looks the name up in the unit's own manager without creating it. An unknown name
        // therefore gives false, so "no dependency" also covers the case that the other unit was
        // never made.
        bool has(Unit *u, UnitDependency d, const char *other) {
                return has(u, d, manager_get_unit(u->manager, other));
        }
};

TEST_F(UnitLoadTest, MountsForOrderAfterLoadedMountsAndPullInThoseWithAFile) {
        // The four mounts differ in what matters here: srv-data, root and tmp have a unit file,
        // srv has none, as a mount that was merely found mounted would. They are loaded before the
        // service, so its load can act on them at once and not through the queue.
        Unit *data = loaded("srv-data.mount", "/x/srv-data.mount");
        Unit *srv = loaded("srv.mount");
        Unit *root = loaded("-.mount", "/x/-.mount");
        Unit *tmp = loaded("tmp.mount", "/x/tmp.mount");
        Unit *a = unit("a.service");
        ASSERT_TRUE(data && srv && root && tmp && a);
        // Every prefix of a path counts, not just the path. /srv/data stands for /, /srv and
        // /srv/data, which are the units -.mount, srv.mount and srv-data.mount. The two REQUIRES
        // calls and the WANTS call below all share the prefix /.
        ASSERT_EQ(unit_add_mounts_for(a, "/srv/data", UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES), 0);
        ASSERT_EQ(unit_add_mounts_for(a, "/tmp/cache", UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES), 0);
        ASSERT_EQ(unit_add_mounts_for(a, "/var/lib/x", UNIT_DEPENDENCY_IMPLICIT, UNIT_MOUNT_WANTS), 0);

        ASSERT_EQ(unit_load(a), 0);
        ASSERT_EQ(a->load_state, UNIT_LOADED);
        for (Unit *mnt : {data, srv, root, tmp}) {
                SCOPED_TRACE(mnt->id);
                // Masked with the file bit and not compared as a whole, because root also carries
                // the implicit bit from /var/lib/x.
                EXPECT_EQ(unit_dependency_info(a, UNIT_AFTER, mnt).origin_mask & UNIT_DEPENDENCY_FILE,
                          UNIT_DEPENDENCY_FILE);
                // srv.mount has no file, so it is ordered after but not required. tmp.mount is the
                // odd one: it has a file and lies on the way to /tmp/cache, yet it too gets
                // ordering alone.
                EXPECT_EQ(has(a, UNIT_REQUIRES, mnt), mnt == data || mnt == root);
                // The root mount has a file: WantsMountsFor=/var/lib/x wants it.
                EXPECT_EQ(has(a, UNIT_WANTS, mnt), mnt == root);
        }
        // Mounts not known yet are only queued: they add the dependency when they load.
        for (const char *name : {"tmp-cache.mount", "var-lib-x.mount", "var-lib.mount", "var.mount"}) {
                SCOPED_TRACE(name);
                // The names are the prefixes with inner slashes turned into dashes: /tmp/cache
                // gives tmp-cache.mount, and /var/lib/x gives var-lib-x.mount, var-lib.mount and
                // var.mount. They exist as stubs just because loading the service looked them up.
                Unit *mnt = manager_get_unit(m, name);
                ASSERT_NE(mnt, nullptr);
                EXPECT_EQ(mnt->load_state, UNIT_STUB);
                EXPECT_TRUE(mnt->in_load_queue);
                EXPECT_FALSE(has(a, UNIT_AFTER, mnt));
        }
        // The root mount is reached by both kinds, with the mask of each path.
        EXPECT_EQ(unit_dependency_info(a, UNIT_AFTER, root).origin_mask,
                  UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_IMPLICIT);

        // The manager's index is filled per prefix and per kind when unit_add_mounts_for() runs. A
        // mount that shows up later uses it to find the units that need it.
        for (const char *p : {"/", "/srv", "/srv/data", "/tmp", "/tmp/cache"})
                EXPECT_TRUE(set_contains(manager_get_units_needing_mounts_for(m, p, UNIT_MOUNT_REQUIRES), a)) << p;
        // Prefixes are cut at slashes. /srv/dat is a prefix of the string /srv/data but not of the
        // path, so it has no entry.
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/srv/dat", UNIT_MOUNT_REQUIRES), nullptr);
        EXPECT_TRUE(set_contains(manager_get_units_needing_mounts_for(m, "/var/lib", UNIT_MOUNT_WANTS), a));
        // The kinds do not mix: /var/lib was asked for by WantsMountsFor= alone, so the REQUIRES
        // index has no set for it, where / would be found in both.
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/var/lib", UNIT_MOUNT_REQUIRES), nullptr);

        // Freeing the unit empties the index (the manager checks it is empty when it goes).
        unit_free(a);
        // NULL and not an empty set: the last unit to leave a prefix takes the set and its key
        // along. The unit was the sole user of / here, so the entry has to be gone.
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/", UNIT_MOUNT_REQUIRES), nullptr);
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/var", UNIT_MOUNT_WANTS), nullptr);
}

// The table runs against one unit, in order, so later rows meet what earlier ones stored. Refused
// paths must leave no trace, and paths that differ in spelling alone must end up under one key.
TEST_F(UnitLoadTest, AddMountsFor) {
        struct Case {
                const char *path;
                int want;
                const char *stored; // the key it leaves, if any
        };
        const Case cases[] = {
                {"srv/data", -EINVAL, nullptr},
                {"/srv/../etc", -EPERM, nullptr},
                {"/srv//data/", 0, "/srv/data"},
                {"/srv/data", 0, "/srv/data"}, // there already
                {"/", 0, "/"},
                {nullptr, -EPERM, nullptr}, // longer than any path, so never cut into prefixes
        };
        // The slash and PATH_MAX characters make PATH_MAX + 1, past a limit that includes the
        // terminating NUL. The string has to live until the loop ends, since the last row uses its
        // buffer.
        const std::string too_long = "/" + std::string(PATH_MAX, 'x');
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_TRUE(a && b);
        for (const Case &c : cases) {
                const char *path = c.path ? c.path : too_long.c_str();
                SCOPED_TRACE(c.path ? c.path : "(too long)");
                EXPECT_EQ(unit_add_mounts_for(a, path, UNIT_DEPENDENCY_FILE, UNIT_MOUNT_WANTS), c.want);
                if (c.stored) {
                        EXPECT_TRUE(hashmap_contains(a->mounts_for[UNIT_MOUNT_WANTS], c.stored));
                }
        }
        // Six calls leave two entries: "/srv//data/" and "/srv/data" both become "/srv/data", "/"
        // is the second, and the three refused paths add none.
        EXPECT_EQ(hashmap_size(a->mounts_for[UNIT_MOUNT_WANTS]), 2u);
        // Maps are allocated per kind on first use, so the kind nobody added to is still NULL.
        EXPECT_EQ(a->mounts_for[UNIT_MOUNT_REQUIRES], nullptr);
        // Two units share the entries; the first to go leaves the other's.
        ASSERT_EQ(unit_add_mounts_for(b, "/srv/other", UNIT_DEPENDENCY_FILE, UNIT_MOUNT_WANTS), 0);
        unit_free(a);
        Set *srv = manager_get_units_needing_mounts_for(m, "/srv", UNIT_MOUNT_WANTS);
        EXPECT_TRUE(set_contains(srv, b));
        // Unit a held /, /srv and /srv/data, unit b holds /, /srv and /srv/other. After a is freed
        // the shared set for /srv must have shrunk to b, while /srv/data, which a alone used, must
        // be gone altogether.
        EXPECT_EQ(set_size(srv), 1u);
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/srv/data", UNIT_MOUNT_WANTS), nullptr);
}

// The final state depends on two things: the error, and how far the type got before failing. Each
// row is one such pair, and the bookkeeping around the load (queues, recorded error, timestamp
// hash) is checked the same way for all of them.
TEST_F(UnitLoadTest, LoadsOnceAndFailuresEndInALoadStateWithTheError) {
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
        // Any value other than zero would do. It lets the check below tell a hash copied from the
        // manager from one that was never set.
        m->unit_dirs_timestamp_hash = 0x1234567890abcdefu;
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // The answers are stored under the unit's name, so they can be filled in before
                // the unit exists. The load finds the same entry again through answers_of().
                vxtest::ScriptedAnswers &a = vxtest::scripted_answers()[c.name];
                a.load_result = c.result;
                if (c.loads_first)
                        a.on_load = [](Unit *u) { u->load_state = UNIT_LOADED; };
                Unit *u = unit(c.name);
                ASSERT_NE(u, nullptr);
                // Queued on purpose and then loaded directly: unit_load() has to take the unit off
                // the queue itself, on failure too, or the queue would hold a unit that is already
                // dealt with.
                unit_add_to_load_queue(u);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_load(u); });
                EXPECT_EQ(r, c.result);
                EXPECT_FALSE(u->in_load_queue);
                EXPECT_TRUE(m->load_queue.empty());
                EXPECT_EQ(u->load_state, c.want);
                EXPECT_EQ(u->load_error, c.result);
                // The hash records which state of the unit directories the search failed against,
                // so it belongs to not-found units alone. The rows ending in UNIT_BAD_SETTING and
                // UNIT_ERROR keep 0 although they failed too.
                EXPECT_EQ(u->fragment_not_found_timestamp_hash,
                          c.want == UNIT_NOT_FOUND ? 0x1234567890abcdefu : UINT64_C(0));
                if (c.result < 0) {
                        EXPECT_LOGGED(log,
                                      std::string(c.name) + ": Failed to load configuration: " + strerror(-c.result));
                }
                EXPECT_TRUE(u->in_gc_queue);
                // Failed units are still offered to garbage collection, but default target
                // dependencies make sense for a unit that loaded, so just the row with result 0 is
                // queued for them.
                EXPECT_EQ(u->in_target_deps_queue, c.result == 0);
                // Loaded or failed once: never loaded again.
                EXPECT_EQ(unit_load(u), 0);
                // Two unit_load() calls, one call of the type. The second returned 0 even for the
                // rows that failed, because a unit that is no longer a stub counts as done.
                EXPECT_EQ(a.loads, 1u);
        }
        // Made without a name, and so without a type whose load could be called; sizeof(Unit) is
        // enough because no context is ever looked up in it. It is freed here by hand after the
        // refusal.
        Unit *stub = unit_new(m, sizeof(Unit));
        EXPECT_EQ(unit_load(stub), -EINVAL);
        unit_free(stub);
}

TEST_F(UnitLoadTest, TransientFileIsFlushedBeforeTheTypeReadsIt) {
        Unit *ok = unit("transient.service"), *full = unit("full.service");
        ASSERT_TRUE(ok && full);
        // The unit owns the stream from here on. unit_load() closes it and clears the pointer, so
        // the test must not close it again.
        ok->transient_file = tmpfile();
        ASSERT_NE(ok->transient_file, nullptr);
        fputs("[Unit]\n", ok->transient_file);
        const usec_t before = now(CLOCK_REALTIME);
        ASSERT_EQ(unit_load(ok), 0);
        EXPECT_EQ(ok->transient_file, nullptr);
        // The scripted load does not touch fragment_mtime, so the value must come from unit_load()
        // finishing the file. Bracketing it between two clock readings avoids depending on the
        // exact moment.
        EXPECT_GE(ok->fragment_mtime, before);
        EXPECT_LE(ok->fragment_mtime, now(CLOCK_REALTIME));

        // A write that fails is the load's failure, before the type is asked.
        full->transient_file = fopen("/dev/full", "we");
        ASSERT_NE(full->transient_file, nullptr);
        // stdio keeps these few bytes in its buffer, so the write seems to work. /dev/full answers
        // with ENOSPC when the buffer is flushed, which happens inside unit_load().
        fputs("[Unit]\n", full->transient_file);
        EXPECT_EQ(unit_load(full), -ENOSPC);
        // The unit was still a stub when the flush failed, so the outcome is not-found and not
        // UNIT_ERROR; the real cause survives in load_error.
        EXPECT_EQ(full->load_state, UNIT_NOT_FOUND);
        EXPECT_EQ(full->load_error, -ENOSPC);
        EXPECT_EQ(vxtest::answers_of(full).loads, 0u);
}

// Isolating stops what the new unit does not need, so two units started that way would work
// against each other. One is fine, which the last row shows with the same job mode.
TEST_F(UnitLoadTest, IsolateJobModeWithSeveralUnitsIsRefused) {
        struct Case {
                UnitDependency kind;
                unsigned n_units;
                int want;
                const char *message;
        };
        const Case cases[] = {
                {UNIT_ON_FAILURE, 2, -ENOEXEC,
                 "More than one OnFailure= dependencies specified but OnFailureJobMode=isolate set. Refusing."},
                {UNIT_ON_SUCCESS, 2, -ENOEXEC,
                 "More than one OnSuccess= dependencies specified but OnSuccessJobMode=isolate set. Refusing."},
                {UNIT_ON_FAILURE, 1, 0, nullptr},
        };
        int i = 0;
        for (const Case &c : cases) {
                SCOPED_TRACE(i);
                std::string name = "u" + std::to_string(i++) + ".service";
                Unit *u = unit(name.c_str());
                ASSERT_NE(u, nullptr);
                for (unsigned k = 0; k < c.n_units; k++) {
                        Unit *other = unit((name + "-" + std::to_string(k) + ".service").c_str());
                        // The result 1 says the dependency is new. The generated names must
                        // therefore differ: the first row adds u0.service-0.service and
                        // u0.service-1.service.
                        ASSERT_EQ(unit_add_dependency(u, c.kind, other, true, UNIT_DEPENDENCY_FILE), 1);
                }
                (c.kind == UNIT_ON_FAILURE ? u->on_failure_job_mode : u->on_success_job_mode) = JOB_ISOLATE;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_load(u); });
                EXPECT_EQ(r, c.want);
                // The check runs once the type has loaded the unit, so -ENOEXEC ends as
                // UNIT_BAD_SETTING here and not as not-found.
                EXPECT_EQ(u->load_state, c.want < 0 ? UNIT_BAD_SETTING : UNIT_LOADED);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
        }
}

TEST_F(UnitLoadTest, JobRunningTimeoutAboveJobTimeoutWarns) {
        struct Case {
                // USEC_INFINITY is the largest value and would be "greater" by plain comparison,
                // but it means no limit was set, so the third row must stay quiet. The first row
                // warns because 20 s can never be reached under a job limit of 10 s.
                usec_t timeout, running;
                bool warns;
        };
        const Case cases[] = {
                {10 * USEC_PER_SEC, 20 * USEC_PER_SEC, true},
                {10 * USEC_PER_SEC, 5 * USEC_PER_SEC, false},
                {10 * USEC_PER_SEC, USEC_INFINITY, false},
        };
        int i = 0;
        for (const Case &c : cases) {
                SCOPED_TRACE(i);
                Unit *u = unit(("t" + std::to_string(i++) + ".service").c_str());
                ASSERT_NE(u, nullptr);
                u->job_timeout = c.timeout;
                u->job_running_timeout = c.running;
                // The warning does not fail the load, so the result is 0 in every row and the log
                // text is the sole difference.
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_load(u), 0); });
                EXPECT_EQ(log.find("JobRunningTimeoutSec= is greater than JobTimeoutSec=, it has no effect.") !=
                                  std::string::npos,
                          c.warns)
                        << log;
        }
}

TEST_F(UnitLoadTest, SliceDependenciesAndTheSlicesFreezer) {
        struct Case {
                // A slice on its way to frozen already counts as frozen for its members, and one
                // that is thawing already counts as running. So a unit loaded in the middle of
                // either change starts in the state the slice is heading for.
                FreezerState slice_state, want;
        };
        const Case cases[] = {
                {FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT},
                {FREEZER_FREEZING, FREEZER_FROZEN_BY_PARENT},
                {FREEZER_THAWING, FREEZER_RUNNING},
                {FREEZER_RUNNING, FREEZER_RUNNING},
        };
        int i = 0;
        for (const Case &c : cases) {
                SCOPED_TRACE(i);
                std::string n = std::to_string(i++);
                Unit *slice = loaded(("s" + n + ".slice").c_str());
                Unit *u = unit(("f" + n + ".service").c_str());
                ASSERT_TRUE(slice && u);
                // Set before the unit joins the slice and loads, because the unit takes its own
                // starting state over from what the slice shows at that time.
                slice->freezer_state = c.slice_state;
                ASSERT_EQ(unit_set_slice(u, slice), 1);
                ASSERT_EQ(unit_load(u), 0);
                EXPECT_EQ(u->freezer_state, c.want);
                EXPECT_EQ(unit_dependency_info(u, UNIT_AFTER, slice).origin_mask & UNIT_DEPENDENCY_FILE,
                          UNIT_DEPENDENCY_FILE);
                EXPECT_TRUE(has(u, UNIT_REQUIRES, slice));
        }

        // Without a slice: the root slice, by name; a slice's own parent comes by its name.
        load_calls_helpers = false;
        // With the helpers off, the scripted load of bare.service picks no slice, so what it
        // depends on must come from unit_load() itself. With them on, unit_set_default_slice()
        // would have chosen system.slice first.
        Unit *bare = unit("bare.service"), *sub = unit("sub.slice");
        ASSERT_TRUE(bare && sub);
        ASSERT_EQ(unit_load(bare), 0);
        ASSERT_EQ(unit_load(sub), 0);
        for (Unit *u : {bare, sub}) {
                SCOPED_TRACE(u->id);
                Unit *root = manager_get_unit(m, "-.slice");
                ASSERT_NE(root, nullptr);
                // The mask tells the two routes apart: the fallback of a unit without a slice is
                // recorded with the file origin, the parent a slice has by its name as implicit.
                EXPECT_EQ(unit_dependency_info(u, UNIT_REQUIRES, root).origin_mask,
                          u == sub ? UNIT_DEPENDENCY_IMPLICIT : UNIT_DEPENDENCY_FILE);
                EXPECT_TRUE(has(u, UNIT_AFTER, root));
        }
        // The root slice needs nothing above it.
        Unit *root = manager_get_unit(m, "-.slice");
        EXPECT_EQ(root->load_state, UNIT_LOADED);
        EXPECT_EQ(unit_has_dependency(root, UNIT_ATOM_AFTER, nullptr), nullptr);
}

TEST_F(UnitLoadTest, LoadedUnitsJoinTheStartupSetAndWantTheMemoryKiller) {
        Unit *startup = unit("startup.service"), *killer = unit("killer.service"), *nodeps = unit("nodeps.service");
        ASSERT_TRUE(startup && killer && nodeps);
        // One startup setting is enough to enter the manager's set, whose members need their
        // cgroup attributes written again when startup ends. killer.service has none and stays
        // out.
        cgroup(startup)->startup_cpu_weight = 50;
        for (Unit *u : {killer, nodeps}) {
                cgroup(u)->moom_swap = MANAGED_OOM_KILL;
                // Both units ask for the kill policy, but nodeps.service turns default
                // dependencies off, and the pull towards the memory daemon is one of those. It
                // must be missing there on every machine.
                u->default_dependencies = u == killer;
        }
        for (Unit *u : {startup, killer, nodeps})
                ASSERT_EQ(unit_load(u), 0) << u->id;
        EXPECT_TRUE(set_contains(m->startup_refresh_units, startup));
        EXPECT_FALSE(set_contains(m->startup_refresh_units, killer));
        EXPECT_FALSE(has(nodeps, UNIT_WANTS, "vexmora-memwardd.service"));

        // Only where the unified hierarchy has the memory controller (read here, never changed).
        CGroupMask mask = CGroupMask(0);
        // The order matters: the mask holds an answer only after cg_mask_supported() succeeded.
        // Hosts without the unified hierarchy or the memory controller give false, and the two
        // checks below then expect the dependencies to be absent, so the test holds on both kinds.
        bool memory = cg_all_unified() > 0 && cg_mask_supported(&mask) >= 0 && (mask & CGROUP_MASK_MEMORY);
        EXPECT_EQ(has(killer, UNIT_WANTS, "vexmora-memwardd.service"), memory);
        EXPECT_EQ(has(killer, UNIT_AFTER, "vexmora-memwardd.service"), memory);
}

TEST_F(UnitLoadTest, NodeDependenciesOnlyForDevicePaths) {
        // What is no device path makes no unit.
        Unit *u = unit("a.service");
        ASSERT_NE(u, nullptr);
        // The three ways of not being a device: no path, a path outside /dev, and a relative one
        // that merely looks right. Each is quietly ignored with 0, not refused with an error.
        for (const char *p : {"", "/srv/file", "dev/sda1"})
                EXPECT_EQ(unit_add_node_dependency(u, p, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0) << p;
        EXPECT_EQ(unit_add_node_dependency(u, nullptr, UNIT_REQUIRES, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_EQ(unit_add_blockdev_dependency(u, "/srv/file", UNIT_DEPENDENCY_FILE), 0);
        // Still NULL and not an empty map, which shows that none of the calls got as far as adding
        // a dependency.
        EXPECT_EQ(u->dependencies, nullptr);
}

TEST_F(UnitLoadTest, LoadRelatedUnit) {
        Unit *svc = unit("echo.service");
        ASSERT_NE(svc, nullptr);
        Unit *sock = nullptr;
        // The name is built by swapping the suffix, echo.service to echo.socket, and the unit is
        // loaded before it is handed back, so the caller can read its settings straight away.
        ASSERT_EQ(unit_load_related_unit(svc, ".socket", &sock), 0);
        ASSERT_NE(sock, nullptr);
        EXPECT_STREQ(sock->id, "echo.socket");
        EXPECT_EQ(sock->load_state, UNIT_LOADED);
        Unit *same = nullptr;
        // Swapping .service for .service gives the unit's own name. A unit is not related to
        // itself, so the call fails and leaves the output pointer as it was.
        EXPECT_EQ(unit_load_related_unit(svc, ".service", &same), -EINVAL);
        EXPECT_EQ(same, nullptr);
}

TEST_F(UnitLoadTest, DefaultSlices) {
        Manager *user = new_manager(RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        // Stands for units whose life the manager does not control. They belong in the root slice
        // even though they are ordinary services otherwise. The hook sits in the type's table, so
        // it applies to both managers.
        services.table().is_extrinsic = [](Unit *u) { return strcmp(u->id, "ext.service") == 0; };
        struct Case {
                bool in_user;
                const char *name;
                bool perpetual;
                // Instances share a slice per template, below system.slice or app.slice. A dash in
                // a slice name means nesting, so the dash of foo-bar is escaped:
                // system-foo\x2dbar.slice lies directly under system.slice, whereas
                // system-foo-bar.slice would lie under system-foo.slice.
                const char *want;
        };
        const Case cases[] = {
                {false, "foo-bar@x.service", false, "system-foo\\x2dbar.slice"},
                {false, "foo@x.service", false, "system-foo.slice"},
                {false, "plain.service", false, "system.slice"},
                {false, "perpetual.service", true, "-.slice"},
                {false, "ext.service", false, "-.slice"},
                {true, "foo-bar@x.service", false, "app-foo\\x2dbar.slice"},
                {true, "plain.service", false, "app.slice"},
                {true, "perpetual.service", true, "-.slice"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.in_user ? "user " : "system ") + c.name);
                Unit *u = unit(c.name, c.in_user ? user : m);
                ASSERT_NE(u, nullptr);
                u->perpetual = c.perpetual;
                EXPECT_EQ(unit_set_default_slice(u), 1);
                EXPECT_STREQ(unit_slice_name(u), c.want);
                // One that has a slice keeps it.
                EXPECT_EQ(unit_set_default_slice(u), 0);
        }
        manager_free(user);

        // A test run that ignores dependencies must not gain a slice, since that would add one.
        // The helper reports 0, the same as for a unit that already has a slice, so the name is
        // checked as well.
        m->test_run = ManagerTestRunFlags(m->test_run | MANAGER_TEST_RUN_IGNORE_DEPENDENCIES);
        Unit *u = unit("ignored.service");
        EXPECT_EQ(unit_set_default_slice(u), 0);
        EXPECT_EQ(unit_slice_name(u), nullptr);
}

// Rows with a negative result cover what may not move: types without a cgroup, slices (whose name
// fixes the parent), targets that are no slice, active units, units with a realized cgroup, and
// init.scope outside the root slice. The rest tell "nothing to do" (0) from "set or moved" (1).
TEST_F(UnitLoadTest, SetSlice) {
        Unit *s = loaded("s.slice"), *t = loaded("t.slice"), *root = loaded("-.slice");
        ASSERT_TRUE(s && t && root);
        struct Case {
                const char *unit, *slice;
                // std::function and not a plain function pointer, because some of the setups
                // capture the slice s.
                std::function<void(Unit *)> setup;
                int want;
        };
        const Case cases[] = {
                {"m.mount", "s.slice", nullptr, -EOPNOTSUPP},
                {"x.slice", "s.slice", nullptr, -EINVAL},
                {"a.service", "b.service", nullptr, -EINVAL},
                {"active.service", "s.slice", [](Unit *u) { vxtest::answers_of(u).active_state = UNIT_ACTIVE; },
                 -EBUSY},
                {"realized.service", "t.slice",
                 [s](Unit *u) {
                         ASSERT_EQ(unit_set_slice(u, s), 1);
                         // The unit is not active here, so the refusal can come from the realized
                         // cgroup alone. Moving it would leave the existing cgroup at the old
                         // place in the tree.
                         unit_setup_cgroup_runtime(u)->cgroup_realized = true;
                 },
                 -EBUSY},
                {"init.scope", "s.slice", nullptr, -EPERM},
                {"init.scope", "-.slice", nullptr, 1},
                {"same.service", "s.slice", [s](Unit *u) { ASSERT_EQ(unit_set_slice(u, s), 1); }, 0},
                {"moved.service", "t.slice", [s](Unit *u) { ASSERT_EQ(unit_set_slice(u, s), 1); }, 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.unit) + " in " + c.slice);
                // Looks the unit up before making it, as init.scope and the slices occur in
                // several rows and a name can be taken just once per manager.
                Unit *u = manager_get_unit(m, c.unit) ?: unit(c.unit);
                Unit *slice = manager_get_unit(m, c.slice) ?: unit(c.slice);
                ASSERT_TRUE(u && slice);
                if (c.setup) {
                        // An ASSERT that fails inside the lambda leaves just the lambda; this
                        // wrapper turns it into the end of the test.
                        ASSERT_NO_FATAL_FAILURE(c.setup(u));
                }
                // Read after the setup, so a refused or repeated change is compared with the slice
                // the unit had by then: s.slice for same.service, NULL for a unit without one.
                // EXPECT_STREQ takes two NULLs as equal.
                const char *before = unit_slice_name(u);
                EXPECT_EQ(unit_set_slice(u, slice), c.want);
                EXPECT_STREQ(unit_slice_name(u), c.want > 0 ? c.slice : before);
                // The flag was set by hand and no cgroup stands behind it, so it is cleared before
                // the unit is freed at the end of the test.
                if (u->cgroup_runtime)
                        u->cgroup_runtime->cgroup_realized = false;
        }
        // A move leaves nothing on the old slice.
        Unit *moved = manager_get_unit(m, "moved.service");
        EXPECT_FALSE(has(moved, UNIT_IN_SLICE, s));
        EXPECT_TRUE(has(moved, UNIT_IN_SLICE, t));
}

TEST_F(UnitLoadTest, DefaultTargetDependency) {
        struct Case {
                const char *target;
                // The first row meets every condition and gets the dependency. Each row after it
                // breaks a single one, so a row that wrongly returns 1 names the check that is
                // missing.
                bool target_loaded, target_defaults, unit_loaded, unit_defaults, target_before_unit;
                int want;
        };
        const Case cases[] = {
                {"a.target", true, true, true, true, false, 1},
                {"b.target", false, true, true, true, false, 0},
                {"c.target", true, false, true, true, false, 0},
                {"d.target", true, true, false, true, false, 0},
                {"e.target", true, true, true, false, false, 0},
                {"f.target", true, true, true, true, true, 0},   // the unit's own ordering wins
                {"g.service", true, true, true, true, false, 0}, // not a target
        };
        int i = 0;
        for (const Case &c : cases) {
                SCOPED_TRACE(c.target);
                Unit *t = unit(c.target), *u = unit(("dt" + std::to_string(i++) + ".service").c_str());
                ASSERT_TRUE(t && u);
                t->load_state = c.target_loaded ? UNIT_LOADED : UNIT_STUB;
                t->default_dependencies = c.target_defaults;
                u->load_state = c.unit_loaded ? UNIT_LOADED : UNIT_STUB;
                u->default_dependencies = c.unit_defaults;
                if (c.target_before_unit) {
                        // With the target already ordered before the unit, adding the default
                        // "target after unit" would close an ordering cycle, so the helper has to
                        // back off.
                        ASSERT_EQ(unit_add_dependency(t, UNIT_BEFORE, u, false, UNIT_DEPENDENCY_FILE), 1);
                }
                EXPECT_EQ(unit_add_default_target_dependency(u, t), c.want);
                // The dependency is put on the target, not on the unit: the target waits for what
                // it pulls in. The row with the explicit ordering must show 0 here as well, since
                // Before= on the target is the opposite direction.
                EXPECT_EQ(unit_dependency_info(t, UNIT_AFTER, u).origin_mask, c.want > 0 ? UNIT_DEPENDENCY_DEFAULT : 0);
        }
}

TEST_F(UnitLoadTest, PatchContextsDynamicUser) {
        // Three sources of a name: 1-foo begins with a digit and is no valid user name, so a
        // hashed one is used; web is valid and taken as it is; a configured user wins over both.
        Unit *hashed = unit("1-foo.service"), *plain = unit("web.service"), *given = unit("given.service");
        ASSERT_TRUE(hashed && plain && given);
        exec(given)->user = strdup("alice");
        // Both settings are given before patching so the test can show which of them the implied
        // sandboxing overrides. Neither is: the implied values fill gaps and do not weaken or
        // replace a choice made by the unit.
        exec(plain)->protect_home = PROTECT_HOME_YES;
        exec(plain)->private_tmp = PRIVATE_TMP_CONNECTED;
        for (Unit *u : {hashed, plain, given}) {
                exec(u)->dynamic_user = true;
                EXPECT_EQ(unit_patch_contexts(u), 0);
        }
        // The key is fixed for good: the state directories of dynamic users carry these names.
        EXPECT_STREQ(exec(hashed)->user, "_du6381125243f47b67");
        // The prefix _du has three characters and is followed by sixteen hex digits of a 64-bit
        // hash, 19 in total, whatever the length of the unit's name.
        EXPECT_EQ(strlen(exec(hashed)->user), 19u);
        EXPECT_STREQ(exec(plain)->user, "web");
        EXPECT_STREQ(exec(given)->user, "alice");
        for (Unit *u : {hashed, plain, given}) {
                SCOPED_TRACE(u->id);
                const ExecContext *c = exec(u);
                // No group was set on any of the three, so it follows the user, the configured one
                // included.
                EXPECT_STREQ(c->group, c->user);
                EXPECT_EQ(c->protect_system, PROTECT_SYSTEM_STRICT);
                EXPECT_TRUE(c->remove_ipc && c->no_new_privileges && c->restrict_suid_sgid);
        }
        EXPECT_EQ(exec(hashed)->private_tmp, PRIVATE_TMP_DISCONNECTED);
        EXPECT_EQ(exec(hashed)->protect_home, PROTECT_HOME_READ_ONLY);
        EXPECT_EQ(exec(plain)->private_tmp, PRIVATE_TMP_CONNECTED);
        EXPECT_EQ(exec(plain)->protect_home, PROTECT_HOME_YES);
}

TEST_F(UnitLoadTest, PatchContextsFillsDefaultsAndNarrowsCapabilities) {
        struct Case {
                const char *name;
                void (*set)(ExecContext *);
                // The capabilities that would let the service get round its own setting. They are
                // cleared from the bounding set, so a process cannot regain them later through a
                // privileged binary.
                std::vector<int> dropped;
        };
        const Case cases[] = {
                {"none.service", [](ExecContext *) {}, {}},
                {"devices.service", [](ExecContext *c) { c->private_devices = true; }, {CAP_MKNOD, CAP_SYS_RAWIO}},
                {"modules.service", [](ExecContext *c) { c->protect_kernel_modules = true; }, {CAP_SYS_MODULE}},
                {"logs.service", [](ExecContext *c) { c->protect_kernel_logs = true; }, {CAP_SYSLOG}},
                {"clock.service", [](ExecContext *c) { c->protect_clock = true; }, {CAP_SYS_TIME, CAP_WAKE_ALARM}},
        };
        const struct rlimit nofile = {1024, 4096};
        // A heap copy, because the manager owns its default limits and frees them. The stack
        // variable could not be handed over.
        m->unit_defaults.rlimit[RLIMIT_NOFILE] = static_cast<struct rlimit *>(memdup(&nofile, sizeof nofile));
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Unit *u = unit(c.name);
                ASSERT_NE(u, nullptr);
                c.set(exec(u));
                // Taken after the row's setting and before patching, so the comparison does not
                // depend on what the default bounding set is.
                const uint64_t before = exec(u)->capability_bounding_set;
                EXPECT_EQ(unit_patch_contexts(u), 0);
                uint64_t want = before;
                // Clears one bit per capability. The constant has to be 64 bits wide: CAP_SYSLOG
                // is 34 and CAP_WAKE_ALARM 35, so shifting a plain int would overflow.
                for (int cap : c.dropped)
                        want &= ~(UINT64_C(1) << cap);
                EXPECT_EQ(exec(u)->capability_bounding_set, want);
                ASSERT_NE(exec(u)->rlimit[RLIMIT_NOFILE], nullptr);
                // The unit frees its limits on its own, so sharing the manager's pointer would
                // free the same memory twice.
                EXPECT_NE(exec(u)->rlimit[RLIMIT_NOFILE], m->unit_defaults.rlimit[RLIMIT_NOFILE]); // a copy
                EXPECT_EQ(exec(u)->rlimit[RLIMIT_NOFILE]->rlim_max, 4096u);
                EXPECT_EQ(exec(u)->rlimit[RLIMIT_CORE], nullptr);
        }
        // A limit of its own stays.
        Unit *own = unit("own.service");
        const struct rlimit mine = {1, 2};
        // The hard limit 2 differs from the default 4096, so the check below shows that a default
        // does not replace a limit the unit brought along.
        exec(own)->rlimit[RLIMIT_NOFILE] = static_cast<struct rlimit *>(memdup(&mine, sizeof mine));
        EXPECT_EQ(unit_patch_contexts(own), 0);
        EXPECT_EQ(exec(own)->rlimit[RLIMIT_NOFILE]->rlim_max, 2u);
        // Units without execution settings are left alone.
        Unit *mnt = unit("m.mount");
        EXPECT_EQ(unit_patch_contexts(mnt), 0);
}

TEST_F(UnitLoadTest, PatchContextsRefusesSettingsThatDoNotGoTogether) {
        struct Case {
                bool in_user;
                // Takes the unit and not its ExecContext, unlike the other tables, because the PAM
                // rows also change the kill context.
                void (*set)(Unit *);
                const char *message; // NULL: accepted
        };
        const Case cases[] = {
                {true, [](Unit *u) { exec(u)->dynamic_user = true; },
                 "DynamicUser= enabled for user unit, which is not supported. Refusing."},
                {false,
                 [](Unit *u) {
                         exec(u)->dynamic_user = true;
                         exec(u)->working_directory_home = true;
                 },
                 "WorkingDirectory=~ is not allowed under DynamicUser=yes. Refusing."},
                {false,
                 [](Unit *u) {
                         exec(u)->working_directory = strdup("/proc/self");
                         // This is what asks for mount namespacing. The row after it uses the same
                         // working directory without it and is accepted, so neither setting is
                         // wrong by itself.
                         exec(u)->read_only_paths = strv_new("/usr");
                 },
                 "WorkingDirectory= may not be below /proc/, /sys/ or /dev/ when using mount namespacing. Refusing."},
                {false, [](Unit *u) { exec(u)->working_directory = strdup("/proc/self"); }, nullptr},
                {false, [](Unit *u) { exec(u)->private_pids = PRIVATE_PIDS_YES; },
                 "PrivatePIDs= setting is only supported for service units. Refusing."},
                {false,
                 [](Unit *u) {
                         exec(u)->pam_name = strdup("login");
                         unit_get_kill_context(u)->kill_mode = KILL_PROCESS;
                 },
                 "Unit has PAM enabled. Kill mode must be set to 'control-group' or 'mixed'. Refusing."},
                {false,
                 [](Unit *u) {
                         exec(u)->pam_name = strdup("login");
                         unit_get_kill_context(u)->kill_mode = KILL_NONE;
                 },
                 "Unit has PAM enabled. Kill mode must be set to 'control-group' or 'mixed'. Refusing."},
                {false,
                 [](Unit *u) {
                         exec(u)->pam_name = strdup("login");
                         // The accepted counterpart of the two PAM rows above: mixed mode still
                         // reaches the whole control group in the end, which process and none do
                         // not.
                         unit_get_kill_context(u)->kill_mode = KILL_MIXED;
                 },
                 nullptr},
        };
        Manager *user = new_manager(RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        int i = 0;
        for (const Case &c : cases) {
                SCOPED_TRACE(i);
                Unit *u = unit(("r" + std::to_string(i++) + ".service").c_str(), c.in_user ? user : m);
                ASSERT_NE(u, nullptr);
                c.set(u);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_patch_contexts(u); });
                // All refusals return the same -ENOEXEC, so the logged message is what proves that
                // the intended check fired and not an earlier one.
                EXPECT_EQ(r, c.message ? -ENOEXEC : 0);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
        }
        manager_free(user);
}

// An image needs loop and device-mapper nodes to be mounted, which a tight device policy would
// deny. Patching therefore opens exactly those, and pulls in the modules behind them. Where the
// policy restricts nothing or there is no image, the list must stay empty.
TEST_F(UnitLoadTest, PatchContextsOpensTheDevicesAnImageNeeds) {
        struct Case {
                const char *name;
                CGroupDevicePolicy policy;
                bool private_devices, image;
                bool opened;
        };
        const Case cases[] = {
                {"closed.service", CGROUP_DEVICE_POLICY_CLOSED, false, true, true},
                {"private.service", CGROUP_DEVICE_POLICY_AUTO, true, true, true},
                {"auto.service", CGROUP_DEVICE_POLICY_AUTO, false, true, false},
                {"noimage.service", CGROUP_DEVICE_POLICY_STRICT, false, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Unit *u = unit(c.name);
                ASSERT_NE(u, nullptr);
                cgroup(u)->device_policy = c.policy;
                exec(u)->private_devices = c.private_devices;
                if (c.image)
                        exec(u)->root_image = strdup("/images/root.raw");
                ASSERT_EQ(unit_patch_contexts(u), 0);
                if (c.private_devices) {
                        // PrivateDevices= turns the policy auto into closed. This has to happen
                        // before the image is looked at: private.service starts with auto, which
                        // by itself would need no openings, and still ends with the full list.
                        EXPECT_EQ(cgroup(u)->device_policy, CGROUP_DEVICE_POLICY_CLOSED);
                }
                std::vector<std::pair<std::string, int>> allowed;
                for (CGroupDeviceAllow *a = cgroup(u)->device_allow; a; a = a->next)
                        allowed.emplace_back(a->path, a->permissions);
                const int rw = CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE, rwm = rw | CGROUP_DEVICE_MKNOD;
                using Allowed = std::vector<std::pair<std::string, int>>;
                // The order in which entries are linked is no part of the promise, so the list is
                // sorted. The expected list below has to be written in sorted order too: the /dev
                // paths, then blkext, device-mapper, loop.
                std::sort(allowed.begin(), allowed.end());
                const Allowed image_devices = {{"/dev/loop-control", rw},
                                               {"/dev/mapper/control", rw},
                                               {"block-blkext", rwm},
                                               {"block-device-mapper", rwm},
                                               {"block-loop", rwm}};
                EXPECT_EQ(allowed, c.opened ? image_devices : Allowed{});
                for (const char *name :
                     {"modprobe@loop.service", "modprobe@dm_mod.service", "modprobe@dm_verity.service"}) {
                        SCOPED_TRACE(name);
                        // The modprobe units exist in the manager since the first row, so for the
                        // later rows it is the dependency and not the mere presence of the unit
                        // that is tested.
                        EXPECT_EQ(has(u, UNIT_AFTER, name), c.opened);
                        EXPECT_EQ(has(u, UNIT_WANTS, name), c.opened);
                }
        }
        // The loop module's unit is a real unit that loads.
        Unit *loop = manager_get_unit(m, "modprobe@loop.service");
        ASSERT_NE(loop, nullptr);
        EXPECT_EQ(loop->load_state, UNIT_LOADED);

        Unit *rtc = unit("rtc.service");
        cgroup(rtc)->device_policy = CGROUP_DEVICE_POLICY_STRICT;
        // ProtectClock= goes together with a device list: under the strict policy the clock device
        // would be shut off altogether, so one entry grants reading it, without write or mknod.
        // The checks below make sure nothing else was added.
        exec(rtc)->protect_clock = true;
        ASSERT_EQ(unit_patch_contexts(rtc), 0);
        ASSERT_NE(cgroup(rtc)->device_allow, nullptr);
        EXPECT_STREQ(cgroup(rtc)->device_allow->path, "char-rtc");
        EXPECT_EQ(cgroup(rtc)->device_allow->permissions, CGROUP_DEVICE_READ);
        EXPECT_EQ(cgroup(rtc)->device_allow->next, nullptr);
}

TEST_F(UnitLoadTest, ExecDependencies) {
        struct Case {
                const char *name;
                bool in_user;
                void (*set)(ExecContext *);
                std::vector<std::string> wants, requires_; // mounts-for paths; "%state/x": below the state base
                // Both lists are complete and not samples: the sorted results are compared as a
                // whole, so an extra dependency fails a row just like a missing one.
                std::vector<const char *> after, required;
        };
        const Case cases[] = {
                {"wd-missing-ok.service",
                 false,
                 [](ExecContext *c) {
                         c->working_directory = strdup("/srv/work");
                         // Turns the mount requirement into a mere wish. wd.service, the next row,
                         // has the same directory without the flag and requires its mounts.
                         c->working_directory_missing_ok = true;
                 },
                 {"/srv/work"},
                 {},
                 {},
                 {}},
                {"wd.service",
                 false,
                 [](ExecContext *c) { c->working_directory = strdup("/srv/work"); },
                 {},
                 {"/srv/work"},
                 {},
                 {}},
                {"root.service",
                 false,
                 [](ExecContext *c) {
                         c->root_directory = strdup("/srv/root");
                         c->root_image = strdup("/srv/image.raw");
                 },
                 {"/srv/root", "/srv/image.raw"},
                 {},
                 {"vexmora-hevod.service"},
                 {}},
                {"state.service",
                 false,
                 [](ExecContext *c) {
                         ASSERT_GE(exec_directory_add(&c->directories[EXEC_DIRECTORY_STATE], "foo", nullptr,
                                                      ExecDirectoryFlags(0)),
                                   0);
                 },
                 {},
                 {"%state/foo"},
                 {"vexmora-remount-fs.service"},
                 {}},
                {"tmp.service",
                 false,
                 [](ExecContext *c) { c->private_tmp = PRIVATE_TMP_CONNECTED; },
                 {"/tmp", "/var/tmp"},
                 {},
                 {"vexmora-tmpfiles-setup.service"},
                 {}},
                {"ns.service",
                 false,
                 [](ExecContext *c) {
                         // A log namespace has its own instances of the journal units, named after
                         // it. The unit is ordered after them and requires them as well, while the
                         // shared vexmora-scrivend.socket in the next row gets ordering alone.
                         c->log_namespace = strdup("foo");
                         c->std_output = EXEC_OUTPUT_JOURNAL;
                 },
                 {},
                 {},
                 {"vexmora-scrivend@foo.socket", "vexmora-scrivend-varlink@foo.socket",
                  "vexmora-scrivend-sync@foo.service"},
                 {"vexmora-scrivend@foo.socket", "vexmora-scrivend-varlink@foo.socket",
                  "vexmora-scrivend-sync@foo.service"}},
                {"journal.service",
                 false,
                 [](ExecContext *c) { c->std_error = EXEC_OUTPUT_KMSG_AND_CONSOLE; },
                 {},
                 {},
                 {"vexmora-scrivend.socket"},
                 {}},
                {"null.service",
                 false,
                 [](ExecContext *c) { c->std_output = c->std_error = EXEC_OUTPUT_NULL; },
                 {},
                 {},
                 {},
                 {}},
                // A user manager orders against none of the system's services.
                {"user.service",
                 true,
                 [](ExecContext *c) {
                         ASSERT_GE(exec_directory_add(&c->directories[EXEC_DIRECTORY_STATE], "foo", nullptr,
                                                      ExecDirectoryFlags(0)),
                                   0);
                         // The same setting that makes tmp.service want /tmp and /var/tmp. In a
                         // user manager it must add neither the paths nor the ordering, so just
                         // the image and the state directory remain.
                         c->private_tmp = PRIVATE_TMP_CONNECTED;
                         c->root_image = strdup("/srv/image.raw");
                         c->std_output = EXEC_OUTPUT_JOURNAL;
                 },
                 {"/srv/image.raw"},
                 {"%state/foo"},
                 {},
                 {}},
        };
        Manager *user = new_manager(RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Manager *mm = c.in_user ? user : m;
                Unit *u = unit(c.name, mm);
                ASSERT_NE(u, nullptr);
                ASSERT_NO_FATAL_FAILURE(c.set(exec(u)));
                // Called directly and not through unit_load(): loading would also add the slice
                // and its ordering, which would show up in the lists compared below.
                ASSERT_EQ(unit_add_exec_dependencies(u, exec(u)), 0);
                auto paths = [&](const std::vector<std::string> &l) {
                        std::vector<std::string> r;
                        for (std::string p : l) {
                                // "%state" is six characters, so "%state/foo" keeps "/foo" and
                                // gets the state directory of this row's manager in front. The
                                // base differs between the system and the user manager, so it
                                // cannot be written into the table.
                                if (p.starts_with("%state"))
                                        p = mm->directory_prefixes[EXEC_DIRECTORY_STATE] + p.substr(6);
                                r.push_back(p);
                        }
                        std::sort(r.begin(), r.end());
                        return r;
                };
                auto stored = [&](UnitMountDependencyType t) {
                        std::vector<std::string> r;
                        for (auto [p, v] : hashmap_entries<const char *>(u->mounts_for[t]))
                                r.emplace_back(p);
                        std::sort(r.begin(), r.end());
                        return r;
                };
                EXPECT_EQ(stored(UNIT_MOUNT_WANTS), paths(c.wants));
                EXPECT_EQ(stored(UNIT_MOUNT_REQUIRES), paths(c.requires_));
                std::vector<std::string> after, required;
                unit_foreach_dependency_plain(u, UNIT_ATOM_AFTER, [&](Unit *o) {
                        after.emplace_back(o->id);
                        // Goes on with the next unit; ns.service has three to collect.
                        return true;
                });
                // Reads the Requires= map itself, so a dependency that was merely wanted does not
                // turn up here.
                for (auto [o, v] : hashmap_entries<Unit *>(unit_get_dependency_hashmap_per_type(u, UNIT_REQUIRES)))
                        required.emplace_back(o->id);
                std::sort(after.begin(), after.end());
                std::sort(required.begin(), required.end());
                std::vector<std::string> want_after(c.after.begin(), c.after.end()),
                        want_required(c.required.begin(), c.required.end());
                std::sort(want_after.begin(), want_after.end());
                std::sort(want_required.begin(), want_required.end());
                EXPECT_EQ(after, want_after);
                EXPECT_EQ(required, want_required);
        }
        manager_free(user);
}

TEST_F(UnitLoadTest, FailIfNoncanonical) {
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                vxtest::TempDir dir("unit-load");
                vxtest::make_dir(dir / "real");
                // The paths are checked from the root down, so this test also needs the temporary
                // directory itself to be free of symlinks; otherwise the "real" paths below would
                // be refused too.
                ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
                // A link pointing at itself can never be resolved, which provides the error case
                // further down.
                ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
                Manager *mm = new_manager(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(mm, nullptr);
                Unit *u = unit("srv.mount", mm);
                ASSERT_NE(u, nullptr);

                std::string through = dir / "link/data";
                // "data" does not exist below the link. The symlink on the way is enough to refuse
                // the path, and -ELOOP stands for that verdict.
                EXPECT_EQ(unit_fail_if_noncanonical(u, through.c_str()), -ELOOP);
                EXPECT_TRUE(vxtest::logged(
                        journal, "srv.mount: Mount path " + through + " is not canonical (contains a symlink).",
                        {{"MESSAGE_ID", "1dee0369c7fc4736b7099b38ecb46ee7"},
                         {"WHERE", through},
                         {"UNIT", "srv.mount"},
                         {"PRIORITY", "3"}}));

                // The second path has missing parts. They are no failure, since a mount point may
                // be created later; what exists of the path holds no symlink.
                const std::string fine[] = {dir / "real", dir / "real/missing/deeper"};
                for (const std::string &p : fine) {
                        SCOPED_TRACE(p);
                        EXPECT_EQ(unit_fail_if_noncanonical(u, p.c_str()), 0);
                        EXPECT_TRUE(vxtest::logged(journal, nullptr));
                }
                // What cannot be resolved is let through, with a note.
                std::string loop = dir / "loop/x";
                // The kernel's own "too many levels" error arises here as well, but it means that
                // the check could not be made. It must not be mixed up with the -ELOOP returned
                // above, so the result is 0.
                EXPECT_EQ(unit_fail_if_noncanonical(u, loop.c_str()), 0);
                EXPECT_TRUE(vxtest::logged(journal,
                                           "srv.mount: Failed to check " + loop +
                                                   " for symlinks, ignoring: Too many levels of symbolic links",
                                           {{"PRIORITY", "7"}}));
                manager_free(mm);
        });
}

TEST_F(UnitLoadTest, NeedDaemonReload) {
        vxtest::TempDir dir("unit-load");
        // The body changes the environment and replaces the manager's lookup paths, so it runs in
        // a child and the other tests do not see either.
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv_unit_path(dir.path().c_str()), 0);
                ASSERT_STREQ(getenv("VEXMORA_UNIT_PATH"), dir.path().c_str());
                // The paths were worked out in SetUp(), before the variable was set. They are
                // released and built anew so that the temporary directory becomes part of the
                // search path, where drop-ins are looked for.
                lookup_paths_done(&m->lookup_paths);
                ASSERT_EQ(lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), nullptr), 0);
                ASSERT_TRUE(strv_contains(m->lookup_paths.search_path, dir.path().c_str()));

                // Uses lstat, so a symlink is judged by its own time and not by that of its
                // target, in line with touch_later() below.
                auto mtime = [](const std::string &p) {
                        struct stat st = vxtest::lstat_of(p);
                        return timespec_load(&st.st_mtim);
                };
                auto touch_later = [](const std::string &p) {
                        struct timespec ts[2];
                        // Ten seconds ahead, because a file written twice in quick succession may
                        // keep the same timestamp. Setting the time explicitly makes the change
                        // certain without waiting.
                        timespec_store(&ts[0], now(CLOCK_REALTIME) + 10 * USEC_PER_SEC);
                        ts[1] = ts[0];
                        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
                };
                std::string file = dir / "a.service";
                vxtest::write_file(file, "[Unit]\n");
                Unit *u = unit("a.service");
                ASSERT_NE(u, nullptr);
                // Loaded state, path and time are filled in by hand, as a load would have recorded
                // them. From here on each step changes one thing on disk, expects a reload, then
                // brings the record up to date, so the next step starts from "no reload needed".
                u->load_state = UNIT_LOADED;
                u->fragment_path = strdup(file.c_str());
                u->fragment_mtime = mtime(file);
                EXPECT_FALSE(unit_need_daemon_reload(u));

                touch_later(file);
                EXPECT_TRUE(unit_need_daemon_reload(u));
                u->fragment_mtime = mtime(file);
                EXPECT_FALSE(unit_need_daemon_reload(u));

                // A drop-in appears, then is recorded, then changes.
                vxtest::make_dir(dir / "a.service.d");
                std::string dropin = dir / "a.service.d/x.conf";
                vxtest::write_file(dropin, "[Unit]\n");
                // The file's own time still matches. The drop-in is found by searching the
                // directories, and its path is not among those recorded, which is enough.
                EXPECT_TRUE(unit_need_daemon_reload(u));
                u->dropin_paths = strv_new(dropin.c_str());
                u->dropin_mtime = mtime(dropin);
                EXPECT_FALSE(unit_need_daemon_reload(u));
                touch_later(dropin);
                EXPECT_TRUE(unit_need_daemon_reload(u));
                u->dropin_mtime = mtime(dropin);

                // One for an alias counts too.
                ASSERT_EQ(unit_add_name(u, "b.service"), 0);
                vxtest::make_dir(dir / "b.service.d");
                std::string alias = dir / "b.service.d/y.conf";
                vxtest::write_file(alias, "[Unit]\n");
                // The search covers every name of the unit: b.service.d belongs to a.service since
                // the name was added as an alias.
                EXPECT_TRUE(unit_need_daemon_reload(u));
                ASSERT_EQ(strv_extend(&u->dropin_paths, alias.c_str()), 0);
                // One time stands for all drop-ins, the newest. x.conf was moved ten seconds ahead
                // and y.conf was written just now, so the maximum stays with x.conf; taking the
                // time of y.conf alone would look like a change.
                u->dropin_mtime = std::max(u->dropin_mtime, mtime(alias));
                EXPECT_FALSE(unit_need_daemon_reload(u));

                // The source the file was generated from.
                std::string source = dir / "a.source";
                vxtest::write_file(source, "");
                u->source_path = strdup(source.c_str());
                u->source_mtime = mtime(source);
                EXPECT_FALSE(unit_need_daemon_reload(u));
                touch_later(source);
                EXPECT_TRUE(unit_need_daemon_reload(u));
                u->source_mtime = mtime(source);

                m->unit_file_state_outdated = true;
                // The flag is enough by itself: all recorded times match at this point. It is
                // reset afterwards so it does not hide the results of the later steps.
                EXPECT_TRUE(unit_need_daemon_reload(u));
                m->unit_file_state_outdated = false;

                // Masked, then unmasked.
                std::string masked = dir / "c.service";
                ASSERT_EQ(symlink("/dev/null", masked.c_str()), 0);
                Unit *c = unit("c.service");
                ASSERT_NE(c, nullptr);
                c->load_state = UNIT_MASKED;
                c->fragment_path = strdup(masked.c_str());
                // For a masked unit no time was recorded and none is compared. What counts is
                // whether the file still masks, and a link to /dev/null does.
                EXPECT_FALSE(unit_need_daemon_reload(c));
                // The link has to go first; writing through it would end up in /dev/null and leave
                // the unit masked.
                ASSERT_EQ(unlink(masked.c_str()), 0);
                vxtest::write_file(masked, "");
                EXPECT_FALSE(unit_need_daemon_reload(c)); // empty is masked too
                vxtest::write_file(masked, "[Unit]\n");
                EXPECT_TRUE(unit_need_daemon_reload(c));

                // Files under /proc and /sys are never taken as changed.
                Unit *p = unit("p.service");
                p->load_state = UNIT_LOADED;
                p->fragment_path = strdup("/proc/self/status");
                // No fragment_mtime was recorded, so a comparison with the file's real time would
                // call for a reload. The path alone keeps it from being made.
                EXPECT_FALSE(unit_need_daemon_reload(p));
                lookup_paths_done(&m->lookup_paths);

                // Without a search path there are no drop-ins to look for: nothing to reload for them.
                ASSERT_EQ(m->lookup_paths.search_path, nullptr);
                // Both drop-ins are still recorded although no search can find them now. That
                // difference must not count as a change.
                EXPECT_FALSE(unit_need_daemon_reload(u));
                // The recorded time is from the first touch, ten seconds ahead of that moment.
                // This one is ten seconds ahead of now, so it is later by the time the test has
                // taken since. The fragment check still works without a search path.
                touch_later(file);
                EXPECT_TRUE(unit_need_daemon_reload(u));
        });
}

} // namespace
