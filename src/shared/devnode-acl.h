// Access to a seat's device nodes for the user who owns the seat: named-user entries in the nodes'
// access ACLs.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Changes the access ACL of the node at path: flush drops every named-user entry, del (without flush)
// drops old_uid's, add grants new_uid read and write. uid 0 is never given or taken an entry. The file
// is written only when something changed. 0, -ENOENT when the node is gone, or libacl's -errno.
int devnode_acl(const char *path, bool flush, bool del, uid_t old_uid, bool add, uid_t new_uid);

// devnode_acl() on every "uaccess" node of seat (NULL or empty: "seat0") and every static "uaccess"
// node. Nodes that disappear meanwhile are skipped. 0, or the first error.
int devnode_acl_all(const char *seat, bool flush, bool del, uid_t old_uid, bool add, uid_t new_uid);

#ifdef __cplusplus
}
#endif
