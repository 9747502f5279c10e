// Merging units: a stub reached through an alias link folding into the unit of its file, the refusals
// that leave both units alone, dependencies and references moving over, and running out of memory at
// every allocation of a merge.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "activation-details.h"
#include "files.h"
#include "hashmap.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "scripted-activation-details.h"
#include "scripted-unit.h"
#include "set.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "timer.h"
#include "unit.h"

namespace {

using vxtest::answers_of;
using vxtest::capture_log;
using vxtest::make_unit;

// The cast turns the OR of the two flags back into the flag type that manager_new() is given
// below.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// A merged unit has no id left: the scripted type's own done slot names its unit, so count instead.
unsigned n_done = 0;

// The scripted types are members, so they are built before SetUp() makes the manager and destroyed
// only after TearDown() has freed it. The manager thus never holds units whose type table has
// gone; a type made inside a test body would be destroyed while the manager is still alive.
struct UnitMergeTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        Manager *m = nullptr;

        void SetUp() override {
                n_done = 0;
                // The lambda captures nothing, so its count has to live at namespace scope, and it
                // is zeroed above because it outlasts the fixture. All three types share the one
                // count.
                for (auto *t : {&services, &targets, &mounts})
                        t->table().done = [](Unit *) { n_done++; };
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        }
        void TearDown() override {
                // The countdown is global and not part of the manager. Clearing it first keeps an
                // armed failure from striking inside manager_free() or in the next test.
                hashmap_fail_alloc_countdown = 0;
                manager_free(m);
        }
        Unit *unit(const char *name) { return make_unit(m, name); }
        // This only looks a name up and gives null when no unit holds it, whereas unit() creates.
        // Tests use it to see which unit a name leads to after a merge.
        Unit *get(const char *name) { return manager_get_unit(m, name); }
};

// What a merge may change of a unit: its names, its dependencies with their masks, its load state.
struct Snapshot {
        std::string id;
        std::set<std::string> aliases;
        // An absent set and an allocated but empty one list the same items, so the two flags keep
        // them apart. A refused merge that had already allocated an empty table would otherwise
        // compare equal to the state before it.
        bool has_alias_set, has_dependency_map;
        std::set<std::tuple<int, std::string, int, int>> deps; // kind, other's id, origin, destination
        UnitLoadState load_state;
        Unit *merged_into;
        uint64_t generation;
        // The defaulted comparison covers each field, so a field added here joins the checks on
        // refused and failed merges at once. That includes the generation counter: a merge that
        // moved dependencies and then put them back would still show.
        bool operator==(const Snapshot &) const = default;
};

// Ids are copied as strings, so a snapshot stays usable whatever later happens to the units. The
// initialisers follow the order of the fields. A merged unit has a null id, and a std::string must
// not be built from null, hence the empty string for it.
Snapshot snapshot(Unit *u) {
        Snapshot s{u->id ? u->id : "",      {}, !!u->aliases, !!u->dependencies, {}, u->load_state, u->merged_into,
                   u->dependency_generation};
        for (const char *a : set_items<const char *>(u->aliases))
                s.aliases.insert(a);
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++)
                for (auto [other, v] :
                     hashmap_entries<Unit *, void *>(unit_get_dependency_hashmap_per_type(u, UnitDependency(k)))) {
                        // The map's value is no pointer to follow: both masks are packed into it
                        // and have to be unpacked before they can be compared.
                        UnitDependencyInfo i = unit_dependency_info_from_ptr(v);
                        s.deps.insert({k, other->id ? other->id : "?", i.origin_mask, i.destination_mask});
                }
        return s;
}

struct UnitMergeLoadTest : UnitMergeTest {
        vxtest::TempDir scratch{"vx-unit-merge"};
        std::string dir = scratch / "units";

        // The base SetUp() has to come first, since the search path is set on the manager it
        // creates. From then on loads read real files from the scratch directory.
        void SetUp() override {
                UnitMergeTest::SetUp();
                // A list of names separated by NUL bytes: the last name's own NUL and the
                // literal's implied terminator together form the empty entry that ends the list.
                services.table().sections = "Unit\0Service\0Install\0";
                services.table().load = [](Unit *u) { return unit_load_fragment_and_dropin(u, true); };
                std::filesystem::create_directories(dir);
                ASSERT_EQ(vxtest::set_unit_search_path(m, dir), 0);
        }
};

TEST_F(UnitMergeLoadTest, AliasStubFoldsIntoTheUnitOfItsFile) {
        vxtest::write_file(dir + "/real.service", "[Unit]\nDescription=the real one\n");
        std::filesystem::create_symlink("real.service", dir + "/alias.service");
        std::filesystem::create_symlink("real.service", dir + "/other-alias.service");

        // The alias was asked for before its file was read: a stub with a reference and a dependency on it.
        Unit *stub = unit("alias.service");
        Unit *c = unit("c.service");
        ASSERT_NE(stub, nullptr);
        ASSERT_NE(c, nullptr);
        UnitRef ref = {};
        unit_ref_set(&ref, c, stub);
        // One call stores the link at both ends, Wants= on c and WantedBy= on the stub. The merge
        // has to repoint both, and both are looked at below.
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, stub, false, UNIT_DEPENDENCY_FILE), 1);

        Unit *u = nullptr;
        // The two links take different paths. alias.service already has a unit, the stub, which
        // must be merged; other-alias.service has none, so its name is simply added to the loaded
        // unit.
        ASSERT_EQ(manager_load_unit(m, "real.service", nullptr, nullptr, &u), 0);
        ASSERT_NE(u, stub);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->id, "real.service");
        EXPECT_STREQ(u->description, "the real one");
        for (const char *name : {"real.service", "alias.service", "other-alias.service"}) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(unit_has_name(u, name));
                EXPECT_EQ(get(name), u);
        }

        EXPECT_EQ(stub->load_state, UNIT_MERGED);
        EXPECT_EQ(stub->merged_into, u);
        EXPECT_EQ(stub->id, nullptr);
        EXPECT_EQ(stub->aliases, nullptr);
        EXPECT_EQ(stub->dependencies, nullptr);
        // The stub is still a valid object at this point, stripped of names and dependencies but
        // forwarding to u. A caller that kept the old pointer can follow it until the clean-up
        // queue runs.
        EXPECT_EQ(unit_follow_merge(stub), u);
        EXPECT_EQ(ref.target, u);
        EXPECT_EQ(ref.source, c);
        EXPECT_TRUE(unit_dependency_info(c, UNIT_WANTS, u).origin_mask & UNIT_DEPENDENCY_FILE);
        EXPECT_TRUE(unit_dependency_info(u, UNIT_WANTED_BY, c).destination_mask & UNIT_DEPENDENCY_FILE);
        EXPECT_EQ(n_done, 1u); // the merged unit's type data went

        // The clean-up queue frees the merged unit, and nothing else.
        EXPECT_TRUE(stub->in_cleanup_queue);
        // The reference is a local variable linked into the list of references its target keeps.
        // It has to be unlinked before this function returns, or the list would point into a dead
        // stack frame when TearDown() frees the manager.
        unit_ref_unset(&ref);
        EXPECT_EQ(manager_dispatch_cleanup_queue(m), 1u);
        // The done operation runs twice for the stub, once when the merge strips it and once when
        // it is freed, so the count goes from 1 to 2. A count of 3 would mean that another unit
        // was freed too.
        EXPECT_EQ(n_done, 2u);
        EXPECT_EQ(get("alias.service"), u);
        EXPECT_EQ(get("c.service"), c);
}

// A loaded unit holding one of the file's names can take neither side of a merge: the loading unit
// ends in error, the holder stays as it was.
TEST_F(UnitMergeLoadTest, LoadedHolderOfAnAliasFailsTheLoad) {
        vxtest::write_file(dir + "/real.service", "[Unit]\n");
        vxtest::write_file(dir + "/alias.service", "[Unit]\nDescription=its own file first\n");
        Unit *first = nullptr;
        ASSERT_EQ(manager_load_unit(m, "alias.service", nullptr, nullptr, &first), 0);
        // The file turns into a link after the other unit was loaded from it.
        std::filesystem::remove(dir + "/alias.service");
        std::filesystem::create_symlink("real.service", dir + "/alias.service");
        // Zero does not match the hash of the directories' timestamps, so the next load scans them
        // again and sees the link in place of the file.
        m->unit_dirs_timestamp_hash = 0;

        Unit *u = nullptr;
        // The load call itself returns 0: the failure is recorded in the unit's load state and
        // load error, not in the return value.
        ASSERT_EQ(manager_load_unit(m, "real.service", nullptr, nullptr, &u), 0);
        EXPECT_EQ(u->load_state, UNIT_ERROR);
        EXPECT_EQ(u->load_error, -EEXIST);
        EXPECT_EQ(get("alias.service"), first);
        EXPECT_EQ(first->load_state, UNIT_LOADED);
        EXPECT_STREQ(first->description, "its own file first");
}

TEST_F(UnitMergeTest, RefusalsLeaveBothUnitsAlone) {
        struct Row {
                const char *unit, *other;
                int want;
                void (*prepare)(Unit *other);
        };
        const Row rows[] = {
                {"t.target", "o1.service", -EINVAL, nullptr},
                {"a.mount", "b.mount", -EEXIST, nullptr},
                {"a.service", "loaded.service", -EEXIST, [](Unit *o) { o->load_state = UNIT_LOADED; }},
                {"a.service", "masked.service", -EEXIST, [](Unit *o) { o->load_state = UNIT_MASKED; }},
                {"a.service", "active.service", -EEXIST, [](Unit *o) { answers_of(o).active_state = UNIT_ACTIVE; }},
                {"a.service", "stopping.service", -EEXIST,
                 [](Unit *o) { answers_of(o).active_state = UNIT_DEACTIVATING; }},
                {"a.service", "job.service", -EEXIST, [](Unit *o) { o->job = job_new(o, JOB_START); }},
                {"a.service", "nop.service", -EEXIST, [](Unit *o) { o->nop_job = job_new(o, JOB_NOP); }},
                {"a.service", "x@i.service", -EINVAL, nullptr},
                {"y@i.service", "y@j.service", -EINVAL, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.other);
                // Seven rows share a.service in one manager, so it is made once and looked up
                // afterwards. Each refusal therefore also has to leave it fit for the next row.
                Unit *u = get(row.unit) ? get(row.unit) : unit(row.unit);
                Unit *o = unit(row.other);
                ASSERT_NE(u, nullptr);
                ASSERT_NE(o, nullptr);
                Unit *third = unit((std::string("dep-of-") + row.other).c_str());
                // The other unit gets a dependency of its own, so that a merge which moved
                // dependencies before refusing would show in the snapshots.
                ASSERT_GE(unit_add_dependency(o, UNIT_AFTER, third, false, UNIT_DEPENDENCY_FILE), 0);
                if (row.prepare)
                        row.prepare(o);
                // Taken after the preparation, so that the prepared load state belongs to the
                // baseline.
                Snapshot su = snapshot(u), so = snapshot(o);

                EXPECT_EQ(unit_merge(u, o), row.want);
                EXPECT_EQ(snapshot(u), su);
                EXPECT_EQ(snapshot(o), so);
                EXPECT_EQ(get(row.other), o);
                for (Job *j : {o->job, o->nop_job})
                        job_free(j);
                // These jobs were hung on the unit by hand and never installed, so nothing clears
                // the pointers when the jobs are freed. Left in place, they would dangle when the
                // manager is torn down.
                o->job = o->nop_job = nullptr;
                answers_of(o).active_state = UNIT_INACTIVE;
        }
}

TEST_F(UnitMergeTest, NotFoundAndFailedUnitsMerge) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_NE(b, nullptr);
        b->load_state = UNIT_NOT_FOUND;
        answers_of(b).active_state = UNIT_FAILED;
        // The counterpart of the refusals: a unit whose file was not found counts as not loaded,
        // and a failed one as not running, so neither state blocks the merge.
        EXPECT_EQ(unit_merge(a, b), 0);
        EXPECT_EQ(b->merged_into, a);
}

TEST_F(UnitMergeTest, MergingWhatIsMergedAlreadyDoesNothing) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(unit_merge(a, a), 0);
        EXPECT_EQ(a->load_state, UNIT_STUB);

        ASSERT_EQ(unit_merge(a, b), 0);
        // Taken between the two calls, so the second merge has to leave even the dependency
        // generation untouched. The done count of 1 shows that b's type data was not released
        // again.
        Snapshot sa = snapshot(a);
        EXPECT_EQ(unit_merge(a, b), 0); // followed to a itself
        EXPECT_EQ(snapshot(a), sa);
        EXPECT_EQ(n_done, 1u);
}

TEST_F(UnitMergeTest, DependenciesMoveToTheSurvivor) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service"), *d = unit("d.service"),
             *e = unit("e.service");
        ASSERT_NE(e, nullptr);
        // Between the two, in both directions of storage.
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, b, false, UNIT_DEPENDENCY_FILE), 1);
        // With the inverses, a now holds After=b and WantedBy=b, and b holds Before=a and Wants=a.
        // Once the two are one unit, all four would point at itself, so none may survive.
        ASSERT_EQ(unit_add_dependency(b, UNIT_WANTS, a, false, UNIT_DEPENDENCY_FILE), 1);
        // A third unit on both: the masks join. A fourth on b only.
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, a, false, UNIT_DEPENDENCY_DEFAULT), 1);
        ASSERT_EQ(unit_add_dependency(d, UNIT_WANTS, b, false, UNIT_DEPENDENCY_IMPLICIT), 1);
        // A kind a has none of: its whole map moves.
        ASSERT_EQ(unit_add_dependency(b, UNIT_REQUIRES, e, false, UNIT_DEPENDENCY_FILE), 1);
        UnitRef ref = {};
        unit_ref_set(&ref, d, b);
        uint64_t generation = a->dependency_generation;

        // An ASSERT inside the lambda leaves only the lambda. If the merge failed, the checks
        // below would still run.
        std::string log = capture_log([&] { ASSERT_EQ(unit_merge(a, b), 0); });
        EXPECT_LOGGED(log, "Dependency After=b.service is dropped, as b.service is merged into a.service.");
        EXPECT_LOGGED(log,
                      "Dependency Before=a.service in b.service is dropped, as b.service is merged into a.service.");
        // Wants= is not worth a warning.
        EXPECT_EQ(log.find("Dependency Wants="), std::string::npos) << log;
        EXPECT_GT(a->dependency_generation, generation);

        // The comparison is exact, so it also proves that the links between a and b are gone.
        // Origin is 0 for WantedBy= because c and d declared those links; for Requires= it is a's
        // own side that did. c.service wanted b by file and a by default, and its single entry
        // carries both bits.
        std::set<std::tuple<int, std::string, int, int>> want = {
                {UNIT_WANTED_BY, "c.service", 0, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT},
                {UNIT_WANTED_BY, "d.service", 0, UNIT_DEPENDENCY_IMPLICIT},
                {UNIT_REQUIRES, "e.service", UNIT_DEPENDENCY_FILE, 0},
        };
        EXPECT_EQ(snapshot(a).deps, want);
        EXPECT_EQ(unit_dependency_info(c, UNIT_WANTS, a).origin_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(hashmap_size(unit_get_dependency_hashmap_per_type(c, UNIT_WANTS)), 1u);
        EXPECT_EQ(unit_dependency_info(d, UNIT_WANTS, a).origin_mask, UNIT_DEPENDENCY_IMPLICIT);
        EXPECT_EQ(unit_dependency_info(e, UNIT_REQUIRED_BY, a).destination_mask, UNIT_DEPENDENCY_FILE);
        // The inverse entry on e must change its key from b to a. One left under b would outlive b
        // once the clean-up queue frees it.
        EXPECT_FALSE(hashmap_contains(unit_get_dependency_hashmap_per_type(e, UNIT_REQUIRED_BY), b));
        EXPECT_EQ(ref.target, a);
        EXPECT_EQ(a->refs_by_target.first(), &ref);
        EXPECT_TRUE(b->refs_by_target.empty());
        unit_ref_unset(&ref);
}

TEST_F(UnitMergeTest, SurvivorWithoutActivationDetailsTakesTheOthers) {
        vxtest::ScriptedActivationDetailsType installed;
        // A whole timer record, as the timer type works on one.
        Unit *t = reinterpret_cast<Unit *>(vxtest::make_unit<Timer>(m, "daily.timer"));
        ASSERT_NE(t, nullptr);
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service"), *d = unit("d.service");
        ASSERT_NE(d, nullptr);
        ActivationDetails *x = activation_details_new(t), *y = activation_details_new(t);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        b->activation_details = x;
        c->activation_details = y;
        d->activation_details = activation_details_ref(x);

        ASSERT_EQ(unit_merge(a, b), 0);
        EXPECT_EQ(a->activation_details, x);
        ASSERT_EQ(unit_merge(c, d), 0);
        EXPECT_EQ(c->activation_details, y); // its own stay
        // Counting x: one reference from its creation, held by b, one taken for d, and one that a
        // gained in the merge, which makes 3. The merged units keep theirs. y stays at 1, as c
        // already had details and took none from d.
        EXPECT_EQ(x->n_ref, 3u);
        EXPECT_EQ(y->n_ref, 1u);
        // Released while the scripted table is still in place.
        for (Unit *u : {a, b, c, d})
                u->activation_details = activation_details_unref(u->activation_details);
}

TEST_F(UnitMergeTest, MergeByNameTakesTheInstance) {
        Unit *a = unit("a@x.service");
        Unit *b = unit("b@x.service");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(unit_merge_by_name(a, "b@.service"), 0); // the instance's unit is merged
        EXPECT_EQ(b->merged_into, a);
        EXPECT_EQ(unit_merge_by_name(a, "c@.service"), 0); // no unit: just a name
        EXPECT_EQ(get("c@x.service"), a);
        EXPECT_EQ(unit_merge_by_name(a, "d.service"), -EINVAL); // another instance

        Unit *plain = unit("plain.service");
        // plain.service has no instance to put into the template, so the call fails, and the bare
        // template name must not be registered either.
        EXPECT_EQ(unit_merge_by_name(plain, "t@.service"), -EINVAL);
        EXPECT_EQ(get("t@.service"), nullptr);
}

// Every allocation a merge makes fails in turn: each failure leaves both units and the manager's map as
// they were, and then the merge completes.
TEST(UnitMergeMemoryTest, FailsWholeOrNotAtAll) {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        services.table().done = [](Unit *) {};
        unsigned failures = 0;
        // Round k makes the k-th allocation of the merge fail. Each round starts from a new
        // manager, so the allocations come in the same situation each time. The loop ends with the
        // first round in which the merge needs fewer than k allocations and succeeds.
        for (unsigned k = 1;; k++) {
                SCOPED_TRACE(k);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Unit *a = make_unit(m, "a.service"), *b = make_unit(m, "b.service");
                ASSERT_NE(b, nullptr);
                // Enough aliases and dependants that every table of a has to grow.
                for (int i = 0; i < 12; i++) {
                        std::string alias = "b" + std::to_string(i) + ".service";
                        ASSERT_EQ(unit_add_name(b, alias.c_str()), 0);
                        Unit *f = make_unit(m, ("f" + std::to_string(i) + ".service").c_str());
                        ASSERT_EQ(unit_add_dependency(f, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
                        ASSERT_EQ(unit_add_dependency(f, UNIT_WANTS, a, false, UNIT_DEPENDENCY_DEFAULT), 1);
                        // The twelve links are spread over four neighbouring dependency kinds,
                        // three in each: i = 0, 4 and 8 use UNIT_CONFLICTS itself, i = 5 the kind
                        // after it.
                        ASSERT_EQ(unit_add_dependency(b, UnitDependency(UNIT_CONFLICTS + (i % 4)), f, false,
                                                      UNIT_DEPENDENCY_FILE),
                                  1);
                }
                ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, b, false, UNIT_DEPENDENCY_FILE), 1);
                Snapshot sa = snapshot(a), sb = snapshot(b);

                // Armed only now, so the allocations of the set-up are not counted and k = 1 means
                // the first one the merge itself makes.
                hashmap_fail_alloc_countdown = k;
                // 1 is neither success nor -ENOMEM, so a result that was never assigned cannot
                // pass for either.
                int r = 1;
                (void) capture_log([&] { r = unit_merge(a, b); });
                // The countdown stands at 0 only if the k-th allocation was asked for. If a merge
                // made 5, k = 5 would end at 0, while k = 6 would leave 1. It has to be read
                // before the next line disarms it, and disarming must come before the snapshots
                // and the clean-up, which may allocate too.
                bool reached = hashmap_fail_alloc_countdown == 0;
                hashmap_fail_alloc_countdown = 0;
                if (r == 0) {
                        EXPECT_FALSE(reached);
                        EXPECT_EQ(b->merged_into, a);
                        EXPECT_EQ(manager_get_unit(m, "b3.service"), a);
                        manager_free(m);
                        break;
                }
                failures++;
                EXPECT_EQ(r, -ENOMEM);
                EXPECT_EQ(snapshot(a), sa);
                EXPECT_EQ(snapshot(b), sb);
                EXPECT_EQ(manager_get_unit(m, "b3.service"), b);
                manager_free(m);
                // An upper bound, so that a merge that fails in every round ends the test instead
                // of looping forever. It comes after manager_free(), so stopping here leaks no
                // manager.
                ASSERT_LT(k, 100u);
        }
        // Guards against a test that checks nothing: if the countdown had no effect, the first
        // round would succeed and no failure would ever have been examined.
        EXPECT_GT(failures, 2u);
}

} // namespace
