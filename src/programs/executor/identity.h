// Who the command runs as: the user, the primary and supplementary groups it is given, and its working
// directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "command.h"
#include "invocation.h"
#include "user-util.h"

namespace executor {

struct Identity {
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        // The user's name, home and shell, copied out of the user database's static records; empty
        // without User= or a dynamic user.
        std::string user, home, shell;
        // The supplementary groups to set; set_groups is false where the manager's stay.
        std::vector<gid_t> groups;
        bool set_groups = false;

        const char *home_or_null() const { return home.empty() ? nullptr : home.c_str(); }
};

// Resolves User=, Group=, SupplementaryGroups= and the dynamic user; a user's own groups come from the
// group database (initgroups semantics), a dynamic user has its own group only. Returns 0 or the exit
// status of the failed step.
int resolve_identity(Invocation &inv, Identity *id);
// Becomes the resolved user and groups, unless the command keeps the manager's identity. Returns 0 or
// the exit status of the failed step.
int switch_identity(const Invocation &inv, const Identity &id, const CommandMode &mode);
// WorkingDirectory=, or the home directory or the root. Returns 0 or the exit status.
int change_directory(const Invocation &inv, const Identity &id);
// The name of the resolved user, "root" when there is none, for the login records and sessions. NULL
// only when out of memory.
char *identity_user_name(const Invocation &inv, const Identity &id);

} // namespace executor
