// Dependencies between units: the kinds' behaviour bits (atoms), the store each unit keeps of them,
// and walks over it.
#pragma once

#include <stdint.h>

#include "unit.h"

typedef enum UnitDependencyAtom : uint64_t {
        UNIT_ATOM_START_REQUIRED = UINT64_C(1) << 0,
        UNIT_ATOM_START_OPTIONAL = UINT64_C(1) << 1,
        UNIT_ATOM_VERIFY_ACTIVE = UINT64_C(1) << 2,
        UNIT_ATOM_STOP_REQUIRED = UINT64_C(1) << 3,
        UNIT_ATOM_STOP_OPTIONAL = UINT64_C(1) << 4,
        UNIT_ATOM_QUEUE_UNNEEDED_CHECK = UINT64_C(1) << 5,
        UNIT_ATOM_KEEPS_NEEDED = UINT64_C(1) << 6,
        UNIT_ATOM_BOUND_TO = UINT64_C(1) << 7,
        UNIT_ATOM_QUEUE_BOUND_CHECK = UINT64_C(1) << 8,
        UNIT_ATOM_UPHELD = UINT64_C(1) << 9,
        UNIT_ATOM_QUEUE_UPHELD_CHECK = UINT64_C(1) << 10,
        UNIT_ATOM_RETRO_START_REPLACE = UINT64_C(1) << 11,
        UNIT_ATOM_RETRO_START_FAIL = UINT64_C(1) << 12,
        UNIT_ATOM_RETRO_STOP_ON_START = UINT64_C(1) << 13,
        UNIT_ATOM_RETRO_STOP_ON_STOP = UINT64_C(1) << 14,
        UNIT_ATOM_FAIL_WITH_START = UINT64_C(1) << 15,
        UNIT_ATOM_FAIL_WITH_STOP = UINT64_C(1) << 16,
        UNIT_ATOM_FAIL_WITH_INACTIVE_START = UINT64_C(1) << 17,
        UNIT_ATOM_FOLLOW_STOP = UINT64_C(1) << 18,
        UNIT_ATOM_FOLLOW_STOP_GRACEFUL = UINT64_C(1) << 19,
        UNIT_ATOM_QUEUE_TARGET_DEFAULTS = UINT64_C(1) << 20,
        UNIT_ATOM_TARGET_DEFAULTS = UINT64_C(1) << 21,
        UNIT_ATOM_ON_FAILURE = UINT64_C(1) << 22,
        UNIT_ATOM_ON_SUCCESS = UINT64_C(1) << 23,
        UNIT_ATOM_ON_FAILURE_OF = UINT64_C(1) << 24,
        UNIT_ATOM_ON_SUCCESS_OF = UINT64_C(1) << 25,
        UNIT_ATOM_BEFORE = UINT64_C(1) << 26,
        UNIT_ATOM_AFTER = UINT64_C(1) << 27,
        UNIT_ATOM_TRIGGERS = UINT64_C(1) << 28,
        UNIT_ATOM_TRIGGERED_BY = UINT64_C(1) << 29,
        UNIT_ATOM_PROPAGATES_RELOAD_TO = UINT64_C(1) << 30,
        UNIT_ATOM_JOINS_NAMESPACE_OF = UINT64_C(1) << 31,
        UNIT_ATOM_REFERENCES = UINT64_C(1) << 32,
        UNIT_ATOM_REFERENCED_BY = UINT64_C(1) << 33,
        UNIT_ATOM_IN_SLICE = UINT64_C(1) << 34,
        UNIT_ATOM_SLICE_OF = UINT64_C(1) << 35,
        _UNIT_DEPENDENCY_ATOM_INVALID = static_cast<uint64_t>(-22),
} UnitDependencyAtom;

// Why a dependency exists.
typedef enum UnitDependencyMask : uint16_t {
        UNIT_DEPENDENCY_FILE = 1 << 0,
        UNIT_DEPENDENCY_IMPLICIT = 1 << 1,
        UNIT_DEPENDENCY_DEFAULT = 1 << 2,
        UNIT_DEPENDENCY_HEVO = 1 << 3,
        UNIT_DEPENDENCY_PATH = 1 << 4,
        UNIT_DEPENDENCY_MOUNT_FILE = 1 << 5,
        UNIT_DEPENDENCY_MOUNTINFO = 1 << 6,
        UNIT_DEPENDENCY_PROC_SWAP = 1 << 7,
        UNIT_DEPENDENCY_SLICE_PROPERTY = 1 << 8,
        _UNIT_DEPENDENCY_MASK_FULL = 0x1ff,
} UnitDependencyMask;

// One entry of a kind's map, kept in the map's value word: why this unit has the dependency, and why
// the other unit's dependency points here. Never zero for a stored entry.
typedef struct UnitDependencyInfo {
        uint16_t origin_mask;
        uint16_t destination_mask;
} UnitDependencyInfo;

#define MAX_FOREACH_DEPENDENCY_RESTART 100000u

// The two kinds of mounts-for paths: the mounts are wanted or required.
typedef enum UnitMountDependencyType {
        UNIT_MOUNT_WANTS,
        UNIT_MOUNT_REQUIRES,
        _UNIT_MOUNT_DEPENDENCY_TYPE_MAX,
        _UNIT_MOUNT_DEPENDENCY_TYPE_INVALID = -22,
} UnitMountDependencyType;

extern "C" {

// The kind's behaviour bits; -EINVAL (as a value) for an invalid kind.
UnitDependencyAtom unit_dependency_to_atom(UnitDependency d) _const_;
// The one kind identified by exactly these bits, else -EINVAL.
UnitDependency unit_dependency_from_unique_atom(UnitDependencyAtom atom) _const_;
UnitDependency unit_dependency_inverse(UnitDependency d) _const_;

const char *unit_mount_dependency_type_to_string(UnitMountDependencyType t) _const_;
UnitMountDependencyType unit_mount_dependency_type_from_string(const char *s) _pure_;
// Wants or Requires; -EINVAL (as a value) for an invalid type.
UnitDependency unit_mount_dependency_type_to_dependency_type(UnitMountDependencyType t) _const_;

// 1 when something was added, 0 when nothing changed or the request is ignored, -EINVAL for a refused
// kind, -ENOMEM (nothing half-written).
int unit_add_dependency(Unit *u, UnitDependency d, Unit *other, bool add_reference, UnitDependencyMask mask);
// Either kind may be negative (skipped). The first error ends it.
int unit_add_two_dependencies(Unit *u, UnitDependency d, UnitDependency e, Unit *other, bool add_reference,
                              UnitDependencyMask mask);
// Takes the reasons in mask off every dependency of u, dropping those left without one.
void unit_remove_dependencies(Unit *u, UnitDependencyMask mask);
// Drops every dependency of u on both sides, queuing the other units for collection checks.
void unit_free_dependencies(Unit *u);

// With other NULL: the first unit reached through atom, else NULL; with other: other when reached.
Unit *unit_has_dependency(Unit *u, UnitDependencyAtom atom, Unit *other);
// A snapshot of the units reached through atom, one per kind and unit: the count (the caller frees
// *ret), or -ENOMEM.
int unit_get_dependency_array(Unit *u, UnitDependencyAtom atom, Unit ***ret);
// The entry of other in u's map of kind d; zero masks when there is none.
UnitDependencyInfo unit_dependency_info(Unit *u, UnitDependency d, Unit *other);

// The map of kind d of u, or NULL.
Hashmap *unit_get_dependency_hashmap_per_type(const Unit *u, UnitDependency d);

} // extern "C"

// Calls f(other) for each unit reached from u through atom, once per matching kind; f returns false to
// stop. When f changes u's dependencies the walk starts over, at most MAX_FOREACH_DEPENDENCY_RESTART
// times. Returns false when the walk was given up.
template <class F>
bool unit_foreach_dependency(Unit *u, UnitDependencyAtom atom, F f) {
        UnitDependency unique = unit_dependency_from_unique_atom(atom);
        for (unsigned restart = 0; restart < MAX_FOREACH_DEPENDENCY_RESTART; restart++) {
                uint64_t generation = u->dependency_generation;
                bool moved = false;
                for (int d = unique >= 0 ? unique : 0; d < (unique >= 0 ? unique + 1 : _UNIT_DEPENDENCY_MAX) && !moved;
                     d++) {
                        auto kind = static_cast<UnitDependency>(d);
                        if (!(unit_dependency_to_atom(kind) & atom))
                                continue;
                        Hashmap *h = unit_get_dependency_hashmap_per_type(u, kind);
                        Iterator i = ITERATOR_FIRST;
                        const void *key;
                        while (h && hashmap_iterate(h, &i, nullptr, &key)) {
                                if (!f(static_cast<Unit *>(const_cast<void *>(key))))
                                        return true;
                                if (u->dependency_generation != generation) {
                                        moved = true;
                                        break;
                                }
                        }
                }
                if (!moved)
                        return true;
        }
        return false;
}
