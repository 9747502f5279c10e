// The mount-namespace settings of unit processes: the sandboxing enums, the bind, image and tmpfs
// entries that ExecContext owns, and which namespace kinds the kernel offers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "dissect-image.h"
#include "namespace-util.h"

typedef enum PrivateTmp {
        PRIVATE_TMP_NO,
        PRIVATE_TMP_CONNECTED,    // shared with the joined units through their shared runtime
        PRIVATE_TMP_DISCONNECTED, // fresh in the namespace
        _PRIVATE_TMP_MAX,
        _PRIVATE_TMP_INVALID = -22,
} PrivateTmp;

typedef enum ProtectSystem {
        PROTECT_SYSTEM_NO,
        PROTECT_SYSTEM_YES,
        PROTECT_SYSTEM_FULL,
        PROTECT_SYSTEM_STRICT,
        _PROTECT_SYSTEM_MAX,
        _PROTECT_SYSTEM_INVALID = -22,
} ProtectSystem;

typedef enum ProtectHome {
        PROTECT_HOME_NO,
        PROTECT_HOME_YES,
        PROTECT_HOME_READ_ONLY,
        PROTECT_HOME_TMPFS,
        _PROTECT_HOME_MAX,
        _PROTECT_HOME_INVALID = -22,
} ProtectHome;

typedef enum ProtectControlGroups {
        PROTECT_CONTROL_GROUPS_NO,
        PROTECT_CONTROL_GROUPS_YES,
        PROTECT_CONTROL_GROUPS_PRIVATE,
        PROTECT_CONTROL_GROUPS_STRICT,
        _PROTECT_CONTROL_GROUPS_MAX,
        _PROTECT_CONTROL_GROUPS_INVALID = -22,
} ProtectControlGroups;

typedef enum ProtectProc {
        PROTECT_PROC_DEFAULT,
        PROTECT_PROC_NOACCESS,
        PROTECT_PROC_INVISIBLE,
        PROTECT_PROC_PTRACEABLE,
        _PROTECT_PROC_MAX,
        _PROTECT_PROC_INVALID = -22,
} ProtectProc;

typedef enum ProcSubset {
        PROC_SUBSET_ALL,
        PROC_SUBSET_PID,
        _PROC_SUBSET_MAX,
        _PROC_SUBSET_INVALID = -22,
} ProcSubset;

typedef enum PrivateUsers {
        PRIVATE_USERS_NO,
        PRIVATE_USERS_SELF,
        PRIVATE_USERS_IDENTITY,
        _PRIVATE_USERS_MAX,
        _PRIVATE_USERS_INVALID = -22,
} PrivateUsers;

typedef enum PrivatePIDs {
        PRIVATE_PIDS_NO,
        PRIVATE_PIDS_YES,
        _PRIVATE_PIDS_MAX,
        _PRIVATE_PIDS_INVALID = -22,
} PrivatePIDs;

// One BindPaths=/BindReadOnlyPaths= entry.
typedef struct BindMount {
        char *source;
        char *destination;
        bool read_only;
        bool nodev;
        bool nosuid;
        bool noexec;
        bool recursive;
        bool ignore_enoent;
        bool idmapped;
        uid_t uid;
        gid_t gid;
} BindMount;

typedef enum MountImageType {
        MOUNT_IMAGE_DISCRETE,  // MountImages=
        MOUNT_IMAGE_EXTENSION, // ExtensionImages=
        _MOUNT_IMAGE_TYPE_MAX,
        _MOUNT_IMAGE_TYPE_INVALID = -22,
} MountImageType;

// One MountImages=/ExtensionImages= entry.
typedef struct MountImage {
        char *source;
        char *destination; // NULL for extension images
        MountOptions *mount_options;
        bool ignore_enoent;
        MountImageType type;
} MountImage;

// One TemporaryFileSystem= entry.
typedef struct TemporaryFileSystem {
        char *path;
        char *options; // NULL for none
} TemporaryFileSystem;

#ifdef __cplusplus
extern "C" {
#endif

// Each frees every entry's strings, then the array.
void bind_mount_free_many(BindMount *b, size_t n);
// Sets *n to 0; returns NULL.
MountImage *mount_image_free_many(MountImage *m, size_t *n);
void temporary_filesystem_free_many(TemporaryFileSystem *t, size_t n);

// Append a copy (strings duplicated; idmapped, uid and gid cleared). 0 or -ENOMEM, unchanged then.
int bind_mount_add(BindMount **b, size_t *n, const BindMount *item);
// Appends a deep copy (strings and every partition option, in order). 0 or -ENOMEM, unchanged then.
int mount_image_add(MountImage **m, size_t *n, const MountImage *item);
// Appends copies of path and options (empty options become NULL). 0 or -ENOMEM, unchanged then.
int temporary_filesystem_add(TemporaryFileSystem **t, size_t *n, const char *path, const char *options);

// Whether the kernel offers namespaces of the type ("/proc/self/ns/<name>" exists).
bool ns_type_supported(NamespaceType type);

// The private /tmp and /var/tmp directories of a runtime: "<prefix>/vexmora-private-<boot id>-<id>-XXXXXX"
// (0700) with a "tmp" of 01777 inside, or "/run/vexmora/empty" on a read-only or full file system. A
// missing prefix is created. Returns 0 or -errno; nothing is left behind then.
int setup_one_tmp_dir(const char *id, const char *prefix, char **path, char **tmp_path);
int setup_tmp_dirs(const char *id, char **tmp_dir, char **var_tmp_dir);
// rmdir() of p unless it is the shared empty directory, then free(); errno is kept. Returns NULL.
char *namespace_cleanup_tmpdir(char *p);
// Joins the namespace of type nsflag (one CLONE_NEW* flag) stored in the socket pair, or makes one and
// stores it. Returns 0 joined, 1 created, or -errno.
int setup_shareable_ns(int ns_storage_socket[2], unsigned long nsflag);
// Stores the namespace at path unless one is stored already. Returns 0 already stored, 1 stored now,
// -EINVAL when path is no namespace of type nsflag, or -errno.
int open_shareable_ns_path(int ns_storage_socket[2], const char *path, unsigned long nsflag);

// Name tables; the boolean-aware parsers take the boolean words as 0 and 1 first.
const char *protect_home_to_string(ProtectHome i) _const_;
ProtectHome protect_home_from_string(const char *s) _pure_;
const char *protect_system_to_string(ProtectSystem i) _const_;
ProtectSystem protect_system_from_string(const char *s) _pure_;
const char *protect_control_groups_to_string(ProtectControlGroups i) _const_;
ProtectControlGroups protect_control_groups_from_string(const char *s) _pure_;
const char *protect_proc_to_string(ProtectProc i) _const_;
ProtectProc protect_proc_from_string(const char *s) _pure_;
const char *proc_subset_to_string(ProcSubset i) _const_;
ProcSubset proc_subset_from_string(const char *s) _pure_;
const char *private_tmp_to_string(PrivateTmp i) _const_;
PrivateTmp private_tmp_from_string(const char *s) _pure_;
const char *private_users_to_string(PrivateUsers i) _const_;
PrivateUsers private_users_from_string(const char *s) _pure_;
const char *private_pids_to_string(PrivatePIDs i) _const_;
PrivatePIDs private_pids_from_string(const char *s) _pure_;

#ifdef __cplusplus
}
#endif
