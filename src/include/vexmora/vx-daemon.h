/* The service side of the service manager's protocols: readiness notification, socket activation,
 * the keep-alive interval, and checks of what a passed descriptor is. */
#pragma once

#include <inttypes.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first descriptor passed by socket activation; the others follow it without gaps. */
#define VX_LISTEN_FDS_START 3

/* The number n of descriptors passed to this process, at VX_LISTEN_FDS_START to
 * VX_LISTEN_FDS_START + n - 1, which are then close-on-exec. Returns n, 0 when none are meant for
 * this process, -EINVAL for a bad $LISTEN_FDS, or a parse error or -errno. With unset_environment
 * non-zero $LISTEN_PID, $LISTEN_FDS and $LISTEN_FDNAMES are removed, whatever the result. */
int vx_listen_fds(int unset_environment);
/* The same, with the n names of $LISTEN_FDNAMES ("unknown" each without it) in *names, a new string
 * vector, when the result is positive and names is not NULL. -EINVAL when the number of names is not n. */
int vx_listen_fds_with_names(int unset_environment, char ***names);

/* 1 and the interval in *usec (may be NULL) when the service manager expects keep-alive pings from
 * this process, 0 when it does not; -EINVAL for an interval of 0 or infinity, or a parse error.
 * With unset_environment non-zero $WATCHDOG_USEC and $WATCHDOG_PID are removed, whatever the result. */
int vx_watchdog_enabled(int unset_environment, uint64_t *usec);

/* 1 when this service manager booted the system, 0 when not, or -errno. */
int vx_booted(void);

/* Checks of a descriptor: 1 when it is what is asked for, 0 when not, -errno when a check fails,
 * -EBADF for a negative fd. type 0 and family 0 stand for any; listening < 0 for either state. */
int vx_is_fifo(int fd, const char *path);
/* A regular file or character device; with path, the same file or device. */
int vx_is_special(int fd, const char *path);
int vx_is_socket(int fd, int family, int type, int listening);
/* family 0, AF_INET or AF_INET6 (-EINVAL otherwise); port 0 stands for any. */
int vx_is_socket_inet(int fd, int family, int type, int listening, uint16_t port);
/* A socket bound to the IPv4 or IPv6 address addr (its zero port, flow label and scope mean any).
 * -EINVAL for a NULL addr, -ENOBUFS for a short one, -EAFNOSUPPORT for another family. */
int vx_is_socket_sockaddr(int fd, int type, const struct sockaddr *addr, unsigned addr_len, int listening);
/* An AF_UNIX socket; with path, bound to it (a leading NUL: an abstract name of exactly length bytes;
 * length 0: strlen(path), an empty path meaning an unnamed socket). */
int vx_is_socket_unix(int fd, int type, int listening, const char *path, size_t length);
/* A POSIX message queue; with path (absolute, -EINVAL otherwise), the queue of that name. */
int vx_is_mq(int fd, const char *path);

/* Sending a state ("READY=1", "STATUS=…", newline-separated assignments) to the socket in
 * $NOTIFY_SOCKET, on behalf of pid (0: the caller). Returns 1 when sent, 0 when $NOTIFY_SOCKET is unset,
 * -EPROTO for an address of an unknown form, -E2BIG for more than 253 descriptors, or -errno. With
 * unset_environment non-zero $NOTIFY_SOCKET is removed afterwards, whatever the result. */
int vx_pid_notify_with_fds(pid_t pid, int unset_environment, const char *state, const int *fds, unsigned n_fds);
int vx_pid_notify(pid_t pid, int unset_environment, const char *state);
int vx_notify(int unset_environment, const char *state);
int vx_pid_notifyf(pid_t pid, int unset_environment, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vx_notifyf(int unset_environment, const char *format, ...) __attribute__((format(printf, 2, 3)));
int vx_pid_notifyf_with_fds(pid_t pid, int unset_environment, const int *fds, unsigned n_fds, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
/* Waits until the receiver processed every message sent before (timeout in microseconds, UINT64_MAX
 * for none). Returns 1, 0 when $NOTIFY_SOCKET is unset, -ETIMEDOUT, or the errors of sending. */
int vx_pid_notify_barrier(pid_t pid, int unset_environment, uint64_t timeout);
int vx_notify_barrier(int unset_environment, uint64_t timeout);

#ifdef __cplusplus
}
#endif
