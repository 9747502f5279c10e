// The socket-bind restriction: which family, protocol and port a unit's processes may bind to, enforced
// by two cgroup socket-address BPF programs linked to the unit's cgroup.
#pragma once

#include <stdbool.h>
#include <stdio.h>

typedef struct FDSet FDSet;
typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// Whether the kernel runs and links the programs; probed on every call.
bool bpf_socket_bind_supported(void);
// Links the programs for the unit's SocketBindAllow= and SocketBindDeny= to its cgroup. Earlier links, and
// those handed over by the previous manager, are released once the new ones are attached, or when both lists
// are empty. Returns 0 or a negative errno (logged), -EINVAL for more than 128 rules in a list.
int bpf_socket_bind_install(Unit *u);
// Writes "ipv4-socket-bind-bpf-link" and "ipv6-socket-bind-bpf-link" with copies of the links' descriptors in
// fds. Returns 0 (also without runtime), -ENOENT without IPv4 link, -EINVAL for a link in an error state.
int bpf_socket_bind_serialize(Unit *u, FILE *f, FDSet *fds);
// Keeps a link descriptor handed over by the previous manager until the next install. Returns 0, -EINVAL
// without runtime, or -ENOMEM.
int bpf_socket_bind_add_initial_link_fd(Unit *u, int fd);

#ifdef __cplusplus
}
#endif
