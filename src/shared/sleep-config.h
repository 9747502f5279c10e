// What the administrator configured for each sleep operation, and whether the machine can perform it now.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "conf-parser.h"
#include "time-util.h"

typedef enum SleepOperation
    : int { SLEEP_SUSPEND,
            SLEEP_HIBERNATE,
            SLEEP_HYBRID_SLEEP,
            _SLEEP_OPERATION_CONFIG_MAX, // the operations above have states and modes of their own
            SLEEP_SUSPEND_THEN_HIBERNATE = _SLEEP_OPERATION_CONFIG_MAX + 1,
            _SLEEP_OPERATION_MAX,
            _SLEEP_OPERATION_INVALID = -EINVAL,
    } SleepOperation;

typedef struct SleepConfig {
        bool allow[_SLEEP_OPERATION_MAX];
        char **states[_SLEEP_OPERATION_CONFIG_MAX]; // words of /sys/power/state
        char **modes[_SLEEP_OPERATION_CONFIG_MAX];  // words of /sys/power/disk; empty: the kernel's choice
        char **mem_modes;                           // words of /sys/power/mem_sleep
        usec_t hibernate_delay_usec;
        bool hibernate_on_ac_power;
        usec_t suspend_estimation_usec;
} SleepConfig;

typedef enum SleepSupport
    : int { SLEEP_SUPPORTED,
            SLEEP_DISABLED,
            SLEEP_NOT_CONFIGURED,
            SLEEP_STATE_OR_MODE_NOT_SUPPORTED,
            SLEEP_RESUME_NOT_SUPPORTED,
            SLEEP_RESUME_DEVICE_MISSING,
            SLEEP_RESUME_MISCONFIGURED,
            SLEEP_NOT_ENOUGH_SWAP_SPACE,
            SLEEP_ALARM_NOT_SUPPORTED,
            _SLEEP_SUPPORT_MAX,
            _SLEEP_SUPPORT_INVALID = -EINVAL,
    } SleepSupport;

#ifdef __cplusplus
extern "C" {
#endif

// NULL for 3 (no operation) and out of range; -EINVAL for an unknown name.
const char *sleep_operation_to_string(SleepOperation s);
SleepOperation sleep_operation_from_string(const char *s);

// Reads vexmora/sleep.conf and its drop-ins; problems in the files are logged and leave the defaults.
// Returns 0 or -ENOMEM (logged).
int parse_sleep_config(SleepConfig **ret);
SleepConfig *sleep_config_free(SleepConfig *sc);

// char **, owned: the words of the value replace the list; an empty value stores an empty list.
DECLARE_CONFIG_PARSER(config_parse_sleep_mode);

// Whether /sys/power/state offers one of states: 1 or 0; -ENOMSG for no states, or the access and read
// errors.
int sleep_state_supported(char **states);
// Whether the kernel mode file at path offers one of modes (the current one marked by brackets counts
// too): 1 or 0, 1 also for no modes; or the access and read errors.
int sleep_mode_supported(const char *path, char **modes);

// Whether operation (0 to 4) can be performed now: 1, or 0 with the reason in ret_support (optional);
// -errno when the configuration or the kernel's files cannot be read.
int sleep_supported_full(SleepOperation operation, SleepSupport *ret_support);

#ifdef __cplusplus
}

#include "owned.h"
using OwnedSleepConfig = Owned<SleepConfig, sleep_config_free>;
#endif
