// The command's environment.
#pragma once

#include "invocation.h"

namespace executor {

// Only the parameters decide the command's environment: the executor's own may be the manager's,
// with its supervisor's notification socket and descriptors in it. Returns 0 or -ENOMEM.
int build_environment(const Invocation &inv, const char *creds_dir, char ***ret);

} // namespace executor
