// The target unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

#include "unit-def.h"
#include "unit.h"

typedef struct Target {
        Unit meta;
        TargetState state;
        TargetState deserialized_state; // applied by coldplug
} Target;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Target>);
static_assert(offsetof(Target, meta) == 0);
static_assert(std::is_aggregate_v<Target> && std::is_trivially_destructible_v<Target>);
static_assert(TARGET_DEAD == 0, "a zeroed target is dead");

extern "C" {

extern const UnitVTable target_vtable;

// The table's operations. Load orders the target after the units it pulls in (each once, unless it is
// already before one of them) and before "shutdown.target"; start and stop complete at once (1).
int target_load(Unit *u);
int target_coldplug(Unit *u);
void target_dump(Unit *u, FILE *f, const char *prefix);
int target_start(Unit *u);
int target_stop(Unit *u);
int target_serialize(Unit *u, FILE *f, FDSet *fds);
int target_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState target_active_state(Unit *u);
const char *target_sub_state_to_string(Unit *u);

} // extern "C"
