// The unit's namespaces: a PID namespace of its own, its host name, its view of the cgroup tree, the
// shared network and IPC namespaces, its root (an ephemeral copy where asked), the mount namespace or a
// plain change of root, and last its user namespace.
#pragma once

#include "identity.h"
#include "invocation.h"

namespace executor {

// The PID, UTS, cgroup, network and IPC namespaces. With PrivatePIDs= the executor forks here: the
// parent hands the child, PID 1 of the new namespace, over to the manager and ends; the child goes on.
// Returns 0 or the exit status.
int setup_namespaces(Invocation &inv);
// The unit's root: RootEphemeral='s copy, the mount namespace, or RootDirectory= entered as it is where
// nothing is to be mounted. Returns 0 or the exit status.
int setup_root(Invocation &inv, const char *creds_dir);
// PrivateUsers=, the last step that needs privileges over the host: what comes after runs with the
// rights the new user namespace gives. Returns 0 or the exit status.
int setup_private_users(const Invocation &inv, const Identity &id);

} // namespace executor
