// Starting a unit process: the invocation is written to the state stream and the executor program
// is started on it inside the unit's cgroup.
#pragma once

typedef struct CGroupContext CGroupContext;
typedef struct ExecCommand ExecCommand;
typedef struct ExecContext ExecContext;
typedef struct ExecParameters ExecParameters;
typedef struct ExecRuntime ExecRuntime;
typedef struct PidRef PidRef;
typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// The merged assignments of the context's EnvironmentFile= entries ("-" marks one optional), later
// files and lines winning; NULL when there are none. Returns 0, -EINVAL for a relative path of a
// required entry, -ENOENT when a required entry matches nothing, the parser's error, or -ENOMEM.
int exec_context_load_environment(const Unit *unit, const ExecContext *c, char ***ret);

// Spawns the executor for the command; params->files_env is filled. Returns 0 with the process in
// ret, or the error (logged).
int exec_spawn(Unit *unit, ExecCommand *command, const ExecContext *context, ExecParameters *params,
               ExecRuntime *runtime, const CGroupContext *cgroup_context, PidRef *ret);

#ifdef __cplusplus
}
#endif
