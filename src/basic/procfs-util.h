// The kernel's task limits, CPU time and memory use, as /proc reports them.
#pragma once

#include <stdint.h>

// The default of every task-limit source and the most procfs_tasks_set_limit() sets.
#define TASKS_MAX 4194303U

#ifdef __cplusplus
extern "C" {
#endif

// kernel.pid_max and kernel.threads-max. The errors of reading and parsing the file.
int procfs_get_pid_max(uint64_t *ret);
int procfs_get_threads_max(uint64_t *ret);
// The number of tasks now running (from /proc/loadavg). -EINVAL for a malformed file.
int procfs_tasks_get_current(uint64_t *ret);
// Sets kernel.threads-max to limit (clamped to 20..TASKS_MAX), raising kernel.pid_max when it is
// lower. Returns 0 also when the write fails but the limits already are as asked; -EINVAL for 0.
int procfs_tasks_set_limit(uint64_t limit);
// The CPU time spent by the whole system, in nanoseconds. -EINVAL for a malformed /proc/stat.
int procfs_cpu_get_usage(uint64_t *ret);
// Total and used memory in bytes (both optional). -EINVAL for a malformed /proc/meminfo, -errno.
int procfs_memory_get(uint64_t *ret_total, uint64_t *ret_used);
// A /proc/meminfo value ("  16384 kB") in bytes. -EINVAL for other text, -EOVERFLOW when it does
// not fit.
int convert_meminfo_value_to_uint64_bytes(const char *word, uint64_t *ret);

#ifdef __cplusplus
}
#endif
