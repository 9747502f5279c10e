// Merging a unit reached under another name into the unit its file belongs to.
#include <errno.h>

#include <algorithm>

#include "activation-details.h"
#include "alloc-util.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit.h"

using unit_dependency_walk::kind_drops_self_loudly;
using unit_dependency_walk::kind_key;
using unit_dependency_walk::kind_map;
using unit_dependency_walk::kind_of_key;

namespace {

// 0 when other may be merged into u, else the refusal.
int merge_check(Unit *u, Unit *other) {
        // Only a unit that is still a mere name can be given up: a stub or one whose file was not
        // found, without a job and not running. -EINVAL says that the type or instance differs,
        // -EEXIST that the unit type or the state of other does not allow the merge.
        if (u->type != other->type)
                return -EINVAL;
        if (!UNIT_VTABLE(u)->may_alias)
                return -EEXIST;
        if (!IN_SET(other->load_state, UNIT_STUB, UNIT_NOT_FOUND))
                return -EEXIST;
        if (!streq_ptr(u->instance, other->instance))
                return -EINVAL;
        // The merge does not carry jobs over, so a unit that has one, even a nop job, is refused.
        if (other->job || other->nop_job)
                return -EEXIST;
        if (!inactive_or_failed(unit_active_state(other)))
                return -EEXIST;
        return 0;
}

// Makes the tables the merge writes into big enough that no later step allocates. On failure u is
// as it was: a table made here is dropped again.
int merge_reserve(Unit *u, Unit *other) {
        // Remembers which tables did not exist yet, because undo must free only those. A table
        // that was there before may stay enlarged, but its entries are untouched.
        bool made_deps = !u->dependencies, made_aliases = !u->aliases;
        auto undo = [&] {
                if (made_deps)
                        u->dependencies = hashmap_free(u->dependencies);
                if (made_aliases)
                        u->aliases = set_free(u->aliases);
        };

        unsigned n_kinds = hashmap_size(other->dependencies);
        if (n_kinds > 0) {
                if (hashmap_ensure_allocated(&u->dependencies, &trivial_hash_ops) < 0)
                        return -ENOMEM;
                // No more new kinds can arrive than the enum has left, so the smaller of the two
                // numbers is enough room.
                unsigned room = _UNIT_DEPENDENCY_MAX - hashmap_size(u->dependencies);
                if (hashmap_reserve(u->dependencies, std::min(n_kinds, room)) < 0) {
                        undo();
                        return -ENOMEM;
                }
        }
        // Where both units have a map for a kind, other's entries are added to u's map, so it gets
        // room for all of them even if some units are in both. A kind that only other has needs no
        // room here, as its map is moved over whole.
        for (auto [kind, map] : hashmap_entries<const void *, Hashmap *>(u->dependencies)) {
                unsigned n = hashmap_size(kind_map(other, kind_of_key(kind)));
                if (n > 0 && hashmap_reserve(map, n) < 0) {
                        undo();
                        return -ENOMEM;
                }
        }

        // Room for other's id and aliases too: moving the names comes after the dependencies moved, and
        // must not fail then.
        if (set_ensure_allocated(&u->aliases, &string_hash_ops_free) < 0) {
                undo();
                return -ENOMEM;
        }
        if (set_reserve(u->aliases, set_size(other->aliases) + 1) < 0) {
                undo();
                return -ENOMEM;
        }
        return 0;
}

// In every map of back, the entry for other becomes one for u, its masks OR-ed into u's entry there.
void merge_back_entries(Unit *back, Unit *u, Unit *other) {
        // All of back's kinds are handled at once, not just the counterpart of the one being
        // merged. When the same unit turns up again under another kind, no entry for other is left
        // and the walk changes nothing.
        for (Hashmap *h : hashmap_values<Hashmap *>(back->dependencies)) {
                // Asked separately from the lookup below, as an entry with empty masks and a
                // missing entry could both come back as NULL.
                if (!hashmap_contains(h, other))
                        continue;
                UnitDependencyInfo a = unit_dependency_info_from_ptr(hashmap_get(h, other));
                // There may be no entry for u; the masks are then empty and the sum is just
                // other's. With 0x1 in one and 0x4 in the other, the merged mask is 0x5, so no
                // reason for the dependency is lost.
                UnitDependencyInfo b = unit_dependency_info_from_ptr(hashmap_get(h, u));
                UnitDependencyInfo sum = {static_cast<uint16_t>(a.origin_mask | b.origin_mask),
                                          static_cast<uint16_t>(a.destination_mask | b.destination_mask)};
                // Removes an entry before it writes one: never grows the table.
                assert_se(hashmap_remove_and_replace(h, other, u, unit_dependency_info_to_ptr(sum)) >= 0);
        }
}

// First drops u's entries for other, then takes other's maps one at a time, points the back
// entries of the units in them at u, and adds the entries to u's map or hands the whole map over.
// It has to run before merge_names(), which clears the other->id that the warnings print.
void merge_dependencies(Unit *u, Unit *other) {
        // Dependencies between the two would make u depend on itself.
        for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++) {
                auto d = static_cast<UnitDependency>(k);
                Hashmap *h = kind_map(u, d);
                if (!h || !hashmap_remove(h, other))
                        continue;
                if (kind_drops_self_loudly(d))
                        log_unit_warning(u, "Dependency %s=%s is dropped, as %s is merged into %s.",
                                         unit_dependency_to_string(d), other->id, other->id, u->id);
                // An emptied map goes together with its key and its cached pointer. The loop below
                // then finds no map of this kind in u and can adopt other's; a cached pointer left
                // behind would lead to freed memory.
                if (hashmap_isempty(h)) {
                        hashmap_remove(u->dependencies, kind_key(d));
                        hashmap_free(h);
                        u->dependency_maps[d] = nullptr;
                }
        }

        for (;;) {
                void *kind = nullptr;
                // Stealing takes the map out of other's table, so each round owns one map and must
                // either free it or give it to u.
                auto *theirs = static_cast<Hashmap *>(hashmap_steal_first_key_and_value(other->dependencies, &kind));
                if (!theirs)
                        break;
                UnitDependency d = kind_of_key(kind);
                Hashmap *ours = kind_map(u, d);
                Iterator i = ITERATOR_FIRST;
                void *value;
                const void *key;
                while (hashmap_iterate(theirs, &i, &value, &key)) {
                        auto *back = static_cast<Unit *>(const_cast<void *>(key));
                        // This is the opposite direction of the entries removed above. Left in, it
                        // would turn into u depending on itself once the map or its entries move
                        // over. The hashmap allows removing the current entry during iteration.
                        if (back == u) {
                                if (kind_drops_self_loudly(d))
                                        log_unit_warning(
                                                u, "Dependency %s=%s in %s is dropped, as %s is merged into %s.",
                                                unit_dependency_to_string(d), u->id, other->id, other->id, u->id);
                                hashmap_remove(theirs, back);
                                continue;
                        }
                        merge_back_entries(back, u, other);
                        // If u has a map of this kind, it takes the entries one by one. If not,
                        // nothing is copied, as the map itself moves over after the loop.
                        if (ours) {
                                UnitDependencyInfo info = unit_dependency_info_from_ptr(value);
                                if (info.origin_mask || info.destination_mask)
                                        // Reserved beforehand: cannot fail.
                                        assert_se(unit_per_dependency_type_hashmap_update(
                                                          ours, back, UnitDependencyMask(info.origin_mask),
                                                          UnitDependencyMask(info.destination_mask)) >= 0);
                        }
                }
                // The map is freed when its entries were added to u's or when nothing but u was in
                // it, so no empty map gets stored. The put must report a new key, since u had no
                // map of this kind.
                if (ours || hashmap_isempty(theirs))
                        hashmap_free(theirs);
                else
                        assert_se(hashmap_put(u->dependencies, kind, theirs) > 0);
        }

        other->dependencies = hashmap_free(other->dependencies);
        // The per-kind pointers may still name maps that were moved or freed, so both units need
        // this before a kind is looked up again.
        unit_dependency_maps_refresh(u);
        unit_dependency_maps_refresh(other);
        u->dependency_generation++;
        other->dependency_generation++;
        u->manager->cgroup_masks_generation++; // the slices' members may have moved
}

// Other's names become aliases of u and lead to u in the manager's map. The room was reserved.
void merge_names(Unit *u, Unit *other) {
        Manager *m = u->manager;
        // The set takes over the id string and frees its strings itself, so other->id has to be
        // cleared, or two owners would free it. The asserts rely on a name belonging to one unit
        // only, so that none can be in both sets.
        assert_se(set_put(u->aliases, other->id) > 0);
        other->id = nullptr;
        while (char *alias = static_cast<char *>(set_steal_first(other->aliases)))
                assert_se(set_put(u->aliases, alias) > 0);
        other->aliases = set_free(other->aliases);

        // Each name is a key already: rewriting its value never allocates.
        for (const char *alias : set_items<const char *>(u->aliases))
                assert_se(hashmap_replace(m->units, alias, u) >= 0);
}

} // namespace

// Refusals and allocations all come first, so an error leaves the names and dependencies of both
// units as they were. After success other is a shell in state UNIT_MERGED that leads to u and
// waits in the cleanup queue; a caller that still holds it must go on with u.
int unit_merge(Unit *u, Unit *other) {
        assert(u);
        assert(other);
        assert(u->manager == other->manager);
        assert(u->type != _UNIT_TYPE_INVALID);

        // The unit passed in may have been merged earlier. Following it gives the one that now
        // stands for it, and if that is u, the work is already done and the call succeeds.
        other = unit_follow_merge(other);
        if (other == u)
                return 0;
        if (int r = merge_check(u, other); r < 0)
                return r;
        if (int r = merge_reserve(u, other); r < 0)
                return r;

        // Nothing below fails.
        while (UnitRef *ref = other->refs_by_target.first())
                unit_ref_set(ref, ref->source, u);

        merge_dependencies(u, other);
        merge_names(u, other);

        other->load_state = UNIT_MERGED;
        other->merged_into = u;
        // Details that u already has win; other's are taken only if there are none, with a
        // reference of u's own because other is on its way out.
        if (!u->activation_details)
                u->activation_details = activation_details_ref(other->activation_details);

        // Lets the type release what it kept in other. The id is already NULL at this point, so
        // the hook cannot count on a name.
        if (UNIT_VTABLE(other)->done)
                UNIT_VTABLE(other)->done(other);

        unit_add_to_dbus_queue(u);
        unit_add_to_cleanup_queue(other);
        return 0;
}

// Gives u one more name. A unit that already has the name is merged into u, with all the refusals
// of unit_merge(); otherwise the name is simply added.
int unit_merge_by_name(Unit *u, const char *name) {
        assert(u);
        assert(name);

        OwnedStr buf;
        if (unit_name_is_valid(name, UNIT_NAME_TEMPLATE)) {
                if (!u->instance)
                        return -EINVAL;
                if (int r = unit_name_replace_instance_full(name, u->instance, false, buf.put()); r < 0)
                        return r;
                name = buf.get();
        }

        if (Unit *other = manager_get_unit(u->manager, name))
                return unit_merge(u, other);
        return unit_add_name(u, name);
}
