// The command as it is executed: what its prefixes leave of the unit's confinement, its argument
// vector expanded against the final environment, and its executable found along the search path.
#pragma once

#include "alloc-util.h"
#include "exec-util.h"
#include "invocation.h"
#include "strv.h"

namespace executor {

// Whether the command runs confined: the "+" prefix gives it full privileges, none of the sandbox, and
// so does PermissionsStartOnly= to every command of a service but the main one.
inline bool command_is_sandboxed(const Invocation &inv) {
        return !(inv.command.flags & EXEC_COMMAND_FULLY_PRIVILEGED) &&
               FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS);
}

struct CommandMode {
        bool sandboxed = true; // the unit's namespaces, secure bits, capability and system-call restrictions
        bool setuid = true;    // the switch to the unit's user and groups
};

// What the prefixes "+", "!" and "!!" leave of the set-up. Where "!!" stands in for ambient
// capabilities the kernel lacks, the command keeps root's own capabilities instead and the ambient
// set is cleared from the context.
CommandMode settle_command_mode(Invocation &inv);

struct PreparedCommand {
        OwnedStr path;
        OwnedStrv argv;
};

// Expands the argument vector against env (unless the command has ":") and resolves a bare executable
// name along ExecSearchPath= or the default search path, in the view of the file system the command
// will see. Returns 0 or the exit status.
int prepare_command(const Invocation &inv, char **env, PreparedCommand *ret);

} // namespace executor
