// Signal names and numbers, and safe wrappers around the signal interfaces.
#pragma once

#include <signal.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name without "SIG" for 1..31, "RTMIN+%d" for realtime signals, else the number as text.
// Never NULL; the formatted forms live in a per-thread buffer until the thread's next call.
const char *signal_to_string(int sig);
// Accepts "TERM", "SIGTERM", "15", "RTMIN", "RTMIN+3", "RTMAX-2" (case-sensitive). Returns the
// signal number, -ERANGE for a number or offset out of range, -EINVAL for anything else.
int signal_from_string(const char *s);

#ifdef __cplusplus
}
#endif
