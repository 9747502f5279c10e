// The API file systems: their mount tables, mounting them at boot, and telling their mount points apart.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The mode bits of a mount table row.
typedef enum MountPointMode {
        MNT_FATAL = 1 << 0,          // a failure fails the whole step
        MNT_IN_CONTAINER = 1 << 1,   // mounted in a container too
        MNT_CHECK_WRITABLE = 1 << 2, // undone when the mount point is not writable afterwards
        MNT_FOLLOW_SYMLINK = 1 << 3, // a symlink as last component of the mount point is followed
} MountPointMode;

// One row of a mount table.
typedef struct MountPoint {
        const char *what;
        const char *where;
        const char *type;
        const char *options;
        unsigned long flags;
        bool (*condition)(void);
        unsigned mode;
} MountPoint;

// Performs one row: 1 when it mounted, 0 when the row was skipped, found done or failed without
// being fatal, or the negative error of a fatal row.
int mount_one(const MountPoint *p, bool relabel);
// The first rows of the API table, before a security policy is loaded. Returns 0 or the first error.
int mount_setup_early(void);
// All rows of the API table, then the relabelling (when relabel), the /dev links, shared propagation
// of the root (unless leave_propagation) and the run-time directories. Returns 0 or the first error of
// a fatal row.
int mount_setup(bool relabel, bool leave_propagation);

// The legacy or hybrid cgroup layout below /sys/fs/cgroup, when one is wanted: 0 when nothing was mounted (none
// wanted, or the legacy layout asked for without being forced, after a warning and 30 s), 1 when the
// per-controller hierarchies were mounted, or the error of a fatal row.
int mount_cgroup_legacy_controllers(bool relabel);
// The link /sys/fs/cgroup/<alias> -> target; an identical link is fine, failures are logged and ignored.
void symlink_controller(const char *target, const char *alias);

// Whether path is where an API file system is mounted, or lies below /sys/fs/cgroup/.
bool mount_point_is_api(const char *path);
// Whether path is a mount that others set up and the service manager leaves alone.
bool mount_point_ignore(const char *path);

// Whether cgroup2 should be mounted with "memory_recursiveprot".
bool check_recursiveprot_supported(void);
// Relabels every inode below path on its file system; failures are logged and ignored.
void relabel_tree(const char *path);
// Relabels the paths listed in /run/vexmora/relabel-extra.d/*.relabel, removing those files. Returns the
// number of paths relabelled, or the error of listing them.
int relabel_extra(void);

#ifdef __cplusplus
}
#endif
