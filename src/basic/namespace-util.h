// Namespaces: the table of the eight kinds, opening, entering and comparing them, detaching the
// mount namespace, making empty user and network namespaces, and their names as flag lists.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "macro.h"
#include "process-util.h"

typedef enum NamespaceType {
        NAMESPACE_CGROUP,
        NAMESPACE_IPC,
        NAMESPACE_NET,
        NAMESPACE_MOUNT,
        NAMESPACE_PID,
        NAMESPACE_USER,
        NAMESPACE_UTS,
        NAMESPACE_TIME,
        _NAMESPACE_TYPE_MAX,
        _NAMESPACE_TYPE_INVALID = -EINVAL,
} NamespaceType;

typedef struct NamespaceInfo {
        const char *proc_name;
        const char *proc_path;
        unsigned int clone_flag;
        uint64_t root_inode; // the kernel's fixed inode of the initial namespace; 0 when it has none
} NamespaceInfo;

typedef struct PidRef PidRef;

#ifdef __cplusplus
extern "C" {
#endif

// One row per NamespaceType, in that order, then a row of zeros.
extern const NamespaceInfo namespace_info[_NAMESPACE_TYPE_MAX + 1];

// Opens the caller's namespace of type. Returns the descriptor, -ENOENT when it is missing with /proc
// mounted, -ENOSYS without /proc, or -errno.
int namespace_open_by_type(NamespaceType type);
// Opens the PID, mount, network and user namespaces and the root directory of pidref, for each
// out-parameter given, then checks that the process is still the one named. A missing user namespace
// gives -1 there. Returns 0, -errno or the error of pidref_verify(); nothing is handed out on failure.
int pidref_namespace_open(const PidRef *pidref, int *ret_pidns_fd, int *ret_mntns_fd, int *ret_netns_fd,
                          int *ret_userns_fd, int *ret_root_fd);
// The same for pid (0: the caller); also the errors of pidref_set_pid().
int namespace_open(pid_t pid, int *ret_pidns_fd, int *ret_mntns_fd, int *ret_netns_fd, int *ret_userns_fd,
                   int *ret_root_fd);
// Joins the namespaces given (negative: skipped; our own user namespace is skipped too), changes root
// to root_fd, and becomes UID and GID 0. Returns 0 or -errno. For freshly forked children.
int namespace_enter(int pidns_fd, int mntns_fd, int netns_fd, int userns_fd, int root_fd);
// Forks outer_name, which joins the namespaces and forks inner_name there. Returns 1 in the caller
// with the outer child's PID (whose exit status is the inner child's), 0 in the inner child with its
// own PID, or the first fork's -errno.
int namespace_fork(const char *outer_name, const char *inner_name, int except_fds[], size_t n_except_fds,
                   ForkFlags flags, int pidns_fd, int mntns_fd, int netns_fd, int userns_fd, int root_fd,
                   pid_t *ret_pid);
// The topmost ancestor of pid sharing its namespace of type. Returns 0, -EADDRNOTAVAIL when the walk
// reaches PID 1, or the errors of get_process_ppid() and in_same_namespace().
int namespace_get_leader(pid_t pid, NamespaceType type, pid_t *ret);

// 1 when both processes (0: the caller) share the namespace of type, 0 if not, or -errno.
int in_same_namespace(pid_t pid1, pid_t pid2, NamespaceType type);
// Whether the namespace behind fd is the caller's (type negative: of any type). Returns 1 or 0,
// -EBADF for a descriptor of no known namespace type, -EUCLEAN when it is of another type, -ENOENT or
// -ENOSYS when our own namespace file is missing with or without /proc, or -errno.
int is_our_namespace(int fd, NamespaceType type);
// Whether the caller lives in the initial namespace of type: 1 or 0, -EBADR for a type without fixed
// initial inode (net, mnt), -ENOSYS without /proc, or -errno.
int namespace_is_init(NamespaceType type);

// A mount namespace of our own with propagation from the old one. Returns 0 or -errno.
int detach_mount_namespace(void);
// The same, through a new user namespace mapping uid and gid to ours when that is refused. Returns 0,
// -EINVAL for an invalid ID, or -errno.
int detach_mount_namespace_harder(uid_t uid, gid_t gid);
// The same after joining userns_fd as its root. Returns 0 or -errno.
int detach_mount_namespace_userns(int userns_fd);

// A new user namespace with the given map texts. Returns its descriptor or -errno; no child is left.
int userns_acquire(const char *uid_map, const char *gid_map);
// A new user namespace without mappings. Returns its descriptor or -errno.
int userns_acquire_empty(void);
// A new network namespace. Returns its descriptor or -errno.
int netns_acquire(void);
// 1 when an ID-mapped mount of path can be made, 0 when the system cannot, or -errno.
int is_idmapping_supported(const char *path);

// "UID[:RANGE]" (range 65536 when left out). Returns 0, -EINVAL for an empty range or one past the
// 32-bit IDs, or the parse errors; logged.
int parse_userns_uid_range(const char *s, uid_t *ret_uid_shift, uid_t *ret_uid_range);
// Whether our user namespace maps exactly one UID and one GID.
bool userns_has_single_user(void);

// The clone flags of the namespace names in name, separated by white space. Returns 0, -EINVAL for
// another word, or the word splitting's error.
int namespace_flags_from_string(const char *name, unsigned long *ret);
// The names of the namespace types whose flags are all in flags, in table order; NULL for none.
// Returns 0 or -ENOMEM.
int namespace_flags_to_string(unsigned long flags, char **ret);
// The name of the type whose clone flag is exactly flag, or NULL.
const char *namespace_single_flag_to_string(unsigned long flag) _const_;

#ifdef __cplusplus
}
#endif
