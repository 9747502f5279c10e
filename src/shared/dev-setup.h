// Early set-up of device-related file system entries.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates the /dev links to /proc/kcore (when present) and /proc/self/fd/{,0,1,2}, below prefix when one is given
// (the link texts stay unprefixed); with a uid or gid, the links get that owner. Existing links are left
// alone. Returns 0, or -ENOMEM when a path cannot be built.
int dev_setup(const char *prefix, uid_t uid, gid_t gid);

// Creates "<parent_dir>/inaccessible" (parent_dir NULL: "/run/vexmora") with one inode of each
// type, all of mode 0000, owned by uid and gid where valid; the directory ends up 0555. Nodes
// that cannot be made are left out. Returns 0, or -errno when the parent cannot be opened or the
// directory cannot be made or opened.
int make_inaccessible_nodes(const char *parent_dir, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif
