/* The event loop: one thread waits for descriptors, timers, signals, child processes, file-system
 * events and deferred work and runs their callbacks in priority order. */
#pragma once

#include <inttypes.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_event vx_event;
typedef struct vx_event_source vx_event_source;
struct signalfd_siginfo;
struct inotify_event;

/* The states of a loop (vx_event_get_state()). */
enum {
        VX_EVENT_INITIAL,
        VX_EVENT_ARMED,
        VX_EVENT_PENDING,
        VX_EVENT_RUNNING,
        VX_EVENT_EXITING,
        VX_EVENT_FINISHED,
        VX_EVENT_PREPARING,
};

/* Enabled states of a source. A ONESHOT source turns itself OFF when it is dispatched. */
enum {
        VX_EVENT_OFF = 0,
        VX_EVENT_ON = 1,
        VX_EVENT_ONESHOT = -1,
};

/* A negative result disables the source (and with exit-on-failure ends the loop with it). */
typedef int (*vx_event_handler_t)(vx_event_source *s, void *userdata);
typedef int (*vx_event_io_handler_t)(vx_event_source *s, int fd, uint32_t revents, void *userdata);
typedef int (*vx_event_time_handler_t)(vx_event_source *s, uint64_t usec, void *userdata);
typedef int (*vx_event_signal_handler_t)(vx_event_source *s, const struct signalfd_siginfo *si, void *userdata);
typedef int (*vx_event_child_handler_t)(vx_event_source *s, const siginfo_t *si, void *userdata);
typedef int (*vx_event_inotify_handler_t)(vx_event_source *s, const struct inotify_event *event, void *userdata);
typedef void (*vx_event_destroy_t)(void *userdata);

/* Or'ed into the signal number of vx_event_add_signal(): block the signal in the calling thread
 * (until the source is released) rather than require it blocked already. */
#define VX_EVENT_SIGNAL_BLOCK (1 << 30)

/* In every call that takes a loop, the pointer value 1 stands for the calling thread's default loop
 * (-ENOPKG when it has none). A loop and its sources refuse use from a forked child with -ECHILD, and
 * work on a finished loop with -ESTALE. */

/* Returns 0, -EINVAL for a NULL ret, -ENOMEM or the error of creating the epoll instance. */
int vx_event_new(vx_event **ret);
/* The calling thread's default loop: a new reference in *ret; returns 1 when it was created now, 0
 * when it existed. With ret NULL only reports whether the thread has one. */
int vx_event_default(vx_event **ret);
/* NULL, and a loop created by another process, give NULL without taking a reference. */
vx_event *vx_event_ref(vx_event *e);
/* Always returns NULL; a loop of another process is left alone. */
vx_event *vx_event_unref(vx_event *e);

/* The epoll instance: readable whenever one of the loop's descriptors is ready. */
int vx_event_get_fd(vx_event *e);
int vx_event_get_state(vx_event *e);
/* -ENODATA when no exit was requested. ret may be NULL. */
int vx_event_get_exit_code(vx_event *e, int *ret);
/* Ends the loop after its exit sources ran; a later call replaces the code. */
int vx_event_exit(vx_event *e, int code);
/* The time of the current iteration on clock: 0, or 1 with the live clock before the first wait;
 * -EOPNOTSUPP for a clock other than the realtime, monotonic and boottime ones and their alarms. */
int vx_event_now(vx_event *e, clockid_t clock, uint64_t *ret);
/* The thread of a default loop; -ENXIO for any other loop. */
int vx_event_get_tid(vx_event *e, pid_t *ret);
int vx_event_get_iteration(vx_event *e, uint64_t *ret);

/* One iteration in steps: prepare (1: something is pending already), then wait when it returned 0
 * (timeout in microseconds, UINT64_MAX for none; 1: something became pending), then dispatch when
 * either returned 1. -EBUSY when called out of this order. */
int vx_event_prepare(vx_event *e);
int vx_event_wait(vx_event *e, uint64_t timeout);
int vx_event_dispatch(vx_event *e);
/* All three steps: 1 when an iteration found work, 0 when the timeout passed with nothing. */
int vx_event_run(vx_event *e, uint64_t timeout);
/* Runs until the loop finished and returns its exit code, or the first error of an iteration. */
int vx_event_loop(vx_event *e);

/* Creating a source: with ret NULL the source is floating (owned by the loop); a NULL handler ends the
 * loop when the source fires, with (int) userdata as exit code. */

/* fd is watched for events (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLPRI, EPOLLERR, EPOLLHUP, EPOLLET);
 * -EBADF for a negative fd, -EINVAL for other bits, -EEXIST when the loop watches fd already, -EPERM
 * for a descriptor that cannot be polled (a regular file). The source does not own fd. */
int vx_event_add_io(vx_event *e, vx_event_source **ret, int fd, uint32_t events, vx_event_io_handler_t callback,
                    void *userdata);
/* Runs once clock (CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_MONOTONIC or one of the two alarm clocks)
 * reached usec, at most accuracy later (0: 250 ms), on a wake-up shared with other timers where the
 * window allows; the callback gets the time it was set for. The source is ONESHOT: set a new time
 * and enable it to run again. -EOPNOTSUPP for another clock or one this system lacks, -EINVAL for
 * accuracy UINT64_MAX. */
int vx_event_add_time(vx_event *e, vx_event_source **ret, clockid_t clock, uint64_t usec, uint64_t accuracy,
                      vx_event_time_handler_t callback, void *userdata);
/* The same with usec relative to the loop's time of clock; -EOVERFLOW when the sum overflows. */
int vx_event_add_time_relative(vx_event *e, vx_event_source **ret, clockid_t clock, uint64_t usec, uint64_t accuracy,
                               vx_event_time_handler_t callback, void *userdata);
/* Runs once, as soon as nothing of higher priority is pending; enable it with ON to run it on every
 * iteration. */
int vx_event_add_defer(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata);
/* Runs in a later iteration after any source that is not a post source was dispatched. */
int vx_event_add_post(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata);
/* Runs once while the loop exits, in priority order; callback is required (-EINVAL). */
int vx_event_add_exit(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata);

/* Delivers sig (1..64) read from a signalfd; the signal must be blocked in the calling thread
 * (-EBUSY), unless sig carries VX_EVENT_SIGNAL_BLOCK. -EBUSY also when the loop has a source for sig
 * already. */
int vx_event_add_signal(vx_event *e, vx_event_source **ret, int sig, vx_event_signal_handler_t callback,
                        void *userdata);
/* Reports state changes of the caller's child pid: options is a combination of WEXITED, WSTOPPED and
 * WCONTINUED (-EINVAL for 0 or other bits, and for pid <= 1). SIGCHLD must be blocked in the calling
 * thread (-EBUSY); -EBUSY also when pid is watched already. The callback sees an ended process as a
 * zombie: it is reaped when the callback returns. */
int vx_event_add_child(vx_event *e, vx_event_source **ret, pid_t pid, int options, vx_event_child_handler_t callback,
                       void *userdata);
/* The same for the process of a pidfd, which stays the caller's unless handed over with
 * vx_event_source_set_child_pidfd_own(). */
int vx_event_add_child_pidfd(vx_event *e, vx_event_source **ret, int pidfd, int options,
                             vx_event_child_handler_t callback, void *userdata);

/* Reports inotify events (in mask, which must not hold IN_MASK_ADD: -EINVAL) on the inode at path, or
 * on the inode of fd, which stays the caller's. Sources watching one inode share one kernel watch;
 * IN_IGNORED, IN_UNMOUNT and a queue overflow (IN_Q_OVERFLOW) reach every one of them. With
 * IN_ONESHOT in mask the source is ONESHOT. */
int vx_event_add_inotify(vx_event *e, vx_event_source **ret, const char *path, uint32_t mask,
                         vx_event_inotify_handler_t callback, void *userdata);
int vx_event_add_inotify_fd(vx_event *e, vx_event_source **ret, int fd, uint32_t mask,
                            vx_event_inotify_handler_t callback, void *userdata);

/* Runs when the kernel reports memory pressure ("some" stalls of 200 ms within 2 s) on the process's
 * cgroup or the whole system, or when the file, FIFO, socket or device in $MEMORY_PRESSURE_WATCH
 * signals; without a callback it gives memory back (vx_event_trim_memory()). -EHOSTDOWN when
 * $MEMORY_PRESSURE_WATCH turns the feature off, -EOPNOTSUPP when the kernel lacks it, -EBADMSG for an
 * invalid path there, -ENOENT when that path is missing, -ENOTTY for a regular file outside /proc and
 * cgroup2, -EISDIR, -EBADF for other kinds of files. */
int vx_event_add_memory_pressure(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata);
/* Until the first iteration: the stall type ("some" or "full") and the period of the trigger. 1 when
 * changed, 0 when the same, -EBUSY once the trigger is written or when the service manager chose it,
 * -ERANGE for a threshold or window of 0 or infinity, -EINVAL for a threshold above the window. */
int vx_event_source_set_memory_pressure_type(vx_event_source *s, const char *ty);
int vx_event_source_set_memory_pressure_period(vx_event_source *s, uint64_t threshold_usec, uint64_t window_usec);
/* Returns free memory of the allocator and the hash-table pools to the system, logging what it got. 0. */
int vx_event_trim_memory(void);

/* Keeps the service manager's watchdog ($WATCHDOG_USEC) satisfied while the loop runs: sends
 * "WATCHDOG=1" at least every half period. Returns the new setting; 0 when the manager expects no
 * pings; or -errno. */
int vx_event_set_watchdog(vx_event *e, int b);
int vx_event_get_watchdog(vx_event *e);
/* Ends the loop with exit code 0 on SIGINT and SIGTERM (blocking them while set). 1 when changed, 0 when
 * unchanged. */
int vx_event_set_signal_exit(vx_event *e, int b);

vx_event_source *vx_event_source_ref(vx_event_source *s);
/* Always returns NULL. A source whose callback runs is freed when the callback returns. */
vx_event_source *vx_event_source_unref(vx_event_source *s);
/* Turns the source OFF, then drops a reference. */
vx_event_source *vx_event_source_disable_unref(vx_event_source *s);

/* m is VX_EVENT_OFF, VX_EVENT_ON or VX_EVENT_ONESHOT. A NULL source may only be turned OFF. */
int vx_event_source_set_enabled(vx_event_source *s, int m);
/* 1 unless OFF; the exact state in *ret (may be NULL). */
int vx_event_source_get_enabled(vx_event_source *s, int *ret);
/* Lower values are dispatched first; 0 at creation. */
int vx_event_source_set_priority(vx_event_source *s, int64_t priority);
int vx_event_source_get_priority(vx_event_source *s, int64_t *ret);
/* 1 when the text changed, 0 when it was the same. */
int vx_event_source_set_description(vx_event_source *s, const char *description);
/* The source's own string; -ENXIO when it has none. */
int vx_event_source_get_description(vx_event_source *s, const char **ret);
/* Borrowed; NULL on failure. */
vx_event *vx_event_source_get_event(vx_event_source *s);
void *vx_event_source_get_userdata(vx_event_source *s);
/* Returns the previous userdata. */
void *vx_event_source_set_userdata(vx_event_source *s, void *userdata);
/* -EDOM for an exit source. */
int vx_event_source_get_pending(vx_event_source *s);
/* Called before each wait while the source is enabled; -EDOM for an exit source. */
int vx_event_source_set_prepare(vx_event_source *s, vx_event_handler_t callback);
/* Called with the userdata when the source is freed; -EINVAL once its loop is gone. */
int vx_event_source_set_destroy_callback(vx_event_source *s, vx_event_destroy_t callback);
/* 1 when one is set. ret may be NULL. */
int vx_event_source_get_destroy_callback(vx_event_source *s, vx_event_destroy_t *ret);
/* A floating source is owned by its loop. 1 when changed; -ESTALE once its loop is gone. */
int vx_event_source_set_floating(vx_event_source *s, int b);
int vx_event_source_get_floating(vx_event_source *s);
/* With it set, a failing callback ends the loop with its error. -EDOM for an exit source. */
int vx_event_source_set_exit_on_failure(vx_event_source *s, int b);
int vx_event_source_get_exit_on_failure(vx_event_source *s);
/* At most burst dispatches per interval (microseconds); 0 for either means no limit. A source over
 * its limit is suspended until the interval ends. -EDOM for kinds that cannot be limited. */
int vx_event_source_set_ratelimit(vx_event_source *s, uint64_t interval_usec, unsigned burst);
/* -ENOEXEC when no limit is set. Either out-parameter may be NULL. */
int vx_event_source_get_ratelimit(vx_event_source *s, uint64_t *ret_interval, unsigned *ret_burst);
int vx_event_source_is_ratelimited(vx_event_source *s);
/* Ends a suspension early, without the expiry callback: 1 when it was suspended. */
int vx_event_source_leave_ratelimit(vx_event_source *s);
/* Called when a suspension ends by itself. */
int vx_event_source_set_ratelimit_expire_callback(vx_event_source *s, vx_event_handler_t callback);

/* I/O sources; -EDOM for other kinds. */
int vx_event_source_get_io_fd(vx_event_source *s);
/* An owned descriptor is closed when it is replaced or the source is freed. */
int vx_event_source_set_io_fd(vx_event_source *s, int fd);
int vx_event_source_get_io_fd_own(vx_event_source *s);
int vx_event_source_set_io_fd_own(vx_event_source *s, int own);
int vx_event_source_get_io_events(vx_event_source *s, uint32_t *ret);
int vx_event_source_set_io_events(vx_event_source *s, uint32_t events);
/* The events seen since the source became pending; -ENODATA when it is not pending. */
int vx_event_source_get_io_revents(vx_event_source *s, uint32_t *ret);

/* Timer sources; -EDOM for other kinds. Setting the time or accuracy clears a pending mark. */
int vx_event_source_get_time(vx_event_source *s, uint64_t *ret);
int vx_event_source_set_time(vx_event_source *s, uint64_t usec);
/* Relative to the loop's time of the source's clock; UINT64_MAX stands for never. -EOVERFLOW when the
 * sum overflows. */
int vx_event_source_set_time_relative(vx_event_source *s, uint64_t usec);
int vx_event_source_get_time_accuracy(vx_event_source *s, uint64_t *ret);
/* 0 means 250 ms; UINT64_MAX is refused (-EINVAL). */
int vx_event_source_set_time_accuracy(vx_event_source *s, uint64_t usec);
int vx_event_source_get_time_clock(vx_event_source *s, clockid_t *ret);

/* Signal sources; -EDOM for other kinds. */
int vx_event_source_get_signal(vx_event_source *s);

/* Child sources; -EDOM for other kinds. */
int vx_event_source_get_child_pid(vx_event_source *s, pid_t *ret);
/* -EOPNOTSUPP when the source has no pidfd. */
int vx_event_source_get_child_pidfd(vx_event_source *s);
int vx_event_source_get_child_pidfd_own(vx_event_source *s);
int vx_event_source_set_child_pidfd_own(vx_event_source *s, int own);
/* An owned process is killed and reaped when the source is released. */
int vx_event_source_get_child_process_own(vx_event_source *s);
int vx_event_source_set_child_process_own(vx_event_source *s, int own);
/* Sends sig (1..64), with si queued as its information when given, through the pidfd if possible.
 * -ESRCH once the process was seen ending; flags must be 0 without a pidfd (-EOPNOTSUPP). */
int vx_event_source_send_child_signal(vx_event_source *s, int sig, const siginfo_t *si, unsigned flags);

/* Inotify sources; -EDOM for other kinds. */
int vx_event_source_get_inotify_mask(vx_event_source *s, uint32_t *ret);
/* The path of the watched inode as the kernel names it, owned by the loop; -ESTALE once the source
 * left its loop, -ENOSYS when /proc was not there to tell it. */
int vx_event_source_get_inotify_path(vx_event_source *s, const char **ret);

#ifdef __cplusplus
}

// The project's own C++ code holds loops and sources through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedEvent = Owned<vx_event, vx_event_unref>;
using OwnedEventSource = Owned<vx_event_source, vx_event_source_unref>;
#endif
#endif
