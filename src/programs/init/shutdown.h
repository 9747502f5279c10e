// The end of the system once the manager's loop is done and the manager freed: the processes left,
// swap, the storage stacks and the file systems, then the reboot call of the objective. Nothing that
// was written may be lost on the way down.
#pragma once

#include "manager.h"

namespace init {

struct Ending {
        ManagerObjective objective;
        int exit_code;       // what a process that is not PID 1 (or PID 1 of a container) exits with
        usec_t stop_timeout; // how long the processes left get after SIGTERM, and again after SIGKILL
        usec_t watchdog;     // the reboot (or kexec) watchdog armed for the way down; 0: none
};

// Unmounts what is mounted at or below prefix, deepest first, but the root and the API file systems;
// one that stays busy is remounted read-only. Returns 1 when something was unmounted or made read-only,
// 0 when nothing changed, or the error of reading the mount table (logged).
int unmount_file_systems(const char *prefix);
// Remounts what is left at or below prefix read-only, the root too (even when the mount table cannot be
// read), but the API file systems. Returns 0 or the error of reading the mount table (logged).
int remount_read_only(const char *prefix);
// Each returns 1 when something was turned off or detached, 0 when nothing changed, or the error of
// finding what there is (logged).
int swaps_off(void);
int detach_dm_devices(void);
int detach_loop_devices(void);

// PID 1 ends the system: every process left gets SIGTERM and stop_timeout to end, then SIGKILL; swap is
// turned off and the file systems, device-mapper and loop devices go until nothing more does; the rest
// is made read-only; all is synced; then the machine reboots, powers off, halts or starts the loaded
// kexec kernel. A process that is not PID 1, and PID 1 of a container asked to exit, exit with
// exit_code instead.
[[noreturn]] void end_system(const Ending &e);

} // namespace init
