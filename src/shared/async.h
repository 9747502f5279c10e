// Work handed to short-lived child processes so that the caller never blocks on it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "owned.h"
#include "rm-rf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flushes every file system in a child "(vx-sync)". With ret_pid the caller gets the child to reap;
// without, the child is detached. Returns 0, or the fork's -errno.
int asynchronous_sync(pid_t *ret_pid);
// fsync(fd) in a child "(vx-fsync)" that keeps only fd besides stdio; otherwise as asynchronous_sync().
int asynchronous_fsync(int fd, pid_t *ret_pid);
// Removes path recursively in a detached child "(vx-rmrf)" that a termination request doesn't
// interrupt; the outcome of the removal stays there. Returns 1, or the fork's -errno.
int asynchronous_rm_rf(const char *path, RmRfFlags flags);

// Closes fd in a child that shares our descriptor table, so that a slow last close doesn't block
// us; closes it directly when no child can be made. A negative fd is ignored; errno is kept.
// Always returns -EBADF, for storing back into the descriptor variable.
int asynchronous_close(int fd);
// Closes the n descriptors of fds in one such child. A process that started its long-lived closer
// hands them to that instead, while it is free. Otherwise a reaper keeps at most eight of its closers
// unreaped, reaping those that ended at each call: beyond that it closes in place, so that no sender
// of descriptors can fill the process table. errno is kept.
void asynchronous_close_many(const int *fds, size_t n);
// Starts the long-lived closer "(vx-close)" of this process, a child that shares the descriptor table
// and no memory, unless it runs already; one that died is replaced at the next close. Best done
// early: the closer keeps a copy of the memory as it was. Returns 0, or -errno when none could be made.
int asynchronous_close_start(void);
// Body of the closing children: closes the descriptor passed as the pointer value. Returns 0.
int close_func(void *p);

#ifdef __cplusplus
}

// A descriptor closed through asynchronous_close() when its owner goes.
using OwnedAsyncFd = UniqueFd<asynchronous_close>;
#endif
