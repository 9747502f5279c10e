// The network-interface restriction: the interfaces on which a unit's processes may send and receive, enforced
// by two cgroup socket-buffer BPF programs linked to the unit's cgroup.
#pragma once

#include <stdbool.h>
#include <stdio.h>

typedef struct FDSet FDSet;
typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// Whether the kernel runs and links the programs; probed once per process.
bool bpf_restrict_ifaces_supported(void);
// Links the programs for the unit's RestrictNetworkInterfaces= to its cgroup. Earlier links, and those handed
// over by the previous manager, are released once the new ones are attached, or when the set is empty. A name
// that does not resolve is skipped with a warning. Returns 0 or a negative errno (logged).
int bpf_restrict_ifaces_install(Unit *u);
// Writes "restrict-ifaces-bpf-fd" for the ingress and then the egress link, with copies of their descriptors in
// fds. Returns 0 (also without runtime), -ENOENT without ingress link, -EINVAL for a link in an error state.
int bpf_restrict_ifaces_serialize(Unit *u, FILE *f, FDSet *fds);
// Keeps a link descriptor handed over by the previous manager until the next install. Returns 0, -EINVAL
// without runtime, or -ENOMEM.
int bpf_restrict_ifaces_add_initial_link_fd(Unit *u, int fd);

#ifdef __cplusplus
}
#endif
