// What the realization files share among themselves.
#pragma once

#include "log.h"
#include "unit.h"

typedef struct Manager Manager;
typedef struct Unit Unit;

#define SPECIAL_ROOT_SLICE "-.slice"
#define SPECIAL_INIT_SCOPE "init.scope"

// The slice the unit is in, or NULL.
Unit *unit_slice(Unit *u);
