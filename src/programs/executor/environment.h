// The command's environment.
#pragma once

#include "invocation.h"

namespace executor {

// Only the parameters decide the command's environment: the executor's own may be the manager's,
// with its supervisor's notification socket and descriptors in it. Returns 0 or -ENOMEM.
int build_environment(const Invocation &inv, const char *creds_dir, char ***ret);
// Adds the PAM session's variables to *env, over those of the same name. Returns 0 or -ENOMEM, with
// *env as it was.
int merge_session_environment(const ExecContext &c, char **session, char ***env);

} // namespace executor
