// The ports of a socket unit: opening, options, links, ownership, watching, flushing, closing and the
// descriptors handed to processes.
#pragma once

#include "pidref.h"
#include "socket-util.h"
#include "socket.h"

extern "C" {

// Opens every port without a descriptor. On failure every port is closed again (with the removals of
// RemoveOnStop=) and the error returned: -EEXIST for a node of the wrong kind, mode or owner, or -errno.
int socket_open_fds(Socket *s);
// One listening socket for address, made in a "(vx-listen)" helper when a firewall, an NFT set or a
// network namespace needs one. Returns the descriptor, or -errno.
int socket_address_listen_in_cgroup(Socket *s, const SocketAddress *address, const char *label);
// Failures are logged and ignored: an option never fails the port.
void socket_apply_socket_options(Socket *s, SocketPort *p, int fd);
// Starts the "(vx-chown)" helper and watches it: 0 with it in *ret, or -errno.
int socket_chown(Socket *s, PidRef *ret);
void socket_symlink(Socket *s);
// 0, or the error of adding or enabling an input watch (all watches are disabled again).
int socket_watch_fds(Socket *s);
void socket_unwatch_fds(Socket *s);
void socket_close_fds(Socket *s);
void flush_ports(Socket *s);
// The open descriptors in port order, each port's auxiliary ones after its own, in a new array the
// caller frees (the descriptors stay the ports'). Returns the count (0 with NULL), or -ENOMEM.
int socket_collect_fds(Socket *s, int **ret);

} // extern "C"
