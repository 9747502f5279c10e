// The sleep configuration file and the checks of whether the kernel and the machine can sleep as configured.
#include "sleep-config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fileio.h"
#include "hibernate-util.h"
#include "log.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Indexed by SleepOperation; 3 is no operation.
constexpr const char *const sleep_operation_table[_SLEEP_OPERATION_MAX] = {
        "suspend", "hibernate", "hybrid-sleep", nullptr, "suspend-then-hibernate",
};

constexpr usec_t DEFAULT_SUSPEND_ESTIMATION_USEC = USEC_PER_HOUR;

// An empty list, as opposed to none: the setting was given without words.
char **strv_new_empty() {
        char **l = malloc_array<char *>(1);
        if (l)
                l[0] = nullptr;
        return l;
}

// Only a list the files left unset gets the default words.
int default_list(char ***l, const char *words) {
        if (*l)
                return 0;
        return strv_split_full(l, words, nullptr, ExtractFlags(0)) < 0 ? -ENOMEM : 0;
}

void sleep_config_validate_state_and_mode(SleepConfig *sc) {
        if (strv_contains(sc->states[SLEEP_SUSPEND], "disk")) {
                sc->states[SLEEP_SUSPEND] = strv_remove(sc->states[SLEEP_SUSPEND], "disk");
                log_warning("Sleep state 'disk' is not supported by operation %s, ignoring.",
                            sleep_operation_to_string(SLEEP_SUSPEND));
        }
        if (strv_contains(sc->modes[SLEEP_HIBERNATE], "suspend"))
                log_warning("Sleep mode 'suspend' should not be used by operation %s. Please use %s instead.",
                            sleep_operation_to_string(SLEEP_HIBERNATE), sleep_operation_to_string(SLEEP_HYBRID_SLEEP));
}

int sleep_supported_internal(const SleepConfig *sc, SleepOperation operation, bool check_allowed,
                             SleepSupport *ret_support);

int s2h_supported(const SleepConfig *sc, SleepSupport *ret_support) {
        if (!clock_supported(CLOCK_BOOTTIME_ALARM)) {
                log_debug("CLOCK_BOOTTIME_ALARM is not supported, can't perform %s.",
                          sleep_operation_to_string(SLEEP_SUSPEND_THEN_HIBERNATE));
                *ret_support = SLEEP_ALARM_NOT_SUPPORTED;
                return 0;
        }

        for (SleepOperation op : {SLEEP_SUSPEND, SLEEP_HIBERNATE}) {
                SleepSupport support;
                int r = sleep_supported_internal(sc, op, false, &support);
                if (r < 0)
                        return r;
                if (r == 0) {
                        log_debug("Sleep operation %s is not supported, can't perform %s.",
                                  sleep_operation_to_string(op),
                                  sleep_operation_to_string(SLEEP_SUSPEND_THEN_HIBERNATE));
                        *ret_support = support;
                        return 0;
                }
        }
        *ret_support = SLEEP_SUPPORTED;
        return 1;
}

int sleep_supported_internal(const SleepConfig *sc, SleepOperation operation, bool check_allowed,
                             SleepSupport *ret_support) {
        if (check_allowed && !sc->allow[operation]) {
                log_debug("Sleep operation %s is disabled by configuration.", sleep_operation_to_string(operation));
                *ret_support = SLEEP_DISABLED;
                return 0;
        }

        if (operation == SLEEP_SUSPEND_THEN_HIBERNATE)
                return s2h_supported(sc, ret_support);

        int r = sleep_state_supported(sc->states[operation]);
        if (r == -ENOMSG) {
                *ret_support = SLEEP_NOT_CONFIGURED;
                return 0;
        }
        if (r < 0)
                return r;
        if (r == 0) {
                *ret_support = SLEEP_STATE_OR_MODE_NOT_SUPPORTED;
                return 0;
        }

        if (strv_contains(sc->states[operation], "mem") || strv_contains(sc->modes[operation], "suspend")) {
                r = sleep_mode_supported("/sys/power/mem_sleep", sc->mem_modes);
                if (r < 0)
                        return r;
                if (r == 0) {
                        *ret_support = SLEEP_STATE_OR_MODE_NOT_SUPPORTED;
                        return 0;
                }
        }

        if (operation == SLEEP_SUSPEND) {
                *ret_support = SLEEP_SUPPORTED;
                return 1;
        }

        r = sleep_mode_supported("/sys/power/disk", sc->modes[operation]);
        if (r < 0)
                return r;
        if (r == 0) {
                *ret_support = SLEEP_STATE_OR_MODE_NOT_SUPPORTED;
                return 0;
        }

        r = hibernation_is_safe();
        switch (r) {
        case -ENOTRECOVERABLE:
                *ret_support = SLEEP_RESUME_NOT_SUPPORTED;
                return 0;
        case -ESTALE:
                *ret_support = SLEEP_RESUME_DEVICE_MISSING;
                return 0;
        case -ENOMEDIUM:
                *ret_support = SLEEP_RESUME_MISCONFIGURED;
                return 0;
        case -ENOSPC:
                *ret_support = SLEEP_NOT_ENOUGH_SWAP_SPACE;
                return 0;
        default:
                if (r < 0)
                        return r;
        }
        *ret_support = SLEEP_SUPPORTED;
        return 1;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(sleep_operation, SleepOperation, sleep_operation_table)

SleepConfig *sleep_config_free(SleepConfig *sc) {
        if (!sc)
                return nullptr;
        for (int i = 0; i < _SLEEP_OPERATION_CONFIG_MAX; i++) {
                strv_free(sc->states[i]);
                strv_free(sc->modes[i]);
        }
        strv_free(sc->mem_modes);
        free(sc);
        return nullptr;
}

int config_parse_sleep_mode(const char *unit, const char *filename, unsigned line, const char *section,
                            unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                            void *userdata) {
        (void) unit, (void) filename, (void) line, (void) section, (void) section_line, (void) lvalue, (void) ltype,
                (void) userdata;
        assert_se(data);
        char ***sv = static_cast<char ***>(data);

        OwnedStrv modes;
        if (isempty(rvalue))
                modes.reset(strv_new_empty());
        else if (strv_split_full(modes.put(), rvalue, nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH) < 0)
                return log_oom();
        if (!modes)
                return log_oom();

        strv_free(*sv);
        *sv = modes.release();
        return 1;
}

int parse_sleep_config(SleepConfig **ret) {
        assert_se(ret);

        OwnedSleepConfig sc{static_cast<SleepConfig *>(calloc(1, sizeof(SleepConfig)))};
        if (!sc)
                return log_oom();
        sc->hibernate_delay_usec = USEC_INFINITY;
        sc->hibernate_on_ac_power = true;

        int allow_suspend = -1, allow_hibernate = -1, allow_s2h = -1, allow_hybrid_sleep = -1;
        const ConfigTableItem items[] = {
                {"Sleep", "AllowSuspend", config_parse_tristate, 0, &allow_suspend},
                {"Sleep", "AllowHibernation", config_parse_tristate, 0, &allow_hibernate},
                {"Sleep", "AllowSuspendThenHibernate", config_parse_tristate, 0, &allow_s2h},
                {"Sleep", "AllowHybridSleep", config_parse_tristate, 0, &allow_hybrid_sleep},

                {"Sleep", "SuspendState", config_parse_strv, 0, &sc->states[SLEEP_SUSPEND]},
                {"Sleep", "SuspendMode", config_parse_warn_compat, 1, nullptr},

                {"Sleep", "HibernateState", config_parse_warn_compat, 1, nullptr},
                {"Sleep", "HibernateMode", config_parse_sleep_mode, 0, &sc->modes[SLEEP_HIBERNATE]},

                {"Sleep", "HybridSleepState", config_parse_warn_compat, 1, nullptr},
                {"Sleep", "HybridSleepMode", config_parse_warn_compat, 1, nullptr},

                {"Sleep", "MemorySleepMode", config_parse_sleep_mode, 0, &sc->mem_modes},

                {"Sleep", "HibernateDelaySec", config_parse_sec, 0, &sc->hibernate_delay_usec},
                {"Sleep", "HibernateOnACPower", config_parse_bool, 0, &sc->hibernate_on_ac_power},
                {"Sleep", "SuspendEstimationSec", config_parse_sec, 0, &sc->suspend_estimation_usec},
                {},
        };

        (void) config_parse_standard_file_with_dropins_full(nullptr, "vexmora/sleep.conf", "Sleep\0",
                                                            config_item_table_lookup, items, CONFIG_PARSE_WARN, nullptr,
                                                            nullptr, nullptr);

        sc->allow[SLEEP_SUSPEND] = allow_suspend != 0;
        sc->allow[SLEEP_HIBERNATE] = allow_hibernate != 0;
        bool both = sc->allow[SLEEP_SUSPEND] && sc->allow[SLEEP_HIBERNATE];
        sc->allow[SLEEP_HYBRID_SLEEP] = allow_hybrid_sleep >= 0 ? allow_hybrid_sleep > 0 : both;
        sc->allow[SLEEP_SUSPEND_THEN_HIBERNATE] = allow_s2h >= 0 ? allow_s2h > 0 : both;

        if (default_list(&sc->states[SLEEP_SUSPEND], "mem standby freeze") < 0 ||
            default_list(&sc->states[SLEEP_HIBERNATE], "disk") < 0 ||
            default_list(&sc->states[SLEEP_HYBRID_SLEEP], "disk") < 0 ||
            default_list(&sc->modes[SLEEP_HIBERNATE], "platform shutdown") < 0 ||
            default_list(&sc->modes[SLEEP_HYBRID_SLEEP], "suspend") < 0)
                return log_oom();

        if (sc->suspend_estimation_usec == 0)
                sc->suspend_estimation_usec = DEFAULT_SUSPEND_ESTIMATION_USEC;

        sleep_config_validate_state_and_mode(sc.get());

        *ret = sc.release();
        return 0;
}

int sleep_state_supported(char **states) {
        if (strv_isempty(states))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMSG), "No sleep state configured.");

        if (access("/sys/power/state", W_OK) < 0)
                return log_debug_errno(errno, "/sys/power/state is not writable: %m");

        OwnedStr line;
        int r = read_one_line_file_at(AT_FDCWD, "/sys/power/state", line.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to read /sys/power/state: %m");

        const char *found;
        r = string_contains_word_strv(line.get(), nullptr, states, &found);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse /sys/power/state: %m");
        if (r > 0) {
                log_debug("Sleep state '%s' is supported by kernel.", found);
                return 1;
        }

        OwnedStr joined{strv_join_full(states, " ", nullptr, false)};
        log_debug("None of the configured sleep states are supported by kernel: %s", joined ? joined.get() : "(null)");
        return 0;
}

int sleep_mode_supported(const char *path, char **modes) {
        assert_se(path);

        if (strv_isempty(modes)) {
                log_debug("No sleep mode configured, using kernel default for %s.", path);
                return 1;
        }

        if (access(path, W_OK) < 0)
                return log_debug_errno(errno, "%s is not writable: %m", path);

        OwnedStr line;
        int r = read_one_line_file_at(AT_FDCWD, path, line.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to read %s: %m", path);

        for (const char *p = line.get();;) {
                OwnedStr word;
                r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse %s: %m", path);
                if (r == 0)
                        break;

                char *mode = word.get();
                size_t n = strlen(mode);
                if (n >= 2 && mode[0] == '[' && mode[n - 1] == ']') {
                        mode[n - 1] = '\0';
                        mode++;
                }
                if (strv_contains(modes, mode)) {
                        log_debug("Sleep mode '%s' is supported by kernel (%s).", mode, path);
                        return 1;
                }
        }

        OwnedStr joined{strv_join_full(modes, " ", nullptr, false)};
        log_debug("None of the configured modes are supported by kernel (%s): %s", path,
                  joined ? joined.get() : "(null)");
        return 0;
}

int sleep_supported_full(SleepOperation operation, SleepSupport *ret_support) {
        assert_se(operation >= 0 && operation < _SLEEP_OPERATION_MAX);

        OwnedSleepConfig sc;
        int r = parse_sleep_config(sc.put());
        if (r < 0)
                return r;

        SleepSupport support = SLEEP_SUPPORTED;
        r = sleep_supported_internal(sc.get(), operation, true, &support);
        if (r < 0)
                return r;
        assert_se((r > 0) == (support == SLEEP_SUPPORTED));
        if (ret_support)
                *ret_support = support;
        return r;
}
