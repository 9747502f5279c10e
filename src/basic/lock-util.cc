// Whole-file locks of the three Linux kinds, locks with a time-out, and lock files.
#include "lock-util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"

namespace {

int fcntl_lock(int fd, int operation, bool ofd) {
        short type;
        switch (operation & ~LOCK_NB) {
        case LOCK_EX:
                type = F_WRLCK;
                break;
        case LOCK_SH:
                type = F_RDLCK;
                break;
        case LOCK_UN:
                type = F_UNLCK;
                break;
        default:
                assert_not_reached();
        }

        bool nb = FLAGS_SET(operation, LOCK_NB);
        int cmd = ofd ? (nb ? F_OFD_SETLK : F_OFD_SETLKW) : (nb ? F_SETLK : F_SETLKW);
        struct flock fl = {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, cmd, &fl) < 0) {
                // Record locks may report a held lock as EACCES instead.
                if (nb && errno == EACCES)
                        return -EAGAIN;
                return -errno;
        }
        return 0;
}

void fcntl_unlockpp(int **fd, bool ofd) {
        if (!fd || !*fd || **fd < 0)
                return;
        (void) fcntl_lock(**fd, LOCK_UN, ofd);
        *fd = nullptr;
}

// The "(vx-flock)" child: takes the lock blocking on the shared open file description until
// SIGALRM ends it.
_noreturn_ void flock_child(int fd, LockType type, int operation, usec_t timeout) {
        struct sigevent sev = {};
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = SIGALRM;
        timer_t id;
        if (timer_create(CLOCK_MONOTONIC, &sev, &id) < 0) {
                log_error_errno(errno, "Failed to allocate CLOCK_MONOTONIC timer: %m");
                _exit(EXIT_FAILURE);
        }

        struct itimerspec its = {};
        timespec_store(&its.it_value, timeout);
        if (timer_settime(id, 0, &its, nullptr) < 0) {
                log_error_errno(errno, "Failed to start CLOCK_MONOTONIC timer: %m");
                _exit(EXIT_FAILURE);
        }

        if (int r = lock_generic(fd, type, operation); r < 0) {
                log_error_errno(r, "Unable to get an exclusive lock on the device: %m");
                _exit(EXIT_FAILURE);
        }
        _exit(EXIT_SUCCESS);
}

} // namespace

int posix_lock(int fd, int operation) {
        return fcntl_lock(fd, operation, false);
}

int unposix_lock(int fd, int operation) {
        return fcntl_lock(fd, operation, true);
}

void posix_unlockpp(int **fd) {
        fcntl_unlockpp(fd, false);
}

void unposix_unlockpp(int **fd) {
        fcntl_unlockpp(fd, true);
}

int lock_generic(int fd, LockType type, int operation) {
        switch (type) {
        case LOCK_TYPE_NONE:
                return 0;
        case LOCK_TYPE_BSD:
                return flock(fd, operation) < 0 ? -errno : 0;
        case LOCK_TYPE_POSIX:
                return posix_lock(fd, operation);
        case LOCK_TYPE_OFD:
                return unposix_lock(fd, operation);
        default:
                assert_not_reached();
        }
}

int lock_generic_with_timeout(int fd, LockType type, int operation, usec_t timeout) {
        if (type == LOCK_TYPE_NONE)
                return 0;
        if (type == LOCK_TYPE_POSIX)
                return -EOPNOTSUPP;

        int r = lock_generic(fd, type, timeout == USEC_INFINITY ? operation : operation | LOCK_NB);
        if (r != -EAGAIN || timeout == 0 || FLAGS_SET(operation, LOCK_NB))
                return r;

        // BSD and open-file-description locks belong to the open file description, which the
        // child shares: the lock it takes is ours.
        pid_t pid = 0;
        ScopeGuard kill_child{[&] { sigkill_waitp(&pid); }};
        r = safe_fork_full("(vx-flock)", nullptr, nullptr, 0, FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGKILL, &pid);
        if (r < 0)
                return log_error_errno(r, "Failed to flock block device in child process: %m");
        if (r == 0)
                flock_child(fd, type, operation, timeout);

        siginfo_t status;
        r = wait_for_terminate(pid, &status);
        if (r < 0)
                return r;
        pid = 0; // reaped

        switch (status.si_code) {
        case CLD_EXITED:
                return status.si_status == EXIT_SUCCESS ? 0 : -EPROTO;
        case CLD_KILLED:
                return status.si_status == SIGALRM ? -ETIMEDOUT : -EPROTO;
        default:
                return -EPROTO;
        }
}

int make_lock_file_at(int dir_fd, const char *path, int operation, LockFile *ret) {
        assert_se(IN_SET(operation & ~LOCK_NB, LOCK_EX, LOCK_SH));
        assert_se(ret);

        if (isempty(path))
                return -EINVAL;

        int r = fd_reopen(dir_fd, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (r < 0)
                return r;
        OwnedFd dfd{r};

        OwnedStr t{strdup(path)};
        if (!t)
                return -ENOMEM;

        r = xopenat_lock_full(dfd.get(), path, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                              static_cast<XOpenFlags>(0), 0600, LOCK_TYPE_OFD, operation);
        if (r == -EAGAIN)
                return -EBUSY;
        if (r < 0)
                return r;

        *ret = LockFile{
                .dir_fd = TAKE_FD(dfd),
                .path = TAKE_PTR(t),
                .fd = r,
                .operation = operation,
        };
        return 0;
}

int make_lock_file_for(const char *path, int operation, LockFile *ret) {
        OwnedStr dn, fn;

        if (int r = path_extract_directory(path, dn.put()); r < 0)
                return r;
        if (int r = path_extract_filename(path, fn.put()); r < 0)
                return r;

        OwnedStr t{strjoin(dn.get(), "/.#", fn.get(), ".lck")};
        if (!t)
                return -ENOMEM;

        return make_lock_file_at(AT_FDCWD, t.get(), operation, ret);
}

void release_lock_file(LockFile *f) {
        if (!f)
                return;

        if (f->path) {
                // A shared holder that can take the lock exclusively is the last one.
                if ((f->operation & ~LOCK_NB) == LOCK_SH && unposix_lock(f->fd, LOCK_EX | LOCK_NB) >= 0)
                        f->operation = LOCK_EX | (f->operation & LOCK_NB);

                // Unlink while still locked: whoever locks the file next sees its link count drop.
                if ((f->operation & ~LOCK_NB) == LOCK_EX)
                        (void) unlinkat(f->dir_fd, f->path, 0);

                free(f->path);
                f->path = nullptr;
        }

        f->dir_fd = safe_close(f->dir_fd);
        f->fd = safe_close(f->fd);
        f->operation = 0;
}
