// The dependency store of units: each dependency kept on both units, under a kind and its inverse,
// with the reasons it exists packed into the map's value word.
#include "unit-dependency.h"

#include <errno.h>

#include "alloc-util.h"
#include "log.h"
#include "manager.h"
#include "string-table.h"

namespace {

constexpr UnitDependency inverse_table[_UNIT_DEPENDENCY_MAX] = {
        [UNIT_REQUIRES] = UNIT_REQUIRED_BY,
        [UNIT_REQUISITE] = UNIT_REQUISITE_OF,
        [UNIT_WANTS] = UNIT_WANTED_BY,
        [UNIT_BINDS_TO] = UNIT_BOUND_BY,
        [UNIT_PART_OF] = UNIT_CONSISTS_OF,
        [UNIT_UPHOLDS] = UNIT_UPHELD_BY,
        [UNIT_REQUIRED_BY] = UNIT_REQUIRES,
        [UNIT_REQUISITE_OF] = UNIT_REQUISITE,
        [UNIT_WANTED_BY] = UNIT_WANTS,
        [UNIT_BOUND_BY] = UNIT_BINDS_TO,
        [UNIT_CONSISTS_OF] = UNIT_PART_OF,
        [UNIT_UPHELD_BY] = UNIT_UPHOLDS,
        [UNIT_CONFLICTS] = UNIT_CONFLICTED_BY,
        [UNIT_CONFLICTED_BY] = UNIT_CONFLICTS,
        [UNIT_BEFORE] = UNIT_AFTER,
        [UNIT_AFTER] = UNIT_BEFORE,
        [UNIT_ON_SUCCESS] = UNIT_ON_SUCCESS_OF,
        [UNIT_ON_SUCCESS_OF] = UNIT_ON_SUCCESS,
        [UNIT_ON_FAILURE] = UNIT_ON_FAILURE_OF,
        [UNIT_ON_FAILURE_OF] = UNIT_ON_FAILURE,
        [UNIT_TRIGGERS] = UNIT_TRIGGERED_BY,
        [UNIT_TRIGGERED_BY] = UNIT_TRIGGERS,
        [UNIT_PROPAGATES_RELOAD_TO] = UNIT_RELOAD_PROPAGATED_FROM,
        [UNIT_RELOAD_PROPAGATED_FROM] = UNIT_PROPAGATES_RELOAD_TO,
        [UNIT_PROPAGATES_STOP_TO] = UNIT_STOP_PROPAGATED_FROM,
        [UNIT_STOP_PROPAGATED_FROM] = UNIT_PROPAGATES_STOP_TO,
        [UNIT_JOINS_NAMESPACE_OF] = UNIT_JOINS_NAMESPACE_OF,
        [UNIT_REFERENCES] = UNIT_REFERENCED_BY,
        [UNIT_REFERENCED_BY] = UNIT_REFERENCES,
        [UNIT_IN_SLICE] = UNIT_SLICE_OF,
        [UNIT_SLICE_OF] = UNIT_IN_SLICE,
};

constexpr uint64_t atom_table[_UNIT_DEPENDENCY_MAX] = {
        [UNIT_REQUIRES] = 0x100821,
        [UNIT_REQUISITE] = 0x100024,
        [UNIT_WANTS] = 0x101022,
        [UNIT_BINDS_TO] = 0x1008a1,
        [UNIT_PART_OF] = 0x100000,
        [UNIT_UPHOLDS] = 0x100c22,
        [UNIT_REQUIRED_BY] = 0x248040,
        [UNIT_REQUISITE_OF] = 0x268040,
        [UNIT_WANTED_BY] = 0x200040,
        [UNIT_BOUND_BY] = 0x24c140,
        [UNIT_CONSISTS_OF] = 0x40000,
        [UNIT_UPHELD_BY] = 0x200240,
        [UNIT_CONFLICTS] = 0x2008,
        [UNIT_CONFLICTED_BY] = 0x12010,
        [UNIT_BEFORE] = 0x4000000,
        [UNIT_AFTER] = 0x8000000,
        [UNIT_ON_SUCCESS] = 0x800000,
        [UNIT_ON_SUCCESS_OF] = 0x2000000,
        [UNIT_ON_FAILURE] = 0x400000,
        [UNIT_ON_FAILURE_OF] = 0x1000000,
        [UNIT_TRIGGERS] = 0x10000000,
        [UNIT_TRIGGERED_BY] = 0x20000000,
        [UNIT_PROPAGATES_RELOAD_TO] = 0x40000000,
        [UNIT_RELOAD_PROPAGATED_FROM] = 0,
        [UNIT_PROPAGATES_STOP_TO] = 0x84000,
        [UNIT_STOP_PROPAGATED_FROM] = 0,
        [UNIT_JOINS_NAMESPACE_OF] = 0x80000000,
        [UNIT_REFERENCES] = UINT64_C(0x100000000),
        [UNIT_REFERENCED_BY] = UINT64_C(0x200000000),
        [UNIT_IN_SLICE] = UINT64_C(0x400000000),
        [UNIT_SLICE_OF] = UINT64_C(0x800000000),
};

// Kinds are keys of the per-unit map, shifted so that none is the NULL key.
const void *kind_key(UnitDependency d) {
        return UINT_TO_PTR(static_cast<unsigned>(d) + 1);
}

UnitDependencyInfo info_from(void *p) {
        auto v = reinterpret_cast<uintptr_t>(p);
        return {static_cast<uint16_t>(v & 0xffff), static_cast<uint16_t>(v >> 16)};
}

void *info_to(UnitDependencyInfo i) {
        return reinterpret_cast<void *>(static_cast<uintptr_t>(i.origin_mask) |
                                        static_cast<uintptr_t>(i.destination_mask) << 16);
}

bool info_empty(UnitDependencyInfo i) {
        return i.origin_mask == 0 && i.destination_mask == 0;
}

int get_or_make_map(Unit *u, UnitDependency d, Hashmap **ret) {
        if (Hashmap *h = unit_get_dependency_hashmap_per_type(u, d)) {
                *ret = h;
                return 0;
        }
        if (hashmap_ensure_allocated(&u->dependencies, &trivial_hash_ops) < 0)
                return -ENOMEM;
        OwnedHashmap h{hashmap_new(&trivial_hash_ops)};
        if (!h)
                return -ENOMEM;
        if (int r = hashmap_put(u->dependencies, kind_key(d), h.get()); r < 0)
                return r;
        *ret = h.release();
        return 0;
}

// Writes the entry of other in map h, dropping it when both masks are empty.
int write_entry(Hashmap *h, Unit *other, UnitDependencyInfo i) {
        if (info_empty(i)) {
                hashmap_remove(h, other);
                return 0;
        }
        return hashmap_replace(h, other, info_to(i));
}

// Drops the map of kind d when it has become empty.
void prune_map(Unit *u, UnitDependency d) {
        Hashmap *h = unit_get_dependency_hashmap_per_type(u, d);
        if (h && hashmap_isempty(h)) {
                hashmap_remove(u->dependencies, kind_key(d));
                hashmap_free(h);
        }
}

// Stores one direction pair; bit 0 of the result: u's side changed, bit 1: other's side changed.
int unit_add_dependency_impl(Unit *u, UnitDependency d, Unit *other, UnitDependencyMask mask) {
        assert(mask > 0 && mask < _UNIT_DEPENDENCY_MASK_FULL);
        UnitDependency inv = inverse_table[d];

        Hashmap *ours, *theirs;
        if (int r = get_or_make_map(u, d, &ours); r < 0)
                return r;
        if (int r = get_or_make_map(other, inv, &theirs); r < 0) {
                prune_map(u, d);
                return r;
        }

        UnitDependencyInfo before = info_from(hashmap_get(ours, other)), now = before;
        now.origin_mask |= mask;
        bool ours_changed = now.origin_mask != before.origin_mask;
        if (ours_changed) {
                if (int r = hashmap_replace(ours, other, info_to(now)); r < 0) {
                        prune_map(u, d);
                        prune_map(other, inv);
                        return r;
                }
                u->dependency_generation++;
        }

        UnitDependencyInfo their_before = info_from(hashmap_get(theirs, u)), their_now = their_before;
        their_now.destination_mask |= mask;
        bool theirs_changed = their_now.destination_mask != their_before.destination_mask;
        if (theirs_changed) {
                if (int r = hashmap_replace(theirs, u, info_to(their_now)); r < 0) {
                        if (ours_changed) {
                                (void) write_entry(ours, other, before);
                                u->dependency_generation++;
                        }
                        prune_map(u, d);
                        prune_map(other, inv);
                        return r;
                }
                other->dependency_generation++;
        }
        return (ours_changed ? 1 : 0) | (theirs_changed ? 2 : 0);
}

constexpr const char *unit_mount_dependency_type_table[_UNIT_MOUNT_DEPENDENCY_TYPE_MAX] = {
        "WantsMountsFor",
        "RequiresMountsFor",
};

} // namespace

DEFINE_STRING_TABLE_LOOKUP(unit_mount_dependency_type, UnitMountDependencyType, unit_mount_dependency_type_table)

UnitDependency unit_mount_dependency_type_to_dependency_type(UnitMountDependencyType t) {
        switch (t) {
        case UNIT_MOUNT_WANTS:
                return UNIT_WANTS;
        case UNIT_MOUNT_REQUIRES:
                return UNIT_REQUIRES;
        default:
                return _UNIT_DEPENDENCY_INVALID;
        }
}

UnitDependencyAtom unit_dependency_to_atom(UnitDependency d) {
        if (d < 0 || d >= _UNIT_DEPENDENCY_MAX)
                return _UNIT_DEPENDENCY_ATOM_INVALID;
        return static_cast<UnitDependencyAtom>(atom_table[d]);
}

UnitDependency unit_dependency_inverse(UnitDependency d) {
        if (d < 0 || d >= _UNIT_DEPENDENCY_MAX)
                return _UNIT_DEPENDENCY_INVALID;
        return inverse_table[d];
}

UnitDependency unit_dependency_from_unique_atom(UnitDependencyAtom atom) {
        switch (static_cast<uint64_t>(atom)) {
        case 0x4:
        case 0x100024:
                return UNIT_REQUISITE;
        case 0x8:
        case 0x2008:
                return UNIT_CONFLICTS;
        case 0x10:
        case 0x10000:
        case 0x12010:
                return UNIT_CONFLICTED_BY;
        case 0x80:
        case 0x1008a1:
                return UNIT_BINDS_TO;
        case 0x100:
        case 0x24c140:
                return UNIT_BOUND_BY;
        case 0x200:
        case 0x200240:
                return UNIT_UPHELD_BY;
        case 0x400:
        case 0x100c22:
                return UNIT_UPHOLDS;
        case 0x1000:
        case 0x101022:
                return UNIT_WANTS;
        case 0x20000:
        case 0x268040:
                return UNIT_REQUISITE_OF;
        case 0x80000:
        case 0x84000:
                return UNIT_PROPAGATES_STOP_TO;
        }
        // Bits 22 to 35 each belong to exactly one kind.
        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++)
                if (atom_table[d] == atom && atom >= UNIT_ATOM_ON_FAILURE && (atom & (atom - 1)) == 0)
                        return static_cast<UnitDependency>(d);
        return _UNIT_DEPENDENCY_INVALID;
}

Hashmap *unit_get_dependency_hashmap_per_type(const Unit *u, UnitDependency d) {
        return static_cast<Hashmap *>(hashmap_get(u->dependencies, kind_key(d)));
}

UnitDependencyInfo unit_dependency_info(Unit *u, UnitDependency d, Unit *other) {
        return info_from(hashmap_get(unit_get_dependency_hashmap_per_type(u, d), other));
}

int unit_add_dependency(Unit *u, UnitDependency d, Unit *other, bool add_reference, UnitDependencyMask mask) {
        assert(u);
        assert(d >= 0 && d < _UNIT_DEPENDENCY_MAX);
        assert(other);

        u = unit_follow_merge(u);
        other = unit_follow_merge(other);
        uint64_t atom = atom_table[d];

        if (u == other) {
                if (d == UNIT_CONFLICTS || d == UNIT_CONFLICTED_BY || d == UNIT_BEFORE || d == UNIT_AFTER ||
                    d == UNIT_ON_SUCCESS || d == UNIT_ON_FAILURE || d == UNIT_TRIGGERS || d == UNIT_TRIGGERED_BY)
                        log_unit_warning(u, "Dependency %s=%s is dropped.", unit_dependency_to_string(d), u->id);
                return 0;
        }
        if (u->manager->test_run & MANAGER_TEST_RUN_IGNORE_DEPENDENCIES)
                return 0;
        if ((atom & UNIT_ATOM_BEFORE) && other->type == UNIT_DEVICE) {
                log_unit_warning(u, "Dependency Before=%s ignored (.device units cannot be delayed)", other->id);
                return 0;
        }
        if ((atom & UNIT_ATOM_ON_FAILURE) && !UNIT_VTABLE(u)->can_fail) {
                log_unit_warning(u, "Requested dependency OnFailure=%s ignored (%s units cannot fail).", other->id,
                                 unit_type_to_string(u->type));
                return 0;
        }
        if ((atom & UNIT_ATOM_TRIGGERS) && !UNIT_VTABLE(u)->can_trigger)
                return log_unit_error_errno(
                        u, -EINVAL, "Requested dependency Triggers=%s refused (%s units cannot trigger other units).",
                        other->id, unit_type_to_string(u->type));
        if ((atom & UNIT_ATOM_TRIGGERED_BY) && !UNIT_VTABLE(other)->can_trigger)
                return log_unit_error_errno(
                        u, -EINVAL,
                        "Requested dependency TriggeredBy=%s refused (%s units cannot trigger other units).", other->id,
                        unit_type_to_string(other->type));
        if ((atom & UNIT_ATOM_IN_SLICE) && other->type != UNIT_SLICE)
                return log_unit_error_errno(u, -EINVAL,
                                            "Requested dependency Slice=%s refused (%s is not a slice unit).",
                                            other->id, other->id);
        if ((atom & UNIT_ATOM_SLICE_OF) && u->type != UNIT_SLICE)
                return log_unit_error_errno(u, -EINVAL,
                                            "Requested dependency SliceOf=%s refused (%s is not a slice unit).",
                                            other->id, u->id);

        int r = unit_add_dependency_impl(u, d, other, mask);
        if (r < 0)
                return r;
        int changed = r;
        if (add_reference) {
                if (r = unit_add_dependency_impl(u, UNIT_REFERENCES, other, mask); r < 0)
                        return r;
                changed |= r;
        }
        if (changed & 1)
                unit_add_to_dbus_queue(u);
        if (changed & 2)
                unit_add_to_dbus_queue(other);
        return changed ? 1 : 0;
}

int unit_add_two_dependencies(Unit *u, UnitDependency d, UnitDependency e, Unit *other, bool add_reference,
                              UnitDependencyMask mask) {
        assert(d >= 0 || e >= 0);
        int r = 0, s = 0;
        if (d >= 0 && (r = unit_add_dependency(u, d, other, add_reference, mask)) < 0)
                return r;
        if (e >= 0 && (s = unit_add_dependency(u, e, other, add_reference, mask)) < 0)
                return s;
        return r > 0 || s > 0;
}

void unit_remove_dependencies(Unit *u, UnitDependencyMask mask) {
        assert(u);
        if (mask == 0)
                return;
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++) {
                auto d = static_cast<UnitDependency>(k);
                for (bool again = true; again;) {
                        again = false;
                        Hashmap *h = unit_get_dependency_hashmap_per_type(u, d);
                        Iterator i = ITERATOR_FIRST;
                        void *v;
                        const void *key;
                        while (h && hashmap_iterate(h, &i, &v, &key)) {
                                UnitDependencyInfo di = info_from(v);
                                if (!(di.origin_mask & mask))
                                        continue;
                                Unit *other = static_cast<Unit *>(const_cast<void *>(key));
                                di.origin_mask &= ~mask;
                                (void) write_entry(h, other, di); // shrinking never allocates
                                for (int ok = 0; ok < _UNIT_DEPENDENCY_MAX; ok++) {
                                        auto od = static_cast<UnitDependency>(ok);
                                        Hashmap *oh = unit_get_dependency_hashmap_per_type(other, od);
                                        void *ov = hashmap_get(oh, u);
                                        if (!ov)
                                                continue;
                                        UnitDependencyInfo odi = info_from(ov);
                                        odi.destination_mask &= ~mask;
                                        (void) write_entry(oh, u, odi);
                                        prune_map(other, od);
                                }
                                unit_add_to_gc_queue(other);
                                unit_submit_to_stop_when_unneeded_queue(other);
                                other->dependency_generation++;
                                u->dependency_generation++;
                                again = true;
                                break;
                        }
                }
                prune_map(u, d);
        }
}

void unit_free_dependencies(Unit *u) {
        assert(u);
        void *v;
        const void *key;
        Iterator i = ITERATOR_FIRST;
        while (hashmap_iterate(u->dependencies, &i, &v, &key)) {
                Hashmap *h = static_cast<Hashmap *>(v);
                Iterator j = ITERATOR_FIRST;
                const void *okey;
                while (hashmap_iterate(h, &j, nullptr, &okey)) {
                        Unit *other = static_cast<Unit *>(const_cast<void *>(okey));
                        for (int ok = 0; ok < _UNIT_DEPENDENCY_MAX; ok++) {
                                auto od = static_cast<UnitDependency>(ok);
                                if (Hashmap *oh = unit_get_dependency_hashmap_per_type(other, od)) {
                                        hashmap_remove(oh, u);
                                        prune_map(other, od);
                                }
                        }
                        unit_add_to_gc_queue(other);
                        other->dependency_generation++;
                }
                hashmap_free(h);
        }
        u->dependencies = hashmap_free(u->dependencies);
        u->dependency_generation++;
}

Unit *unit_has_dependency(Unit *u, UnitDependencyAtom atom, Unit *other) {
        assert(u);
        Unit *found = nullptr;
        unit_foreach_dependency(u, atom, [&](Unit *o) {
                if (!other || o == other) {
                        found = o;
                        return false;
                }
                return true;
        });
        return found;
}

int unit_get_dependency_array(Unit *u, UnitDependencyAtom atom, Unit ***ret) {
        assert(u);
        assert(ret);
        Owned<Unit *, free> array;
        size_t n = 0;
        bool oom = false;
        unit_foreach_dependency(u, atom, [&](Unit *o) {
                Unit **p = array.get();
                if (!GREEDY_REALLOC(&p, n + 1)) {
                        oom = true;
                        return false;
                }
                (void) array.release();
                array.reset(p);
                p[n++] = o;
                return n < INT_MAX;
        });
        if (oom)
                return -ENOMEM;
        *ret = array.release();
        return static_cast<int>(n);
}
