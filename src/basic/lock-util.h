// Whole-file locks of the three Linux kinds, locks with a time-out, and lock files.
#pragma once

#include <errno.h>
#include <sys/file.h>

#include "time-util.h"

typedef enum LockType
    : int { LOCK_TYPE_NONE,  // no locking; every operation succeeds
            LOCK_TYPE_BSD,   // flock(), per open file description
            LOCK_TYPE_POSIX, // fcntl() record lock over the whole file, per process
            LOCK_TYPE_OFD,   // fcntl() open-file-description lock over the whole file
    } LockType;

// A lock file held open and locked next to the resource it guards.
typedef struct LockFile {
        int dir_fd; // O_PATH descriptor of the directory holding the lock file
        char *path; // relative to dir_fd; owned
        int fd;
        int operation;
} LockFile;

#define LOCK_FILE_INIT                                                                                                 \
        { .dir_fd = -EBADF, .path = NULL, .fd = -EBADF, .operation = 0 }

#ifdef __cplusplus
extern "C" {
#endif

// Whole-file record lock (posix_lock) or open-file-description lock (unposix_lock) with a flock()
// operation. With LOCK_NB a held lock gives -EAGAIN (never -EACCES); other failures -errno.
int posix_lock(int fd, int operation);
int unposix_lock(int fd, int operation);
// Scope-exit clean-ups: unlock the whole file behind **fd (if any) and clear *fd.
void posix_unlockpp(int **fd);
void unposix_unlockpp(int **fd);

// Locks fd the way type says with a flock() operation. Returns 0 or -errno.
int lock_generic(int fd, LockType type, int operation);
// lock_generic() that waits at most timeout: -ETIMEDOUT when it ran out, -EOPNOTSUPP for
// LOCK_TYPE_POSIX (a helper process's record lock would not be ours), -EPROTO when the helper
// failed otherwise.
int lock_generic_with_timeout(int fd, LockType type, int operation, usec_t timeout);

// Creates (if needed) and locks the lock file path under dir_fd with an open-file-description lock.
// Returns 0, -EINVAL for an empty path, -EBUSY when LOCK_NB was given and the lock is held, or -errno.
int make_lock_file_at(int dir_fd, const char *path, int operation, LockFile *ret);
// make_lock_file_at() of "<directory>/.#<file name>.lck" for the resource at path.
int make_lock_file_for(const char *path, int operation, LockFile *ret);
// Drops the lock and resets *f; removes the lock file when no one else holds it. NULL is allowed.
void release_lock_file(LockFile *f);

#ifdef __cplusplus
}

#include "owned.h"

// Releases an embedded lock file at scope exit: LockFileGuard g{&f};
using LockFileGuard = Owned<LockFile, release_lock_file>;
#endif
