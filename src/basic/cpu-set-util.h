// CPU sets and NUMA node masks: storage, the list grammar, text and bus forms, memory policies.
#pragma once

#include <sched.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

// The highest CPU (or NUMA node) number a set may hold.
#define CPU_SET_MAX 8191U

// A bit mask in the C library's cpu_set_t layout. {NULL, 0} means "not set"; an allocated set may
// hold no CPU, which configuration parsing uses for "given, but empty".
typedef struct CPUSet {
        cpu_set_t *set;
        size_t allocated; // bytes, a whole number of 64-bit words; 0 exactly when set is NULL
} CPUSet;

// A memory policy: type is a kernel policy number, or negative for unset.
typedef struct NUMAPolicy {
        int type;
        CPUSet nodes;
} NUMAPolicy;

#ifdef __cplusplus
extern "C" {
#endif

// Grows the set to hold at least n CPUs; never shrinks. 0 or -ENOMEM.
int cpu_set_realloc(CPUSet *cpu_set, size_t n);
// 0, -ERANGE for a CPU above CPU_SET_MAX, or -ENOMEM.
int cpu_set_add(CPUSet *cpu_set, unsigned cpu);
// Adds every CPU of b to a. 1, or -ERANGE/-ENOMEM.
int cpu_set_add_all(CPUSet *a, const CPUSet *b);
void cpu_set_reset(CPUSet *a);
CPUSet *cpu_set_free(CPUSet *c);
// Adds every online CPU. 0, -errno of sysconf(), or an add error.
int cpu_mask_add_all(CPUSet *mask);
// The number of CPUs the calling process may run on, or -errno (-ENOMEM when the mask keeps growing).
int cpus_in_affinity_mask(void);

// "0 1 2 3 5 7", "0-3 5 7" and the kernel's "af" / "1,00000000" forms; NULL when out of memory.
char *cpu_set_to_string(const CPUSet *a);
char *cpu_set_to_range_string(const CPUSet *a);
char *cpu_set_to_mask_string(const CPUSet *a);

// The bus form: CPU i is bit i % 8 of byte i / 8. ret is malloc'd with at least one byte.
int cpu_set_to_dbus(const CPUSet *set, uint8_t **ret, size_t *ret_size);
// Overwrites *set without releasing it: pass an empty set. 0, -ERANGE or -ENOMEM.
int cpu_set_from_dbus(const uint8_t *bits, size_t size, CPUSet *set);

// Parses "0-3 5,7" into a new set stored in *cpu_set (overwritten without release: pass an empty
// set). Errors: -EINVAL (bad word), -ERANGE (CPU above CPU_SET_MAX), -ENOMEM; *cpu_set untouched.
// With warn, failures are logged as syntax messages about lvalue in filename:line of unit.
int parse_cpu_set_full(const char *rvalue, CPUSet *cpu_set, bool warn, const char *unit, const char *filename,
                       unsigned line, const char *lvalue);
// parse_cpu_set_full() without warnings.
int parse_cpu_set(const char *rvalue, CPUSet *cpu_set);
// Merges the parsed set into *old: 1 when CPUs were added, 0 when an empty text reset *old, or the
// parse error with *old unchanged.
int parse_cpu_set_extend(const char *rvalue, CPUSet *old, bool warn, const char *unit, const char *filename,
                         unsigned line, const char *lvalue);

const char *mpol_to_string(int i);
int mpol_from_string(const char *s) _pure_;

bool numa_policy_is_valid(const NUMAPolicy *policy);
// Sets the calling thread's memory policy. -EOPNOTSUPP without kernel support, -EINVAL for an invalid
// policy, else 0 or -errno of the kernel.
int apply_numa_policy(const NUMAPolicy *policy);
// The CPUs of the policy's nodes, read from sysfs. 0 or the first read/parse error.
int numa_to_cpu_set(const NUMAPolicy *policy, CPUSet *ret);
// Adds nodes 0..highest present node (1023 when sysfs cannot tell). 0 or an add error.
int numa_mask_add_all(CPUSet *mask);

#ifdef __cplusplus
}

#include "owned.h"

// Releases a stack CPUSet's storage at scope exit: CPUSetGuard g{&set};
using CPUSetGuard = Owned<CPUSet, cpu_set_reset>;
#endif
