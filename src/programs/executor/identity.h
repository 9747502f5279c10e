// Who the command runs as: the user and group it is given, and its working directory.
#pragma once

#include <sys/types.h>

#include "invocation.h"
#include "user-util.h"

namespace executor {

struct Identity {
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        const char *home = nullptr;
};

// Resolves User=, Group= or the dynamic user. Returns 0 or the exit status of the failed step.
int resolve_identity(Invocation &inv, Identity *id);
// Becomes the resolved user and group. Returns 0 or the exit status of the failed step.
int switch_identity(const Invocation &inv, const Identity &id);
// WorkingDirectory=, or the home directory or the root. Returns 0 or the exit status.
int change_directory(const Invocation &inv, const Identity &id);
// The name of the resolved user, "root" when there is none, for the login records and sessions. NULL
// only when out of memory.
char *identity_user_name(const Invocation &inv, const Identity &id);

} // namespace executor
