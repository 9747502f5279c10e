// The command's environment: the manager's and the unit's variables with what the executor adds.
#include "environment.h"

#include <unistd.h>

#include "alloc-util.h"
#include "directories.h"
#include "env-util.h"
#include "string-util.h"
#include "strv.h"

namespace executor {

int build_environment(const Invocation &inv, const char *creds_dir, char ***ret) {
        const ExecParameters &p = inv.params;
        OwnedStrv ours;

        if (size_t n = inv.n_fds(); n > 0) {
                if (strv_extendf(inout(ours), "LISTEN_PID=%i", getpid()) < 0 ||
                    strv_extendf(inout(ours), "LISTEN_FDS=%zu", n) < 0)
                        return -ENOMEM;
                if (!strv_isempty(p.fd_names)) {
                        OwnedStr names{strv_join(p.fd_names, ":")};
                        if (!names || strv_consume(inout(ours), strjoin("LISTEN_FDNAMES=", names.get())) < 0)
                                return -ENOMEM;
                }
        }
        if (p.notify_socket && strv_consume(inout(ours), strjoin("NOTIFY_SOCKET=", p.notify_socket)) < 0)
                return -ENOMEM;
        if (!vx_id128_is_null(p.invocation_id) &&
            strv_consume(inout(ours), strjoin("INVOCATION_ID=", p.invocation_id_string)) < 0)
                return -ENOMEM;
        if (creds_dir && strv_consume(inout(ours), strjoin("CREDENTIALS_DIRECTORY=", creds_dir)) < 0)
                return -ENOMEM;
        if (append_directory_variables(inv, inout(ours)) < 0)
                return -ENOMEM;

        char **env = strv_env_merge(p.environment, inv.context.environment, p.files_env, ours.get());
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
