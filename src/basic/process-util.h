// Processes: the cached PID, the main-thread test and inspection of processes through /proc.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The caller's PID from a process-wide cache that a fork handler clears in every child.
pid_t getpid_cached(void);
// Clears the PID cache; a child made with the raw clone system call must call it.
void reset_cached_pid(void);
// Whether the calling thread is the process's main thread; cached per thread.
bool is_main_thread(void);

// The number of threads of process pid (0: the caller). Returns it, -EINVAL for a negative pid,
// -ESRCH when the process is gone, -ENOSYS when /proc isn't mounted, or a read error.
int get_process_threads(pid_t pid);

// Whether value is a valid OOM score adjustment (-1000..1000).
bool oom_score_adjust_is_valid(int value) _const_;

// The command name of a process (0: the calling thread's own name), escaped for display into
// at most 127 characters. Returns 0, -ESRCH when the process is gone, -ENOMEM or a read error.
int pid_get_comm(pid_t pid, char **ret);

// The current working directory. Returns 0; -ENOMEDIUM when it lies outside the process's root;
// -errno when it cannot be read (-ENOENT when it was removed). ret may be NULL.
int safe_getcwd(char **ret);

#ifdef __cplusplus
}
#endif
