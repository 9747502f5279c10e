// The kernel's struct sched_attr, whose own header clashes with the C library's: up to the utilization hints.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SchedAttr {
        uint32_t size;
        uint32_t sched_policy;
        uint64_t sched_flags;
        int32_t sched_nice;
        uint32_t sched_priority;
        uint64_t sched_runtime, sched_deadline, sched_period;
        uint32_t sched_util_min, sched_util_max;
};
static_assert(sizeof(SchedAttr) == 56 && offsetof(SchedAttr, sched_runtime) == 24);

inline constexpr uint64_t SCHED_RESET_ON_FORK_FLAG = 0x01;
