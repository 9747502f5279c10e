// The manager object: name tables, default unit settings, overrides of the log and watchdog
// settings, the console and the marker files.
#include "manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "async.h"
#include "boot-timestamps.h"
#include "bpf-restrict-fs.h"
#include "build.h"
#include "capability-util.h"
#include "creds-util.h"
#include "dynamic-user.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "fdset.h"
#include "manager-bus.h"
#include "mkdir.h"
#include "special.h"
#include "strv.h"
#include "vexmora/vx-path.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "firewall-util.h"
#include "fs-util.h"
#include "initrd-util.h"
#include "log.h"
#include "manager-process-state.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "service.h"
#include "socket.h"
#include "string-table.h"
#include "string-util.h"
#include "sysctl-util.h"
#include "syslog-util.h"
#include "user-util.h"
#include "virt.h"
#include "watchdog.h"

namespace {

// The position of a name is its enum value, so the order in these tables has to follow the enums.
// Their sizes come from the enums too: a name too many fails to compile, a name too few leaves a
// null pointer at the end.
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
        // The initrd stamps repeat the security, generator and unit-load stamps in the same order,
        // seven places on: by the table above, security-start at 6 becomes initrd-security-start
        // at 13. The assertion stops a build in which an enum change breaks that distance.
        static_assert(MANAGER_TIMESTAMP_INITRD_UNITS_LOAD_FINISH - MANAGER_TIMESTAMP_UNITS_LOAD_FINISH == 7);
        // Outside this range, or outside an initrd, the stamp passes unchanged; units-load at 12
        // lies just past the range, so it comes back as it is even in an initrd.
        if (s >= MANAGER_TIMESTAMP_SECURITY_START && s <= MANAGER_TIMESTAMP_UNITS_LOAD_FINISH && in_initrd())
                return static_cast<ManagerTimestamp>(s + 7);
        return s;
}

// Overwrites the struct without freeing anything, so it is meant for fresh or released memory: a
// label or limits still held there would leak. The scope is checked but does not change the
// values.
void unit_defaults_init(UnitDefaultSettings *defaults, RuntimeScope scope) {
        assert(defaults);
        assert_se(scope >= 0 && scope < _RUNTIME_SCOPE_MAX);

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

// Deep-copies the caller's settings in two phases: what can fail is prepared in locals first, then
// the old values are freed and the new ones moved in. On -ENOMEM the manager's defaults are as
// they were. The caller keeps ownership of its own struct.
int manager_set_unit_defaults(Manager *m, const UnitDefaultSettings *defaults) {
        assert(m);
        assert(defaults);

        OwnedStr label;
        if (defaults->smack_process_label && !streq(defaults->smack_process_label, "/")) {
                label.reset(strdup(defaults->smack_process_label));
                if (!label)
                        return -ENOMEM;
        }
        Owned<struct rlimit, free> nofile;
        // Units should not inherit the manager's raised limit: without a configured NOFILE they
        // get the limit saved at startup.
        if (!defaults->rlimit[RLIMIT_NOFILE] && m->saved_nofile_set) {
                nofile.reset(static_cast<struct rlimit *>(memdup(&m->saved_nofile, sizeof m->saved_nofile)));
                if (!nofile)
                        return -ENOMEM;
        }
        struct rlimit *rlimit[_RLIMIT_MAX] = {};
        if (int r = rlimit_copy_all(rlimit, defaults->rlimit); r < 0)
                return r;
        if (nofile)
                rlimit[RLIMIT_NOFILE] = nofile.release();

        free(m->unit_defaults.smack_process_label);
        rlimit_free_all(m->unit_defaults.rlimit);
        // The struct copy brings in the caller's pointers for a moment; the next two lines replace
        // them with our copies, or both sides would free the same memory.
        m->unit_defaults = *defaults;
        m->unit_defaults.smack_process_label = label.release();
        memcpy(m->unit_defaults.rlimit, rlimit, sizeof(rlimit));
        return 0;
}

// Records the descriptor limit the manager was started with and lets the unit default follow it.
// Example: saved 1024/4096 and a default of 1024/4096 both become the new 2048/4096, while a
// default of 8192/8192 stays as configured.
int manager_set_saved_nofile(Manager *m, const struct rlimit *rl) {
        assert(m);
        assert(rl);
        struct rlimit *&d = m->unit_defaults.rlimit[RLIMIT_NOFILE];
        // Only the default that stood for the limit we started with follows it; a configured one stays.
        if (!d || (m->saved_nofile_set && d->rlim_cur == m->saved_nofile.rlim_cur &&
                   d->rlim_max == m->saved_nofile.rlim_max)) {
                auto *copy = static_cast<struct rlimit *>(memdup(rl, sizeof *rl));
                if (!copy)
                        return -ENOMEM;
                free(d);
                d = copy;
        }
        m->saved_nofile = *rl;
        m->saved_nofile_set = true;
        return 0;
}

// An override wins over the configured timeout. USEC_INFINITY in the override slot means there is
// none, so 0 is a real override. A user manager reports USEC_INFINITY, as it leaves the watchdog
// device alone.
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

// The manager holds two pidfds for each running unit process and a descriptor for each socket: it
// raises its own descriptor limit as far as the kernel lets it, while units go on getting the limit
// it was started with. Its pidfds go above the descriptors it hands to the processes it starts, so
// that a spawn copies only the part of the table below them.
int raise_descriptor_limit(Manager *m) {
        constexpr int PIDFD_FLOOR = 1024;
        struct rlimit start;
        // Read before the bump: this is the limit units are given, and afterwards it could not be
        // learned.
        if (getrlimit(RLIMIT_NOFILE, &start) < 0)
                return -errno;
        if (int r = manager_set_saved_nofile(m, &start); r < 0)
                return r;
        (void) rlimit_nofile_bump(-1);
        struct rlimit now;
        // The floor needs room above it: with a soft limit of 2048 or less it stays off, since at
        // 2048 just 1024 numbers would remain for pidfds. If the bump failed, the limit found here
        // decides.
        if (getrlimit(RLIMIT_NOFILE, &now) >= 0 && now.rlim_cur > 2 * static_cast<rlim_t>(PIDFD_FLOOR))
                pidref_set_fd_floor(PIDFD_FLOOR);
        return 0;
}

// Reboot and kexec timeouts are only recorded: the main program uses them at shutdown.
void watchdog_apply(WatchdogType t, usec_t timeout) {
        if (t == WATCHDOG_RUNTIME)
                (void) watchdog_setup(timeout);
        else if (t == WATCHDOG_PRETIMEOUT)
                (void) watchdog_setup_pretimeout(timeout);
}

} // namespace

// Stores the configured timeout, and reaches the hardware when no override is active. Example:
// with 30 s configured and an override of 10 s, configuring 60 s leaves the device at 10 s; it
// gets the 60 s when the override ends.
void manager_set_watchdog(Manager *m, WatchdogType t, usec_t timeout) {
        assert(m);
        assert(t >= 0 && t < _WATCHDOG_TYPE_MAX);
        if (MANAGER_IS_USER(m) || m->watchdog[t] == timeout)
                return;
        if (m->watchdog_overridden[t] == USEC_INFINITY)
                watchdog_apply(t, timeout);
        m->watchdog[t] = timeout;
}

// USEC_INFINITY ends the override and puts the configured timeout back on the device. A value
// equal to the current override returns early, so the device is not programmed again.
void manager_override_watchdog(Manager *m, WatchdogType t, usec_t timeout) {
        assert(m);
        assert(t >= 0 && t < _WATCHDOG_TYPE_MAX);
        if (MANAGER_IS_USER(m) || m->watchdog_overridden[t] == timeout)
                return;
        watchdog_apply(t, timeout == USEC_INFINITY ? m->watchdog[t] : timeout);
        m->watchdog_overridden[t] = timeout;
}

namespace {

// As the timeouts: the device gets the override while there is one, else the configured name, so that an
// override that ends puts the configured governor back.
int set_governor(Manager *m, char **slot, const char *governor, bool overriding) {
        if (MANAGER_IS_USER(m) || streq_ptr(*slot, governor))
                return 0;
        // Copied before the device is touched, so a shortage of memory cannot leave the device
        // with a governor the slot does not show.
        OwnedStr copy;
        if (governor) {
                copy.reset(strdup(governor));
                if (!copy)
                        return -ENOMEM;
        }
        // Three cases: setting the configured name with no override programs it, setting it under
        // an override just stores it, and an override programs itself or, when NULL, the
        // configured name.
        if (overriding || isempty(m->watchdog_pretimeout_governor_overridden)) {
                const char *effective = overriding && !governor ? m->watchdog_pretimeout_governor : governor;
                // A device error returns before the slot changes, so the same call later is not
                // taken for a repeat and tries again.
                if (int r = watchdog_setup_pretimeout_governor(effective); r < 0)
                        return r;
        }
        free(*slot);
        *slot = copy.release();
        return 0;
}

} // namespace

int manager_set_watchdog_pretimeout_governor(Manager *m, const char *governor) {
        assert(m);
        return set_governor(m, &m->watchdog_pretimeout_governor, governor, false);
}

int manager_override_watchdog_pretimeout_governor(Manager *m, const char *governor) {
        assert(m);
        // "" ends the override as NULL does.
        return set_governor(m, &m->watchdog_pretimeout_governor_overridden, isempty(governor) ? nullptr : governor,
                            true);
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

// The level in force is saved at the first override and not at later ones: from level 6, overrides
// to 7 and then 3 still restore to 6.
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

// Works as the level override does: the first call saves the target, later calls replace the
// current one without touching the saved one.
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

// Programs started while the log daemon is down are sent to the kernel log, since waiting for the
// journal could stall the very start of that daemon. Test runs use the manager's own target.
LogTarget manager_get_executor_log_target(Manager *m) {
        assert(m);
        if (!MANAGER_IS_TEST_RUN(m) && !manager_journal_is_running(m))
                return LOG_TARGET_KMSG;
        return log_get_target();
}

// Pairs with manager_unref_console; the count tells manager_dispatch_idle_pipe_fd whether console
// output has to wait.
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

// NULL passes through and means that no console is configured; "/dev/console" is returned
// unchecked, as it is also the fallback. The result belongs to the manager or is a literal, so
// callers must not free it.
const char *manager_get_confirm_spawn(Manager *m) {
        assert(m);
        if (!m->confirm_spawn || path_equal(m->confirm_spawn, "/dev/console"))
                return m->confirm_spawn;

        // Kept in the process state so that a run of the same error gives one warning: ENOENT,
        // ENOENT, success, ENOENT warns at the first and the last.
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
        // first_boot starts at -1, which differs from both 0 and 1, so the first call creates or
        // removes the marker whatever was left on disk; later calls with the same value skip the
        // file system.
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

// With the sysctl on, the kernel stops rate-limiting what user space writes to /dev/kmsg. A
// failure costs some messages at worst, hence the debug level.
void disable_printk_ratelimit(void) {
        if (int r = sysctl_write_full("kernel/printk_devkmsg", "on", nullptr); r < 0)
                log_debug_errno(r, "Failed to set sysctl kernel.printk_devkmsg=on: %m");
}

// The hash is cleared along with the maps it describes, so a later comparison cannot take maps
// that are gone for current.
void manager_free_unit_name_maps(Manager *m) {
        assert(m);
        m->unit_file_ids = hashmap_free(m->unit_file_ids);
        m->unit_file_names = hashmap_free(m->unit_file_names);
        m->unit_file_paths = set_free(m->unit_file_paths);
        m->unit_dirs_timestamp_hash = 0;
}

namespace {

// Where each ExecDirectoryType lives: the system's directories, or the user's.
struct PrefixLookup {
        uint64_t system, user;
        const char *user_suffix;
        const char *name;
};

constexpr PrefixLookup prefix_lookups[_EXEC_DIRECTORY_TYPE_MAX] = {
        {VX_PATH_SYSTEM_RUN, VX_PATH_USER_RUN, nullptr, "RuntimeDirectory"},
        {VX_PATH_SYSTEM_STATE, VX_PATH_USER_STATE, nullptr, "StateDirectory"},
        {VX_PATH_SYSTEM_CACHE, VX_PATH_USER_CACHE, nullptr, "CacheDirectory"},
        {VX_PATH_SYSTEM_LOG, VX_PATH_USER_STATE, "log", "LogsDirectory"},
        {VX_PATH_SYSTEM_CONFIG, VX_PATH_USER_CONFIG, nullptr, "ConfigurationDirectory"},
};

int lookup_directory_prefixes(Manager *m) {
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const PrefixLookup &l = prefix_lookups[t];
                bool system = MANAGER_IS_SYSTEM(m);
                // User logs have no directory of their own: the state directory is looked up with
                // the suffix "log". The system side passes no suffix.
                if (int r = vx_path_lookup(system ? l.system : l.user, system ? nullptr : l.user_suffix,
                                           &m->directory_prefixes[t]);
                    r < 0)
                        return log_warning_errno(r, "Failed to lookup %s path: %m", l.name);
        }
        return 0;
}

// Fetches an optional directory and stores a copy in the slot. Not being set (-ENXIO) is silent
// and other lookup errors are logged; both return 0 with the slot untouched. Running out of memory
// is what fails the caller.
int copy_credentials_directory(int (*get)(const char **), char **slot, const char *message) {
        const char *dir;
        int r = get(&dir);
        if (r == -ENXIO)
                return 0;
        if (r < 0) {
                log_debug_errno(r, "%s", message);
                return 0;
        }
        *slot = strdup(dir);
        return *slot ? 0 : -ENOMEM;
}

int make_units_directory(Manager *m) {
        if (MANAGER_IS_SYSTEM(m)) {
                int r = mkdirat_label(AT_FDCWD, "/run/vexmora/units", 0755);
                return r == -EEXIST ? 0 : r;
        }
        OwnedStr units;
        if (int r = vx_path_lookup(VX_PATH_USER_RUN, "vexmora/units", units.put()); r < 0)
                return r;
        int r = mkdir_p_label(units.get(), 0755);
        return r == -EEXIST ? 0 : r;
}

// Holds the executor open for the manager's lifetime, so later spawns can use the binary that was
// there at startup even if an upgrade replaces the path. The path is read back just for the log,
// and failing to get it changes nothing else.
int pin_executor(Manager *m) {
        int fd = pin_callout_binary("/usr/lib/vexmora/vexmora-executor");
        if (fd < 0)
                return log_debug_errno(fd, "Failed to pin executor binary: %m");
        m->executor_fd = fd;
        OwnedStr path;
        (void) fd_get_path(fd, path.put());
        log_debug("Using vexmora-executor binary from '%s'.", path ? path.get() : "n/a");
        return 0;
}

int dispatch_run_queue(vx_event_source *, void *userdata) {
        return manager_dispatch_run_queue(static_cast<Manager *>(userdata));
}

} // namespace

// Builds a manager step by step; the owner object frees it through manager_free on an early
// return. The order matters: plain values, then maps and paths, then the event loop, then the
// sources that need it. On success the caller owns the manager through ret; on failure ret is
// untouched.
int manager_new(RuntimeScope scope, ManagerTestRunFlags test_run_flags, Manager **ret) {
        assert(scope == RUNTIME_SCOPE_SYSTEM || scope == RUNTIME_SCOPE_USER);
        assert(ret);

        auto *raw = static_cast<Manager *>(calloc(1, sizeof(Manager)));
        if (!raw)
                return -ENOMEM;
        Owned<Manager, manager_free> m{raw};

        m->scope = scope;
        // calloc left zeros, and 0 is a valid descriptor: without these values an early failure
        // would make manager_free close standard input.
        m->idle_pipe[0] = m->idle_pipe[1] = m->idle_pipe[2] = m->idle_pipe[3] = -EBADF;
        m->executor_fd = -EBADF;
        m->cgroup_pin_fd = m->cgroup_inotify_fd = -EBADF;
        m->dev_autofs_fd = -EBADF;
        m->private_listen_fd = -EBADF;
        m->notify_fd = m->signal_fd = -EBADF;
        m->cgroups_agent_fd = -EBADF;
        for (int *p : {m->user_lookup_fds, m->handoff_timestamp_fds, m->pidref_transport_fds})
                p[0] = p[1] = -EBADF;
        // Zero would read as an override with a timeout of 0; USEC_INFINITY means no override.
        for (usec_t &w : m->watchdog_overridden)
                w = USEC_INFINITY;
        m->current_job_id = 1;
        m->cgroup_masks_generation = 1;
        m->objective = m->previous_objective = _MANAGER_OBJECTIVE_INVALID;
        m->test_run = test_run_flags;
        m->show_status_overridden = _SHOW_STATUS_INVALID;
        m->status_unit_format = STATUS_UNIT_FORMAT_COMBINED;
        // No scan of the password directory has run yet; the negative value marks the state as
        // unknown until manager_dispatch_ask_password_fd sets it.
        m->ask_password_state = -EINVAL;
        m->original_log_level = -1;
        m->original_log_target = static_cast<LogTarget>(-EINVAL);
        m->first_boot = -1;
        m->dump_ratelimit = RateLimit{.interval = 10 * USEC_PER_MINUTE, .burst = 10};
        // Enforced unless switched off: nothing else turns the switch on, and WatchdogSec= would do nothing.
        m->service_watchdogs = true;

        // Has to precede manager_setup_memory_pressure_event_source, which reads its threshold
        // from these defaults.
        unit_defaults_init(&m->unit_defaults, scope);

        // Inside a container the firmware and loader stamps would be the host's; without a source they stay unset.
        // They count back from user space's start, or from now before the main program stamped that: the wall
        // clock moves with the monotonic one, so either gives the same wall-clock times.
        if (MANAGER_IS_SYSTEM(m) && detect_container() <= 0) {
                const DualTimestamp *userspace = &m->timestamps[MANAGER_TIMESTAMP_USERSPACE];
                (void) boot_timestamps(dual_timestamp_is_set(userspace) ? userspace : nullptr,
                                       &m->timestamps[MANAGER_TIMESTAMP_FIRMWARE],
                                       &m->timestamps[MANAGER_TIMESTAMP_LOADER]);
        }

        bool system = MANAGER_IS_SYSTEM(m);
        m->unit_log_field_name = system ? "UNIT=" : "USER_UNIT=";
        m->invocation_log_field_name = system ? "INVOCATION_ID=" : "USER_INVOCATION_ID=";
        m->ctrl_alt_del_rate = RateLimit{.interval = 2 * USEC_PER_SEC, .burst = 7};

        if (int r = capability_get_ambient(&m->saved_ambient_set); r < 0) {
                log_debug_errno(r, "Failed to read the ambient capability set, ignoring: %m");
                m->saved_ambient_set = 0;
        }

        if (int r = manager_default_environment(m.get()); r < 0)
                return r;

        m->units = hashmap_new(&string_hash_ops);
        m->units_by_cgroup = hashmap_new(&path_hash_ops);
        if (!m->units || !m->units_by_cgroup)
                return -ENOMEM;

        if (int r = lookup_directory_prefixes(m.get()); r < 0)
                return r;
        if (int r = copy_credentials_directory(get_credentials_dir, &m->received_credentials_directory,
                                               "Failed to determine credentials directory, ignoring: %m");
            r < 0)
                return r;
        if (int r = copy_credentials_directory(get_encrypted_credentials_dir,
                                               &m->received_encrypted_credentials_directory,
                                               "Failed to determine encrypted credentials directory, ignoring: %m");
            r < 0)
                return r;

        if (int r = vx_event_default(&m->event_loop); r < 0)
                return r;
        if (int r = vx_event_add_defer(m->event_loop, &m->run_queue_event_source, dispatch_run_queue, m.get()); r < 0)
                return r;
        if (int r = vx_event_source_set_priority(m->run_queue_event_source, 102); r < 0)
                return r;
        // The queue is empty at birth, so its source waits switched off; left on, it would fire
        // with nothing to do.
        if (int r = vx_event_source_set_enabled(m->run_queue_event_source, VX_EVENT_OFF); r < 0)
                return r;
        (void) vx_event_source_set_description(m->run_queue_event_source, "manager-run-queue");

        // A minimal test run stays clear of signals, cgroups and clock watches; it gets an empty
        // cgroup root, on the heap as a real one would be.
        if (test_run_flags & MANAGER_TEST_RUN_MINIMAL) {
                m->cgroup_root = strdup("");
                if (!m->cgroup_root)
                        return -ENOMEM;
        } else {
                // First in this branch, so that the limit is raised and the pidfd floor set before
                // the steps below open their descriptors.
                if (int r = raise_descriptor_limit(m.get()); r < 0)
                        return r;
                if (int r = manager_setup_signals(m.get()); r < 0)
                        return r;
                if (int r = manager_setup_cgroup(m.get()); r < 0)
                        return r;
                // Without the clock watch the start fails, while the zone watch after it is
                // optional. The zone's stamp is stored before that watch is set, so the first
                // event has something to compare with.
                if (int r = manager_setup_time_change(m.get()); r < 0)
                        return r;
                (void) manager_read_timezone_stat(m.get());
                (void) manager_setup_timezone_change(m.get());
                // Switched on by SIGCHLD and when the loop starts, off again once no child is left.
                if (int r = vx_event_add_defer(m->event_loop, &m->sigchld_event_source, manager_dispatch_sigchld,
                                               m.get());
                    r < 0)
                        return r;
                if (int r = vx_event_source_set_priority(m->sigchld_event_source, -4); r < 0)
                        return r;
                if (int r = vx_event_source_set_enabled(m->sigchld_event_source, VX_EVENT_OFF); r < 0)
                        return r;
                (void) vx_event_source_set_description(m->sigchld_event_source, "manager-sigchld");
                (void) manager_setup_memory_pressure_event_source(m.get());

                if (MANAGER_IS_SYSTEM(m.get()) && bpf_restrict_fs_supported(true))
                        if (int r = bpf_restrict_fs_setup(m.get()); r < 0)
                                log_warning_errno(r, "Failed to setup LSM BPF, ignoring: %m");
        }

        if (test_run_flags == 0) {
                if (int r = make_units_directory(m.get()); r < 0)
                        return r;
                // While we are small: the closer keeps a copy of our memory as it is now.
                if (int r = asynchronous_close_start(); r < 0)
                        log_debug_errno(r, "Failed to start the closer, closing through a child each: %m");
        }
        // Test runs need the executor as well, unless the caller opts out; a missing binary fails
        // the start here rather than at the first spawn.
        if (!(test_run_flags & MANAGER_TEST_DONT_OPEN_EXECUTOR))
                if (int r = pin_executor(m.get()); r < 0)
                        return r;

        *ret = m.release();
        return 0;
}

// Tears down in dependency order and returns NULL, so callers can clear their pointer in one step.
// Units and jobs go first, while the maps, buses and loop they use still exist; then event sources
// ahead of the descriptors they watch; then the loop, and plain memory after it. It also serves
// managers that manager_new gave up halfway, so the steps have to accept NULL and -EBADF members.
Manager *manager_free(Manager *m) {
        if (!m)
                return nullptr;

        manager_clear_jobs_and_units(m);
        // The type hooks run once the units are gone and before the shared maps are freed; a type
        // without a table has a NULL slot and is skipped.
        for (const UnitVTable *vt : unit_vtable)
                if (vt && vt->shutdown)
                        vt->shutdown(m);

        bus_done(m);
        manager_varlink_done(m);
        manager_shutdown_cgroup(m, /* delete_root= */ false);
        bpf_restrict_fs_destroy(m->restrict_fs_bpf);
        // Units take their own entries out as they are freed; one left here would point to freed
        // memory.
        assert(hashmap_isempty(m->units_by_cgroup));
        m->units_by_cgroup = hashmap_free(m->units_by_cgroup);
        set_free(m->startup_refresh_units);
        set_free(m->failed_units);
        fw_ctx_free(m->fw_ctx);

        dynamic_user_vacuum(m, /* close_user= */ false);
        hashmap_free(m->dynamic_users);
        hashmap_free(m->units);
        hashmap_free(m->units_by_invocation);
        prioq_free(m->run_queue);
        hashmap_free(m->jobs);
        ordered_set_free(m->private_bus_connections);
        set_free(m->transactions_with_ordering_cycle);
        // Units leave these maps as they go, so they are empty by now.
        for (Hashmap *&h : m->units_needing_mounts_for) {
                assert(hashmap_isempty(h));
                h = hashmap_free(h);
        }

        // Sources before descriptors: closing a watched descriptor first would leave the loop with
        // a source for a number that may be reused.
        vx_event_source_disable_unref(m->sigchld_event_source);
        vx_event_source_disable_unref(m->time_change_source);
        vx_event_source_disable_unref(m->timezone_change_source);
        vx_event_source_disable_unref(m->memory_pressure_source);
        vx_event_source_disable_unref(m->notify_event_source);
        vx_event_source_disable_unref(m->notify_rest_event_source);
        vx_event_source_disable_unref(m->notify_close_event_source);
        fdset_free_async(m->notify_close_fds);
        vx_event_source_disable_unref(m->signal_event_source);
        safe_close(m->signal_fd);
        safe_close(m->notify_fd);
        free(m->notify_socket);
        vx_event_source_disable_unref(m->cgroups_agent_event_source);
        vx_event_source_disable_unref(m->user_lookup_event_source);
        vx_event_source_disable_unref(m->handoff_timestamp_event_source);
        vx_event_source_disable_unref(m->pidref_transport_event_source);
        safe_close(m->cgroups_agent_fd);
        safe_close_pair(m->user_lookup_fds);
        safe_close_pair(m->handoff_timestamp_fds);
        safe_close_pair(m->pidref_transport_fds);
        assert(hashmap_isempty(m->watch_pids) && hashmap_isempty(m->watch_pids_more));
        hashmap_free(m->watch_pids);
        hashmap_free(m->watch_pids_more);
        hashmap_free(m->watch_bus);
        vx_event_source_disable_unref(m->ask_password_source);
        vx_event_source_disable_unref(m->jobs_in_progress_source);
        vx_event_source_disable_unref(m->run_queue_event_source);
        vx_event_source_disable_unref(m->idle_pipe_source);
        for (int &fd : m->idle_pipe)
                safe_close(fd);
        vx_event_unref(m->event_loop);

        // Runs before lookup_paths_done, since it still needs the paths that call releases.
        lookup_paths_flush_generator(&m->lookup_paths);
        lookup_paths_done(&m->lookup_paths);
        strv_free(m->transient_environment);
        strv_free(m->client_environment);
        manager_free_unit_name_maps(m);
        unit_defaults_done(&m->unit_defaults);
        for (char *p : m->directory_prefixes)
                free(p);
        free(m->received_credentials_directory);
        free(m->received_encrypted_credentials_directory);
        free(m->watchdog_pretimeout_governor);
        free(m->watchdog_pretimeout_governor_overridden);
        free(m->switch_root_path);
        free(m->switch_root_init_path);
        vx_bus_track_unref(m->subscribed);
        strv_free(m->subscribed_from_serialization);
        hashmap_free(m->uid_refs);
        hashmap_free(m->gid_refs);
        // What is left was read back and never claimed: every unit has let its own go.
        exec_shared_runtime_vacuum(m);
        assert(hashmap_isempty(m->exec_shared_runtime_by_id));
        hashmap_free(m->exec_shared_runtime_by_id);
        safe_close(m->executor_fd);
        free(m);
        return nullptr;
}

namespace {

// The unit of name when it exists and is of type, else NULL.
Unit *unit_of_type(Manager *m, const char *name, UnitType type) {
        // A unit of the wrong type is treated as missing, which makes the SOCKET and SERVICE casts
        // of the callers valid.
        Unit *u = manager_get_unit(m, name);
        return u && u->type == type ? u : nullptr;
}

// A missing unit gives the invalid state, which matches none of the states asked for below and so
// reads as not running. With deserialized set, the state read back is used in place of the live
// one.
SocketState socket_state_of(Manager *m, const char *name, bool deserialized) {
        Unit *u = unit_of_type(m, name, UNIT_SOCKET);
        if (!u)
                return _SOCKET_STATE_INVALID;
        return deserialized ? SOCKET(u)->deserialized_state : SOCKET(u)->state;
}

ServiceState service_state_of(Manager *m, const char *name, bool deserialized) {
        Unit *u = unit_of_type(m, name, UNIT_SERVICE);
        if (!u)
                return _SERVICE_STATE_INVALID;
        return deserialized ? SERVICE(u)->deserialized_state : SERVICE(u)->state;
}

} // namespace

bool manager_dbus_is_running(Manager *m, bool deserialized) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return false;
        // The socket is running once its service runs: a daemon still starting, or one the socket would
        // start on the first connection, answers no call yet.
        if (socket_state_of(m, SPECIAL_DBUS_SOCKET, deserialized) != SOCKET_RUNNING)
                return false;
        // A reloading service keeps its main process, so the bus goes on answering and its
        // connections need not be dropped.
        return IN_SET(service_state_of(m, SPECIAL_DBUS_SERVICE, deserialized), SERVICE_RUNNING, SERVICE_RELOAD,
                      SERVICE_RELOAD_SIGNAL, SERVICE_RELOAD_NOTIFY, SERVICE_MOUNTING);
}

// A user manager assumes yes, without looking at units. For the system manager both socket and
// service have to be up, as a socket that merely listens would take messages that are not being
// read yet.
bool manager_journal_is_running(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m))
                return false;
        if (MANAGER_IS_USER(m))
                return true;
        return socket_state_of(m, SPECIAL_SCRIVEND_SOCKET, false) == SOCKET_RUNNING &&
               IN_SET(service_state_of(m, SPECIAL_SCRIVEND_SERVICE, false), SERVICE_RUNNING, SERVICE_RELOAD);
}

void manager_recheck_journal(Manager *m) {
        assert(m);
        // Only PID 1 can wait for its own log daemon; everyone else logs through it from the start.
        if (getpid_cached() != 1 || MANAGER_IS_RELOADING(m))
                return;
        // While the daemon is down, PID 1 must not log over its socket: a full socket could block
        // the very process that has to start the reader. log_open then applies the new setting.
        log_set_prohibit_ipc(!manager_journal_is_running(m));
        (void) log_open();
}

// Brings the bus connections in line with the daemon's state. A reload returns early because unit
// states are in flux: a running daemon could look stopped, and live connections would be dropped.
void manager_recheck_dbus(Manager *m) {
        assert(m);
        if (MANAGER_IS_RELOADING(m))
                return;
        if (manager_dbus_is_running(m, /* deserialized= */ false)) {
                (void) bus_init_api(m);
                if (MANAGER_IS_SYSTEM(m))
                        (void) bus_init_system(m);
                return;
        }
        bus_done_api(m);
        if (MANAGER_IS_SYSTEM(m))
                bus_done_system(m);
}
