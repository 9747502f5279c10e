// How a unit's processes are signalled when it stops: the settings every process-owning unit type embeds.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "macro.h"

typedef enum KillMode {
        KILL_CONTROL_GROUP,
        KILL_PROCESS,
        KILL_MIXED,
        KILL_NONE,
        _KILL_MODE_MAX,
        _KILL_MODE_INVALID = -22,
} KillMode;

// Which processes an explicit kill request addresses.
typedef enum KillWhom {
        KILL_MAIN,
        KILL_CONTROL,
        KILL_ALL,
        KILL_MAIN_FAIL,
        KILL_CONTROL_FAIL,
        KILL_ALL_FAIL,
        _KILL_WHOM_MAX,
        _KILL_WHOM_INVALID = -22,
} KillWhom;

// The phase a unit type is in when it signals its processes to stop; it picks the signal.
typedef enum KillOperation {
        KILL_TERMINATE,
        KILL_TERMINATE_AND_LOG,
        KILL_RESTART,
        KILL_KILL,
        KILL_WATCHDOG,
        _KILL_OPERATION_MAX,
        _KILL_OPERATION_INVALID = -22,
} KillOperation;

typedef struct KillContext {
        KillMode kill_mode;
        int kill_signal;
        int restart_kill_signal; // 0: kill_signal
        int final_kill_signal;
        int watchdog_signal;
        bool send_sigkill;
        bool send_sighup;
} KillContext;

extern "C" {

const char *kill_mode_to_string(KillMode k) _const_;
KillMode kill_mode_from_string(const char *s) _pure_;
const char *kill_whom_to_string(KillWhom k) _const_;
KillWhom kill_whom_from_string(const char *s) _pure_;

// The signal defaults; kill_mode and restart_kill_signal keep the unit's zeroes.
void kill_context_init(KillContext *c);
// prefix may be NULL.
void kill_context_dump(KillContext *c, FILE *f, const char *prefix);

} // extern "C"
