// The control signal SIGRTMIN+18: commands that change a running daemon's logging or trim its memory.
#pragma once

#include <sys/signalfd.h>

#include "vexmora/vx-event.h"

// Commands carried as the signal's value.
enum {
        COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE = 0x100, // + level, 0 (emergency) to 7 (debug)
        COMMON_SIGNAL_COMMAND_CONSOLE = 0x200,
        COMMON_SIGNAL_COMMAND_JOURNAL = 0x201,
        COMMON_SIGNAL_COMMAND_KMSG = 0x202,
        COMMON_SIGNAL_COMMAND_NULL = 0x203,
        COMMON_SIGNAL_COMMAND_MALLOC_TRIM = 0x300,
        COMMON_SIGNAL_COMMAND_MALLOC_INFO = 0x301,
};

// Optional userdata of sigrtmin18_handler(): what trims memory in place of the allocator.
typedef struct ControlSignalHooks {
        vx_event_handler_t trim_callback;
        void *trim_userdata;
} ControlSignalHooks;

#ifdef __cplusplus
extern "C" {
#endif

// The signal handler for SIGRTMIN+18; userdata is NULL or a ControlSignalHooks. Only root and the
// process's own user may command it. Returns 0, or what the trim callback returned.
int sigrtmin18_handler(vx_event_source *s, const struct signalfd_siginfo *si, void *userdata);

#ifdef __cplusplus
}
#endif
