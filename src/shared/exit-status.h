// Exit statuses: their names and classes, and whether a process ended cleanly.
#pragma once

#include <stdbool.h>

#include "bitmap.h"

// The class of a named status, and a mask of wanted classes.
typedef enum ExitStatusClass : unsigned {
        EXIT_STATUS_LIBC = 1 << 0,
        EXIT_STATUS_VEXMORA = 1 << 1,
        EXIT_STATUS_LSB = 1 << 2,
        EXIT_STATUS_BSD = 1 << 3,
} ExitStatusClass;

typedef struct ExitStatusMapping {
        const char *name;       // NULL for an unnamed status
        ExitStatusClass class_; // 0 for an unnamed status; "class" is taken in C++
} ExitStatusMapping;

// The statuses and signals a unit accepts as a successful end; embedded in its owner, which frees it
// with exit_status_set_free().
typedef struct ExitStatusSet {
        Bitmap status; // bit n: exit status n
        Bitmap signal; // bit n: death by signal n
} ExitStatusSet;

// How strictly is_clean_exit() judges.
typedef enum ExitClean {
        EXIT_CLEAN_DAEMON,  // death by SIGHUP, SIGINT, SIGPIPE or SIGTERM is clean too
        EXIT_CLEAN_COMMAND, // only what the set accepts
} ExitClean;

#ifdef __cplusplus
FLAGS_OPERATORS(ExitStatusClass)

extern "C" {
#endif

// Every exit status 0 to 255 with its name and class.
extern const ExitStatusMapping exit_status_mappings[256];

// The name of status when its class is in mask; NULL otherwise and outside 0 to 255.
const char *exit_status_to_string(int status, ExitStatusClass mask);
// "libc", "vexmora", "LSB" or "BSD"; NULL for an unnamed status or one outside 0 to 255.
const char *exit_status_class(int status);
// The status named s (exact case), or s as a number 0 to 255. Returns it, -EINVAL or -ERANGE.
int exit_status_from_string(const char *s);

// Whether the set holds an end with si_code `code` (CLD_EXITED, CLD_KILLED, CLD_DUMPED) and status.
bool exit_status_set_test(const ExitStatusSet *set, int code, int status);
// True for NULL and a set that holds nothing.
bool exit_status_set_is_empty(const ExitStatusSet *set);
// Empties the set and frees its storage; the set itself stays.
void exit_status_set_free(ExitStatusSet *set);

// Whether an end with si_code `code` and status counts as clean; success_status may be NULL.
bool is_clean_exit(int code, int status, ExitClean clean, const ExitStatusSet *success_status);

#ifdef __cplusplus
}
#endif
