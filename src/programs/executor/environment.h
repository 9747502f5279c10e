// The command's environment.
#pragma once

#include "identity.h"
#include "invocation.h"

namespace executor {

// Only the parameters and the unit's settings decide the command's environment: the executor's own may
// be the manager's, with its supervisor's notification socket and descriptors in it, and reaches the
// command through PassEnvironment= alone. In this order, a later source overriding an earlier one: the
// manager's environment, the executor's own variables (descriptors, notification socket, watchdog,
// invocation, credentials, the login variables), ExecSearchPath= as PATH, PassEnvironment=,
// Environment=, EnvironmentFile=; then UnsetEnvironment= removes what it names. A sandboxed command sees
// the memory pressure file in its own cgroup namespace. Returns 0 or -ENOMEM.
int build_environment(const Invocation &inv, const Identity &id, bool sandboxed, const char *creds_dir, char ***ret);
// The memory pressure file of the unit's cgroup in the manager's view, where MemoryPressureWatch= has
// the command watch it (unset counts as "auto": where memory is accounted). Returns 1 with the path, 0
// when nothing is watched or the kernel keeps no pressure there (with warn, a warning for "yes"), or
// -errno.
int memory_pressure_file(const Invocation &inv, bool warn, char **ret);
// The same file as the command sees it: in the unit's own cgroup namespace at the root of its tree.
int memory_pressure_file_seen(const Invocation &inv, bool sandboxed, bool warn, char **ret);
// Adds the PAM session's variables to *env, over those of the same name. Returns 0 or -ENOMEM, with
// *env as it was.
int merge_session_environment(const ExecContext &c, char **session, char ***env);

} // namespace executor
