// The slice unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

#include "cgroup-context.h"
#include "unit-def.h"
#include "unit.h"

typedef struct Slice {
        Unit meta;
        SliceState state;
        SliceState deserialized_state; // applied by coldplug; active from the start for perpetual slices
        CGroupContext cgroup_context;
} Slice;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Slice>);
static_assert(offsetof(Slice, meta) == 0);
static_assert(std::is_aggregate_v<Slice> && std::is_trivially_destructible_v<Slice>);
static_assert(SLICE_DEAD == 0, "a zeroed slice is dead");

extern "C" {

extern const UnitVTable slice_vtable;

// The table's operations. Load refuses a slice whose name is invalid or whose Slice= is not the parent
// its name gives (-ENOEXEC); start realizes the cgroup; start and stop complete at once (1).
void slice_init(Unit *u);
int slice_load(Unit *u);
int slice_coldplug(Unit *u);
void slice_dump(Unit *u, FILE *f, const char *prefix);
int slice_start(Unit *u);
int slice_stop(Unit *u);
int slice_serialize(Unit *u, FILE *f, FDSet *fds);
int slice_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState slice_active_state(Unit *u);
const char *slice_sub_state_to_string(Unit *u);
// Whether every member can be frozen; an empty slice can. A freeze, thaw or its parent form applied to
// the members (as the parent form) before the slice's own cgroup: the first error of a member, or that
// of the slice's cgroup.
bool slice_can_freeze(Unit *u);
int slice_freezer_action(Unit *u, FreezerAction action);

// Looks the slice up or creates it, marks it perpetual and due to come up active at coldplug, and queues
// it for loading: 0 (with the unit in *ret when given), or the creation's error (logged).
int slice_make_perpetual(Manager *m, const char *name, Unit **ret);
// "-.slice" always (with CPU, memory and tasks accounting where the manager owns the host's root
// cgroup), "system.slice" in the system manager.
void slice_enumerate_perpetual(Manager *m);

} // extern "C"
