// What a unit's processes share beyond one spawn: the runtime of units joined by JoinsNamespaceOf=
// (private temporary directories, namespace stores) and the unit's own bundle of it.
#pragma once

typedef struct Manager Manager;
typedef struct DynamicCreds DynamicCreds;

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
