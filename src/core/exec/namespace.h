// The mount-namespace settings of unit processes: the sandboxing enums, the bind, image and tmpfs
// entries that ExecContext owns, the planned mounts of a unit's namespace (the mount list) with the
// parameters it is built from, and which namespace kinds the kernel offers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "architecture.h"
#include "dissect-image.h"
#include "image-policy.h"
#include "namespace-util.h"
#include "owned.h"
#include "verity-settings.h"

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

// What is done at the path of one planned mount; the names appear in log messages.
typedef enum MountMode {
        MOUNT_INACCESSIBLE,
        MOUNT_OVERLAY,
        MOUNT_IMAGE,
        MOUNT_BIND,
        MOUNT_BIND_RECURSIVE,
        MOUNT_PRIVATE_TMP,
        MOUNT_PRIVATE_DEV,
        MOUNT_BIND_DEV,
        MOUNT_EMPTY_DIR,
        MOUNT_PRIVATE_SYSFS,
        MOUNT_BIND_SYSFS,
        MOUNT_PROCFS,
        MOUNT_PRIVATE_CGROUP2FS,
        MOUNT_READ_ONLY,
        MOUNT_READ_WRITE,
        MOUNT_NOEXEC,
        MOUNT_EXEC,
        MOUNT_TMPFS,
        MOUNT_RUN,
        MOUNT_PRIVATE_TMPFS,
        MOUNT_EXTENSION_DIRECTORY,
        MOUNT_EXTENSION_IMAGE,
        MOUNT_MQUEUEFS,
        MOUNT_READ_WRITE_IMPLICIT,
        _MOUNT_MODE_MAX,
        _MOUNT_MODE_INVALID = -22,
} MountMode;

// The progress of one entry while the list is applied.
typedef enum MountEntryState {
        MOUNT_PENDING,
        MOUNT_APPLIED, // takes part in the remount passes
        MOUNT_SKIPPED, // nothing mounted, or an existing mount used unchanged
        _MOUNT_ENTRY_STATE_MAX,
        _MOUNT_ENTRY_STATE_INVALID = -22,
} MountEntryState;

// One planned mount. Each string comes borrowed (*_const) or owned (*_malloc); the owned one wins.
typedef struct MountEntry {
        const char *path_const;
        MountMode mode;
        bool ignore : 1;   // a missing path or source is skipped instead of failing
        bool prefixed : 1; // the path is a full host path already, not joined to the root
        bool read_only : 1;
        bool nosuid : 1;
        bool noexec : 1;
        bool exec : 1;
        bool make_source_dir : 1;
        uint32_t source_dir_mode;
        int32_t state; // MountEntryState
        char *path_malloc;
        const char *unprefixed_path_const; // the path before the last prefixing or symlink step
        char *unprefixed_path_malloc;
        const char *source_const;
        char *source_malloc;
        const char *options_const;
        char *options_malloc;
        unsigned long flags; // MS_* of the file systems this entry creates
        uint32_t symlinks_followed;
        const MountOptions *image_options;
        char **overlay_layers; // lower directories of an overlay, in the order added
        VeritySettings verity;
        bool idmapped;
        uid_t idmap_uid;
        gid_t idmap_gid;
} MountEntry;

typedef struct MountList {
        MountEntry *mounts;
        size_t n_mounts;
} MountList;

// The input of setup_namespace() and of the mount list; every pointer is borrowed for the call.
typedef struct NamespaceParameters {
        RuntimeScope runtime_scope;

        const char *root_directory;
        const char *root_image;
        const MountOptions *root_image_options;
        const ImagePolicy *root_image_policy;

        char **read_write_paths;
        char **read_only_paths;
        char **inaccessible_paths;
        char **exec_paths;
        char **no_exec_paths;
        char **empty_directories;
        char **symlinks; // target, link, target, link, ...

        const BindMount *bind_mounts;
        size_t n_bind_mounts;
        const TemporaryFileSystem *temporary_filesystems;
        size_t n_temporary_filesystems;
        const MountImage *mount_images;
        size_t n_mount_images;
        const ImagePolicy *mount_image_policy;

        const char *tmp_dir;     // private /tmp source when connected
        const char *var_tmp_dir; // private /var/tmp source when connected

        const char *creds_path;
        const char *log_namespace;

        unsigned long mount_propagation_flag; // MS_SHARED, MS_SLAVE or MS_PRIVATE for "/"; 0 means MS_SHARED

        const VeritySettings *verity;

        const MountImage *extension_images;
        size_t n_extension_images;
        const ImagePolicy *extension_image_policy;
        char **extension_directories;

        const char *propagate_dir;
        const char *incoming_dir;

        const char *private_namespace_dir; // staging area for extensions and a disconnected /tmp

        const char *notify_socket_path;
        const char *host_os_release_stage;

        bool ignore_protect_paths;

        bool protect_kernel_tunables;
        bool protect_kernel_modules;
        bool protect_kernel_logs;
        bool protect_hostname;

        bool private_dev;
        bool private_network;
        bool private_ipc;

        bool mount_apivfs;
        bool bind_log_sockets;
        bool mount_nosuid;

        ProtectControlGroups protect_control_groups;
        ProtectHome protect_home;
        ProtectSystem protect_system;
        ProtectProc protect_proc;
        ProcSubset proc_subset;
        PrivateTmp private_tmp;
        PrivatePIDs private_pids;
} NamespaceParameters;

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

// Gives the calling process its private mount namespace as the parameters say: the root prepared (an image,
// a directory, or the host's "/" staged at "/run/vexmora/mount-rootfs"), the mount list applied there, the
// root switched to and the final propagation set. Returns 0, -ENOANO when the kernel refuses a new mount
// namespace for lack of privilege or support, or -errno, with *error_path (freed by the caller) naming a
// failing entry.
int setup_namespace(const NamespaceParameters *p, char **error_path);

// The empty directory that stands in for a private /tmp where none can be made.
#define RUN_VEXMORA_EMPTY "/run/vexmora/empty"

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

const char *namespace_type_to_string(NamespaceType i) _const_;
NamespaceType namespace_type_from_string(const char *s) _pure_;
const char *mount_mode_to_string(MountMode i) _const_;
MountMode mount_mode_from_string(const char *s) _pure_;

// Whether the API file systems (/proc, /sys, /dev, /run) come with the settings.
bool namespace_parameters_mount_apivfs(const NamespaceParameters *p) _pure_;

// The entry's strings: the owned one wins over the borrowed. The path is mandatory (assertion); the
// unprefixed path falls back to the path.
const char *mount_entry_path(const MountEntry *p) _pure_;
const char *mount_entry_unprefixed_path(const MountEntry *p) _pure_;
const char *mount_entry_source(const MountEntry *p) _pure_;
const char *mount_entry_options(const MountEntry *p) _pure_;
bool mount_entry_read_only(const MountEntry *p) _pure_;
bool mount_entry_noexec(const MountEntry *p) _pure_;
bool mount_entry_exec(const MountEntry *p) _pure_;
// Frees the owned strings (cleared), the overlay layers and the verity data; borrowed fields stay.
void mount_entry_done(MountEntry *p);
// Replaces the path by new_path (taken over) and keeps the old one as the unprefixed path.
void mount_entry_consume_prefix(MountEntry *p, char *new_path);
// A copy of the entry's path with root cut from its front (plain string prefix), for error reports;
// NULL without a path or memory. Does nothing without ret.
void mount_entry_path_debug_string(const char *root, const MountEntry *p, char **ret);

// A new zeroed entry at the end, or NULL without memory.
MountEntry *mount_list_extend(MountList *ml);
// Releases every entry and the array; the list is empty afterwards.
void mount_list_done(MountList *ml);

// Appenders of the list builder: 0, -EINVAL for a relative path, -ENOMEM; what was appended before a
// failure stays in the list.
int append_access_mounts(MountList *ml, char **strv, MountMode mode, bool forcibly_require_prefix);
int append_bind_mounts(MountList *ml, const BindMount *binds, size_t n);
int append_static_mounts(MountList *ml, const MountEntry *mounts, size_t n, bool ignore_protect);
int append_extensions(MountList *ml, const char *root, const char *private_namespace_dir, char **hierarchies,
                      const MountImage *mount_images, size_t n, char **extension_directories);

// Sort order: extension images, extension directories, private tmpfs roots, then parents before
// children, then the smaller mode.
int mount_path_compare(const MountEntry *a, const MountEntry *b) _pure_;
// Sorts and drops duplicates (merging their flags), entries outside root, entries masked by an
// inaccessible parent and read-only/read-write entries made redundant by a parent of the same mode.
void sort_and_drop_unused_mounts(MountList *ml, const char *root);

// Builds the cleaned mount list of the parameters under root, the hierarchies that extensions
// overlay. 0 or -errno (-EINVAL for a relative path, -ENOENT for a missing extension); *ret is set
// only on success.
int namespace_build_mount_list(const NamespaceParameters *p, const char *root, char **hierarchies, MountList *ret);

#ifdef __cplusplus
}

// Releases a mount list in the caller's frame at scope exit: MountListGuard g{&x};
using MountListGuard = Owned<MountList, mount_list_done>;
#endif
