// Machine, portable and extension images: finding them in their search paths, describing and changing
// them, and the locks that serialize that work between processes.
#pragma once

#include <stdbool.h>

#include "lock-util.h"
#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Locks the image at the absolute path with a flock() operation (LOCK_SH or LOCK_EX, optionally
// LOCK_NB): a lock file next to it (none under /dev/) and, when ret_global is given, one under /run keyed
// by its inode (or device number), so that two paths to one image share it. Returns 0; -EINVAL for a
// relative path or another operation; -EBUSY for "/" exclusively, or with LOCK_NB when held; -ENOTTY for
// a global lock of anything but a directory, regular file or block device; -errno. Both locks are empty
// when image locking is switched off ($VEXMORA_PODRUN_LOCK=0), and for "/" shared.
int image_path_lock(const char *path, int operation, LockFile *ret_global, LockFile *ret_local);
// Locks the image name under /run. Returns 0; -EBUSY for ".host" or with LOCK_NB when held; -EINVAL for an
// invalid name; -errno.
int image_name_lock(const char *name, int operation, LockFile *ret);

#ifdef __cplusplus
}
#endif
