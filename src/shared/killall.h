// Signalling the processes left at the end of shutdown.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sends sig to every process but PID 1, kernel threads, processes of survivor cgroups and root processes
// whose command line starts with "@"; with send_sighup, those with a controlling terminal get SIGHUP after
// it. With wait_for_exit, waits up to timeout for them to go. Returns the number of processes still alive
// at the deadline when it waited, else the number signalled; or a negative error.
int broadcast_signal(int sig, bool wait_for_exit, bool send_sighup, usec_t timeout);
// Whether the command line of pid (0: ours) starts with "@"; true when it cannot be read.
bool argv_has_at(pid_t pid);

#ifdef __cplusplus
}
#endif
