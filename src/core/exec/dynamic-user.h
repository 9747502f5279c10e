// Users and groups allocated from a reserved ID range while a unit needs them, shared between the
// manager and the processes it spawns through a datagram socket pair.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "owned.h"

typedef struct Manager Manager;
typedef struct FDSet FDSet;

#define DYNAMIC_UID_MIN (static_cast<uid_t>(0xEF00U))
#define DYNAMIC_UID_MAX (static_cast<uid_t>(0xFFEFU))
#define DYNAMIC_UID_DIR "/run/vexmora/dynamic-uid"

typedef struct DynamicUser {
        Manager *manager; // NULL inside a spawned process
        uint32_t n_ref;
        // Holds the allocation as at most one queued datagram (the ID, and the lock file's
        // descriptor for a range ID); written to [1], read from [0] under a record lock on [0].
        int storage_socket[2];
        char name[];
} DynamicUser;

typedef struct DynamicCreds {
        DynamicUser *user;
        DynamicUser *group; // the same record as user (own reference) when the names are equal
} DynamicCreds;

#ifdef __cplusplus
extern "C" {
#endif

static inline bool uid_is_dynamic(uid_t uid) {
        return uid >= DYNAMIC_UID_MIN && uid <= DYNAMIC_UID_MAX;
}

// The manager's record for name with one more reference: 1 created, 0 found; -EINVAL for an
// invalid name, -ENOMEM, -errno.
int dynamic_user_acquire(Manager *m, const char *name, DynamicUser **ret);
// A record taking over both descriptors (also on failure they stay the caller's); entered into the
// manager's table when m is given (a name already there gives -EEXIST). 0, -EINVAL, -ENOMEM.
int dynamic_user_add(Manager *m, const char *name, int storage_socket[2], DynamicUser **ret);
DynamicUser *dynamic_user_ref(DynamicUser *d);
DynamicUser *dynamic_user_free(DynamicUser *d);
// The current allocation, unchanged. 0; -EAGAIN when nothing is allocated; -errno.
int dynamic_user_current(DynamicUser *d, uid_t *ret);

// One "dynamic-user" line per record. 0, or the first failure of a record's line.
int dynamic_user_serialize(Manager *m, FILE *f, FDSet *fds);
// Nothing for NULL or a record whose descriptors are not both valid. 0 or -errno.
int dynamic_user_serialize_one(DynamicUser *d, const char *key, FILE *f, FDSet *fds);
// Failures are logged at debug and leave no record.
void dynamic_user_deserialize_one(Manager *m, const char *value, FDSet *fds, DynamicUser **ret);
void dynamic_user_vacuum(Manager *m, bool close_user);

// -ESRCH when uid is not a current dynamic UID of this manager; -ENOMEM; read errors.
int dynamic_user_lookup_uid(Manager *m, uid_t uid, char **ret_name);
// -ESRCH when the name is not in the table or nothing is allocated for it.
int dynamic_user_lookup_name(Manager *m, const char *name, uid_t *ret);

// *ret is NULL when both names are NULL. 0 or the errors of dynamic_user_acquire().
int dynamic_creds_make(Manager *m, const char *user, const char *group, DynamicCreds **ret);
// Allocates what is not allocated yet and returns both IDs ((uid_t)-1 for what the pair lacks).
// -EBUSY when no free ID was found, -EILSEQ when a name exists only as the other kind, -errno.
int dynamic_creds_realize(DynamicCreds *creds, char **suggested_paths, uid_t *ret_uid, gid_t *ret_gid);
DynamicCreds *dynamic_creds_unref(DynamicCreds *creds);
// As unref, and a record left without references gives its ID back and is freed.
DynamicCreds *dynamic_creds_destroy(DynamicCreds *creds);
// For the executor: frees both records without touching their allocations.
void dynamic_creds_done(DynamicCreds *creds);
void dynamic_creds_close(DynamicCreds *creds);

#ifdef __cplusplus
}

using OwnedDynamicCreds = Owned<DynamicCreds, dynamic_creds_unref>;
#endif
