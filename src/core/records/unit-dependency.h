// Dependencies between units: the store each unit keeps of them, and walks over it by atom.
#pragma once

#include <stdint.h>

#include "log.h"
#include "set.h"
#include "unit-dependency-atom.h"
#include "unit.h"

#define MAX_FOREACH_DEPENDENCY_RESTART 100000u

extern "C" {

const char *unit_mount_dependency_type_to_string(UnitMountDependencyType t) _const_;
UnitMountDependencyType unit_mount_dependency_type_from_string(const char *s) _pure_;
// Wants or Requires; -EINVAL (as a value) for an invalid type.
UnitDependency unit_mount_dependency_type_to_dependency_type(UnitMountDependencyType t) _const_;

// 1 when something was added, 0 when nothing changed or the request is ignored, -EINVAL for a refused
// kind, -ENOMEM (nothing half-written).
int unit_add_dependency(Unit *u, UnitDependency d, Unit *other, bool add_reference, UnitDependencyMask mask);
// Either kind may be negative (skipped), not both. The first error ends it.
int unit_add_two_dependencies(Unit *u, UnitDependency d, UnitDependency e, Unit *other, bool add_reference,
                              UnitDependencyMask mask);
// As above, on the unit loaded by name. A template name takes u's instance, else u's prefix. 0 without
// doing anything when the manager ignores dependencies; the load's error.
int unit_add_dependency_by_name(Unit *u, UnitDependency d, const char *name, bool add_reference,
                                UnitDependencyMask mask);
int unit_add_two_dependencies_by_name(Unit *u, UnitDependency d, UnitDependency e, const char *name, bool add_reference,
                                      UnitDependencyMask mask);
// The default dependencies of a unit the boot waits for through target (a socket or path unit): Before=
// target; on the system manager After= and Requires= sysinit.target; Before= and Conflicts=
// shutdown.target. 0 or the first error.
int unit_add_default_target_dependencies(Unit *u, const char *target);

// Stores one dependency on both sides: bit 0 set when u's side changed, bit 1 when other's did; -ENOMEM
// with u's side as it was.
int unit_add_dependency_impl(Unit *u, UnitDependency d, Unit *other, UnitDependencyMask mask);
// ORs both masks into other's entry of a kind's map, making it: 1 after a change, 0 when nothing was
// new, -ENOMEM.
int unit_per_dependency_type_hashmap_update(Hashmap *per_type, Unit *other, UnitDependencyMask origin_mask,
                                            UnitDependencyMask destination_mask);
// The map of kind d of u, NULL while it has none.
Hashmap *unit_get_dependency_hashmap_per_type(const Unit *u, UnitDependency d);
// Sets u's index of maps by kind from its map of kinds, after code that changed that map directly.
void unit_dependency_maps_refresh(Unit *u);
// Writes other's existing entry of a kind's map, removing it when both masks are empty.
void unit_update_dependency_mask(Hashmap *per_type, Unit *other, UnitDependencyInfo info);

// Takes the reasons in mask off every dependency of u, dropping those left without one.
void unit_remove_dependencies(Unit *u, UnitDependencyMask mask);
// Drops every dependency of u on both sides, queuing the other units for collection checks and u's
// slice's family for cgroup realization.
void unit_free_dependencies(Unit *u);

// With other NULL: the first unit reached through atom, else NULL; with other: other when reached.
Unit *unit_has_dependency(Unit *u, UnitDependencyAtom atom, Unit *other);
// A snapshot of the units reached through atom, in walk order and one entry per kind and unit (a unit
// reached through two matching kinds is there twice): the count (the caller frees *ret), or -ENOMEM.
int unit_get_dependency_array(Unit *u, UnitDependencyAtom atom, Unit ***ret);
// Every unit reachable through atom from u and from each unit found; u only when a cycle leads back.
// 0 with the set (the caller frees it), -ENOMEM.
int unit_get_transitive_dependency_set(Unit *u, UnitDependencyAtom atom, Set **ret);
// The entry of other in u's map of kind d; zero masks when there is none.
UnitDependencyInfo unit_dependency_info(Unit *u, UnitDependency d, Unit *other);

} // extern "C"

namespace unit_dependency_walk {

// Kinds are keys of the per-unit map, shifted so that none is the NULL key.
inline const void *kind_key(UnitDependency d) {
        return reinterpret_cast<const void *>(static_cast<uintptr_t>(d) + 1);
}

inline UnitDependency kind_of_key(const void *key) {
        return static_cast<UnitDependency>(reinterpret_cast<uintptr_t>(key) - 1);
}

// The map of u's dependencies of kind d, or NULL when it has none (the unit's index of its maps).
inline Hashmap *kind_map(const Unit *u, UnitDependency d) {
        return u->dependency_maps[d];
}

// The kinds whose loss changes what happens when: a dependency of a unit on itself that is dropped
// is worth a warning for these.
bool kind_drops_self_loudly(UnitDependency d);

// One pass over the units reached from u through atom. f returns false to stop; moved() is asked after
// each call and ends the pass when it answers true. Returns false when f stopped it.
template <class F, class Moved>
bool pass(Unit *u, UnitDependencyAtom atom, UnitDependency unique, F &f, Moved &&moved) {
        if (unique >= 0) {
                // One kind answers: straight to its map.
                Hashmap *h = kind_map(u, unique);
                Iterator i = ITERATOR_FIRST;
                const void *key;
                while (h && hashmap_iterate(h, &i, nullptr, &key)) {
                        if (!f(static_cast<Unit *>(const_cast<void *>(key))))
                                return false;
                        if (moved())
                                return true;
                }
                return true;
        }
        Iterator k = ITERATOR_FIRST;
        void *value;
        const void *kind;
        while (hashmap_iterate(u->dependencies, &k, &value, &kind)) {
                if (!(unit_dependency_to_atom(kind_of_key(kind)) & atom))
                        continue;
                Hashmap *h = static_cast<Hashmap *>(value);
                Iterator i = ITERATOR_FIRST;
                const void *key;
                while (hashmap_iterate(h, &i, nullptr, &key)) {
                        if (!f(static_cast<Unit *>(const_cast<void *>(key))))
                                return false;
                        if (moved())
                                return true;
                }
        }
        return true;
}

} // namespace unit_dependency_walk

// Calls f(other) for each unit reached from u through atom, once per matching kind, until f returns
// false. f must not change u's dependencies: that stops the process. Code that changes them takes a
// snapshot (unit_get_dependency_array) or walks with unit_foreach_dependency_restarting().
template <class F>
void unit_foreach_dependency_plain(Unit *u, UnitDependencyAtom atom, F f) {
        const uint64_t generation = u->dependency_generation;
        (void) unit_dependency_walk::pass(u, atom, unit_dependency_from_unique_atom(atom), f, [&] {
                assert_message_se(u->dependency_generation == generation,
                                  "dependencies of a unit changed during a plain walk over them");
                return false;
        });
}

// As unit_foreach_dependency_plain(), but when f changes u's dependencies the walk starts over from the
// beginning, at most MAX_FOREACH_DEPENDENCY_RESTART times. Returns false when the walk was given up.
template <class F>
bool unit_foreach_dependency_restarting(Unit *u, UnitDependencyAtom atom, F f) {
        UnitDependency unique = unit_dependency_from_unique_atom(atom);
        for (unsigned start = 0; start < MAX_FOREACH_DEPENDENCY_RESTART; start++) {
                const uint64_t generation = u->dependency_generation;
                bool moved = false;
                if (!unit_dependency_walk::pass(u, atom, unique, f,
                                                [&] { return moved = u->dependency_generation != generation; }))
                        return true;
                if (!moved)
                        return true;
        }
        return false;
}
