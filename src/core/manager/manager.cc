// The manager object: name tables, default unit settings, overrides of the log and watchdog
// settings, the console and the marker files.
#include "manager.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "fs-util.h"
#include "initrd-util.h"
#include "log.h"
#include "manager-process-state.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "sysctl-util.h"
#include "syslog-util.h"
#include "user-util.h"
#include "watchdog.h"

namespace {

constexpr const char *manager_state_table[_MANAGER_STATE_MAX] = {
        "initializing", "starting", "running", "degraded", "maintenance", "stopping",
};

constexpr const char *manager_objective_table[_MANAGER_OBJECTIVE_MAX] = {
        "ok", "exit", "reload", "reexecute", "reboot", "soft-reboot", "poweroff", "halt", "kexec", "switch-root",
};

constexpr const char *manager_timestamp_table[_MANAGER_TIMESTAMP_MAX] = {
        "firmware",
        "loader",
        "kernel",
        "initrd",
        "userspace",
        "finish",
        "security-start",
        "security-finish",
        "generators-start",
        "generators-finish",
        "units-load-start",
        "units-load-finish",
        "units-load",
        "initrd-security-start",
        "initrd-security-finish",
        "initrd-generators-start",
        "initrd-generators-finish",
        "initrd-units-load-start",
        "initrd-units-load-finish",
        "shutdown-start",
};

constexpr const char *oom_policy_table[_OOM_POLICY_MAX] = {"continue", "stop", "kill"};

constexpr char kConfirmSpawnDisabled[] = "/run/vexmora/confirm_spawn_disabled";
constexpr char kFirstBoot[] = "/run/vexmora/first-boot";

} // namespace

DEFINE_STRING_TABLE_LOOKUP(manager_state, ManagerState, manager_state_table)
DEFINE_STRING_TABLE_LOOKUP(manager_objective, ManagerObjective, manager_objective_table)
DEFINE_STRING_TABLE_LOOKUP(manager_timestamp, ManagerTimestamp, manager_timestamp_table)
DEFINE_STRING_TABLE_LOOKUP(oom_policy, OomPolicy, oom_policy_table)

ManagerTimestamp manager_timestamp_initrd_mangle(ManagerTimestamp s) {
        static_assert(MANAGER_TIMESTAMP_INITRD_UNITS_LOAD_FINISH - MANAGER_TIMESTAMP_UNITS_LOAD_FINISH == 7);
        if (s >= MANAGER_TIMESTAMP_SECURITY_START && s <= MANAGER_TIMESTAMP_UNITS_LOAD_FINISH && in_initrd())
                return static_cast<ManagerTimestamp>(s + 7);
        return s;
}

void unit_defaults_init(UnitDefaultSettings *defaults, RuntimeScope scope) {
        assert(defaults);
        assert(scope >= 0 && scope < _RUNTIME_SCOPE_MAX);

        *defaults = UnitDefaultSettings{
                .std_output = EXEC_OUTPUT_JOURNAL,
                .std_error = EXEC_OUTPUT_INHERIT,
                .restart_usec = 100 * USEC_PER_MSEC,
                .timeout_start_usec = 90 * USEC_PER_SEC,
                .timeout_stop_usec = 90 * USEC_PER_SEC,
                .timeout_abort_usec = 90 * USEC_PER_SEC,
                .device_timeout_usec = 90 * USEC_PER_SEC,
                .timeout_abort_set = false,
                .start_limit = {.interval = 10 * USEC_PER_SEC, .burst = 5},
                .cpu_accounting = cpu_accounting_is_cheap(),
                .memory_accounting = true,
                .io_accounting = false,
                .blockio_accounting = false,
                .tasks_accounting = true,
                .ip_accounting = false,
                .tasks_max = {80, 100},
                .timer_accuracy_usec = USEC_PER_MINUTE,
                .oom_policy = OOM_STOP,
                .oom_score_adjust = 0,
                .oom_score_adjust_set = false,
                .memory_pressure_watch = CGROUP_PRESSURE_WATCH_AUTO,
                .memory_pressure_threshold_usec = 200 * USEC_PER_MSEC,
                .smack_process_label = nullptr,
                .rlimit = {},
        };
}

void unit_defaults_done(UnitDefaultSettings *defaults) {
        assert(defaults);
        free(defaults->smack_process_label);
        defaults->smack_process_label = nullptr;
        rlimit_free_all(defaults->rlimit);
}

int manager_set_unit_defaults(Manager *m, const UnitDefaultSettings *defaults) {
        assert(m);
        assert(defaults);

        OwnedStr label;
        if (defaults->smack_process_label && !streq(defaults->smack_process_label, "/")) {
                label.reset(strdup(defaults->smack_process_label));
                if (!label)
                        return -ENOMEM;
        }
        struct rlimit *rlimit[_RLIMIT_MAX] = {};
        if (int r = rlimit_copy_all(rlimit, defaults->rlimit); r < 0)
                return r;

        free(m->unit_defaults.smack_process_label);
        rlimit_free_all(m->unit_defaults.rlimit);
        m->unit_defaults = *defaults;
        m->unit_defaults.smack_process_label = label.release();
        memcpy(m->unit_defaults.rlimit, rlimit, sizeof(rlimit));
        return 0;
}

usec_t manager_get_watchdog(Manager *m, WatchdogType t) {
        assert(m);
        assert(t >= 0 && t < _WATCHDOG_TYPE_MAX);
        if (MANAGER_IS_USER(m))
                return USEC_INFINITY;
        if (m->watchdog_overridden[t] != USEC_INFINITY)
                return m->watchdog_overridden[t];
        return m->watchdog[t];
}

namespace {

// Reboot and kexec timeouts are only recorded: the main program uses them at shutdown.
void watchdog_apply(WatchdogType t, usec_t timeout) {
        if (t == WATCHDOG_RUNTIME)
                (void) watchdog_setup(timeout);
        else if (t == WATCHDOG_PRETIMEOUT)
                (void) watchdog_setup_pretimeout(timeout);
}

} // namespace

void manager_set_watchdog(Manager *m, WatchdogType t, usec_t timeout) {
        assert(m);
        assert(t >= 0 && t < _WATCHDOG_TYPE_MAX);
        if (MANAGER_IS_USER(m) || m->watchdog[t] == timeout)
                return;
        if (m->watchdog_overridden[t] == USEC_INFINITY)
                watchdog_apply(t, timeout);
        m->watchdog[t] = timeout;
}

void manager_override_watchdog(Manager *m, WatchdogType t, usec_t timeout) {
        assert(m);
        assert(t >= 0 && t < _WATCHDOG_TYPE_MAX);
        if (MANAGER_IS_USER(m) || m->watchdog_overridden[t] == timeout)
                return;
        watchdog_apply(t, timeout == USEC_INFINITY ? m->watchdog[t] : timeout);
        m->watchdog_overridden[t] = timeout;
}

namespace {

int set_governor(Manager *m, char **slot, const char *governor) {
        if (MANAGER_IS_USER(m) || streq_ptr(*slot, governor))
                return 0;
        OwnedStr copy;
        if (governor) {
                copy.reset(strdup(governor));
                if (!copy)
                        return -ENOMEM;
        }
        if (int r = watchdog_setup_pretimeout_governor(governor); r < 0)
                return r;
        free(*slot);
        *slot = copy.release();
        return 0;
}

} // namespace

int manager_set_watchdog_pretimeout_governor(Manager *m, const char *governor) {
        assert(m);
        return set_governor(m, &m->watchdog_pretimeout_governor, governor);
}

int manager_override_watchdog_pretimeout_governor(Manager *m, const char *governor) {
        assert(m);
        return set_governor(m, &m->watchdog_pretimeout_governor_overridden, governor);
}

namespace {

// The level's name for the records below; "n/a" when it has none or memory is short.
struct LevelName {
        OwnedStr s;
        explicit LevelName(int level) { (void) log_level_to_string_alloc(level, s.put()); }
        const char *get() const { return s ? s.get() : "n/a"; }
};

const char *log_target_name(LogTarget t) {
        const char *s = log_target_to_string(t);
        return s ? s : "n/a";
}

} // namespace

void manager_override_log_level(Manager *m, int level) {
        assert(m);
        if (!m->log_level_overridden) {
                m->original_log_level = log_get_max_level();
                m->log_level_overridden = true;
        }
        log_info("Setting log level to %s.", LevelName(level).get());
        log_set_max_level(level);
}

void manager_restore_original_log_level(Manager *m) {
        assert(m);
        if (!m->log_level_overridden)
                return;
        log_info("Restoring log level to original (%s).", LevelName(m->original_log_level).get());
        log_set_max_level(m->original_log_level);
        m->log_level_overridden = false;
}

void manager_override_log_target(Manager *m, LogTarget target) {
        assert(m);
        if (!m->log_target_overridden) {
                m->original_log_target = log_get_target();
                m->log_target_overridden = true;
        }
        log_info("Setting log target to %s.", log_target_name(target));
        log_set_target(target);
}

void manager_restore_original_log_target(Manager *m) {
        assert(m);
        if (!m->log_target_overridden)
                return;
        log_info("Restoring log target to original %s.", log_target_name(m->original_log_target));
        log_set_target(m->original_log_target);
        m->log_target_overridden = false;
}

void manager_ref_console(Manager *m) {
        assert(m);
        m->n_on_console++;
}

void manager_unref_console(Manager *m) {
        assert(m);
        assert(m->n_on_console > 0);
        if (--m->n_on_console == 0)
                m->console_output_suppressed = false;
}

const char *manager_get_confirm_spawn(Manager *m) {
        assert(m);
        if (!m->confirm_spawn || path_equal(m->confirm_spawn, "/dev/console"))
                return m->confirm_spawn;

        int &last = manager_process_state()->confirm_spawn_error;
        struct stat st;
        int r = stat(m->confirm_spawn, &st) < 0 ? -errno : S_ISCHR(st.st_mode) ? 0 : -ENOTTY;
        if (r == 0) {
                last = 0;
                return m->confirm_spawn;
        }
        if (last != r) {
                log_warning_errno(r, "Failed to open %s, using default console: %m", m->confirm_spawn);
                last = r;
        }
        return "/dev/console";
}

int manager_disable_confirm_spawn(void) {
        return touch_file(kConfirmSpawnDisabled, /* parents= */ true, USEC_INFINITY, UID_INVALID, GID_INVALID, 0644);
}

void manager_set_first_boot(Manager *m, bool b) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m))
                return;
        if (m->first_boot != static_cast<int>(b)) {
                if (b)
                        (void) touch_file(kFirstBoot, /* parents= */ true, USEC_INFINITY, UID_INVALID, GID_INVALID,
                                          0444);
                else
                        (void) unlink(kFirstBoot);
        }
        m->first_boot = b;
}

void manager_set_switching_root(Manager *m, bool switching_root) {
        assert(m);
        m->switching_root = MANAGER_IS_SYSTEM(m) && switching_root;
}

void disable_printk_ratelimit(void) {
        if (int r = sysctl_write_full("kernel/printk_devkmsg", "on", nullptr); r < 0)
                log_debug_errno(r, "Failed to set sysctl kernel.printk_devkmsg=on: %m");
}
