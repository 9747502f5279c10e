// A unit's resource-control settings: for now the task limit and pressure-watch kinds that the
// manager's defaults speak of.
#pragma once

#include <stdint.h>

// With scale 0 the value is absolute; otherwise the limit is value/scale of the kernel's maximum.
typedef struct CGroupTasksMax {
        uint64_t value;
        uint64_t scale;
} CGroupTasksMax;

#define CGROUP_TASKS_MAX_UNSET ((CGroupTasksMax){UINT64_MAX, 0})

typedef enum CGroupPressureWatch {
        CGROUP_PRESSURE_WATCH_NO,
        CGROUP_PRESSURE_WATCH_YES,
        CGROUP_PRESSURE_WATCH_AUTO,
        CGROUP_PRESSURE_WATCH_SKIP,
        _CGROUP_PRESSURE_WATCH_MAX,
        _CGROUP_PRESSURE_WATCH_INVALID = -22,
} CGroupPressureWatch;
