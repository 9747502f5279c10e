// Process references: a PID held together with a pidfd on it, and the raw pidfd helpers.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

// A process named so that PID reuse can't fool us. pid > 0: set; 0: unset; INT_MIN: the automatic
// marker. fd: an owned close-on-exec pidfd, -EBADF without one, -EREMOTE for a process of another
// system. pidfd_id: the pidfd's inode number on pidfs, 0 while not known.
typedef struct PidRef {
        int32_t pid;
        int32_t fd;
        uint64_t pidfd_id;
} PidRef;

#ifdef __cplusplus
#define PIDREF_NULL (PidRef{.pid = 0, .fd = -EBADF, .pidfd_id = 0})
#else
#define PIDREF_NULL ((PidRef){.pid = 0, .fd = -EBADF, .pidfd_id = 0})
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Sets *pidref to pid (0: the caller) with a pidfd on it; overwrites without releasing. When
// pidfds are unsupported, refused or descriptors are exhausted, the reference has no pidfd and 0 is
// returned. Returns 0, -ESRCH for a negative pid or a process that doesn't exist, or -errno
// (then *pidref is untouched).
int pidref_set_pid(PidRef *pidref, pid_t pid);
// Sets *pidref from the pidfd fd, which it then owns. Returns 0, -EBADF for a negative fd, -ENOTTY
// when fd isn't a pidfd, -ESRCH when the process has exited, -EREMOTE when its PID isn't visible
// here, or -errno; on failure fd stays the caller's.
int pidref_set_pidfd_take(PidRef *pidref, int fd);
// As pidref_set_pidfd_take(), but fd is closed on failure.
int pidref_set_pidfd_consume(PidRef *pidref, int fd);
// Closes the pidfd and resets *pidref to unset; the record itself stays.
void pidref_done(PidRef *pidref);
// True when p is non-NULL and names a process.
bool pidref_is_set(const PidRef *p);

// The PID behind the pidfd fd, from its fdinfo. Returns 0; -ENOTTY when fd isn't a pidfd, -ESRCH
// when the process has exited, -EREMOTE when it lives in a PID namespace we can't see, -EBADF for a
// descriptor that isn't open, -ENOSYS without /proc, or -errno.
int pidfd_get_pid(int fd, pid_t *ret);

#ifdef __cplusplus
}

// Releases a PidRef on every exit path: PidRefGuard g{&ref};
class PidRefGuard {
      public:
        explicit PidRefGuard(PidRef *p) noexcept : p_(p) {}
        PidRefGuard(const PidRefGuard &) = delete;
        PidRefGuard &operator=(const PidRefGuard &) = delete;
        ~PidRefGuard() {
                if (p_)
                        pidref_done(p_);
        }
        void disarm() noexcept { p_ = nullptr; }

      private:
        PidRef *p_;
};
#endif
