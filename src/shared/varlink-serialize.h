// Handing a varlink server's listening sockets to the next instance of the program: one line per
// socket in the serialized state, the descriptor in the set that travels with it.
#pragma once

#include <stdio.h>

#include "fdset.h"
#include "vexmora/vx-varlink.h"

#ifdef __cplusplus
extern "C" {
#endif

// One "varlink-server-socket-address=" line per listening socket: the address escaped ("-" for a
// passed socket without one), then " varlink-server-socket-fd=" and the number of a copy put into
// fds. Returns 0 or the error of copying.
int varlink_server_serialize(vx_varlink_server *s, FILE *f, FDSet *fds);
// Listens again on the socket of one such line, given the text after "=". The descriptor leaves fds
// only on success. Returns 0, -EINVAL for a malformed line, -EBADF for a descriptor not in fds, or
// the error of parsing or of watching it.
int varlink_server_deserialize_one(vx_varlink_server *s, const char *value, FDSet *fds);

#ifdef __cplusplus
}
#endif
