// Foreign BPF programs: programs that another tool loaded and pinned, attached to a unit's cgroup as its
// BPFProgram= setting names them; and the probe of whether cgroup BPF can be used at all.
#pragma once

#include <stdbool.h>

typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// Whether cgroup BPF programs can be used: full cgroup2 and libbpf. Probed once per process.
bool cgroup_bpf_supported(void);
// Records the unit's pinned programs in its runtime and attaches each, with BPF_F_ALLOW_MULTI, to its cgroup.
// Returns 0 (also without context or runtime), or the first error of recording, else of attaching (each
// logged); -EINVAL for a path outside the BPF file system.
int bpf_foreign_install(Unit *u);

#ifdef __cplusplus
}
#endif
