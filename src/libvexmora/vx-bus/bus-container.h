// Connecting to a bus socket inside another process's namespaces.
#pragma once

#include "vx-bus-private.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connects input_fd to sockaddr from a child inside the namespaces of nspid, or of the leader of
// machine. 1 while the connect completes in the background, else the result of starting
// authentication; -EPROTO when the child failed without saying why, -errno.
int bus_container_connect_socket(vx_bus *bus);

#ifdef __cplusplus
}
#endif
