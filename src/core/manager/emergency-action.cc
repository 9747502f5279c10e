// Carrying out an emergency action: an irreversible start of a special target, a forced objective for the main
// program, or an immediate reboot, power-off or halt.
#include "emergency-action.h"

#include <errno.h>
#include <linux/reboot.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"
#include "manager.h"
#include "reboot-util.h"
#include "special.h"
#include "string-table.h"
#include "terminal-util.h"
#include "string-util.h"
#include "virt.h"

namespace {

constexpr const char *emergency_action_table[_EMERGENCY_ACTION_MAX] = {
        "none",
        "exit",
        "exit-force",
        "reboot",
        "reboot-force",
        "reboot-immediate",
        "poweroff",
        "poweroff-force",
        "poweroff-immediate",
        "soft-reboot",
        "soft-reboot-force",
        "kexec",
        "kexec-force",
        "halt",
        "halt-force",
        "halt-immediate",
};

bool starts_target(EmergencyAction a) {
        return IN_SET(a, EMERGENCY_ACTION_EXIT, EMERGENCY_ACTION_REBOOT, EMERGENCY_ACTION_POWEROFF,
                      EMERGENCY_ACTION_SOFT_REBOOT, EMERGENCY_ACTION_KEXEC, EMERGENCY_ACTION_HALT);
}

void start_target(Manager *m, const char *name) {
        (void) manager_add_job_by_name_and_warn(m, JOB_START, name, JOB_REPLACE_IRREVERSIBLY, nullptr, nullptr);
}

// The user manager and a container have their own way out; on the machine exit means power-off.
bool exit_means_exit(Manager *m) {
        return MANAGER_IS_USER(m) || detect_container() > 0;
}

void set_exit_code(Manager *m, int exit_status) {
        if (exit_status >= 0)
                m->exit_code = static_cast<uint8_t>(exit_status);
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(emergency_action, EmergencyAction, emergency_action_table)

int parse_emergency_action(const char *value, RuntimeScope scope, EmergencyAction *ret) {
        assert(ret);
        EmergencyAction a = emergency_action_from_string(value);
        if (a < 0)
                return -EINVAL;
        if (scope != RUNTIME_SCOPE_SYSTEM &&
            !IN_SET(a, EMERGENCY_ACTION_NONE, EMERGENCY_ACTION_EXIT, EMERGENCY_ACTION_EXIT_FORCE))
                return -EOPNOTSUPP;
        *ret = a;
        return 0;
}

void log_and_status(Manager *m, bool warn, const char *message, const char *reason) {
        assert(m);
        if (!warn) {
                log_debug("%s: %s", message, reason);
                return;
        }
        log_warning("%s: %s", message, reason);
        manager_status_printf(m, STATUS_TYPE_EMERGENCY, ANSI_HIGHLIGHT_RED "  !!  " ANSI_NORMAL, "%s: %s", message,
                              reason);
}

void emergency_action(Manager *m, EmergencyAction action, EmergencyActionFlags flags, const char *reboot_arg,
                      int exit_status, const char *reason) {
        assert(m);
        assert(action >= 0 && action < _EMERGENCY_ACTION_MAX);

        if (starts_target(action)) {
                Unit *shutdown = manager_get_unit(m, SPECIAL_SHUTDOWN_TARGET);
                if (shutdown && unit_active_or_pending(shutdown)) {
                        log_notice("Shutdown is already active. Skipping emergency action request %s.",
                                   emergency_action_to_string(action));
                        return;
                }
        }
        if (action == EMERGENCY_ACTION_NONE)
                return;
        if ((flags & EMERGENCY_ACTION_IS_WATCHDOG) && !m->service_watchdogs) {
                log_warning("Watchdog disabled! Not acting on: %s", reason);
                return;
        }

        bool warn = flags & EMERGENCY_ACTION_WARN;
        switch (action) {
        case EMERGENCY_ACTION_EXIT:
                set_exit_code(m, exit_status);
                if (exit_means_exit(m)) {
                        log_and_status(m, warn, "Exiting", reason);
                        start_target(m, SPECIAL_EXIT_TARGET);
                        break;
                }
                log_notice("Doing \"poweroff\" action instead of an \"exit\" emergency action.");
                [[fallthrough]];
        case EMERGENCY_ACTION_POWEROFF:
                log_and_status(m, warn, "Powering off", reason);
                start_target(m, SPECIAL_POWEROFF_TARGET);
                break;

        case EMERGENCY_ACTION_EXIT_FORCE:
                set_exit_code(m, exit_status);
                if (exit_means_exit(m)) {
                        log_and_status(m, warn, "Exiting immediately", reason);
                        m->objective = MANAGER_EXIT;
                        break;
                }
                log_notice("Doing \"poweroff-force\" action instead of an \"exit-force\" emergency action.");
                [[fallthrough]];
        case EMERGENCY_ACTION_POWEROFF_FORCE:
                log_and_status(m, warn, "Forcibly powering off", reason);
                m->objective = MANAGER_POWEROFF;
                break;

        case EMERGENCY_ACTION_REBOOT:
                log_and_status(m, warn, "Rebooting", reason);
                (void) update_reboot_parameter_and_warn(reboot_arg, true);
                start_target(m, SPECIAL_REBOOT_TARGET);
                break;

        case EMERGENCY_ACTION_REBOOT_FORCE:
                log_and_status(m, warn, "Forcibly rebooting", reason);
                (void) update_reboot_parameter_and_warn(reboot_arg, true);
                m->objective = MANAGER_REBOOT;
                break;

        case EMERGENCY_ACTION_REBOOT_IMMEDIATE:
                log_and_status(m, warn, "Rebooting immediately", reason);
                sync();
                if (!isempty(reboot_arg)) {
                        log_info("Rebooting with argument '%s'.", reboot_arg);
                        (void) syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2,
                                       reboot_arg);
                        log_warning_errno(errno, "Failed to reboot with parameter, retrying without: %m");
                }
                log_info("Rebooting.");
                (void) reboot(RB_AUTOBOOT);
                break;

        case EMERGENCY_ACTION_POWEROFF_IMMEDIATE:
                log_and_status(m, warn, "Powering off immediately", reason);
                sync();
                log_info("Powering off.");
                (void) reboot(RB_POWER_OFF);
                break;

        case EMERGENCY_ACTION_SOFT_REBOOT:
                log_and_status(m, warn, "Soft-rebooting", reason);
                start_target(m, SPECIAL_SOFT_REBOOT_TARGET);
                break;

        case EMERGENCY_ACTION_SOFT_REBOOT_FORCE:
                log_and_status(m, warn, "Forcibly soft-rebooting", reason);
                m->objective = MANAGER_SOFT_REBOOT;
                break;

        case EMERGENCY_ACTION_KEXEC:
                log_and_status(m, warn, "Executing kexec", reason);
                start_target(m, SPECIAL_KEXEC_TARGET);
                break;

        case EMERGENCY_ACTION_KEXEC_FORCE:
                log_and_status(m, warn, "Forcibly executing kexec", reason);
                m->objective = MANAGER_KEXEC;
                break;

        case EMERGENCY_ACTION_HALT:
                log_and_status(m, warn, "Halting", reason);
                start_target(m, SPECIAL_HALT_TARGET);
                break;

        case EMERGENCY_ACTION_HALT_FORCE:
                log_and_status(m, warn, "Forcibly halting", reason);
                m->objective = MANAGER_HALT;
                break;

        case EMERGENCY_ACTION_HALT_IMMEDIATE:
                log_and_status(m, warn, "Halting immediately", reason);
                sync();
                log_info("Halting.");
                (void) reboot(RB_HALT_SYSTEM);
                break;

        default:
                assert_not_reached();
        }
}
