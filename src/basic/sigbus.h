// SIGBUS on mapped files whose backing went away: a queue of faulting pages instead of a crash.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Installs the handler on the first call (calls are counted); not thread-safe.
void sigbus_install(void);
// Undoes one sigbus_install(); the last one restores the previous action. Nothing when not installed.
void sigbus_reset(void);
// Takes one faulted page (its start) from the queue. Returns 1 with it, 0 when the queue is empty,
// -EOVERFLOW once more faults came than the queue holds (for good).
int sigbus_pop(void **ret);

#ifdef __cplusplus
}
#endif
