// The stream transport of a connection: connecting, spawning a transport program, waiting for a
// socket to appear, authentication, and moving whole messages with their descriptors.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/socket.h>

#include "vx-bus-private.h"

#ifdef __cplusplus
extern "C" {
#endif

// Authentication. The steps return 1 for progress, 0 when nothing can be done now, or a negative
// errno that ends the connection.
int bus_socket_start_auth(vx_bus *bus);
// -ETIMEDOUT once the deadline passed.
int bus_socket_process_authenticating(vx_bus *bus);
bool bus_socket_auth_needs_write(vx_bus *bus);
int bus_socket_write_auth(vx_bus *bus);
int bus_socket_read_auth(vx_bus *bus);

// Transport set-up: 8 MiB socket buffers, protocol version 1, any byte order.
void bus_socket_setup(vx_bus *bus);
// Descriptors handed in by the caller: authenticate on them.
int bus_socket_take_fd(vx_bus *bus);
// 1 while the connect is in progress or waits for the socket to appear, else the result of
// starting authentication; -errno.
int bus_socket_connect(vx_bus *bus);
int bus_socket_exec(vx_bus *bus);
int bus_socket_process_opening(vx_bus *bus);
int bus_socket_process_watch_bind(vx_bus *bus);
int bus_socket_inotify_setup(vx_bus *bus);

// Writes the next part of a sealed message from *idx on: 1 after a write, 0 when nothing could
// be written now or the message is complete.
int bus_socket_write_message(vx_bus *bus, vx_bus_message *m, size_t *idx);
// Reads once: 1 when bytes were read or a message was queued, 0 when nothing was available.
// -ENOBUFS for a message of 128 MiB or more, -EIO for descriptors that were not agreed, -ECHRNG
// for more descriptors than one message may carry, -ECONNRESET at the end of the stream.
int bus_socket_read_message(vx_bus *bus);
// Whether the read buffer already holds a whole message (or a header that cannot be one), so that
// processing must run without waiting for the socket: a peer may send its first message together
// with the end of the authentication.
bool bus_socket_has_buffered_message(vx_bus *bus);
// Takes the descriptors of the control data: refused ones are closed with -EIO.
int bus_process_cmsg(vx_bus *bus, struct msghdr *mh, bool allow_fds);
int bus_socket_read_some(vx_bus *bus, size_t n, bool allow_fds);

#ifdef __cplusplus
}
#endif
