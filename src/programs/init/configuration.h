// The main program's own configuration: "vexmora/system.conf" (a user manager "vexmora/user.conf") with
// its drop-ins, read into Settings, and Settings handed to the manager and to this process.
#pragma once

#include "cpu-set-util.h"
#include "emergency-action.h"
#include "manager.h"

namespace init {

// What a crashing PID 1 does once it told about it (CrashAction=).
enum class CrashAction { Freeze, Reboot, PowerOff };

struct Settings {
        explicit Settings(RuntimeScope scope);
        ~Settings();
        Settings(const Settings &) = delete;
        Settings &operator=(const Settings &) = delete;

        RuntimeScope scope;
        UnitDefaultSettings defaults;
        ShowStatus show_status;
        StatusUnitFormat status_unit_format;
        char *confirm_spawn = nullptr; // the console asked before each spawn; NULL: none
        EmergencyAction ctrl_alt_del_burst_action = EMERGENCY_ACTION_REBOOT_FORCE;
        RateLimit event_loop_ratelimit = {};
        usec_t watchdog[_WATCHDOG_TYPE_MAX]; // USEC_INFINITY: the default of that kind
        char *watchdog_pretimeout_governor = nullptr;
        char *watchdog_device = nullptr;
        int crash_chvt = -1; // the terminal to switch to on a crash; 0 the kernel's choice, -1 none
        bool crash_shell = false;
        CrashAction crash_action = CrashAction::Freeze;
        char **default_environment = nullptr;
        CPUSet cpu_affinity = {}; // empty: left as it is
};

// The timeout of watchdog kind t that settings gives, its "default" made concrete.
usec_t settings_watchdog(const Settings &s, WatchdogType t);

// Reads the scope's file below root ("/" for NULL) into s: the first of /etc, /run, /usr/local/lib
// and /usr/lib, then the ".conf" drop-ins of "<file>.d" below the same directories in the order of
// their names. A bad value is logged with its file and line and leaves the setting as it was; a file
// that a user other than root may write is read all the same, with a warning. Returns 0, or the first
// error of listing or opening the files (logged; what was read until then stands).
int parse_configuration(Settings *s, const char *root);

// Gives the manager the settings: its unit defaults, status display, the Ctrl-Alt-Del burst action, the
// event loop's rate limit, the watchdogs and the default environment (on top of the manager's own, built
// anew). The confirmation console is the caller's to hand over, once at boot: the manager keeps only a
// pointer to it. Returns 0 or -ENOMEM.
int apply_settings(Manager *m, const Settings &s);

// What the settings ask of this process itself: the CPU affinity it and everything it starts run
// with. Returns 0 or the error of setting it (logged).
int apply_process_settings(const Settings &s);

} // namespace init
