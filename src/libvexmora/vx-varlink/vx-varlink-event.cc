// A varlink connection inside an event loop, the descriptors passed along with its messages, and the
// identity of its peer.
#include <fcntl.h>
#include <sys/epoll.h>
#include <limits.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "socket-util.h"
#include "user-util.h"
#include "varlink-internal.h"

// ---- Event loop ----

static int prepare_callback(vx_event_source *, void *userdata) {
        // Runs as the prepare hook of the input source, yet refreshes the output and time sources
        // too, so that what the loop waits for follows the present state of the connection.
        auto v = static_cast<vx_varlink *>(userdata);

        int events = vx_varlink_get_events(v);
        if (events < 0)
                return events;

        int r;
        // With one descriptor for both directions, both pointers hold the same source, which then
        // needs the whole mask in one call; in two calls the second mask would replace the first.
        if (v->input_event_source == v->output_event_source)
                r = vx_event_source_set_io_events(v->input_event_source, events);
        else {
                // With separate descriptors the mask is split: for EPOLLIN | EPOLLOUT, the input
                // source waits for EPOLLIN and the output source for EPOLLOUT.
                r = vx_event_source_set_io_events(v->input_event_source, events & EPOLLIN);
                if (r >= 0)
                        r = vx_event_source_set_io_events(v->output_event_source, events & EPOLLOUT);
        }
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to set source events: %m");

        uint64_t until;
        // A positive result means that until holds a deadline, 0 that there is none; until is read
        // only in the first case.
        r = vx_varlink_get_timeout(v, &until);
        if (r < 0)
                return r;
        bool have_timeout = r > 0;
        if (have_timeout) {
                r = vx_event_source_set_time(v->time_event_source, until);
                if (r < 0)
                        return varlink_log_errno(v, r, "Failed to set source time: %m");
        }
        // Switching the source off when there is no timeout keeps a deadline set in an earlier
        // round from firing.
        r = vx_event_source_set_enabled(v->time_event_source, have_timeout ? VX_EVENT_ON : VX_EVENT_OFF);
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to enable event source: %m");
        return 1;
}

// Serves the input and the output source alike. The events are recorded first, so that the
// processing step after them works with what has just become ready. The result of that step is
// dropped.
static int io_callback(vx_event_source *, int, uint32_t revents, void *userdata) {
        auto v = static_cast<vx_varlink *>(userdata);
        varlink_handle_revents(v, revents);
        (void) vx_varlink_process(v);
        return 1;
}

static int time_callback(vx_event_source *, uint64_t, void *userdata) {
        (void) vx_varlink_process(static_cast<vx_varlink *>(userdata));
        return 1;
}

static int defer_callback(vx_event_source *, void *userdata) {
        (void) vx_varlink_process(static_cast<vx_varlink *>(userdata));
        return 1;
}

// Runs when the event loop exits. The flush has to precede the close, as queued output can no
// longer be written once the connection is closed.
static int quit_callback(vx_event_source *, void *userdata) {
        auto v = static_cast<vx_varlink *>(userdata);
        (void) vx_varlink_flush(v);
        (void) vx_varlink_close(v);
        return 1;
}

// When both directions share a source, the output pointer is just a second reference: it is
// dropped here, and the disabling is left to the input line below. The comparison has to come
// before the input pointer is overwritten. Sources are disabled as well as unreferenced, because
// another reference could keep one alive and its callback would still be given v.
void varlink_detach_event_sources(vx_varlink *v) {
        if (v->output_event_source == v->input_event_source)
                v->output_event_source = vx_event_source_unref(v->output_event_source);
        else
                v->output_event_source = vx_event_source_disable_unref(v->output_event_source);
        v->input_event_source = vx_event_source_disable_unref(v->input_event_source);
        v->time_event_source = vx_event_source_disable_unref(v->time_event_source);
        v->quit_event_source = vx_event_source_disable_unref(v->quit_event_source);
        v->defer_event_source = vx_event_source_disable_unref(v->defer_event_source);
}

// Creates the sources with one common priority and v as their userdata. On failure it returns at
// once and leaves the sources made so far in v; the caller releases them through
// vx_varlink_detach_event().
static int attach_sources(vx_varlink *v, int64_t priority) {
        // The time 0 is a placeholder: prepare_callback sets the real deadline and turns the
        // source on or off.
        int r = vx_event_add_time(v->event, &v->time_event_source, CLOCK_MONOTONIC, 0, 0, time_callback, v);
        if (r >= 0)
                r = vx_event_source_set_priority(v->time_event_source, priority);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(v->time_event_source, "varlink-time");

        r = vx_event_add_exit(v->event, &v->quit_event_source, quit_callback, v);
        if (r >= 0)
                r = vx_event_source_set_priority(v->quit_event_source, priority);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(v->quit_event_source, "varlink-quit");

        // The empty event mask is filled in by prepare_callback, which is hooked to this source
        // alone and covers the output source from here.
        r = vx_event_add_io(v->event, &v->input_event_source, v->input_fd, 0, io_callback, v);
        if (r >= 0)
                r = vx_event_source_set_prepare(v->input_event_source, prepare_callback);
        if (r >= 0)
                r = vx_event_source_set_priority(v->input_event_source, priority);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(v->input_event_source, "varlink-input");

        if (v->input_fd != v->output_fd) {
                r = vx_event_add_io(v->event, &v->output_event_source, v->output_fd, 0, io_callback, v);
                if (r >= 0)
                        r = vx_event_source_set_priority(v->output_event_source, priority);
                if (r < 0)
                        return r;
                (void) vx_event_source_set_description(v->output_event_source, "varlink-output");
        } else
                v->output_event_source = vx_event_source_ref(v->input_event_source);

        // Gives vx_varlink_process() a way to run that depends on neither I/O nor a deadline.
        r = vx_event_add_defer(v->event, &v->defer_event_source, defer_callback, v);
        if (r >= 0)
                r = vx_event_source_set_priority(v->defer_event_source, priority);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(v->defer_event_source, "varlink-defer");
        return 0;
}

// Takes its own reference to event, or uses the default loop if event is null. A connection that
// already has a loop is refused with -EBUSY, so it must be detached before it can move to another
// one.
int vx_varlink_attach_event(vx_varlink *v, vx_event *event, int64_t priority) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(!v->event, -EBUSY);

        if (event)
                v->event = vx_event_ref(event);
        else if (int r = vx_event_default(&v->event); r < 0)
                return varlink_log_errno(v, r, "Failed to create event source: %m");

        if (int r = attach_sources(v, priority); r < 0) {
                varlink_log_errno(v, r, "Failed to setup event source: %m");
                // Undoes a partial setup: the sources created before the error and the loop
                // reference go, so that a later attach is not refused with -EBUSY.
                vx_varlink_detach_event(v);
                return r;
        }
        return 0;
}

// Lets go of the sources before the loop they belong to. The connection itself is not freed, and
// the result is nullptr in both cases.
vx_varlink *vx_varlink_detach_event(vx_varlink *v) {
        if (!v)
                return nullptr;
        varlink_detach_event_sources(v);
        v->event = vx_event_unref(v->event);
        return nullptr;
}

// The pointer is borrowed: no reference is added for the caller. It is null while no loop is
// attached.
vx_event *vx_varlink_get_event(vx_varlink *v) {
        assert_return(v, nullptr);
        return v->event;
}

// ---- Descriptor passing ----

int verify_unix_socket(vx_varlink *v) {
        // A negative af means "not probed yet". The answer is cached, so later calls go straight
        // to the checks at the end. A failing fstat() or family lookup leaves af negative, and the
        // next call probes again.
        if (v->af < 0) {
                if (v->input_fd != v->output_fd) {
                        // AF_UNSPEC records "no single socket", which makes later calls return
                        // -ENOTSOCK without a new probe.
                        v->af = AF_UNSPEC;
                        return -ENOTSOCK;
                }
                struct stat st;
                if (fstat(v->input_fd, &st) < 0)
                        return -errno;
                if (!S_ISSOCK(st.st_mode)) {
                        v->af = AF_UNSPEC;
                        return -ENOTSOCK;
                }
                int af = socket_get_family(v->input_fd);
                if (af < 0)
                        return af;
                v->af = af;
        }
        if (v->af == AF_UNIX)
                return 0;
        // Tells a non-socket from a socket of the wrong family: a pipe gives -ENOTSOCK, an AF_INET
        // socket -ENOMEDIUM.
        return v->af == AF_UNSPEC ? -ENOTSOCK : -ENOMEDIUM;
}

// Turning passing off needs no check, but turning it on requires an AF_UNIX socket. On error *flag
// keeps its old value.
static int set_allow_fd_passing(vx_varlink *v, bool *flag, bool b) {
        if (*flag == b)
                return 0;
        if (!b) {
                *flag = false;
                return 1;
        }
        if (int r = verify_unix_socket(v); r < 0)
                return r;
        *flag = true;
        return 0;
}

int vx_varlink_set_allow_fd_passing_input(vx_varlink *v, int b) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        // The helper works on a local copy; if it refuses, the unchanged old value is written
        // back.
        bool f = v->allow_fd_passing_input;
        int r = set_allow_fd_passing(v, &f, b);
        v->allow_fd_passing_input = f;
        return r;
}

int vx_varlink_set_allow_fd_passing_output(vx_varlink *v, int b) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        bool f = v->allow_fd_passing_output;
        int r = set_allow_fd_passing(v, &f, b);
        v->allow_fd_passing_output = f;
        return r;
}

// Queues fd and returns its index among the pushed descriptors: the first push gives 0, the next
// 1. On success the connection takes over fd; on failure it stays with the caller.
int vx_varlink_push_fd(vx_varlink *v, int fd) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(fd >= 0, -EBADF);
        if (!v->allow_fd_passing_output)
                return -EPERM;
        // The index is returned as an int, so the count may not grow beyond INT_MAX.
        if (v->n_pushed_fds >= INT_MAX)
                return -ENOMEM;
        if (!greedy_realloc(reinterpret_cast<void **>(&v->pushed_fds), v->n_pushed_fds + 1, sizeof(int)))
                return -ENOMEM;
        v->pushed_fds[v->n_pushed_fds] = fd;
        return static_cast<int>(v->n_pushed_fds++);
}

int vx_varlink_push_dup_fd(vx_varlink *v, int fd) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(fd >= 0, -EBADF);
        // The minimum of 3 keeps the copy off the standard streams, and the close-on-exec flag
        // keeps it out of executed programs.
        OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (copy.get() < 0)
                return -errno;
        // The copy is released from its owner only after the push has succeeded; until then a
        // failure closes it here, and the caller's fd is untouched either way.
        int r = vx_varlink_push_fd(v, copy.get());
        if (r < 0)
                return r;
        (void) TAKE_FD(copy);
        return r;
}

// The descriptor stays with the connection, so the caller must not close it. A slot emptied by
// vx_varlink_take_fd() yields -EBADF.
int vx_varlink_peek_fd(vx_varlink *v, size_t index) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        if (!v->allow_fd_passing_input)
                return -EPERM;
        if (index >= v->n_input_fds)
                return -ENXIO;
        return v->input_fds[index];
}

// The caller owns the duplicate and has to close it, while the received descriptor stays in its
// slot.
int vx_varlink_peek_dup_fd(vx_varlink *v, size_t index) {
        int fd = vx_varlink_peek_fd(v, index);
        if (fd < 0)
                return fd;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return copy < 0 ? -errno : copy;
}

int vx_varlink_take_fd(vx_varlink *v, size_t index) {
        int fd = vx_varlink_peek_fd(v, index);
        if (fd < 0)
                return fd;
        // Marks the slot as taken, so that the descriptor has one owner and a second take of the
        // same index returns -EBADF.
        v->input_fds[index] = -EBADF;
        return fd;
}

// ---- Peer identity ----

static int acquire_ucred(vx_varlink *v) {
        if (v->ucred_acquired)
                return 0;
        // Two separate descriptors offer no single socket whose peer could be asked.
        if (v->input_fd != v->output_fd)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBADF), "Failed to acquire credentials: %m");
        if (int r = getpeercred(v->input_fd, &v->ucred); r < 0)
                return varlink_log_errno(v, r, "Failed to acquire credentials: %m");
        // Set only on success: later calls reuse the stored credentials, and after a failure the
        // lookup is tried again.
        v->ucred_acquired = true;
        return 0;
}

int vx_varlink_get_peer_uid(vx_varlink *v, uid_t *ret) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(ret, -EINVAL);
        if (int r = acquire_ucred(v); r < 0)
                return r;
        if (!uid_is_valid(v->ucred.uid))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(ENODATA), "Peer UID is invalid.");
        *ret = v->ucred.uid;
        return 0;
}

int vx_varlink_get_peer_gid(vx_varlink *v, gid_t *ret) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(ret, -EINVAL);
        if (int r = acquire_ucred(v); r < 0)
                return r;
        if (!gid_is_valid(v->ucred.gid))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(ENODATA), "Peer GID is invalid.");
        *ret = v->ucred.gid;
        return 0;
}

int vx_varlink_get_peer_pid(vx_varlink *v, pid_t *ret) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        assert_return(ret, -EINVAL);
        if (int r = acquire_ucred(v); r < 0)
                return r;
        // Process IDs are positive, so 0 or less means that the peer's PID is not known.
        if (v->ucred.pid <= 0)
                return -ENODATA;
        *ret = v->ucred.pid;
        return 0;
}

int vx_varlink_get_peer_pidfd(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        // The pidfd is fetched once and kept in the connection; callers get the same borrowed
        // descriptor again and must not close it.
        if (v->peer_pidfd >= 0)
                return v->peer_pidfd;
        if (v->input_fd != v->output_fd)
                return -EBADF;
        // A failure stores a negative error here, which the check at the top treats as "not
        // fetched", so the next call tries again.
        v->peer_pidfd = getpeerpidfd(v->input_fd);
        if (v->peer_pidfd < 0)
                return varlink_log_errno(v, v->peer_pidfd, "Failed to acquire pidfd of peer: %m");
        return v->peer_pidfd;
}
