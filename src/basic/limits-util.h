// How much memory and how many tasks the system has, within the limits of its root cgroup.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Physical memory in bytes, lowered to the root cgroup's memory limit (page-aligned) when smaller.
// Never fails: a limit that cannot be read is ignored.
uint64_t physical_memory(void);
// v/max of physical_memory(), in whole pages; UINT64_MAX on overflow. max 0 is an assertion.
uint64_t physical_memory_scale(uint64_t v, uint64_t max);
// The smallest of kernel.threads-max, kernel.pid_max - 1 and the root cgroup's pids.max; a source
// that cannot be read counts as 4194303.
uint64_t system_tasks_max(void);
// v/max of system_tasks_max(); UINT64_MAX on overflow. max 0 is an assertion.
uint64_t system_tasks_max_scale(uint64_t v, uint64_t max);

#ifdef __cplusplus
}
#endif
