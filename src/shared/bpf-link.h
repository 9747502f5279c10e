// libbpf links and ring buffers of the resource-control programs: releasing them, whether the kernel links
// cgroup programs, and handing a link's descriptor to the next manager.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "bpf-dlopen.h"

typedef struct FDSet FDSet;

#ifdef __cplusplus
extern "C" {
#endif

// Both destroy what they are given, if anything, and return NULL; NULL never loads libbpf.
struct bpf_link *bpf_link_free(struct bpf_link *link);
struct ring_buffer *bpf_ring_buffer_free(struct ring_buffer *rb);

// Whether the kernel supports BPF links for cgroup programs, found by attaching prog to no cgroup; false
// without libbpf.
bool bpf_can_link_program(struct bpf_program *prog);
// Whether the LSM program attaches to its hook, found by attaching it and letting go at once; false without
// libbpf.
bool bpf_can_link_lsm_program(struct bpf_program *prog);

// Writes "key=<index>" with a copy of the link's descriptor in fds. -ENOENT without a link (nothing written),
// -EINVAL for a pointer that carries a libbpf error.
int bpf_serialize_link(FILE *f, FDSet *fds, const char *key, struct bpf_link *link);
// Writes each link descriptor of links (the ones an earlier manager handed over, not yet replaced) the same way,
// the first under keys[0], the next under keys[1] and so on round the n_keys keys, so that the next manager
// takes them over in turn. Returns 0 or the first error of serialize_fd().
int bpf_serialize_link_fds(FILE *f, FDSet *fds, FDSet *links, const char *const keys[], size_t n_keys);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedBpfLink = Owned<struct bpf_link, bpf_link_free>;
#endif
