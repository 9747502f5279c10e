// The command's environment: the manager's and the unit's variables with what the executor adds.
#include "environment.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "directories.h"
#include "env-util.h"
#include "string-util.h"
#include "strv.h"

namespace executor {
namespace {

// The descriptors, the notification socket, the watchdog, the invocation and the credentials.
int add_service_variables(const Invocation &inv, const char *creds_dir, char ***env) {
        const ExecParameters &p = inv.params;
        if (size_t n = inv.n_fds(); n > 0) {
                if (strv_extendf(env, "LISTEN_PID=%i", getpid()) < 0 || strv_extendf(env, "LISTEN_FDS=%zu", n) < 0)
                        return -ENOMEM;
                if (!strv_isempty(p.fd_names)) {
                        OwnedStr names{strv_join(p.fd_names, ":")};
                        if (!names || strv_consume(env, strjoin("LISTEN_FDNAMES=", names.get())) < 0)
                                return -ENOMEM;
                }
        }
        if (p.notify_socket && strv_consume(env, strjoin("NOTIFY_SOCKET=", p.notify_socket)) < 0)
                return -ENOMEM;
        // The interval is meant for the main process, which this process becomes.
        if (FLAGS_SET(p.flags, EXEC_WATCHDOG) && p.watchdog_usec > 0 && p.watchdog_usec != USEC_INFINITY &&
            (strv_extendf(env, "WATCHDOG_PID=%i", getpid()) < 0 ||
             strv_extendf(env, "WATCHDOG_USEC=%" PRIu64, p.watchdog_usec) < 0))
                return -ENOMEM;
        if (!vx_id128_is_null(p.invocation_id) &&
            strv_consume(env, strjoin("INVOCATION_ID=", p.invocation_id_string)) < 0)
                return -ENOMEM;
        if (creds_dir && strv_consume(env, strjoin("CREDENTIALS_DIRECTORY=", creds_dir)) < 0)
                return -ENOMEM;
        return 0;
}

// HOME, USER, LOGNAME and SHELL of the unit's user; without one, of the user the executor runs as.
int add_login_variables(const Identity &id, char ***env) {
        const char *user = id.user.c_str(), *home = id.home_or_null(),
                   *shell = id.shell.empty() ? nullptr : id.shell.c_str();
        char own[DECIMAL_STR_MAX(uid_t)];
        if (id.user.empty()) {
                (void) snprintf(own, sizeof own, "%u", getuid());
                user = own;
                // Without a record the variables are left out, as for a user without a home.
                if (get_user_creds(&user, nullptr, nullptr, &home, &shell, USER_CREDS_CLEAN) < 0)
                        return 0;
        }
        if ((home && strv_consume(env, strjoin("HOME=", home)) < 0) ||
            strv_consume(env, strjoin("LOGNAME=", user)) < 0 || strv_consume(env, strjoin("USER=", user)) < 0 ||
            (shell && strv_consume(env, strjoin("SHELL=", shell)) < 0))
                return -ENOMEM;
        return 0;
}

// The named variables that are set in the executor's environment, which is the manager's.
int pass_environment(const ExecContext &c, char ***env) {
        for (const char *name : strv_range(c.pass_environment))
                if (const char *v = getenv(name); v && strv_consume(env, strjoin(name, "=", v)) < 0)
                        return -ENOMEM;
        return 0;
}

} // namespace

int build_environment(const Invocation &inv, const Identity &id, const char *creds_dir, char ***ret) {
        const ExecContext &c = inv.context;
        OwnedStrv ours, search_path, passed;

        if (add_service_variables(inv, creds_dir, inout(ours)) < 0)
                return -ENOMEM;
        if (exec_context_get_set_login_environment(&c) && add_login_variables(id, inout(ours)) < 0)
                return -ENOMEM;
        if (!strv_isempty(c.exec_search_path)) {
                OwnedStr joined{strv_join(c.exec_search_path, ":")};
                if (!joined || strv_consume(inout(search_path), strjoin("PATH=", joined.get())) < 0)
                        return -ENOMEM;
        }
        if (pass_environment(c, inout(passed)) < 0)
                return -ENOMEM;
        if (append_directory_variables(inv, inout(ours)) < 0)
                return -ENOMEM;

        OwnedStrv merged{strv_env_merge(inv.params.environment, ours.get(), search_path.get(), passed.get(),
                                        c.environment, inv.params.files_env)};
        if (!merged)
                return -ENOMEM;
        // A passed value the manager's environment holds need not be a valid assignment.
        strv_env_clean_with_callback(merged.get(), nullptr, nullptr);

        char **env = strv_env_delete(merged.get(), 1, c.unset_environment);
        if (!env)
                return -ENOMEM;
        *ret = env;
        return 0;
}

int merge_session_environment(const ExecContext &c, char **session, char ***env) {
        OwnedStrv merged{strv_env_merge(*env, session)};
        if (!merged)
                return -ENOMEM;
        // UnsetEnvironment= names what the final environment lacks, the session's variables included.
        char **kept = strv_env_delete(merged.get(), 1, c.unset_environment);
        if (!kept)
                return -ENOMEM;
        strv_free(*env);
        *env = kept;
        return 0;
}

} // namespace executor
