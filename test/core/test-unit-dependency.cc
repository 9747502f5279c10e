// The dependency store: the kinds' atoms, the rules of adding, removal by reason, template names,
// walks, snapshots, and what is left after running out of memory.
#include <gtest/gtest.h>

#include <errno.h>

#include <set>
#include <string>
#include <vector>

#include "cgroup.h"
#include "context-unit.h"
#include "death-text.h"
#include "hashmap.h"
#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"
#include "set.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// OR-ing enumerators of a plain enum gives an integer, and C++ does not convert that back by
// itself. This cast lets raw bit patterns and combined atoms be passed where the enum type is
// expected.
UnitDependencyAtom atoms(uint64_t v) {
        return static_cast<UnitDependencyAtom>(v);
}

// The lookup from atom bits back to a kind has an answer when the bits belong to a single kind.
// The table gives both a kind's identifying bits and its full value where both work, and the loop
// below it covers the kinds that have one bit to themselves.
TEST(UnitDependencyAtomTest, FromUniqueAtom) {
        struct Case {
                uint64_t atom;
                UnitDependency want;
        };
        // The full values overlap heavily. 0x1008a1 is the Requires value 0x100821 plus 0x80, and
        // that extra bit is what makes it BindsTo. In the same way 0x268040 is the RequiredBy
        // value 0x248040 plus 0x20000, which gives RequisiteOf. Without the extra bit the value
        // fits several kinds and the answer is invalid, so giving a kind new atoms can change
        // which rows here still hold.
        const Case cases[] = {
                {0x4, UNIT_REQUISITE},
                {0x100024, UNIT_REQUISITE},
                {0x8, UNIT_CONFLICTS},
                {0x2008, UNIT_CONFLICTS},
                {0x10, UNIT_CONFLICTED_BY},
                {0x10000, UNIT_CONFLICTED_BY},
                {0x12010, UNIT_CONFLICTED_BY},
                {0x80, UNIT_BINDS_TO},
                {0x1008a1, UNIT_BINDS_TO},
                {0x100, UNIT_BOUND_BY},
                {0x24c140, UNIT_BOUND_BY},
                {0x200, UNIT_UPHELD_BY},
                {0x200240, UNIT_UPHELD_BY},
                {0x400, UNIT_UPHOLDS},
                {0x100c22, UNIT_UPHOLDS},
                {0x1000, UNIT_WANTS},
                {0x101022, UNIT_WANTS},
                {0x20000, UNIT_REQUISITE_OF},
                {0x268040, UNIT_REQUISITE_OF},
                {0x80000, UNIT_PROPAGATES_STOP_TO},
                {0x84000, UNIT_PROPAGATES_STOP_TO},
                // The full values of kinds that share all their bits with others identify nothing.
                {0x100821, _UNIT_DEPENDENCY_INVALID}, // Requires
                {0x100000, _UNIT_DEPENDENCY_INVALID}, // PartOf
                {0x248040, _UNIT_DEPENDENCY_INVALID}, // RequiredBy
                {0x200040, _UNIT_DEPENDENCY_INVALID}, // WantedBy
                {0x40000, _UNIT_DEPENDENCY_INVALID},  // ConsistsOf
                {0, _UNIT_DEPENDENCY_INVALID},
                {0x1, _UNIT_DEPENDENCY_INVALID},
                {0x3, _UNIT_DEPENDENCY_INVALID},
                {UINT64_C(1) << 36, _UNIT_DEPENDENCY_INVALID},
                {0xc000000, _UNIT_DEPENDENCY_INVALID}, // Before and After together
        };
        // The trace prints the atom in decimal, so convert it to hex to find the failing row in
        // the table.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.atom);
                EXPECT_EQ(unit_dependency_from_unique_atom(atoms(c.atom)), c.want);
        }
        // Bits 22 to 35 each name the one kind that carries exactly that bit.
        for (unsigned bit = 22; bit <= 35; bit++) {
                SCOPED_TRACE(bit);
                // This is a round trip: the bit gives a kind, and that kind's atom must be the
                // same bit with nothing added. Bit 36, the first one past this range, is expected
                // to be invalid in the table above.
                UnitDependency d = unit_dependency_from_unique_atom(atoms(UINT64_C(1) << bit));
                ASSERT_GE(d, 0);
                EXPECT_EQ(unit_dependency_to_atom(d), UINT64_C(1) << bit);
        }
        // Both ends just outside the valid range, the negative invalid value and the
        // one-past-the-end value, must give the invalid atom instead of reading past a table.
        EXPECT_EQ(unit_dependency_to_atom(_UNIT_DEPENDENCY_INVALID), _UNIT_DEPENDENCY_ATOM_INVALID);
        EXPECT_EQ(unit_dependency_to_atom(_UNIT_DEPENDENCY_MAX), _UNIT_DEPENDENCY_ATOM_INVALID);
        // A valid kind may carry no atoms at all. Zero is therefore a proper result here, distinct
        // from the invalid atom, and it is also why looking up atom 0 cannot name a kind.
        EXPECT_EQ(unit_dependency_to_atom(UNIT_RELOAD_PROPAGATED_FROM), 0u);
        // The inverse is the kind written on the other unit. A symmetric kind is its own inverse,
        // while the slice kinds come as a pair.
        EXPECT_EQ(unit_dependency_inverse(UNIT_JOINS_NAMESPACE_OF), UNIT_JOINS_NAMESPACE_OF);
        EXPECT_EQ(unit_dependency_inverse(UNIT_SLICE_OF), UNIT_IN_SLICE);
}

TEST(UnitDependencyAtomTest, MountDependencyTypes) {
        EXPECT_STREQ(unit_mount_dependency_type_to_string(UNIT_MOUNT_WANTS), "WantsMountsFor");
        EXPECT_EQ(unit_mount_dependency_type_from_string("RequiresMountsFor"), UNIT_MOUNT_REQUIRES);
        // The lookup is case sensitive, so a lowercased name is not recognised.
        EXPECT_EQ(unit_mount_dependency_type_from_string("requiresmountsfor"), _UNIT_MOUNT_DEPENDENCY_TYPE_INVALID);
        EXPECT_EQ(unit_mount_dependency_type_to_dependency_type(UNIT_MOUNT_WANTS), UNIT_WANTS);
        EXPECT_EQ(unit_mount_dependency_type_to_dependency_type(UNIT_MOUNT_REQUIRES), UNIT_REQUIRES);
        EXPECT_EQ(unit_mount_dependency_type_to_dependency_type(_UNIT_MOUNT_DEPENDENCY_TYPE_INVALID),
                  _UNIT_DEPENDENCY_INVALID);
}

// The unit types are members so that they exist before SetUp creates the manager and are destroyed
// after TearDown has freed it. Their settings drive the add rules: devices cannot fail, timers can
// trigger, and the slice and scope units count as cgroup units while the scripted ones do not.
struct UnitDependencyTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType devices{UNIT_DEVICE, /* can_fail= */ false};
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ContextUnitType scopes{UNIT_SCOPE};
        // The null start gives TearDown a defined value even if SetUp fails, because googletest
        // still runs TearDown then.
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override {
                // The countdown lives outside the fixture, so it is disarmed before the manager is
                // freed. A leftover value would make allocations fail during teardown or in a
                // later test.
                hashmap_fail_alloc_countdown = 0;
                manager_free(m);
        }

        // A multiset keeps duplicates, which matters because a unit can be listed more than once.
        // The ids are copied into strings, so the result does not depend on the array afterwards.
        static std::multiset<std::string> ids(Unit **array, int n) {
                std::multiset<std::string> s;
                for (int i = 0; i < n; i++)
                        s.insert(array[i]->id);
                return s;
        }
};

// The add call has three outcomes: 1 when something new was stored, 0 when the request is ignored,
// and -EINVAL when it is refused. Ignored and refused requests must leave both units exactly as
// they were.
TEST_F(UnitDependencyTest, AddRules) {
        struct Case {
                const char *from;
                UnitDependency d;
                const char *to;
                int want;
                const char *message; // NULL: nothing about it is logged
        };
        // The rows run in order on the same units, so what an accepted row stores is still there
        // for the next ones. Triggers= from t.timer to a.service and then TriggeredBy= from
        // a.service to t.timer both give 1: they describe the same link, but the second sets the
        // origin half on a.service, where the first had set the destination half.
        const Case cases[] = {
                {"a.service", UNIT_AFTER, "a.service", 0, "Dependency After=a.service is dropped."},
                {"a.service", UNIT_CONFLICTS, "a.service", 0, "Dependency Conflicts=a.service is dropped."},
                {"a.service", UNIT_WANTS, "a.service", 0, nullptr},
                {"a.service", UNIT_BEFORE, "d.device", 0,
                 "Dependency Before=d.device ignored (.device units cannot be delayed)"},
                {"d.device", UNIT_ON_FAILURE, "a.service", 0,
                 "Requested dependency OnFailure=a.service ignored (device units cannot fail)."},
                {"a.service", UNIT_TRIGGERS, "b.service", -EINVAL,
                 "Requested dependency Triggers=b.service refused (service units cannot trigger other units)."},
                {"a.service", UNIT_TRIGGERED_BY, "b.service", -EINVAL,
                 "Requested dependency TriggeredBy=b.service refused (service units cannot trigger other units)."},
                {"c.scope", UNIT_IN_SLICE, "b.service", -EINVAL,
                 "Requested dependency Slice=b.service refused (b.service is not a slice unit)."},
                {"a.service", UNIT_IN_SLICE, "s.slice", -EINVAL,
                 "Requested dependency Slice=s.slice refused (a.service is not a cgroup unit)."},
                {"b.service", UNIT_SLICE_OF, "c.scope", -EINVAL,
                 "Requested dependency SliceOf=c.scope refused (b.service is not a slice unit)."},
                {"s.slice", UNIT_SLICE_OF, "a.service", -EINVAL,
                 "Requested dependency SliceOf=a.service refused (a.service is not a cgroup unit)."},
                {"t.timer", UNIT_TRIGGERS, "a.service", 1, nullptr},
                {"a.service", UNIT_TRIGGERED_BY, "t.timer", 1, nullptr},
                {"c.scope", UNIT_IN_SLICE, "s.slice", 1, nullptr},
                {"a.service", UNIT_AFTER, "d.device", 1, nullptr},
                {"a.service", UNIT_ON_FAILURE, "b.service", 1, nullptr},
        };
        for (const char *n : {"a.service", "b.service", "d.device", "t.timer"})
                ASSERT_NE(vxtest::make_unit(m, n), nullptr);
        for (const char *n : {"s.slice", "c.scope"})
                ASSERT_NE(vxtest::make_context_unit(m, n), nullptr);

        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.from) + " " + unit_dependency_to_string(c.d) + "=" + c.to);
                Unit *u = manager_get_unit(m, c.from), *o = manager_get_unit(m, c.to);
                // The generations are read before the call, so that a rejected request can be
                // shown not to have touched either unit.
                uint64_t gu = u->dependency_generation, go = o->dependency_generation;
                int r = 0;
                std::string log =
                        vxtest::capture_log([&] { r = unit_add_dependency(u, c.d, o, false, UNIT_DEPENDENCY_FILE); });
                EXPECT_EQ(r, c.want);
                // When no message is expected, the search text leaves out the first letter so that
                // it matches both "Dependency" and "dependency" in the log.
                if (c.message)
                        EXPECT_LOGGED(log, c.message);
                else
                        EXPECT_EQ(log.find("ependency"), std::string::npos) << log;
                // A link is stored twice. The unit that asked for it holds the reason in its
                // origin mask, and the other unit holds the same reason in its destination mask
                // under the inverse kind.
                UnitDependencyInfo i = unit_dependency_info(u, c.d, o);
                if (c.want > 0) {
                        EXPECT_EQ(i.origin_mask, UNIT_DEPENDENCY_FILE);
                        EXPECT_EQ(unit_dependency_info(o, unit_dependency_inverse(c.d), u).destination_mask,
                                  UNIT_DEPENDENCY_FILE);
                } else {
                        // An absent entry reads as two zero masks, so one check on the OR of both
                        // covers each half.
                        EXPECT_EQ(i.origin_mask | i.destination_mask, 0);
                        EXPECT_EQ(u->dependency_generation, gu);
                        EXPECT_EQ(o->dependency_generation, go);
                }
        }
}

// Reasons accumulate as bits on an existing link. The return value and the generation counters
// tell whether a call really added a bit.
TEST_F(UnitDependencyTest, MasksAndReferences) {
        Unit *a = vxtest::make_unit(m, "a.service"), *b = vxtest::make_unit(m, "b.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
        uint64_t ga = a->dependency_generation, gb = b->dependency_generation;
        // Repeating an identical request adds no bit, so it returns 0 and leaves both generations
        // alone. Walks rely on the counter to notice changes, so a needless bump would disturb
        // them.
        EXPECT_EQ(unit_add_dependency(a, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_EQ(a->dependency_generation, ga);
        EXPECT_EQ(b->dependency_generation, gb);

        // The pair already exists, but the Default reason is new, so the result is 1 and the mask
        // becomes File|Default. The true argument also records a References link, which carries
        // just this call's reason and not the earlier File one.
        EXPECT_EQ(unit_add_dependency(a, UNIT_WANTS, b, true, UNIT_DEPENDENCY_DEFAULT), 1);
        EXPECT_EQ(unit_dependency_info(a, UNIT_WANTS, b).origin_mask, UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_WANTED_BY, a).destination_mask,
                  UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(a, UNIT_REFERENCES, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REFERENCED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_GT(a->dependency_generation, ga);
        EXPECT_GT(b->dependency_generation, gb);

        // Both kinds at once; a negative kind is skipped.
        EXPECT_EQ(unit_add_two_dependencies(a, UNIT_AFTER, UNIT_REQUIRES, b, false, UNIT_DEPENDENCY_IMPLICIT), 1);
        EXPECT_EQ(unit_dependency_info(b, UNIT_BEFORE, a).destination_mask, UNIT_DEPENDENCY_IMPLICIT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_REQUIRED_BY, a).destination_mask, UNIT_DEPENDENCY_IMPLICIT);
        // The After link was stored with the same reason by the call above and the invalid kind is
        // skipped, so nothing is new and the result is 0.
        EXPECT_EQ(
                unit_add_two_dependencies(a, _UNIT_DEPENDENCY_INVALID, UNIT_AFTER, b, false, UNIT_DEPENDENCY_IMPLICIT),
                0);

        // The merge-time update ORs both halves and says whether anything was new.
        Hashmap *h = unit_get_dependency_hashmap_per_type(a, UNIT_WANTS);
        ASSERT_NE(h, nullptr);
        // The origin half already contains File, so OR-ing it in again changes nothing. The next
        // call puts Path in the destination half, which was empty until then, and so reports 1.
        EXPECT_EQ(unit_per_dependency_type_hashmap_update(h, b, UNIT_DEPENDENCY_FILE, UnitDependencyMask(0)), 0);
        EXPECT_EQ(unit_per_dependency_type_hashmap_update(h, b, UnitDependencyMask(0), UNIT_DEPENDENCY_PATH), 1);
        EXPECT_EQ(unit_dependency_info(a, UNIT_WANTS, b).destination_mask, UNIT_DEPENDENCY_PATH);
}

// The links are chosen so that removing File meets each case: Wants= on b keeps Default, both
// After= links lose their last reason, and Before= on c never had File.
TEST_F(UnitDependencyTest, RemoveByReason) {
        Unit *a = vxtest::make_unit(m, "a.service"), *b = vxtest::make_unit(m, "b.service"),
             *c = vxtest::make_unit(m, "c.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, false,
                                      UnitDependencyMask(UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_DEFAULT)),
                  1);
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, c, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(a, UNIT_BEFORE, c, false, UNIT_DEPENDENCY_MOUNTINFO), 1);

        uint64_t ga = a->dependency_generation, gb = b->dependency_generation;
        // An empty mask matches no reason, so the call must not even bump the generation.
        unit_remove_dependencies(a, UnitDependencyMask(0));
        EXPECT_EQ(a->dependency_generation, ga);

        unit_remove_dependencies(a, UNIT_DEPENDENCY_FILE);
        // Kept with the reason left, on both sides.
        EXPECT_EQ(unit_dependency_info(a, UNIT_WANTS, b).origin_mask, UNIT_DEPENDENCY_DEFAULT);
        EXPECT_EQ(unit_dependency_info(b, UNIT_WANTED_BY, a).destination_mask, UNIT_DEPENDENCY_DEFAULT);
        // Gone on both sides, and the emptied maps with them.
        EXPECT_EQ(unit_get_dependency_hashmap_per_type(a, UNIT_AFTER), nullptr);
        EXPECT_EQ(unit_get_dependency_hashmap_per_type(b, UNIT_BEFORE), nullptr);
        EXPECT_EQ(unit_dependency_info(c, UNIT_BEFORE, a).destination_mask, 0);
        // Another reason is left alone.
        EXPECT_EQ(unit_dependency_info(a, UNIT_BEFORE, c).origin_mask, UNIT_DEPENDENCY_MOUNTINFO);
        EXPECT_EQ(unit_dependency_info(c, UNIT_AFTER, a).destination_mask, UNIT_DEPENDENCY_MOUNTINFO);

        EXPECT_GT(a->dependency_generation, ga);
        EXPECT_GT(b->dependency_generation, gb);
        // Losing a link can leave a unit without anything that needs it, so the units at the far
        // ends must be queued for a garbage collection check.
        EXPECT_TRUE(b->in_gc_queue);
        EXPECT_TRUE(c->in_gc_queue);
}

TEST_F(UnitDependencyTest, TemplateNames) {
        Unit *foo = vxtest::make_unit(m, "foo.service"), *inst = vxtest::make_unit(m, "x@one.service");
        ASSERT_EQ(unit_add_dependency_by_name(foo, UNIT_WANTS, "bar@.service", false, UNIT_DEPENDENCY_FILE), 1);
        Unit *bar_foo = manager_get_unit(m, "bar@foo.service");
        ASSERT_NE(bar_foo, nullptr);
        // The lookup goes by atom, not by kind, and returns the unit it found. Wants= carries the
        // optional start atom, which is why it is found here.
        EXPECT_EQ(unit_has_dependency(foo, UNIT_ATOM_START_OPTIONAL, bar_foo), bar_foo);

        ASSERT_EQ(unit_add_two_dependencies_by_name(inst, UNIT_WANTS, UNIT_AFTER, "bar@.service", false,
                                                    UNIT_DEPENDENCY_FILE),
                  1);
        Unit *bar_one = manager_get_unit(m, "bar@one.service");
        ASSERT_NE(bar_one, nullptr);
        EXPECT_EQ(unit_has_dependency(inst, UNIT_ATOM_START_OPTIONAL, bar_one), bar_one);
        EXPECT_EQ(unit_has_dependency(inst, UNIT_ATOM_AFTER, bar_one), bar_one);

        // Other names are used as they are.
        ASSERT_EQ(unit_add_dependency_by_name(foo, UNIT_AFTER, "baz@two.service", false, UNIT_DEPENDENCY_FILE), 1);
        EXPECT_NE(manager_get_unit(m, "baz@two.service"), nullptr);

        // A manager that ignores dependencies does not even load the other unit.
        m->test_run = ManagerTestRunFlags(m->test_run | MANAGER_TEST_RUN_IGNORE_DEPENDENCIES);
        // The result is 0, not an error, so callers carry on as if the link had already been
        // there.
        EXPECT_EQ(unit_add_dependency_by_name(foo, UNIT_WANTS, "qux.service", false, UNIT_DEPENDENCY_FILE), 0);
        EXPECT_EQ(manager_get_unit(m, "qux.service"), nullptr);
}

TEST_F(UnitDependencyTest, Walks) {
        Unit *a = vxtest::make_unit(m, "a.service"), *b = vxtest::make_unit(m, "b.service"),
             *c = vxtest::make_unit(m, "c.service"), *d = vxtest::make_unit(m, "d.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(a, UNIT_AFTER, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(a, UNIT_REQUIRES, c, false, UNIT_DEPENDENCY_FILE), 1);

        // A unit reached through two matching kinds is visited and listed once per kind.
        std::multiset<std::string> seen;
        // Wants= and After= both lead to b.service and Requires= leads to c.service, which makes
        // three visits for two units. A body that must act once per unit has to handle the repeats
        // itself.
        unit_foreach_dependency_plain(a, atoms(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_AFTER | UNIT_ATOM_START_REQUIRED),
                                      [&](Unit *o) {
                                              seen.insert(o->id);
                                              return true;
                                      });
        EXPECT_EQ(seen, (std::multiset<std::string>{"b.service", "b.service", "c.service"}));
        Unit **array = nullptr;
        int n = unit_get_dependency_array(a, atoms(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_AFTER), &array);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(ids(array, n), (std::multiset<std::string>{"b.service", "b.service"}));
        // The caller owns the returned array and releases it with free(); the units in it still
        // belong to the manager.
        free(array);
        // A null other unit asks for any match: there is none for Before, and c.service for the
        // required start atom. Naming b.service narrows the question, and b.service is not reached
        // through that atom.
        EXPECT_EQ(unit_has_dependency(a, UNIT_ATOM_BEFORE, nullptr), nullptr);
        EXPECT_EQ(unit_has_dependency(a, UNIT_ATOM_START_REQUIRED, nullptr), c);
        EXPECT_EQ(unit_has_dependency(a, UNIT_ATOM_START_REQUIRED, b), nullptr);

        // A restarting walk whose body adds a dependency starts over and finishes, seeing the new one.
        seen.clear();
        // The flag limits the body to one add. After the restart a second add would find the link
        // present and return 0, failing the check inside the body.
        bool added = false;
        EXPECT_TRUE(unit_foreach_dependency_restarting(a, UNIT_ATOM_START_OPTIONAL, [&](Unit *o) {
                seen.insert(o->id);
                if (!added) {
                        added = true;
                        EXPECT_EQ(unit_add_dependency(a, UNIT_WANTS, d, false, UNIT_DEPENDENCY_FILE), 1);
                }
                return true;
        }));
        // Only d.service is counted, since units visited before the restart may be visited again.
        // A body for this kind of walk must therefore tolerate repeated calls for the same unit.
        EXPECT_EQ(seen.count("d.service"), 1u);

        // A plain walk whose body does the same stops the process.
        Unit *e = vxtest::make_unit(m, "e.service");
        // The statement runs in a child process, so the link to e.service is never added to the
        // units of the test itself. The plain walk notices the changed generation and asserts,
        // because the map under it may have been reallocated.
        EXPECT_DEATH(unit_foreach_dependency_plain(a, UNIT_ATOM_START_OPTIONAL,
                                                   [&](Unit *) {
                                                           (void) unit_add_dependency(a, UNIT_WANTS, e, false,
                                                                                      UNIT_DEPENDENCY_FILE);
                                                           return true;
                                                   }),
                     vxtest::assertion_failed("dependencies of a unit changed during a plain walk over them"));
}

// The set follows just the atoms it is given, across units: a.service leads to b.service through
// Wants= and from there to c.service through Requires=.
TEST_F(UnitDependencyTest, TransitiveSet) {
        Unit *a = vxtest::make_unit(m, "a.service"), *b = vxtest::make_unit(m, "b.service"),
             *c = vxtest::make_unit(m, "c.service"), *x = vxtest::make_unit(m, "x.service");
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(b, UNIT_REQUIRES, c, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(b, UNIT_AFTER, x, false, UNIT_DEPENDENCY_FILE), 1); // not followed
        auto members = [&](Unit *start) {
                Set *s = nullptr;
                // EXPECT is used because a googletest ASSERT returns without a value, which does
                // not compile in a lambda that returns one.
                EXPECT_EQ(unit_get_transitive_dependency_set(
                                  start, atoms(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_START_REQUIRED), &s),
                          0);
                std::set<std::string> ids;
                void *p;
                Iterator i = ITERATOR_FIRST;
                while (set_iterate(s, &i, &p))
                        ids.insert(static_cast<Unit *>(p)->id);
                set_free(s);
                return ids;
        };
        EXPECT_EQ(members(a), (std::set<std::string>{"b.service", "c.service"}));
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, a, false, UNIT_DEPENDENCY_FILE), 1);
        // The new link closes the cycle a, b, c, a. The search must still end, and the start unit
        // now belongs to the result because it is reached again through a link.
        EXPECT_EQ(members(a), (std::set<std::string>{"a.service", "b.service", "c.service"}));
        // The one link of x.service is the inverse of an ordering link, which is not among the
        // atoms followed, so the set is empty.
        EXPECT_EQ(members(x), std::set<std::string>{});
}

// Every allocation of the store's tables fails in turn: each failure leaves no half-written pair. The
// other unit's map is filled to sizes around its growths, so that some failures hit its side after the
// unit's own side was written.
TEST_F(UnitDependencyTest, OutOfMemoryRollsBack) {
        Unit *a = vxtest::make_unit(m, "a.service"), *b = vxtest::make_unit(m, "b.service");
        // This link gives a.service a Wants map that stays for the whole test, because its File
        // reason survives the removals of Default below. The add under test then finds that map in
        // place, leaving more of the failures to the other unit's side.
        ASSERT_EQ(unit_add_dependency(a, UNIT_WANTS, vxtest::make_unit(m, "w.service"), false, UNIT_DEPENDENCY_FILE),
                  1);
        unsigned rolled_back = 0;
        for (unsigned fillers = 0; fillers < 40; fillers++) {
                SCOPED_TRACE(fillers);
                std::string name = "f" + std::to_string(fillers) + ".service";
                // Each round after the first adds one more File link to b.service, so its WantedBy
                // map holds as many fillers as the round number, from 0 up to 39.
                if (fillers > 0) {
                        ASSERT_EQ(unit_add_dependency(vxtest::make_unit(m, name.c_str()), UNIT_WANTS, b, false,
                                                      UNIT_DEPENDENCY_FILE),
                                  1);
                }
                // The k-th allocation fails, with k rising until the add gets through. If an add
                // needs two allocations, k = 1 and k = 2 give -ENOMEM, and k = 3 leaves the
                // countdown at 1 and succeeds.
                for (unsigned k = 1;; k++) {
                        SCOPED_TRACE(k);
                        uint64_t ga = a->dependency_generation;
                        hashmap_fail_alloc_countdown = k;
                        int r = unit_add_dependency(a, UNIT_WANTS, b, false, UNIT_DEPENDENCY_DEFAULT);
                        // Whether the failure was hit has to be read before the countdown is
                        // cleared, and clearing comes before the checks so that nothing they call
                        // can fail on purpose.
                        bool reached = hashmap_fail_alloc_countdown == 0;
                        hashmap_fail_alloc_countdown = 0;
                        if (r == 1) {
                                EXPECT_FALSE(reached); // the add succeeded before the countdown ran out
                                // The pair is removed again so that the next round starts without
                                // it. Only the Default reason goes, so the fillers and the link to
                                // w.service stay.
                                unit_remove_dependencies(a, UNIT_DEPENDENCY_DEFAULT);
                                break;
                        }
                        ASSERT_EQ(r, -ENOMEM);
                        EXPECT_EQ(unit_dependency_info(a, UNIT_WANTS, b).origin_mask, 0);
                        EXPECT_EQ(unit_dependency_info(b, UNIT_WANTED_BY, a).destination_mask, 0);
                        // A failed add that still moved the generation had written one side and
                        // taken it back. Counting these shows that the rollback path really ran,
                        // which the final check demands; failures before the first write would
                        // pass the other checks without proving anything.
                        if (a->dependency_generation != ga)
                                rolled_back++;
                        // The loop has no end condition of its own, so this bound stops it if the
                        // add keeps failing.
                        ASSERT_LT(k, 10u);
                }
        }
        EXPECT_GT(rolled_back, 0u);
}

// Links are set up in both directions, some asked for by c.scope and one by b.service, because
// freeing must clear the far side whichever unit asked.
TEST_F(UnitDependencyTest, FreeDependencies) {
        Unit *s = &vxtest::make_context_unit(m, "s.slice")->meta, *c = &vxtest::make_context_unit(m, "c.scope")->meta;
        Unit *b = vxtest::make_unit(m, "b.service");
        ASSERT_EQ(unit_add_dependency(c, UNIT_IN_SLICE, s, true, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(c, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 1);
        ASSERT_EQ(unit_add_dependency(b, UNIT_AFTER, c, false, UNIT_DEPENDENCY_FILE), 1);
        // Setting up the slice may have queued it already. Taking it out first means the final
        // check can pass only if freeing the links queues it again.
        unit_remove_from_cgroup_realize_queue(s);
        uint64_t gb = b->dependency_generation, gs = s->dependency_generation, gc = c->dependency_generation;

        // This drops the links but not the unit, so c can still be read below.
        unit_free_dependencies(c);
        EXPECT_EQ(c->dependencies, nullptr);
        EXPECT_GT(c->dependency_generation, gc);
        for (Unit *o : {b, s}) {
                SCOPED_TRACE(o->id);
                // c.scope was the sole partner of both units, so no kind may keep a map, not even
                // the inverse and reference kinds that were added implicitly.
                for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++)
                        EXPECT_EQ(unit_get_dependency_hashmap_per_type(o, static_cast<UnitDependency>(k)), nullptr);
                EXPECT_TRUE(o->in_gc_queue);
        }
        EXPECT_GT(b->dependency_generation, gb);
        EXPECT_GT(s->dependency_generation, gs);
        // A slice that loses a member has to have its cgroup settings looked at again, so removing
        // the link must queue it.
        EXPECT_TRUE(s->in_cgroup_realize_queue);
}

} // namespace
