// The PAM session of PAMName=.
#pragma once

#include "identity.h"
#include "invocation.h"

namespace executor {

// Opens the session of PAMName= for the resolved user, when the command runs as that user, and merges
// its variables into *env. A forked keeper holds the session and closes it once this process (then
// the command) has exited. Call it before the identity switch and the unit's own mount namespace: the
// modules need root and the host's files. Returns 0 or the exit status.
int open_pam_session(const Invocation &inv, const Identity &id, char ***env);

} // namespace executor
