// The credential entries of a unit's execution context (LoadCredential=, SetCredential=,
// ImportCredential= and their encrypted forms) and the upkeep of their tables.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "hash-funcs.h"

typedef struct ExecContext ExecContext;
typedef struct ExecParameters ExecParameters;

typedef struct ExecSetCredential {
        char *id; // also the table key
        bool encrypted;
        void *data; // wiped when freed
        size_t size;
} ExecSetCredential;

typedef struct ExecLoadCredential {
        char *id;   // also the table key
        char *path; // an absolute path, or a credential name looked up in the stores
        bool encrypted;
} ExecLoadCredential;

typedef struct ExecImportCredential {
        char *glob;   // a name, or a name prefix ending in "*"
        char *rename; // NULL: the names stay
} ExecImportCredential;

#ifdef __cplusplus
extern "C" {
#endif

// Each frees one entry (NULL accepted) and returns NULL.
ExecSetCredential *exec_set_credential_free(ExecSetCredential *sc);
ExecLoadCredential *exec_load_credential_free(ExecLoadCredential *lc);
ExecImportCredential *exec_import_credential_free(ExecImportCredential *ic);

// The glob, then the rename, each only when not empty.
void exec_import_credential_hash_func(const ExecImportCredential *ic, SipHash *state);
// By glob, then by rename with NULL before any string.
int exec_import_credential_compare_func(const ExecImportCredential *a, const ExecImportCredential *b);

// The tables' own hash ops: keyed by the entry's id (or the entry itself), entries freed with the table.
extern const HashOps exec_set_credential_hash_ops;
extern const HashOps exec_load_credential_hash_ops;
extern const HashOps exec_import_credential_hash_ops;

// Replaces the path and flag of the entry with this id, or adds one. 0 or -ENOMEM (entry kept then).
int exec_context_put_load_credential(ExecContext *c, const char *id, const char *path, bool encrypted);
// Takes data in every case (freed on -ENOMEM); replaces the data of the entry with this id, or adds one.
int exec_context_put_set_credential(ExecContext *c, const char *id, void *data, size_t size, bool encrypted);
// Appends an entry unless an equal one is there (then 0); an empty rename counts as none. 0 or -ENOMEM.
int exec_context_put_import_credential(ExecContext *c, const char *glob, const char *rename);

bool exec_context_has_credentials(const ExecContext *c);
// Import entries do not count: they are never encrypted by configuration.
bool exec_context_has_encrypted_credentials(const ExecContext *c);
bool exec_params_need_credentials(const ExecParameters *p);
// The unit's credential directory when this invocation sets one up: 1 with the path, else 0 with
// NULL; -ENOMEM.
int exec_context_get_credential_directory(const ExecContext *c, const ExecParameters *p, const char *unit, char **ret);
// Whether path is the credentials directory under prefix or lies below it.
bool mount_point_is_credentials(const char *runtime_prefix, const char *path);
// With both given, detaches and removes the unit's credential directory (failures ignored). 0 or -ENOMEM.
int exec_context_destroy_credentials(const ExecContext *c, const char *runtime_prefix, const char *unit);

// Fills the unit's credential directory under the runtime prefix, readable by uid, in a private
// mount made in a child of its own mount namespace, or a plain directory with ACLs where no namespace
// can be made. 0; -EINVAL without a runtime prefix; -E2BIG past 1 MiB; the errors of the sources.
int exec_setup_credentials(const ExecContext *c, const ExecParameters *p, const char *unit, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
