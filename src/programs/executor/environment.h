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
// Environment=, EnvironmentFile=; then UnsetEnvironment= removes what it names. Returns 0 or -ENOMEM.
int build_environment(const Invocation &inv, const Identity &id, const char *creds_dir, char ***ret);
// Adds the PAM session's variables to *env, over those of the same name. Returns 0 or -ENOMEM, with
// *env as it was.
int merge_session_environment(const ExecContext &c, char **session, char ***env);

} // namespace executor
