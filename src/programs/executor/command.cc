// The command as it is executed: its prefixes, its expanded argument vector and its executable.
#include "command.h"

#include <utility>

#include "capability-util.h"
#include "env-util.h"
#include "exec-util.h"
#include "find-executable.h"
#include "log.h"
#include "path-util.h"

namespace executor {
namespace {

// Names only: a value may be a secret from an environment file.
void log_names(const char *what, char **names) {
        if (strv_isempty(names))
                return;
        OwnedStr joined{strv_join(names, ", ")};
        log_info("%s: %s", what, joined ? joined.get() : "(out of memory)");
}

} // namespace

CommandMode settle_command_mode(Invocation &inv) {
        const ExecCommandFlags f = inv.command.flags;
        if (!command_is_sandboxed(inv))
                return {.sandboxed = false, .setuid = false};
        if (f & EXEC_COMMAND_NO_SETUID)
                return {.sandboxed = true, .setuid = false};
        if ((f & EXEC_COMMAND_AMBIENT_MAGIC) && !ambient_capabilities_supported()) {
                // The program starts as root with its capabilities and drops what it does not need itself.
                inv.context.capability_ambient_set = 0;
                return {.sandboxed = true, .setuid = false};
        }
        return {};
}

int prepare_command(const Invocation &inv, char **env, PreparedCommand *ret) {
        const ExecCommand &c = inv.command;
        PreparedCommand out;

        if (c.flags & EXEC_COMMAND_NO_ENV_EXPAND)
                out.argv.reset(strv_copy(c.argv));
        else {
                OwnedStrv unset, bad;
                if (int r = replace_env_argv(c.argv, env, out.argv.put(), unset.put(), bad.put()); r < 0)
                        return log_error_errno(r, "Failed to expand the command line of %s: %m", c.path),
                               r == -ENOMEM ? EXIT_MEMORY : EXIT_EXEC;
                log_names("Referenced but unset environment variable evaluates to an empty string", unset.get());
                log_names("Invalid environment variable name evaluates to an empty string", bad.get());
        }
        if (!out.argv)
                return log_oom(), EXIT_MEMORY;

        if (path_is_absolute(c.path))
                out.path.reset(strdup(c.path));
        else if (int r = find_executable_full(c.path, /* root= */ nullptr, inv.context.exec_search_path,
                                              /* use_path_envvar= */ false, out.path.put(), nullptr);
                 r < 0)
                return log_error_errno(r, "Failed to locate executable %s: %m", c.path),
                       r == -ENOMEM ? EXIT_MEMORY : EXIT_EXEC;
        if (!out.path)
                return log_oom(), EXIT_MEMORY;

        *ret = std::move(out);
        return 0;
}

} // namespace executor
