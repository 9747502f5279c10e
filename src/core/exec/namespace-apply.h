// Carrying out a unit's mount list inside its fresh mount namespace: one mount per entry, then the
// read-only, noexec and nosuid passes; the private /dev and the fresh API file systems.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "namespace.h"

#ifdef __cplusplus
extern "C" {
#endif

// Applies the cleaned list below root. Returns 0 for an empty list (mountinfo is not opened), 1 when all
// entries are in place, or -errno with *error_path naming the failing entry without the root (or
// "/proc/self/mountinfo").
int apply_mounts(MountList *ml, const char *root, const NamespaceParameters *p, char **error_path);

// A fresh minimal /dev at the entry's path. Returns 1 or -errno.
int mount_private_dev(MountEntry *m, const NamespaceParameters *p);
// A fresh instance of the API file system type at entry_path, or bind_source bound there when the kernel
// refuses one. Returns 1 (also when an existing mount is kept, so that the remount passes see it) or
// -errno.
int mount_private_apivfs(const char *fstype, const char *entry_path, const char *bind_source, const char *opts,
                         RuntimeScope scope);
// A tmpfs with the entry's flags and options. Returns 1 or -errno.
int mount_tmpfs(const MountEntry *m);
// The image of the entry, dissected and mounted at its path. Returns 1, 0 when it is missing and may
// be, or -errno (-EUCLEAN for an extension that does not suit the root).
int mount_image(MountEntry *m, const char *root_directory, const ImagePolicy *image_policy);
// Copies the device node to the same path below temporary_mount: mknod while *make_devnode holds (the
// first -EPERM clears it), else a bind mount onto an empty file. Returns 0, -ENXIO when the host has no
// such node, or -errno.
int clone_device_node(const char *node, const char *temporary_mount, bool *make_devnode);
// Binds the host's directory dir to the same path below temporary_mount. Returns 0 or -errno.
int bind_mount_device_dir(const char *temporary_mount, const char *dir);
// "<run>/vexmora/namespace-XXXXXX", where run is "/run/user/<euid>" for a user manager, else "/run".
// Returns 0 or -errno.
int create_temporary_mount_point(RuntimeScope scope, char **ret);

#ifdef __cplusplus
}
#endif
