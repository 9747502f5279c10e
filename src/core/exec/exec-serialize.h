// The executor state stream: one invocation (context, command, parameters, runtime, cgroup context)
// written by the manager and read back by the executor program across the exec.
#pragma once

#include <stdio.h>

typedef struct CGroupContext CGroupContext;
typedef struct ExecCommand ExecCommand;
typedef struct ExecContext ExecContext;
typedef struct ExecParameters ExecParameters;
typedef struct ExecRuntime ExecRuntime;
typedef struct FDSet FDSet;

#ifdef __cplusplus
extern "C" {
#endif

// Writes the sections to f, copies of the descriptors they name into fds. runtime and cgroup may be
// NULL. Returns 0 or the first error (logged at debug level); f is left at its end.
int exec_serialize_invocation(FILE *f, FDSet *fds, const ExecContext *ctx, const ExecCommand *command,
                              const ExecParameters *p, const ExecRuntime *runtime, const CGroupContext *cgroup);

// Reads a stream positioned at its start into freshly initialized records, taking the descriptors
// it names out of fds. runtime comes with its shared runtime allocated; cgroup NULL stops after the
// runtime section. Returns 0 or the error of the first failing section (logged at debug level).
int exec_deserialize_invocation(FILE *f, FDSet *fds, ExecContext *ctx, ExecCommand *command, ExecParameters *p,
                                ExecRuntime *runtime, CGroupContext *cgroup);

// The parameters section alone. Returns 0, -EINVAL for a value that breaks the section's rules, or
// the parser's error.
int exec_parameters_deserialize(ExecParameters *p, FILE *f, FDSet *fds);

#ifdef __cplusplus
}
#endif
