// Units and their dependencies on a test-run manager, with scripted unit types.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context-unit.h"
#include "id128-util.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "manager-process-state.h"
#include "manager.h"
#include "poisoned.h"
#include "scripted-unit.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// The scripted types are members, so they are constructed before SetUp() creates the manager and
// destroyed after TearDown() has freed it. Two of them differ from the defaults on purpose:
// devices cannot fail and timers may trigger, which AddDependencyRules relies on.
struct UnitTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        vxtest::ScriptedUnitType devices{UNIT_DEVICE, /* can_fail= */ false};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        Manager *m = nullptr;

        // The manager is made here and not in a constructor so that a fatal assertion can stop the
        // test: gtest skips the body after a failed ASSERT in SetUp(), yet still runs TearDown().
        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        Unit *unit(const char *name) { return vxtest::make_unit(m, name); }
        // A second manager, of either scope; NULL (with a test failure) on error.
        static Manager *new_manager(RuntimeScope scope) {
                // The final 0 keeps a value that the environment already has, so /tmp only fills a
                // gap.
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                Manager *mm = nullptr;
                // ASSERT_* needs a function returning void, so the error is recorded with
                // EXPECT_EQ and callers check the returned pointer themselves. The caller also
                // owns the manager and frees it with manager_free().
                int r = manager_new(
                        scope, ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &mm);
                EXPECT_EQ(r, 0);
                return mm;
        }
};

// Each case gets a fresh unit, gives it a first name and then tries a second one. A refusal must
// leave both the unit and the manager's name map as they were.
TEST_F(UnitTest, AddName) {
        struct Case {
                const char *first, *second;
                int want;
                const char *message; // logged for a refusal
        };
        // A null second name means that the first name itself must be refused. A null message
        // means that the log isn't checked.
        const Case cases[] = {
                {"a.service", "a.service", 0, nullptr},
                {"a.service", "b.service", 0, nullptr}, // services take aliases
                {"a.service", "a.mount", -EINVAL, "Unit type is illegal: u->type(0) and t(1) for name 'a.mount'."},
                {"a.mount", "b.mount", -EEXIST, "Cannot add name b.mount, aliases are not allowed for mount units."},
                {"a.service", "not a name", -EINVAL, "Name 'not a name' is invalid."},
                {"a@x.service", "b@x.service", 0, nullptr},
                {"a@x.service", "b@y.service", -EINVAL,
                 "Cannot add name b@y.service, the instances don't match (\"x\" != \"y\")."},
                {"a@x.service", "b@.service", 0, nullptr}, // the template takes the unit's instance
                {"a.service", "b@.service", -EINVAL, "Instance is not set when adding name 'b@.service'."},
                {"a.service", "b@x.service", -EINVAL,
                 "Cannot add name b@x.service, the instances don't match (\"\" != \"x\")."},
                {"a@x.mount", nullptr, -EINVAL, "Templates are not allowed for name 'a@x.mount'."},
                {"b@.service", nullptr, -EINVAL, "Instance is not set when adding name 'b@.service'."},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.first) + " + " + (c.second ? c.second : "-"));
                Unit *u = unit_new(m, sizeof(Unit));
                ASSERT_NE(u, nullptr);
                int r = 0;
                std::string log;
                // The refused first name must leave the unit without id and type, and nothing of
                // it in the map; such a nameless unit can still be freed.
                if (!c.second) {
                        log = vxtest::capture_log([&] { r = unit_add_name(u, c.first); });
                        EXPECT_EQ(r, c.want);
                        EXPECT_LOGGED(log, c.message);
                        EXPECT_EQ(u->id, nullptr);
                        EXPECT_EQ(u->type, _UNIT_TYPE_INVALID);
                        EXPECT_TRUE(hashmap_isempty(m->units));
                        unit_free(u);
                        continue;
                }
                ASSERT_EQ(unit_add_name(u, c.first), 0);
                // Counted after the first name went in, so the later comparison measures the
                // second call alone.
                unsigned names = hashmap_size(m->units);
                log = vxtest::capture_log([&] { r = unit_add_name(u, c.second); });
                EXPECT_EQ(r, c.want);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
                EXPECT_STREQ(u->id, c.first); // the first name stays the id
                // The bool adds 0 or 1. Adding a.service to a.service succeeds but leaves the
                // count at 1, while b.service raises it to 2; a refusal adds nothing.
                EXPECT_EQ(hashmap_size(m->units), names + (c.want == 0 && strcmp(c.first, c.second) != 0));
                // The map holds names of this unit alone, and the id isn't kept among the aliases.
                // After a.service and b.service that is 2 names and 1 alias; after a refusal, 1
                // name and 0 aliases.
                EXPECT_EQ(set_size(u->aliases), hashmap_size(m->units) - 1);
                if (c.want < 0) {
                        EXPECT_FALSE(unit_has_name(u, c.second));
                }
                unit_free(u);
                // Freeing must take out every alias along with the id. The next case depends on
                // it, since its counts assume that it starts from an empty map.
                EXPECT_TRUE(hashmap_isempty(m->units));
        }

        Unit *a = unit("a.service");
        Unit *b = unit_new(m, sizeof(Unit));
        // Here the name is already taken by another unit. The newcomer must stay untyped, and
        // freeing it must not take the owner's entry away, which the lookup of a.service below
        // confirms.
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_add_name(b, "a.service"), -EEXIST); });
        EXPECT_LOGGED(log, "Unit already exist when adding name 'a.service'.");
        EXPECT_EQ(b->type, _UNIT_TYPE_INVALID);
        unit_free(b);
        EXPECT_EQ(hashmap_get(m->units, "a.service"), a);
        // A refused name on a unit that already has one must not undo its type or its place in the
        // per-type list.
        ASSERT_EQ(unit_add_name(a, "b@.service"), -EINVAL);
        EXPECT_EQ(a->type, UNIT_SERVICE);
        EXPECT_EQ(m->units_per_type[UNIT_SERVICE].first(), a);

        // A failing new unit leaves nothing behind.
        Unit *c = nullptr;
        // The out parameter is written on success alone: c is still null after -EEXIST, so a
        // caller has nothing to free.
        EXPECT_EQ(unit_new_for_name(m, sizeof(Unit), "a.service", &c), -EEXIST);
        EXPECT_EQ(c, nullptr);
        ASSERT_EQ(unit_new_for_name(m, sizeof(Unit), "c@i.service", &c), 0);
        EXPECT_STREQ(c->instance, "i");
        EXPECT_EQ(hashmap_get(m->units, "c@i.service"), c);
}

// The first name fixes the type and sets the contexts up from the manager's defaults before the type's init.
TEST_F(UnitTest, FirstNameInitializesTheContextsFromTheDefaults) {
        // These take over the service type from the fixture with units that carry execution and
        // cgroup contexts. They are locals and end before TearDown(), so both managers that use
        // them are freed inside the loop.
        vxtest::ContextUnitType context_services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        // Static because init is a plain function pointer, and only a lambda without captures
        // converts to one. It is cleared because a static keeps its contents if the test runs more
        // than once in a process.
        static std::vector<std::string> seen;
        seen.clear();
        // Each init notes whether CPU accounting was already on when it ran. A " +" therefore
        // proves the order: defaults first, the type's init second.
        for (UnitVTable *v : {&context_services.table(), &slices.table()})
                v->init = [](Unit *u) {
                        seen.push_back(std::string(u->id) + (unit_get_cgroup_context(u)->cpu_accounting ? " +" : " -"));
                };

        // Both scopes are tried because the keyring mode depends on the scope, and the umask is
        // checked for a user manager alone.
        for (RuntimeScope scope : {RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER}) {
                SCOPED_TRACE(scope);
                Manager *mm = new_manager(scope);
                ASSERT_NE(mm, nullptr);
                // A reference into the manager, so the assignments below change its real defaults.
                // They have to come before the units are made, since the first name is what copies
                // them into the contexts.
                UnitDefaultSettings &d = mm->unit_defaults;
                d.cpu_accounting = d.io_accounting = d.blockio_accounting = d.memory_accounting = true;
                d.tasks_accounting = d.ip_accounting = true;
                d.tasks_max = CGroupTasksMax{.value = 77, .scale = 0};
                d.memory_pressure_watch = CGROUP_PRESSURE_WATCH_YES;
                d.memory_pressure_threshold_usec = 123;
                d.oom_score_adjust = 300;
                d.oom_score_adjust_set = true;
                // The process umask is changed just while the units are created, since a user
                // manager's units are expected to pick it up as 027. It is put back before the
                // assertion below, which could leave the function early.
                mode_t old = umask(027);

                auto *u = vxtest::make_context_unit(mm, "a.service");
                auto *s = vxtest::make_context_unit(mm, "a.slice");
                umask(old);
                ASSERT_TRUE(u && s);
                for (vxtest::ContextUnit *x : {u, s}) {
                        const CGroupContext &c = x->cgroup;
                        EXPECT_TRUE(c.cpu_accounting && c.io_accounting && c.blockio_accounting &&
                                    c.memory_accounting && c.tasks_accounting && c.ip_accounting);
                        EXPECT_EQ(c.memory_pressure_watch, CGROUP_PRESSURE_WATCH_YES);
                        EXPECT_EQ(c.memory_pressure_threshold_usec, 123u);
                        EXPECT_EQ(x->exec.oom_score_adjust, 300);
                        EXPECT_TRUE(x->exec.oom_score_adjust_set);
                        if (scope == RUNTIME_SCOPE_SYSTEM)
                                EXPECT_EQ(x->exec.keyring_mode, EXEC_KEYRING_SHARED);
                        else {
                                EXPECT_EQ(x->exec.keyring_mode, EXEC_KEYRING_INHERIT);
                                EXPECT_EQ(x->exec.umask, mode_t(027));
                        }
                }
                // The default of 77 tasks reaches the service, while the slice made under the same
                // defaults must not have it.
                EXPECT_EQ(u->cgroup.tasks_max.value, 77u);
                EXPECT_NE(s->cgroup.tasks_max.value, 77u); // slices keep their own limit
                manager_free(mm);
        }
        // Two entries per scope, in the order of creation. A missing entry would mean that init
        // wasn't called, an extra one that it ran twice, and a " -" that it ran before the
        // defaults were applied.
        EXPECT_EQ(seen, (std::vector<std::string>{"a.service +", "a.slice +", "a.service +", "a.slice +"}));
}

// The manager's name limit, filled with plain aliases of one unit.
TEST_F(UnitTest, NameCap) {
        Unit *u = unit("a.service");
        ASSERT_NE(u, nullptr);
        // Room enough for any unsigned: "n", at most 10 digits and ".service" make 19 characters,
        // plus the terminator.
        char name[64];
        // Counting starts at 1 because a.service already takes one place, so the loop's
        // MANAGER_MAX_NAMES - 1 aliases fill the map exactly to the limit.
        for (unsigned i = 1; i < MANAGER_MAX_NAMES; i++) {
                snprintf(name, sizeof name, "n%u.service", i);
                ASSERT_EQ(unit_add_name(u, name), 0) << name;
        }
        ASSERT_EQ(hashmap_size(m->units), MANAGER_MAX_NAMES);
        int r = 0;
        std::string log = vxtest::capture_log([&] {
                log_set_max_level(LOG_WARNING); // the refusal is a warning, not debug
                r = unit_add_name(u, "last.service");
        });
        EXPECT_EQ(r, -E2BIG);
        EXPECT_LOGGED(log, "Cannot add name, manager has too many units.");
        EXPECT_EQ(unit_add_name(u, "n7.service"), 0); // a name it has is still fine
        unit_free(u);
        EXPECT_TRUE(hashmap_isempty(m->units));
}

// The unit to be freed sits in several queues at once, beside a second unit that must stay linked
// correctly after it is gone.
TEST_F(UnitTest, FreeUnlinksFromEveryQueueAndMap) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_EQ(unit_add_name(a, "alias.service"), 0);
        // The true asks for a reference as well, so b ends up with a reverse entry for a that
        // freeing a has to clear.
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, true, UNIT_DEPENDENCY_FILE), 1);
        unit_add_to_load_queue(a);
        unit_add_to_load_queue(a); // once only
        unit_add_to_gc_queue(a);
        unit_add_to_target_deps_queue(a);
        unit_add_to_cleanup_queue(a);
        unit_add_to_load_queue(b);
        EXPECT_EQ(m->load_queue.first(), b); // queues add at the head
        // Taken before the free so that the comparison at the end shows the change made by
        // unit_free() alone.
        uint64_t generation = b->dependency_generation;

        unit_free(a);
        // The load queue was b, then a. With a gone, b must be both head and tail; a tail still
        // pointing at a would corrupt the next append.
        EXPECT_EQ(m->load_queue.first(), b);
        EXPECT_EQ(m->load_queue.tail, b);
        // Losing its dependency may itself put b up for collection, so both outcomes are accepted;
        // what must not be there is a.
        EXPECT_TRUE(m->gc_unit_queue.empty() || m->gc_unit_queue.first() == b);
        EXPECT_TRUE(m->target_deps_queue.empty());
        EXPECT_TRUE(m->cleanup_queue.empty());
        EXPECT_EQ(hashmap_get(m->units, "alias.service"), nullptr);
        EXPECT_EQ(hashmap_get(m->units, "a.service"), nullptr);
        EXPECT_EQ(m->units_per_type[UNIT_SERVICE].first(), b);
        // A null other unit asks for any match, so a null result means that b has no incoming
        // reference left at all.
        EXPECT_EQ(unit_has_dependency(b, UNIT_ATOM_REFERENCED_BY, nullptr), nullptr);
        EXPECT_EQ(b->dependencies == nullptr || hashmap_isempty(b->dependencies), true);
        // A walk over b's dependencies notices changes by this counter, so removing an entry from
        // b's side must move it too.
        EXPECT_GT(b->dependency_generation, generation);
        EXPECT_EQ(unit_free(nullptr), nullptr);
}

// The merge is a chain of two steps, a into b into c, so following just one step would stop at b
// and fail.
TEST_F(UnitTest, FollowMerge) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service");
        a->load_state = b->load_state = UNIT_MERGED;
        a->merged_into = b;
        b->merged_into = c;
        EXPECT_EQ(unit_follow_merge(a), c);
        EXPECT_EQ(unit_follow_merge(c), c);
        // Dependencies land on the unit merged into.
        Unit *d = unit("d.service");
        // The dependency is requested on a but must be stored for c, the end of the chain.
        ASSERT_EQ(unit_add_dependency(d, UNIT_AFTER, a, false, UNIT_DEPENDENCY_FILE), 1);
        EXPECT_EQ(unit_has_dependency(d, UNIT_ATOM_AFTER, nullptr), c);
        // The merged states were set by hand, so they are taken back by hand before TearDown()
        // frees the manager.
        a->load_state = b->load_state = UNIT_STUB;
}

// Pins the bit masks behind each dependency type, and the reverse lookup that finds a type from a
// mask when exactly one type fits.
TEST_F(UnitTest, AtomTable) {
        EXPECT_EQ(unit_dependency_to_atom(UNIT_REQUIRES), 0x100821u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_BOUND_BY), 0x24c140u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_STOP_PROPAGATED_FROM), 0u);
        EXPECT_EQ(unit_dependency_to_atom(UNIT_SLICE_OF), UINT64_C(0x800000000));
        EXPECT_EQ(unit_dependency_to_atom(_UNIT_DEPENDENCY_INVALID), _UNIT_DEPENDENCY_ATOM_INVALID);
        // A mask that fits several types gives the invalid value. 0x100821 is the whole mask of
        // UNIT_REQUIRES and still isn't unique, because UNIT_BINDS_TO has those bits too: with
        // 0x80 added it becomes 0x1008a1, which does name UNIT_BINDS_TO.
        struct {
                uint64_t atom;
                UnitDependency want;
        } unique[] = {
                {0x100821, _UNIT_DEPENDENCY_INVALID},
                {0x80, UNIT_BINDS_TO},
                {0x1008a1, UNIT_BINDS_TO},
                {0x10000, UNIT_CONFLICTED_BY},
                {0x200000, _UNIT_DEPENDENCY_INVALID},
                {0x400000, UNIT_ON_FAILURE},
                {UINT64_C(1) << 33, UNIT_REFERENCED_BY},
                {UINT64_C(1) << 35, UNIT_SLICE_OF},
                {0x40000, _UNIT_DEPENDENCY_INVALID},
                {0x6000000, _UNIT_DEPENDENCY_INVALID},
        };
        for (auto [atom, want] : unique)
                EXPECT_EQ(unit_dependency_from_unique_atom(static_cast<UnitDependencyAtom>(atom)), want) << atom;
        // Every type must come back to itself after two inversions. Dependencies are stored on
        // both units, so a type without a matching inverse would leave one side that can't be
        // found again.
        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++) {
                auto k = static_cast<UnitDependency>(d);
                EXPECT_EQ(unit_dependency_inverse(unit_dependency_inverse(k)), k);
        }
}

// The result has three meanings: 1 when something was stored, 0 when the request was dropped
// without being an error, and a negative errno when it was refused.
TEST_F(UnitTest, AddDependencyRules) {
        Unit *s = unit("s.service"), *dev = unit("sda.device"), *t = unit("t.timer");
        struct Case {
                Unit *from;
                UnitDependency d;
                Unit *to;
                int want;
                const char *logged;
        };
        // The cases run in order on the same three units, and the Triggers= of the timer is the
        // one that gets stored. The lookups after the loop count on that.
        const Case cases[] = {
                {s, UNIT_AFTER, s, 0, "s.service: Dependency After=s.service is dropped."},
                {s, UNIT_WANTS, s, 0, nullptr},
                {s, UNIT_BEFORE, dev, 0, "Dependency Before=sda.device ignored (.device units cannot be delayed)"},
                {dev, UNIT_ON_FAILURE, s, 0,
                 "Requested dependency OnFailure=s.service ignored (device units cannot fail)."},
                {s, UNIT_TRIGGERS, t, -EINVAL,
                 "Requested dependency Triggers=t.timer refused (service units cannot trigger other units)."},
                {t, UNIT_TRIGGERS, s, 1, nullptr},
                {s, UNIT_IN_SLICE, t, -EINVAL,
                 "Requested dependency Slice=t.timer refused (t.timer is not a slice unit)."},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.from->id) + " " + unit_dependency_to_string(c.d) + " " + c.to->id);
                uint64_t generation = c.from->dependency_generation;
                int r = 0;
                std::string log = vxtest::capture_log(
                        [&] { r = unit_add_dependency(c.from, c.d, c.to, false, UNIT_DEPENDENCY_FILE); });
                EXPECT_EQ(r, c.want);
                // The generation must move exactly when something was stored. A dropped or refused
                // request that moved it would make running walks restart for nothing.
                EXPECT_EQ(c.from->dependency_generation != generation, c.want > 0);
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                } else {
                        EXPECT_EQ(log.find("Dependency"), std::string::npos) << log;
                }
        }
        // One call stored both directions: Triggers on the timer and its inverse on the service.
        // The device had its requests dropped, so it must not show up among the service's
        // triggers.
        EXPECT_EQ(unit_has_dependency(t, UNIT_ATOM_TRIGGERS, s), s);
        EXPECT_EQ(unit_has_dependency(s, UNIT_ATOM_TRIGGERED_BY, t), t);
        EXPECT_EQ(unit_has_dependency(s, UNIT_ATOM_TRIGGERED_BY, dev), nullptr);
}

// Each entry keeps a mask of the reasons it was added for, as the origin on one unit and as the
// destination on the other. The two must stay equal, and the entry lives until its last reason is
// removed.
TEST_F(UnitTest, MasksAreOredOnBothSidesAndRemovedByReason) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, false, UNIT_DEPENDENCY_FILE), 1);
        uint64_t ga = a->dependency_generation, gb = b->dependency_generation;
        // The same reason again changes no bit, so the result is 0 and neither generation moves.
        EXPECT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, false, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_EQ(a->dependency_generation, ga);
        EXPECT_EQ(b->dependency_generation, gb);

        // A new reason for an existing dependency counts as a change and returns 1. The true also
        // adds the reference pair, which carries the DEFAULT reason alone because the earlier
        // calls passed false.
        EXPECT_EQ(unit_add_dependency(a, UNIT_REQUIRES, b, true, UNIT_DEPENDENCY_DEFAULT), 1);
        UnitDependencyInfo ours = unit_dependency_info(a, UNIT_REQUIRES, b);
        UnitDependencyInfo theirs = unit_dependency_info(b, UNIT_REQUIRED_BY, a);
        EXPECT_EQ(ours.origin_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(ours.destination_mask, 0);
        EXPECT_EQ(theirs.destination_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(a, UNIT_REFERENCES, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REFERENCED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);

        // Taking FILE away leaves Requires in place on both sides, since DEFAULT still holds it.
        unit_remove_dependencies(a, UNIT_DEPENDENCY_FILE);
        EXPECT_EQ(unit_dependency_info(a, UNIT_REQUIRES, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REQUIRED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);
        unit_remove_dependencies(a, UNIT_DEPENDENCY_DEFAULT);
        // Shifting 64 set bits right by 28 leaves bits 0 to 35, which reach up to the
        // UNIT_SLICE_OF atom 1 << 35. With any unit accepted, null means that neither side has a
        // matching entry left.
        EXPECT_EQ(unit_has_dependency(a, static_cast<UnitDependencyAtom>(~UINT64_C(0) >> 28), nullptr), nullptr);
        EXPECT_EQ(unit_has_dependency(b, static_cast<UnitDependencyAtom>(~UINT64_C(0) >> 28), nullptr), nullptr);
        EXPECT_EQ(unit_get_dependency_hashmap_per_type(a, UNIT_REQUIRES), nullptr); // empty maps go
}

// A callback may change the very dependencies being walked. The walk compares the generation
// counter and starts again when it has moved, up to a fixed limit.
TEST_F(UnitTest, WalksRestartWhenTheGenerationMoves) {
        Unit *a = unit("a.service");
        std::vector<Unit *> others;
        for (const char *n : {"b.service", "c.service", "d.service"}) {
                others.push_back(unit(n));
                ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, others.back(), false, UNIT_DEPENDENCY_FILE), 1);
        }
        // b is now reachable both through Wants and through After, which is what makes the array
        // below longer than the list of units.
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, others[0], false, UNIT_DEPENDENCY_FILE), 1);

        // A unit reached through two matching kinds comes twice.
        Unit **array = nullptr;
        // Three units through Wants plus b again through After give 4. The array belongs to the
        // caller and is freed here, while the units in it stay with the manager.
        EXPECT_EQ(unit_get_dependency_array(
                          a, static_cast<UnitDependencyAtom>(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_AFTER), &array),
                  4);
        free(array);

        unsigned calls = 0;
        bool first = true;
        EXPECT_TRUE(unit_foreach_dependency_restarting(a, UNIT_ATOM_START_OPTIONAL, [&](Unit *) {
                calls++;
                if (first) {
                        first = false;
                        // Bumping the counter by hand is enough to look like a change. The first
                        // call makes the walk start over, and the second pass sees all three units
                        // undisturbed: 1 + 3 = 4 calls.
                        a->dependency_generation++; // the callback changed a's dependencies
                }
                return true;
        }));
        EXPECT_EQ(calls, 4u);

        calls = 0;
        // Now every call moves the counter, so each pass ends after its first unit. The walk gives
        // up and returns false although the callback returned true each time; the number of calls
        // equals the restart limit.
        EXPECT_FALSE(unit_foreach_dependency_restarting(a, UNIT_ATOM_START_OPTIONAL, [&](Unit *) {
                calls++;
                a->dependency_generation++;
                return true;
        }));
        EXPECT_EQ(calls, MAX_FOREACH_DEPENDENCY_RESTART);
}

} // namespace

// Choosing an id swaps it with one of the unit's own names, so the unit keeps the same names
// throughout and no map entry is lost.
TEST_F(UnitTest, ChooseId) {
        Unit *u = unit("a@i.service");
        ASSERT_EQ(unit_add_name(u, "b@i.service"), 0);
        struct Case {
                const char *name;
                int want;
                const char *id; // afterwards
        };
        const Case cases[] = {
                {"a@i.service", 0, "a@i.service"},
                {"c@i.service", -ENOENT, "a@i.service"},
                {"b@.service", 0, "b@i.service"},  // the template takes the instance
                {"a@i.service", 0, "a@i.service"}, // and back: the old id went into the aliases
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(unit_choose_id(u, c.name), c.want);
                EXPECT_STREQ(u->id, c.id);
                EXPECT_TRUE(unit_has_name(u, "a@i.service") && unit_has_name(u, "b@i.service"));
                // Two names in total, one being the id, leave exactly one alias. Two would mean
                // that the new id wasn't taken out of the set, none that the old id was lost.
                EXPECT_EQ(set_size(u->aliases), 1u);
                EXPECT_EQ(hashmap_get(m->units, "b@i.service"), u);
        }
        Unit *plain = unit("p.service");
        // A template name is completed with the unit's instance, and p.service has none to offer.
        EXPECT_EQ(unit_choose_id(plain, "q@.service"), -EINVAL);
}

TEST_F(UnitTest, DescriptionAndStatusString) {
        // Without a name there is neither a description nor an id to fall back on, hence the fixed
        // text.
        Unit *stub = unit_new(m, sizeof(Unit));
        EXPECT_STREQ(unit_description(stub), "n/a");
        unit_free(stub);

        Unit *u = unit("a.service");
        EXPECT_STREQ(unit_description(u), "a.service");
        struct Case {
                const char *description;
                StatusUnitFormat format;
                bool out;
                const char *want, *combined;
        };
        // The joined form appears when the format asks for it, the description differs from the id
        // and the caller gave a place for the new string. If one of these fails, a single existing
        // string is returned instead.
        const Case cases[] = {
                {nullptr, STATUS_UNIT_FORMAT_COMBINED, true, "a.service", nullptr},
                {"Alpha", STATUS_UNIT_FORMAT_NAME, true, "a.service", nullptr},
                {"Alpha", STATUS_UNIT_FORMAT_DESCRIPTION, true, "Alpha", nullptr},
                {"Alpha", STATUS_UNIT_FORMAT_COMBINED, true, "a.service - Alpha", "a.service - Alpha"},
                {"Alpha", STATUS_UNIT_FORMAT_COMBINED, false, "a.service", nullptr},
                {"a.service", STATUS_UNIT_FORMAT_COMBINED, true, "a.service", nullptr},
                {"", STATUS_UNIT_FORMAT_DESCRIPTION, true, "a.service", nullptr}, // empty clears it
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(strempty(c.description)) + " " + status_unit_format_to_string(c.format));
                ASSERT_EQ(unit_set_description(u, c.description), 0);
                m->status_unit_format = c.format;
                // Starting from a marker instead of null shows that the function itself writes
                // null when nothing is joined. Left untouched, the marker would fail the
                // comparison below.
                char *combined = vxtest::sentinel<char>;
                EXPECT_STREQ(unit_status_string(u, c.out ? &combined : nullptr), c.want);
                if (c.out) {
                        EXPECT_STREQ(combined, c.combined);
                        free(combined);
                }
        }
        // The last case set an empty description, which is stored as none at all, so
        // unit_description() falls back to the id.
        EXPECT_EQ(u->description, nullptr);
        EXPECT_STREQ(unit_description(u), "a.service");
}

// Within each list one match is enough, but both lists have to match. An empty list places no
// condition.
TEST_F(UnitTest, PassesFilter) {
        Unit *u = unit("foo-bar.service");
        u->load_state = UNIT_LOADED;
        // The scripted types answer from a table keyed by unit id, so this entry gives the unit
        // its active state.
        vxtest::scripted_answers()["foo-bar.service"].active_state = UNIT_ACTIVE;
        struct Case {
                std::vector<const char *> states, patterns;
                bool want;
        };
        // The states are compared with the load state, the active state and the sub-state alike.
        // With {"inactive", "loaded"} the second entry matches, and the "?" in foo?bar.service
        // stands for the dash, so the last case passes.
        const Case cases[] = {
                {{}, {}, true},
                {{"loaded"}, {}, true},
                {{"active"}, {}, true},
                {{"scripted"}, {}, true}, // the sub-state
                {{"failed", "masked"}, {}, false},
                {{}, {"foo-*"}, true},
                {{}, {"bar*", "*-bar.service"}, true},
                {{}, {"foo\\-bar.service"}, false}, // a backslash is taken literally
                {{}, {"x*"}, false},
                {{"active"}, {"x*"}, false},
                {{"inactive", "loaded"}, {"foo?bar.service"}, true},
        };
        for (const Case &c : cases) {
                // The filter takes arrays of char pointers that end in null, so the lists are
                // copied and a null is appended. The pointers still refer to the literals in the
                // table.
                std::vector<char *> states, patterns;
                for (const char *x : c.states)
                        states.push_back(const_cast<char *>(x));
                for (const char *x : c.patterns)
                        patterns.push_back(const_cast<char *>(x));
                states.push_back(nullptr);
                patterns.push_back(nullptr);
                EXPECT_EQ(unit_passes_filter(u, states.data(), patterns.data()), c.want)
                        << testing::PrintToString(c.states) << " " << testing::PrintToString(c.patterns);
        }
        // A null list must behave like an empty one.
        EXPECT_TRUE(unit_passes_filter(u, nullptr, nullptr));
        u->load_state = UNIT_STUB;
}

TEST_F(UnitTest, Pristine) {
        Unit *u = unit("a.service");
        EXPECT_FALSE(unit_is_pristine(u)); // a stub
        for (UnitLoadState s : {UNIT_LOADED, UNIT_NOT_FOUND}) {
                u->load_state = s;
                EXPECT_TRUE(unit_is_pristine(u));
        }
        // The state is still UNIT_NOT_FOUND from the last turn of the loop, which counted as
        // pristine, so the path alone changes the answer.
        u->fragment_path = strdup("/x/a.service");
        EXPECT_FALSE(unit_is_pristine(u));
        u->load_state = UNIT_STUB;
}

// What VEXMORA_SUPPORT_<TYPE>= says is read once per process: each child starts from a fresh cache.
TEST_F(UnitTest, TypeSupportFromTheEnvironment) {
        vxtest::ScriptedUnitType scopes{UNIT_SCOPE};
        vxtest::ScriptedUnitType slices{UNIT_SLICE};
        // The child runs in its own process, so its environment and log settings don't reach this
        // one. Each failed check sets its own bit: 2 means that the answer changed once the
        // variable was unset, 4 that the unparsable "abc" switched slices off, 8 that a type
        // without a variable is unsupported. Logging goes to the console because the pattern is
        // matched against the child's stderr.
        EXPECT_EXIT(
                {
                        manager_process_state_reset();
                        setenv("VEXMORA_SUPPORT_SCOPE", "0", 1);
                        setenv("VEXMORA_SUPPORT_SLICE", "abc", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_open();
                        log_set_max_level(LOG_DEBUG);
                        int bad = 0;
                        bad |= unit_type_supported(UNIT_SCOPE) ? 1 : 0;
                        unsetenv("VEXMORA_SUPPORT_SCOPE");
                        bad |= unit_type_supported(UNIT_SCOPE) ? 2 : 0;
                        bad |= unit_type_supported(UNIT_SLICE) ? 0 : 4;
                        bad |= unit_type_supported(UNIT_SERVICE) ? 0 : 8;
                        _exit(bad);
                },
                testing::ExitedWithCode(0), "Failed to parse \\$VEXMORA_SUPPORT_SLICE, ignoring: ");

        // An enabled type still asks its own slot on every call.
        static bool answer;
        // The slot is a plain function pointer, so the lambda can't capture; answer is static to
        // be reachable from it.
        slices.table().supported = [] { return answer; };
        answer = false;
        EXPECT_FALSE(unit_type_supported(UNIT_SLICE));
        answer = true;
        EXPECT_TRUE(unit_type_supported(UNIT_SLICE));
}

// The base fixture is constructed first, so this type comes after its plain service type and is
// destroyed before it. As a member, unlike a local, it is still there when TearDown() frees the
// manager.
struct UnitLogTest : UnitTest {
        vxtest::ContextUnitType context_services{UNIT_SERVICE};
};

// A unit's own log limit hides its less severe messages, unless debug invocation is on.
TEST_F(UnitLogTest, LogLevelMaxAndDebugInvocation) {
        auto *u = vxtest::make_context_unit(m, "a.service");
        ASSERT_NE(u, nullptr);
        // Syslog levels grow as severity falls: LOG_ERR is 3 and LOG_DEBUG 7, so debug messages
        // are now beyond the limit.
        u->exec.log_level_max = LOG_ERR;
        int r = 0;
        // The message is dropped, yet the call must still return -EBUSY, since callers return its
        // result directly.
        std::string log = vxtest::capture_log(
                [&] { r = log_unit_debug_errno(&u->meta, SYNTHETIC_ERRNO(EBUSY), "hidden %d", 1); });
        EXPECT_EQ(r, -EBUSY);
        EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
        EXPECT_FALSE(unit_log_level_test(&u->meta, LOG_DEBUG));
        EXPECT_TRUE(unit_log_level_test(&u->meta, LOG_ERR));

        u->meta.debug_invocation = true;
        // The error is given as a positive number here and comes back negative, as with the
        // synthetic one above.
        log = vxtest::capture_log([&] { r = log_unit_debug_errno(&u->meta, EBUSY, "shown %d", 2); });
        EXPECT_EQ(r, -EBUSY);
        EXPECT_LOGGED(log, "a.service: shown 2"); // the id as console prefix

        // A type without an execution context logs everything.
        Unit *t = unit("t.target");
        EXPECT_TRUE(unit_log_level_test(t, LOG_DEBUG));
        // A null unit is allowed: there is no limit to apply, and the error is handed back as it
        // was given.
        EXPECT_EQ(log_unit_internal(nullptr, LOG_DEBUG, -ENOENT, __FILE__, __LINE__, __func__, "plain"), -ENOENT);
}

// The field names depend on the manager's scope, so that records about a user's units can't be
// taken for those of system units.
TEST_F(UnitLogTest, RecordsCarryTheUnitAndInvocationFields) {
        for (RuntimeScope scope : {RUNTIME_SCOPE_SYSTEM, RUNTIME_SCOPE_USER}) {
                SCOPED_TRACE(scope);
                // An ASSERT that fails in here leaves the lambda alone, not the test, so the other
                // scope still gets its turn.
                vxtest::with_journal([&](vxtest::JournalListener &journal) {
                        Manager *mm = new_manager(scope);
                        ASSERT_NE(mm, nullptr);
                        auto *u = vxtest::make_context_unit(mm, "a.service");
                        ASSERT_NE(u, nullptr);
                        // The id is kept in binary and as text, and both are filled in by hand
                        // because no invocation was started here.
                        ASSERT_EQ(vx_id128_from_string("00112233445566778899aabbccddeeff", &u->meta.invocation_id), 0);
                        vx_id128_to_string(u->meta.invocation_id, u->meta.invocation_id_string);
                        log_unit_info(&u->meta, "hello");
                        bool user = scope == RUNTIME_SCOPE_USER;
                        // The std::nullopt entry demands that the other scope's field is absent: a
                        // system record has UNIT and no USER_UNIT, a user record the reverse.
                        EXPECT_TRUE(vxtest::logged(
                                journal, "a.service: hello",
                                {{user ? "USER_UNIT" : "UNIT", "a.service"},
                                 {user ? "UNIT" : "USER_UNIT", std::nullopt},
                                 {user ? "USER_INVOCATION_ID" : "INVOCATION_ID", "00112233445566778899aabbccddeeff"}}))
                                << scope;
                        manager_free(mm);
                });
        }
}

// A unit is tied into nearly everything a unit can be tied into, then freed. Two bystanders, b and
// c, show that the links between them survive.
TEST_F(UnitTest, FreeLeavesNothingBehind) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service");
        ASSERT_TRUE(a && b && c);
        ASSERT_EQ(unit_add_name(a, "alias.service"), 0);
        a->load_state = b->load_state = c->load_state = UNIT_LOADED;
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, true, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(c, UNIT_REQUIRES, a, true, UNIT_DEPENDENCY_FILE), 1);
        // This link doesn't involve a, so it must still be there after the free.
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, b, true, UNIT_DEPENDENCY_FILE), 1);

        // Two references to it, one of them set twice, and one to another unit.
        UnitRef r1 = {}, r2 = {}, r3 = {};
        // The arguments are the reference, the unit holding it and the unit it points at; the
        // target is returned. At the end r1 and r2 point at a, and r3 at b.
        EXPECT_EQ(unit_ref_set(&r1, b, a), a);
        EXPECT_EQ(unit_ref_set(&r2, c, b), b);
        EXPECT_EQ(unit_ref_set(&r2, c, a), a); // moved off b
        EXPECT_EQ(unit_ref_set(&r3, c, b), b);
        // References are added at the head, so r2, which was moved here last, comes before r1. On
        // b's list r3 is both head and tail, which shows that r2 was really unlinked from it.
        EXPECT_EQ(a->refs_by_target.first(), &r2);
        EXPECT_EQ(b->refs_by_target.first(), &r3);
        EXPECT_EQ(b->refs_by_target.tail, &r3);

        ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &a->invocation_id), 0);
        // The key is a pointer into the unit itself, so the entry has to go before the unit's
        // memory does; otherwise the map would hash freed memory.
        ASSERT_GE(hashmap_ensure_put(&m->units_by_invocation, &id128_hash_ops, &a->invocation_id, a), 0);

        // Mounts-for paths: the prefixes that only a needs go, the shared one keeps b.
        ASSERT_GE(hashmap_ensure_put(&a->mounts_for[UNIT_MOUNT_WANTS], &string_hash_ops_free, strdup("/var//log/"),
                                     nullptr),
                  0);
        // A reference to the manager's own pointer, so that a map created by hashmap_ensure_put()
        // below is stored in the manager.
        Hashmap *&needing = m->units_needing_mounts_for[UNIT_MOUNT_WANTS];
        // Every prefix of the path has a set of the units that need it, the root as an empty
        // string. a is in all three sets and b just in the one for /var, so that is the one that
        // must remain.
        for (const char *prefix : {"", "/var", "/var/log"}) {
                Set *s = nullptr;
                ASSERT_GE(set_ensure_put(&s, nullptr, a), 0);
                if (streq(prefix, "/var")) {
                        ASSERT_GE(set_put(s, b), 0);
                }
                ASSERT_GE(hashmap_ensure_put(&needing, &string_hash_ops, strdup(prefix), s), 0);
        }

        // A path too long to cut into prefixes on the stack still leaves no entry behind.
        std::string long_path = "/" + std::string(PATH_MAX + 10, 'x');
        ASSERT_GE(hashmap_ensure_put(&a->mounts_for[UNIT_MOUNT_REQUIRES], &string_hash_ops_free,
                                     strdup(long_path.c_str()), nullptr),
                  0);
        Set *long_set = nullptr;
        ASSERT_GE(set_ensure_put(&long_set, nullptr, a), 0);
        ASSERT_GE(hashmap_ensure_put(&m->units_needing_mounts_for[UNIT_MOUNT_REQUIRES], &string_hash_ops,
                                     strdup(long_path.c_str()), long_set),
                  0);

        unit_add_to_load_queue(a);
        unit_add_to_gc_queue(a);
        unit_add_to_target_deps_queue(a);
        unit_add_to_cleanup_queue(a);
        // Added after a, so the queue is b, then a. Once a is gone, b must be both head and tail.
        unit_add_to_target_deps_queue(b);
        // The flag and the list membership have to agree, so both are set together.
        a->in_dbus_queue = true; // nobody listens in a test run: put it there by hand
        m->dbus_unit_queue.prepend(a);
        uint64_t gb = b->dependency_generation, gc = c->dependency_generation;

        unit_free(a);
        for (const char *name : {"a.service", "alias.service"})
                EXPECT_EQ(hashmap_get(m->units, name), nullptr) << name;
        EXPECT_TRUE(hashmap_isempty(m->units_by_invocation));
        EXPECT_TRUE(m->load_queue.empty());
        EXPECT_TRUE(m->cleanup_queue.empty());
        EXPECT_TRUE(m->dbus_unit_queue.empty());
        EXPECT_EQ(m->target_deps_queue.first(), b);
        EXPECT_EQ(m->target_deps_queue.tail, b);
        // Both bystanders lost a dependency and may have been queued for collection, so either is
        // accepted here, but not a.
        m->gc_unit_queue.for_each([&](Unit *x) { EXPECT_TRUE(x == b || x == c) << x->id; });
        EXPECT_EQ(m->units_per_type[UNIT_SERVICE].first(), c);

        // Both others lost their entries for a, in both directions, and saw their generation move.
        EXPECT_EQ(unit_has_dependency(b, UNIT_ATOM_REFERENCED_BY, nullptr), c);
        EXPECT_EQ(unit_has_dependency(c, UNIT_ATOM_START_REQUIRED, nullptr), nullptr);
        EXPECT_EQ(unit_has_dependency(c, UNIT_ATOM_START_OPTIONAL, nullptr), b);
        EXPECT_GT(b->dependency_generation, gb);
        EXPECT_GT(c->dependency_generation, gc);

        // The references are locals that outlive the unit, so freeing it has to clear them, or
        // they would point at freed memory. Both ends are cleared, though b and c, which held
        // them, are still alive.
        for (UnitRef *r : {&r1, &r2})
                EXPECT_TRUE(!r->source && !r->target);
        EXPECT_EQ(r3.target, b);

        EXPECT_TRUE(hashmap_isempty(m->units_needing_mounts_for[UNIT_MOUNT_REQUIRES]));
        // The root and /var/log had a as their only member and are gone with it; /var stays,
        // reduced to b.
        EXPECT_EQ(hashmap_size(needing), 1u);
        Set *var = static_cast<Set *>(hashmap_get(needing, "/var"));
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(set_size(var), 1u);
        EXPECT_TRUE(set_contains(var, b));
        void *key = nullptr;
        // Nothing else would find this entry: b lists no such path itself, so freeing b wouldn't
        // lead back to it. The removal hands out the stored key as well, because key and set were
        // both allocated by the test.
        set_free(static_cast<Set *>(hashmap_remove2(needing, "/var", &key)));
        free(key);

        unit_ref_unset(&r3);
        EXPECT_TRUE(!r3.source && !r3.target);
        EXPECT_TRUE(b->refs_by_target.empty());
        // With its last reference gone, b must be waiting for collection, unless something else
        // still keeps it.
        EXPECT_TRUE(b->in_gc_queue || !unit_may_gc(b));
        unit_ref_unset(&r3); // unset twice is nothing
}

// These accessors must look things up on each call: the active state through the merge, the slice
// name through the dependency. Undoing either has to show at once.
TEST_F(UnitTest, StateAccessorsFollowTheMergeAndTheSlice) {
        vxtest::ScriptedUnitType slices{UNIT_SLICE};
        vxtest::ContextUnitType cgroup_services{UNIT_SERVICE}; // only units with a cgroup context go in a slice
        // Only the Unit inside each larger context unit is needed here, and make_context_unit()
        // returns the outer one.
        Unit *a = &vxtest::make_context_unit(m, "a.service")->meta,
             *b = &vxtest::make_context_unit(m, "b.service")->meta;
        vxtest::scripted_answers()["b.service"].active_state = UNIT_ACTIVATING;
        a->load_state = UNIT_MERGED;
        a->merged_into = b;
        EXPECT_EQ(unit_active_state(a), UNIT_ACTIVATING); // asked of the unit merged into
        a->load_state = UNIT_STUB;
        a->merged_into = nullptr;
        // With the merge undone the question goes to a itself, which has no scripted state and so
        // counts as inactive.
        EXPECT_EQ(unit_active_state(a), UNIT_INACTIVE);
        EXPECT_STREQ(unit_sub_state_to_string(a), "scripted");
        Unit *stub = unit_new(m, sizeof(Unit));
        // A unit without a name has no type to ask, so there is no sub-state to name.
        EXPECT_EQ(unit_sub_state_to_string(stub), nullptr);
        unit_free(stub);

        EXPECT_EQ(unit_slice_name(a), nullptr);
        Unit *s = unit("s.slice");
        ASSERT_GE(unit_add_dependency(a, UNIT_IN_SLICE, s, true, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_STREQ(unit_slice_name(a), "s.slice");
        // Freeing the slice drops the dependency from a as well, so a has no slice again instead
        // of a pointer to a freed one.
        unit_free(s);
        EXPECT_EQ(unit_slice_name(a), nullptr);
        // Freed while their type is still in place.
        unit_free(a);
        unit_free(b);
}
