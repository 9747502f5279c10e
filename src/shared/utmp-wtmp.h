// Login accounting: the boot, shutdown and run-level records and the process entries of utmp and wtmp.
#pragma once

#include <sys/types.h>
#include <utmpx.h>

#include "time-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// The current run level and the one before it, as character codes: from $RUNLEVEL when set (previous
// then 0), else from the run-level entry of utmp. previous may be NULL. -ESRCH when utmp has no such
// entry, or -errno when it cannot be read.
int utmp_get_runlevel(int *runlevel, int *previous);

// Each writes its record to utmp and wtmp. A missing file is no failure; utmp's failure is returned
// before wtmp's.
int utmp_put_shutdown(void);
// t is the boot time in microseconds of CLOCK_REALTIME, 0 for now.
int utmp_put_reboot(usec_t t);
// runlevel must be positive; previous 0 or less is read with utmp_get_runlevel(). Nothing is written
// when the two are equal.
int utmp_put_runlevel(int runlevel, int previous);
// The dead-process record for the entry of id, when that entry belongs to pid; 0 without writing
// anything otherwise.
int utmp_put_dead_process(const char *id, pid_t pid, int code, int status);
// The init-process record of id (which must be given), followed by the login-process record when
// ut_type is LOGIN_PROCESS or USER_PROCESS and by the user-process record of user (required then)
// when it is USER_PROCESS. line may be NULL. Stops at the first failure and returns it.
int utmp_put_init_process(const char *id, pid_t pid, pid_t sid, const char *line, int ut_type, const char *user);

// Writes store_utmp to utmp and store_wtmp to wtmp, both always attempted.
int write_utmp_wtmp(const struct utmpx *store_utmp, const struct utmpx *store_wtmp);

#ifdef __cplusplus
}
#endif
