// The dependency store of units: each dependency kept on both units, under a kind and its inverse,
// with the reasons it exists packed into the map's value word.
#include "unit-dependency.h"

#include <errno.h>
#include <limits.h>

#include "alloc-util.h"
#include "cgroup.h"
#include "log.h"
#include "manager.h"
#include "special.h"
#include "string-table.h"
#include "unit-name.h"

using unit_dependency_walk::kind_drops_self_loudly;
using unit_dependency_walk::kind_key;
using unit_dependency_walk::kind_map;

namespace {

// The packed word holds two halves. origin_mask has the reasons the map's own unit gave for the
// link, destination_mask the reasons the unit on the other end gave.
UnitDependencyInfo entry_of(Hashmap *h, const Unit *other) {
        return unit_dependency_info_from_ptr(hashmap_get(h, other));
}

// An entry with both halves empty has no reason left to exist. unit_update_dependency_mask relies
// on this to remove such an entry instead of storing it.
bool info_empty(UnitDependencyInfo i) {
        return i.origin_mask == 0 && i.destination_mask == 0;
}

// Slice membership feeds the members' and the slices' cgroup masks.
void note_dependency_change(Unit *u, UnitDependency d) {
        // Of all kinds, just those carrying one of these two atoms move the manager's counter. An
        // ordering or requirement change leaves it alone.
        if (unit_dependency_to_atom(d) & (UNIT_ATOM_IN_SLICE | UNIT_ATOM_SLICE_OF))
                u->manager->cgroup_masks_generation++;
}

// Drops the map of kind d when it has become empty.
void prune_map(Unit *u, UnitDependency d) {
        // A map is referenced from both u->dependencies and the dependency_maps array, so both
        // references must go together with it; a slot left behind would point at freed memory. A
        // map that still has entries is left as it is, which lets callers run this after any
        // removal or failed insertion. A pointer to the map taken earlier must not be used
        // afterwards.
        Hashmap *h = kind_map(u, d);
        if (h && hashmap_isempty(h)) {
                hashmap_remove(u->dependencies, kind_key(d));
                hashmap_free(h);
                u->dependency_maps[d] = nullptr;
        }
}

// Clears mask from the destination half of u's entry in every map of other.
void clear_destination(Unit *other, Unit *u, UnitDependencyMask mask) {
        // Goes through all kinds, not just the inverse of the one being removed. That fits
        // unit_remove_dependencies, its caller, which strips the same mask from u's origin half in
        // every kind by the time it returns.
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++) {
                auto d = static_cast<UnitDependency>(k);
                Hashmap *h = kind_map(other, d);
                if (!h || !hashmap_contains(h, u))
                        continue;
                UnitDependencyInfo i = entry_of(h, u);
                i.destination_mask &= ~mask;
                // When u's entry has no origin reasons and loses its last destination reason, this
                // removes it, which may empty the map; hence the pruning right after.
                unit_update_dependency_mask(h, u, i);
                prune_map(other, d);
        }
}

// A template name gets u's instance, or else u's own prefix as the instance; anything else is used
// as it is (*ret then points at name).
int resolve_template(Unit *u, const char *name, OwnedStr &buf, const char **ret) {
        if (!unit_name_is_valid(name, UNIT_NAME_TEMPLATE)) {
                *ret = name;
                return 0;
        }
        int r;
        if (u->instance)
                r = unit_name_replace_instance_full(name, u->instance, false, inout(buf));
        else {
                OwnedStr prefix;
                if (r = unit_name_to_prefix(u->id, inout(prefix)); r < 0)
                        return r;
                r = unit_name_replace_instance_full(name, prefix.get(), false, inout(buf));
        }
        if (r < 0)
                return r;
        *ret = buf.get();
        return 0;
}

// The entries are positional: the order must follow the values of the enum, since the lookup uses
// the enum value as the index.
constexpr const char *unit_mount_dependency_type_table[_UNIT_MOUNT_DEPENDENCY_TYPE_MAX] = {
        "WantsMountsFor",
        "RequiresMountsFor",
};

} // namespace

// Decides just whether unit_add_dependency logs a warning when a unit is linked to itself. The
// link is dropped for every kind, the others without a word.
bool unit_dependency_walk::kind_drops_self_loudly(UnitDependency d) {
        switch (d) {
        case UNIT_CONFLICTS:
        case UNIT_CONFLICTED_BY:
        case UNIT_BEFORE:
        case UNIT_AFTER:
        case UNIT_ON_SUCCESS:
        case UNIT_ON_FAILURE:
        case UNIT_TRIGGERS:
        case UNIT_TRIGGERED_BY:
                return true;
        default:
                return false;
        }
}

DEFINE_STRING_TABLE_LOOKUP(unit_mount_dependency_type, UnitMountDependencyType, unit_mount_dependency_type_table)

UnitDependency unit_mount_dependency_type_to_dependency_type(UnitMountDependencyType t) {
        // Any other value gives the invalid kind, which must not be passed on to
        // unit_add_dependency, as that asserts on a negative kind.
        switch (t) {
        case UNIT_MOUNT_WANTS:
                return UNIT_WANTS;
        case UNIT_MOUNT_REQUIRES:
                return UNIT_REQUIRES;
        default:
                return _UNIT_DEPENDENCY_INVALID;
        }
}

// The map stays owned by the unit, and is NULL when the unit has no entry of this kind. Removing
// its last entry through the functions here frees it, so the pointer should not be kept across
// changes.
Hashmap *unit_get_dependency_hashmap_per_type(const Unit *u, UnitDependency d) {
        assert(u);
        return kind_map(u, d);
}

// Rebuilds the whole array of map pointers from u->dependencies, the owner of the maps. It is
// needed whenever that outer map is replaced or dropped as a whole, as unit_free_dependencies
// does; single maps keep their slot right in get_or_make_map and prune_map.
void unit_dependency_maps_refresh(Unit *u) {
        assert(u);
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++)
                u->dependency_maps[k] =
                        static_cast<Hashmap *>(hashmap_get(u->dependencies, kind_key(static_cast<UnitDependency>(k))));
}

namespace {

// The map of kind d of u, made on first use; NULL when it cannot be made.
Hashmap *get_or_make_map(Unit *u, UnitDependency d) {
        if (Hashmap *h = kind_map(u, d))
                return h;
        if (hashmap_ensure_allocated(&u->dependencies, &trivial_hash_ops) < 0)
                return nullptr;
        // The new map is held by its owner until the outer map has taken it, so a failed insertion
        // frees it. It is released only when it goes into the array slot too. Keys are compared as
        // pointers, so a unit is identified by its address.
        OwnedHashmap h{hashmap_new(&trivial_hash_ops)};
        if (!h || hashmap_put(u->dependencies, kind_key(d), h.get()) < 0)
                return nullptr;
        return u->dependency_maps[d] = h.release();
}

} // namespace

// The caller must know that other has an entry here: a missing one trips the assertion. Passing
// empty masks removes the entry but leaves the map, even when it is now empty, so pruning is up to
// the caller.
void unit_update_dependency_mask(Hashmap *per_type, Unit *other, UnitDependencyInfo info) {
        assert(per_type);
        assert(other);
        if (info_empty(info)) {
                assert_se(hashmap_remove(per_type, other));
                return;
        }
        // The entry exists, so writing it never allocates.
        assert_se(hashmap_update(per_type, other, unit_dependency_info_to_ptr(info)) >= 0);
}

namespace {

// Ors the masks into other's entry: 1 when the entry changed, 0 when it held them already, or -ENOMEM.
// *ret_before gets the entry as it was (empty when there was none). Most entries are new, so the
// insertion comes first and finds out in its own lookup whether one is there.
int merge_masks(Hashmap *per_type, Unit *other, UnitDependencyMask origin_mask, UnitDependencyMask destination_mask,
                UnitDependencyInfo *ret_before) {
        UnitDependencyInfo added = {static_cast<uint16_t>(origin_mask), static_cast<uint16_t>(destination_mask)};
        // The result tells three cases apart: 1 for a new entry, 0 for one with this very value,
        // and -EEXIST for one with a different value, which is left unchanged.
        int r = hashmap_put(per_type, other, unit_dependency_info_to_ptr(added));
        if (r < 0 && r != -EEXIST)
                return r;
        if (r > 0) {
                *ret_before = {};
                return 1;
        }
        // Present: with exactly these masks (0), or with others, to be merged with them.
        UnitDependencyInfo before = r == 0 ? added : unit_dependency_info_from_ptr(hashmap_get(per_type, other)),
                           now = before;
        // With origin 1 stored, adding origin 2 gives -EEXIST above, then 3 here, and returns 1.
        // With origin 1 and destination 2 stored, adding origin 1 also gives -EEXIST, but nothing
        // changes and the result is 0.
        now.origin_mask |= origin_mask;
        now.destination_mask |= destination_mask;
        *ret_before = before;
        if (now.origin_mask == before.origin_mask && now.destination_mask == before.destination_mask)
                return 0;
        assert_se(hashmap_update(per_type, other, unit_dependency_info_to_ptr(now)) >= 0);
        return 1;
}

} // namespace

// Changes this one map and nothing else: the inverse entry on the other unit, the generation
// counters and the bus queue are untouched. At least one mask must be set, because an entry
// without reasons must not be stored.
int unit_per_dependency_type_hashmap_update(Hashmap *per_type, Unit *other, UnitDependencyMask origin_mask,
                                            UnitDependencyMask destination_mask) {
        assert(per_type);
        assert(other);
        assert(origin_mask < _UNIT_DEPENDENCY_MASK_FULL);
        assert(destination_mask < _UNIT_DEPENDENCY_MASK_FULL);
        assert(origin_mask > 0 || destination_mask > 0);

        UnitDependencyInfo before;
        return merge_masks(per_type, other, origin_mask, destination_mask, &before);
}

// Stores the pair: mask goes into the origin half on u's side under d, and into the destination
// half on other's side under the inverse kind. The result is a bit set, 1 when u's side changed
// and 2 when other's did, so a brand new dependency gives 3 and repeating it gives 0. It checks
// neither unit types nor merges; unit_add_dependency does that first.
int unit_add_dependency_impl(Unit *u, UnitDependency d, Unit *other, UnitDependencyMask mask) {
        assert(u);
        assert(other);
        assert(d >= 0 && d < _UNIT_DEPENDENCY_MAX);
        assert(mask > 0 && mask < _UNIT_DEPENDENCY_MASK_FULL);
        UnitDependency inv = unit_dependency_inverse(d);

        // Both maps are obtained before any entry is written, so running out of memory here leaves
        // at most an empty map to prune.
        Hashmap *ours = get_or_make_map(u, d);
        if (!ours)
                return -ENOMEM;
        Hashmap *theirs = get_or_make_map(other, inv);
        if (!theirs) {
                prune_map(u, d);
                return -ENOMEM;
        }

        UnitDependencyInfo before, theirs_before;
        int r = merge_masks(ours, other, mask, UnitDependencyMask(0), &before);
        if (r < 0) {
                prune_map(u, d);
                prune_map(other, inv);
                return r;
        }
        bool ours_changed = r > 0;
        if (ours_changed)
                u->dependency_generation++;

        int s = merge_masks(theirs, u, UnitDependencyMask(0), mask, &theirs_before);
        if (s < 0) {
                // No half-written pair: u's side goes back to what it was.
                if (ours_changed) {
                        // An empty earlier value means this call inserted the entry, so it is
                        // taken out again. Otherwise the old masks are written over the merged
                        // ones, which needs no memory and so cannot fail in turn.
                        if (!info_empty(before))
                                unit_update_dependency_mask(ours, other, before);
                        else
                                assert_se(hashmap_remove(ours, other));
                        // The counter moves a second time instead of going back, so that anyone
                        // who looked at it between the two writes still sees a change.
                        u->dependency_generation++;
                }
                // Either map may have been made by this call and still be empty; maps with other
                // entries survive.
                prune_map(u, d);
                prune_map(other, inv);
                return s;
        }
        if (s > 0)
                other->dependency_generation++;
        if (ours_changed || s > 0)
                note_dependency_change(u, d);
        return (ours_changed ? 1 : 0) | (s > 0 ? 2 : 0);
}

// Takes u and other as they are, without following merges, so both should be the units that
// remained after a merge.
UnitDependencyInfo unit_dependency_info(Unit *u, UnitDependency d, Unit *other) {
        assert(u);
        return entry_of(kind_map(u, d), other);
}

// Returns 1 when something was stored, 0 when nothing changed or the dependency was ignored, and a
// negative errno when it was refused or memory ran out. A request that merely makes no sense for
// the unit type is ignored with a warning, while one that breaks the rules on triggers or slices
// is an error.
int unit_add_dependency(Unit *u, UnitDependency d, Unit *other, bool add_reference, UnitDependencyMask mask) {
        assert(u);
        assert(d >= 0 && d < _UNIT_DEPENDENCY_MAX);
        assert(other);

        // Merges are followed before anything else, so two units that have since become one are
        // caught by the self check below, and entries are never added to a unit that was merged
        // away.
        u = unit_follow_merge(u);
        other = unit_follow_merge(other);
        uint64_t atom = unit_dependency_to_atom(d);

        if (u == other) {
                if (kind_drops_self_loudly(d))
                        log_unit_warning(u, "Dependency %s=%s is dropped.", unit_dependency_to_string(d), u->id);
                return 0;
        }
        // This comes before the type checks, so in such a test run even a dependency that would be
        // refused gives 0.
        if (u->manager->test_run & MANAGER_TEST_RUN_IGNORE_DEPENDENCIES)
                return 0;
        // The checks from here on look at atoms rather than at the kind itself, so they hold for
        // every kind that carries the atom.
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
        // The same rule seen from the other end: here other is the unit that triggers, so its type
        // is the one tested.
        if ((atom & UNIT_ATOM_TRIGGERED_BY) && !UNIT_VTABLE(other)->can_trigger)
                return log_unit_error_errno(
                        u, -EINVAL,
                        "Requested dependency TriggeredBy=%s refused (%s units cannot trigger other units).", other->id,
                        unit_type_to_string(other->type));
        // A slice link needs a slice unit on one end and a unit with a cgroup context on the
        // other. This block tests it with u as the member, the next one with u as the slice.
        if (atom & UNIT_ATOM_IN_SLICE) {
                if (other->type != UNIT_SLICE)
                        return log_unit_error_errno(u, -EINVAL,
                                                    "Requested dependency Slice=%s refused (%s is not a slice unit).",
                                                    other->id, other->id);
                if (!unit_get_cgroup_context(u))
                        return log_unit_error_errno(u, -EINVAL,
                                                    "Requested dependency Slice=%s refused (%s is not a cgroup unit).",
                                                    other->id, u->id);
        }
        if (atom & UNIT_ATOM_SLICE_OF) {
                if (u->type != UNIT_SLICE)
                        return log_unit_error_errno(u, -EINVAL,
                                                    "Requested dependency SliceOf=%s refused (%s is not a slice unit).",
                                                    other->id, u->id);
                if (!unit_get_cgroup_context(other))
                        return log_unit_error_errno(
                                u, -EINVAL, "Requested dependency SliceOf=%s refused (%s is not a cgroup unit).",
                                other->id, other->id);
        }

        int r = unit_add_dependency_impl(u, d, other, mask);
        if (r < 0)
                return r;
        int changed = r;
        // The reference is a second stored pair with its own inverse, and its change bits are
        // added to the first result. If the dependency was there already (0) but the reference is
        // new (3), both units are announced and the call returns 1.
        if (add_reference) {
                r = unit_add_dependency_impl(u, UNIT_REFERENCES, other, mask);
                if (r > 0)
                        changed |= r;
        }
        // What was stored stays, even when the reference could not be: the bus hears of it either way.
        if (changed & 1)
                unit_add_to_dbus_queue(u);
        if (changed & 2)
                unit_add_to_dbus_queue(other);
        if (r < 0)
                return r;
        return changed ? 1 : 0;
}

// A negative kind is skipped, but at least one of the two must be valid. The kinds are added one
// after the other without rollback: if e fails, what was stored for d stays.
int unit_add_two_dependencies(Unit *u, UnitDependency d, UnitDependency e, Unit *other, bool add_reference,
                              UnitDependencyMask mask) {
        assert(u);
        assert(d >= 0 || e >= 0);
        int r = 0, s = 0;
        if (d >= 0 && (r = unit_add_dependency(u, d, other, add_reference, mask)) < 0)
                return r;
        if (e >= 0 && (s = unit_add_dependency(u, e, other, add_reference, mask)) < 0)
                return s;
        return r > 0 || s > 0;
}

int unit_add_two_dependencies_by_name(Unit *u, UnitDependency d, UnitDependency e, const char *name, bool add_reference,
                                      UnitDependencyMask mask) {
        assert(u);
        assert(name);
        assert(d >= 0 || e >= 0);

        // Owns the expanded template name, and so has to outlive the load below, which reads it
        // through resolved.
        OwnedStr buf;
        const char *resolved;
        if (int r = resolve_template(u, name, buf, &resolved); r < 0)
                return r;
        // unit_add_dependency would ignore the dependency in this mode too, but by then the other
        // unit would have been loaded for nothing. The name is expanded first, so a failure to
        // expand it is still reported.
        if (u->manager->test_run & MANAGER_TEST_RUN_IGNORE_DEPENDENCIES)
                return 0;
        Unit *other;
        if (int r = manager_load_unit(u->manager, resolved, nullptr, nullptr, &other); r < 0)
                return r;
        return unit_add_two_dependencies(u, d, e, other, add_reference, mask);
}

int unit_add_dependency_by_name(Unit *u, UnitDependency d, const char *name, bool add_reference,
                                UnitDependencyMask mask) {
        return unit_add_two_dependencies_by_name(u, d, _UNIT_DEPENDENCY_INVALID, name, add_reference, mask);
}

// Orders u before target, in the system manager also makes it require and follow the sysinit
// target, and finally sets it against the shutdown target, so that starting shutdown stops u
// first. The first failure ends the call and keeps what was added before. Everything carries the
// default reason, so unit_remove_dependencies can withdraw it by that mask alone.
int unit_add_default_target_dependencies(Unit *u, const char *target) {
        assert(u);
        assert(target);
        if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, target, true, UNIT_DEPENDENCY_DEFAULT); r < 0)
                return r;
        if (MANAGER_IS_SYSTEM(u->manager))
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES, SPECIAL_SYSINIT_TARGET,
                                                              true, UNIT_DEPENDENCY_DEFAULT);
                    r < 0)
                        return r;
        return unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET, true,
                                                 UNIT_DEPENDENCY_DEFAULT);
}

// Withdraws the reasons in mask that u itself gave, on both sides of each link. Reasons given by
// the other unit sit in the destination half and are kept, so a link can outlive the call: origin
// 3 with mask 1 removed leaves 2, and the entry stays.
void unit_remove_dependencies(Unit *u, UnitDependencyMask mask) {
        assert(u);
        if (mask == 0)
                return;
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++) {
                auto d = static_cast<UnitDependency>(k);
                // Each removal starts the kind over: the map changed under the iterator.
                for (bool again = true; again;) {
                        again = false;
                        // Fetched anew in every round. The map is pruned only after the last
                        // round, so it stays valid while the entry is handled.
                        Hashmap *h = kind_map(u, d);
                        Iterator i = ITERATOR_FIRST;
                        void *v;
                        const void *key;
                        while (h && hashmap_iterate(h, &i, &v, &key)) {
                                UnitDependencyInfo di = unit_dependency_info_from_ptr(v);
                                if (!(di.origin_mask & mask))
                                        continue;
                                Unit *other = static_cast<Unit *>(const_cast<void *>(key));
                                // Clearing the bits also makes the loop end: the entry no longer
                                // matches the mask, so each round leaves one fewer to find.
                                di.origin_mask &= ~mask;
                                unit_update_dependency_mask(h, other, di);
                                clear_destination(other, u, mask);
                                // With the link weakened or gone, other may have lost what kept it
                                // loaded or running, so it is queued for both checks.
                                unit_add_to_gc_queue(other);
                                unit_submit_to_stop_when_unneeded_queue(other);
                                other->dependency_generation++;
                                u->dependency_generation++;
                                note_dependency_change(u, d);
                                again = true;
                                break;
                        }
                }
                prune_map(u, d);
        }
}

// Cuts u out of the graph whatever the reasons, unlike unit_remove_dependencies. Afterwards no
// unit that u was linked to has an entry for u, and u has no maps at all.
void unit_free_dependencies(Unit *u) {
        assert(u);
        // Looked up before the teardown, because the link to the slice is gone by the time it is
        // needed at the end.
        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);

        void *v;
        const void *kind;
        Iterator i = ITERATOR_FIRST;
        while (hashmap_iterate(u->dependencies, &i, &v, &kind)) {
                Hashmap *h = static_cast<Hashmap *>(v);
                Iterator j = ITERATOR_FIRST;
                const void *key;
                while (hashmap_iterate(h, &j, nullptr, &key)) {
                        Unit *other = static_cast<Unit *>(const_cast<void *>(key));
                        // All kinds of other are cleared of u at once. A unit linked to u under
                        // several kinds is met again in later maps, where there is no entry left
                        // to remove.
                        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++) {
                                auto od = static_cast<UnitDependency>(k);
                                if (Hashmap *oh = kind_map(other, od)) {
                                        hashmap_remove(oh, u);
                                        prune_map(other, od);
                                }
                        }
                        unit_add_to_gc_queue(other);
                        other->dependency_generation++;
                }
                // From here until the refresh below, the array slot of u still points to the freed
                // map, so nothing in between may look up a map of u through it.
                hashmap_free(h);
        }
        u->dependencies = hashmap_free(u->dependencies);
        unit_dependency_maps_refresh(u);
        u->dependency_generation++;
        u->manager->cgroup_masks_generation++;

        // The slice has lost a member, so the cgroups of its family have to be worked out again.
        if (slice)
                unit_add_family_to_cgroup_realize_queue(slice);
}

// Returns the first unit found under the atom, or NULL. With other given it tests for that one
// unit; with other NULL it asks whether there is any. Returning false from the callback ends the
// walk.
Unit *unit_has_dependency(Unit *u, UnitDependencyAtom atom, Unit *other) {
        assert(u);
        Unit *found = nullptr;
        unit_foreach_dependency_plain(u, atom, [&](Unit *o) {
                if (!other || o == other) {
                        found = o;
                        return false;
                }
                return true;
        });
        return found;
}

// Copies the units into an array, so a caller can change dependencies while going through it. The
// caller frees the array but does not own the units. Without a match it returns 0 and sets *ret to
// NULL; on -ENOMEM *ret is not written.
int unit_get_dependency_array(Unit *u, UnitDependencyAtom atom, Unit ***ret) {
        assert(u);
        assert(ret);
        Owned<Unit *, free> array;
        size_t n = 0;
        bool oom = false;
        unit_foreach_dependency_plain(u, atom, [&](Unit *o) {
                if (!GREEDY_REALLOC(inout(array), n + 1)) {
                        oom = true;
                        return false;
                }
                array.get()[n++] = o;
                // Stops the walk when the count reaches the largest value the return type can
                // hold.
                return n < INT_MAX;
        });
        if (oom)
                return -ENOMEM;
        *ret = array.release();
        return static_cast<int>(n);
}

// Collects every unit reachable from u through the atom. u is not put in at the start and appears
// only when a cycle leads back to it: with A to B to C to A, asking for A gives B, C and A. The
// caller owns the set, which is NULL when nothing was found.
int unit_get_transitive_dependency_set(Unit *u, UnitDependencyAtom atom, Set **ret) {
        assert(u);
        assert(ret);
        // Breadth first: units found but not yet followed wait in the work set.
        OwnedSet result, work;
        Unit *next = u;
        while (next) {
                bool oom = false;
                unit_foreach_dependency_plain(next, atom, [&](Unit *o) {
                        // A unit already in the result has been followed or is waiting, so it is
                        // not queued twice. This is what ends the walk on cycles.
                        if (set_contains(result.get(), o))
                                return true;
                        if (set_ensure_put(inout(result), nullptr, o) < 0 ||
                            set_ensure_put(inout(work), nullptr, o) < 0) {
                                oom = true;
                                return false;
                        }
                        return true;
                });
                if (oom)
                        return -ENOMEM;
                // Taking a unit out of the work set gives NULL once it is empty, which ends the
                // loop.
                next = static_cast<Unit *>(set_steal_first(work.get()));
        }
        *ret = result.release();
        return 0;
}
