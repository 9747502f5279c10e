// The per-invocation parameters of a spawn: the cgroup a process goes to, clean-up on either side of
// the executor, and the dump.
#pragma once

#include <stdio.h>

#include "execute.h"
#include "owned.h"

typedef struct CGroupContext CGroupContext;

// A freshly prepared record: the descriptors at -EBADF, everything else empty.
#define EXEC_PARAMETERS_INIT(f)                                                                                        \
        {                                                                                                              \
                .flags = (f), .stdin_fd = -EBADF, .stdout_fd = -EBADF, .stderr_fd = -EBADF, .exec_fd = -EBADF,         \
                .user_lookup_fd = -EBADF, .handoff_timestamp_fd = -EBADF, .pidref_transport_fd = -EBADF,               \
                .bpf_outer_map_fd = -EBADF,                                                                            \
        }

#ifdef __cplusplus
extern "C" {
#endif

// The cgroup of the process. Returns 1 with a new path when a subgroup was appended to cgroup_path,
// 0 with a copy of cgroup_path, -EINVAL without a cgroup path, or -ENOMEM.
int exec_params_get_cgroup_path(const ExecParameters *params, const CGroupContext *c, char **ret);

// Manager side: frees what the record owns there; borrowed descriptors and strings stay.
void exec_params_shallow_clear(ExecParameters *p);
// Executor side, where everything came from the stream: closes and frees it all.
void exec_params_deep_clear(ExecParameters *p);
// prefix NULL: lines start at the names.
void exec_params_dump(const ExecParameters *p, FILE *f, const char *prefix);

#ifdef __cplusplus
}

// Releases parameters in the caller's frame at scope exit: ExecParamsGuard g{&x};
using ExecParamsGuard = Owned<ExecParameters, exec_params_shallow_clear>;
#endif
