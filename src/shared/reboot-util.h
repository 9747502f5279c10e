// The argument of the coming reboot, rebooting with it, and the small shutdown switches: a loaded kexec kernel,
// /run/nologin and whether saved state is restored at boot.
#pragma once

#include <stdbool.h>

#include "macro.h"

typedef enum RebootParameterFlags : unsigned {
        REBOOT_PARAM_VERBOSE = 1 << 0,  // log at notice levels instead of debug
        REBOOT_PARAM_DRY_RUN = 1 << 1,  // log what would be done, call no reboot
        REBOOT_PARAM_FALLBACK = 1 << 2, // without an argument, or when rebooting with it failed, reboot plainly
} RebootParameterFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(RebootParameterFlags)

extern "C" {
#endif

// At most 255 bytes of printable-range ASCII (1 to 127), no line breaks: the argument is kept as one line.
bool reboot_parameter_is_valid(const char *parameter) _pure_;
// Writes the argument for the coming reboot; an empty one removes the file unless keep. Returns 0, -EINVAL for
// an invalid argument, or the write's or removal's error (logged).
int update_reboot_parameter_and_warn(const char *parameter, bool keep);
// The argument written for the coming reboot; *parameter stays untouched when there is none. Returns 0 or the
// read's error.
int read_reboot_parameter(char **parameter);
// Reboots with the argument (not in a container), or plainly with REBOOT_PARAM_FALLBACK. Returns 0 when nothing
// was done or in a dry run, or -errno when the final reboot call failed; a reboot does not return.
int reboot_with_parameter(RebootParameterFlags flags);

bool kexec_loaded(void);
// Returns 0 or the write's error (logged).
int create_shutdown_run_nologin_or_warn(void);
// "vexmora.restore_state" on the kernel command line, true when absent; cached per process.
bool shall_restore_state(void);

#ifdef __cplusplus
}
#endif
