// Process references: a PID held together with a pidfd on it, what acts on the process through
// them, and the raw pidfd helpers.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// pidfd_open() and pidfd_send_signal(); the C library's header lacks C linkage in older versions.
#ifdef __cplusplus
extern "C" {
#include <sys/pidfd.h>
}
#else
#include <sys/pidfd.h>
#endif

#include "hash-funcs.h"
#include "process-util.h"
#include "siphash24.h"
#include "time-util.h"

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

// The constructors overwrite *pidref without releasing what it held, and leave it untouched on
// failure.

// Sets *pidref to pid (0: the caller) with a pidfd on it. When pidfds are unsupported, refused or
// descriptors are exhausted, the reference has no pidfd and 0 is returned. Returns 0, -ESRCH for a
// negative pid or a process that doesn't exist, or -errno.
int pidref_set_pid(PidRef *pidref, pid_t pid);
// pidref_set_pid() on a PID in decimal text; -EINVAL or -ERANGE for text that is no PID.
int pidref_set_pidstr(PidRef *pidref, const char *pid);
// Sets *pidref from the pidfd fd, which it then owns. Returns 0, -EBADF for a negative fd, -ENOTTY
// when fd isn't a pidfd, -ESRCH when the process has exited, -EREMOTE when its PID isn't visible
// here, or -errno; on failure fd stays the caller's.
int pidref_set_pidfd_take(PidRef *pidref, int fd);
// As pidref_set_pidfd_take(), but fd is closed on failure.
int pidref_set_pidfd_consume(PidRef *pidref, int fd);
// As pidref_set_pidfd_take() on a duplicate of the borrowed fd; without descriptors left the
// reference has no pidfd.
int pidref_set_pidfd(PidRef *pidref, int fd);
// Pidfds made from here on are numbered at or above floor where the descriptor limit leaves room
// (0: anywhere), so that a process holding many keeps them apart from its other descriptors.
void pidref_set_fd_floor(int floor);
// fd, a fresh pidfd, renumbered at or above the floor where there is room; fd itself otherwise.
int pidfd_move_above_floor(int fd);
// The parent of the caller. Returns 0, -EADDRNOTAVAIL when the parent lies outside our PID
// namespace, or the errors of pidref_set_pid().
int pidref_set_parent(PidRef *ret);
// A new heap reference to pid, released with pidref_free(). Errors as pidref_set_pid(), or -ENOMEM.
int pidref_new_from_pid(pid_t pid, PidRef **ret);
// Copies src (NULL: unset) into *dest with its own duplicate of the pidfd (none when descriptors
// are exhausted); the pidfd id is not copied. Returns 0 or -errno.
int pidref_copy(const PidRef *src, PidRef *dest);
// pidref_copy() into a new heap reference. Returns 0, -ENOMEM or -errno.
int pidref_dup(const PidRef *src, PidRef **ret);
// Closes the pidfd and resets *pidref to unset; the record itself stays.
void pidref_done(PidRef *pidref);
// pidref_done(), then frees the record. Accepts NULL; returns NULL.
PidRef *pidref_free(PidRef *pidref);

// True when p is non-NULL and names a process.
bool pidref_is_set(const PidRef *p);
bool pidref_is_automatic(const PidRef *p);
// Whether p names the caller; never for remote references.
bool pidref_is_self(const PidRef *p);
// Same process: same PID, and same pidfd id where both are known.
bool pidref_equal(PidRef *a, PidRef *b);
// Fills in p->pidfd_id. Returns 0, -ESRCH when unset, -EREMOTE for a remote reference, -ENOMEDIUM
// without a pidfd, -EOPNOTSUPP when pidfds don't live on pidfs, or -errno.
int pidref_acquire_pidfd_id(PidRef *p);
// Whether the pidfd still names p->pid. Returns 1 when it does (and for PID 1), 0 without a pidfd
// to check, -ESRCH for NULL, unset, or a process that exited or whose PID went to another, -EREMOTE
// for a remote reference, or -errno.
int pidref_verify(const PidRef *p);

// Attributes read through /proc and then verified against the pidfd: the value is dropped when the
// PID no longer names the same process. -ESRCH for NULL or unset, -EREMOTE for a remote reference,
// or the errors of the PID-based function or of pidref_verify(). ret may be NULL: checks only.
int pidref_get_comm(const PidRef *p, char **ret);
int pidref_get_cmdline(const PidRef *p, size_t max_columns, ProcessCmdlineFlags flags, char **ret);
int pidref_get_cmdline_strv(const PidRef *p, ProcessCmdlineFlags flags, char ***ret);
int pidref_get_uid(const PidRef *p, uid_t *ret);
int pidref_get_start_time(const PidRef *p, usec_t *ret);
// 1 or 0, or the errors above.
int pidref_is_kernel_thread(const PidRef *p);
int pidref_is_my_child(const PidRef *p);
// 1 alive, 0 gone (a zombie, or the PID names another process now), or the errors above.
int pidref_is_alive(const PidRef *p);

// Sends sig through the pidfd, or by PID without one. Returns 0, -ESRCH for NULL, unset or a process
// that is gone, -EREMOTE for a remote reference, or -errno.
int pidref_kill(const PidRef *p, int sig);
// pidref_kill(), followed by SIGCONT unless sig is SIGKILL or SIGCONT. Returns 0 or its error.
int pidref_kill_and_sigcont(const PidRef *p, int sig);
// Queues sig with value as its payload. Errors as pidref_kill().
int pidref_sigqueue(const PidRef *p, int sig, int value);
// 1 while the process exists or is an unreaped zombie (PID 1 and the caller always), 0 once it was
// reaped; -ESRCH for NULL or unset, -EREMOTE for a remote reference, or -errno.
int pidref_is_unwaited(const PidRef *p);
// waitid() on the process with options. Returns 0, -ESRCH for NULL or unset, -EREMOTE for a remote
// reference, -ECHILD for PID 1 and the caller, or -errno. ret may be NULL.
int pidref_wait(const PidRef *p, siginfo_t *ret, int options);
// pidref_wait() for its end, across interruptions.
int pidref_wait_for_terminate(const PidRef *p, siginfo_t *ret);

// The PID behind the pidfd fd, from its fdinfo. Returns 0; -ENOTTY when fd isn't a pidfd, -ESRCH
// when the process has exited, -EREMOTE when it lives in a PID namespace we can't see, -EBADF for a
// descriptor that isn't open, -ENOSYS without /proc, or -errno.
int pidfd_get_pid(int fd, pid_t *ret);
// Returns 0 when pidfd names pid, -ESRCH when its process exited or has another PID, or the errors
// of pidfd_get_pid().
int pidfd_verify_pid(int pidfd, pid_t pid);
// The ID of the cgroup the process of pidfd was in when it exited, also once it was reaped, which the
// kernel keeps with the pidfd (from 6.15). Returns 0; -ESRCH while it runs or where the kernel keeps
// none, -ENOTTY for a kernel that cannot tell, or -errno.
int pidfd_get_exit_cgroupid(int pidfd, uint64_t *ret);

// Hash tables of references keyed by PID alone: references with one PID are one key.
void pidref_hash_func(const PidRef *p, SipHash *state);
int pidref_compare_func(const PidRef *a, const PidRef *b);
extern const HashOps pidref_hash_ops;
extern const HashOps pidref_hash_ops_free; // the table frees its keys with pidref_free()

#ifdef __cplusplus
}

#include "owned.h"

// A heap reference from pidref_new_from_pid() or pidref_dup().
using OwnedPidRef = Owned<PidRef, pidref_free>;

// Releases an embedded PidRef on every exit path: PidRefGuard g{&ref}; release() keeps it.
using PidRefGuard = Owned<PidRef, pidref_done>;
#endif
