// cgroup set-up: creating cgroups, moving processes into them, trimming, handing them to users,
// enabling controllers for children, the legacy release agent, the layout wanted at boot, and the
// weights and shares of unit settings.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "cgroup-util.h"

// The target cgroup path of a v1 controller hierarchy for cg_migrate_v1_controllers().
typedef const char *(*cg_migrate_callback_t)(CGroupMask mask, void *userdata);

#ifdef __cplusplus
extern "C" {
#endif

// Creates the cgroup and its missing parents (mode 0755). Returns 1 when created, 0 when it existed,
// or the errors of cg_get_path_and_check(), of the layout and of mkdir.
int cg_create(const char *controller, const char *path);
// Moves pid (0: the caller) into the cgroup. Returns 0, -EUCLEAN for a threaded cgroup, which takes
// no processes, or the errors of the path and of the write.
int cg_attach(const char *controller, const char *path, pid_t pid);
// Moves pid into the cgroup open at fd. Returns 0 or the write's error.
int cg_fd_attach(int fd, pid_t pid);
// cg_create(), then cg_attach(). Returns cg_create()'s 1 or 0, or the first error.
int cg_create_and_attach(const char *controller, const char *path, pid_t pid);
// cg_attach(), else to the nearest parent that takes the process, up to the hierarchy's root.
// Returns 0, or the error of the first attempt.
int cg_attach_fallback(const char *controller, const char *path, pid_t pid);

// Hands the cgroup directory (0755) and the files a delegate needs (0644) to uid:gid. Returns 0 (also
// when both ids are invalid), or the errors of the layout, the paths and the required files.
int cg_set_access(const char *controller, const char *path, uid_t uid, gid_t gid);
// Hands the whole subtree to uid:gid, modes left alone. Returns 0, the first failed change, or the
// errors of the walk.
int cg_set_access_recursive(const char *controller, const char *path, uid_t uid, gid_t gid);

// Moves every process of one cgroup into another, again and again until no new one shows up.
// Returns 1 when something moved, 0 when there was nothing, -EREMOTE for a process of another pid
// namespace (with CGROUP_KEEP_UNMAPPED), or the first error.
int cg_migrate(const char *cfrom, const char *pfrom, const char *cto, const char *pto, CGroupFlags flags);
// cg_migrate() of the cgroup and of everything below it, into the one target.
int cg_migrate_recursive(const char *cfrom, const char *pfrom, const char *cto, const char *pto, CGroupFlags flags);
// cg_migrate_recursive(), else into the nearest parent of the target that takes the processes.
int cg_migrate_recursive_fallback(const char *cfrom, const char *pfrom, const char *cto, const char *pto,
                                  CGroupFlags flags);
// Removes the empty cgroups below path, and with delete_root path itself (never a hierarchy's root).
// Returns 0, or the first error (-ENOTEMPTY, -EBUSY for a root still in use).
int cg_trim(const char *controller, const char *path, bool delete_root);

// The same in our hierarchy and in the v1 hierarchies of the supported controllers of mask.
int cg_create_everywhere(CGroupMask supported, CGroupMask mask, const char *path);
int cg_attach_everywhere(CGroupMask supported, const char *path, pid_t pid);
int cg_trim_everywhere(CGroupMask supported, const char *path, bool delete_root);
int cg_trim_v1_controllers(CGroupMask supported, CGroupMask mask, const char *path, bool delete_root);
// Moves what lies below path in our hierarchy into each supported v1 controller hierarchy of mask, at
// the path to_callback gives for it.
int cg_migrate_v1_controllers(CGroupMask supported, CGroupMask mask, const char *from,
                              cg_migrate_callback_t to_callback, void *userdata);
// Enables the controllers of mask and disables the other supported ones for the children of path on
// cgroup2. Stores those that are enabled now (a controller a descendant still uses stays enabled).
// Returns 0, or the error of opening cgroup.subtree_control.
int cg_enable_everywhere(CGroupMask supported, CGroupMask mask, const char *path, CGroupMask *ret_result_mask);

// Sets the release agent of a v1 hierarchy and switches notify_on_release on. Returns 1 when that was
// off, 0 when it was on; -EOPNOTSUPP on cgroup2; -EEXIST for another agent; -EIO for a flag that is
// neither; or the errors of reading and writing.
int cg_install_release_agent(const char *controller, const char *agent);
int cg_uninstall_release_agent(const char *controller);

// Unit setting values; the empty text is "unset" (UINT64_MAX). Returns 0, -ERANGE, or the parse error.
int cg_weight_parse(const char *s, uint64_t *ret);       // 1…10000
int cg_cpu_weight_parse(const char *s, uint64_t *ret);   // also "idle" (0)
int cg_cpu_shares_parse(const char *s, uint64_t *ret);   // 2…262144
int cg_blkio_weight_parse(const char *s, uint64_t *ret); // 10…1000

// The layout wanted at boot, from the running layout, the kernel command line and /proc/cgroups.
bool cg_is_unified_wanted(void);
bool cg_is_legacy_wanted(void);
bool cg_is_hybrid_wanted(void);
// Whether "vexmora.unified_cgroup_hierarchy" is set false, and also the legacy force option true.
bool cg_is_legacy_enabled(void);
bool cg_is_legacy_force_enabled(void);

#ifdef __cplusplus
}
#endif
