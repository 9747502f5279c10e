// SELinux labels: detection, the policy's file-context database and its reloads, creation contexts for files
// and sockets, fixing and applying contexts, and process contexts.
//
// A labelling problem is an error only while SELinux enforces; in permissive mode it is logged as a warning and
// the operation goes on unlabelled. A path the policy has no context for is never an error. Everything returns 0
// (the context queries -EOPNOTSUPP) when SELinux is off.
#pragma once

#include <stdbool.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <selinux/context.h>
#include <selinux/label.h>
#include <selinux/selinux.h>

#include "label-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether SELinux is enabled (cached); retest forgets the cached answer.
bool mac_selinux_use(void);
void mac_selinux_retest(void);
// Any answer but "permissive", errors included, counts as enforcing.
bool mac_selinux_enforcing(void);

// Opens the status page and the label database and installs the SELinux label hooks. Returns 1, 0 when SELinux
// is off or a permissive failure left it uninitialized, or a negative errno (-EBUSY when other hooks are
// registered).
int mac_selinux_init(void);
// Defers that to the first labelling call. Returns 0.
int mac_selinux_init_lazy(void);
// Closes the label database and the status page; the hooks stay registered.
void mac_selinux_finish(void);
// Reopens the label database when a policy was loaded since it was opened.
void mac_selinux_maybe_reload(void);

// Sets the policy's context for label_path (by default the inode's own path) on the inode at atfd/inode_path,
// not following a final symlink; atfd itself without a path. Unsupported file systems are no error.
int mac_selinux_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags);
// Sets the context label on path / on fd (path only names it in messages).
int mac_selinux_apply(const char *path, const char *label);
int mac_selinux_apply_fd(int fd, const char *path, const char *label);

// The context a process of ours would get by executing exe; freed with freecon(). -EOPNOTSUPP when SELinux
// is off or a context is empty, else -errno.
int mac_selinux_get_create_label_from_exe(const char *exe, char **ret_label);
// Our own context; -EOPNOTSUPP when SELinux is off or the context is empty, else -errno.
int mac_selinux_get_our_label(char **ret_label);
// The context of a child we execute for the peer of socket_fd: ours with the peer's MLS range, transitioning
// on exec_label, or on exe's file context without one. -EOPNOTSUPP, -ENOMEM, -ENOSYS (no "process" class)
// or -errno.
int mac_selinux_get_child_mls_label(int socket_fd, const char *exe, const char *exec_label, char **ret_label);

// Makes the policy's context for dir_fd/path (the directory itself for a NULL or empty path) the calling
// thread's creation context; mode's type bits tell the kind of object. Every success must be followed by
// mac_selinux_create_file_clear() once the object was created or not.
int mac_selinux_create_file_prepare_at(int dir_fd, const char *path, mode_t mode);
// The same with an explicit context (NULL: nothing to do); path only names it in messages.
int mac_selinux_create_file_prepare_label(const char *path, const char *label);
// Resets the creation context; errno is kept.
void mac_selinux_create_file_clear(void);

// Sets the context of the sockets this thread creates next; clear resets it, keeping errno.
int mac_selinux_create_socket_prepare(const char *label);
void mac_selinux_create_socket_clear(void);

// bind(2), with the policy's socket context for an AF_UNIX path. Returns 0 or -errno.
int mac_selinux_bind(int fd, const struct sockaddr *addr, socklen_t addrlen);

// The label hooks: prepare the creation context before, clear it after.
int mac_selinux_label_pre(int dir_fd, const char *path, mode_t mode);
int mac_selinux_label_post(int fd, const char *path, bool created);

#ifdef __cplusplus
}

#include "owned.h"

// A context string of libselinux's; the parsed form of a context; a file-context database.
using OwnedSecurityContext = Owned<char, freecon>;
using OwnedContext = Owned<context_s_t, context_free>;
using OwnedLabelHandle = Owned<struct selabel_handle, selabel_close>;
#endif
