// What a unit's processes share beyond one spawn: the runtime of units joined by JoinsNamespaceOf=
// (private temporary directories, namespace stores) and the unit's own bundle of it.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "owned.h"

typedef struct Manager Manager;
typedef struct Unit Unit;
typedef struct ExecContext ExecContext;
typedef struct DynamicCreds DynamicCreds;
typedef struct FDSet FDSet;

typedef struct ExecSharedRuntime {
        unsigned n_ref; // 0 only for one read back from a serialization and not claimed yet
        Manager *manager;
        char *id; // the name of the unit that made it
        char *tmp_dir;
        char *var_tmp_dir;
        int netns_storage_socket[2];
        int ipcns_storage_socket[2];
} ExecSharedRuntime;

typedef struct ExecRuntime {
        ExecSharedRuntime *shared;
        DynamicCreds *dynamic_creds;
        char *ephemeral_copy;
        int ephemeral_storage_socket[2];
} ExecRuntime;

extern "C" {

// A fresh unregistered object with no references and no descriptors: 0 or -ENOMEM.
int exec_shared_runtime_allocate(ExecSharedRuntime **ret, const char *id);
// Registers a new object under id and takes over the directories and socket pairs (the caller's are
// cleared); on failure (-ENOMEM, -EEXIST) nothing is taken.
int exec_shared_runtime_add(Manager *m, const char *id, char **tmp_dir, char **var_tmp_dir, int netns_storage_socket[2],
                            int ipcns_storage_socket[2], ExecSharedRuntime **ret);
// 1 with a new reference on the runtime registered as id (made from c when create is set and c needs
// one), 0 with NULL when there is none, or -errno.
int exec_shared_runtime_acquire(Manager *m, const ExecContext *c, const char *id, bool create, ExecSharedRuntime **ret);
// Drop one reference; the last one frees the object and leaves its directories. Return NULL.
ExecSharedRuntime *exec_shared_runtime_unref(ExecSharedRuntime *rt);
// The same, the last one removing the directories first.
ExecSharedRuntime *exec_shared_runtime_destroy(ExecSharedRuntime *rt);
void exec_shared_runtime_done(ExecSharedRuntime *rt);
// Frees every registered runtime nobody claimed; their directories stay.
void exec_shared_runtime_vacuum(Manager *m);
// One "exec-runtime=" line per registered runtime, the descriptors duplicated into fds.
int exec_shared_runtime_serialize(const Manager *m, FILE *f, FDSet *fds);
int exec_shared_runtime_deserialize_one(Manager *m, const char *value, FDSet *fds);
// The older per-unit keys: 1 used, 0 not used or dropped, -ENOMEM.
int exec_shared_runtime_deserialize_compat(Unit *u, const char *key, const char *value, FDSet *fds);

// 1 with a runtime taking over shared and creds, 0 with NULL when the unit needs none, or -errno (the
// references stay with the caller).
int exec_runtime_make(const Unit *u, const ExecContext *c, ExecSharedRuntime *shared, DynamicCreds *creds,
                      ExecRuntime **ret);
ExecRuntime *exec_runtime_free(ExecRuntime *rt);
ExecRuntime *exec_runtime_destroy(ExecRuntime *rt);
// What the executor releases of a runtime it read: the ephemeral parts, not the references.
void exec_runtime_clear(ExecRuntime *rt);

} // extern "C"

using OwnedExecSharedRuntime = Owned<ExecSharedRuntime, exec_shared_runtime_unref>;
