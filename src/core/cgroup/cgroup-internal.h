// What the realization files share among themselves.
#pragma once

#include "log.h"
#include "unit.h"

typedef struct Manager Manager;
typedef struct Unit Unit;

// The slice the unit is in, or NULL.
Unit *unit_slice(Unit *u);
