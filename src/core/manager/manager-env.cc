// The manager's environment blocks: the default and transient environment of every spawned process,
// the one clients set over the bus, and the two merged.
#include <errno.h>
#include <unistd.h>

#include "env-util.h"
#include "find-executable.h"
#include "locale-setup.h"
#include "log.h"
#include "manager.h"
#include "strv.h"

namespace {

// What the manager or its units set per process; a spawned process never inherits these from a block.
char **sanitize_environment(char **l) {
        l = strv_env_unset_many(
                l, "CACHE_DIRECTORY", "CONFIGURATION_DIRECTORY", "CREDENTIALS_DIRECTORY", "EXIT_CODE", "EXIT_STATUS",
                "INVOCATION_ID", "JOURNAL_STREAM", "LISTEN_FDNAMES", "LISTEN_FDS", "LISTEN_PID", "LOGS_DIRECTORY",
                "LOG_NAMESPACE", "MAINPID", "MANAGERPID", "MEMORY_PRESSURE_WATCH", "MEMORY_PRESSURE_WRITE",
                "MONITOR_EXIT_CODE", "MONITOR_EXIT_STATUS", "MONITOR_INVOCATION_ID", "MONITOR_SERVICE_RESULT",
                "MONITOR_UNIT", "NOTIFY_SOCKET", "PIDFILE", "REMOTE_ADDR", "REMOTE_PORT", "RUNTIME_DIRECTORY",
                "SERVICE_RESULT", "STATE_DIRECTORY", "VEXMORA_EXEC_PID", "TRIGGER_PATH", "TRIGGER_TIMER_MONOTONIC_USEC",
                "TRIGGER_TIMER_REALTIME_USEC", "TRIGGER_UNIT", "WATCHDOG_PID", "WATCHDOG_USEC");
        return strv_sort(l);
}

void replace_block(char ***slot, OwnedStrv &l) {
        strv_free(*slot);
        *slot = sanitize_environment(l.release());
}

int build_user_environment(OwnedStrv &l) {
        l.reset(strv_copy(environ));
        if (!l)
                return -ENOMEM;
        if (int r = strv_env_replace_strdup(inout(l), "PATH=/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin"); r < 0)
                return r;
        strv_env_unset_many(l.get(), "XDG_SESSION_ID", "XDG_SESSION_CLASS", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
                            "XDG_SEAT", "XDG_VTNR");
        return 0;
}

int build_system_environment(OwnedStrv &l) {
        // Nothing of PID 1's own environment, which comes from the kernel command line.
        if (int r = strv_env_assign(inout(l), "PATH", default_PATH()); r < 0)
                return r;
        if (int r = locale_setup(inout(l)); r == -ENOMEM)
                return r;
        else if (r < 0)
                log_debug_errno(r, "Failed to determine the locale, ignoring: %m");
        return 0;
}

} // namespace

int manager_default_environment(Manager *m) {
        assert(m);
        OwnedStrv l;
        int r = MANAGER_IS_SYSTEM(m) ? build_system_environment(l) : build_user_environment(l);
        if (r < 0)
                return log_oom();
        replace_block(&m->transient_environment, l);
        return 0;
}

int manager_transient_environment_add(Manager *m, char **plus) {
        assert(m);
        if (strv_isempty(plus))
                return 0;
        OwnedStrv merged{strv_env_merge(m->transient_environment, plus)};
        if (!merged)
                return log_oom();
        replace_block(&m->transient_environment, merged);
        return 0;
}

int manager_client_environment_modify(Manager *m, char **minus, char **plus) {
        assert(m);
        if (strv_isempty(minus) && strv_isempty(plus))
                return 0;

        OwnedStrv removed, merged;
        char **l = m->client_environment;
        if (!strv_isempty(minus)) {
                removed.reset(strv_env_delete(l, 1, minus));
                if (!removed)
                        return log_oom();
                l = removed.get();
        }
        if (!strv_isempty(plus)) {
                merged.reset(strv_env_merge(l, plus));
                if (!merged)
                        return log_oom();
                removed.reset();
        }
        replace_block(&m->client_environment, merged ? merged : removed);
        return 0;
}

int manager_get_effective_environment(Manager *m, char ***ret) {
        assert(m);
        assert(ret);
        char **l = strv_env_merge(m->transient_environment, m->client_environment);
        if (!l)
                return -ENOMEM;
        *ret = strv_sort(l);
        return 0;
}
