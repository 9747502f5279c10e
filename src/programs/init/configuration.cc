// The main program's own configuration file and drop-ins, with the manager's settings parsers.
#include "configuration.h"

#include <errno.h>
#include <sched.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "conf-parser.h"
#include "hashmap.h"
#include "load-fragment.h"
#include "log.h"
#include "parse-util.h"
#include "rlimit-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-specifier.h"
#include "watchdog.h"

namespace init {

// The values that hold when no file sets anything; parse_configuration() then overwrites single
// fields in place. A system manager shows status by default, a user manager does not.
Settings::Settings(RuntimeScope scope)
    : scope(scope), show_status(scope == RUNTIME_SCOPE_SYSTEM ? SHOW_STATUS_YES : SHOW_STATUS_NO),
      status_unit_format(STATUS_UNIT_FORMAT_COMBINED) {
        unit_defaults_init(&defaults, scope);
        // The array has no initializer of its own, so each entry must get the "not configured"
        // marker here; settings_watchdog() would otherwise read indeterminate values.
        for (usec_t &w : watchdog)
                w = USEC_INFINITY;
}

// Releases what the parsers stored through the table's pointers. A string that was never
// configured is still NULL, which free() accepts. A new owning field needs its release here.
Settings::~Settings() {
        unit_defaults_done(&defaults);
        free(confirm_spawn);
        free(watchdog_pretimeout_governor);
        free(watchdog_device);
        strv_free(default_environment);
        cpu_set_reset(&cpu_affinity);
}

// Only USEC_INFINITY stands for "not configured", so a configured 0 stays 0. With
// RebootWatchdogSec= stored as 0 the result is 0, not ten minutes; with nothing stored it is ten
// minutes for the reboot kind and 0 for the runtime kind.
usec_t settings_watchdog(const Settings &s, WatchdogType t) {
        if (s.watchdog[t] != USEC_INFINITY)
                return s.watchdog[t];
        // A machine that hangs while rebooting is reset after ten minutes; the others are off.
        return t == WATCHDOG_REBOOT ? 10 * USEC_PER_MINUTE : 0;
}

namespace {

// DefaultTimeoutAbortSec=: the span and whether it was given, both in UnitDefaultSettings.
DECLARE_CONFIG_PARSER(parse_default_timeout_abort) {
        auto *d = static_cast<UnitDefaultSettings *>(data);
        // Works on a copy that starts from the current timeout, so that a failed parse changes
        // neither the timeout nor its flag.
        usec_t v = d->timeout_abort_usec;
        int r = config_parse_timeout_abort(unit, filename, line, section, section_line, lvalue, ltype, rvalue, &v,
                                           userdata);
        if (r < 0)
                return 0; // logged: the setting stays
        d->timeout_abort_usec = v;
        // A result of 0 also clears the flag a former assignment set: the last valid line decides
        // on both fields, not only on the span.
        d->timeout_abort_set = r > 0;
        return 1;
}

// DefaultOOMScoreAdjust=: an adjustment, or empty for none.
DECLARE_CONFIG_PARSER(parse_default_oom_score_adjust) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        auto *d = static_cast<UnitDefaultSettings *>(data);
        // An empty value in a later drop-in takes back an adjustment made earlier. The old number
        // stays in oom_score_adjust, so readers must look at the flag first.
        if (isempty(rvalue)) {
                d->oom_score_adjust_set = false;
                return 1;
        }
        // Parsed into a local first: a bad value leaves the number and its flag as an earlier line
        // set them.
        int v;
        if (int r = parse_oom_score_adjust(rvalue, &v); r < 0)
                return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
        d->oom_score_adjust = v;
        d->oom_score_adjust_set = true;
        return 1;
}

// ConfirmSpawn=: a boolean or the console to ask on.
DECLARE_CONFIG_PARSER(parse_confirm_spawn_setting) {
        (void) unit, (void) filename, (void) line, (void) section, (void) section_line, (void) lvalue, (void) ltype,
                (void) userdata;
        // Receives the new console string, or stays NULL when the parser sets none; NULL in the
        // settings means that nobody is asked.
        char *console = nullptr;
        if (parse_confirm_spawn(rvalue, &console) < 0)
                return log_oom();
        // The old string is replaced only after parsing succeeded, so a failure keeps the former
        // console. The key may occur in several files, and without the free() each further
        // assignment would leak the one before.
        auto *target = static_cast<char **>(data);
        free(*target);
        *target = console;
        return 1;
}

// CrashAction=: "freeze", "reboot" or "poweroff".
DECLARE_CONFIG_PARSER(parse_crash_action) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        // The names are compared exactly, including case: "Reboot" is logged as a bad value and
        // the action stays as it was. No errno describes an unknown word, hence the 0 passed to
        // the log call.
        auto *a = static_cast<CrashAction *>(data);
        if (streq(rvalue, "freeze"))
                *a = CrashAction::Freeze;
        else if (streq(rvalue, "reboot"))
                *a = CrashAction::Reboot;
        else if (streq(rvalue, "poweroff"))
                *a = CrashAction::PowerOff;
        else
                return log_syntax_parse_error(unit, filename, line, 0, lvalue, rvalue);
        return 1;
}

// Warns about each file read that a user other than root may write: whoever can, can change how the
// system starts. Such a file is read all the same, as it always was.
void warn_about_writable(Hashmap *stats_by_path) {
        // Owner and group write bits count only when the owner or group is not root; the bit for
        // others counts in any case. A file of root:root with mode 0664 passes silently, the same
        // mode with group 50 is warned about, and 0666 is warned about whoever owns it.
        for (auto [path, st] : hashmap_entries<const char *, const struct stat *>(stats_by_path))
                if ((st->st_uid != 0 && (st->st_mode & S_IWUSR)) || (st->st_gid != 0 && (st->st_mode & S_IWGRP)) ||
                    (st->st_mode & S_IWOTH))
                        log_warning("Configuration file %s is writable by users other than root, reading it all the "
                                    "same.",
                                    path);
}

} // namespace

// Fills s through a table that ties each key to a parser and to the address of the field it
// writes. Since the rows point into this very s, the table is built on each call and cannot be
// static. Values read before an error remain in s, so a caller that goes on after a failure works
// with a mix of defaults and configured values.
int parse_configuration(Settings *s, const char *root) {
        UnitDefaultSettings &d = s->defaults;
        // The scope travels in the same table column as the RLIMIT_* numbers: an extra argument
        // for the row's parser, 0 where it needs none.
        const int scope = s->scope;
        // A row's pointer must have the type its parser writes, which the compiler does not check.
        // The DefaultTimeoutAbortSec and DefaultOOMScoreAdjust rows pass all of d because their
        // parsers set a value and its flag together; the DefaultLimit rows pass the whole rlimit
        // array, with the resource number saying which entry is meant. The lookup gets no row
        // count, so the empty row has to stay last.
        const ConfigTableItem items[] = {
                {"Manager", "ShowStatus", config_parse_show_status, 0, &s->show_status},
                {"Manager", "StatusUnitFormat", config_parse_status_unit_format, 0, &s->status_unit_format},
                {"Manager", "ConfirmSpawn", parse_confirm_spawn_setting, 0, &s->confirm_spawn},
                {"Manager", "CrashChangeVT", config_parse_crash_chvt, 0, &s->crash_chvt},
                {"Manager", "CrashShell", config_parse_bool, 0, &s->crash_shell},
                {"Manager", "CrashAction", parse_crash_action, 0, &s->crash_action},
                {"Manager", "CtrlAltDelBurstAction", config_parse_emergency_action, scope,
                 &s->ctrl_alt_del_burst_action},
                {"Manager", "EventLoopRateLimitIntervalSec", config_parse_sec, 0, &s->event_loop_ratelimit.interval},
                {"Manager", "EventLoopRateLimitBurst", config_parse_unsigned, 0, &s->event_loop_ratelimit.burst},
                {"Manager", "CPUAffinity", config_parse_cpu_affinity2, 0, &s->cpu_affinity},
                {"Manager", "RuntimeWatchdogSec", config_parse_watchdog_sec, 0, &s->watchdog[WATCHDOG_RUNTIME]},
                {"Manager", "RuntimeWatchdogPreSec", config_parse_watchdog_sec, 0, &s->watchdog[WATCHDOG_PRETIMEOUT]},
                {"Manager", "RebootWatchdogSec", config_parse_watchdog_sec, 0, &s->watchdog[WATCHDOG_REBOOT]},
                {"Manager", "KExecWatchdogSec", config_parse_watchdog_sec, 0, &s->watchdog[WATCHDOG_KEXEC]},
                {"Manager", "RuntimeWatchdogPreGovernor", config_parse_string, 0, &s->watchdog_pretimeout_governor},
                {"Manager", "WatchdogDevice", config_parse_path, 0, &s->watchdog_device},
                {"Manager", "DefaultEnvironment", config_parse_environ, scope, &s->default_environment},
                {"Manager", "DefaultStandardOutput", config_parse_output_restricted, 0, &d.std_output},
                {"Manager", "DefaultStandardError", config_parse_output_restricted, 0, &d.std_error},
                {"Manager", "DefaultRestartSec", config_parse_sec, 0, &d.restart_usec},
                {"Manager", "DefaultTimeoutStartSec", config_parse_sec_fix_0, 0, &d.timeout_start_usec},
                {"Manager", "DefaultTimeoutStopSec", config_parse_sec_fix_0, 0, &d.timeout_stop_usec},
                {"Manager", "DefaultTimeoutAbortSec", parse_default_timeout_abort, 0, &d},
                {"Manager", "DefaultDeviceTimeoutSec", config_parse_sec_fix_0, 0, &d.device_timeout_usec},
                {"Manager", "DefaultStartLimitIntervalSec", config_parse_sec, 0, &d.start_limit.interval},
                {"Manager", "DefaultStartLimitBurst", config_parse_unsigned, 0, &d.start_limit.burst},
                {"Manager", "DefaultCPUAccounting", config_parse_bool, 0, &d.cpu_accounting},
                {"Manager", "DefaultMemoryAccounting", config_parse_bool, 0, &d.memory_accounting},
                {"Manager", "DefaultIOAccounting", config_parse_bool, 0, &d.io_accounting},
                {"Manager", "DefaultBlockIOAccounting", config_parse_bool, 0, &d.blockio_accounting},
                {"Manager", "DefaultTasksAccounting", config_parse_bool, 0, &d.tasks_accounting},
                {"Manager", "DefaultIPAccounting", config_parse_bool, 0, &d.ip_accounting},
                {"Manager", "DefaultTasksMax", config_parse_tasks_max, 0, &d.tasks_max},
                {"Manager", "DefaultTimerAccuracySec", config_parse_sec, 0, &d.timer_accuracy_usec},
                {"Manager", "DefaultOOMPolicy", config_parse_oom_policy, 0, &d.oom_policy},
                {"Manager", "DefaultOOMScoreAdjust", parse_default_oom_score_adjust, 0, &d},
                {"Manager", "DefaultMemoryPressureWatch", config_parse_memory_pressure_watch, 0,
                 &d.memory_pressure_watch},
                {"Manager", "DefaultMemoryPressureThresholdSec", config_parse_sec, 0,
                 &d.memory_pressure_threshold_usec},
                {"Manager", "DefaultSmackProcessLabel", config_parse_string, 0, &d.smack_process_label},
                {"Manager", "DefaultLimitCPU", config_parse_rlimit, RLIMIT_CPU, d.rlimit},
                {"Manager", "DefaultLimitFSIZE", config_parse_rlimit, RLIMIT_FSIZE, d.rlimit},
                {"Manager", "DefaultLimitDATA", config_parse_rlimit, RLIMIT_DATA, d.rlimit},
                {"Manager", "DefaultLimitSTACK", config_parse_rlimit, RLIMIT_STACK, d.rlimit},
                {"Manager", "DefaultLimitCORE", config_parse_rlimit, RLIMIT_CORE, d.rlimit},
                {"Manager", "DefaultLimitRSS", config_parse_rlimit, RLIMIT_RSS, d.rlimit},
                {"Manager", "DefaultLimitNOFILE", config_parse_rlimit, RLIMIT_NOFILE, d.rlimit},
                {"Manager", "DefaultLimitAS", config_parse_rlimit, RLIMIT_AS, d.rlimit},
                {"Manager", "DefaultLimitNPROC", config_parse_rlimit, RLIMIT_NPROC, d.rlimit},
                {"Manager", "DefaultLimitMEMLOCK", config_parse_rlimit, RLIMIT_MEMLOCK, d.rlimit},
                {"Manager", "DefaultLimitLOCKS", config_parse_rlimit, RLIMIT_LOCKS, d.rlimit},
                {"Manager", "DefaultLimitSIGPENDING", config_parse_rlimit, RLIMIT_SIGPENDING, d.rlimit},
                {"Manager", "DefaultLimitMSGQUEUE", config_parse_rlimit, RLIMIT_MSGQUEUE, d.rlimit},
                {"Manager", "DefaultLimitNICE", config_parse_rlimit, RLIMIT_NICE, d.rlimit},
                {"Manager", "DefaultLimitRTPRIO", config_parse_rlimit, RLIMIT_RTPRIO, d.rlimit},
                {"Manager", "DefaultLimitRTTIME", config_parse_rlimit, RLIMIT_RTTIME, d.rlimit},
                {},
        };
        // Stops the build when the C library's headers know another number of resources than the
        // 16 rows above cover. It does not count the rows themselves, so adding or removing one
        // needs a look at both.
        static_assert(_RLIMIT_MAX == 16, "a DefaultLimit row for each resource");

        const char *file = s->scope == RUNTIME_SCOPE_SYSTEM ? "vexmora/system.conf" : "vexmora/user.conf";
        // Filled with the stat data of the files read, keyed by path, and released on every return
        // path; warn_about_writable() only borrows the entries.
        OwnedHashmapFree stats;
        // The section list is a sequence of NUL-terminated names ended by an empty one: the
        // written \0 ends "Manager" and the literal's own terminator forms the empty name.
        int r = config_parse_standard_file_with_dropins_full(root, file, "Manager\0", config_item_table_lookup, items,
                                                             CONFIG_PARSE_WARN, nullptr, stats.put(), nullptr);
        if (r < 0)
                return r;
        // Reached only after all files were read without an error; a failed read returns before
        // any of these warnings.
        warn_about_writable(stats.get());
        return 0;
}

// Running out of memory ends the function early, and what was handed over until then stays with
// the manager. Watchdog device and governor trouble is only logged, since the system can run
// without them.
int apply_settings(Manager *m, const Settings &s) {
        if (int r = manager_set_unit_defaults(m, &s.defaults); r < 0)
                return log_oom();

        manager_set_show_status(m, s.show_status, "configuration");
        m->status_unit_format = s.status_unit_format;
        m->ctrl_alt_del_burst_action = s.ctrl_alt_del_burst_action;
        m->event_loop_ratelimit = s.event_loop_ratelimit;

        // A user manager skips the whole block: its watchdog settings are parsed but not passed
        // on.
        if (MANAGER_IS_SYSTEM(m)) {
                // The device first: the timeouts arm it.
                if (s.watchdog_device)
                        if (int r = watchdog_set_device(s.watchdog_device); r < 0)
                                log_warning_errno(r, "Failed to set watchdog device to %s, ignoring: %m",
                                                  s.watchdog_device);
                // Each kind goes through settings_watchdog(), so that the USEC_INFINITY marker
                // never reaches the manager as if it were a real timeout.
                for (int t = 0; t < _WATCHDOG_TYPE_MAX; t++)
                        manager_set_watchdog(m, static_cast<WatchdogType>(t),
                                             settings_watchdog(s, static_cast<WatchdogType>(t)));
                // Unlike the device above, the governor is handed over even when it is NULL. Only
                // -ENOMEM is passed up.
                if (int r = manager_set_watchdog_pretimeout_governor(m, s.watchdog_pretimeout_governor); r == -ENOMEM)
                        return r;
                else if (r < 0)
                        log_warning_errno(r, "Failed to set watchdog pretimeout governor to %s, ignoring: %m",
                                          s.watchdog_pretimeout_governor);
        }

        // Built anew, so that a variable dropped from the configuration goes; the environment generators
        // add theirs on top when they run.
        if (int r = manager_default_environment(m); r < 0)
                return r;
        // Must come after the rebuild above, which would otherwise discard the variables just
        // added.
        return manager_transient_environment_add(m, s.default_environment);
}

int apply_process_settings(const Settings &s) {
        // No allocated mask means that CPUAffinity= set nothing. The inherited affinity is kept
        // then; the kernel would refuse an empty mask with EINVAL.
        if (s.cpu_affinity.allocated == 0)
                return 0;
        // The 0 means the calling thread. Children inherit the mask through fork and keep it
        // across execve, but threads and processes that already exist are not changed, so this has
        // to run before anything that should be bound by it is started.
        if (sched_setaffinity(0, s.cpu_affinity.allocated, s.cpu_affinity.set) < 0)
                return log_warning_errno(errno, "Failed to set CPU affinity, ignoring: %m");
        return 0;
}

} // namespace init
