// What a unit event, a job time-out or a Ctrl-Alt-Del burst may do to the whole system or the manager.
#pragma once

#include <stdbool.h>

#include "architecture.h"
#include "macro.h"

typedef struct Manager Manager;

typedef enum EmergencyAction {
        EMERGENCY_ACTION_NONE,
        EMERGENCY_ACTION_EXIT,
        EMERGENCY_ACTION_EXIT_FORCE,
        EMERGENCY_ACTION_REBOOT,
        EMERGENCY_ACTION_REBOOT_FORCE,
        EMERGENCY_ACTION_REBOOT_IMMEDIATE,
        EMERGENCY_ACTION_POWEROFF,
        EMERGENCY_ACTION_POWEROFF_FORCE,
        EMERGENCY_ACTION_POWEROFF_IMMEDIATE,
        EMERGENCY_ACTION_SOFT_REBOOT,
        EMERGENCY_ACTION_SOFT_REBOOT_FORCE,
        EMERGENCY_ACTION_KEXEC,
        EMERGENCY_ACTION_KEXEC_FORCE,
        EMERGENCY_ACTION_HALT,
        EMERGENCY_ACTION_HALT_FORCE,
        EMERGENCY_ACTION_HALT_IMMEDIATE,
        _EMERGENCY_ACTION_MAX,
        _EMERGENCY_ACTION_INVALID = -22,
} EmergencyAction;

typedef enum EmergencyActionFlags : unsigned {
        EMERGENCY_ACTION_IS_WATCHDOG = 1 << 0, // dropped while service watchdogs are off
        EMERGENCY_ACTION_WARN = 1 << 1,        // announced at warning level and on the console
} EmergencyActionFlags;

FLAGS_OPERATORS(EmergencyActionFlags)

extern "C" {

const char *emergency_action_to_string(EmergencyAction a) _const_;
EmergencyAction emergency_action_from_string(const char *s) _pure_;

// 0, -EINVAL for no action's name, -EOPNOTSUPP for an action other than none, exit and exit-force outside the
// system manager.
int parse_emergency_action(const char *value, RuntimeScope scope, EmergencyAction *ret);

// exit_status: used by exit and exit-force, -1 keeps the manager's exit code. reboot_arg (or NULL): used by the
// reboot actions. Failures are logged by what is called; an immediate action that fails returns.
void emergency_action(Manager *m, EmergencyAction action, EmergencyActionFlags flags, const char *reboot_arg,
                      int exit_status, const char *reason);

// "%s: %s" of message and reason: at warning level and as an emergency console line with warn, else at debug.
void log_and_status(Manager *m, bool warn, const char *message, const char *reason);

} // extern "C"
