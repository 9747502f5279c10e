// What the realization files share among themselves.
#pragma once

#include <errno.h>
#include <stdint.h>

#include "cgroup-context.h"
#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "unit.h"

typedef struct Manager Manager;
typedef struct Unit Unit;

// The slice the unit is in, or NULL.
Unit *unit_slice(Unit *u);

// Whether the unit asks for anything only the unified hierarchy's memory controller gives.
inline bool unit_has_unified_memory_config(Unit *u, const CGroupContext *c) {
        return unit_get_ancestor_memory_min(u) > 0 || unit_get_ancestor_memory_low(u) > 0 ||
               unit_get_ancestor_startup_memory_low(u) > 0 || c->memory_high != UINT64_MAX ||
               c->memory_max != UINT64_MAX || c->memory_swap_max != UINT64_MAX || c->memory_zswap_max != UINT64_MAX ||
               c->startup_memory_high_set || c->startup_memory_max_set || c->startup_memory_swap_max_set ||
               c->startup_memory_zswap_max_set;
}

// A cgroup file that is missing, read-only or not ours is expected in containers: debug, not warning.
inline int write_level(int r) {
        return IN_SET(r, -ENOENT, -EROFS, -EACCES, -EPERM) ? LOG_DEBUG : LOG_WARNING;
}

// One decimal counter of a cgroup file.
inline int parse_u64(const char *s, uint64_t *ret) {
        unsigned long long v;
        int r = safe_atollu(s, &v);
        if (r < 0)
                return r;
        *ret = v;
        return 0;
}
