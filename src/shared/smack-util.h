// SMACK labels: the label attributes, reading, applying and copying them, fixing the labels of what is created
// under /dev, and the SMACK label hooks. Every call does nothing and returns 0 while SMACK is not active.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <sys/types.h>

#include "label-util.h"
#include "macro.h"

typedef enum SmackAttr {
        SMACK_ATTR_ACCESS,
        SMACK_ATTR_EXEC,
        SMACK_ATTR_MMAP,
        SMACK_ATTR_TRANSMUTE,
        SMACK_ATTR_IPIN,
        SMACK_ATTR_IPOUT,
        _SMACK_ATTR_MAX,
        _SMACK_ATTR_INVALID = -EINVAL,
} SmackAttr;

#ifdef __cplusplus
extern "C" {
#endif

// Whether SMACK is active: its file system is there (cached).
bool mac_smack_use(void);

// The extended attribute of each label: "security.SMACK64" and its kin.
const char *smack_attr_to_string(SmackAttr i) _const_;
SmackAttr smack_attr_from_string(const char *s) _pure_;

// The attribute of path (following symlinks) / of fd, in a new string. Returns its length, 0 with NULL when
// SMACK is not active, or a negative errno (-ENODATA when it is not set).
int mac_smack_read(const char *path, SmackAttr attr, char **ret);
int mac_smack_read_fd(int fd, SmackAttr attr, char **ret);
// Sets the attribute of fd / of dir_fd/path (a final symlink itself) to label, or removes it for a NULL label.
// Returns 0 or -errno (-ENODATA when removing what is not there).
int mac_smack_apply_fd(int fd, SmackAttr attr, const char *label);
int mac_smack_apply_at(int dir_fd, const char *path, SmackAttr attr, const char *label);
// Writes label as the process's own label (pid 0: ours). Returns 0 or -errno.
int mac_smack_apply_pid(pid_t pid, const char *label);
// Gives dest (a final symlink itself) the access label of src. Returns 0 or a negative errno.
int mac_smack_copy(const char *dest, const char *src);

// Labels a device node or directory under /dev "*" and a symlink there "_"; leaves everything else alone.
// label_path (by default the inode's own path) decides, and must be absolute. Unsupported file systems are no
// error. Returns 0 or -errno.
int mac_smack_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags);

// renameat(2), then the floor label "_" on the new name. Returns 0 or -errno.
int renameat_and_apply_smack_floor_label(int fdf, const char *from, int fdt, const char *to);

// Registers the SMACK label hooks when SMACK is active. Returns 0, or -EBUSY when other hooks are registered.
int mac_smack_init(void);

// The label hooks: nothing before; the label fix of what was created after.
int mac_smack_label_pre(int dir_fd, const char *path, mode_t mode);
int mac_smack_label_post(int fd, const char *path, bool created);

#ifdef __cplusplus
}
#endif
