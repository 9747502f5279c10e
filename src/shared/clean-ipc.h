// Finding and removing the System V and POSIX IPC objects that a user or group owns.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Looks at System V shared memory, semaphores and message queues, POSIX shared memory under /dev/shm
// and POSIX message queues under /dev/mqueue, matching objects whose owner is uid or whose group is
// gid (either may be -1 to leave it out). Attached System V segments never match. Root always counts
// as owning objects: uid or gid 0 makes the test return 1, and is never removed from.
// With rm false: 1 when a matching object exists, 0 when none, or the first failure (-errno).
// With rm true: removes every match, logging each failure and going on; returns the first non-zero
// result of the five kinds in the order above: 1 when that kind removed objects, its last failure
// when it had one, 0 when nothing matched. A later kind's failure is then only logged.
int clean_ipc_internal(uid_t uid, gid_t gid, bool rm);

// clean_ipc_internal(uid, -1, true) and clean_ipc_internal(-1, gid, true).
int clean_ipc_by_uid(uid_t uid);
int clean_ipc_by_gid(gid_t gid);

#ifdef __cplusplus
}
#endif
